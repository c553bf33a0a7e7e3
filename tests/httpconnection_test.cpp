// The connection loop end to end inside this process: a client socket, the
// proxy's listener on an ephemeral port, and scripted origins.
#include "proxy/httpconnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

std::string okResponse(const std::string& __body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(__body.size()) + "\r\n\r\n" +
           __body;
}

// An origin that answers every request on a connection with the path it asked
// for, keeping the connection alive.
ScriptedOrigin::Handler echoPath() {
    return [](OriginConnection& __conn, int) {
        for (std::string head; !(head = __conn.readHead()).empty();) {
            std::string path = head.substr(head.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            __conn.send(okResponse(path));
        }
    };
}

// The Content-Length of __head, or npos when it has none.
size_t contentLength(const std::string& __head) {
    for (size_t i = 0; i + 15 < __head.size(); ++i)
        if (strncasecmp(__head.c_str() + i, "\ncontent-length:", 16) == 0)
            return std::stoul(__head.substr(i + 16));
    return std::string::npos;
}

// Reads one response with a Content-Length body (or no body) from __fd.
std::string readResponse(int __fd, bool __headOnly = false) {
    std::string head = test::readUntil(__fd, "\r\n\r\n");
    size_t length = contentLength(head);
    if (__headOnly || length == std::string::npos)
        return head;
    return head + test::readExactly(__fd, length);
}

// The requests an origin has read, on every connection, by method and path.
class RequestLog {
public:
    void add(const std::string& __head) {
        std::lock_guard<std::mutex> guard(mutex);
        if (!__head.empty())
            requests.push_back(__head.substr(0, __head.find(" HTTP/")));
    }
    // How many times "METHOD /path" was read.
    int count(const std::string& __request) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<int>(std::count(requests.begin(), requests.end(), __request));
    }

private:
    std::mutex mutex; // guards requests; taken by the origin's threads and the test
    std::vector<std::string> requests;
};

// An origin that answers up to __limit requests on a connection (every one
// when negative) with "path:body", logging each, keeping the connection alive.
ScriptedOrigin::Handler answerRequests(RequestLog& __log, int __limit = -1) {
    return [&__log, __limit](OriginConnection& __conn, int) {
        for (int n = 0; n != __limit; ++n) {
            std::string head = __conn.readHead();
            if (head.empty())
                return;
            __log.add(head);
            size_t length = contentLength(head);
            std::string body = __conn.readBytes(length == std::string::npos ? 0 : length);
            std::string path = head.substr(head.find(' ') + 1);
            __conn.send(okResponse(path.substr(0, path.find(' ')) + ":" + body));
        }
    };
}

// What a client reads when the proxy sends __bytes and then closes in order.
test::Received closed(const std::string& __bytes) {
    return test::Received{__bytes, test::PeerEnd::closed};
}

// What a client reads when the proxy answers with an error of its own,
// "STATUS LINE | TITLE", and then closes in order.
test::Received closedAfter(int __fd, std::string& __described) {
    test::Received received = test::readAll(__fd);
    __described = test::describeErrorAnswer(received.bytes);
    return received;
}

// The answer of the proxy's own to a head it cannot read (or will not pass
// on), which it then closes in order.
const char badHead[] = "HTTP/1.1 400 Bad Request | The request head was malformed or too large";

std::string get(const std::string& __url, const char* __extra = "") {
    return "GET " + __url + " HTTP/1.1\r\nHost: x\r\n" + __extra + "\r\n";
}

// A request with a Content-Length, also when __body is empty.
std::string withBody(const std::string& __method, const std::string& __url,
                     const std::string& __body) {
    return __method + " " + __url +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(__body.size()) + "\r\n\r\n" +
           __body;
}

std::string url(int __port, const std::string& __path) {
    return "http://127.0.0.1:" + std::to_string(__port) + __path;
}

std::string connectHead(int __port) {
    return "CONNECT 127.0.0.1:" + std::to_string(__port) + " HTTP/1.1\r\n\r\n";
}

const std::string established = "HTTP/1.1 200 Established\r\n\r\n";

// Ends the connection of __fd with a reset, not a close in order: connecting
// to no address dissolves it. The descriptor stays open for its owner.
void resetConnection(int __fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(__fd, &none, sizeof none);
}

// A case of a table of single responses: what the origin sends, whether it
// then closes, and what the client receives of it.
struct OneResponse {
    const char* name;
    std::string response;
    bool originCloses;
    std::string received;
};

class HttpConnectionTest : public ::testing::Test {
protected:
    // Fresh connection to the proxy; closed by TearDown.
    int connectClient() {
        int fd = test::connectTo(proxy.port());
        clients.push_back(fd);
        return fd;
    }
    void TearDown() override {
        for (int fd : clients)
            close(fd);
    }
    // What a client reads through the proxy when an origin answers its GET
    // with __response and then closes, or keeps its end open (__originCloses
    // false: only the proxy may then end the connection).
    test::Received relayOnce(const std::string& __response, bool __originCloses) {
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            __conn.readHead();
            __conn.send(__response);
            if (__originCloses)
                __conn.close();
            else
                __conn.readHead();
        });
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/x")));
        return test::readAll(client, 20000);
    }
    test::InProcessProxy proxy;
    std::vector<int> clients;
};

TEST_F(HttpConnectionTest, ReusesTheOriginConnectionPerHostAndPort) {
    ScriptedOrigin a(echoPath()), b(echoPath());
    int client = connectClient();
    const std::pair<int, const char*> requests[] = {
        {a.port(), "/1"}, {a.port(), "/2"}, {b.port(), "/3"}, {a.port(), "/4"}};
    for (const auto& request : requests) {
        ASSERT_TRUE(test::sendAll(client, get(url(request.first, request.second))));
        std::string response = readResponse(client);
        EXPECT_EQ(response.substr(response.size() - 2), request.second);
    }
    EXPECT_EQ(a.connectionCount(), 2); // /1 and /2 on one connection, /4 on another
    EXPECT_EQ(b.connectionCount(), 1);
}

