// What the status pages read, seen through a real exchange: the row of an
// exchange under way while its body is on its way, then its record among
// the recent ones, and the counts and byte totals it moved. In process, so
// that the snapshot itself is looked at; the pages' texts have tests of
// their own (ownpages_test.cpp), the binary's an end-to-end one.
#include "status/activity.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "accel/originlimits.h"
#include "base/clock.h"
#include "process.h"
#include "status/ownpages.h"
#include "testsupport.h"

namespace {

using test::OriginConnection;
using test::ScriptedOrigin;

constexpr size_t bodySize = 100000;
constexpr size_t firstPart = 30000;

// The row of the exchange for __target among those under way; null when
// there is none.
const LiveExchange* findLive(const StatusSnapshot& __snapshot, const std::string& __target) {
    for (const LiveExchange& row : __snapshot.live)
        if (row.target == __target)
            return &row;
    return nullptr;
}

TEST(ActivityTest, ShowsAnExchangeWhileItRunsThenCountsItOnce) {
    std::promise<void> goOn;
    std::shared_future<void> released = goOn.get_future().share();
    const std::string body = test::randomBytes(bodySize, 7);
    ScriptedOrigin origin([&](OriginConnection& __connection, int) {
        if (__connection.readHead().empty())
            return;
        __connection.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(bodySize) + "\r\n\r\n" + body.substr(0, firstPart));
        released.wait();
        __connection.send(body.substr(firstPart));
    });
    test::InProcessProxy proxy;
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/file.txt";
    const StatusSnapshot before = Activity::takeSnapshot();
    const auto plainOk = [](const StatusSnapshot& __snapshot) {
        return __snapshot.exchanges[static_cast<size_t>(AccessRecord::BodyKind::plain)]
                                   [static_cast<size_t>(AccessRecord::Outcome::ok)];
    };

    int client = test::connectTo(proxy.port());
    test::sendAll(client, "GET " + target + "?secret=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    test::readUntil(client, "\r\n\r\n");
    ASSERT_EQ(test::readExactly(client, firstPart).size(), firstPart);

    // Under way: the query left out, the bytes sent so far of the length.
    const LiveExchange* row = nullptr;
    StatusSnapshot during;
    EXPECT_TRUE(test::waitUntil([&] {
        during = Activity::takeSnapshot();
        row = findLive(during, target);
        return row && row->sentBytes == firstPart;
    }));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->method, "GET");
    EXPECT_EQ(row->kind, AccessRecord::BodyKind::plain);
    EXPECT_EQ(row->length, static_cast<int64_t>(bodySize));
    EXPECT_EQ(row->client.compare(0, 10, "127.0.0.1:"), 0) << row->client;
    EXPECT_EQ(plainOk(during), plainOk(before));
    EXPECT_GE(during.bytesToClients - before.bytesToClients, firstPart);
    EXPECT_GE(during.clientsOpen, 1);

    goOn.set_value();
    ASSERT_EQ(test::readExactly(client, bodySize - firstPart), body.substr(firstPart));
    StatusSnapshot after;
    EXPECT_TRUE(test::waitUntil([&] {
        after = Activity::takeSnapshot();
        return !findLive(after, target) && plainOk(after) == plainOk(before) + 1;
    }));
    ASSERT_FALSE(after.finished.empty());
    const FinishedExchange& ended = after.finished.front();
    EXPECT_EQ(ended.target, target);
    EXPECT_EQ(ended.status, "200");
    EXPECT_EQ(ended.bodyBytes, bodySize);
    EXPECT_EQ(ended.outcome, AccessRecord::Outcome::ok);
    EXPECT_EQ(ended.reason, "");
    EXPECT_GE(after.bytesToClients - before.bytesToClients, bodySize);
    EXPECT_GE(after.bytesFromOrigins - before.bytesFromOrigins, bodySize);
    close(client);
}

