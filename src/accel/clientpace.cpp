#include "accel/clientpace.h"

#include <algorithm>

void ClientPace::observe(uint32_t __now, uint64_t __sent, int __unsent) {
    if (__unsent < 0)
        return;
    uint32_t elapsed = __now - lastObserved;
    // The queue may hold bytes that are not the body's (the head, TLS
    // records' framing): what was taken never seems to go back, nor before
    // the body's start.
    uint64_t queued = static_cast<uint64_t>(__unsent);
    uint64_t taken = __sent > queued ? std::max(lastTaken, __sent - queued) : lastTaken;
    offered = offered || taken > lastTaken;
    if (__unsent > 0 && lastUnsent > 0) {
        watching.backlogMs += elapsed;
        watching.backlogTaken += taken - lastTaken;
    } else if (__unsent == 0 && lastUnsent == 0 && offered) {
        // It took all it was offered.
        watching.starvedMs += elapsed;
        watching.starvedTaken += taken - lastTaken;
    }
    watching.queuePeak = std::max(watching.queuePeak, static_cast<uint32_t>(__unsent));
    lastObserved = __now;
    lastTaken = taken;
    lastUnsent = __unsent;
    if (watching.starvedMs + watching.backlogMs >= periodMs) {
        lastPeriod = watching;
        watching = Watch();
        ++periodsWatched;
    }
    // Recent behaviour counts: the last whole period and this one.
    uint32_t starved = lastPeriod.starvedMs + watching.starvedMs;
    uint32_t backlog = lastPeriod.backlogMs + watching.backlogMs;
    uint64_t backlogTaken = lastPeriod.backlogTaken + watching.backlogTaken;
    uint64_t starvedTaken = lastPeriod.starvedTaken + watching.starvedTaken;
    bool keepsUp = starved > backlog && (starved >= keepsUpMs || starvedTaken >= keepsUpBytes);
    judged = keepsUp || (periodsWatched >= 2 && backlog >= judgedMs);
    if (keepsUp) {
        aheadLimit = unbounded; // the window alone bounds
    } else if (judged) {
        aheadLimit = backlogTaken * aheadMs / backlog;
        // A client that catches up in bursts, or whose kernel buffers grow,
        // seems faster for a while: a slower last whole period bounds it.
        if (lastPeriod.backlogMs >= judgedMs)
            aheadLimit =
                std::min(aheadLimit, lastPeriod.backlogTaken * aheadMs / lastPeriod.backlogMs);
    } else {
        aheadLimit = unjudgedAhead;
    }
}
