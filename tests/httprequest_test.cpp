#include "http/httprequest.h"

#include <gtest/gtest.h>

#include <thread>

#include "cache/cachepolicy.h"
#include "testsupport.h"

namespace {

// A client connection whose peer has written __wire; the request is parsed
// from `client.far`, and what the request sends goes to `origin.near`.
struct RequestWire {
    explicit RequestWire(const std::string& __wire) {
        writer = std::thread(
            [this, __wire] { client.near->send(__wire.data(), static_cast<int>(__wire.size())); });
    }
    ~RequestWire() {
        client.near->shutdown();
        writer.join();
    }
    // Sends the request to the origin side and returns what arrived there.
    std::string forward(HttpRequest& __request, bool* __result = nullptr) {
        std::string wire;
        std::thread reader([&] {
            char buffer[65536];
            int n;
            while ((n = origin.far->receive(buffer, sizeof buffer)) > 0)
                wire.append(buffer, static_cast<size_t>(n));
        });
        // The head, then the body read from the client, as the connection
        // forwards them.
        bool result = __request.sendHead(origin.near.get()) &&
                      __request.sendBody(client.far.get(), origin.near.get()) == RelayOutcome::done;
        origin.near->shutdown();
        reader.join();
        if (__result)
            *__result = result;
        return wire;
    }
    test::TcpPair client, origin;
    std::thread writer;
};

// The Via field this process adds behind the client's own entries.
std::string ownVia() {
    return "Via: 1.1 " + HttpRequest::getViaName() + "\r\n";
}

// Parses a head of __requestLine and, unless __hostField is null, a Host
// field of that value into __request.
bool parseHead(const char* __requestLine, const char* __hostField, HttpRequest& __request) {
    std::string wire = std::string(__requestLine) + "\r\n";
    if (__hostField)
        wire += std::string("Host: ") + __hostField + "\r\n";
    RequestWire connection(wire + "\r\n");
    return __request.parseRequest(connection.client.far.get());
}

TEST(HttpRequestTest, SplitsTargets) {
    struct {
        const char* requestLine;
        const char* hostField;
        const char* command;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"GET http://h.example:8080/a/b?c=d HTTP/1.1", nullptr, "GET", "h.example", 8080,
         "/a/b?c=d"},
        {"get HTTP://H.example/x HTTP/1.1", nullptr, "GET", "h.example", 80, "/x"},
        {"GET http://h.example HTTP/1.1", nullptr, "GET", "h.example", 80, "/"},
        {"GET http://h.example:8080 HTTP/1.1", nullptr, "GET", "h.example", 8080, "/"},
        {"GET http://h.example?q=1 HTTP/1.1", nullptr, "GET", "h.example", 80, "/?q=1"},
        {"GET http://h.example:abc/ HTTP/1.1", nullptr, "GET", "h.example", 0, "/"},
        {"CONNECT h.example:443 HTTP/1.1", nullptr, "CONNECT", "h.example", 443, ""},
        {"connect h.example HTTP/1.1", nullptr, "CONNECT", "h.example", 80, ""},
        {"GET /p HTTP/1.1", "h.example:81", "GET", "h.example", 81, "/p"},
        {"GET /p HTTP/1.1", nullptr, "GET", "", 80, "/p"},
        {"OPTIONS * HTTP/1.1", "h.example", "OPTIONS", "h.example", 80, "*"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        ASSERT_TRUE(parseHead(c.requestLine, c.hostField, request)) << c.requestLine;
        EXPECT_EQ(request.getCommand(), c.command) << c.requestLine;
        EXPECT_EQ(request.getHost(), c.host) << c.requestLine;
        EXPECT_EQ(request.getPort(), c.port) << c.requestLine;
        EXPECT_EQ(request.getPath(), c.path) << c.requestLine;
    }
}

// An IPv6 address stands in brackets in a target and in a Host field: the
// host to connect to is the address alone, the port follows the closing
// bracket, and the host as written keeps its brackets.
TEST(HttpRequestTest, SplitsTargetsWithIpv6Addresses) {
    struct {
        const char* requestLine;
        const char* hostField;
        const char* host;
        const char* writtenHost;
        int port;
        const char* path;
    } cases[] = {
        {"GET http://[2001:db8::1]:8080/x HTTP/1.1", nullptr, "2001:db8::1", "[2001:db8::1]", 8080,
         "/x"},
        {"GET http://[::1]/x?y HTTP/1.1", nullptr, "::1", "[::1]", 80, "/x?y"},
        {"GET http://[::1] HTTP/1.1", nullptr, "::1", "[::1]", 80, "/"},
        {"GET http://[::1]:81?q HTTP/1.1", nullptr, "::1", "[::1]", 81, "/?q"},
        {"GET http://[FE80::A:1]:8080/ HTTP/1.1", nullptr, "FE80::A:1", "[FE80::A:1]", 8080, "/"},
        {"GET http://[::ffff:127.0.0.1]:1998/ HTTP/1.1", nullptr, "::ffff:127.0.0.1",
         "[::ffff:127.0.0.1]", 1998, "/"},
        {"GET http://[::1]:/ HTTP/1.1", nullptr, "::1", "[::1]", 0, "/"}, // no port: no connect
        {"CONNECT [::1]:443 HTTP/1.1", nullptr, "::1", "[::1]", 443, ""},
        {"CONNECT [2001:db8::7] HTTP/1.1", nullptr, "2001:db8::7", "[2001:db8::7]", 80, ""},
        {"GET /p HTTP/1.1", "[::1]:8080", "::1", "[::1]", 8080, "/p"},
        {"GET /p HTTP/1.1", "[::1]", "::1", "[::1]", 80, "/p"},
        {"GET /p HTTP/1.1", "[::1] \t", "::1", "[::1]", 80, "/p"},
        {"GET /p HTTP/1.1", "h.example:81", "h.example", "h.example", 81, "/p"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        ASSERT_TRUE(parseHead(c.requestLine, c.hostField, request)) << c.requestLine;
        EXPECT_EQ(request.getHost(), c.host) << c.requestLine;
        EXPECT_EQ(request.getWrittenHost(), c.writtenHost) << c.requestLine;
        EXPECT_EQ(request.getPort(), c.port) << c.requestLine;
        EXPECT_EQ(request.getPath(), c.path) << c.requestLine;
    }
}

// A host that a peer could read as another one ends the connection
// unanswered, like any other malformed request: brackets around anything
// but an IPv6 address (a zone included), anything but a port behind them,
// a bracket elsewhere, or an IPv6 address without brackets, whose colons
// leave the port in doubt.
TEST(HttpRequestTest, RefusesMalformedHosts) {
    struct {
        const char* requestLine;
        const char* hostField;
    } cases[] = {
        {"GET http://[::1/x HTTP/1.1", nullptr},
        {"GET http://::1]:80/x HTTP/1.1", nullptr},
        {"GET http://[::1]x/ HTTP/1.1", nullptr},
        {"GET http://[::1]80/ HTTP/1.1", nullptr},
        {"GET http://[]/ HTTP/1.1", nullptr},
        {"GET http://[]:80/ HTTP/1.1", nullptr},
        {"GET http://[::1]]:80/ HTTP/1.1", nullptr},
        {"GET http://[[::1]]/ HTTP/1.1", nullptr},
        {"GET http://[:::1]/ HTTP/1.1", nullptr},
        {"GET http://[fe80::1%25eth0]:80/ HTTP/1.1", nullptr},
        {"GET http://[fe80::1%eth0]/ HTTP/1.1", nullptr},
        {"GET http://[127.0.0.1]/ HTTP/1.1", nullptr},
        {"GET http://[h.example]/ HTTP/1.1", nullptr},
        {"GET http://[v1.x]/ HTTP/1.1", nullptr},
        {"GET http://::1/ HTTP/1.1", nullptr},
        {"GET http://2001:db8::1:8080/ HTTP/1.1", nullptr},
        {"GET http://h.example:80:81/ HTTP/1.1", nullptr},
        {"GET http://h.example:80]/ HTTP/1.1", nullptr},
        {"GET http://h.ex[ample/ HTTP/1.1", nullptr},
        {"CONNECT [::1 HTTP/1.1", nullptr},
        {"CONNECT ::1]:443 HTTP/1.1", nullptr},
        {"CONNECT [::1]443 HTTP/1.1", nullptr},
        {"CONNECT ::1:443 HTTP/1.1", nullptr},
        {"GET /p HTTP/1.1", "[::1"},
        {"GET /p HTTP/1.1", "::1]:80"},
        {"GET /p HTTP/1.1", "[::1]x"},
        {"GET /p HTTP/1.1", "[]"},
        {"GET /p HTTP/1.1", "[::1]:80]"},
        {"GET /p HTTP/1.1", "[::1]:80:81"},
        {"GET /p HTTP/1.1", "::1"},
        {"GET /p HTTP/1.1", "127.0.0.1:80]"},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        EXPECT_FALSE(parseHead(c.requestLine, c.hostField, request))
            << c.requestLine << " Host: " << (c.hostField ? c.hostField : "");
    }
}

TEST(HttpRequestTest, NeverFallsBackToThePreviousTarget) {
    RequestWire connection("GET http://a.example:81/old HTTP/1.1\r\n\r\n"
                           "GET http://b.example HTTP/1.1\r\n\r\n");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    EXPECT_EQ(request.getHost(), "b.example");
    EXPECT_EQ(request.getPort(), 80);
    EXPECT_EQ(request.getPath(), "/");
}

TEST(HttpRequestTest, TakesLongWordsWhole) {
    std::string target = "http://h.example/download?sig=" + std::string(5000, 's');
    std::string method = "PROPPATCHX";
    RequestWire connection(method + " " + target + " HTTP/1.1\r\n\r\n");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    EXPECT_EQ(request.getCommand(), method);
    EXPECT_EQ(request.getPath(), target.substr(16));
    EXPECT_EQ(request.getVersion(), "HTTP/1.1");
}

TEST(HttpRequestTest, RewritesTheHeadForTheOrigin) {
    RequestWire connection("\r\n\r\nGET http://h.example:8080/a/b?c=d HTTP/1.1\r\n"
                           "Host: h.example:8080\r\n"
                           "Proxy-Connection: keep-alive\r\n"
                           "Accept: */*\r\n\r\n");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    EXPECT_FALSE(request.wouldClose());
    EXPECT_EQ(connection.forward(request), "GET /a/b?c=d HTTP/1.1\r\n"
                                           "Host: h.example:8080\r\n"
                                           "Accept: */*\r\n"
                                           "Connection: keep-alive\r\n" +
                                               ownVia() + "\r\n");
}

// What the origin is asked for is what the proxy connects to and keys: an
// absolute target's authority goes out as the one Host field, whatever the
// client sent (none, several, another host behind the same address); a path
// is joined to its one well-formed Host field, or refused.
TEST(HttpRequestTest, NamesAndKeysTheOriginItConnectsTo) {
    const struct {
        const char* requestLine;
        const char* fields;
        const char* sentHost; // null: refused
        const char* key;
    } cases[] = {
        {"GET http://a.test/X HTTP/1.1", "Host: b.test\r\n", "a.test", "http://a.test:80/X"},
        {"GET http://a.test/X HTTP/1.1", "", "a.test", "http://a.test:80/X"},
        {"GET http://a.test/X HTTP/1.1", "Host: b.test\r\nHost: a.test\r\n", "a.test",
         "http://a.test:80/X"},
        {"GET http://A.Test:80/X HTTP/1.1", "Host: a.test:8080\r\n", "a.test",
         "http://a.test:80/X"},
        {"GET http://a.test:8080/X HTTP/1.1", "Host: a.test\r\n", "a.test:8080",
         "http://a.test:8080/X"},
        {"GET http://[::1]:81/X HTTP/1.0", "Host: b.test\r\n", "[::1]:81", "http://[::1]:81/X"},
        {"GET /X HTTP/1.1", "Host: a.test\r\n", "a.test", "http://a.test:80/X"},
        {"GET /X HTTP/1.1", "Host: A.test:8080\r\n", "A.test:8080", "http://a.test:8080/X"},
        {"GET /X HTTP/1.1", "Host: a.test\r\nHost: b.test\r\n", nullptr, ""},
        {"GET /X HTTP/1.1", "Host: a.test\r\nHost: a.test\r\n", nullptr, ""},
        {"GET 80/X HTTP/1.1", "Host: a.test\r\n", nullptr, ""},
        {"GET a.test/X HTTP/1.1", "Host: a.test\r\n", nullptr, ""},
        {"GET https://a.test/X HTTP/1.1", "Host: a.test\r\n", nullptr, ""},
        {"GET /X HTTP/1.1", "Host: a.test:80]\r\n", nullptr, ""},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.requestLine) + " " + c.fields;
        RequestWire connection(std::string(c.requestLine) + "\r\n" + c.fields + "\r\n");
        HttpRequest request;
        bool parsed = request.parseRequest(connection.client.far.get());
        ASSERT_EQ(parsed, c.sentHost != nullptr) << label;
        if (!parsed) {
            EXPECT_FALSE(request.getRefusal().empty()) << label;
            continue;
        }
        std::string sent = connection.forward(request);
        std::vector<std::string> hosts;
        for (size_t at = sent.find("\r\nHost: "); at != std::string::npos;
             at = sent.find("\r\nHost: ", at + 2))
            hosts.push_back(sent.substr(at + 8, sent.find("\r\n", at + 2) - at - 8));
        EXPECT_EQ(hosts, std::vector<std::string>{c.sentHost}) << label;
        EXPECT_EQ(CachePolicy::makeKey(false, request.getWrittenHost(), request.getPort(),
                                       request.getPath()),
                  c.key)
            << label;
    }
}

// Inside a tunnel whose TLS the proxy completes, a request is for the
// tunnel's host when its one Host field names it, a port left out meaning
// HTTPS's; only HTTP/1.0 may leave the host out, and an absolute target is
// not the tunnel's.
TEST(HttpRequestTest, TellsARequestForTheTunnelsHost) {
    const struct {
        const char* head;
        bool forTunnel;
    } cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a.test\r\n", true},
        {"GET /x HTTP/1.1\r\nHost: A.TEST:443\r\n", true},
        {"GET /x HTTP/1.0\r\n", true},
        {"GET /x HTTP/1.1\r\n", false},
        {"GET /x HTTP/1.1\r\nHost: a.test:8443\r\n", false},
        {"GET /x HTTP/1.1\r\nHost: a.test:80\r\n", false},
        {"GET /x HTTP/1.1\r\nHost: b.test\r\n", false},
        {"GET /x HTTP/1.0\r\nHost: b.test\r\n", false},
        {"GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n", false},
    };
    for (const auto& c : cases) {
        RequestWire connection(std::string(c.head) + "\r\n");
        HttpRequest request;
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << c.head;
        EXPECT_EQ(request.isForOrigin("a.test", 443, 443), c.forTunnel) << c.head;
    }
}

