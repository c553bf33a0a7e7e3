/*
 * Gives the end-to-end tests their shared fixture and helpers. A suite makes a scratch directory,
 * starts nginx, lets the test write the served files, then starts the shoal binary, storing the
 * first error in the suite instead of aborting. Each test's SetUp fails on that error and marks
 * where the console output stood, so consoleLines returns only what that test produced.
 * tearDownSuite stops shoal within 30 seconds and fails on a sanitizer report in its stderr.
 * Around this sit text helpers for lines, fields, header values and digit patterns, plus a curl
 * runner, a namespace runner, and builders and readers of haproxy configuration and statistics.
 */
#include "e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "testsupport.h"

namespace test {

testing::AssertionResult sameBytes(const std::string& __expected, const std::string& __actual) {
    if (__expected == __actual)
        return testing::AssertionSuccess();
    // diff.first gives the index in __expected where the strings part; when one is a prefix of the
    // other, it is the shorter length.
    auto diff =
        std::mismatch(__expected.begin(), __expected.end(), __actual.begin(), __actual.end());
    return testing::AssertionFailure()
           << "expected " << __expected.size() << " bytes, got " << __actual.size()
           << ", first difference at byte " << (diff.first - __expected.begin());
}

std::vector<std::string> splitLines(const std::string& __text) {
    std::vector<std::string> lines;
    std::istringstream in(__text);
    std::string line;
    // getline drops each newline and the trailing \r of CRLF is removed; a last line without a
    // newline is kept, but a final newline adds no empty line.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& __lines) {
    std::string text;
    for (const std::string& line : __lines)
        text += line + "\n";
    return text;
}

std::vector<std::string> words(const std::string& __text) {
    std::vector<std::string> split;
    std::istringstream in(__text);
    for (std::string word; in >> word;)
        split.push_back(word);
    return split;
}

// Splits on every single space, so empty fields stay: "a b" gives "a" and "b", "a  b" gives "a",
// "" and "b", and an empty line gives one empty field.
std::vector<std::string> accessFields(const std::string& __line) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at <= __line.size()) {
        size_t space = __line.find(' ', at);
        if (space == std::string::npos)
            space = __line.size();
        fields.push_back(__line.substr(at, space - at));
        at = space + 1;
    }
    return fields;
}

// '#' matches a run of one or more digits, and any other character matches only itself; the whole
// text must be used. "7-88-9.txt" fits "#-#-#.txt", while "7--9.txt" does not.
bool hasShape(const std::string& __text, const std::string& __shape) {
    size_t at = 0;
    for (char expected : __shape) {
        if (expected != '#') {
            if (at == __text.size() || __text[at] != expected)
                return false;
            ++at;
            continue;
        }
        size_t digits = at;
        while (digits < __text.size() && std::isdigit(static_cast<unsigned char>(__text[digits])))
            ++digits;
        if (digits == at)
            return false;
        at = digits;
    }
    return at == __text.size();
}

bool contains(const std::string& __text, const std::string& __part) {
    return __text.find(__part) != std::string::npos;
}

std::string headerValue(const std::string& __head, const std::string& __name) {
    for (const std::string& line : splitLines(__head)) {
        size_t colon = line.find(':');
        // The field name must end exactly at the first colon and is matched without regard to
        // case; the first such field wins, and leading blanks of its value are skipped.
        if (colon == __name.size() && strncasecmp(line.c_str(), __name.c_str(), colon) == 0) {
            size_t begin = line.find_first_not_of(" \t", colon + 1);
            return begin == std::string::npos ? "" : line.substr(begin);
        }
    }
    return "";
}

CommandResult curl(const std::vector<std::string>& __args, int __timeoutSeconds,
                   const std::string& __stdinPath) {
    const std::vector<std::string> limit = {"--max-time", std::to_string(__timeoutSeconds)};
    std::vector<std::string> argv = {"curl", "-q"};
    argv.insert(argv.end(), limit.begin(), limit.end());
    // Each --next starts another transfer with its own --max-time, and the whole run is allowed
    // every transfer's time plus 30 seconds: two transfers at 10 seconds get 50,000 ms.
    int transfers = 1;
    for (const std::string& arg : __args) {
        argv.push_back(arg);
        if (arg == "--next") {
            argv.insert(argv.end(), limit.begin(), limit.end());
            ++transfers;
        }
    }
    return runCommand(argv, (transfers * __timeoutSeconds + 30) * 1000, __stdinPath);
}

std::string startShoal(ChildProcess& __shoal, const std::string& __stdoutPath,
                       const std::string& __stderrPath) {
    // Another process on the port would answer in its place.
    int holder = connectTo(HttpServer::proxyPort);
    if (holder >= 0) {
        ::close(holder);
        return "port " + std::to_string(HttpServer::proxyPort) +
               " is already taken by another process";
    }
    // Waits up to 10,000 ms for the port, passing along a check of whether the child still runs;
    // on failure, shoal's stderr is returned with the message.
    if (__shoal.start({SHOAL_BINARY}, __stdoutPath, __stderrPath) &&
        waitForPort(HttpServer::proxyPort, 10000, [&__shoal] { return __shoal.isRunning(); }))
        return "";
    return "shoal did not start listening on port " + std::to_string(HttpServer::proxyPort) +
           "; its stderr:\n" + readFile(__stderrPath);
}

