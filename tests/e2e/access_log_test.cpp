// End-to-end tests of the access log: the shoal binary on a free port with a
// configuration file that sets LogDirectory (and LogToTerminal = False),
// driven by real curl against a private nginx (HTTP and HTTPS). Each
// exchange must leave one line in the daily file, every field as the
// exchange went: the client's address and port, the method, the target, the
// status, the body bytes the client got, the duration, the kind of body and
// the outcome.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::curl;
using test::readFile;
using test::sameBytes;
using test::words;

constexpr int waitMs = 10000;

// The files nginx serves: text is relayed plainly (and chunked when nginx
// compresses it), a media-like body with a validator over 65,536 bytes is
// accelerated.
const char pageFile[] = "page.html";
constexpr size_t pageSize = 100 * 1024;
const char wordsFile[] = "words.txt";
constexpr size_t wordsSize = 512 * 1024;
const char filmFile[] = "film.mp4";
constexpr size_t filmSize = 1024 * 1024;

// nginx compresses the answer to a request that came through a proxy (one
// with a Via field, as every request shoal sends) only with gzip_proxied.
const char nginxDirectives[] = "        gzip on;\n"
                               "        gzip_proxied any;\n"
                               "        gzip_types text/plain;\n"
                               "        gzip_min_length 1;\n";

} // namespace

class ShoalAccessLogTest : public test::ShoalTest {
protected:
    static void SetUpTestSuite() {
        // The configuration must exist before shoal starts, and the suite's
        // own directory is made by setUpSuite: this one is the test's.
        logDir = new test::TempDir;
        test::writeFile(configPath(), "LogDirectory = " + logPath() + "\nLogToTerminal = False\n");
        setUpSuite(
            nginxDirectives, true,
            [](const std::string& __root) {
                unsigned seed = 7;
                for (const auto& [name, size] :
                     {std::pair{pageFile, pageSize}, std::pair{filmFile, filmSize}})
                    if (!test::writeFile(__root + "/" + name, test::randomBytes(size, seed++)))
                        return std::string("cannot write ") + name;
                // Words compress: nginx sends them gzipped and chunked.
                std::string words;
                while (words.size() < wordsSize)
                    words += "shoal relays chunked bodies without their framing\n";
                if (!test::writeFile(__root + "/" + wordsFile, words))
                    return std::string("cannot write ") + wordsFile;
                return std::string();
            },
            {"-p", "0", "-c", configPath()});
    }
    static void TearDownTestSuite() {
        tearDownSuite();
        delete logDir;
        logDir = nullptr;
    }

    static std::string configPath() { return logDir->file("shoal.conf"); }
    static std::string logPath() { return logDir->file("log"); }

    // The options of one transfer through the proxy that prints "status
    // bytes port" for it: the port is the client's own, as shoal sees it.
    static std::vector<std::string> viaProxy() {
        return {"-s", "-x", proxyAddress(), "-w", "%{http_code} %{size_download} %{local_port}"};
    }

    // The one log line whose target is __target, once it has been written.
    static std::string waitLine(const std::string& __target) {
        std::vector<std::string> found;
        test::waitUntil(
            [&] {
                found.clear();
                for (const std::string& line : test::dailyLogLines(logPath())) {
                    std::vector<std::string> fields = words(line);
                    if (fields.size() > 3 && fields[3] == __target)
                        found.push_back(line);
                }
                return !found.empty();
            },
            waitMs);
        EXPECT_EQ(found.size(), 1u) << __target;
        return found.empty() ? "" : found.front();
    }

    static test::TempDir* logDir;
};

test::TempDir* ShoalAccessLogTest::logDir = nullptr;

