// ManualClock: a Clock whose time moves only when the test moves it
// (advance), for the accelerated transfer's decisions by the time (stalls,
// the client's pace, progress windows, pauses), so that a test drives them
// without sleeping. A wait with a time-out ends when a notice comes or when
// the test has moved the time past its end; one without ends on a notice
// only, as on the real clock.
#ifndef SHOAL_MANUALCLOCK_H
#define SHOAL_MANUALCLOCK_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace test {

class ManualClock : public Clock {
public:
    uint32_t now() override;
    bool wait(Signal& __signal, uint32_t __seen, int __milliseconds) override;

    // Moves the time on by __milliseconds, and wakes every wait with a
    // time-out so that its thread looks at the clock.
    void advance(uint32_t __milliseconds);
    // Moves the time on as advance does, then waits until every wait with a
    // time-out that it woke has ended (its thread goes on to look at the
    // clock), for at most __realMs of the machine's time.
    void advanceAndSettle(uint32_t __milliseconds, int __realMs = 2000);
    // Waits until at least __count waits with a time-out of __milliseconds
    // are under way, for at most __realMs of the machine's time. False when
    // they never were.
    bool awaitWaits(int __milliseconds, int __count, int __realMs = 10000);

private:
    std::mutex mutex; // guards everything below
    std::condition_variable changed;
    uint32_t ticks = 1000000;
    // The waits with a time-out under way, by the order they began in: the
    // signal waited on and the time-out. How many such waits have begun.
    struct Wait {
        Signal* signal;
        int milliseconds;
    };
    std::map<uint64_t, Wait> waiting;
    uint64_t waitsBegun = 0;
};

// Makes the transfers started in its scope take __clock, and then those
// started after it the clock they took before.
class TransferClockScope {
public:
    explicit TransferClockScope(Clock& __clock);
    ~TransferClockScope();
    TransferClockScope(const TransferClockScope&) = delete;
    TransferClockScope& operator=(const TransferClockScope&) = delete;

private:
    Clock* const before;
};

} // namespace test

#endif