std::string startShoal(ChildProcess& __shoal, const std::vector<std::string>& __args,
                       const std::string& __stdoutPath, const std::string& __stderrPath,
                       int& __port) {
    std::vector<std::string> argv = {SHOAL_BINARY};
    argv.insert(argv.end(), __args.begin(), __args.end());
    // Zero until the start-up line is read, so callers get 0 on every failure.
    __port = 0;
    if (!__shoal.start(argv, __stdoutPath, __stderrPath))
        return "shoal could not be started";
    // The line comes once the port is bound and listened on.
    waitUntil([&] { return startUpPort(readFile(__stderrPath)) != 0 || !__shoal.isRunning(); });
    __port = startUpPort(readFile(__stderrPath));
    if (__port != 0)
        return "";
    return "shoal did not say that it listens; its stderr:\n" + readFile(__stderrPath);
}

int startUpPort(const std::string& __stderr, std::string* __address) {
    static const std::string prefix = "shoal: listening on ";
    for (const std::string& line : splitLines(__stderr)) {
        size_t colon = line.rfind(':');
        if (line.compare(0, prefix.size(), prefix) != 0 || colon < prefix.size())
            continue;
        if (__address)
            *__address = line.substr(prefix.size(), colon - prefix.size());
        return std::atoi(line.c_str() + colon + 1);
    }
    return 0;
}

