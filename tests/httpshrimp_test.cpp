// The accelerated transfer inside this process: a client socket, the proxy's
// listener on an ephemeral port, and a scripted origin that serves one body
// by ranges, well or with one fault. Whatever the origin does, the client
// gets the exact body, or a prefix of it followed by a reset.
#include "accel/httpshrimp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "http/httpresponse.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

// Eight blocks of 384 KiB behind the first, one for each worker: the first
// worker's stream fills one of them, the others are fetched by range
// requests.
constexpr size_t bodySize = AcceleratedTransfer::minBlockSize + 8 * 384 * 1024;

enum class Fault {
    none,
    ignoresRange,       // answers range requests with "200" and the whole body
    wrongContentRange,  // its "206" starts one byte behind the asked position
    changesResource,    // a new ETag and other bytes
    closesMidBlock,     // range answers end after 100,000 bytes
    closesEarly,        // range answers end after their head, whole ones after 100,000 bytes
    refusesEverySecond, // closes every second connection without a word
    closesAtOnce,       // closes every connection without a word
    neverAnswers,       // holds the connection open and says nothing
    servesWholeOnce,    // a whole body only to the first request, then "404"
    madeAnew,           // no validator, and a new body on every connection
    weakTag,            // a weak ETag, and a new body on every connection
    lastModifiedOnly,   // Last-Modified and no ETag
    stallsOnce,         // only its __faultyFrom-th answer stops after 1,000 bytes
    tricklesOnce,       // only its __faultyFrom-th answer comes at 2 KiB/s
};

