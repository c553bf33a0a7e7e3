// ProxyProtocol: the PROXY protocol header that a load balancer puts before
// the bytes of each connection it hands on, so that the server behind it
// learns the client's own address: version 1, a text line
// ("PROXY TCP4 192.0.2.7 10.0.0.5 51234 1998\r\n"), and version 2, a binary
// block behind a fixed signature (haproxy's send-proxy and send-proxy-v2).
//
// parse() reads a header from the first bytes of a connection, however few
// have come; read() takes one from a socket within a deadline, and no byte
// behind it. Static members only; any thread.
#ifndef SHOAL_PROXYPROTOCOL_H
#define SHOAL_PROXYPROTOCOL_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

class HttpSocket;

// What the first bytes of a connection say as a PROXY protocol header.
struct ProxyHeader {
    enum class Status {
        incomplete, // the bytes so far begin a header: at least needed are wanted
        complete,   // a valid header, of length bytes
        invalid,    // no valid header: error says why
    };
    Status status = Status::incomplete;
    int version = 0;   // 1 or 2, once known
    size_t needed = 0; // incomplete: how many bytes, from the first, to look at next
    size_t length = 0; // complete: the bytes the header takes
    // complete: the balancer speaks for itself (a version 2 LOCAL command,
    // a health check, or a version 1 UNKNOWN line, or a version 2 header
    // without addresses): the connection's own addresses stand, and source
    // is not set.
    bool local = false;
    // complete and not local: the client's address, AF_INET
    // (sockaddr_in) or AF_INET6 (sockaddr_in6), with its port.
    sockaddr_storage source{};
    std::string error; // invalid: why, in words

    // The source as an IPv4 address into __client: an IPv4 source, or an
    // IPv6 one that maps an IPv4 address (::ffff:a.b.c.d). False otherwise
    // (local, or another IPv6 address); __client is then untouched.
    bool getIpv4Source(sockaddr_in& __client) const;
    // The source as "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6); "" when
    // there is none.
    std::string formatSource() const;
};

class ProxyProtocol {
public:
    // The longest version 1 line, CR LF included.
    static constexpr size_t maxTextLength = 107;
    // The fixed part of a version 2 header: signature, version and command,
    // family, length.
    static constexpr size_t binaryFixedLength = 16;
    // The most a version 2 header may carry behind its fixed part, its
    // addresses and extensions (TLVs): all its 16-bit length can say.
    static constexpr size_t maxBinaryPayload = 65535;
    // What read() looks at of a version 2 header: its fixed part and the
    // longest addresses (IPv6). Its extensions are taken and dropped
    // piecemeal, never held whole.
    static constexpr size_t binaryHeadLength = binaryFixedLength + 16 + 16 + 2 + 2;
    // The twelve bytes that begin a version 2 header.
    static const char binarySignature[12];

    // Reads a header from the first __size bytes of a connection. incomplete
    // while they are a strict beginning of a valid header (needed is then
    // more than __size); invalid as soon as they cannot begin one; complete
    // once a whole header is there (bytes after it are not looked at).
    static ProxyHeader parse(const char* __data, size_t __size);
    // True when __data begins with a PROXY protocol header's opening: "PROXY "
    // or the version 2 signature, whole. For a client not expected to send
    // one.
    static bool startsLikeHeader(const char* __data, size_t __size);
    // Reads a header from the very start of __sock's stream, waiting at most
    // __deadlineMs in all for its bytes, and takes exactly its bytes: the
    // next receive reads what follows it. Of a version 2 header only the
    // fixed part and the addresses are looked at; its extensions, up to
    // maxBinaryPayload, are taken in small pieces and dropped. Invalid when
    // the bytes are no valid header, the peer ended or failed, or the
    // deadline passed first (the bytes then stay partly unread, as the
    // connection is closed anyway). The socket's owner's thread, before
    // anything else read from it.
    static ProxyHeader read(HttpSocket& __sock, int __deadlineMs);
};

#endif
