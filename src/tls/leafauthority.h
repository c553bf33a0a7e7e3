// LeafAuthority: the user's own CA, loaded from its certificate and key
// files and checked once at start-up, and the leaf certificates it signs for
// the hosts whose TLS the proxy completes itself. Every leaf carries the one
// P-256 key the authority makes for the process; the leaves of the most
// recent maxLeaves hosts are kept, so that a host costs one signature per run.
//
// Threads: loadFiles() runs once, on the thread that starts the proxy. getLeaf()
// may be called from any number of connection threads at once: the cache is
// guarded by cacheMutex, and each host's leaf by the mutex of its own entry,
// so that a host is signed once while leaves for other hosts are signed at
// the same time. Everything else is set by loadFiles() and read-only after it.
#ifndef SHOAL_LEAFAUTHORITY_H
#define SHOAL_LEAFAUTHORITY_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

class LeafAuthority {
public:
    // Leaves are kept for at least this many hosts; the host asked for least
    // recently is dropped first.
    static constexpr size_t maxLeaves = 1024;
    // A leaf is valid from this long before it is made...
    static constexpr long leafBackdateSeconds = 60 * 60;
    // ...for this many days in all, that hour included, and never past the
    // CA's own end.
    static constexpr int leafDays = 180;

    // What loadFiles() came to: the authority, or null and one line naming the
    // file and the reason, to be printed as it is ("CAKey /etc/shoal/ca.key:
    // readable by group or others (mode 0644); chmod 600 it").
    struct Loaded {
        std::unique_ptr<LeafAuthority> authority;
        std::string error;
    };
    // Reads the CA certificate (PEM) from __certificateFile and its private
    // key (PEM, unencrypted) from __keyFile, checks that the key file is
    // owned by the user this process runs as (or root) and readable by its
    // owner alone, that the certificate is a CA
    // (basicConstraints CA:TRUE and, when keyUsage is present, keyCertSign),
    // that it matches the key and that it is valid now, and makes the leaf
    // key. The first check that fails gives the error.
    static Loaded loadFiles(const std::string& __certificateFile, const std::string& __keyFile);

    // A leaf certificate and the key that goes with it, both shared: the
    // pointers stay valid after the leaf has left the cache. certificate is
    // null when no leaf could be made; error then says why (OpenSSL's text).
    struct Leaf {
        std::shared_ptr<X509> certificate;
        std::shared_ptr<EVP_PKEY> key;
        std::string error;
    };
    // The leaf for __host: a name of letters, digits, '-', '_' and '.'
    // (compared without regard to case) or an IPv4 or IPv6 address without
    // brackets; anything else gets no leaf. Its subjectAltName is the name
    // (DNS) or the address (IP), its subject CN the host (cut to 64
    // characters), its issuer the CA's subject; keyUsage digitalSignature,
    // extendedKeyUsage serverAuth, CA:FALSE, a random serial, signed with
    // SHA-256 by the CA key. The same leaf for a host as long as it is
    // cached. Any thread.
    Leaf getLeaf(const std::string& __host) EXCLUDES(cacheMutex);

    // The CA certificate, to be sent after the leaf. Any thread.
    const std::shared_ptr<X509>& getCertificate() const { return caCertificate; }
    // The number of hosts whose leaves are cached now. Any thread.
    size_t getCachedCount() EXCLUDES(cacheMutex);

    LeafAuthority(const LeafAuthority&) = delete;
    LeafAuthority& operator=(const LeafAuthority&) = delete;

private:
    // One cached host: its leaf, made by the first thread that asks.
    struct Entry {
        Mutex mutex;
        std::shared_ptr<X509> certificate GUARDED_BY(mutex);
    };
    using Recent = std::list<std::pair<std::string, std::shared_ptr<Entry>>>;

    LeafAuthority() = default;
    // The entry of __host, made when there is none, moved to the front of
    // the recent list.
    std::shared_ptr<Entry> findEntry(const std::string& __host) EXCLUDES(cacheMutex);
    // Signs a new leaf for __host (lower case). Null and __error on failure.
    std::shared_ptr<X509> signLeaf(const std::string& __host, std::string& __error) const;

    // Set by loadFiles(), read-only after it.
    std::shared_ptr<X509> caCertificate;
    std::shared_ptr<EVP_PKEY> caKey;
    std::shared_ptr<EVP_PKEY> leafKey;

    Mutex cacheMutex;
    // Hosts, the one asked for most recently first.
    Recent recent GUARDED_BY(cacheMutex);
    // Each host's place in recent.
    std::unordered_map<std::string, Recent::iterator> byHost GUARDED_BY(cacheMutex);
};

#endif