// The option "close", in either field, in any letter case and among other
// options, closes the client connection, as HTTP/1.0 does unless either
// field asks to keep it alive; the origin is told "close" or "keep-alive"
// in one field.
TEST(HttpRequestTest, DecidesTheConnectionFromTheClosingOption) {
    struct {
        const char* fields;
        bool willClose;
        const char* sentFields;
    } cases[] = {
        {"Proxy-Connection: close\r\n", true, "Connection: close\r\n"},
        {"proxy-connection: Close\r\n", true, "Connection: close\r\n"},
        {"Proxy-Connection: keep-alive, CLOSE \r\n", true, "Connection: close\r\n"},
        {"Connection: close\r\n", true, "Connection: close\r\n"},
        {"Connection: Keep-Alive,\tClose\r\nAccept: */*\r\n", true,
         "Connection: close\r\nAccept: */*\r\n"},
        {"Connection: keep-alive\r\n", false, "Connection: keep-alive\r\n"},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", true, "Connection: close\r\n"},
        {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", true, "Connection: close\r\n"},
        {"Proxy-Connection: close\r\nProxy-Connection: x\r\n", true,
         "Proxy-Connection: x\r\nConnection: close\r\n"},
        {"Proxy-Connection: x\r\nProxy-Connection: close\r\n", true,
         "Proxy-Connection: close\r\nConnection: close\r\n"},
        {"Proxy-Connection: keep-alive\r\n", false, "Connection: keep-alive\r\n"},
        {"Connection: closed, x-close\r\n", false, "Connection: keep-alive\r\n"},
        {"", false, "Connection: keep-alive\r\n"},
    };
    for (const auto& c : cases) {
        RequestWire connection(std::string("GET /x HTTP/1.1\r\n") + c.fields + "\r\n");
        HttpRequest request;
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << c.fields;
        EXPECT_EQ(request.wouldClose(), c.willClose) << c.fields;
        EXPECT_EQ(connection.forward(request),
                  std::string("GET /x HTTP/1.1\r\n") + c.sentFields + ownVia() + "\r\n")
            << c.fields;
    }
    const struct {
        const char* fields;
        bool willClose;
    } old[] = {
        {"", true},
        {"Connection: keep-alive\r\n", false},
        {"Proxy-Connection: Keep-Alive\r\n", false},
        {"Proxy-Connection: keep-alive\r\nConnection: close\r\n", true},
    };
    for (const auto& c : old) {
        RequestWire connection(std::string("GET /x HTTP/1.0\r\n") + c.fields + "\r\n");
        HttpRequest request;
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << c.fields;
        EXPECT_EQ(request.wouldClose(), c.willClose) << "HTTP/1.0 " << c.fields;
    }
}

TEST(HttpRequestTest, RelaysBodiesOfAnyMethodWhole) {
    std::string body(20000, 'p');
    for (const char* method : {"POST", "PUT", "PATCH"}) {
        RequestWire connection(std::string(method) +
                               " /u HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + body +
                               "GET /next HTTP/1.1\r\n\r\n");
        HttpRequest request;
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << method;
        EXPECT_TRUE(request.hasBody());
        bool sent = false;
        std::string wire = connection.forward(request, &sent);
        EXPECT_TRUE(sent) << method;
        EXPECT_EQ(wire, std::string(method) +
                            " /u HTTP/1.1\r\nContent-Length: 20000\r\nConnection: keep-alive\r\n" +
                            ownVia() + "\r\n" + body)
            << method;
        // The body's bytes never become the next request.
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << method;
        EXPECT_EQ(request.getPath(), "/next") << method;
    }
}

TEST(HttpRequestTest, RelaysChunkedBodiesWithTheirFraming) {
    std::string chunked = "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n";
    RequestWire connection("POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Length: 999\r\n\r\n" +
                           chunked + "GET /next HTTP/1.1\r\n\r\n");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    bool sent = false;
    EXPECT_EQ(connection.forward(request, &sent),
              "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n" +
                  ownVia() + "\r\n" + chunked);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    EXPECT_EQ(request.getPath(), "/next");
}

// The last transfer coding decides, read from the comma-separated tokens of
// every Transfer-Encoding field, without regard to letter case or blanks.
TEST(HttpRequestTest, ReadsTransferCodingsAsTokens) {
    struct {
        const char* fields;
        bool chunked;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: Chunked\r\n", true},
        {"Transfer-Encoding: gzip ,\tCHUNKED \r\n", true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: chunked, gzip\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", false},
        {"Transfer-Encoding: gzip chunked\r\n", false}, // one coding of another name
        {"Transfer-Encoding: chunked,\r\n", false},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding:\r\n", false},
        {"Transfer-Encoding: xchunked\r\n", false},
    };
    for (const auto& c : cases) {
        RequestWire connection(std::string("POST /u HTTP/1.1\r\n") + c.fields + "\r\n");
        HttpRequest request;
        // A body whose last coding is not chunked has no end the proxy knows.
        ASSERT_EQ(request.parseRequest(connection.client.far.get()), c.chunked) << c.fields;
        if (c.chunked) {
            EXPECT_TRUE(request.hasBody()) << c.fields;
        }
    }
}

TEST(HttpRequestTest, ReportsABodyCutShort) {
    RequestWire connection("POST /u HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    connection.client.near->shutdown();
    bool sent = true;
    connection.forward(request, &sent);
    EXPECT_FALSE(sent);
}

TEST(HttpRequestTest, RefusesHeadsWhoseBodyEndIsUnknown) {
    const char* fields[] = {
        "Content-Length: abc\r\n",
        "Content-Length: -1\r\n",
        "Content-Length: 3\r\nContent-Length: 4\r\n",
        "Transfer-Encoding: gzip\r\n",
    };
    for (const char* field : fields) {
        RequestWire connection(std::string("POST /u HTTP/1.1\r\n") + field + "\r\n");
        HttpRequest request;
        EXPECT_FALSE(request.parseRequest(connection.client.far.get())) << field;
    }
}

// Whatever an origin could read otherwise than the proxy ends the connection
// unanswered: a request line that is not a method, a target and a version,
// and a line of the head that is not a token, a colon and a value. A lenient
// origin reads " Content-Length: 0" or "Transfer-Encoding\v: chunked" as
// framing that the proxy never saw, and a request hidden in the body as the
// next one; a request line without a version gets an answer without a head.
TEST(HttpRequestTest, RefusesHeadsAnOriginCouldReadOtherwise) {
    const struct {
        const char* head;
        bool accepted;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: h\r\n", true},
        {"GET /a HTTP/1.0\r\n", true},
        {"GET  /a \tHTTP/1.1 \r\n", true},
        {"OPTIONS * HTTP/1.1\r\n", true},
        {"M-SEARCH * HTTP/1.1\r\n", false},
        {"GET /a HTTP/1.1\r\nx!#$%&'*+-.^_`|~09: v\r\n", true},
        // Request lines.
        {"GET /a\r\n", false},
        {"GET http://h.example/a\r\nHost: h\r\n", false},
        {"GET\r\n", false},
        {"GET /a HTTP/1.1 x\r\n", false},
        {"GET /a b HTTP/1.1\r\n", false},
        {"GET /a http/1.1\r\n", false},
        {"GET /a HTTP/1\r\n", false},
        {"GET /a HTTP/1.1x\r\n", false},
        {"GET /a HTTP/10.1\r\n", false},
        {"G(T /a HTTP/1.1\r\n", false},
        {"GET/a HTTP/1.1\r\n", false},
        {"/a HTTP/1.1\r\n", false},
        // Field lines.
        {"POST /u HTTP/1.1\r\nHost: h\r\n Transfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n",
         false},
        {"POST /u HTTP/1.1\r\nHost: h\r\n\tContent-Length: 0\r\nContent-Length: 5\r\n", false},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding: gzip,\r\n chunked\r\n", false},
        {"POST /u HTTP/1.1\r\n Content-Length: 0\r\nHost: h\r\nContent-Length: 5\r\n", false},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding\v: chunked\r\nContent-Length: 5\r\n", false},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding\f: chunked\r\nContent-Length: 5\r\n", false},
        {"POST /u HTTP/1.1\r\nContent-Length : 5\r\n", false},
        {"POST /u HTTP/1.1\r\ncontent-length\t: 5\r\n", false},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding  : chunked\r\n", false},
        {"GET /u HTTP/1.1\r\nAccept : */*\r\n", false},
        {"GET /u HTTP/1.1\r\n: empty name\r\n", false},
        {"GET /u HTTP/1.1\r\nHost: h\r\nno colon\r\n", false},
        {"GET /u HTTP/1.1\r\nX\x01Y: z\r\n", false},
    };
    for (const auto& c : cases) {
        RequestWire connection(std::string(c.head) + "\r\n");
        HttpRequest request;
        EXPECT_EQ(request.parseRequest(connection.client.far.get()), c.accepted) << c.head;
    }
}

// The client's credentials for the proxy never reach an origin, in any letter
// case and however often given; the origin's own credentials go on.
TEST(HttpRequestTest, KeepsProxyCredentialsFromTheOrigin) {
    RequestWire connection("GET http://h.example/a HTTP/1.1\r\n"
                           "Host: h.example\r\n"
                           "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
                           "Authorization: Bearer t\r\n"
                           "proxy-authorization: Basic Ym9iOnNlY3JldA==\r\n"
                           "PROXY-AUTHORIZATION: x\r\n\r\n");
    HttpRequest request;
    ASSERT_TRUE(request.parseRequest(connection.client.far.get()));
    EXPECT_EQ(connection.forward(request), "GET /a HTTP/1.1\r\n"
                                           "Host: h.example\r\n"
                                           "Authorization: Bearer t\r\n"
                                           "Connection: keep-alive\r\n" +
                                               ownVia() + "\r\n");
}

// Every request carries this proxy's Via entry behind the client's own ones,
// in one field; one that carries it already has come round through this very
// process. Another instance's entry is only passed on.
TEST(HttpRequestTest, AddsItsViaEntryAndTellsItsOwn) {
    const std::string own = HttpRequest::getViaName();
    ASSERT_EQ(own.size(), 22u);
    EXPECT_EQ(own.compare(0, 6, "shoal-"), 0) << own;
    EXPECT_EQ(own.find_first_not_of("0123456789abcdef", 6), std::string::npos) << own;
    // An instance whose name differs from this one's in its last digit.
    const std::string other = own.substr(0, 21) + (own[21] == '0' ? "1" : "0");
    const struct {
        std::string requestLine;
        std::string fields;
        std::string via;
        bool looping;
    } cases[] = {
        {"GET /x HTTP/1.1", "", "1.1 " + own, false},
        {"GET /x HTTP/1.0", "", "1.0 " + own, false},
        {"GET /x HTTP/1.1", "Via: 1.0 fred, 1.1 p.example (Apache/1.1)\r\n",
         "1.0 fred, 1.1 p.example (Apache/1.1), 1.1 " + own, false},
        {"GET /x HTTP/1.1", "Via: 1.0 a\r\nAccept: */*\r\nvia: HTTP/1.1 b\r\n",
         "1.0 a, HTTP/1.1 b, 1.1 " + own, false},
        {"GET /x HTTP/1.1", "Via: 1.1 " + other + "\r\n", "1.1 " + other + ", 1.1 " + own, false},
        {"GET /x HTTP/1.1", "Via: 1.1 " + own + "\r\n", "1.1 " + own + ", 1.1 " + own, true},
        {"GET /x HTTP/1.1", "Via: 1.0 a\r\nVIA: 1.0 b,1.1 " + own + " (shoal)\r\n",
         "1.0 a, 1.0 b,1.1 " + own + " (shoal), 1.1 " + own, true},
        {"CONNECT h.example:443 HTTP/1.1", "Via: HTTP/1.1 " + own + "\r\n",
         "HTTP/1.1 " + own + ", 1.1 " + own, true},
        // The name as a comment, or as a protocol, is not this proxy's entry.
        {"GET /x HTTP/1.1", "Via: 1.1 a (" + own + ")\r\n", "1.1 a (" + own + "), 1.1 " + own,
         false},
        {"GET /x HTTP/1.1", "Via: " + own + " a\r\n", own + " a, 1.1 " + own, false},
    };
    for (const auto& c : cases) {
        RequestWire connection(c.requestLine + "\r\nHost: h.example\r\n" + c.fields + "\r\n");
        HttpRequest request;
        ASSERT_TRUE(request.parseRequest(connection.client.far.get())) << c.fields;
        EXPECT_EQ(request.getMessage().getHeaderValues("via"), std::vector<std::string>{c.via})
            << c.fields;
        EXPECT_EQ(request.isLooping(), c.looping) << c.fields;
    }
}

// A client that closes before the empty line behind its fields has not made a
// request: nothing of it may reach an origin.
TEST(HttpRequestTest, FailsWithoutAWholeHead) {
    for (const char* wire :
         {"", "\r\n\r\n", "GET http://h.example/ HT", "GET http://h.example/ HTTP/1.1\r\n",
          "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n",
          "POST http://h.example/ HTTP/1.1\r\nContent-Length: 5\r\nAcc"}) {
        RequestWire connection(wire);
        connection.client.near->shutdown();
        HttpRequest request;
        EXPECT_FALSE(request.parseRequest(connection.client.far.get())) << wire;
    }
}

} // namespace