// The first connection of these origins answers "/a" and then does what the
// test asks; every later connection answers whatever comes.
ScriptedOrigin::Handler firstAnswersThen(RequestLog& __log,
                                         std::function<void(OriginConnection&)> __then) {
    return [&__log, __then](OriginConnection& __conn, int __index) {
        if (__index == 0) {
            answerRequests(__log, 1)(__conn, __index);
            __then(__conn);
        } else {
            answerRequests(__log)(__conn, __index);
        }
    };
}

// A kept-alive origin connection that the origin closed while idle is
// replaced before the next request is sent: each request reaches the origin
// once and is answered, whether it may be repeated or not.
TEST_F(HttpConnectionTest, SendsOnANewConnectionWhenTheOriginClosedAnIdleOne) {
    const struct {
        const char* method;
        std::string body;
    } cases[] = {{"GET", ""}, {"POST", ""}, {"POST", "data"}};
    for (const auto& c : cases) {
        RequestLog log;
        std::atomic<bool> closedIdle{false};
        ScriptedOrigin origin(firstAnswersThen(log, [&](OriginConnection& __conn) {
            __conn.close(); // while the proxy keeps the connection for the next request
            closedIdle = true;
        }));
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/a")));
        EXPECT_EQ(readResponse(client), okResponse("/a:"));
        ASSERT_TRUE(test::waitUntil([&] { return closedIdle.load(); }));
        test::sendAll(client, withBody(c.method, url(origin.port(), "/b"), c.body));
        EXPECT_EQ(readResponse(client), okResponse("/b:" + c.body)) << c.method << c.body;
        EXPECT_EQ(log.count(std::string(c.method) + " /b"), 1) << c.method << c.body;
        EXPECT_EQ(origin.connectionCount(), 2) << c.method << c.body;
    }
}

// The origin reads a request on a reused connection and closes it without a
// byte of an answer: only a request that may be repeated is sent again, and
// only once. A request left without an answer is answered "502" by the
// proxy; the connection goes on unless the request had a body.
TEST_F(HttpConnectionTest, ResendsOnlyIdempotentRequestsOnceWhenAReusedConnectionEnds) {
    const struct {
        const char* name;
        const char* method;
        const char* body;
        bool dropsAgain; // the second connection ends the same way
        bool answered;
        int copies; // of the request, as the origin read them
    } cases[] = {
        {"GET is sent again", "GET", "", false, true, 2},
        {"GET is sent again only once", "GET", "", true, false, 2},
        {"POST without a body is not sent again", "POST", "", false, false, 1},
        {"PUT with a body is not sent again", "PUT", "data", false, false, 1},
    };
    for (const auto& c : cases) {
        RequestLog log;
        ScriptedOrigin origin([&](OriginConnection& __conn, int __index) {
            if (__index == 0)
                answerRequests(log, 1)(__conn, __index);
            if (__index == 0 || c.dropsAgain) {
                log.add(__conn.readHead());
                __conn.close();
            } else {
                answerRequests(log)(__conn, __index);
            }
        });
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/a")));
        EXPECT_EQ(readResponse(client), okResponse("/a:")) << c.name;
        test::sendAll(client, withBody(c.method, url(origin.port(), "/b"), c.body));
        if (c.answered) {
            EXPECT_EQ(readResponse(client), okResponse("/b:")) << c.name;
        } else {
            EXPECT_EQ(test::describeErrorAnswer(readResponse(client)),
                      "HTTP/1.1 502 Bad Gateway | The origin closed the connection without an "
                      "answer")
                << c.name;
        }
        if (*c.body != '\0') {
            EXPECT_EQ(test::waitClosed(client), test::PeerEnd::closed) << c.name;
        }
        EXPECT_EQ(log.count(std::string(c.method) + " /b"), c.copies) << c.name;
        EXPECT_EQ(origin.connectionCount(), c.copies) << c.name;
    }
}

// An origin that stays silent past the time limit on a reused connection may
// still be at work on the request: it is never sent again, and the client
// is told "504".
TEST_F(HttpConnectionTest, NeverResendsARequestAfterTheOriginTimedOut) {
    test::LimitWhileAlive shortened(HttpConnection::originTimeoutMs, 300);
    for (const char* method : {"GET", "POST"}) {
        RequestLog log;
        ScriptedOrigin origin(firstAnswersThen(log, [&](OriginConnection& __conn) {
            log.add(__conn.readHead());
            __conn.readHead(); // never answers; returns when the proxy closes
        }));
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/a")));
        EXPECT_EQ(readResponse(client), okResponse("/a:"));
        test::sendAll(client, withBody(method, url(origin.port(), "/b"), ""));
        EXPECT_EQ(test::describeErrorAnswer(readResponse(client)),
                  "HTTP/1.1 504 Gateway Timeout | The origin sent no answer within 300 ms")
            << method;
        EXPECT_EQ(log.count(std::string(method) + " /b"), 1) << method;
        EXPECT_EQ(origin.connectionCount(), 1) << method;
    }
}

