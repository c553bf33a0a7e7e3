// End-to-end tests of how the shoal binary starts: its options and its
// configuration file (each fault named with its line, and -t, which checks
// the file without listening), the start-up line that names the port bound,
// and the client list and cap the file sets; and --make-ca, whose CA openssl
// checks and signs a leaf with, and whose lines for Chromium's database
// certutil runs. Every shoal here runs on a free port (-p 0) of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "service/options.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::PeerEnd;
using test::Received;

constexpr int waitMs = 10000;
const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A scripted origin that answers every request with "ok".
struct OkOrigin {
    test::ScriptedOrigin origin{[](test::OriginConnection& __connection, int) {
        while (!__connection.readHead().empty())
            __connection.send(answer);
    }};
    std::string request() const {
        return "GET http://127.0.0.1:" + std::to_string(origin.port()) +
               "/ok HTTP/1.1\r\nHost: x\r\n\r\n";
    }
};

// A scratch directory with a configuration file and a shoal started from
// it; the destructor stops shoal by its process id. With __withLog the file
// also sends the access log to logPath(), and not to the console.
class StartedShoal {
public:
    StartedShoal(const std::string& __config, const std::vector<std::string>& __args,
                 bool __withLog = false) {
        std::string config = __config;
        if (__withLog)
            config += "LogDirectory = " + logPath() + "\nLogToTerminal = False\n";
        test::writeFile(configPath(), config);
        std::vector<std::string> args = __args;
        args.insert(args.end(), {"-c", configPath()});
        error = test::startShoal(shoal, args, dir.file("shoal.out"), errPath(), port);
    }
    std::string configPath() const { return dir.file("shoal.conf"); }
    std::string errPath() const { return dir.file("shoal.err"); }
    std::string console() const { return test::readFile(dir.file("shoal.out")); }
    std::string logPath() const { return dir.file("log"); }
    // The access log lines so far.
    std::vector<std::string> logLines() const { return test::dailyLogLines(logPath()); }

    test::TempDir dir;
    test::ChildProcess shoal;
    int port = 0;
    std::string error; // why it did not start; "" when it did
};

