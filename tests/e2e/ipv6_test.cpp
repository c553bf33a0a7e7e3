// End-to-end tests of origins at IPv6 addresses: the shoal binary on a free
// port (listening on IPv4), real curl as the client, a private nginx that
// listens on [::1] only. A plain request, an accelerated one whose range
// workers reach [::1] too, and a CONNECT tunnel to [::1] are served; the
// console shows the host with its brackets. Targets that lead back to the
// proxy in IPv6 form are refused at once, above all ::ffff:127.0.0.1, which
// reaches the IPv4 listener.
//
// Skipped where the machine has no IPv6 loopback address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "proxy/httpserver.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::contains;
using test::curl;

using test::sameBytes;

// Generous limits that only turn a hang into a failure.
constexpr int quickTimeoutSeconds = 10;
constexpr int waitMs = 10000;

// A page relayed plainly (text), and a media body over the first block,
// which is accelerated. /paced/ sends every response at 2 MiB/s, so that the
// range workers fetch blocks before the first stream could reach them.
const char pageFile[] = "page.html";
constexpr size_t pageSize = 100 * 1024;
const char reelFile[] = "paced/reel.mp4";
constexpr size_t reelSize = 2 * 1024 * 1024;

const char nginxDirectives[] = "        location /paced/ {\n"
                               "            limit_rate 2m;\n"
                               "            sendfile_max_chunk 16k;\n"
                               "        }\n";

} // namespace

class Ipv6OriginTest : public test::ShoalTest {
protected:
    static void SetUpTestSuite() {
        if (!test::hasIpv6Loopback())
            return;
        setUpSuite(
            nginxDirectives, true,
            [](const std::string& __root) {
                ::mkdir((__root + "/paced").c_str(), 0755);
                if (!test::writeFile(__root + "/" + pageFile, test::randomBytes(pageSize, 6)) ||
                    !test::writeFile(__root + "/" + reelFile, test::randomBytes(reelSize, 66)))
                    return std::string("cannot write the served files");
                return std::string();
            },
            {"-p", "0"}, test::ipv6Loopback);
    }
    static void TearDownTestSuite() { tearDownSuite(); }

    void SetUp() override {
        if (!test::hasIpv6Loopback())
            GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
        ShoalTest::SetUp();
        if (!HasFatalFailure())
            logOffset = suite->nginx.accessLog().size();
    }

    // The options of one transfer through the proxy that prints
    // "status bytes" for it. -g: the brackets are an address, not a pattern.
    static std::vector<std::string> viaProxy() {
        return {"-g", "-s", "-S", "-x", proxyAddress(), "-w", "%{http_code} %{size_download}"};
    }
    // Waits until at least __count console lines have appeared.
    std::vector<std::string> waitConsoleLines(size_t __count) const {
        test::waitUntil([&] { return consoleLines().size() >= __count; }, waitMs);
        return consoleLines();
    }
    // The access log lines made since this test began, once __enough holds
    // for them (or as they are after waitMs).
    std::vector<test::AccessLogLine>
    waitLogged(const std::function<bool(const std::vector<test::AccessLogLine>&)>& __enough) const {
        std::vector<test::AccessLogLine> logged;
        test::waitUntil(
            [&] {
                std::vector<test::AccessLogLine> all = suite->nginx.accessLog();
                logged.assign(all.begin() + static_cast<long>(std::min(logOffset, all.size())),
                              all.end());
                return __enough(logged);
            },
            waitMs);
        return logged;
    }

    size_t logOffset = 0;
};

// A page from [::1] arrives byte for byte over one origin request; the
// console names the host as written, "[::1]".
TEST_F(Ipv6OriginTest, RelaysAPlainRequest) {
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", file("page"), url("/page.html")});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe();
    EXPECT_EQ("200 " + std::to_string(pageSize), result.out);
    EXPECT_TRUE(sameBytes(served(pageFile), test::readFile(file("page"))));
    EXPECT_EQ((std::vector<std::string>{"GET /page.html [::1]"}), waitConsoleLines(1));
    std::vector<test::AccessLogLine> logged = waitLogged(
        [](const std::vector<test::AccessLogLine>& __lines) { return !__lines.empty(); });
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("GET /page.html HTTP/1.1", logged[0].request);
    EXPECT_EQ(200, logged[0].status);
}

