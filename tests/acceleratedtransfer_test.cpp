// Two paths of the accelerated transfer seen from its two ends, a client and
// a scripted origin: a worker's open stream that takes over the blocks it
// reaches before their own range answers have begun, and the memory bound
// that holds the workers back while the client does not read.
#include "accel/acceleratedtransfer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "accel/httpshrimp.h"
#include "accel/originlimits.h"
#include "manualclock.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

std::string okHead(size_t __length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nETag: \"t\"\r\n"
           "Accept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(__length) + "\r\n\r\n";
}

std::string partialHead(size_t __start, size_t __length) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
           "ETag: \"t\"\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
           std::to_string(__start) + "-" + std::to_string(__length - 1) + "/" +
           std::to_string(__length) + "\r\nContent-Length: " + std::to_string(__length - __start) +
           "\r\n\r\n";
}

std::string getRequest(int __originPort, const std::string& __path) {
    return "GET http://127.0.0.1:" + std::to_string(__originPort) + __path +
           " HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n";
}

// Restores the limit a test shortens.
class AcceleratedTransferTest : public ::testing::Test {
protected:
    void SetUp() override { savedBlockWait = AcceleratedTransfer::blockWaitMs.load(); }
    void TearDown() override { AcceleratedTransfer::blockWaitMs = savedBlockWait; }

    int savedBlockWait = 0;
};

// An origin whose answers to range requests never begin: each is held
// silent until the proxy drops the connection. An answer with the whole body
// sends the first block, then waits for the first range request before it
// sends the rest, so that a range worker holds a block ahead of that stream
// when the stream goes on. The blocks held by range workers can then only be
// filled by the stream taking them over.
class SilentRangeOrigin {
public:
    explicit SilentRangeOrigin(const std::string& __body)
        : body(__body),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    ~SilentRangeOrigin() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            closing = true;
        }
        asked.notify_all();
    }
    int port() const { return origin.port(); }
    // The start of every range request so far, in the order they came.
    std::vector<size_t> rangeStarts() {
        std::lock_guard<std::mutex> guard(mutex);
        return starts;
    }

private:
    void serve(OriginConnection& __connection) {
        std::string head = __connection.readHead();
        if (head.empty())
            return;
        size_t start = test::rangeStart(head);
        if (start > 0) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                starts.push_back(start);
            }
            asked.notify_all();
            __connection.holdSilently();
            return;
        }
        const size_t first = BlockChain::minBlockSize;
        if (!__connection.send(okHead(body.size()) + body.substr(0, first)))
            return;
        {
            std::unique_lock<std::mutex> waiting(mutex);
            asked.wait_for(waiting, std::chrono::seconds(5),
                           [this] { return closing || !starts.empty(); });
        }
        __connection.send(body.substr(first));
    }

    const std::string body;
    std::mutex mutex;              // guards starts and closing
    std::condition_variable asked; // a range request came, or the origin closes
    std::vector<size_t> starts;    // written by the connection threads
    bool closing = false;          // set by the destructor
    ScriptedOrigin origin;         // last: its threads stop before the rest goes
};

// A transfer whose origin stops sending ends once no byte has gone to the
// client for blockWaitMs of the transfer's clock, and not a tick sooner: the
// client gets what came, then a reset. The test moves the clock, and every
// step is seen by the transfer's thread, which waits on that clock between
// two looks; nothing sleeps.
TEST_F(AcceleratedTransferTest, EndsWhenNothingComesForTheBlockWaitOfItsClock) {
    const size_t length = 4 * 1024 * 1024;
    const std::string sent(1000, 'x');
    ScriptedOrigin origin([&](OriginConnection& __connection, int) {
        std::string head = __connection.readHead();
        if (head.empty())
            return;
        if (test::rangeStart(head) == 0)
            __connection.send(okHead(length) + sent);
        __connection.holdSilently();
    });
    test::ManualClock clock;
    test::TransferClockScope clockScope(clock);
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    ASSERT_TRUE(test::sendAll(client, getRequest(origin.port(), "/stalls.bin")));
    std::string head = test::readUntil(client, "\r\n\r\n", 10000);
    ASSERT_EQ(head.compare(0, 13, "HTTP/1.1 200 "), 0) << head;
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    body += test::readExactly(client, sent.size() - body.size(), 10000);
    EXPECT_EQ(body, sent);

    const uint32_t blockWait = static_cast<uint32_t>(AcceleratedTransfer::blockWaitMs.load());
    ASSERT_TRUE(clock.awaitWaits(AcceleratedTransfer::pollMs, 1));
    clock.advanceAndSettle(blockWait - 1);
    // The transfer's thread has looked at the clock, and waits again.
    ASSERT_TRUE(clock.awaitWaits(AcceleratedTransfer::pollMs, 1));
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), -1) << "ended before its time";
    EXPECT_EQ(errno, EAGAIN);
    clock.advanceAndSettle(1);
    EXPECT_EQ(test::waitClosed(client, 10000), test::PeerEnd::reset);
    close(client);
}

