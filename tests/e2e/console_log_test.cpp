// End-to-end tests of the shoal binary's console and log file when they
// cannot be written as usual: standard output on a pipe nobody reads, a log
// directory that cannot be used, a log file renamed under it (SIGHUP), and
// what a client sent on the console. Every shoal here runs on a free port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits.h>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;

constexpr int waitMs = 10000;

// A scripted origin that answers every request of a connection with "ok".
test::ScriptedOrigin::Handler answerOk() {
    return [](test::OriginConnection& __connection, int) {
        while (!__connection.readHead().empty())
            __connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    };
}

// The daily log files (YYYY-MM-DD.txt) in __directory.
std::vector<std::string> logFiles(const std::string& __directory) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(__directory, error))
        if (test::hasShape(entry.path().filename().string(), "#-#-#.txt"))
            files.push_back(entry.path().string());
    return files;
}

// With standard output on a pipe that nobody reads, shoal answers request
// after request (it once stopped after some 500, the pipe full) and still
// stops at SIGTERM with status 0; the log file has every line all the same.
TEST(ShoalConsoleTest, AnswersAndStopsWithStandardOutputOnAPipeNobodyReads) {
    test::ScriptedOrigin origin(answerOk());
    test::TempDir dir;
    const std::string fifo = dir.file("console.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read: shoal can open the pipe, and fills it.
    int unread = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(unread, 0);
    const std::string logDir = dir.file("log");
    ASSERT_TRUE(test::writeFile(dir.file("shoal.conf"), "LogDirectory = " + logDir + "\n"));
    test::ChildProcess shoal;
    int port = 0;
    ASSERT_EQ("", test::startShoal(shoal, {"-p", "0", "-c", dir.file("shoal.conf")}, fifo,
                                   dir.file("shoal.err"), port));

    // Long paths, so that the console lines (the request line and the copy
    // of the access log's) fill the pipe and the queue many times over.
    constexpr int requests = 2000;
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/" +
                            std::string(1000, 'p') + "/[1-" + std::to_string(requests) + "]";
    CommandResult result = test::curl({"-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-x",
                                       "127.0.0.1:" + std::to_string(port), url},
                                      60);
    EXPECT_EQ(result.status, 0) << result.describe();
    const std::vector<std::string> statuses = test::splitLines(result.out);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "200"), requests)
        << statuses.size() << " answers";
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::dailyLogLines(logDir).size() == static_cast<size_t>(requests); },
        waitMs))
        << test::dailyLogLines(logDir).size() << " log lines";

    ASSERT_EQ(0, ::kill(shoal.pid(), SIGTERM));
    int status = -1;
    EXPECT_TRUE(shoal.waitExit(waitMs, status)) << "shoal still runs after SIGTERM";
    EXPECT_EQ(status, 0);
    const std::string err = test::readFile(dir.file("shoal.err"));
    EXPECT_FALSE(test::hasSanitizerReport(err)) << err;
    ::close(unread);
}

// What a client sent reaches the console escaped: a "%" of its own reads as
// "%25"; a target with bytes that could act on a terminal is refused ("400")
// and never reaches it.
TEST(ShoalConsoleTest, EscapesWhatTheClientSentOnTheConsole) {
    test::ScriptedOrigin origin(answerOk());
    test::TempDir dir;
    test::ChildProcess shoal;
    int port = 0;
    ASSERT_EQ("", test::startShoal(shoal, {"-p", "0"}, dir.file("shoal.out"), dir.file("shoal.err"),
                                   port));
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    int fd = test::connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET http://" + target + "/a%20b HTTP/1.1\r\nHost: " + target +
                                      "\r\n\r\n"));
    EXPECT_TRUE(test::contains(test::readUntil(fd, "ok", waitMs), "200 OK"));
    ASSERT_TRUE(test::sendAll(fd, "GET http://" + target +
                                      "/c\x1b[2J\x7f HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    EXPECT_EQ(test::readUntil(fd, "\r\n", waitMs), "HTTP/1.1 400 Bad Request\r\n");
    ::close(fd);
    const std::string expected = "GET /a%2520b 127.0.0.1\n";
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::contains(test::readFile(dir.file("shoal.out")), expected); }, waitMs))
        << test::readFile(dir.file("shoal.out"));
    EXPECT_EQ(shoal.stop(), 0);
    EXPECT_FALSE(test::contains(test::readFile(dir.file("shoal.out")), "/c"))
        << test::readFile(dir.file("shoal.out"));
}

