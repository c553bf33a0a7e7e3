// AcceleratedTransfer: the record of one accelerated transfer, the state that
// the connection thread, which sends the body to the client, shares with the
// range workers (HttpShrimp), which fetch the body in blocks. The connection
// makes it at the start of the transfer and owns it until the transfer ends
// (HttpConnection::transferDataSpeeded); its workers are given a pointer to
// it and are joined before it goes.
//
// The transfer covers the body of a "200", or the one range of a "206" that
// answers a client's own Range. Either way positions are those of the whole
// body, so that the Range that asks for a block begins at the block's
// position.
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

#include "base/mutex.h"
#include "http/httprequest.h"

class HttpResponse;
class HttpShrimp;
struct ContentBuffer;

class AcceleratedTransfer {
public:
    // A body must be longer than minBlockSize to be accelerated, and its
    // first block has that size; later blocks are never smaller, except the
    // last one of the body.
    static constexpr uint32_t minBlockSize = 65536;
    // The most one transfer may hold: no block is cut that would end further
    // than this past the first byte not yet sent to the client, and no byte
    // is received beyond it. Set at start-up (MaxBufferMiB); tests lower it.
    static constexpr uint32_t defaultMaxBufferedBytes = 64 * 1024 * 1024;
    static std::atomic<uint32_t> maxBufferedBytes;
    // No block is larger than an eighth of that, so that eight workers fill
    // blocks at once within the bound.
    static uint32_t getMaxBlockSize() { return maxBufferedBytes.load() / 8; }
    // The most every transfer of the process together may hold of received
    // bytes not yet sent, beyond sendingLead for each. Set at start-up
    // (MaxMemoryMiB); tests lower it.
    static constexpr uint64_t defaultMaxTotalBufferedBytes = 256 * 1024 * 1024;
    static std::atomic<uint64_t> maxTotalBufferedBytes;
    // A transfer holds no more ahead of its client than the client takes in
    // this long, besides the block it is sending and the next one.
    static constexpr uint32_t clientAheadMs = 8000;
    // The client's pace is judged once it has been watched this long.
    static constexpr uint32_t clientJudgedMs = 20;
    // The client is watched in periods this long, and judged on the last
    // whole period and the one under way. Its pace is read only from its
    // second period on: at first its own buffers and the kernel's take bytes
    // as fast as they come, whatever pace it reads at.
    static constexpr uint32_t clientPeriodMs = 1000;
    // A worker receives at most this much at once, so that what it reserves
    // of the memory bounds before a receive stays small.
    static constexpr uint32_t receiveSlice = 256 * 1024;
    // The block being sent may always receive this far past the first byte
    // not yet sent, whatever the budget, so that every client keeps moving.
    static constexpr uint32_t sendingLead = 2 * receiveSlice;
    // The connection thread looks for new bytes of its block this often, and
    // at once when a worker tells it that bytes have arrived; a worker held
    // back by a memory bound waits this long before it looks again.
    static constexpr int pollMs = 10;
    // A transfer whose current block brings no new byte for this long ends.
    // Tests shorten it.
    static std::atomic<int> blockWaitMs;

    // The transfer of __response's body, the answer to __request: a "200",
    // or a "206" that isSingleRange allows. __lock is the connection's lock;
    // __proxyPort the port the client reached the proxy on. Cuts no block
    // and starts no worker.
    AcceleratedTransfer(Mutex& __lock, const HttpRequest& __request, const HttpResponse& __response,
                        int __proxyPort, int __originTimeoutMs);
    // Frees the blocks left in the chain and gives back what they held.
    // Every worker has been stopped before (stopShrimps).
    ~AcceleratedTransfer();

    AcceleratedTransfer(const AcceleratedTransfer&) = delete;
    AcceleratedTransfer& operator=(const AcceleratedTransfer&) = delete;

    // True when __response, a "206", answers the client's one range
    // (__request holds a single "Range: bytes=N-" or "bytes=N-M" and no
    // If-Range) with one range of a body whose complete length it gives:
    // "Content-Range: bytes A-B/L", B below L, its Content-Length B - A + 1.
    // Such an answer is accelerated like a "200", over [A, B]. Several
    // ranges (a multipart answer), a length given as "*", or an If-Range
    // that could turn a range answer into the whole body, are not.
    static bool isSingleRange(const HttpMessage& __request, const HttpResponse& __response);
    // The Range a worker asks for the body from __position on with:
    // "bytes=P-", or "bytes=P-E" when the transfer ends before the body does
    // (E its last position), so that no worker asks beyond it; "" when the
    // whole body is asked for (position 0 of a "200").
    std::string getRange(uint64_t __position) const;

    // The speed of __bytes sent in __milliseconds, in kB/s (1,000 bytes); a
    // transfer within one tick counts as one millisecond.
    static uint64_t averageSpeed(uint64_t __bytes, uint32_t __milliseconds);
    // __part * 100 / __whole in integer division, without overflow for any
    // body length; __part is at most __whole, which is not 0.
    static uint64_t percentOf(uint64_t __part, uint64_t __whole);
    // The progress line of a block sent whole that ends at body position
    // __end: "Buffering %P[E/L]".
    std::string makeBufferingLine(uint64_t __end) const;
    // Sets the size of the blocks cut from now on: what the first worker
    // receives in eight seconds (__eightSeconds; 0 when it came faster than
    // the clock can tell), but no more than spreads the rest of the body over
    // eight workers, nor an eighth of the window; never less than
    // minBlockSize, nor more than the rest. Any worker.
    void updateBlockSize(uint32_t __eightSeconds);
    // The most this transfer may hold: maxBufferedBytes, or its even share of
    // maxTotalBufferedBytes among the transfers under way, if less.
    uint32_t getWindow() const;

