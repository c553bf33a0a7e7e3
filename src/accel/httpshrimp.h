// HttpShrimp: a range worker of an accelerated transfer. It fetches blocks of
// the body over an origin connection of its own: the first worker reads the
// first block from the connection on which the client's answer arrived;
// for any other block a worker sends the client's request again with
// "Range: bytes=N-E", and it reads only as far as its block reaches. E is
// the block's last byte, or the body's for a worker running alone, and
// never further than the client may be fed ahead now
// (AcceleratedTransfer::getRangeEnd): what is asked for is received, and an
// origin sends nothing that is thrown away (but a body cut at once has its
// blocks asked for whole until the client is judged). N lies up to overlapBytes
// before the block's first missing byte: the bytes the answer carries
// there go with the block as its seam, and the answer is used only when
// they match the body (acceleratedtransfer.h). When the block is full it
// goes on reading the same open stream into the next block if nothing of
// that block has arrived yet (the take-over), or else looks for a free
// block, cutting a new one when none is left, or, once the whole body is
// cut, splitting off the second half of the block with the most still to
// come, or asking again for the rest of a block that lags far behind
// (AcceleratedTransfer::takeBlock). A worker whose stream brings its block
// nothing, or too little, for a while gives the block up, so that the rest
// of it is fetched over a new connection.
//
// A body the window holds whole has its further workers started with the
// transfer (AcceleratedTransfer::start); for a longer one, the worker that
// completes the first block measures its speed, from which the transfer
// sets the block size and starts the further workers. Workers end when nothing
// is left to fetch, when the origin refuses their range answers, or when the
// connection thread kills them at the end of the transfer.
//
// An origin that answers a range "503" or "429" is busy, not refusing
// ranges: the worker closes that connection, lets its block go without
// counting a failure, and the origin's cap (OriginLimits) falls to the
// connections it was serving the process's workers then. Before every range
// request a worker waits out the origin's pause, and ends quietly when the
// origin has more workers than its cap; the streams already open carry the
// rest.
//
// A worker and its blocks:
// 1. A worker's block is chosen only under the transfer's lock, by the
//    transfer (AcceleratedTransfer::takeBlock, finishBlock): the block that
//    begins where the worker's open stream stands (a take-over, yieldBlock
//    of its worker), or a free block, or a new one cut. holdBlock then makes
//    the block the worker's own: the block's worker is set, and, under the
//    worker's own lock, contentBuffer.
// 2. While contentBuffer is the block, the worker alone writes the block's
//    bytes and writePos, and only under its own lock. It reads contentBuffer
//    under that same lock before every write, so a write never follows the
//    loss of the block.
// 3. The block stops being the worker's when the block is full or its stream
//    fails (releaseBlock, under its own lock), or when another worker takes
//    it over: the transfer, holding its lock and then this worker's own lock
//    (yieldBlock), clears contentBuffer and shuts this worker's stream down;
//    or when a free worker splits the block at its fill position: the
//    transfer, holding both locks in the same order (shortenBlock), clears
//    contentBuffer and lets the block go as full (its stream goes on at the
//    block's end, or, when it is slow, is shut down). From then on
//    the block is not this worker's to touch at all: it may be filled, sent
//    and freed by others. What the worker still needs of it (where to go on,
//    where it ends) it keeps in fields of its own.
// 3a. A split elsewhere in the block only moves its end closer (shortenBlock,
//    under both locks): the worker reads the end under its own lock before
//    every write, so no byte past the new end is written into the block,
//    and it takes the block as filled once its fill position reaches that
//    end.
// 4. The connection thread frees a block only under the transfer's lock, and
//    only once it is sent whole and has no worker; the worker that fills it
//    last releases it and looks for its successor in one hold of that lock,
//    so the block cannot be freed in between.
#ifndef SHOAL_HTTPSHRIMP_H
#define SHOAL_HTTPSHRIMP_H

#include <atomic>
#include <cstdint>

#include "accel/acceleratedtransfer.h"
#include "accel/contentbuffer.h"
#include "accel/transferworker.h"
#include "http/httprequest.h"

class HttpResponse;
class HttpSocket;

class HttpShrimp : public TransferWorker {
public:
    // The pause after a failed attempt, on the transfer's clock; kill() ends
    // it.
    static constexpr int retryPauseMs = 100;
    // At most this many forked workers run in the whole process at once, so
    // that many transfers together neither run out of threads and
    // descriptors nor crowd one link with connections: a transfer that finds
    // none left goes on with the workers it has. Tests lower it.
    static std::atomic<int> maxForkedShrimps;
    // A worker gives its block up when its stream brings nothing for this
    // long, or brings it at under 1/slowShare of the transfer's mean speed
    // per worker. Tests shorten it.
    static std::atomic<int> progressWindowMs;
    static constexpr uint32_t slowShare = 8;
    // A range is asked for from this many bytes before the block's first
    // missing byte, or from the transfer's first byte when that is nearer.
    static constexpr uint32_t overlapBytes = ContentBuffer::seamSize;