// A failure is kept with its reason in words; a request for the proxy's own
// pages is neither shown nor counted.
TEST(ActivityTest, KeepsWhyAnExchangeFailedAndLeavesItsOwnPagesOut) {
    test::InProcessProxy proxy;
    const int closedPort = test::freePort();
    const std::string target = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    int client = test::connectTo(proxy.port());
    test::sendAll(client, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(test::readUntil(client, "\r\n\r\n").compare(0, 13, "HTTP/1.1 502 "), 0);
    close(client);
    StatusSnapshot failed;
    EXPECT_TRUE(test::waitUntil([&] {
        failed = Activity::takeSnapshot();
        return !failed.finished.empty() && failed.finished.front().target == target;
    }));
    ASSERT_FALSE(failed.finished.empty());
    EXPECT_EQ(failed.finished.front().outcome, AccessRecord::Outcome::originFailed);
    EXPECT_EQ(failed.finished.front().reason, "origin refused the connection");

    int own = test::connectTo(proxy.port());
    test::sendAll(own, "GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_EQ(test::readAll(own).bytes.compare(0, 15, "HTTP/1.0 200 OK"), 0);
    close(own);
    const StatusSnapshot later = Activity::takeSnapshot();
    EXPECT_EQ(later.finished.front().target, target);
    EXPECT_EQ(later.exchanges, failed.exchanges);
}

// A speed is shown only once it was measured: not at the first look, nor at
// the first look after a long time unwatched, when the bytes since the last
// look are spread over a span that says nothing of the last seconds (12 MiB/s
// read as 1.8 after a minute).
TEST(ActivityRateTest, MeasuresNothingUntilItHasLookedOverASpan) {
    constexpr uint64_t rate = 12 << 20; // bytes per second
    Activity::RateWindow window(Activity::processRateMs);
    uint32_t now = 1000000;
    uint64_t bytes = 5000;
    EXPECT_EQ(window.update(now, bytes), -1) << "the first look";
    EXPECT_EQ(window.update(now + 200, bytes + rate / 5), -1) << "a fifth of a second on";
    now += 1000;
    bytes += rate;
    EXPECT_EQ(window.update(now, bytes), static_cast<int64_t>(rate));

    // A minute unwatched, idle for 50 s, then 10 s at the rate.
    now += 60000;
    bytes += 10 * rate;
    EXPECT_EQ(window.update(now, bytes), -1) << "the first look after a minute";
    now += 1000;
    bytes += rate;
    EXPECT_EQ(window.update(now, bytes), static_cast<int64_t>(rate));
    // Idle, looked at every second: the window empties to a true zero.
    for (int second = 0; second < 6; ++second)
        window.update(now += 1000, bytes);
    EXPECT_EQ(window.update(now += 1000, bytes), 0);
}

// The time left follows the transfer's pace over seconds: bytes that reach
// the client in bursts (an accelerated transfer sends nothing while the
// block in front is fetched, then all that was held behind it) do not make
// it swing from look to look.
TEST(ActivityRateTest, TimeLeftFollowsABurstyTransferWithoutSwinging) {
    constexpr uint64_t rate = 12 << 20; // the transfer's pace, bytes per second
    constexpr uint64_t length = 600ull << 20;
    Activity::Progress progress;
    uint32_t now = 5000;
    uint64_t sent = 0;
    std::string seen;
    bool swung = false;
    // Looked at every second; in every four seconds, two send nothing and
    // the third and fourth send four seconds' worth.
    for (int second = 1; second <= 40; ++second) {
        now += 1000;
        if (second % 4 == 3 || second % 4 == 0)
            sent += 2 * rate;
        Activity::Progress::Measure measure = progress.update(now, sent, length);
        seen += std::to_string(measure.secondsLeft) + " ";
        if (second < 12)
            continue;
        // What is left at the transfer's own pace, within a quarter.
        double truth = static_cast<double>(length - sent) / rate;
        auto left = static_cast<double>(measure.secondsLeft);
        swung = swung || left < truth * 0.75 - 1 || left > truth * 1.25 + 1;
    }
    EXPECT_FALSE(swung) << "seconds left, look by look: " << seen;
}

// What the download cache made of an exchange marks its row, under way and
// finished; an exchange begun again on the same connection starts unmarked.
// Without a store the snapshot has no cache figures.
TEST(ActivityTest, MarksTheRowsTheCacheServed) {
    Activity::Exchange exchange;
    exchange.client = "127.0.0.1:40000";
    exchange.method = "GET";
    exchange.target = "http://cached.test:80/film.mp4";
    Activity::begin(exchange);
    exchange.cacheUse.store(static_cast<int>(AccessRecord::CacheUse::joined));
    const StatusSnapshot during = Activity::takeSnapshot();
    const LiveExchange* row = findLive(during, exchange.target);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->cacheUse, AccessRecord::CacheUse::joined);
    EXPECT_FALSE(during.cache.has_value());

    AccessRecord record;
    record.method = "GET";
    record.host = "cached.test";
    record.port = 80;
    record.path = "/film.mp4";
    record.status = "206";
    record.cacheUse = AccessRecord::CacheUse::hit;
    Activity::finish(exchange, record);
    Activity::begin(exchange);
    const StatusSnapshot after = Activity::takeSnapshot();
    Activity::abandon(exchange);
    ASSERT_FALSE(after.finished.empty());
    EXPECT_EQ(after.finished.front().target, exchange.target);
    EXPECT_EQ(after.finished.front().cacheUse, AccessRecord::CacheUse::hit);
    row = findLive(after, exchange.target);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->cacheUse, AccessRecord::CacheUse::none);
}

