// HttpShrimp: a range worker of an accelerated transfer. It fetches blocks of
// the body over an origin connection of its own: the first worker reads the
// first block from the connection on which the client's answer arrived;
// for any other block a worker sends the client's request again with
// "Range: bytes=N-" (or "bytes=N-E" when the transfer ends at E before the
// body does), and it reads only as far as its block reaches. When the block
// is full it goes on reading the same open stream into the next block if
// nothing of that block has arrived yet (the take-over), or else looks for a
// free block, cutting a new one when none is left. A worker whose stream
// brings its block nothing, or too little, for a while gives the block up,
// so that the rest of it is fetched over a new connection.
//
// The worker that completes the first block measures its speed, sets the
// block size from it and starts the further workers. Workers end when nothing
// is left to fetch, when the origin refuses their range answers, or when the
// connection thread kills them at the end of the transfer.
//
// A worker and its blocks:
// 1. A worker chooses its block only under the transfer's chainLock (the
//    connection's lock): it goes on with its open stream into the block that
//    begins where the stream stands (continueStream, takeOver), or takes a
//    free block (findFreeBlock), or cuts a new one (cutBlock). holdBlock then
//    makes the block its own: the block's worker is set, and, under the
//    worker's own lock, contentBuffer.
// 2. While contentBuffer is the block, the worker alone writes the block's
//    bytes and writePos, and only under its own lock. It reads contentBuffer
//    under that same lock before every write, so a write never follows the
//    loss of the block.
// 3. The block stops being the worker's when the block is full or its stream
//    fails (releaseBlock, under its own lock), or when another worker takes
//    it over: that worker, holding chainLock and then this worker's own lock,
//    clears contentBuffer and shuts this worker's stream down. From then on
//    the block is not this worker's to touch at all: it may be filled, sent
//    and freed by others. What the worker still needs of it (where to go on,
//    where it ends) it keeps in fields of its own.
// 4. The connection thread frees a block only under chainLock, and only once
//    it is sent whole and has no worker; the worker that fills it last
//    releases it and looks for its successor in one hold of chainLock, so
//    the block cannot be freed in between.
#ifndef SHOAL_HTTPSHRIMP_H
#define SHOAL_HTTPSHRIMP_H

#include <atomic>
#include <cstdint>

#include "accel/acceleratedtransfer.h"
#include "base/cppthread.h"
#include "http/httprequest.h"

class HttpResponse;
class HttpSocket;
struct ContentBuffer;

class HttpShrimp : public CppThread {
public:
    // A block whose attempts have brought nothing this many times is not
    // tried again on a new connection.
    static constexpr int maxAttempts = 5;
    // The pause after a failed attempt.
    static constexpr int retryPauseMs = 100;
    // At most this many workers are started besides the first.
    static constexpr int maxForks = 7;
    // At most this many of those run in the whole process at once, so that
    // many transfers together neither run out of threads and descriptors
    // nor crowd one link with connections: a transfer that finds none left
    // goes on with the workers it has. Tests lower it.
    static std::atomic<int> maxForkedShrimps;
    // A worker gives its block up when its stream brings nothing for this
    // long, or brings it at under 1/slowShare of the transfer's mean speed
    // per worker. Tests shorten it.
    static std::atomic<int> progressWindowMs;
    static constexpr uint32_t slowShare = 8;

    // A worker for __transfer; with __buffer, the worker that fills that
    // block first (it becomes the block's worker). __stream, when given, is
    // an origin connection on which the whole body is arriving from its
    // first byte, its head already read; the worker owns it and reads
    // __buffer from it. Does not start the thread.
    HttpShrimp(AcceleratedTransfer* __transfer, ContentBuffer* __buffer,
               HttpSocket* __stream = nullptr);
    ~HttpShrimp() override;

    void process() override;
    // Tells the worker to end and cuts its origin connection, so that a
    // blocked receive returns. The connection thread calls it holding the
    // transfer's chainLock.
    void kill() EXCLUDES(criticalMutex);
    int getShrimpId() const { return shrimpId; }
    // True once the worker has been killed or has left its loop. Any thread.
    bool isDead() const { return dead.load(); }

    // How many workers the completer of the first block starts: one for each
    // further block of __blockSize that the __rest of the body needs, at most
    // maxForks.
    static int countForks(uint32_t __blockSize, uint64_t __rest);

private:
    enum class Attempt { established, failed, refused };

