// A client's own range, seen from its two ends: a client that asks for one
// range through the proxy, and a scripted origin that answers it. A "206" of
// one range of a body of known length is accelerated like a "200": range
// workers fetch the rest of the client's range, never beyond its end, and
// the client gets the origin's head and exactly the bytes of its range.
// Whatever the proxy cannot cover that way is relayed as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accel/acceleratedtransfer.h"
#include "http/httpresponse.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

// The byte at __position of a generated body: the bytes of 32-bit words that
// all differ, so that a byte out of place shows, also past 2^32.
char patternByte(uint64_t __position) {
    uint32_t word = static_cast<uint32_t>(__position >> 2) * 2654435761u;
    return static_cast<char>(word >> ((__position & 3) * 8));
}

std::string pattern(uint64_t __begin, uint64_t __end) {
    std::string bytes(static_cast<size_t>(__end - __begin), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = patternByte(__begin + i);
    return bytes;
}

// The value of the field __name in a request head (exact name), or "".
std::string fieldOf(const std::string& __head, const std::string& __name) {
    size_t at = __head.find("\r\n" + __name + ": ");
    if (at == std::string::npos)
        return std::string();
    at += __name.size() + 4;
    return __head.substr(at, __head.find("\r\n", at) - at);
}

// The ranges of a "bytes=" value, as first and last positions in a body of
// __length bytes: "N-" reaches to its end, "-N" is its last N bytes.
std::vector<std::pair<uint64_t, uint64_t>> rangesOf(const std::string& __value, uint64_t __length) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::string list = __value.substr(__value.find('=') + 1);
    for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string range = list.substr(at, comma - at);
        size_t dash = range.find('-');
        std::string first = range.substr(0, dash), last = range.substr(dash + 1);
        if (first.empty())
            ranges.emplace_back(__length - std::stoull(last), __length - 1);
        else
            ranges.emplace_back(std::stoull(first),
                                last.empty() ? __length - 1
                                             : std::min<uint64_t>(std::stoull(last), __length - 1));
        at = comma + 1;
    }
    return ranges;
}

// How the origin answers the client's request (the first it gets); range
// workers always get a plain "206" of the range they ask for.
enum class Answer {
    range,     // one "206" from the first range asked to the end of the last
    unknown,   // the same, with the complete length given as "*"
    multipart, // "206" multipart/byteranges, one part per range asked
    whole,     // "200" with the whole body
};

// An origin of a generated body of __length bytes, video/mp4 with a strong
// ETag. The first answer pauses after its first 64 KiB of body, so that the
// range workers fetch blocks before that stream could reach them. It keeps
// every request's Range, and the bytes of the first answer.
class ClientRangeOrigin {
public:
    ClientRangeOrigin(uint64_t __length, Answer __answer)
        : length(__length), answer(__answer),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    int port() const { return origin.port(); }
    std::vector<std::string> ranges() {
        std::lock_guard<std::mutex> guard(mutex);
        return asked;
    }
    std::string firstAnswer() {
        std::lock_guard<std::mutex> guard(mutex);
        return first;
    }

private:
    void serve(OriginConnection& __connection) {
        for (std::string head; !(head = __connection.readHead()).empty();) {
            std::string range = fieldOf(head, "Range");
            bool client;
            {
                std::lock_guard<std::mutex> guard(mutex);
                client = asked.empty();
                asked.push_back(range);
            }
            std::string bytes = compose(range, client ? answer : Answer::range);
            if (client) {
                std::lock_guard<std::mutex> guard(mutex);
                first = bytes;
            }
            size_t pause = client ? bytes.find("\r\n\r\n") + 4 + 65536 : 0;
            if (!__connection.send(bytes.substr(0, pause)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 300 : 0));
            // Range workers read only as far as their blocks reach.
            if (!__connection.send(bytes.substr(pause)))
                return;
        }
    }