// Many clients with long paths: a snapshot lists the oldest liveListed
// exchanges and counts the rest, every target and method cut, and the recent
// ones are as bounded; /status.json stays small.
TEST(ActivityTest, StaysSmallWhateverClientsSend) {
    constexpr size_t clients = Activity::liveListed + 50;
    const std::string longPath = "/slow/" + std::string(60000, 'p') + ".iso";
    const StatusSnapshot first = Activity::takeSnapshot();
    const uint64_t before = first.live.size() + first.liveLeftOut;
    std::vector<std::unique_ptr<Activity::Exchange>> exchanges;
    for (size_t i = 0; i < clients; ++i) {
        auto exchange = std::make_unique<Activity::Exchange>();
        exchange->client = "192.168.1." + std::to_string(i % 250) + ":40000";
        exchange->method = i % 2 ? "GET" : std::string(3000, 'M');
        exchange->target = "https://good.test" + longPath;
        Activity::begin(*exchange);
        exchanges.push_back(std::move(exchange));
    }
    for (size_t i = 0; i < Activity::finishedKept + 5; ++i) {
        Activity::Exchange ended;
        AccessRecord record;
        record.client = "192.168.1.9:40000";
        record.method = std::string(3000, 'M');
        record.host = "good.test";
        record.port = 443;
        record.https = true;
        record.path = longPath;
        Activity::finish(ended, record);
    }
    const StatusSnapshot snapshot = Activity::takeSnapshot();
    for (const std::unique_ptr<Activity::Exchange>& exchange : exchanges)
        Activity::abandon(*exchange);

    EXPECT_EQ(snapshot.live.size(), Activity::liveListed);
    EXPECT_EQ(snapshot.live.size() + snapshot.liveLeftOut, before + clients);
    for (const LiveExchange& row : snapshot.live) {
        EXPECT_LE(row.target.size(), Activity::textShown);
        EXPECT_LE(row.method.size(), Activity::textShown);
        EXPECT_EQ(row.target.compare(0, 24, "https://good.test/slow/p"), 0) << row.target;
    }
    EXPECT_EQ(snapshot.finished.size(), Activity::finishedKept);
    for (const FinishedExchange& row : snapshot.finished) {
        EXPECT_LE(row.target.size(), Activity::textShown);
        EXPECT_LE(row.method.size(), Activity::textShown);
    }
    // A row's every field at its longest, escaped six bytes to one, bounds
    // the document: what clients send does not grow it.
    const size_t json = OwnPages::renderJson(snapshot).size();
    EXPECT_LT(json, (Activity::liveListed + Activity::finishedKept) * 4000 + 10000) << json;
}

