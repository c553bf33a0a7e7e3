#include "http/bodyrelay.h"

#include <cstring>
#include <memory>
#include <new>

#include "http/httpmessage.h"
#include "net/httpsocket.h"
#include "net/splicepipe.h"

namespace {

// The copy buffer of one relay, freed on every return.
std::unique_ptr<char[]> makeBuffer() {
    return std::unique_ptr<char[]>(new (std::nothrow) char[HttpSocket::bufferSize]);
}

// The output of one chunked relay: the data of the chunks (and their
// framing, when it is kept) is gathered here and sent in pieces of up to
// HttpSocket::bufferSize bytes, so that a body of many small chunks does not
// cost a send per chunk. The relay sends what is gathered before any receive
// that may wait for the sender, so nothing is held back while the rest of
// the body is awaited.
class ChunkOutput {
public:
    explicit ChunkOutput(HttpSocket* __to) : to(__to), buffer(makeBuffer()) {}

    bool isReady() const { return buffer != nullptr; }
    // The free space behind the bytes gathered, which a receive may fill;
    // grow() then counts what it brought.
    int getRoom() const { return HttpSocket::bufferSize - used; }
    char* getEnd() { return buffer.get() + used; }
    void grow(int __count) { used += __count; }
    bool isEmpty() const { return used == 0; }

