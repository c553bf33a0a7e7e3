/*
 * Keeps one table for the process, keyed by origin and guarded by a single lock, that counts each
 * origin's workers, open connections, transfers by ticket and announced client connections, along
 * with its busy cap and pause and what was learnt of it. Calls create an entry on demand through
 * operator[]. An entry is erased once isIdle holds, either by the call that lets go of it or by
 * dropIdle in noteBusy, noteLearnt and listOrigins. Retry-After text is turned into pause and cap
 * lengths that callers pass to noteBusy. announceConnection waits on roomFreed, which counted
 * leaveWorker calls notify, and endAnnouncement takes back its count.
 */
#include "accel/originlimits.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "base/clock.h"
#include "base/number.h"
#include "log/console.h"

std::atomic<int> OriginLimits::maxConnections{defaultMaxConnections};
Mutex OriginLimits::lock;
std::map<std::string, OriginLimits::Limit> OriginLimits::limits;
// Tickets are pre-incremented, so the first is 1, and a later transfer always has a larger ticket,
// which is what orders the transfers set by arrival.
uint64_t OriginLimits::lastTicket = 0;
Signal OriginLimits::roomFreed;

// The host is used as written, with no case folding, so two spellings of one host get separate
// entries.
std::string OriginLimits::makeKey(bool __tls, const std::string& __writtenHost, int __port) {
    return (__tls ? "https://" : "http://") + __writtenHost + ":" + std::to_string(__port);
}

namespace {

// Reads the IMF-fixdate form of an HTTP-date, "Wed, 21 Oct 2026 07:28:00
// GMT", as seconds since the epoch. False for anything else.
bool readHttpDate(const std::string& __text, int64_t& __seconds) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Day name, comma and blanks as the form fixes them; the fields between
    // are read as numbers below.
    const std::string shape = "ddd, 00 mmm 0000 00:00:00 GMT";
    // The text must be exactly as long as the shape, 29 characters, with ", " after the day name
    // and " GMT" at the end; the day name itself is never compared.
    if (__text.size() != shape.size() || __text.compare(3, 2, ", ") != 0 ||
        __text.compare(shape.size() - 4, 4, " GMT") != 0)
        return false;
    // The digits read must end exactly at the field's end, so a one-digit day such as "7" in a
    // two-digit field fails.
    auto number = [&](size_t __at, size_t __digits, int& __value) {
        size_t pos = __at;
        uint64_t value = 0;
        if (!readDigits(__text, pos, 9999, value) || pos != __at + __digits)
            return false;
        __value = static_cast<int>(value);
        return true;
    };
    tm date{};
    int month = 0;
    // Compares the three letters at offset 8 with each name; 12 means none matched.
    while (month < 12 && __text.compare(8, 3, months[month]) != 0)
        ++month;
    // Day at 5, month at 8, year at 12, hour at 17, minute at 20, second at 23, each with its
    // separator checked.
    if (month == 12 || __text[7] != ' ' || __text[11] != ' ' || __text[16] != ' ' ||
        __text[19] != ':' || __text[22] != ':' || !number(5, 2, date.tm_mday) ||
        !number(12, 4, date.tm_year) || !number(17, 2, date.tm_hour) ||
        !number(20, 2, date.tm_min) || !number(23, 2, date.tm_sec))
        return false;
    date.tm_mon = month;
    // tm_year counts from 1900 and tm_mon from 0, so the month index is stored unchanged.
    date.tm_year -= 1900;
    // timegm reads the fields as UTC, which matches GMT, whereas mktime would apply the local
    // zone.
    __seconds = static_cast<int64_t>(timegm(&date));
    return true;
}

} // namespace

