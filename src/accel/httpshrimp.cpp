#include "accel/httpshrimp.h"

#include <algorithm>
#include <utility>

#include "accel/contentbuffer.h"
#include "accel/originlimits.h"
#include "accel/workershares.h"
#include "base/counters.h"
#include "base/speed.h"
#include "http/httpresponse.h"
#include "log/console.h"
#include "net/httpsocket.h"

std::atomic<int> HttpShrimp::progressWindowMs{5000};
std::atomic<int> HttpShrimp::maxForkedShrimps{256};

// Worker numbers go on from one transfer and one connection to the next.
static std::atomic<int> shrimpIdGenerator{0};

HttpShrimp::HttpShrimp(AcceleratedTransfer* __transfer, bool __forked)
    : shrimpId(shrimpIdGenerator.fetch_add(1)), transfer(__transfer), clock(__transfer->getClock()),
      request(__transfer->getRequest()), response(new HttpResponse), forked(__forked) {}

// Before the thread starts: nobody else can reach the worker yet.
HttpShrimp::HttpShrimp(AcceleratedTransfer* __transfer,
                       HttpSocket* __stream) NO_THREAD_SAFETY_ANALYSIS
    : HttpShrimp(__transfer, false) {
    remoteSocket = __stream;
    startTime = clock.now();
    stream = AcceleratedTransfer::Stream{true, __transfer->getBody().getBegin(),
                                         __transfer->getBody().getEnd()};
    restartWindow();
}

TransferWorker* HttpShrimp::makeFork() {
    if (!WorkerShares::takeWorker(transfer->getClientAddress(), maxForkedShrimps.load()))
        return nullptr;
    return new HttpShrimp(transfer, true);
}

HttpSocket* HttpShrimp::giveBackStream() {
    MutexGuard guard(criticalMutex);
    HttpSocket* origin = remoteSocket;
    remoteSocket = nullptr;
    return origin;
}

// After the thread has been joined: nobody else can reach the socket.
HttpShrimp::~HttpShrimp() NO_THREAD_SAFETY_ANALYSIS {
    delete remoteSocket;
    delete response;
    if (forked)
        WorkerShares::releaseWorker(transfer->getClientAddress());
}

void HttpShrimp::kill() {
    dead.store(true);
    {
        MutexGuard guard(criticalMutex);
        if (remoteSocket)
            remoteSocket->shutdown();
    }
    // A worker that waits (for room, for a block, for a busy origin or
    // after a failed attempt) sees that it was killed.
    transfer->notifyRoom();
}

void HttpShrimp::process() {
    ContentBuffer* block;
    {
        MutexGuard guard(criticalMutex);
        block = contentBuffer;
    }
    // Counted at the origin already, when forked or as the transfer began.
    const std::string& origin = transfer->getOriginKey();
    bool countedOut = false;
    // Only the first worker starts with a block, and with the stream that
    // carries it.
    if (block) {
        setServed(true);
        followsStream = true;
        printLine("shrimp begin at " + std::to_string(blockPosition));
    }
    while (!dead.load()) {
        // More workers than the transfer may run now: this one leaves, its
        // block, if any, let go with what it holds for another worker; once
        // per receive slice and before every range. Not the worker of the
        // first block not yet full (leaveBeyondTarget says which may).
        if (transfer->isBeyondTarget() && (left = transfer->leaveBeyondTarget(this, block))) {
            block = nullptr;
            break;
        }
        if (!block) {
            bool tookOver = false;
            block = transfer->takeBlock(this, getStream(), tookOver);
            if (!block) {
                // Perhaps given none to leave: it looks again above.
                if (!dead.load() && transfer->isBeyondTarget())
                    continue;
                break;
            }
            if (tookOver)
                printTakeOver();
        }
        if (!stream.bringsAt(blockPosition)) {
            // A new range: not before a busy origin's pause has run out, nor
            // by more workers than it serves, nor before the client has room
            // for it; nor during a pause that began while it waited for room.
            uint64_t rangeEnd = 0;
            bool ready;
            do {
                ready = waitForOrigin(block) && (rangeEnd = waitToAsk(block)) != 0;
            } while (ready && OriginLimits::getWaitMs(origin, clock.now()) > 0);
            if (!ready) {
                // Left as one beyond the workers allowed, its block let go
                // already.
                if (left) {
                    block = nullptr;
                    break;
                }
                // Killed, or the block was taken over while this worker
                // waited.
                releaseBlock(block, false);
                block = nullptr;
                continue;
            }
            if ((countedOut = OriginLimits::leaveBeyondCap(origin, clock.now())))
                break;
            Attempt attempt = establishConnection(block, rangeEnd);
            if (attempt != Attempt::established) {
                dropConnection();
                releaseBlock(block, attempt == Attempt::failed);
                block = nullptr;
                if (attempt == Attempt::busy) {
                    // The block stays free for the streams that carry on.
                    if ((countedOut = OriginLimits::leaveBeyondCap(origin, clock.now())))
                        break;
                    continue;
                }
                if (attempt == Attempt::refused) {
                    // The origin does not serve this resource by ranges (or
                    // it changed): ask no more; the streams already open
                    // carry the rest.
                    transfer->refuseRanges(refusal);
                    break;
                }
                waitAfterFailure();
                continue;
            }
        }
        block = receiveBlock(block);
    }
    if (block)
        releaseBlock(block, false);
    // The origin may count the connection against this address until it
    // is closed.
    dropConnection();
    OriginLimits::leaveWorker(origin, !countedOut, clock.now());
    printLine("shrimp " + std::to_string(shrimpId) + " died. Its speed is " +
              std::to_string(calculateSpeed() / 1000) + "kB/s");
    if (!left)
        transfer->noteWorkerEnded();
    dead.store(true);
    transfer->noteArrival(0);
}

