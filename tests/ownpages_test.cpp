// The proxy's own pages, rendered from a snapshot with known values: the
// metrics text read by the real promtool, the JSON read by python's strict
// parser, the head and body of each answer, and the status page's promise to
// load nothing from outside and to put no data in as markup.
#include "status/ownpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace {

using Kind = AccessRecord::BodyKind;
using Outcome = AccessRecord::Outcome;

// What a client may send: quotes, backslash, markup, CR LF and bytes that
// are no UTF-8.
const std::string hostile = std::string("\"q\\<script>alert(1)</script>\r\n") + '\x01' + '\xff';

// Turns a body kind into the row subscript of the snapshot's exchanges table; the JSON test walks
// kinds from 0 to bodyKindCount - 1 and casts each back to Kind, so the enum values must count up
// from zero.
size_t index(Kind __kind) {
    return static_cast<size_t>(__kind);
}
// Turns an outcome into the column subscript of the exchanges table, counted from zero like the
// kinds.
size_t index(Outcome __outcome) {
    return static_cast<size_t>(__outcome);
}

// Builds the one snapshot the metrics, JSON and answer tests share. Several counters exceed 2^32 =
// 4294967296 (bytesToClients 5000000123, bytesFromOrigins 5000004567, cache.bytes 7516192768), so
// a figure narrowed to 32 bits would render wrong. The hostile bytes sit in every text field a
// client or origin can set.
StatusSnapshot makeSnapshot() {
    StatusSnapshot s;
    s.version = "0.26.0";
    s.uptimeSeconds = 3723;
    s.clientsOpen = 3;
    s.maxClients = 64;
    s.clientsAccepted = 1001;
    s.clientsRefused = 7;
    s.workersBusy = 5;
    s.workersForked = 4;
    s.workerPool = 48;
    s.acceleratedUnderWay = 1;
    s.memoryHeldBytes = 12582912;
    s.memoryBudgetBytes = 268435456;
    s.bytesToClients = 5000000123;
    s.bytesFromOrigins = 5000004567;
    s.toClientsPerSecond = 2097152;
    s.fromOriginsPerSecond = 2101000;
    // Only five cells of the table are set; every other kind and outcome pair keeps its default,
    // which both renderers must still emit as a count of 0 (chunked with client-gone, for one).
    s.exchanges[index(Kind::accelerated)][index(Outcome::ok)] = 11;
    s.exchanges[index(Kind::plain)][index(Outcome::cut)] = 2;
    s.exchanges[index(Kind::none)][index(Outcome::originFailed)] = 4;
    s.exchanges[index(Kind::tunnel)][index(Outcome::clientRefusedCertificate)] = 1;
    s.exchanges[index(Kind::accelerated)][index(Outcome::drainCut)] = 3;
    s.rangesUsed = 301;
    s.rangesRefused = 3;
    s.rangesFailed = 9;
    s.rangesBusy = 4;
    s.interceptedConnections = 6;

    // A known-length accelerated transfer with every rate and estimate filled in: 44040192 of
    // 104857600 bytes sent after 21000 ms. The JSON test expects each value back unchanged, and
    // the metrics test expects its target and client address nowhere in the metrics.
    LiveExchange accelerated;
    accelerated.id = 42;
    accelerated.client = "127.0.0.1:50001";
    accelerated.method = "GET";
    accelerated.target = "http://downloads.test:80/big.iso";
    accelerated.kind = Kind::accelerated;
    accelerated.sentBytes = 44040192;
    accelerated.length = 104857600;
    accelerated.elapsedMs = 21000;
    accelerated.bytesPerSecond = 2097152;
    accelerated.secondsLeft = 29;
    accelerated.workers = 5;
    accelerated.blocks = "sssshhf..";
    accelerated.cacheUse = AccessRecord::CacheUse::miss;
    s.live.push_back(accelerated);

    // Carries the hostile bytes in client, method and target and leaves length, rate, estimate,
    // workers and blocks at their defaults, which the JSON test expects as -1, -1, -1, 0 and an
    // empty string.
    LiveExchange unknown;
    unknown.id = 43;
    unknown.client = hostile;
    unknown.method = hostile;
    unknown.target = "http://h:80/" + hostile;
    unknown.kind = Kind::chunked;
    unknown.intercepted = true;
    unknown.sentBytes = 10;
    unknown.elapsedMs = 5;
    unknown.cacheUse = AccessRecord::CacheUse::joined;
    s.live.push_back(unknown);
    // The number of live exchanges not listed, rendered as live_left_out.
    s.liveLeftOut = 3;

    // Sets no kind, status, body size or cache use, so the JSON test expects the defaults to read
    // as kind "none", status "", body_bytes 0 and cache "none".
    FinishedExchange failed;
    failed.client = "127.0.0.1:50002";
    failed.method = "GET";
    failed.target = "http://refusing.test:81/x";
    failed.outcome = Outcome::originFailed;
    failed.durationMs = 3;
    failed.reason = "origin refused the connection";
    failed.endedAgoMs = 1500;
    s.finished.push_back(failed);

    // Its outcome is never set, yet the JSON test expects "ok", so the default outcome renders as
    // ok; the hostile bytes are in client, target and reason.
    FinishedExchange done;
    done.client = hostile;
    done.method = "GET";
    done.target = "https://h/" + hostile;
    done.kind = Kind::accelerated;
    done.intercepted = true;
    done.status = "200";
    done.bodyBytes = 73400320;
    done.durationMs = 9321;
    done.reason = hostile;
    done.endedAgoMs = 4000;
    done.cacheUse = AccessRecord::CacheUse::hit;
    s.finished.push_back(done);

    // One refusal listed of more in force.
    s.refusals.push_back({"192.168.1.20", "downloads.test", 299, "14:05"});
    // One refusal listed while 101 are in force. The JSON test also expects a hint field on the
    // refusal that this snapshot never sets, so the renderer adds that text itself.
    s.refusalsInForce = 101;

    // Two origins listed, of five known: one whose name is what a client
    // wrote.
    OriginView helps;
    // An origin with its rate, workers and transfers set; forgetMs is left alone and must render
    // as forgotten_in_ms 0.
    helps.origin = "http://downloads.test:80";
    helps.state = OriginState::helps;
    helps.connections = 6;
    helps.why = "each connection added raised the rate";
    helps.perConnection = 2097152;
    helps.workers = 5;
    helps.transfers = 1;
    s.origins.push_back(helps);
    // An origin whose name and reason contain the hostile bytes; the per-connection rate left
    // unset must render as -1, workers and transfers as 0.
    OriginView busy;
    busy.origin = "http://" + hostile + ":8080";
    busy.state = OriginState::busy;
    busy.connections = 2;
    busy.why = hostile;
    busy.forgetMs = 599500;
    s.origins.push_back(busy);
    s.originsLeftOut = 3;
    // The states count 3 + 1 + 1 = 5 origins, the two listed plus originsLeftOut 3. The learning,
    // enough and punishing states stay 0 and must still appear as metric samples.
    s.originsByState[static_cast<size_t>(OriginState::helps)] = 3;
    s.originsByState[static_cast<size_t>(OriginState::flat)] = 1;
    s.originsByState[static_cast<size_t>(OriginState::busy)] = 1;
    // Rendered both as the shoal_origin_connections_max sample and as origin_connections_max in
    // the JSON.
    s.maxOriginConnections = 8;

    // Figures chosen so the ratios come out exact: hits 5 of 6 requests gives 0.8333 at four
    // places, and 3000000000 of 4000000000 bytes gives 0.75, as the JSON test expects.
    CacheStore::Figures cache;
    cache.bytes = 7516192768;
    cache.limit = 10737418240;
    cache.objects = 12;
    cache.requests = 6;
    cache.requestBytes = 4000000000;
    cache.hits = 5;
    cache.hitBytes = 3000000000;
    cache.evicted = 2;
    s.cache = cache;
    // The trouble text embeds the hostile bytes inside a path; the JSON must carry it back byte
    // for byte, and the metrics, checked for "<script>", must not carry it raw.
    s.cacheTrouble = "the disk of CacheDirectory /srv/" + hostile + " is full";
    return s;
}