namespace {

// The time the Retry-After field __retryAfter asks for, in milliseconds,
// into __ms: its delta seconds (beyond __mostMs when too large to read), or
// the time from __now to its HTTP-date, 0 for a date past already (the
// origin's clock and this one may differ a little), each at most __mostMs.
// False when it is neither.
bool readRetryAfter(const std::string& __retryAfter, int64_t __now, uint32_t __mostMs,
                    uint32_t& __ms) {
    // Blanks and tabs are trimmed at both ends; an empty or all-blank field is neither form.
    size_t pos = __retryAfter.find_first_not_of(" \t");
    if (pos == std::string::npos)
        return false;
    size_t end = __retryAfter.find_last_not_of(" \t") + 1;
    size_t first = pos;
    // Whole seconds only: a __mostMs of 30000 gives 30.
    const uint64_t mostSeconds = __mostMs / 1000;
    uint64_t seconds = 0;
    int64_t date = 0;
    if (readHttpDate(__retryAfter.substr(first, end - first), date)) {
        seconds = date <= __now ? 0 : static_cast<uint64_t>(date - __now);
        // A date 45 s after __now with a limit of 30 s gives 30000 ms; a date 10 s after gives
        // 10000.
        __ms = seconds >= mostSeconds ? __mostMs : static_cast<uint32_t>(seconds) * 1000;
        return true;
    }
    bool read = readDigits(__retryAfter, pos, mostSeconds, seconds);
    // Digits alone, however many: a number of seconds.
    if (pos != end || pos == first)
        return false;
    __ms = read ? static_cast<uint32_t>(seconds) * 1000 : __mostMs;
    return true;
}

} // namespace

// "" gives busyPauseMs (1000), and "0" gives shortestPauseMs (100).
uint32_t OriginLimits::getPauseMs(const std::string& __retryAfter, int64_t __now) {
    uint32_t asked = 0;
    if (!readRetryAfter(__retryAfter, __now, longestPauseMs, asked))
        return busyPauseMs;
    // An origin that says "0" or a past date is not asked again at once.
    return std::max(shortestPauseMs, asked);
}

// "" gives defaultCapMs (30000), "0" gives 1000, and "5" gives 5000.
uint32_t OriginLimits::getCapMs(const std::string& __retryAfter, int64_t __now) {
    uint32_t asked = 0;
    if (!readRetryAfter(__retryAfter, __now, longestCapMs, asked))
        return defaultCapMs;
    return std::max(shortestCapMs, asked);
}

// No budget or cap is checked: the connection exists already.
void OriginLimits::joinWorker(const std::string& __origin) {
    MutexGuard guard(lock);
    ++limits[__origin].workers;
}

// An uncounted leave skips the decrement but may still erase an idle entry. Only a counted leave
// notifies the announcers waiting for room.
void OriginLimits::leaveWorker(const std::string& __origin, bool __counted, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end())
        return;
    if (__counted)
        --found->second.workers;
    if (isIdle(found->second, __now))
        limits.erase(found);
    if (__counted)
        roomFreed.notify();
}

// +1 when a connection opens and -1 when it closes; the count has no floor here.
void OriginLimits::noteServed(const std::string& __origin, bool __served) {
    MutexGuard guard(lock);
    limits[__origin].served += __served ? 1 : -1;
}

OriginLimits::Busy OriginLimits::noteBusy(const std::string& __origin, const std::string& __name,
                                          int __unseen, uint32_t __pauseMs, uint32_t __capMs,
                                          uint32_t __now) {
    MutexGuard guard(lock);
    dropIdle(__now);
    Limit& limit = limits[__origin];
    // Both ends are clamped before being added, so they stay well inside the int32 range that
    // isBefore compares.
    uint32_t pauseEnd = __now + std::min(__pauseMs, longestPauseMs);
    uint32_t capEnd = __now + std::min(__capMs, longestCapMs);
    // Example: 3 served plus 1 unseen gives 4. The floor of 1 keeps reserveWorkers from being held
    // to none.
    int serving = std::max(1, limit.served + __unseen);
    bool capped = isCapped(limit, __now);
    // A fresh cap always applies; under a live cap of 2, a serving count of 4 leaves it at 2 and
    // lowered false.
    bool lowered = !capped || serving < limit.cap;
    if (lowered)
        limit.cap = serving;
    if (!capped || isBefore(limit.capEnd, capEnd))
        limit.capEnd = capEnd;
    // The pause is replaced when none was set, when it is over, or when the new end is later; a
    // live longer pause is kept.
    if (!limit.busy || !isBefore(__now, limit.pauseEnd) || isBefore(limit.pauseEnd, pauseEnd))
        limit.pauseEnd = pauseEnd;
    limit.busy = true;
    if (lowered)
        printLine("origin " + __name + " busy: " + std::to_string(limit.cap) +
                  (limit.cap == 1 ? " worker" : " workers") + " for " +
                  std::to_string((limit.capEnd - __now + 999) / 1000) + " s");
    return Busy{limit.cap, lowered};
}

