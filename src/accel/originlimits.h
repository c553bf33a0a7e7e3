// OriginLimits: the range workers of every transfer of the process, counted
// by the origin they fetch from, and what origins that answered a range
// request "503" or "429" (busy) have asked of them. An origin limits the
// connections of one client address, and every worker connects from the
// proxy's: so a busy origin's cap, the most workers it serves, holds for all
// its transfers together, for as long as its busy answers' Retry-After asks
// (defaultCapMs without one): a busy answer to one path's ranges holds back
// the downloads of every path of the origin, so no longer than the origin
// said. And no range is asked of it before its pause, from its Retry-After
// too, has run out.
// It is also what shoal learns of an origin's worth (ConnectionTuner): how
// many connections its transfers start at, why, and what each connection
// brought; kept from the last transfer from it that ended for forgetMs, and
// never forgotten while a transfer from it runs. And the budget of
// connections of an origin (maxConnections): the range workers of all its
// transfers together, counted at once as they are forked (reserveWorkers),
// shared evenly by its transfers (getShare).
// Static: one table for the process, under a lock of its own, so any thread
// may call it; the console is the one thing called under that lock. Times
// are tick counts given by the caller (its transfer's clock), so that the rules can
// be driven without a clock.
#ifndef SHOAL_ORIGINLIMITS_H
#define SHOAL_ORIGINLIMITS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/signals.h"

// What shoal has learnt of an origin's worth: how many connections its
// transfers start at, and why.
enum class OriginState {
    learning,  // its first transfers measure it; nothing is kept yet
    helps,     // each connection added raised the rate: transfers use several
    enough,    // one connection brings what a client takes
    flat,      // more connections brought no more
    punishing, // more connections lowered the rate: back to the count that gave the most
    busy,      // it answered "503" or "429": at most the connections it served then
};

// One origin as the status pages show it.
struct OriginView {
    std::string origin; // the key, as makeKey writes it
    OriginState state = OriginState::learning;
    int connections = 0;        // the count its transfers start at; 0 while learning
    std::string why;            // the reason, in words
    uint64_t perConnection = 0; // bytes per second each connection brought; 0 unknown
    int workers = 0;            // range workers fetching from it now
    int transfers = 0;          // accelerated transfers from it now
    uint32_t forgetMs = 0;      // until what was learnt is forgotten; 0 while in use
};

class OriginLimits {
public:
    // The most connections the range workers of every transfer together
    // hold to one origin (MaxOriginConnections); its transfers share them
    // evenly. Set at start-up; tests lower it.
    static std::atomic<int> maxConnections;
    static constexpr int defaultMaxConnections = 16;
    static constexpr int largestMaxConnections = 256;
    // The longest and the shortest time a lowered cap holds from a busy
    // answer, by its Retry-After; then the origin is served as any other.
    // At least a second, so that the workers it counts out have left before
    // more may come; at most five minutes, however long the origin asks.
    static constexpr uint32_t longestCapMs = 5 * 60 * 1000;
    static constexpr uint32_t shortestCapMs = 1000;
    // The cap of a busy answer without a Retry-After: long enough for the
    // transfers to settle at what the origin serves, where a cap that lifted
    // at once would have their forks come back and be refused again every
    // few windows; short enough that downloads of its other paths are not
    // held back for long by what one path met.
    static constexpr uint32_t defaultCapMs = 30 * 1000;
    // The longest and the shortest pause a Retry-After sets, and the pause
    // of a busy answer without one.
    static constexpr uint32_t longestPauseMs = 30 * 1000;
    static constexpr uint32_t shortestPauseMs = 100;
    static constexpr uint32_t busyPauseMs = 1000;

