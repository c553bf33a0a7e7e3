// End-to-end tests of the download cache: the shoal binary on a free port
// with CacheDirectory (and an access log) set, a private nginx as the
// origin, real curl, wget and aria2c as clients. What the tests check is
// counted, never timed: the body bytes nginx sent for each path (from its
// access log), the bytes every client received, the code shoal logged for
// each exchange (HIT_OK/200, JOINED_OK/200, ...) and the figures of
// /status.json.
//
// nginx serves files whose modification time is a month back, so that an
// answer without explicit freshness is fresh for a day by the heuristic of a
// tenth of its age; the locations that test other answers add their fields.
//
// Each test starts its own nginx and shoal, with a store of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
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
using test::readFile;
using test::sameBytes;
using test::words;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;
// How long nginx's access log must stand still before its lines are counted,
// and how often it is looked at meanwhile.
constexpr int quietMs = 250;
constexpr int pollMs = 50;

// The origin's locations. /paced/ sends each connection's answer at 512 KiB/s
// from its first byte on, so that downloads started together overlap;
// /even/ at 4 MiB/s.
const char nginxDirectives[] = R"(
        location /plain/ { }
        location /paced/ { limit_rate 512k; sendfile_max_chunk 16k; }
        location /even/ { limit_rate 4m; sendfile_max_chunk 16k; }
        location /stale/ { add_header Cache-Control max-age=0; }
        location /nostore/ { add_header Cache-Control no-store; }
        location /private/ { add_header Cache-Control private; }
        location /cookie/ { add_header Set-Cookie "session=1"; }
        location /vary/ { add_header Vary Cookie; }
        location /public/ { add_header Cache-Control public; }
        location /vhost/ { root www/hosts/$host; }
        location /stalepaced/ {
            add_header Cache-Control max-age=0; limit_rate 512k; sendfile_max_chunk 16k;
        }
        location /expiredpaced/ {
            add_header Expires "Thu, 01 Jan 1970 00:00:00 GMT";
            limit_rate 512k; sendfile_max_chunk 16k;
        }
)";

// Prints the figures of the "cache" object of the /status.json in the file
// $1 ("objects hits requests hit_bytes"), or "none" when there is none.
const char readCacheFigures[] = R"PY(
import json, sys
with open(sys.argv[1], encoding="utf-8") as document:
    cache = json.load(document).get("cache")
print("none" if cache is None else
      "%d %d %d %d" % (cache["objects"], cache["hits"], cache["requests"], cache["hit_bytes"]))
)PY";

// Success when __kind, as shoal logged an exchange, says that the body came
// from the origin (relayed plainly or accelerated), not from the store.
testing::AssertionResult isFromOrigin(const std::string& __kind) {
    if (__kind == "plain" || __kind == "accelerated")
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "logged as " << __kind;
}

// The figures of the store as /status.json gives them.
struct CacheFigures {
    long long objects = -1, hits = -1, requests = -1, hitBytes = -1;
};

class ShoalCacheTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(nginx.start(scratch.file("nginx"), nginxDirectives, false, error)) << error;
        ASSERT_NO_FATAL_FAILURE(startShoal());
    }
    void TearDown() override { stopShoal(); }

    // Starts shoal on a free port with its store in scratch/cache and its
    // access log in scratch/log: the same store after a restart. Each run
    // has console and standard error files of its own.
    void startShoal() {
        ++runs;
        const std::string config = "CacheDirectory = " + scratch.file("cache") + "\n" +
                                   "CacheSize = 256\n" + "LogDirectory = " + scratch.file("log") +
                                   "\n" + "LogToTerminal = False\n";
        ASSERT_TRUE(test::writeFile(scratch.file("shoal.conf"), config));
        ASSERT_EQ("", test::startShoal(shoal, {"-p", "0", "-c", scratch.file("shoal.conf")},
                                       outPath(), errPath(), port));
    }
    // Stops shoal, which must end cleanly.
    void stopShoal() {
        if (shoal.pid() == 0)
            return;
        EXPECT_EQ(0, shoal.stop(30000)) << readFile(errPath());
        EXPECT_FALSE(test::hasSanitizerReport(readFile(errPath()))) << readFile(errPath());
    }
    std::string outPath() const { return scratch.file("shoal" + std::to_string(runs) + ".out"); }
    std::string errPath() const { return scratch.file("shoal" + std::to_string(runs) + ".err"); }

    std::string proxy() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url(const std::string& __path) const {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + __path;
    }

    // Writes the file nginx serves at __path, modified __ageSeconds ago.
    void serve(const std::string& __path, const std::string& __body,
               long __ageSeconds = 30L * 24 * 3600) {
        const std::string path = nginx.root() + __path;
        std::error_code made;
        std::filesystem::create_directories(path.substr(0, path.rfind('/')), made);
        ASSERT_TRUE(test::writeFile(path, __body)) << path;
        const time_t when = time(nullptr) - __ageSeconds;
        const timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(0, ::utimes(path.c_str(), times)) << path;
    }

    // The kinds (or cache codes) shoal logged for the exchanges of __path
    // whose client was __client (any when ""), once there are __count of
    // them. Lines are written as exchanges end, which may be after the
    // client's next one began.
    std::vector<std::string> loggedKinds(const std::string& __path, size_t __count,
                                         const std::string& __client = "") {
        std::vector<std::string> kinds;
        test::waitUntil(
            [&] {
                kinds.clear();
                for (const std::string& line : test::dailyLogLines(scratch.file("log"))) {
                    std::vector<std::string> fields = words(line);
                    if (fields.size() == 9 && fields[3] == url(__path) &&
                        (__client.empty() || fields[1] == __client))
                        kinds.push_back(fields[7]);
                }
                return kinds.size() >= __count;
            },
            waitMs);
        EXPECT_EQ(__count, kinds.size()) << __path << " " << __client;
        return kinds;
    }

    // What a download through shoal came to.
    struct Fetched {
        CommandResult run;  // curl's
        std::string answer; // "STATUS SIZE" of the answer
        std::string client; // "127.0.0.1:PORT", curl's end as shoal logs it
        std::string kind;   // the kind (or cache code) shoal logged for it
    };
    // Downloads __path through shoal into the file __name (its head into
    // __name.head) with curl and __options, and waits for shoal's line of
    // the exchange: a client may have the whole body before shoal has let
    // go of the object it stored it in, and the line comes after that.
    Fetched download(const std::string& __path, const std::string& __name,
                     const std::vector<std::string>& __options = {}) {
        std::vector<std::string> args = {
            "-s", "-S", "-x", proxy(), "-w", "%{http_code} %{size_download} %{local_port}"};
        args.insert(args.end(), __options.begin(), __options.end());
        args.insert(args.end(), {"-D", scratch.file(__name + ".head"), "-o", scratch.file(__name),
                                 url(__path)});
        Fetched fetched;
        fetched.run = test::curl(args);
        std::vector<std::string> figures = words(fetched.run.out);
        if (figures.size() == 3) {
            fetched.answer = figures[0] + " " + figures[1];
            fetched.client = "127.0.0.1:" + figures[2];
            std::vector<std::string> kinds = loggedKinds(__path, 1, fetched.client);
            fetched.kind = kinds.empty() ? "" : kinds.back();
        }
        return fetched;
    }
    // The same, which must bring __body whole in a "200".
    Fetched expectExact(const std::string& __path, const std::string& __name,
                        const std::string& __body, const std::vector<std::string>& __options = {}) {
        Fetched got = download(__path, __name, __options);
        EXPECT_EQ(0, got.run.status) << got.run.describe();
        EXPECT_EQ("200 " + std::to_string(__body.size()), got.answer) << __path;
        EXPECT_TRUE(sameBytes(__body, readFile(scratch.file(__name)))) << __path;
        return got;
    }

    // Waits until nginx's access log has stood still for a while: an
    // exchange is logged when it ends, and the range connections of a
    // download end just after it.
    void settleOrigin() {
        const std::string log = scratch.file("nginx/access.log");
        long long size = test::fileSize(log);
        for (int still = 0, waited = 0; still < quietMs && waited < waitMs; waited += pollMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
            const long long now = test::fileSize(log);
            still = now == size ? still + pollMs : 0;
            size = now;
        }
    }
    // The body bytes nginx has sent for __path, settled first unless
    // __settled says it is.
    long long originBytes(const std::string& __path, bool __settled = false) {
        if (!__settled)
            settleOrigin();
        long long bytes = 0;
        for (const test::AccessLogLine& line : nginx.accessLog())
            if (line.request == "GET " + __path + " HTTP/1.1")
                bytes += line.bodyBytes;
        return bytes;
    }

    CacheFigures cacheFigures() {
        const std::string document = scratch.file("status.json");
        CommandResult fetched = test::curl(
            {"-s", "-o", document, "-w", "%{http_code}", "http://" + proxy() + "/status.json"});
        EXPECT_EQ("200", fetched.out) << fetched.describe();
        CommandResult read = test::runCommand({"python3", "-c", readCacheFigures, document});
        EXPECT_EQ(0, read.status) << read.describe() << readFile(document);
        CacheFigures figures;
        std::istringstream(read.out) >> figures.objects >> figures.hits >> figures.requests >>
            figures.hitBytes;
        return figures;
    }

    test::TempDir scratch;
    test::NginxOrigin nginx;
    test::ChildProcess shoal;
    int port = 0; // shoal's
    int runs = 0; // shoal's starts
};

} // namespace

