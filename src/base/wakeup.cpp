#include "base/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

Wakeup::Wakeup() : handle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (handle >= 0)
        close(handle);
}

void Wakeup::raise() {
    uint64_t one = 1;
    // Fails only when the counter is full, which wakes the waiter all the same.
    if (write(handle, &one, sizeof one) < 0)
        return;
}

void Wakeup::clear() {
    uint64_t count;
    // Fails only when nothing was raised.
    if (read(handle, &count, sizeof count) < 0)
        return;
}
