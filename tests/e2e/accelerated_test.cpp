// End-to-end tests of accelerated downloads: the shoal binary on a free port,
// real curl and raw sockets as clients, a private nginx as the origin. Large
// media-like answers are fetched again by range workers over parallel origin
// connections; the client must get the body byte for byte, the console must
// tell the transfer's steps in order, and clients that go away mid-transfer
// must leave nothing behind.
//
// One shoal and one nginx serve all the tests of a run; every test looks only
// at the console lines and access log lines made since it began.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel/httpshrimp.h"
#include "e2e.h"
#include "nginx.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::contains;
using test::curl;
using test::readFile;
using test::sameBytes;
using test::splitLines;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;

// The rules of block sizes an accelerated transfer follows.
constexpr uint32_t firstBlock = 65536;
constexpr uint32_t largestBlock = 8 * 1024 * 1024; // an eighth of a transfer's window
constexpr int mostWorkers = 8;

// The files nginx serves, typed by their extension. /paced/ sends every
// response at 2 MiB/s from its first byte, so that each of the eight workers
// takes a while over its block; /none/
// says "Accept-Ranges: none"; /whole/ ignores Range and always answers the
// whole file.
struct ServedFile {
    const char* name;
    size_t size;
};
const ServedFile servedFiles[] = {
    {"clip.bin", firstBlock + 1},        {"edge.bin", firstBlock},
    {"film.mp4", 3 * 1024 * 1024},       {"picture.png", 300 * 1024},
    {"song.mp3", 1024 * 1024},           {"page.html", 1024 * 1024},
    {"none/film.mp4", 1024 * 1024},      {"whole/archive.bin", 10 * 1024 * 1024},
    {"paced/reel.mp4", 8 * 1024 * 1024},
};
const char pacedFile[] = "paced/reel.mp4";

// A body over 4 GiB, sparse on disk: zeros but for pieces of random bytes at
// known positions, one of them across 2^32, one at the very end.
const char hugeFile[] = "huge.bin";
constexpr uint64_t two32 = uint64_t{1} << 32;
constexpr uint64_t hugeSize = two32 + 3 * 1024 * 1024;
struct Piece {
    uint64_t position;
    size_t size;
};
const Piece hugePieces[] = {
    {0, 100000},
    {1048576 + 7, 70000},
    {two32 / 2 + 123, 65536},
    {two32 - 30000, 65536},
    {two32 + 1048576 + 5, 4096},
    {hugeSize - 50000, 50000},
};

// Writes the sparse body of hugeFile at __path. False when it cannot.
bool writeHugeFile(const std::string& __path) {
    int fd = ::open(__path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool written = ::ftruncate(fd, static_cast<off_t>(hugeSize)) == 0;
    unsigned seed = 4242;
    for (const Piece& piece : hugePieces) {
        std::string bytes = test::randomBytes(piece.size, seed++);
        written = written &&
                  ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece.position)) ==
                      static_cast<ssize_t>(bytes.size());
    }
    return ::close(fd) == 0 && written;
}

// nginx compresses the answer to a request that came through a proxy (one
// with a Via field, as every request shoal sends) only with gzip_proxied.
const char nginxDirectives[] = "        gzip on;\n"
                               "        gzip_proxied any;\n"
                               "        gzip_types audio/mpeg;\n"
                               "        gzip_min_length 1;\n"
                               "        location /paced/ {\n"
                               "            limit_rate 2m;\n"
                               "            sendfile_max_chunk 16k;\n"
                               "        }\n"
                               "        location /none/ {\n"
                               "            max_ranges 0;\n"
                               "            add_header Accept-Ranges none;\n"
                               "        }\n"
                               "        location /whole/ {\n"
                               "            max_ranges 0;\n"
                               "        }\n";

// True when __text is __pattern with every '#' standing for a decimal number
// (one digit or more) and every '*' for any text of one character or more;
// the numbers go into __figures.
bool matchLine(const std::string& __text, const char* __pattern, std::vector<uint64_t>& __figures) {
    __figures.clear();
    size_t at = 0;
    for (const char* p = __pattern; *p; ++p) {
        if (*p == '#') {
            size_t digits = at;
            while (digits < __text.size() &&
                   std::isdigit(static_cast<unsigned char>(__text[digits])))
                ++digits;
            if (digits == at || digits - at > 18)
                return false;
            __figures.push_back(std::stoull(__text.substr(at, digits - at)));
            at = digits;
        } else if (*p == '*') {
            // The shortest text after which the rest of the pattern matches.
            std::vector<uint64_t> rest;
            for (size_t end = at + 1; end <= __text.size(); ++end)
                if (matchLine(__text.substr(end), p + 1, rest)) {
                    __figures.insert(__figures.end(), rest.begin(), rest.end());
                    return true;
                }
            return false;
        } else if (at < __text.size() && __text[at] == *p) {
            ++at;
        } else {
            return false;
        }
    }
    return at == __text.size();
}

// True for a console request line: "METHOD /path host" (the path is empty
// for CONNECT).
bool isRequestLine(const std::string& __line) {
    size_t space = __line.find(' ');
    if (space == 0 || space == std::string::npos)
        return false;
    for (size_t i = 0; i < space; ++i)
        if (!std::isupper(static_cast<unsigned char>(__line[i])))
            return false;
    size_t second = __line.find(' ', space + 1);
    return second != std::string::npos && second + 1 < __line.size() &&
           __line.find(' ', second + 1) == std::string::npos;
}

// True when a transfer from __start up to the end of a __length-byte body
// is cut at once, every worker starting with it: the window holds it whole.
bool isCutAtOnce(uint64_t __start, uint64_t __length) {
    return __length - __start <= uint64_t{largestBlock} * mostWorkers;
}

// The size of the first block of such a transfer: an eighth of it, when it
// is cut at once, else firstBlock; never less than firstBlock.
uint64_t firstBlockFor(uint64_t __start, uint64_t __length) {
    uint64_t length = __length - __start;
    if (!isCutAtOnce(__start, __length))
        return firstBlock;
    return std::min<uint64_t>(
        std::max<uint64_t>((length + mostWorkers - 1) / mostWorkers, firstBlock), length);
}

