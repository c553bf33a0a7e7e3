// What busy origins ask of the process, driven with a clock of the test's
// own: the pause a Retry-After sets, and the cap of workers that falls to the
// streams an origin served when it said it was busy, holds as long as its
// Retry-After asks (half a minute without one), and belongs to that origin
// alone. The table is process-wide: every test names
// origins of its own.
#include "accel/originlimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "accel/blockchain.h"

namespace {

// Delta seconds, or the seconds to an HTTP-date: the pause up to thirty
// seconds and never none, the cap from a second up to five minutes; anything
// else is the short pause and the cap of half a minute. The clock stands at
// "Wed, 21 Oct 2026 07:28:00 GMT".
TEST(OriginLimitsTest, PausesAndCapsAsRetryAfterAsks) {
    const int64_t now = 1792567680;
    const uint32_t pauseNone = OriginLimits::busyPauseMs;
    const uint32_t capNone = OriginLimits::defaultCapMs;
    const uint32_t pauseLeast = OriginLimits::shortestPauseMs;
    const uint32_t capLeast = OriginLimits::shortestCapMs;
    const uint32_t pauseMost = OriginLimits::longestPauseMs;
    const uint32_t capMost = OriginLimits::longestCapMs;
    const struct {
        const char* retryAfter;
        uint32_t pauseMs;
        uint32_t capMs;
    } cases[] = {
        {"", pauseNone, capNone},
        {"0", pauseLeast, capLeast},
        {"1", 1000, 1000},
        {" 7\t", 7000, 7000},
        {"30", 30000, 30000},
        {"31", pauseMost, 31000},
        {"120", pauseMost, 120000},
        {"300", pauseMost, 300000},
        {"301", pauseMost, capMost},
        {"99999999999999999999999999", pauseMost, capMost},
        {"Wed, 21 Oct 2026 07:28:00 GMT", pauseLeast, capLeast}, // now
        {"Wed, 21 Oct 2026 07:28:07 GMT", 7000, 7000},
        {" Wed, 21 Oct 2026 07:28:30 GMT ", 30000, 30000},
        {"Wed, 21 Oct 2026 07:30:00 GMT", pauseMost, 120000},
        {"Wed, 21 Oct 2026 08:28:00 GMT", pauseMost, capMost},
        {"Tue, 20 Oct 2026 07:28:05 GMT", pauseLeast, capLeast}, // past
        {"Thu, 01 Jan 2099 00:00:00 GMT", pauseMost, capMost},
        // Not the fixed form: the obsolete ones, a wrong month, other zones.
        {"Wednesday, 21-Oct-26 07:28:07 GMT", pauseNone, capNone},
        {"Wed Oct 21 07:28:07 2026", pauseNone, capNone},
        {"Wed, 21 Okt 2026 07:28:07 GMT", pauseNone, capNone},
        {"Wed, 21 Oct 2026 07:28:07 UTC", pauseNone, capNone},
        {"Wed, 21 Oct 2026 7:28:07 GMT", pauseNone, capNone},
        {"-1", pauseNone, capNone},
        {"1.5", pauseNone, capNone},
        {"5 s", pauseNone, capNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginLimits::getPauseMs(c.retryAfter, now), c.pauseMs)
            << '"' << c.retryAfter << '"';
        EXPECT_EQ(OriginLimits::getCapMs(c.retryAfter, now), c.capMs) << '"' << c.retryAfter << '"';
    }
}

// Each busy answer: the cap falls to the connections served (at least one),
// never rises while it holds, and holds as long as the answer asked, a
// later end set before staying; the pause runs from each answer, and a
// longer one set before stays. Each new low is printed with the time its
// cap holds. The clock starts just before the tick count wraps.
TEST(OriginLimitsTest, LowersTheCapForTheTimeAskedAndPausesNewRanges) {
    const std::string origin = OriginLimits::makeKey(false, "steps.test", 80);
    const std::string other = OriginLimits::makeKey(true, "steps.test", 443);
    const uint32_t t0 = UINT32_MAX - 1000;
    const uint32_t halfMinute = OriginLimits::defaultCapMs;
    EXPECT_EQ(OriginLimits::getCap(origin, t0), 0);
    EXPECT_EQ(OriginLimits::getWaitMs(origin, t0), 0u);
    const struct {
        const char* name;
        uint32_t at;     // since t0
        int served;      // connections open to the origin
        int unseen;      // closed, and maybe not seen closing yet
        uint32_t pause;  // what it asked for
        uint32_t hold;   // how long it asked the cap to hold
        int cap;         // the cap then
        bool lowered;    // a new low
        uint32_t waitMs; // the wait right after
        uint32_t capEnd; // since t0, when the cap ends
    } steps[] = {
        {"first busy answer", 0, 3, 0, 1000, halfMinute, 3, true, 1000, halfMinute},
        {"more served: the cap stays", 500, 4, 1, 1000, halfMinute, 3, false, 1000,
         500 + halfMinute},
        {"one that may not have closed yet", 550, 2, 1, 1000, 5000, 3, false, 1000,
         500 + halfMinute},
        {"a long pause", 600, 3, 0, 30000, 120000, 3, false, 30000, 120600},
        {"a short pause within the long one", 700, 3, 0, 1000, 1000, 3, false, 29900, 120600},
        {"longer than the longest", 40000, 3, 0, 60000, 600000, 3, false,
         OriginLimits::longestPauseMs, 40000 + OriginLimits::longestCapMs},
        {"none served: one worker", 100000, 0, 0, 0, 0, 1, true, 0,
         40000 + OriginLimits::longestCapMs},
    };
    testing::internal::CaptureStdout();
    int served = 0;
    for (const auto& s : steps) {
        for (; served < s.served; ++served)
            OriginLimits::noteServed(origin, true);
        for (; served > s.served; --served)
            OriginLimits::noteServed(origin, false);
        OriginLimits::Busy busy =
            OriginLimits::noteBusy(origin, "steps.test:80", s.unseen, s.pause, s.hold, t0 + s.at);
        EXPECT_EQ(busy.cap, s.cap) << s.name;
        EXPECT_EQ(busy.lowered, s.lowered) << s.name;
        EXPECT_EQ(OriginLimits::getCap(origin, t0 + s.at), s.cap) << s.name;
        EXPECT_EQ(OriginLimits::getWaitMs(origin, t0 + s.at), s.waitMs) << s.name;
        EXPECT_EQ(OriginLimits::getCap(origin, t0 + s.capEnd - 1), s.cap) << s.name;
        EXPECT_EQ(OriginLimits::getCap(origin, t0 + s.capEnd), 0) << s.name;
    }
    // The same host over TLS is another origin.
    EXPECT_EQ(OriginLimits::getCap(other, t0), 0);
    EXPECT_EQ(OriginLimits::getWaitMs(other, t0), 0u);

    // Once the cap has run out the origin has none, and a new busy answer
    // starts afresh: a short cap, as asked, then nothing.
    const uint32_t free = t0 + 40000 + OriginLimits::longestCapMs;
    for (; served < 4; ++served)
        OriginLimits::noteServed(origin, true);
    OriginLimits::Busy again =
        OriginLimits::noteBusy(origin, "steps.test:80", 0, 1000, OriginLimits::shortestCapMs, free);
    EXPECT_EQ(again.cap, 4);
    EXPECT_TRUE(again.lowered);
    EXPECT_EQ(OriginLimits::getCap(origin, free + OriginLimits::shortestCapMs), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "origin steps.test:80 busy: 3 workers for 30 s\n"
              "origin steps.test:80 busy: 1 worker for 240 s\n"
              "origin steps.test:80 busy: 4 workers for 1 s\n");
    for (; served > 0; --served)
        OriginLimits::noteServed(origin, false);
}

// The cap counts the workers of every transfer from the origin together:
// forks only fill it, and of the workers beyond it exactly the excess are
// counted out, however many ask. Without a cap nothing is bounded.
TEST(OriginLimitsTest, HoldsTheWorkersOfAnOriginToItsCap) {
    const std::string origin = OriginLimits::makeKey(false, "crowded.test", 80);
    const uint32_t now = 5000;
    // How many of seven forks would be granted at __now (each given back).
    auto forks = [&](uint32_t __now) {
        int granted = OriginLimits::reserveWorkers(origin, 7, __now);
        for (int i = 0; i < granted; ++i)
            OriginLimits::leaveWorker(origin, true, __now);
        return granted;
    };
    for (int i = 0; i < 5; ++i)
        OriginLimits::joinWorker(origin);
    EXPECT_EQ(forks(now), 7);
    EXPECT_FALSE(OriginLimits::leaveBeyondCap(origin, now));

    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        OriginLimits::noteServed(origin, true);
    EXPECT_EQ(OriginLimits::noteBusy(origin, "crowded.test:80", 0, 1000, 5000, now).cap, 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(forks(now), 0);
    // Five workers, at most two: three are counted out, whichever ask first.
    std::atomic<int> left{0};
    std::vector<std::thread> asking;
    for (int i = 0; i < 5; ++i)
        asking.emplace_back([&] { left += OriginLimits::leaveBeyondCap(origin, now); });
    for (std::thread& thread : asking)
        thread.join();
    EXPECT_EQ(left.load(), 3);
    // One of the two ends: a fork may take its place, and no more.
    OriginLimits::leaveWorker(origin, true, now);
    EXPECT_EQ(forks(now), 1);

    // Once the cap has run out, five seconds on as asked, forks are not
    // bounded, and the entry goes with the last worker and connection.
    EXPECT_EQ(forks(now + 4999), 1);
    const uint32_t later = now + 5000;
    EXPECT_EQ(forks(later), 7);
    EXPECT_FALSE(OriginLimits::leaveBeyondCap(origin, later));
    for (int i = 0; i < 2; ++i)
        OriginLimits::noteServed(origin, false);
    OriginLimits::leaveWorker(origin, true, later);
    for (int i = 0; i < 3; ++i)
        OriginLimits::leaveWorker(origin, false, later);
    EXPECT_EQ(OriginLimits::getCap(origin, now), 0) << "the entry outlived its workers";
}

// What a transfer learnt of an origin is kept while any transfer from it
// runs, and ten minutes from the end of the last: a later transfer's end
// starts the ten minutes again. The pages see it all. The clock starts just
// before the tick count wraps.
TEST(OriginLimitsTest, RemembersAnOriginTenMinutesFromItsLastTransfer) {
    const std::string origin = OriginLimits::makeKey(false, "learnt.test", 8080);
    const uint32_t t0 = UINT32_MAX - 1000;
    const uint32_t tenMinutes = OriginLimits::forgetMs;
    OriginLimits::Learnt learnt;
    EXPECT_FALSE(OriginLimits::findLearnt(origin, t0, learnt));

    uint64_t first = OriginLimits::joinTransfer(origin, t0);
    OriginLimits::noteLearnt(origin,
                             OriginLimits::Learnt{4, OriginState::punishing,
                                                  "more connections lowered the rate",
                                                  2 * 1024 * 1024},
                             t0);
    // In use: never forgotten, whatever the time.
    ASSERT_TRUE(OriginLimits::findLearnt(origin, t0 + 3 * tenMinutes, learnt));
    EXPECT_EQ(learnt.connections, 4);
    EXPECT_EQ(learnt.state, OriginState::punishing);
    auto view = [&](uint32_t __now) {
        for (const OriginView& seen : OriginLimits::listOrigins(__now))
            if (seen.origin == origin)
                return seen;
        return OriginView();
    };
    OriginView inUse = view(t0 + 3 * tenMinutes);
    EXPECT_EQ(inUse.state, OriginState::punishing);
    EXPECT_EQ(inUse.connections, 4);
    EXPECT_EQ(inUse.why, "more connections lowered the rate");
    EXPECT_EQ(inUse.perConnection, 2u * 1024 * 1024);
    EXPECT_EQ(inUse.transfers, 1);
    EXPECT_EQ(inUse.forgetMs, 0u);

    const uint32_t t1 = t0 + 5000;
    OriginLimits::leaveTransfer(origin, first, t1);
    EXPECT_EQ(view(t1 + 1000).forgetMs, tenMinutes - 1000);
    EXPECT_EQ(view(t1 + 1000).transfers, 0);
    EXPECT_TRUE(OriginLimits::findLearnt(origin, t1 + tenMinutes - 1, learnt));
    // A transfer that begins and ends later keeps it ten minutes from its end.
    const uint32_t t2 = t1 + tenMinutes - 1000;
    uint64_t second = OriginLimits::joinTransfer(origin, t2);
    OriginLimits::leaveTransfer(origin, second, t2);
    EXPECT_TRUE(OriginLimits::findLearnt(origin, t1 + tenMinutes, learnt));
    EXPECT_TRUE(OriginLimits::findLearnt(origin, t2 + tenMinutes - 1, learnt));
    EXPECT_FALSE(OriginLimits::findLearnt(origin, t2 + tenMinutes, learnt));
    EXPECT_EQ(view(t2 + tenMinutes).origin, "") << "a forgotten origin is still listed";
}

// What was learnt of an origin and forgotten ten minutes after its last
// transfer stays forgotten when the next transfer begins, though nothing
// else looked at the table in between: that transfer measures the origin
// anew, and its end does not bring the old count back.
TEST(OriginLimitsTest, ForgottenOriginStaysForgottenForTheNextTransfer) {
    const std::string origin = OriginLimits::makeKey(false, "forgotten.test", 8080);
    const uint32_t t0 = UINT32_MAX - 1000;
    uint64_t first = OriginLimits::joinTransfer(origin, t0);
    OriginLimits::noteLearnt(origin, OriginLimits::Learnt{1, OriginState::enough, "", 0}, t0);
    OriginLimits::leaveTransfer(origin, first, t0);
    const uint32_t later = t0 + OriginLimits::forgetMs;
    uint64_t second = OriginLimits::joinTransfer(origin, later);
    OriginLimits::Learnt learnt;
    EXPECT_FALSE(OriginLimits::findLearnt(origin, later, learnt))
        << "remembered at " << learnt.connections << " after ten minutes";
    EXPECT_FALSE(OriginLimits::isOneEnough(origin, later));
    OriginLimits::leaveTransfer(origin, second, later + 1000);
    EXPECT_FALSE(OriginLimits::findLearnt(origin, later + 1000, learnt));
}

// Only one connection remembered as all an origin is worth makes its bodies
// go plainly; a busy answer shows over what was learnt while its cap holds.
TEST(OriginLimitsTest, OneConnectionEnoughRelaysPlainlyAndBusyShowsOverIt) {
    const uint32_t now = 7000;
    const struct {
        int connections;
        OriginState state;
        bool plain;
    } cases[] = {
        {1, OriginState::enough, true},     {1, OriginState::flat, true},
        {2, OriginState::enough, false},    {2, OriginState::flat, false},
        {1, OriginState::punishing, false}, {8, OriginState::helps, false},
    };
    int port = 1;
    for (const auto& c : cases) {
        const std::string origin = OriginLimits::makeKey(true, "plain.test", port++);
        OriginLimits::noteLearnt(origin, OriginLimits::Learnt{c.connections, c.state, "", 0}, now);
        EXPECT_EQ(OriginLimits::isOneEnough(origin, now), c.plain)
            << c.connections << " " << OriginLimits::getStateName(c.state);
        EXPECT_FALSE(OriginLimits::isOneEnough(origin, now + OriginLimits::forgetMs));
    }
    const std::string busy = OriginLimits::makeKey(false, "plain.test", 1);
    OriginLimits::noteLearnt(busy, OriginLimits::Learnt{8, OriginState::helps, "", 0}, now);
    testing::internal::CaptureStdout();
    OriginLimits::noteBusy(busy, "plain.test:1", 2, 1000, OriginLimits::defaultCapMs, now);
    testing::internal::GetCapturedStdout();
    bool listed = false;
    for (const OriginView& view : OriginLimits::listOrigins(now + 1000))
        if (view.origin == busy) {
            listed = true;
            EXPECT_EQ(view.state, OriginState::busy);
            EXPECT_EQ(view.connections, 2);
        }
    EXPECT_TRUE(listed);
}

// The budget of an origin's connections is shared evenly by its transfers,
// at least one each, the remainder to the earliest; a transfer's share grows
// as others end.
TEST(OriginLimitsTest, TransfersShareTheBudgetEvenly) {
    const int saved = OriginLimits::maxConnections.load();
    const struct {
        int budget;
        int transfers;
        std::vector<int> shares; // earliest first
    } cases[] = {
        {16, 1, {16}},
        {16, 2, {8, 8}},
        {16, 3, {6, 5, 5}},
        {8, 3, {3, 3, 2}},
        {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}},
        {4, 6, {1, 1, 1, 1, 1, 1}},
    };
    int host = 0;
    for (const auto& c : cases) {
        OriginLimits::maxConnections = c.budget;
        const std::string origin =
            OriginLimits::makeKey(false, "shared" + std::to_string(host++) + ".test", 80);
        std::vector<uint64_t> tickets;
        for (int i = 0; i < c.transfers; ++i)
            tickets.push_back(OriginLimits::joinTransfer(origin, 0));
        std::vector<int> shares;
        for (uint64_t ticket : tickets)
            shares.push_back(OriginLimits::getShare(origin, ticket));
        EXPECT_EQ(shares, c.shares) << c.budget << " for " << c.transfers;
        // The earliest ends: the rest share the whole budget.
        OriginLimits::leaveTransfer(origin, tickets.front(), 0);
        int total = 0;
        for (size_t i = 1; i < tickets.size(); ++i)
            total += OriginLimits::getShare(origin, tickets[i]);
        if (c.transfers > 1) {
            EXPECT_EQ(total, std::max(c.budget, c.transfers - 1))
                << c.budget << " for " << c.transfers;
        }
        for (size_t i = 1; i < tickets.size(); ++i)
            OriginLimits::leaveTransfer(origin, tickets[i], 0);
    }
    OriginLimits::maxConnections = saved;
}

// Workers are counted as they are reserved: transfers that ask at once for
// the last room get no more than it between them, and a busy origin's cap
// bounds them too. Each given back makes room for one.
TEST(OriginLimitsTest, ReservesWorkersWithinTheBudgetAtOnce) {
    const int saved = OriginLimits::maxConnections.load();
    OriginLimits::maxConnections = 8;
    const std::string origin = OriginLimits::makeKey(false, "budget.test", 80);
    const uint32_t now = 9000;
    EXPECT_EQ(OriginLimits::reserveWorkers(origin, 5, now), 5);
    std::atomic<int> granted{0};
    std::vector<std::thread> asking;
    for (int i = 0; i < 4; ++i)
        asking.emplace_back([&] { granted += OriginLimits::reserveWorkers(origin, 2, now); });
    for (std::thread& thread : asking)
        thread.join();
    EXPECT_EQ(granted.load(), 3);
    EXPECT_EQ(OriginLimits::reserveWorkers(origin, 1, now), 0);
    OriginLimits::leaveWorker(origin, true, now);
    EXPECT_EQ(OriginLimits::reserveWorkers(origin, 3, now), 1);

    // Busy with two served: no room under its cap until six have gone.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        OriginLimits::noteServed(origin, true);
    OriginLimits::noteBusy(origin, "budget.test:80", 0, 1000, OriginLimits::defaultCapMs, now);
    testing::internal::GetCapturedStdout();
    for (int i = 0; i < 6; ++i)
        OriginLimits::leaveWorker(origin, true, now);
    EXPECT_EQ(OriginLimits::reserveWorkers(origin, 3, now), 0);
    OriginLimits::leaveWorker(origin, true, now);
    EXPECT_EQ(OriginLimits::reserveWorkers(origin, 3, now), 1);
    for (int i = 0; i < 2; ++i) {
        OriginLimits::noteServed(origin, false);
        OriginLimits::leaveWorker(origin, true, now);
    }
    OriginLimits::maxConnections = saved;
}

} // namespace