// A media body from [::1] is accelerated: it arrives byte for byte, the
// transfer completes, and nginx has served the blocks after the first to
// "Range: bytes=N-" requests of the range workers.
TEST_F(Ipv6OriginTest, AcceleratesAMediaBodyOverRangeRequests) {
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", file("reel"), url("/paced/reel.mp4")});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe();
    EXPECT_EQ("200 " + std::to_string(reelSize), result.out);
    EXPECT_TRUE(sameBytes(served(reelFile), test::readFile(file("reel"))));

    std::vector<std::string> console;
    test::waitUntil(
        [&] {
            console = consoleLines();
            return std::any_of(console.begin(), console.end(), [](const std::string& __line) {
                return __line.compare(0, 19, "Transfer completed,") == 0;
            });
        },
        waitMs);
    ASSERT_FALSE(console.empty());
    EXPECT_EQ("GET /paced/reel.mp4 [::1]", console[0]);
    EXPECT_TRUE(std::find(console.begin(), console.end(), "transferDataSpeeded()") != console.end())
        << test::readFile(consolePath());
    EXPECT_TRUE(std::none_of(console.begin(), console.end(), [](const std::string& __line) {
        return __line.compare(0, 17, "failed to connect") == 0;
    })) << test::readFile(consolePath());

    auto ranges = [](const std::vector<test::AccessLogLine>& __lines) {
        return std::count_if(__lines.begin(), __lines.end(), [](const test::AccessLogLine& __line) {
            return __line.status == 206 && __line.range.compare(0, 6, "bytes=") == 0 &&
                   __line.range.back() == '-';
        });
    };
    std::vector<test::AccessLogLine> logged =
        waitLogged([&](const std::vector<test::AccessLogLine>& __lines) {
            return ranges(__lines) > 0 && __lines.size() > static_cast<size_t>(ranges(__lines));
        });
    EXPECT_GT(ranges(logged), 0) << logged.size() << " requests logged, none for a range";
    for (const test::AccessLogLine& line : logged)
        EXPECT_EQ("GET /paced/reel.mp4 HTTP/1.1", line.request);
}

// HTTPS to [::1] through CONNECT: shoal answers "200 Established" and carries
// the TLS bytes both ways; the console shows "CONNECT  [::1]".
TEST_F(Ipv6OriginTest, TunnelsHttpsThroughConnect) {
    std::vector<std::string> args = {"-v", "-k"};
    std::vector<std::string> transfer = viaProxy();
    args.insert(args.end(), transfer.begin(), transfer.end());
    args.insert(args.end(),
                {"-o", file("tls-page"),
                 "https://[::1]:" + std::to_string(suite->nginx.tlsPort()) + "/page.html"});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe();
    EXPECT_TRUE(contains(result.err, "< HTTP/1.1 200 Established")) << result.err;
    EXPECT_EQ("200 " + std::to_string(pageSize), result.out);
    EXPECT_TRUE(sameBytes(served(pageFile), test::readFile(file("tls-page"))));
    EXPECT_EQ((std::vector<std::string>{"CONNECT  [::1]"}), waitConsoleLines(1));
}

// The proxy's own port at an IPv6 form of this machine's address is the
// proxy itself: a plain request is answered by its own pages, a CONNECT is
// closed unanswered with one console line. ::ffff:127.0.0.1 reaches the IPv4
// listener, and without the loop guard the proxy would connect to itself
// over and over; nothing listens on ::1 and :: (the listener is IPv4 only).
// The proxy then serves the next client.
TEST_F(Ipv6OriginTest, AnswersItselfOrClosesForItsOwnPortInIpv6Form) {
    const std::string self = std::to_string(proxyPort());
    struct Case {
        std::string host;
        bool tunnel; // curl -p: CONNECT to the target
        int curlStatus;
        std::string httpCode;    // as curl -w %{http_code} writes it
        std::string consoleLine; // "" when the request prints none
    };
    // A plain request is for the proxy's own pages (no line on the console);
    // a CONNECT is closed unanswered.
    const Case cases[] = {
        {"[::ffff:127.0.0.1]", false, 0, "404", ""},
        {"[::ffff:127.0.0.1]", true, 56, "000", "CONNECT  [::ffff:127.0.0.1]"},
        {"[::1]", false, 0, "404", ""},
        {"[::]", true, 56, "000", "CONNECT  [::]"},
    };
    for (const Case& c : cases) {
        size_t before = consoleLines().size();
        std::vector<std::string> args = {"-g", "-s",           "-S", "-o",          "/dev/null",
                                         "-w", "%{http_code}", "-x", proxyAddress()};
        if (c.tunnel)
            args.push_back("-p");
        args.push_back("http://" + c.host + ":" + self + "/");
        CommandResult result = curl(args, quickTimeoutSeconds);
        EXPECT_EQ(c.curlStatus, result.status) << result.describe();
        EXPECT_EQ(c.httpCode, result.out) << c.host;
        size_t lines = before + (c.consoleLine.empty() ? 0 : 1);
        if (lines > before)
            waitConsoleLines(lines);
        // Time for the lines of a loop, had there been one.
        test::waitUntil([&] { return consoleLines().size() > lines; }, 500);
        std::vector<std::string> console = consoleLines();
        ASSERT_EQ(lines, console.size()) << c.host;
        if (!c.consoleLine.empty()) {
            EXPECT_EQ(c.consoleLine, console.back()) << c.host;
        }
    }
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", "/dev/null", url("/page.html")});
    CommandResult result = curl(args, quickTimeoutSeconds);
    EXPECT_EQ(0, result.status) << result.describe();
    EXPECT_EQ("200 " + std::to_string(pageSize), result.out);
}