// Workers 5 and cap 3: the first two callers get true, and every later one gets false.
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
    // A live cap is never 0 (see noteBusy), so 0 can mean "no cap".
    return found == limits.end() || !isCapped(found->second, __now) ? 0 : found->second.cap;
}

uint32_t OriginLimits::getWaitMs(const std::string& __origin, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || !found->second.busy || !isBefore(__now, found->second.pauseEnd))
        return 0;
    // isBefore has shown pauseEnd is ahead, so this unsigned difference cannot wrap.
    return found->second.pauseEnd - __now;
}

uint64_t OriginLimits::joinTransfer(const std::string& __origin, uint32_t __now) {
    MutexGuard guard(lock);
    uint64_t ticket = ++lastTicket;
    Limit& limit = limits[__origin];
    // Knowledge runs out only while no transfer runs (isKnown): what ran out
    // before this one began must not come back with it.
    if (limit.known && !isKnown(limit, __now))
        limit.known = false;
    // The entry now holds a transfer, so isIdle keeps it until leaveTransfer.
    limit.transfers.insert(ticket);
    return ticket;
}

void OriginLimits::leaveTransfer(const std::string& __origin, uint64_t __ticket, uint32_t __now) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end())
        return;
    Limit& limit = found->second;
    limit.transfers.erase(__ticket);
    // What is known is kept from the end of the last transfer that used it.
    if (limit.known && limit.transfers.empty())
        limit.forgetEnd = __now + forgetMs;
    // An entry still kept by its knowledge, cap or pause survives this erase check.
    if (isIdle(limit, __now))
        limits.erase(found);
}

int OriginLimits::getShare(const std::string& __origin, uint64_t __ticket) {
    int budget = maxConnections.load();
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || found->second.transfers.empty())
        return std::max(1, budget);
    // A client's connection about to open counts as a transfer that may
    // begin, after those under way.
    const std::set<uint64_t>& transfers = found->second.transfers;
    // Example: budget 16, 3 transfers and 2 announced give count 5 and 16/5 = 3 rem 1. Rank 0 gets
    // 4 and ranks 1 and 2 get 3.
    int count = static_cast<int>(transfers.size()) + found->second.announced;
    // The rank is the number of earlier tickets in the set.
    int rank = static_cast<int>(std::distance(transfers.begin(), transfers.lower_bound(__ticket)));
    // With more transfers than the budget, every transfer still gets 1, so the shares can total
    // more than maxConnections.
    return std::max(1, budget / count + (rank < budget % count ? 1 : 0));
}

int OriginLimits::reserveWorkers(const std::string& __origin, int __wanted, uint32_t __now) {
    int budget = maxConnections.load();
    MutexGuard guard(lock);
    Limit& limit = limits[__origin];
    int granted = std::min(__wanted, budget - limit.workers - limit.announced);
    if (isCapped(limit, __now))
        granted = std::min(granted, limit.cap - limit.workers);
    granted = std::max(0, granted);
    // Counted before the lock is released, so the next caller sees this reservation.
    limit.workers += granted;
    return granted;
}

bool OriginLimits::findLearnt(const std::string& __origin, uint32_t __now, Learnt& __learnt) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    if (found == limits.end() || !isKnown(found->second, __now))
        return false;
    __learnt = found->second.learnt;
    return true;
}

void OriginLimits::noteLearnt(const std::string& __origin, const Learnt& __learnt, uint32_t __now) {
    MutexGuard guard(lock);
    // The forget time is set from now, but isKnown keeps the knowledge while any transfer runs.
    dropIdle(__now);
    Limit& limit = limits[__origin];
    limit.known = true;
    limit.learnt = __learnt;
    limit.forgetEnd = __now + forgetMs;
}