void HttpShrimp::holdBlock(ContentBuffer* __block, Mutex&) {
    __block->worker.store(this);
    blockBegin = __block->dataBegin;
    blockPosition = __block->getFillPosition();
    blockEnd = __block->dataEnd.load();
    blockReceived = false;
    restartWindow();
    restartProgress(clock.now());
    MutexGuard guard(criticalMutex);
    contentBuffer = __block;
    cutOff.store(false);
}

bool HttpShrimp::yieldBlock(ContentBuffer* __block, Mutex&) {
    // Under this worker's lock its receives into the block are settled:
    // either something has arrived (no take-over), or it never writes into
    // the block again.
    MutexGuard guard(criticalMutex);
    if (__block->writePos.load() != 0)
        return false;
    if (contentBuffer == __block) {
        contentBuffer = nullptr;
        if (remoteSocket)
            remoteSocket->shutdown();
    }
    return true;
}

bool HttpShrimp::shortenBlock(ContentBuffer* __block, uint64_t& __end, bool __stopStream, Mutex&) {
    // Under this worker's lock its receives into the block are settled: each
    // reads the block's end first, so none writes past the new one.
    MutexGuard guard(criticalMutex);
    uint64_t filled = __block->getFillPosition();
    if (__end == 0)
        __end = filled;
    if (contentBuffer != __block || filled == __block->dataEnd.load() || filled > __end)
        return false;
    __block->dataEnd.store(__end);
    if (filled < __end)
        return true;
    contentBuffer = nullptr;
    cutOff.store(!__stopStream);
    if (__stopStream && remoteSocket)
        remoteSocket->shutdown();
    __block->worker.store(nullptr, std::memory_order_release);
    return true;
}

void HttpShrimp::dropStream(Mutex&) {
    dropConnection();
}

void HttpShrimp::releaseBlock(ContentBuffer* __block, bool __failed) {
    {
        MutexGuard guard(criticalMutex);
        if (contentBuffer != __block)
            return; // taken over: the block is no longer this worker's to touch
        contentBuffer = nullptr;
        if (__failed)
            __block->failures.fetch_add(1);
        __block->worker.store(nullptr, std::memory_order_release);
    }
    // A free block: another worker may take it, and the connection thread
    // may free it once sent.
    transfer->notifyRoom();
    transfer->noteArrival(0);
}

void HttpShrimp::printTakeOver() const {
    printLine("Shrimp " + std::to_string(shrimpId) + " occupied at " + std::to_string(blockBegin));
}

