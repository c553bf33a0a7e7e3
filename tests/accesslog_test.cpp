// The access log: the line of one exchange as it is formatted, and the lines
// an in-process proxy writes into a temporary log directory for each body
// kind and each way an exchange ends, from scripted origins and clients on
// loopback.
#include "log/accesslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel/acceleratedtransfer.h"
#include "log/config.h"
#include "log/filelog.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using test::OriginConnection;
using test::ScriptedOrigin;
using Kind = AccessRecord::BodyKind;
using Outcome = AccessRecord::Outcome;

std::string repeat(const std::string& __text, size_t __times) {
    std::string out;
    for (size_t i = 0; i < __times; ++i)
        out += __text;
    return out;
}

struct FormatCase {
    const char* name;
    AccessRecord record;
    std::string line;
};

// __record as the download cache __use made it.
AccessRecord servedBy(AccessRecord __record, AccessRecord::CacheUse __use) {
    __record.cacheUse = __use;
    return __record;
}

TEST(AccessLogFormatTest, FormatsEveryFieldAndKeepsClientBytesFromBreakingTheLine) {
    const size_t capped = AccessLog::maxTargetLength - 3;
    const std::string prefix = "http://h:80/";
    const FormatCase cases[] = {
        {"every field",
         {"127.0.0.1:51234", "GET", "example.org", 80, "/big.iso", "200", 73400320, 9321,
          Kind::accelerated, Outcome::ok},
         " 127.0.0.1:51234 GET http://example.org:80/big.iso 200 73400320 9321 accelerated ok"},
        {"query kept; a \"%\" the client sent is escaped itself, so that it reads back",
         {"10.0.0.7:1", "POST", "h", 8080, "/a/b?x=1&y=%20", "201", 2, 3, Kind::chunked,
          Outcome::ok},
         " 10.0.0.7:1 POST http://h:8080/a/b?x=1&y=%2520 201 2 3 chunked ok"},
        {"tunnel target is host:port",
         {"127.0.0.1:2", "CONNECT", "example.org", 443, "", "200", 5120, 40, Kind::tunnel,
          Outcome::clientGone},
         " 127.0.0.1:2 CONNECT example.org:443 200 5120 40 tunnel client-gone"},
        {"inside an intercepted tunnel: https, without the port",
         {"127.0.0.1:6", "GET", "example.org", 443, "/big.iso?v=2", "200", 7, 8, Kind::accelerated,
          Outcome::ok, true},
         " 127.0.0.1:6 GET https://example.org/big.iso?v=2 200 7 8 accelerated ok"},
        {"a client that refused the proxy's certificate",
         {"127.0.0.1:7", "CONNECT", "example.org", 443, "", "200", 0, 9, Kind::tunnel,
          Outcome::clientRefusedCertificate},
         " 127.0.0.1:7 CONNECT example.org:443 200 0 9 tunnel client-refused-certificate"},
        {"a listed host whose certificate did not verify, tunnelled",
         {"127.0.0.1:8", "CONNECT", "example.org", 443, "", "200", 9, 10, Kind::tunnel,
          Outcome::originUnverified},
         " 127.0.0.1:8 CONNECT example.org:443 200 9 10 tunnel origin-unverified"},
        {"an answer the proxy's stop cut short",
         {"127.0.0.1:8", "GET", "example.org", 80, "/big.iso", "200", 1024, 10, Kind::accelerated,
          Outcome::drainCut},
         " 127.0.0.1:8 GET http://example.org:80/big.iso 200 1024 10 accelerated drain-cut"},
        {"refused client: empty fields",
         {"10.1.2.3:40000", "", "", 0, "", "", 0, 0, Kind::none, Outcome::refused},
         " 10.1.2.3:40000 - - - 0 0 none refused"},
        {"no status relayed",
         {"127.0.0.1:3", "GET", "h", 81, "/", "", 0, 12, Kind::none, Outcome::originFailed},
         " 127.0.0.1:3 GET http://h:81/ - 0 12 none origin-failed"},
        {"cut",
         {"127.0.0.1:4", "GET", "h", 80, "/", "200", 3, 1, Kind::plain, Outcome::cut},
         " 127.0.0.1:4 GET http://h:80/ 200 3 1 plain cut"},
        {"a path that forges a second line",
         {"127.0.0.1:5", "GET", "h", 80,
          "/x\r\n[14:00:00] 1.2.3.4:1 GET http://e/ 200 1 1 plain ok", "200", 1, 1, Kind::plain,
          Outcome::ok},
         " 127.0.0.1:5 GET "
         "http://h:80/x%0D%0A[14:00:00]%201.2.3.4:1%20GET%20http://e/%20200%201%201%20plain%20ok "
         "200 1 1 plain ok"},
        {"blanks, control and non-ASCII bytes in a host",
         {"127.0.0.1:6", "GET", "a b\tc\x01\x7f\xc2\x85", 80, "/", "200", 1, 1, Kind::plain,
          Outcome::ok},
         " 127.0.0.1:6 GET http://a%20b%09c%01%7F%C2%85:80/ 200 1 1 plain ok"},
        {"a method of \"-\" does not read as empty",
         {"127.0.0.1:7", "-", "h", 80, "/", "200", 0, 1, Kind::none, Outcome::ok},
         " 127.0.0.1:7 %2D http://h:80/ 200 0 1 none ok"},
        {"long method capped",
         {"127.0.0.1:8", std::string(100, 'M'), "h", 80, "/", "", 0, 1, Kind::none,
          Outcome::originFailed},
         " 127.0.0.1:8 " + std::string(AccessLog::maxMethodLength - 3, 'M') +
             "... http://h:80/ - 0 1 none origin-failed"},
        {"long target capped",
         {"127.0.0.1:9", "GET", "h", 80, "/" + std::string(5000, 'a'), "200", 1, 1, Kind::plain,
          Outcome::ok},
         " 127.0.0.1:9 GET " + prefix + std::string(capped - prefix.size(), 'a') +
             "... 200 1 1 plain ok"},
        {"the cap splits no escape",
         {"127.0.0.1:10", "GET", "h", 80, "/" + std::string(2000, '\n'), "200", 1, 1, Kind::plain,
          Outcome::ok},
         " 127.0.0.1:10 GET " + prefix + repeat("%0A", (capped - prefix.size()) / 3) +
             "... 200 1 1 plain ok"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(AccessLog::formatLine(c.record), c.line) << c.name;
}

// An answer from the cache's store names how it was served where the body
// kind goes, with the status relayed; a miss is relayed as any other.
TEST(AccessLogFormatTest, NamesAnAnswerFromTheCacheInPlaceOfItsKind) {
    using Use = AccessRecord::CacheUse;
    const AccessRecord whole = {"127.0.0.1:1", "GET", "h", 80,          "/f.iso",
                                "200",         9,     2,   Kind::plain, Outcome::ok};
    AccessRecord part = whole;
    part.status = "206";
    AccessRecord left = whole;
    left.outcome = Outcome::clientGone;
    AccessRecord accelerated = whole;
    accelerated.kind = Kind::accelerated;
    const FormatCase cases[] = {
        {"hit", servedBy(whole, Use::hit),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 HIT_OK/200 ok"},
        {"hit of a range", servedBy(part, Use::hit),
         " 127.0.0.1:1 GET http://h:80/f.iso 206 9 2 HIT_OK/206 ok"},
        {"joined", servedBy(whole, Use::joined),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 JOINED_OK/200 ok"},
        {"revalidated", servedBy(whole, Use::revalidated),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 REVALIDATED_OK/200 ok"},
        {"a hit the client left", servedBy(left, Use::hit),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 HIT_CLIENT_GONE/200 client-gone"},
        {"a miss keeps its kind", servedBy(accelerated, Use::miss),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 accelerated ok"},
        {"no cache", servedBy(whole, Use::none),
         " 127.0.0.1:1 GET http://h:80/f.iso 200 9 2 plain ok"},
    };
    for (const FormatCase& c : cases)
        EXPECT_EQ(AccessLog::formatLine(c.record), c.line) << c.name;
}

// The "ADDRESS:PORT" of the local end of __fd: how the proxy names that client.
std::string clientName(int __fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(__fd, reinterpret_cast<sockaddr*>(&address), &length);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

std::vector<std::string> split(const std::string& __text, const std::string& __separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = __text.find(__separator, start)) != std::string::npos;
         start = end + __separator.size())
        parts.push_back(__text.substr(start, end - start));
    parts.push_back(__text.substr(start));
    return parts;
}

// The fields of a log line behind its "[HH:MM:SS] "; none when the line has
// another form.
std::vector<std::string> fieldsOf(const std::string& __line) {
    if (__line.size() < 11 || __line[0] != '[' || __line[9] != ']' || __line[10] != ' ')
        return {};
    std::vector<std::string> fields = split(__line.substr(11), " ");
    if (fields.size() != 8 || fields[5].empty() ||
        fields[5].find_first_not_of("0123456789") != std::string::npos)
        return {};
    return fields;
}

// The fields of __line joined again, with "*" for the duration, which no test
// can know: what a test compares. A line of another form comes back marked.
std::string masked(const std::string& __line) {
    std::vector<std::string> fields = fieldsOf(__line);
    if (fields.empty())
        return "malformed: " + __line;
    fields[5] = "*";
    std::string text = fields[0];
    for (size_t i = 1; i < fields.size(); ++i)
        text += " " + fields[i];
    return text;
}

std::string get(const std::string& __url) {
    return "GET " + __url + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string url(int __port, const std::string& __path) {
    return "http://127.0.0.1:" + std::to_string(__port) + __path;
}

// Ends the connection of __fd with a reset: connecting to no address
// dissolves it. The descriptor stays open for its owner.
void resetConnection(int __fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(__fd, &none, sizeof none);
}

// An origin that answers every request with __length bytes, in pieces, as
// long as the proxy takes them: a media body with a validator, also by
// "Range: bytes=N-", when __media (its GETs are accelerated), plain text
// otherwise.
ScriptedOrigin::Handler servesBody(size_t __length, bool __media) {
    return [__length, __media](OriginConnection& __conn, int) {
        const std::string piece(65536, 'x');
        for (std::string head; !(head = __conn.readHead()).empty();) {
            size_t start = test::rangeStart(head);
            std::string answer = start == 0 ? "HTTP/1.1 200 OK\r\n"
                                            : "HTTP/1.1 206 Partial Content\r\nContent-Range: "
                                              "bytes " +
                                                  std::to_string(start) + "-" +
                                                  std::to_string(__length - 1) + "/" +
                                                  std::to_string(__length) + "\r\n";
            answer += __media ? "Content-Type: application/octet-stream\r\nETag: \"p\"\r\n"
                              : "Content-Type: text/plain\r\n";
            answer += "Content-Length: " + std::to_string(__length - start) + "\r\n\r\n";
            if (!__conn.send(answer))
                return;
            for (size_t at = start; at < __length; at += piece.size())
                if (!__conn.send(piece.substr(0, std::min(piece.size(), __length - at))))
                    return;
        }
    };
}

// Each test has a fresh log in a temporary directory (no console copy) and a
// proxy started after the configuration, as at a start of the program.
class AccessLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/shoal-accesslog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tempDir = pattern;
        logDir = tempDir + "/log";
        Config::clearForTest();
        FileLog::resetForTest();
        std::string conf = tempDir + "/shoal.conf";
        std::ofstream(conf) << "LogDirectory = \"" << logDir << "\"\nLogToTerminal = False\n";
        Config::parse(conf);
        proxy = std::make_unique<test::InProcessProxy>();
    }

    void TearDown() override {
        for (int fd : clients)
            close(fd);
        // Every connection is joined here: no line can come after the reset.
        proxy.reset();
        FileLog::resetForTest();
        Config::clearForTest();
        fs::remove_all(tempDir);
    }

    int connectClient(int __port = 0) {
        int fd = test::connectTo(__port ? __port : proxy->port());
        clients.push_back(fd);
        return fd;
    }

    // Every line of the log so far, in order, without line ends.
    std::vector<std::string> readLines() {
        std::vector<std::string> files;
        if (fs::exists(logDir))
            for (const auto& entry : fs::directory_iterator(logDir))
                files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        std::vector<std::string> lines;
        for (const std::string& file : files) {
            std::stringstream text;
            text << std::ifstream(file, std::ios::binary).rdbuf();
            std::vector<std::string> parts = split(text.str(), "\r\n");
            lines.insert(lines.end(), parts.begin(), parts.end() - 1);
        }
        return lines;
    }

    // The lines once there are __count of them, or after 5 s.
    std::vector<std::string> waitForLines(size_t __count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::string> lines = readLines();
        while (lines.size() < __count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lines = readLines();
        }
        return lines;
    }

    // Line __index once it is written, masked; "" when it never came.
    std::string lineAt(size_t __index) {
        std::vector<std::string> lines = waitForLines(__index + 1);
        return lines.size() > __index ? masked(lines[__index]) : std::string();
    }

    // Every line, once the proxy has stopped and joined every connection.
    std::vector<std::string> finalLines() {
        proxy.reset();
        return readLines();
    }

    std::string tempDir;
    std::string logDir;
    std::unique_ptr<test::InProcessProxy> proxy;
    std::vector<int> clients;
};

// Reads one response from __fd: its head, and __body bytes behind it.
std::string readResponse(int __fd, size_t __body) {
    std::string head = test::readUntil(__fd, "\r\n\r\n");
    return head + test::readExactly(__fd, __body);
}

// Reads one answer from __fd by its Content-Length (an error answer of the
// proxy's own), and returns its status and the length of the body the
// client received, as a line has them: "502 473"; "- 0" for no answer.
std::string readLoggedAnswer(int __fd) {
    std::string head = test::readUntil(__fd, "\r\n\r\n");
    if (head.size() < 12)
        return "- 0";
    size_t field = head.find("\r\nContent-Length: ");
    size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 18));
    std::string body = test::readExactly(__fd, length);
    return head.substr(9, 3) + " " + std::to_string(body.size());
}

TEST_F(AccessLogTest, WritesOneLinePerExchangeOfAKeptAliveConnection) {
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        for (std::string head; !(head = __conn.readHead()).empty();) {
            if (head.compare(0, 4, "HEAD") == 0) {
                __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
            } else if (head.find("/slow") != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
            } else {
                __conn.send("HTTP/1.1 304 Not Modified\r\n\r\n");
            }
        }
    });
    int client = connectClient();
    std::string name = clientName(client);
    std::string base = url(origin.port(), "");

    test::sendAll(client, get(base + "/slow?q=1"));
    EXPECT_EQ(readResponse(client, 5).size(), 43u);
    test::sendAll(client, "HEAD " + base + "/head HTTP/1.1\r\nHost: x\r\n\r\n");
    readResponse(client, 0);
    // Bytes a terminal or a log reader acts on, in the path itself: not
    // passed on, but named in the line of the refusal.
    test::sendAll(client, get(base + "/a\x1b[2J\x01\x7f\xc2\x85"));
    const std::string refusal = readLoggedAnswer(client);
    EXPECT_EQ(refusal.substr(0, 4), "400 ");

    EXPECT_EQ(lineAt(0), name + " GET " + base + "/slow?q=1 200 5 * plain ok");
    EXPECT_EQ(lineAt(1), name + " HEAD " + base + "/head 200 0 * none ok");
    EXPECT_EQ(lineAt(2),
              name + " GET " + base + "/a%1B[2J%01%7F%C2%85 " + refusal + " * none refused");
    std::vector<std::string> lines = finalLines();
    ASSERT_EQ(lines.size(), 3u);
    // The exchange's time includes the origin's wait.
    EXPECT_GE(std::stoul(fieldsOf(lines[0])[5]), 300u) << lines[0];
}

struct RelayCase {
    const char* name;
    std::string response; // sent by the origin, which then closes
    std::string logged;   // the end of the line: status, bytes, duration, kind, outcome
};

TEST_F(AccessLogTest, TellsTheBodyKindAndWhetherTheAnswerArrivedWhole) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const RelayCase cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "200 5 * plain ok"},
        {"until the origin closes", "HTTP/1.1 200 OK\r\n\r\nabcdef", "200 6 * plain ok"},
        {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "200 11 * chunked ok"},
        {"no body by rule", "HTTP/1.1 304 Not Modified\r\n\r\n", "304 0 * none ok"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "200 3 * plain cut"},
        {"chunk framing broken", chunked + "5\r\nhello\r\nzz\r\n", "200 5 * chunked cut"},
        // Answered by the proxy: its status, and the bytes of its page the
        // client read.
        {"closed before the head", "", "502 * none origin-failed"},
        {"no valid status line", "HTTP/1.1 OK\r\n\r\n", "502 * none origin-failed"},
    };
    size_t index = 0;
    for (const RelayCase& c : cases) {
        ScriptedOrigin origin([&c](OriginConnection& __conn, int) {
            __conn.readHead();
            __conn.send(c.response);
        });
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/r")));
        std::string logged = c.logged;
        if (logged.compare(0, 4, "502 ") == 0) {
            const std::string answer = readLoggedAnswer(client);
            EXPECT_EQ(answer.substr(0, 4), "502 ") << c.name;
            logged.replace(0, 3, answer);
        }
        EXPECT_EQ(lineAt(index++),
                  clientName(client) + " GET " + url(origin.port(), "/r") + " " + logged)
            << c.name;
    }
    EXPECT_EQ(finalLines().size(), index);
}

