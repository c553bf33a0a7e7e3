#include "accel/originlimits.h"

#include <algorithm>

#include "base/number.h"
#include "log/console.h"

Mutex OriginLimits::lock;
std::map<std::string, OriginLimits::Limit> OriginLimits::limits;

std::string OriginLimits::makeKey(bool __tls, const std::string& __writtenHost, int __port) {
    return (__tls ? "https://" : "http://") + __writtenHost + ":" + std::to_string(__port);
}

uint32_t OriginLimits::getPauseMs(const std::string& __retryAfter) {
    size_t pos = __retryAfter.find_first_not_of(" \t");
    if (pos == std::string::npos)
        return busyPauseMs;
    size_t end = __retryAfter.find_last_not_of(" \t") + 1;
    size_t first = pos;
    uint64_t seconds = 0;
    bool read = readDigits(__retryAfter, pos, longestPauseMs / 1000, seconds);
    // Digits alone, however many: a number of seconds, and beyond the
    // longest pause when too large to read.
    if (pos != end || pos == first)
        return busyPauseMs;
    if (!read)
        return longestPauseMs;
    return std::max(shortestPauseMs, static_cast<uint32_t>(seconds) * 1000);
}

void OriginLimits::joinWorker(const std::string& __origin) {
    MutexGuard guard(lock);
    ++limits[__origin].workers;
}

void OriginLimits::leaveWorker(const std::string& __origin, bool __counted, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end())
        return;
    if (__counted)
        --found->second.workers;
    if (isIdle(found->second, __now))
        limits.erase(found);
}

void OriginLimits::noteServed(const std::string& __origin, bool __served) {
    MutexGuard guard(lock);
    limits[__origin].served += __served ? 1 : -1;
}

OriginLimits::Busy OriginLimits::noteBusy(const std::string& __origin, const std::string& __name,
                                          int __unseen, uint32_t __pauseMs, uint32_t __now) {
    MutexGuard guard(lock);
    dropIdle(__now);
    Limit& limit = limits[__origin];
    uint32_t pauseEnd = __now + std::min(__pauseMs, longestPauseMs);
    int serving = std::max(1, limit.served + __unseen);
    bool capped = isCapped(limit, __now);
    bool lowered = !capped || serving < limit.cap;
    if (lowered)
        limit.cap = serving;
    limit.capEnd = __now + capMs;
    if (!limit.busy || !isBefore(__now, limit.pauseEnd) || isBefore(limit.pauseEnd, pauseEnd))
        limit.pauseEnd = pauseEnd;
    limit.busy = true;
    if (lowered)
        printLine("origin " + __name + " busy: " + std::to_string(limit.cap) +
                  (limit.cap == 1 ? " worker" : " workers") + " for " +
                  std::to_string(capMs / 60000) + " minutes");
    return Busy{limit.cap, lowered};
}

int OriginLimits::limitForks(const std::string& __origin, int __forks, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || !isCapped(found->second, __now))
        return __forks;
    return std::max(0, std::min(__forks, found->second.cap - found->second.workers));
}

bool OriginLimits::leaveBeyondCap(const std::string& __origin, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || !isCapped(found->second, __now) ||
        found->second.workers <= found->second.cap)
        return false;
    --found->second.workers;
    return true;
}

int OriginLimits::getCap(const std::string& __origin, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    return found == limits.end() || !isCapped(found->second, __now) ? 0 : found->second.cap;
}

uint32_t OriginLimits::getWaitMs(const std::string& __origin, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || !found->second.busy || !isBefore(__now, found->second.pauseEnd))
        return 0;
    return found->second.pauseEnd - __now;
}

void OriginLimits::dropIdle(uint32_t __now) {
    for (auto limit = limits.begin(); limit != limits.end();) {
        if (isIdle(limit->second, __now))
            limit = limits.erase(limit);
        else
            ++limit;
    }
}
