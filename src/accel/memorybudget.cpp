#include "accel/memorybudget.h"

#include <algorithm>

std::atomic<uint32_t> MemoryBudget::maxBufferedBytes{defaultMaxBufferedBytes};
std::atomic<uint64_t> MemoryBudget::maxTotalBufferedBytes{defaultMaxTotalBufferedBytes};
std::atomic<uint64_t> MemoryBudget::totalHeldBytes{0};
std::atomic<uint64_t> MemoryBudget::peakTotalHeldBytes{0};
std::atomic<uint32_t> MemoryBudget::transfersUnderWay{0};
Mutex MemoryBudget::waitersLock;
std::map<Signal*, int> MemoryBudget::waiters;
std::atomic<int> MemoryBudget::waiterCount{0};

MemoryBudget::Room MemoryBudget::getRoom(const Client& __client, uint64_t __blockBegin,
                                         uint64_t __position, uint32_t __wanted) {
    // The chain is contiguous and sent in order: the block being sent is the
    // one whose start the client has reached. Bytes are received only up to
    // a position ahead of the client, so a transfer holds no more than that.
    if (__blockBegin <= __client.sent && __position - __client.sent < sendingLead)
        return Room{static_cast<uint32_t>(
                        std::min<uint64_t>(__wanted, __client.sent + sendingLead - __position)),
                    false};
    uint64_t end = __client.sent + std::min<uint64_t>(__client.window, __client.aheadLimit);
    if (__position >= end)
        return Room{0, true};
    return Room{static_cast<uint32_t>(std::min<uint64_t>(__wanted, end - __position)), true};
}

bool MemoryBudget::reserve(Room& __room) {
    uint64_t limit = __room.fromBudget ? maxTotalBufferedBytes.load() : UINT64_MAX;
    uint64_t held = totalHeldBytes.load();
    uint64_t room;
    do {
        if (held >= limit)
            return false;
        room = std::min<uint64_t>(__room.bytes, limit - held);
    } while (!totalHeldBytes.compare_exchange_weak(held, held + room));
    __room.bytes = static_cast<uint32_t>(room);
    uint64_t now = held + room;
    uint64_t peak = peakTotalHeldBytes.load();
    while (now > peak && !peakTotalHeldBytes.compare_exchange_weak(peak, now)) {
    }
    return true;
}

void MemoryBudget::release(uint64_t __bytes) {
    // Both sides use sequentially consistent order: either a worker that
    // registers finds these bytes given back (hasRoom), or this call finds
    // it registered.
    totalHeldBytes.fetch_sub(__bytes);
    if (waiterCount.load() == 0)
        return;
    MutexGuard guard(waitersLock);
    for (auto& waiting : waiters)
        waiting.first->notify();
}

MemoryBudget::Waiter::Waiter(Signal& __signal) : signal(__signal) {
    MutexGuard guard(waitersLock);
    ++waiters[&signal];
    waiterCount.fetch_add(1);
}

MemoryBudget::Waiter::~Waiter() {
    MutexGuard guard(waitersLock);
    if (--waiters[&signal] == 0)
        waiters.erase(&signal);
    waiterCount.fetch_sub(1);
}

uint32_t MemoryBudget::getWindow() {
    uint64_t share = maxTotalBufferedBytes.load() / std::max(transfersUnderWay.load(), 1u);
    return static_cast<uint32_t>(std::min<uint64_t>(maxBufferedBytes.load(), share));
}
