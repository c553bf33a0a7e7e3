// End-to-end tests of a graceful stop: the shoal binary on free ports, real
// curl downloads from a private nginx that paces its answers, and haproxy in
// front of two instances. On SIGTERM the listening socket closes at once
// (new clients are refused), /healthz says "503", the downloads under way go
// on until they end or DrainSeconds pass, a second signal ends them at once,
// and shoal exits with status 0 in every case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::readFile;
using Clock = std::chrono::steady_clock;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;

// nginx sends everything under /paced/ at 1 MiB/s from its first byte: a
// plain (not accelerated) body that takes seconds.
const char nginxDirectives[] = "        location /paced/ {\n"
                               "            limit_rate 1m;\n"
                               "            sendfile_max_chunk 16k;\n"
                               "        }\n";
constexpr size_t mib = 1024 * 1024;
// About three seconds: it ends well within the default drain of 30 s.
const char shortFile[] = "paced/short.txt";
constexpr size_t shortSize = 3 * mib;
// About eight seconds: a drain of one second cuts it.
const char longFile[] = "paced/long.txt";
constexpr size_t longSize = 8 * mib;
// Not paced: fetched in a moment.
const char smallFile[] = "small.txt";
constexpr size_t smallSize = 64 * 1024;

long long msSince(Clock::time_point __start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - __start).count();
}

// The errno of a TCP connect to 127.0.0.1:__port; 0 when it connected.
int connectError(int __port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(__port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A curl download through the proxy at __proxyPort into __outPath, on a
// thread of its own: "HTTP_CODE SIZE_DOWNLOADED" on its standard output.
class Download {
public:
    Download(int __proxyPort, const std::string& __url, const std::string& __outPath)
        : outPath(__outPath) {
        runner = std::thread([this, __proxyPort, __url] {
            result = test::curl({"-sS", "-x", "127.0.0.1:" + std::to_string(__proxyPort), "-o",
                                 outPath, "-w", "%{http_code} %{size_download}", __url});
        });
    }
    ~Download() { join(); }
    // Waits until the first bytes of the body have arrived.
    bool waitStarted() {
        return test::waitUntil([this] { return test::fileSize(outPath) > 0; }, waitMs);
    }
    const CommandResult& join() {
        if (runner.joinable())
            runner.join();
        return result;
    }

private:
    std::string outPath;
    CommandResult result;
    std::thread runner;
};

// The private nginx that every test of the suite downloads from.
class ShoalDrainTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir;
        nginx = new test::NginxOrigin;
        std::string error;
        if (!nginx->start(dir->file("nginx"), nginxDirectives, false, error)) {
            setUpError = "nginx did not start: " + error;
            return;
        }
        ::mkdir((nginx->root() + "/paced").c_str(), 0755);
        unsigned seed = 26;
        for (const auto& [name, size] :
             {std::pair{shortFile, shortSize}, std::pair{longFile, longSize},
              std::pair{smallFile, smallSize}}) {
            const std::string path = nginx->root() + "/" + name;
            if (!test::writeFile(path, test::randomBytes(size, seed++)))
                setUpError = "cannot write " + path;
        }
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete dir;
        nginx = nullptr;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_EQ("", setUpError); }

    static std::string url(const std::string& __name) {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + __name;
    }
    static std::string served(const std::string& __name) {
        return readFile(nginx->root() + "/" + __name);
    }
    // Starts a shoal on a free port with __config as its configuration file
    // (its name says which); "" when it listens.
    std::string startShoal(test::ChildProcess& __shoal, const std::string& __name,
                           const std::string& __config, int& __port) {
        const std::string config = scratch.file(__name + ".conf");
        if (!test::writeFile(config, __config))
            return "cannot write " + config;
        return test::startShoal(__shoal, {"-p", "0", "-c", config}, scratch.file(__name + ".out"),
                                scratch.file(__name + ".err"), __port);
    }
    // Waits for __shoal to end by itself; success when it exited with status
    // 0 and without a sanitizer report.
    testing::AssertionResult exitsWithZero(test::ChildProcess& __shoal, const std::string& __name,
                                           int __timeoutMs = waitMs) {
        int status = -1;
        if (!__shoal.waitExit(__timeoutMs, status))
            return testing::AssertionFailure() << __name << " still runs";
        const std::string err = readFile(scratch.file(__name + ".err"));
        if (status != 0 || test::hasSanitizerReport(err))
            return testing::AssertionFailure()
                   << __name << " exited with status " << status << "; its stderr:\n"
                   << err;
        return testing::AssertionSuccess();
    }

    static test::TempDir* dir;
    static test::NginxOrigin* nginx;
    static std::string setUpError;
    test::TempDir scratch; // the test's own files
};

test::TempDir* ShoalDrainTest::dir = nullptr;
test::NginxOrigin* ShoalDrainTest::nginx = nullptr;
std::string ShoalDrainTest::setUpError;

