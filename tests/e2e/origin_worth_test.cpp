// End-to-end tests of what shoal learns of an origin and how many connections
// it holds to it: the shoal binary on a free port, real curl as the client,
// origins that pace their answers (paced_origin.py: per connection, per
// client address with a cap, in total) and an unthrottled nginx. What the
// tests check is counted, never timed: the connections an origin held at
// once, the requests it was sent, the bytes every client received, and
// what /status.json and /metrics say of the origin.
//
// Each test starts its own shoal, so that nothing learnt in one test leads
// another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "nginx.h"
#include "pacedorigin.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::CommandResult;
using test::OriginTally;
using test::readFile;
using test::sameBytes;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;

// Prints what the tests read of the /status.json in the file $1, a line
// each, its words separated by blanks: "origin KEY STATE CONNECTIONS" for
// every origin shoal knows, "finished TARGET KIND" for every exchange that
// ended, the newest first.
const char readStatusJson[] = R"PY(
import json, sys
with open(sys.argv[1], encoding="utf-8") as document:
    status = json.load(document)
for origin in status["origins"]:
    print("origin", origin["origin"], origin["state"], origin["connections"])
for row in status["finished"]:
    print("finished", row["target"], row["kind"])
)PY";

// One origin as /status.json lists it.
struct OriginRow {
    std::string state;
    int connections = -1;
};

// What /status.json showed: the origins by their keys, and the kind of
// each exchange that ended by its target (the newest of a target).
struct StatusSeen {
    std::map<std::string, OriginRow> origins;
    std::map<std::string, std::string> finishedKinds;
};

class OriginWorthTest : public testing::Test {
protected:
    void TearDown() override {
        if (shoal.pid() == 0)
            return;
        EXPECT_EQ(0, shoal.stop(30000)) << readFile(scratch.file("shoal.err"));
        EXPECT_FALSE(test::hasSanitizerReport(readFile(scratch.file("shoal.err"))))
            << readFile(scratch.file("shoal.err"));
    }

    // Starts shoal on a free port with __config as its configuration file
    // (none when "").
    void startShoal(const std::string& __config = "") {
        std::vector<std::string> args = {"-p", "0"};
        if (!__config.empty()) {
            ASSERT_TRUE(test::writeFile(scratch.file("shoal.conf"), __config));
            args.insert(args.end(), {"-c", scratch.file("shoal.conf")});
        }
        ASSERT_EQ("", test::startShoal(shoal, args, scratch.file("shoal.out"),
                                       scratch.file("shoal.err"), port));
    }

    // Downloads __url through shoal into the file __name: curl's exit status
    // and "STATUS SIZE" of the answer.
    CommandResult download(const std::string& __url, const std::string& __name) {
        return test::curl({"-s", "-S", "-x", "127.0.0.1:" + std::to_string(port), "-w",
                           "%{http_code} %{size_download}", "-o", scratch.file(__name), __url});
    }
    // The same, which must bring __body whole in a 200.
    void expectExact(const std::string& __url, const std::string& __name,
                     const std::string& __body) {
        CommandResult got = download(__url, __name);
        EXPECT_EQ(0, got.status) << got.describe();
        EXPECT_EQ("200 " + std::to_string(__body.size()), got.out);
        EXPECT_TRUE(sameBytes(__body, readFile(scratch.file(__name)))) << __url;
    }