// A log directory that cannot be made, or a path longer than the system
// takes, stops start-up with status 1 and one line naming the directory and
// the reason; nothing listens.
TEST(ShoalLogTest, ALogDirectoryThatCannotBeUsedStopsStartUp) {
    test::TempDir dir;
    const std::string plain = dir.file("plain");
    ASSERT_TRUE(test::writeFile(plain, "a file, not a directory"));
    std::string tooLong = dir.path();
    while (tooLong.size() <= PATH_MAX)
        tooLong += "/" + std::string(200, 'd');
    const struct {
        std::string directory;
        std::string reason;
    } cases[] = {
        {plain + "/log", "Not a directory"},
        {plain, "Not a directory"},
        {tooLong, "File name too long"},
    };
    const std::string config = dir.file("shoal.conf");
    for (const auto& c : cases) {
        ASSERT_TRUE(test::writeFile(config, "LogDirectory = " + c.directory + "\n"));
        CommandResult result = test::runCommand({SHOAL_BINARY, "-p", "0", "-c", config}, waitMs);
        EXPECT_EQ(result.status, 1) << result.describe();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "shoal: cannot write the log directory " + c.directory + ": " + c.reason + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(std::string(200, 'd'))));
}

// SIGHUP, as logrotate sends it, reopens the log file: once the file has been
// renamed, the next line goes into a new file of the old name. The proxy goes
// on, and SIGTERM still ends it with status 0.
TEST(ShoalLogTest, SighupReopensTheLogFileAndTheProxyGoesOn) {
    test::ScriptedOrigin origin(answerOk());
    test::TempDir dir;
    const std::string logDir = dir.file("log");
    ASSERT_TRUE(test::writeFile(dir.file("shoal.conf"),
                                "LogDirectory = " + logDir + "\nLogToTerminal = False\n"));
    test::ChildProcess shoal;
    int port = 0;
    ASSERT_EQ("", test::startShoal(shoal, {"-p", "0", "-c", dir.file("shoal.conf")},
                                   dir.file("shoal.out"), dir.file("shoal.err"), port));
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    const std::string proxy = "127.0.0.1:" + std::to_string(port);

    // The file of the day is there from start-up.
    std::vector<std::string> files = logFiles(logDir);
    ASSERT_EQ(files.size(), 1u);
    const std::string file = files[0];
    CommandResult result = test::curl({"-s", "-x", proxy, url + "one"});
    ASSERT_EQ(result.out, "ok") << result.describe();
    ASSERT_TRUE(test::waitUntil([&] { return !test::readFile(file).empty(); }, waitMs));

    for (const std::string next : {"two", "three"}) {
        const std::string rotated = file + "." + next;
        ASSERT_EQ(::rename(file.c_str(), rotated.c_str()), 0);
        ASSERT_EQ(0, ::kill(shoal.pid(), SIGHUP));
        ASSERT_TRUE(test::waitUntil([&] { return test::fileSize(file) == 0; }, waitMs))
            << "no new log file after SIGHUP";
        result = test::curl({"-s", "-x", proxy, url + next});
        ASSERT_EQ(result.out, "ok") << result.describe();
        ASSERT_TRUE(test::waitUntil([&] { return !test::readFile(file).empty(); }, waitMs));
        std::vector<std::string> lines = test::splitLines(test::readFile(file));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(test::contains(lines[0], " GET " + url + next + " 200 2 ")) << lines[0];
        EXPECT_EQ(test::splitLines(test::readFile(rotated)).size(), 1u);
    }
    EXPECT_TRUE(shoal.isRunning());
    EXPECT_EQ(shoal.stop(), 0);
    const std::string err = test::readFile(dir.file("shoal.err"));
    EXPECT_EQ(test::splitLines(err).size(), 1u) << err; // the start-up line alone
}

} // namespace