// The size of the blocks after the first: the first's, when the transfer is
// cut at once; else from the figure of an "updateBlockSize N" line, the rest
// of the transfer spread over eight workers, but no more than N (0: a first
// block too fast to measure) nor largestBlock, and no less than firstBlock
// unless the rest is less.
uint64_t blockSizeFor(uint64_t __measured, uint64_t __start, uint64_t __length) {
    uint64_t rest = __length - __start - firstBlockFor(__start, __length);
    if (isCutAtOnce(__start, __length))
        return std::min(firstBlockFor(__start, __length), rest);
    uint64_t size = std::min<uint64_t>((rest + mostWorkers - 1) / mostWorkers, largestBlock);
    if (__measured != 0)
        size = std::min(size, __measured);
    return std::min(std::max<uint64_t>(size, firstBlock), rest);
}

// The console lines of one accelerated transfer, taken apart. Lines are
// counted from the transfer's request line (index 0). The transfer begins at
// `start`: 0, or the first position of the client's own range.
struct TransferTrace {
    struct Indexed {
        size_t index;
        std::vector<uint64_t> figures; // the numbers the line carries
    };
    std::vector<size_t> speeded;    // "transferDataSpeeded()"
    std::vector<size_t> begins;     // "shrimp begin at START"
    std::vector<Indexed> blockSize; // "updateBlockSize N"
    std::vector<Indexed> occupied;  // "Shrimp I occupied at N"
    std::vector<Indexed> buffering; // "Buffering %P[E/L]"
    std::vector<Indexed> died;      // "shrimp I died. Its speed is SkB/s"
    std::vector<Indexed> completed; // "Transfer completed, avarage speed: XkB/s"
    std::vector<std::string> unknown;
    std::vector<std::string> lines;
    uint64_t start;

    explicit TransferTrace(const std::vector<std::string>& __lines, uint64_t __start = 0)
        : lines(__lines), start(__start) {
        struct Kind {
            const char* pattern;
            std::vector<Indexed>* found; // null for lines only allowed
        };
        const Kind kinds[] = {
            {"updateBlockSize #", &blockSize},
            {"Shrimp # occupied at #", &occupied},
            {"Buffering %#[#/#]", &buffering},
            {"shrimp # died. Its speed is #kB/s", &died},
            {"Transfer completed, avarage speed: #kB/s", &completed},
            {"failed to connect to *:#", nullptr},
        };
        for (size_t i = 1; i < lines.size(); ++i) {
            if (lines[i] == "transferDataSpeeded()") {
                speeded.push_back(i);
                continue;
            }
            if (lines[i] == "shrimp begin at " + std::to_string(start)) {
                begins.push_back(i);
                continue;
            }
            bool known = false;
            for (const Kind& kind : kinds) {
                Indexed line{i, {}};
                if (!matchLine(lines[i], kind.pattern, line.figures))
                    continue;
                if (kind.found)
                    kind.found->push_back(line);
                known = true;
                break;
            }
            if (!known)
                unknown.push_back(lines[i]);
        }
    }

    // The workers the transfer starts with: the first, and one more for each
    // further block the body needs, up to mostWorkers in all; but for a
    // transfer not cut at once, the first goes on into the second block
    // before the others start. 0 while the block size is not known yet.
    size_t expectedWorkers(uint64_t __length) const {
        if (blockSize.empty())
            return 0;
        uint64_t size = blockSizeFor(blockSize.front().figures[0], start, __length);
        uint64_t rest = __length - start - firstBlockFor(start, __length);
        uint64_t blocks = rest / size + (rest % size != 0);
        if (isCutAtOnce(start, __length))
            ++blocks;
        return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(blocks, 1), mostWorkers));
    }
    // The body positions where the blocks end: the first block's past the
    // start, then steps of the block size up to __length.
    std::vector<uint64_t> expectedBlockEnds(uint64_t __length) const {
        std::vector<uint64_t> ends = {start + firstBlockFor(start, __length)};
        uint64_t size =
            blockSize.empty() ? 0 : blockSizeFor(blockSize.front().figures[0], start, __length);
        while (size != 0 && ends.back() < __length)
            ends.push_back(std::min<uint64_t>(ends.back() + size, __length));
        return ends;
    }
    // True once the last block has been sent and every worker has ended:
    // at least the workers the transfer starts with, and every one that
    // occupied a block (a transfer that measures its origin may let workers
    // go and start others later).
    bool hasEnded(uint64_t __length) const {
        std::set<uint64_t> dead;
        for (const Indexed& line : died)
            dead.insert(line.figures[0]);
        return !buffering.empty() && buffering.back().figures[1] == __length &&
               died.size() >= expectedWorkers(__length) &&
               std::all_of(occupied.begin(), occupied.end(),
                           [&](const Indexed& __line) { return dead.count(__line.figures[0]); });
    }
};

std::string joinLines(const std::vector<std::string>& __lines) {
    std::string text;
    for (const std::string& line : __lines)
        text += "  " + line + "\n";
    return text;
}

