// End-to-end tests of the download cache against origins that answer its
// own questions badly or late: the shoal binary on a free port with a
// CacheDirectory of its own, real curl as the client, and a scripted origin
// whose answers each step chooses (a 503 to everything, a 304 of another
// ETag, a 206 longer than its range, an answer held until the next request
// comes). What the tests check is what each client received and the
// requests the origin was sent, never a time.
//
// The origin's bodies are text/plain, which shoal relays without range
// workers: each client request costs the origin the requests the cache
// makes of it, and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::OriginConnection;
using test::readFile;

// How the origin answers a GET.
enum class Mode {
    // The first body under ETag "v1", max-age=3600; a Range is honoured
    // unless an If-Range names another ETag, and one that begins at the
    // body's end or beyond gets "416".
    plain,
    // "503" with the body "busy\n" to everything.
    busy,
    // The object changed: the second body under ETag "v2"; a request with
    // If-None-Match gets a "304" of "v2", whatever it names.
    changed,
    // As plain, but a range comes with a Content-Length 100 bytes longer
    // than its Content-Range, and those bytes.
    overlong,
};

// A request as the origin read it.
struct Seen {
    std::string range; // its Range value, "" for none
    // A held answer (holdFirstRange) had begun and not ended when it came.
    bool whileHeld = false;
};

// The scripted origin of these tests: one object of __size bytes at every
// path, in two versions.
class CacheOrigin {
public:
    explicit CacheOrigin(size_t __size)
        : first(test::randomBytes(__size, 38)), second(test::randomBytes(__size, 83)),
          origin([this](OriginConnection& __connection, int) { serve(__connection); }) {}
    // The origin holds the first answer to a range: it sends its head and a
    // piece of its body, then waits for the next request (or a limit that
    // only turns a hang into a failure) before it sends the rest.
    void holdFirstRange() {
        std::lock_guard<std::mutex> guard(mutex);
        holding = true;
    }
    void setMode(Mode __mode) {
        std::lock_guard<std::mutex> guard(mutex);
        mode = __mode;
    }
    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> guard(mutex);
        return seen;
    }
    // Waits until the origin has read __count requests.
    bool waitRequests(size_t __count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changes.wait_for(lock, std::chrono::seconds(10),
                                [&] { return seen.size() >= __count; });
    }
    const std::string& body(int __version) const { return __version == 1 ? first : second; }
    std::string url(const std::string& __path) const {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + __path;
    }

private:
    void serve(OriginConnection& __connection) {
        for (std::string head; !(head = __connection.readHead()).empty();) {
            const std::string range = test::headerValue(head, "range");
            const std::string ifRange = test::headerValue(head, "if-range");
            const bool conditional = !test::headerValue(head, "if-none-match").empty();
            Mode now;
            bool hold = false;
            {
                std::lock_guard<std::mutex> guard(mutex);
                now = mode;
                seen.push_back({range, heldUnderWay});
                if (holding && !range.empty()) {
                    holding = false;
                    heldUnderWay = true;
                    hold = true;
                    heldAt = seen.size();
                }
                changes.notify_all();
            }
            if (now == Mode::busy) {
                if (!__connection.send("HTTP/1.1 503 Service Unavailable\r\n"
                                       "Content-Length: 5\r\n\r\nbusy\n"))
                    return;
                continue;
            }
            const std::string tag = now == Mode::changed ? "\"v2\"" : "\"v1\"";
            const std::string& data = now == Mode::changed ? second : first;
            const std::string fields = "ETag: " + tag +
                                       "\r\nCache-Control: max-age=3600\r\n"
                                       "Content-Type: text/plain\r\nAccept-Ranges: bytes\r\n";
            if (now == Mode::changed && conditional) {
                if (!__connection.send("HTTP/1.1 304 Not Modified\r\nETag: " + tag +
                                       "\r\nCache-Control: max-age=3600\r\n\r\n"))
                    return;
                continue;
            }
            size_t begin = 0, end = data.size(); // the bytes sent: [begin, end)
            std::string answer = "HTTP/1.1 200 OK\r\n" + fields;
            if (!range.empty() && (ifRange.empty() || ifRange == tag)) {
                // "bytes=A-B" or "bytes=A-", within the body; a range that
                // begins at its end or beyond is not satisfiable.
                const size_t dash = range.find('-');
                begin = std::stoul(range.substr(6, dash - 6));
                if (begin >= data.size()) {
                    if (!__connection.send("HTTP/1.1 416 Range Not Satisfiable\r\n"
                                           "Content-Range: bytes */" +
                                           std::to_string(data.size()) +
                                           "\r\nContent-Length: 0\r\n\r\n"))
                        return;
                    continue;
                }
                const size_t last = dash + 1 < range.size()
                                        ? std::min(std::stoul(range.substr(dash + 1)), end - 1)
                                        : end - 1;
                answer = "HTTP/1.1 206 Partial Content\r\n" + fields + "Content-Range: bytes " +
                         std::to_string(begin) + "-" + std::to_string(last) + "/" +
                         std::to_string(data.size()) + "\r\n";
                end = now == Mode::overlong ? std::min(last + 101, data.size()) : last + 1;
            }
            answer += "Content-Length: " + std::to_string(end - begin) + "\r\n\r\n";
            if (!hold) {
                if (!__connection.send(answer + data.substr(begin, end - begin)))
                    return;
                continue;
            }
            const size_t piece = std::min<size_t>(1000, end - begin);
            bool sent = __connection.send(answer + data.substr(begin, piece));
            {
                std::unique_lock<std::mutex> lock(mutex);
                changes.wait_for(lock, std::chrono::seconds(3),
                                 [&] { return seen.size() > heldAt; });
            }
            sent = sent && __connection.send(data.substr(begin + piece, end - begin - piece));
            {
                std::lock_guard<std::mutex> guard(mutex);
                heldUnderWay = false;
            }
            if (!sent)
                return;
        }
    }

    const std::string first, second;
    std::mutex mutex; // guards the fields below, written by the connections' threads and the test
    std::condition_variable changes; // told of each request read
    Mode mode = Mode::plain;
    bool holding = false;      // the next range answer is to be held
    bool heldUnderWay = false; // a held answer has begun and not ended
    size_t heldAt = 0;         // the number of requests read when the held one came
    std::vector<Seen> seen;
    test::ScriptedOrigin origin; // last: its threads end before the fields go
};

