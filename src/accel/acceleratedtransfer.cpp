#include "accel/acceleratedtransfer.h"

#include <algorithm>

#include "accel/contentbuffer.h"
#include "accel/originlimits.h"
#include "accel/workershares.h"
#include "base/cppthread.h"
#include "base/speed.h"
#include "http/httpresponse.h"
#include "log/console.h"
#include "net/httpsocket.h"

std::atomic<int> AcceleratedTransfer::blockWaitMs{30 * 1000};
std::atomic<Clock*> AcceleratedTransfer::clockForNew{nullptr};

namespace {

// Each worker asks for the part of the transfer it needs by a Range of its
// own: the client's Range, and an If-Range that could turn a range answer
// into the whole body, go.
HttpRequest withoutRanges(const HttpRequest& __request) {
    HttpRequest request = __request;
    request.getMessage().removeHeaders("range");
    request.getMessage().removeHeaders("if-range");
    return request;
}

} // namespace

AcceleratedTransfer::AcceleratedTransfer(const HttpRequest& __request,
                                         const HttpResponse& __response, int __proxyPort,
                                         bool __clientOnLoopback, int __originTimeoutMs,
                                         const sockaddr_in& __client, SSL_CTX* __originTls,
                                         TlsSession __session)
    : clock(takeClock()), request(withoutRanges(__request)), body(__response),
      startTime(clock.now()), proxyPort(__proxyPort), clientOnLoopback(__clientOnLoopback),
      originTimeoutMs(__originTimeoutMs), clientAddress(__client.sin_addr.s_addr),
      originTls(__originTls), originSession(std::move(__session)),
      originKey(OriginLimits::makeKey(__originTls != nullptr, request.getWrittenHost(),
                                      request.getPort())),
      originTicket(OriginLimits::joinTransfer(originKey, startTime)),
      chain(body.getBegin(), body.getEnd()), sentPosition(body.getBegin()), lastByteTime(startTime),
      pace(startTime, body.getBegin()), lastWatched(startTime), tuner(BlockChain::maxWorkers) {
    MemoryBudget::joinTransfer();
    WorkerShares::joinTransfer(clientAddress);
    // An origin whose worth is known starts at its count, from the first
    // block on, and is not measured again.
    OriginLimits::Learnt learnt;
    if (OriginLimits::findLearnt(originKey, startTime, learnt))
        tuner.startRemembered(std::min(learnt.connections, BlockChain::maxWorkers));
    allowedWorkers.store(allowWorkers(tuner.getTarget()));
}

bool AcceleratedTransfer::isRelayedPlainly(const std::string& __originKey) {
    return OriginLimits::isOneEnough(__originKey, takeClock().now());
}

Clock& AcceleratedTransfer::takeClock() {
    Clock* given = clockForNew.load();
    return given ? *given : Clock::getReal();
}

AcceleratedTransfer::~AcceleratedTransfer() {
    MemoryBudget::release(heldBytes.load());
    MemoryBudget::leaveTransfer();
    WorkerShares::leaveTransfer(clientAddress);
    OriginLimits::leaveTransfer(originKey, originTicket, clock.now());
}

uint64_t AcceleratedTransfer::averageSpeed(uint64_t __bytes, uint32_t __milliseconds) {
    // Bytes per millisecond are kB/s.
    return bytesPerSecond(__bytes, __milliseconds == 0 ? 1 : __milliseconds) / 1000;
}

bool AcceleratedTransfer::start(TransferWorker* __first) {
    ContentBuffer* block;
    std::vector<TransferWorker*> forks;
    {
        MutexGuard guard(lock);
        uint32_t window = MemoryBudget::getWindow();
        uint64_t length = body.getEnd() - body.getBegin(); // the client's range, or the body
        uint32_t first = BlockChain::sizeFirstBlock(length, window);
        block = chain.cut(first);
        if (!block)
            return false;
        current = block;
        __first->holdBlock(block, lock);
        workers.push_back(__first);
        runningWorkers.fetch_add(1);
        // Its connection is open already: it counts at the origin whatever
        // room the budget has, and the other transfers' workers beyond
        // their share make room for it.
        OriginLimits::joinWorker(originKey);
        // A body cut at once has every worker start now, as a client that
        // opens its own ranges would: none waits for the first block to
        // come. They are registered before the first runs, one for each
        // block behind the first. From an origin not yet learnt the first
        // runs alone for a head start (endHeadStart): what one connection
        // brings alone is what tells an origin that punishes many from one
        // that paces each.
        if (BlockChain::cutsAtOnce(length, window)) {
            chain.setBlockSize(first);
            cutAtOnce.store(true);
            if (tuner.isSettled()) {
                forks = makeForks(__first, countStartForks());
                forksBegun.store(true);
            } else {
                headStart.store(true);
            }
        }
    }
    printLine("transferDataSpeeded()");
    if (!__first->startThread()) {
        // Out of threads: nothing has been read from the stream, so the
        // caller can still relay the body on its own thread. The workers
        // and the block go back; no other thread knows them.
        __first->releaseBlock(block, false);
        {
            MutexGuard guard(lock);
            workers.clear();
            chain.freeFront();
            current = nullptr;
            if (!forks.empty())
                --startingForks;
        }
        runningWorkers.store(0);
        uint32_t now = clock.now();
        OriginLimits::leaveWorker(originKey, true, now);
        for (TransferWorker* fork : forks) {
            OriginLimits::leaveWorker(originKey, true, now);
            delete fork;
        }
        return false;
    }
    startForks(forks);
    return true;
}

