#include "http/bodyrelay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "net/splicepipe.h"
#include "testsupport.h"

// Outcomes by name in the messages of failed checks.
void PrintTo(RelayOutcome __outcome, std::ostream* __out) {
    static const char* const names[] = {"done", "toFailed", "fromFailed", "cut"};
    *__out << names[static_cast<int>(__outcome)];
}

namespace {

// The most one spliced piece holds.
constexpr size_t pipeSize = SplicePipe::wantedCapacity;

// Runs one relay from a peer that writes __wire in the given pieces (each
// after a short pause) to a reader; returns the relay's result and fills
// __relayed with what the reader got and __left with what stayed unread.
struct RelayRun {
    RelayOutcome result = RelayOutcome::fromFailed;
    std::string relayed;
    std::string left;
};

template <typename Relay>
RelayRun runRelay(const std::vector<std::string>& __pieces, Relay __relay) {
    test::TcpPair in, out;
    std::thread writer([&] {
        for (const std::string& piece : __pieces) {
            in.near->send(piece.data(), static_cast<int>(piece.size()));
            usleep(1000);
        }
        in.near->shutdown();
    });
    RelayRun run;
    std::thread reader([&] {
        char buffer[65536];
        int n;
        while ((n = out.far->receive(buffer, sizeof buffer)) > 0)
            run.relayed.append(buffer, static_cast<size_t>(n));
    });
    run.result = __relay(in.far.get(), out.near.get());
    out.near->shutdown();
    reader.join();
    writer.join();
    char buffer[4096];
    int n;
    while ((n = in.far->receive(buffer, sizeof buffer)) > 0)
        run.left.append(buffer, static_cast<size_t>(n));
    return run;
}

auto copyLength(uint64_t __length) {
    return [=](HttpSocket* __from, HttpSocket* __to) {
        return BodyRelay::copyLength(__from, __to, __length);
    };
}

auto copyChunked(bool __keepFraming) {
    return [=](HttpSocket* __from, HttpSocket* __to) {
        return BodyRelay::copyChunked(__from, __to, __keepFraming);
    };
}

TEST(BodyRelayTest, CopiesExactlyTheDeclaredLength) {
    std::string body = "0123456789abcdefghijklmno";
    RelayRun run = runRelay({body}, copyLength(10));
    EXPECT_EQ(run.result, RelayOutcome::done);
    EXPECT_EQ(run.relayed, body.substr(0, 10));
    EXPECT_EQ(run.left, body.substr(10)); // the next message stays in the socket

    std::string big(20000, 'b');
    run = runRelay({big}, copyLength(big.size()));
    EXPECT_EQ(run.result, RelayOutcome::done);
    EXPECT_EQ(run.relayed, big);
}

TEST(BodyRelayTest, ReportsABodyThatEndsEarly) {
    RelayRun run = runRelay({"half"}, copyLength(8));
    EXPECT_EQ(run.result, RelayOutcome::cut);
    EXPECT_EQ(run.relayed, "half");
}

TEST(BodyRelayTest, CopiesUntilTheOriginCloses) {
    std::string body(100000, 'u');
    RelayRun run = runRelay({body.substr(0, 50000), body.substr(50000)},
                            [](HttpSocket* __from, HttpSocket* __to) {
                                return BodyRelay::copyUntilClose(__from, __to);
                            });
    EXPECT_EQ(run.result, RelayOutcome::done);
    EXPECT_EQ(run.relayed, body);
}

// Bodies worth a pipe go from socket to socket by splice: exactly their
// length, after the bytes read ahead with the head, leaving the next
// message unread, and counted on both sockets as a copy would be.
TEST(BodyRelayTest, SplicesLargeBodiesAfterTheBytesReadAhead) {
    const std::string body = test::randomBytes(3 * pipeSize + 12345, 27);
    struct Case {
        const char* name;
        bool headFirst; // a line is read first: the body's start is read ahead
    };
    for (const Case& c : {Case{"plain", false}, Case{"after a head line", true}}) {
        uint64_t sent = 0, taken = 0;
        RelayRun run =
            runRelay({c.headFirst ? "HEAD\n" + body.substr(0, 1000) : body.substr(0, 1000),
                      body.substr(1000) + "NEXT"},
                     [&](HttpSocket* __from, HttpSocket* __to) {
                         std::string line;
                         if (c.headFirst && !__from->receive(line))
                             return RelayOutcome::fromFailed;
                         uint64_t before = __from->getReceivedBytes();
                         RelayOutcome whole = BodyRelay::copyLength(__from, __to, body.size());
                         sent = __to->getSentBytes();
                         taken = __from->getReceivedBytes() - before;
                         return whole;
                     });
        EXPECT_EQ(run.result, RelayOutcome::done) << c.name;
        EXPECT_TRUE(run.relayed == body) << c.name << ": " << run.relayed.size() << " bytes";
        EXPECT_EQ(run.left, "NEXT") << c.name;
        EXPECT_EQ(sent, body.size()) << c.name;
        EXPECT_EQ(taken, body.size()) << c.name;
    }
}

// A spliced body that cannot be sent on fails the relay on the sending
// side: the reader reset the connection, or the sending side was shut (as
// the listener shuts a connection down while it relays). Neither raises
// SIGPIPE, which this process does not ignore: the test would end.
TEST(BodyRelayTest, FailsASplicedBodyThatCannotBeSentOn) {
    const std::string body = test::randomBytes(8 << 20, 28);
    for (bool reset : {true, false}) {
        test::TcpPair in, out;
        std::thread writer([&] {
            in.near->send(body.data(), static_cast<int>(body.size()));
            in.near->shutdown();
        });
        std::thread reader([&] {
            char buffer[65536];
            out.far->receive(buffer, sizeof buffer);
            if (reset) {
                out.far->resetOnClose();
                out.far.reset();
            }
        });
        if (!reset)
            out.near->shutdownSending();
        EXPECT_EQ(BodyRelay::copyLength(in.far.get(), out.near.get(), body.size()),
                  RelayOutcome::toFailed)
            << reset;
        EXPECT_TRUE(out.near->hasSendFailed()) << reset;
        if (!reset)
            out.far->shutdown();
        reader.join();
        // The writer may still be inside its send: a reset ends it.
        in.far->resetOnClose();
        in.far.reset();
        writer.join();
    }
}

// What a relay came to, told by the relay itself, for every way its two
// sides can end it: the sender (the origin of a response body, the client
// of a request body) ends what it sends with a close, a reset, or falls
// silent for the receiving socket's time limit; or the receiver has reset
// the connection before the relay began. Each over the copied and the
// spliced relay of a length, the relay up to the close and the chunked one.
TEST(BodyRelayTest, TellsWhatTheRelayCameTo) {
    enum class Kind { length, untilClose, chunked };
    enum class End { close, reset, silent };
    const std::string small(1000, 's');
    const std::string big = test::randomBytes(3 * pipeSize + 12345, 31);
    const uint64_t none = 0;
    const RelayOutcome done = RelayOutcome::done, toFailed = RelayOutcome::toFailed,
                       fromFailed = RelayOutcome::fromFailed, cut = RelayOutcome::cut;
    const struct {
        const char* name;
        Kind kind;
        std::string wire;
        uint64_t length; // of a length relay
        End end;
        bool receiverGone;
        RelayOutcome outcome;
    } cases[] = {
        {"a whole body, copied", Kind::length, small, small.size(), End::close, false, done},
        {"a whole body, spliced", Kind::length, big, big.size(), End::close, false, done},
        {"a body up to the close", Kind::untilClose, big, none, End::close, false, done},
        {"a whole chunked body", Kind::chunked, "5\r\nhello\r\n0\r\n\r\n", none, End::close, false,
         done},
        {"a close before the end, copied", Kind::length, small, 2000, End::close, false, cut},
        {"a close before the end, spliced", Kind::length, big, big.size() + 1000, End::close, false,
         cut},
        {"a close inside a chunk", Kind::chunked, "5\r\nhel", none, End::close, false, cut},
        {"a close inside the trailer", Kind::chunked, "0\r\nX: 1\r\n", none, End::close, false,
         cut},
        {"a reset, copied", Kind::length, small, 2000, End::reset, false, cut},
        {"a reset, spliced", Kind::length, big, big.size() + 1000, End::reset, false, cut},
        {"a reset before the close", Kind::untilClose, big, none, End::reset, false, cut},
        {"a reset inside a chunk", Kind::chunked, "5\r\nhel", none, End::reset, false, cut},
        {"a silent sender, copied", Kind::length, small, 2000, End::silent, false, fromFailed},
        {"a silent sender, spliced", Kind::length, big, big.size() + 1000, End::silent, false,
         fromFailed},
        {"a silent sender before the close", Kind::untilClose, big, none, End::silent, false,
         fromFailed},
        {"a silent sender inside a chunk", Kind::chunked, "5\r\nhel", none, End::silent, false,
         fromFailed},
        {"a silent sender inside a size line", Kind::chunked, "5\r\nhello\r\n1", none, End::silent,
         false, fromFailed},
        {"data longer than its size line", Kind::chunked, "3\r\nabcdef\r\n0\r\n\r\n", none,
         End::silent, false, cut},
        {"a size line that is not one", Kind::chunked, "3\r\nabc\r\nzz\r\n\r\n", none, End::silent,
         false, cut},
        {"a receiver gone, copied", Kind::length, small, small.size(), End::close, true, toFailed},
        {"a receiver gone, spliced", Kind::length, big, big.size(), End::close, true, toFailed},
        {"a receiver gone, up to the close", Kind::untilClose, big, none, End::close, true,
         toFailed},
        {"a receiver gone, chunked", Kind::chunked, "5\r\nhello\r\n0\r\n\r\n", none, End::close,
         true, toFailed},
    };
    for (const auto& c : cases) {
        test::TcpPair in, out;
        // A silent sender fails the relay's receive after this long.
        in.far->setTimeout(300);
        if (c.receiverGone) {
            out.far->resetOnClose();
            out.far.reset();
        }
        std::promise<void> relayed;
        std::thread writer([&, ended = relayed.get_future()] {
            in.near->sendAll(c.wire);
            if (c.end == End::close) {
                in.near->shutdown();
            } else if (c.end == End::reset) {
                in.near->resetOnClose();
                in.near.reset();
            } else {
                ended.wait();
            }
        });
        std::thread reader([&] {
            char buffer[65536];
            while (out.far && out.far->receive(buffer, sizeof buffer) > 0) {
            }
        });
        RelayOutcome outcome = c.kind == Kind::length
                                   ? BodyRelay::copyLength(in.far.get(), out.near.get(), c.length)
                               : c.kind == Kind::untilClose
                                   ? BodyRelay::copyUntilClose(in.far.get(), out.near.get())
                                   : BodyRelay::copyChunked(in.far.get(), out.near.get(), false);
        EXPECT_EQ(outcome, c.outcome) << c.name;
        relayed.set_value();
        out.near->shutdown();
        reader.join();
        // The writer may still be inside its send: a reset ends it.
        in.far->resetOnClose();
        in.far.reset();
        writer.join();
    }
}

TEST(BodyRelayTest, DeframesChunkedBodies) {
    std::string chunk16k(16384, 'k');
    const RelayOutcome done = RelayOutcome::done, cut = RelayOutcome::cut;
    struct {
        std::string wire;
        RelayOutcome result;
        std::string relayed;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", done, "hello"},
        {"5\nhello\n0\n\n", done, "hello"},
        {"1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", done,
         "abcdefghijklmnopqrstuvwxyz"},
        {"1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", done, "abcdefghijklmnopqrstuvwxyz"},
        {"  1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", done, "abcdefghijklmnopqrstuvwxyz"},
        {"4000\r\n" + chunk16k + "\r\n0\r\n\r\n", done, chunk16k},
        {"3\r\nabc\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", done, "abc"},
        {"3\r\nabcdef\r\n0\r\n\r\n", cut, "abc"}, // data longer than its size line
        {"10000000000000000\r\nx\r\n", cut, ""},  // does not fit 64 bits
        {"5\r\nhel", cut, "hel"},                 // the origin closes inside a chunk
        {"5\r\nhello\r\n", cut, "hello"},         // ... or before the last chunk
        {"0\r\nX: 1\r\n", cut, ""},               // ... or inside the trailer
    };
    for (const auto& c : cases) {
        RelayRun run = runRelay({c.wire}, copyChunked(false));
        EXPECT_EQ(run.result, c.result) << c.wire.substr(0, 40);
        EXPECT_EQ(run.relayed, c.relayed) << c.wire.substr(0, 40);
    }
}

TEST(BodyRelayTest, DeframesAChunkedBodySplitAtEveryByte) {
    std::string wire =
        "4;x=y\r\nWiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n0\r\nT: v\r\n\r\n";
    for (size_t split = 1; split < wire.size(); ++split) {
        RelayRun run = runRelay({wire.substr(0, split), wire.substr(split)}, copyChunked(false));
        EXPECT_EQ(run.result, RelayOutcome::done) << "split at " << split;
        EXPECT_EQ(run.relayed, "Wikipedia in \r\n\r\nchunks.") << "split at " << split;
    }
}

// Chunks of every size in one body, sent in pieces of several sizes: runs
// of one-byte chunks gather many into one send (the buffer fills while
// bytes read ahead remain), and size lines, data and line ends fall across
// the ends of receives. The next message stays unread.
TEST(BodyRelayTest, RelaysChunksOfEverySizeInAnyPieces) {
    std::vector<size_t> sizes(3000, 1);
    for (size_t size : {2u, 100u, 5000u, 8191u, 8192u, 8193u, 20000u, 3u})
        sizes.push_back(size);
    sizes.insert(sizes.end(), 3000, 1);
    const std::string data =
        test::randomBytes(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), 5);
    std::string wire, framed;
    size_t at = 0;
    for (size_t size : sizes) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        framed += line + data.substr(at, size) + "\r\n";
        // Sizes come as senders write them; they go on as plain numbers.
        wire += (size % 3 == 0 ? "0" : "") + std::string(line, std::strlen(line) - 2) +
                (size % 2 == 0 ? ";x=y" : "") + "\r\n" + data.substr(at, size) + "\r\n";
        at += size;
    }
    wire += "0\r\nT: v\r\n\r\nNEXT";
    framed += "0\r\nT: v\r\n\r\n";
    for (size_t piece : {997u, 4093u, 8195u, 1u << 20}) {
        std::vector<std::string> pieces;
        for (size_t from = 0; from < wire.size(); from += piece)
            pieces.push_back(wire.substr(from, piece));
        for (bool keepFraming : {false, true}) {
            RelayRun run = runRelay(pieces, copyChunked(keepFraming));
            EXPECT_EQ(run.result, RelayOutcome::done) << piece << " " << keepFraming;
            EXPECT_TRUE(run.relayed == (keepFraming ? framed : data))
                << piece << " " << keepFraming << ": " << run.relayed.size() << " bytes";
            EXPECT_TRUE(run.left == "NEXT")
                << piece << " " << keepFraming << ": " << run.left.size() << " bytes left";
        }
    }
}