TEST_F(AccessLogTest, CountsTheBodyOfAnAcceleratedTransfer) {
    const size_t length = BlockChain::minBlockSize + 1024 * 1024;
    ScriptedOrigin origin(servesBody(length, true));
    int client = connectClient();
    test::sendAll(client, get(url(origin.port(), "/big.iso")));
    std::string head = test::readUntil(client, "\r\n\r\n");
    EXPECT_EQ(test::readExactly(client, length, 20000).size(), length) << head;
    EXPECT_EQ(lineAt(0), clientName(client) + " GET " + url(origin.port(), "/big.iso") + " 200 " +
                             std::to_string(length) + " * accelerated ok");
    // The range workers' requests are no exchanges of a client.
    EXPECT_EQ(finalLines().size(), 1u);
}

// How a tunnel ends once its bytes have gone both ways.
enum class TunnelEnd { inOrder, originResets, clientResets, leftIdle };

struct TunnelCase {
    const char* name;
    TunnelEnd end;
    std::string outcome;
};

TEST_F(AccessLogTest, WritesATunnelWhenItEndsAndTellsWhichSideEndedIt) {
    const TunnelCase cases[] = {
        {"both sides end in order", TunnelEnd::inOrder, "ok"},
        {"the origin resets", TunnelEnd::originResets, "cut"},
        {"the client resets", TunnelEnd::clientResets, "client-gone"},
        // The proxy takes the tunnel back from a client that left it idle.
        {"both sides stay idle", TunnelEnd::leftIdle, "client-gone"},
    };
    const int savedIdle = HttpConnection::tunnelIdleMs.load();
    size_t index = 0;
    for (const TunnelCase& c : cases) {
        HttpConnection::tunnelIdleMs = c.end == TunnelEnd::leftIdle ? 300 : savedIdle;
        // The origin answers "ping" with "pong!", reads "bye", then ends its way.
        ScriptedOrigin origin([&c](OriginConnection& __conn, int) {
            if (__conn.readBytes(4) != "ping" || !__conn.send("pong!"))
                return;
            __conn.readBytes(3);
            if (c.end == TunnelEnd::originResets)
                resetConnection(__conn.handle());
            else if (c.end == TunnelEnd::clientResets || c.end == TunnelEnd::leftIdle)
                __conn.holdSilently();
        });
        int client = connectClient();
        std::string target = "127.0.0.1:" + std::to_string(origin.port());
        test::sendAll(client, "CONNECT " + target + " HTTP/1.1\r\n\r\n");
        test::readUntil(client, "\r\n\r\n");
        test::sendAll(client, "ping");
        EXPECT_EQ(test::readExactly(client, 5), "pong!") << c.name;
        test::sendAll(client, "bye");
        if (c.end == TunnelEnd::clientResets) {
            resetConnection(client);
        } else {
            EXPECT_EQ(test::waitClosed(client), test::PeerEnd::closed) << c.name;
            shutdown(client, SHUT_WR);
        }
        EXPECT_EQ(lineAt(index++),
                  clientName(client) + " CONNECT " + target + " 200 5 * tunnel " + c.outcome)
            << c.name;
    }
    HttpConnection::tunnelIdleMs = savedIdle;
    EXPECT_EQ(finalLines().size(), index);
}

