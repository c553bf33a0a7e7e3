#include "net/proxyprotocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/cppthread.h"
#include "net/httpsocket.h"

const char ProxyProtocol::binarySignature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                                 '\n', 'Q',  'U',  'I',  'T',  '\n'};

namespace {

const char textOpening[] = "PROXY ";
constexpr size_t textOpeningLength = sizeof textOpening - 1;

// Version 2: the high half of the 13th byte is the version, the low half
// the command; the high half of the 14th the address family, the low half
// the transport.
constexpr unsigned char commandLocal = 0x0;
constexpr unsigned char commandProxy = 0x1;
constexpr unsigned char familyUnspecified = 0x0;
constexpr unsigned char familyInet = 0x1;
constexpr unsigned char familyInet6 = 0x2;
constexpr unsigned char familyUnix = 0x3;
constexpr unsigned char transportStream = 0x1;
constexpr unsigned char transportDatagram = 0x2;
// The addresses of each family: source and destination address, then
// source and destination port.
constexpr size_t inetAddressesLength = 4 + 4 + 2 + 2;
constexpr size_t inet6AddressesLength = 16 + 16 + 2 + 2;

ProxyHeader incomplete(int __version, size_t __needed) {
    ProxyHeader header;
    header.version = __version;
    header.needed = __needed;
    return header;
}

ProxyHeader invalid(int __version, const std::string& __error) {
    ProxyHeader header;
    header.status = ProxyHeader::Status::invalid;
    header.version = __version;
    header.error = __error;
    return header;
}

ProxyHeader complete(int __version, size_t __length) {
    ProxyHeader header;
    header.status = ProxyHeader::Status::complete;
    header.version = __version;
    header.length = __length;
    return header;
}

// True when the first __size bytes of __data are those of __opening, as
// far as either goes.
bool beginsAs(const char* __data, size_t __size, const char* __opening, size_t __length) {
    return std::memcmp(__data, __opening, __size < __length ? __size : __length) == 0;
}

// A port of a version 1 line: decimal digits, without a leading zero,
// 0 to 65535.
bool readTextPort(const std::string& __text, uint16_t& __port) {
    if (__text.empty() || __text.size() > 5 || (__text.size() > 1 && __text[0] == '0'))
        return false;
    unsigned value = 0;
    for (char c : __text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return false;
    __port = static_cast<uint16_t>(value);
    return true;
}

// The words of __line, split at single spaces; an empty word stands for
// two spaces in a row, or one at either end.
std::vector<std::string> splitWords(const std::string& __line) {
    std::vector<std::string> words;
    size_t begin = 0;
    for (;;) {
        size_t space = __line.find(' ', begin);
        words.push_back(__line.substr(begin, space == std::string::npos ? space : space - begin));
        if (space == std::string::npos)
            return words;
        begin = space + 1;
    }
}

// Version 1: "PROXY" and the protocol, then for TCP4 and TCP6 the source
// and destination addresses and ports, each behind one space, and CR LF.
ProxyHeader parseText(const char* __data, size_t __size) {
    if (!beginsAs(__data, __size, textOpening, textOpeningLength))
        return invalid(0, "not a PROXY protocol header");
    size_t end = 0;
    for (; end < __size && __data[end] != '\r'; ++end)
        if (__data[end] == '\n' || __data[end] == '\0')
            return invalid(1, "a version 1 header with a stray byte before its CR LF");
    if (end + 2 > ProxyProtocol::maxTextLength ||
        (end == __size && __size >= ProxyProtocol::maxTextLength))
        return invalid(1, "a version 1 header longer than 107 bytes");
    if (end + 2 > __size)
        return incomplete(__size < textOpeningLength ? 0 : 1, end == __size ? __size + 1 : end + 2);
    if (__data[end + 1] != '\n')
        return invalid(1, "a version 1 header whose CR is not followed by LF");

    std::vector<std::string> words = splitWords(std::string(__data, end));
    ProxyHeader header = complete(1, end + 2);
    // words[0] is "PROXY".
    if (words.size() >= 2 && words[1] == "UNKNOWN") {
        header.local = true;
        return header;
    }
    int family = words.size() >= 2 && words[1] == "TCP4"   ? AF_INET
                 : words.size() >= 2 && words[1] == "TCP6" ? AF_INET6
                                                           : AF_UNSPEC;
    if (family == AF_UNSPEC)
        return invalid(1, "a version 1 header of an unknown protocol");
    if (words.size() != 6)
        return invalid(1, "a version 1 header without two addresses and two ports");
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    if (!readTextPort(words[4], sourcePort) || !readTextPort(words[5], destinationPort))
        return invalid(1, "a version 1 header with a port that is not one");
    if (family == AF_INET) {
        auto* source = reinterpret_cast<sockaddr_in*>(&header.source);
        in_addr destination{};
        if (inet_pton(AF_INET, words[2].c_str(), &source->sin_addr) != 1 ||
            inet_pton(AF_INET, words[3].c_str(), &destination) != 1)
            return invalid(1, "a TCP4 header whose addresses are not IPv4 addresses");
        source->sin_family = AF_INET;
        source->sin_port = htons(sourcePort);
    } else {
        auto* source = reinterpret_cast<sockaddr_in6*>(&header.source);
        in6_addr destination{};
        if (inet_pton(AF_INET6, words[2].c_str(), &source->sin6_addr) != 1 ||
            inet_pton(AF_INET6, words[3].c_str(), &destination) != 1)
            return invalid(1, "a TCP6 header whose addresses are not IPv6 addresses");
        source->sin6_family = AF_INET6;
        source->sin6_port = htons(sourcePort);
    }
    return header;
}

// Version 2: the signature, the version and command, the family and
// transport, the length of what follows (network byte order), then the
// addresses and any extensions.
ProxyHeader parseBinary(const char* __data, size_t __size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(__data);
    const size_t signatureLength = sizeof ProxyProtocol::binarySignature;
    if (!beginsAs(__data, __size, ProxyProtocol::binarySignature, signatureLength))
        return invalid(0, "not a PROXY protocol header");
    if (__size <= signatureLength)
        return incomplete(__size < signatureLength ? 0 : 2, ProxyProtocol::binaryFixedLength);
    unsigned char version = bytes[12] >> 4;
    unsigned char command = bytes[12] & 0x0f;
    if (version != 2)
        return invalid(2, "a binary header of version " + std::to_string(version));
    if (command != commandLocal && command != commandProxy)
        return invalid(2, "a binary header of an unknown command");
    if (__size < ProxyProtocol::binaryFixedLength)
        return incomplete(2, ProxyProtocol::binaryFixedLength);
    unsigned char family = bytes[13] >> 4;
    unsigned char transport = bytes[13] & 0x0f;
    if (family > familyUnix || transport > transportDatagram)
        return invalid(2, "a binary header of an unknown address family or transport");
    size_t payload = static_cast<size_t>(bytes[14]) << 8 | bytes[15];
    size_t length = ProxyProtocol::binaryFixedLength + payload;
    if (__size < length)
        return incomplete(2, length);

    ProxyHeader header = complete(2, length);
    // A LOCAL command is the balancer's own connection (a health check):
    // whatever addresses it carries, the connection's own stand. So do they
    // for a PROXY command whose family is unspecified.
    if (command == commandLocal || family == familyUnspecified) {
        header.local = true;
        return header;
    }
    if (transport != transportStream || (family != familyInet && family != familyInet6))
        return invalid(2, "a binary header that carries no TCP client address");
    const unsigned char* addresses = bytes + ProxyProtocol::binaryFixedLength;
    if (family == familyInet) {
        if (payload < inetAddressesLength)
            return invalid(2, "a binary header too short for its IPv4 addresses");
        auto* source = reinterpret_cast<sockaddr_in*>(&header.source);
        source->sin_family = AF_INET;
        std::memcpy(&source->sin_addr, addresses, 4);
        std::memcpy(&source->sin_port, addresses + 8, 2);
    } else {
        if (payload < inet6AddressesLength)
            return invalid(2, "a binary header too short for its IPv6 addresses");
        auto* source = reinterpret_cast<sockaddr_in6*>(&header.source);
        source->sin6_family = AF_INET6;
        std::memcpy(&source->sin6_addr, addresses, 16);
        std::memcpy(&source->sin6_port, addresses + 32, 2);
    }
    return header;
}

// The beginning of a header in __bytes, as read() judges it: a version 2
// header by its fixed part and addresses alone (binaryHeadLength at most),
// complete with the length of the whole header once they are there, and
// incomplete only for as many bytes; any other as parse() judges it.
ProxyHeader parseHead(const std::string& __bytes) {
    ProxyHeader header = ProxyProtocol::parse(__bytes.data(), __bytes.size());
    if (header.status != ProxyHeader::Status::incomplete || header.version != 2 ||
        __bytes.size() < ProxyProtocol::binaryFixedLength)
        return header;
    size_t payload = header.needed - ProxyProtocol::binaryFixedLength;
    size_t looked =
        std::min(payload, ProxyProtocol::binaryHeadLength - ProxyProtocol::binaryFixedLength);
    if (__bytes.size() < ProxyProtocol::binaryFixedLength + looked) {
        header.needed = ProxyProtocol::binaryFixedLength + looked;
        return header;
    }
    // The same header without its extensions: the addresses lead them.
    std::string head = __bytes.substr(0, ProxyProtocol::binaryFixedLength + looked);
    head[14] = static_cast<char>(looked >> 8);
    head[15] = static_cast<char>(looked & 0xff);
    header = ProxyProtocol::parse(head.data(), head.size());
    if (header.status == ProxyHeader::Status::complete)
        header.length = ProxyProtocol::binaryFixedLength + payload;
    return header;
}

} // namespace

bool ProxyHeader::getIpv4Source(sockaddr_in& __client) const {
    if (status != Status::complete || local)
        return false;
    if (source.ss_family == AF_INET) {
        __client = *reinterpret_cast<const sockaddr_in*>(&source);
        return true;
    }
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&source);
    if (source.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&six->sin6_addr))
        return false;
    sockaddr_in mapped{};
    mapped.sin_family = AF_INET;
    mapped.sin_port = six->sin6_port;
    std::memcpy(&mapped.sin_addr, six->sin6_addr.s6_addr + 12, 4);
    __client = mapped;
    return true;
}