    // A pass without a block: goes on with the open stream, or takes a free
    // block, or cuts a new one, waiting while the blocks not yet sent to the
    // client fill the memory bound. Null when nothing is left for this worker
    // to fetch.
    ContentBuffer* takeBlock() EXCLUDES(transfer->chainLock);
    // Takes over the block that begins where the open stream stands, if
    // nothing of it has arrived yet, or cuts it when the stream stands where
    // the next block is to be cut: the stream fills it without a new
    // request. The block, or null.
    ContentBuffer* continueStream() REQUIRES(transfer->chainLock);
    // Makes __buffer this worker's block, displacing its worker, if nothing
    // of it has arrived.
    bool takeOver(ContentBuffer* __buffer) REQUIRES(transfer->chainLock);
    // A free block this worker may fill, or null.
    ContentBuffer* findFreeBlock() const REQUIRES(transfer->chainLock);
    // Cuts a new block at the cut position. Null when there is none to cut
    // now: __wait tells whether there may be one later (the memory bound is
    // reached) or never (nothing is left).
    ContentBuffer* cutBlock(bool& __wait) REQUIRES(transfer->chainLock);
    // Makes __buffer this worker's block.
    void holdBlock(ContentBuffer* __buffer) REQUIRES(transfer->chainLock) EXCLUDES(criticalMutex);
    // Lets __buffer go, if this worker still holds it; __failed counts an
    // attempt that brought nothing. With or without chainLock.
    void releaseBlock(ContentBuffer* __buffer, bool __failed) EXCLUDES(criticalMutex);

    // Opens a new origin connection for the block __buffer, asking for the
    // body from the block's first missing byte on, and reads and checks the
    // answer.
    Attempt establishConnection(ContentBuffer* __buffer) EXCLUDES(criticalMutex);
    // True when the answer just read carries the body of the transfer's
    // resource from __start on, far enough to fill the block held.
    bool isAcceptable(uint64_t __start) const;
    // A pass with a block: one receive into it. The block to go on with: the
    // same one, its successor after a take-over, or null.
    ContentBuffer* receiveBlock(ContentBuffer* __buffer)
        EXCLUDES(transfer->chainLock, criticalMutex);
    // Waits until the memory bounds leave room for bytes of the block held
    // (AcceleratedTransfer::reserveRoom), and reserves it. The bytes
    // reserved; 0 when the worker was killed or its block taken over.
    uint32_t waitForRoom();
    // Waits until the stream has bytes, or has ended or failed, judging the
    // stream's progress at the end of every window. False when the block is
    // to be given up: the stream brought nothing for a whole window, or too
    // little (isKeepingPace), or was shut down.
    bool waitForBytes();
    // True when the __bytes brought in the last __elapsed milliseconds keep
    // pace with the other workers.
    bool isKeepingPace(uint64_t __bytes, uint32_t __elapsed) const;
    // Starts a new window of progress, now.
    void restartWindow();
    // The block is full: releases it, starts the further workers after the
    // first block, and takes the next block over when the open stream can
    // fill it. The block to go on with, or null.
    ContentBuffer* finishBlock(ContentBuffer* __buffer) EXCLUDES(transfer->chainLock);
    // Creates, registers and starts one more worker; a worker whose thread
    // cannot be made is deleted at once and not registered. False when none
    // was started: maxForkedShrimps run already, or out of threads.
    bool fork() REQUIRES(transfer->chainLock);

    // True when the open stream is positioned at __position and reaches at
    // least to __end, so that it can fill a block without a new request.
    bool isStreamAt(uint64_t __position, uint64_t __end) const;
    // Bytes per second on the current origin connection since it was made.
    uint32_t calculateSpeed() const;
    // The origin socket, as this thread sees it: only this thread replaces
    // it, so it reads the pointer without the lock.
    HttpSocket* ownSocket() const NO_THREAD_SAFETY_ANALYSIS { return remoteSocket; }

    const int shrimpId;
    AcceleratedTransfer* const transfer; // not owned: the transfer this worker serves
    // The transfer's request, copied when the worker is made; this worker's
    // own Range field goes into the copy. This thread only.
    HttpRequest request;
    HttpResponse* response; // owned: the answer of the current origin connection
    // Owned. Replaced by this thread under criticalMutex; other threads shut
    // it down under criticalMutex (kill, a take-over).
    HttpSocket* remoteSocket GUARDED_BY(criticalMutex) = nullptr;
    // Not owned: the block this worker holds, or null. Cleared by a worker
    // that takes the block over.
    ContentBuffer* contentBuffer GUARDED_BY(criticalMutex);
    std::atomic<bool> dead{false}; // set by kill() (connection thread) or by this thread
    // Forked workers not yet deleted, and whether this is one: set by the
    // forking worker before the thread starts.
    static std::atomic<int> forkedShrimps;
    bool forked = false;

    // This thread only: the measure of the current origin connection and the
    // body positions of its next byte and of its end.
    uint32_t startTime = 0;
    uint64_t transferedBytes = 0;
    uint64_t streamPosition = 0;
    uint64_t streamEnd = 0;
    bool streamOpen = false;
    // This thread only: where the block held begins, where it is to be
    // filled next, and its end. Kept here because the block itself may be
    // taken over, filled, sent and freed by others as soon as this worker no
    // longer holds it.
    uint64_t blockBegin = 0;
    uint64_t blockPosition = 0;
    uint64_t blockEnd = 0;
    bool blockReceived = false; // the stream has brought bytes into the block held
    // This thread only: when the current window of progress began, and the
    // bytes the stream has brought the block held since.
    uint32_t windowStart = 0;
    uint64_t windowBytes = 0;
};

#endif
