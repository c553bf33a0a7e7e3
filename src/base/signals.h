// Signal: wakes the threads that wait for something to change, without a
// poll. A thread that waits reads the count first, looks at what it waits
// for, and waits only while the count is still the one it read; whoever
// changes that thing calls notify() afterwards. A change between the look
// and the wait is never missed, and notify() takes no lock while nobody
// waits, so that it costs little on a path that runs for every piece of a
// body.
#ifndef SHOAL_SIGNALS_H
#define SHOAL_SIGNALS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // The count of notices so far: read it before looking.
    uint32_t getCount() const { return count.load(); }
    // Tells every waiting thread that something changed. Any thread.
    void notify();
    // Waits until a notice after __seen comes, or for __milliseconds
    // (negative: no limit). False when the time ran out.
    bool wait(uint32_t __seen, int __milliseconds);

private:
    std::atomic<uint32_t> count{0};
    // Threads in wait(): notify() takes the lock only when there are some.
    std::atomic<int> waiters{0};
    std::mutex mutex; // guards nothing but the wait itself
    std::condition_variable changed;
};

#endif
