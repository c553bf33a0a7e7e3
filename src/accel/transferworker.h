// TransferWorker: what an accelerated transfer asks of each of its range
// workers (HttpShrimp is the one kind). The transfer owns its workers, starts
// the first one, lets a worker fork others, makes them hold and yield blocks
// under its lock, and kills, joins and deletes them at the end.
#ifndef SHOAL_TRANSFERWORKER_H
#define SHOAL_TRANSFERWORKER_H

#include <atomic>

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
    // Lets __block go, if this worker still holds it; __failed counts an
    // attempt that brought nothing. This worker's thread, with or without
    // the transfer's lock.
    virtual void releaseBlock(ContentBuffer* __block, bool __failed) = 0;
    // A new worker of the same kind for the same transfer, without a block
    // and not started; null when none may be made now.
    virtual TransferWorker* makeFork() = 0;
    // Tells the worker to end and cuts its origin connection, so that a
    // blocked receive returns. The connection thread, at the end of the
    // transfer; the transfer then wakes the workers that wait.
    virtual void kill() = 0;

    // True once the worker has been killed or has left its loop. Any thread.
    bool isDead() const { return dead.load(); }

protected:
    std::atomic<bool> dead{false}; // set by kill() (connection thread) or by the worker
};

#endif