TEST_F(HttpConnectionTest, PassesInterimResponsesOnBeforeTheFinalOne) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" +
                    okResponse("done"));
        echoPath()(__conn, 0);
    });
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/a")));
    EXPECT_EQ(test::readUntil(client, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(test::readUntil(client, "\r\n\r\n"), "HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n");
    EXPECT_EQ(readResponse(client), okResponse("done"));
    test::sendAll(client, get(url(origin.port(), "/next")));
    EXPECT_EQ(readResponse(client), okResponse("/next"));
}

// Up to maxInterimAnswers interim answers to one request are passed on, the
// "100 Continue" a client waits for before its body included; one more ends
// the exchange before the final answer.
TEST_F(HttpConnectionTest, EndsAnExchangeWithMoreInterimAnswersThanAllowed) {
    const int most = HttpConnection::maxInterimAnswers;
    const std::string hint = "HTTP/1.1 103 Early Hints\r\n\r\n";
    const std::string final =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone";
    struct {
        bool expectContinue; // one "100 Continue" comes before the body
        int hints;           // "103" answers after it
        bool served;
    } cases[] = {
        {false, most, true}, {false, most + 1, false}, {true, most - 1, true}, {true, most, false}};
    for (const auto& c : cases) {
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            __conn.readHead();
            if (c.expectContinue) {
                __conn.send("HTTP/1.1 100 Continue\r\n\r\n");
                __conn.readBytes(4);
            }
            std::string answers;
            for (int i = 0; i < c.hints; ++i)
                answers += hint;
            __conn.send(answers + final);
            __conn.holdSilently();
        });
        int client = connectClient();
        if (c.expectContinue) {
            test::sendAll(client,
                          "PUT " + url(origin.port(), "/u") +
                              " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
            EXPECT_EQ(test::readUntil(client, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
            test::sendAll(client, "body");
        } else {
            test::sendAll(client, get(url(origin.port(), "/a")));
        }
        // Passed on: every hint when served, else up to the limit.
        int passed = c.served ? c.hints : most - (c.expectContinue ? 1 : 0);
        std::string expected;
        for (int i = 0; i < passed; ++i)
            expected += hint;
        // One more than allowed: "502" in place of the final answer.
        if (c.served) {
            EXPECT_EQ(test::readAll(client),
                      (test::Received{expected + final, test::PeerEnd::closed}))
                << c.expectContinue << " " << c.hints;
        } else {
            EXPECT_EQ(test::readExactly(client, expected.size()), expected);
            EXPECT_EQ(test::describeErrorAnswer(readResponse(client)),
                      "HTTP/1.1 502 Bad Gateway | The origin sent more than 100 interim answers")
                << c.expectContinue << " " << c.hints;
        }
        close(client);
    }
}

TEST_F(HttpConnectionTest, PassesTheOriginsContinueOnBeforeTheBody) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 100 Continue\r\n\r\n");
        __conn.send(okResponse(__conn.readBytes(4)));
        echoPath()(__conn, 0);
    });
    int client = connectClient();
    test::sendAll(client, "PUT " + url(origin.port(), "/u") +
                              " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The client sends its body only once it has the interim answer.
    ASSERT_EQ(test::readUntil(client, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    test::sendAll(client, "body");
    EXPECT_EQ(readResponse(client), okResponse("body"));
    test::sendAll(client, get(url(origin.port(), "/next")));
    EXPECT_EQ(readResponse(client), okResponse("/next"));
}

// Bytes that arrive together with a head (read with it, ahead of the relays)
// are relayed without waiting for more: a body sent at once despite "Expect:
// 100-continue", and a second request sent right behind the first.
TEST_F(HttpConnectionTest, RelaysBytesThatArrivedWithTheHead) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send(okResponse(__conn.readBytes(4)));
        echoPath()(__conn, 0);
    });
    int client = connectClient();
    test::sendAll(client, "PUT " + url(origin.port(), "/u") +
                              " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"
                              "body" +
                              get(url(origin.port(), "/a")) + get(url(origin.port(), "/b")));
    EXPECT_EQ(readResponse(client), okResponse("body"));
    EXPECT_EQ(readResponse(client), okResponse("/a"));
    EXPECT_EQ(readResponse(client), okResponse("/b"));
}

TEST_F(HttpConnectionTest, ClosesAfterAFinalAnswerThatCameBeforeTheBody) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 2\r\n\r\nno");
        __conn.readHead();
    });
    int client = connectClient();
    test::sendAll(client, "POST " + url(origin.port(), "/u") +
                              " HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(test::readAll(client), closed("HTTP/1.1 417 Expectation Failed\r\nContent-Length: "
                                            "2\r\nConnection: close\r\n\r\nno"));
}

TEST_F(HttpConnectionTest, ResponsesWithoutABodyByRuleDoNotWaitForOne) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        std::string head = __conn.readHead();
        __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"); // answers HEAD
        __conn.readHead();
        __conn.send("HTTP/1.1 204 No Content\r\n\r\n");
        __conn.readHead();
        __conn.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n");
        echoPath()(__conn, 0);
    });
    int client = connectClient();
    test::sendAll(client, "HEAD " + url(origin.port(), "/h") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readResponse(client, true), "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    test::sendAll(client, get(url(origin.port(), "/204")));
    EXPECT_EQ(readResponse(client, true), "HTTP/1.1 204 No Content\r\n\r\n");
    test::sendAll(client, get(url(origin.port(), "/304")));
    EXPECT_EQ(readResponse(client, true),
              "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n");
    test::sendAll(client, get(url(origin.port(), "/after")));
    EXPECT_EQ(readResponse(client), okResponse("/after"));
}

// A body cut short reaches the client as far as it came, then a reset: an
// orderly close would end a de-framed body as if it were whole.
TEST_F(HttpConnectionTest, ResetsTheClientAfterABodyThatEndedEarly) {
    const OneResponse cases[] = {
        {"origin closes inside the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."},
        {"chunk longer than its size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n", false,
         "HTTP/1.1 200 OK\r\n\r\nabc"},
        {"origin closes inside a chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor", true,
         "HTTP/1.1 200 OK\r\n\r\nhellowor"},
        {"origin closes before the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
         "HTTP/1.1 200 OK\r\n\r\nhello"},
        {"chunk size line without a digit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\n\r\nhello"},
        {"chunk size beyond 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\nab", false,
         "HTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relayOnce(c.response, c.originCloses),
                  (test::Received{c.received, test::PeerEnd::reset}))
            << c.name;
    }
}

