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
class SplicePipe;

// What a relay came to, told by the relay itself where it stopped. The
// sides are named by direction, since the same relay carries a request body
// from client to origin and a response body from origin to client: `from`
// is the side the body is read from, `to` the side it is sent to.
enum class RelayOutcome {
    // The whole body arrived and was sent.
    done,
    // The side sent to did not take a piece whole: its peer has gone or
    // reset the connection, took nothing within the time limit, or the
    // socket was shut down.
    toFailed,
    // Receiving from the side read from failed other than by its peer's
    // end: a time limit, an error, a socket shut down before the receive
    // (one shut down while the receive waits reads as its peer's close); or
    // the relay had no memory for its buffer.
    fromFailed,
    // The body was cut short: the side read from was ended by its peer (a
    // close or a reset) before the body's end, or its chunked framing broke
    // (a size line that is not one, data longer than its size line, a line
    // or a trailer over the head limits).
    cut,
};

// Where a relay of a response body also keeps what it moves (the download
// cache): each piece is handed over, in body order, before it is sent on.
// What is kept is the keeper's business: a keeper that can keep no more
// (a full disk) goes on being handed pieces and drops them.
class BodyCopy {
public:
    virtual ~BodyCopy() = default;
    virtual void keep(const char* __data, size_t __size) = 0;
};

class BodyRelay {
public:
    // The length of a body that ends when its sender closes.
    static constexpr uint64_t untilClose = UINT64_MAX;
    // A body shorter than this is copied: a pipe costs four system calls.
    static constexpr uint64_t minSpliceLength = 64 * 1024;

    // What one piece of a relay came to: the count of bytes moved, 0 when
    // the side read from ended its sending (a close) before any, -1 when
    // the piece failed; failure then tells how (toFailed, fromFailed or
    // cut), and is done otherwise.
    struct Piece {
        int moved;
        RelayOutcome failure;
    };

    // Receives one piece into __buffer (HttpSocket::bufferSize bytes) from
    // __from, no more than the __left bytes of the body, and sends it on to
    // __to; a piece that __to does not take whole has failed. A piece
    // received is handed to __copy first, when there is one.
    static Piece relayPiece(HttpSocket* __from, HttpSocket* __to, char* __buffer, uint64_t __left,
                            BodyCopy* __copy = nullptr);
    // Moves one piece of at most __wanted bytes from __from to __to through
    // __pipe (HttpSocket::spliceFrom, whose conditions hold): both plain,
    // nothing read ahead at __from.
    static Piece splicePiece(HttpSocket* __from, HttpSocket* __to, SplicePipe& __pipe,
                             int __wanted);
    // Relays exactly __length bytes. done when all of them arrived and were
    // sent; cut when __from's peer closed first.
    static RelayOutcome copyLength(HttpSocket* __from, HttpSocket* __to, uint64_t __length);
    // As copyLength, handing every piece to __copy before it is sent on;
    // in pieces through user space, since the copy needs the bytes.
    static RelayOutcome copyLengthKept(HttpSocket* __from, HttpSocket* __to, uint64_t __length,
                                       BodyCopy& __copy);
    // Relays until __from's peer closes. done when it closed cleanly (over
    // TLS, with close_notify); an end without it is cut.
    static RelayOutcome copyUntilClose(HttpSocket* __from, HttpSocket* __to);
    // Relays a body in chunked transfer coding up to its last chunk and the
    // trailer behind it. With __keepFraming the chunk sizes (as plain
    // hexadecimal numbers, without extensions), line ends and trailer are
    // passed on as well; without it only the chunk data is. done when the
    // whole body arrived and was sent; what arrived before a failure or a
    // break of the framing is sent on all the same.
    static RelayOutcome copyChunked(HttpSocket* __from, HttpSocket* __to, bool __keepFraming);

    // Reads the chunk size of a size line: optional spaces or tabs, one or more
    // hexadecimal digits, then nothing, blanks, or a ";" extension (blanks
    // allowed before it). False for any other line ("", "0x10", "5 6", "5x")
    // and for a number that does not fit 64 bits: the framing is broken, and
    // the body's end unknown.
    static bool parseChunkSize(const std::string& __line, uint64_t& __size);
};

#endif
