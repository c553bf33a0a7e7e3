// End-to-end tests of the client behind a load balancer: the shoal binary on
// a free port with ProxyProtocolFrom = 127.0.0.1, real haproxy in front of it
// (send-proxy-v2 and send-proxy), real curl connecting to haproxy from
// other loopback addresses (127.0.0.2, 127.0.0.3) and a private nginx. The
// client's own address reaches the access log and /status.json, and its
// share of MaxClientsPerAddress is its own; a PROXY header from a client not
// listed is refused, and a listed balancer's connection without one is
// closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::joinLines;
using test::readFile;

constexpr int waitMs = 10000;
const char tinyFile[] = "tiny.txt";
const char tinyBody[] = "tiny body\n";

class ShoalBalancerTest : public testing::Test {
protected:
    void SetUp() override {
        haproxy = test::findHaproxy();
        ASSERT_NE("", haproxy) << "haproxy is not installed (Debian package haproxy)";
        std::string error;
        ASSERT_TRUE(nginx.start(scratch.file("nginx"), "", false, error)) << error;
        ASSERT_TRUE(test::writeFile(nginx.root() + "/" + tinyFile, tinyBody));
        const std::string config = scratch.file("shoal.conf");
        ASSERT_TRUE(test::writeFile(config, "LogDirectory = " + scratch.file("log") +
                                                "\nLogToTerminal = False\n"
                                                "ProxyProtocolFrom = 127.0.0.1\n"
                                                "MaxClientsPerAddress = 2\n"
                                                "CacheDirectory = " +
                                                scratch.file("cache") + "\n"));
        ASSERT_EQ("", test::startShoal(shoal, {"-p", "0", "-c", config}, scratch.file("shoal.out"),
                                       scratch.file("shoal.err"), port));
    }
    void TearDown() override {
        balancer.stop();
        EXPECT_EQ(0, shoal.stop());
        EXPECT_FALSE(test::hasSanitizerReport(readFile(scratch.file("shoal.err"))));
    }

    // Starts haproxy on a free port of 127.0.0.1 in front of shoal, its
    // server line ending in __sendProxy, its checks asking /healthz, and
    // waits until the check passes. "" when it does; otherwise why not.
    std::string startBalancer(const std::string& __sendProxy) {
        front = test::freePort();
        const std::string stats = scratch.file("haproxy.sock");
        const std::string config = scratch.file("haproxy.cfg");
        const std::string server =
            "server s1 127.0.0.1:" + std::to_string(port) + " " + __sendProxy;
        if (!test::writeFile(config, test::haproxyConfig(stats, front, {server})))
            return "cannot write " + config;
        if (!balancer.start({haproxy, "-db", "-f", config}, scratch.file("haproxy.out"),
                            scratch.file("haproxy.err")) ||
            !test::waitForPort(front, waitMs, [&] { return balancer.isRunning(); }))
            return "haproxy did not start: " + readFile(scratch.file("haproxy.err"));
        // The check comes with a header too (LOCAL, for send-proxy-v2): it
        // passes only when shoal reads it.
        if (!test::waitUntil([&] { return test::haproxyServerState(stats, "s1") == "UP L7OK"; },
                             waitMs))
            return "the check did not pass: " + test::haproxyServerState(stats, "s1") + "\n" +
                   readFile(scratch.file("haproxy.err"));
        return "";
    }

    // The access log's lines so far.
    std::vector<std::string> accessLines() { return test::dailyLogLines(scratch.file("log")); }
    // True once a line of the access log holds every one of __parts.
    bool logged(const std::vector<std::string>& __parts) {
        return test::waitUntil(
            [&] {
                for (const std::string& line : accessLines()) {
                    bool all = true;
                    for (const std::string& part : __parts)
                        all = all && test::contains(line, part);
                    if (all)
                        return true;
                }
                return false;
            },
            waitMs);
    }
    std::string tinyUrl() const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + tinyFile;
    }
    std::string tinyRequest() const {
        return "GET " + tinyUrl() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx.port()) +
               "\r\n\r\n";
    }

    test::TempDir scratch;
    test::NginxOrigin nginx;
    test::ChildProcess shoal;
    test::ChildProcess balancer;
    std::string haproxy;
    int port = 0;  // shoal's
    int front = 0; // haproxy's
};