// The console lines of an accelerated transfer up to the end of a
// __length-byte body are all of the known kinds and in order: its request
// line, then "transferDataSpeeded()", "shrimp begin at START" and
// "updateBlockSize N" once each; after them one "Buffering" line per block in
// body order (the blocks cut as the rules say, the last at 100%, and those
// split off them at the end of the transfer, which begin inside them), one
// "died" line per worker (at least as many workers as it starts with), and
// one "Transfer completed" after the last "Buffering".
testing::AssertionResult isOrderlyTransfer(const TransferTrace& __trace, uint64_t __length) {
    std::ostringstream problems;
    const std::vector<uint64_t> ends = __trace.expectedBlockEnds(__length);
    if (!__trace.unknown.empty())
        problems << "lines of no known kind:\n" << joinLines(__trace.unknown);
    if (__trace.speeded.size() != 1 || __trace.begins.size() != 1 || __trace.blockSize.size() != 1)
        problems << "want one each of transferDataSpeeded(), shrimp begin at " << __trace.start
                 << " and updateBlockSize\n";
    else if (!(__trace.speeded[0] < __trace.begins[0] &&
               __trace.begins[0] < __trace.blockSize[0].index))
        problems << "transferDataSpeeded(), shrimp begin at " << __trace.start
                 << ", updateBlockSize out of order\n";
    size_t blockSizeIndex = __trace.blockSize.empty() ? 0 : __trace.blockSize[0].index;
    // The workers of a transfer cut at once start with the first: they may
    // take blocks over, or end, before the first block has come.
    size_t workersFrom = isCutAtOnce(__trace.start, __length) && !__trace.speeded.empty()
                             ? __trace.speeded[0]
                             : blockSizeIndex;

    std::vector<uint64_t> bufferedEnds;
    for (const TransferTrace::Indexed& line : __trace.buffering) {
        uint64_t percent = line.figures[0], end = line.figures[1], length = line.figures[2];
        bufferedEnds.push_back(end);
        if (length != __length || percent != end * 100 / length || line.index < blockSizeIndex)
            problems << "bad Buffering line: " << __trace.lines[line.index] << "\n";
    }
    // The ends of the blocks cut, in order, and between them those of blocks
    // that a split made end earlier.
    std::vector<uint64_t> cutEnds;
    std::copy_if(bufferedEnds.begin(), bufferedEnds.end(), std::back_inserter(cutEnds),
                 [&](uint64_t __end) { return std::count(ends.begin(), ends.end(), __end) != 0; });
    if (cutEnds != ends || !std::is_sorted(bufferedEnds.begin(), bufferedEnds.end()) ||
        std::adjacent_find(bufferedEnds.begin(), bufferedEnds.end()) != bufferedEnds.end()) {
        problems << "Buffering ends";
        for (uint64_t end : bufferedEnds)
            problems << " " << end;
        problems << "; want";
        for (uint64_t end : ends)
            problems << " " << end;
        problems << "\n";
    }

    std::set<uint64_t> workers;
    for (const TransferTrace::Indexed& line : __trace.died) {
        workers.insert(line.figures[0]);
        if (line.index < workersFrom)
            problems << "a worker died before the block size was set\n";
    }
    // A transfer that finds more workers bring no more lets some go, and may
    // start others when fewer bring less: it has at least the workers it
    // started with, each of which dies once.
    if (__trace.died.size() < __trace.expectedWorkers(__length) ||
        workers.size() != __trace.died.size())
        problems << __trace.died.size() << " died lines for " << workers.size()
                 << " workers; want one for each, at least " << __trace.expectedWorkers(__length)
                 << "\n";
    for (const TransferTrace::Indexed& line : __trace.occupied)
        if (line.index < workersFrom || !workers.count(line.figures[0]) ||
            std::find(bufferedEnds.begin(), bufferedEnds.end(), line.figures[1]) ==
                bufferedEnds.end())
            problems << "bad occupied line: " << __trace.lines[line.index] << "\n";

    size_t lastBuffering = __trace.buffering.empty() ? 0 : __trace.buffering.back().index;
    if (__trace.completed.size() != 1 || __trace.completed[0].index < lastBuffering)
        problems << "want one Transfer completed line, after the last block\n";

    if (problems.str().empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << problems.str() << "console:\n"
                                       << joinLines(__trace.lines);
}

// An origin that serves one client address no more than __allowed requests
// at once, as many mirrors do: a request beyond them is answered __refusal
// and its connection closed. It serves __large at /large.mp4 and __small at
// any other path, each answer at 1 MiB/s from its first byte; a connection
// the proxy closes gives its place back at once.
class CrowdedOrigin {
public:
    CrowdedOrigin(const std::string& __large, const std::string& __small, int __allowed,
                  const std::string& __refusal)
        : large(__large), small(__small), allowed(__allowed), refusal(__refusal),
          origin([this](test::OriginConnection& __connection, int) { serve(__connection); }) {}
    int port() const { return origin.port(); }
    int getRefused() {
        std::lock_guard<std::mutex> guard(mutex);
        return refused;
    }
    int getServed() {
        std::lock_guard<std::mutex> guard(mutex);
        return served;
    }
    int getServing() {
        std::lock_guard<std::mutex> guard(mutex);
        return serving;
    }
    int getMostAtOnce() {
        std::lock_guard<std::mutex> guard(mutex);
        return mostAtOnce;
    }

private:
    void serve(test::OriginConnection& __connection) {
        for (std::string head; !(head = __connection.readHead()).empty();) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (serving == allowed) {
                    ++refused;
                    __connection.send(refusal);
                    return;
                }
                ++served;
                mostAtOnce = std::max(mostAtOnce, ++serving);
            }
            bool whole =
                sendPaced(__connection, test::contains(head, "GET /large.mp4 ") ? large : small,
                          test::rangeStart(head));
            {
                std::lock_guard<std::mutex> guard(mutex);
                --serving;
            }
            if (!whole)
                return;
        }
    }
    // False when the proxy closed the connection first.
    bool sendPaced(test::OriginConnection& __connection, const std::string& __body,
                   size_t __start) {
        const size_t slice = 16 * 1024;
        const int sliceMs = 16;
        std::string head = __start == 0 ? "HTTP/1.1 200 OK\r\n"
                                        : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                              std::to_string(__start) + "-" +
                                              std::to_string(__body.size() - 1) + "/" +
                                              std::to_string(__body.size()) + "\r\n";
        head += "Content-Type: video/mp4\r\nETag: \"crowd\"\r\nContent-Length: " +
                std::to_string(__body.size() - __start) + "\r\n\r\n";
        if (!__connection.send(head))
            return false;
        for (size_t at = __start; at < __body.size(); at += slice) {
            if (!__connection.send(__body.substr(at, slice)))
                return false;
            // The proxy sends nothing more on this connection: readable means
            // closed.
            pollfd closed{__connection.handle(), POLLIN, 0};
            if (poll(&closed, 1, sliceMs) != 0)
                return false;
        }
        return true;
    }

    const std::string large;
    const std::string small;
    const int allowed;
    const std::string refusal;
    std::mutex mutex; // guards the counts
    int serving = 0;
    int served = 0;
    int refused = 0;
    int mostAtOnce = 0;
    test::ScriptedOrigin origin; // last: its threads stop before the rest goes
};

} // namespace

