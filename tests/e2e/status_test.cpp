// End-to-end tests of the proxy's own pages, read with real curl from the
// running shoal binary while it relays from a private nginx:
// - /status.json during a paced accelerated download shows its row under
//   way (target without the query, length, bytes sent growing, workers, the
//   bar of its blocks) and its origin among those known, with its workers,
//   and once it ended the finished row and the counts it moved; a request
//   to a closed port is finished with its reason in words;
// - /metrics passes the real promtool and agrees with /status.json, both
//   with the MaxOriginConnections of shoal's file;
// - /healthz, an unknown path and a POST, asked directly, through the proxy
//   and as a load balancer's check asks (a path without any Host).
//
// JSON is read by python's json module: each leaf becomes a "path=value"
// line ("live[0].target=http://...").
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::contains;
using test::curl;

// A limit that only turns a hang into a failure.
constexpr int waitMs = 10000;

// A media file with an ETag that shoal accelerates; /paced/ sends every
// answer at 512 KiB/s from its first byte, so that the download takes about
// six seconds over eight origin connections.
const char pacedPath[] = "/paced/film.mp4";
// Half as long under the sanitizers, which run every test several times
// slower: three seconds still show the row many times.
constexpr size_t pacedSize = test::isSanitizedBuild ? 12 << 20 : 24 << 20;
const char pagePath[] = "/page.txt";
// The same kind of file, unpaced: its workers' ranges are often cut short by
// the proxy itself (a block taken over by the stream before its answer).
const char fastPath[] = "/fast.mp4";
constexpr size_t fastSize = 6 << 20;
const char nginxDirectives[] = "        location /paced/ {\n"
                               "            limit_rate 512k;\n"
                               "            sendfile_max_chunk 16k;\n"
                               "        }\n";

// Prints every leaf of the JSON document in the file $1 as "path=value":
// strings as they are, other values as JSON writes them.
const char flattenJson[] = R"PY(
import json, sys
def walk(path, value):
    if isinstance(value, dict):
        for name, item in value.items():
            walk(path + "." + name if path else name, item)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            walk(path + "[" + str(i) + "]", item)
    else:
        print(path + "=" + (value if isinstance(value, str) else json.dumps(value)))
with open(sys.argv[1], encoding="utf-8") as document:
    walk("", json.load(document))
)PY";

// The leaves of one /status.json by their paths.
using Leaves = std::map<std::string, std::string>;

std::string leaf(const Leaves& __json, const std::string& __path) {
    auto found = __json.find(__path);
    return found == __json.end() ? "<missing " + __path + ">" : found->second;
}

// A leaf that is a number; -1 when it is missing or none.
int64_t number(const Leaves& __json, const std::string& __path) {
    std::string text = leaf(__json, __path);
    bool digits = !text.empty() && std::all_of(text.begin() + (text[0] == '-'), text.end(),
                                               [](char __c) { return __c >= '0' && __c <= '9'; });
    return digits && text != "-" ? std::stoll(text) : -1;
}

// "live[I]" for the row under way whose target is __target, or "".
std::string liveRow(const Leaves& __json, const std::string& __target) {
    for (int i = 0; __json.count("live[" + std::to_string(i) + "].target"); ++i)
        if (leaf(__json, "live[" + std::to_string(i) + "].target") == __target)
            return "live[" + std::to_string(i) + "]";
    return "";
}

// The count of exchanges of __kind with __outcome; -1 when there is no such
// entry.
int64_t exchanges(const Leaves& __json, const std::string& __kind, const std::string& __outcome) {
    for (int i = 0; __json.count("exchanges[" + std::to_string(i) + "].kind"); ++i) {
        const std::string entry = "exchanges[" + std::to_string(i) + "]";
        if (leaf(__json, entry + ".kind") == __kind &&
            leaf(__json, entry + ".outcome") == __outcome)
            return number(__json, entry + ".count");
    }
    return -1;
}

// The samples of a metrics text by name with labels
// ("shoal_exchanges_total{kind="plain",outcome="ok"}"), their values as
// written.
std::map<std::string, std::string> metricSamples(const std::string& __text) {
    std::map<std::string, std::string> samples;
    for (const std::string& line : test::splitLines(__text)) {
        size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos)
            continue;
        samples[line.substr(0, space)] = line.substr(space + 1);
    }
    return samples;
}