RelayOutcome AcceleratedTransfer::sendBody(HttpSocket* __client) {
    RelayOutcome outcome = RelayOutcome::done;
    for (;;) {
        uint32_t seen = arrival.getCount();
        watchClient(__client);
        // Seen before the blocks are drained: when every worker had ended by
        // then, whatever they received is drained below, and a block still
        // unfinished after that never will be.
        bool deadEnd = isEveryWorkerDead();
        outcome = sendReady(__client);
        if (outcome != RelayOutcome::done || isComplete())
            break;
        // While a busy origin's pause runs, nothing comes because the origin
        // asked for that: the stall clock starts again, once until a byte
        // goes out, so that an origin busy for ever still ends the transfer.
        uint32_t now = clock.now();
        if (now - lastByteTime >= static_cast<uint32_t>(blockWaitMs.load()) && !stallExcused &&
            OriginLimits::getWaitMs(originKey, now) > 0) {
            lastByteTime = now;
            stallExcused = true;
        }
        if (isStalled(current, deadEnd, lastByteTime, now, __client->getSocketHandle() < 0)) {
            failure = deadEnd ? "every range worker ended" : "the origin stopped sending";
            outcome = RelayOutcome::fromFailed;
            break;
        }
        tuneWorkers();
        // Whatever room was given back is told before the wait.
        if (unnoticedRoom > 0)
            noticeRoom();
        clock.wait(arrival, seen, pollMs);
    }
    bool complete = isComplete();
    if (complete) {
        uint64_t speed = averageSpeed(body.getEnd() - body.getBegin(), clock.now() - startTime);
        printLine("Transfer completed, avarage speed: " + std::to_string(speed) + "kB/s");
    } else {
        printLine("Transfer aborted at " + std::to_string(sentPosition.load()) + " of " +
                  std::to_string(body.getLength()) + " bytes");
    }
    stopWorkers();
    // The loop ends only when the body is complete, a send or a seam failed,
    // or the transfer stalled: each said so in outcome.
    return complete ? RelayOutcome::done : outcome;
}

bool AcceleratedTransfer::isStalled(const ContentBuffer* __current, bool __deadEnd,
                                    uint32_t __lastByteTime, uint32_t __now, bool __clientShut) {
    // The block can no longer be filled when its attempts are used up, since
    // no stream reaches it any more.
    bool givenUp =
        __current && !__current->worker.load() && __current->failures.load() >= maxAttempts;
    return __deadEnd || givenUp ||
           __now - __lastByteTime >= static_cast<uint32_t>(blockWaitMs.load()) || __clientShut;
}

RelayOutcome AcceleratedTransfer::sendReady(HttpSocket* __client) {
    for (;;) {
        ContentBuffer* block = current;
        if (!block) {
            {
                MutexGuard guard(lock);
                block = chain.front();
                if (!block)
                    return RelayOutcome::done;
                current = block;
            }
            room.notify();
        }
        int sent = block->readPos;
        RelayOutcome outcome = sendBlock(__client, block);
        if (outcome != RelayOutcome::done)
            return outcome;
        if (block->readPos != sent) {
            lastByteTime = clock.now();
            stallExcused = false;
        }
        if (block->readPos < block->getSize() || block->worker.load())
            return RelayOutcome::done;
        // A block split at its first byte brought nothing of its own.
        if (block->getSize() > 0)
            printLine(body.makeBufferingLine(block->dataEnd.load()));
        sentTail = getSentBefore(block);
        {
            MutexGuard guard(lock);
            chain.freeFront();
            current = chain.front();
        }
        // A block freed: a worker may cut the next one.
        room.notify();
    }
}