// Through haproxy, with either version of the header: the download is
// served, the access log and /status.json name 127.0.0.2, the client's own
// address, and never haproxy's 127.0.0.1.
TEST_F(ShoalBalancerTest, NamesTheClientsOwnAddress) {
    for (const char* sendProxy : {"send-proxy-v2", "send-proxy"}) {
        SCOPED_TRACE(sendProxy);
        ASSERT_EQ("", startBalancer(sendProxy));
        const std::string proxy = "127.0.0.1:" + std::to_string(front);
        CommandResult got = test::curl({"-sS", "--interface", "127.0.0.2", "-x", proxy, tinyUrl()});
        EXPECT_EQ(0, got.status) << got.describe();
        EXPECT_EQ(tinyBody, got.out);
        EXPECT_TRUE(logged({" 127.0.0.2:", tinyFile, " 200 "})) << joinLines(accessLines());
        // The pages, asked straight from loopback: a client the balancer
        // names is never given them.
        CommandResult status =
            test::curl({"-sS", "--interface", "127.0.0.3",
                        "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
        EXPECT_EQ(0, status.status) << status.describe();
        EXPECT_TRUE(test::contains(status.out, "\"127.0.0.2:")) << status.out;
        for (const std::string& line : accessLines())
            EXPECT_FALSE(test::contains(line, tinyFile) && test::contains(line, " 127.0.0.1:"))
                << line;
        balancer.stop();
    }
}

// A header that names 127.0.0.1, this machine's loopback, gives no client
// on this machine: through haproxy from 127.0.0.1, with either version of
// the header, /status.json and PURGE are refused ("403"), where straight
// from loopback they are answered.
TEST_F(ShoalBalancerTest, NeverTakesANamedLoopbackClientForThisMachine) {
    const std::string status = "http://127.0.0.1:" + std::to_string(port) + "/status.json";
    // The status of the answer to __args, asked from 127.0.0.1 (through
    // haproxy when __proxy is not "").
    auto ask = [&](const std::string& __proxy, std::vector<std::string> __args) {
        std::vector<std::string> args = {"-s",           "-o",          "/dev/null", "-w",
                                         "%{http_code}", "--interface", "127.0.0.1"};
        if (!__proxy.empty())
            args.insert(args.end(), {"-x", __proxy});
        args.insert(args.end(), __args.begin(), __args.end());
        return test::curl(args).out;
    };
    for (const char* sendProxy : {"send-proxy-v2", "send-proxy"}) {
        SCOPED_TRACE(sendProxy);
        ASSERT_EQ("", startBalancer(sendProxy));
        const std::string proxy = "127.0.0.1:" + std::to_string(front);
        EXPECT_EQ("403", ask(proxy, {status}));
        EXPECT_EQ("403", ask(proxy, {"-X", "PURGE", tinyUrl()}));
        balancer.stop();
    }
    EXPECT_TRUE(logged({" 127.0.0.1:", "PURGE", " 403 "})) << joinLines(accessLines());
    // Straight to shoal from 127.0.0.5, no balancer: this machine.
    CommandResult page = test::curl(
        {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.5", status});
    EXPECT_EQ("200", page.out) << page.describe();
    CommandResult purge =
        test::curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.5", "-x",
                    "127.0.0.1:" + std::to_string(port), "-X", "PURGE", tinyUrl()});
    EXPECT_EQ("404", purge.out) << purge.describe();
}

// MaxClientsPerAddress = 2 counts the client's own address: a third
// connection from 127.0.0.2 is closed unserved while its first two are
// held, one from 127.0.0.3 is served meanwhile, and once one of the first
// has ended 127.0.0.2 is served again.
TEST_F(ShoalBalancerTest, CountsTheShareOfTheClientsOwnAddress) {
    ASSERT_EQ("", startBalancer("send-proxy-v2"));
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(test::connectFrom("127.0.0.2", front));
        ASSERT_GE(held.back(), 0);
        ASSERT_TRUE(test::sendAll(held.back(), tinyRequest()));
        const std::string answer = test::readUntil(held.back(), tinyBody);
        ASSERT_TRUE(test::contains(answer, tinyBody)) << answer;
    }

    int third = test::connectFrom("127.0.0.2", front);
    ASSERT_GE(third, 0);
    test::sendAll(third, tinyRequest());
    EXPECT_EQ(test::readAll(third, waitMs), (test::Received{"", test::PeerEnd::closed}));
    close(third);
    EXPECT_TRUE(logged({" 127.0.0.2:", " refused"})) << joinLines(accessLines());

    const std::string proxy = "127.0.0.1:" + std::to_string(front);
    CommandResult other = test::curl({"-sS", "--interface", "127.0.0.3", "-x", proxy, tinyUrl()});
    EXPECT_EQ(0, other.status) << other.describe();
    EXPECT_EQ(tinyBody, other.out);

    close(held[0]);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            CommandResult again =
                test::curl({"-sS", "--interface", "127.0.0.2", "-x", proxy, tinyUrl()});
            return again.status == 0 && again.out == tinyBody;
        },
        waitMs));
    close(held[1]);
}