// Framing kept grows where the sender ends lines with LF alone: what is
// gathered fills the buffer while the bytes read ahead still hold more of
// the body, at a size line, inside one, or just before a chunk's data. A
// first chunk of six sizes in turn moves where the buffer fills across the
// six bytes that each one-byte chunk comes to.
TEST(BodyRelayTest, KeepsFramingThatOutgrowsWhatArrived) {
    const std::string data = test::randomBytes(1900, 9);
    for (size_t first = 380; first < 386; ++first) {
        std::string wire, framed;
        char line[32];
        for (size_t at = 0; at < data.size(); at += at == 0 ? first : 1) {
            size_t size = at == 0 ? first : 1;
            std::snprintf(line, sizeof line, "%zx", size);
            wire += line + ("\n" + data.substr(at, size) + "\n");
            framed += line + ("\r\n" + data.substr(at, size) + "\r\n");
        }
        wire += "0\n\nNEXT";
        framed += "0\r\n\r\n";
        ASSERT_LT(wire.size(), static_cast<size_t>(HttpSocket::bufferSize));
        ASSERT_GT(framed.size(), static_cast<size_t>(HttpSocket::bufferSize));
        RelayRun run = runRelay({wire}, copyChunked(true));
        EXPECT_EQ(run.result, RelayOutcome::done) << first;
        EXPECT_TRUE(run.relayed == framed) << first << ": " << run.relayed.size() << " bytes";
        EXPECT_EQ(run.left, "NEXT") << first;
    }
}

