// The workers' count of one transfer, driven on the test's own ticks with
// tables of rates by count: an origin that paces each connection keeps every
// worker from its first window, one that brings more than the client takes
// goes down to what the client takes, one that punishes many connections
// goes back to the count that gave the most, and a slow client teaches the
// origin nothing.
#include "accel/connectiontuner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

const uint64_t MiB = 1024 * 1024;

// An origin and client as the transfer sees them at each count of workers:
// the rate received, and whether the workers are held back by room.
struct Scene {
    const char* name;
    int fullCount;
    uint64_t hint;   // the first block's speed; 0 unknown
    int budget;      // the most workers the transfer gets
    bool slowClient; // the client is judged slower than the delivery
    std::function<uint64_t(int)> rate;
    std::function<bool(int)> heldBack;
    // What the tuner does: every target it sets, in order, and where it
    // settles.
    std::vector<int> targets;
    OriginState state;
    bool remembered;
    bool cutAtOnce = true; // its workers start together: no hint can be had
};

struct Drive {
    std::vector<int> targets;
    uint32_t settledAfter = 0; // ticks from begin()
};

// Drives __tuner through __scene: every pollMs the workers running follow
// the target (up to the budget) one pollMs late, as forks start and workers
// leave, and bytes arrive at the scene's rate. The clock starts just before
// the tick count wraps.
Drive drive(ConnectionTuner& __tuner, const Scene& __scene) {
    const uint32_t pollMs = 10;
    const uint32_t start = UINT32_MAX - 3000;
    Drive run;
    run.targets.push_back(__tuner.getTarget());
    __tuner.begin(start, __scene.hint, __scene.cutAtOnce);
    uint64_t received = 0;
    int running = std::min(__tuner.getTarget(), __scene.budget);
    for (uint32_t elapsed = 0; elapsed < 60000 && !__tuner.isSettled(); elapsed += pollMs) {
        uint32_t now = start + elapsed;
        received += __scene.rate(running) * pollMs / 1000;
        ConnectionTuner::Sample sample{received, running, __scene.heldBack(running),
                                       __scene.slowClient};
        if (__tuner.observe(now, sample) && __tuner.getTarget() != run.targets.back())
            run.targets.push_back(__tuner.getTarget());
        run.settledAfter = elapsed + pollMs;
        running = std::min(__tuner.getTarget(), __scene.budget);
    }
    return run;
}

std::string show(const std::vector<int>& __counts) {
    std::string text;
    for (int count : __counts)
        text += std::to_string(count) + " ";
    return text;
}

