/*
 * Runs a CppThread's process() on a POSIX thread and joins it, with started set by the new thread
 * around process() and joinable kept by the owner; also reads the steady clock as a wrapping
 * millisecond tick and sleeps.
 */
#include "base/cppthread.h"

#include <unistd.h>

#include <chrono>

bool CppThread::startThread() {
    if (started.load())
        return false;
    joinThread(); // a thread that has ended but was never joined
    if (pthread_create(&threadHandle, nullptr, beginThread, this) != 0)
        return false;
    joinable = true;
    return true;
}

void CppThread::joinThread() {
    if (!joinable)
        return;
    pthread_join(threadHandle, nullptr);
    joinable = false;
}

void* CppThread::beginThread(void* __ptr) {
    CppThread* self = static_cast<CppThread*>(__ptr);
    self->started.store(true);
    self->process();
    self->started.store(false);
    return nullptr;
}

uint32_t getTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits of the milliseconds, so a reading wraps about every 49.7
    // days; unsigned differences of two readings stay right across the wrap.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void sleepMilliseconds(int __milliseconds) {
    usleep(static_cast<useconds_t>(__milliseconds) * 1000);
}
