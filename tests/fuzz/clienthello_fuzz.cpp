// Fuzzes the reading of a ClientHello from a connection's first bytes:
// parseClientHello over the input, and over its cuts and its extensions,
// judged by what must hold whatever the bytes: a result that waits asks for
// more than it has, one that decided does not change with more bytes or
// with the cuts that decide, and a server name is one the bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "tls/clienthello.h"

namespace {

bool sameResult(const ClientHello& __a, const ClientHello& __b) {
    return __a.complete == __b.complete && __a.isTls == __b.isTls &&
           __a.serverName == __b.serverName && (__a.complete || __a.needed == __b.needed);
}

bool isHostNameText(const std::string& __name) {
    for (char c : __name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_'))
            return false;
    return !__name.empty() && __name.size() <= 253;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClientHello hello = parseClientHello(data, size);
    if (!hello.complete) {
        FUZZ_CHECK(hello.needed > size, "a hello that waits asks for no more bytes");
        FUZZ_CHECK(hello.needed <= size + 5 + ClientHello::maxRecordSize,
                   "a hello that waits asks for more than its next record");
        FUZZ_CHECK(!hello.isTls && hello.serverName.empty(), "an undecided hello has facts");
    }
    if (!hello.serverName.empty()) {
        FUZZ_CHECK(hello.isTls, "a server name from bytes that are no hello");
        FUZZ_CHECK(isHostNameText(hello.serverName), "a server name that is no host name");
        std::string input(reinterpret_cast<const char*>(data), size);
        FUZZ_CHECK(input.find(hello.serverName) != std::string::npos,
                   "a server name the bytes do not hold");
    }
    // More bytes change nothing once decided, and the bytes that follow a
    // cut are read only as far as they have come.
    std::string longer(reinterpret_cast<const char*>(data), size);
    longer += std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);
    ClientHello extended =
        parseClientHello(reinterpret_cast<const unsigned char*>(longer.data()), longer.size());
    if (hello.complete)
        FUZZ_CHECK(sameResult(hello, extended), "bytes after a decided hello changed it");
    for (size_t cut : {size / 2, size > 0 ? size - 1 : 0}) {
        ClientHello shorter = parseClientHello(data, cut);
        FUZZ_CHECK(!shorter.complete || sameResult(shorter, hello),
                   "a cut decided otherwise than the whole");
        if (!hello.complete)
            FUZZ_CHECK(!shorter.complete, "a cut decided what the whole leaves open");
    }
    return 0;
}