// The reset waits until a client that reads late has taken the part of the
// body that arrived: megabytes of it may still be on their way.
TEST_F(HttpConnectionTest, ResetsOnlyOnceTheClientHasTakenWhatArrived) {
    const std::string part = test::randomBytes(3 * 1024 * 1024, 5);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
    ScriptedOrigin origin([&](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send(head + part);
        __conn.close();
    });
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/part")));
    usleep(500 * 1000);
    test::Received received = test::readAll(client);
    EXPECT_EQ(received.end, test::PeerEnd::reset);
    EXPECT_EQ(received.bytes.size(), head.size() + part.size());
    EXPECT_TRUE(received.bytes == head + part);
}

TEST_F(HttpConnectionTest, DeframesChunkedResponsesAndClosesAfterThem) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                    "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        __conn.readHead();
    });
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/c")));
    EXPECT_EQ(test::readAll(client), closed("HTTP/1.1 200 OK\r\n\r\nhello world"));
}

TEST_F(HttpConnectionTest, RelaysABodyWithoutLengthUntilTheOriginCloses) {
    std::string body(300000, 'n');
    ScriptedOrigin origin([&](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.0 200 OK\r\n\r\n" + body);
        __conn.close();
    });
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/n")));
    EXPECT_EQ(test::readAll(client), closed("HTTP/1.0 200 OK\r\n\r\n" + body));
}

// A tunnel never rides on the kept-alive origin connection of an earlier
// request to the same host and port.
TEST_F(HttpConnectionTest, ConnectOpensAConnectionOfItsOwn) {
    ScriptedOrigin origin([](OriginConnection& __conn, int __index) {
        if (__index == 0) {
            echoPath()(__conn, __index);
            return;
        }
        EXPECT_EQ(__conn.readBytes(5), "HELLO");
        __conn.send("WORLD");
    });
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/first")));
    EXPECT_EQ(readResponse(client), okResponse("/first"));
    test::sendAll(client,
                  "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\nHELLO");
    EXPECT_EQ(test::readUntil(client, "WORLD"), "HTTP/1.1 200 Established\r\n\r\nWORLD");
    EXPECT_EQ(origin.connectionCount(), 2);
}

TEST_F(HttpConnectionTest, TunnelsConnectBothWays) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        EXPECT_EQ(__conn.readBytes(5), "HELLO"); // sent right behind the CONNECT head
        __conn.send("WORLD");
        EXPECT_EQ(__conn.readBytes(3), "bye");
    });
    int client = connectClient();
    test::sendAll(client,
                  "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\nHELLO");
    EXPECT_EQ(test::readUntil(client, "WORLD"), "HTTP/1.1 200 Established\r\n\r\nWORLD");
    test::sendAll(client, "bye");
    EXPECT_EQ(test::waitClosed(client),
              test::PeerEnd::closed); // the origin's close ends the tunnel
}

// A client that ends its sending after its request still gets the answer.
TEST_F(HttpConnectionTest, TunnelsTheAnswerToAClientThatEndedItsSending) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        EXPECT_EQ(__conn.readBytes(8), "question");
        // The client's end is passed on; the answer follows it.
        EXPECT_EQ(test::waitClosed(__conn.handle()), test::PeerEnd::closed);
        __conn.send("answer");
        __conn.close();
    });
    int client = connectClient();
    test::sendAll(client, connectHead(origin.port()) + "question");
    shutdown(client, SHUT_WR);
    EXPECT_EQ(test::readAll(client), closed(established + "answer"));
}

TEST_F(HttpConnectionTest, TunnelsTheClientsBytesToAnOriginThatEndedItsSending) {
    std::promise<std::string> late;
    ScriptedOrigin origin([&](OriginConnection& __conn, int) {
        __conn.send("WORLD");
        shutdown(__conn.handle(), SHUT_WR);
        late.set_value(__conn.readBytes(5));
    });
    int client = connectClient();
    test::sendAll(client, connectHead(origin.port()));
    EXPECT_EQ(test::readAll(client), closed(established + "WORLD"));
    test::sendAll(client, "later");
    std::future<std::string> received = late.get_future();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(received.get(), "later");
}

// A reset ends the tunnel both ways, also when it comes from a side whose
// sending had already ended: the client sees the end, and the connection's
// thread is gone although the client stays silent.
TEST_F(HttpConnectionTest, EndsBothTunnelDirectionsWhenTheOriginResets) {
    const struct {
        const char* name;
        bool endsSendingFirst;
    } cases[] = {
        {"reset while both directions are open", false},
        {"reset after the origin ended its sending", true},
    };
    for (const auto& c : cases) {
        std::promise<void> clientSawEnd;
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            // Only once the tunnel runs: a reset during the connect fails it.
            EXPECT_EQ(__conn.readBytes(5), "HELLO");
            __conn.send("WORLD");
            if (c.endsSendingFirst) {
                shutdown(__conn.handle(), SHUT_WR);
                clientSawEnd.get_future().wait_for(std::chrono::seconds(10));
            }
            resetConnection(__conn.handle());
        });
        int threads = test::threadCount(); // the listener and the origin's acceptor
        int client = connectClient();
        test::sendAll(client, connectHead(origin.port()) + "HELLO");
        test::Received received = test::readAll(client);
        clientSawEnd.set_value();
        EXPECT_EQ(received.bytes, established + "WORLD") << c.name;
        EXPECT_NE(received.end, test::PeerEnd::silent) << c.name;
        EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == threads; }))
            << c.name << ": " << test::threadCount() << " threads, " << threads << " expected";
    }
}