    // The first worker of __transfer: it reads from __stream, an origin
    // connection on which the whole body is arriving from its first byte,
    // its head already read, and owns it. The transfer gives it the first
    // block (AcceleratedTransfer::start).
    HttpShrimp(AcceleratedTransfer* __transfer, HttpSocket* __stream);
    ~HttpShrimp() override;
    // The stream of a first worker that never started, back to the caller,
    // who then deletes the worker.
    HttpSocket* giveBackStream() EXCLUDES(criticalMutex);

    void process() override;

    // TransferWorker: see transferworker.h. A fork is null when
    // maxForkedShrimps run already, or the client's address holds its share
    // of them (WorkerShares).
    void holdBlock(ContentBuffer* __block, Mutex& __transferLock) override REQUIRES(__transferLock)
        EXCLUDES(criticalMutex);
    bool yieldBlock(ContentBuffer* __block, Mutex& __transferLock) override REQUIRES(__transferLock)
        EXCLUDES(criticalMutex);
    bool shortenBlock(ContentBuffer* __block, uint64_t& __end, bool __stopStream,
                      Mutex& __transferLock) override REQUIRES(__transferLock)
        EXCLUDES(criticalMutex);
    void dropStream(Mutex& __transferLock) override REQUIRES(__transferLock)
        EXCLUDES(criticalMutex);
    void releaseBlock(ContentBuffer* __block, bool __failed) override EXCLUDES(criticalMutex);
    TransferWorker* makeFork() override;
    void kill() override EXCLUDES(criticalMutex);

    // True when __bytes brought in the last __elapsed milliseconds keep pace
    // with the other workers, whose mean speed is __meanSpeed bytes per
    // second.
    static bool isKeepingPace(uint64_t __bytes, uint32_t __elapsed, uint32_t __meanSpeed);

private:
    // An attempt: its answer is being received, or it brought nothing, or
    // it was refused (ranges are not served, or the body changed), or its
    // answer ended among the bytes before the block, or the origin said it
    // was busy ("503" or "429").
    enum class Attempt { established, failed, refused, cutShort, busy };

    HttpShrimp(AcceleratedTransfer* __transfer, bool __forked);

