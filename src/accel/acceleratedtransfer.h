// AcceleratedTransfer: one accelerated transfer, from its first block to the
// last byte sent. Range workers (HttpShrimp) fetch the body in blocks over
// parallel origin connections; the connection thread sends the blocks to the
// client strictly in body order (sendBody). The transfer decides everything
// that concerns more than one of them: which block a worker fills next, when
// further workers start, how much may be held ahead of the client, when the
// transfer is stalled. Its rules live in small units of their own:
// BlockChain (the blocks and their sizes), MemoryBudget (the room to
// receive), ClientPace (the judge of the client), TransferBody (what every
// answer must carry).
//
// Threads and locks:
// - lock guards the chain, the list of workers and every choice of a block
//   by a worker. A worker's own lock guards its origin socket and its hold on
//   a block (httpshrimp.h). When both are taken, lock comes first; so it
//   does before OriginLimits' lock (a busy origin's cap bounds the forks).
//   No console line is written and no thread is started while lock is held.
// - Fields read without the lock are atomics; each says who writes it.
// - Once the whole body is cut, a free worker splits a block being fetched
//   (splitBlock): under lock, and under the block's worker's own lock, the
//   block's end moves closer (never before its fill position), and a new
//   block for the rest goes into the chain right behind it.
// - Every range answer is asked for from a little before the block's first
//   byte, and its first bytes are used only when those bytes match what was
//   sent before them: the connection thread compares them (a seam of the
//   block, contentbuffer.h) with the last bytes it sent before it sends a
//   byte of the answer, and ends the transfer cut on a mismatch. It alone
//   sees every byte in body order, whichever blocks were freed meanwhile.
// - Waits sleep until what they wait for changes: the connection thread on
//   arrival (bytes arrived, a block let go, a worker ended), at most pollMs
//   at a time; workers on room (bytes sent, a block freed or let go, the
//   client judged anew, a block taken over or split, a worker killed, and
//   for a worker the budget of all transfers holds back, memory given back
//   by any transfer). Both waits go through the transfer's clock.
//
// The workers' count: the transfer starts at what is remembered of its
// origin (OriginLimits::findLearnt), else at the full count (BlockChain::
// maxWorkers); from then on its tuner (ConnectionTuner), fed by the
// connection thread as it wakes, sets the target. What the tuner settles on
// is kept for the origin unless a look saw the origin capped as busy: then
// the cap, not the origin's worth, bounded the counts it measured, and the
// busy answers to one path would hold back the downloads of every other
// path long after the cap. The workers it runs are
// at most the target, its share of the origin's budget (OriginLimits::
// getShare) and what a busy origin's cap leaves: the allowed count. The
// connection thread forks up to it as far as the blocks left want workers,
// within the room the origin's budget has (OriginLimits::reserveWorkers); a
// worker beyond it lets its block go and ends (leaveBeyondTarget), as it
// receives or before it asks for a range, unless it is the worker of the
// first block not yet full, or that block has none: that block is the one
// the client needs next, and the workers ahead of it may all be waiting for
// the client.
#ifndef SHOAL_ACCELERATEDTRANSFER_H
#define SHOAL_ACCELERATEDTRANSFER_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "accel/blockchain.h"
#include "accel/clientpace.h"
#include "accel/connectiontuner.h"
#include "accel/memorybudget.h"
#include "accel/transferbody.h"
#include "accel/transferworker.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/signals.h"
#include "http/bodyrelay.h"
#include "http/httprequest.h"
#include "net/tlsstream.h"

class HttpResponse;
class HttpSocket;

class AcceleratedTransfer {
public:
    // The longest the connection thread waits for bytes of its block before
    // it looks at the client and the clock again.
    static constexpr int pollMs = 10;
    // A body cut at once, from an origin not yet learnt, has its first
    // worker run alone until it has received headStartBytes, or for
    // headStartMs, whichever comes first: what it brought alone is the
    // tuner's hint. The others start then.
    static constexpr uint64_t headStartBytes = 64 * 1024;
    static constexpr uint32_t headStartMs = 100;
    // A block whose attempts have brought nothing this many times is not
    // tried again on a new connection.
    static constexpr int maxAttempts = 5;
    // A transfer whose current block brings no new byte for this long ends.
    // Tests shorten it.
    static std::atomic<int> blockWaitMs;
    // Once the whole body is cut, one block may be asked for twice in a
    // transfer: the rest of a block whose worker has brought it nothing for
    // stallMs, or is projected to finish more than lateFactor times as late
    // as the others. One free worker looks again every watchMs while that
    // may still come.
    static constexpr uint32_t stallMs = 1000;
    static constexpr uint64_t lateFactor = 2;
    static constexpr int watchMs = 100;

