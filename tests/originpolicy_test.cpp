// OriginPolicy: which addresses an origin connection may lead to, from
// addresses alone: tables of addresses in and verdicts out. The addresses of
// this machine's interfaces are read here as the policy reads them, so that
// the tables hold on any machine.
#include "net/originpolicy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace {

// The IPv4 and IPv6 addresses of this machine's interfaces, as text.
std::vector<std::string> interfaceAddresses(int __family) {
    std::vector<std::string> found;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return found;
    for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        char text[INET6_ADDRSTRLEN];
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != __family)
            continue;
        const void* address =
            __family == AF_INET ? static_cast<const void*>(
                                      &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                                : static_cast<const void*>(
                                      &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        found.push_back(inet_ntop(__family, address, text, sizeof text));
    }
    freeifaddrs(interfaces);
    return found;
}

// The socket address of the IPv4 or IPv6 address __text (port 0); of no
// family (AF_UNSPEC) when it is neither.
sockaddr_storage socketAddress(const std::string& __text) {
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET, __text.c_str(), &v4.sin_addr) == 1)
        v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, __text.c_str(), &v6.sin6_addr) == 1)
        v6.sin6_family = AF_INET6;
    return address;
}

const sockaddr* asSockaddr(const sockaddr_storage& __address) {
    return reinterpret_cast<const sockaddr*>(&__address);
}

// Every address of this machine counts as its own, not only loopback: the
// addresses of its interfaces as they are now, and 0.0.0.0.
TEST(OriginPolicyTest, KnowsTheAddressesOfThisMachine) {
    std::vector<std::string> own = {"127.0.0.1", "127.255.255.254", "0.0.0.0"};
    for (const std::string& address : interfaceAddresses(AF_INET))
        own.push_back(address);
    for (const std::string& address : own) {
        EXPECT_TRUE(OriginPolicy::isLocalAddress(inet_addr(address.c_str()))) << address;
    }
    // Documentation addresses, which no machine has.
    for (const char* address : {"192.0.2.1", "198.51.100.7", "203.0.113.5"}) {
        EXPECT_FALSE(OriginPolicy::isLocalAddress(inet_addr(address))) << address;
    }
}