// __texts one per line, indented, for a failure's message.
std::string joined(const std::set<std::string>& __texts) {
    std::string text;
    for (const std::string& each : __texts)
        text += "\n  " + each;
    return text;
}

class StatusPagesTest : public test::ShoalTest {
protected:
    static void SetUpTestSuite() {
        // A budget of connections per origin other than the default, to be
        // seen on the pages.
        static test::TempDir configDir;
        const std::string config = configDir.file("shoal.conf");
        EXPECT_TRUE(test::writeFile(config, "MaxOriginConnections = 12\n"));
        setUpSuite(
            nginxDirectives, false,
            [](const std::string& __root) {
                ::mkdir((__root + "/paced").c_str(), 0755);
                if (!test::writeFile(__root + pacedPath, test::randomBytes(pacedSize, 2601)) ||
                    !test::writeFile(__root + pagePath, "a page\n") ||
                    !test::writeFile(__root + fastPath, test::randomBytes(fastSize, 2602)))
                    return std::string("cannot write the served files");
                return std::string();
            },
            {"-p", "0", "-c", config});
    }
    static void TearDownTestSuite() { tearDownSuite(); }

    // An own page of the shoal under test, asked for directly.
    static std::string ownPage(const std::string& __path) {
        return "http://" + proxyAddress() + __path;
    }