    // Cuts a block of __size bytes at currentPosition, appends it to the
    // chain and advances currentPosition. Null, and nothing cut, when no
    // memory could be had for it.
    ContentBuffer* cutBlock(uint32_t __size) REQUIRES(chainLock);
    // Frees the first block of the chain, which has been sent. The
    // connection thread.
    void freeFirstBlock() REQUIRES(chainLock);
    // Makes __buffer (or none) the block being sent. The connection thread.
    void startSending(ContentBuffer* __buffer);
    // True when the whole body has been cut and every block sent and freed.
    bool isComplete() EXCLUDES(chainLock);

    // Reserves room for up to __wanted bytes to be received at body position
    // __position into the block that begins at __blockBegin, within the
    // memory bounds: the block being sent up to sendingLead past the first
    // byte not yet sent, and beyond that within maxTotalBufferedBytes; the
    // next one up to the window past that byte; any other up to what the
    // client takes in clientAheadMs past it; both of these within
    // maxTotalBufferedBytes. The bytes reserved, 0 when the worker must wait.
    // Any worker.
    uint32_t reserveRoom(uint64_t __blockBegin, uint64_t __position, uint32_t __wanted);
    // Gives back __bytes of room: reserved and not received, or sent to the
    // client.
    void releaseRoom(uint32_t __bytes);
    // Bytes received and not yet sent by all transfers together.
    static uint64_t getTotalHeldBytes() { return totalHeldBytes.load(); }
    // The most all transfers together have held since the last reset.
    static uint64_t getPeakTotalHeldBytes() { return peakTotalHeldBytes.load(); }
    static void resetPeakTotalHeldBytes() { peakTotalHeldBytes.store(totalHeldBytes.load()); }

    // Takes note of the client's pace, __unsent being the bytes sent that it
    // has not taken yet (negative when unknown), and sets how far ahead of it
    // the workers may receive. The client takes bytes as fast as it is
    // offered them while its queue keeps running empty; while its queue
    // stays full it shows how fast it takes them. The connection thread, at
    // most every pollMs.
    void observeClient(uint32_t __now, int __unsent);
    // How far past the first byte not yet sent the blocks beyond the next
    // one may receive, as observeClient last set it.
    uint64_t getAheadLimit() const { return aheadLimit.load(); }
    // True when observeClient is due at __now.
    bool isObservationDue(uint32_t __now) const {
        return __now - lastObserved >= static_cast<uint32_t>(pollMs);
    }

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
    // The complete length of the body, and the positions of the first byte
    // of the transfer and just behind its last: 0 and contentLength for a
    // "200", A and B + 1 for a "206" of bytes A-B.
    const uint64_t contentLength;
    const uint64_t transferBegin;
    const uint64_t transferEnd;
    const std::string entityTag;    // the first response's ETag, "" when it had none
    const std::string lastModified; // its Last-Modified, "" when it had none
    const uint32_t startTime;       // tick count when the transfer began
    // No worker connects to this port on this machine: it would be the
    // proxy itself.
    const int proxyPort;
    // How long an origin may stay silent (HttpConnection::originTimeoutMs).
    const int originTimeoutMs;

    // The chain of blocks in body order, owned. Workers append; only the
    // connection thread removes and frees.
    std::deque<ContentBuffer*> buffers GUARDED_BY(chainLock);
    // Every worker of the transfer, owned. Workers append when they fork;
    // only the connection thread removes, joins and deletes.
    std::vector<HttpShrimp*> shrimps GUARDED_BY(chainLock);
    // Where the next block is cut: written under chainLock, read by the
    // connection thread without it.
    std::atomic<uint64_t> currentPosition{0};
    // The size of the blocks cut next: written by updateBlockSize, read
    // under chainLock.
    std::atomic<uint32_t> blockSize{minBlockSize};
    // Body bytes sent to the client, and the end of the block being sent:
    // written by the connection thread, read by workers to bound the memory
    // in use.
    std::atomic<uint64_t> sentPosition{0};
    std::atomic<uint64_t> sendingEnd{0};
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
    // Counts notices; arrivalMutex guards only the wait on arrival.
    std::atomic<uint32_t> arrivals{0};
    std::mutex arrivalMutex;
    std::condition_variable arrival;

    // Received bytes not yet sent (and room reserved for receives), of this
    // transfer and of every transfer together: workers add, the connection
    // thread takes away what it sends.
    std::atomic<uint64_t> heldBytes{0};
    static std::atomic<uint64_t> totalHeldBytes;
    static std::atomic<uint64_t> peakTotalHeldBytes;
    // Transfers under way, to share maxTotalBufferedBytes among.
    static std::atomic<uint32_t> transfersUnderWay;
    // How far past the first byte not yet sent workers may receive into
    // blocks beyond the next one:
    // written by the connection thread (observeClient), read by workers.
    std::atomic<uint64_t> aheadLimit{0};
    // What one period showed of the client: time its queue stayed empty,
    // time it stayed full, and what the client took meanwhile.
    struct ClientWatch {
        uint32_t starvedMs = 0;
        uint32_t backlogMs = 0;
        uint64_t backlogTaken = 0;
    };
    // The connection thread only: the period under way, the last whole one,
    // the whole periods watched, and the last look.
    ClientWatch watching;
    ClientWatch lastPeriod;
    uint32_t periodsWatched = 0;
    uint32_t lastObserved;
    uint64_t lastTaken = 0;
    int lastUnsent = -1;
};

#endif
