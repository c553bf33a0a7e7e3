// The access file: the squid-format line of each kind of record, hostile
// bytes included, and the file itself: whole lines from many threads, a
// reopen after a rename, a file that cannot be opened or written.
#include "log/accessfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using Kind = AccessRecord::BodyKind;
using Outcome = AccessRecord::Outcome;

// 2026-12-13 18:00:00 UTC, in ms since the epoch.
constexpr int64_t start = 1765648800000;

// The record of a case: what a line is made of.
AccessRecord record(const std::string& __client, const std::string& __method,
                    const std::string& __host, int __port, const std::string& __path,
                    const std::string& __status, uint64_t __bytes, uint32_t __durationMs,
                    Kind __kind, Outcome __outcome, const std::string& __origin,
                    const std::string& __type, bool __https = false) {
    // Every field is set from the arguments except startMs, which is always the fixed start, so
    // each expected timestamp in the cases below is start plus the duration; cacheUse is left as
    // the record's default and only servedBy changes it.
    AccessRecord made;
    made.client = __client;
    made.method = __method;
    made.host = __host;
    made.port = __port;
    made.path = __path;
    made.status = __status;
    made.bodyBytes = __bytes;
    made.durationMs = __durationMs;
    made.kind = __kind;
    made.outcome = __outcome;
    made.origin = __origin;
    made.contentType = __type;
    made.https = __https;
    made.startMs = start;
    return made;
}

