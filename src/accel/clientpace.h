// ClientPace: the judge of how fast a client takes the body of an accelerated
// transfer, and so of how far ahead of what it has taken the workers may
// fetch. The client takes bytes as fast as it is offered them while its
// queue (the bytes sent that it has not taken yet) keeps running empty;
// while its queue stays full it shows how fast it takes them. A queue that
// ran empty shows nothing of the client before it was offered a byte: the
// first bytes are on their way. It is watched in periods of periodMs and
// judged on the last whole period and the one under way; its pace is read
// only from its second period on, since at first its own buffers and the
// kernel's take bytes as fast as they come, whatever pace it reads at. Fed
// by the connection thread alone, which owns it.
#ifndef SHOAL_CLIENTPACE_H
#define SHOAL_CLIENTPACE_H

#include <algorithm>
#include <cstdint>

class ClientPace {
public:
    // A slow client is fed no further ahead than it takes in this long: a
    // worker refills what it took meanwhile.
    static constexpr uint32_t aheadMs = 2000;
    // Until the client is judged its pace is unknown: so much ahead of it.
    static constexpr uint64_t unjudgedAhead = 1024 * 1024;
    // A slow client is judged, from its second period on, once its queue
    // has stayed full this long.
    static constexpr uint32_t judgedMs = 20;
    // A client keeps up once its queue has run empty this long, or while it
    // took this much, more than it stayed full: a slow client's own buffers
    // and the kernel's take its first mebibytes as fast as they come, for
    // some tens of milliseconds.
    static constexpr uint32_t keepsUpMs = 100;
    static constexpr uint64_t keepsUpBytes = 8 * 1024 * 1024;
    // The length of a period.
    static constexpr uint32_t periodMs = 1000;
    // What getAheadLimit gives for a client that keeps up: no bound but the
    // window.
    static constexpr uint64_t unbounded = UINT64_MAX;

    // A client watched from __now (a tick count) on, whose body begins at
    // __begin.
    ClientPace(uint32_t __now, uint64_t __begin) : lastObserved(__now), lastTaken(__begin) {}

    // Takes note of the client at __now: __sent bytes sent to it so far, of
    // which __unsent it has not taken yet (negative when that cannot be
    // told: the look is skipped).
    void observe(uint32_t __now, uint64_t __sent, int __unsent);
    // How far past the last byte the client has taken the transfer may
    // receive: unjudgedAhead until the client is judged, unbounded for a
    // client that keeps up, else what it takes in aheadMs (at its pace over
    // the last whole period and the one under way, or over the last whole
    // one if that was slower).
    uint64_t getAheadLimit() const { return aheadLimit; }
    // True once the client's pace is known (a bound) or it keeps up.
    bool isJudged() const { return judged; }
    // The most the client's queue held at a look in the last whole period
    // and the one under way. The connection thread looks when it can send,
    // just after the queue has drained a little: the queue is fuller most of
    // the time in between.
    uint32_t getQueuePeak() const { return std::max(lastPeriod.queuePeak, watching.queuePeak); }

private:
    // What one period showed of the client: time its queue stayed empty
    // while it took all it was offered and what it took then, time it stayed
    // full and what it took then, and the most its queue held.
    struct Watch {
        uint32_t starvedMs = 0;
        uint64_t starvedTaken = 0;
        uint32_t backlogMs = 0;
        uint64_t backlogTaken = 0;
        uint32_t queuePeak = 0;
    };
    // The period under way, the last whole one, the whole periods watched,
    // and the last look.
    Watch watching;
    Watch lastPeriod;
    uint32_t periodsWatched = 0;
    uint32_t lastObserved;
    uint64_t lastTaken;
    int lastUnsent = -1;
    bool offered = false; // the client has taken a byte
    uint64_t aheadLimit = unjudgedAhead;
    bool judged = false;
};

#endif
