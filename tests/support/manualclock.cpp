/*
 * Implements the manual clock around one mutex. Each wait with a time-out is put in the map before
 * it blocks, so advance can notify its signal, and the condition variable is notified when a wait
 * joins or leaves the map. advanceAndSettle and awaitWaits watch the map through that condition
 * variable. TransferClockScope gives AcceleratedTransfer this clock and puts the earlier clock
 * back when it is destroyed.
 */
#include "manualclock.h"

#include <chrono>

#include "accel/acceleratedtransfer.h"

namespace test {

uint32_t ManualClock::now() {
    std::lock_guard<std::mutex> guard(mutex);
    return ticks;
}

// A negative time-out is never entered in the map, so advance never wakes it; only a notice ends
// it.
bool ManualClock::wait(Signal& __signal, uint32_t __seen, int __milliseconds) {
    if (__milliseconds < 0)
        return __signal.wait(__seen, -1);
    uint32_t end;
    uint64_t id;
    {
        // Registered before the time is read: an advance either comes
        // before that reading, or finds this wait and notifies its signal.
        std::lock_guard<std::mutex> guard(mutex);
        end = ticks + static_cast<uint32_t>(__milliseconds);
        id = ++waitsBegun;
        waiting.emplace(id, Wait{&__signal, __milliseconds});
    }
    // Wakes awaitWaits, whose count of waits under way has just grown.
    changed.notify_all();
    bool woken;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The signed difference keeps this right when ticks wraps past 2^32: with end 5 and
            // ticks 3, ticks - end is 0xFFFFFFFE, which reads as -2, so the wait goes on.
            if (static_cast<int32_t>(ticks - end) >= 0) {
                woken = false;
                break;
            }
        }
        // The time is checked first, so a wait whose end has come reports false even when a notice
        // came too.
        if (__signal.getCount() != __seen) {
            woken = true;
            break;
        }
        // Sleeps until the signal's count leaves __seen; advance's notify brings the thread back
        // to check the time again.
        __signal.wait(__seen, -1);
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        waiting.erase(id);
    }
    changed.notify_all();
    return woken;
}

void ManualClock::advance(uint32_t __milliseconds) {
    std::lock_guard<std::mutex> guard(mutex);
    ticks += __milliseconds;
    for (auto& wait : waiting)
        wait.second.signal->notify();
}

void ManualClock::advanceAndSettle(uint32_t __milliseconds, int __realMs) {
    std::unique_lock<std::mutex> lock(mutex);
    // Every wait begun so far has an id of at most woken, and the map is ordered by id. So once
    // its first id is above woken, or the map is empty, all the waits this advance woke have left
    // it.
    uint64_t woken = waitsBegun;
    ticks += __milliseconds;
    for (auto& wait : waiting)
        wait.second.signal->notify();
    changed.wait_for(lock, std::chrono::milliseconds(__realMs),
                     [&] { return waiting.empty() || waiting.begin()->first > woken; });
}

bool ManualClock::awaitWaits(int __milliseconds, int __count, int __realMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(__realMs), [&] {
        int found = 0;
        for (auto& wait : waiting)
            found += wait.second.milliseconds == __milliseconds;
        return found >= __count;
    });
}

TransferClockScope::TransferClockScope(Clock& __clock)
    : before(AcceleratedTransfer::setClock(&__clock)) {}

TransferClockScope::~TransferClockScope() {
    AcceleratedTransfer::setClock(before);
}

} // namespace test
