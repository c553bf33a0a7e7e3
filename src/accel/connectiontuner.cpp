#include "accel/connectiontuner.h"

#include <algorithm>

namespace {

// Half of __count, rounded up.
int halve(int __count) {
    return (__count + 1) / 2;
}

// True when __rate is below __reference by more than __percent percent.
bool isLowerBy(uint64_t __rate, uint64_t __reference, uint64_t __percent) {
    return __rate * 100 < __reference * (100 - __percent);
}

} // namespace

ConnectionTuner::ConnectionTuner(int __fullCount) : target(std::max(1, __fullCount)) {}

void ConnectionTuner::startRemembered(int __count) {
    target = std::max(1, __count);
    settled = true;
}

void ConnectionTuner::begin(uint32_t __now, uint64_t __hintRate, bool __cutAtOnce) {
    if (begun)
        return;
    begun = true;
    hint = __hintRate;
    blind = __cutAtOnce;
    windowCount = -1;
    countSince = __now;
}

bool ConnectionTuner::observe(uint32_t __now, const Sample& __sample) {
    if (!begun || settled)
        return false;
    // A new count, or one beyond the target (workers still leaving): it
    // settles first.
    if (__sample.running != windowCount || __sample.running > target) {
        windowCount = __sample.running;
        countSince = __now;
        countBytes = __sample.received;
        measuring = false;
        return false;
    }
    if (!measuring) {
        if (!isWindowOver(__now - countSince, __sample.received - countBytes, settleMs))
            return false;
        measuring = true;
        measureStart = __now;
        measureBytes = __sample.received;
        windowHeldBack = false;
        windowClientBound = false;
        return false;
    }
    windowHeldBack = windowHeldBack || __sample.heldBack;
    windowClientBound = windowClientBound || __sample.clientBound;
    uint32_t elapsed = __now - measureStart;
    if (!isWindowOver(elapsed, __sample.received - measureBytes, measureMs))
        return false;
    uint64_t rate = (__sample.received - measureBytes) * 1000 / elapsed;
    // A client that took fastRate or more is no slow client: what held the
    // workers back then holds for anyone.
    clientWasBound = clientWasBound || (windowClientBound && rate < fastRate);
    int before = target;
    decide(windowCount, rate, windowHeldBack);
    // The next window measures the new count from its own start.
    measuring = false;
    countSince = __now;
    countBytes = __sample.received;
    return settled || target != before;
}

void ConnectionTuner::decide(int __count, uint64_t __rate, bool __heldBack) {
    rates[__count] = __rate;
    if (punished) {
        searchUnpunished(__count, __rate);
        return;
    }
    if (__heldBack) {
        if (__count > 1) {
            fromHeldBack = true;
            countAbove = __count;
            // At fastRate or more, one alone is measured at once: a fast
            // body is gone before windows at every count between end.
            moveTo(__rate >= fastRate ? 1 : halve(__count));
        } else {
            settle(1, OriginState::enough, "one connection brings what the client takes");
        }
        return;
    }
    if (!probed && !fromHeldBack) {
        // Each connection brought far less than one alone, and together
        // they brought either less than one alone or more: the origin
        // punishes this many (one that caps its total rate brings about as
        // much, and is probed below).
        if (__count > 1 && hint != 0 && !isBack(__count, __rate) &&
            (isLowerBy(__rate, hint, minGainPercent) ||
             __rate * 100 > hint * (100 + minGainPercent))) {
            punished = true;
            badCount = __count;
            rates.emplace(1, hint);
            searchUnpunished(__count, __rate);
            return;
        }
        // A fast origin whose first block was too fast to time: one
        // connection alone is measured at once, against all of them (a
        // fast body is gone before windows at every count between end).
        if (__count > 1 && hint == 0 && !blind && __rate >= fastRate) {
            probed = true;
            countAbove = __count;
            moveTo(1);
            return;
        }
        // More connections together brought no more than one did alone, or
        // what one brings alone cannot be known (a body cut at once): probe
        // fewer.
        if (__count > 1 && (hint == 0 ? blind : __rate * 100 <= hint * (100 + minGainPercent))) {
            probed = true;
            countAbove = __count;
            moveTo(halve(__count));
            return;
        }
        // One worker alone, not held back, shows nothing of the origin:
        // the next window looks again.
        if (__count > 1)
            settle(target, OriginState::helps, "each connection added raised the rate");
        return;
    }
    if (fromHeldBack) {
        // The count above was held back: it was enough; this one is when it
        // brings as much, and fewer still may be, unless this one was held
        // back too (handled above).
        uint64_t above = getRate(countAbove);
        if (__count > 1 && !isLowerBy(__rate, above, tolerancePercent)) {
            countAbove = __count;
            moveTo(halve(__count));
            return;
        }
        int count =
            isLowerBy(__rate, above, getLessPercent(__count, __rate)) ? countAbove : __count;
        settle(count, OriginState::enough,
               count == 1 ? "one connection brings what the client takes"
                          : std::to_string(count) + " connections bring what the client takes");
        return;
    }
    if (__count > 1 && !isLowerBy(__rate, getRate(countAbove), tolerancePercent)) {
        countAbove = __count;
        moveTo(halve(__count));
        return;
    }
    if (__count == 1 && __rate >= fastRate &&
        !isLowerBy(__rate, getRate(countAbove), getLessPercent(__count, __rate))) {
        settle(1, OriginState::flat, "more connections brought no more than one");
        return;
    }
    settleOnBest();
}