// The blank-separated fields of a line without its line feed, as awk splits
// it.
std::vector<std::string> fieldsOf(const std::string& __line) {
    std::vector<std::string> fields;
    std::istringstream in(__line);
    // Extraction skips any run of blanks, so the padded duration column and the separators between
    // fields never yield empty fields.
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

std::vector<std::string> linesOf(const std::string& __text) {
    std::vector<std::string> lines;
    std::istringstream in(__text);
    // std::getline drops each line feed, and the final line feed of the file adds no empty last
    // line, so the count equals the number of records written.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One expected line per record: the case name travels with each failure message.
struct LineCase {
    const char* name;
    AccessRecord record;
    std::string line; // without its line feed
};

// __record as the download cache __use made it.
AccessRecord servedBy(AccessRecord __record, AccessRecord::CacheUse __use) {
    // The record arrives by value, so the caller's record keeps its own cacheUse.
    __record.cacheUse = __use;
    return __record;
}

TEST(AccessFileFormatTest, WritesSquidsTenFieldsWhateverTheExchangeSent) {
    const std::string prefix = "http://h:80/";
    // A cut target keeps maxTargetLength - 3 characters and then gets "...", so the whole field is
    // exactly maxTargetLength long; the last case builds its expected URL from this.
    const size_t capped = AccessLog::maxTargetLength - 3;
    // The time field is start plus durationMs, printed as seconds with three decimals:
    // 1765648800000 + 9321 ms gives 1765648809.321. The duration is padded to six columns ("
    // 9321") and widens past them (12345678). A status that is not a plain number becomes 000, a
    // client address loses its port and brackets, and blanks, CR, LF and bytes outside printable
    // ASCII become %XX, so every line still splits into ten fields.
    const LineCase cases[] = {
        {"accelerated; the time is the end's",
         record("127.0.0.1:51234", "GET", "example.org", 80, "/big.iso", "200", 73400320, 9321,
                Kind::accelerated, Outcome::ok, "203.0.113.7", "video/mp4"),
         "1765648809.321   9321 127.0.0.1 ACCEL_OK/200 73400320 GET http://example.org:80/big.iso "
         "- DIRECT/203.0.113.7 video/mp4"},
        {"plain, cut",
         record("127.0.0.1:4", "GET", "h", 80, "/a?b=1", "200", 3, 1, Kind::plain, Outcome::cut,
                "10.0.0.1", "text/plain"),
         "1765648800.001      1 127.0.0.1 PLAIN_CUT/200 3 GET http://h:80/a?b=1 - DIRECT/10.0.0.1 "
         "text/plain"},
        {"chunked; a type with parameters keeps its blank escaped",
         record("127.0.0.1:5", "POST", "h", 8080, "/form", "201", 2, 999, Kind::chunked,
                Outcome::clientGone, "10.0.0.1", "text/html; charset=utf-8"),
         "1765648800.999    999 127.0.0.1 CHUNKED_CLIENT_GONE/201 2 POST http://h:8080/form - "
         "DIRECT/10.0.0.1 text/html;%20charset=utf-8"},
        {"a tunnel: host:port",
         record("127.0.0.1:2", "CONNECT", "example.org", 443, "", "200", 5120, 40000, Kind::tunnel,
                Outcome::ok, "203.0.113.7", ""),
         "1765648840.000  40000 127.0.0.1 TUNNEL_OK/200 5120 CONNECT example.org:443 - "
         "DIRECT/203.0.113.7 -"},
        {"a client that refused the proxy's certificate",
         record("127.0.0.1:7", "CONNECT", "example.org", 443, "", "200", 0, 9, Kind::tunnel,
                Outcome::clientRefusedCertificate, "", ""),
         "1765648800.009      9 127.0.0.1 TUNNEL_CLIENT_REFUSED_CERT/200 0 CONNECT example.org:443 "
         "- HIER_NONE/- -"},
        {"inside an intercepted tunnel: https",
         record("127.0.0.1:6", "GET", "example.org", 443, "/big.iso?v=2", "200", 7, 8,
                Kind::accelerated, Outcome::ok, "203.0.113.7", "application/octet-stream", true),
         "1765648800.008      8 127.0.0.1 ACCEL_OK/200 7 GET https://example.org/big.iso?v=2 - "
         "DIRECT/203.0.113.7 application/octet-stream"},
        {"no answer: status 000, no origin",
         record("127.0.0.1:3", "GET", "h", 81, "/", "", 0, 12, Kind::none, Outcome::originFailed,
                "", ""),
         "1765648800.012     12 127.0.0.1 NONE_ORIGIN_FAILED/000 0 GET http://h:81/ - HIER_NONE/- "
         "-"},
        {"refused at the door: no request",
         record("10.1.2.3:40000", "", "", 0, "", "", 0, 0, Kind::none, Outcome::refused, "", ""),
         "1765648800.000      0 10.1.2.3 NONE_REFUSED/000 0 - - - HIER_NONE/- -"},
        {"a duration past six columns widens its field; an IPv6 client loses its brackets",
         record("[::1]:8080", "GET", "h", 80, "/", "200", 1, 12345678, Kind::plain, Outcome::ok,
                "::1", "text/plain"),
         "1765661145.678 12345678 ::1 PLAIN_OK/200 1 GET http://h:80/ - DIRECT/::1 text/plain"},
        {"hostile bytes: blanks, CR LF, 0x01, 0xff; a status that is no status",
         record("127.0.0.1:9", "G ET\r\n", "h", 80, "/a b\r\n1 2 3\x01\xff", "20 0", 1, 1,
                Kind::plain, Outcome::ok, "10.0.0.1", "text/html\r\n\x01 \xff"),
         "1765648800.001      1 127.0.0.1 PLAIN_OK/000 1 G%20ET%0D%0A "
         "http://h:80/a%20b%0D%0A1%202%203%01%FF - DIRECT/10.0.0.1 text/html%0D%0A%01%20%FF"},
        {"\"-\" sent as a method or a type does not read as empty",
         record("127.0.0.1:10", "-", "h", 80, "/", "200", 0, 1, Kind::none, Outcome::ok, "", "-"),
         "1765648800.001      1 127.0.0.1 NONE_OK/200 0 %2D http://h:80/ - HIER_NONE/- %2D"},
        {"a hit: the cache's word in place of the kind, no origin",
         servedBy(record("127.0.0.1:12", "GET", "h", 80, "/f.iso", "206", 4096, 2, Kind::plain,
                         Outcome::ok, "", "video/mp4"),
                  AccessRecord::CacheUse::hit),
         "1765648800.002      2 127.0.0.1 HIT_OK/206 4096 GET http://h:80/f.iso - HIER_NONE/- "
         "video/mp4"},
        {"joined another client's fetch",
         servedBy(record("127.0.0.1:13", "GET", "h", 80, "/f.iso", "200", 8, 3, Kind::plain,
                         Outcome::clientGone, "", "video/mp4"),
                  AccessRecord::CacheUse::joined),
         "1765648800.003      3 127.0.0.1 JOINED_CLIENT_GONE/200 8 GET http://h:80/f.iso - "
         "HIER_NONE/- video/mp4"},
        {"revalidated at the origin",
         servedBy(record("127.0.0.1:14", "GET", "h", 80, "/f.iso", "200", 8, 4, Kind::plain,
                         Outcome::ok, "10.0.0.1", "video/mp4"),
                  AccessRecord::CacheUse::revalidated),
         "1765648800.004      4 127.0.0.1 REVALIDATED_OK/200 8 GET http://h:80/f.iso - "
         "DIRECT/10.0.0.1 video/mp4"},
        {"a miss keeps its kind",
         servedBy(record("127.0.0.1:15", "GET", "h", 80, "/f.iso", "200", 8, 5, Kind::accelerated,
                         Outcome::ok, "10.0.0.1", "video/mp4"),
                  AccessRecord::CacheUse::miss),
         "1765648800.005      5 127.0.0.1 ACCEL_OK/200 8 GET http://h:80/f.iso - DIRECT/10.0.0.1 "
         "video/mp4"},
        {"long method, target and type capped",
         record("127.0.0.1:11", std::string(100, 'M'), "h", 80, "/" + std::string(5000, 'a'), "200",
                1, 1, Kind::plain, Outcome::ok, "10.0.0.1", "text/" + std::string(500, 't')),
         "1765648800.001      1 127.0.0.1 PLAIN_OK/200 1 " +
             std::string(AccessLog::maxMethodLength - 3, 'M') + "... " + prefix +
             std::string(capped - prefix.size(), 'a') + "... - DIRECT/10.0.0.1 text/" +
             std::string(AccessFile::maxTypeLength - 3 - 5, 't') + "..."},
    };
    // For each case the line must equal the expected text plus one line feed, that line feed must
    // be its only one, and awk-style splitting must give ten fields.
    for (const LineCase& c : cases) {
        const std::string line = AccessFile::formatLine(c.record);
        EXPECT_EQ(line, c.line + "\n") << c.name;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
        // The field count is checked apart from the text so that a failure shows whether an escape
        // let a blank through and shifted the columns.
        EXPECT_EQ(fieldsOf(line).size(), 10u) << c.name << ": " << line;
    }
}

// Every kind and every outcome has its code, so that no pair writes a line
// of another shape.
TEST(AccessFileFormatTest, NamesEveryKindAndOutcomeInItsCode) {
    // Five kinds against eight outcomes: the loop below formats all 40 pairs.
    const std::pair<Kind, std::string> kinds[] = {{Kind::none, "NONE"},
                                                  {Kind::plain, "PLAIN"},
                                                  {Kind::chunked, "CHUNKED"},
                                                  {Kind::accelerated, "ACCEL"},
                                                  {Kind::tunnel, "TUNNEL"}};
    const std::pair<Outcome, std::string> outcomes[] = {
        {Outcome::ok, "OK"},
        {Outcome::cut, "CUT"},
        {Outcome::originFailed, "ORIGIN_FAILED"},
        {Outcome::refused, "REFUSED"},
        {Outcome::clientGone, "CLIENT_GONE"},
        {Outcome::clientRefusedCertificate, "CLIENT_REFUSED_CERT"},
        {Outcome::originUnverified, "ORIGIN_UNVERIFIED"},

        {Outcome::drainCut, "DRAIN_CUT"}};
    // Each pair is formatted with an empty origin and type, so only the fourth field changes
    // between them.
    for (const auto& [kind, kindName] : kinds)
        for (const auto& [outcome, outcomeName] : outcomes) {
            const std::vector<std::string> fields = fieldsOf(AccessFile::formatLine(
                record("127.0.0.1:1", "GET", "h", 80, "/", "200", 0, 0, kind, outcome, "", "")));
            ASSERT_EQ(fields.size(), 10u);
            // The fourth field joins the kind's code and the outcome's code with "_" and adds the
            // status after "/".
            EXPECT_EQ(fields[3], kindName + "_" + outcomeName + "/200");
        }
}

class AccessFileTest : public testing::Test {
protected:
    // AccessFile is used only through static calls, so whatever a test opened is closed here
    // before the next test opens a file in its own TempDir.
    void TearDown() override { AccessFile::close(); }

    // The file always takes AccessFile::fileName inside the test's directory.
    std::string path() const { return dir.file(AccessFile::fileName); }

    test::TempDir dir;
};

// Lines of many threads at once each arrive whole, none lost; the file is
// made with mode 0640 (as the umask allows).
TEST_F(AccessFileTest, AppendsWholeLinesFromManyThreads) {
    std::string opened;
    std::string error;
    // Trailing slashes on the directory still give the same opened path that dir.file builds.
    ASSERT_TRUE(AccessFile::open(dir.path() + "//", opened, error)) << error;
    EXPECT_EQ(opened, path());

    // 8 writers of 500 lines each: the file must end with exactly 4000 lines.
    constexpr int threads = 8;
    constexpr int linesEach = 500;
    // Each thread's path has a length of its own: a mixed line differs.
    const auto line = [](int __writer, uint64_t __bytes) {
        return record("127.0.0.1:1", "GET", "h", 80,
                      "/" + std::string(static_cast<size_t>(200 + __writer), 'a'), "200", __bytes,
                      1, Kind::plain, Outcome::ok, "10.0.0.1", "text/plain");
    };
    // Writers run with no ordering between them; only the whole-line check below shows whether two
    // writes interleaved.
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, &line] {
            for (int i = 0; i < linesEach; ++i)
                AccessFile::writeRecord(line(t, static_cast<uint64_t>(i)));
        });
    for (std::thread& writer : writers)
        writer.join();

    // The file is read only after every writer has joined, so every line has been handed to
    // writeRecord.
    const std::vector<std::string> lines = linesOf(test::readFile(path()));
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * linesEach));
    std::vector<int> count(threads, 0);
    for (const std::string& written : lines) {
        const std::vector<std::string> fields = fieldsOf(written);
        ASSERT_EQ(fields.size(), 10u) << written;
        const int t =
            static_cast<int>(fields[6].size()) - static_cast<int>(strlen("http://h:80/")) - 200;
        ASSERT_TRUE(t >= 0 && t < threads) << written;
        // Formatting that writer's record again with the byte count read from field 4 must give
        // the very same line, so a line spliced from two writers fails here.
        EXPECT_EQ(written + "\n", AccessFile::formatLine(line(t, std::stoull(fields[4]))));
        ++count[static_cast<size_t>(t)];
    }
    // Each writer must be counted exactly 500 times: no line lost or duplicated.
    EXPECT_EQ(count, std::vector<int>(threads, linesEach));

    // umask can only be read by setting it, so it is set to 0 and at once restored.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat info {};
    ASSERT_EQ(stat(path().c_str(), &info), 0);
    // Only the permission bits are compared; the expected mode is fileMode with the umask's bits
    // cleared.
    EXPECT_EQ(info.st_mode & 0777, AccessFile::fileMode & ~mask);
}