    // The key of an origin as the workers connect to it: scheme, host as a
    // URL writes it, and port ("http://example.org:80").
    static std::string makeKey(bool __tls, const std::string& __writtenHost, int __port);
    // The pause a busy answer asks for with its Retry-After field
    // __retryAfter ("" when it had none), in milliseconds: its delta seconds,
    // or the time from __now (seconds since the epoch) to its HTTP-date (as
    // "Wed, 21 Oct 2026 07:28:00 GMT"); at most longestPauseMs and at least
    // shortestPauseMs, so that an origin that says "0" or a past date is not
    // asked again at once; busyPauseMs when there is none or it is neither.
    static uint32_t getPauseMs(const std::string& __retryAfter, int64_t __now);
    // How long the cap a busy answer lowers holds, in milliseconds: the
    // time its Retry-After __retryAfter asks as getPauseMs reads it, at
    // most longestCapMs and at least shortestCapMs; defaultCapMs when there
    // is none or it is neither.
    static uint32_t getCapMs(const std::string& __retryAfter, int64_t __now);

    // A worker fetching from __origin counts there whatever the room: a
    // transfer's first, whose connection is open already (forks are counted
    // by reserveWorkers). Or a worker ends at __now, or gives back a
    // reservation, __counted unless leaveBeyondCap has counted it out
    // already.
    static void joinWorker(const std::string& __origin) EXCLUDES(lock);
    static void leaveWorker(const std::string& __origin, bool __counted, uint32_t __now)
        EXCLUDES(lock);
    // A worker's connection to __origin opens (its request is about to be
    // sent), or is closed.
    static void noteServed(const std::string& __origin, bool __served) EXCLUDES(lock);

    // What noteBusy made of the origin's cap.
    struct Busy {
        int cap;      // the cap now
        bool lowered; // it is lower than before
    };
    // __origin answered busy at __now, the connection that asked closed
    // already: its cap becomes the connections it serves, counting
    // __unseen more that it may not have seen close yet, and at least 1,
    // unless it is lower already, and holds __capMs from __now (a later end
    // set before stays; a longer one than longestCapMs is cut to it). No
    // range is asked of it for __pauseMs from __now (likewise, at most
    // longestPauseMs). A new low is printed, in order with the other lows of
    // every origin: "origin __name busy: N workers for S s", __name being
    // the origin as "host:port", S the seconds the cap holds from now.
    static Busy noteBusy(const std::string& __origin, const std::string& __name, int __unseen,
                         uint32_t __pauseMs, uint32_t __capMs, uint32_t __now) EXCLUDES(lock);
    // Counts a worker of __origin out when it has more than its cap at
    // __now: true when it did, and the worker then ends. Any number of
    // workers may ask at once; no more than the excess are counted out.
    static bool leaveBeyondCap(const std::string& __origin, uint32_t __now) EXCLUDES(lock);
    // The cap of __origin at __now; 0 when it has none.
    static int getCap(const std::string& __origin, uint32_t __now) EXCLUDES(lock);
    // How long from __now on no range may be asked of __origin, in
    // milliseconds; 0 when one may be now.
    static uint32_t getWaitMs(const std::string& __origin, uint32_t __now) EXCLUDES(lock);

    // What was learnt of an origin's worth.
    struct Learnt {
        int connections = 0; // the count its transfers start at
        OriginState state = OriginState::learning;
        std::string why;            // in words
        uint64_t perConnection = 0; // bytes per second; 0 unknown
    };
    // What was learnt is forgotten this long after the last transfer from
    // the origin ended.
    static constexpr uint32_t forgetMs = 10 * 60 * 1000;

