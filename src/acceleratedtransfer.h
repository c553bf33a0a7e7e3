// AcceleratedTransfer: the record of one accelerated transfer, the state that
// the connection thread, which sends the body to the client, shares with the
// range workers (HttpShrimp), which fetch the body in blocks. The connection
// makes it at the start of the transfer and owns it until the transfer ends
// (HttpConnection::transferDataSpeeded); its workers are given a pointer to
// it and are joined before it goes.
//
// Locks: chainLock is the connection's own lock. It guards the block chain,
// the list of workers and the kept storage (GUARDED_BY below), and every
// choice of a block by a worker. A worker's own lock guards its origin socket
// and its hold on a block (httpshrimp.h). When both are taken, chainLock
// comes first. Fields read without a lock are atomics, and say who writes
// them; the const fields are set before the first worker starts.
#ifndef SHOAL_ACCELERATEDTRANSFER_H
#define SHOAL_ACCELERATEDTRANSFER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httprequest.h"
#include "mutex.h"

class HttpResponse;
class HttpShrimp;
struct ContentBuffer;

class AcceleratedTransfer {
public:
    // A body must be longer than minBlockSize to be accelerated, and its
    // first block has that size; later blocks are kept within
    // [minBlockSize, maxBlockSize].
    static constexpr uint32_t minBlockSize = 65536;
    static constexpr uint32_t maxBlockSize = 4 * 1024 * 1024;
    // No block is cut that would end further than this past the first byte
    // not yet sent to the client, so a slow client bounds the memory in use.
    static constexpr uint32_t maxBufferedBytes = 64 * 1024 * 1024;
    // The connection thread looks for new bytes of its block this often, and
    // at once when a worker tells it that bytes have arrived; a worker waits
    // this long before it looks again for room within maxBufferedBytes.
    static constexpr int pollMs = 10;
    // Storage of this many sent blocks is kept for the blocks cut next, so
    // that their pages need not be mapped and cleared again.
    static constexpr size_t maxSpareBlocks = 2;
    // A transfer whose current block brings no new byte for this long ends.
    // Tests shorten it.
    static std::atomic<int> blockWaitMs;

    // The transfer of __response's body, the answer to __request. __lock is
    // the connection's lock; __proxyPort the port the client reached the
    // proxy on. Cuts no block and starts no worker.
    AcceleratedTransfer(Mutex& __lock, const HttpRequest& __request, const HttpResponse& __response,
                        int __proxyPort);
    // Frees the blocks left in the chain and the kept storage. Every worker
    // has been stopped before (stopShrimps).
    ~AcceleratedTransfer();

    AcceleratedTransfer(const AcceleratedTransfer&) = delete;
    AcceleratedTransfer& operator=(const AcceleratedTransfer&) = delete;

    // __size kept within [minBlockSize, maxBlockSize]; 0, a first block that
    // came faster than the clock can tell, gives maxBlockSize.
    static uint32_t boundBlockSize(uint32_t __size);
    // The speed of __bytes sent in __milliseconds, in kB/s (1,000 bytes); a
    // transfer within one tick counts as one millisecond.
    static uint64_t averageSpeed(uint64_t __bytes, uint32_t __milliseconds);
    // Sets the size of the blocks that workers cut from a measured size of
    // __size bytes (boundBlockSize), cut to the rest of the body. Any worker.
    void updateBlockSize(uint32_t __size);

    // Cuts a block of __size bytes at currentPosition, appends it to the
    // chain and advances currentPosition. Null, and nothing cut, when no
    // memory could be had for it.
    ContentBuffer* cutBlock(uint32_t __size) REQUIRES(chainLock);
    // Frees the first block of the chain, which has been sent, keeping its
    // storage for a block cut later. The connection thread.
    void freeFirstBlock() REQUIRES(chainLock);
    // True when the whole body has been cut and every block sent and freed.
    bool isComplete() EXCLUDES(chainLock);

    // True when every worker has ended.
    bool isEveryShrimpDead() EXCLUDES(chainLock);
    // Kills every worker, waits for each to end and deletes it. The
    // connection thread, at the end of the transfer.
    void stopShrimps() EXCLUDES(chainLock);

    // The mean speed, in bytes per second, at which each worker still
    // running has received the body since the transfer began.
    uint32_t getMeanSpeedPerWorker() const;

    // Wakes the connection thread: bytes have arrived, or a worker ended.
    // Any worker.
    void notifyArrival();
    // The count of notices so far, to wait on.
    uint32_t getArrivals() const { return arrivals.load(); }
    // Waits until a notice after __seen comes, or for __milliseconds.
    void waitForArrival(uint32_t __seen, int __milliseconds);

    Mutex& chainLock; // the connection's lock

    // The client's request without a Range or If-Range of its own: each
    // worker sends a copy of it, with the Range its block needs.
    const HttpRequest request;
    const uint32_t contentLength;
    const std::string entityTag;    // the first response's ETag, "" when it had none
    const std::string lastModified; // its Last-Modified, "" when it had none
    const uint32_t startTime;       // tick count when the transfer began
    // No worker connects to this port on this machine: it would be the
    // proxy itself.
    const int proxyPort;

    // The chain of blocks in body order, owned. Workers append; only the
    // connection thread removes and frees.
    std::deque<ContentBuffer*> buffers GUARDED_BY(chainLock);
    // Every worker of the transfer, owned. Workers append when they fork;
    // only the connection thread removes, joins and deletes.
    std::vector<HttpShrimp*> shrimps GUARDED_BY(chainLock);
    // Where the next block is cut: written under chainLock, read by the
    // connection thread without it.
    std::atomic<uint32_t> currentPosition{0};
    // The size of the blocks cut next: written by updateBlockSize, read
    // under chainLock.
    std::atomic<uint32_t> blockSize{minBlockSize};
    // Body bytes sent to the client: written by the connection thread, read
    // by workers under chainLock to bound the memory in use.
    std::atomic<uint32_t> sentPosition{0};
    // An answer to a range request was refused: set by a worker, read by
    // every worker; no more ranges are asked for.
    std::atomic<bool> rangesRefused{false};
    // Body bytes received by every worker together, and the workers whose
    // thread runs: each worker adds to them.
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<int> runningShrimps{0};

    // The connection thread only: the block being sent (the chain's first,
    // or null while the chain is empty) and when the last byte went out.
    ContentBuffer* current = nullptr;
    uint32_t lastByteTime;

private:
    // Storage of sent blocks with their sizes, owned.
    std::vector<std::pair<char*, int>> spareStorage GUARDED_BY(chainLock);
    // Counts notices; arrivalMutex guards only the wait on arrival.
    std::atomic<uint32_t> arrivals{0};
    std::mutex arrivalMutex;
    std::condition_variable arrival;
};

#endif
