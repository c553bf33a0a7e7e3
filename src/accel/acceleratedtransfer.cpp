#include "accel/acceleratedtransfer.h"

#include <algorithm>
#include <chrono>

#include "accel/contentbuffer.h"
#include "accel/httpshrimp.h"
#include "base/cppthread.h"
#include "http/httpresponse.h"

std::atomic<int> AcceleratedTransfer::blockWaitMs{30 * 1000};
std::atomic<uint32_t> AcceleratedTransfer::maxBufferedBytes{defaultMaxBufferedBytes};
std::atomic<uint64_t> AcceleratedTransfer::maxTotalBufferedBytes{defaultMaxTotalBufferedBytes};
std::atomic<uint64_t> AcceleratedTransfer::totalHeldBytes{0};
std::atomic<uint64_t> AcceleratedTransfer::peakTotalHeldBytes{0};
std::atomic<uint32_t> AcceleratedTransfer::transfersUnderWay{0};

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

// Adds up to __room to __counter without passing __limit, and sets __room
// to what it added. False, and nothing added, when __counter is at the limit.
bool reserveWithin(std::atomic<uint64_t>& __counter, uint64_t __limit, uint32_t& __room) {
    uint64_t held = __counter.load();
    uint64_t room;
    do {
        if (held >= __limit)
            return false;
        room = std::min<uint64_t>(__room, __limit - held);
    } while (!__counter.compare_exchange_weak(held, held + room));
    __room = static_cast<uint32_t>(room);
    return true;
}

// The part of the body an answer carries: the whole body of a "200", the
// range of a "206".
struct BodyPart {
    uint64_t begin;
    uint64_t end;    // just behind the last byte
    uint64_t length; // of the whole body
};
BodyPart partOf(const HttpResponse& __response) {
    uint64_t first, last, complete;
    if (__response.getStatus() == "206" && __response.findContentRange(first, last, complete))
        return BodyPart{first, last + 1, complete};
    uint64_t length = __response.getContentLength();
    return BodyPart{0, length, length};
}

// True when __value is one range of bytes from a first position on:
// "bytes=N-" or "bytes=N-M", N at most M.
bool isOneRange(const std::string& __value) {
    size_t equals = __value.find('=');
    if (equals == std::string::npos)
        return false;
    size_t pos = 0;
    std::string unit = __value.substr(0, equals);
    if (!HttpMessage::isSameName(HttpMessage::nextWord(unit, pos), "bytes") ||
        !HttpMessage::nextWord(unit, pos).empty())
        return false;
    // A list of ranges has a comma, which no number takes.
    std::string bounds = __value.substr(equals + 1);
    size_t dash = bounds.find('-');
    uint64_t first, last;
    if (dash == std::string::npos || !HttpMessage::parseDecimal(bounds.substr(0, dash), first))
        return false;
    std::string end = bounds.substr(dash + 1);
    if (end.find_first_not_of(" \t") == std::string::npos)
        return true;
    return HttpMessage::parseDecimal(end, last) && first <= last;
}

} // namespace

AcceleratedTransfer::AcceleratedTransfer(Mutex& __lock, const HttpRequest& __request,
                                         const HttpResponse& __response, int __proxyPort,
                                         int __originTimeoutMs)
    : chainLock(__lock), request(withoutRanges(__request)),
      contentLength(partOf(__response).length), transferBegin(partOf(__response).begin),
      transferEnd(partOf(__response).end), entityTag(__response.getMessage().getHeader("etag")),
      lastModified(__response.getMessage().getHeader("last-modified")), startTime(getTickCount()),
      proxyPort(__proxyPort), originTimeoutMs(__originTimeoutMs), lastByteTime(startTime),
      lastObserved(startTime) {
    currentPosition.store(transferBegin);
    sentPosition.store(transferBegin);
    sendingEnd.store(transferBegin);
    transfersUnderWay.fetch_add(1);
}

bool AcceleratedTransfer::isSingleRange(const HttpMessage& __request,
                                        const HttpResponse& __response) {
    std::vector<std::string> ranges = __request.getHeaderValues("range");
    if (ranges.size() != 1 || !isOneRange(ranges[0]) ||
        !__request.getHeaderValues("if-range").empty())
        return false;
    uint64_t first, last, complete;
    return __response.getStatus() == "206" && __response.hasContentLength() &&
           __response.findContentRange(first, last, complete) && complete != UINT64_MAX &&
           last < complete && last - first + 1 == __response.getContentLength();
}

std::string AcceleratedTransfer::getRange(uint64_t __position) const {
    if (__position == 0 && transferBegin == 0 && transferEnd == contentLength)
        return std::string();
    std::string range = "bytes=" + std::to_string(__position) + "-";
    if (transferEnd < contentLength)
        range += std::to_string(transferEnd - 1);
    return range;
}

AcceleratedTransfer::~AcceleratedTransfer() {
    {
        MutexGuard guard(chainLock);
        for (ContentBuffer* block : buffers)
            delete block;
    }
    releaseRoom(static_cast<uint32_t>(heldBytes.load()));
    transfersUnderWay.fetch_sub(1);
}

uint64_t AcceleratedTransfer::averageSpeed(uint64_t __bytes, uint32_t __milliseconds) {
    // Bytes per millisecond are kB/s.
    return __bytes / (__milliseconds == 0 ? 1 : __milliseconds);
}