// A rotation renames the file: lines go on into it until reopen(), then into
// a new file of the same name.
TEST_F(AccessFileTest, ReopensANewFileAfterARename) {
    std::string opened;
    std::string error;
    ASSERT_TRUE(AccessFile::open(dir.path(), opened, error)) << error;
    // Each line differs by its byte count, so the file contents show which writes went where.
    const auto line = [](int __bytes) {
        return record("127.0.0.1:1", "GET", "h", 80, "/", "200", static_cast<uint64_t>(__bytes), 1,
                      Kind::plain, Outcome::ok, "", "");
    };
    AccessFile::writeRecord(line(1));
    ASSERT_EQ(std::rename(path().c_str(), dir.file("access.log.1").c_str()), 0);
    AccessFile::writeRecord(line(2));
    AccessFile::reopen();
    AccessFile::writeRecord(line(3));

    EXPECT_EQ(test::readFile(dir.file("access.log.1")),
              AccessFile::formatLine(line(1)) + AccessFile::formatLine(line(2)));
    EXPECT_EQ(test::readFile(path()), AccessFile::formatLine(line(3)));
}

// A file that cannot be opened names itself and why; without a directory
// nothing is opened and nothing is written.
TEST_F(AccessFileTest, TellsWhyTheFileCannotBeOpened) {
    std::string opened;
    std::string error;
    // An empty directory means no log: open succeeds, names no file, and the write that follows
    // goes nowhere.
    EXPECT_TRUE(AccessFile::open("", opened, error));
    EXPECT_EQ(opened, "");
    AccessFile::writeRecord(
        record("127.0.0.1:1", "GET", "h", 80, "/", "200", 0, 1, Kind::plain, Outcome::ok, "", ""));

    const std::string missing = dir.file("missing");
    EXPECT_FALSE(AccessFile::open(missing, opened, error));
    // Even when opening fails, opened names the file that was tried, so the caller can report it
    // with error.
    EXPECT_EQ(opened, missing + "/access.log");
    EXPECT_EQ(error, "No such file or directory");
}