    // /status.json now.
    StatusSeen readStatus() {
        const std::string document = scratch.file("status.json");
        CommandResult fetched =
            test::curl({"-s", "-o", document, "-w", "%{http_code}",
                        "http://127.0.0.1:" + std::to_string(port) + "/status.json"});
        EXPECT_EQ("200", fetched.out) << fetched.describe();
        CommandResult read = test::runCommand({"python3", "-c", readStatusJson, document});
        EXPECT_EQ(0, read.status) << read.describe() << readFile(document);
        StatusSeen seen;
        for (const std::string& line : test::splitLines(read.out)) {
            std::istringstream words(line);
            std::string kind, name, state;
            int connections = -1;
            words >> kind >> name >> state;
            if (kind == "origin" && words >> connections)
                seen.origins[name] = OriginRow{state, connections};
            else if (kind == "finished")
                seen.finishedKinds.emplace(name, state);
        }
        return seen;
    }
    // The origin __key ("http://127.0.0.1:PORT") as /status.json lists it
    // now; state "" when it is not listed.
    OriginRow statusOf(const std::string& __key) { return readStatus().origins[__key]; }
    // The value of the sample __sample of /metrics
    // ("shoal_origins{state=\"enough\"}"), as written; "" when there is none.
    std::string metric(const std::string& __sample) {
        CommandResult fetched =
            test::curl({"-s", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
        EXPECT_EQ(0, fetched.status) << fetched.describe();
        for (const std::string& line : test::splitLines(fetched.out))
            if (line.compare(0, __sample.size() + 1, __sample + " ") == 0)
                return line.substr(__sample.size() + 1);
        return "";
    }

    test::TempDir scratch;
    test::ChildProcess shoal;
    int port = 0; // shoal's
};

} // namespace

// An origin that serves each connection at 2 MiB/s while the client's
// address holds at most four (the shape of a model hub's downloads), and
// every one of them at 64 KiB/s once it holds more: the first download from
// it, which starts at the full count of workers, finds that more
// connections bring less and goes back to the count that brought the most;
// the next download from it starts there and never holds more than four
// connections at once. Both arrive whole, and the pages show the origin as
// punishing. Each whole answer stops for 0.3 s after its first slice, as an
// origin on a busy machine may: the first worker's head start then times
// nothing, and the count is probed by halves without knowing what one
// connection brings alone (four, which the origin serves well, bring the
// most), the path a busy machine takes at times, taken here every time.
TEST_F(OriginWorthTest, HoldsAPunishingOriginToTheConnectionsItServesWell) {
    const int cap = 4;
    const std::string body = test::randomBytes(16 << 20, 3701);
    test::PacedOrigin origin;
    ASSERT_EQ("", origin.start(scratch.path(), body,
                               {"--per-address", "2m", "--cap", std::to_string(cap), "--beyond",
                                "64k", "--pause", "0.3"}));
    ASSERT_NO_FATAL_FAILURE(startShoal());

    expectExact(origin.url("/first.bin"), "first", body);
    ASSERT_TRUE(origin.waitIdle()) << origin.tally();
    OriginTally first = origin.tally();
    // Not relayed plainly: the first download tried more connections than
    // the origin serves well.
    EXPECT_GT(first.peak, cap) << first;

    const size_t mark = origin.events();
    expectExact(origin.url("/second.bin"), "second", body);
    ASSERT_TRUE(origin.waitIdle()) << origin.tally(mark);
    // What the first download measured is the rates it saw: under a
    // sanitizer, which runs the proxy many times slower on a busy machine,
    // one connection alone may already bring what the proxy can take, and
    // the measure says nothing of the origin. The downloads above ran there
    // all the same, for what the sanitizer finds in them.
    if (test::isSanitizedBuild)
        return;
    OriginTally second = origin.tally(mark);
    EXPECT_LE(second.peak, cap) << second;
    // Polite, and still faster than one connection.
    EXPECT_GE(second.peak, 2) << second;

    OriginRow row = statusOf(origin.url(""));
    EXPECT_EQ("punishing", row.state);
    EXPECT_GE(row.connections, 2);
    EXPECT_LE(row.connections, cap);
    EXPECT_EQ("1", metric("shoal_origins{state=\"punishing\"}"));
}

// From an unthrottled origin one connection brings more than the client
// takes: the first download, accelerated, finds that more connections bring
// nothing, and the next one from that origin (another path of it) is
// relayed plainly: shoal's pages show the exchange as plain, nginx logs one
// request for it, without a Range, and sends the body once. Both arrive
// whole, and the pages show the origin with one connection.
//
// What the first download learns is the rates it saw. Under a sanitizer on
// a busy machine the proxy itself is what bounds them, and more threads of
// it may bring more: the origin may then be learnt as one that more
// connections help. There the test holds the proxy to what it learnt,
// whatever that was: the next download is relayed plainly when one
// connection was found enough, and accelerated otherwise.
TEST_F(OriginWorthTest, RelaysAFastOriginPlainlyOnceOneConnectionIsEnough) {
    // Large enough that the first download measures its rate at every count
    // from eight down to one before the last of its blocks is cut, also as
    // fast as loopback goes. cmp compares the bytes as they come, so that
    // the client takes them as fast as a client can, not at a disk's pace.
    const long long size = 320LL << 20;
    test::NginxOrigin nginx;
    std::string error;
    ASSERT_TRUE(nginx.start(scratch.file("nginx"), "", false, error)) << error;
    const std::string served = nginx.root() + "/film.bin";
    CommandResult made = test::runCommand(
        {"sh", "-c", "head -c " + std::to_string(size) + " /dev/urandom >" + served});
    ASSERT_EQ(0, made.status) << made.describe();
    ASSERT_EQ(size, test::fileSize(served));
    ASSERT_EQ(0, ::link(served.c_str(), (nginx.root() + "/again.bin").c_str()));
    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port());
    ASSERT_NO_FATAL_FAILURE(startShoal());