uint64_t ConnectionTuner::getLessPercent(int __count, uint64_t __rate) {
    return __count == 1 && __rate >= fastRate ? fastGainPercent : minGainPercent;
}

void ConnectionTuner::searchUnpunished(int __count, uint64_t __rate) {
    if (isBack(__count, __rate))
        goodCount = std::max(goodCount, __count);
    else
        badCount = std::min(badCount, __count);
    // Halving until a count comes back, then the middle between the largest
    // that came back and the smallest punished.
    int next = goodCount == 1 ? halve(badCount) : (goodCount + badCount) / 2;
    if (next > goodCount && next < badCount) {
        moveTo(next);
        return;
    }
    settleOnBest();
}

bool ConnectionTuner::isBack(int __count, uint64_t __rate) const {
    return __rate * 100 >= hint * static_cast<uint64_t>(__count) * backPercent;
}

void ConnectionTuner::settleOnBest() {
    int best = findBest();
    uint64_t bestRate = getRate(best);
    bool lowered = false;
    for (const auto& measured : rates)
        if (measured.first > best && isLowerBy(measured.second, bestRate, minGainPercent))
            lowered = true;
    if (lowered)
        settle(best, OriginState::punishing, "more connections lowered the rate");
    else if (best == rates.rbegin()->first && best > 1)
        settle(best, OriginState::helps, "each connection added raised the rate");
    else
        settle(best, OriginState::flat, "more connections brought no more");
}

bool ConnectionTuner::isWindowOver(uint32_t __elapsed, uint64_t __bytes, uint32_t __length) {
    return __elapsed >= __length || (__elapsed >= minWindowMs && __bytes >= windowBytes);
}

void ConnectionTuner::moveTo(int __count) {
    target = std::max(1, __count);
}

void ConnectionTuner::settle(int __count, OriginState __state, const std::string& __why) {
    target = std::max(1, __count);
    settled = true;
    learnt = true;
    state = __state;
    why = __why;
}

int ConnectionTuner::findBest() const {
    uint64_t most = 0;
    for (const auto& measured : rates)
        most = std::max(most, measured.second);
    for (const auto& measured : rates)
        if (!isLowerBy(measured.second, most, tolerancePercent))
            return measured.first;
    return target;
}

uint64_t ConnectionTuner::getRate(int __count) const {
    auto found = rates.find(__count);
    return found == rates.end() ? 0 : found->second;
}

uint64_t ConnectionTuner::getPerConnection() const {
    uint64_t rate = getRate(target);
    return rate / static_cast<uint64_t>(target);
}