uint64_t AcceleratedTransfer::percentOf(uint64_t __part, uint64_t __whole) {
    // In 128 bits: a body of more than 2^64 / 100 bytes must not wrap.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(__part) * 100 / __whole);
}

std::string AcceleratedTransfer::makeBufferingLine(uint64_t __end) const {
    return "Buffering %" + std::to_string(percentOf(__end, contentLength)) + "[" +
           std::to_string(__end) + "/" + std::to_string(contentLength) + "]";
}

void AcceleratedTransfer::updateBlockSize(uint32_t __eightSeconds) {
    // Positions are 64-bit; a block is at most an eighth of the window (or
    // the least block), so its size fits in 32 bits.
    uint64_t rest = transferEnd - currentPosition.load();
    uint64_t size = rest / 8 + (rest % 8 != 0);
    size = std::min<uint64_t>(size, getWindow() / 8);
    if (__eightSeconds != 0)
        size = std::min<uint64_t>(size, __eightSeconds);
    size = std::max<uint64_t>(size, minBlockSize);
    blockSize.store(static_cast<uint32_t>(std::min(size, rest)));
}

uint32_t AcceleratedTransfer::getWindow() const {
    uint64_t share = maxTotalBufferedBytes.load() / std::max(transfersUnderWay.load(), 1u);
    return static_cast<uint32_t>(std::min<uint64_t>(maxBufferedBytes.load(), share));
}

ContentBuffer* AcceleratedTransfer::cutBlock(uint32_t __size) {
    ContentBuffer* block = new ContentBuffer(static_cast<int>(__size));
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
    delete buffers.front();
    buffers.pop_front();
}

void AcceleratedTransfer::startSending(ContentBuffer* __buffer) {
    current = __buffer;
    if (__buffer)
        sendingEnd.store(__buffer->dataEnd);
}

bool AcceleratedTransfer::isComplete() {
    MutexGuard guard(chainLock);
    return buffers.empty() && currentPosition.load() == transferEnd;
}

uint32_t AcceleratedTransfer::reserveRoom(uint64_t __blockBegin, uint64_t __position,
                                          uint32_t __wanted) {
    // The chain is contiguous and sent in order: the block being sent is the
    // one whose start the client has reached, the next one starts where it
    // ends. Bytes are received only up to a position ahead of the client, so
    // a transfer holds no more than that.
    uint64_t sent = sentPosition.load();
    uint32_t room = __wanted;
    uint64_t total = maxTotalBufferedBytes.load();
    if (__blockBegin <= sent) {
        // The block being sent: a lead past the client whatever the budget.
        if (__position - sent < sendingLead) {
            room = static_cast<uint32_t>(std::min<uint64_t>(room, sent + sendingLead - __position));
            total = UINT64_MAX;
        }
    } else {
        uint64_t ahead = getWindow();
        if (__blockBegin != sendingEnd.load())
            ahead = std::min(ahead, aheadLimit.load());
        uint64_t end = sent + ahead;
        if (__position >= end)
            return 0;
        room = static_cast<uint32_t>(std::min<uint64_t>(room, end - __position));
    }
    if (!reserveWithin(totalHeldBytes, total, room))
        return 0;
    heldBytes.fetch_add(room);
    uint64_t now = totalHeldBytes.load();
    uint64_t peak = peakTotalHeldBytes.load();
    while (now > peak && !peakTotalHeldBytes.compare_exchange_weak(peak, now)) {
    }
    return room;
}

void AcceleratedTransfer::releaseRoom(uint32_t __bytes) {
    heldBytes.fetch_sub(__bytes);
    totalHeldBytes.fetch_sub(__bytes);
}

void AcceleratedTransfer::observeClient(uint32_t __now, int __unsent) {
    if (__unsent < 0)
        return;
    uint32_t elapsed = __now - lastObserved;
    uint64_t taken = sentPosition.load() - static_cast<uint64_t>(__unsent);
    if (__unsent > 0 && lastUnsent > 0) {
        watching.backlogMs += elapsed;
        watching.backlogTaken += taken - lastTaken;
    } else if (__unsent == 0 && lastUnsent == 0) {
        watching.starvedMs += elapsed;
    }
    lastObserved = __now;
    lastTaken = taken;
    lastUnsent = __unsent;
    if (watching.starvedMs + watching.backlogMs >= clientPeriodMs) {
        lastPeriod = watching;
        watching = ClientWatch();
        ++periodsWatched;
    }
    // Recent behaviour counts: the last whole period and this one.
    uint32_t starved = lastPeriod.starvedMs + watching.starvedMs;
    uint32_t backlog = lastPeriod.backlogMs + watching.backlogMs;
    uint64_t backlogTaken = lastPeriod.backlogTaken + watching.backlogTaken;
    uint64_t limit = 0; // not judged yet: the block being sent and the next
    if (starved > backlog && starved >= clientJudgedMs)
        limit = UINT64_MAX; // it keeps up: the window alone bounds
    else if (periodsWatched >= 2 && backlog >= clientJudgedMs)
        limit = backlogTaken * clientAheadMs / backlog;
    aheadLimit.store(limit);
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