// How a request body stops on its way to the origin, and which side the
// line puts it on.
struct RequestBodyCase {
    const char* name;
    std::string fields; // behind the request line
    std::string body;   // sent by the client, which then ends its sending
    bool originResets;  // the origin resets the connection once it has the head
    std::string outcome;
};

TEST_F(AccessLogTest, TellsWhichSideStoppedARequestBody) {
    const std::string large = test::randomBytes(8 << 20, 41);
    const RequestBodyCase cases[] = {
        {"the client stops inside a length", "Content-Length: 100000\r\n", std::string(1000, 'b'),
         false, "client-gone"},
        {"the client stops inside a chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhel", false,
         "client-gone"},
        {"the origin takes no body", "Content-Length: " + std::to_string(large.size()) + "\r\n",
         large, true, "origin-failed"},
    };
    size_t index = 0;
    for (const RequestBodyCase& c : cases) {
        ScriptedOrigin origin([&c](OriginConnection& __conn, int) {
            __conn.readHead();
            if (c.originResets)
                resetConnection(__conn.handle());
            else
                __conn.holdSilently();
        });
        int client = connectClient();
        std::string target = url(origin.port(), "/upload");
        // The body goes from a thread of its own: a send the proxy no longer
        // reads ends with the connection.
        std::thread sender([&] {
            test::sendAll(client, "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + c.fields +
                                      "\r\n" + c.body);
            shutdown(client, SHUT_WR);
        });
        // The origin's failure is answered "502" before the body is whole.
        const std::string answer = readLoggedAnswer(client);
        EXPECT_EQ(answer.substr(0, 1), c.outcome == "origin-failed" ? "5" : "-") << c.name;
        EXPECT_EQ(lineAt(index++),
                  clientName(client) + " POST " + target + " " + answer + " * none " + c.outcome)
            << c.name;
        test::readAll(client);
        shutdown(client, SHUT_RDWR);
        sender.join();
    }
    EXPECT_EQ(finalLines().size(), index);
}

