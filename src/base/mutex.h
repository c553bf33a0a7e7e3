// Mutex and MutexGuard: the lock of an active object, an ordinary POSIX
// mutex, and a guard that holds it for one scope. Both carry clang's
// capability attributes (threadsafety.h), so that a field GUARDED_BY a Mutex
// is touched only where the compiler can see the lock held.
#ifndef SHOAL_MUTEX_H
#define SHOAL_MUTEX_H

#include <pthread.h>

#include "base/threadsafety.h"

class CAPABILITY("mutex") Mutex {
public:
    Mutex() { pthread_mutex_init(&mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&mutex); }

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&mutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
};

class SCOPED_CAPABILITY MutexGuard {
public:
    explicit MutexGuard(Mutex& __mutex) ACQUIRE(__mutex) : mutex(__mutex) { mutex.lock(); }
    ~MutexGuard() RELEASE() { mutex.unlock(); }

    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex;
};

// A guard without a name would give the lock back at the end of its own
// statement: "MutexGuard(m);" does not compile.
#define MutexGuard(x) static_assert(false, "a MutexGuard needs a name")

#endif