class CacheOriginTest : public testing::Test {
protected:
    // Starts shoal on a free port with a cache and its daily logs in
    // __scratch, and CacheMinObject = __minObject.
    void startShoal(const test::TempDir& __scratch, int __minObject) {
        logPath = __scratch.file("log");
        ASSERT_TRUE(test::writeFile(__scratch.file("shoal.conf"),
                                    "CacheDirectory = " + __scratch.file("cache") +
                                        "\nCacheMinObject = " + std::to_string(__minObject) +
                                        "\nLogDirectory = " + logPath +
                                        "\nLogToTerminal = False\n"));
        errPath = __scratch.file("shoal.err");
        ASSERT_EQ("", test::startShoal(
                          shoal, {"-p", "0", "-l", "127.0.0.1", "-c", __scratch.file("shoal.conf")},
                          __scratch.file("shoal.out"), errPath, port));
    }
    void stopShoal() {
        if (shoal.pid() == 0)
            return;
        EXPECT_EQ(0, shoal.stop(30000)) << readFile(errPath);
        EXPECT_FALSE(test::hasSanitizerReport(readFile(errPath))) << readFile(errPath);
    }
    void TearDown() override { stopShoal(); }
    // Waits until shoal has logged __count exchanges. An exchange is logged
    // once it has ended, its hold on the stored object let go: the client
    // may have its last byte before that.
    bool waitLogged(size_t __count) {
        return test::waitUntil([&] { return test::dailyLogLines(logPath).size() >= __count; },
                               10000);
    }

    // GET __url through shoal into __path with the header lines __headers:
    // curl's exit status, and the answer's status code in its output.
    CommandResult download(const std::string& __url, const std::string& __path,
                           const std::vector<std::string>& __headers) {
        std::vector<std::string> args = {
            "-s", "-S",           "-x", "127.0.0.1:" + std::to_string(port),
            "-w", "%{http_code}", "-o", __path};
        for (const std::string& header : __headers)
            args.insert(args.end(), {"-H", header});
        args.push_back(__url);
        return test::curl(args);
    }

    test::ChildProcess shoal;
    std::string errPath, logPath;
    int port = 0; // shoal's
};

// The bytes a step expects: a piece of one version of the body, the busy
// page, or nothing.
struct Bytes {
    int version = 0; // 1 or 2; 0 for none
    size_t first = 0, last = 0;
    bool busy = false; // the origin's "503" body
};

// One request of a case, after the origin was set to answer as __mode.
struct Step {
    Mode mode;
    std::string range;  // the client's Range value; "" for none
    bool noCache;       // with Cache-Control: no-cache
    std::string status; // expected
    Bytes bytes;        // expected
    int originRequests; // the requests the origin has read after it; -1: not counted
};

struct Case {
    const char* name;
    size_t size;   // the object's
    int minObject; // CacheMinObject
    std::vector<Step> steps;
};

} // namespace