    // /status.json now; empty (with a failure) when it cannot be had or read.
    static Leaves readStatus() {
        const std::string document = file("status.json");
        test::CommandResult fetched =
            curl({"-s", "-o", document, "-w", "%{http_code}", ownPage("/status.json")});
        EXPECT_EQ(fetched.out, "200") << fetched.describe();
        test::CommandResult read = test::runCommand({"python3", "-c", flattenJson, document});
        EXPECT_EQ(read.status, 0) << read.describe() << test::readFile(document);
        Leaves leaves;
        if (fetched.out != "200" || read.status != 0)
            return leaves;
        for (const std::string& line : test::splitLines(read.out)) {
            size_t equals = line.find('=');
            if (equals != std::string::npos)
                leaves[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return leaves;
    }

    // Waits until the newest finished exchange is one for __target and
    // returns /status.json then; empty (with a failure) when it does not
    // come.
    static Leaves waitFinished(const std::string& __target) {
        Leaves status;
        bool came = test::waitUntil(
            [&] {
                status = readStatus();
                return leaf(status, "finished[0].target") == __target;
            },
            waitMs);
        EXPECT_TRUE(came) << "no finished row for " << __target << "; the newest is "
                          << leaf(status, "finished[0].target");
        return came ? status : Leaves();
    }

    // Fetches through shoal from a port of 127.0.0.1 where nothing listens
    // and returns the target the pages show for it.
    // What curl received is the size of shoal's page, into __received.
    static std::string fetchFromClosedPort(int64_t* __received = nullptr) {
        const std::string target = "http://127.0.0.1:" + std::to_string(test::freePort()) + "/gone";
        test::CommandResult got = curl({"-s", "-o", "/dev/null", "-w", "%{size_download}", "-x",
                                        proxyAddress(), target + "?q=1"});
        if (__received)
            *__received = std::stoll("0" + got.out);
        return target;
    }
};

// What one /status.json showed of the download's row.
struct Sample {
    std::string kind;
    int64_t sent = 0;
    int64_t length = 0;
    int64_t workers = 0;
    std::string blocks;
    int64_t clientsOpen = 0;
    int64_t acceleratedUnderWay = 0;
    int64_t originWorkers = -1; // of the nginx origin's row; -1 when it has none
};

// The workers of the row of __origin among the known origins; -1 when it has
// none.
int64_t originWorkers(const Leaves& __json, const std::string& __origin) {
    for (int i = 0; __json.count("origins[" + std::to_string(i) + "].origin"); ++i)
        if (leaf(__json, "origins[" + std::to_string(i) + "].origin") == __origin)
            return number(__json, "origins[" + std::to_string(i) + "].workers");
    return -1;
}

TEST_F(StatusPagesTest, ShowsAnAcceleratedDownloadUnderWayAndThenAmongTheFinished) {
    const Leaves before = readStatus();
    ASSERT_FALSE(before.empty());
    const std::string target = url(pacedPath);

    test::CommandResult download;
    std::atomic<bool> done{false};
    std::thread client([&] {
        download = curl({"-s", "-o", file("film.out"), "-w", "%{http_code}", "-x", proxyAddress(),
                         target + "?from=status&part=1"});
        done.store(true);
    });
    std::vector<Sample> samples;
    std::set<std::string> targetsSeen; // of every row under way
    while (!done.load()) {
        const Leaves status = readStatus();
        for (int i = 0; status.count("live[" + std::to_string(i) + "].target"); ++i)
            targetsSeen.insert(leaf(status, "live[" + std::to_string(i) + "].target"));
        const std::string row = liveRow(status, target);
        if (!row.empty() && leaf(status, row + ".kind") != "none")
            samples.push_back({leaf(status, row + ".kind"), number(status, row + ".sent_bytes"),
                               number(status, row + ".length"), number(status, row + ".workers"),
                               leaf(status, row + ".blocks"), number(status, "clients.open"),
                               number(status, "accelerated_under_way"),
                               originWorkers(status, url(""))});
        ::usleep(50000); // often: a busy machine or a sanitizer makes each look slow
    }
    client.join();
    ASSERT_EQ(download.out, "200") << download.describe();
    ASSERT_TRUE(test::sameBytes(served(pacedPath), test::readFile(file("film.out"))));

    // Under way: its row, by the target without the query, all along. The
    // bar of its blocks shows while the transfer runs: a row whose body
    // began but whose workers have not started yet, or have just ended,
    // has none.
    ASSERT_GE(samples.size(), 3u) << "the download was seen under way too seldom; the targets "
                                     "under way were: "
                                  << joined(targetsSeen);
    int64_t mostWorkers = 0;
    int64_t mostOriginWorkers = -1;
    size_t withBlocks = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(sample.kind, "accelerated");
        EXPECT_EQ(sample.length, static_cast<int64_t>(pacedSize));
        EXPECT_GE(sample.sent, i > 0 ? samples[i - 1].sent : 0);
        EXPECT_LE(sample.sent, sample.length);
        EXPECT_GE(sample.clientsOpen, 1);
        if (sample.blocks.empty())
            continue;
        ++withBlocks;
        EXPECT_EQ(sample.blocks.size(), 100u) << sample.blocks;
        EXPECT_EQ(sample.blocks.find_first_not_of("shf."), std::string::npos) << sample.blocks;
        EXPECT_EQ(sample.acceleratedUnderWay, 1);
        mostWorkers = std::max(mostWorkers, sample.workers);
        mostOriginWorkers = std::max(mostOriginWorkers, sample.originWorkers);
    }
    EXPECT_GE(withBlocks, 3u) << "the bar of blocks was seen too seldom";
    EXPECT_GT(samples.back().sent, samples.front().sent) << "the bytes sent did not grow";
    EXPECT_GE(mostWorkers, 2);
    // Its origin is known, with the workers fetching from it.
    EXPECT_GE(mostOriginWorkers, 1) << "no row of " << url("") << " among the origins";

    // Finished: the newest row, exact, and the counts it moved.
    const Leaves after = waitFinished(target);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(liveRow(after, target), "");
    EXPECT_EQ(leaf(after, "finished[0].method"), "GET");
    EXPECT_EQ(leaf(after, "finished[0].kind"), "accelerated");
    EXPECT_EQ(leaf(after, "finished[0].outcome"), "ok");
    EXPECT_EQ(leaf(after, "finished[0].status"), "200");
    EXPECT_EQ(number(after, "finished[0].body_bytes"), static_cast<int64_t>(pacedSize));
    EXPECT_EQ(leaf(after, "finished[0].reason"), "");
    EXPECT_EQ(exchanges(after, "accelerated", "ok"), exchanges(before, "accelerated", "ok") + 1);
    EXPECT_GE(number(after, "bytes.to_clients") - number(before, "bytes.to_clients"),
              static_cast<int64_t>(pacedSize));
    EXPECT_GE(number(after, "bytes.from_origins") - number(before, "bytes.from_origins"),
              static_cast<int64_t>(pacedSize));
    EXPECT_GE(number(after, "ranges.used") - number(before, "ranges.used"), 1);
    // nginx answers every range: none failed, though the proxy cut some
    // short itself (a block taken over, the workers stopped at the end).
    EXPECT_EQ(number(after, "ranges.failed"), number(before, "ranges.failed"));
}

// Range requests the proxy cut short itself (a block taken over by the
// first stream, the workers stopped once the body is in) are no failures of
// the origin: nginx answers every one.
TEST_F(StatusPagesTest, CountsNoFailedRangeWhereTheOriginAnsweredEvery) {
    const Leaves before = readStatus();
    ASSERT_FALSE(before.empty());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(curl({"-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-x",
                        proxyAddress(), url(fastPath)})
                      .out,
                  "200 " + std::to_string(fastSize));
    // Each is counted as its connection ends it, which may be just after
    // curl has the last byte.
    Leaves after;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            after = readStatus();
            return exchanges(after, "accelerated", "ok") ==
                   exchanges(before, "accelerated", "ok") + 3;
        },
        waitMs))
        << exchanges(after, "accelerated", "ok") << " against "
        << exchanges(before, "accelerated", "ok") << " before";
    // How many ranges each download used depends on how soon its first
    // stream overtook them; none of them failed.
    EXPECT_EQ(number(after, "ranges.failed"), number(before, "ranges.failed"));
}

