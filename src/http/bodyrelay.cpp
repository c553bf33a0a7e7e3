#include "http/bodyrelay.h"

#include <cstdio>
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

std::string formatChunkSize(uint64_t __size) {
    char text[20];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(__size));
    return text;
}

bool copyWithBuffer(HttpSocket* __from, HttpSocket* __to, uint64_t __length, char* __buffer) {
    while (__length > 0) {
        int moved = BodyRelay::relayPiece(__from, __to, __buffer, __length);
        if (moved <= 0)
            return false;
        __length -= static_cast<uint64_t>(moved);
    }
    return true;
}

// Relays __length bytes (BodyRelay::untilClose: until __from's peer ends
// its sending). The bytes read ahead at __from go first, copied; the rest
// is spliced from socket to socket when neither carries TLS and the body is
// worth a pipe, and copied through the buffer otherwise. True when all of it
// went; for untilClose, when __from's peer ended its sending.
bool relayPlain(HttpSocket* __from, HttpSocket* __to, uint64_t __length) {
    std::unique_ptr<char[]> buffer = makeBuffer();
    if (!buffer)
        return false;
    const bool untilClose = __length == BodyRelay::untilClose;
    std::unique_ptr<SplicePipe> pipe;
    while (__length > 0) {
        if (!pipe && __from->getBufferedBytes() == 0 && !__from->isTls() && !__to->isTls() &&
            __length >= BodyRelay::minSpliceLength) {
            pipe.reset(new (std::nothrow) SplicePipe);
            if (pipe && !pipe->isOpen())
                pipe.reset();
        }
        int moved;
        if (pipe) {
            int wanted = __length < SplicePipe::wantedCapacity ? static_cast<int>(__length)
                                                               : SplicePipe::wantedCapacity;
            moved = __to->spliceFrom(*__from, *pipe, wanted);
        } else {
            moved = BodyRelay::relayPiece(__from, __to, buffer.get(), __length);
        }
        if (moved <= 0)
            return moved == 0 && untilClose;
        if (!untilClose)
            __length -= static_cast<uint64_t>(moved);
    }
    return true;
}

} // namespace

int BodyRelay::relayPiece(HttpSocket* __from, HttpSocket* __to, char* __buffer, uint64_t __left) {
    int wanted =
        __left < HttpSocket::bufferSize ? static_cast<int>(__left) : HttpSocket::bufferSize;
    int received = __from->receive(__buffer, wanted);
    if (received <= 0)
        return received;
    // Only while more of the body has already arrived may this piece wait for
    // it: then it goes out together with the next send, which follows at once.
    bool more = static_cast<uint64_t>(received) < __left && __from->hasPendingBytes();
    return __to->send(__buffer, received, more) == received ? received : -1;
}

bool BodyRelay::copyLength(HttpSocket* __from, HttpSocket* __to, uint64_t __length) {
    return relayPlain(__from, __to, __length);
}

bool BodyRelay::copyUntilClose(HttpSocket* __from, HttpSocket* __to) {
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

bool BodyRelay::copyChunked(HttpSocket* __from, HttpSocket* __to, bool __keepFraming) {
    std::unique_ptr<char[]> buffer = makeBuffer();
    if (!buffer)
        return false;
    std::string line;
    for (;;) {
        uint64_t length;
        if (!__from->receive(line) || !parseChunkSize(line, length))
            return false;
        // The size goes on as the plain hexadecimal number read here, without
        // blanks, leading zeros or extension: a receiver that reads sizes
        // strictly then finds the same chunks, and so the same end of the body.
        if (__keepFraming && !__to->send(formatChunkSize(length)))
            return false;
        if (length == 0)
            break;
        if (!copyWithBuffer(__from, __to, length, buffer.get()))
            return false;
        // The line end behind the chunk's data; anything else is broken framing.
        if (!__from->receive(line) || !line.empty())
            return false;
        if (__keepFraming && !__to->send(line))
            return false;
    }
    // The trailer: field lines up to an empty line, within the limits of a head.
    size_t trailerSize = 0;
    for (size_t lines = 0;; ++lines) {
        if (!__from->receive(line))
            return false;
        trailerSize += line.size() + 2;
        if (lines > HttpMessage::maxFields || trailerSize > HttpMessage::maxHeadSize)
            return false;
        if (__keepFraming && !__to->send(line))
            return false;
        if (line.empty())
            return true;
    }
}