// The positions N of the console lines "Shrimp I occupied at N".
std::vector<size_t> occupiedPositions(const std::string& __console) {
    std::vector<size_t> positions;
    std::istringstream lines(__console);
    const std::string marker = " occupied at ";
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(marker);
        if (line.compare(0, 7, "Shrimp ") == 0 && at != std::string::npos)
            positions.push_back(std::stoul(line.substr(at + marker.size())));
    }
    return positions;
}

// The stream of the whole body reaches blocks that range workers hold but
// have received nothing of: it takes each over, shutting the worker's
// connection down, and fills it without a new request. Were there no
// take-over, those blocks would never fill and the transfer would stall.
TEST_F(AcceleratedTransferTest, OpenStreamTakesOverBlocksWhoseRangeAnswersHaveNotBegun) {
    // Without the take-over the transfer stalls: it then ends soon.
    AcceleratedTransfer::blockWaitMs = 2000;
    const std::string body =
        test::randomBytes(BlockChain::minBlockSize + 3 * MemoryBudget::getMaxBlockSize(), 5);
    SilentRangeOrigin origin(body);
    test::InProcessProxy proxy;

    testing::internal::CaptureStdout();
    int client = test::connectTo(proxy.port());
    // Not an ASSERT: the capture must end before the test does.
    EXPECT_TRUE(test::sendAll(client, getRequest(origin.port(), "/take.bin")));
    test::Received answer = test::readAll(client, 10000);
    std::string console = testing::internal::GetCapturedStdout();
    close(client);

    size_t headEnd = answer.bytes.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_EQ(answer.bytes.compare(0, 13, "HTTP/1.1 200 "), 0) << answer;
    size_t received = answer.bytes.size() - headEnd - 4;
    EXPECT_EQ(received, body.size())
        << "the blocks held by silent range answers were not filled by the open stream";
    EXPECT_TRUE(answer.bytes.compare(headEnd + 4, std::string::npos, body) == 0)
        << "the body differs";
    EXPECT_EQ(answer.end, test::PeerEnd::closed);

    // Every block a range worker asked for (from overlapBytes before it) was
    // taken over at its start, and none was asked for again but the one a
    // transfer may ask for twice when it has brought nothing for a second
    // (a slow sanitized proxy may take that long to reach it).
    std::vector<size_t> starts = origin.rangeStarts();
    EXPECT_FALSE(starts.empty()) << "no range request: there was nothing to take over";
    std::vector<size_t> occupied = occupiedPositions(console);
    size_t askedTwice = 0;
    for (size_t start : starts) {
        long count = std::count(starts.begin(), starts.end(), start);
        EXPECT_LE(count, 2) << "the range from " << start << " was asked for more than twice";
        askedTwice += count == 2;
        size_t block = start + HttpShrimp::overlapBytes;
        EXPECT_TRUE(std::find(occupied.begin(), occupied.end(), block) != occupied.end())
            << "the block at " << block << " was not taken over";
    }
    // Each such start is counted at both of its requests.
    EXPECT_LE(askedTwice, 2u) << "more than one range was asked for twice";
}

// An origin whose answers to the range requests for chosen blocks come slowly
// (4 KiB every 50 ms after the first 8 KiB) or stop after their first 8 KiB;
// every other range answer comes whole, up to the end the request asks for,
// and the whole body goes on after its first block, only once those slow
// answers have begun. It notes every range asked for, and which of them
// began where a slow answer stood at that moment: the rest of its block
// asked for again.
class SlowBlockOrigin {
public:
    // A block whose range answer comes slowly, or stops.
    struct SlowBlock {
        uint64_t position;
        bool stops;
    };
    SlowBlockOrigin(const std::string& __body, std::vector<SlowBlock> __slowBlocks)
        : body(__body), slowBlocks(std::move(__slowBlocks)),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    int port() const { return origin.port(); }

    struct Range {
        uint64_t start;
        uint64_t end; // just behind the last byte asked for; 0: to the end
        bool again;   // began where a slow answer stood
    };
    std::vector<Range> ranges() {
        std::lock_guard<std::mutex> guard(mutex);
        return asked;
    }

private:
    // Where a slow answer stands: the body position of its next byte.
    struct Slow {
        uint64_t position;
        bool open;
    };