RelayOutcome AcceleratedTransfer::sendBlock(HttpSocket* __client, ContentBuffer* __block) {
    for (;;) {
        // Loaded before the seams: a seam within the bytes filled is seen.
        int filled = __block->writePos.load(std::memory_order_acquire);
        if (__block->readPos >= filled)
            return RelayOutcome::done;
        int size = filled - __block->readPos;
        if (size > sendPiece)
            size = sendPiece;
        // No byte of a range answer goes out before the bytes it carried in
        // front of it have been found equal to those sent there: else it is
        // of another body, and the transfer ends cut.
        uint64_t position = __block->dataBegin + static_cast<uint64_t>(__block->readPos);
        uint64_t seam = __block->getNextSeam(position);
        if (seam == position) {
            if (!__block->isSeamMatched(seam, getSentBefore(__block))) {
                failure = "a range answer was of another body";
                return RelayOutcome::cut;
            }
            seam = __block->getNextSeam(position + 1);
        }
        if (seam - position < static_cast<uint64_t>(size))
            size = static_cast<int>(seam - position);
        // A piece with more of the block behind it goes out with the next.
        bool more = __block->readPos + size < filled;
        if (copy)
            copy->keep(__block->buffer + __block->readPos, static_cast<size_t>(size));
        if (__client->send(__block->buffer + __block->readPos, size, more) != size)
            return RelayOutcome::toFailed;
        __block->readPos += size;
        sentPosition.store(__block->dataBegin + static_cast<uint64_t>(__block->readPos));
        heldBytes.fetch_sub(static_cast<uint64_t>(size));
        MemoryBudget::release(static_cast<uint64_t>(size));
        unnoticedRoom += static_cast<uint32_t>(size);
        if (unnoticedRoom >= roomNoticeBytes)
            noticeRoom();
        watchClient(__client);
        // While blocks are ready the loop of sendBody does not come round:
        // a fast body is sent in long runs, and the tuner's windows would
        // end only between them, the body gone before they have measured.
        tuneWorkers();
    }
}

std::string AcceleratedTransfer::getSentBefore(const ContentBuffer* __block) const {
    // The block's own sent bytes are still there (releaseSent keeps the
    // last seamSize of them); those of the blocks before are in sentTail.
    const size_t kept = ContentBuffer::seamSize;
    size_t inBlock = std::min(static_cast<size_t>(__block->readPos), kept);
    size_t before = std::min(sentTail.size(), kept - inBlock);
    std::string sent = sentTail.substr(sentTail.size() - before);
    sent.append(__block->buffer + __block->readPos - inBlock, inBlock);
    return sent;
}

void AcceleratedTransfer::noticeRoom() {
    unnoticedRoom = 0;
    room.notify();
}

void AcceleratedTransfer::watchClient(HttpSocket* __client) {
    // The pages of the block being sent go back as it drains, after every
    // piece: a client that was behind takes a burst of a mebibyte or more
    // when its socket has room, all within one look.
    if (current)
        current->releaseSent();
    uint32_t now = clock.now();
    if (now - lastWatched < static_cast<uint32_t>(pollMs))
        return;
    lastWatched = now;
    int unsent = __client->getUnsentBytes();
    pace.observe(now, sentPosition.load(), unsent);
    clientJudged.store(pace.isJudged());
    // The judge bounds what is held past what the client has taken: what
    // waits in its socket counts, as full as it has recently been while the
    // client is behind. A client that has taken all it was sent waits for
    // the workers: none of that is held back from them then.
    uint64_t ahead = pace.getAheadLimit();
    if (ahead != ClientPace::unbounded) {
        uint64_t queued =
            unsent > 0 ? std::max<uint64_t>(static_cast<uint64_t>(unsent), pace.getQueuePeak()) : 0;
        ahead = ahead > queued ? ahead - queued : 0;
        // Every worker at work may still make one receive.
        if (pace.isJudged())
            ahead = std::max<uint64_t>(
                ahead, uint64_t{MemoryBudget::receiveSlice} *
                           static_cast<uint64_t>(std::max(runningWorkers.load(), 1)));
    }
    if (aheadLimit.exchange(ahead) != ahead)
        room.notify();
}

bool AcceleratedTransfer::isComplete() {
    MutexGuard guard(lock);
    return chain.isComplete();
}

bool AcceleratedTransfer::isEveryWorkerDead() {
    MutexGuard guard(lock);
    for (TransferWorker* worker : workers)
        if (!worker->isDead())
            return false;
    return true;
}

