// End-to-end tests of several instances with the download cache behind a
// load balancer: two shoal binaries on free ports, each with a
// CacheDirectory of its own and ProxyProtocolFrom = 127.0.0.1, real haproxy
// in front of them run from the configuration shipped in
// dist/haproxy-cache.cfg (its addresses, checks and limits made the test's),
// real curl from other loopback addresses and a private nginx. Each URL goes
// to one instance, whichever client asks and over whichever connection,
// different URLs go to different instances, and CONNECT tunnels still go
// through. Each instance's access log tells which one served a request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::readFile;

constexpr int waitMs = 10000;
constexpr int instances = 2;
// Files enough that both instances get some: with two instances, eight URLs
// all hashed to one would be a one in 128 chance, and the hash is fixed, so
// the case either always holds or never.
constexpr int files = 8;

std::string fileName(int __index) {
    return "f" + std::to_string(__index) + ".txt";
}
std::string fileBody(int __index) {
    return "body of file " + std::to_string(__index) + "\n";
}

// The text of __config with each line that begins (after its indent) with
// the first of a pair replaced by the second, indent kept, or removed when
// the second is empty; __missing gets the first of each pair no line began
// with.
std::string replaceLines(const std::string& __config,
                         const std::vector<std::pair<std::string, std::string>>& __changes,
                         std::vector<std::string>& __missing) {
    std::vector<bool> used(__changes.size(), false);
    std::string text;
    for (const std::string& line : test::splitLines(__config)) {
        const size_t indent = line.find_first_not_of(' ');
        std::string kept = line;
        for (size_t i = 0; i < __changes.size(); ++i) {
            if (indent == std::string::npos ||
                line.compare(indent, __changes[i].first.size(), __changes[i].first) != 0)
                continue;
            used[i] = true;
            kept = __changes[i].second.empty() ? "" : line.substr(0, indent) + __changes[i].second;
        }
        text += kept + "\n";
    }
    for (size_t i = 0; i < __changes.size(); ++i)
        if (!used[i])
            __missing.push_back(__changes[i].first);
    return text;
}

class ShoalCacheBalancerTest : public testing::Test {
protected:
    void SetUp() override {
        haproxy = test::findHaproxy();
        ASSERT_NE("", haproxy) << "haproxy is not installed (Debian package haproxy)";
        std::string error;
        ASSERT_TRUE(nginx.start(scratch.file("nginx"), "", false, error)) << error;
        for (int i = 0; i < files; ++i)
            ASSERT_TRUE(test::writeFile(nginx.root() + "/" + fileName(i), fileBody(i)));
        for (int i = 0; i < instances; ++i) {
            const std::string name = "shoal" + std::to_string(i + 1);
            const std::string config = scratch.file(name + ".conf");
            ASSERT_TRUE(test::writeFile(config, "LogDirectory = " + logDir(i) +
                                                    "\nLogToTerminal = False\n"
                                                    "ProxyProtocolFrom = 127.0.0.1\n"
                                                    "CacheMinObject = 1\n"
                                                    "CacheDirectory = " +
                                                    scratch.file(name + "-cache") + "\n"));
            ASSERT_EQ("", test::startShoal(shoals[i], {"-p", "0", "-l", "127.0.0.1", "-c", config},
                                           scratch.file(name + ".out"), scratch.file(name + ".err"),
                                           ports[i]));
            started[i] = true;
        }
        ASSERT_EQ("", startBalancer());
    }
    void TearDown() override {
        balancer.stop();
        for (int i = 0; i < instances && started[i]; ++i) {
            EXPECT_EQ(0, shoals[i].stop());
            EXPECT_FALSE(test::hasSanitizerReport(
                readFile(scratch.file("shoal" + std::to_string(i + 1) + ".err"))));
        }
    }

    // Starts haproxy on a free port of 127.0.0.1 with the shipped
    // configuration, its servers the two instances, checked every 200 ms,
    // with a stats socket to ask, and waits until both pass their checks.
    // "" when they do; otherwise why not.
    std::string startBalancer() {
        front = test::freePort();
        const std::string stats = scratch.file("haproxy.sock");
        const std::string config = scratch.file("haproxy.cfg");
        std::vector<std::string> missing;
        // Run as the test's user, within the test's limit of open files.
        const std::string text = replaceLines(
            readFile(SHOAL_SOURCE_DIR "/dist/haproxy-cache.cfg"),
            {{"user ", ""},
             {"group ", ""},
             {"log /dev/log", ""},
             {"maxconn ", "maxconn 64\n    stats socket " + stats + " mode 600 level user"},
             {"bind :1998", "bind 127.0.0.1:" + std::to_string(front)},
             {"default-server ", "default-server check inter 200ms fall 1 rise 1"},
             {"server shoal1 ",
              "server shoal1 127.0.0.1:" + std::to_string(ports[0]) + " send-proxy-v2"},
             {"server shoal2 ",
              "server shoal2 127.0.0.1:" + std::to_string(ports[1]) + " send-proxy-v2"}},
            missing);
        if (!missing.empty())
            return "dist/haproxy-cache.cfg has no line \"" + missing[0] + "\"";
        if (!test::writeFile(config, text))
            return "cannot write " + config;
        if (!balancer.start({haproxy, "-db", "-f", config}, scratch.file("haproxy.out"),
                            scratch.file("haproxy.err")) ||
            !test::waitForPort(front, waitMs, [&] { return balancer.isRunning(); }))
            return "haproxy did not start: " + readFile(scratch.file("haproxy.err"));
        for (const char* server : {"shoal1", "shoal2"})
            if (!test::waitUntil(
                    [&] { return test::haproxyServerState(stats, server) == "UP L7OK"; }, waitMs))
                return std::string(server) +
                       " did not pass its check: " + test::haproxyServerState(stats, server) +
                       "\n" + readFile(scratch.file("haproxy.err"));
        return "";
    }

