// The first bytes of a connection read as a TLS ClientHello: whether they
// are one, and the host name it asks for (server_name, SNI), read without
// taking a byte, so that a connection that is not intercepted passes on
// every byte intact.
#ifndef SHOAL_CLIENTHELLO_H
#define SHOAL_CLIENTHELLO_H

#include <cstddef>
#include <string>

class HttpSocket;

struct ClientHello {
    // A hello longer than this (its handshake message) is taken for none.
    static constexpr size_t maxMessageSize = 64 * 1024;
    // The longest TLS record.
    static constexpr size_t maxRecordSize = 16 * 1024;

    // False while the bytes may still become a whole ClientHello: needed
    // tells how many bytes, in all, it takes to know more.
    bool complete = false;
    // Complete: the bytes begin with a well-formed ClientHello (handshake
    // records, type 1, its fields and extensions within their lengths).
    bool isTls = false;
    // Its first host_name entry of server_name, when it holds only the
    // letters, digits, '-', '.' and '_' of a host name; else "".
    std::string serverName;
    size_t needed = 0;
};

// Reads the ClientHello at the start of __data: its records (type 22, one
// handshake message over one or more of them), the hello's fields and its
// extensions, every length checked against what holds it. Decides from the
// bytes there only: bytes that cannot begin a ClientHello are complete and
// not TLS at once; more bytes after a complete result change nothing.
ClientHello parseClientHello(const unsigned char* __data, size_t __size);

// Peeks at what __sock's peer sent first (HttpSocket::peek) until it holds a
// whole ClientHello or shows it is none; not complete when the peer stopped
// sending, ended, or __milliseconds passed first. Takes no byte.
ClientHello peekClientHello(HttpSocket& __sock, int __milliseconds);

#endif
