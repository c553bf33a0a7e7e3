// Interception: what the proxy needs to look inside the TLS of the hosts its
// user names (InterceptHosts), made once at start-up from the configuration:
// the list of hosts, the user's CA (LeafAuthority) that signs a leaf for each
// host, the TLS settings of the client side (TlsServerContext, with those
// leaves) and of the origin side (TlsClientContext: the system's trust store
// and OriginCAFile), and the clients that lately refused the leaf of a host.
//
// Threads: make() runs on the thread that starts the proxy, before any
// connection. Every other member may be called from any number of
// connection threads at once: the list and the contexts are read-only after
// make(), the leaves are LeafAuthority's to guard, and the refusals are
// guarded by refusalMutex.
#ifndef SHOAL_INTERCEPTION_H
#define SHOAL_INTERCEPTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "tls/leafauthority.h"
#include "tls/tlsclientcontext.h"
#include "tls/tlsservercontext.h"

class Interception {
public:
    // Only a CONNECT to this port is intercepted.
    static constexpr int httpsPort = 443;
    // A client that refused a host's leaf has its CONNECTs to that host
    // tunnelled plainly for this long...
    static constexpr uint32_t refusalMs = 60 * 60 * 1000;
    // ...and at most this many such refusals are remembered; past it the
    // one nearest its end is forgotten first.
    static constexpr size_t maxRefusals = 4096;

    // Reads an InterceptHosts list: host names separated by commas, blanks
    // around each dropped, each kept in lower case. "example.org" stands for
    // that host alone, ".example.org" for it and every name below it. A name
    // is letters, digits, '-', '_' and '.' (not two dots in a row, not
    // ending in one); an empty list is none. False with the reason in
    // __error for an empty item or one that is no name; __hosts is then left
    // unchanged.
    static bool parseHostList(const std::string& __text, std::vector<std::string>& __hosts,
                              std::string& __error);

    // What make() came to: the interception, or null and one line naming
    // the file and the reason (LeafAuthority::loadFiles' line; for
    // OriginCAFile "OriginCAFile FILE: " and the reason).
    struct Made {
        std::unique_ptr<Interception> interception;
        std::string error;
    };
    // Loads the CA from __caCertificateFile and __caKeyFile, reads the
    // anchors of __originCaFile ("" for none) and makes both TLS contexts,
    // for the hosts __hosts (parseHostList's).
    static Made make(const std::vector<std::string>& __hosts,
                     const std::string& __caCertificateFile, const std::string& __caKeyFile,
                     const std::string& __originCaFile);

    // True when __host (a name, in any letter case, or an address) is one
    // the list names, itself or (for an entry with a leading dot) below it.
    bool isListed(const std::string& __host) const;

    // True when __client (the client's address, as text) refused the leaf
    // of __host (in any letter case) less than refusalMs ago.
    bool hasRefused(const std::string& __client, const std::string& __host) EXCLUDES(refusalMutex);
    // Notes that __client refused the leaf of __host, now.
    void noteRefusal(const std::string& __client, const std::string& __host) EXCLUDES(refusalMutex);

    // For HttpSocket::startClientTls() and startServerTls(); not owned by
    // the caller, valid as long as this object.
    SSL_CTX* getOriginContext() const { return originContext->getContext(); }
    SSL_CTX* getClientContext() const { return clientContext->getContext(); }

    Interception(const Interception&) = delete;
    Interception& operator=(const Interception&) = delete;

private:
    Interception() = default;

    std::vector<std::string> hosts; // read-only after make()
    std::unique_ptr<LeafAuthority> authority;
    std::unique_ptr<TlsClientContext> originContext;
    std::unique_ptr<TlsServerContext> clientContext;

    Mutex refusalMutex;
    // When each (client, host) refusal ends, a tick count.
    std::map<std::pair<std::string, std::string>, uint32_t> refusals GUARDED_BY(refusalMutex);
};

#endif