// SIGTERM with the default drain: the download under way ends whole, the
// port refuses new clients at once, a client connected before the signal is
// still served and told "503" by /healthz, a SIGHUP meanwhile reopens the
// log file, and shoal leaves as soon as the download is done, long before the
// 30 s of the drain.
TEST_F(ShoalDrainTest, LetsTheDownloadsUnderWayEndAndRefusesNewClients) {
    test::ChildProcess shoal;
    int port = 0;
    const std::string logDir = scratch.file("log");
    ASSERT_EQ("", startShoal(shoal, "shoal", "LogDirectory = " + logDir + "\n", port));
    // Kept alive between requests: idle, it does not hold the drain up.
    int early = test::connectTo(port);
    ASSERT_GE(early, 0);
    const std::string body = scratch.file("short.txt");
    Download download(port, url(shortFile), body);
    ASSERT_TRUE(download.waitStarted());

    ASSERT_EQ(0, ::kill(shoal.pid(), SIGTERM));
    // Refused, not left to time out: haproxy and clients go elsewhere. The
    // download and shoal go on.
    EXPECT_TRUE(test::waitUntil([&] { return connectError(port) != 0; }, waitMs));
    EXPECT_EQ(ECONNREFUSED, connectError(port));
    EXPECT_LT(test::fileSize(body), static_cast<long long>(shortSize));
    ASSERT_TRUE(shoal.isRunning());
    const std::string self = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test::sendAll(early, "GET /healthz HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
    const std::string head = test::readUntil(early, "\r\n\r\n", waitMs);
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 503 ", 0)) << head;
    // A rotation: the file of the day moved away, then SIGHUP. The
    // download's line, written as it ends, goes into a new file.
    const std::string rotated = scratch.file("rotated.txt");
    for (const auto& entry : std::filesystem::directory_iterator(logDir))
        ASSERT_EQ(0, std::rename(entry.path().c_str(), rotated.c_str()));
    ASSERT_EQ(0, ::kill(shoal.pid(), SIGHUP));

    const CommandResult& result = download.join();
    EXPECT_EQ(0, result.status) << result.describe();
    EXPECT_EQ("200 " + std::to_string(shortSize), result.out);
    EXPECT_TRUE(test::sameBytes(served(shortFile), readFile(body)));
    // Within waitMs of the download's end: the kept-alive client does not
    // hold the drain up.
    EXPECT_TRUE(exitsWithZero(shoal, "shoal"));
    // The idle client is closed as shoal leaves.
    EXPECT_EQ(test::PeerEnd::closed, test::waitClosed(early, waitMs));
    ::close(early);
    std::string logged;
    for (const std::string& line : test::dailyLogLines(logDir))
        logged += line + "\n";
    EXPECT_TRUE(test::contains(logged, shortFile)) << logged;
    EXPECT_FALSE(test::contains(readFile(rotated), shortFile));
}

// A drain that cannot wait for the download: after DrainSeconds, or at a
// second signal, what is left is closed (curl gets the body short) and shoal
// exits with status 0. Either way the first signal alone closes nothing at
// once: bytes still arrive after it. The access log says the stop cut the
// download ("drain-cut"), with the bytes curl received.
TEST_F(ShoalDrainTest, ClosesWhatIsLeftAfterDrainSecondsOrASecondSignal) {
    struct Case {
        const char* name;
        const char* config;
        bool secondSignal;
        long long earliestExitMs; // after the first signal
        long long latestExitMs;   // after the last signal
    };
    const Case cases[] = {
        {"drain1", "DrainSeconds = 1\n", false, 900, waitMs},
        // The default drain of 30 s, cut short.
        {"twice", "", true, 0, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ChildProcess shoal;
        int port = 0;
        const std::string logDir = scratch.file(std::string(c.name) + "-log");
        ASSERT_EQ("",
                  startShoal(shoal, c.name, c.config + ("LogDirectory = " + logDir + "\n"), port));
        const std::string body = scratch.file(std::string(c.name) + ".txt");
        Download download(port, url(longFile), body);
        ASSERT_TRUE(download.waitStarted());

        const Clock::time_point signalled = Clock::now();
        ASSERT_EQ(0, ::kill(shoal.pid(), SIGTERM));
        const long long atSignal = test::fileSize(body);
        EXPECT_TRUE(test::waitUntil(
            [&] { return test::fileSize(body) >= atSignal + static_cast<long long>(mib / 4); },
            waitMs))
            << "the download stopped at the signal";
        Clock::time_point last = Clock::now();
        if (c.secondSignal) {
            ASSERT_TRUE(shoal.isRunning());
            ASSERT_EQ(0, ::kill(shoal.pid(), SIGTERM));
            last = Clock::now();
        }
        EXPECT_TRUE(exitsWithZero(shoal, c.name));
        EXPECT_GE(msSince(signalled), c.earliestExitMs);
        EXPECT_LT(msSince(last), c.latestExitMs);

        const CommandResult& result = download.join();
        EXPECT_NE(0, result.status) << result.describe();
        EXPECT_LT(test::fileSize(body), static_cast<long long>(longSize));
        const std::vector<std::string> lines = test::dailyLogLines(logDir);
        ASSERT_EQ(lines.size(), 1u) << test::readFile(scratch.file(std::string(c.name) + ".err"));
        EXPECT_TRUE(test::hasShape(lines[0], "[#:#:#] 127.0.0.1:# GET " + url(longFile) + " 200 " +
                                                 std::to_string(test::fileSize(body)) +
                                                 " # plain drain-cut"))
            << lines[0] << "\ncurl: " << result.out;
    }
}

// Two instances behind haproxy, as dist/haproxy.cfg sets them up (checked
// every 200 ms here, and with a stats socket to ask). SIGTERM to the instance that serves a
// download: the download ends whole through haproxy, haproxy marks the instance down (its port
// refuses, its check fails) and sends new clients to the other one meanwhile, and the drained one
// exits with status 0.
TEST_F(ShoalDrainTest, HaproxySendsNewClientsToTheOtherInstanceWhileOneDrains) {
    const std::string haproxy = test::findHaproxy();
    ASSERT_NE("", haproxy) << "haproxy is not installed (Debian package haproxy)";
    // The configuration shipped for the user is one haproxy takes.
    const CommandResult shipped =
        test::runCommand({haproxy, "-c", "-f", SHOAL_SOURCE_DIR "/dist/haproxy.cfg"}, waitMs);
    EXPECT_EQ(0, shipped.status) << shipped.describe() << shipped.out;
    test::ChildProcess shoals[2];
    int ports[2] = {0, 0};
    const std::string names[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ("", startShoal(shoals[i], names[i], "", ports[i]));
    const int front = test::freePort();
    ASSERT_NE(0, front);
    const std::string stats = scratch.file("haproxy.sock");
    const std::string config = scratch.file("haproxy.cfg");
    std::vector<std::string> backend = {"balance source"};
    for (int i = 0; i < 2; ++i)
        backend.push_back("server " + names[i] + " 127.0.0.1:" + std::to_string(ports[i]));
    ASSERT_TRUE(test::writeFile(
        config, test::haproxyConfig(stats, front, backend, {"retries 3", "option redispatch"})));
    test::ChildProcess balancer;
    ASSERT_TRUE(balancer.start({haproxy, "-db", "-f", config}, scratch.file("haproxy.out"),
                               scratch.file("haproxy.err")));
    ASSERT_TRUE(test::waitForPort(front, waitMs, [&] { return balancer.isRunning(); }))
        << readFile(scratch.file("haproxy.err"));
    // Both instances pass their checks: /healthz says "200".
    for (const std::string& name : names)
        ASSERT_TRUE(test::waitUntil(
            [&] { return test::haproxyServerState(stats, name) == "UP L7OK"; }, waitMs))
            << name << ": " << test::haproxyServerState(stats, name) << "; haproxy said:\n"
            << readFile(scratch.file("haproxy.err"));
    const std::string proxy = "127.0.0.1:" + std::to_string(front);
    CommandResult small =
        test::curl({"-sS", "-x", proxy, "-o", scratch.file("small0.txt"), url(smallFile)});
    ASSERT_EQ(0, small.status) << small.describe();
    EXPECT_TRUE(test::sameBytes(served(smallFile), readFile(scratch.file("small0.txt"))));

    const std::string body = scratch.file("short.txt");
    Download download(front, url(shortFile), body);
    ASSERT_TRUE(download.waitStarted());
    // The instance that serves it has its request line on its console.
    int serving = -1;
    test::waitUntil(
        [&] {
            for (int i = 0; i < 2; ++i)
                if (test::contains(readFile(scratch.file(names[i] + ".out")), shortFile))
                    serving = i;
            return serving != -1;
        },
        waitMs);
    ASSERT_NE(-1, serving);
    const int other = 1 - serving;
    const size_t otherSeen = readFile(scratch.file(names[other] + ".out")).size();
    ASSERT_EQ(0, ::kill(shoals[serving].pid(), SIGTERM));
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::haproxyServerState(stats, names[serving]) == "DOWN L4CON"; }, waitMs))
        << test::haproxyServerState(stats, names[serving]);
    EXPECT_EQ(ECONNREFUSED, connectError(ports[serving]));

    // A new client, from the address whose download runs on the drained
    // instance, is served by the other one.
    small = test::curl({"-sS", "-x", proxy, "-o", scratch.file("small1.txt"), url(smallFile)});
    EXPECT_EQ(0, small.status) << small.describe();
    EXPECT_TRUE(test::sameBytes(served(smallFile), readFile(scratch.file("small1.txt"))));
    // The console writes its lines on a thread of its own: the line may
    // follow the answer.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return test::contains(readFile(scratch.file(names[other] + ".out")).substr(otherSeen),
                                  std::string("/") + smallFile);
        },
        waitMs));
    EXPECT_TRUE(shoals[serving].isRunning()) << "the drained instance left before its download";

    const CommandResult& result = download.join();
    EXPECT_EQ(0, result.status) << result.describe();
    EXPECT_EQ("200 " + std::to_string(shortSize), result.out);
    EXPECT_TRUE(test::sameBytes(served(shortFile), readFile(body)));
    EXPECT_TRUE(exitsWithZero(shoals[serving], names[serving]));

    balancer.stop();
    EXPECT_EQ(0, shoals[other].stop());
}

} // namespace