    // Where a worker's open stream stands: the body position of its next
    // byte and of its end. Such a stream fills a block without a new request
    // when it stands at the block's first missing byte and reaches its end;
    // one that ends before it fills what it brings, and the rest is asked
    // for anew.
    struct Stream {
        bool open = false;
        uint64_t position = 0;
        uint64_t end = 0;
        bool reaches(uint64_t __position, uint64_t __end) const {
            return open && position == __position && __end <= end;
        }
        // True when it stands at __position with bytes still to bring.
        bool bringsAt(uint64_t __position) const {
            return open && position == __position && position < end;
        }
    };

    // The transfer of __response's body, the answer to __request: a "200",
    // or a "206" that TransferBody::isSingleRange allows. __proxyPort is the
    // port the client reached the proxy on (no worker connects there on this
    // machine); __clientOnLoopback tells that the client is on this machine
    // (only then may workers connect to it: HttpSocket::connectOrigin);
    // __originTimeoutMs how long an origin may stay silent; __client the
    // client's address, whose share of the process's forked workers the
    // transfer's forks take (WorkerShares). With __originTls (a
    // TlsClientContext's, not owned; it outlives the transfer) the origin is
    // spoken to over TLS, verified as the first connection was, and
    // __session, that connection's session when it has one, is offered for
    // resumption. Cuts no block and starts no worker.
    AcceleratedTransfer(const HttpRequest& __request, const HttpResponse& __response,
                        int __proxyPort, bool __clientOnLoopback, int __originTimeoutMs,
                        const sockaddr_in& __client, SSL_CTX* __originTls = nullptr,
                        TlsSession __session = TlsSession());
    // The transfer takes the time from the clock that was set when it was
    // made (setClock), and so do its workers.
    // Frees the blocks left and gives back what they held. Every worker has
    // been stopped before (sendBody).
    ~AcceleratedTransfer();
    AcceleratedTransfer(const AcceleratedTransfer&) = delete;
    AcceleratedTransfer& operator=(const AcceleratedTransfer&) = delete;

    // The connection thread.

    // Cuts the first block and starts __first on it, the worker that reads
    // the origin connection on which the body is arriving; the transfer owns
    // the worker from then on. A body the window holds whole has its further
    // workers started with it (BlockChain::cutsAtOnce). False, with nothing
    // started and __first still the caller's, its stream untouched, when no
    // memory could be had for the block or no thread for the worker: the
    // caller then relays the body itself.
    bool start(TransferWorker* __first) EXCLUDES(lock);
    // Sends the body to __client as its blocks fill, until it is sent whole,
    // the client does not take a piece, a range answer proves to be of
    // another body (its seam does not match), or the transfer stalls (isStalled);
    // then prints the average speed or where the body was cut, and stops
    // every worker. What the relay came to: done when the whole body was
    // sent; toFailed when the client did not take a piece; fromFailed when
    // the transfer stalled or its workers all ended; cut when a range answer
    // was of another body.
    RelayOutcome sendBody(HttpSocket* __client) EXCLUDES(lock);
    // Hands every piece of the body to __copy (not owned; it outlives the
    // transfer), in body order, before it goes to the client: the download
    // cache keeps the body so. Before sendBody.
    void setCopy(BodyCopy* __copy) { copy = __copy; }
    // True when a transfer cannot go on, at __now: every worker had ended
    // before the last blocks were sent (__deadEnd), the block being sent
    // (__current) can no longer be filled, no byte went out for blockWaitMs
    // since __lastByteTime, or the client's socket was shut down.
    static bool isStalled(const ContentBuffer* __current, bool __deadEnd, uint32_t __lastByteTime,
                          uint32_t __now, bool __clientShut);
    // The speed of __bytes sent in __milliseconds, in kB/s (1,000 bytes); a
    // transfer within one tick counts as one millisecond.
    static uint64_t averageSpeed(uint64_t __bytes, uint32_t __milliseconds);
    // The clock of the transfers made from now on: __clock (not owned; it
    // outlives them), or the machine's when null. Tests give a manual one.
    // The clock set before.
    static Clock* setClock(Clock* __clock) { return clockForNew.exchange(__clock); }
    // True when the bodies of __originKey (OriginLimits::makeKey) are best
    // relayed plainly, not accelerated: one connection is remembered to be
    // all it is worth (OriginLimits::isOneEnough), on the transfers' clock.
    static bool isRelayedPlainly(const std::string& __originKey);

