// End-to-end tests of the access file, LogDirectory/access.log: the shoal
// binary on a free port with a configuration that sets LogDirectory and
// serves 127.0.0.1 alone, driven by real curl (and raw bytes) against a
// private nginx. The file is read as its users read it: goaccess must take
// every line, and awk finds ten fields on each and the exchange's facts in
// them. A rename and SIGHUP, as logrotate does them under traffic, lose no
// line and tear none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::words;

constexpr int waitMs = 10000;

// The files nginx serves: a page relayed plainly, words that nginx sends
// gzipped and chunked, and a film (media with a validator over 64 KiB) that
// is accelerated.
const char pageFile[] = "page.html";
constexpr size_t pageSize = 100 * 1024;
const char wordsFile[] = "words.txt";
constexpr size_t wordsSize = 512 * 1024;
const char filmFile[] = "film.mp4";
constexpr size_t filmSize = 1024 * 1024;

// nginx compresses the answer to a request that came through a proxy only
// with gzip_proxied.
const char nginxDirectives[] = "        gzip on;\n"
                               "        gzip_proxied any;\n"
                               "        gzip_types text/plain;\n"
                               "        gzip_min_length 1;\n";

// How goaccess reads squid's native format: the time in seconds (its
// milliseconds skipped), the duration behind its padding, the client, the
// status behind the code, the bytes, the method skipped (goaccess knows only
// the methods of HTTP and WebDAV, and "-" is none of them), the URL up to
// the blank after it, and the rest of the line skipped (a %U at the end would
// take it all in as the URL). --no-strict-status takes squid's "000" of an
// exchange that got no answer. The README gives the same format.
const std::string goaccessFormat = "%x.%^ %~%L %h %^/%s %b %^ %U %^";
const std::vector<std::string> goaccessSquid = {"--log-format=" + goaccessFormat,
                                                "--date-format=%s", "--time-format=%s",
                                                "--no-strict-status", "--no-global-config"};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The number behind "__key": in goaccess's JSON report; -1 when there is none.
long long jsonNumber(const std::string& __json, const std::string& __key) {
    const std::string quoted = "\"" + __key + "\":";
    size_t at = __json.find(quoted);
    if (at == std::string::npos)
        return -1;
    at = __json.find_first_not_of(" \t\n", at + quoted.size());
    const size_t end = __json.find_first_not_of("0123456789", at);
    if (at == std::string::npos || end == at)
        return -1;
    return std::stoll(__json.substr(at, end - at));
}

// The items goaccess lists in the panel __panel ("requests") of its JSON
// report, each item's "data" as it wrote it but for "\/", read back as "/".
std::vector<std::string> panelItems(const std::string& __json, const std::string& __panel) {
    std::vector<std::string> items;
    const size_t panel = __json.find("\"" + __panel + "\": {");
    if (panel == std::string::npos)
        return items;
    // The panel's list follows its metadata; its items hold no list.
    const size_t list = __json.find("\"data\": [", panel);
    const size_t end = __json.find(']', list);
    const std::string data = "\"data\": \"";
    for (size_t at = __json.find(data, list); at < end; at = __json.find(data, at)) {
        std::string item;
        for (at += data.size(); at < end && __json[at] != '"'; ++at) {
            if (__json[at] == '\\' && at + 1 < end)
                ++at;
            item += __json[at];
        }
        items.push_back(item);
    }
    return items;
}

} // namespace

