// OriginPolicy: which addresses an origin connection may lead to, told from
// the addresses alone. The services that listen on this machine only, and
// the link-local ones around it (a cloud's metadata service), are for
// clients on loopback: a client on the network never has the proxy connect
// there, by whatever name or form of address it asks. HttpSocket gathers a
// connection's addresses and asks; nothing here touches a socket. The
// addresses of this machine's interfaces are looked up anew at each
// question: they come and go. Any thread.
#ifndef SHOAL_ORIGINPOLICY_H
#define SHOAL_ORIGINPOLICY_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

class OriginPolicy {
public:
    // True when __address (network order) reaches this machine: 0.0.0.0, a
    // loopback address (127.0.0.0/8), or an address of one of its
    // interfaces, as they are now.
    static bool isLocalAddress(in_addr_t __address);
    // True when the IPv6 __address reaches this machine: :: and ::1, an IPv4
    // address of this machine written as an IPv4-mapped one (::ffff:a.b.c.d,
    // which an IPv6 socket reaches over IPv4), or an IPv6 address of one of
    // its interfaces, as they are now.
    static bool isLocalAddress(const in6_addr& __address);
    // True when __host names this machine: "localhost", or an IPv4 or IPv6
    // address of it (isLocalAddress). Names are not resolved.
    static bool isThisMachine(const std::string& __host);
    // True when the IPv4 or IPv6 socket address __address is one that only
    // a client on loopback may have the proxy connect to: an address of this
    // machine (isLocalAddress) or a link-local one (169.254.0.0/16,
    // fe80::/10), IPv4-mapped forms included. False for other families.
    static bool isHostOnly(const sockaddr* __address);
    // True when a connection from the socket address __own to __peer (both
    // IPv4 or both IPv6) leads to this very machine: __peer is a local
    // address (isLocalAddress), or __own is __peer's address or a loopback
    // one, as a connection to an address routed to this machine without
    // being on any of its interfaces comes to. False when the families
    // differ or are neither.
    static bool leadsToThisMachine(const sockaddr* __own, const sockaddr* __peer);
    // True when the IPv4 socket address __client is on loopback
    // (127.0.0.0/8): a client on this very machine.
    static bool isLoopbackClient(const sockaddr_in& __client);
};

#endif
