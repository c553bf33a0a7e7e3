#include "tls/interception.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/x509.h>

#include <algorithm>

#include "base/ascii.h"

namespace {

bool isBlank(char __c) {
    return __c == ' ' || __c == '\t';
}

// True when __item (lower case) is a host name of letters, digits, '-',
// '_' and '.', with one dot in front at most, never two dots in a row and
// not ending in one.
bool isHostItem(const std::string& __item) {
    size_t begin = __item[0] == '.' ? 1 : 0;
    if (begin == __item.size() || __item[begin] == '.' || __item.back() == '.')
        return false;
    for (size_t i = begin; i < __item.size(); ++i) {
        char c = __item[i];
        if (c == '.' && __item[i - 1] == '.')
            return false;
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    }
    return true;
}

bool isAddress(const std::string& __host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, __host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, __host.c_str(), address) == 1;
}

} // namespace

bool Interception::parseHostList(const std::string& __text, std::vector<std::string>& __hosts,
                                 std::string& __error) {
    std::vector<std::string> hosts;
    if (std::all_of(__text.begin(), __text.end(), isBlank)) {
        __hosts = hosts;
        return true;
    }
    size_t begin = 0;
    for (;;) {
        size_t comma = __text.find(',', begin);
        size_t end = comma == std::string::npos ? __text.size() : comma;
        while (begin < end && isBlank(__text[begin]))
            ++begin;
        while (end > begin && isBlank(__text[end - 1]))
            --end;
        const std::string item = toLowerAscii(__text.substr(begin, end - begin));
        if (item.empty()) {
            __error = "the list has an empty item";
            return false;
        }
        if (!isHostItem(item)) {
            __error = "\"" + __text.substr(begin, end - begin) +
                      "\" is not a host name (letters, digits, '-', '_' and '.'), nor one with a "
                      "dot in front";
            return false;
        }
        hosts.push_back(item);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    __hosts = hosts;
    return true;
}

Interception::Made Interception::make(const std::vector<std::string>& __hosts,
                                      const std::string& __caCertificateFile,
                                      const std::string& __caKeyFile,
                                      const std::string& __originCaFile) {
    Made made;
    LeafAuthority::Loaded loaded = LeafAuthority::loadFiles(__caCertificateFile, __caKeyFile);
    if (!loaded.authority) {
        made.error = loaded.error;
        return made;
    }

    std::unique_ptr<TlsClientContext> originContext(new TlsClientContext(__originCaFile));
    if (!originContext->isReady()) {
        // The context names the file itself when it is the file that failed.
        const std::string& reason = originContext->getError();
        made.error = __originCaFile.empty() || reason.rfind(__originCaFile + ": ", 0) == 0
                         ? "OriginCAFile " + reason
                         : "OriginCAFile " + __originCaFile + ": " + reason;
        return made;
    }

    // The leaf of the host the client names, with the CA after it, so that
    // a client shown the chain sees where the leaf comes from. The authority
    // outlives the context: members are destroyed in the reverse order of
    // their declaration.
    LeafAuthority* authority = loaded.authority.get();
    std::unique_ptr<TlsServerContext> clientContext(
        new TlsServerContext([authority](const std::string& __host, TlsCredentials& __out) {
            LeafAuthority::Leaf leaf = authority->getLeaf(__host);
            if (!leaf.certificate || !leaf.key)
                return false;
            X509* ca = authority->getCertificate().get();
            if (X509_up_ref(leaf.certificate.get()) != 1)
                return false;
            __out.certificate.reset(leaf.certificate.get());
            if (EVP_PKEY_up_ref(leaf.key.get()) != 1)
                return false;
            __out.key.reset(leaf.key.get());
            if (X509_up_ref(ca) != 1)
                return false;
            __out.issuer.reset(ca);
            return true;
        }));
    if (!clientContext->isReady()) {
        made.error = "the TLS context for clients could not be made: " + clientContext->getError();
        return made;
    }

    made.interception.reset(new Interception());
    made.interception->hosts = __hosts;
    made.interception->authority = std::move(loaded.authority);
    made.interception->originContext = std::move(originContext);
    made.interception->clientContext = std::move(clientContext);
    return made;
}

bool Interception::isListed(const std::string& __host) const {
    const std::string host = toLowerAscii(__host);
    // An address is listed as it is written, never as below a domain.
    const bool isNamed = !isAddress(host);
    for (const std::string& entry : hosts) {
        if (entry[0] != '.') {
            if (host == entry)
                return true;
        } else if (isNamed &&
                   (host.compare(entry.substr(1)) == 0 ||
                    (host.size() > entry.size() &&
                     host.compare(host.size() - entry.size(), entry.size(), entry) == 0))) {
            return true;
        }
    }
    return false;
}

bool RefusalMemory::isStale(const Refusal& __refusal, uint32_t __now) {
    // A tick count wraps every 49.7 days. makeRoom() drops a stale refusal
    // at the next note or list; one that nothing looks at for that long
    // reads as young again, and may be taken for one in force for at most
    // its period.
    return __now - __refusal.since >= __refusal.periodMs + longestPeriodMs;
}

uint32_t RefusalMemory::getLeft(const Refusal& __refusal, uint32_t __now) {
    const uint32_t age = __now - __refusal.since;
    return age < __refusal.periodMs ? __refusal.periodMs - age : 0;
}

bool RefusalMemory::isRemembered(const std::string& __client, const std::string& __host) {
    const uint32_t now = clock.now();
    MutexGuard guard(refusalMutex);
    auto found = refusals.find(std::make_pair(__client, toLowerAscii(__host)));
    if (found == refusals.end())
        return false;
    if (getLeft(found->second, now) > 0)
        return true;
    if (isStale(found->second, now))
        refusals.erase(found);
    return false;
}

uint32_t RefusalMemory::note(const std::string& __client, const std::string& __host) {
    const uint32_t now = clock.now();
    MutexGuard guard(refusalMutex);
    auto key = std::make_pair(__client, toLowerAscii(__host));
    makeRoom(now);
    auto found = refusals.find(key);
    uint32_t period = firstPeriodMs;
    if (found != refusals.end()) {
        // A connection that was under way as the refusal was noted.
        if (getLeft(found->second, now) > 0)
            return 0;
        period = std::min(found->second.periodMs * 2, longestPeriodMs);
    } else if (refusals.size() >= maxRefusals)
        refusals.erase(std::min_element(
            refusals.begin(), refusals.end(), [now](const auto& __a, const auto& __b) {
                return getLeft(__a.second, now) < getLeft(__b.second, now);
            }));
    Refusal& refusal = refusals[key];
    refusal.since = now;
    refusal.periodMs = period;
    return period;
}

void RefusalMemory::makeRoom(uint32_t __now) {
    for (auto at = refusals.begin(); at != refusals.end();)
        at = isStale(at->second, __now) ? refusals.erase(at) : std::next(at);
}

void RefusalMemory::forget(const std::string& __client, const std::string& __host) {
    MutexGuard guard(refusalMutex);
    refusals.erase(std::make_pair(__client, toLowerAscii(__host)));
}

void RefusalMemory::forgetAll() {
    MutexGuard guard(refusalMutex);
    refusals.clear();
}

std::vector<RefusalMemory::Remembered> RefusalMemory::list() {
    const uint32_t now = clock.now();
    std::vector<Remembered> found;
    MutexGuard guard(refusalMutex);
    makeRoom(now);
    for (const auto& entry : refusals)
        if (uint32_t left = getLeft(entry.second, now))
            found.push_back({entry.first.first, entry.first.second, left});
    return found;
}