    // Waits until a range may be asked for __block (getRangeEnd). Where it
    // ends; 0 when the worker was killed, its block taken over, or it left
    // the transfer as one beyond the workers allowed (left).
    uint64_t waitToAsk(ContentBuffer* __block) EXCLUDES(criticalMutex);
    // Opens a new origin connection for __block, asking for the body from
    // up to overlapBytes before the block's first missing byte up to __end
    // (just behind the last byte asked for), and reads
    // and checks the answer's head and the bytes before that position, kept
    // as the seam to add with the first byte received into the block.
    // Each step below returns established when the next may follow.
    Attempt establishConnection(ContentBuffer* __block, uint64_t __end) EXCLUDES(criticalMutex);
    // What one attempt asks for: where an earlier answer for the block
    // ended among the bytes before it (cutFrom, up to cutFill), the
    // position just behind the last byte asked for (end), the block's first
    // missing byte (start) and the first byte asked for (asked), and
    // whether the request follows a stream of this worker's own.
    struct RangeAsk {
        uint64_t cutFill = 0;
        uint64_t cutFrom = 0;
        uint64_t end = 0;
        uint64_t start = 0;
        uint64_t asked = 0;
        bool followed = false;
    };
    // Closes the origin connection, if any, for a new socket, and reads what
    // the attempt needs of __block while it still holds the block: where an
    // earlier answer ended, and its end, which a split may have moved
    // closer (then __ask.end, when __end was the block's old end). False
    // when the worker was killed or the block taken over.
    bool replaceSocket(ContentBuffer* __block, uint64_t __end, RangeAsk& __ask)
        EXCLUDES(criticalMutex);
    // Connects the new socket to the origin, and over TLS verifies it again:
    // failed, or refused when it leads to this machine or no longer proves
    // to be the host.
    Attempt openConnection(ContentBuffer* __block, uint64_t __end, RangeAsk& __ask)
        EXCLUDES(criticalMutex);
    // Sends the range request and reads and judges the answer's head: busy
    // ("503" or "429"), refused (no range of this body), failed (no answer).
    Attempt askRange(RangeAsk& __ask) EXCLUDES(criticalMutex);
    // Reads the bytes before the block, the seam: cutShort when the answer
    // ends among them.
    Attempt readSeam(ContentBuffer* __block, const RangeAsk& __ask) EXCLUDES(criticalMutex);
    // One receive into __block. The block to go on with: the same one, its
    // successor after a take-over, or null.
    ContentBuffer* receiveBlock(ContentBuffer* __block) EXCLUDES(criticalMutex);
    // Waits until the memory bounds leave room for bytes of the block held,
    // and reserves it. The bytes reserved; 0 when the worker was killed or
    // its block taken over.
    uint32_t waitForRoom();
    // Waits out the pause after a failed attempt (retryPauseMs), or until
    // the worker is killed.
    void waitAfterFailure();
    // Waits until the stream has bytes, or has ended or failed, judging the
    // stream's progress at the end of every window. False when the block is
    // to be given up: the stream brought nothing for a whole window, or too
    // little (isKeepingPace), or was shut down.
    bool waitForBytes();
    // Starts a new window of progress, now.
    void restartWindow();
    // Waits out the pause of an origin that said it was busy, holding
    // __block, its own origin connection closed first. False when the worker
    // was killed or the block taken over meanwhile.
    bool waitForOrigin(ContentBuffer* __block) EXCLUDES(criticalMutex);
    // The origin answered busy with the Retry-After __retryAfter ("" for
    // none): lowers its cap to the connections it serves (this worker's
    // closed already; __followsStream: the request followed a stream of
    // this worker's own, which may still count there) for as long as that
    // asks, and pauses its ranges.
    void noteBusy(bool __followsStream, const std::string& __retryAfter);
    // Closes the origin connection, if any, and deletes its socket; the
    // stream on it ends.
    void dropConnection() EXCLUDES(criticalMutex);
    // Counts this worker's origin connection among those its origin serves
    // (OriginLimits), or no longer.
    void setServed(bool __served);
    // The block is full: hands it to the transfer, which finds the next one
    // the open stream can fill. The block to go on with, or null.
    ContentBuffer* finishBlock(ContentBuffer* __block);
    // Prints that the open stream took a block over.
    void printTakeOver() const;
    // Where the open stream stands.
    AcceleratedTransfer::Stream getStream() const { return stream; }
    // Bytes per second on the current origin connection since it was made.
    uint32_t calculateSpeed() const;
    // The origin socket, as this thread sees it: only this thread replaces
    // it, so it reads the pointer without the lock.
    HttpSocket* ownSocket() const NO_THREAD_SAFETY_ANALYSIS { return remoteSocket; }

    const int shrimpId;
    AcceleratedTransfer* const transfer; // not owned: the transfer this worker serves
    Clock& clock;                        // the transfer's: every time this worker reads
    // The transfer's request, copied when the worker is made; this worker's
    // own Range field goes into the copy. This thread only.
    HttpRequest request;
    HttpResponse* response; // owned: the answer of the current origin connection
    // Owned, or null once closed. Replaced and closed by this thread under
    // criticalMutex; other threads shut it down under criticalMutex (kill, a
    // take-over).
    HttpSocket* remoteSocket GUARDED_BY(criticalMutex) = nullptr;
    // Not owned: the block this worker holds, or null. Cleared by yieldBlock
    // and shortenBlock.
    ContentBuffer* contentBuffer GUARDED_BY(criticalMutex) = nullptr;
    // Set with contentBuffer cleared by shortenBlock, when a split left the
    // block full and the stream may go on: it stands at the block's new end,
    // and may take the next block over. Cleared by holdBlock; read by this
    // thread.
    std::atomic<bool> cutOff{false};
    const bool forked; // a fork: it holds a worker of its client's share

    // This thread only: the measure of the current origin connection, and
    // where its stream stands.
    uint32_t startTime = 0;
    uint64_t transferedBytes = 0;
    AcceleratedTransfer::Stream stream;
    // This thread only: the seam of the current origin connection, until the
    // first byte it brings the block is received (seam.before empty: none).
    ContentBuffer::Seam seam{0, std::string()};
    // This thread only: why the last attempt was refused, in words.
    std::string refusal;
    // This thread only: an origin connection of this worker is counted
    // among those its origin serves (from a connect until a connect fails or
    // the worker drops its connection, so between two ranges too); and the
    // last attempt (or the first worker's stream) was answered and read, so
    // that the origin may still count that connection when the next request
    // arrives.
    bool served = false;
    bool followsStream = false;
    // This thread only: the worker left the transfer as one beyond the
    // workers allowed (AcceleratedTransfer::leaveBeyondTarget), which
    // counted it out of those at work and let its block go.
    bool left = false;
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
