// What the status pages read, seen through a real exchange: the row of an
// exchange under way while its body is on its way, then its record among
// the recent ones, and the counts and byte totals it moved. In process, so
// that the snapshot itself is looked at; the pages' texts have tests of
// their own (ownpages_test.cpp), the binary's an end-to-end one.
#include "status/activity.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "process.h"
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

} // namespace