void AcceleratedTransfer::stopWorkers() {
    // Once stopping is set no fork is made; forks made before are started
    // first, so that none starts on a worker deleted here.
    std::vector<TransferWorker*> stopped;
    for (;;) {
        uint32_t seen = arrival.getCount();
        {
            MutexGuard guard(lock);
            stopping = true;
            if (startingForks == 0) {
                stopped.swap(workers);
                break;
            }
        }
        clock.wait(arrival, seen, pollMs);
    }
    for (TransferWorker* worker : stopped)
        worker->kill();
    // Workers waiting for room or for a block see that they were killed.
    room.notify();
    for (TransferWorker* worker : stopped) {
        worker->joinThread();
        delete worker;
    }
}

ContentBuffer* AcceleratedTransfer::takeBlock(TransferWorker* __worker, const Stream& __stream,
                                              bool& __tookOver) {
    Stream stream = __stream;
    while (!__worker->isDead()) {
        uint32_t seen = room.getCount();
        ContentBuffer* block = nullptr;
        bool split = false;
        int waitMs = -1;
        {
            MutexGuard guard(lock);
            if (watcher == __worker)
                watcher = nullptr;
            // More workers than allowed: this one may be the one to leave,
            // unless the first block not yet full is free: it takes that.
            if (__worker->isDead() || (isBeyondTarget() && chain.maySpare(__worker, nullptr)))
                return nullptr;
            block = continueStream(__worker, stream, __tookOver);
            if (block)
                return block;
            bool wait = false;
            if (!(block = findFreeBlock(stream)) && !(block = cutBlock(stream, wait)) && !wait) {
                // Nothing is left to cut or to take free: the transfer nears
                // its end, and this worker would stand idle. Its stream, if
                // open, stopped where another's block begins: what the origin
                // sends on it now is of no use.
                if (stream.open) {
                    __worker->dropStream(lock);
                    stream.open = false;
                }
                if (!(block = splitBlock(wait)) && !wait)
                    return nullptr;
                split = block != nullptr;
                // One free worker watches the clock; the others wait for
                // room, which the split wakes them for.
                if (!block && !watcher) {
                    watcher = __worker;
                    waitMs = watchMs;
                }
            }
            if (block)
                __worker->holdBlock(block, lock);
        }
        if (split) {
            // The block split may have been let go full, and its worker may
            // wait for room for it.
            arrival.notify();
            room.notify();
        }
        if (block)
            return block;
        // The client is behind: wait until it has taken more, or a block is
        // let go; or look again soon for a block that lags.
        clock.wait(room, seen, waitMs);
    }
    return nullptr;
}

ContentBuffer* AcceleratedTransfer::finishBlock(TransferWorker* __worker, ContentBuffer* __block,
                                                const Stream& __stream, uint32_t __perBlockSeconds,
                                                bool& __tookOver) {
    bool firstBlock = __block->dataBegin == body.getBegin();
    std::vector<TransferWorker*> forks;
    ContentBuffer* next;
    {
        // Releasing and looking for the successor in one hold of the lock:
        // the connection thread cannot free the block in between, so the
        // search cannot meet a new block that took over its storage.
        MutexGuard guard(lock);
        if (firstBlock && !cutAtOnce.load())
            chain.setBlockSize(BlockChain::sizeBlocks(chain.getEnd() - chain.getCutPosition(),
                                                      MemoryBudget::getWindow(),
                                                      __perBlockSeconds));
        __worker->releaseBlock(__block, false);
        if (__worker->isDead())
            return nullptr;
        // A first block that ends within its head start: the others are
        // forked before the stream cuts the next block, one for each block
        // behind the first, as they would have been with the transfer.
        if (firstBlock && cutAtOnce.load() && headStart.exchange(false)) {
            forks = makeForks(__worker, countStartForks());
            forksBegun.store(true);
        }
        // The stream goes on into its next block before the further workers
        // start, so that none of them asks for that block by a range of its
        // own.
        next = continueStream(__worker, __stream, __tookOver);
        if (firstBlock && !cutAtOnce.load()) {
            forks = makeForks(__worker, countStartForks());
            forksBegun.store(true);
        }
    }
    startForks(forks);
    return next;
}

ContentBuffer* AcceleratedTransfer::continueStream(TransferWorker* __worker, const Stream& __stream,
                                                   bool& __tookOver) {
    if (!__stream.open || __stream.position >= __stream.end)
        return nullptr;
    // The stream stands where the next block is to be cut: it cuts that block
    // for itself.
    if (__stream.position == chain.getCutPosition()) {
        bool wait = false;
        ContentBuffer* next = cutBlock(__stream, wait);
        if (next)
            __worker->holdBlock(next, lock);
        return next;
    }
    ContentBuffer* next = chain.findAt(__stream.position);
    if (!next || !__stream.reaches(next->dataBegin, next->dataEnd))
        return nullptr;
    TransferWorker* other = next->worker.load();
    if (other ? !other->yieldBlock(next, lock) : next->writePos.load() != 0)
        return nullptr;
    // The worker that gave the block up may be waiting for room for it: it
    // goes on to another block.
    if (other)
        room.notify();
    __worker->holdBlock(next, lock);
    __tookOver = true;
    return next;
}

