#include "accel/httpshrimp.h"

#include <algorithm>

#include "accel/contentbuffer.h"
#include "http/httpresponse.h"
#include "log/console.h"
#include "net/httpsocket.h"

std::atomic<int> HttpShrimp::progressWindowMs{5000};
std::atomic<int> HttpShrimp::maxForkedShrimps{256};
std::atomic<int> HttpShrimp::forkedShrimps{0};

// Worker numbers go on from one transfer and one connection to the next.
static std::atomic<int> shrimpIdGenerator{0};

HttpShrimp::HttpShrimp(AcceleratedTransfer* __transfer, ContentBuffer* __buffer,
                       HttpSocket* __stream)
    : shrimpId(shrimpIdGenerator.fetch_add(1)), transfer(__transfer), request(__transfer->request),
      response(new HttpResponse), remoteSocket(__stream), contentBuffer(__buffer) {
    if (__buffer) {
        __buffer->worker.store(this);
        blockBegin = blockPosition = __buffer->dataBegin;
        blockEnd = __buffer->dataEnd;
    }
    if (__stream) {
        startTime = getTickCount();
        streamPosition = __transfer->transferBegin;
        streamEnd = __transfer->transferEnd;
        streamOpen = true;
        restartWindow();
    }
}

// After the thread has been joined: nobody else can reach the socket.
HttpShrimp::~HttpShrimp() NO_THREAD_SAFETY_ANALYSIS {
    delete remoteSocket;
    delete response;
    if (forked)
        forkedShrimps.fetch_sub(1);
}

void HttpShrimp::kill() {
    dead.store(true);
    MutexGuard guard(criticalMutex);
    if (remoteSocket)
        remoteSocket->shutdown();
}

int HttpShrimp::countForks(uint32_t __blockSize, uint64_t __rest) {
    if (__blockSize == 0)
        return 0;
    uint64_t blocks = __rest / __blockSize + (__rest % __blockSize != 0);
    return blocks < static_cast<uint64_t>(maxForks) ? static_cast<int>(blocks) : maxForks;
}

void HttpShrimp::process() {
    ContentBuffer* block;
    {
        MutexGuard guard(criticalMutex);
        block = contentBuffer;
    }
    transfer->runningShrimps.fetch_add(1);
    // Only the first worker starts with a block, and with the stream that
    // carries it.
    if (block)
        printLine("shrimp begin at " + std::to_string(blockPosition));
    while (!dead.load()) {
        if (!block && !(block = takeBlock()))
            break;
        if (!isStreamAt(blockPosition, blockEnd)) {
            Attempt attempt = establishConnection(block);
            if (attempt != Attempt::established) {
                releaseBlock(block, attempt == Attempt::failed);
                block = nullptr;
                if (attempt == Attempt::refused) {
                    // The origin does not serve this resource by ranges (or
                    // it changed): ask no more; the streams already open
                    // carry the rest.
                    transfer->rangesRefused.store(true);
                    break;
                }
                sleepMilliseconds(retryPauseMs);
                continue;
            }
        }
        block = receiveBlock(block);
    }
    if (block)
        releaseBlock(block, false);
    printLine("shrimp " + std::to_string(shrimpId) + " died. Its speed is " +
              std::to_string(calculateSpeed() / 1000) + "kB/s");
    transfer->runningShrimps.fetch_sub(1);
    dead.store(true);
    transfer->notifyArrival();
}

ContentBuffer* HttpShrimp::takeBlock() {
    while (!dead.load()) {
        {
            MutexGuard guard(transfer->chainLock);
            if (dead.load())
                return nullptr;
            ContentBuffer* block = continueStream();
            if (block)
                return block;
            bool wait = false;
            if (!(block = findFreeBlock()) && !(block = cutBlock(wait)) && !wait)
                return nullptr;
            if (block) {
                holdBlock(block);
                return block;
            }
        }
        // The client is behind: wait until it has taken more.
        sleepMilliseconds(AcceleratedTransfer::pollMs);
    }
    return nullptr;
}