TEST(ConnectionTunerTest, SettlesWhereMoreConnectionsStopRaisingTheRate) {
    auto never = [](int) { return false; };
    auto always = [](int) { return true; };
    auto aboveOne = [](int c) { return c > 1; };
    // Each connection paced at 2 MiB/s: eight bring eight times one.
    auto paced = [](int c) { return 2 * MiB * c; };
    // One connection brings more than the client takes.
    auto fast = [](int) { return 100 * MiB; };
    auto fastButOneTooFew = [](int c) { return c == 1 ? 40 * MiB : 100 * MiB; };
    // One alone a quarter slower, still at fastRate: what one thread gets of
    // a busy machine beside eight.
    auto fastOneSlower = [](int c) { return c == 1 ? 75 * MiB : 100 * MiB; };
    // Four at 2 MiB/s each; beyond four, 64 KiB/s each.
    auto punishing = [](int c) { return c <= 4 ? 2 * MiB * c : 64 * 1024 * c; };
    // 4 MiB/s whatever the count.
    auto flat = [](int) { return 4 * MiB; };
    // Six bring no more than four, four more than two.
    auto flatFromFour = [](int c) {
        return c >= 4 ? 2 * MiB + 2 * MiB / 10 : 2 * MiB * c / 4 + MiB / 10;
    };
    // Three at 2 MiB/s each; beyond three, 64 KiB/s each, or 512 KiB/s
    // each (more bring more than one alone, and less than three).
    auto punishingBeyondThree = [](int c) { return c <= 3 ? 2 * MiB * c : 64 * 1024 * c; };
    auto mildBeyondThree = [](int c) { return c <= 3 ? 2 * MiB * c : 512 * 1024 * c; };
    // Every connection beyond the first slows all of them to 64 KiB/s.
    auto punishingBeyondOne = [](int c) { return c == 1 ? 2 * MiB : 64 * 1024 * c; };
    // Each connection brings less as more open, and all together still
    // bring more: 2.2 MiB/s times the root of the count (four bring a little
    // more than half of one alone each).
    auto crowded = [](int c) {
        return static_cast<uint64_t>(2.2 * MiB * std::sqrt(static_cast<double>(c)));
    };
    auto eightOnly = [](int c) { return c == 8; };
    auto slowClient = [](int) { return 100 * 1024; };
    // clang-format off
    const Scene scenes[] = {
        {"paced origin", 8, 2 * MiB, 16, false, paced, never, {8}, OriginState::helps, true},
        // Without a hint (a body cut at once) half the count is probed once,
        // brings less, and the count goes back up.
        {"paced origin, no hint", 8, 0, 16, false, paced, never, {8, 4, 8},
         OriginState::helps, true},
        // A first block too fast to time: nothing is probed.
        {"paced origin, first block too fast", 8, 0, 16, false, paced, never, {8},
         OriginState::helps, true, false},
        // Held at three by the budget: three bring more than one, the target
        // stays for the room to come.
        {"paced origin, budget of three", 8, 2 * MiB, 3, false, paced, never, {8},
         OriginState::helps, true},
        // Held back at fastRate or more: one alone is measured at once.
        {"fast origin", 8, 0, 16, false, fast, always, {8, 1}, OriginState::enough, true},
        // Two are held back, one alone brings less than the client takes:
        // back to two.
        {"fast origin, one too few", 8, 0, 16, false, fastButOneTooFew, aboveOne, {8, 1, 8},
         OriginState::enough, true},
        {"fast origin, one alone a quarter slower", 8, 0, 16, false, fastOneSlower, aboveOne,
         {8, 1}, OriginState::enough, true},
        {"fast origin, one alone a quarter slower, client keeps up", 8, 0, 16, false,
         fastOneSlower, never, {8, 1}, OriginState::flat, true, false},
        // Held back below fastRate: halving.
        {"origin faster than the client", 8, 0, 16, false, paced, always, {8, 4, 2, 1},
         OriginState::enough, true},
        // With the hint, a count whose connections each bring less than half
        // of one alone is punished: halving until each brings it again, then
        // the middle between the most that came back and the fewest punished.
        {"punishing origin", 8, 2 * MiB, 16, false, punishing, never, {8, 4, 6, 5, 4},
         OriginState::punishing, true},
        {"punishing beyond three", 8, 2 * MiB, 16, false, punishingBeyondThree, never,
         {8, 4, 2, 3}, OriginState::punishing, true},
        {"punishing beyond three, mildly", 8, 2 * MiB, 16, false, mildBeyondThree, never,
         {8, 4, 2, 3}, OriginState::punishing, true},
        {"punishing beyond one", 8, 2 * MiB, 16, false, punishingBeyondOne, never, {8, 4, 2, 1},
         OriginState::punishing, true},
        // Each brings less than half of one alone, but eight bring the most.
        {"crowded origin", 8, 2 * MiB, 16, false, crowded, never, {8, 4, 6, 5, 8},
         OriginState::helps, true},
        {"punishing origin, no hint", 8, 0, 16, false, punishing, never, {8, 4, 2, 4},
         OriginState::punishing, true},
        {"flat origin", 8, 4 * MiB, 16, false, flat, never, {8, 4, 2, 1}, OriginState::flat,
         true},
        {"flat from four", 8, 2 * MiB, 16, false, flatFromFour, never, {8, 4, 2, 4},
         OriginState::flat, true},
        // A slow client holds the workers back: the transfer goes down to
        // one, and the origin learns nothing from it.
        {"slow client", 8, 0, 16, true, slowClient, always, {8, 4, 2, 1}, OriginState::enough,
         false},
        // A client bound at fastRate or more: the origin is fast for anyone.
        {"fast client", 8, 0, 16, true, fast, always, {8, 1}, OriginState::enough, true},
        // A fast first block gives no hint, and eight bring fastRate or more
        // without being held back: one alone is measured against them, and
        // kept when it brings as much.
        {"fast origin, client keeps up", 8, 0, 16, false, fast, never, {8, 1},
         OriginState::flat, true, false},
        {"fast origin, one too few, client keeps up", 8, 0, 16, false, fastButOneTooFew, never,
         {8, 1, 8}, OriginState::helps, true, false},
        // Eight held back, four bring as much without being held back: fewer
        // still are tried.
        {"fast origin, held back at eight", 8, 0, 16, false, fast, eightOnly, {8, 1},
         OriginState::enough, true, false},
        // Eight held back below fastRate, four bring as much without being
        // held back: fewer still are tried.
        {"paced origin, held back at eight", 8, 0, 16, false, flat, eightOnly, {8, 4, 2, 1},
         OriginState::enough, true, false},
    };
    // clang-format on
    for (const Scene& scene : scenes) {
        ConnectionTuner tuner(scene.fullCount);
        Drive run = drive(tuner, scene);
        EXPECT_TRUE(tuner.isSettled()) << scene.name;
        EXPECT_EQ(show(run.targets), show(scene.targets)) << scene.name;
        EXPECT_EQ(tuner.getState(), scene.state) << scene.name << ": " << tuner.getWhy();
        EXPECT_EQ(tuner.shouldRemember(), scene.remembered) << scene.name;
        // Each count is measured in one window after it settles, and one
        // poll more while its workers start.
        uint32_t window = ConnectionTuner::settleMs + ConnectionTuner::measureMs;
        EXPECT_LE(run.settledAfter, static_cast<uint32_t>(scene.targets.size()) * (window + 30))
            << scene.name;
    }
}