struct UnansweredCase {
    const char* name;
    std::string request;
    std::string logged; // the line behind the client's name; "%A": the answer's status and bytes
    bool halfClose;     // the client ends its sending behind the request
};

// An exchange that fails before its answer: the line has the status of the
// proxy's own answer and the bytes of its page the client read, and the
// outcome; a client that left inside its head has neither.
TEST_F(AccessLogTest, SaysWhyAnExchangeFailedBeforeItsAnswer) {
    const int nobody = test::freePort();
    const std::string unreachable = "127.0.0.1:" + std::to_string(nobody);
    std::string fields;
    for (int i = 0; i < 201; ++i)
        fields += "F" + std::to_string(i) + ": v\r\n";
    const UnansweredCase cases[] = {
        {"origin not reachable", get(url(nobody, "/")),
         "GET " + url(nobody, "/") + " %A * none origin-failed", false},
        {"tunnel origin not reachable", "CONNECT " + unreachable + " HTTP/1.1\r\n\r\n",
         "CONNECT " + unreachable + " %A * none origin-failed", false},
        {"head over the limits", "GET " + url(nobody, "/") + " HTTP/1.1\r\n" + fields + "\r\n",
         "- - %A * none refused", false},
        {"head cut short by the client", "GET " + url(nobody, "/") + " HTTP/1.1\r\nHost: x\r\n",
         "- - - 0 * none client-gone", true},
    };
    size_t index = 0;
    for (const UnansweredCase& c : cases) {
        int client = connectClient();
        test::sendAll(client, c.request);
        if (c.halfClose)
            shutdown(client, SHUT_WR);
        std::string logged = c.logged;
        size_t answered = logged.find("%A");
        if (answered != std::string::npos)
            logged.replace(answered, 2, readLoggedAnswer(client));
        else
            EXPECT_EQ(test::readAll(client), (test::Received{"", test::PeerEnd::closed})) << c.name;
        EXPECT_EQ(lineAt(index++), clientName(client) + " " + logged) << c.name;
    }
    EXPECT_EQ(finalLines().size(), index);
}