    // Gathers __size bytes, sending the full buffer whenever they fill it.
    // False once a send failed.
    bool append(const char* __data, size_t __size) {
        while (__size > 0) {
            if (used == HttpSocket::bufferSize && !flush())
                return false;
            size_t piece = static_cast<size_t>(HttpSocket::bufferSize - used);
            if (piece > __size)
                piece = __size;
            std::memcpy(buffer.get() + used, __data, piece);
            used += static_cast<int>(piece);
            __data += piece;
            __size -= piece;
        }
        return !failed;
    }
    // Sends what is gathered, in one send; __more as HttpSocket::send's.
    // False when that send, or an earlier one, did not go out whole: nothing
    // is sent after a failed send.
    bool flush(bool __more = false) {
        if (failed)
            return false;
        if (used > 0 && to->send(buffer.get(), used, __more) != used)
            failed = true;
        used = 0;
        return !failed;
    }

private:
    HttpSocket* to; // not owned: the relay's receiving side
    std::unique_ptr<char[]> buffer;
    int used = 0;        // bytes gathered at the start of buffer
    bool failed = false; // a send did not go out whole
};

// How a receive from __from failed: cut when its peer ended the connection
// (a close or a reset), fromFailed when it failed otherwise.
RelayOutcome getReceiveFailure(const HttpSocket* __from) {
    return __from->isEndedByPeer() ? RelayOutcome::cut : RelayOutcome::fromFailed;
}

// Reads the next line of the chunked framing into __line. When the line
// has not wholly arrived, the receive may wait: what is gathered goes first.
RelayOutcome receiveFramingLine(HttpSocket* __from, ChunkOutput& __out, std::string& __line) {
    if (!__from->hasBufferedLine() && !__out.flush())
        return RelayOutcome::toFailed;
    if (__from->receive(__line))
        return RelayOutcome::done;
    // A line past the limit is broken framing.
    return __line.size() > HttpSocket::maxLineLength ? RelayOutcome::cut
                                                     : getReceiveFailure(__from);
}

// Gathers the size line of a chunk of __size bytes as a plain hexadecimal
// number. False once a send failed.
bool appendSizeLine(ChunkOutput& __out, uint64_t __size) {
    char text[18]; // 16 digits at most, CR LF
    size_t at = sizeof text;
    text[--at] = '\n';
    text[--at] = '\r';
    do {
        text[--at] = "0123456789abcdef"[__size & 15];
        __size >>= 4;
    } while (__size != 0);
    return __out.append(text + at, sizeof text - at);
}

// copyChunked() up to the end of the trailer, gathering into __out; what is
// gathered when it returns is not sent yet. Every send that fails is one
// to __out's side.
RelayOutcome relayChunks(HttpSocket* __from, ChunkOutput& __out, bool __keepFraming) {
    std::string line;
    RelayOutcome outcome;
    for (;;) {
        uint64_t length;
        if ((outcome = receiveFramingLine(__from, __out, line)) != RelayOutcome::done)
            return outcome;
        if (!BodyRelay::parseChunkSize(line, length))
            return RelayOutcome::cut;
        // The size goes on as the plain hexadecimal number read here, without
        // blanks, leading zeros or extension: a receiver that reads sizes
        // strictly then finds the same chunks, and so the same end of the body.
        if (__keepFraming && !appendSizeLine(__out, length))
            return RelayOutcome::toFailed;
        if (length == 0)
            break;
        while (length > 0) {
            if (__from->getBufferedBytes() == 0) {
                // The receive goes to the handle and may wait: what is
                // gathered goes first. It may wait for the next send only
                // while more of this chunk has already arrived.
                if (!__out.isEmpty() && !__out.flush(__from->hasPendingBytes()))
                    return RelayOutcome::toFailed;
            } else if (__out.getRoom() == 0 && !__out.flush()) {
                return RelayOutcome::toFailed;
            }
            int wanted = length < static_cast<uint64_t>(__out.getRoom()) ? static_cast<int>(length)
                                                                         : __out.getRoom();
            int received = __from->receive(__out.getEnd(), wanted);
            if (received <= 0)
                return getReceiveFailure(__from);
            __out.grow(received);
            length -= static_cast<uint64_t>(received);
        }
        // The line end behind the chunk's data; anything else is broken framing.
        if ((outcome = receiveFramingLine(__from, __out, line)) != RelayOutcome::done)
            return outcome;
        if (!line.empty())
            return RelayOutcome::cut;
        if (__keepFraming && !__out.append("\r\n", 2))
            return RelayOutcome::toFailed;
    }
    // The trailer: field lines up to an empty line, within the limits of a head.
    size_t trailerSize = 0;
    for (size_t lines = 0;; ++lines) {
        if ((outcome = receiveFramingLine(__from, __out, line)) != RelayOutcome::done)
            return outcome;
        trailerSize += line.size() + 2;
        if (lines > HttpMessage::maxFields || trailerSize > HttpMessage::maxHeadSize)
            return RelayOutcome::cut;
        if (__keepFraming && !(__out.append(line.data(), line.size()) && __out.append("\r\n", 2)))
            return RelayOutcome::toFailed;
        if (line.empty())
            return RelayOutcome::done;
    }
}

// Relays __length bytes (BodyRelay::untilClose: until __from's peer ends
// its sending). The bytes read ahead at __from go first, copied; the rest
// is spliced from socket to socket when neither carries TLS and the body is
// worth a pipe, and copied through the buffer otherwise. done when all of
// it went; for untilClose, when __from's peer ended its sending.
// Relays __length bytes (or up to the close), handing each piece to __copy,
// when there is one, before it goes on: then never through a pipe, since
// the copy needs the bytes.
RelayOutcome relayPlain(HttpSocket* __from, HttpSocket* __to, uint64_t __length,
                        BodyCopy* __copy = nullptr) {
    std::unique_ptr<char[]> buffer = makeBuffer();
    if (!buffer)
        return RelayOutcome::fromFailed;
    const bool untilClose = __length == BodyRelay::untilClose;
    std::unique_ptr<SplicePipe> pipe;
    while (__length > 0) {
        if (!pipe && !__copy && __from->getBufferedBytes() == 0 && __from->canSplice() &&
            __to->canSplice() && __length >= BodyRelay::minSpliceLength) {
            pipe.reset(new (std::nothrow) SplicePipe);
            if (pipe && !pipe->isOpen())
                pipe.reset();
        }
        BodyRelay::Piece piece;
        if (pipe) {
            int wanted = __length < SplicePipe::wantedCapacity ? static_cast<int>(__length)
                                                               : SplicePipe::wantedCapacity;
            piece = BodyRelay::splicePiece(__from, __to, *pipe, wanted);
        } else {
            piece = BodyRelay::relayPiece(__from, __to, buffer.get(), __length, __copy);
        }
        if (piece.moved < 0)
            return piece.failure;
        // The sender's end is the body's end only for a body that ends so.
        if (piece.moved == 0)
            return untilClose ? RelayOutcome::done : RelayOutcome::cut;
        if (!untilClose)
            __length -= static_cast<uint64_t>(piece.moved);
    }
    return RelayOutcome::done;
}

} // namespace