    // An accelerated transfer from __origin begins at __now: its ticket,
    // which orders it among the origin's transfers (getShare) and ends it
    // (leaveTransfer). What was learnt of the origin and has run out by
    // __now is forgotten first: the transfer measures the origin anew.
    static uint64_t joinTransfer(const std::string& __origin, uint32_t __now) EXCLUDES(lock);
    // The transfer __ticket from __origin ends at __now: what was learnt of
    // the origin is kept forgetMs from then when it was the last.
    static void leaveTransfer(const std::string& __origin, uint64_t __ticket, uint32_t __now)
        EXCLUDES(lock);
    // The workers the transfer __ticket may run: maxConnections shared by
    // the origin's transfers, at least 1 each, the remainder to the
    // earliest.
    static int getShare(const std::string& __origin, uint64_t __ticket) EXCLUDES(lock);
    // Reserves up to __wanted more workers of __origin at __now: as many as
    // maxConnections leaves beside the workers it has, and a busy origin's
    // cap. The number granted, counted at once, so that two transfers
    // cannot both take the last room; each is given back by leaveWorker.
    static int reserveWorkers(const std::string& __origin, int __wanted, uint32_t __now)
        EXCLUDES(lock);
    // What is remembered of __origin at __now, in __learnt: false when
    // nothing is.
    static bool findLearnt(const std::string& __origin, uint32_t __now, Learnt& __learnt)
        EXCLUDES(lock);
    // Remembers __learnt of __origin at __now, in place of what was.
    static void noteLearnt(const std::string& __origin, const Learnt& __learnt, uint32_t __now)
        EXCLUDES(lock);
    // True when __origin is remembered at __now at one connection, as
    // enough or because more brought no more: its bodies are relayed
    // plainly.
    static bool isOneEnough(const std::string& __origin, uint32_t __now) EXCLUDES(lock);

    // A client's own request is about to open a connection to __origin: it
    // counts against the origin's budget from now on, as a transfer that
    // may begin, until endAnnouncement. The shares of the transfers under
    // way make room for it (getShare), and no fork takes that room
    // (reserveWorkers). While that leaves the origin's workers beyond the
    // budget, and some of them are forks that can leave, the caller waits
    // for them to, on the machine's clock and at most roomWaitMs.
    static void announceConnection(const std::string& __origin) EXCLUDES(lock);
    static void endAnnouncement(const std::string& __origin) EXCLUDES(lock);
    // The longest a client's request waits for room; then it goes on
    // regardless, so that a worker slow to leave delays nobody for long.
    static constexpr int roomWaitMs = 1000;

    // Every origin known at __now, in the order of their keys.
    static std::vector<OriginView> listOrigins(uint32_t __now) EXCLUDES(lock);
    // The name of __state on the pages and in the metrics' labels.
    static const char* getStateName(OriginState __state);

private:
    struct Limit {
        int workers = 0;              // workers fetching from the origin
        int served = 0;               // their open connections to it
        bool busy = false;            // it has answered busy: the three below are set
        int cap = 0;                  // the most workers, while capEnd lies ahead
        uint32_t capEnd = 0;          // tick count when the cap ends
        uint32_t pauseEnd = 0;        // tick count when the pause ends
        std::set<uint64_t> transfers; // tickets of its transfers, earliest first
        bool known = false;           // learnt holds, while transfers run or forgetEnd lies ahead
        Learnt learnt;
        uint32_t forgetEnd = 0; // tick count when learnt is forgotten, once no transfer runs
        int announced = 0;      // clients' connections about to open (announceConnection)
    };
    // True while __end lies after __now, tick counts that may wrap.
    static bool isBefore(uint32_t __now, uint32_t __end) {
        return static_cast<int32_t>(__end - __now) > 0;
    }
    static bool isCapped(const Limit& __limit, uint32_t __now) {
        return __limit.busy && isBefore(__now, __limit.capEnd);
    }
    static bool isKnown(const Limit& __limit, uint32_t __now) {
        return __limit.known && (!__limit.transfers.empty() || isBefore(__now, __limit.forgetEnd));
    }
    // True when __limit counts nothing, asks nothing and knows nothing at
    // __now.
    static bool isIdle(const Limit& __limit, uint32_t __now) {
        return __limit.workers <= 0 && __limit.served <= 0 && __limit.transfers.empty() &&
               __limit.announced <= 0 && !isKnown(__limit, __now) &&
               (!__limit.busy ||
                (!isBefore(__now, __limit.capEnd) && !isBefore(__now, __limit.pauseEnd)));
    }
    // Drops the entries idle at __now.
    static void dropIdle(uint32_t __now) REQUIRES(lock);

    static Mutex lock;
    static std::map<std::string, Limit> limits GUARDED_BY(lock);
    // The last ticket given (joinTransfer).
    static uint64_t lastTicket GUARDED_BY(lock);
    // Notified whenever a worker leaves an origin: the clients' requests that
    // wait for room look again.
    static Signal roomFreed;
};

#endif