ContentBuffer* HttpShrimp::receiveBlock(ContentBuffer* __block) {
    int received = -1;
    uint32_t room = 0;
    bool readable = waitForBytes();
    if (readable && (room = waitForRoom()) > 0) {
        MutexGuard guard(criticalMutex);
        if (contentBuffer != __block) {
            // Taken over by a worker that reached it on its own stream, which
            // also shut this stream down; or split at this worker's fill
            // position, and let go as full: the stream goes on from there.
            transfer->releaseRoom(room);
            stream.open = cutOff.load();
            return nullptr;
        }
        // A split may have moved the block's end closer.
        blockEnd = __block->dataEnd.load();
        uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(room, blockEnd - blockPosition));
        int filled = __block->writePos.load(std::memory_order_relaxed);
        __block->prepare(filled, static_cast<int>(wanted));
        received = remoteSocket->receive(__block->buffer + filled, static_cast<int>(wanted));
        if (received > 0) {
            // The answer's first byte for the block: its seam goes in first.
            if (!seam.before.empty()) {
                __block->addSeam(std::move(seam));
                seam = ContentBuffer::Seam{0, std::string()};
            }
            __block->writePos.store(filled + received, std::memory_order_release);
        }
        transfer->releaseRoom(room - static_cast<uint32_t>(received > 0 ? received : 0));
    }
    if (received <= 0 && readable && room == 0 && cutOff.load() && !dead.load() &&
        ownSocket()->getSocketHandle() >= 0) {
        // Let go as full by a split while this worker waited for room: the
        // stream goes on where the block now ends.
        return nullptr;
    }
    if (received <= 0) {
        // The origin closed or failed, the stream was cut, or it is given up:
        // the block keeps what it holds, and the next worker to take it asks
        // for the rest on a new connection.
        dropConnection();
        releaseBlock(__block, !blockReceived);
        return nullptr;
    }
    transfer->noteArrival(static_cast<uint32_t>(received));
    addProgress(clock.now(), static_cast<uint64_t>(received));
    blockReceived = true;
    windowBytes += static_cast<uint64_t>(received);
    transferedBytes += static_cast<uint64_t>(received);
    stream.position += static_cast<uint64_t>(received);
    blockPosition += static_cast<uint64_t>(received);
    // Its range brought all it asked for: the rest is asked for anew.
    if (stream.position == stream.end)
        stream.open = false;
    if (blockPosition < blockEnd)
        return __block;
    return finishBlock(__block);
}

bool HttpShrimp::waitForBytes() {
    for (;;) {
        int window = progressWindowMs.load();
        uint32_t now = clock.now();
        uint32_t elapsed = now - windowStart;
        if (elapsed >= static_cast<uint32_t>(window)) {
            if (!isKeepingPace(windowBytes, elapsed, transfer->getMeanSpeedPerWorker(now)))
                return false;
            restartWindow();
            elapsed = 0;
        }
        if (ownSocket()->waitReadable(window - static_cast<int>(elapsed)))
            return true;
        // Shut down: killed, or the block was taken over.
        if (ownSocket()->getSocketHandle() < 0)
            return false;
    }
}

uint64_t HttpShrimp::waitToAsk(ContentBuffer* __block) {
    bool waited = false;
    for (;;) {
        uint32_t seen = transfer->getRoomChanges();
        // Beyond the workers allowed: it may be the one to leave. Asked
        // outside this worker's lock, which comes after the transfer's.
        if (transfer->isBeyondTarget() && (left = transfer->leaveBeyondTarget(this, __block))) {
            heldBack.store(false);
            return 0;
        }
        {
            MutexGuard guard(criticalMutex);
            if (dead.load() || contentBuffer != __block) {
                heldBack.store(false);
                return 0;
            }
            blockEnd = __block->dataEnd.load(); // a split may have moved it
        }
        uint64_t end = transfer->getRangeEnd(blockBegin, blockPosition, blockEnd);
        if (end > blockPosition) {
            // Time spent waiting for the client says nothing of a stream's
            // pace: the block does not lag.
            if (waited) {
                restartProgress(clock.now());
                heldBack.store(false);
            }
            return end;
        }
        waited = true;
        heldBack.store(true);
        transfer->noteHeldBack();
        // The client takes bytes, or the judge allows more: both wake this
        // wait, as do a kill, a take-over, a split and a lower count.
        transfer->waitForRoom(seen, -1);
    }
}