// A second download of a stored object, by curl and then by wget, costs the
// origin no body byte and is exact, logged HIT_OK/200; a range of it is a
// "206" of exactly its bytes with the right Content-Range, logged
// HIT_OK/206. /status.json counts the object and the hits.
TEST_F(ShoalCacheTest, ServesAStoredObjectAgainWithoutTheOrigin) {
    const std::string path = "/plain/hit.bin";
    const std::string body = test::randomBytes(3 << 20, 3801);
    ASSERT_NO_FATAL_FAILURE(serve(path, body));

    const Fetched miss = expectExact(path, "first", body);
    const long long first = originBytes(path);
    EXPECT_GE(first, static_cast<long long>(body.size()));

    const Fetched hit = expectExact(path, "curl", body);
    CommandResult wget =
        test::runCommand({"wget", "--no-config", "-q", "-e", "use_proxy=yes", "-e",
                          "http_proxy=" + proxy(), "-O", scratch.file("wget"), url(path)});
    EXPECT_EQ(0, wget.status) << wget.describe();
    EXPECT_TRUE(sameBytes(body, readFile(scratch.file("wget"))));
    EXPECT_EQ(first, originBytes(path)) << "a stored object was asked of the origin again";

    const long long size = static_cast<long long>(body.size());
    const struct {
        const char* range;
        long long first, last;
    } ranges[] = {
        {"0-99", 0, 99},
        {"1000-2999", 1000, 2999},
        {"-500", size - 500, size - 1},
        {"3000000-", 3000000, size - 1},
        {"3145000-99999999", 3145000, size - 1},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.range);
        Fetched got = download(path, "range", {"-r", r.range});
        EXPECT_EQ(0, got.run.status) << got.run.describe();
        EXPECT_EQ("206 " + std::to_string(r.last - r.first + 1), got.answer);
        EXPECT_EQ("HIT_OK/206", got.kind);
        EXPECT_EQ("bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                      std::to_string(size),
                  test::headerValue(readFile(scratch.file("range.head")), "Content-Range"));
        EXPECT_TRUE(sameBytes(
            body.substr(static_cast<size_t>(r.first), static_cast<size_t>(r.last - r.first + 1)),
            readFile(scratch.file("range"))));
    }
    EXPECT_EQ(first, originBytes(path));

    EXPECT_TRUE(isFromOrigin(miss.kind));
    EXPECT_EQ("HIT_OK/200", hit.kind);
    // wget's too.
    std::vector<std::string> kinds = loggedKinds(path, 3 + std::size(ranges));
    EXPECT_EQ(2, std::count(kinds.begin(), kinds.end(), "HIT_OK/200"))
        << testing::PrintToString(kinds);

    CacheFigures figures = cacheFigures();
    EXPECT_EQ(1, figures.objects);
    EXPECT_EQ(static_cast<long long>(2 + std::size(ranges)), figures.hits);
    EXPECT_EQ(static_cast<long long>(3 + std::size(ranges)), figures.requests);
    EXPECT_GE(figures.hitBytes, 2 * size);
}

// Ten clients that ask for one object at once, from an origin slow enough
// that they overlap, cost the origin one body: one fetches it, the others
// follow it as it is stored; every copy is exact.
TEST_F(ShoalCacheTest, ClientsOfOneObjectAtOnceShareOneFetch) {
    const int clients = 10;
    const std::string path = "/paced/joined.bin";
    const std::string body = test::randomBytes(2 << 20, 3802);
    ASSERT_NO_FATAL_FAILURE(serve(path, body));

    std::vector<Fetched> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { results[i] = download(path, "client" + std::to_string(i)); });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(0, results[i].run.status) << results[i].run.describe();
        EXPECT_EQ("200 " + std::to_string(body.size()), results[i].answer);
        EXPECT_TRUE(sameBytes(body, readFile(scratch.file("client" + std::to_string(i)))))
            << "client " << i;
    }

    const double size = static_cast<double>(body.size());
    const long long sent = originBytes(path);
    EXPECT_GE(sent, 0.95 * size);
    EXPECT_LE(sent, 1.05 * size);

    std::vector<std::string> kinds = loggedKinds(path, clients);
    const auto joined = std::count(kinds.begin(), kinds.end(), "JOINED_OK/200");
    const auto hits = std::count(kinds.begin(), kinds.end(), "HIT_OK/200");
    EXPECT_GT(joined, clients / 2) << testing::PrintToString(kinds);
    EXPECT_EQ(clients - 1, joined + hits) << testing::PrintToString(kinds);
}