// The "ADDRESS:PORT" of the local end of __fd.
std::string localEnd(int __fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(__fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string joined(const std::vector<std::string>& __args) {
    std::string text;
    for (const std::string& arg : __args)
        text += " " + arg;
    return text;
}

// -h and -V print on standard output and exit with 0; a bad argument is
// named on standard error, followed by the usage, with status 2; a file that
// cannot be read (missing, or a directory) ends start-up with status 1.
// None of them listens.
TEST(ShoalStartUpTest, HelpVersionAndBadArgumentsEndAtOnce) {
    test::TempDir dir;
    const std::string usage = Options::getUsage();
    const std::string missing = dir.file("missing.conf");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h", "-p", "8000"}, 0, usage, ""},
        {{"-V"}, 0, Options::getVersion() + "\n", ""},
        {{"--version"}, 0, Options::getVersion() + "\n", ""},
        {{"-p", "70000"},
         2,
         "",
         "shoal: option -p: \"70000\" is not a port (0 to 65535)\n" + usage},
        {{"-p", "0", "--bogus"}, 2, "", "shoal: unknown option \"--bogus\"\n" + usage},
        {{"-p", "0", "stray"}, 2, "", "shoal: unexpected argument \"stray\"\n" + usage},
        {{"-p", "0", "-l"}, 2, "", "shoal: option -l needs a value\n" + usage},
        {{"-p", "0", "-c", missing}, 1, "", "failed to read config file: " + missing + "\n"},
        {{"-p", "0", "-c", dir.path()}, 1, "", "failed to read config file: " + dir.path() + "\n"},
        {{"-t", "-c", missing}, 1, "", "failed to read config file: " + missing + "\n"},
        {{"-t", "-p", "0"}, 2, "", "shoal: option -t needs -c FILE\n" + usage},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {SHOAL_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult result = test::runCommand(argv, waitMs);
        EXPECT_EQ(result.status, c.status) << joined(c.args) << "\n" << result.describe();
        EXPECT_EQ(result.out, c.out) << joined(c.args);
        EXPECT_EQ(result.err, c.err) << joined(c.args);
    }
}

// A line of the file that is no Key = Value entry, or whose key or value
// cannot be read, ends start-up with status 2 and one line naming the file,
// the line and the key, before anything listens.
TEST(ShoalStartUpTest, BadConfigurationLineExitsWithTwoNamingFileAndLine) {
    test::TempDir dir;
    const std::string path = dir.file("shoal.conf");
    const struct {
        const char* config;
        std::string err;
    } cases[] = {
        {"Allow = 10.0.0.0/33\n", "1: Allow: \"10.0.0.0/33\" is not an IPv4 address or CIDR block"},
        {"# the port\nPort = 70000\n", "2: Port: \"70000\" is not a port (0 to 65535)"},
        {"Listen = 1.2.3\n", "1: Listen: \"1.2.3\" is not an IPv4 address"},
        {"MaxClients = 0\n", "1: MaxClients: \"0\" is not a number from 1 to 1000000"},
        {"MaxBufferMiB = lots\n", "1: MaxBufferMiB: \"lots\" is not a number from 1 to 4095"},
        {"MaxMemoryMiB = -1\n", "1: MaxMemoryMiB: \"-1\" is not a number from 1 to 1048576"},
        {"MaxOriginConnections = 257\n",
         "1: MaxOriginConnections: \"257\" is not a number from 1 to 256"},
        {"LogToTerminal = false\n", "1: LogToTerminal: \"false\" is neither True nor False"},
        {"Alow = all\n", "1: unknown key \"Alow\""},
        // Once read as nothing, so that shoal started on its defaults.
        {"Port 1999\n", "1: \"Port 1999\" is not Key = Value"},
        {"Allow = all\r\n\r\nListen 127.0.0.1\r\n", "3: \"Listen 127.0.0.1\" is not Key = Value"},
        {"= 8080\n", "1: \"= 8080\" has an empty key"},
        {"LogDirectory = \"/var/log\nPort = 1\n",
         "1: LogDirectory: the quoted value is not closed on its line"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::writeFile(path, c.config));
        CommandResult result = test::runCommand({SHOAL_BINARY, "-p", "0", "-c", path}, waitMs);
        EXPECT_EQ(result.status, 2) << c.config << result.describe();
        EXPECT_EQ(result.out, "") << c.config;
        EXPECT_EQ(result.err, "shoal: " + path + ":" + c.err + "\n") << c.config;
    }
}

// -t reads and checks the file and ends at once: a good file is said to be
// valid (status 0), the first fault is named as without -t (status 2). It
// never listens: the port of the file is held by the test, which makes a
// shoal that does listen end with status 1 instead.
TEST(ShoalStartUpTest, CheckConfigSaysValidOrNamesTheFaultWithoutListening) {
    test::TempDir dir;
    const std::string path = dir.file("shoal.conf");
    int port = 0;
    int held = test::listenOn("127.0.0.1", port);
    ASSERT_GE(held, 0);
    const std::string good =
        "# checked, not run\nListen = 127.0.0.1\nPort = " + std::to_string(port) +
        "  # held\n\nMaxClients = 8\nMaxOriginConnections = 256\n";
    const struct {
        std::string config;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {good, {"-t", "-c", path}, 0, "shoal: " + path + ": configuration is valid\n", ""},
        {good,
         {"--config=" + path, "--check-config"},
         0,
         "shoal: " + path + ": configuration is valid\n",
         ""},
        {good + "Port " + std::to_string(port) + "\n",
         {"-t", "-c", path},
         2,
         "",
         "shoal: " + path + ":7: \"Port " + std::to_string(port) + "\" is not Key = Value\n"},
        {good + "MaxClients = many\n",
         {"-t", "-c", path},
         2,
         "",
         "shoal: " + path + ":7: MaxClients: \"many\" is not a number from 1 to 1000000\n"},
        {good + "MaxOriginConnections = 0\n",
         {"-t", "-c", path},
         2,
         "",
         "shoal: " + path + ":7: MaxOriginConnections: \"0\" is not a number from 1 to 256\n"},
        // Without -t the same file is run, and the held port stops it.
        {good,
         {"-c", path},
         1,
         "",
         "shoal: cannot listen on 127.0.0.1:" + std::to_string(port) +
             ": Address already in use\n"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(test::writeFile(path, c.config));
        std::vector<std::string> argv = {SHOAL_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandResult result = test::runCommand(argv, waitMs);
        EXPECT_EQ(result.status, c.status) << joined(c.args) << "\n" << result.describe();
        EXPECT_FALSE(result.timedOut) << joined(c.args);
        EXPECT_EQ(result.out, c.out) << joined(c.args);
        EXPECT_EQ(result.err, c.err) << joined(c.args);
    }
    ::close(held);
}

// The download cache's keys stop start-up with status 2 and one line, with
// -t as without, before anything listens: a CacheDirectory that cannot be
// made (under a regular file), one that is not shoal's own (writable by
// others, or another user's), and a CacheMaxObject beyond CacheSize. -t
// finds a directory that can be made valid, and leaves nothing made behind.
TEST(ShoalStartUpTest, CacheThatCannotBeMadeOrHeldStopsStartUpWithTwo) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to give a directory away";
    test::TempDir dir;
    const std::string path = dir.file("shoal.conf");
    ASSERT_TRUE(test::writeFile(dir.file("plain"), "a file\n"));
    const std::string shared = dir.file("shared"), given = dir.file("given");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
    ASSERT_EQ(::chown(given.c_str(), 12345, 12345), 0);
    const std::string run[] = {"-p", "0", "-l", "127.0.0.1", "-c", path};
    const std::string check[] = {"-t", "-c", path};
    const struct {
        std::string config;
        std::string err;
    } cases[] = {
        {"CacheDirectory = " + dir.file("plain/cache") + "\n",
         "shoal: cannot make the cache directory " + dir.file("plain/cache") +
             ": Not a directory\n"},
        {"CacheDirectory = " + dir.file("plain") + "\n",
         "shoal: cannot make the cache directory " + dir.file("plain") + ": Not a directory\n"},
        {"CacheDirectory = " + shared + "\n", "shoal: the cache directory " + shared +
                                                  " is not shoal's own: " + shared +
                                                  " is writable by group or others (mode 0777)\n"},
        {"CacheDirectory = " + shared + "/cache\n",
         "shoal: the cache directory " + shared + "/cache is not shoal's own: " + shared +
             " is writable by group or others without the sticky bit (mode 0777)\n"},
        {"CacheDirectory = " + given + "\n",
         "shoal: the cache directory " + given + " is not shoal's own: " + given +
             " is owned by user 12345, not by user 0 that shoal runs as\n"},
        {"CacheDirectory = " + dir.file("cache") + "\nCacheSize = 1024\nCacheMaxObject = 2048\n",
         "shoal: " + path + ":3: CacheMaxObject: 2048 MiB exceeds CacheSize (1024 MiB)\n"},
        {"CacheMaxObject = 10241\n",
         "shoal: " + path + ":1: CacheMaxObject: 10241 MiB exceeds CacheSize (10240 MiB)\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::writeFile(path, c.config));
        for (const auto& args : {std::vector<std::string>(std::begin(run), std::end(run)),
                                 std::vector<std::string>(std::begin(check), std::end(check))}) {
            std::vector<std::string> argv = {SHOAL_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            CommandResult result = test::runCommand(argv, waitMs);
            EXPECT_EQ(result.status, 2) << c.config << joined(args) << "\n" << result.describe();
            EXPECT_FALSE(result.timedOut) << c.config << joined(args);
            EXPECT_EQ(result.out, "") << c.config << joined(args);
            EXPECT_EQ(result.err, c.err) << c.config << joined(args);
        }
        EXPECT_EQ(test::fileSize(dir.file("cache")), -1) << c.config;
        EXPECT_EQ(test::fileSize(shared + "/cache"), -1) << c.config;
    }

    ASSERT_TRUE(test::writeFile(path, "CacheDirectory = " + dir.file("new/cache") + "\n"));
    CommandResult valid = test::runCommand({SHOAL_BINARY, "-t", "-c", path}, waitMs);
    EXPECT_EQ(valid.status, 0) << valid.describe();
    EXPECT_EQ(valid.out, "shoal: " + path + ": configuration is valid\n");
    EXPECT_EQ(valid.err, "");
    EXPECT_EQ(test::fileSize(dir.file("new")), -1) << "-t left the directory it made";
}

// With -p 0 and a file, shoal says where it listens: the address of Listen
// and the port the system gave. MaxClients of the file holds: with one client
// served, the next is closed at once, before a byte of it is read; the first
// is still served. SIGTERM then ends shoal with status 0, its start-up line
// the only one on standard error.
TEST(ShoalStartUpTest, ListensWhereTheLineSaysWithTheFilesClientCap) {
    OkOrigin origin;
    StartedShoal shoal("Listen = 127.0.0.1\nMaxClients = 1\nPort = 1\n", {"-p", "0"});
    ASSERT_EQ(shoal.error, "");
    std::string address;
    EXPECT_EQ(test::startUpPort(test::readFile(shoal.errPath()), &address), shoal.port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_NE(shoal.port, 1) << "-p must override Port of the file";

    // Accepted in the order they connected: the first takes the only place.
    int first = test::connectTo(shoal.port);
    int second = test::connectTo(shoal.port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(test::readAll(second, 5000), (Received{"", PeerEnd::closed}));
    ASSERT_TRUE(test::sendAll(first, origin.request()));
    EXPECT_EQ(test::readUntil(first, "ok", waitMs), answer);
    ::close(first);
    ::close(second);

    EXPECT_EQ(shoal.shoal.stop(waitMs), 0);
    EXPECT_EQ(test::readFile(shoal.errPath()),
              "shoal: listening on 127.0.0.1:" + std::to_string(shoal.port) + "\n");
}

// Allow replaces the default client list: with "Allow = 127.0.0.2", a client
// whose socket is bound to 127.0.0.2 is served, and one from 127.0.0.1 is
// closed as soon as it connects, before a byte of it is read: it gets no
// answer, the origin no request and the console no line. The access log has
// a line for each: the exchange served, and each client refused with its
// address and port and empty fields.
TEST(ShoalStartUpTest, AllowServesOnlyTheClientsOfItsList) {
    OkOrigin origin;
    StartedShoal shoal("Allow = 127.0.0.2\n", {"-p", "0"}, true);
    ASSERT_EQ(shoal.error, "");

    int allowed = test::connectFrom("127.0.0.2", shoal.port);
    ASSERT_GE(allowed, 0);
    const std::string allowedEnd = localEnd(allowed);
    ASSERT_TRUE(test::sendAll(allowed, origin.request()));
    EXPECT_EQ(test::readUntil(allowed, "ok", waitMs), answer);
    ::close(allowed);
    EXPECT_EQ(origin.origin.connectionCount(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !shoal.console().empty(); }, waitMs));
    const std::string console = shoal.console();

    // Closed without a byte sent: the listener did not wait for a request.
    int idle = test::connectFrom("127.0.0.1", shoal.port);
    ASSERT_GE(idle, 0);
    const std::string idleEnd = localEnd(idle);
    EXPECT_EQ(test::readAll(idle, 5000), (Received{"", PeerEnd::closed}));
    ::close(idle);
    // A request sent at once gets nothing back and goes nowhere.
    int refused = test::connectFrom("127.0.0.1", shoal.port);
    ASSERT_GE(refused, 0);
    const std::string refusedEnd = localEnd(refused);
    test::sendAll(refused, origin.request());
    Received end = test::readAll(refused, 5000);
    EXPECT_EQ(end.bytes, "");
    EXPECT_NE(end.end, PeerEnd::silent);
    ::close(refused);

    EXPECT_EQ(origin.origin.connectionCount(), 1);
    EXPECT_EQ(shoal.console(), console);

    // The exchange's line is written when its connection ends, which may
    // come after the refused clients' lines.
    test::waitUntil([&] { return shoal.logLines().size() >= 3; }, waitMs);
    const std::vector<std::string> lines = shoal.logLines();
    std::string logged;
    for (const std::string& line : lines)
        logged += "  " + line + "\n";
    ASSERT_EQ(lines.size(), 3u) << logged;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.origin.port()) + "/ok";
    const std::vector<std::vector<std::string>> expected = {
        {allowedEnd, "GET", target, "200", "2", "#", "plain", "ok"},
        {idleEnd, "-", "-", "-", "0", "0", "none", "refused"},
        {refusedEnd, "-", "-", "-", "0", "0", "none", "refused"},
    };
    for (const auto& fields : expected) {
        auto match = std::find_if(lines.begin(), lines.end(), [&](const std::string& __line) {
            return test::isAccessLine(__line, fields);
        });
        EXPECT_NE(match, lines.end()) << joined(fields) << "\nnot among:\n" << logged;
    }
    EXPECT_EQ(shoal.shoal.stop(waitMs), 0);
}

// MaxClientsPerAddress and TunnelIdleSeconds of the file hold: with a share of
// one, a second client from 127.0.0.1 is closed at once while one from
// 127.0.0.2 is served; the tunnel of the first, idle for a second, is closed
// in order, and 127.0.0.1 is served again.
TEST(ShoalStartUpTest, HoldsTheFilesShareOfAnAddressAndIdleLimitOfTunnels) {
    OkOrigin origin;
    // The tunnel's origin says nothing and keeps its end open: only the
    // proxy ends the tunnel.
    test::ScriptedOrigin silent(
        [](test::OriginConnection& __connection, int) { __connection.holdSilently(); });
    StartedShoal shoal("MaxClientsPerAddress = 1\nTunnelIdleSeconds = 1\n", {"-p", "0"});
    ASSERT_EQ(shoal.error, "");
    int tunnel = test::connectFrom("127.0.0.1", shoal.port);
    ASSERT_GE(tunnel, 0);
    ASSERT_TRUE(test::sendAll(tunnel, "CONNECT 127.0.0.1:" + std::to_string(silent.port()) +
                                          " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(test::readUntil(tunnel, "\r\n\r\n", waitMs), "HTTP/1.1 200 Established\r\n\r\n");

    int second = test::connectFrom("127.0.0.1", shoal.port);
    ASSERT_GE(second, 0);
    EXPECT_EQ(test::readAll(second, waitMs), (Received{"", PeerEnd::closed}));
    ::close(second);
    int other = test::connectFrom("127.0.0.2", shoal.port);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(test::sendAll(other, origin.request()));
    EXPECT_EQ(test::readUntil(other, "ok", waitMs), answer);
    ::close(other);

    EXPECT_EQ(test::waitClosed(tunnel, waitMs), PeerEnd::closed);
    ::close(tunnel);
    // The place is free again once the listener has reaped the tunnel.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            int next = test::connectFrom("127.0.0.1", shoal.port);
            bool served = test::sendAll(next, origin.request()) &&
                          test::readUntil(next, "ok", waitMs) == answer;
            ::close(next);
            return served;
        },
        waitMs));
    EXPECT_EQ(shoal.shoal.stop(waitMs), 0);
}

// The soft limit of open files goes up to the hard one at start-up. One that
// cannot serve MaxClients even then (nine open files a client, sixteen for
// the process) is named in one line before the start-up line; one that can
// adds no line. prlimit starts shoal with a soft limit of 64 and a hard one
// of 256.
TEST(ShoalStartUpTest, RaisesTheLimitOfOpenFilesAndSaysWhenItIsTooLow) {
    const struct {
        const char* config;
        std::string line; // before the start-up line
    } cases[] = {
        {"MaxClients = 26\n", ""},
        {"MaxClients = 27\n",
         "shoal: open files are limited to 256, enough for 26 of the 27 clients of MaxClients (9 "
         "each); raise the limit to 259 (ulimit -n, LimitNOFILE) or lower MaxClients\n"},
        {"", "shoal: open files are limited to 256, enough for 26 of the 1024 clients of "
             "MaxClients (9 each); raise the limit to 9232 (ulimit -n, LimitNOFILE) or lower "
             "MaxClients\n"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string config = dir.file("shoal.conf");
        const std::string err = dir.file("shoal.err");
        ASSERT_TRUE(test::writeFile(config, c.config));
        test::ChildProcess shoal;
        ASSERT_TRUE(shoal.start({"prlimit", "--nofile=64:256", SHOAL_BINARY, "-p", "0", "-l",
                                 "127.0.0.1", "-c", config},
                                dir.file("shoal.out"), err));
        ASSERT_TRUE(test::waitUntil([&] {
            return test::startUpPort(test::readFile(err)) != 0 || !shoal.isRunning();
        })) << c.config
            << test::readFile(err);
        const int port = test::startUpPort(test::readFile(err));
        ASSERT_NE(port, 0) << c.config << test::readFile(err);
        // prlimit has made itself shoal: the process started is shoal's.
        std::vector<std::string> limits =
            test::splitLines(test::readFile("/proc/" + std::to_string(shoal.pid()) + "/limits"));
        auto files = std::find_if(limits.begin(), limits.end(), [](const std::string& __line) {
            return __line.compare(0, 14, "Max open files") == 0;
        });
        ASSERT_NE(files, limits.end());
        std::istringstream words(files->substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        EXPECT_EQ(soft + " " + hard, "256 256") << c.config;
        EXPECT_EQ(test::readFile(err),
                  c.line + "shoal: listening on 127.0.0.1:" + std::to_string(port) + "\n")
            << c.config;
        EXPECT_EQ(shoal.stop(waitMs), 0) << c.config;
    }
}

// shoal --make-ca DIR makes a CA that openssl takes as one: the certificate
// verifies as its own root, says CA:TRUE with pathlen 0 and signs
// certificates and CRLs only (both critical), and a leaf that openssl signs
// with the key verifies against it; the key is readable by its owner alone.
// The directory is made with its missing parents. A second run names the
// existing file on standard error, with status 2, and leaves both files as
// they were; a directory that cannot be made ends it with status 1, and one
// that others may write with status 2 and nothing written.
TEST(ShoalStartUpTest, MakeCaWritesACaThatOpensslSignsLeavesWith) {
    test::TempDir scratch;
    const std::string dir = scratch.file("home/.config/shoal");
    const std::string certificate = dir + "/shoal-ca.pem";
    const std::string key = dir + "/shoal-ca.key";
    CommandResult made = test::runCommand({SHOAL_BINARY, "--make-ca", dir}, waitMs);
    ASSERT_EQ(made.status, 0) << made.describe();
    EXPECT_EQ(made.err, "");
    char* real = ::realpath(dir.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(made.out, Options::getCaInstructions(real)); // the files named in full
    ::free(real);
    struct stat status {};
    ASSERT_EQ(::stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    CommandResult root =
        test::runCommand({"openssl", "verify", "-CAfile", certificate, certificate}, waitMs);
    EXPECT_EQ(root.status, 0) << root.describe();
    EXPECT_EQ(root.out, certificate + ": OK\n");
    CommandResult text =
        test::runCommand({"openssl", "x509", "-in", certificate, "-noout", "-text"}, waitMs);
    ASSERT_EQ(text.status, 0) << text.describe();
    for (const char* part :
         {"X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0\n",
          "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n",
          "X509v3 Subject Key Identifier:", "NIST CURVE: P-256\n",
          "Signature Algorithm: ecdsa-with-SHA256\n", "Subject: O = shoal, CN = \"shoal CA, "})
        EXPECT_TRUE(test::contains(text.out, part)) << part << "\n" << text.out;

    // A leaf for localhost, signed with the CA's key by openssl.
    const std::string extensions = scratch.file("leaf.ext");
    ASSERT_TRUE(test::writeFile(extensions, "subjectAltName = DNS:localhost\n"
                                            "extendedKeyUsage = serverAuth\n"));
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", scratch.file("leaf.key"), "-subj", "/CN=localhost", "-out",
         scratch.file("leaf.csr")},
        {"openssl", "x509", "-req", "-in", scratch.file("leaf.csr"), "-CA", certificate, "-CAkey",
         key, "-set_serial", "1", "-days", "1", "-extfile", extensions, "-out",
         scratch.file("leaf.pem")},
    };
    for (const std::vector<std::string>& step : steps) {
        CommandResult result = test::runCommand(step, waitMs);
        ASSERT_EQ(result.status, 0) << result.describe();
    }
    CommandResult leaf =
        test::runCommand({"openssl", "verify", "-CAfile", certificate, "-verify_hostname",
                          "localhost", scratch.file("leaf.pem")},
                         waitMs);
    EXPECT_EQ(leaf.status, 0) << leaf.describe();
    EXPECT_EQ(leaf.out, scratch.file("leaf.pem") + ": OK\n");

    const std::string certificateBytes = test::readFile(certificate);
    const std::string keyBytes = test::readFile(key);
    CommandResult again = test::runCommand({SHOAL_BINARY, "--make-ca", dir}, waitMs);
    EXPECT_EQ(again.status, 2) << again.describe();
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "shoal: " + certificate + " exists already; it is never overwritten\n");
    EXPECT_EQ(test::readFile(certificate), certificateBytes);
    EXPECT_EQ(test::readFile(key), keyBytes);

    CommandResult unwritable =
        test::runCommand({SHOAL_BINARY, "--make-ca", certificate + "/ca"}, waitMs);
    EXPECT_EQ(unwritable.status, 1) << unwritable.describe();
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err,
              "shoal: cannot make the directory " + certificate + "/ca: Not a directory\n");

    const std::string shared = scratch.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    CommandResult refused = test::runCommand({SHOAL_BINARY, "--make-ca", shared}, waitMs);
    EXPECT_EQ(refused.status, 2) << refused.describe();
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "shoal: " + shared +
                               ": writable by group or others (mode 1777); choose a directory of "
                               "your own\n");
    EXPECT_NE(::access((shared + "/shoal-ca.key").c_str(), F_OK), 0);
    EXPECT_NE(::access((shared + "/shoal-ca.pem").c_str(), F_OK), 0);
}

// The lines that --make-ca prints for Chromium's database, run as printed
// in a home where Chromium never ran, trust the certificate there; run again,
// once the database exists, they still end well (certutil -N would ask for
// the database's password). certutil comes with libnss3-tools.
TEST(ShoalStartUpTest, MakeCaCertutilLinesWorkWhereChromiumNeverRan) {
    if (test::runCommand({"sh", "-c", "command -v certutil"}, waitMs).status != 0)
        GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    test::TempDir scratch;
    const std::string dir = scratch.file("ca");
    CommandResult made = test::runCommand({SHOAL_BINARY, "--make-ca", dir}, waitMs);
    ASSERT_EQ(made.status, 0) << made.describe();
    // The lines from the first that names the database to the one that adds
    // the certificate, as a user copies them.
    const size_t first = made.out.find("$HOME/.pki/nssdb");
    const size_t last = made.out.find("    certutil -d sql:$HOME/.pki/nssdb -A ");
    ASSERT_NE(last, std::string::npos) << made.out;
    const size_t begin = made.out.rfind('\n', first) + 1;
    const std::string lines = made.out.substr(begin, made.out.find('\n', last) + 1 - begin);
    const std::string script = scratch.file("trust.sh");
    ASSERT_TRUE(test::writeFile(script, lines));

    const std::string home = scratch.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    for (int run = 1; run <= 2; ++run) {
        // timeout ends certutil too, should it wait for a password.
        CommandResult trusted =
            test::runCommand({"env", "HOME=" + home, "timeout", "20", "sh", "-e", script}, 30000);
        EXPECT_EQ(trusted.status, 0) << "run " << run << "\n" << lines << trusted.describe();
    }
    // The certificate, under the name shoal, trusted to issue servers'.
    const std::string database = "sql:" + home + "/.pki/nssdb";
    CommandResult listed = test::runCommand({"certutil", "-d", database, "-L"}, waitMs);
    EXPECT_EQ(listed.status, 0) << listed.describe();
    bool isTrusted = false;
    for (const std::string& line : test::splitLines(listed.out)) {
        std::istringstream words(line);
        std::string name, flags, more;
        words >> name >> flags;
        isTrusted = isTrusted || (name == "shoal" && flags == "C,," && !(words >> more));
    }
    EXPECT_TRUE(isTrusted) << listed.out;
    CommandResult pem =
        test::runCommand({"certutil", "-d", database, "-L", "-n", "shoal", "-a"}, waitMs);
    EXPECT_EQ(pem.status, 0) << pem.describe();
    pem.out.erase(std::remove(pem.out.begin(), pem.out.end(), '\r'), pem.out.end());
    EXPECT_EQ(pem.out, test::readFile(dir + "/shoal-ca.pem"));
}

} // namespace