    auto loggedOf = [&](const std::string& __path) {
        std::vector<test::AccessLogLine> lines;
        for (const test::AccessLogLine& line : nginx.accessLog())
            if (line.request == "GET " + __path + " HTTP/1.1")
                lines.push_back(line);
        return lines;
    };
    // Downloads __path through shoal, compared with the file as it comes,
    // and waits until the pages list it as ended: what they show then.
    auto fetch = [&](const std::string& __path) {
        CommandResult same = test::runCommand(
            {"bash", "-c",
             "set -o pipefail; curl -q -s -S -f -x 127.0.0.1:" + std::to_string(port) + " '" +
                 origin + __path + "' | cmp - '" + served + "'"});
        EXPECT_EQ(0, same.status) << __path << "\n" << same.describe() << same.out;
        StatusSeen seen;
        test::waitUntil(
            [&] {
                seen = readStatus();
                return seen.finishedKinds.count(origin + __path) != 0;
            },
            waitMs);
        return seen;
    };

    // A transfer notes what it learnt while it runs, once: what the pages
    // show once the first has ended is what the second starts from.
    StatusSeen first = fetch("/film.bin");
    EXPECT_EQ("accelerated", first.finishedKinds[origin + "/film.bin"]);
    const OriginRow learnt = first.origins[origin];
    const bool oneEnough =
        (learnt.state == "enough" || learnt.state == "flat") && learnt.connections == 1;
    if (!test::isSanitizedBuild) {
        EXPECT_TRUE(oneEnough) << learnt.state << " at " << learnt.connections;
    }

    StatusSeen second = fetch("/again.bin");
    if (!oneEnough) {
        EXPECT_EQ("accelerated", second.finishedKinds[origin + "/again.bin"])
            << "an origin learnt as " << learnt.state << " at " << learnt.connections;
        return;
    }
    EXPECT_EQ("plain", second.finishedKinds[origin + "/again.bin"]);
    OriginRow row = second.origins[origin];
    EXPECT_TRUE(row.state == "enough" || row.state == "flat") << row.state;
    EXPECT_EQ(1, row.connections);

    // nginx logs a request once its answer has ended: the plain relay's
    // carries the whole body. An accelerated download's requests each carry
    // a part, and this wait runs out.
    test::waitUntil(
        [&] {
            for (const test::AccessLogLine& line : loggedOf("/again.bin"))
                if (line.bodyBytes == size)
                    return true;
            return false;
        },
        waitMs);
    std::vector<test::AccessLogLine> logged = loggedOf("/again.bin");
    ASSERT_EQ(1u, logged.size()) << "range requests for a remembered fast origin";
    EXPECT_EQ("", logged[0].range);
    EXPECT_EQ(200, logged[0].status);
    EXPECT_EQ(size, logged[0].bodyBytes);
}