// Runs __argv with __input on its standard input.
test::CommandResult runWithInput(const std::vector<std::string>& __argv,
                                 const std::string& __input) {
    // The input file lives in this temporary directory, so it exists only until this function
    // returns, after runCommand has given back its result. A failed write is reported but does not
    // stop the command from running.
    test::TempDir dir;
    std::string inputPath = dir.file("input");
    EXPECT_TRUE(test::writeFile(inputPath, __input));
    return test::runCommand(__argv, 60000, inputPath);
}

// Checks the metrics text three ways: the external checker accepts it, each expected sample is
// there, and no label leaks client or origin text.
TEST(OwnPagesMetricsTest, PassesPromtoolAndCarriesEveryValue) {
    StatusSnapshot snapshot = makeSnapshot();
    std::string text = OwnPages::renderMetrics(snapshot);

    // The checker reads the text from standard input; a nonzero status prints its description and
    // output together with the whole text.
    test::CommandResult check = runWithInput({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(check.status, 0) << check.describe() << "\n" << check.out << "\n" << text;

    // Each entry must appear as a whole line, label order and quoting included, exactly as written
    // here.
    const char* const samples[] = {
        "shoal_build_info{version=\"0.26.0\"} 1",
        "shoal_uptime_seconds 3723",
        "shoal_draining 0",
        "shoal_clients_open 3",
        "shoal_clients_max 64",
        "shoal_clients_accepted_total 1001",
        "shoal_clients_refused_total 7",
        "shoal_exchanges_total{kind=\"accelerated\",outcome=\"ok\"} 11",
        "shoal_exchanges_total{kind=\"plain\",outcome=\"cut\"} 2",
        "shoal_exchanges_total{kind=\"none\",outcome=\"origin-failed\"} 4",
        "shoal_exchanges_total{kind=\"tunnel\",outcome=\"client-refused-certificate\"} 1",
        "shoal_exchanges_total{kind=\"accelerated\",outcome=\"drain-cut\"} 3",
        "shoal_exchanges_total{kind=\"chunked\",outcome=\"client-gone\"} 0",
        "shoal_exchanges_under_way 5",
        "shoal_accelerated_transfers_under_way 1",
        "shoal_client_sent_bytes_total 5000000123",
        "shoal_origin_received_bytes_total 5000004567",
        "shoal_range_workers_busy 5",
        "shoal_range_workers_forked 4",
        "shoal_range_workers_pool 48",
        "shoal_range_requests_total{result=\"used\"} 301",
        "shoal_range_requests_total{result=\"refused\"} 3",
        "shoal_range_requests_total{result=\"failed\"} 9",
        "shoal_range_requests_total{result=\"busy\"} 4",
        "shoal_memory_held_bytes 12582912",
        "shoal_memory_budget_bytes 268435456",
        "shoal_intercepted_connections_total 6",
        "shoal_origins{state=\"learning\"} 0",
        "shoal_origins{state=\"helps\"} 3",
        "shoal_origins{state=\"enough\"} 0",
        "shoal_origins{state=\"flat\"} 1",
        "shoal_origins{state=\"punishing\"} 0",
        "shoal_origins{state=\"busy\"} 1",
        "shoal_origin_connections_max 8",
        "shoal_cache_bytes 7516192768",
        "shoal_cache_limit_bytes 10737418240",
        "shoal_cache_objects 12",
        "shoal_cache_requests_total 6",
        "shoal_cache_hits_total 5",
        "shoal_cache_request_bytes_total 4000000000",
        "shoal_cache_hit_bytes_total 3000000000",
        "shoal_cache_evictions_total 2",
    };
    // Wrapping each sample in newlines makes it match only a whole line, so "shoal_clients_open 3"
    // cannot match a line reading "shoal_clients_open 30"; it also means no sample can be the very
    // first line, which the answer test expects to begin with "# HELP shoal_".
    for (const char* sample : samples)
        EXPECT_NE(text.find(std::string("\n") + sample + "\n"), std::string::npos) << sample;

    // Every kind with every outcome, zeros included.
    size_t exchangeSamples = 0;
    // Each search starts one past the previous hit, so every line beginning with this prefix is
    // counted once; the count must equal bodyKindCount times outcomeCount, one sample for every
    // pair with zeros included.
    for (size_t at = text.find("\nshoal_exchanges_total{"); at != std::string::npos;
         at = text.find("\nshoal_exchanges_total{", at + 1))
        ++exchangeSamples;
    EXPECT_EQ(exchangeSamples, static_cast<size_t>(bodyKindCount * outcomeCount));
    // Every state of an origin, zeros included.
    size_t originSamples = 0;
    // The same count for the origin states: one sample for each of the originStateCount states.
    for (size_t at = text.find("\nshoal_origins{"); at != std::string::npos;
         at = text.find("\nshoal_origins{", at + 1))
        ++originSamples;
    EXPECT_EQ(originSamples, static_cast<size_t>(originStateCount));
    // No label carries what a client sent, nor a client's address, nor an
    // origin.
    EXPECT_EQ(text.find("big.iso"), std::string::npos);
    // This address is in both the live and the finished client fields of the snapshot, and big.iso
    // and downloads.test are in a target, an origin and a refusal, so their absence shows that
    // none of those fields reach the metrics.
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_EQ(text.find("downloads.test"), std::string::npos);

    // The same snapshot with draining set must flip the draining sample from 0 to 1.
    snapshot.draining = true;
    EXPECT_NE(OwnPages::renderMetrics(snapshot).find("\nshoal_draining 1\n"), std::string::npos);
    // Without a store, no family of the cache.
    snapshot.cache.reset();
    // Once the cache figures are reset, no line at all may contain the cache prefix, not even a
    // zero sample.
    EXPECT_EQ(OwnPages::renderMetrics(snapshot).find("shoal_cache_"), std::string::npos);
}

// Prints every leaf of the JSON document on standard input as its path
// ("live[0].client"), a NUL, its value, a NUL: strings as their bytes (each
// code point below 256 one byte, so that a byte the proxy escaped reads
// back as itself), other values as JSON. Duplicate names are an error.
const char* const flattenJson = R"PY(
import json, sys
def unique(pairs):
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError("duplicate name in " + repr(names))
    return dict(pairs)
def walk(path, value):
    if isinstance(value, dict):
        for name, item in value.items():
            walk(path + "." + name if path else name, item)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            walk(path + "[" + str(i) + "]", item)
    else:
        text = value.encode("latin-1") if isinstance(value, str) else json.dumps(value).encode()
        sys.stdout.buffer.write(path.encode() + b"\0" + text + b"\0")
walk("", json.load(sys.stdin, object_pairs_hook=unique))
)PY";

// Returns each leaf path mapped to its value. If the script fails, its status fails the
// expectation and its output is most likely empty, and then the calling test reports every
// expected field as missing.
std::map<std::string, std::string> readJsonLeaves(const std::string& __json) {
    test::CommandResult parsed = runWithInput({"python3", "-c", flattenJson}, __json);
    EXPECT_EQ(parsed.status, 0) << parsed.describe() << "\n" << __json;
    std::map<std::string, std::string> leaves;
    size_t at = 0;
    while (at < parsed.out.size()) {
        // When nameEnd is npos, nameEnd + 1 wraps to 0 and the second search starts from the
        // beginning, but the check below breaks on nameEnd alone, so a trailing partial pair is
        // dropped.
        size_t nameEnd = parsed.out.find('\0', at);
        size_t valueEnd = parsed.out.find('\0', nameEnd + 1);
        if (nameEnd == std::string::npos || valueEnd == std::string::npos)
            break;
        // For output "id\0" "42\0" starting at 0: nameEnd is 2 and valueEnd is 5, so the name is
        // substr(0, 2) "id", the value is substr(3, 2) "42", and the next pair starts at 6.
        leaves[parsed.out.substr(at, nameEnd - at)] =
            parsed.out.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        at = valueEnd + 1;
    }
    return leaves;
}

// Checks that the JSON holds no raw client bytes, that python's parser reads it back to exactly
// the expected leaves with no extra one, and how an empty snapshot and each state of the cache
// render.
TEST(OwnPagesJsonTest, ParsesAndCarriesEveryFieldOfTheSnapshot) {
    std::string json = OwnPages::renderJson(makeSnapshot());
    // Nothing a client sent is raw in it: no control byte, no byte above
    // 0x7e, no markup.
    auto raw = std::find_if(json.begin(), json.end(),
                            [](char __c) { return (__c < 0x20 || __c >= 0x7f) && __c != '\n'; });
    // Where char is signed, bytes from 0x80 up are negative and fall under the test for below
    // 0x20, so any byte outside 0x20 to 0x7e other than newline counts as raw. find_if returns end
    // when none matches, making the distance equal the size.
    EXPECT_EQ(static_cast<size_t>(raw - json.begin()), json.size()) << "a raw byte";
    // The markup must not appear literally, even though the parsed value of each hostile field
    // still equals the hostile bytes.
    EXPECT_EQ(json.find("<script>"), std::string::npos);

    // String leaves compare as bytes and other leaves as python's json.dumps text, so numbers such
    // as -1 or 0.8333 and booleans such as false are written here as that text.
    std::map<std::string, std::string> expected = {
        {"version", "0.26.0"},
        {"uptime_seconds", "3723"},
        {"draining", "false"},
        {"clients.open", "3"},
        {"clients.max", "64"},
        {"clients.accepted", "1001"},
        {"clients.refused", "7"},
        {"workers.busy", "5"},
        {"workers.forked", "4"},
        {"workers.pool", "48"},
        {"accelerated_under_way", "1"},
        {"memory.held_bytes", "12582912"},
        {"memory.budget_bytes", "268435456"},
        {"bytes.to_clients", "5000000123"},
        {"bytes.from_origins", "5000004567"},
        {"bytes.to_clients_per_second", "2097152"},
        {"bytes.from_origins_per_second", "2101000"},
        {"ranges.used", "301"},
        {"ranges.refused", "3"},
        {"ranges.failed", "9"},
        {"ranges.busy", "4"},
        {"intercepted_connections", "6"},

        {"live[0].id", "42"},
        {"live[0].client", "127.0.0.1:50001"},
        {"live[0].method", "GET"},
        {"live[0].target", "http://downloads.test:80/big.iso"},
        {"live[0].kind", "accelerated"},
        {"live[0].intercepted", "false"},
        {"live[0].sent_bytes", "44040192"},
        {"live[0].length", "104857600"},
        {"live[0].elapsed_ms", "21000"},
        {"live[0].bytes_per_second", "2097152"},
        {"live[0].seconds_left", "29"},
        {"live[0].workers", "5"},
        {"live[0].blocks", "sssshhf.."},
        {"live[1].id", "43"},
        {"live[1].client", hostile},
        {"live[1].method", hostile},
        {"live[1].target", "http://h:80/" + hostile},
        {"live[1].kind", "chunked"},
        {"live[1].intercepted", "true"},
        {"live[1].sent_bytes", "10"},
        {"live[1].length", "-1"},
        {"live[1].elapsed_ms", "5"},
        {"live[1].bytes_per_second", "-1"},
        {"live[1].seconds_left", "-1"},
        {"live[1].workers", "0"},
        {"live[1].blocks", ""},
        {"live[0].cache", "miss"},
        {"live[1].cache", "joined"},
        {"live_left_out", "3"},

        {"finished[0].client", "127.0.0.1:50002"},
        {"finished[0].method", "GET"},
        {"finished[0].target", "http://refusing.test:81/x"},
        {"finished[0].kind", "none"},
        {"finished[0].intercepted", "false"},
        {"finished[0].outcome", "origin-failed"},
        {"finished[0].status", ""},
        {"finished[0].body_bytes", "0"},
        {"finished[0].duration_ms", "3"},
        {"finished[0].reason", "origin refused the connection"},
        {"finished[0].ended_ago_ms", "1500"},
        {"finished[1].client", hostile},
        {"finished[1].method", "GET"},
        {"finished[1].target", "https://h/" + hostile},
        {"finished[1].kind", "accelerated"},
        {"finished[1].intercepted", "true"},
        {"finished[1].outcome", "ok"},
        {"finished[1].status", "200"},
        {"finished[1].body_bytes", "73400320"},
        {"finished[1].duration_ms", "9321"},
        {"finished[1].reason", hostile},
        {"finished[1].ended_ago_ms", "4000"},
        {"finished[0].cache", "none"},
        {"finished[1].cache", "hit"},
        {"refusals[0].client", "192.168.1.20"},
        {"refusals[0].host", "downloads.test"},
        {"refusals[0].seconds_left", "299"},
        {"refusals[0].until", "14:05"},
        {"refusals[0].hint", "trust shoal-ca.pem (README: HTTPS)"},
        {"refusals_in_force", "101"},

        {"origin_connections_max", "8"},
        {"origins[0].origin", "http://downloads.test:80"},
        {"origins[0].state", "helps"},
        {"origins[0].connections", "6"},
        {"origins[0].why", "each connection added raised the rate"},
        {"origins[0].per_connection_bytes_per_second", "2097152"},
        {"origins[0].workers", "5"},
        {"origins[0].transfers", "1"},
        {"origins[0].forgotten_in_ms", "0"},
        {"origins[1].origin", "http://" + hostile + ":8080"},
        {"origins[1].state", "busy"},
        {"origins[1].connections", "2"},
        {"origins[1].why", hostile},
        {"origins[1].per_connection_bytes_per_second", "-1"},
        {"origins[1].workers", "0"},
        {"origins[1].transfers", "0"},
        {"origins[1].forgotten_in_ms", "599500"},
        {"origins_left_out", "3"},

        {"cache.bytes", "7516192768"},
        {"cache.limit_bytes", "10737418240"},
        {"cache.objects", "12"},
        {"cache.requests", "6"},
        {"cache.hits", "5"},
        {"cache.hit_ratio", "0.8333"},
        {"cache.request_bytes", "4000000000"},
        {"cache.hit_bytes", "3000000000"},
        {"cache.byte_hit_ratio", "0.75"},
        {"cache.evicted", "2"},
        {"cache.open", "true"},
        {"cache.trouble", "the disk of CacheDirectory /srv/" + hostile + " is full"},
    };
    // Every kind with every outcome, in AccessRecord's order.
    const std::map<std::pair<std::string, std::string>, std::string> counts = {
        {{"accelerated", "ok"}, "11"},       {{"plain", "cut"}, "2"},
        {{"none", "origin-failed"}, "4"},    {{"tunnel", "client-refused-certificate"}, "1"},
        {{"accelerated", "drain-cut"}, "3"},
    };
    // entry runs on across both loops, so the exchanges array is one flat list, kind-major: kind k
    // with outcome o sits at k times outcomeCount plus o.
    int entry = 0;
    for (int kind = 0; kind < bodyKindCount; ++kind)
        for (int outcome = 0; outcome < outcomeCount; ++outcome, ++entry) {
            std::string at = "exchanges[" + std::to_string(entry) + "].";
            std::string kindName = AccessLog::getKindName(static_cast<Kind>(kind));
            std::string outcomeName = AccessLog::getOutcomeName(static_cast<Outcome>(outcome));
            auto count = counts.find({kindName, outcomeName});
            expected[at + "kind"] = kindName;
            expected[at + "outcome"] = outcomeName;
            // Pairs listed in the counts table take their count; every other pair must render with
            // a count of "0".
            expected[at + "count"] = count == counts.end() ? "0" : count->second;
        }

    std::map<std::string, std::string> leaves = readJsonLeaves(json);
    // Every expected path must be present with exactly its value; a missing one is reported by
    // name instead of comparing against an empty string.
    for (const auto& field : expected) {
        auto found = leaves.find(field.first);
        if (found == leaves.end())
            ADD_FAILURE() << "missing " << field.first;
        else
            EXPECT_EQ(found->second, field.second) << field.first;
    }
    // The reverse check: any leaf not expected fails, so the two loops together require exactly
    // the expected set of paths.
    for (const auto& leaf : leaves)
        EXPECT_TRUE(expected.count(leaf.first)) << "not expected: " << leaf.first;

    // A default snapshot with only draining set: its lists are empty, so no [0] entries may
    // appear, and the left-out counts still render as 0.
    StatusSnapshot empty;
    empty.draining = true;
    std::map<std::string, std::string> emptyLeaves = readJsonLeaves(OwnPages::renderJson(empty));
    EXPECT_EQ(emptyLeaves["draining"], "true");
    // count is used here because operator[] would insert an empty value for a missing key.
    EXPECT_EQ(emptyLeaves.count("live[0].id"), 0u);
    EXPECT_EQ(emptyLeaves.count("finished[0].client"), 0u);
    EXPECT_EQ(emptyLeaves.count("origins[0].origin"), 0u);
    EXPECT_EQ(emptyLeaves["origins_left_out"], "0");
    // No store: no "cache" at all. A store asked nothing yet: ratios of 0.
    for (const auto& leaf : emptyLeaves)
        EXPECT_NE(leaf.first.rfind("cache", 0), 0u) << leaf.first;
    // The loop above required that no path start with "cache" when there is no store (rfind at
    // position 0 is a starts-with test). Default figures bring the section back with zeros, and
    // with zero requests each ratio must read "0.0"; json.dumps prints an integer 0 as "0", so the
    // renderer must write the ratio as a floating-point number.
    empty.cache = CacheStore::Figures{};
    emptyLeaves = readJsonLeaves(OwnPages::renderJson(empty));
    EXPECT_EQ(emptyLeaves["cache.requests"], "0");
    EXPECT_EQ(emptyLeaves["cache.hit_ratio"], "0.0");
    EXPECT_EQ(emptyLeaves["cache.byte_hit_ratio"], "0.0");
    EXPECT_EQ(emptyLeaves["cache.open"], "true");
    // An empty trouble text leaves the trouble field out entirely.
    EXPECT_EQ(emptyLeaves.count("cache.trouble"), 0u);
    // A bad store left the proxy without the cache: "open" false and why,
    // no figures.
    empty.cache.reset();
    // No figures but a trouble text: open is false, the text comes back as given, and no figure
    // such as cache.bytes appears.
    empty.cacheTrouble = "the index /c/index.sqlite is locked (database is locked)";
    emptyLeaves = readJsonLeaves(OwnPages::renderJson(empty));
    EXPECT_EQ(emptyLeaves["cache.open"], "false");
    EXPECT_EQ(emptyLeaves["cache.trouble"], empty.cacheTrouble);
    EXPECT_EQ(emptyLeaves.count("cache.bytes"), 0u);
}

// The value of field __name in __head, "" when it is not there.
std::string getField(const std::string& __head, const std::string& __name) {
    // The key starts with CRLF, so it cannot match the status line and matches only a whole field
    // name, case-sensitively, followed by one space. An absent field and an empty one both give
    // "".
    std::string key = "\r\n" + __name + ": ";
    size_t at = __head.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // If no CRLF follows the value, find returns npos and substr takes the rest of the head.
    return __head.substr(at, __head.find("\r\n", at) - at);
}

// One request to the proxy's own pages and the head and start of body expected for it.
struct AnswerCase {
    std::string method;
    std::string path;
    bool draining;
    std::string status; // the status line's code and phrase
    std::string contentType;
    std::string bodyStart; // what the GET body begins with
    // False for a client that may not read the status pages; for such a client only /healthz is
    // answered and every other path gets 403.
    bool statusClient = true;
};

// Each case is tried with both HTTP versions, and each GET case also as HEAD, checking every head
// field against a GET answer rendered from the same request.
TEST(OwnPagesAnswerTest, AnswersEachPathAndMethodWithACompleteHead) {
    const std::string html = "text/html; charset=utf-8";
    const std::string metrics = "text/plain; version=0.0.4; charset=utf-8";
    // A query string is ignored when the path is matched, while a trailing slash or an extra
    // letter does not match; an absolute URL naming the proxy is matched by its path.
    const AnswerCase cases[] = {
        {"GET", "/status", false, "200 OK", html, "<!DOCTYPE html>"},
        {"GET", "/status.json", false, "200 OK", "application/json", "{\"version\":"},
        {"GET", "/status.json?t=1", false, "200 OK", "application/json", "{\"version\":"},
        {"GET", "/metrics", false, "200 OK", metrics, "# HELP shoal_"},
        {"GET", "/healthz", false, "200 OK", "text/plain", "ok\n"},
        {"GET", "/healthz?probe", true, "503 Service Unavailable", "text/plain", "draining\n"},
        {"GET", "http://127.0.0.1:1998/healthz", false, "200 OK", "text/plain", "ok\n"},
        {"GET", "/", false, "404 Not Found", "text/plain", "not found"},
        {"GET", "/status/", false, "404 Not Found", "text/plain", "not found"},
        {"GET", "/metricsx", false, "404 Not Found", "text/plain", "not found"},
        {"POST", "/status", false, "405 Method Not Allowed", "text/plain", "only GET and HEAD"},
        {"DELETE", "/nowhere", false, "405 Method Not Allowed", "text/plain", "only GET and HEAD"},
        // A client that may not read what every client downloads: /healthz
        // only.
        {"GET", "/status", false, "403 Forbidden", "text/plain", "forbidden", false},
        {"GET", "/status.json?t=1", false, "403 Forbidden", "text/plain", "forbidden", false},
        {"GET", "http://127.0.0.1:1998/metrics", false, "403 Forbidden", "text/plain", "forbidden",
         false},
        {"GET", "/", false, "403 Forbidden", "text/plain", "forbidden", false},
        {"GET", "/healthz", false, "200 OK", "text/plain", "ok\n", false},
        {"GET", "/healthz", true, "503 Service Unavailable", "text/plain", "draining\n", false},
    };
    StatusSnapshot snapshot = makeSnapshot();
    for (const AnswerCase& c : cases) {
        for (const char* method : {c.method.c_str(), "HEAD"}) {
            // Only GET cases are repeated as HEAD; a POST or DELETE case runs once with its own
            // method.
            if (c.method != "GET" && std::string(method) == "HEAD")
                continue;
            for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
                // Only HTTP/1.1 is asked to keep the connection, and the Connection field must
                // echo that choice.
                bool keepAlive = std::string(version) == "HTTP/1.1";
                snapshot.draining = c.draining;
                // The GET answer supplies the body whose length HEAD's Content-Length must equal
                // and whose bytes a GET answer must repeat.
                OwnPages::Answer get = OwnPages::answer(c.method, c.path, version, keepAlive,
                                                        c.statusClient, snapshot);
                OwnPages::Answer answer =
                    OwnPages::answer(method, c.path, version, keepAlive, c.statusClient, snapshot);
                std::string name = std::string(method) + " " + c.path + " " + version +
                                   (c.statusClient ? "" : " from the network");
                // The status field holds only the three-digit code.
                EXPECT_EQ(answer.status, c.status.substr(0, 3)) << name;
                // rfind at position 0 is a starts-with test: the head must open with the version,
                // the code and the phrase.
                EXPECT_EQ(answer.head.rfind(std::string(version) + " " + c.status + "\r\n", 0), 0u)
                    << name << "\n"
                    << answer.head;
                // The first blank line must be the head's last four bytes, so nothing follows the
                // head.
                EXPECT_EQ(answer.head.find("\r\n\r\n"), answer.head.size() - 4) << name;
                EXPECT_EQ(getField(answer.head, "Content-Type"), c.contentType) << name;
                EXPECT_EQ(getField(answer.head, "Content-Length"), std::to_string(get.body.size()))
                    << name;
                EXPECT_EQ(getField(answer.head, "Cache-Control"), "no-store") << name;
                EXPECT_EQ(getField(answer.head, "Connection"), keepAlive ? "keep-alive" : "close")
                    << name;
                // Allow must be present on a 405 and absent from every other answer.
                EXPECT_EQ(getField(answer.head, "Allow"),
                          c.status.substr(0, 3) == "405" ? "GET, HEAD" : "")
                    << name;
                EXPECT_EQ(get.body.rfind(c.bodyStart, 0), 0u) << name << "\n" << get.body;
                // A HEAD answer has an empty body but the same head fields, Content-Length
                // included, as the GET answer.
                if (std::string(method) == "HEAD")
                    EXPECT_TRUE(answer.body.empty())
                        << name << ": " << answer.body.size() << " bytes";
                else
                    EXPECT_EQ(answer.body, get.body) << name;
            }
        }
    }
    // The status page itself needs no snapshot, since renderStatusPage takes none; status.json,
    // metrics and healthz do, whatever their query, and an unknown path does not.
    EXPECT_FALSE(OwnPages::needsSnapshot("/status"));
    EXPECT_TRUE(OwnPages::needsSnapshot("/status.json?x"));
    EXPECT_TRUE(OwnPages::needsSnapshot("/metrics"));
    EXPECT_TRUE(OwnPages::needsSnapshot("/healthz"));
    EXPECT_FALSE(OwnPages::needsSnapshot("/nothing"));
}