bool OriginLimits::isOneEnough(const std::string& __origin, uint32_t __now) {
    Learnt learnt;
    return findLearnt(__origin, __now, learnt) && learnt.connections == 1 &&
           (learnt.state == OriginState::enough || learnt.state == OriginState::flat);
}

void OriginLimits::announceConnection(const std::string& __origin) {
    Clock& clock = Clock::getReal();
    uint32_t start = clock.now();
    {
        MutexGuard guard(lock);
        ++limits[__origin].announced;
    }
    for (;;) {
        // The count is read before the room is judged, and that value is passed to the wait.
        uint32_t seen = roomFreed.getCount();
        {
            int budget = maxConnections.load();
            MutexGuard guard(lock);
            // Counted, the entry stays until endAnnouncement.
            const Limit& limit = limits[__origin];
            // Only forked workers can make room: a transfer's first keeps
            // the connection its body comes on.
            int forked = limit.workers - static_cast<int>(limit.transfers.size());
            if (limit.workers + limit.announced <= budget || forked <= 0)
                return;
        }
        // Unsigned subtraction stays right when the tick count wraps.
        uint32_t waited = clock.now() - start;
        if (waited >= static_cast<uint32_t>(roomWaitMs))
            return;
        // Waits only for the rest of roomWaitMs, so the total wait stays within it.
        clock.wait(roomFreed, seen, roomWaitMs - static_cast<int>(waited));
    }
}

void OriginLimits::endAnnouncement(const std::string& __origin) {
    MutexGuard guard(lock);
    auto found = limits.find(__origin);
    // A call without a matching announceConnection does nothing.
    if (found == limits.end() || found->second.announced <= 0)
        return;
    const Limit& limit = found->second;
    // Dropped only when it holds nothing at all: the transfers' times are on
    // clocks of their own, which this one need not match.
    if (--found->second.announced == 0 && limit.workers <= 0 && limit.served <= 0 &&
        limit.transfers.empty() && !limit.known && !limit.busy)
        limits.erase(found);
}

void OriginLimits::dropIdle(uint32_t __now) {
    for (auto limit = limits.begin(); limit != limits.end();) {
        if (isIdle(limit->second, __now))
            limit = limits.erase(limit);
        else
            ++limit;
    }
}

std::vector<OriginView> OriginLimits::listOrigins(uint32_t __now) {
    MutexGuard guard(lock);
    dropIdle(__now);
    std::vector<OriginView> views;
    for (const auto& entry : limits) {
        const Limit& limit = entry.second;
        OriginView view;
        view.origin = entry.first;
        view.workers = limit.workers;
        view.transfers = static_cast<int>(limit.transfers.size());
        bool known = isKnown(limit, __now);
        if (known) {
            view.state = limit.learnt.state;
            view.connections = limit.learnt.connections;
            view.why = limit.learnt.why;
            view.perConnection = limit.learnt.perConnection;
            // While transfers run, forgetMs stays 0, since nothing is forgotten in use.
            view.forgetMs = limit.transfers.empty() ? limit.forgetEnd - __now : 0;
        }
        // A busy origin's cap wins over what was learnt while it holds.
        if (isCapped(limit, __now)) {
            view.state = OriginState::busy;
            view.connections = limit.cap;
            view.why = "it answered busy";
            uint32_t capLeft = limit.capEnd - __now;
            // The cap's remaining time is shown when nothing is known, or when it outlasts the
            // knowledge that is waiting to be forgotten.
            if (!known || (view.forgetMs != 0 && view.forgetMs < capLeft))
                view.forgetMs = capLeft;
        }
        views.push_back(view);
    }
    return views;
}

const char* OriginLimits::getStateName(OriginState __state) {
    switch (__state) {
    case OriginState::learning:
        return "learning";
    case OriginState::helps:
        return "helps";
    case OriginState::enough:
        return "enough";
    case OriginState::flat:
        return "flat";
    case OriginState::punishing:
        return "punishing";
    case OriginState::busy:
        return "busy";
    }
    // Reached only for a value outside the named enumerators.
    return "learning";
}