// A download cut at half keeps what arrived, through a restart of shoal: the
// next download of it costs the origin about the other half, and is exact.
// When the origin's file changed meanwhile, the next download is the new
// body whole, never the stored part spliced to the new rest.
TEST_F(ShoalCacheTest, FetchesOnlyTheRestOfACutDownloadAfterARestart) {
    // Text is relayed as it comes, from an origin that paces it: what the
    // client has is what shoal sent, give or take a socket's buffers.
    const std::string same = "/even/cut-same.txt", changed = "/even/cut-changed.txt";
    const std::string body = test::randomBytes(4 << 20, 3803);
    const std::string now = test::randomBytes(body.size(), 3804);
    const long long size = static_cast<long long>(body.size());
    for (const std::string& path : {same, changed}) {
        SCOPED_TRACE(path);
        ASSERT_NO_FATAL_FAILURE(serve(path, body));
        const std::string cut = scratch.file(path == same ? "cut-same" : "cut-changed");
        test::ChildProcess client;
        ASSERT_TRUE(client.start({"curl", "-q", "-s", "-x", proxy(), "-o", cut, url(path)},
                                 scratch.file("client.out"), scratch.file("client.err")));
        EXPECT_TRUE(test::waitUntil([&] { return test::fileSize(cut) >= size / 2; }, waitMs));
        client.stop();
        ASSERT_LT(test::fileSize(cut), size) << "not cut";
        ASSERT_EQ(1u, loggedKinds(path, 1).size()); // the cut exchange has ended
    }

    // Stopped, shoal holds no connection to the origin: nginx has logged
    // every byte it sent.
    stopShoal();
    const long long sameBefore = originBytes(same);
    const long long changedBefore = originBytes(changed, true);
    ASSERT_NO_FATAL_FAILURE(startShoal());
    ASSERT_NO_FATAL_FAILURE(serve(changed, now, 20L * 24 * 3600));

    expectExact(same, "same", body);
    const long long rest = originBytes(same) - sameBefore;
    EXPECT_GT(rest, 0) << "the cut download was stored whole";
    EXPECT_LT(rest, 0.6 * static_cast<double>(size));
    expectExact(changed, "changed", now);
    const long long anew = originBytes(changed) - changedBefore;
    EXPECT_GE(anew, size);

    // Stored whole now.
    EXPECT_EQ("HIT_OK/200", expectExact(same, "same-stored", body).kind);
    EXPECT_EQ("HIT_OK/200", expectExact(changed, "changed-stored", now).kind);
    EXPECT_EQ(sameBefore + rest, originBytes(same));
    EXPECT_EQ(changedBefore + anew, originBytes(changed, true));
}

// An answer that may go stale (max-age=0) is asked for again under its
// validator: "304" serves the stored body (REVALIDATED_OK/200, no body from
// the origin); once the origin's file changed (a new ETag), the next
// download is the new body, and that one is stored in its place.
TEST_F(ShoalCacheTest, NeverServesAChangedFileOld) {
    const std::string path = "/stale/changing.bin";
    const std::string old = test::randomBytes(1 << 20, 3805);
    const std::string now = test::randomBytes(1 << 20, 3806);
    ASSERT_NO_FATAL_FAILURE(serve(path, old));
    const long long size = static_cast<long long>(old.size());

    expectExact(path, "first", old);
    EXPECT_EQ("REVALIDATED_OK/200", expectExact(path, "second", old).kind);
    const long long first = originBytes(path);
    EXPECT_GE(first, size);
    EXPECT_LT(first, 2 * size);

    // Same length, another modification time: another ETag.
    ASSERT_NO_FATAL_FAILURE(serve(path, now, 10L * 24 * 3600));
    EXPECT_TRUE(isFromOrigin(expectExact(path, "changed", now).kind));
    EXPECT_GE(originBytes(path), first + size);
    const long long second = originBytes(path);
    EXPECT_EQ("REVALIDATED_OK/200", expectExact(path, "again", now).kind);
    EXPECT_EQ(second, originBytes(path));
}