ContentBuffer* AcceleratedTransfer::findFreeBlock(const Stream& __stream) const {
    return chain.findFree([&](const ContentBuffer* __block) {
        uint64_t start = __block->getFillPosition();
        if (__stream.reaches(start, __block->dataEnd))
            return true;
        return __block->failures.load() < maxAttempts &&
               (body.getRange(start, body.getEnd()).empty() || !rangesRefused.load());
    });
}

ContentBuffer* AcceleratedTransfer::cutBlock(const Stream& __stream, bool& __wait) {
    uint64_t position = chain.getCutPosition();
    uint32_t size = chain.getNextSize();
    // Nothing left, or nothing this worker could fetch without a range.
    __wait = false;
    if (position == chain.getEnd() ||
        (rangesRefused.load() && !__stream.reaches(position, position + size)))
        return nullptr;
    // Beyond the window, or no memory now: try again when the client has
    // taken more.
    __wait = true;
    if (!chain.mayCut(sentPosition.load(), MemoryBudget::getWindow()))
        return nullptr;
    return chain.cut(size);
}

ContentBuffer* AcceleratedTransfer::splitBlock(bool& __watch) {
    __watch = false;
    if (rangesRefused.load() || stopping)
        return nullptr;
    // A block whose worker's stream has not brought it a byte yet is left
    // to that stream: it may be as fast as any.
    // Nor is one whose worker is held back: a second connection would wait
    // as well.
    BlockChain::Split split = chain.findSplit([](const ContentBuffer* __block) {
        TransferWorker* worker = __block->worker.load();
        if (!worker)
            return false;
        TransferWorker::Progress progress = worker->getProgress();
        return progress.bytes > 0 && !progress.heldBack;
    });
    bool twice = false;
    if (!split.block) {
        // A block with enough still to come whose stream has not begun, or
        // whose worker waits, may be split later: the free workers stay.
        __watch = chain
                      .findSplit([](const ContentBuffer* __block) {
                          return __block->worker.load() != nullptr;
                      })
                      .block != nullptr;
        if (duplicated)
            return nullptr;
        bool late = false;
        split = findLateBlock(clock.now(), late);
        __watch = __watch || late;
        if (!split.block)
            return nullptr;
        twice = true;
    }
    // The block's worker is told of its new end under its own lock: from
    // then on it writes nothing past it. A block asked for twice because its
    // worker is slow, not stalled, is its worker's no more.
    // The worker may have let the block go meanwhile, on its own.
    TransferWorker* holder = split.block->worker.load();
    __watch = true;
    if (!holder)
        return nullptr;
    ContentBuffer* tail =
        BlockChain::makeTail(split.block, twice ? split.block->getFillPosition() : split.at);
    bool stopStream = twice && clock.now() - holder->getProgress().lastArrival < stallMs;
    if (!tail || !holder->shortenBlock(split.block, split.at, stopStream, lock)) {
        // No memory now, or the block was filled or let go meanwhile.
        delete tail;
        return nullptr;
    }
    chain.insertTail(split.block, tail);
    duplicated = duplicated || twice;
    return tail;
}