// An origin that refuses the connection: "502" with the reason, in place of
// "200 Established" for a CONNECT, which then ends the connection; a GET's
// connection goes on. With ErrorAnswers off, the connection is closed
// without a byte.
TEST_F(HttpConnectionTest, AnswersWhenTheOriginCannotBeReached) {
    int port = test::freePort();
    const std::string refused = "HTTP/1.1 502 Bad Gateway | Origin refused the connection";
    for (bool answers : {true, false}) {
        HttpConnection::errorAnswers = answers;
        int client = connectClient();
        test::sendAll(client, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n");
        std::string described;
        test::Received received = closedAfter(client, described);
        EXPECT_EQ(received.end, test::PeerEnd::closed) << answers;
        EXPECT_EQ(answers ? refused : "", described) << received;
        if (!answers) {
            EXPECT_EQ("", received.bytes);
        }
        close(client);

        client = connectClient();
        test::sendAll(client, get(url(port, "/")));
        if (answers) {
            EXPECT_EQ(test::describeErrorAnswer(readResponse(client)), refused);
            // Kept alive: the next request is served.
            ScriptedOrigin origin(echoPath());
            test::sendAll(client, get(url(origin.port(), "/next")));
            EXPECT_EQ(readResponse(client), okResponse("/next"));
        } else {
            EXPECT_EQ(test::readAll(client), closed(""));
        }
        close(client);
    }
    HttpConnection::errorAnswers = true;
}

// A request whose body shoal never reads (its origin refused): the answer
// says close, and the body still coming is read and dropped before the
// close, so that the client can send it whole and then read the whole
// answer and an orderly end; a close with the body unread would reset the
// connection under the client's send (and, on many systems, take the
// answer out of its socket).
TEST_F(HttpConnectionTest, ReadsTheUnreadBodyAwayBeforeClosingAfterAnAnswer) {
    const int port = test::freePort();
    const std::string body(32 << 20, 'b');
    int client = connectClient();
    bool sent = false;
    std::thread sender([&] {
        sent = test::sendAll(client, withBody("POST", url(port, "/upload"), body));
        shutdown(client, SHUT_WR);
    });
    // Read only once the whole body is sent and shoal has ended the
    // connection: a reset would have taken the answer out of the socket.
    sender.join();
    EXPECT_TRUE(test::waitPeerEnd(client));
    test::Received received = test::readAll(client);
    EXPECT_TRUE(sent);
    EXPECT_EQ(test::describeErrorAnswer(received.bytes),
              "HTTP/1.1 502 Bad Gateway | Origin refused the connection")
        << received;
    EXPECT_TRUE(received.bytes.find("\r\nConnection: close\r\n") != std::string::npos);
    EXPECT_EQ(received.end, test::PeerEnd::closed);
}

// The same for a request to the proxy's own pages that carries a body: the
// page goes out whole with "close", and the body is read away before the
// close, which would otherwise reset the connection under the client's
// send and take the page with it.
TEST_F(HttpConnectionTest, ReadsTheUnreadBodyAwayBeforeClosingAfterAnOwnPage) {
    const std::string body(32 << 20, 'b');
    int client = connectClient();
    bool sent = false;
    std::thread sender([&] {
        sent = test::sendAll(client, withBody("POST", url(proxy.port(), "/healthz"), body));
        shutdown(client, SHUT_WR);
    });
    sender.join();
    EXPECT_TRUE(test::waitPeerEnd(client));
    test::Received received = test::readAll(client);
    EXPECT_TRUE(sent);
    EXPECT_EQ(received.bytes.compare(0, 9, "HTTP/1.1 "), 0) << received;
    EXPECT_TRUE(received.bytes.find("\r\nConnection: close\r\n") != std::string::npos) << received;
    EXPECT_EQ(received.end, test::PeerEnd::closed);
}

// A request for the proxy's own port at an address of this machine, by an
// absolute target, by a Host field or by a path alone, is answered by the
// proxy itself on the kept-alive connection, never relayed to itself.
TEST_F(HttpConnectionTest, AnswersRequestsForItsOwnPortItself) {
    ScriptedOrigin origin(echoPath());
    const std::string own = "127.0.0.1:" + std::to_string(proxy.port());
    int client = connectClient();
    const std::pair<std::string, std::string> asked[] = {
        {get(url(proxy.port(), "/loop")), "HTTP/1.1 404 "},
        {"GET /healthz HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.1 200 "},
        {"GET http://localhost:" + std::to_string(proxy.port()) + "/healthz HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 "},
        {"GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 "},
    };
    for (const auto& [request, status] : asked) {
        test::sendAll(client, request);
        std::string head = test::readUntil(client, "\r\n\r\n");
        EXPECT_EQ(head.compare(0, status.size(), status), 0) << request << head;
        size_t length = head.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << head;
        test::readExactly(client, std::stoul(head.substr(length + 16)));
    }
    // An HTTP/1.0 request without keep-alive ends the connection.
    EXPECT_EQ(test::waitClosed(client), test::PeerEnd::closed);
    // It goes on serving.
    int next = connectClient();
    test::sendAll(next, get(url(origin.port(), "/ok")));
    EXPECT_EQ(readResponse(next), okResponse("/ok"));
}

// An origin at an IPv6 address, named in brackets by an absolute target, by a
// Host field or by CONNECT, is reached over IPv6; the kept-alive connection
// serves both requests, the tunnel has one of its own, and the console shows
// the host as written, with its brackets.
TEST_F(HttpConnectionTest, ServesOriginsAtIpv6Addresses) {
    if (!test::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    ScriptedOrigin origin(
        [](OriginConnection& __conn, int __index) {
            if (__index == 0) {
                echoPath()(__conn, __index);
                return;
            }
            EXPECT_EQ(__conn.readBytes(5), "HELLO");
            __conn.send("WORLD");
        },
        test::ipv6Loopback);
    ASSERT_TRUE(origin.isListening());
    const std::string authority = "[::1]:" + std::to_string(origin.port());
    testing::internal::CaptureStdout();
    int client = connectClient();
    test::sendAll(client,
                  "GET http://" + authority + "/a HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(readResponse(client), okResponse("/a"));
    test::sendAll(client, "GET /b HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(readResponse(client), okResponse("/b"));
    test::sendAll(client, "CONNECT " + authority + " HTTP/1.1\r\n\r\nHELLO");
    EXPECT_EQ(test::readUntil(client, "WORLD"), established + "WORLD");
    EXPECT_EQ(test::waitClosed(client), test::PeerEnd::closed);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "GET /a [::1]\nGET /b [::1]\nCONNECT  [::1]\n");
    EXPECT_EQ(origin.connectionCount(), 2);
}

// A host with brackets or colons out of place names no origin for certain:
// the request is answered "400" and ends the connection, without a console
// line, and no origin is contacted, not even the one that a lenient reading
// of the port would find.
TEST_F(HttpConnectionTest, RefusesMalformedHostsWithoutContactingAnOrigin) {
    ScriptedOrigin origin(echoPath());
    const std::string port = std::to_string(origin.port());
    const std::string requests[] = {
        "GET http://127.0.0.1:" + port + "]/x HTTP/1.1\r\n\r\n",
        "GET http://127.0.0.1:" + port + ":80/x HTTP/1.1\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "]\r\n\r\n",
        "GET http://[127.0.0.1]:" + port + "/x HTTP/1.1\r\n\r\n",
        "CONNECT [::1 HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : requests) {
        testing::internal::CaptureStdout();
        int client = connectClient();
        test::sendAll(client, request);
        std::string described;
        EXPECT_EQ(closedAfter(client, described).end, test::PeerEnd::closed) << request;
        EXPECT_EQ(described, "HTTP/1.1 400 Bad Request | The request names a malformed host")
            << request;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << request;
    }
    EXPECT_EQ(origin.connectionCount(), 0);
}

TEST_F(HttpConnectionTest, EndsConnectionsWhoseHeadBreaksTheLimits) {
    ScriptedOrigin origin(echoPath());
    std::string fields;
    for (int i = 0; i < 201; ++i)
        fields += "F" + std::to_string(i) + ": v\r\n";
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/"), fields.c_str()));
    std::string described;
    EXPECT_EQ(closedAfter(client, described).end, test::PeerEnd::closed);
    EXPECT_EQ(described, badHead);
    EXPECT_EQ(origin.connectionCount(), 0);
}

TEST(HttpConnectionTimeoutTest, ClosesIdleClientsAndSilentOrigins) {
    test::LimitWhileAlive shortIdle(HttpConnection::clientIdleMs, 200);
    test::LimitWhileAlive shortened(HttpConnection::originTimeoutMs, 200);
    test::InProcessProxy proxy;
    ScriptedOrigin silent([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.readHead(); // never answers
    });
    int idle = test::connectTo(proxy.port());
    int halfHead = test::connectTo(proxy.port());
    test::sendAll(halfHead, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: ");
    int waiting = test::connectTo(proxy.port());
    test::sendAll(waiting, get(url(silent.port(), "/")));
    EXPECT_EQ(test::waitClosed(idle), test::PeerEnd::closed);
    // Between requests a client is closed without a word; one that stopped
    // inside its head is told why.
    std::string described;
    EXPECT_EQ(closedAfter(halfHead, described).end, test::PeerEnd::closed);
    EXPECT_EQ(described, "HTTP/1.1 408 Request Timeout | The request head stopped arriving for "
                         "200 ms");
    EXPECT_EQ(test::describeErrorAnswer(readResponse(waiting)),
              "HTTP/1.1 504 Gateway Timeout | The origin sent no answer within 200 ms");
    close(idle);
    close(halfHead);
    close(waiting);
}

// An origin that begins its head and then stays silent ran out of the time a
// head has once it began: that is a time-out ("504"), not an answer that
// was no HTTP. The origin keeps its end open: only the proxy may end it.
TEST(HttpConnectionTimeoutTest, AnswersAnOriginHeadThatStopsArrivingAsATimeOut) {
    test::LimitWhileAlive shortened(HttpResponse::headDeadlineMs, 300);
    test::InProcessProxy proxy;
    ScriptedOrigin stalling([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 200 OK\r\nContent-");
        __conn.readHead(); // sends no more; returns when the proxy closes
    });
    int client = test::connectTo(proxy.port());
    test::sendAll(client, get(url(stalling.port(), "/")));
    EXPECT_EQ(test::describeErrorAnswer(readResponse(client)),
              "HTTP/1.1 504 Gateway Timeout | The origin's answer head did not arrive whole "
              "within 300 ms");
    close(client);
}

// An origin that echoes every byte it reads, and tells how the proxy ended
// its connection.
ScriptedOrigin::Handler echoBytes(std::promise<test::PeerEnd>& __end) {
    return [&__end](OriginConnection& __conn, int) {
        char buffer[256];
        ssize_t n;
        while ((n = recv(__conn.handle(), buffer, sizeof buffer, 0)) > 0)
            if (!__conn.send(std::string(buffer, static_cast<size_t>(n))))
                break;
        __end.set_value(n == 0 ? test::PeerEnd::closed : test::PeerEnd::reset);
    };
}

// A tunnel in which no byte moves either way for the idle limit is closed in
// order on both sides, while one that carries a byte now and then, for
// several times the limit, lives on.
TEST(HttpConnectionTimeoutTest, ClosesTunnelsIdleForTheLimit) {
    const int limitMs = 500;
    test::LimitWhileAlive shortened(HttpConnection::tunnelIdleMs, limitMs);
    test::InProcessProxy proxy;
    std::promise<test::PeerEnd> idleEnd, activeEnd;
    ScriptedOrigin idleOrigin(echoBytes(idleEnd)), activeOrigin(echoBytes(activeEnd));
    int idle = test::connectTo(proxy.port());
    test::sendAll(idle, connectHead(idleOrigin.port()) + "a");
    EXPECT_EQ(test::readExactly(idle, established.size() + 1), established + "a");
    int active = test::connectTo(proxy.port());
    test::sendAll(active, connectHead(activeOrigin.port()));
    EXPECT_EQ(test::readExactly(active, established.size()), established);

    // A byte every tenth of the limit, both ways, for three limits.
    for (int i = 0; i < 30; ++i) {
        usleep(limitMs / 10 * 1000);
        ASSERT_TRUE(test::sendAll(active, "b")) << i;
        ASSERT_EQ(test::readExactly(active, 1), "b") << i;
    }
    // The idle tunnel's end came long before: an orderly close, neither a
    // reset nor silence, to the client and to the origin.
    EXPECT_EQ(test::waitClosed(idle, limitMs), test::PeerEnd::closed);
    std::future<test::PeerEnd> originSaw = idleEnd.get_future();
    ASSERT_EQ(originSaw.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(originSaw.get(), test::PeerEnd::closed);
    // The active one still carries bytes.
    ASSERT_TRUE(test::sendAll(active, "c"));
    EXPECT_EQ(test::readExactly(active, 1), "c");
    close(idle);
    close(active);
}

// A request body must keep arriving: one that stops for the client's idle
// limit ends the exchange, and the client and the origin see an orderly
// close; one that comes a byte at a time, each within the limit, goes
// through whole.
TEST(HttpConnectionTimeoutTest, EndsARequestBodyThatStopsArriving) {
    const int limitMs = 400;
    test::LimitWhileAlive shortIdle(HttpConnection::clientIdleMs, limitMs);
    test::InProcessProxy proxy;
    const struct {
        const char* name;
        int bytesSent; // of the body's ten, one every intervalMs
        int intervalMs;
        std::string answer;  // what the client receives
        bool expectContinue; // the head asks for "100 Continue" first
    } cases[] = {
        {"a byte every quarter of the limit", 10, limitMs / 4, okResponse("/p:0123456789"), false},
        {"three bytes, then nothing", 3, limitMs / 4, "", false},
        // Neither the origin's "100 Continue" nor a byte of the body comes.
        {"Expect: 100-continue, then nothing", 0, 0, "", true},
    };
    for (const auto& c : cases) {
        std::promise<std::string> received;
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            __conn.readHead();
            std::string body = __conn.readBytes(10);
            received.set_value(body);
            if (body.size() == 10)
                __conn.send(okResponse("/p:" + body));
            __conn.holdSilently();
        });
        int client = test::connectTo(proxy.port());
        test::sendAll(client, "POST " + url(origin.port(), "/p") +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" +
                                  (c.expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n");
        for (int i = 0; i < c.bytesSent; ++i) {
            usleep(static_cast<useconds_t>(c.intervalMs * 1000));
            test::sendAll(client, std::string(1, static_cast<char>('0' + i)));
        }
        if (c.answer.empty())
            EXPECT_EQ(test::readAll(client), closed("")) << c.name;
        else
            EXPECT_EQ(readResponse(client), c.answer) << c.name;
        std::future<std::string> body = received.get_future();
        ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        EXPECT_EQ(body.get(), std::string("0123456789").substr(0, static_cast<size_t>(c.bytesSent)))
            << c.name;
        close(client);
    }
}

// A request body has the time a head has, moved on by every byte that
// arrives at HttpConnection::minBodyBytesPerSecond: one that trickles in
// below that pace is answered "408" once its time is out, and the
// connection closes in order; one that comes fast for longer than a head's
// time goes through whole.
TEST(HttpConnectionTimeoutTest, AnswersARequestBodyThatTricklesAsATimeOut) {
    test::LimitWhileAlive shortened(HttpConnection::headDeadlineMs, 300);
    test::InProcessProxy proxy;
    const struct {
        const char* name;
        size_t piece; // bytes sent every 100 ms, ten times
        bool passes;
    } cases[] = {
        {"ten bytes every 100 ms", 10, false},
        {"16 KiB every 100 ms", 16384, true},
    };
    for (const auto& c : cases) {
        const size_t length = c.piece * 10;
        std::promise<size_t> received;
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            __conn.readHead();
            std::string body = __conn.readBytes(length);
            received.set_value(body.size());
            if (body.size() == length)
                __conn.send(okResponse("whole"));
            __conn.holdSilently();
        });
        int client = test::connectTo(proxy.port());
        test::sendAll(client, "POST " + url(origin.port(), "/p") +
                                  " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(length) + "\r\n\r\n");
        for (int i = 0; i < 10; ++i) {
            usleep(100 * 1000);
            if (!test::sendAll(client, std::string(c.piece, 'b')))
                break;
        }
        if (c.passes) {
            EXPECT_EQ(readResponse(client), okResponse("whole")) << c.name;
        } else {
            std::string described;
            EXPECT_EQ(closedAfter(client, described).end, test::PeerEnd::closed) << c.name;
            EXPECT_EQ(described, "HTTP/1.1 408 Request Timeout | The request body did not arrive "
                                 "at 4 KiB/s within 300 ms and the time its bytes earned")
                << c.name;
        }
        std::future<size_t> body = received.get_future();
        ASSERT_EQ(body.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
        EXPECT_EQ(body.get() == length, c.passes) << c.name;
        close(client);
    }
}

// A client that says "close" in its Connection or Proxy-Connection field, or
// speaks HTTP/1.0 without asking to keep the connection alive, is told so in
// the answer, and the connection closes in order behind it, though the
// origin keeps its own open.
TEST_F(HttpConnectionTest, ClosesAfterTheAnswerWhenTheClientAsks) {
    ScriptedOrigin origin(echoPath());
    const std::string target = url(origin.port(), "/x");
    const std::string requests[] = {
        "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET " + target + " HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n",
        "GET " + target + " HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
        "GET " + target + " HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        int client = connectClient();
        test::sendAll(client, request);
        EXPECT_EQ(test::readAll(client, 20000),
                  closed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n/x"))
            << request;
    }
}

// Framing fields read as HTTP reads them: transfer codings and connection
// options as tokens, and no Content-Length passed on that the proxy did not
// relay by. Each origin keeps its end open unless it closes on purpose, so
// only the proxy's reading of the head can end the client connection.
TEST_F(HttpConnectionTest, ReadsFramingFieldsAsTokensAndDropsUntrustedLengths) {
    const OneResponse cases[] = {
        {"chunked in capitals",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false, "HTTP/1.1 200 OK\r\n\r\nhello world"},
        {"chunked with blanks",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: \tchunked \r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         false, "HTTP/1.1 200 OK\r\n\r\nhello"},
        {"Connection: Close among other options",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive, Close\r\n\r\nok", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive, Close\r\n\r\nok"},
        {"Content-Length fields that disagree",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\nabcdefghij", true,
         "HTTP/1.1 200 OK\r\n\r\nabcdefghij"},
        {"a signed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabcdefghij", true,
         "HTTP/1.1 200 OK\r\n\r\nabcdefghij"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relayOnce(c.response, c.originCloses), closed(c.received)) << c.name;
    }
}

} // namespace

namespace {

// An origin that answers every request with the head it received as the body.
ScriptedOrigin::Handler echoHead() {
    return [](OriginConnection& __conn, int) {
        for (std::string head; !(head = __conn.readHead()).empty();)
            __conn.send(okResponse(head));
    };
}

// Heads that an origin could read otherwise than the proxy are answered
// "400" and end the client connection before any origin is asked. Each request hides a second one
// in its body, which an origin that trims field names, or reads a version-less request line as the
// oldest form of HTTP, would run.
TEST_F(HttpConnectionTest, RefusesRequestsAnOriginCouldReadOtherwise) {
    ScriptedOrigin origin(echoHead());
    const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string chunked = "0\r\n\r\n" + hidden;
    const std::string length = std::to_string(chunked.size());
    const std::string target = url(origin.port(), "/a");
    struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"a folded Transfer-Encoding",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Pad: 1\r\n Transfer-Encoding: chunked\r\n" +
             "Content-Length: " + length + "\r\n\r\n" + chunked},
        {"a folded Content-Length",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nX-Pad: 1\r\n\tContent-Length: 0\r\n" +
             "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
        {"a vertical tab behind the name",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\v: chunked\r\n" +
             "Content-Length: " + length + "\r\n\r\n" + chunked},
        {"a form feed behind the name",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\f: chunked\r\n" +
             "Content-Length: " + length + "\r\n\r\n" + chunked},
        {"a blank before the first field",
         "POST " + target + " HTTP/1.1\r\n Content-Length: 0\r\nHost: x\r\n" +
             "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
        {"a blank before the colon",
         "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length : 0\r\n" +
             "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden},
        {"a request line without a version", "GET " + target + "\r\n\r\n" + hidden},
        {"a request line with four words", "GET " + target + " HTTP/1.1 x\r\n\r\n" + hidden},
    };
    for (const auto& c : cases) {
        int client = connectClient();
        test::sendAll(client, c.request);
        std::string described;
        EXPECT_EQ(closedAfter(client, described).end, test::PeerEnd::closed) << c.name;
        EXPECT_EQ(described, badHead) << c.name;
    }
    // A target with a byte that is no visible ASCII: the origin may end it
    // there, or read the raw byte otherwise.
    const std::string unsafe =
        "HTTP/1.1 400 Bad Request | The request target holds a byte that is not visible ASCII "
        "(a NUL, a control byte or a byte above 0x7e)";
    const struct {
        const char* name;
        std::string target;
    } targets[] = {
        {"a NUL", target + std::string("\0.html", 6)},
        {"a control byte", target + "\x01"},
        {"DEL", target + "\x7f"},
        {"a byte above 0x7e", target + "/caf\xc3\xa9"},
        {"a NUL in the host", "http://127.0.0.1" + std::string("\0", 1) +
                                  ".evil.test:" + std::to_string(origin.port()) + "/a"},
    };
    for (const auto& t : targets) {
        int client = connectClient();
        test::sendAll(client, "GET " + t.target + " HTTP/1.1\r\nHost: x\r\n\r\n" + hidden);
        std::string described;
        EXPECT_EQ(closedAfter(client, described).end, test::PeerEnd::closed) << t.name;
        EXPECT_EQ(described, unsafe) << t.name;
    }
    EXPECT_EQ(origin.connectionCount(), 0);
}

// A response head that the client could read otherwise than the proxy ends
// the exchange: the client gets nothing of it, but the proxy's "502" on its
// kept-alive connection. Each origin keeps its end open unless it closes on
// purpose, so only the proxy's reading of the head can end the exchange.
TEST_F(HttpConnectionTest, EndsTheExchangeOnResponsesAClientCouldReadOtherwise) {
    struct {
        const char* name;
        std::string response;
        bool originCloses;
    } cases[] = {
        {"a folded Transfer-Encoding",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false},
        {"a vertical tab behind the name",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding\v: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         false},
        {"a blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false},
        {"a line without a colon", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nnot a field\r\n\r\nok",
         false},
        {"a status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"an answer without a head", "<html>\r\n<p>hello</p>\r\n\r\n<p>world</p>\r\n</html>\r\n",
         true},
    };
    for (const auto& c : cases) {
        ScriptedOrigin origin([&](OriginConnection& __conn, int) {
            __conn.readHead();
            __conn.send(c.response);
            if (c.originCloses)
                __conn.close();
            else
                __conn.readHead(); // keeps its end open: only the proxy may close
        });
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/r")));
        EXPECT_EQ(test::describeErrorAnswer(readResponse(client)),
                  "HTTP/1.1 502 Bad Gateway | The origin's answer was not valid HTTP")
            << c.name;
    }
}

// The client's credentials for the proxy stay with the proxy: the origin
// receives no Proxy-Authorization, whatever its letter case.
TEST_F(HttpConnectionTest, NeverForwardsProxyCredentials) {
    ScriptedOrigin origin(echoHead());
    int client = connectClient();
    test::sendAll(client,
                  get(url(origin.port(), "/p"), "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                                                "Authorization: Bearer t\r\n"
                                                "proxy-authorization: Basic Ym9iOnNlY3JldA==\r\n"));
    EXPECT_EQ(readResponse(client),
              okResponse("GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                         "\r\n"
                         "Authorization: Bearer t\r\n"
                         "Connection: keep-alive\r\n"
                         "Via: 1.1 " +
                         HttpRequest::getViaName() + "\r\n\r\n"));
}

} // namespace