std::string ProxyHeader::formatSource() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (status != Status::complete || local)
        return "";
    if (source.ss_family == AF_INET) {
        const auto* four = reinterpret_cast<const sockaddr_in*>(&source);
        inet_ntop(AF_INET, &four->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(four->sin_port));
    }
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&source);
    inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(six->sin6_port));
}

ProxyHeader ProxyProtocol::parse(const char* __data, size_t __size) {
    if (__size == 0)
        return incomplete(0, 1);
    // The two openings differ in their first byte.
    return __data[0] == binarySignature[0] ? parseBinary(__data, __size)
                                           : parseText(__data, __size);
}

bool ProxyProtocol::startsLikeHeader(const char* __data, size_t __size) {
    return (__size >= textOpeningLength &&
            std::memcmp(__data, textOpening, textOpeningLength) == 0) ||
           (__size >= sizeof binarySignature &&
            std::memcmp(__data, binarySignature, sizeof binarySignature) == 0);
}

ProxyHeader ProxyProtocol::read(HttpSocket& __sock, int __deadlineMs) {
    uint32_t start = getTickCount();
    std::string bytes;
    ProxyHeader header;
    for (;;) {
        // What has come, up to the longest beginning looked at, without
        // waiting; then, while that only begins a header, a wait for what it
        // still needs.
        __sock.peek(bytes, std::max(maxTextLength, binaryHeadLength), 0);
        header = parseHead(bytes);
        if (header.status != ProxyHeader::Status::incomplete)
            break;
        int left = __deadlineMs - static_cast<int>(getTickCount() - start);
        if (left <= 0 || !__sock.peek(bytes, header.needed, left)) {
            header = parseHead(bytes);
            if (header.status == ProxyHeader::Status::incomplete)
                return invalid(header.version, bytes.empty()
                                                   ? "no PROXY protocol header came"
                                                   : "the PROXY protocol header came incomplete");
            break;
        }
    }
    if (header.status != ProxyHeader::Status::complete)
        return header;
    // Taken piece by piece, never past its end: what was peeked has come,
    // and a version 2 header's extensions may still be on their way.
    // At least a moment: the bytes peeked need no wait.
    int left = __deadlineMs - static_cast<int>(getTickCount() - start);
    __sock.setReceiveDeadline(std::max(left, 1));
    char piece[1024];
    size_t untaken = header.length;
    while (untaken > 0) {
        int count = __sock.receive(piece, static_cast<int>(std::min(untaken, sizeof piece)));
        if (count <= 0) {
            __sock.clearReceiveDeadline();
            return invalid(header.version, "the connection failed inside its PROXY header");
        }
        untaken -= static_cast<size_t>(count);
    }
    __sock.clearReceiveDeadline();
    return header;
}