BlockChain::Split AcceleratedTransfer::findLateBlock(uint32_t __now, bool& __watch) const {
    // Each block being fetched, and when its worker would finish it at the
    // pace it has shown: never, once it has brought nothing for stallMs; not
    // yet known before it has been measured for that long.
    struct Fetch {
        ContentBuffer* block;
        uint64_t rest;
        uint64_t finishMs; // UINT64_MAX: stalled; 0: not known
        uint64_t speed;    // bytes per second; 0: not known
    };
    std::vector<Fetch> fetches;
    for (ContentBuffer* block : chain.getBlocks()) {
        TransferWorker* worker = block->worker.load();
        uint64_t rest = block->getRest();
        if (!worker || rest == 0)
            continue;
        __watch = true;
        TransferWorker::Progress progress = worker->getProgress();
        // Held back by the client, not by its stream.
        if (progress.heldBack)
            continue;
        Fetch fetch{block, rest, 0, 0};
        uint32_t measured = __now - progress.since;
        if (__now - progress.lastArrival >= stallMs)
            fetch.finishMs = UINT64_MAX;
        else if (measured >= stallMs && progress.bytes > 0) {
            fetch.speed = bytesPerSecond(progress.bytes, measured);
            fetch.finishMs = rest * measured / progress.bytes;
        }
        fetches.push_back(fetch);
    }
    const Fetch* latest = nullptr;
    for (const Fetch& fetch : fetches)
        if (fetch.finishMs != 0 && (!latest || fetch.finishMs > latest->finishMs))
            latest = &fetch;
    if (!latest)
        return BlockChain::Split{nullptr, 0};
    if (latest->finishMs != UINT64_MAX) {
        // The others: when the last of them finishes, and how long a worker
        // at their mean pace would take for the rest of this one.
        uint64_t othersMs = 0, speeds = 0, measuredOthers = 0;
        for (const Fetch& fetch : fetches) {
            if (&fetch == latest || fetch.speed == 0)
                continue;
            othersMs = std::max(othersMs, fetch.finishMs);
            speeds += fetch.speed;
            ++measuredOthers;
        }
        uint64_t othersSpeed =
            measuredOthers ? speeds / measuredOthers : getMeanSpeedPerWorker(__now);
        if (othersSpeed == 0)
            return BlockChain::Split{nullptr, 0};
        othersMs = std::max(othersMs, latest->rest * 1000 / othersSpeed);
        if (latest->finishMs <= lateFactor * othersMs)
            return BlockChain::Split{nullptr, 0};
    }
    // At its fill position, as it stands when its worker is told.
    return BlockChain::Split{latest->block, 0};
}

int AcceleratedTransfer::countStartForks() const {
    if (rangesRefused.load())
        return 0;
    int forks =
        BlockChain::countForks(chain.getBlockSize(), chain.getEnd() - chain.getCutPosition());
    return std::max(0, std::min(forks, allowedWorkers.load() - runningWorkers.load()));
}

std::vector<TransferWorker*> AcceleratedTransfer::makeForks(TransferWorker* __parent, int __count) {
    std::vector<TransferWorker*> forks;
    if (__count <= 0 || stopping)
        return forks;
    // Counted at the origin now, not as their threads begin: two transfers
    // cannot both take the last room of its budget, nor of a busy origin's
    // cap.
    uint32_t now = clock.now();
    int granted = OriginLimits::reserveWorkers(originKey, __count, now);
    for (int i = 0; i < granted; ++i) {
        TransferWorker* fork = __parent->makeFork();
        if (!fork)
            break;
        workers.push_back(fork);
        forks.push_back(fork);
        runningWorkers.fetch_add(1);
    }
    for (int unused = granted - static_cast<int>(forks.size()); unused > 0; --unused)
        OriginLimits::leaveWorker(originKey, true, now);
    if (!forks.empty())
        ++startingForks;
    return forks;
}

int AcceleratedTransfer::allowWorkers(int __target) const {
    return std::max(1, std::min(__target, OriginLimits::getShare(originKey, originTicket)));
}

bool AcceleratedTransfer::leaveBeyondTarget(TransferWorker* __worker, ContentBuffer* __block) {
    MutexGuard guard(lock);
    if (!chain.maySpare(__worker, __block))
        return false;
    int running = runningWorkers.load();
    do {
        if (running <= allowedWorkers.load())
            return false;
    } while (!runningWorkers.compare_exchange_weak(running, running - 1));
    // Let go under the lock, as the block is taken: a worker asking next
    // whether it may leave sees the block free, not held by one that left.
    if (__block)
        __worker->releaseBlock(__block, false);
    return true;
}

bool AcceleratedTransfer::endHeadStart(uint32_t __now) {
    if (!headStart.load())
        return true;
    uint64_t received = receivedBytes.load();
    // Timed from the first look that saw bytes, which the connection thread
    // takes as they arrive: an origin that sends in slices, or sends its
    // first bytes at once, is timed from one arrival to another, and what
    // came before is not counted.
    if (!headStartSeen && received > 0) {
        headStartSeen = true;
        headStartBytes0 = received;
        headStartSince = __now;
    }
    uint64_t timed = headStartSeen ? received - headStartBytes0 : 0;
    if (timed < headStartBytes && __now - startTime < headStartMs)
        return false;
    uint32_t elapsed = __now - headStartSince;
    std::vector<TransferWorker*> forks;
    {
        MutexGuard guard(lock);
        // The first block ended meanwhile, and forked the others.
        if (!headStart.exchange(false))
            return true;
        if (headStartSeen && elapsed >= ConnectionTuner::minHintMs && firstSpeed.load() == 0)
            firstSpeed.store(bytesPerSecond(timed, elapsed));
        if (!workers.empty())
            forks = makeForks(workers.front(), countStartForks());
        forksBegun.store(true);
    }
    startForks(forks);
    return true;
}