    std::string compose(const std::string& __range, Answer __answer) const {
        std::string head = "ETag: \"r1\"\r\nAccept-Ranges: bytes\r\n";
        std::string body;
        if (__range.empty() || __answer == Answer::whole) {
            body = pattern(0, length);
            return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n" + head +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        std::vector<std::pair<uint64_t, uint64_t>> ranges = rangesOf(__range, length);
        if (__answer == Answer::multipart) {
            for (const auto& r : ranges)
                body += "--part\r\nContent-Type: video/mp4\r\nContent-Range: bytes " +
                        std::to_string(r.first) + "-" + std::to_string(r.second) + "/" +
                        std::to_string(length) + "\r\n\r\n" + pattern(r.first, r.second + 1) +
                        "\r\n";
            body += "--part--\r\n";
            return "HTTP/1.1 206 Partial Content\r\n"
                   "Content-Type: multipart/byteranges; boundary=part\r\n" +
                   head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        uint64_t begin = ranges.front().first, last = ranges.back().second;
        body = pattern(begin, last + 1);
        std::string complete = __answer == Answer::unknown ? "*" : std::to_string(length);
        return "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n" + head +
               "Content-Range: bytes " + std::to_string(begin) + "-" + std::to_string(last) + "/" +
               complete + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const uint64_t length;
    const Answer answer;
    std::mutex mutex;               // guards asked and first
    std::vector<std::string> asked; // the Range of every request, "" for none
    std::string first;              // the bytes of the answer to the client's request
    ScriptedOrigin origin;          // last: its threads stop before the rest goes
};

// What the client got for __fields (Range and the like) through a fresh
// proxy: every byte up to the proxy's close, and how it closed.
test::Received fetchThroughProxy(int __originPort, const std::string& __fields) {
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    test::Received received;
    if (test::sendAll(client, "GET http://127.0.0.1:" + std::to_string(__originPort) +
                                  "/film.mp4 HTTP/1.1\r\nHost: x\r\n" + __fields +
                                  "Proxy-Connection: close\r\n\r\n"))
        received = test::readAll(client, 10000);
    close(client);
    return received;
}

// The origin's answer __sent as the client of fetchThroughProxy gets it:
// that client asked to close, and its answer says the connection ends.
std::string toClosingClient(std::string __sent) {
    __sent.insert(__sent.find("\r\n\r\n") + 2, "Connection: close\r\n");
    return __sent;
}

// The client's range is fetched by range workers from where the first
// answer's stream stands on: each asks for "bytes=P-" up to the end of the
// body, or "bytes=P-M" when the client's range ends at M before the body
// does; none asks for anything before the range, nor beyond it. The client
// gets the origin's head as it was sent, then exactly its range. Also past
// 2^32, and across it.
TEST(ClientRangeTest, AcceleratesTheClientsOwnRange) {
    const uint64_t mib = 1024 * 1024;
    const uint64_t two32 = uint64_t{1} << 32;
    const struct {
        const char* name;
        uint64_t length;
        uint64_t first;
        uint64_t last; // UINT64_MAX: "bytes=N-"
    } cases[] = {
        {"from a position to the end", 3 * mib, 1000001, UINT64_MAX},
        {"in the middle", 4 * mib, 500000, 2500000},
        {"past 4 GiB", two32 + 2 * mib, two32 + 12345, UINT64_MAX},
        {"across 4 GiB", two32 + 4 * mib, two32 - mib, two32 + mib},
        {"to the last byte, by its position", 2 * mib, 65536, 2 * mib - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool bounded = c.last != UINT64_MAX;
        std::string asked = "bytes=" + std::to_string(c.first) + "-" +
                            (bounded ? std::to_string(c.last) : std::string());
        ClientRangeOrigin origin(c.length, Answer::range);
        test::Received received = fetchThroughProxy(origin.port(), "Range: " + asked + "\r\n");

        std::string sent = toClosingClient(origin.firstAnswer());
        size_t headEnd = sent.find("\r\n\r\n") + 4;
        EXPECT_EQ(received.bytes.substr(0, headEnd), sent.substr(0, headEnd));
        uint64_t end = bounded ? c.last + 1 : c.length;
        EXPECT_TRUE(received.bytes.size() == headEnd + (end - c.first) &&
                    received.bytes.compare(headEnd, std::string::npos, sent, headEnd) == 0)
            << "the range arrived as " << received.bytes.size() - headEnd << " bytes, "
            << end - c.first << " expected";
        EXPECT_EQ(received.end, test::PeerEnd::closed);

        // The first request is the client's, as it was sent.
        std::vector<std::string> ranges = origin.ranges();
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges[0], asked);
        EXPECT_GT(ranges.size(), 1u) << "no range worker asked for anything";
        // Each worker asks for a part of the client's range, never past it.
        for (size_t i = 1; i < ranges.size(); ++i) {
            const std::string& range = ranges[i];
            size_t dash = range.find('-');
            ASSERT_EQ(range.compare(0, 6, "bytes="), 0) << range;
            uint64_t start = std::stoull(range.substr(6, dash - 6));
            EXPECT_GE(start, c.first + BlockChain::minBlockSize) << range;
            std::string last = range.substr(dash + 1);
            if (last.empty()) {
                EXPECT_EQ(end, c.length) << range << ": past the range's end";
            } else {
                EXPECT_GE(std::stoull(last), start) << range;
                EXPECT_LT(std::stoull(last), end) << range << ": past the range's end";
            }
        }
    }
}

// The console tells a range's progress in positions of the whole body: the
// first worker begins at the range's first byte, and the last block ends
// at its last.
TEST(ClientRangeTest, TellsProgressInBodyPositions) {
    const uint64_t two32 = uint64_t{1} << 32;
    const uint64_t length = two32 + 4 * 1024 * 1024;
    const uint64_t first = two32 - 1000000, last = two32 + 1000000;
    ClientRangeOrigin origin(length, Answer::range);
    testing::internal::CaptureStdout();
    test::Received received =
        fetchThroughProxy(origin.port(), "Range: bytes=" + std::to_string(first) + "-" +
                                             std::to_string(last) + "\r\n");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(received.end, test::PeerEnd::closed);
    EXPECT_NE(console.find("\nshrimp begin at " + std::to_string(first) + "\n"), std::string::npos)
        << console;
    std::string lastBlock = "Buffering %" + std::to_string((last + 1) * 100 / length) + "[" +
                            std::to_string(last + 1) + "/" + std::to_string(length) + "]";
    EXPECT_NE(console.find("\n" + lastBlock + "\n"), std::string::npos) << console;
}

// What the proxy cannot cover by workers' ranges of one range of a known
// body is relayed byte for byte, over the client's one request; a "200" to a
// range request is the whole body, and is accelerated as any "200".
TEST(ClientRangeTest, RelaysPlainlyWhatItCannotCover) {
    const uint64_t length = 2 * 1024 * 1024;
    const struct {
        const char* name;
        const char* fields;
        Answer answer;
        bool accelerated;
    } cases[] = {
        {"one range", "Range: bytes=100000-\r\n", Answer::range, true},
        {"several ranges", "Range: bytes=0-99999,200000-\r\n", Answer::range, false},
        {"two Range fields", "Range: bytes=100000-\r\nRange: bytes=0-99999\r\n", Answer::range,
         false},
        {"a suffix range", "Range: bytes=-1500000\r\n", Answer::range, false},
        {"If-Range", "Range: bytes=100000-\r\nIf-Range: \"r1\"\r\n", Answer::range, false},
        {"a 206 of unknown complete length", "Range: bytes=100000-\r\n", Answer::unknown, false},
        {"a multipart 206", "Range: bytes=0-99999,200000-1999999\r\n", Answer::multipart, false},
        {"a 200 to a range request", "Range: bytes=100000-\r\n", Answer::whole, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRangeOrigin origin(length, c.answer);
        test::Received received = fetchThroughProxy(origin.port(), c.fields);
        std::string sent = toClosingClient(origin.firstAnswer());
        EXPECT_TRUE(received.bytes == sent)
            << received.bytes.size() << " bytes received, " << sent.size() << " sent";
        EXPECT_EQ(received.end, test::PeerEnd::closed);
        EXPECT_EQ(origin.ranges().size() > 1, c.accelerated) << origin.ranges().size();
    }
}

} // namespace