BodyRelay::Piece BodyRelay::relayPiece(HttpSocket* __from, HttpSocket* __to, char* __buffer,
                                       uint64_t __left, BodyCopy* __copy) {
    int wanted =
        __left < HttpSocket::bufferSize ? static_cast<int>(__left) : HttpSocket::bufferSize;
    int received = __from->receive(__buffer, wanted);
    if (received == 0)
        return {0, RelayOutcome::done};
    if (received < 0)
        return {-1, getReceiveFailure(__from)};
    if (__copy)
        __copy->keep(__buffer, static_cast<size_t>(received));
    // Only while more of the body has already arrived may this piece wait for
    // it: then it goes out together with the next send, which follows at once.
    bool more = static_cast<uint64_t>(received) < __left && __from->hasPendingBytes();
    if (__to->send(__buffer, received, more) != received)
        return {-1, RelayOutcome::toFailed};
    return {received, RelayOutcome::done};
}

BodyRelay::Piece BodyRelay::splicePiece(HttpSocket* __from, HttpSocket* __to, SplicePipe& __pipe,
                                        int __wanted) {
    int moved = __to->spliceFrom(*__from, __pipe, __wanted);
    if (moved >= 0)
        return {moved, RelayOutcome::done};
    // One call does both halves: the sending socket tells when the send
    // was the half that failed.
    return {-1, __to->hasSendFailed() ? RelayOutcome::toFailed : getReceiveFailure(__from)};
}

RelayOutcome BodyRelay::copyLength(HttpSocket* __from, HttpSocket* __to, uint64_t __length) {
    return relayPlain(__from, __to, __length);
}

RelayOutcome BodyRelay::copyLengthKept(HttpSocket* __from, HttpSocket* __to, uint64_t __length,
                                       BodyCopy& __copy) {
    return relayPlain(__from, __to, __length, &__copy);
}

RelayOutcome BodyRelay::copyUntilClose(HttpSocket* __from, HttpSocket* __to) {
    return relayPlain(__from, __to, untilClose);
}

bool BodyRelay::parseChunkSize(const std::string& __line, uint64_t& __size) {
    size_t pos = __line.find_first_not_of(" \t");
    if (pos == std::string::npos)
        return false;
    size_t digits = pos;
    uint64_t size = 0;
    for (; pos < __line.size(); ++pos) {
        char c = __line[pos];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (size >> 60)
            return false;
        size = size << 4 | digit;
    }
    if (pos == digits)
        return false;
    // Behind the digits only blanks, then the end or an extension.
    pos = __line.find_first_not_of(" \t", pos);
    if (pos != std::string::npos && __line[pos] != ';')
        return false;
    __size = size;
    return true;
}

RelayOutcome BodyRelay::copyChunked(HttpSocket* __from, HttpSocket* __to, bool __keepFraming) {
    ChunkOutput out(__to);
    if (!out.isReady())
        return RelayOutcome::fromFailed;
    // What arrived before the framing broke or the sender failed goes on; a
    // side sent to that does not take it has failed, whatever came before.
    RelayOutcome outcome = relayChunks(__from, out, __keepFraming);
    return out.flush() ? outcome : RelayOutcome::toFailed;
}