ContentBuffer* HttpShrimp::cutBlock(bool& __wait) {
    uint64_t position = transfer->currentPosition.load();
    uint64_t rest = transfer->transferEnd - position;
    uint32_t size = transfer->blockSize.load();
    if (size == 0 || size > rest)
        size = static_cast<uint32_t>(rest);
    // Nothing left, or nothing this worker could fetch without a range.
    __wait = false;
    if (rest == 0 || (transfer->rangesRefused.load() && !isStreamAt(position, position + size)))
        return nullptr;
    // Beyond the window, or no memory now: try again after the pause. The
    // block after the one being sent may always be cut.
    __wait = true;
    if (transfer->buffers.size() > 1 &&
        position + size - transfer->sentPosition.load() > transfer->getWindow())
        return nullptr;
    return transfer->cutBlock(size);
}

ContentBuffer* HttpShrimp::findFreeBlock() const {
    for (ContentBuffer* block : transfer->buffers) {
        if (block->worker.load() || block->writePos.load() == block->bufferSize)
            continue;
        uint64_t start = block->getFillPosition();
        if (isStreamAt(start, block->dataEnd))
            return block;
        if (block->failures.load() < maxAttempts &&
            (transfer->getRange(start).empty() || !transfer->rangesRefused.load()))
            return block;
    }
    return nullptr;
}

void HttpShrimp::holdBlock(ContentBuffer* __buffer) {
    __buffer->worker.store(this);
    blockBegin = __buffer->dataBegin;
    blockPosition = __buffer->getFillPosition();
    blockEnd = __buffer->dataEnd;
    blockReceived = false;
    restartWindow();
    MutexGuard guard(criticalMutex);
    contentBuffer = __buffer;
}

void HttpShrimp::releaseBlock(ContentBuffer* __buffer, bool __failed) {
    MutexGuard guard(criticalMutex);
    if (contentBuffer != __buffer)
        return; // taken over: the block is no longer this worker's to touch
    contentBuffer = nullptr;
    if (__failed)
        __buffer->failures.fetch_add(1);
    __buffer->worker.store(nullptr, std::memory_order_release);
}

bool HttpShrimp::isStreamAt(uint64_t __position, uint64_t __end) const {
    return streamOpen && streamPosition == __position && __end <= streamEnd;
}

ContentBuffer* HttpShrimp::receiveBlock(ContentBuffer* __buffer) {
    int received = -1;
    uint32_t room = 0;
    if (waitForBytes() && (room = waitForRoom()) > 0) {
        MutexGuard guard(criticalMutex);
        if (contentBuffer != __buffer) {
            // Taken over by a worker that reached it on its own stream, which
            // also shut this stream down.
            transfer->releaseRoom(room);
            streamOpen = false;
            return nullptr;
        }
        int filled = __buffer->writePos.load(std::memory_order_relaxed);
        received = remoteSocket->receive(__buffer->buffer + filled, static_cast<int>(room));
        if (received > 0)
            __buffer->writePos.store(filled + received, std::memory_order_release);
        transfer->releaseRoom(room - static_cast<uint32_t>(received > 0 ? received : 0));
    }
    if (received <= 0) {
        // The origin closed or failed, the stream was cut, or it is given up:
        // the block keeps what it holds, and the next worker to take it asks
        // for the rest on a new connection.
        streamOpen = false;
        {
            MutexGuard guard(criticalMutex);
            remoteSocket->shutdown();
        }
        releaseBlock(__buffer, !blockReceived);
        transfer->notifyArrival();
        return nullptr;
    }
    transfer->receivedBytes.fetch_add(static_cast<uint64_t>(received));
    transfer->notifyArrival();
    blockReceived = true;
    windowBytes += static_cast<uint64_t>(received);
    transferedBytes += static_cast<uint64_t>(received);
    streamPosition += static_cast<uint64_t>(received);
    blockPosition += static_cast<uint64_t>(received);
    if (blockPosition < blockEnd)
        return __buffer;
    return finishBlock(__buffer);
}