// Each case starts its own shoal and origin, and makes its requests one
// after another, each once the one before has ended in shoal too: every one
// brings curl's exit status 0, the status and the exact bytes its step
// expects.
TEST_F(CacheOriginTest, AnswersFromTheOriginWhenTheCachesQuestionGoesAstray) {
    const std::vector<Case> cases = {
        // The rest of a partial object, asked under If-Range, meets a "503":
        // the client's own request goes to the origin anew and brings the
        // origin's "503", not an empty reply.
        {"rest answered 503",
         300000,
         1,
         {{Mode::plain, "bytes=0-99999", false, "206", {1, 0, 99999}, 1},
          {Mode::busy, "", false, "503", {0, 0, 0, true}, -1}}},
        // An empty body is not stored: each request is the origin's to
        // answer, with one request, never with a question for a rest that
        // the empty body does not have (which this origin answers "416").
        {"empty body",
         0,
         0,
         {{Mode::plain, "", false, "200", {}, 1},
          {Mode::plain, "", false, "200", {}, 2},
          {Mode::plain, "", false, "200", {}, 3}}},
        // Revalidated with If-None-Match "v1", the origin answers "304" of
        // "v2": not the client's question, so not the client's answer; the
        // request goes again without the condition and brings the new body.
        {"304 of another object",
         1000,
         1,
         {{Mode::plain, "", false, "200", {1, 0, 999}, 1},
          {Mode::changed, "", true, "200", {2, 0, 999}, 3}}},
        // A "206" whose length is not its range's is relayed, not stored:
        // the same range is asked of the origin again.
        {"206 longer than its range",
         1000,
         1,
         {{Mode::overlong, "bytes=0-99", false, "206", {1, 0, 199}, 1},
          {Mode::plain, "bytes=0-99", false, "206", {1, 0, 99}, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        CacheOrigin origin(c.size);
        ASSERT_NO_FATAL_FAILURE(startShoal(scratch, c.minObject));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            origin.setMode(step.mode);
            std::vector<std::string> headers;
            if (!step.range.empty())
                headers.push_back("Range: " + step.range);
            if (step.noCache)
                headers.push_back("Cache-Control: no-cache");
            const std::string path = scratch.file("got" + std::to_string(i));
            CommandResult got = download(origin.url("/object"), path, headers);
            EXPECT_EQ(0, got.status) << got.describe();
            EXPECT_EQ(step.status, got.out);
            std::string expected;
            if (step.bytes.busy)
                expected = "busy\n";
            else if (step.bytes.version != 0)
                expected = origin.body(step.bytes.version)
                               .substr(step.bytes.first, step.bytes.last - step.bytes.first + 1);
            EXPECT_TRUE(test::sameBytes(expected, readFile(path)));
            ASSERT_TRUE(waitLogged(i + 1));
            if (step.originRequests >= 0) {
                EXPECT_EQ(static_cast<size_t>(step.originRequests), origin.requests().size());
            }
        }
        stopShoal();
    }
}

// Two clients ask different ranges of one object at once. The second's
// range lies far from where the first's fetch writes: it goes to the origin
// while the first's answer is still held there, not after it. Both bodies
// are exact.
TEST_F(CacheOriginTest, ARangeFarFromAFetchUnderWayGoesToTheOriginAtOnce) {
    test::TempDir scratch;
    CacheOrigin origin(300000);
    origin.holdFirstRange();
    ASSERT_NO_FATAL_FAILURE(startShoal(scratch, 1));

    const std::string url = origin.url("/object");
    CommandResult firstGot;
    std::thread firstClient(
        [&] { firstGot = download(url, scratch.file("first"), {"Range: bytes=0-99999"}); });
    // The second asks once the first's request has reached the origin.
    const bool reached = origin.waitRequests(1);
    CommandResult secondGot = download(url, scratch.file("second"), {"Range: bytes=200000-299999"});
    firstClient.join();
    ASSERT_TRUE(reached);

    EXPECT_EQ(0, firstGot.status) << firstGot.describe();
    EXPECT_EQ("206", firstGot.out);
    EXPECT_TRUE(test::sameBytes(origin.body(1).substr(0, 100000), readFile(scratch.file("first"))));
    EXPECT_EQ(0, secondGot.status) << secondGot.describe();
    EXPECT_EQ("206", secondGot.out);
    EXPECT_TRUE(test::sameBytes(origin.body(1).substr(200000), readFile(scratch.file("second"))));

    std::vector<Seen> seen = origin.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("bytes=0-99999", seen[0].range);
    EXPECT_EQ("bytes=200000-299999", seen[1].range);
    EXPECT_TRUE(seen[1].whileHeld) << "the second range was asked after the first's answer ended";
}