    void serve(OriginConnection& __connection) {
        std::string head = __connection.readHead();
        if (head.empty())
            return;
        uint64_t start = test::rangeStart(head);
        if (start == 0) {
            const size_t first = BlockChain::minBlockSize;
            if (__connection.send(okHead(body.size()) + body.substr(0, first))) {
                waitForSlowAnswers();
                __connection.send(body.substr(first));
            }
            return;
        }
        uint64_t end = body.size();
        size_t dash = head.find('-', head.find("\r\nRange: bytes="));
        if (head[dash + 1] != '\r')
            end = std::stoull(head.substr(dash + 1)) + 1;
        auto slowBlock =
            std::find_if(slowBlocks.begin(), slowBlocks.end(), [&](const SlowBlock& __block) {
                return __block.position == start + HttpShrimp::overlapBytes;
            });
        bool slow = slowBlock != slowBlocks.end();
        size_t index;
        {
            std::lock_guard<std::mutex> guard(mutex);
            bool again = false;
            for (const Slow& other : slows)
                again = again ||
                        (other.open && start + HttpShrimp::overlapBytes <= other.position + 4096 &&
                         other.position <= start + HttpShrimp::overlapBytes + 4096);
            asked.push_back(Range{start, end == body.size() ? 0 : end, again});
            index = slows.size();
            slows.push_back(Slow{start, slow});
        }
        std::string answer = "HTTP/1.1 206 Partial Content\r\nContent-Type: "
                             "application/octet-stream\r\nETag: \"t\"\r\nContent-Range: bytes " +
                             std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                             std::to_string(body.size()) +
                             "\r\nContent-Length: " + std::to_string(end - start) + "\r\n\r\n";
        if (!slow) {
            waitForSlowAnswers();
            __connection.send(answer + body.substr(start, end - start));
            return;
        }
        // The bytes before the block and its first 8 KiB come at once: the
        // block is this answer's before any other stream reaches it.
        uint64_t at = start + HttpShrimp::overlapBytes + 8192;
        bool sent = __connection.send(answer + body.substr(start, at - start));
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++slowBegun;
        }
        begun.notify_all();
        for (; sent && at < end; at += 4096) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                slows[index].position = at;
            }
            if (slowBlock->stops) {
                __connection.holdSilently();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sent = __connection.send(body.substr(at, 4096));
        }
        std::lock_guard<std::mutex> guard(mutex);
        slows[index].open = false;
    }

    // Every other answer goes on once each slow block's answer has begun
    // (and a moment more, for the proxy to receive its first bytes), so that
    // no stream that reaches a slow block takes it over; 5 s at most.
    void waitForSlowAnswers() {
        {
            std::unique_lock<std::mutex> waiting(mutex);
            begun.wait_for(waiting, std::chrono::seconds(5),
                           [this] { return slowBegun >= slowBlocks.size(); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const std::string body;
    const std::vector<SlowBlock> slowBlocks;
    std::condition_variable begun; // a slow answer began
    size_t slowBegun = 0;          // guarded by mutex
    std::mutex mutex;              // guards asked, slows and slowBegun
    std::vector<Range> asked;      // written by the connection threads
    std::vector<Slow> slows;       // one for each range answer, in the order of asked
    ScriptedOrigin origin;         // last: its threads stop before the rest goes
};

// Once the whole body is cut, no worker stands idle while a block is slow
// to come: free workers ask for the second half of the slow block, up to
// its end and no further, and once no block has that much to come, the
// rest of the one that lags is asked for again on a new connection, once in
// the transfer. The body arrives whole. A worker giving up its block could
// do the same: it waits longer here than the transfer does.
TEST_F(AcceleratedTransferTest, FreeWorkersSplitWhatIsSlowAndAskForOneLaggingBlockAgain) {
    AcceleratedTransfer::blockWaitMs = 10000;
    const int savedWindow = HttpShrimp::progressWindowMs.exchange(60000);
    // Eight blocks of 384 KiB, all cut at once.
    const uint64_t block = 384 * 1024;
    const std::string body = test::randomBytes(8 * block, 11);
    const uint64_t third = 2 * block;
    const uint64_t sixth = 5 * block;
    const struct {
        const char* name;
        std::vector<SlowBlockOrigin::SlowBlock> slowBlocks;
    } cases[] = {
        {"one block comes slowly", {{third, false}}},
        // The block that stops is asked for again; the slow one, which
        // lags as far behind those fetched anew, is not.
        {"one block stops coming, another comes slowly", {{third, true}, {sixth, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlowBlockOrigin origin(body, c.slowBlocks);
        test::InProcessProxy proxy;
        int client = test::connectTo(proxy.port());
        EXPECT_TRUE(test::sendAll(client, getRequest(origin.port(), "/slow.bin")));
        test::Received answer = test::readAll(client, 15000);
        close(client);

        size_t headEnd = answer.bytes.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << answer;
        EXPECT_EQ(answer.bytes.size() - headEnd - 4, body.size());
        EXPECT_TRUE(answer.bytes.compare(headEnd + 4, std::string::npos, body) == 0)
            << "the body differs";
        std::vector<SlowBlockOrigin::Range> ranges = origin.ranges();
        int again = 0;
        bool secondHalf = false;
        std::ostringstream asked;
        for (const SlowBlockOrigin::Range& range : ranges) {
            asked << " " << range.start << "-" << range.end << (range.again ? " again" : "");
            again += range.again;
            for (const SlowBlockOrigin::SlowBlock& slow : c.slowBlocks)
                secondHalf = secondHalf || (range.end == slow.position + block &&
                                            range.start > slow.position + block / 4 &&
                                            range.start < slow.position + 3 * block / 4);
        }
        EXPECT_TRUE(secondHalf) << "no slow block's second half was asked for by itself:"
                                << asked.str();
        EXPECT_EQ(again, 1) << "blocks asked for twice:" << asked.str();
    }
    HttpShrimp::progressWindowMs = savedWindow;
}

// The byte at __position of a generated body: the bytes of 32-bit words that
// all differ, so that a byte out of place shows.
char patternByte(uint64_t __position) {
    uint32_t word = static_cast<uint32_t>(__position >> 2) * 2654435761u;
    return static_cast<char>(word >> ((__position & 3) * 8));
}

void fillPattern(char* __out, uint64_t __position, size_t __size) {
    for (size_t i = 0; i < __size; ++i)
        __out[i] = patternByte(__position + i);
}

// One connection of a PatternOrigin: where its answer starts, and the body
// bytes handed to the kernel so far.
struct OriginStream {
    uint64_t start = 0;
    int proxyPort = 0;             // the proxy's end of the connection
    std::atomic<uint64_t> sent{0}; // written by the connection's thread
};

// An origin serving a generated body of __length bytes by "Range: bytes=N-",
// as fast as the proxy takes it. Every body byte is sent without waiting in
// the origin itself, so that the count sent on each connection is exact at
// any moment the connection's thread is waiting for room. With __pauseMs, a
// whole answer pauses that long after its first block, so that a client
// reading at once waits for bytes: it shows that it keeps up; with
// heldPause, the pause of the n-th whole answer lasts until release() has
// been called n times. With __firstByteMs, a whole answer's body follows its
// head that much later.
class PatternOrigin {
public:
    static constexpr int heldPause = -1;
    explicit PatternOrigin(uint64_t __length, int __pauseMs = 0, int __firstByteMs = 0)
        : length(__length), pauseMs(__pauseMs), firstByteMs(__firstByteMs),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    ~PatternOrigin() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            closing = true;
        }
        released.notify_all();
    }
    int port() const { return origin.port(); }
    // Ends the pause of the next whole answer (heldPause).
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            ++releases;
        }
        released.notify_all();
    }
    std::vector<std::shared_ptr<OriginStream>> streams() {
        std::lock_guard<std::mutex> guard(mutex);
        return all;
    }

private:
    void serve(OriginConnection& __connection) {
        std::string head = __connection.readHead();
        if (head.empty())
            return;
        auto stream = std::make_shared<OriginStream>();
        stream->start = test::rangeStart(head);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        getpeername(__connection.handle(), reinterpret_cast<sockaddr*>(&peer), &size);
        stream->proxyPort = ntohs(peer.sin_port);
        int wholeAnswer = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            all.push_back(stream);
            if (stream->start == 0)
                wholeAnswer = ++wholeAnswers;
        }
        if (!__connection.send(stream->start == 0 ? okHead(length)
                                                  : partialHead(stream->start, length)))
            return;
        if (stream->start == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(firstByteMs));
        std::vector<char> piece(65536);
        for (uint64_t position = stream->start; position < length;) {
            size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - position));
            fillPattern(piece.data(), position, count);
            for (size_t done = 0; done < count;) {
                ssize_t n = send(__connection.handle(), piece.data() + done, count - done,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    stream->sent.fetch_add(static_cast<uint64_t>(n));
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    pollfd room{__connection.handle(), POLLOUT, 0};
                    poll(&room, 1, 1000);
                } else {
                    return; // the proxy dropped the connection
                }
            }
            position += count;
            if (stream->start == 0 && position == BlockChain::minBlockSize) {
                if (pauseMs != heldPause) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                } else {
                    std::unique_lock<std::mutex> waiting(mutex);
                    released.wait(waiting, [&] { return closing || releases >= wholeAnswer; });
                }
            }
        }
        __connection.holdSilently();
    }

    const uint64_t length;
    const int pauseMs;
    const int firstByteMs;
    std::mutex mutex;                               // guards all and what follows
    std::vector<std::shared_ptr<OriginStream>> all; // added by the connection threads
    int wholeAnswers = 0;                           // begun so far
    int releases = 0;                               // calls of release()
    bool closing = false;                           // set by the destructor
    std::condition_variable released;               // release() or closing
    ScriptedOrigin origin;                          // last: its threads stop before the rest goes
};