// Lines that cannot be written (a full disk: /dev/full) are lost: the first
// says why on standard error, and the reopen that ends the run tells how
// many were.
TEST_F(AccessFileTest, CountsTheLinesAFullDiskLoses) {
    // The log name is a symlink to /dev/full, where every write fails with ENOSPC.
    ASSERT_EQ(symlink("/dev/full", path().c_str()), 0);
    std::string opened;
    std::string error;
    ASSERT_TRUE(AccessFile::open(dir.path(), opened, error)) << error;
    const AccessRecord lost =
        record("127.0.0.1:1", "GET", "h", 80, "/", "200", 0, 1, Kind::plain, Outcome::ok, "", "");
    // Standard error is captured before the first failing write, so both messages are caught.
    testing::internal::CaptureStderr();
    // Three lost lines: only the first reports the write error, and the others are only counted.
    for (int i = 0; i < 3; ++i)
        AccessFile::writeRecord(lost);
    // Removing the symlink lets the reopen create an ordinary file under the same name.
    ASSERT_EQ(unlink(path().c_str()), 0);
    AccessFile::reopen();
    // The first write after the reopen succeeds; the reopen has already reported the three lost
    // lines.
    AccessFile::writeRecord(lost);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shoal: cannot write the log file " + path() +
                                                          ": No space left on device\n"
                                                          "shoal: 3 access log lines lost\n");
    // The file holds only the line written after the reopen.
    EXPECT_EQ(test::readFile(path()), AccessFile::formatLine(lost));
}

} // namespace