// An origin serving one application/octet-stream body by "Range: bytes=N-",
// with a fault on every connection from the __faultyFrom-th on. Connection 0
// carries the client's request, whose answer the first worker goes on
// reading; connection 1 is usually the first range worker's. A whole body
// pauses after its first 64 KiB, so that range workers fill blocks before
// that stream could take them over.
class RangeOrigin {
public:
    // Listens on __address, 127.0.0.1 or ::1.
    RangeOrigin(const std::string& __body, Fault __fault, int __faultyFrom,
                const std::string& __address = "127.0.0.1")
        : fault(__fault), faultyFrom(__faultyFrom), body(__body),
          changed(test::randomBytes(__body.size(), 7)),
          origin(
              [this](OriginConnection& __connection, int __index) { serve(__connection, __index); },
              __address) {}
    int port() const { return origin.port(); }
    int connectionCount() const { return origin.connectionCount(); }

private:
    void serve(OriginConnection& __connection, int __index) {
        bool once = fault == Fault::stallsOnce || fault == Fault::tricklesOnce;
        Fault now = (once ? __index == faultyFrom : __index >= faultyFrom) ? fault : Fault::none;
        if ((now == Fault::refusesEverySecond && __index % 2 == 1) || now == Fault::closesAtOnce ||
            now == Fault::neverAnswers) {
            __connection.readHead();
            if (now == Fault::neverAnswers)
                __connection.holdSilently();
            return;
        }
        bool anew = now == Fault::madeAnew || now == Fault::weakTag;
        const std::string& data =
            now == Fault::changesResource || (anew && __index > 0) ? changed : body;
        std::string validator = "ETag: \"a\"\r\n";
        if (now == Fault::changesResource)
            validator = "ETag: \"b\"\r\n";
        else if (now == Fault::madeAnew)
            validator = "";
        else if (now == Fault::weakTag)
            validator = "ETag: W/\"a\"\r\n";
        else if (now == Fault::lastModifiedOnly)
            validator = "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n";
        for (std::string head; !(head = __connection.readHead()).empty();) {
            size_t start = now == Fault::ignoresRange ? 0 : test::rangeStart(head);
            if (now == Fault::wrongContentRange && start > 0)
                ++start;
            if (now == Fault::servesWholeOnce && start == 0 && wholeServed.exchange(true)) {
                __connection.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            std::string answer = start == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial\r\n";
            if (start > 0)
                answer += "Content-Range: bytes " + std::to_string(start) + "-" +
                          std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) +
                          "\r\n";
            answer += "Content-Type: application/octet-stream\r\n" + validator +
                      "Content-Length: " + std::to_string(data.size() - start) + "\r\n\r\n";
            size_t size = data.size() - start;
            if (now == Fault::closesMidBlock && start > 0 && size > 100000)
                size = 100000;
            if (now == Fault::closesEarly)
                size = start > 0 ? 0 : 100000;
            if (now == Fault::stallsOnce) {
                __connection.send(answer + data.substr(start, 1000));
                __connection.holdSilently();
                return;
            }
            if (now == Fault::tricklesOnce) {
                __connection.send(answer);
                for (size_t sent = 0; sent < size; sent += 1024) {
                    if (!__connection.send(data.substr(start + sent, 1024)))
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
                continue;
            }
            size_t pause = start == 0 ? AcceleratedTransfer::minBlockSize : 0;
            if (!__connection.send(answer + data.substr(start, pause)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 300 : 0));
            if (!__connection.send(data.substr(start + pause, size - pause)) ||
                size < data.size() - start)
                return;
        }
    }

    const Fault fault;
    const int faultyFrom;
    const std::string body;
    const std::string changed;
    std::atomic<bool> wholeServed{false};
    ScriptedOrigin origin; // last: its threads stop before the rest goes
};

class HttpShrimpTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedBlockWait = AcceleratedTransfer::blockWaitMs.exchange(2000);
        savedOriginTimeout = HttpConnection::originTimeoutMs.exchange(3000);
        savedProgressWindow = HttpShrimp::progressWindowMs.exchange(1000);
    }
    void TearDown() override {
        AcceleratedTransfer::blockWaitMs = savedBlockWait;
        HttpConnection::originTimeoutMs = savedOriginTimeout;
        HttpShrimp::progressWindowMs = savedProgressWindow;
    }

    // Sends a GET for the origin's body at __originHost (as a URL writes
    // it) on __client and reads the answer's body: all of it (the
    // connection then still open), or what came before the proxy ended the
    // connection, and how it ended it.
    static test::Received download(int __client, int __originPort, size_t __size,
                                   const std::string& __originHost = "127.0.0.1") {
        std::string request = "GET http://" + __originHost + ":" + std::to_string(__originPort) +
                              "/file.bin HTTP/1.1\r\nHost: x\r\n\r\n";
        if (!test::sendAll(__client, request))
            return test::Received{};
        std::string head = test::readUntil(__client, "\r\n\r\n", 10000);
        if (head.find("\r\n\r\n") == std::string::npos)
            return test::Received{};
        std::string body = head.substr(head.find("\r\n\r\n") + 4);
        test::Received rest = test::readUpTo(__client, __size - body.size(), 60000);
        rest.bytes.insert(0, body);
        return rest;
    }

    int savedBlockWait = 0;
    int savedOriginTimeout = 0;
    int savedProgressWindow = 0;
};