class AcceleratedDownloadTest : public test::ShoalTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { tearDownSuite(); }

    void SetUp() override {
        ShoalTest::SetUp();
        if (!HasFatalFailure())
            logOffset = suite->nginx.accessLog().size();
    }

    // The options of one transfer through the proxy that prints
    // "status type connects bytes" for it.
    static std::vector<std::string> viaProxy() {
        static const char writeOut[] = "%{http_code} %{content_type} %{num_connects} "
                                       "%{size_download}\n";
        return {"-s", "-S", "-x", proxyAddress(), "-w", writeOut};
    }

    // The console lines from the first __requestLine on, up to the next
    // request line of another request ("METHOD /path host").
    std::vector<std::string> requestLines(const std::string& __requestLine) const {
        std::vector<std::string> all = consoleLines();
        auto first = std::find(all.begin(), all.end(), __requestLine);
        if (first == all.end())
            return {};
        auto next = std::find_if(first + 1, all.end(),
                                 [](const std::string& __line) { return isRequestLine(__line); });
        return std::vector<std::string>(first, next);
    }
    // The trace of the accelerated transfer behind __requestLine, once it has
    // ended (or as far as it got within waitMs); __start as for TransferTrace.
    TransferTrace waitTransfer(const std::string& __requestLine, uint64_t __length,
                               uint64_t __start = 0) const {
        test::waitUntil(
            [&] {
                TransferTrace trace(requestLines(__requestLine), __start);
                return trace.hasEnded(__length) && !trace.completed.empty();
            },
            waitMs);
        return TransferTrace(requestLines(__requestLine), __start);
    }
    // The access log lines for __path made since this test began, once
    // __enough holds for them (or as they are after waitMs).
    std::vector<test::AccessLogLine>
    waitLogged(const std::string& __path,
               const std::function<bool(const std::vector<test::AccessLogLine>&)>& __enough) const {
        std::vector<test::AccessLogLine> logged;
        test::waitUntil(
            [&] {
                std::vector<test::AccessLogLine> all = suite->nginx.accessLog();
                logged.clear();
                for (size_t i = std::min(logOffset, all.size()); i < all.size(); ++i)
                    if (all[i].request == "GET " + __path + " HTTP/1.1")
                        logged.push_back(all[i]);
                return __enough(logged);
            },
            waitMs);
        return logged;
    }

    size_t logOffset = 0;
};

void AcceleratedDownloadTest::SetUpTestSuite() {
    setUpSuite(nginxDirectives, false, [](const std::string& __root) {
        for (const char* directory : {"/none", "/whole", "/paced"})
            ::mkdir((__root + directory).c_str(), 0755);
        unsigned seed = 2024;
        for (const ServedFile& entry : servedFiles)
            if (!test::writeFile(__root + "/" + entry.name, test::randomBytes(entry.size, seed++)))
                return std::string("cannot write ") + entry.name;
        if (!writeHugeFile(__root + "/" + hugeFile))
            return std::string("cannot write ") + hugeFile;
        // The same body where nginx paces every connection.
        if (::symlink((std::string("../") + hugeFile).c_str(),
                      (__root + "/paced/" + hugeFile).c_str()) != 0)
            return std::string("cannot link paced/") + hugeFile;
        return std::string();
    });
}

// Media-like answers over 65,536 bytes are accelerated and arrive byte for
// byte, whatever their size and type, also when the origin ignores Range.
// Everything else is relayed plainly (no transferDataSpeeded() line): a body
// of exactly 65,536 bytes, text, HEAD, a "206" of a range of 65,536 bytes, a
// chunked gzip answer (which reaches the client without a length), and
// "Accept-Ranges: none".
TEST_F(AcceleratedDownloadTest, DeliversBodiesByteExactAcceleratedOrNot) {
    enum class Body { whole, head, slice };
    struct Case {
        const char* path;
        std::vector<std::string> options;
        const char* status;
        const char* type;
        bool accelerated;
        Body body;
        // "Name: value", a field of the answer as the client gets it ("Name:"
        // when it has none), so that the case is what it says; or "".
        const char* field;
    };
    const char* const binary = "application/octet-stream";
    const char* const sliceRange = "Content-Range: bytes 1000-66535/3145728";
    const Case cases[] = {
        {"/clip.bin", {}, "200", binary, true, Body::whole, "Content-Length: 65537"},
        {"/film.mp4", {}, "200", "video/mp4", true, Body::whole, "Accept-Ranges: bytes"},
        {"/picture.png", {}, "200", "image/png", true, Body::whole, ""},
        {"/song.mp3", {}, "200", "audio/mpeg", true, Body::whole, ""},
        {"/whole/archive.bin", {}, "200", binary, true, Body::whole, "Accept-Ranges:"},
        {"/edge.bin", {}, "200", binary, false, Body::whole, "Content-Length: 65536"},
        {"/page.html", {}, "200", "text/html", false, Body::whole, ""},
        {"/film.mp4", {"-I"}, "200", "video/mp4", false, Body::head, "Content-Length: 3145728"},
        {"/film.mp4", {"-r1000-66535"}, "206", "video/mp4", false, Body::slice, sliceRange},
        {"/song.mp3", {"--compressed"}, "200", "audio/mpeg", false, Body::whole, "Content-Length:"},
        {"/none/film.mp4", {}, "200", "video/mp4", false, Body::whole, "Accept-Ranges: none"},
    };
    for (const Case& c : cases) {
        std::string tag = c.path;
        for (const std::string& option : c.options)
            tag += " " + option;
        std::string content = served(c.path + 1);
        std::string expected = c.body == Body::slice ? content.substr(1000, firstBlock) : content;
        // The query marks this case's request among the console lines.
        std::string target = std::string(c.path) + "?case" + std::to_string(&c - cases);
        std::string requestLine =
            std::string(c.body == Body::head ? "HEAD " : "GET ") + target + " 127.0.0.1";

        std::vector<std::string> args = viaProxy();
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-D", file("head"), "-o", file("body"), url(target)});
        CommandResult result = curl(args);
        ASSERT_EQ(0, result.status) << tag << "\n"
                                    << result.describe() << "console:\n"
                                    << joinLines(consoleLines());
        std::string figures = std::string(c.status) + " " + c.type + " 1 ";
        EXPECT_EQ(figures, result.out.substr(0, figures.size())) << tag << ": " << result.out;
        std::string head = readFile(file("head"));
        std::string field = c.field;
        if (!field.empty()) {
            size_t colon = field.find(':');
            std::string value = colon + 1 < field.size() ? field.substr(colon + 2) : "";
            EXPECT_EQ(value, test::headerValue(head, field.substr(0, colon))) << tag << "\n"
                                                                              << head;
        }
        if (c.body != Body::head) {
            EXPECT_TRUE(sameBytes(expected, readFile(file("body")))) << tag;
        }

        if (c.accelerated) {
            TransferTrace trace = waitTransfer(requestLine, content.size());
            EXPECT_TRUE(isOrderlyTransfer(trace, content.size())) << tag;
        } else {
            // The console's thread writes the request line behind the
            // exchange: it is read once it is there.
            test::waitUntil([&] { return !requestLines(requestLine).empty(); }, waitMs);
            std::vector<std::string> lines = requestLines(requestLine);
            EXPECT_FALSE(lines.empty()) << tag << "\n" << joinLines(consoleLines());
            EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "transferDataSpeeded()"))
                << tag << "\n"
                << joinLines(lines);
        }
    }
}

