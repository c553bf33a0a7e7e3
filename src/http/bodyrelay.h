// BodyRelay: moves a message body from one socket to another. A body of a
// length or one that ends with the connection goes, between plain sockets,
// through a pipe from socket to socket without passing through user space
// (splice), in pieces as large as the pipe; a small one and any over TLS in
// pieces of at most HttpSocket::bufferSize bytes, each forwarded by one send.
// A chunked body is read from the socket's read-ahead buffer where it can be:
// the data of many small chunks is gathered into one piece of at most
// bufferSize bytes and forwarded by one send, which goes before any receive
// that may wait for the sender. It never reads past the end of the body, so
// what follows it (the next message of a kept-alive connection) stays unread
// in the socket (or in its read-ahead buffer). Runs on the caller's thread.
#ifndef SHOAL_BODYRELAY_H
#define SHOAL_BODYRELAY_H

#include <cstdint>
#include <string>

class HttpSocket;

class BodyRelay {
public:
    // The length of a body that ends when its sender closes.
    static constexpr uint64_t untilClose = UINT64_MAX;
    // A body shorter than this is copied: a pipe costs four system calls.
    static constexpr uint64_t minSpliceLength = 64 * 1024;

    // Receives one piece into __buffer (HttpSocket::bufferSize bytes) from
    // __from, no more than the __left bytes of the body, and sends it on to
    // __to. The count moved; 0 when __from closed; -1 when either side failed
    // or __to did not take the whole piece.
    static int relayPiece(HttpSocket* __from, HttpSocket* __to, char* __buffer, uint64_t __left);
    // Relays exactly __length bytes. True when all of them arrived and were
    // sent; false when either side failed or closed first.
    static bool copyLength(HttpSocket* __from, HttpSocket* __to, uint64_t __length);
    // Relays until __from closes. True when it closed cleanly; false on a
    // failure of either side.
    static bool copyUntilClose(HttpSocket* __from, HttpSocket* __to);
    // Relays a body in chunked transfer coding up to its last chunk and the
    // trailer behind it. With __keepFraming the chunk sizes (as plain
    // hexadecimal numbers, without extensions), line ends and trailer are
    // passed on as well; without it only the chunk data is. True
    // when the whole body arrived and was sent; false when either side failed
    // or the framing broke (a size line that parseChunkSize refuses, data
    // longer than its size line, a trailer over the head limits).
    static bool copyChunked(HttpSocket* __from, HttpSocket* __to, bool __keepFraming);

    // Reads the chunk size of a size line: optional spaces or tabs, one or more
    // hexadecimal digits, then nothing, blanks, or a ";" extension (blanks
    // allowed before it). False for any other line ("", "0x10", "5 6", "5x")
    // and for a number that does not fit 64 bits: the framing is broken, and
    // the body's end unknown.
    static bool parseChunkSize(const std::string& __line, uint64_t& __size);
};

#endif