// A client's connection about to open counts against the budget as a
// transfer that may begin: the transfers under way get smaller shares and
// no fork takes its room, and its request waits while forks beyond the
// budget are still to leave. Ended, the room is the others' again.
TEST(OriginLimitsTest, ClientsConnectionCountsAgainstTheBudgetUntilItEnds) {
    const int saved = OriginLimits::maxConnections.load();
    OriginLimits::maxConnections = 4;
    const std::string origin = OriginLimits::makeKey(false, "announced.test", 80);
    uint64_t ticket = OriginLimits::joinTransfer(origin, 0);
    OriginLimits::joinWorker(origin); // the transfer's first worker
    ASSERT_EQ(3, OriginLimits::reserveWorkers(origin, 7, 0));
    ASSERT_EQ(4, OriginLimits::getShare(origin, ticket));

    std::atomic<bool> announced{false};
    std::thread client([&] {
        OriginLimits::announceConnection(origin);
        announced = true;
    });
    // Counted before it waits: the transfer's share halves.
    for (int look = 0; look < 100000 && OriginLimits::getShare(origin, ticket) != 2; ++look)
        std::this_thread::yield();
    EXPECT_EQ(2, OriginLimits::getShare(origin, ticket));
    // Two forks leave, as the transfer's tuning has them do.
    OriginLimits::leaveWorker(origin, true, 0);
    OriginLimits::leaveWorker(origin, true, 0);
    client.join();
    EXPECT_TRUE(announced);
    // Two workers and the announced connection: one room left.
    EXPECT_EQ(1, OriginLimits::reserveWorkers(origin, 3, 0));
    OriginLimits::leaveWorker(origin, true, 0);

    OriginLimits::endAnnouncement(origin);
    EXPECT_EQ(4, OriginLimits::getShare(origin, ticket));
    EXPECT_EQ(2, OriginLimits::reserveWorkers(origin, 3, 0));
    for (int i = 0; i < 4; ++i)
        OriginLimits::leaveWorker(origin, true, 0);
    OriginLimits::leaveTransfer(origin, ticket, 0);
    for (const OriginView& view : OriginLimits::listOrigins(0))
        EXPECT_NE(origin, view.origin);
    OriginLimits::maxConnections = saved;
}
