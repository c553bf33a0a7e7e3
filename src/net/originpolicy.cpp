/*
 * Tells whether an address or host name belongs to this machine, and which addresses only this
 * machine and its link may use, so that HttpSocket can refuse origins that a client on the network
 * must not reach. isLocalAddress settles loopback and the unspecified address at once. For any
 * other address it walks the machine's interfaces, and it unwraps an IPv4-mapped IPv6 address to
 * its IPv4 form first. isThisMachine, isHostOnly and leadsToThisMachine build on those checks,
 * while isLoopbackClient looks at a client's address alone.
 */
#include "net/originpolicy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>

#include <cstring>

namespace {

// True when one of this machine's interfaces has an address of __family for
// which __matches holds. Looked up anew each time: addresses come and go,
// and only a request for the proxy's own port asks.
template <typename Match> bool isInterfaceAddress(int __family, Match __matches) {
    ifaddrs* interfaces = nullptr;
    // When the interfaces cannot be listed, the address counts as not this machine's.
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    // The walk stops at the first match, and entries without an address are skipped.
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next)
        found =
            entry->ifa_addr && entry->ifa_addr->sa_family == __family && __matches(entry->ifa_addr);
    freeifaddrs(interfaces);
    return found;
}

} // namespace

bool OriginPolicy::isLocalAddress(in_addr_t __address) {
    uint32_t address = ntohl(__address);
    if ((address >> 24) == 127 || address == INADDR_ANY)
        return true;
    return isInterfaceAddress(AF_INET, [__address](const sockaddr* __entry) {
        return reinterpret_cast<const sockaddr_in*>(__entry)->sin_addr.s_addr == __address;
    });
}

bool OriginPolicy::isLocalAddress(const in6_addr& __address) {
    // ::ffff:a.b.c.d: an IPv6 socket connects to it over IPv4.
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The last four bytes of a mapped address are the IPv4 address in network order; memcpy takes
    // them without an aligned cast.
    if (std::memcmp(__address.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0) {
        in_addr_t mapped;
        std::memcpy(&mapped, __address.s6_addr + 12, sizeof mapped);
        return isLocalAddress(mapped);
    }
    if (std::memcmp(&__address, &in6addr_loopback, sizeof __address) == 0 ||
        std::memcmp(&__address, &in6addr_any, sizeof __address) == 0)
        return true;
    return isInterfaceAddress(AF_INET6, [&__address](const sockaddr* __entry) {
        const in6_addr& own = reinterpret_cast<const sockaddr_in6*>(__entry)->sin6_addr;
        return std::memcmp(&own, &__address, sizeof own) == 0;
    });
}

// Apart from "localhost" in any case, only literal addresses are recognised; any other name is
// false and is not resolved.
bool OriginPolicy::isThisMachine(const std::string& __host) {
    if (strcasecmp(__host.c_str(), "localhost") == 0)
        return true;
    in_addr address4{};
    if (inet_pton(AF_INET, __host.c_str(), &address4) == 1)
        return isLocalAddress(address4.s_addr);
    in6_addr address6{};
    return inet_pton(AF_INET6, __host.c_str(), &address6) == 1 && isLocalAddress(address6);
}

bool OriginPolicy::isHostOnly(const sockaddr* __address) {
    if (__address->sa_family == AF_INET) {
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(__address)->sin_addr.s_addr;
        uint32_t host = ntohl(address);
        // 0.0.0.0/8 means this host; 169.254.0.0/16 is link-local.
        return (host >> 24) == 0 || (host >> 16) == 0xa9fe || isLocalAddress(address);
    }
    if (__address->sa_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(__address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        sockaddr_in mapped{};
        mapped.sin_family = AF_INET;
        std::memcpy(&mapped.sin_addr.s_addr, address.s6_addr + 12, sizeof mapped.sin_addr.s_addr);
        return isHostOnly(reinterpret_cast<const sockaddr*>(&mapped));
    }
    return IN6_IS_ADDR_LINKLOCAL(&address) || isLocalAddress(address);
}

bool OriginPolicy::leadsToThisMachine(const sockaddr* __own, const sockaddr* __peer) {
    // Sockets of different families are never taken to lead to this machine.
    if (__peer->sa_family != __own->sa_family)
        return false;
    if (__peer->sa_family == AF_INET) {
        in_addr_t peerAddress = reinterpret_cast<const sockaddr_in*>(__peer)->sin_addr.s_addr;
        in_addr_t ownAddress = reinterpret_cast<const sockaddr_in*>(__own)->sin_addr.s_addr;
        return peerAddress == ownAddress || (ntohl(ownAddress) >> 24) == 127 ||
               isLocalAddress(peerAddress);
    }
    if (__peer->sa_family != AF_INET6)
        return false;
    const in6_addr& peerAddress = reinterpret_cast<const sockaddr_in6*>(__peer)->sin6_addr;
    const in6_addr& ownAddress = reinterpret_cast<const sockaddr_in6*>(__own)->sin6_addr;
    return std::memcmp(&peerAddress, &ownAddress, sizeof peerAddress) == 0 ||
           std::memcmp(&ownAddress, &in6addr_loopback, sizeof ownAddress) == 0 ||
           isLocalAddress(peerAddress);
}

bool OriginPolicy::isLoopbackClient(const sockaddr_in& __client) {
    return __client.sin_family == AF_INET && (ntohl(__client.sin_addr.s_addr) >> 24) == 127;
}
