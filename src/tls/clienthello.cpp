/*
 * Reads the first bytes of a connection as TLS handshake records, joins the ClientHello message
 * they carry across one or more records, and then walks its fields to find the host name it asks
 * for. parseClientHello works on whatever bytes are there. It either gives a verdict (complete) or
 * says how many bytes in all it needs to go on. peekClientHello peeks that many bytes from the
 * socket, again and again, until there is a verdict, the peer stops or the time runs out. Reader
 * keeps a failed flag, so a run of reads can be checked once at the end.
 */
#include "tls/clienthello.h"

#include <cstdint>

#include "base/cppthread.h"
#include "net/httpsocket.h"

namespace {

constexpr unsigned char handshakeRecord = 22;
constexpr unsigned char clientHelloType = 1;
constexpr unsigned serverNameExtension = 0;
constexpr unsigned char hostNameType = 0;
constexpr size_t recordHeaderSize = 5;
constexpr size_t handshakeHeaderSize = 4;
constexpr size_t maxHostNameLength = 253;

// A bounded reader over the hello's bytes: every read checks what is left,
// and a read past the end leaves the reader failed.
class Reader {
public:
    Reader(const unsigned char* __data, size_t __size) : data(__data), left(__size) {}
    bool isFailed() const { return failed; }
    size_t getLeft() const { return left; }
    // Reads __bytes bytes big-endian, so 0x01 0x02 with 2 gives 258; on an overrun it returns 0,
    // takes nothing and leaves the reader failed.
    unsigned number(size_t __bytes) {
        unsigned value = 0;
        if (!has(__bytes))
            return 0;
        for (size_t i = 0; i < __bytes; ++i)
            value = value << 8 | data[i];
        advance(__bytes);
        return value;
    }
    // A part of __size bytes, read by a reader of its own.
    Reader part(size_t __size) {
        // A part that passes the end is an empty, failed reader, and has() has already failed this
        // one too.
        if (!has(__size))
            return Reader(nullptr, 0, true);
        Reader inner(data, __size);
        advance(__size);
        return inner;
    }
    void skip(size_t __size) {
        if (has(__size))
            advance(__size);
    }
    const unsigned char* getData() const { return data; }

private:
    Reader(const unsigned char* __data, size_t __size, bool __failed)
        : data(__data), left(__size), failed(__failed) {}
    // Once failed, a reader stays failed, so every later read returns 0 or an empty part.
    bool has(size_t __size) {
        if (failed || __size > left)
            failed = true;
        return !failed;
    }
    void advance(size_t __size) {
        data += __size;
        left -= __size;
    }
    const unsigned char* data;
    size_t left;
    bool failed = false;
};

bool isHostNameText(const unsigned char* __name, size_t __size) {
    if (__size == 0 || __size > maxHostNameLength)
        return false;
    for (size_t i = 0; i < __size; ++i) {
        unsigned char c = __name[i];
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_';
        if (!allowed)
            return false;
    }
    return true;
}

// The server name of a server_name extension's data, or "".
std::string readServerName(Reader __extension) {
    // A two-byte list length, then entries of a one-byte type and a name with a two-byte length; a
    // list longer than the extension fails at once and gives "".
    Reader list = __extension.part(__extension.number(2));
    while (!list.isFailed() && list.getLeft() > 0) {
        unsigned type = list.number(1);
        Reader name = list.part(list.number(2));
        if (list.isFailed())
            return std::string();
        // Only the first host_name entry decides; a bad name there gives "" without looking
        // further.
        if (type == hostNameType)
            return isHostNameText(name.getData(), name.getLeft())
                       ? std::string(reinterpret_cast<const char*>(name.getData()), name.getLeft())
                       : std::string();
    }
    return std::string();
}

// Reads the body of a whole ClientHello message into __hello.
void readHello(Reader __body, ClientHello& __hello) {
    __body.skip(2);  // legacy_version
    __body.skip(32); // random
    unsigned sessionLength = __body.number(1);
    // A session id longer than 32 bytes leaves isTls false; the caller has already set complete.
    if (sessionLength > 32)
        return;
    __body.skip(sessionLength);
    unsigned suitesLength = __body.number(2);
    // Each cipher suite is two bytes, and there must be at least one.
    if (suitesLength < 2 || suitesLength % 2 != 0)
        return;
    __body.skip(suitesLength);
    unsigned compressionLength = __body.number(1);
    if (compressionLength < 1)
        return;
    __body.skip(compressionLength);
    // This one check covers every skip above, since a failed reader stays failed.
    if (__body.isFailed())
        return;
    std::string serverName;
    // A hello may end with no extensions; it is still TLS, with no server name.
    if (__body.getLeft() > 0) {
        Reader extensions = __body.part(__body.number(2));
        // The extensions must run exactly to the end of the body.
        if (__body.isFailed() || __body.getLeft() != 0)
            return;
        bool seenName = false;
        while (extensions.getLeft() > 0) {
            unsigned type = extensions.number(2);
            Reader extension = extensions.part(extensions.number(2));
            if (extensions.isFailed())
                return;
            // A second server_name makes the hello malformed.
            if (type == serverNameExtension) {
                if (seenName)
                    return;
                seenName = true;
                serverName = readServerName(extension);
            }
        }
    }
    __hello.isTls = true;
    __hello.serverName = serverName;
}

} // namespace