// From an origin that paces every connection, eight workers fetch the body
// at once, one block each, over eight requests, all starting with the
// transfer (the body fits the window): nginx logs the client's request,
// whose answer brings the first block, and seven "Range: bytes=N-E"
// answered "206", one from overlapBytes before the start of each further
// block (the bytes its answer must share with the block before) to its last
// byte: no byte of the body is asked for twice, besides those overlaps. A
// worker that started late may leave the second half of its block to one
// already done: that one asks for "bytes=N-M" inside the block, up to its
// end. The console tells the whole transfer.
TEST_F(AcceleratedDownloadTest, FetchesPacedBodyOverParallelRangeConnections) {
    const std::string path = std::string("/") + pacedFile;
    const std::string content = served(pacedFile);
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", file("paced"), url(path)});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe() << "console:\n" << joinLines(consoleLines());
    EXPECT_EQ("200 video/mp4 1 " + std::to_string(content.size()), splitLines(result.out).at(0));
    EXPECT_TRUE(sameBytes(content, readFile(file("paced"))));

    TransferTrace trace = waitTransfer("GET " + path + " 127.0.0.1", content.size());
    EXPECT_TRUE(isOrderlyTransfer(trace, content.size()));
    ASSERT_EQ(trace.expectedWorkers(content.size()), static_cast<size_t>(mostWorkers));
    const std::vector<uint64_t> ends = trace.expectedBlockEnds(content.size());

    std::vector<test::AccessLogLine> logged =
        waitLogged(path, [](const std::vector<test::AccessLogLine>& __logged) {
            return __logged.size() >= static_cast<size_t>(mostWorkers);
        });
    std::ostringstream log;
    for (const test::AccessLogLine& line : logged)
        log << "  " << line.connection << " " << line.status << " " << line.bodyBytes << " \""
            << line.range << "\"\n";
    // Each range as its first and last byte; the last block's may be open.
    // Every block but the first is asked for by a range of its own: the
    // client's request fetches the first (and, in a transfer not cut at
    // once, goes on into the second).
    ASSERT_TRUE(isCutAtOnce(0, content.size()));
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    for (size_t i = 0; i + 1 < ends.size(); ++i)
        blocks.emplace_back(ends[i] - HttpShrimp::overlapBytes, ends[i + 1] - 1);
    std::vector<std::pair<uint64_t, uint64_t>> asked;
    size_t splits = 0;
    for (const test::AccessLogLine& line : logged) {
        std::vector<uint64_t> figures;
        if (line.range.empty()) {
            EXPECT_EQ(200, line.status) << log.str();
            continue;
        }
        EXPECT_EQ(206, line.status) << log.str();
        if (matchLine(line.range, "bytes=#-", figures))
            figures.push_back(content.size() - 1);
        else
            ASSERT_TRUE(matchLine(line.range, "bytes=#-#", figures)) << log.str();
        std::pair<uint64_t, uint64_t> range(figures[0], figures[1]);
        if (std::find(blocks.begin(), blocks.end(), range) != blocks.end()) {
            asked.push_back(range);
            continue;
        }
        bool blockEnd = false;
        for (const TransferTrace::Indexed& buffered : trace.buffering)
            blockEnd = blockEnd || buffered.figures[1] == range.second + 1;
        EXPECT_TRUE(blockEnd) << "a range split off a block ends with it:\n" << log.str();
        ++splits;
    }
    EXPECT_EQ(logged.size(), static_cast<size_t>(mostWorkers) + splits) << log.str();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, blocks) << log.str();
}

// Several URLs on one curl command line share one client connection: an
// accelerated body, a plain one and another accelerated one arrive whole,
// and curl connects once.
TEST_F(AcceleratedDownloadTest, KeepsTheClientConnectionAfterAcceleratedBodies) {
    struct Transfer {
        const char* name;
        const char* type;
        bool accelerated;
    };
    const Transfer transfers[] = {
        {"film.mp4", "video/mp4", true},
        {"page.html", "text/html", false},
        {"picture.png", "image/png", true},
    };
    std::vector<std::string> args;
    for (const Transfer& t : transfers) {
        std::vector<std::string> transfer = viaProxy();
        args.insert(args.end(), transfer.begin(), transfer.end());
        args.insert(args.end(), {"-o", file(std::string("kept-") + t.name),
                                 url(std::string("/") + t.name + "?kept")});
    }
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe() << "console:\n" << joinLines(consoleLines());
    std::vector<std::string> writeOut = splitLines(result.out);
    ASSERT_EQ(std::size(transfers), writeOut.size()) << result.out;
    for (size_t i = 0; i < std::size(transfers); ++i) {
        const Transfer& t = transfers[i];
        std::string content = served(t.name);
        EXPECT_EQ(std::string("200 ") + t.type + (i == 0 ? " 1 " : " 0 ") +
                      std::to_string(content.size()),
                  writeOut[i]);
        EXPECT_TRUE(sameBytes(content, readFile(file(std::string("kept-") + t.name)))) << t.name;
        std::string requestLine = std::string("GET /") + t.name + "?kept 127.0.0.1";
        if (t.accelerated) {
            TransferTrace trace = waitTransfer(requestLine, content.size());
            EXPECT_TRUE(isOrderlyTransfer(trace, content.size())) << t.name;
        } else {
            std::vector<std::string> lines = requestLines(requestLine);
            EXPECT_EQ(std::vector<std::string>{requestLine}, lines);
        }
    }
}

