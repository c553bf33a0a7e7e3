// TransferWorker: what an accelerated transfer asks of each of its range
// workers (HttpShrimp is the one kind). The transfer owns its workers, starts
// the first one, lets a worker fork others, makes them hold and yield blocks
// under its lock, and kills, joins and deletes them at the end.
#ifndef SHOAL_TRANSFERWORKER_H
#define SHOAL_TRANSFERWORKER_H

#include <atomic>
#include <cstdint>

#include "base/cppthread.h"
#include "base/mutex.h"

struct ContentBuffer;

class TransferWorker : public CppThread {
public:
    // Makes __block this worker's block. The transfer, choosing it under its
    // lock, __transferLock, on the worker's own thread (or before that thread
    // starts, for the first block).
    virtual void holdBlock(ContentBuffer* __block, Mutex& __transferLock)
        REQUIRES(__transferLock) = 0;
    // Gives __block, which this worker holds or held, up to another worker
    // whose stream reached it, if nothing of it has arrived: this worker's
    // stream is shut down. False when bytes have arrived. The transfer,
    // choosing the block for the other worker under its lock, __transferLock.
    virtual bool yieldBlock(ContentBuffer* __block, Mutex& __transferLock)
        REQUIRES(__transferLock) = 0;
    // Makes __block, which this worker may still hold, end at __end, or at
    // its fill position when __end is 0 (__end then holds it), so that
    // another block takes the rest. False, with nothing changed, when the
    // worker no longer holds the block, has filled it, or has received past
    // __end.
    // A block that is then full, the worker lets go at once: its stream goes
    // on where the block now ends (the take-over of the next block), or with
    // __stopStream is shut down. Else the worker fills the block up to its
    // new end. The transfer, splitting the block under its lock,
    // __transferLock.
    virtual bool shortenBlock(ContentBuffer* __block, uint64_t& __end, bool __stopStream,
                              Mutex& __transferLock) REQUIRES(__transferLock) = 0;
    // Closes the worker's open stream, so that the origin stops sending on
    // it and counts it no more: it reaches no block, and never will. The worker's own thread,
    // choosing a block under the transfer's lock, __transferLock.
    virtual void dropStream(Mutex& __transferLock) REQUIRES(__transferLock) = 0;
    // Lets __block go, if this worker still holds it; __failed counts an
    // attempt that brought nothing. This worker's thread, with or without
    // the transfer's lock.
    virtual void releaseBlock(ContentBuffer* __block, bool __failed) = 0;
    // A new worker of the same kind for the same transfer, without a block
    // and not started; null when none may be made now.
    virtual TransferWorker* makeFork() = 0;
    // Tells the worker to end, cuts its origin connection, so that a
    // blocked receive returns, and wakes it wherever it waits. The
    // connection thread, at the end of the transfer.
    virtual void kill() = 0;

    // True once the worker has been killed or has left its loop. Any thread.
    bool isDead() const { return dead.load(); }

    // How the worker fares on the block it holds, for the transfer's choice
    // of a block to ask for twice: when its stream last brought the block a
    // byte (or began on it, or got room after waiting for it), when the
    // measure of its pace began and the bytes brought since, and whether it
    // is held back now: waiting for room, for the client's room to ask in,
    // or for a busy origin's pause. Any thread; read one by one, a stale mix only
    // moves that choice a little.
    struct Progress {
        uint32_t lastArrival;
        uint32_t since;
        uint64_t bytes;
        bool heldBack;
    };
    Progress getProgress() const {
        return Progress{lastArrival.load(), paceStart.load(), paceBytes.load(), heldBack.load()};
    }

protected:
    // The worker's own thread (or the transfer, before it starts): a new
    // measure from __now, or __bytes more brought at __now.
    void restartProgress(uint32_t __now) {
        paceBytes.store(0);
        paceStart.store(__now);
        lastArrival.store(__now);
    }
    void addProgress(uint32_t __now, uint64_t __bytes) {
        paceBytes.fetch_add(__bytes);
        lastArrival.store(__now);
    }

    std::atomic<bool> dead{false};     // set by kill() (connection thread) or by the worker
    std::atomic<bool> heldBack{false}; // the worker's own thread

private:
    std::atomic<uint32_t> lastArrival{0};
    std::atomic<uint32_t> paceStart{0};
    std::atomic<uint64_t> paceBytes{0};
};

#endif