// Send and receive queues of the open TCP connections of this machine's
// loopback, by (local port, remote port), as /proc/net/tcp tells them: bytes
// written and not yet acknowledged, and bytes arrived and not yet read.
struct Queues {
    uint64_t send = 0;
    uint64_t receive = 0;
};
std::map<std::pair<int, int>, Queues> readTcpQueues() {
    std::map<std::pair<int, int>, Queues> queues;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column titles
    while (std::getline(table, line)) {
        unsigned local = 0, remote = 0, state = 0, send = 0, receive = 0;
        if (std::sscanf(line.c_str(), " %*s %*x:%x %*x:%x %x %x:%x", &local, &remote, &state, &send,
                        &receive) != 5)
            continue;
        const unsigned listening = 0x0a, timeWait = 0x06;
        if (state != listening && state != timeWait)
            queues[{static_cast<int>(local), static_cast<int>(remote)}] = Queues{send, receive};
    }
    return queues;
}

int localPort(int __fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(__fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Reads a body of generated bytes and compares it as it comes.
class PatternReader {
public:
    explicit PatternReader(int __fd) : fd(__fd), buffer(65536), expected(65536) {}
    // Reads __size more bytes; false when the peer ended or was silent for
    // __timeoutMs first.
    bool read(uint64_t __size, int __timeoutMs) {
        for (uint64_t left = __size; left > 0;) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, __timeoutMs) <= 0)
                return false;
            ssize_t n = recv(fd, buffer.data(),
                             static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)), 0);
            if (n <= 0)
                return false;
            size_t count = static_cast<size_t>(n);
            fillPattern(expected.data(), position, count);
            if (mismatch == UINT64_MAX && std::memcmp(buffer.data(), expected.data(), count) != 0)
                for (size_t i = 0; i < count && mismatch == UINT64_MAX; ++i)
                    if (buffer[i] != expected[i])
                        mismatch = position + i;
            position += count;
            left -= count;
        }
        return true;
    }

    const int fd;
    uint64_t position = 0;          // body bytes read so far
    uint64_t mismatch = UINT64_MAX; // the first byte that differs, if any