void AcceleratedTransfer::tuneWorkers() {
    uint32_t now = clock.now();
    if (!endHeadStart(now))
        return;
    // At most once per pollMs: the loop wakes for every arrival.
    if (!forksBegun.load() || (tunedOnce && now - lastTuned < static_cast<uint32_t>(pollMs)))
        return;
    tunedOnce = true;
    lastTuned = now;
    tuner.begin(now, firstSpeed.load(), cutAtOnce.load());
    // What another transfer of the origin has learnt meanwhile holds for
    // this one too: transfers of one origin run alike (a client that
    // measured on its own would take the others' connections' share of an
    // origin whose total is capped), and none measures again what is known.
    OriginLimits::Learnt learnt;
    if (!tuner.isSettled() && OriginLimits::findLearnt(originKey, now, learnt))
        tuner.startRemembered(std::min(learnt.connections, BlockChain::maxWorkers));
    Work work = findWork();
    uint32_t waits = roomWaits.load();
    ConnectionTuner::Sample sample{
        receivedBytes.load(), runningWorkers.load(), waits != seenRoomWaits,
        pace.isJudged() && pace.getAheadLimit() != ClientPace::unbounded};
    seenRoomWaits = waits;
    // Near the end workers run out of blocks one by one: their count then
    // says nothing of the origin.
    if (OriginLimits::getCap(originKey, now) > 0)
        metCap = true;
    if (work.measurable && tuner.observe(now, sample) && tuner.shouldRemember() && !learntKept &&
        !metCap) {
        learntKept = true;
        OriginLimits::noteLearnt(originKey,
                                 OriginLimits::Learnt{tuner.getTarget(), tuner.getState(),
                                                      tuner.getWhy(), tuner.getPerConnection()},
                                 now);
    }
    int allowed = allowWorkers(tuner.getTarget());
    // Workers waiting for a block or for room look whether they are beyond
    // the new count.
    if (allowedWorkers.exchange(allowed) > allowed)
        room.notify();
    int more = std::min(allowed - runningWorkers.load(), work.wanted);
    // No fork while a busy origin's pause runs: it would only wait, and
    // one that comes just after a worker counted out may meet the origin
    // still counting that worker's connection.
    if (more <= 0 || rangesRefused.load() || OriginLimits::getWaitMs(originKey, now) > 0)
        return;
    std::vector<TransferWorker*> forks;
    {
        MutexGuard guard(lock);
        if (!workers.empty())
            forks = makeForks(workers.front(), more);
    }
    startForks(forks);
}

AcceleratedTransfer::Work AcceleratedTransfer::findWork() const {
    MutexGuard guard(lock);
    if (stopping)
        return Work{false, 0};
    // Blocks to cut, blocks let go unfilled, blocks being fetched with
    // enough still to come to be worth a worker (or, once the whole body is
    // cut, to be split for another).
    uint64_t rest = chain.getEnd() - chain.getCutPosition();
    uint64_t size = std::max<uint64_t>(chain.getBlockSize(), 1);
    int toCut = static_cast<int>(std::min<uint64_t>(rest / size + (rest % size != 0), INT32_MAX));
    int held = 0, free = 0, large = 0;
    for (const ContentBuffer* block : chain.getBlocks()) {
        if (block->worker.load()) {
            ++held;
            large += block->getRest() >= BlockChain::minSplitRest ? 1 : 0;
        } else if (block->getFillPosition() < block->dataEnd.load()) {
            ++free;
        }
    }
    int running = runningWorkers.load();
    // A worker that holds no block yet takes one of those wanted.
    int idle = std::max(0, running - held);
    int wanted = toCut + free + (toCut == 0 ? large : 0) - idle;
    return Work{toCut + free + large >= running, std::max(0, wanted)};
}

void AcceleratedTransfer::startForks(const std::vector<TransferWorker*>& __forks) {
    if (__forks.empty())
        return;
    // Out of threads: the transfer goes on with the workers it has; those
    // not started stay dead in the list until the end.
    bool started = true;
    for (TransferWorker* fork : __forks) {
        if (!started || !(started = fork->startThread())) {
            fork->kill();
            runningWorkers.fetch_sub(1);
            OriginLimits::leaveWorker(originKey, true, clock.now());
        }
    }
    {
        MutexGuard guard(lock);
        --startingForks;
    }
    arrival.notify();
}

