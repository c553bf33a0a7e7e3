// Fuzzes the PROXY protocol header: ProxyProtocol::parse over the input,
// its cuts and it with bytes after it, and ProxyProtocol::read over a real
// socket that carries the input and then ends. Judged by what must hold
// whatever the bytes: a result that waits asks for more than it has and no
// more than the longest header; a decided one does not change with more
// bytes, and a cut decides as the whole does or waits; a header is whole,
// names a client or the balancer itself, and the socket reader takes
// exactly its bytes and no byte behind it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "net/proxyprotocol.h"

namespace {

constexpr size_t longest = ProxyProtocol::binaryFixedLength + ProxyProtocol::maxBinaryPayload;

bool sameResult(const ProxyHeader& __a, const ProxyHeader& __b) {
    return __a.status == __b.status && __a.length == __b.length && __a.local == __b.local &&
           __a.formatSource() == __b.formatSource();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    ProxyHeader header = ProxyProtocol::parse(input.data(), input.size());
    switch (header.status) {
    case ProxyHeader::Status::incomplete:
        FUZZ_CHECK(header.needed > size, "a header that waits asks for no more bytes");
        FUZZ_CHECK(header.needed <= longest, "a header that waits asks past the longest header");
        break;
    case ProxyHeader::Status::complete:
        FUZZ_CHECK(header.length > 0 && header.length <= size, "a header longer than its bytes");
        FUZZ_CHECK(header.length <= longest, "a header longer than the longest");
        FUZZ_CHECK(header.local == header.formatSource().empty(),
                   "a header names both the balancer and a client, or neither");
        // Where the header ends, by the grammar: behind the first CR LF of
        // a line that begins "PROXY ", or behind the length a binary header
        // gives after its signature.
        if (header.version == 1)
            FUZZ_CHECK(input.compare(0, 6, "PROXY ") == 0 &&
                           header.length == input.find("\r\n") + 2 &&
                           header.length <= ProxyProtocol::maxTextLength,
                       "a text header that does not end at its first CR LF");
        else
            FUZZ_CHECK(header.version == 2 &&
                           input.compare(0, 12, ProxyProtocol::binarySignature, 12) == 0 &&
                           header.length == ProxyProtocol::binaryFixedLength +
                                                (size_t{data[14]} << 8 | data[15]),
                       "a binary header that does not end where its length says");
        FUZZ_CHECK(header.local || header.source.ss_family == AF_INET ||
                       header.source.ss_family == AF_INET6,
                   "a client of no IP family");
        break;
    case ProxyHeader::Status::invalid:
        FUZZ_CHECK(!header.error.empty(), "a refusal without its reason");
        break;
    }
    // More bytes change nothing once decided.
    const std::string longer = input + "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n";
    ProxyHeader extended = ProxyProtocol::parse(longer.data(), longer.size());
    if (header.status != ProxyHeader::Status::incomplete)
        FUZZ_CHECK(sameResult(header, extended), "bytes after a decided header changed it");
    for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
        ProxyHeader shorter = ProxyProtocol::parse(input.data(), cut);
        FUZZ_CHECK(shorter.status == ProxyHeader::Status::incomplete || sameResult(shorter, header),
                   "a cut decided otherwise than the whole");
    }
    // From a socket that carries the input and then ends: the same header,
    // and what follows it left to be read.
    fuzz::Wire wire(input);
    ProxyHeader read = ProxyProtocol::read(*wire.from(), 2000);
    if (header.status == ProxyHeader::Status::complete) {
        FUZZ_CHECK(sameResult(read, header), "the socket reader read another header");
        std::string rest;
        char piece[4096];
        for (int count; (count = wire.from()->receive(piece, sizeof piece)) > 0;)
            rest.append(piece, static_cast<size_t>(count));
        FUZZ_CHECK(rest == input.substr(header.length), "the socket reader took bytes past it");
    } else {
        FUZZ_CHECK(read.status == ProxyHeader::Status::invalid,
                   "the socket reader took a header the bytes do not hold");
    }
    return 0;
}