// Answers a shared cache must not keep, or not give to another request, each
// come from the origin every time: two downloads cost two bodies. The
// controls are kept: a plain answer, and one to a request with
// Authorization that says "public". (Text, relayed plainly: the origin
// sends each download's body exactly once.)
TEST_F(ShoalCacheTest, NeverServesAnAnswerMeantForOneClientToAnother) {
    const struct {
        const char* name;
        const char* path;
        std::vector<std::string> first; // curl options of the first request
        std::vector<std::string> second;
        bool stored;
    } cases[] = {
        {"plain", "/plain/control.txt", {}, {}, true},
        {"no-store", "/nostore/a.txt", {}, {}, false},
        {"private", "/private/a.txt", {}, {}, false},
        {"Set-Cookie", "/cookie/a.txt", {}, {}, false},
        {"Vary: Cookie", "/vary/a.txt", {"-H", "Cookie: id=1"}, {"-H", "Cookie: id=2"}, false},
        {"Authorization", "/plain/auth.txt", {"-H", "Authorization: Bearer one"}, {}, false},
        {"Authorization, public",
         "/public/auth.txt",
         {"-H", "Authorization: Bearer one"},
         {"-H", "Authorization: Bearer one"},
         true},
        {"request no-store", "/plain/nostore.txt", {"-H", "Cache-Control: no-store"}, {}, false},
    };
    std::vector<Fetched> seconds;
    unsigned seed = 3810;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test::randomBytes(256 << 10, seed++);
        ASSERT_NO_FATAL_FAILURE(serve(c.path, body));
        expectExact(c.path, "first", body, c.first);
        seconds.push_back(expectExact(c.path, "second", body, c.second));
    }
    settleOrigin(); // once for every case
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((cases[i].stored ? 1 : 2) * (256 << 10), originBytes(cases[i].path, true));
        EXPECT_EQ(cases[i].stored ? "HIT_OK/200" : "plain", seconds[i].kind);
    }
}

// Every reuse of a stored answer is of one fresh for the request, a join of
// a fetch under way included: an answer stale as it arrives (max-age=0, or
// an Expires in the past) is never joined by a second client while its
// first client's fetch goes on; the second asks the origin itself. (Text,
// relayed plainly at 512 KiB/s: the first download lasts two seconds.)
TEST_F(ShoalCacheTest, NeverJoinsAFetchOfAnAnswerStaleAsItArrives) {
    const std::string body = test::randomBytes(1 << 20, 4420);
    for (const std::string path : {"/stalepaced/f.txt", "/expiredpaced/f.txt"}) {
        SCOPED_TRACE(path);
        ASSERT_NO_FATAL_FAILURE(serve(path, body));
        const std::string first = scratch.file("first");
        test::ChildProcess client;
        ASSERT_TRUE(client.start({"curl", "-q", "-s", "-x", proxy(), "-o", first, url(path)},
                                 scratch.file("client.out"), scratch.file("client.err")));
        EXPECT_TRUE(test::waitUntil([&] { return test::fileSize(first) > 0; }, waitMs));
        Fetched second = expectExact(path, "second", body);
        EXPECT_TRUE(isFromOrigin(second.kind)) << second.kind;
        int status = -1;
        EXPECT_TRUE(client.waitExit(waitMs, status));
        EXPECT_EQ(0, status);
        EXPECT_TRUE(sameBytes(body, readFile(first)));
        EXPECT_EQ(2 * static_cast<long long>(body.size()), originBytes(path));
    }
}

// Two virtual hosts on one address (127.0.0.1 and localhost), each with a
// body of its own: a client whose absolute target names one of them gets
// that host's body, whatever Host field it sends, and what is stored under
// that host is that host's body, for the next client too.
TEST_F(ShoalCacheTest, StoresWhatTheTargetsHostServesWhateverHostTheClientNames) {
    const std::string own = test::randomBytes(256 << 10, 4410);
    const std::string other = test::randomBytes(256 << 10, 4411);
    ASSERT_NO_FATAL_FAILURE(serve("/hosts/127.0.0.1/vhost/f.bin", own));
    ASSERT_NO_FATAL_FAILURE(serve("/hosts/localhost/vhost/f.bin", other));
    const std::string otherHost = "Host: localhost:" + std::to_string(nginx.port());
    expectExact("/vhost/f.bin", "asother", own, {"-H", otherHost});
    Fetched next = expectExact("/vhost/f.bin", "next", own);
    EXPECT_EQ("HIT_OK/200", next.kind);
    expectExact("/vhost/f.bin", "asotheragain", own, {"-H", otherHost});
}