// Clients that hang up in the middle of accelerated transfers (right after
// the head, within the first block, and later within the blocks fetched in
// parallel) leave neither threads nor descriptors behind, and shoal goes on
// serving: the next accelerated body arrives whole.
TEST_F(AcceleratedDownloadTest, ClientsThatHangUpMidTransferLeaveNothingBehind) {
    pid_t pid = suite->shoal.pid();
    std::vector<std::string> single = viaProxy();
    single.insert(single.end(), {"-o", "/dev/null", url("/edge.bin")});
    ASSERT_EQ(0, curl(single).status);
    const test::Figures idle = test::idleFigures(pid);

    const std::string host = "127.0.0.1:" + std::to_string(suite->nginx.port());
    const std::string request =
        "GET http://" + host + "/" + pacedFile + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const size_t bodyBytesBeforeHangUp[] = {0, 100 * 1024, 1536 * 1024};
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round)
        for (size_t bytes : bodyBytesBeforeHangUp) {
            int fd = test::connectTo(proxyPort());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(test::sendAll(fd, request));
            std::string head = test::readUntil(fd, "\r\n\r\n");
            std::string body = test::readExactly(fd, bytes);
            ::close(fd);
            ASSERT_TRUE(contains(head, "200 OK") && contains(head, "video/mp4")) << head;
            ASSERT_EQ(bytes, body.size()) << "round " << round << "; console:\n"
                                          << joinLines(consoleLines());
        }

    // Each cut transfer says where it was cut, none that it completed.
    const std::string length = std::to_string(served(pacedFile).size());
    auto cutTransfers = [&](std::vector<uint64_t>& __positions) {
        __positions.clear();
        std::vector<uint64_t> figures;
        for (const std::string& line : consoleLines()) {
            EXPECT_FALSE(matchLine(line, "Transfer completed, avarage speed: #kB/s", figures))
                << line;
            if (matchLine(line, ("Transfer aborted at # of " + length + " bytes").c_str(), figures))
                __positions.push_back(figures[0]);
        }
        return __positions.size() >= rounds * std::size(bodyBytesBeforeHangUp);
    };
    std::vector<uint64_t> positions;
    test::waitUntil([&] { return cutTransfers(positions); }, waitMs);
    EXPECT_EQ(rounds * std::size(bodyBytesBeforeHangUp), positions.size())
        << joinLines(consoleLines());
    for (uint64_t position : positions)
        EXPECT_LT(position, served(pacedFile).size());

    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", file("after-hangups"), url("/film.mp4")});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe() << "console:\n" << joinLines(consoleLines());
    EXPECT_TRUE(sameBytes(served("film.mp4"), readFile(file("after-hangups"))));
    // The next client makes the listener reap the finished connections.
    ASSERT_EQ(0, curl(single).status);

    constexpr int margin = 2;
    test::Figures now;
    EXPECT_TRUE(test::waitForFigures(pid, idle, margin, waitMs, now)) << now << "; idle: " << idle;
}

// A body over 4 GiB is accelerated like any other: curl gets it byte for
// byte (cmp compares the whole stream with the file, across 2^32 and up to
// its last byte), the console tells every block up to the last at 100%, and
// the range workers ask nginx for blocks past 2^32. Under sanitizers, which
// relay several times slower, curl asks for the body from 8 MiB before 2^32
// on (curl -r N-): the same transfer across 2^32 up to the last byte, with
// 11 MiB in place of 4 GiB. That tail comes from where nginx paces every
// connection, so that no stream can fetch it alone: the workers ask for
// their blocks past 2^32 however fast the proxy relays.
TEST_F(AcceleratedDownloadTest, DeliversABodyOver4GiB) {
    const std::string wholePath = std::string("/") + hugeFile;
    const std::string tailPath = std::string("/paced/") + hugeFile;
    const std::string body = suite->nginx.root() + wholePath;
    ASSERT_EQ(static_cast<long long>(hugeSize), test::fileSize(body));
    // Through the proxy from __start (a Range of the client's own when not 0)
    // to the end; no copy on disk: curl's output goes straight into the
    // comparison.
    auto download = [&](uint64_t __start, const std::string& __path) {
        const std::string range = __start == 0 ? "" : " -r " + std::to_string(__start) + "-";
        return test::runCommand({"bash", "-c",
                                 "set -o pipefail; curl -q -s -S --max-time 120" + range + " -x " +
                                     proxyAddress() + " '" + url(__path) + "' | cmp -i 0:" +
                                     std::to_string(__start) + " - '" + body + "'"},
                                150000);
    };
    // The ranges asked for in __logged: how many, and the furthest start.
    auto rangesOf = [](const std::vector<test::AccessLogLine>& __logged, uint64_t& __furthest) {
        size_t ranges = 0;
        __furthest = 0;
        for (const test::AccessLogLine& line : __logged) {
            std::vector<uint64_t> figures;
            if (!matchLine(line.range, "bytes=#-#", figures) &&
                !matchLine(line.range, "bytes=#-", figures))
                continue;
            ++ranges;
            EXPECT_EQ(206, line.status) << line.range;
            __furthest = std::max(__furthest, figures[0]);
        }
        return ranges;
    };
    // First the tail, from 8 MiB before 2^32 on, paced: its workers all
    // start there, so a block past 2^32 is asked for by a range of its own;
    // and the origin, which paces each connection, is learnt as worth every
    // worker. Then, in the plain build only (the sanitizers make it slow),
    // the whole body from the same origin, which starts at that count.
    const uint64_t tail = two32 - 8 * 1024 * 1024;
    CommandResult result = download(tail, tailPath);
    ASSERT_EQ(0, result.status) << result.describe() << result.out;
    TransferTrace trace = waitTransfer("GET " + tailPath + " 127.0.0.1", hugeSize, tail);
    EXPECT_TRUE(isOrderlyTransfer(trace, hugeSize));
    uint64_t furthest = 0;
    rangesOf(waitLogged(tailPath,
                        [](const std::vector<test::AccessLogLine>& __logged) {
                            std::vector<uint64_t> figures;
                            for (const test::AccessLogLine& line : __logged)
                                if ((matchLine(line.range, "bytes=#-#", figures) ||
                                     matchLine(line.range, "bytes=#-", figures)) &&
                                    figures[0] > two32)
                                    return true;
                            return false;
                        }),
             furthest);
    EXPECT_GT(furthest, two32) << "no block past 2^32 was asked for by a range";
    if (test::isSanitizedBuild)
        return;

    result = download(0, wholePath);
    ASSERT_EQ(0, result.status) << result.describe() << result.out;
    trace = waitTransfer("GET " + wholePath + " 127.0.0.1", hugeSize, 0);
    EXPECT_TRUE(isOrderlyTransfer(trace, hugeSize));
    // How many ranges it asks depends on what the transfer measures of an
    // unthrottled origin (fewer connections, down to one, when more bring
    // no more); each one asked is answered by its range.
    rangesOf(waitLogged(wholePath,
                        [](const std::vector<test::AccessLogLine>& __logged) {
                            return !__logged.empty();
                        }),
             furthest);
}

// The Range requests nginx logged for one path, taken apart: the first and
// last positions asked for (UINT64_MAX for "bytes=N-"), and the status.
struct LoggedRange {
    uint64_t first;
    uint64_t last;
    int status;
};
std::vector<LoggedRange> loggedRanges(const std::vector<test::AccessLogLine>& __logged,
                                      std::string& __log) {
    std::vector<LoggedRange> ranges;
    std::ostringstream log;
    for (const test::AccessLogLine& line : __logged) {
        log << "  " << line.connection << " " << line.status << " " << line.bodyBytes << " \""
            << line.range << "\"\n";
        std::vector<uint64_t> figures;
        if (matchLine(line.range, "bytes=#-#", figures))
            ranges.push_back({figures[0], figures[1], line.status});
        else if (matchLine(line.range, "bytes=#-", figures))
            ranges.push_back({figures[0], UINT64_MAX, line.status});
    }
    __log = log.str();
    return ranges;
}