    // The workers.

    const HttpRequest& getRequest() const { return request; }
    // The clock the transfer and its workers take the time from, and wait by.
    Clock& getClock() const { return clock; }
    const TransferBody& getBody() const { return body; }
    int getProxyPort() const { return proxyPort; }
    bool isClientOnLoopback() const { return clientOnLoopback; }
    int getOriginTimeoutMs() const { return originTimeoutMs; }
    // The client's IPv4 address, in network order.
    uint32_t getClientAddress() const { return clientAddress; }
    // The TLS settings of origin connections, null when they carry no TLS,
    // and the session to offer them, null when there is none. Read-only
    // while workers run: any number of them use the session at once.
    SSL_CTX* getOriginTls() const { return originTls; }
    SSL_SESSION* getOriginSession() const { return originSession.get(); }

    // A block for __worker, whose stream is __stream: the one its stream
    // reaches (a take-over, which sets __tookOver), or a free one, or a new
    // one cut; waiting while the blocks not yet sent fill the window. Once
    // the whole body is cut: the second half of the block being fetched
    // with the most still to come (BlockChain::findSplit), or the rest of a
    // block that lags (findLateBlock), split off into a block of its own.
    // The worker holds it on return. Null when nothing is left for __worker
    // to fetch, or it was killed.
    ContentBuffer* takeBlock(TransferWorker* __worker, const Stream& __stream, bool& __tookOver)
        EXCLUDES(lock);
    // __worker has filled __block: it lets the block go and goes on into the
    // block its stream reaches, if any (the block it then holds, or null).
    // After the first block, the block size is set from __perBlockSeconds
    // (what the worker receives in BlockChain::blockSeconds) and the further
    // workers start, unless they started with the transfer (cutAtOnce).
    ContentBuffer* finishBlock(TransferWorker* __worker, ContentBuffer* __block,
                               const Stream& __stream, uint32_t __perBlockSeconds, bool& __tookOver)
        EXCLUDES(lock);
    // Where a range for the block [__blockBegin, __blockEnd), to be filled
    // from __position, ends (just behind its last byte): at the block's end,
    // or, for a worker running alone, whose stream then reads on into the
    // blocks it cuts, at the transfer's end; but no further than the client's
    // ahead limit and the window allow now (reserveRoom). __position when
    // that leaves too little to be worth a request yet (minRangeBytes): the
    // worker waits for room (waitForRoom). No byte is asked that the
    // transfer could not hold, so none is thrown away when it ends; but
    // until the client is judged, a block of a body cut at once is asked for
    // whole: its workers start with the transfer, before anything is known
    // of the client, and what they may not hold yet waits in their sockets
    // (thrown away if the client goes first).
    uint64_t getRangeEnd(uint64_t __blockBegin, uint64_t __position, uint64_t __blockEnd) const;
    // A range asks at least this much, or the rest of the block (half the
    // lead for the block being sent): a slow client's room comes back a
    // little at a time, and each request costs the origin a connection.
    static constexpr uint64_t minRangeBytes = 1024 * 1024;
    // Reserves room for up to __wanted bytes to be received at __position
    // into the block that begins at __blockBegin (MemoryBudget::getRoom). The
    // bytes reserved, 0 when the worker must wait; __fromBudget then tells
    // that the budget of all transfers held it back, which other transfers
    // free too: the worker then waits with waitForBudget.
    uint32_t reserveRoom(uint64_t __blockBegin, uint64_t __position, uint32_t __wanted,
                         bool& __fromBudget);
    // Gives back __bytes of room reserved and not received.
    void releaseRoom(uint32_t __bytes);
    // __bytes have been received into a block; or a block was let go, or a
    // worker ended (0). Wakes the connection thread.
    void noteArrival(uint32_t __bytes);
    // Waits until room may have been given back (see room below), for at
    // most __milliseconds of the transfer's clock (negative: no limit).
    uint32_t getRoomChanges() const { return room.getCount(); }
    void waitForRoom(uint32_t __seen, int __milliseconds) {
        clock.wait(room, __seen, __milliseconds);
    }
    // Waits as waitForRoom does, with no limit, for a worker that the budget
    // of all transfers held back (reserveRoom): whatever any transfer gives
    // back to the budget wakes it too (MemoryBudget::Waiter).
    void waitForBudget(uint32_t __seen);
    // Wakes the workers that wait for room or for a block.
    void notifyRoom() { room.notify(); }
    // The origin refused a range answer, for __reason (in words): no more
    // ranges are asked for.
    void refuseRanges(const std::string& __reason) EXCLUDES(lock);
    // A worker's thread ends: it no longer counts among those at work.
    void noteWorkerEnded() { runningWorkers.fetch_sub(1); }
    // True when more workers are at work than the transfer is allowed now:
    // a worker then leaves (leaveBeyondTarget). Any thread; two atomic
    // loads, cheap enough for every receive.
    bool isBeyondTarget() const { return runningWorkers.load() > allowedWorkers.load(); }
    // Counts __worker, holding __block (null: none), out when more are at
    // work than allowed and it may be spared (BlockChain::maySpare: not the
    // worker of the first block not yet full, nor any while that block has
    // none): true when it did. __block is then let go, with what it holds,
    // under the lock that the next worker to ask sees; the worker ends,
    // without noteWorkerEnded. Any number may ask at once; no more than the
    // excess are counted out. The worker's own thread.
    bool leaveBeyondTarget(TransferWorker* __worker, ContentBuffer* __block) EXCLUDES(lock);
    // A worker waited for room (the client, the window or the memory
    // budget held it back): the tuner's windows see it.
    void noteHeldBack() { roomWaits.fetch_add(1); }
    // The first worker's speed over its first block, bytes per second, when
    // that block took long enough to tell (ConnectionTuner::minHintMs).
    void noteFirstSpeed(uint64_t __bytesPerSecond) { firstSpeed.store(__bytesPerSecond); }
    // The origin as the workers connect to it (OriginLimits::makeKey).
    const std::string& getOriginKey() const { return originKey; }
    // Why the transfer ended short, or why ranges were refused, in words;
    // "" when neither. The connection thread, after sendBody.
    std::string getReason() const EXCLUDES(lock);
    // The workers at work: started, or about to start, and not ended. Any
    // thread.
    int getRunningWorkers() const { return runningWorkers.load(); }
    // A bar of the body in __cells cells, one character each, for the
    // status pages: 's' sent to the client, 'h' received and held, 'f'
    // being fetched (a worker holds its block), '.' not yet asked for. Any
    // thread.
    std::string describeBlocks(int __cells) const EXCLUDES(lock);
    // The mean speed, in bytes per second, at which each worker still
    // running has received the body since the transfer began, at __now.
    uint32_t getMeanSpeedPerWorker(uint32_t __now) const;

private:
    // The block choices: a worker's, under lock.
    ContentBuffer* continueStream(TransferWorker* __worker, const Stream& __stream,
                                  bool& __tookOver) REQUIRES(lock);
    ContentBuffer* findFreeBlock(const Stream& __stream) const REQUIRES(lock);
    // A new block at the cut position; null when none may be cut now (__wait
    // set: the window is full) or ever (nothing is left to fetch).
    ContentBuffer* cutBlock(const Stream& __stream, bool& __wait) REQUIRES(lock);
    // A block split off one being fetched, once nothing is left to cut;
    // null when there is none to split now (__watch set: a block may yet
    // come to lag) or any more.
    ContentBuffer* splitBlock(bool& __watch) REQUIRES(lock);
    // The block being fetched that lags (stallMs, lateFactor), split at its
    // fill position, at __now; none when no block does. __watch is set when
    // a block is being fetched that may yet come to lag.
    BlockChain::Split findLateBlock(uint32_t __now, bool& __watch) const REQUIRES(lock);
    // Makes up to __count forks of __parent, as many as the origin's budget
    // has room for (OriginLimits::reserveWorkers, which counts them there at
    // once), and registers them; they are started by startForks, outside
    // the lock.
    std::vector<TransferWorker*> makeForks(TransferWorker* __parent, int __count) REQUIRES(lock);
    // How many forks the transfer starts with: one for each block the rest
    // of the body needs (BlockChain::countForks), up to the workers allowed;
    // none once ranges are refused.
    int countStartForks() const REQUIRES(lock);
    void startForks(const std::vector<TransferWorker*>& __forks) EXCLUDES(lock);