TEST_F(StatusPagesTest, NamesTheReasonWhenTheOriginRefuses) {
    const Leaves before = readStatus();
    ASSERT_FALSE(before.empty());
    int64_t received = 0;
    const std::string target = fetchFromClosedPort(&received);
    const Leaves after = waitFinished(target);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(leaf(after, "finished[0].method"), "GET");
    EXPECT_EQ(leaf(after, "finished[0].outcome"), "origin-failed");
    EXPECT_EQ(leaf(after, "finished[0].reason"), "origin refused the connection");
    // shoal's own answer, and the bytes of its page.
    EXPECT_EQ(leaf(after, "finished[0].status"), "502");
    EXPECT_GT(received, 0);
    EXPECT_EQ(number(after, "finished[0].body_bytes"), received);
    EXPECT_EQ(exchanges(after, "none", "origin-failed"),
              exchanges(before, "none", "origin-failed") + 1);
}

TEST_F(StatusPagesTest, MetricsPassPromtoolAndAgreeWithStatusJson) {
    // Something to count: a page relayed, an origin that refused.
    ASSERT_EQ(
        curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxyAddress(), url(pagePath)})
            .out,
        "200");
    waitFinished(fetchFromClosedPort());

    const std::string metricsFile = file("metrics.txt");
    test::CommandResult fetched =
        curl({"-s", "-o", metricsFile, "-w", "%{http_code} %{content_type}", ownPage("/metrics")});
    EXPECT_EQ(fetched.out, "200 text/plain; version=0.0.4; charset=utf-8") << fetched.describe();
    const std::string text = test::readFile(metricsFile);
    test::CommandResult check =
        test::runCommand({"promtool", "check", "metrics"}, 60000, metricsFile);
    EXPECT_EQ(check.status, 0) << check.describe() << check.out << "\n" << text;

    // Taken just after, /status.json counts the same exchanges.
    const Leaves status = readStatus();
    ASSERT_FALSE(status.empty());
    const std::map<std::string, std::string> samples = metricSamples(text);
    int exchangeSamples = 0;
    for (int i = 0; status.count("exchanges[" + std::to_string(i) + "].kind"); ++i) {
        const std::string entry = "exchanges[" + std::to_string(i) + "]";
        const std::string name = "shoal_exchanges_total{kind=\"" + leaf(status, entry + ".kind") +
                                 "\",outcome=\"" + leaf(status, entry + ".outcome") + "\"}";
        EXPECT_EQ(samples.count(name) ? samples.at(name) : "<missing>",
                  leaf(status, entry + ".count"))
            << name;
        ++exchangeSamples;
    }
    EXPECT_EQ(exchangeSamples, 40); // 5 body kinds by 8 outcomes
    EXPECT_GE(exchanges(status, "plain", "ok"), 1);
    EXPECT_GE(exchanges(status, "none", "origin-failed"), 1);

    // And the other values that stand still while nothing is under way.
    const std::pair<const char*, const char*> same[] = {
        {"shoal_range_requests_total{result=\"used\"}", "ranges.used"},
        {"shoal_range_requests_total{result=\"refused\"}", "ranges.refused"},
        {"shoal_range_requests_total{result=\"failed\"}", "ranges.failed"},
        {"shoal_range_requests_total{result=\"busy\"}", "ranges.busy"},
        {"shoal_intercepted_connections_total", "intercepted_connections"},
        {"shoal_accelerated_transfers_under_way", "accelerated_under_way"},
        {"shoal_range_workers_busy", "workers.busy"},
        {"shoal_range_workers_pool", "workers.pool"},
        {"shoal_memory_held_bytes", "memory.held_bytes"},
        {"shoal_memory_budget_bytes", "memory.budget_bytes"},
        {"shoal_clients_refused_total", "clients.refused"},
        {"shoal_origin_connections_max", "origin_connections_max"},
    };
    for (const auto& [metric, path] : same)
        EXPECT_EQ(samples.count(metric) ? samples.at(metric) : "<missing>", leaf(status, path))
            << metric;
    // Every state of an origin, zeros included; together the origins known.
    int64_t origins = 0;
    int originStates = 0;
    for (const char* state : {"learning", "helps", "enough", "flat", "punishing", "busy"}) {
        const std::string name = std::string("shoal_origins{state=\"") + state + "\"}";
        if (samples.count(name)) {
            origins += std::stoll(samples.at(name));
            ++originStates;
        }
    }
    EXPECT_EQ(originStates, 6);
    EXPECT_EQ(leaf(status, "origin_connections_max"), "12");
    int64_t listed = 0;
    while (status.count("origins[" + std::to_string(listed) + "].origin"))
        ++listed;
    EXPECT_EQ(origins, listed + number(status, "origins_left_out"));
    EXPECT_EQ(samples.count("shoal_draining") ? samples.at("shoal_draining") : "", "0");
    EXPECT_EQ(leaf(status, "draining"), "false");
}