    std::string logDir(int __instance) const {
        return scratch.file("log" + std::to_string(__instance + 1));
    }
    std::string url(int __index) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + fileName(__index);
    }
    std::string proxy() const { return "127.0.0.1:" + std::to_string(front); }

    // How many lines of each instance's access log hold __part.
    std::vector<int> countLogged(const std::string& __part) const {
        std::vector<int> counts(instances, 0);
        for (int i = 0; i < instances; ++i)
            for (const std::string& line : test::dailyLogLines(logDir(i)))
                counts[static_cast<size_t>(i)] += test::contains(line, __part) ? 1 : 0;
        return counts;
    }
    // Waits until the instances have logged __total lines holding __part
    // between them (a line is written once its exchange ends, which may be
    // after the client has its answer), and returns the counts.
    std::vector<int> waitLogged(const std::string& __part, int __total) const {
        std::vector<int> counts;
        test::waitUntil(
            [&] {
                counts = countLogged(__part);
                return counts[0] + counts[1] >= __total;
            },
            waitMs);
        return counts;
    }
    std::string describeLogs() const {
        std::string text;
        for (int i = 0; i < instances; ++i) {
            text += "shoal" + std::to_string(i + 1) + ":\n";
            for (const std::string& line : test::dailyLogLines(logDir(i)))
                text += "  " + line + "\n";
        }
        return text;
    }

    test::TempDir scratch;
    test::NginxOrigin nginx;
    test::ChildProcess shoals[instances];
    int ports[instances] = {0, 0};
    bool started[instances] = {false, false}; // stopped by TearDown
    test::ChildProcess balancer;
    std::string haproxy;
    int front = 0; // haproxy's
};

// Every URL is served by one instance: asked once by 127.0.0.2, all of them
// over one kept-alive connection, and again by 127.0.0.3, each over a
// connection of its own, each URL's two requests are in the same instance's
// access log, whichever client asked; the second is the one that instance's
// cache can answer. The URLs are spread: each instance serves some of them.
TEST_F(ShoalCacheBalancerTest, SendsEachUrlToOneInstance) {
    std::vector<std::string> once = {"-sS", "--interface", "127.0.0.2", "-x", proxy()};
    for (int i = 0; i < files; ++i)
        once.push_back(url(i));
    CommandResult first = test::curl(once);
    ASSERT_EQ(0, first.status) << first.describe();
    std::string bodies;
    for (int i = 0; i < files; ++i)
        bodies += fileBody(i);
    EXPECT_EQ(bodies, first.out);

    for (int i = 0; i < files; ++i) {
        CommandResult again =
            test::curl({"-sS", "--interface", "127.0.0.3", "-x", proxy(), url(i)});
        EXPECT_EQ(0, again.status) << again.describe();
        EXPECT_EQ(fileBody(i), again.out);
    }

    std::vector<int> servedBy(instances, 0); // URLs each instance served
    for (int i = 0; i < files; ++i) {
        const std::vector<int> counts = waitLogged(" GET " + url(i) + " 200 ", 2);
        EXPECT_TRUE((counts == std::vector<int>{2, 0} || counts == std::vector<int>{0, 2}))
            << url(i) << " served " << counts[0] << " and " << counts[1] << " times\n"
            << describeLogs();
        for (int k = 0; k < instances; ++k)
            servedBy[static_cast<size_t>(k)] += counts[static_cast<size_t>(k)] == 2 ? 1 : 0;
    }
    EXPECT_GT(servedBy[0], 0) << describeLogs();
    EXPECT_GT(servedBy[1], 0) << describeLogs();
    // Each client is named with its own address (the PROXY header's).
    for (const char* client : {" 127.0.0.2:", " 127.0.0.3:"}) {
        const std::vector<int> counts = countLogged(client);
        EXPECT_EQ(files, counts[0] + counts[1]) << client << "\n" << describeLogs();
    }
    // The instance a URL goes to stored it the first time: the second
    // client's request cost the origin no body byte.
    long long originBytes = 0, bodyBytes = 0;
    for (const test::AccessLogLine& line : nginx.accessLog())
        originBytes += line.bodyBytes;
    for (int i = 0; i < files; ++i)
        bodyBytes += static_cast<long long>(fileBody(i).size());
    EXPECT_EQ(bodyBytes, originBytes) << describeLogs();
}

// A CONNECT request goes through haproxy's HTTP mode to an instance, and
// once it answers "200" the tunnel carries the client's bytes both ways:
// curl's request inside it reaches the origin and its answer comes back.
TEST_F(ShoalCacheBalancerTest, CarriesConnectTunnels) {
    CommandResult tunnelled = test::curl(
        {"-sS", "--interface", "127.0.0.2", "--proxytunnel", "-x", proxy(), url(0), url(1)});
    EXPECT_EQ(0, tunnelled.status) << tunnelled.describe();
    EXPECT_EQ(fileBody(0) + fileBody(1), tunnelled.out);
    const std::vector<int> counts =
        waitLogged(" CONNECT 127.0.0.1:" + std::to_string(nginx.port()) + " ", 1);
    EXPECT_EQ(1, counts[0] + counts[1]) << describeLogs();
    // Inside the tunnel shoal sees no request: none is logged as a GET.
    EXPECT_EQ((std::vector<int>{0, 0}), countLogged(" GET ")) << describeLogs();
    // Both went to the origin over the tunnel's one connection.
    const std::vector<test::AccessLogLine> origin = nginx.accessLog();
    ASSERT_EQ(2u, origin.size());
    EXPECT_EQ(origin[0].connection, origin[1].connection);
}

} // namespace