    // How far the block that begins at __blockBegin may receive now: the
    // ahead limit or the window past the first byte not yet sent, and at
    // least the lead of the block being sent.
    uint64_t getReach(uint64_t __blockBegin) const;

    // The connection side: sends what has arrived of the blocks in body
    // order and frees each block once it is sent whole and its worker let it
    // go. done while all goes well; toFailed when the client did not take a
    // piece, cut when a seam did not match.
    RelayOutcome sendReady(HttpSocket* __client) EXCLUDES(lock);
    RelayOutcome sendBlock(HttpSocket* __client, ContentBuffer* __block);
    // The last bytes sent before __block's next byte to send, at most
    // ContentBuffer::seamSize: sentTail, then what __block has sent.
    std::string getSentBefore(const ContentBuffer* __block) const;
    // Gives back the sent pages of the block being sent, and lets the judge
    // see the client at most every pollMs.
    void watchClient(HttpSocket* __client);
    // Tells the workers of the room given back so far (room), and starts
    // counting anew.
    void noticeRoom();
    bool isComplete() EXCLUDES(lock);
    bool isEveryWorkerDead() EXCLUDES(lock);
    // Kills every worker, waits for each to end and deletes it.
    void stopWorkers() EXCLUDES(lock);
    // The connection thread, as it wakes: feeds the tuner, sets the workers
    // allowed, and forks up to them as far as the blocks left want workers
    // (findWork).
    void tuneWorkers() EXCLUDES(lock);
    // While the first worker of a body cut at once runs alone: at __now,
    // once its head start is over, notes its speed and starts the others.
    // True when the others have started (or no head start was given).
    bool endHeadStart(uint32_t __now) EXCLUDES(lock);
    // The workers allowed by __target and the share of the origin's budget.
    int allowWorkers(int __target) const;
    // What is left for the workers: whether every worker at work has a
    // block worth measuring it by (measurable), and how many more workers
    // the blocks left want (wanted).
    struct Work {
        bool measurable;
        int wanted;
    };
    Work findWork() const EXCLUDES(lock);