bool HttpShrimp::waitForBytes() {
    for (;;) {
        int window = progressWindowMs.load();
        uint32_t elapsed = getTickCount() - windowStart;
        if (elapsed >= static_cast<uint32_t>(window)) {
            if (!isKeepingPace(windowBytes, elapsed))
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

uint32_t HttpShrimp::waitForRoom() {
    uint32_t wanted = static_cast<uint32_t>(
        std::min<uint64_t>(blockEnd - blockPosition, AcceleratedTransfer::receiveSlice));
    bool heldBack = false;
    for (;;) {
        uint32_t room = transfer->reserveRoom(blockBegin, blockPosition, wanted);
        if (room > 0) {
            // Time spent held back says nothing of the stream's pace.
            if (heldBack)
                restartWindow();
            return room;
        }
        // Killed, or the block was taken over meanwhile.
        if (dead.load() || ownSocket()->getSocketHandle() < 0)
            return 0;
        heldBack = true;
        sleepMilliseconds(AcceleratedTransfer::pollMs);
    }
}

bool HttpShrimp::isKeepingPace(uint64_t __bytes, uint32_t __elapsed) const {
    if (__bytes == 0)
        return false;
    uint64_t speed = __bytes * 1000 / __elapsed;
    return speed * slowShare >= transfer->getMeanSpeedPerWorker();
}

void HttpShrimp::restartWindow() {
    windowStart = getTickCount();
    windowBytes = 0;
}

ContentBuffer* HttpShrimp::finishBlock(ContentBuffer* __buffer) {
    bool firstBlock = __buffer->dataBegin == transfer->transferBegin;
    if (firstBlock) {
        // Eight seconds' worth of data at the speed of the first block.
        uint64_t eightSeconds = uint64_t{8} * calculateSpeed();
        uint32_t newSize =
            eightSeconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(eightSeconds);
        printLine("updateBlockSize " + std::to_string(newSize));
        transfer->updateBlockSize(newSize);
    }

    // Releasing and looking for the successor in one hold of the lock: the
    // connection thread cannot free the block in between, so the search
    // cannot meet a new block that took over its storage.
    MutexGuard guard(transfer->chainLock);
    releaseBlock(__buffer, false);
    if (dead.load())
        return nullptr;
    // The stream goes on into its next block before the further workers
    // start, so that none of them asks for that block by a range of its own.
    ContentBuffer* next = continueStream();
    if (firstBlock && !transfer->rangesRefused.load()) {
        int forks = countForks(transfer->blockSize.load(),
                               transfer->transferEnd - transfer->currentPosition.load());
        for (int i = 0; i < forks; ++i)
            if (!fork())
                break;
    }
    return next;
}

ContentBuffer* HttpShrimp::continueStream() {
    if (!streamOpen)
        return nullptr;
    // The stream stands where the next block is to be cut: it cuts that block
    // for itself.
    if (streamPosition == transfer->currentPosition.load()) {
        bool wait = false;
        ContentBuffer* next = cutBlock(wait);
        if (next)
            holdBlock(next);
        return next;
    }
    for (ContentBuffer* next : transfer->buffers) {
        if (next->dataBegin != streamPosition)
            continue;
        if (!isStreamAt(next->dataBegin, next->dataEnd) || !takeOver(next))
            return nullptr;
        printLine("Shrimp " + std::to_string(shrimpId) + " occupied at " +
                  std::to_string(next->dataBegin));
        return next;
    }
    return nullptr;
}

bool HttpShrimp::takeOver(ContentBuffer* __buffer) {
    HttpShrimp* other = __buffer->worker.load();
    if (other) {
        // Under the other worker's lock its receives into the block are
        // settled: either something has arrived (no take-over), or it never
        // writes into the block again.
        MutexGuard guard(other->criticalMutex);
        if (__buffer->writePos.load() != 0)
            return false;
        if (other->contentBuffer == __buffer) {
            other->contentBuffer = nullptr;
            if (other->remoteSocket)
                other->remoteSocket->shutdown();
        }
    } else if (__buffer->writePos.load() != 0) {
        return false;
    }
    holdBlock(__buffer);
    return true;
}

bool HttpShrimp::fork() {
    if (forkedShrimps.fetch_add(1) >= maxForkedShrimps.load()) {
        forkedShrimps.fetch_sub(1);
        return false;
    }
    HttpShrimp* shrimp = new HttpShrimp(transfer, nullptr);
    shrimp->forked = true;
    transfer->shrimps.push_back(shrimp);
    // Out of threads: the transfer goes on with the workers it has.
    if (!shrimp->startThread()) {
        transfer->shrimps.pop_back();
        delete shrimp;
        return false;
    }
    return true;
}

HttpShrimp::Attempt HttpShrimp::establishConnection(ContentBuffer* __buffer) {
    HttpSocket* sock = new HttpSocket;
    {
        MutexGuard guard(criticalMutex);
        if (remoteSocket)
            remoteSocket->shutdown();
        delete remoteSocket;
        remoteSocket = sock;
        // Killed, or the block was taken over while this worker waited.
        if (dead.load() || contentBuffer != __buffer)
            return Attempt::failed;
    }
    streamOpen = false;
    // The name may lead elsewhere now than for the client's request: never
    // to the proxy itself.
    HttpSocket::OriginConnect connected = sock->connectOrigin(
        request.getHost(), request.getPort(), transfer->proxyPort, transfer->originTimeoutMs);
    if (connected == HttpSocket::OriginConnect::loopsBack)
        return Attempt::refused;
    if (connected == HttpSocket::OriginConnect::failed) {
        // Not when the connect was cut short by a take-over or kill().
        if (sock->getSocketHandle() >= 0)
            printLine("failed to connect to " + request.getWrittenHost() + ":" +
                      std::to_string(request.getPort()));
        return Attempt::failed;
    }

    uint64_t start = blockPosition;
    std::string range = transfer->getRange(start);
    if (range.empty())
        request.getMessage().removeHeader("range");
    else
        request.getMessage().setHeader("Range", range);
    if (!request.sendHead(sock) || !response->parseResponse(sock))
        return Attempt::failed;
    if (!isAcceptable(start))
        return Attempt::refused;

    startTime = getTickCount();
    transferedBytes = 0;
    streamPosition = start;
    streamEnd = start + response->getContentLength();
    streamOpen = true;
    restartWindow();
    return Attempt::established;
}

// The client already has the first response's head, so every byte sent after
// it must belong to that body: an answer is taken only when it describes the
// same resource (same ETag and Last-Modified, where the first response had
// them, and the same complete length) and carries its bytes from __start on.
bool HttpShrimp::isAcceptable(uint64_t __start) const {
    const AcceleratedTransfer& t = *transfer;
    const HttpMessage& head = response->getMessage();
    if (!response->hasContentLength() ||
        (!t.entityTag.empty() && head.getHeader("etag") != t.entityTag) ||
        (!t.lastModified.empty() && head.getHeader("last-modified") != t.lastModified))
        return false;
    uint64_t length = response->getContentLength();
    if (t.getRange(__start).empty())
        return response->getStatus() == "200" && length == t.contentLength;
    // A "200" here means that the origin ignored "Range".
    uint64_t first, last, complete;
    return response->getStatus() == "206" && response->findContentRange(first, last, complete) &&
           first == __start && last - first + 1 == length && last < t.contentLength &&
           (complete == UINT64_MAX || complete == t.contentLength) && __start + length >= blockEnd;
}

uint32_t HttpShrimp::calculateSpeed() const {
    uint32_t elapsed = getTickCount() - startTime;
    if (elapsed == 0)
        return 0;
    double speed = static_cast<double>(transferedBytes) / elapsed * 1000;
    return speed >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(speed);
}