private:
    std::vector<char> buffer;
    std::vector<char> expected;
};

// Where the transfer stands while the client does not read: how far the
// proxy has read the body on any origin connection, and how many body bytes
// have left it for the client.
struct Standing {
    uint64_t furthestRead = 0;
    uint64_t handedOn = 0;
    uint64_t originSent = 0; // over all connections, to tell when it rests
    bool operator==(const Standing& __other) const {
        return furthestRead == __other.furthestRead && handedOn == __other.handedOn &&
               originSent == __other.originSent;
    }
};
std::ostream& operator<<(std::ostream& __out, const Standing& __standing) {
    return __out << "read up to " << __standing.furthestRead << ", handed on "
                 << __standing.handedOn << ", " << __standing.originSent << " sent by the origin";
}

// The bytes that a connection's origin end has sent and that the proxy has
// not read are in the kernel: in the origin's send queue or the proxy's
// receive queue. Likewise the bytes the proxy has sent to the client and the
// client has not read are in the proxy's send queue or the client's receive
// queue. The origin's counts are taken before the queues, so a send between
// the two can only make the figure read lower.
Standing measure(PatternOrigin& __origin, int __clientFd, int __proxyPort, uint64_t __clientRead) {
    Standing standing;
    std::vector<std::pair<std::shared_ptr<OriginStream>, uint64_t>> sent;
    for (const std::shared_ptr<OriginStream>& stream : __origin.streams()) {
        sent.emplace_back(stream, stream->sent.load());
        standing.originSent += sent.back().second;
    }
    std::map<std::pair<int, int>, Queues> queues = readTcpQueues();
    for (const auto& item : sent) {
        auto proxyEnd = queues.find({item.first->proxyPort, __origin.port()});
        auto originEnd = queues.find({__origin.port(), item.first->proxyPort});
        if (proxyEnd == queues.end())
            continue; // the proxy has dropped it
        uint64_t queued =
            proxyEnd->second.receive + (originEnd == queues.end() ? 0 : originEnd->second.send);
        uint64_t end = item.first->start + item.second;
        if (end >= queued)
            standing.furthestRead = std::max(standing.furthestRead, end - queued);
    }
    int clientPort = localPort(__clientFd);
    standing.handedOn = __clientRead + queues[{clientPort, __proxyPort}].receive +
                        queues[{__proxyPort, clientPort}].send;
    return standing;
}