    // Set by setClock, read as a transfer is made.
    static std::atomic<Clock*> clockForNew;
    // The clock set, or the machine's.
    static Clock& takeClock();

    // Set before the first worker starts, then only read.
    Clock& clock;
    // The client's request without a Range or If-Range of its own: each
    // worker sends a copy of it, with the Range its block needs.
    const HttpRequest request;
    const TransferBody body;
    const uint32_t startTime; // tick count when the transfer began
    const int proxyPort;
    const bool clientOnLoopback;
    const int originTimeoutMs;
    const uint32_t clientAddress;
    SSL_CTX* const originTls; // not owned
    const TlsSession originSession;
    const std::string originKey;
    // The transfer's place among its origin's (OriginLimits::joinTransfer).
    const uint64_t originTicket;

    mutable Mutex lock;
    BlockChain chain GUARDED_BY(lock);
    // Every worker, owned: the first added by start(), forks by start() too
    // for a body cut at once, else by the first worker once its first block
    // is in; removed, joined and deleted by stopWorkers(), or deleted
    // unstarted by start() when the first worker cannot start.
    std::vector<TransferWorker*> workers GUARDED_BY(lock);
    // Batches of forks registered and not yet started; stopWorkers waits for
    // them, so that no thread starts on a deleted worker.
    int startingForks GUARDED_BY(lock) = 0;
    // The first reason a range answer was refused for.
    std::string refusal GUARDED_BY(lock);
    // Set by stopWorkers: no more forks.
    bool stopping GUARDED_BY(lock) = false;
    // Set once a block has been asked for twice (findLateBlock).
    bool duplicated GUARDED_BY(lock) = false;
    // The free worker that looks every watchMs for a block that lags, or
    // null; not owned.
    TransferWorker* watcher GUARDED_BY(lock) = nullptr;

