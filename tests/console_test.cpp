// The console: how what a client sent is escaped, how a line is kept from
// acting on a terminal, and the console thread with standard output on a
// pipe that is not read (lines dropped and counted, stop() never held).
#include "log/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(EscapeTextTest, EncodesWhatCouldBreakALineOrActOnATerminal) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"GET", "GET"},
        {"/a/b?x=1&y=z~!*()'", "/a/b?x=1&y=z~!*()'"},
        {"/two words", "/two%20words"},
        {"/tab\there", "/tab%09here"},
        {"/x\r\n[14:00:00] forged", "/x%0D%0A[14:00:00]%20forged"},
        {"/\x1b[2J\x1b[31mred", "/%1B[2J%1B[31mred"},
        {"/\x1b]0;title\x07", "/%1B]0;title%07"},
        {std::string("/nul\0byte", 9), "/nul%00byte"},
        {"/del\x7f", "/del%7F"},
        {"/\xc2\x9b"
         "31m",
         "/%C2%9B31m"},
        {"/\xff", "/%FF"},
        {"100%", "100%25"},
        {"/a%20b", "/a%2520b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeText(c.text), c.escaped) << c.text;
}

// What __action writes on standard output, without the console thread.
std::string captureStdout(const std::function<void()>& __action) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    std::fflush(stdout);
    int saved = dup(1);
    dup2(pipeFds[1], 1);
    close(pipeFds[1]);
    __action();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(pipeFds[0]);
    return text;
}

TEST(PrintLineTest, NoControlByteReachesTheTerminal) {
    const struct {
        std::string line;
        std::string printed;
    } cases[] = {
        {"GET /file 127.0.0.1", "GET /file 127.0.0.1\n"},
        {"CONNECT  example.org", "CONNECT  example.org\n"},
        // Escaped text is printed as it is, "%" and blanks included.
        {"[14:03:09] 127.0.0.1:1 GET http://h:80/a%0D%0A 200", "[14:03:09] 127.0.0.1:1 GET "
                                                               "http://h:80/a%0D%0A 200\n"},
        {"a\x1b[31mred\x1b[0m", "a%1B[31mred%1B[0m\n"},
        {"bell\x07 cr\r lf\n", "bell%07 cr%0D lf%0A\n"},
        {"c1 \xc2\x9b", "c1 %C2%9B\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captureStdout([&] { printLine(c.line); }), c.printed) << c.line;
}

// Standard output on a pipe of the test's own while the console thread runs.
class ConsoleThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(pipeFds), 0);
        std::fflush(stdout);
        saved = dup(1);
        dup2(pipeFds[1], 1);
        close(pipeFds[1]);
        Console::resetForTest();
        ASSERT_TRUE(Console::start());
    }
    void TearDown() override {
        Console::stop();
        Console::resetForTest();
        dup2(saved, 1);
        close(saved);
        if (reader.joinable())
            reader.join();
        close(pipeFds[0]);
    }
    // Reads the pipe to its end on a thread of its own.
    void startReading() {
        reader = std::thread([this] {
            char buffer[65536];
            ssize_t got;
            while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                received.append(buffer, static_cast<size_t>(got));
        });
    }
    // Ends standard output's hold on the pipe, so that the reader sees its
    // end, and waits for the reader.
    std::string readToEnd() {
        Console::stop();
        dup2(saved, 1);
        reader.join();
        return received;
    }

    int pipeFds[2] = {-1, -1};
    int saved = -1;
    std::thread reader;
    std::string received;
};

TEST_F(ConsoleThreadTest, DropsAndCountsLinesWhileNobodyReadsThenWritesTheRestAndTheCount) {
    // Far more than the pipe and the queue hold together: printLine() must
    // return all the same.
    const int total = 40000;
    const std::string pad(90, 'x');
    for (int i = 0; i < total; ++i)
        printLine("line " + std::to_string(i) + " " + pad);
    startReading();
    std::string text = readToEnd();

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_FALSE(lines.empty());
    // The lines kept come in order, whole; the last line counts the others.
    const std::string prefix = "shoal: ";
    const std::string suffix = " console lines dropped";
    const std::string& notice = lines.back();
    ASSERT_EQ(notice.rfind(prefix, 0), 0u) << notice;
    ASSERT_GT(notice.size(), prefix.size() + suffix.size()) << notice;
    ASSERT_EQ(notice.substr(notice.size() - suffix.size()), suffix) << notice;
    const long dropped = std::stol(notice.substr(prefix.size()));
    lines.pop_back();
    EXPECT_EQ(static_cast<long>(lines.size()) + dropped, total);
    // Kept at most: what the pipe holds, the batch the thread was writing
    // into it, and a full queue behind that batch.
    const size_t lineSize = ("line " + std::to_string(total) + " " + pad + "\n").size();
    const size_t pipeLines = static_cast<size_t>(fcntl(pipeFds[0], F_GETPIPE_SZ)) / lineSize + 1;
    EXPECT_LE(lines.size(), Console::maxQueuedLines * 2 + pipeLines);
    int last = -1;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
        const int number = std::stoi(line.substr(5));
        EXPECT_GT(number, last);
        EXPECT_EQ(line, "line " + std::to_string(number) + " " + pad);
        last = number;
    }
}

TEST_F(ConsoleThreadTest, StopReturnsWhileNobodyReadsAndLaterLinesAreDropped) {
    for (int i = 0; i < 20000; ++i)
        printLine("line " + std::to_string(i));
    // Nobody reads: stop() gives up on standard output and returns.
    Console::stop();
    printLine("after stop");
    startReading();
    std::string text = readToEnd();
    EXPECT_EQ(text.rfind("line 0\n", 0), 0u);
    EXPECT_EQ(text.find("after stop"), std::string::npos);
}

} // namespace