// True when __range, of the transfer that __trace tells, ends before __last
// where a block sent ended: the range of one block, or of one split off
// another at the end.
bool endsWithABlock(const LoggedRange& __range, const TransferTrace& __trace, uint64_t __last) {
    if (__range.last == UINT64_MAX || __range.last >= __last)
        return false;
    for (const TransferTrace::Indexed& buffered : __trace.buffering)
        if (buffered.figures[1] == __range.last + 1)
            return true;
    return false;
}

// A download resumed from its middle, by curl -C - and by wget -c, asks for
// the rest with "Range: bytes=N-"; the "206" is accelerated like a "200":
// range workers fetch the rest of it from nginx, which paces every
// connection, over further "Range: bytes=P-E" requests past N, each up to
// the end of a block. The file is whole and exact.
TEST_F(AcceleratedDownloadTest, ResumedDownloadsAreExactAndAccelerated) {
    const std::string content = served(pacedFile);
    const uint64_t half = content.size() / 2;
    const std::string wgetDir = file("wget-resume");
    ::mkdir(wgetDir.c_str(), 0755);
    const struct {
        const char* client;
        std::string path;
        std::string target; // the half-downloaded file
    } resumes[] = {
        {"curl", std::string("/") + pacedFile + "?resume", file("resumed")},
        {"wget", std::string("/") + pacedFile, wgetDir + "/reel.mp4"},
    };
    for (const auto& r : resumes) {
        SCOPED_TRACE(r.client);
        ASSERT_TRUE(test::writeFile(r.target, content.substr(0, half)));
        size_t offset = suite->nginx.accessLog().size();
        CommandResult result;
        if (std::string(r.client) == "curl") {
            std::vector<std::string> args = viaProxy();
            args.insert(args.end(), {"-C", "-", "-o", r.target, url(r.path)});
            result = curl(args);
        } else {
            result = test::runCommand({"wget", "--no-config", "-q", "--tries=1", "--timeout=30",
                                       "-e", "use_proxy=yes", "-e", "http_proxy=" + proxyAddress(),
                                       "-c", "-P", wgetDir, url(r.path)},
                                      test::clientTimeoutSeconds * 1000);
        }
        ASSERT_EQ(0, result.status) << result.describe() << "console:\n"
                                    << joinLines(consoleLines());
        EXPECT_TRUE(sameBytes(content, readFile(r.target)));

        std::vector<test::AccessLogLine> logged;
        test::waitUntil(
            [&] {
                std::vector<test::AccessLogLine> all = suite->nginx.accessLog();
                logged.clear();
                for (size_t i = offset; i < all.size(); ++i)
                    if (all[i].request == "GET " + r.path + " HTTP/1.1")
                        logged.push_back(all[i]);
                return logged.size() >= static_cast<size_t>(mostWorkers);
            },
            waitMs);
        std::string log;
        std::vector<LoggedRange> ranges = loggedRanges(logged, log);
        EXPECT_EQ(ranges.size(), logged.size()) << "a request without a Range:\n" << log;
        EXPECT_GT(ranges.size(), 1u) << "not accelerated:\n" << log;
        TransferTrace trace = waitTransfer("GET " + r.path + " 127.0.0.1", content.size(), half);
        bool clientsOwn = false;
        for (const LoggedRange& range : ranges) {
            EXPECT_EQ(206, range.status) << log;
            EXPECT_TRUE(range.last == UINT64_MAX || endsWithABlock(range, trace, UINT64_MAX))
                << log;
            EXPECT_GE(range.first, half) << log;
            clientsOwn = clientsOwn || range.first == half;
        }
        EXPECT_TRUE(clientsOwn) << log;
    }
}

// A client's range in the middle of a file (curl -r N-M) arrives exact and
// accelerated, and no request to nginx asks for anything beyond M: every
// range worker asks for "bytes=P-E", E the end of a block, and the last
// for "bytes=P-M".
TEST_F(AcceleratedDownloadTest, MiddleRangeIsExactAndNeverAskedBeyondItsEnd) {
    const std::string content = served(pacedFile);
    const uint64_t first = 2000000, last = 5999999;
    const std::string path = std::string("/") + pacedFile + "?middle";
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-r", std::to_string(first) + "-" + std::to_string(last), "-o",
                             file("middle"), url(path)});
    CommandResult result = curl(args);
    ASSERT_EQ(0, result.status) << result.describe() << "console:\n" << joinLines(consoleLines());
    EXPECT_EQ("206 video/mp4 1 " + std::to_string(last - first + 1), splitLines(result.out).at(0));
    EXPECT_TRUE(sameBytes(content.substr(first, last - first + 1), readFile(file("middle"))));

    std::vector<test::AccessLogLine> logged =
        waitLogged(path, [](const std::vector<test::AccessLogLine>& __logged) {
            return __logged.size() >= static_cast<size_t>(mostWorkers);
        });
    std::string log;
    std::vector<LoggedRange> ranges = loggedRanges(logged, log);
    EXPECT_EQ(ranges.size(), logged.size()) << "a request without a Range:\n" << log;
    EXPECT_GT(ranges.size(), 1u) << "not accelerated:\n" << log;
    TransferTrace trace = waitTransfer("GET " + path + " 127.0.0.1", last + 1, first);
    uint64_t furthest = 0;
    for (const LoggedRange& range : ranges) {
        EXPECT_EQ(206, range.status) << log;
        EXPECT_TRUE(range.last == last || endsWithABlock(range, trace, last))
            << "not up to the range's end, nor to a block's:\n"
            << log;
        EXPECT_GE(range.first, first) << log;
        furthest = std::max(furthest, range.last);
    }
    EXPECT_EQ(furthest, last) << "not up to the range's end:\n" << log;

    // The console counts in positions of the whole file.
    std::vector<std::string> lines = requestLines("GET " + path + " 127.0.0.1");
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "shrimp begin at 2000000"))
        << joinLines(lines);
    test::waitUntil(
        [&] {
            lines = requestLines("GET " + path + " 127.0.0.1");
            return std::any_of(lines.begin(), lines.end(), [](const std::string& __line) {
                return contains(__line, "Transfer completed");
            });
        },
        waitMs);
    const std::string lastBlock = "Buffering %71[6000000/" + std::to_string(content.size()) + "]";
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), lastBlock)) << joinLines(lines);
}