// A plain body, a chunked one (nginx's gzip, which reaches the client
// de-framed) and an accelerated one each leave a line with the status, the
// body bytes the client received, the kind and "ok"; none reaches the
// console (LogToTerminal = False), which keeps its request lines only.
TEST_F(ShoalAccessLogTest, WritesEachExchangeWithItsBodyKindAndSize) {
    const struct {
        const char* path;
        std::vector<std::string> options;
        std::string kind;
        std::string served; // the body as the client must get it
    } cases[] = {
        {"/page.html?plain", {}, "plain", served(pageFile)},
        {"/words.txt?chunked", {"--compressed"}, "chunked", served(wordsFile)},
        {"/film.mp4?accelerated", {}, "accelerated", served(filmFile)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = viaProxy();
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-D", file("head"), "-o", file("body"), url(c.path)});
        CommandResult result = curl(args);
        ASSERT_EQ(result.status, 0) << result.describe();
        const std::vector<std::string> figures = words(result.out);
        ASSERT_EQ(figures.size(), 3u) << result.out;
        EXPECT_TRUE(sameBytes(c.served, readFile(file("body")))) << c.path;
        // The case is what it says: only the chunked answer has no length.
        const std::string head = readFile(file("head"));
        EXPECT_EQ(test::headerValue(head, "Content-Length").empty(), c.kind == "chunked") << head;

        // The bytes on the wire: for the gzipped answer, fewer than curl
        // unpacked.
        EXPECT_TRUE(test::isAccessLine(
            waitLine(url(c.path)),
            {"127.0.0.1:" + figures[2], "GET", url(c.path), "200", figures[1], "#", c.kind, "ok"}));
        EXPECT_EQ(c.kind == "chunked", figures[1] != std::to_string(c.served.size())) << c.path;
    }
    test::waitUntil([&] { return !consoleLines().empty(); }, waitMs);
    EXPECT_NE(consoleLines(), std::vector<std::string>());
    for (const std::string& line : consoleLines())
        EXPECT_NE(line.substr(0, 1), "[") << "an access log line on the console: " << line;
}

// A CONNECT tunnel is one exchange: its line comes when the tunnel ends, with
// the "200" shoal answered, the bytes that came from the origin (the TLS
// records, more than the page they carry), and kind "tunnel".
TEST_F(ShoalAccessLogTest, WritesATunnelWhenItEnds) {
    const std::string target = "127.0.0.1:" + std::to_string(suite->nginx.tlsPort());
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-k", "-o", file("tls-page"), "https://" + target + "/page.html"});
    CommandResult result = curl(args);
    ASSERT_EQ(result.status, 0) << result.describe();
    EXPECT_TRUE(sameBytes(served(pageFile), readFile(file("tls-page"))));
    const std::vector<std::string> figures = words(result.out);
    ASSERT_EQ(figures.size(), 3u) << result.out;

    const std::string line = waitLine(target);
    EXPECT_TRUE(test::isAccessLine(
        line, {"127.0.0.1:" + figures[2], "CONNECT", target, "200", "#", "#", "tunnel", "ok"}));
    const std::vector<std::string> fields = words(line);
    ASSERT_EQ(fields.size(), 9u) << line;
    EXPECT_GT(std::stoull(fields[5]), pageSize) << line;
}

// An origin that cannot be reached (a port nothing listens on) gives no
// answer: shoal answers "502" itself (in place of "200 Established" for a
// tunnel), and the line has that status, the bytes of its page, kind "none"
// and "origin-failed", for a request and for a tunnel.
TEST_F(ShoalAccessLogTest, WritesAnUnreachableOriginAsFailed) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::freePort());
    const struct {
        std::string target;
        bool tunnel; // curl -p: CONNECT to the origin
        int curlStatus;
    } cases[] = {
        {"http://" + closed + "/nothing", false, 0},
        {closed, true, 56},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-s",
                                         "-x",
                                         proxyAddress(),
                                         "-o",
                                         "/dev/null",
                                         "-w",
                                         "%{local_port} %{http_code} %{http_connect}"};
        if (c.tunnel)
            args.push_back("-p");
        args.push_back(c.tunnel ? "http://" + c.target + "/" : c.target);
        CommandResult result = curl(args);
        EXPECT_EQ(result.status, c.curlStatus) << result.describe();
        const std::vector<std::string> figures = words(result.out);
        ASSERT_EQ(figures.size(), 3u) << result.out;
        EXPECT_EQ(figures[c.tunnel ? 2 : 1], "502") << result.out;
        EXPECT_TRUE(test::isAccessLine(waitLine(c.target),
                                       {"127.0.0.1:" + figures[0], c.tunnel ? "CONNECT" : "GET",
                                        c.target, "502", "#", "#", "none", "origin-failed"}))
            << c.target;
    }
}