// Straight to shoal: a PROXY header from 127.0.0.2 or 127.0.0.4, neither a balancer,
// is a bad request and nothing reaches the origin; the balancer's own
// address without a header is closed unserved, as is one whose header never
// comes (at the head deadline, 30 s: not waited for here).
TEST_F(ShoalBalancerTest, RefusesHeadersFromOthersAndBalancersWithoutOne) {
    const struct {
        const char* from;
        std::string bytes;
    } cases[] = {
        {"127.0.0.2", "PROXY TCP4 10.9.8.7 127.0.0.1 40000 1998\r\n" + tinyRequest()},
        {"127.0.0.4", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) +
                          std::string("\x0a\x09\x08\x07\x7f\x00\x00\x01\x9c\x40\x07\xce", 12) +
                          tinyRequest()},
        {"127.0.0.1", tinyRequest()},
    };
    for (const auto& c : cases) {
        int fd = test::connectFrom(c.from, port);
        ASSERT_GE(fd, 0);
        test::sendAll(fd, c.bytes);
        test::Received received = test::readAll(fd, waitMs);
        EXPECT_FALSE(test::contains(received.bytes, tinyBody)) << c.from;
        EXPECT_EQ(test::PeerEnd::closed, received.end) << c.from;
        close(fd);
    }
    for (const char* from : {" 127.0.0.2:", " 127.0.0.4:", " 127.0.0.1:"})
        EXPECT_TRUE(logged({from, " refused"})) << joinLines(accessLines());
    for (const auto& line : nginx.accessLog())
        ADD_FAILURE() << "the origin was asked: " << line.request;
    // The pages say why, for the header a request line could not be told
    // from.
    CommandResult status =
        test::curl({"-sS", "--interface", "127.0.0.5",
                    "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
    EXPECT_EQ(0, status.status) << status.describe();
    EXPECT_TRUE(test::contains(status.out, "a PROXY protocol header from a client that "
                                           "ProxyProtocolFrom does not name"))
        << status.out;
}

// Runs in a new network namespace, with $1 haproxy, $2 a configuration and
// $3 the file for its output: starts it under a limit of 20,000 open files
// (that of a default Debian machine here), waits until its port 1998 takes
// connections or it has ended, and prints curl's status for a connect there
// ("connect=", 7 when nothing listens) and haproxy's exit status once
// stopped.
const char startScript[] = R"sh(
ip link set lo up || exit 90
ulimit -n 20000 2>/dev/null
"$1" -db -f "$2" >"$3" 2>&1 &
haproxy=$!
i=0
while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/; [ $? -eq 7 ] && [ $i -lt 50 ] &&
    kill -0 $haproxy 2>/dev/null; do
    sleep 0.1; i=$((i+1))
done
curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/
echo "connect=$?"
kill $haproxy
wait $haproxy
echo "exit=$?"
exit 0
)sh";

// haproxy really starts with the configuration shipped for the user (which
// the drain test checks with -c) (its maxconn within the limit of open
// files) and takes connections on port 1998, in a namespace of its own
// where its servers cannot be reached (haproxy then closes each client).
TEST(ShoalBalancerConfigTest, ShippedConfigurationStarts) {
    const std::string haproxy = test::findHaproxy();
    ASSERT_NE("", haproxy) << "haproxy is not installed (Debian package haproxy)";
    const std::string shipped = SHOAL_SOURCE_DIR "/dist/haproxy.cfg";
    test::TempDir scratch;
    CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(startScript, {haproxy, shipped, scratch.file("haproxy.out")}, run,
                              skipped))
        GTEST_SKIP() << skipped;
    const std::string said = readFile(scratch.file("haproxy.out"));
    EXPECT_NE("7", test::finding(run.out, "connect")) << run.out << said;
    EXPECT_FALSE(test::contains(said, "Cannot raise FD limit")) << said;
}

} // namespace