// Measures every 100 ms until five measures in a row are the same: every
// worker that may receive has filled its block, and the origin waits for
// room. At most ten seconds.
Standing waitAtRest(PatternOrigin& __origin, int __clientFd, int __proxyPort,
                    uint64_t __clientRead) {
    Standing last;
    int unchanged = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unchanged < 5 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Standing now = measure(__origin, __clientFd, __proxyPort, __clientRead);
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
    EXPECT_EQ(unchanged, 5) << "the transfer never came to rest: " << last;
    return last;
}

// A client that never reads holds the workers back to a little past what it
// has been handed: a mebibyte, or the lead of the block being sent, until
// it is judged, then one receive per worker; however fast the origin is. No
// origin connection is read further than its window past what the proxy
// has handed on to the client (what the client has read plus what waits in
// the kernel's queues between the two). Once the client reads, it gets the
// whole body. So for a body longer than the window, and for one that it
// holds whole, whose blocks are all asked for at once.
TEST_F(AcceleratedTransferTest, ClientThatDoesNotReadHoldsTheWorkersBack) {
    // Shorter under the sanitizers, which relay it several times slower.
    const uint64_t mib = 1024 * 1024;
    const uint64_t lengths[] = {(test::isSanitizedBuild ? 80 : 160) * mib,
                                (test::isSanitizedBuild ? 24 : 48) * mib};
    for (uint64_t length : lengths) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        ASSERT_EQ(BlockChain::cutsAtOnce(length, MemoryBudget::getWindow()), length < 64 * mib);
        PatternOrigin origin(length);
        test::InProcessProxy proxy;
        MemoryBudget::resetPeakTotalHeldBytes();
        int client = test::connectTo(proxy.port());
        ASSERT_TRUE(test::sendAll(client, getRequest(origin.port(), "/large.bin")));
        std::string head = test::readUntil(client, "\r\n\r\n", 10000);
        ASSERT_EQ(head.compare(0, 13, "HTTP/1.1 200 "), 0) << head;
        PatternReader reader(client);
        reader.position = head.size() - head.find("\r\n\r\n") - 4; // came with the head

        Standing last = waitAtRest(origin, client, proxy.port(), reader.position);
        EXPECT_LE(last.furthestRead, last.handedOn + MemoryBudget::maxBufferedBytes.load()) << last;
        uint64_t peak = MemoryBudget::getPeakTotalHeldBytes();
        EXPECT_LE(peak, MemoryBudget::sendingLead +
                            uint64_t{BlockChain::maxWorkers} * MemoryBudget::receiveSlice)
            << last;
        // Else the origin was too slow to fill even the lead, and the bound
        // went untested.
        EXPECT_GE(peak, MemoryBudget::sendingLead) << last;

        EXPECT_TRUE(reader.read(length - reader.position, 20000))
            << "after " << reader.position << " bytes";
        EXPECT_EQ(reader.mismatch, UINT64_MAX) << "the body differs from byte " << reader.mismatch;
        EXPECT_EQ(test::waitClosed(client, 10000), test::PeerEnd::closed);
        close(client);
    }
}