// Checks the page's text: no reference that would load from another host, no API that parses a
// string as HTML, the headings and calls for the origins and cache sections, and the fetch of
// status.json.
TEST(OwnPagesStatusPageTest, LoadsNothingFromOutsideAndPutsNoDataInAsMarkup) {
    std::string page = OwnPages::renderStatusPage();
    // Any of these strings would let the page load a script, style, image or import from another
    // place.
    for (const char* outside : {"http://", "https://", "src=", "<link", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // Each of these takes a string as HTML; the page must contain none of them.
    for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"})
        EXPECT_EQ(page.find(markup), std::string::npos) << markup;
    // The origins, one row each from status.json, and a line when none is
    // known.
    for (const char* heading :
         {"<h2>Origins (", "<th>Origin</th>", "<th>State</th>", "<th class=\"n\">Connections</th>",
          "<th>Why</th>", "<th class=\"n\">Per connection</th>", "<th class=\"n\">Transfers</th>",
          "<th class=\"n\">Forgotten in</th>", "none known yet", "s.origins.map(",
          "showOrigins(s);", "s.origin_connections_max",
          // The cache's figures, hidden until status.json has them (the
          // browser test reads them, and the rows' badges).
          "<section id=\"cache\" hidden>", "<h2>Cache</h2>", "showCache(s);"})
        EXPECT_NE(page.find(heading), std::string::npos) << heading;
    // It reads status.json beside it, and says when that fails.
    EXPECT_NE(page.find("fetch(\"status.json\""), std::string::npos);
    // The page must contain this message for when status.json cannot be read; only its presence is
    // checked.
    EXPECT_NE(page.find("shoal does not answer"), std::string::npos);
}

} // namespace
