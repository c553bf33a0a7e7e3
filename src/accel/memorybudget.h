// MemoryBudget: how much of the body accelerated transfers may hold in
// memory, received and not yet sent to their clients. Each transfer holds at
// most its window; all of them together at most maxTotalBufferedBytes,
// beyond a small lead each. Every receive first reserves its room here
// (getRoom says how much the transfer's own positions allow, reserve takes
// it from the budget of all transfers), and gives back what it did not use;
// the connection thread gives back what it sends. Static: one budget for the
// process, counted with atomics, so any thread may call it.
#ifndef SHOAL_MEMORYBUDGET_H
#define SHOAL_MEMORYBUDGET_H

#include <atomic>
#include <cstdint>
#include <map>

#include "base/mutex.h"
#include "base/signals.h"

class MemoryBudget {
public:
    // The most one transfer may hold: no block is cut that would end further
    // than this past the first byte not yet sent to the client, and no byte
    // is received beyond it. Set at start-up (MaxBufferMiB); tests lower it.
    static constexpr uint32_t defaultMaxBufferedBytes = 64 * 1024 * 1024;
    static std::atomic<uint32_t> maxBufferedBytes;
    // The most every transfer of the process together may hold of received
    // bytes not yet sent, beyond sendingLead for each. Set at start-up
    // (MaxMemoryMiB); tests lower it.
    static constexpr uint64_t defaultMaxTotalBufferedBytes = 256 * 1024 * 1024;
    static std::atomic<uint64_t> maxTotalBufferedBytes;
    // A worker receives at most this much at once, so that what it reserves
    // before a receive stays small.
    static constexpr uint32_t receiveSlice = 256 * 1024;
    // The block being sent may always receive this far past the first byte
    // not yet sent, whatever the budget, so that every client keeps moving.
    static constexpr uint32_t sendingLead = 2 * receiveSlice;

    // Where a transfer's client stands, as its connection thread last set it.
    struct Client {
        uint64_t sent;       // body bytes sent: the first byte not yet sent
        uint64_t aheadLimit; // how far past sent any block may receive
        uint32_t window;     // the most the transfer may hold
    };
    // The room for up to __wanted bytes to be received at body position
    // __position into the block that begins at __blockBegin: the block being
    // sent up to sendingLead past the first byte not yet sent, free of the
    // budget; any block, the one being sent included, up to the ahead limit
    // or the window past that byte, whichever is nearer, within the budget.
    // 0 when none.
    struct Room {
        uint32_t bytes;
        bool fromBudget; // taken from the budget of all transfers
    };
    static Room getRoom(const Client& __client, uint64_t __blockBegin, uint64_t __position,
                        uint32_t __wanted);

    // Takes __room.bytes from the budget, or less when less is left (then
    // sets __room.bytes to what it took), or none of it when none is left:
    // false. Room that is not fromBudget is counted but never refused.
    static bool reserve(Room& __room);
    // Gives back __bytes: reserved and not received, or sent to the client.
    // Notifies the signals of the workers that the budget holds back.
    static void release(uint64_t __bytes);
    // True when the budget has room left.
    static bool hasRoom() { return totalHeldBytes.load() < maxTotalBufferedBytes.load(); }

    // A worker that the budget held back (reserve was false) waits on its
    // __signal while a Waiter registers it: every release notifies it, since
    // what the other transfers give back tells its own transfer nothing. It
    // looks at the budget again (hasRoom) once registered, before it waits:
    // a release either finds it registered or is seen there.
    class Waiter {
    public:
        explicit Waiter(Signal& __signal);
        ~Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        Signal& signal;
    };

    // A transfer begins or ends: the budget is shared among those under way.
    static void joinTransfer() { transfersUnderWay.fetch_add(1); }
    static void leaveTransfer() { transfersUnderWay.fetch_sub(1); }
    // The most one transfer may hold now: maxBufferedBytes, or its even share
    // of maxTotalBufferedBytes among the transfers under way, if less.
    static uint32_t getWindow();
    // No block is larger than an eighth of maxBufferedBytes, so that eight
    // workers fill blocks at once within the bound.
    static uint32_t getMaxBlockSize() { return maxBufferedBytes.load() / 8; }

    // The workers the budget holds back now (Waiter). Any thread.
    static int getWaiters() { return waiterCount.load(); }

    // Bytes received and not yet sent by all transfers together, and the
    // most they have been since the last reset.
    static uint64_t getTotalHeldBytes() { return totalHeldBytes.load(); }
    static uint64_t getPeakTotalHeldBytes() { return peakTotalHeldBytes.load(); }
    static void resetPeakTotalHeldBytes() { peakTotalHeldBytes.store(totalHeldBytes.load()); }

private:
    static std::atomic<uint64_t> totalHeldBytes;
    static std::atomic<uint64_t> peakTotalHeldBytes;
    static std::atomic<uint32_t> transfersUnderWay;
    // The signals of the workers held back, each with the count of its
    // workers that wait on it (Waiter): workers of one transfer share its
    // signal, which a release notifies once. The workers held back, which
    // release reads without the lock so that it takes none while nobody
    // waits. Any thread, under waitersLock.
    static Mutex waitersLock;
    static std::map<Signal*, int> waiters GUARDED_BY(waitersLock);
    static std::atomic<int> waiterCount;
};

#endif
