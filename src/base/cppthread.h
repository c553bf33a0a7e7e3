// CppThread: the base of every active object. A subclass overrides process();
// its owner runs it on a thread of its own with startThread() and waits for it
// with joinThread(). Each object also carries one mutex, criticalMutex,
// through which other threads share the object's state: a subclass marks the
// fields it guards GUARDED_BY(criticalMutex) and holds it with a MutexGuard.
#ifndef SHOAL_CPPTHREAD_H
#define SHOAL_CPPTHREAD_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/mutex.h"

class CppThread {
public:
    CppThread() = default;
    virtual ~CppThread() = default;

    CppThread(const CppThread&) = delete;
    CppThread& operator=(const CppThread&) = delete;

    // The body of the thread; the base version does nothing.
    virtual void process() {}

    // Runs process() on a new thread. False, and nothing created, while
    // process() is already running, or when the thread cannot be created (the
    // system is out of threads or memory): the caller then goes on without
    // it. Owner's thread only.
    bool startThread();

    // Waits until the thread has ended. Does nothing when no thread was started
    // or it has been joined already. Owner's thread only.
    void joinThread();

protected:
    // The object's lock. What it guards is said at the subclass's fields.
    Mutex criticalMutex;

private:
    static void* beginThread(void* __ptr);

    pthread_t threadHandle{};         // owner's thread
    bool joinable = false;            // owner's thread: started and not yet joined
    std::atomic<bool> started{false}; // written by the new thread while process() runs
};

// A millisecond tick count that wraps at 32 bits: take elapsed times as
// unsigned differences of two readings.
uint32_t getTickCount();
void sleepMilliseconds(int __milliseconds);

#endif