ClientHello parseClientHello(const unsigned char* __data, size_t __size) {
    ClientHello hello;
    // The handshake message gathered from the records so far.
    std::string message;
    size_t messageSize = 0; // known once its header is in
    size_t at = 0;
    for (;;) {
        // A record header, judged byte by byte as far as it has come.
        size_t have = __size - at < recordHeaderSize ? __size - at : recordHeaderSize;
        const unsigned char* header = __data + at;
        if ((have > 0 && header[0] != handshakeRecord) || (have > 1 && header[1] != 3)) {
            hello.complete = true;
            return hello;
        }
        if (have < recordHeaderSize) {
            // needed counts from the start of __data: with at 0 and 3 bytes there, it is 5.
            hello.needed = at + recordHeaderSize;
            return hello;
        }
        // The record length is bytes 3 and 4, big-endian: 0x02 0x00 gives 512.
        size_t length = static_cast<size_t>(header[3]) << 8 | header[4];
        if (length == 0 || length > ClientHello::maxRecordSize) {
            hello.complete = true;
            return hello;
        }
        if (__size - at - recordHeaderSize < length) {
            hello.needed = at + recordHeaderSize + length;
            return hello;
        }
        message.append(reinterpret_cast<const char*>(header + recordHeaderSize), length);
        at += recordHeaderSize + length;
        // The handshake header (a type and a 24-bit length) can itself span records, so it is read
        // once at least 4 bytes of the message are in.
        if (messageSize == 0 && message.size() >= handshakeHeaderSize) {
            const unsigned char* start = reinterpret_cast<const unsigned char*>(message.data());
            size_t bodySize =
                static_cast<size_t>(start[1]) << 16 | static_cast<size_t>(start[2]) << 8 | start[3];
            if (start[0] != clientHelloType ||
                bodySize + handshakeHeaderSize > ClientHello::maxMessageSize) {
                hello.complete = true;
                return hello;
            }
            messageSize = bodySize + handshakeHeaderSize;
        }
        // Bytes past the message in the last record are gathered too, but readHello reads only
        // messageSize of them.
        if (messageSize != 0 && message.size() >= messageSize)
            break;
    }
    hello.complete = true;
    readHello(Reader(reinterpret_cast<const unsigned char*>(message.data()) + handshakeHeaderSize,
                     messageSize - handshakeHeaderSize),
              hello);
    return hello;
}

ClientHello peekClientHello(HttpSocket& __sock, int __milliseconds) {
    uint32_t start = getTickCount();
    std::string bytes;
    size_t wanted = 1;
    for (;;) {
        // The unsigned subtraction gives the time passed even when the tick count wraps.
        int left = __milliseconds - static_cast<int>(getTickCount() - start);
        // whole is false when fewer than wanted bytes came; what did come is parsed and returned
        // as it stands.
        bool whole = __sock.peek(bytes, wanted, left > 0 ? left : 0);
        ClientHello hello =
            parseClientHello(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        if (hello.complete || !whole)
            return hello;
        wanted = hello.needed;
    }
}