// A body that comes at a gigabyte a second is gone before windows of the
// slow kind end: its windows end once they have seen enough bytes, and one
// worker alone is measured right after all of them, so the transfer is down
// to one worker within its first quarter second.
TEST(ConnectionTunerTest, FastTransferDecidesInShortWindows) {
    Scene scene{"fast origin",
                8,
                0,
                16,
                false,
                [](int) { return 1024 * MiB; },
                [](int) { return true; },
                {},
                OriginState::enough,
                true};
    ConnectionTuner tuner(8);
    Drive run = drive(tuner, scene);
    EXPECT_EQ(show(run.targets), "8 1 ");
    EXPECT_TRUE(tuner.shouldRemember());
    // Two counts, each a settle and a measure of minWindowMs, and a poll
    // more for each while its workers leave.
    EXPECT_LE(run.settledAfter, 2 * (2 * ConnectionTuner::minWindowMs + 20));
}

// What it settled on is told with the rate of each connection at that count.
TEST(ConnectionTunerTest, TellsTheRateOfEachConnectionAtTheCountSettled) {
    Scene scene{"punishing origin",
                8,
                2 * MiB,
                16,
                false,
                [](int c) { return c <= 4 ? 2 * MiB * c : 64 * 1024 * c; },
                [](int) { return false; },
                {},
                OriginState::punishing,
                true};
    ConnectionTuner tuner(8);
    drive(tuner, scene);
    EXPECT_EQ(tuner.getTarget(), 4);
    EXPECT_NEAR(static_cast<double>(tuner.getPerConnection()), 2.0 * MiB, 0.01 * MiB);
    EXPECT_NEAR(static_cast<double>(tuner.getRate(8)), 8 * 64 * 1024.0, 0.01 * MiB);
}

// A count remembered for the origin holds from the start: no window
// measures, and nothing is learnt again.
TEST(ConnectionTunerTest, RememberedCountHoldsFromTheStart) {
    ConnectionTuner tuner(8);
    tuner.startRemembered(3);
    EXPECT_TRUE(tuner.isSettled());
    EXPECT_EQ(tuner.getTarget(), 3);
    Scene scene{"remembered",
                8,
                2 * MiB,
                16,
                false,
                [](int) { return 100 * MiB; },
                [](int) { return true; },
                {3},
                OriginState::learning,
                false};
    Drive run = drive(tuner, scene);
    EXPECT_EQ(show(run.targets), "3 ");
    EXPECT_FALSE(tuner.shouldRemember());
}

// Workers that have not yet left, or forks not yet started, are not
// measured as the count: the window waits until the count holds still.
TEST(ConnectionTunerTest, MeasuresOnlyWhileTheCountHoldsStill) {
    ConnectionTuner tuner(8);
    const uint32_t start = 5000;
    tuner.begin(start, 0, false);
    uint64_t received = 0;
    uint32_t now = start;
    // Eight held back, below fastRate (halving); the count changes every
    // 300 ms, before a window ends.
    int counts[] = {8, 7, 8, 7, 8};
    for (int count : counts)
        for (int i = 0; i < 30; ++i, now += 10) {
            received += 500000;
            EXPECT_FALSE(tuner.observe(now, ConnectionTuner::Sample{received, count, true, false}))
                << "decided at " << now - start;
        }
    EXPECT_EQ(tuner.getTarget(), 8);
    // Holding still at eight: decided after one settle and one measure.
    bool decided = false;
    uint32_t from = now;
    while (!decided && now - from < 2000) {
        received += 500000;
        decided = tuner.observe(now, ConnectionTuner::Sample{received, 8, true, false});
        now += 10;
    }
    EXPECT_TRUE(decided);
    EXPECT_EQ(tuner.getTarget(), 4);
    EXPECT_LE(now - from, ConnectionTuner::settleMs + ConnectionTuner::measureMs + 20);
}

} // namespace
