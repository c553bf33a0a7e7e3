// What busy origins ask of the process, driven with a clock of the test's
// own: the pause a Retry-After sets, and the cap of workers that falls to the
// streams an origin served when it said it was busy, holds ten minutes, and
// belongs to that origin alone. The table is process-wide: every test names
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

// Delta seconds, or the seconds to an HTTP-date, up to thirty, and never
// none; anything else is the short pause. The clock stands at
// "Wed, 21 Oct 2026 07:28:00 GMT".
TEST(OriginLimitsTest, PausesAsRetryAfterAsks) {
    const int64_t now = 1792567680;
    const struct {
        const char* retryAfter;
        uint32_t pauseMs;
    } cases[] = {
        {"", OriginLimits::busyPauseMs},
        {"0", OriginLimits::shortestPauseMs},
        {"1", 1000},
        {" 7\t", 7000},
        {"30", 30000},
        {"31", OriginLimits::longestPauseMs},
        {"120", OriginLimits::longestPauseMs},
        {"99999999999999999999999999", OriginLimits::longestPauseMs},
        {"Wed, 21 Oct 2026 07:28:00 GMT", OriginLimits::shortestPauseMs}, // now
        {"Wed, 21 Oct 2026 07:28:07 GMT", 7000},
        {" Wed, 21 Oct 2026 07:28:30 GMT ", 30000},
        {"Wed, 21 Oct 2026 08:28:00 GMT", OriginLimits::longestPauseMs},
        {"Tue, 20 Oct 2026 07:28:05 GMT", OriginLimits::shortestPauseMs}, // past
        {"Thu, 01 Jan 2099 00:00:00 GMT", OriginLimits::longestPauseMs},
        // Not the fixed form: the obsolete ones, a wrong month, other zones.
        {"Wednesday, 21-Oct-26 07:28:07 GMT", OriginLimits::busyPauseMs},
        {"Wed Oct 21 07:28:07 2026", OriginLimits::busyPauseMs},
        {"Wed, 21 Okt 2026 07:28:07 GMT", OriginLimits::busyPauseMs},
        {"Wed, 21 Oct 2026 07:28:07 UTC", OriginLimits::busyPauseMs},
        {"Wed, 21 Oct 2026 7:28:07 GMT", OriginLimits::busyPauseMs},
        {"-1", OriginLimits::busyPauseMs},
        {"1.5", OriginLimits::busyPauseMs},
        {"5 s", OriginLimits::busyPauseMs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OriginLimits::getPauseMs(c.retryAfter, now), c.pauseMs)
            << '"' << c.retryAfter << '"';
}

// Each busy answer: the cap falls to the connections served (at least one),
// never rises while it holds, and holds ten minutes from the last busy
// answer; the pause runs from each answer, and a longer one set before
// stays. Each new low is printed. The clock starts just before the tick
// count wraps.
TEST(OriginLimitsTest, LowersTheCapForTenMinutesAndPausesNewRanges) {
    const std::string origin = OriginLimits::makeKey(false, "steps.test", 80);
    const std::string other = OriginLimits::makeKey(true, "steps.test", 443);
    const uint32_t t0 = UINT32_MAX - 1000;
    const uint32_t tenMinutes = OriginLimits::capMs;
    EXPECT_EQ(OriginLimits::getCap(origin, t0), 0);
    EXPECT_EQ(OriginLimits::getWaitMs(origin, t0), 0u);
    const struct {
        const char* name;
        uint32_t at;     // since t0
        int served;      // connections open to the origin
        int unseen;      // closed, and maybe not seen closing yet
        uint32_t pause;  // what it asked for
        int cap;         // the cap then
        bool lowered;    // a new low
        uint32_t waitMs; // the wait right after
    } steps[] = {
        {"first busy answer", 0, 3, 0, 1000, 3, true, 1000},
        {"more served: the cap stays", 500, 4, 1, 1000, 3, false, 1000},
        {"one that may not have closed yet", 550, 2, 1, 1000, 3, false, 1000},
        {"a long pause", 600, 3, 0, 30000, 3, false, 30000},
        {"a short pause within the long one", 700, 3, 0, 1000, 3, false, 29900},
        {"longer than thirty seconds", 40000, 3, 0, 60000, 3, false, OriginLimits::longestPauseMs},
        {"none served: one worker", 100000, 0, 0, 0, 1, true, 0},
    };
    testing::internal::CaptureStdout();
    int served = 0;
    for (const auto& s : steps) {
        for (; served < s.served; ++served)
            OriginLimits::noteServed(origin, true);
        for (; served > s.served; --served)
            OriginLimits::noteServed(origin, false);
        OriginLimits::Busy busy =
            OriginLimits::noteBusy(origin, "steps.test:80", s.unseen, s.pause, t0 + s.at);
        EXPECT_EQ(busy.cap, s.cap) << s.name;
        EXPECT_EQ(busy.lowered, s.lowered) << s.name;
        EXPECT_EQ(OriginLimits::getCap(origin, t0 + s.at), s.cap) << s.name;
        EXPECT_EQ(OriginLimits::getWaitMs(origin, t0 + s.at), s.waitMs) << s.name;
    }
    // The same host over TLS is another origin.
    EXPECT_EQ(OriginLimits::getCap(other, t0), 0);
    EXPECT_EQ(OriginLimits::getWaitMs(other, t0), 0u);

    // Ten minutes after the last busy answer the origin has no cap, and a
    // new busy answer starts afresh.
    const uint32_t last = t0 + 100000;
    EXPECT_EQ(OriginLimits::getCap(origin, last + tenMinutes - 1), 1);
    EXPECT_EQ(OriginLimits::getCap(origin, last + tenMinutes), 0);
    for (; served < 4; ++served)
        OriginLimits::noteServed(origin, true);
    OriginLimits::Busy again =
        OriginLimits::noteBusy(origin, "steps.test:80", 0, 0, last + tenMinutes);
    EXPECT_EQ(again.cap, 4);
    EXPECT_TRUE(again.lowered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "origin steps.test:80 busy: 3 workers for 10 minutes\n"
              "origin steps.test:80 busy: 1 worker for 10 minutes\n"
              "origin steps.test:80 busy: 4 workers for 10 minutes\n");
    for (; served > 0; --served)
        OriginLimits::noteServed(origin, false);
}

// The cap counts the workers of every transfer from the origin together:
// forks only fill it, and of the workers beyond it exactly the excess are
// counted out, however many ask. Without a cap nothing is bounded.
TEST(OriginLimitsTest, HoldsTheWorkersOfAnOriginToItsCap) {
    const std::string origin = OriginLimits::makeKey(false, "crowded.test", 80);
    const uint32_t now = 5000;
    for (int i = 0; i < 5; ++i)
        OriginLimits::joinWorker(origin);
    EXPECT_EQ(OriginLimits::limitForks(origin, 7, now), 7);
    EXPECT_FALSE(OriginLimits::leaveBeyondCap(origin, now));

    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        OriginLimits::noteServed(origin, true);
    EXPECT_EQ(OriginLimits::noteBusy(origin, "crowded.test:80", 0, 1000, now).cap, 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(OriginLimits::limitForks(origin, 7, now), 0);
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
    EXPECT_EQ(OriginLimits::limitForks(origin, 7, now), 1);

    // Once the cap has run out, forks are not bounded, and the entry goes
    // with the last worker and connection.
    const uint32_t later = now + OriginLimits::capMs;
    EXPECT_EQ(OriginLimits::limitForks(origin, 7, later), 7);
    EXPECT_FALSE(OriginLimits::leaveBeyondCap(origin, later));
    for (int i = 0; i < 2; ++i)
        OriginLimits::noteServed(origin, false);
    OriginLimits::leaveWorker(origin, true, later);
    for (int i = 0; i < 3; ++i)
        OriginLimits::leaveWorker(origin, false, later);
    EXPECT_EQ(OriginLimits::getCap(origin, now), 0) << "the entry outlived its workers";
}

} // namespace