// An origin behind a balancer in the middle of a deploy: its backends hold
// different bytes under the same strong ETag, and every second connection
// reaches the new one. The range answers from the other body are never
// spliced into the first: the client gets the exact body, or a prefix of it
// and a reset (curl's exit 56), never other bytes as a whole body.
TEST_F(AcceleratedDownloadTest, NeverSplicesARangeAnswerOfAnotherBody) {
    const size_t size = 4 * 1024 * 1024;
    const std::string oldBody = test::randomBytes(size, 31);
    const std::string newBody = test::randomBytes(size, 32);
    test::ScriptedOrigin origin([&](test::OriginConnection& __connection, int __index) {
        const std::string& body = __index % 2 == 0 ? oldBody : newBody;
        for (std::string head; !(head = __connection.readHead()).empty();) {
            size_t start = test::rangeStart(head);
            std::string answer = start == 0
                                     ? "HTTP/1.1 200 OK\r\n"
                                     : "HTTP/1.1 206 Partial Content\r\nContent-Range: "
                                       "bytes " +
                                           std::to_string(start) + "-" + std::to_string(size - 1) +
                                           "/" + std::to_string(size) + "\r\n";
            answer += "Content-Type: video/mp4\r\nETag: \"deploy-7\"\r\nContent-Length: " +
                      std::to_string(size - start) + "\r\n\r\n";
            // The first answer pauses after its first block, so that range
            // workers fill the blocks behind it.
            size_t burst = start == 0 ? 65536 : size - start;
            if (!__connection.send(answer + body.substr(start, burst)))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(start == 0 ? 500 : 0));
            if (!__connection.send(body.substr(start + burst)))
                return;
        }
    });
    std::vector<std::string> args = viaProxy();
    args.insert(args.end(), {"-o", file("deploy"),
                             "http://127.0.0.1:" + std::to_string(origin.port()) + "/deploy.mp4"});
    CommandResult result = curl(args);
    std::string received = readFile(file("deploy"));
    EXPECT_TRUE(result.status == 0 || result.status == 56) << result.describe();
    EXPECT_TRUE(oldBody.compare(0, received.size(), received) == 0)
        << received.size() << " bytes, not a prefix of the body";
    if (result.status == 0) {
        EXPECT_TRUE(sameBytes(oldBody, received));
    } else {
        EXPECT_LT(received.size(), oldBody.size());
    }
    EXPECT_GT(origin.connectionCount(), 1) << "not accelerated";
}

// An origin that serves no more than three requests at once and refuses the
// rest with "503" (with a Retry-After of one second, or of 0: the proxy
// then waits a tenth) or "429" (without one: the proxy waits a second) is
// no failure: the download arrives whole over the three connections it
// allows, after a few refused requests rather than one more from every
// extra worker after every pause (ten a second with the shortest); the
// workers' cap falls to three, for as long as the origin asked (30 s
// without a Retry-After), and the next download from that origin asks no
// more than that while it holds.
TEST_F(AcceleratedDownloadTest, ServesABusyOriginAtTheConnectionsItAllows) {
    const int allowed = 3;
    const struct {
        const char* name;
        const char* refusal;
        const char* holds; // how long the cap holds, as the console says it
        bool holdsOn;      // the cap still holds for the next download
    } cases[] = {
        {"503 with Retry-After",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n"
         "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nbusy\n",
         "1 s", false},
        {"429",
         "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\n\r\nbusy\n",
         "30 s", true},
        {"503 with Retry-After: 0",
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 0\r\n"
         "Content-Length: 0\r\n\r\n",
         "1 s", false},
    };
    const std::string large = test::randomBytes(2 * 1024 * 1024, 41);
    const std::string small = test::randomBytes(1024 * 1024, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrowdedOrigin origin(large, small, allowed, c.refusal);
        const std::string name = "127.0.0.1:" + std::to_string(origin.port());
        std::vector<int> refused;
        for (const std::string* body : {&large, &small}) {
            std::vector<std::string> args = viaProxy();
            args.insert(args.end(),
                        {"-o", file("crowded"),
                         "http://" + name + (body == &large ? "/large.mp4" : "/small.mp4")});
            CommandResult result = curl(args);
            EXPECT_EQ(result.status, 0) << result.describe();
            EXPECT_TRUE(sameBytes(*body, readFile(file("crowded")))) << body->size() << " bytes";
            // Every connection of the transfer has ended before the next one.
            EXPECT_TRUE(test::waitUntil([&] { return origin.getServing() == 0; }, waitMs));
            refused.push_back(origin.getRefused());
        }
        EXPECT_GE(refused[0], 1) << "the origin never refused: nothing was tested";
        EXPECT_LE(refused[0], 8) << "a storm of refused requests";
        // While the cap holds, a connection given up may still count at the
        // origin for a moment when the next one arrives: once or twice, it
        // is refused. Once the second the origin asked for has passed, the
        // next download finds the three anew, as the first did.
        EXPECT_LE(refused[1] - refused[0], c.holdsOn ? 2 : 8) << "the next download asked too much";
        EXPECT_EQ(origin.getMostAtOnce(), allowed);
        EXPECT_GT(origin.getServed(), 2) << "not accelerated";

        // The workers' cap fell, one low after another, to the three, for
        // as long as the origin asked: "origin HOST:PORT busy: N workers
        // for 1 s" (30 s without a Retry-After). The cap is
        // what the proxy counted as served when the origin refused: with
        // every worker asking at once, the origin's count and the proxy's
        // may differ by one at that moment (a connection the origin has not
        // seen closed yet), and the cap is one short; never less. Once a
        // cap of one second has run out the download may meet the origin's
        // bound again, when the proxy may count one worker more that the
        // origin saw end: the lowest cap is the one judged.
        const std::string prefix = "origin " + name + " busy: ";
        const std::string suffix = std::string(" workers for ") + c.holds;
        int lowest = 0;
        std::string lines;
        for (const std::string& line : consoleLines())
            if (line.compare(0, prefix.size(), prefix) == 0) {
                lines += line + "\n";
                const std::string said = line.substr(prefix.size());
                if (said.size() > suffix.size() &&
                    said.compare(said.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    const int cap = std::atoi(said.c_str());
                    lowest = lowest == 0 ? cap : std::min(lowest, cap);
                }
            }
        EXPECT_TRUE(lowest == allowed || lowest == allowed - 1) << lines;
    }
}
