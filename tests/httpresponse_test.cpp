#include "http/httpresponse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport.h"

namespace {

// What sendResponse writes of __response.
std::string sentHead(HttpResponse& __response) {
    test::TcpPair out;
    __response.sendResponse(out.near.get());
    out.near->shutdown();
    std::string sent;
    char buffer[4096];
    for (int n; (n = out.far->receive(buffer, sizeof buffer)) > 0;)
        sent.append(buffer, static_cast<size_t>(n));
    return sent;
}

// Parses the response head in __wire; __sent receives what sendResponse writes.
bool parseWire(HttpResponse& __response, const std::string& __wire, bool __head = false,
               std::string* __sent = nullptr) {
    test::TcpPair pair;
    pair.near->send(__wire.data(), static_cast<int>(__wire.size()));
    pair.near->shutdown();
    bool result = __response.parseResponse(pair.far.get(), __head);
    if (result && __sent)
        *__sent = sentHead(__response);
    return result;
}

TEST(HttpResponseTest, RelaysTheWholeStatusLine) {
    struct {
        const char* statusLine;
        const char* sent;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found\r\n"},
        {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.1 204", "HTTP/1.1 204 \r\n"},
        {"HTTP/1.0 500 Internal  Server Error", "HTTP/1.0 500 Internal  Server Error\r\n"},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        std::string sent;
        ASSERT_TRUE(parseWire(response,
                              std::string("\r\n") + c.statusLine + "\r\nContent-Length: 0\r\n\r\n",
                              false, &sent))
            << c.statusLine;
        EXPECT_EQ(sent, std::string(c.sent) + "Content-Length: 0\r\n\r\n") << c.statusLine;
    }
    HttpResponse response;
    EXPECT_FALSE(parseWire(response, "HTTP/1.1 200 O")); // cut off before the line end
    EXPECT_FALSE(parseWire(response, ""));
    // Closed inside the head: the fields read may be cut short.
    EXPECT_FALSE(parseWire(response, "HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(parseWire(response, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le"));
    EXPECT_FALSE(parseWire(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r"));
}

TEST(HttpResponseTest, DerivesHowTheBodyIsRelayed) {
    struct Case {
        const char* head;
        bool headRequest;
        bool hasBody;
        bool chunked;
        bool lengthKnown;
        uint64_t length;
        bool willClose;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", false, true, false, true, 10, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false, false, false, true, 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n", false, true, false, true,
         5000000000ull, false},
        {"HTTP/1.1 200 OK\r\n", false, true, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n", false, true, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n", false, true, false, false,
         0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", false, true, true, false, 0, true},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nContent-Length: 7\r\n", false, true,
         true, false, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 7\r\n", false, true, false,
         false, 0, true},
        // Chunked alone, as a token: letter case and blanks make no difference.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n", false, true, true, false, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\tCHUNKED \r\n", false, true, true, false, 0, true},
        // More codings than chunked alone, in one field or in several: relayed
        // as they are, until the close.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false,
         true, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false,
         true, false, false, 0, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n", false, true, false, false, 0,
         true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n", false, true, false, false, 0, true},
        // The option "close" among the others, in any letter case, in any field.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n", false, true, false, true,
         10, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: Close\r\n", false, true, false, true,
         10, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close, TE\r\n", false, true, false,
         true, 10, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive,\tCLOSE\r\n", false, true,
         false, true, 10, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\nConnection: close\r\n",
         false, true, false, true, 10, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive, closed\r\n", false, true,
         false, true, 10, false},
        {"HTTP/1.1 204 No Content\r\nConnection: Close\r\n", false, false, false, false, 0, true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n", false, true, false, true, 10, false},
        // No body by rule, whatever the length says, and no close for a missing one.
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", true, false, false, true, 10, false},
        {"HTTP/1.1 200 OK\r\n", true, false, false, false, 0, false},
        {"HTTP/1.1 204 No Content\r\n", false, false, false, false, 0, false},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n", false, false, false, true, 99,
         false},
        {"HTTP/1.1 100 Continue\r\n", false, false, false, false, 0, false},
        {"HTTP/1.1 101 Switching Protocols\r\n", false, false, false, false, 0, true},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        ASSERT_TRUE(parseWire(response, std::string(c.head) + "\r\n", c.headRequest)) << c.head;
        EXPECT_EQ(response.hasBody(), c.hasBody) << c.head;
        EXPECT_EQ(response.isChunked(), c.chunked) << c.head;
        EXPECT_EQ(response.hasContentLength(), c.lengthKnown) << c.head;
        if (c.lengthKnown) {
            EXPECT_EQ(response.getContentLength(), c.length) << c.head;
        }
        EXPECT_EQ(response.wouldClose(), c.willClose) << c.head;
    }
}

TEST(HttpResponseTest, ChunkedHeadLosesItsFramingFields) {
    HttpResponse response;
    std::string sent;
    ASSERT_TRUE(parseWire(response,
                          "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n"
                          "Content-Type: text/plain\r\n\r\n",
                          false, &sent));
    EXPECT_EQ(sent, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

// The client is handed only the framing the proxy relays by: none for a
// de-framed body, and no Content-Length that gives no valid length (it would
// find another end of the body in it than the origin's close).
TEST(HttpResponseTest, SendsOnlyTheFramingTheBodyIsRelayedBy) {
    struct Case {
        const char* fields;
        const char* sent;
    } cases[] = {
        {"Transfer-Encoding: Chunked\r\nContent-Length: 7\r\nX: 1\r\n", "X: 1\r\n"},
        {"Transfer-Encoding:  chunked \r\nX: 1\r\n", "X: 1\r\n"},
        {"Content-Length: 3\r\nX: 1\r\nContent-Length: 4\r\n", "X: 1\r\n"},
        {"Content-Length: +5\r\n", ""},
        {"Content-Length: -5\r\n", ""},
        {"Content-Length: 5abc\r\n", ""},
        {"Content-Length: 5, 5\r\n", ""},
        {"Content-Length:\r\n", ""},
        // A valid length, also given twice alike, goes on.
        {"Content-Length: 5\r\nContent-Length: 5\r\n",
         "Content-Length: 5\r\nContent-Length: 5\r\n"},
        // A body in further codings goes on under all the fields that describe it.
        {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\nContent-Length: 4\r\n",
         "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\nContent-Length: 4\r\n"},
    };
    for (const Case& c : cases) {
        HttpResponse response;
        std::string sent;
        ASSERT_TRUE(parseWire(response, std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n",
                              false, &sent))
            << c.fields;
        EXPECT_EQ(sent, std::string("HTTP/1.1 200 OK\r\n") + c.sent + "\r\n") << c.fields;
    }
}

// A head that the client could read otherwise than the proxy ends the
// exchange unsent: a status line that is not a version and a status of three
// digits (an answer without a head, to a request of the oldest form, among
// them), and a line of the head that is not a token, a colon and a value.
TEST(HttpResponseTest, RefusesHeadsAClientCouldReadOtherwise) {
    const struct {
        const char* head;
        bool accepted;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", true},
        {"HTTP/1.0 404\r\n", true},
        {"HTTP/1.1\t599 \r\n", true},
        {"HTTP/1.1 200 OK\r\nx!#$%&'*+-.^_`|~09: v\r\n", true},
        // Status lines.
        {"<html>\r\n", false},
        {"hello world\r\n", false},
        {"HTTP/1.1\r\n", false},
        {"HTTP/1.1 OK\r\n", false},
        {"HTTP/1.1 1 X\r\n", false},
        {"HTTP/1.1 1p1 X\r\n", false},
        {"HTTP/1.1 2000 OK\r\n", false},
        {"HTTP/1.1 200OK\r\n", false},
        {"http/1.1 200 OK\r\n", false},
        {"HTTP/1 200 OK\r\n", false},
        {"HTTP/1.1x 200 OK\r\n", false},
        {"ICY 200 OK\r\n", false},
        // Field lines.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n Transfer-Encoding: chunked\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n", false},
        {"HTTP/1.1 200 OK\r\n Content-Length: 0\r\nContent-Length: 2\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding\v: chunked\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length\f: 2\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\nContent-Length: 3\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding\t: chunked\r\nContent-Length: 3\r\n", false},
        {"HTTP/1.1 200 OK\r\nAccept-Ranges : bytes\r\n", false},
        {"HTTP/1.1 200 OK\r\n: empty name\r\n", false},
        {"HTTP/1.1 200 OK\r\nno colon\r\n", false},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        EXPECT_EQ(parseWire(response, std::string(c.head) + "\r\n"), c.accepted) << c.head;
    }
}

// An answer to a client that asked to close says "close" among the
// Connection options the origin listed, which still name the fields a
// cache must not keep.
TEST(HttpResponseTest, MarksTheClientsCloseBehindTheListedOptions) {
    const struct {
        const char* fields;
        const char* sent;
    } cases[] = {
        {"", "Connection: close\r\n"},
        {"Connection: a\r\na: 1\r\n", "Connection: a, close\r\na: 1\r\n"},
        {"Connection: keep-alive, Close\r\n", "Connection: keep-alive, Close\r\n"},
        {"Connection: \r\n", "Connection: close\r\n"},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        ASSERT_TRUE(
            parseWire(response, std::string("HTTP/1.1 204 No Content\r\n") + c.fields + "\r\n"))
            << c.fields;
        response.markClosing();
        EXPECT_EQ(sentHead(response), std::string("HTTP/1.1 204 No Content\r\n") + c.sent + "\r\n")
            << c.fields;
    }
}

TEST(HttpResponseTest, TellsInterimResponses) {
    struct {
        const char* status;
        bool interim;
    } cases[] = {{"100", true}, {"103", true}, {"199", true}, {"101", false}, {"200", false}};
    for (const auto& c : cases) {
        HttpResponse response;
        ASSERT_TRUE(parseWire(response, std::string("HTTP/1.1 ") + c.status + " X\r\n\r\n"));
        EXPECT_EQ(response.isInterim(), c.interim) << c.status;
    }
}

TEST(HttpResponseTest, ReadsTheContentRangeOfPartialAnswers) {
    const uint64_t unknown = UINT64_MAX;
    const struct {
        const char* field; // "" for none
        bool valid;
        uint64_t first, last, complete;
    } cases[] = {
        {"bytes 65536-999999/1000000", true, 65536, 999999, 1000000},
        {"Bytes 0-0/1", true, 0, 0, 1},
        {"bytes 10-19/*", true, 10, 19, unknown},
        {"", false, 0, 0, 0},
        {"bytes 20-10/100", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},
        {"bytes 1-2", false, 0, 0, 0},
        {"items 1-2/3", false, 0, 0, 0},
        {"bytes -5-10/100", false, 0, 0, 0},
        {"bytes 1-99999999999999999999/100", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        std::string head = "HTTP/1.1 206 Partial Content\r\n";
        if (*c.field)
            head += std::string("Content-Range: ") + c.field + "\r\n";
        ASSERT_TRUE(parseWire(response, head + "\r\n")) << c.field;
        uint64_t first = 0, last = 0, complete = 0;
        ASSERT_EQ(response.findContentRange(first, last, complete), c.valid) << c.field;
        if (c.valid) {
            EXPECT_EQ(first, c.first) << c.field;
            EXPECT_EQ(last, c.last) << c.field;
            EXPECT_EQ(complete, c.complete) << c.field;
        }
    }
}

// The head must be whole within headDeadlineMs of its first byte, however
// long the first byte took: an origin that sends a field a byte at a time,
// each well within the limit of one receive, is given up at the deadline,
// while it is still sending.
TEST(HttpResponseTest, GivesUpAHeadNotWholeWithinItsDeadline) {
    const int deadlineMs = 300;
    int saved = HttpResponse::headDeadlineMs.exchange(deadlineMs);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

    // Late, then whole at once: read.
    test::TcpPair late;
    late.far->setTimeout(10 * deadlineMs);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * deadlineMs));
        late.near->send(head.data(), static_cast<int>(head.size()));
    });
    HttpResponse response;
    EXPECT_TRUE(response.parseResponse(late.far.get()));
    sender.join();

    // A byte every 50 ms for 3 s, without end of head: given up while the
    // bytes still come (without a deadline it would read on until the close).
    test::TcpPair slow;
    slow.far->setTimeout(10 * deadlineMs);
    std::atomic<bool> parsing{true};
    std::atomic<int> sent{0};
    const std::string endless = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(60, 'x');
    std::thread trickler([&] {
        for (char byte : endless) {
            if (!parsing.load() || slow.near->send(&byte, 1) != 1)
                break;
            sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        slow.near->shutdown();
    });
    EXPECT_FALSE(response.parseResponse(slow.far.get()));
    EXPECT_LT(sent.load(), static_cast<int>(endless.size()));
    parsing = false;
    trickler.join();
    HttpResponse::headDeadlineMs = saved;
}

} // namespace