// MaxOriginConnections = 4 bounds the connections of every transfer of an
// origin together. Three clients download from one origin at once, from an
// origin whose rate is capped in total and from one that paces each
// connection (where every transfer would take eight): all arrive whole; the
// connections the origin holds at once, the clients' own requests and the
// range connections that shoal adds, are never more than the budget: a
// client's request waits until the workers of the other transfers beyond
// their new shares have left. The budget was used: the origin held four at
// once.
TEST_F(OriginWorthTest, SharesMaxOriginConnectionsAmongTheTransfersOfAnOrigin) {
    const int budget = 4;
    const int clients = 3;
    const std::string body = test::randomBytes(6 << 20, 3703);
    ASSERT_NO_FATAL_FAILURE(startShoal("MaxOriginConnections = " + std::to_string(budget) + "\n"));
    const struct {
        const char* name;
        std::vector<std::string> pacing;
    } cases[] = {
        {"capped in total", {"--total", "8m"}},
        {"paced per connection", {"--per-connection", "1m"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::PacedOrigin origin;
        ASSERT_EQ("", origin.start(dir.path(), body, c.pacing));
        std::vector<CommandResult> results(clients);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                results[i] = download(origin.url("/client" + std::to_string(i) + ".bin"),
                                      "client" + std::to_string(i));
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < clients; ++i) {
            EXPECT_EQ(0, results[i].status) << results[i].describe();
            EXPECT_EQ("200 " + std::to_string(body.size()), results[i].out);
            EXPECT_TRUE(sameBytes(body, readFile(scratch.file("client" + std::to_string(i)))))
                << "client " << i;
        }
        ASSERT_TRUE(origin.waitIdle()) << origin.tally();
        OriginTally tally = origin.tally();
        EXPECT_LE(tally.peakRanged, budget) << tally;
        EXPECT_LE(tally.peak, budget) << tally;
        EXPECT_GE(tally.peak, budget) << tally;
        EXPECT_GT(tally.ranges, 0) << tally;
    }
}

// An origin too busy to serve one path's ranges ("503" with Retry-After: 1)
// caps its origin for that second, not longer: once the download of that
// path has ended, the pages no longer show the origin busy, and another
// client's download of another path runs several range connections at
// once, neither held to the cap nor relayed plainly for what the capped
// download measured. Both arrive whole.
TEST_F(OriginWorthTest, CapsABusyOriginOnlyAsLongAsItsRetryAfterAsks) {
    const std::string body = test::randomBytes(4 << 20, 3705);
    test::PacedOrigin origin;
    ASSERT_EQ(
        "", origin.start(scratch.path(), body,
                         {"--per-connection", "1m", "--busy", "/busy.bin", "--retry-after", "1"}));
    ASSERT_NO_FATAL_FAILURE(startShoal());

    expectExact(origin.url("/busy.bin"), "busy", body);
    ASSERT_TRUE(origin.waitIdle()) << origin.tally();
    OriginTally busy = origin.tally();
    ASSERT_GT(busy.ranges, 0) << "no range was asked, and none answered busy: " << busy;

    // A limit that only turns a cap that holds on into a failure.
    std::string state;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            state = statusOf(origin.url("")).state;
            return state != "busy";
        },
        3 * waitMs))
        << "still " << state;

    const size_t mark = origin.events();
    CommandResult other = test::curl(
        {"-s", "-S", "--interface", "127.0.0.2", "-x", "127.0.0.1:" + std::to_string(port), "-w",
         "%{http_code} %{size_download}", "-o", scratch.file("other"), origin.url("/other.bin")});
    EXPECT_EQ(0, other.status) << other.describe();
    EXPECT_EQ("200 " + std::to_string(body.size()), other.out);
    EXPECT_TRUE(sameBytes(body, readFile(scratch.file("other"))));
    ASSERT_TRUE(origin.waitIdle()) << origin.tally(mark);
    OriginTally tally = origin.tally(mark);
    EXPECT_GE(tally.peakRanged, 2) << tally;
}