// What has arrived goes on before the relay waits for more of the body:
// the sender writes each piece only once the reader holds what the pieces
// before it carry (or after two seconds, and the case fails).
TEST(BodyRelayTest, SendsWhatArrivedBeforeWaitingForMore) {
    const struct {
        const char* name;
        bool keepFraming;
        std::vector<std::string> pieces;
        std::vector<std::string> read; // what the reader holds after each piece
    } cases[] = {
        {"between chunks",
         false,
         {"5\r\nhello\r\n", "5\r\nworld\r\n0\r\n\r\n"},
         {"hello", "helloworld"}},
        {"inside a size line",
         false,
         {"5\r\nhello\r\n1", "0\r\n0123456789abcdef\r\n0\r\n\r\n"},
         {"hello", "hello0123456789abcdef"}},
        {"inside a chunk", false, {"2\r\nab\r\n5\r\nhel", "lo\r\n0\r\n\r\n"}, {"abhel", "abhello"}},
        {"before a line end", false, {"5\r\nhello\r", "\n0\r\n\r\n"}, {"hello", "hello"}},
        {"inside the trailer",
         true,
         {"1\r\na\r\n0\r\nT: 1\r\nU", ": 2\r\n\r\n"},
         {"1\r\na\r\n0\r\nT: 1\r\n", "1\r\na\r\n0\r\nT: 1\r\nU: 2\r\n\r\n"}},
    };
    for (const auto& c : cases) {
        test::TcpPair in, out;
        // Written by the reader thread, read by the writer; under `lock`.
        std::mutex lock;
        std::condition_variable grown;
        std::string read;
        std::vector<std::string> seen; // the writer's thread
        std::thread writer([&] {
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                in.near->sendAll(c.pieces[i]);
                std::unique_lock<std::mutex> held(lock);
                grown.wait_for(held, std::chrono::seconds(2), [&] { return read == c.read[i]; });
                seen.push_back(read);
            }
            in.near->shutdown();
        });
        std::thread reader([&] {
            char buffer[4096];
            int n;
            while ((n = out.far->receive(buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> held(lock);
                read.append(buffer, static_cast<size_t>(n));
                grown.notify_all();
            }
        });
        EXPECT_EQ(BodyRelay::copyChunked(in.far.get(), out.near.get(), c.keepFraming),
                  RelayOutcome::done)
            << c.name;
        out.near->shutdown();
        reader.join();
        writer.join();
        EXPECT_EQ(seen, c.read) << c.name;
    }
}

// A size line that is not a size is broken framing, never the last chunk:
// the body's end is unknown, however the rest of the stream looks.
TEST(BodyRelayTest, RefusesChunkedBodiesWithGarbageSizeLines) {
    const struct {
        const char* wire;
        const char* relayed;
    } cases[] = {
        {"3\r\nabc\r\nzz\r\n\r\nNEXT", "abc"},
        {"\r\n\r\n", ""},
        {"0x3\r\nabc\r\n0\r\n\r\n", ""},
        {"3\r\nabc\r\n0 0\r\n\r\n", "abc"},
    };
    for (const auto& c : cases) {
        for (bool keepFraming : {false, true}) {
            RelayRun run = runRelay({c.wire}, copyChunked(keepFraming));
            EXPECT_EQ(run.result, RelayOutcome::cut) << c.wire;
            if (!keepFraming) {
                EXPECT_EQ(run.relayed, c.relayed) << c.wire;
            }
        }
    }
}

// Sizes go on in plain hex, so that a strict receiver finds the same chunks:
// " 010 ;x" reads as 16 bytes here, and "000" as the last chunk.
TEST(BodyRelayTest, KeepsTheFramingWhenAsked) {
    const struct {
        const char* wire;
        const char* relayed;
    } cases[] = {
        {"3;ext\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\nNEXT",
         "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n"},
        {" 010 ;x\nabcdefghijklmnop\n000\n\nNEXT", "10\r\nabcdefghijklmnop\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RelayRun run = runRelay({c.wire}, copyChunked(true));
        EXPECT_EQ(run.result, RelayOutcome::done) << c.wire;
        EXPECT_EQ(run.relayed, c.relayed) << c.wire;
        EXPECT_EQ(run.left, "NEXT") << c.wire;
    }
}

// A size line: optional blanks, hex digits, then nothing, blanks or an
// extension. Every other line is refused.
TEST(BodyRelayTest, ReadsChunkSizesStrictly) {
    struct {
        const char* line;
        bool result;
        uint64_t size;
    } cases[] = {
        {"0", true, 0},
        {"ff", true, 255},
        {"FF;x", true, 255},
        {"aB", true, 171},
        {" \t10 ", true, 16},
        {"5;", true, 5},
        {"5 ;name=value", true, 5},
        {"5\t ; a ; b", true, 5},
        {"ffffffffffffffff", true, UINT64_MAX},
        {"0000000000000000001", true, 1},
        {"", false, 0},
        {" \t ", false, 0},
        {";ext", false, 0},
        {"zz", false, 0},
        {"0x10", false, 0},
        {"0X1f", false, 0},
        {"5 6", false, 0},
        {"5x", false, 0},
        {"5 x", false, 0},
        {"+5", false, 0},
        {"-5", false, 0},
        {"5\v", false, 0},
        {"10000000000000000", false, 0},
        {"ffffffffffffffff0;x", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t size = 12345;
        EXPECT_EQ(BodyRelay::parseChunkSize(c.line, size), c.result) << c.line;
        if (c.result) {
            EXPECT_EQ(size, c.size) << c.line;
        }
    }
}

} // namespace