TEST_F(HttpShrimpTest, DeliversTheExactBodyOrAPrefixThenResets) {
    const int anyNumber = 0;
    const struct {
        const char* name;
        Fault fault;
        int faultyFrom;      // the first connection with the fault
        bool whole;          // the body arrives whole; else it is at least a prefix
        int connections = 0; // the most origin connections it may take, when bounded
    } cases[] = {
        {"no fault", Fault::none, 0, true, anyNumber},
        {"ignores Range", Fault::ignoresRange, 0, true, anyNumber},
        {"wrong Content-Range", Fault::wrongContentRange, 0, true, anyNumber},
        {"changes before the range workers", Fault::changesResource, 1, true, anyNumber},
        {"changes after the first range worker", Fault::changesResource, 2, true, anyNumber},
        {"closes in the middle of a block", Fault::closesMidBlock, 0, true, anyNumber},
        {"closes every stream early", Fault::closesEarly, 0, false, anyNumber},
        {"refuses every second connection", Fault::refusesEverySecond, 0, true, anyNumber},
        // The client's request, whose stream then fills every block, and at
        // most maxAttempts tries for each of the eight blocks behind the
        // first (rather than one every 100 ms until the stall limit).
        {"closes every range connection at once", Fault::closesAtOnce, 1, true,
         1 + 8 * HttpShrimp::maxAttempts},
        {"never answers the range workers", Fault::neverAnswers, 1, true, anyNumber},
        // The first answer is read on: the body is asked for whole only once.
        {"serves the whole body once", Fault::servesWholeOnce, 0, true, anyNumber},
        // Range answers of a body without a strong validator could come from
        // another body: it is relayed as it is, over its one connection.
        {"made anew, no validator", Fault::madeAnew, 0, true, 1},
        {"made anew, weak ETag", Fault::weakTag, 0, true, 1},
        {"Last-Modified alone", Fault::lastModifiedOnly, 0, true, anyNumber},
        // A block whose stream stalls or trickles goes to a new connection.
        {"one range answer stalls", Fault::stallsOnce, 1, true, anyNumber},
        {"one range answer trickles", Fault::tricklesOnce, 1, true, anyNumber},
    };
    const std::string body = test::randomBytes(bodySize, 1998);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeOrigin origin(body, c.fault, c.faultyFrom);
        test::InProcessProxy proxy;
        int client = test::connectTo(proxy.port());
        test::Received received = download(client, origin.port(), body.size());
        EXPECT_TRUE(body.compare(0, received.bytes.size(), received.bytes) == 0)
            << received.bytes.size() << " bytes are not a prefix of the body";
        if (c.whole) {
            EXPECT_EQ(received.bytes.size(), body.size());
        }
        if (received.bytes.size() < body.size()) {
            EXPECT_EQ(received.end, test::PeerEnd::reset);
        }
        if (c.connections != anyNumber) {
            EXPECT_LE(origin.connectionCount(), c.connections);
        }
        close(client);
    }
}

// Forked workers of every transfer together are bounded: with room for two,
// a body of eight blocks is fetched by the first worker and two more, and
// arrives whole.
TEST_F(HttpShrimpTest, ForksNoMoreWorkersThanTheProcessAllows) {
    const int savedMax = HttpShrimp::maxForkedShrimps.exchange(2);
    const std::string body = test::randomBytes(bodySize, 4);
    RangeOrigin origin(body, Fault::none, 0);
    test::InProcessProxy proxy;
    testing::internal::CaptureStdout();
    int client = test::connectTo(proxy.port());
    EXPECT_TRUE(test::sendAll(client, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                          "/file.bin HTTP/1.1\r\nHost: x\r\n"
                                          "Proxy-Connection: close\r\n\r\n"));
    test::Received answer = test::readAll(client, 20000);
    std::string console = testing::internal::GetCapturedStdout();
    close(client);
    HttpShrimp::maxForkedShrimps = savedMax;

    size_t headEnd = answer.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_TRUE(answer.bytes.compare(headEnd + 4, std::string::npos, body) == 0)
        << "the body differs";
    size_t died = 0;
    for (size_t at = 0; (at = console.find(" died. Its speed is ", at)) != std::string::npos; ++at)
        ++died;
    EXPECT_EQ(died, 3u) << console;
}