class ShoalAccessFileTest : public test::ShoalTest {
protected:
    static void SetUpTestSuite() {
        logDir = new test::TempDir;
        test::writeFile(configPath(), "LogDirectory = " + logPath() +
                                          "\nLogToTerminal = False\nAllow = 127.0.0.1\n");
        setUpSuite(
            nginxDirectives, true,
            [](const std::string& __root) {
                unsigned seed = 11;
                for (const auto& [name, size] :
                     {std::pair{pageFile, pageSize}, std::pair{filmFile, filmSize}})
                    if (!test::writeFile(__root + "/" + name, test::randomBytes(size, seed++)))
                        return std::string("cannot write ") + name;
                std::string text;
                while (text.size() < wordsSize)
                    text += "shoal relays chunked bodies without their framing\n";
                if (!test::writeFile(__root + "/" + wordsFile, text))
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
    static std::string accessPath() { return logPath() + "/access.log"; }

    // The lines of __path, each without its line feed; a last line without
    // one counts too.
    static std::vector<std::string> linesOf(const std::string& __path) {
        return test::splitLines(test::readFile(__path));
    }
    // Waits until the access file holds __count lines; false after waitMs.
    static bool waitLines(size_t __count) {
        return test::waitUntil([&] { return linesOf(accessPath()).size() >= __count; }, waitMs);
    }

    // awk's fields of the lines of the access file whose URL ($7) is __url,
    // one string of them each, separated by single blanks.
    static std::vector<std::string> awkFields(const std::string& __url) {
        CommandResult awk = test::runCommand(
            {"awk", "-v", "url=" + __url,
             "$7 == url { s = $1; for (i = 2; i <= NF; i++) s = s \" \" $i; print s }",
             accessPath()});
        EXPECT_EQ(awk.status, 0) << awk.describe();
        return test::splitLines(awk.out);
    }

    static test::TempDir* logDir;
};

test::TempDir* ShoalAccessFileTest::logDir = nullptr;

// Each kind of exchange leaves one line that goaccess reads (none invalid,
// as many requests as lines, the bytes of all of them) and awk splits into
// ten fields: a plain page, a chunked one, an accelerated film, a tunnel, a
// client that Allow does not serve, an origin that refuses the connection,
// and a target of bytes that a line must not carry as they are.
TEST_F(ShoalAccessFileTest, WritesEveryExchangeSoThatGoaccessAndAwkReadIt) {
    const size_t before = linesOf(accessPath()).size();
    const int64_t startedMs = nowMs();
    const std::vector<std::string> viaProxy = {
        "-s", "-x", proxyAddress(), "-o", "/dev/null", "-w", "%{http_code} %{size_download}"};
    const struct {
        std::string target; // the URL as the line's seventh field has it
        std::vector<std::string> options;
        std::string code;
    } exchanges[] = {
        {url("/page.html?plain"), {}, "PLAIN_OK/200"},
        {url("/words.txt?chunked"), {"--compressed"}, "CHUNKED_OK/200"},
        {url("/film.mp4?accelerated"), {}, "ACCEL_OK/200"},
    };
    std::vector<std::string> sizes;
    for (const auto& e : exchanges) {
        std::vector<std::string> args = viaProxy;
        args.insert(args.end(), e.options.begin(), e.options.end());
        args.push_back(e.target);
        CommandResult result = test::curl(args);
        ASSERT_EQ(result.status, 0) << result.describe();
        const std::vector<std::string> figures = words(result.out);
        ASSERT_EQ(figures.size(), 2u) << result.out;
        ASSERT_EQ(figures[0], "200") << e.target;
        sizes.push_back(figures[1]);
    }
    const std::string tunnel = "127.0.0.1:" + std::to_string(suite->nginx.tlsPort());
    CommandResult result = test::curl(
        {"-s", "-k", "-x", proxyAddress(), "-o", "/dev/null", "https://" + tunnel + "/page.html"});
    ASSERT_EQ(result.status, 0) << result.describe();
    // Turned away at the door: a client from 127.0.0.2.
    test::curl({"-s", "--interface", "127.0.0.2", "-x", proxyAddress(), url("/page.html")});
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::freePort());
    test::curl({"-s", "-x", proxyAddress(), "-o", "/dev/null", closed + "/refused"});
    // Raw bytes no client library sends: control and non-ASCII bytes, which
    // shoal refuses ("400") and logs escaped.
    int fd = test::connectTo(proxyPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        test::sendAll(fd, "GET " + closed + "/a\x01\x7f\xff?q HTTP/1.1\r\nHost: x\r\n\r\n"));
    test::waitClosed(fd, waitMs);
    ::close(fd);

    const size_t expected = before + 7;
    ASSERT_TRUE(waitLines(expected)) << test::readFile(accessPath());
    const int64_t endedMs = nowMs();
    const std::vector<std::string> lines = linesOf(accessPath());
    EXPECT_EQ(lines.size(), expected) << test::readFile(accessPath());
    const std::string text = test::readFile(accessPath());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // awk: ten fields on every line; the exchange's facts in them.
    CommandResult awk = test::runCommand({"awk", "NF != 10 { print NR \": \" $0 }", accessPath()});
    EXPECT_EQ(awk.status, 0) << awk.describe();
    EXPECT_EQ(awk.out, "") << "lines of another shape";
    for (size_t i = 0; i < std::size(exchanges); ++i) {
        const std::vector<std::string> found = awkFields(exchanges[i].target);
        ASSERT_EQ(found.size(), 1u) << exchanges[i].target;
        const std::vector<std::string> f = words(found[0]);
        ASSERT_EQ(f.size(), 10u) << found[0];
        // Seconds since the epoch with milliseconds: when the exchange ended.
        ASSERT_TRUE(test::hasShape(f[0], "#.#") && f[0].size() - f[0].find('.') == 4) << f[0];
        const int64_t endMs = std::stoll(f[0].substr(0, f[0].find('.'))) * 1000 +
                              std::stoll(f[0].substr(f[0].find('.') + 1));
        EXPECT_GE(endMs, startedMs) << found[0];
        EXPECT_LE(endMs, endedMs) << found[0];
        EXPECT_LE(std::stoll(f[1]), endedMs - startedMs) << found[0];
        EXPECT_EQ(f[2], "127.0.0.1");
        EXPECT_EQ(f[3], exchanges[i].code);
        EXPECT_EQ(f[4], sizes[i]) << exchanges[i].target;
        EXPECT_EQ(f[5], "GET");
        EXPECT_EQ(f[6], exchanges[i].target);
        EXPECT_EQ(f[7], "-");
        EXPECT_EQ(f[8], "DIRECT/127.0.0.1");
    }
    // The types nginx gave (its words went out gzipped, still text/plain).
    EXPECT_EQ(words(awkFields(url("/page.html?plain")).at(0)).at(9), "text/html");
    EXPECT_EQ(words(awkFields(url("/words.txt?chunked")).at(0)).at(9), "text/plain");
    EXPECT_EQ(words(awkFields(url("/film.mp4?accelerated")).at(0)).at(9), "video/mp4");

    const struct {
        std::string target;
        std::string fields; // $3 to $10
    } others[] = {
        {tunnel, "127.0.0.1 TUNNEL_OK/200 # CONNECT " + tunnel + " - DIRECT/127.0.0.1 -"},
        // Shoal's own answers: their status, their page's bytes and type.
        {closed + "/refused", "127.0.0.1 NONE_ORIGIN_FAILED/502 # GET " + closed +
                                  "/refused - HIER_NONE/- text/html;%20charset=utf-8"},
        {closed + "/a%01%7F%FF?q", "127.0.0.1 NONE_REFUSED/400 # GET " + closed +
                                       "/a%01%7F%FF?q - HIER_NONE/- text/html;%20charset=utf-8"},
        {"-", "127.0.0.2 NONE_REFUSED/000 0 - - - HIER_NONE/- -"},
    };
    for (const auto& o : others) {
        const std::vector<std::string> found = awkFields(o.target);
        ASSERT_EQ(found.size(), 1u) << o.target << "\n" << text;
        std::vector<std::string> f = words(found[0]);
        ASSERT_EQ(f.size(), 10u) << found[0];
        std::string tail = f[2];
        for (size_t i = 3; i < f.size(); ++i)
            tail += " " + f[i];
        EXPECT_TRUE(test::hasShape(tail, o.fields)) << tail;
    }

    // goaccess: every line a valid request, and the bytes of all of them.
    const std::string invalid = file("invalid.txt");
    const std::string report = file("report.json");
    std::vector<std::string> args = {"goaccess", accessPath()};
    args.insert(args.end(), goaccessSquid.begin(), goaccessSquid.end());
    args.insert(args.end(), {"--invalid-requests=" + invalid, "-o", report});
    CommandResult goaccess = test::runCommand(args);
    ASSERT_EQ(goaccess.status, 0) << goaccess.describe();
    EXPECT_EQ(test::readFile(invalid), "") << "lines goaccess could not read";
    const std::string json = test::readFile(report);
    EXPECT_EQ(jsonNumber(json, "total_requests"), static_cast<long long>(lines.size())) << json;
    EXPECT_EQ(jsonNumber(json, "valid_requests"), static_cast<long long>(lines.size())) << json;
    long long bytes = 0;
    for (const std::string& line : lines)
        bytes += std::stoll(words(line).at(4));
    EXPECT_EQ(jsonNumber(json, "bandwidth"), bytes) << json;
    // Its requests panel lists each URL as the line has it, and nothing of
    // the fields after it.
    std::vector<std::string> listed = panelItems(json, "requests");
    const std::vector<std::string> staticListed = panelItems(json, "static_requests");
    listed.insert(listed.end(), staticListed.begin(), staticListed.end());
    for (const std::string& target : {url("/page.html?plain"), url("/words.txt?chunked"),
                                      url("/film.mp4?accelerated"), tunnel, closed + "/refused"})
        EXPECT_EQ(std::count(listed.begin(), listed.end(), target), 1) << target << "\n" << json;
    for (const std::string& item : listed)
        EXPECT_EQ(item.find(' '), std::string::npos) << item;

    // The README gives goaccess the format tested here.
    EXPECT_TRUE(test::contains(test::readFile(std::string(SHOAL_SOURCE_DIR) + "/README.md"),
                               "goaccess access.log --log-format='" + goaccessFormat + "'"))
        << "the README's goaccess command";
}

// logrotate's rename and SIGHUP while clients come and go: the lines before
// the reopen stay in the renamed file, those after it go into a new
// access.log; none is lost or torn, none is written twice.
TEST_F(ShoalAccessFileTest, ReopensOnSighupAfterARenameLosingNoLine) {
    const size_t before = linesOf(accessPath()).size();
    const std::string rotated = accessPath() + ".1";
    constexpr int requests = 60;
    std::atomic<int> done{0};
    std::thread clients([&] {
        for (int i = 0; i < requests; ++i) {
            test::curl({"-s", "-x", proxyAddress(), "-o", "/dev/null",
                        url("/page.html?n=" + std::to_string(i))});
            done.fetch_add(1);
        }
    });
    test::waitUntil([&] { return done.load() >= requests / 3; }, waitMs);
    const bool renamed = ::rename(accessPath().c_str(), rotated.c_str()) == 0;
    test::waitUntil([&] { return done.load() >= requests / 2; }, waitMs);
    const bool signalled = ::kill(suite->shoal.pid(), SIGHUP) == 0;
    clients.join();
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return linesOf(rotated).size() + linesOf(accessPath()).size() >=
                   before + static_cast<size_t>(requests);
        },
        waitMs));

    const std::string old = test::readFile(rotated);
    const std::string fresh = test::readFile(accessPath());
    EXPECT_EQ(old.back(), '\n');
    EXPECT_EQ(fresh.back(), '\n');
    const std::vector<std::string> oldLines = linesOf(rotated);
    const std::vector<std::string> freshLines = linesOf(accessPath());
    // Some lines came after the reopen, and the first third before the
    // rename.
    EXPECT_GE(oldLines.size(), before + requests / 3);
    EXPECT_GE(freshLines.size(), 1u);
    std::multiset<std::string> seen;
    for (const auto* lines : {&oldLines, &freshLines})
        for (const std::string& line : *lines) {
            const std::vector<std::string> f = words(line);
            ASSERT_EQ(f.size(), 10u) << line;
            seen.insert(f[6]);
        }
    for (int i = 0; i < requests; ++i) {
        const std::string target = url("/page.html?n=" + std::to_string(i));
        EXPECT_EQ(seen.count(target), 1u) << target;
    }
    // The fresh file is made as the old one was, readable by nobody else.
    struct stat made {};
    struct stat kept {};
    ASSERT_EQ(stat(accessPath().c_str(), &made), 0);
    ASSERT_EQ(stat(rotated.c_str(), &kept), 0);
    EXPECT_EQ(made.st_mode & 0777, kept.st_mode & 0777);
    EXPECT_EQ(made.st_mode & 0007, 0u) << std::oct << made.st_mode;
    EXPECT_TRUE(suite->shoal.isRunning());
}

// An access file that cannot be opened (a directory in its place) stops
// start-up with status 1 and one line naming it and the reason.
TEST(ShoalAccessFileStartUpTest, AnAccessFileThatCannotBeOpenedStopsStartUp) {
    test::TempDir dir;
    const std::string logDir = dir.file("log");
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((logDir + "/access.log").c_str(), 0755), 0);
    ASSERT_TRUE(test::writeFile(dir.file("shoal.conf"), "LogDirectory = " + logDir + "\n"));
    CommandResult result =
        test::runCommand({SHOAL_BINARY, "-p", "0", "-c", dir.file("shoal.conf")}, waitMs);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "shoal: cannot write the log file " + logDir + "/access.log: Is a directory\n");
}