uint32_t HttpShrimp::waitForRoom() {
    uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(
        std::min(blockEnd, stream.end) - blockPosition, MemoryBudget::receiveSlice));
    bool waited = false;
    for (;;) {
        uint32_t seen = transfer->getRoomChanges();
        bool fromBudget = false;
        uint32_t room = transfer->reserveRoom(blockBegin, blockPosition, wanted, fromBudget);
        if (room > 0) {
            // Time spent held back says nothing of the stream's pace.
            if (waited) {
                restartWindow();
                restartProgress(clock.now());
                heldBack.store(false);
            }
            return room;
        }
        // Killed, or the block was taken over or let go by a split
        // meanwhile: each wakes this wait.
        if (dead.load() || ownSocket()->getSocketHandle() < 0 || cutOff.load()) {
            heldBack.store(false);
            return 0;
        }
        waited = true;
        heldBack.store(true);
        transfer->noteHeldBack();
        // Room of this transfer comes back with a signal of its own; the
        // budget of all transfers signals the workers it holds back.
        if (fromBudget)
            transfer->waitForBudget(seen);
        else
            transfer->waitForRoom(seen, -1);
    }
}

void HttpShrimp::waitAfterFailure() {
    uint32_t start = clock.now();
    for (;;) {
        uint32_t seen = transfer->getRoomChanges();
        uint32_t elapsed = clock.now() - start;
        if (dead.load() || elapsed >= static_cast<uint32_t>(retryPauseMs))
            return;
        // kill() wakes this wait.
        transfer->waitForRoom(seen, retryPauseMs - static_cast<int>(elapsed));
    }
}

bool HttpShrimp::isKeepingPace(uint64_t __bytes, uint32_t __elapsed, uint32_t __meanSpeed) {
    if (__bytes == 0)
        return false;
    uint64_t speed = bytesPerSecond(__bytes, __elapsed == 0 ? 1 : __elapsed);
    return speed >= __meanSpeed / slowShare + (__meanSpeed % slowShare != 0);
}

void HttpShrimp::restartWindow() {
    windowStart = clock.now();
    windowBytes = 0;
}

bool HttpShrimp::waitForOrigin(ContentBuffer* __block) {
    const std::string& origin = transfer->getOriginKey();
    if (OriginLimits::getWaitMs(origin, clock.now()) == 0)
        return true;
    // An open stream of this worker would hold one of the connections the
    // origin allows while nothing is asked of it.
    dropConnection();
    // The origin asked for the pause: the block does not lag meanwhile.
    heldBack.store(true);
    for (;;) {
        uint32_t seen = transfer->getRoomChanges();
        uint32_t wait = OriginLimits::getWaitMs(origin, clock.now());
        if (wait == 0) {
            restartProgress(clock.now());
            heldBack.store(false);
            return true;
        }
        {
            MutexGuard guard(criticalMutex);
            if (dead.load() || contentBuffer != __block) {
                heldBack.store(false);
                return false;
            }
        }
        // A kill or a take-over wakes this wait.
        transfer->waitForRoom(seen, static_cast<int>(wait));
    }
}

void HttpShrimp::noteBusy(bool __followsStream, const std::string& __retryAfter) {
    auto date = static_cast<int64_t>(time(nullptr));
    // This worker's last connection, when its answer was being read just
    // before, may still count at the origin: it may not have seen it close.
    OriginLimits::noteBusy(transfer->getOriginKey(),
                           request.getWrittenHost() + ":" + std::to_string(request.getPort()),
                           __followsStream ? 1 : 0, OriginLimits::getPauseMs(__retryAfter, date),
                           OriginLimits::getCapMs(__retryAfter, date), clock.now());
}

void HttpShrimp::dropConnection() {
    {
        // Closed, not only shut down: an origin blocked sending into it sees
        // the end at once, and stops counting it among the connections it
        // serves this address.
        MutexGuard guard(criticalMutex);
        if (remoteSocket)
            remoteSocket->shutdown();
        delete remoteSocket;
        remoteSocket = nullptr;
    }
    stream.open = false;
    setServed(false);
}

