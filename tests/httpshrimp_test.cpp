// The accelerated transfer inside this process: a client socket, the proxy's
// listener on an ephemeral port, and a scripted origin that serves one body
// by ranges, well or with one fault. Whatever the origin does, the client
// gets the exact body, or a prefix of it followed by a reset.
#include "accel/httpshrimp.h"
#include "accel/originlimits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "accel/workershares.h"
#include "base/counters.h"
#include "e2e.h"
#include "http/httpresponse.h"
#include "manualclock.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

// Eight blocks of 384 KiB behind the first, one for each worker: the first
// worker's stream fills one of them, the others are fetched by range
// requests.
constexpr size_t bodySize = BlockChain::minBlockSize + 8 * 384 * 1024;

enum class Fault {
    none,
    ignoresRange,         // answers range requests with "200" and the whole body
    wrongContentRange,    // its "206" starts one byte behind the asked position
    changesResource,      // a new ETag and other bytes
    closesMidBlock,       // range answers end after 100,000 bytes
    closesEarly,          // range answers end after their head, whole ones after 100,000 bytes
    refusesEverySecond,   // closes every second connection without a word
    closesAtOnce,         // closes every connection without a word
    neverAnswers,         // holds the connection open and says nothing
    servesWholeOnce,      // a whole body only to the first request, then "404"
    madeAnew,             // no validator, and a new body on every connection
    weakTag,              // a weak ETag, and a new body on every connection
    lastModifiedOnly,     // Last-Modified and no ETag
    stallsOnce,           // only its __faultyFrom-th answer stops after 1,000 bytes
    tricklesOnce,         // only its __faultyFrom-th answer comes at 2 KiB/s
    endsInsideOnce,       // only its __faultyFrom-th answer ends 1,000 bytes into its block
    otherBody,            // other bytes under the same ETag: a backend of another deploy
    otherBodyEverySecond, // every second connection is such a backend, as behind a balancer
    busyForEver,          // whole answers end after 100,000 bytes, range answers are "503"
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
        bool once = fault == Fault::stallsOnce || fault == Fault::tricklesOnce ||
                    fault == Fault::endsInsideOnce;
        Fault now = (once ? __index == faultyFrom : __index >= faultyFrom) ? fault : Fault::none;
        if ((now == Fault::refusesEverySecond && __index % 2 == 1) || now == Fault::closesAtOnce ||
            now == Fault::neverAnswers) {
            __connection.readHead();
            if (now == Fault::neverAnswers)
                __connection.holdSilently();
            closedUnanswered.store(true);
            return;
        }
        bool anew = now == Fault::madeAnew || now == Fault::weakTag;
        bool other =
            now == Fault::otherBody || (now == Fault::otherBodyEverySecond && __index % 2 == 1);
        const std::string& data =
            now == Fault::changesResource || (anew && __index > 0) || other ? changed : body;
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
            if (now == Fault::busyForEver && start > 0) {
                if (!__connection.send("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                       "Content-Length: 0\r\n\r\n"))
                    return;
                continue;
            }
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
            if (now == Fault::busyForEver)
                size = 100000;
            if (now == Fault::endsInsideOnce && start > 0)
                size = HttpShrimp::overlapBytes + 1000;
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
            size_t pause = start == 0 ? BlockChain::minBlockSize : 0;
            if (!__connection.send(answer + data.substr(start, pause)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause ? 300 : 0));
            // Where range connections are closed unanswered, the rest of the
            // whole body waits (a few seconds at most) until one has been,
            // however slowly a busy machine starts the workers; but first
            // comes as much again, which ends the first worker's head start
            // on a clock that does not move.
            if (pause && fault == Fault::closesAtOnce) {
                if (!__connection.send(data.substr(start + pause, pause)))
                    return;
                pause *= 2;
                for (int waited = 0; !closedUnanswered.load() && waited < 5000; waited += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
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
    std::atomic<bool> closedUnanswered{false}; // a connection was closed without an answer
    ScriptedOrigin origin;                     // last: its threads stop before the rest goes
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
    // Every case bounds the origin connections it may take, so that a proxy
    // that tried again without end fails. Eight workers take eight, and
    // seldom one or two more when a stream is judged slow; a fault that
    // fails attempts costs each of the eight blocks at most maxAttempts
    // tries, besides the client's own request and the one block asked for
    // twice at the end. A block whose stream has brought bytes may also be
    // split for a free worker before that stream ends (on a busy machine
    // the moment lasts), and each new block has attempts of its own: the
    // cases whose streams end early allow two such blocks more (a block cut
    // at a stream's end is split at most twice before its rest is too short
    // to split).
    const int fewRetries = 2 * BlockChain::maxWorkers;
    const int everyAttempt = 2 + BlockChain::maxWorkers * AcceleratedTransfer::maxAttempts;
    const int everyAttemptAndSplits = everyAttempt + 2 * AcceleratedTransfer::maxAttempts;
    const struct {
        const char* name;
        Fault fault;
        int faultyFrom;         // the first connection with the fault
        bool whole;             // the body arrives whole; else it is at least a prefix
        int connections;        // the most origin connections it may take
        int blockWaitMs = 2000; // how long the transfer waits for a byte
    } cases[] = {
        {"no fault", Fault::none, 0, true, fewRetries},
        {"ignores Range", Fault::ignoresRange, 0, true, fewRetries},
        {"wrong Content-Range", Fault::wrongContentRange, 0, true, fewRetries},
        {"changes before the range workers", Fault::changesResource, 1, true, fewRetries},
        {"changes after the first range worker", Fault::changesResource, 2, true, fewRetries},
        {"closes in the middle of a block", Fault::closesMidBlock, 0, true, everyAttemptAndSplits},
        {"closes every stream early", Fault::closesEarly, 0, false, everyAttemptAndSplits},
        {"refuses every second connection", Fault::refusesEverySecond, 0, true, 2 * fewRetries},
        // The client's request, whose stream then fills every block, and at
        // most maxAttempts tries for each of the eight blocks behind the
        // first (rather than one every 100 ms until the stall limit).
        {"closes every range connection at once", Fault::closesAtOnce, 1, true, everyAttempt},
        {"never answers the range workers", Fault::neverAnswers, 1, true, fewRetries},
        // The first answer is read on: the body is asked for whole only once.
        {"serves the whole body once", Fault::servesWholeOnce, 0, true, fewRetries},
        // Range answers of a body without a strong validator could come from
        // another body: it is relayed as it is, over its one connection.
        {"made anew, no validator", Fault::madeAnew, 0, true, 1},
        {"made anew, weak ETag", Fault::weakTag, 0, true, 1},
        {"Last-Modified alone", Fault::lastModifiedOnly, 0, true, fewRetries},
        // A block whose stream stalls or trickles goes to a new connection.
        {"one range answer stalls", Fault::stallsOnce, 1, true, fewRetries},
        {"one range answer trickles", Fault::tricklesOnce, 1, true, fewRetries},
        // The next answer for that block is asked for from 1,000 bytes into
        // it: the bytes before then are partly the block's, partly the
        // previous block's.
        {"one range answer ends inside its block", Fault::endsInsideOnce, 1, true, fewRetries},
        // Range answers of other bytes under the same strong ETag: none of
        // their bytes reaches the client, which sees the body's prefix and a
        // reset.
        {"range answers of another body, same ETag", Fault::otherBody, 1, false, fewRetries},
        {"every second connection of another body", Fault::otherBodyEverySecond, 0, false,
         fewRetries},
        // A busy origin's pauses keep the stall clock from running out once
        // between two bytes sent, not for ever.
        {"answers every range busy", Fault::busyForEver, 0, false, fewRetries, 500},
    };
    const std::string body = test::randomBytes(bodySize, 1998);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceleratedTransfer::blockWaitMs = c.blockWaitMs;
        // The workers' console lines are shown for a case that fails only,
        // just before its failures.
        testing::internal::CaptureStdout();
        test::Received received;
        int connections = 0;
        {
            RangeOrigin origin(body, c.fault, c.faultyFrom);
            test::InProcessProxy proxy;
            int client = test::connectTo(proxy.port());
            received = download(client, origin.port(), body.size());
            connections = origin.connectionCount();
            close(client);
        }
        std::string console = testing::internal::GetCapturedStdout();
        bool prefix = body.compare(0, received.bytes.size(), received.bytes) == 0;
        bool whole = received.bytes.size() == body.size();
        if (!prefix || (c.whole && !whole) || (!whole && received.end != test::PeerEnd::reset) ||
            connections > c.connections)
            std::cout << "--- " << c.name << ":\n" << console;
        EXPECT_TRUE(prefix) << received.bytes.size() << " bytes are not a prefix of the body";
        if (c.whole) {
            EXPECT_EQ(received.bytes.size(), body.size());
        }
        if (!whole) {
            EXPECT_EQ(received.end, test::PeerEnd::reset);
        }
        EXPECT_LE(connections, c.connections);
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

// A worker whose attempt failed pauses before it tries again, and kill()
// ends that pause: here every range connection is closed at once, so each
// worker pauses after its first attempt, while the stream of the whole body
// fills every block. The transfer's clock never moves, so no pause runs
// out on its own: the connection closes after the body only once every
// worker, killed in its pause, has ended and been joined.
TEST_F(HttpShrimpTest, KillEndsThePauseAfterAFailedAttempt) {
    const std::string body = test::randomBytes(bodySize, 5);
    RangeOrigin origin(body, Fault::closesAtOnce, 1);
    test::ManualClock clock;
    test::TransferClockScope clockScope(clock);
    test::InProcessProxy proxy;
    const uint64_t failedBefore = Counters::read(Counters::rangesFailed);
    int client = test::connectTo(proxy.port());
    EXPECT_TRUE(test::sendAll(client, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                          "/file.bin HTTP/1.1\r\nHost: x\r\n"
                                          "Proxy-Connection: close\r\n\r\n"));
    test::Received answer = test::readAll(client, 20000);
    close(client);

    size_t headEnd = answer.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_TRUE(answer.bytes.compare(headEnd + 4, std::string::npos, body) == 0)
        << "the body differs";
    EXPECT_EQ(answer.end, test::PeerEnd::closed) << "the workers in their pause were not joined";
    EXPECT_GT(Counters::read(Counters::rangesFailed), failedBefore)
        << "no attempt failed: no worker paused";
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

// Every range is asked for from up to overlapBytes before its block, and
// those bytes are all the transfer receives twice: at most overlapBytes per
// range request.
TEST_F(HttpShrimpTest, AsksEachRangeFromJustBeforeItsBlock) {
    const std::string body = test::randomBytes(bodySize, 8);
    RangeOrigin origin(body, Fault::none, 0);
    test::InProcessProxy proxy;
    const uint64_t requestsBefore = Counters::read(Counters::rangeRequests);
    const uint64_t seamsBefore = Counters::read(Counters::seamBytes);
    int client = test::connectTo(proxy.port());
    test::Received received = download(client, origin.port(), body.size());
    close(client);
    EXPECT_TRUE(received.bytes == body) << received.bytes.size() << " bytes, then " << received.end;
    uint64_t requests = Counters::read(Counters::rangeRequests) - requestsBefore;
    uint64_t extra = Counters::read(Counters::seamBytes) - seamsBefore;
    EXPECT_GT(requests, 0u);
    EXPECT_GT(extra, 0u) << "no range answer was checked against the bytes before its block";
    EXPECT_LE(extra, requests * HttpShrimp::overlapBytes) << requests << " range requests";
}

// One client address with many slow transfers holds no more than its share
// of the process's forked workers: a transfer of another address still gets
// range workers. The pool holds 28; 127.0.0.1 starts four transfers of a
// trickling body, each of which would fork seven; 127.0.0.2 then downloads a
// fast one. It names the origin "localhost": an origin of its own, whose
// budget and worth, shared by every transfer of an origin whoever its
// client, are not what is tested here (what the trickling transfers learnt
// of theirs may hold a transfer to fewer workers, down to one).
TEST_F(HttpShrimpTest, OneClientAddressLeavesRangeWorkersForAnother) {
    const int pool = 4 * (BlockChain::maxWorkers - 1);
    const int savedMax = HttpShrimp::maxForkedShrimps.exchange(pool);
    // The trickling transfers share their origin's budget: it must not be
    // what holds them below the pool.
    const int savedOriginMax =
        OriginLimits::maxConnections.exchange(OriginLimits::largestMaxConnections);
    AcceleratedTransfer::blockWaitMs = 20000;
    const std::string body = test::randomBytes(bodySize, 10);
    std::atomic<int> fastRanges{0};
    std::atomic<bool> stopping{false};
    ScriptedOrigin origin([&](OriginConnection& __connection, int) {
        for (std::string head; !(head = __connection.readHead()).empty();) {
            bool slow = head.find("/slow") != std::string::npos;
            size_t start = test::rangeStart(head);
            if (!slow && start > 0)
                ++fastRanges;
            std::string answer = start == 0 ? "HTTP/1.1 200 OK\r\n"
                                            : "HTTP/1.1 206 Partial\r\nContent-Range: bytes " +
                                                  std::to_string(start) + "-" +
                                                  std::to_string(body.size() - 1) + "/" +
                                                  std::to_string(body.size()) + "\r\n";
            answer += "Content-Type: application/octet-stream\r\nETag: \"s\"\r\n"
                      "Content-Length: " +
                      std::to_string(body.size() - start) + "\r\n\r\n";
            // Both send a whole body's first block at once. The fast one then
            // pauses, so that range workers take the blocks behind it, and
            // sends the rest; the slow one trickles.
            size_t burst = start == 0 ? BlockChain::minBlockSize : slow ? 0 : body.size() - start;
            if (!__connection.send(answer + body.substr(start, burst)))
                return;
            if (!slow) {
                std::this_thread::sleep_for(std::chrono::milliseconds(start == 0 ? 300 : 0));
                if (!__connection.send(body.substr(start + burst)))
                    return;
                continue;
            }
            for (size_t at = start + burst; at < body.size() && !stopping; at += 4096) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!__connection.send(body.substr(at, 4096)))
                    return;
            }
        }
    });
    test::InProcessProxy proxy;
    const uint32_t busy = htonl(INADDR_LOOPBACK);
    std::vector<int> slowClients;
    for (int i = 0; i < 4; ++i) {
        slowClients.push_back(test::connectTo(proxy.port()));
        EXPECT_TRUE(test::sendAll(
            slowClients.back(), "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/slow" +
                                    std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // The slow transfers fork as their first blocks come: give them time to.
    int held = 0;
    for (int waited = 0; waited < 1500; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held = std::max(held, WorkerShares::getWorkers(busy));
    }
    EXPECT_GT(held, 0) << "the slow transfers made no range workers";
    EXPECT_LE(held, WorkerShares::getShare(pool, 1));

    int client = test::connectFrom("127.0.0.2", proxy.port());
    ASSERT_GE(client, 0) << "cannot connect from 127.0.0.2";
    test::Received received = download(client, origin.port(), body.size(), "localhost");
    close(client);
    EXPECT_TRUE(received.bytes == body) << received.bytes.size() << " bytes, then " << received.end;
    EXPECT_GT(fastRanges.load(), 0) << "the second client's transfer got no range worker";
    EXPECT_LE(WorkerShares::getWorkers(busy), WorkerShares::getShare(pool, 2));

    stopping = true;
    for (int slowClient : slowClients)
        close(slowClient);
    HttpShrimp::maxForkedShrimps = savedMax;
    OriginLimits::maxConnections = savedOriginMax;
}

// After an accelerated body the next request on the same client connection
// goes to the origin over a new connection.
TEST_F(HttpShrimpTest, KeptAliveConnectionCarriesTheNextRequest) {
    const std::string body = test::randomBytes(BlockChain::minBlockSize + 1, 3);
    RangeOrigin origin(body, Fault::none, 0);
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(download(client, origin.port(), body.size()).bytes == body) << "request " << i;
    close(client);
}

} // namespace
