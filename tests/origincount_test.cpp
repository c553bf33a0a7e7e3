// How many connections the accelerated transfers of one origin hold, seen
// from a client and a scripted origin through the proxy in this process:
// the origin's budget bounds the workers of a transfer, a second transfer
// takes its share from the first's workers, and an origin where one
// connection is known to be enough gets a plain relay.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "accel/blockchain.h"
#include "accel/originlimits.h"
#include "base/clock.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

// Eight blocks of 384 KiB behind the first.
constexpr size_t bodySize = BlockChain::minBlockSize + 8 * 384 * 1024;

// An origin that serves one body under any path, whole or from
// "Range: bytes=N-", a piece of __pieceBytes every pieceMs on each
// connection, so that every worker receives many slices; or, when
// crowdedFrom is set, every pieceMs while it holds at most crowdedFrom - 1
// connections and every crowdedMs while it holds more, as an origin that
// slows every connection of an address that opens too many. It counts, by
// path, the connections open and the range requests.
class TrickleOrigin {
public:
    static constexpr int pieceMs = 5;
    static constexpr int crowdedMs = 125;
    int crowdedFrom = 0; // set before the first request

    explicit TrickleOrigin(const std::string& __body, size_t __pieceBytes = 4096)
        : body(__body), pieceBytes(__pieceBytes),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    int port() const { return origin.port(); }
    int connectionCount() const { return origin.connectionCount(); }
    // Waits until __holds is true of the connections open by path, for at
    // most __ms of the machine's time. False when it never was.
    bool waitUntil(const std::function<bool(std::map<std::string, int>&)>& __holds, int __ms) {
        std::unique_lock<std::mutex> waiting(mutex);
        return changed.wait_for(waiting, std::chrono::milliseconds(__ms),
                                [&] { return __holds(open); });
    }
    int rangeRequests() {
        std::lock_guard<std::mutex> guard(mutex);
        return ranges;
    }

private:
    void serve(OriginConnection& __connection) {
        std::string head = __connection.readHead();
        if (head.empty())
            return;
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        path = path.substr(path.rfind('/'));
        size_t start = test::rangeStart(head);
        note(path, 1, start > 0);
        std::string answer = start == 0 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial\r\n";
        if (start > 0)
            answer += "Content-Range: bytes " + std::to_string(start) + "-" +
                      std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
        answer += "Content-Type: application/octet-stream\r\nETag: \"t\"\r\nContent-Length: " +
                  std::to_string(body.size() - start) + "\r\n\r\n";
        bool sent = __connection.send(answer);
        for (size_t at = start; sent && at < body.size(); at += pieceBytes) {
            // The proxy closed the connection: it is counted out at once.
            pollfd ended{__connection.handle(), POLLRDHUP, 0};
            if (poll(&ended, 1, 0) > 0)
                break;
            sent = __connection.send(body.substr(at, pieceBytes));
            std::this_thread::sleep_for(
                std::chrono::milliseconds(isCrowded() ? crowdedMs : pieceMs));
        }
        if (sent)
            __connection.readHead(); // until the proxy closes it
        note(path, -1, false);
    }
    bool isCrowded() {
        std::lock_guard<std::mutex> guard(mutex);
        int total = 0;
        for (const auto& path : open)
            total += path.second;
        return crowdedFrom > 0 && total >= crowdedFrom;
    }
    void note(const std::string& __path, int __change, bool __range) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            open[__path] += __change;
            ranges += __range ? 1 : 0;
        }
        changed.notify_all();
    }

    const std::string body;
    const size_t pieceBytes;
    std::mutex mutex;                // guards open and ranges
    std::condition_variable changed; // a connection began or ended
    std::map<std::string, int> open; // by path; written by the connection threads
    int ranges = 0;
    ScriptedOrigin origin; // last: its threads stop before the rest goes
};

// Downloads __path of the origin at __port through the proxy at
// __proxyPort, until the proxy closes the connection (after every worker
// has ended): the body, or what came of it.
std::string download(int __proxyPort, int __port, const std::string& __path) {
    int client = test::connectTo(__proxyPort);
    std::string body;
    if (test::sendAll(client, "GET http://127.0.0.1:" + std::to_string(__port) + __path +
                                  " HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n")) {
        std::string answer = test::readAll(client, 60000).bytes;
        size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos)
            body = answer.substr(end + 4);
    }
    close(client);
    return body;
}

// Sets the origins' budget for one test.
class OriginCountTest : public ::testing::Test {
protected:
    void SetUp() override { savedBudget = OriginLimits::maxConnections.load(); }
    void TearDown() override { OriginLimits::maxConnections = savedBudget; }
    int savedBudget = 0;
};