void HttpShrimp::setServed(bool __served) {
    if (served == __served)
        return;
    served = __served;
    OriginLimits::noteServed(transfer->getOriginKey(), __served);
}

ContentBuffer* HttpShrimp::finishBlock(ContentBuffer* __block) {
    uint32_t perBlockSeconds = 0;
    if (__block->dataBegin == transfer->getBody().getBegin()) {
        // What arrives in BlockChain::blockSeconds at the speed of the first
        // block.
        uint64_t worth = uint64_t{BlockChain::blockSeconds} * calculateSpeed();
        perBlockSeconds = worth > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(worth);
        // The tuner's hint: what one connection brings alone.
        if (clock.now() - startTime >= ConnectionTuner::minHintMs)
            transfer->noteFirstSpeed(calculateSpeed());
        printLine("updateBlockSize " + std::to_string(perBlockSeconds));
    }
    bool tookOver = false;
    ContentBuffer* next =
        transfer->finishBlock(this, __block, getStream(), perBlockSeconds, tookOver);
    if (tookOver)
        printTakeOver();
    return next;
}

HttpShrimp::Attempt HttpShrimp::establishConnection(ContentBuffer* __block, uint64_t __end) {
    RangeAsk ask;
    Attempt attempt = openConnection(__block, __end, ask);
    if (attempt == Attempt::established)
        attempt = askRange(ask);
    if (attempt == Attempt::established)
        attempt = readSeam(__block, ask);
    if (attempt != Attempt::established)
        return attempt;
    startTime = clock.now();
    transferedBytes = 0;
    stream = AcceleratedTransfer::Stream{true, ask.start, ask.asked + response->getContentLength()};
    followsStream = true;
    restartWindow();
    restartProgress(startTime);
    return Attempt::established;
}

bool HttpShrimp::replaceSocket(ContentBuffer* __block, uint64_t __end, RangeAsk& __ask) {
    // A split may have brought the block's end closer since __end was
    // chosen: a range up to the block's end asks no further than its new one.
    uint64_t chosenEnd = blockEnd;
    bool goesOn;
    {
        MutexGuard guard(criticalMutex);
        if (remoteSocket)
            remoteSocket->shutdown();
        delete remoteSocket;
        remoteSocket = new HttpSocket;
        // Killed, or the block was taken over while this worker waited.
        goesOn = !dead.load() && contentBuffer == __block;
        if (goesOn) {
            __ask.cutFill = __block->seamFill.load();
            __ask.cutFrom = __block->seamFrom.load();
            blockEnd = __block->dataEnd.load();
        }
    }
    stream.open = false;
    __ask.end = __end == chosenEnd ? blockEnd : __end;
    return goesOn;
}

HttpShrimp::Attempt HttpShrimp::openConnection(ContentBuffer* __block, uint64_t __end,
                                               RangeAsk& __ask) {
    // A worker between two ranges stays counted among those its origin
    // serves until its next connection fails: the origin may not have seen
    // the last one close yet, and a busy answer to another worker meanwhile
    // would set the origin's cap one short.
    if (!replaceSocket(__block, __end, __ask)) {
        setServed(false);
        return Attempt::failed;
    }
    __ask.followed = followsStream;
    followsStream = false;
    seam = ContentBuffer::Seam{0, std::string()};
    // The name may lead elsewhere now than for the client's request: never
    // to the proxy itself, nor to this machine or its link for a client
    // that is not on it.
    HttpSocket* sock = ownSocket();
    HttpSocket::OriginConnect connected =
        sock->connectOrigin(request.getHost(), request.getPort(), transfer->getProxyPort(),
                            transfer->getOriginTimeoutMs(), transfer->isClientOnLoopback());
    if (connected != HttpSocket::OriginConnect::connected)
        setServed(false);
    if (connected == HttpSocket::OriginConnect::loopsBack ||
        connected == HttpSocket::OriginConnect::forbidden) {
        refusal = "the origin leads to this machine";
        return Attempt::refused;
    }
    if (connected == HttpSocket::OriginConnect::failed) {
        // Not when the connect was cut short by a take-over or kill().
        if (sock->getSocketHandle() >= 0) {
            Counters::add(Counters::rangesFailed);
            printLine("failed to connect to " + request.getWrittenHost() + ":" +
                      std::to_string(request.getPort()));
        }
        return Attempt::failed;
    }
    setServed(true);
    // Over TLS the origin proves again that it is the host, as the first
    // connection's did, within the time it has for a head; one that no
    // longer does is not asked at all.
    if (transfer->getOriginTls()) {
        HttpSocket::TlsHandshake handshake =
            sock->startClientTls(transfer->getOriginTls(), request.getHost(),
                                 transfer->getOriginSession(), HttpResponse::headDeadlineMs.load());
        if (handshake.result == HttpSocket::TlsHandshake::unverified) {
            refusal = "certificate did not verify";
            return Attempt::refused;
        }
        if (handshake.result != HttpSocket::TlsHandshake::established)
            return Attempt::failed;
    }
    return Attempt::established;
}

