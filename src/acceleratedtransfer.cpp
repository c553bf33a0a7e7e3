#include "acceleratedtransfer.h"

#include <chrono>

#include "contentbuffer.h"
#include "cppthread.h"
#include "httpresponse.h"
#include "httpshrimp.h"

std::atomic<int> AcceleratedTransfer::blockWaitMs{30 * 1000};

namespace {

// The origin answered the client's request with the whole body, so a Range
// of the client's own must not narrow what the workers fetch.
HttpRequest withoutRanges(const HttpRequest& __request) {
    HttpRequest request = __request;
    request.getMessage().removeHeaders("range");
    request.getMessage().removeHeaders("if-range");
    return request;
}

} // namespace

AcceleratedTransfer::AcceleratedTransfer(Mutex& __lock, const HttpRequest& __request,
                                         const HttpResponse& __response, int __proxyPort)
    : chainLock(__lock), request(withoutRanges(__request)),
      contentLength(static_cast<uint32_t>(__response.getContentLength())),
      entityTag(__response.getMessage().getHeader("etag")),
      lastModified(__response.getMessage().getHeader("last-modified")), startTime(getTickCount()),
      proxyPort(__proxyPort), lastByteTime(startTime) {}

AcceleratedTransfer::~AcceleratedTransfer() {
    MutexGuard guard(chainLock);
    for (ContentBuffer* block : buffers)
        delete block;
    for (const std::pair<char*, int>& spare : spareStorage)
        ContentBuffer::unmapStorage(spare.first, spare.second);
}

uint32_t AcceleratedTransfer::boundBlockSize(uint32_t __size) {
    if (__size == 0 || __size > maxBlockSize)
        return maxBlockSize;
    return __size < minBlockSize ? minBlockSize : __size;
}

uint64_t AcceleratedTransfer::averageSpeed(uint64_t __bytes, uint32_t __milliseconds) {
    // Bytes per millisecond are kB/s.
    return __bytes / (__milliseconds == 0 ? 1 : __milliseconds);
}

void AcceleratedTransfer::updateBlockSize(uint32_t __size) {
    uint32_t size = boundBlockSize(__size);
    uint32_t rest = contentLength - currentPosition.load();
    blockSize.store(size > rest ? rest : size);
}

ContentBuffer* AcceleratedTransfer::cutBlock(uint32_t __size) {
    char* storage = nullptr;
    for (auto it = spareStorage.begin(); it != spareStorage.end(); ++it)
        if (it->second == static_cast<int>(__size)) {
            storage = it->first;
            spareStorage.erase(it);
            break;
        }
    ContentBuffer* block = new ContentBuffer(static_cast<int>(__size), storage);
    if (!block->buffer) {
        delete block;
        return nullptr;
    }
    block->dataBegin = currentPosition.load();
    block->dataEnd = block->dataBegin + __size;
    buffers.push_back(block);
    currentPosition.store(block->dataEnd);
    return block;
}

void AcceleratedTransfer::freeFirstBlock() {
    ContentBuffer* block = buffers.front();
    buffers.pop_front();
    if (spareStorage.size() < maxSpareBlocks && block->buffer)
        spareStorage.emplace_back(block->takeStorage(), block->bufferSize);
    delete block;
}

bool AcceleratedTransfer::isComplete() {
    MutexGuard guard(chainLock);
    return buffers.empty() && currentPosition.load() == contentLength;
}

bool AcceleratedTransfer::isEveryShrimpDead() {
    MutexGuard guard(chainLock);
    for (HttpShrimp* shrimp : shrimps)
        if (!shrimp->isDead())
            return false;
    return true;
}

void AcceleratedTransfer::stopShrimps() {
    // Killed under the lock, so that none forks after its kill: the list
    // taken here is then every worker there will ever be.
    std::vector<HttpShrimp*> stopping;
    {
        MutexGuard guard(chainLock);
        for (HttpShrimp* shrimp : shrimps)
            shrimp->kill();
        stopping.swap(shrimps);
    }
    // Joined without the lock: a worker may need it to finish its pass.
    for (HttpShrimp* shrimp : stopping) {
        shrimp->joinThread();
        delete shrimp;
    }
}

uint32_t AcceleratedTransfer::getMeanSpeedPerWorker() const {
    uint32_t elapsed = getTickCount() - startTime;
    int running = runningShrimps.load();
    if (elapsed == 0 || running <= 0)
        return 0;
    uint64_t speed = receivedBytes.load() * 1000 / elapsed / static_cast<uint64_t>(running);
    return speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
}

void AcceleratedTransfer::notifyArrival() {
    arrivals.fetch_add(1);
    // Taken and given back, so that a connection thread between its check
    // and its wait is already waiting when the notice comes.
    { std::lock_guard<std::mutex> guard(arrivalMutex); }
    arrival.notify_one();
}

void AcceleratedTransfer::waitForArrival(uint32_t __seen, int __milliseconds) {
    std::unique_lock<std::mutex> waiting(arrivalMutex);
    arrival.wait_for(waiting, std::chrono::milliseconds(__milliseconds),
                     [&] { return arrivals.load() != __seen; });
}