// The origins the process knows come into the snapshot from the table the
// range workers count themselves in, with the budget they share.
TEST(ActivityTest, ShowsTheOriginsTheWorkersFetchFromAndTheirBudget) {
    const std::string fetched = OriginLimits::makeKey(false, "origins.test", 8080);
    const std::string refusing = OriginLimits::makeKey(false, "busy.test", 8081);
    OriginLimits::maxConnections.store(8);
    OriginLimits::joinWorker(fetched);
    OriginLimits::noteBusy(refusing, "busy.test:8081", 2, OriginLimits::busyPauseMs,
                           OriginLimits::defaultCapMs, Clock::getReal().now());
    const StatusSnapshot snapshot = Activity::takeSnapshot();
    OriginLimits::leaveWorker(fetched, true, Clock::getReal().now());
    OriginLimits::maxConnections.store(OriginLimits::defaultMaxConnections);

    EXPECT_EQ(snapshot.maxOriginConnections, 8);
    const OriginView* fetching = nullptr;
    const OriginView* busy = nullptr;
    for (const OriginView& origin : snapshot.origins) {
        if (origin.origin == fetched)
            fetching = &origin;
        if (origin.origin == refusing)
            busy = &origin;
    }
    ASSERT_NE(fetching, nullptr) << fetched;
    EXPECT_EQ(fetching->workers, 1);
    ASSERT_NE(busy, nullptr) << refusing;
    EXPECT_EQ(busy->state, OriginState::busy);
    EXPECT_EQ(busy->connections, 2);
    EXPECT_GT(busy->forgetMs, 0u);
    uint64_t known = 0;
    for (uint64_t count : snapshot.originsByState)
        known += count;
    EXPECT_EQ(known, snapshot.origins.size() + snapshot.originsLeftOut);
    EXPECT_GE(snapshot.originsByState[static_cast<size_t>(OriginState::busy)], 1u);
}

// However many origins clients name, and however long: the first
// maxOriginRows are listed, in order, their texts cut; every one is counted
// by its state.
TEST(ActivityTest, ListsTheFirstOriginsAndCountsEveryOne) {
    constexpr size_t known = maxOriginRows + 3;
    std::vector<OriginView> origins(known);
    for (size_t i = 0; i < known; ++i) {
        origins[i].origin =
            "http://" + std::to_string(1000 + i) + std::string(i % 2 ? 300 : 10, 'h');
        origins[i].state = static_cast<OriginState>(i % originStateCount);
        origins[i].why = std::string(i % 3 ? 5 : 1000, 'w');
        origins[i].workers = static_cast<int>(i);
    }
    StatusSnapshot snapshot;
    Activity::addOrigins(snapshot, origins);

    ASSERT_EQ(snapshot.origins.size(), maxOriginRows);
    EXPECT_EQ(snapshot.originsLeftOut, known - maxOriginRows);
    for (size_t state = 0; state < originStateCount; ++state)
        EXPECT_EQ(snapshot.originsByState[state],
                  (known + originStateCount - 1 - state) / originStateCount)
            << OriginLimits::getStateName(static_cast<OriginState>(state));
    for (size_t i = 0; i < maxOriginRows; ++i) {
        const OriginView& row = snapshot.origins[i];
        EXPECT_EQ(row.workers, static_cast<int>(i));
        EXPECT_EQ(row.origin, Activity::cutText(origins[i].origin)) << i;
        EXPECT_EQ(row.why, Activity::cutText(origins[i].why)) << i;
        EXPECT_LE(row.origin.size(), Activity::textShown);
        EXPECT_LE(row.why.size(), Activity::textShown);
    }
    EXPECT_EQ(snapshot.origins[0].origin, origins[0].origin);
    EXPECT_EQ(snapshot.origins[1].origin.size(), Activity::textShown);

    // /status.json lists as many, and says how many more there are.
    const std::string json = OwnPages::renderJson(snapshot);
    size_t listed = 0;
    for (size_t at = json.find("{\"origin\":"); at != std::string::npos;
         at = json.find("{\"origin\":", at + 1))
        ++listed;
    EXPECT_EQ(listed, maxOriginRows);
    EXPECT_NE(json.find("\"origins_left_out\":3"), std::string::npos);
}

} // namespace