HttpShrimp::Attempt HttpShrimp::askRange(RangeAsk& __ask) {
    // The answer begins up to overlapBytes before the block's first missing
    // byte: those bytes, which belong to what comes before, become the seam.
    // An answer for the same position that ended among them has brought
    // some: this one begins behind those, at least one byte before the
    // block, so that every answer that brings bytes moves on.
    __ask.start = blockPosition;
    __ask.asked = __ask.start -
                  std::min<uint64_t>(overlapBytes, __ask.start - transfer->getBody().getBegin());
    if (__ask.asked < __ask.start && __ask.cutFill == __ask.start)
        __ask.asked = std::max(__ask.asked, std::min(__ask.cutFrom, __ask.start - 1));
    std::string range = transfer->getBody().getRange(__ask.asked, __ask.end);
    if (range.empty())
        request.getMessage().removeHeader("range");
    else
        request.getMessage().setHeader("Range", range);
    Counters::add(Counters::rangeRequests);
    HttpSocket* sock = ownSocket();
    if (!request.sendHead(sock) || !response->parseResponse(sock)) {
        // Not when the worker was killed or its block taken over meanwhile:
        // the proxy itself cut the request short.
        if (!dead.load() && !sock->isShutDown())
            Counters::add(Counters::rangesFailed);
        return Attempt::failed;
    }
    // An origin that serves no more connections now: its answer is no
    // refusal of ranges, and its body is not read.
    const std::string& status = response->getStatus();
    if (status == "503" || status == "429") {
        Counters::add(Counters::rangesBusy);
        dropConnection();
        noteBusy(__ask.followed, response->getMessage().getHeader("retry-after"));
        return Attempt::busy;
    }
    refusal = transfer->getBody().getRefusal(*response, __ask.asked, __ask.end);
    if (!refusal.empty()) {
        Counters::add(Counters::rangesRefused);
        return Attempt::refused;
    }
    Counters::add(Counters::rangesUsed);
    return Attempt::established;
}

HttpShrimp::Attempt HttpShrimp::readSeam(ContentBuffer* __block, const RangeAsk& __ask) {
    HttpSocket* sock = ownSocket();
    std::string before(static_cast<size_t>(__ask.start - __ask.asked), '\0');
    for (size_t got = 0; got < before.size();) {
        int received = sock->receive(&before[got], static_cast<int>(before.size() - got));
        if (received <= 0) {
            // Once taken over, the block may be gone: it is touched only
            // while held, as a receive would.
            MutexGuard guard(criticalMutex);
            if (got == 0 || contentBuffer != __block)
                return Attempt::failed;
            __block->seamFrom.store(__ask.asked + got);
            __block->seamFill.store(__ask.start);
            return Attempt::cutShort;
        }
        got += static_cast<size_t>(received);
        Counters::add(Counters::seamBytes, static_cast<uint64_t>(received));
    }
    seam = ContentBuffer::Seam{__ask.start, std::move(before)};
    return Attempt::established;
}

uint32_t HttpShrimp::calculateSpeed() const {
    uint32_t elapsed = clock.now() - startTime;
    return elapsed == 0 ? 0 : clampTo32(bytesPerSecond(transferedBytes, elapsed));
}