struct HangUpCase {
    const char* name;
    bool media;
    std::string kind;
};

// Requests for the proxy's own pages have no line: a status page asks
// every second, a load balancer every few.
TEST_F(AccessLogTest, WritesNoLineForTheProxysOwnPages) {
    const int nobody = test::freePort();
    int client = connectClient();
    test::sendAll(client, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(proxy->port()) + "\r\n\r\n");
    EXPECT_EQ(readResponse(client, 3).substr(0, 15), "HTTP/1.1 200 OK");
    test::sendAll(client, get(url(nobody, "/")));
    const std::string answer = readLoggedAnswer(client);
    EXPECT_EQ(answer.substr(0, 4), "502 ");
    EXPECT_EQ(lineAt(0), clientName(client) + " GET " + url(nobody, "/") + " " + answer +
                             " * none origin-failed");
    EXPECT_EQ(finalLines().size(), 1u);
}

TEST_F(AccessLogTest, AClientThatHangsUpInsideTheBodyHasGone) {
    const size_t length = 64 * 1024 * 1024;
    const size_t taken = 100000;
    const HangUpCase cases[] = {
        {"plain", false, "plain"},
        {"accelerated", true, "accelerated"},
    };
    size_t index = 0;
    for (const HangUpCase& c : cases) {
        ScriptedOrigin origin(servesBody(length, c.media));
        int client = connectClient();
        test::sendAll(client, get(url(origin.port(), "/huge")));
        test::readUntil(client, "\r\n\r\n");
        EXPECT_EQ(test::readExactly(client, taken).size(), taken) << c.name;
        resetConnection(client);
        std::vector<std::string> lines = waitForLines(index + 1);
        ASSERT_GT(lines.size(), index) << c.name;
        std::vector<std::string> fields = fieldsOf(lines[index++]);
        ASSERT_EQ(fields.size(), 8u) << c.name << ": " << lines.back();
        EXPECT_EQ(fields[3], "200") << c.name;
        EXPECT_EQ(fields[6], c.kind) << c.name;
        EXPECT_EQ(fields[7], "client-gone") << c.name;
        uint64_t sent = std::stoull(fields[4]);
        EXPECT_GE(sent, taken) << c.name;
        EXPECT_LT(sent, length) << c.name;
    }
}