// Restores the budget of every transfer, which a test lowers. The
// transfers take the time from the test's clock, which moves only when the
// test moves it: what the judge of a client sees of its pace does not
// depend on how fast this machine runs the threads.
class TransferBudgetTest : public AcceleratedTransferTest {
protected:
    void SetUp() override {
        AcceleratedTransferTest::SetUp();
        savedBudget = MemoryBudget::maxTotalBufferedBytes.load();
    }
    void TearDown() override {
        MemoryBudget::maxTotalBufferedBytes = savedBudget;
        AcceleratedTransferTest::TearDown();
    }
    // Waits until __done is true, looking every millisecond, for at most
    // __realMs; the last answer.
    static bool waitUntil(const std::function<bool()>& __done, int __realMs = 10000) {
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(__realMs);
        while (!__done()) {
            if (std::chrono::steady_clock::now() >= giveUp)
                return __done();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    uint64_t savedBudget = 0;
    // The transfers' clock, unless a test puts the machine's back (reset).
    test::ManualClock clock;
    std::optional<test::TransferClockScope> clockScope{std::in_place, clock};
};

// A client that reads steadily but slowly, at 2 MiB/s, holds the workers
// to what it takes in about two seconds, less what waits in its queue, but
// never to less than one receive per worker: within a window of 48 MiB, the
// transfer holds a few MiB of received bytes not yet sent, more than the
// mebibyte it is held to before it is judged. The body's first bytes come
// 150 ms after the head: the client's queue is empty meanwhile, with nothing
// in it to take, which shows nothing of its pace. The client then reads
// nothing for a moment, so that it is seen behind from the start.
//
// On the machine's clock: the judge reads the client's queue, which the
// kernel fills and drains in real time. On a clock that moves only with the
// client's reads, a proxy slower to refill the queue than the test is to
// move the clock (a busy machine) shows the queue empty for a while of that
// clock, and the client keeps up.
//
// The origin is known to be worth eight workers, so that the transfer keeps
// them all: the bound is measured with eight receives in flight, not with
// the fewer workers a transfer tunes itself down to for a slow client.
TEST_F(TransferBudgetTest, SlowClientHoldsWhatItTakesInTwoSeconds) {
    clockScope.reset();
    const uint64_t mib = 1024 * 1024;
    MemoryBudget::maxTotalBufferedBytes = 48 * mib;
    const uint64_t length = 64 * mib;
    PatternOrigin origin(length, 0, 150);
    OriginLimits::noteLearnt(OriginLimits::makeKey(false, "127.0.0.1", origin.port()),
                             OriginLimits::Learnt{BlockChain::maxWorkers, OriginState::helps,
                                                  "each connection added raised the rate", 0},
                             Clock::getReal().now());
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    ASSERT_TRUE(test::sendAll(client, getRequest(origin.port(), "/slow.bin")));
    std::string head = test::readUntil(client, "\r\n\r\n", 10000);
    ASSERT_EQ(head.compare(0, 13, "HTTP/1.1 200 "), 0) << head;
    PatternReader reader(client);
    reader.position = head.size() - head.find("\r\n\r\n") - 4;
    MemoryBudget::resetPeakTotalHeldBytes();

    // Then 64 KiB every 31.25 ms for six seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    for (int slice = 1; slice <= 192; ++slice) {
        ASSERT_TRUE(reader.read(64 * 1024, 10000)) << "after " << reader.position << " bytes";
        std::this_thread::sleep_until(start + std::chrono::microseconds(31250 * slice));
    }
    uint64_t peak = MemoryBudget::getPeakTotalHeldBytes();

    EXPECT_TRUE(reader.read(length - reader.position, 20000))
        << "after " << reader.position << " bytes";
    EXPECT_EQ(reader.mismatch, UINT64_MAX) << "the body differs from byte " << reader.mismatch;
    close(client);
    // The client is slow only beside a proxy that refills its queue faster
    // than it reads. Under a sanitizer on a busy machine the proxy itself
    // may send less than 2 MiB/s: the client's queue then keeps running
    // empty, it is rightly seen to keep up, and the window alone bounds the
    // transfer. The transfer above ran there all the same, for what the
    // sanitizer finds in it.
    if (test::isSanitizedBuild)
        return;
    // The client's pace is measured on what its side has taken, its
    // kernel's queue included, and this client catches up in bursts when it
    // falls behind: the measure may be well above 2 MiB/s. Without the bound
    // the transfer fills its window.
    EXPECT_LE(peak, 2 * 4 * mib) << "two seconds' worth";
    EXPECT_GT(peak, ClientPace::unjudgedAhead) << "no more than before it was judged";
}

// Transfers together hold no more than their budget, besides a short lead
// past each client, and none starves another. Four clients keep up at first
// (the origin pauses after the first block, for 200 ms of the transfer's
// clock, while their queues stay empty) and then stop reading, one after the
// other: each transfer fills what the budget leaves it. Their clients then
// get their whole bodies, the last first while the others still do not read.
// Each transfer has a clock of its own, which stands still once its client
// is seen to keep up: were it to run on while the client has stopped
// reading, the judge would soon no longer find that it keeps up, and would
// hold the transfer to a mebibyte before the budget was met.
TEST_F(TransferBudgetTest, TransfersTogetherKeepWithinTheBudget) {
    const uint64_t mib = 1024 * 1024;
    const uint64_t budget = 8 * mib;
    MemoryBudget::maxTotalBufferedBytes = budget;
    const uint64_t length = 16 * mib;
    std::vector<std::unique_ptr<test::ManualClock>> clocks; // outlive the proxy's transfers
    PatternOrigin origin(length, PatternOrigin::heldPause);
    test::InProcessProxy proxy;
    MemoryBudget::resetPeakTotalHeldBytes();

    std::vector<std::unique_ptr<PatternReader>> readers;
    for (int i = 0; i < 4; ++i) {
        clocks.emplace_back(new test::ManualClock);
        test::ManualClock& own = *clocks.back();
        test::TransferClockScope scope(own);
        int client = test::connectTo(proxy.port());
        ASSERT_TRUE(test::sendAll(client, getRequest(origin.port(), "/shared.bin")));
        std::string head = test::readUntil(client, "\r\n\r\n", 10000);
        ASSERT_EQ(head.compare(0, 13, "HTTP/1.1 200 "), 0) << head;
        readers.emplace_back(new PatternReader(client));
        PatternReader& reader = *readers.back();
        reader.position = head.size() - head.find("\r\n\r\n") - 4;
        ASSERT_TRUE(reader.read(BlockChain::minBlockSize - reader.position, 10000));
        // The judge looks at the client at every step, as the transfer's
        // thread waits for bytes between two looks.
        for (int step = 0; step < 20; ++step) {
            ASSERT_TRUE(own.awaitWaits(AcceleratedTransfer::pollMs, 1));
            own.advanceAndSettle(AcceleratedTransfer::pollMs);
        }
        origin.release();
        // Held bytes rise while the workers fill what the bounds leave. The
        // transfer's clock stands still meanwhile: however long the workers
        // take, the bounds stay the same.
        uint64_t held = 0;
        for (int unchanged = 0; unchanged < 5;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t now = MemoryBudget::getTotalHeldBytes();
            unchanged = now == held ? unchanged + 1 : 0;
            held = now;
        }
    }
    // Each block being sent may hold its lead past the client beyond the
    // budget.
    uint64_t peak = MemoryBudget::getPeakTotalHeldBytes();
    EXPECT_LE(peak, budget + 4 * MemoryBudget::sendingLead);
    // Else the transfers never met the budget, and it went untested.
    EXPECT_GE(peak, budget);

    for (size_t i = readers.size(); i-- > 0;) {
        PatternReader& reader = *readers[i];
        EXPECT_TRUE(reader.read(length - reader.position, 20000))
            << "client " << i << " after " << reader.position << " bytes";
        EXPECT_EQ(reader.mismatch, UINT64_MAX)
            << "client " << i << " differs from byte " << reader.mismatch;
        EXPECT_EQ(test::waitClosed(reader.fd, 10000), test::PeerEnd::closed);
        close(reader.fd);
    }
}

// A worker that the budget of all transfers holds back waits until memory
// is given back, and wakes when it is, whoever gives it back: here the test
// holds the whole budget, as other transfers would, which tell this one
// nothing, while the client reads nothing. Once the test gives it back, the
// workers receive past the lead of the block being sent. The clock stands
// still: a worker that looked at the budget again only after some time on
// the clock would never wake.
TEST_F(TransferBudgetTest, WorkerHeldBackByTheBudgetWakesWhenMemoryIsGivenBack) {
    const uint64_t mib = 1024 * 1024;
    const uint64_t budget = 4 * mib;
    MemoryBudget::maxTotalBufferedBytes = budget;
    ASSERT_EQ(MemoryBudget::getTotalHeldBytes(), 0u);
    // Given back by the end of the test, whatever fails.
    struct Hold {
        MemoryBudget::Room room;
        ~Hold() { MemoryBudget::release(room.bytes); }
    } hold{MemoryBudget::Room{static_cast<uint32_t>(budget), true}};
    ASSERT_TRUE(MemoryBudget::reserve(hold.room));
    ASSERT_EQ(hold.room.bytes, budget);

    const uint64_t length = 8 * mib;
    PatternOrigin origin(length);
    test::InProcessProxy proxy;
    int client = test::connectTo(proxy.port());
    ASSERT_TRUE(test::sendAll(client, getRequest(origin.port(), "/held.bin")));
    std::string head = test::readUntil(client, "\r\n\r\n", 10000);
    ASSERT_EQ(head.compare(0, 13, "HTTP/1.1 200 "), 0) << head;
    PatternReader reader(client);
    reader.position = head.size() - head.find("\r\n\r\n") - 4;

    // A worker waits for the budget, and the client's queues are full: no
    // byte sent to the client wakes it any more.
    EXPECT_TRUE(waitUntil([] { return MemoryBudget::getWaiters() > 0; }));
    uint64_t held = 0;
    for (int unchanged = 0; unchanged < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint64_t now = MemoryBudget::getTotalHeldBytes();
        unchanged = now == held ? unchanged + 1 : 0;
        held = now;
    }
    EXPECT_LE(held - budget, MemoryBudget::sendingLead) << "only the lead is free of the budget";
    EXPECT_GT(MemoryBudget::getWaiters(), 0);

    MemoryBudget::release(budget);
    hold.room.bytes = 0;
    EXPECT_TRUE(waitUntil([] {
        return MemoryBudget::getTotalHeldBytes() > MemoryBudget::sendingLead;
    })) << "the worker held back never woke: "
        << MemoryBudget::getTotalHeldBytes() << " held";

    EXPECT_TRUE(reader.read(length - reader.position, 20000))
        << "after " << reader.position << " bytes";
    EXPECT_EQ(reader.mismatch, UINT64_MAX) << "the body differs from byte " << reader.mismatch;
    EXPECT_EQ(test::waitClosed(client, 10000), test::PeerEnd::closed);
    close(client);
}

} // namespace