// An origin at an IPv6 address is fetched by ranges as any other: the range
// workers connect to [::1] too, and the body arrives whole.
TEST_F(HttpShrimpTest, FetchesRangesFromAnIpv6Origin) {
    if (!test::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const std::string body = test::randomBytes(bodySize, 6);
    RangeOrigin origin(body, Fault::none, 0, test::ipv6Loopback);
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    test::Received received = download(client, origin.port(), body.size(), "[::1]");
    EXPECT_TRUE(received.bytes == body) << received.bytes.size() << " bytes, then " << received.end;
    EXPECT_GT(origin.connectionCount(), 1);
    close(client);
}

// After an accelerated body the next request on the same client connection
// goes to the origin over a new connection.
TEST_F(HttpShrimpTest, KeptAliveConnectionCarriesTheNextRequest) {
    const std::string body = test::randomBytes(AcceleratedTransfer::minBlockSize + 1, 3);
    RangeOrigin origin(body, Fault::none, 0);
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(download(client, origin.port(), body.size()).bytes == body) << "request " << i;
    close(client);
}

// The average speed counts every millisecond, not whole seconds: 4,000,000
// bytes in 1.9 s are 2,105 kB/s, not 4,000.
TEST(AverageSpeedTest, CountsMilliseconds) {
    const struct {
        uint64_t bytes;
        uint32_t milliseconds;
        uint64_t speed;
    } speeds[] = {
        {4000000, 1900, 2105},
        {4000000, 999, 4004},
        {65537, 0, 65537}, // within one tick
        {UINT32_MAX, 1, UINT32_MAX},
    };
    for (const auto& s : speeds) {
        EXPECT_EQ(AcceleratedTransfer::averageSpeed(s.bytes, s.milliseconds), s.speed)
            << s.bytes << " bytes in " << s.milliseconds << " ms";
    }
}

// A transfer of a body of __length bytes whose blocks have been cut up to
// __cut (by default the first block).
struct TransferOf {
    explicit TransferOf(uint64_t __length, uint64_t __cut = AcceleratedTransfer::minBlockSize) {
        test::TcpPair pair;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(__length) + "\r\n\r\n";
        pair.near->send(head.data(), static_cast<int>(head.size()));
        response.parseResponse(pair.far.get());
        transfer.reset(new AcceleratedTransfer(lock, HttpRequest(), response, 1998, 1000));
        transfer->currentPosition = __cut;
    }
    Mutex lock;
    HttpResponse response;
    std::unique_ptr<AcceleratedTransfer> transfer;
};

TEST(HttpShrimpBlockSizeTest, SpreadsTheBodyOverEightWorkersAndForksPerFurtherBlock) {
    const uint32_t mib = 1024 * 1024;
    const uint32_t first = AcceleratedTransfer::minBlockSize;
    const uint64_t past4GiB = (uint64_t{1} << 32) + 3 * mib;
    const struct {
        uint64_t length;
        uint32_t eightSeconds; // 0: faster than the clock can tell
        uint32_t size;
        uint64_t cut = first; // where the next block is cut
    } sizes[] = {
        {mib, 0, (mib - first) / 8},                  // eight workers even for 1 MiB
        {mib, 16 * mib, (mib - first) / 8},           // at 2 MiB/s
        {256 * 1024, 0, first},                       // never below the least block
        {64 * mib, 16 * mib, (64 * mib - first) / 8}, // one block per worker
        {64 * mib, 1024000, 1024000},                 // eight seconds' worth
        {64 * mib, 1, first},
        {256 * mib, 0, AcceleratedTransfer::getMaxBlockSize()}, // an eighth of the window
        {UINT32_MAX, UINT32_MAX, AcceleratedTransfer::getMaxBlockSize()},
        {first + 1, 0, 1},                 // only the rest
        {first + 9, 0, first + 9 - first}, // not spread below the least block
        // Bodies of 4 GiB and more: positions are 64-bit.
        {past4GiB, 0, AcceleratedTransfer::getMaxBlockSize()},
        {past4GiB, 1024000, 1024000},
        {uint64_t{1} << 40, 0, AcceleratedTransfer::getMaxBlockSize()},
        {past4GiB, 0, first, past4GiB - 100000}, // the last blocks, past 2^32
        {past4GiB, 0, 1000, past4GiB - 1000},    // only the rest
        // Across 2^32: the rest, 3,146,728 bytes, over eight workers.
        {past4GiB, 0, 393341, (uint64_t{1} << 32) - 1000},
    };
    for (const auto& s : sizes) {
        TransferOf body(s.length, s.cut);
        body.transfer->updateBlockSize(s.eightSeconds);
        EXPECT_EQ(body.transfer->blockSize.load(), s.size)
            << s.length << " " << s.eightSeconds << " at " << s.cut;
    }

    // The window is the transfer's share of the budget of every transfer.
    const uint64_t budget = AcceleratedTransfer::maxTotalBufferedBytes.load();
    AcceleratedTransfer::maxTotalBufferedBytes = 16 * mib;
    {
        TransferOf one(256 * mib);
        one.transfer->updateBlockSize(0);
        EXPECT_EQ(one.transfer->blockSize.load(), 2 * mib);
        TransferOf two(256 * mib);
        two.transfer->updateBlockSize(0);
        EXPECT_EQ(two.transfer->blockSize.load(), mib);
    }
    AcceleratedTransfer::maxTotalBufferedBytes = budget;

    const struct {
        uint32_t blockSize;
        uint64_t rest;
        int forks;
    } forks[] = {
        {1024000, 2000000 - 65536, 2},
        {1024000, 10000000 - 65536, 7},
        {AcceleratedTransfer::getMaxBlockSize(), 1, 1},
        {AcceleratedTransfer::getMaxBlockSize(), 2 * AcceleratedTransfer::getMaxBlockSize(), 2},
        {AcceleratedTransfer::getMaxBlockSize(), 0, 0},
        {AcceleratedTransfer::getMaxBlockSize(), uint64_t{1} << 32, 7},
        {AcceleratedTransfer::getMaxBlockSize(), past4GiB - first, 7},
    };
    for (const auto& f : forks) {
        EXPECT_EQ(HttpShrimp::countForks(f.blockSize, f.rest), f.forks)
            << f.blockSize << " " << f.rest;
    }
}

// The room a worker may reserve, with the client and the blocks past 2^32
// or on both sides of it: the block being sent keeps its lead past the
// client, the next one fills up to the window, a further one waits for the
// client to be judged.
TEST(TransferRoomTest, ReservesRoomAcross4GiB) {
    const uint64_t mib = 1024 * 1024;
    const uint64_t two32 = uint64_t{1} << 32;
    const uint32_t slice = AcceleratedTransfer::receiveSlice;
    const uint32_t lead = AcceleratedTransfer::sendingLead;
    const struct {
        const char* name;
        uint64_t blockBegin;
        uint64_t position;
        uint64_t sent;
        uint64_t sendingEnd;
        uint32_t room;
        uint64_t budget = 0; // of every transfer together, when lowered
    } cases[] = {
        {"the block being sent, begun below 2^32", two32 - 65536, two32 + 10 + 400000, two32 + 10,
         two32 + 4 * mib, lead - 400000},
        // Beyond its lead, within the budget of every transfer.
        {"the block being sent, at its lead", two32 - 65536, two32 + 10 + lead, two32 + 10,
         two32 + 4 * mib, slice},
        {"the block being sent, at its lead, a budget of one byte", two32 - 65536,
         two32 + 10 + lead, two32 + 10, two32 + 4 * mib, 1, 1},
        {"the block being sent, past 2^32", two32 + mib, two32 + mib, two32 + mib, two32 + 9 * mib,
         slice},
        {"the next block, past 2^32", two32 + 8 * mib, two32 + 8 * mib, two32 + mib,
         two32 + 8 * mib, slice},
        // A window of 8 MiB, the whole budget.
        {"the next block, at the window", two32 - mib / 2, two32 + 7 * mib - 1000, two32 - mib,
         two32 - mib / 2, 1000, 8 * mib},
        {"a further block, the client not judged yet", two32 + 16 * mib, two32 + 16 * mib,
         two32 + mib, two32 + 8 * mib, 0},
    };
    const uint64_t budget = AcceleratedTransfer::maxTotalBufferedBytes.load();
    for (const auto& c : cases) {
        if (c.budget != 0)
            AcceleratedTransfer::maxTotalBufferedBytes = c.budget;
        TransferOf body((uint64_t{1} << 33) + 3 * mib, c.sendingEnd);
        AcceleratedTransfer& transfer = *body.transfer;
        transfer.sentPosition = c.sent;
        transfer.sendingEnd = c.sendingEnd;
        uint32_t room = transfer.reserveRoom(c.blockBegin, c.position, slice);
        EXPECT_EQ(room, c.room) << c.name;
        transfer.releaseRoom(room);
        AcceleratedTransfer::maxTotalBufferedBytes = budget;
    }
}

// "Buffering %P[E/L]": the percentage and the figures of bodies of 4 GiB
// and more, even where E * 100 does not fit in 64 bits.
TEST(TransferConsoleTest, ShowsProgressPast4GiB) {
    const uint64_t past4GiB = (uint64_t{1} << 32) + 3 * 1024 * 1024;
    const struct {
        uint64_t length;
        uint64_t end;
        const char* line;
    } lines[] = {
        {past4GiB, 65536, "Buffering %0[65536/4298113024]"},
        {past4GiB, uint64_t{1} << 32, "Buffering %99[4294967296/4298113024]"},
        {past4GiB, past4GiB, "Buffering %100[4298113024/4298113024]"},
        {uint64_t{1} << 63, uint64_t{1} << 62,
         "Buffering %50[4611686018427387904/9223372036854775808]"},
        {UINT64_MAX, UINT64_MAX - 1, "Buffering %99[18446744073709551614/18446744073709551615]"},
    };
    for (const auto& l : lines) {
        TransferOf body(l.length);
        EXPECT_EQ(body.transfer->makeBufferingLine(l.end), l.line);
    }
}

// Replays what the connection thread sees of a client: at each step, the
// time since the transfer began, what it has been sent and what it has taken.
struct ClientSample {
    uint32_t ms;
    uint32_t sent;
    uint32_t taken;
};

TEST(ClientPaceTest, JudgesThePaceOnRecentPeriodsAndNotOnTheFirstBurst) {
    const uint32_t mib = 1024 * 1024;
    const uint64_t unbounded = UINT64_MAX;
    // A client reading at 2 MiB/s whose buffers first take 11 MiB in 200 ms;
    // one that takes whatever comes; one that reads 2 MiB/s, then stops.
    auto slowAfterBurst = [&](uint32_t __ms) -> ClientSample {
        uint32_t taken =
            __ms <= 200 ? __ms * (11 * mib / 200)
                        : 11 * mib + static_cast<uint32_t>(uint64_t{__ms - 200} * 2 * mib / 1000);
        return {__ms, taken + 4 * mib, taken};
    };
    auto keepsUp = [&](uint32_t __ms) -> ClientSample { return {__ms, __ms * 4096, __ms * 4096}; };
    auto stops = [&](uint32_t __ms) -> ClientSample {
        uint32_t taken = static_cast<uint32_t>(uint64_t{std::min(__ms, 3000u)} * 2 * mib / 1000);
        return {__ms, taken + 4 * mib, taken};
    };
    const struct {
        const char* name;
        std::function<ClientSample(uint32_t)> client;
        uint32_t until;
        uint64_t least;
        uint64_t most;
    } cases[] = {
        {"not judged in its first period", slowAfterBurst, 1500, 0, 0},
        {"eight seconds at its own pace", slowAfterBurst, 3000, 15 * mib, 17 * mib},
        {"a client that keeps up", keepsUp, 100, unbounded, unbounded},
        {"a client that stopped", stops, 6000, 0, 0},
    };
    for (const auto& c : cases) {
        TransferOf body(256 * mib);
        AcceleratedTransfer& transfer = *body.transfer;
        for (uint32_t ms = 10; ms <= c.until; ms += 10) {
            ClientSample sample = c.client(ms);
            transfer.sentPosition = sample.sent;
            transfer.observeClient(transfer.startTime + ms,
                                   static_cast<int>(sample.sent - sample.taken));
        }
        EXPECT_GE(transfer.getAheadLimit(), c.least) << c.name;
        EXPECT_LE(transfer.getAheadLimit(), c.most) << c.name;
    }
}

} // namespace