TEST_F(StatusPagesTest, AnswersHealthChecksAndRefusesWhatItDoesNotServe) {
    // Each asked directly and through the proxy, in absolute form.
    struct Case {
        const char* method;
        const char* path;
        const char* answer; // status and media type
        const char* body;   // the body's start
    };
    const Case cases[] = {
        {"GET", "/healthz", "200 text/plain", "ok\n"},
        {"GET", "/status", "200 text/html; charset=utf-8", "<!DOCTYPE html>"},
        {"GET", "/status.json", "200 application/json", "{\"version\":"},
        {"GET", "/metrics", "200 text/plain; version=0.0.4; charset=utf-8", "# HELP shoal_"},
        {"GET", "/no-such-page", "404 text/plain", ""},
        {"POST", "/healthz", "405 text/plain", ""},
        {"POST", "/status.json", "405 text/plain", ""},
    };
    for (const Case& entry : cases)
        for (bool viaProxy : {false, true}) {
            SCOPED_TRACE(std::string(entry.method) + " " + entry.path +
                         (viaProxy ? " through the proxy" : " directly"));
            std::vector<std::string> args = {
                "-s", "-o",        file("page.out"), "-w", "%{http_code} %{content_type}",
                "-X", entry.method};
            if (std::string(entry.method) == "POST")
                args.insert(args.end(), {"--data", "x=1"});
            if (viaProxy)
                args.insert(args.end(), {"-x", proxyAddress()});
            args.push_back(ownPage(entry.path));
            test::CommandResult asked = curl(args);
            EXPECT_EQ(asked.out, entry.answer) << asked.describe();
            EXPECT_EQ(test::readFile(file("page.out"))
                          .compare(0, std::string(entry.body).size(), entry.body),
                      0)
                << test::readFile(file("page.out"));
        }

    // A load balancer's check: a path, HTTP/1.0, no Host.
    int fd = test::connectTo(proxyPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::sendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n"));
    const test::Received answer = test::readAll(fd, waitMs);
    ::close(fd);
    EXPECT_EQ(answer.bytes.compare(0, 7, "HTTP/1."), 0) << answer;
    EXPECT_EQ(answer.bytes.compare(8, 9, " 200 OK\r\n"), 0) << answer;
    EXPECT_TRUE(contains(answer.bytes, "\r\n\r\nok\n")) << answer;
}

} // namespace