    // Wakes the connection thread (bytes arrived, a block was let go, a
    // worker ended or forks started), and the workers (room given back).
    Signal arrival;
    Signal room;
    // The connection thread only: bytes sent, and so given back, since the
    // workers were last told of room. They are told once per
    // roomNoticeBytes (a receive slice), and before the connection thread
    // waits, rather than for every piece: a worker woken for a piece would
    // find room for that piece alone, and go back to sleep; and workers that
    // wait to ask for a range need a mebibyte of room.
    static constexpr uint32_t roomNoticeBytes = 256 * 1024;
    // The connection thread sends a block's bytes in pieces of at most this
    // much (a receive slice): each piece costs a system call, a look at the
    // seams and at the client.
    static constexpr int sendPiece = static_cast<int>(MemoryBudget::receiveSlice);
    uint32_t unnoticedRoom = 0;

    // Written by the connection thread, read by workers to bound what they
    // receive and ask for: body bytes sent to the client, and how far past
    // them the blocks may receive (watchClient).
    std::atomic<uint64_t> sentPosition;
    std::atomic<uint64_t> aheadLimit{ClientPace::unjudgedAhead};
    // Received bytes not yet sent, and room reserved for receives: workers
    // add, the connection thread takes away what it sends.
    std::atomic<uint64_t> heldBytes{0};
    // Set by a worker, read by every worker: no more ranges are asked for.
    std::atomic<bool> rangesRefused{false};
    // Written by the connection thread (tuneWorkers; the constructor
    // before), read by workers: the workers the transfer may run now.
    std::atomic<int> allowedWorkers{1};
    // Workers add each wait for room; the connection thread reads it.
    std::atomic<uint32_t> roomWaits{0};
    // Written by the first worker after its first block, read by the
    // connection thread: its speed, bytes per second; 0 unknown.
    std::atomic<uint64_t> firstSpeed{0};
    // Set once the workers the transfer starts with are forked (start, the
    // end of the head start, or the first block's finishBlock): from then
    // on the connection thread
    // tunes and grows the count.
    std::atomic<bool> forksBegun{false};
    // Set by start() before any worker runs, for a body cut at once from an
    // origin not yet learnt: its first worker runs alone. Cleared, and the
    // others forked, by whichever comes first: the connection thread once
    // the head start is over (endHeadStart), or the first worker as it
    // finishes its first block (finishBlock), before it cuts another.
    std::atomic<bool> headStart{false};
    // Set by start() before any worker runs: the body fits the window, and
    // is cut at once into blocks of its first block's size
    // (BlockChain::sizeFirstBlock), every worker started with the first.
    std::atomic<bool> cutAtOnce{false};
    // Written by the connection thread (watchClient), read by workers: the
    // judge knows the client's pace, or that it keeps up.
    std::atomic<bool> clientJudged{false};
    // Each worker adds what it receives. The workers at work: counted when
    // registered (start, makeForks), so that workers started together count
    // each other from their first range on; uncounted when their thread ends
    // (noteWorkerEnded) or does not start.
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<int> runningWorkers{0};

    // The connection thread only: the block being sent (the chain's first,
    // or null while the chain is empty), when the last byte went out, the
    // judge of the client and when it last looked.
    ContentBuffer* current = nullptr;
    // The connection thread only: why the body was not sent whole, when
    // not for the client.
    std::string failure;
    // The connection thread only: the last bytes of the blocks sent and
    // freed, as many as a seam may hold, kept as each block is freed.
    std::string sentTail;
    BodyCopy* copy = nullptr; // the connection thread's; see setCopy
    uint32_t lastByteTime;
    bool stallExcused = false; // the stall clock began again for a busy origin's pause
    ClientPace pace;
    uint32_t lastWatched;
    // The connection thread only: the tuner of the workers' count, the
    // room waits it has seen, whether what it learnt has been kept, and
    // whether a look saw its origin capped as busy.
    ConnectionTuner tuner;
    uint32_t seenRoomWaits = 0;
    bool learntKept = false;
    bool metCap = false;
    // The connection thread only: whether a look saw the bytes of the first
    // worker in its head start, how many were there and when, the start of
    // its timing (endHeadStart).
    bool headStartSeen = false;
    uint64_t headStartBytes0 = 0;
    uint32_t headStartSince = 0;
    bool tunedOnce = false;
    uint32_t lastTuned = 0;
};

#endif