TEST_F(AccessLogTest, WritesALineForAClientRefusedAtTheDoor) {
    // A listener that serves no client at all refuses every one.
    HttpServer full(0, 0);
    std::string error;
    ASSERT_TRUE(full.openListener(error)) << error;
    ASSERT_TRUE(full.startThread());
    int client = connectClient(full.getPort());
    EXPECT_EQ(test::readAll(client), (test::Received{"", test::PeerEnd::closed}));
    EXPECT_EQ(lineAt(0), clientName(client) + " - - - 0 * none refused");
    full.stop();
    full.joinThread();
    std::vector<std::string> lines = finalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fieldsOf(lines[0])[5], "0");
}

TEST(AccessLogOffTest, WritesNothingWithoutALogDirectory) {
    Config::clearForTest();
    FileLog::resetForTest();
    ScriptedOrigin origin([](OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    });
    testing::internal::CaptureStdout();
    {
        test::InProcessProxy proxy;
        int client = test::connectTo(proxy.port());
        test::sendAll(client, get(url(origin.port(), "/r")));
        readResponse(client, 5);
        close(client);
        // Leaving the scope stops the proxy and joins its connections.
    }
    std::string console = testing::internal::GetCapturedStdout();
    // The request line alone: no access line, which FileLog would print on
    // the console for want of a file.
    EXPECT_EQ(console, "GET /r 127.0.0.1\n");
    Config::clearForTest();
}

} // namespace