// The first half of an object, stored from a client's range, serves ranges
// inside it without the origin; a range beyond it is fetched and stored, and
// a whole download then fetches only from the first gap on.
TEST_F(ShoalCacheTest, ServesRangesFromAPartialObject) {
    const std::string path = "/paced/partial.bin";
    const std::string body = test::randomBytes(4 << 20, 3820);
    ASSERT_NO_FATAL_FAILURE(serve(path, body));
    const long long size = static_cast<long long>(body.size());
    const long long half = size / 2;

    const struct {
        const char* name;
        long long first, last;
        long long originAtLeast, originAtMost; // the bytes it costs the origin
    } steps[] = {
        {"the first half", 0, half - 1, half, half + half / 20},
        {"inside the half", 1000, 1048575, 0, 0},
        {"beyond the half", 3000000, 3999999, 1000000, 1050000},
        {"beyond it again", 3000000, 3999999, 0, 0},
        {"inside both", 3500000, 3500999, 0, 0},
    };
    long long before = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const std::string range = std::to_string(s.first) + "-" + std::to_string(s.last);
        Fetched got = download(path, "range", {"-r", range});
        EXPECT_EQ(0, got.run.status) << got.run.describe();
        EXPECT_EQ("206 " + std::to_string(s.last - s.first + 1), got.answer);
        // What is not stored is fetched as any range is: accelerated.
        EXPECT_EQ(s.originAtMost == 0 ? "HIT_OK/206" : "accelerated", got.kind);
        EXPECT_EQ("bytes " + range + "/" + std::to_string(size),
                  test::headerValue(readFile(scratch.file("range.head")), "Content-Range"));
        EXPECT_TRUE(sameBytes(
            body.substr(static_cast<size_t>(s.first), static_cast<size_t>(s.last - s.first + 1)),
            readFile(scratch.file("range"))));
        const long long sent = originBytes(path) - before;
        EXPECT_GE(sent, s.originAtLeast);
        EXPECT_LE(sent, s.originAtMost);
        before += sent;
    }
    // The whole body: from the end of the first half on (and the stored
    // bytes just before it, compared), then nothing more.
    EXPECT_EQ("accelerated", expectExact(path, "whole", body).kind);
    const long long rest = originBytes(path) - before;
    EXPECT_GE(rest, size - half);
    EXPECT_LT(rest, 0.6 * static_cast<double>(size));
    EXPECT_EQ("HIT_OK/200", expectExact(path, "whole-again", body).kind);
    EXPECT_EQ(before + rest, originBytes(path));
}

// PURGE from loopback drops a stored object: the next download goes to the
// origin; a second PURGE finds nothing. aria2c with four connections
// through shoal gets a stored object exact, without the origin.
TEST_F(ShoalCacheTest, PurgeDropsAnObjectAndSegmentedClientsGetItExact) {
    const std::string path = "/plain/purged.bin";
    const std::string body = test::randomBytes(4 << 20, 3830);
    ASSERT_NO_FATAL_FAILURE(serve(path, body));
    const long long size = static_cast<long long>(body.size());

    expectExact(path, "first", body);
    const long long first = originBytes(path);
    EXPECT_GE(first, size);

    CommandResult aria = test::runCommand({"aria2c", "--no-conf", "-q", "-x4", "-s4", "-k1M",
                                           "--all-proxy=http://" + proxy(),
                                           "--allow-overwrite=true", "--auto-file-renaming=false",
                                           "-d", scratch.path(), "-o", "aria", url(path)},
                                          60000);
    EXPECT_EQ(0, aria.status) << aria.describe();
    EXPECT_TRUE(sameBytes(body, readFile(scratch.file("aria"))));
    EXPECT_EQ(first, originBytes(path)) << "a stored object was asked of the origin again";

    for (const char* expected : {"200", "404"}) {
        CommandResult purge = test::curl({"-s", "-x", proxy(), "-X", "PURGE", "-o", "/dev/null",
                                          "-w", "%{http_code}", url(path)});
        EXPECT_EQ(0, purge.status) << purge.describe();
        EXPECT_EQ(expected, purge.out);
    }
    EXPECT_TRUE(isFromOrigin(expectExact(path, "after", body).kind));
    EXPECT_GE(originBytes(path), first + size);
}
