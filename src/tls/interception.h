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
// RefusalMemory's.
#ifndef SHOAL_INTERCEPTION_H
#define SHOAL_INTERCEPTION_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "tls/leafauthority.h"
#include "tls/tlsclientcontext.h"
#include "tls/tlsservercontext.h"

// RefusalMemory: the clients that lately refused the leaf of a host, each
// by its address and the host, so that their CONNECTs to that host are
// tunnelled plainly for a while instead of failing again. A first refusal is
// remembered for firstPeriodMs; one more within longestPeriodMs after that
// period ended doubles the period, up to longestPeriodMs (one more while it
// is remembered, from a connection already under way, changes nothing). A
// client that takes the leaf, or a SIGHUP (forgetAll), ends it at once. The time is the clock's
// given at the start, so that tests move it themselves. Any thread; the map is guarded by
// refusalMutex.
class RefusalMemory {
public:
    static constexpr uint32_t firstPeriodMs = 5 * 60 * 1000;
    static constexpr uint32_t longestPeriodMs = 60 * 60 * 1000;
    // At most this many refusals are remembered; past it those whose period
    // and the hour after it have passed go first, then the one nearest the
    // end of its period.
    static constexpr size_t maxRefusals = 4096;

    explicit RefusalMemory(Clock& __clock = Clock::getReal()) : clock(__clock) {}

    // True when __client (the client's address, as text) refused the leaf
    // of __host (in any letter case) and its period has not ended.
    bool isRemembered(const std::string& __client, const std::string& __host)
        EXCLUDES(refusalMutex);
    // Notes that __client refused the leaf of __host, now: the period, in
    // milliseconds, for which it is remembered from now; 0 when a refusal of
    // theirs was in force already and stays as it was.
    uint32_t note(const std::string& __client, const std::string& __host) EXCLUDES(refusalMutex);
    // Forgets the refusals of __client for __host (it took the leaf).
    void forget(const std::string& __client, const std::string& __host) EXCLUDES(refusalMutex);
    // Forgets every refusal.
    void forgetAll() EXCLUDES(refusalMutex);

    // A refusal in force: who refused which host, and the milliseconds left.
    struct Remembered {
        std::string client;
        std::string host;
        uint32_t leftMs = 0;
    };
    // Those in force now, ordered by client and host.
    std::vector<Remembered> list() EXCLUDES(refusalMutex);

private:
    struct Refusal {
        uint32_t since = 0;    // the tick of the latest refusal
        uint32_t periodMs = 0; // how long it is remembered from then
    };
    // True when __refusal is neither in force nor within the hour after its
    // period, in which a refusal more would double it: it can go.
    static bool isStale(const Refusal& __refusal, uint32_t __now);
    // The milliseconds left of __refusal's period; 0 when it has ended.
    static uint32_t getLeft(const Refusal& __refusal, uint32_t __now);
    // Drops every stale refusal (note() then makes room for a new one when
    // the map is still full).
    void makeRoom(uint32_t __now) REQUIRES(refusalMutex);

    Clock& clock;
    Mutex refusalMutex;
    std::map<std::pair<std::string, std::string>, Refusal> refusals GUARDED_BY(refusalMutex);
};

class Interception {
public:
    // Only a CONNECT to this port is intercepted.
    static constexpr int httpsPort = 443;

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

    // The clients that lately refused a host's leaf (RefusalMemory).
    RefusalMemory& getRefusals() { return refusals; }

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
    RefusalMemory refusals;
};

#endif