// A budget of three: the workers of a transfer, counted at the origin as
// they are forked, reach three and never more, however many blocks wait
// (the proxy's own count, looked at all through the transfer).
TEST_F(OriginCountTest, BudgetBoundsTheWorkersOfATransfer) {
    OriginLimits::maxConnections = 3;
    const std::string body = test::randomBytes(bodySize, 31);
    TrickleOrigin origin(body);
    test::InProcessProxy proxy;
    const std::string key = OriginLimits::makeKey(false, "127.0.0.1", origin.port());
    testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::string received;
    std::thread client([&] {
        received = download(proxy.port(), origin.port(), "/one.bin");
        done = true;
    });
    int most = 0;
    while (!done.load()) {
        for (const OriginView& view : OriginLimits::listOrigins(Clock::getReal().now()))
            if (view.origin == key)
                most = std::max(most, view.workers);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    client.join();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(received == body) << received.size() << " bytes, not the body";
    EXPECT_EQ(most, 3) << console;
}

// With a budget of four, a transfer alone runs four workers; once a second
// transfer from the origin begins, the first's workers beyond its share,
// two, leave at once, and the second forks into the room they leave. Both
// bodies arrive whole.
TEST_F(OriginCountTest, SecondTransferTakesItsShareFromTheFirst) {
    OriginLimits::maxConnections = 4;
    const std::string body = test::randomBytes(bodySize, 32);
    TrickleOrigin origin(body);
    test::InProcessProxy proxy;
    testing::internal::CaptureStdout();
    std::string first, second;
    std::thread firstClient([&] { first = download(proxy.port(), origin.port(), "/a.bin"); });
    bool fourHeld = origin.waitUntil(
        [](std::map<std::string, int>& open) { return open["/a.bin"] == 4; }, 10000);
    std::thread secondClient([&] { second = download(proxy.port(), origin.port(), "/b.bin"); });
    bool shared = origin.waitUntil(
        [](std::map<std::string, int>& open) { return open["/a.bin"] <= 2 && open["/b.bin"] == 2; },
        10000);
    firstClient.join();
    secondClient.join();
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fourHeld) << "the first transfer never held four connections";
    EXPECT_TRUE(shared) << "the two transfers never held two connections each\n" << console;
    EXPECT_TRUE(first == body) << first.size() << " bytes, not the first body";
    EXPECT_TRUE(second == body) << second.size() << " bytes, not the second body";
}

// An origin that slows every connection once five are open: eight bring
// less than the first did alone, four bring the most, two less than four.
// The transfer goes back to four, and the origin is remembered there, as
// punishing: the next transfer runs four workers from its start.
TEST_F(OriginCountTest, PunishingOriginIsRememberedAtTheCountThatGaveTheMost) {
    const std::string body = test::randomBytes(6 * 1024 * 1024, 34);
    TrickleOrigin origin(body);
    origin.crowdedFrom = 5;
    test::InProcessProxy proxy;
    const std::string key = OriginLimits::makeKey(false, "127.0.0.1", origin.port());
    testing::internal::CaptureStdout();
    std::string first = download(proxy.port(), origin.port(), "/first.bin");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first == body) << first.size() << " bytes, not the body";
    OriginView learnt;
    for (const OriginView& view : OriginLimits::listOrigins(Clock::getReal().now()))
        if (view.origin == key)
            learnt = view;
    EXPECT_EQ(OriginLimits::getStateName(learnt.state), std::string("punishing"))
        << learnt.why << "\n"
        << console;
    EXPECT_EQ(learnt.connections, 4);
    EXPECT_GT(learnt.perConnection, 0u);
    EXPECT_EQ(learnt.transfers, 0);
    EXPECT_GT(learnt.forgetMs, 0u);

    testing::internal::CaptureStdout();
    std::string second = download(proxy.port(), origin.port(), "/second.bin");
    console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(second == body) << second.size() << " bytes, not the body";
    size_t died = 0;
    for (size_t at = 0; (at = console.find(" died. Its speed is ", at)) != std::string::npos; ++at)
        ++died;
    EXPECT_EQ(died, 4u) << console;
}

// An origin remembered at one connection, as enough: its body comes over
// the client's own request alone, no range asked.
TEST_F(OriginCountTest, OriginWhereOneConnectionIsEnoughIsRelayedPlainly) {
    const std::string body = test::randomBytes(bodySize, 33);
    const struct {
        const char* name;
        OriginState state;
        int connections;
        bool plain;
    } cases[] = {
        {"one is enough", OriginState::enough, 1, true},
        {"more brought no more", OriginState::flat, 1, true},
        {"two help", OriginState::helps, 2, false},
    };
    for (const auto& c : cases) {
        TrickleOrigin origin(body, 64 * 1024);
        OriginLimits::noteLearnt(OriginLimits::makeKey(false, "127.0.0.1", origin.port()),
                                 OriginLimits::Learnt{c.connections, c.state, c.name, 0},
                                 Clock::getReal().now());
        test::InProcessProxy proxy;
        testing::internal::CaptureStdout();
        std::string received = download(proxy.port(), origin.port(), "/plain.bin");
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(received == body) << c.name << ": " << received.size() << " bytes";
        if (c.plain) {
            EXPECT_EQ(origin.connectionCount(), 1) << c.name;
            EXPECT_EQ(origin.rangeRequests(), 0) << c.name;
        } else {
            EXPECT_GT(origin.rangeRequests(), 0) << c.name;
        }
    }
}

} // namespace