// The IPv6 forms of this machine's addresses: ::1 and ::, every IPv4 address
// of its own written as an IPv4-mapped one, and the IPv6 addresses of its
// interfaces.
TEST(OriginPolicyTest, KnowsTheIpv6AddressesOfThisMachine) {
    std::vector<std::string> own = {
        "::1", "::", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:127.9.8.7", "::ffff:0.0.0.0"};
    for (const std::string& address : interfaceAddresses(AF_INET6))
        own.push_back(address);
    for (const std::string& address : interfaceAddresses(AF_INET))
        own.push_back("::ffff:" + address);
    auto isLocal = [](const std::string& __text) {
        in6_addr address{};
        EXPECT_EQ(inet_pton(AF_INET6, __text.c_str(), &address), 1) << __text;
        return OriginPolicy::isLocalAddress(address);
    };
    for (const std::string& address : own) {
        EXPECT_TRUE(isLocal(address)) << address;
    }
    // Documentation addresses, IPv6 and IPv4-mapped, which no machine has; a
    // loopback address in the NAT64 prefix, which leads elsewhere.
    for (const char* address :
         {"2001:db8::1", "::ffff:198.51.100.7", "::ffff:203.0.113.5", "::2", "64:ff9b::7f00:1"}) {
        EXPECT_FALSE(isLocal(address)) << address;
    }
}

// The addresses that only a client on loopback may have the proxy connect
// to: this machine's own and the link-local ones, in every form.
TEST(OriginPolicyTest, TellsTheAddressesForLoopbackClientsOnly) {
    std::vector<std::string> hostOnly = {"127.0.0.1",
                                         "127.3.2.1",
                                         "0.0.0.0",
                                         "0.1.2.3",
                                         "169.254.169.254",
                                         "169.254.0.1",
                                         "::1",
                                         "::",
                                         "fe80::1",
                                         "febf:ffff::1",
                                         "::ffff:127.0.0.1",
                                         "::ffff:169.254.169.254",
                                         "::ffff:0.0.0.0"};
    for (const std::string& address : interfaceAddresses(AF_INET))
        hostOnly.push_back(address);
    for (const std::string& address : hostOnly) {
        EXPECT_TRUE(OriginPolicy::isHostOnly(asSockaddr(socketAddress(address)))) << address;
    }
    // Documentation and private addresses, which this machine does not have;
    // the neighbours of the link-local blocks; an unknown family.
    for (const char* address :
         {"192.0.2.1", "198.51.100.7", "203.0.113.5", "10.20.30.40", "169.253.255.255",
          "169.255.0.1", "1.0.0.0", "2001:db8::1", "fec0::1", "fe7f::1", "::ffff:192.0.2.1",
          "64:ff9b::7f00:1", "not an address"}) {
        EXPECT_FALSE(OriginPolicy::isHostOnly(asSockaddr(socketAddress(address)))) << address;
    }
}

// A host names this machine by "localhost" in any case or by one of its
// addresses; any other name is not resolved, so it never does.
TEST(OriginPolicyTest, TellsHostsThatNameThisMachine) {
    std::vector<std::string> own = {"localhost", "LocalHost", "127.0.0.1",       "127.0.0.2",
                                    "0.0.0.0",   "::1",       "::ffff:127.0.0.1"};
    for (const std::string& address : interfaceAddresses(AF_INET))
        own.push_back(address);
    for (const std::string& host : own) {
        EXPECT_TRUE(OriginPolicy::isThisMachine(host)) << host;
    }
    for (const char* host : {"", "localhost.example", "downloads.test", "192.0.2.1", "2001:db8::1",
                             "[::1]", "127.0.0.1:80", "169.254.169.254"}) {
        EXPECT_FALSE(OriginPolicy::isThisMachine(host)) << host;
    }
}

// A connection leads to this machine when its peer is a local address, when
// both ends have the same address, or when its own end is on loopback (an
// address routed here that no interface has); families must match.
TEST(OriginPolicyTest, TellsConnectionsThatLeadToThisMachine) {
    const struct {
        const char* own;
        const char* peer;
        bool leadsHere;
    } cases[] = {
        {"192.0.2.9", "127.0.0.1", true},       // to loopback
        {"192.0.2.9", "0.0.0.0", true},         // to "this host"
        {"192.0.2.9", "192.0.2.9", true},       // to its own address
        {"127.0.0.1", "203.0.113.5", true},     // routed here without an interface
        {"192.0.2.9", "203.0.113.5", false},    // elsewhere
        {"10.1.2.3", "169.254.169.254", false}, // link-local is the connect's to refuse
        {"2001:db8::9", "::1", true},
        {"2001:db8::9", "::ffff:127.0.0.1", true},
        {"2001:db8::9", "2001:db8::9", true},
        {"::1", "2001:db8::5", true},
        {"2001:db8::9", "2001:db8::5", false},
        {"192.0.2.9", "::1", false}, // families differ
        {"::1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage own = socketAddress(c.own);
        sockaddr_storage peer = socketAddress(c.peer);
        EXPECT_EQ(OriginPolicy::leadsToThisMachine(asSockaddr(own), asSockaddr(peer)), c.leadsHere)
            << c.own << " to " << c.peer;
    }
    // Neither IPv4 nor IPv6.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    EXPECT_FALSE(OriginPolicy::leadsToThisMachine(reinterpret_cast<const sockaddr*>(&local),
                                                  reinterpret_cast<const sockaddr*>(&local)));
}

// A client on loopback is one from 127.0.0.0/8, by its IPv4 address alone.
TEST(OriginPolicyTest, TellsClientsOnLoopback) {
    const struct {
        const char* address;
        bool onLoopback;
    } cases[] = {
        {"127.0.0.1", true},  {"127.0.0.2", true},        {"127.255.255.255", true},
        {"128.0.0.1", false}, {"126.255.255.255", false}, {"0.0.0.0", false},
        {"192.0.2.1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage address = socketAddress(c.address);
        EXPECT_EQ(OriginPolicy::isLoopbackClient(reinterpret_cast<const sockaddr_in&>(address)),
                  c.onLoopback)
            << c.address;
    }
    // A socket that was not accepted has no client: no family at all.
    EXPECT_FALSE(OriginPolicy::isLoopbackClient(sockaddr_in{}));
}

} // namespace
