#include "base/signals.h"

#include <chrono>

void Signal::notify() {
    // Both sides use sequentially consistent order: either a waiter finds the
    // count moved, or this call finds the waiter and wakes it under the lock
    // the waiter holds until it sleeps.
    count.fetch_add(1);
    if (waiters.load() == 0)
        return;
    { std::lock_guard<std::mutex> guard(mutex); }
    changed.notify_all();
}

bool Signal::wait(uint32_t __seen, int __milliseconds) {
    std::unique_lock<std::mutex> waiting(mutex);
    waiters.fetch_add(1);
    auto moved = [&] { return count.load() != __seen; };
    bool woken;
    if (__milliseconds < 0) {
        changed.wait(waiting, moved);
        woken = true;
    } else {
        woken = changed.wait_for(waiting, std::chrono::milliseconds(__milliseconds), moved);
    }
    waiters.fetch_sub(1);
    return woken;
}