int connectFrom(const std::string& __from, int __port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(__port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || inet_pton(AF_INET, __from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> dailyLogLines(const std::string& __directory) {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code form leaves the list empty when the directory cannot be read, instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(__directory, error))
        if (hasShape(entry.path().filename().string(), "#-#-#.txt"))
            files.push_back(entry.path().string());
    // Full paths sort by name, and the lines of the files are joined in that order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const std::string& file : files) {
        std::vector<std::string> more = splitLines(readFile(file));
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

testing::AssertionResult isAccessLine(const std::string& __line,
                                      const std::vector<std::string>& __fields) {
    std::vector<std::string> fields;
    std::istringstream words(__line);
    std::string word;
    while (std::getline(words, word, ' '))
        fields.push_back(word);
    // The line needs the [#:#:#] time field first, then exactly one field per expected one; "#"
    // accepts any run of digits, and any other entry must match exactly.
    bool same = fields.size() == __fields.size() + 1 && hasShape(fields[0], "[#:#:#]");
    for (size_t i = 0; same && i < __fields.size(); ++i)
        same = __fields[i] == "#" ? hasShape(fields[i + 1], "#") : __fields[i] == fields[i + 1];
    if (same)
        return testing::AssertionSuccess();
    std::string expected = "[HH:MM:SS]";
    for (const std::string& field : __fields)
        expected += " " + field;
    return testing::AssertionFailure() << "line \"" << __line << "\"\n want \"" << expected << "\"";
}

bool hasSanitizerReport(const std::string& __stderr) {
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                               "runtime error:", "ThreadSanitizer"})
        if (contains(__stderr, report))
            return true;
    return false;
}

bool runInNamespace(const char* __script, const std::vector<std::string>& __args,
                    CommandResult& __run, std::string& __skipped, bool __withMountNamespace,
                    int __timeoutMs) {
    std::vector<std::string> argv = {"unshare", "-n"};
    if (__withMountNamespace)
        argv.push_back("-m");
    // The probe runs only true in the same namespaces, so a host that forbids making them skips
    // rather than fails.
    std::vector<std::string> probe = argv;
    probe.push_back("true");
    CommandResult probed = runCommand(probe, 10000);
    if (probed.status != 0) {
        __skipped = "no namespace may be made here: " + probed.describe();
        return false;
    }
    // "sh" becomes the script's $0, so __args arrive as $1 onwards.
    argv.insert(argv.end(), {"sh", "-c", __script, "sh"});
    argv.insert(argv.end(), __args.begin(), __args.end());
    __run = runCommand(argv, __timeoutMs);
    // Exit status 90 is taken as the script's sign that it could not set up the namespace's
    // network, and it turns into a skip rather than a result.
    if (__run.status == 90) {
        __skipped = "the namespace's network cannot be set up: " + __run.describe();
        return false;
    }
    return true;
}

// Returns the value of the first line of the form name=value, or an empty string.
std::string finding(const std::string& __output, const std::string& __name) {
    for (const std::string& line : splitLines(__output))
        if (line.compare(0, __name.size() + 1, __name + "=") == 0)
            return line.substr(__name.size() + 1);
    return "";
}

ShoalSuite* ShoalTest::suite = nullptr;

void ShoalTest::setUpSuite(const std::string& __directives, bool __tls,
                           const std::function<std::string(const std::string&)>& __serve,
                           const std::vector<std::string>& __args,
                           const std::string& __nginxAddress) {
    // Errors are kept in suite->error rather than asserted, and each step runs only if the one
    // before succeeded; __serve returns the error text, empty on success.
    suite = new ShoalSuite;
    if (suite->dir.path().empty()) {
        suite->error = "cannot make a scratch directory";
        return;
    }
    std::string error;
    if (!suite->nginx.start(suite->dir.file("nginx"), __directives, __tls, error, __nginxAddress)) {
        suite->error = "nginx did not start: " + error;
        return;
    }
    suite->error = __serve(suite->nginx.root());
    if (suite->error.empty())
        suite->error =
            startShoal(suite->shoal, __args, consolePath(), file("shoal.err"), suite->port);
}

void ShoalTest::tearDownSuite() {
    if (!suite)
        return;
    // SIGTERM: shoal closes every connection and exits with 0, after the leak
    // check of an AddressSanitizer build.
    int status = suite->shoal.stop(30000);
    // stderr is read after the stop, so it also holds anything written while exiting.
    std::string err = readFile(file("shoal.err"));
    if (hasSanitizerReport(err))
        ADD_FAILURE() << "shoal's stderr holds a sanitizer report:\n" << err;
    EXPECT_EQ(status, 0) << "shoal did not stop cleanly on SIGTERM; its stderr:\n" << err;
    suite->nginx.stop();
    delete suite;
    suite = nullptr;
}

void ShoalTest::SetUp() {
    ASSERT_TRUE(suite && suite->error.empty()) << (suite ? suite->error : "no set-up");
    // The console file's current size marks where this test's output begins for consoleLines.
    consoleOffset = readFile(consolePath()).size();
}

// A crash in one test must fail that test, not the ones after it.
void ShoalTest::TearDown() {
    if (suite && suite->error.empty()) {
        EXPECT_TRUE(suite->shoal.isRunning()) << "shoal ended; its stderr:\n"
                                              << readFile(file("shoal.err"));
    }
}

std::vector<std::string> ShoalTest::consoleLines() const {
    return splitLines(readFile(consolePath()).substr(consoleOffset));
}

std::string findHaproxy() {
    const char* path = std::getenv("PATH");
    // /usr/sbin is searched after every PATH entry, and the first executable haproxy wins; the
    // result is empty when none is found.
    std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin");
    for (std::string place; std::getline(dirs, place, ':');)
        if (!place.empty() && ::access((place + "/haproxy").c_str(), X_OK) == 0)
            return place + "/haproxy";
    return "";
}

std::string haproxyConfig(const std::string& __statsSocket, int __front,
                          const std::vector<std::string>& __backend,
                          const std::vector<std::string>& __defaults) {
    std::ostringstream text;
    // The stats socket is what haproxyServerState later queries; servers are checked every 200 ms
    // with GET /healthz, and a single failed or passed check changes their state.
    text << "global\n"
         << "    stats socket " << __statsSocket << " mode 600 level user\n"
         << "defaults\n"
         << "    mode tcp\n"
         << "    timeout connect 2s\n"
         << "    timeout client 60s\n"
         << "    timeout server 60s\n";
    for (const std::string& line : __defaults)
        text << "    " << line << "\n";
    text << "frontend proxy\n"
         << "    bind 127.0.0.1:" << __front << "\n"
         << "    default_backend shoals\n"
         << "backend shoals\n"
         << "    option httpchk GET /healthz\n"
         << "    default-server check inter 200ms fall 1 rise 1\n";
    for (const std::string& line : __backend)
        text << "    " << line << "\n";
    return text.str();
}

std::string haproxyServerState(const std::string& __socketPath, const std::string& __server) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to fit sun_path, leaving room for its terminating zero.
    std::strncpy(address.sun_path, __socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !sendAll(fd, "show stat\n")) {
        if (fd >= 0)
            ::close(fd);
        return "";
    }
    const std::string csv = readAll(fd, 10000).bytes;
    ::close(fd);
    std::vector<std::string> lines = splitLines(csv);
    if (lines.empty())
        return "";
    // The first line names the columns: "# pxname,svname,...".
    auto cells = [](const std::string& __line) {
        std::vector<std::string> split;
        std::istringstream in(__line);
        for (std::string cell; std::getline(in, cell, ',');)
            split.push_back(cell);
        return split;
    };
    std::map<std::string, size_t> column;
    // The header line begins with "# ", so the text after the first space is split into column
    // names and mapped to their positions.
    const std::vector<std::string> names = cells(lines[0].substr(lines[0].find(' ') + 1));
    for (size_t i = 0; i < names.size(); ++i)
        column[names[i]] = i;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> row = cells(lines[i]);
        // Rows too short to hold the check_status column are skipped; the first row for __server
        // gives its status and check result, joined by a space.
        if (row.size() > column["check_status"] && row[column["svname"]] == __server)
            return row[column["status"]] + " " + row[column["check_status"]];
    }
    return "";
}

} // namespace test