uint64_t AcceleratedTransfer::getRangeEnd(uint64_t __blockBegin, uint64_t __position,
                                          uint64_t __blockEnd) const {
    // Once ranges are refused, only the whole body may still be asked for
    // (findFreeBlock), without a Range.
    if (rangesRefused.load())
        return body.getEnd();
    // Until the client is judged, the blocks of a body cut at once are asked
    // for whole: their workers start with the transfer, and their answers
    // wait in the sockets for the room the judge gives.
    uint64_t reach = cutAtOnce.load() && !clientJudged.load()
                         ? sentPosition.load() + MemoryBudget::getWindow()
                         : getReach(__blockBegin);
    uint64_t end = std::min(runningWorkers.load() <= 1 ? body.getEnd() : __blockEnd, reach);
    if (end <= __position)
        return __position;
    // The block being sent asks for as little as half its lead: the bytes
    // between the client and __position, held already, keep it fed.
    uint64_t least =
        __blockBegin <= sentPosition.load() ? MemoryBudget::sendingLead / 2 : minRangeBytes;
    if (end - __position < std::min(__blockEnd - __position, least))
        return __position;
    return end;
}

uint64_t AcceleratedTransfer::getReach(uint64_t __blockBegin) const {
    uint64_t sent = sentPosition.load();
    uint64_t reach = sent + std::min<uint64_t>(MemoryBudget::getWindow(), aheadLimit.load());
    if (__blockBegin <= sent)
        reach = std::max<uint64_t>(reach, sent + MemoryBudget::sendingLead);
    return reach;
}

uint32_t AcceleratedTransfer::reserveRoom(uint64_t __blockBegin, uint64_t __position,
                                          uint32_t __wanted, bool& __fromBudget) {
    MemoryBudget::Client client{sentPosition.load(), aheadLimit.load(), MemoryBudget::getWindow()};
    MemoryBudget::Room allowed = MemoryBudget::getRoom(client, __blockBegin, __position, __wanted);
    __fromBudget = false;
    if (allowed.bytes == 0)
        return 0;
    if (!MemoryBudget::reserve(allowed)) {
        __fromBudget = true;
        return 0;
    }
    heldBytes.fetch_add(allowed.bytes);
    return allowed.bytes;
}

void AcceleratedTransfer::releaseRoom(uint32_t __bytes) {
    heldBytes.fetch_sub(__bytes);
    MemoryBudget::release(__bytes);
}

void AcceleratedTransfer::waitForBudget(uint32_t __seen) {
    MemoryBudget::Waiter waiter(room);
    // Given back before this wait was registered: look again at once.
    if (MemoryBudget::hasRoom())
        return;
    clock.wait(room, __seen, -1);
}

void AcceleratedTransfer::noteArrival(uint32_t __bytes) {
    receivedBytes.fetch_add(__bytes);
    arrival.notify();
}

uint32_t AcceleratedTransfer::getMeanSpeedPerWorker(uint32_t __now) const {
    uint32_t elapsed = __now - startTime;
    int running = runningWorkers.load();
    if (elapsed == 0 || running <= 0)
        return 0;
    return clampTo32(bytesPerSecond(receivedBytes.load(), elapsed) /
                     static_cast<uint64_t>(running));
}

std::string AcceleratedTransfer::describeBlocks(int __cells) const {
    uint64_t begin = body.getBegin();
    uint64_t length = body.getEnd() - begin;
    std::string bar(static_cast<size_t>(__cells), '.');
    uint64_t sent = sentPosition.load();
    MutexGuard guard(lock);
    const std::deque<ContentBuffer*>& blocks = chain.getBlocks();
    size_t next = 0;
    for (int cell = 0; cell < __cells; ++cell) {
        // Each cell shows the byte in its middle.
        uint64_t position = begin + (2 * static_cast<uint64_t>(cell) + 1) * length /
                                        (2 * static_cast<uint64_t>(__cells));
        char& shown = bar[static_cast<size_t>(cell)];
        if (position < sent) {
            shown = 's';
            continue;
        }
        while (next < blocks.size() && blocks[next]->dataEnd <= position)
            ++next;
        if (next == blocks.size() || blocks[next]->dataBegin > position)
            continue;
        const ContentBuffer* block = blocks[next];
        if (position < block->getFillPosition())
            shown = 'h';
        else if (block->worker.load())
            shown = 'f';
    }
    return bar;
}

void AcceleratedTransfer::refuseRanges(const std::string& __reason) {
    rangesRefused.store(true);
    MutexGuard guard(lock);
    if (refusal.empty())
        refusal = __reason;
}

std::string AcceleratedTransfer::getReason() const {
    if (!failure.empty())
        return failure;
    MutexGuard guard(lock);
    return refusal.empty() ? "" : "range answers refused: " + refusal;
}
