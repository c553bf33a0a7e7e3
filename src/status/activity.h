// Activity: what the whole process is doing, for the proxy's own pages. The
// connections register each exchange while it runs and hand over its record
// when it ends; the listener counts the clients. takeSnapshot() reads all of
// it at one instant, with what the layers below count themselves (the range
// workers' requests, the sockets' bytes, the block memory).
//
// Static members only; any thread may call them. One lock guards the list
// of exchanges under way, the recent ones, their counts by kind and outcome
// and the rate samples; the other counts are atomics. A page's snapshot
// holds the lock while it copies the rows (and asks each accelerated
// transfer for its block bar, under the transfer's own lock, which is taken
// after this one): never while it renders or sends, so that no connection
// waits on a page.
#ifndef SHOAL_ACTIVITY_H
#define SHOAL_ACTIVITY_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "log/accesslog.h"
#include "status/statussnapshot.h"

class AcceleratedTransfer;
class HttpSocket;

class Activity {
public:
    // The recent exchanges kept for the pages.
    static constexpr size_t finishedKept = 20;
    // The exchanges under way that a snapshot lists (the oldest); the rest
    // are only counted, so that a page stays small whatever clients do.
    static constexpr size_t liveListed = 100;
    // The most bytes of a row's target, method or client: a longer one is
    // cut to this many, its end "...".
    static constexpr size_t textShown = 256;
    // The cells of an accelerated transfer's block bar.
    static constexpr int blockCells = 100;

    // What speeds are measured over: an exchange's, and the process's
    // bytes; and the speed an exchange's time left is reckoned at, over
    // seconds, so that a transfer whose bytes reach the client in bursts
    // (an accelerated one waits for the block in front) does not make it
    // swing.
    static constexpr uint32_t exchangeRateMs = 2000;
    static constexpr uint32_t processRateMs = 5000;
    static constexpr uint32_t timeLeftRateMs = 10000;

    // A count of bytes sampled as the pages look, for a speed over the last
    // windowMs: the rate from the newest sample at least that old (or the
    // oldest kept) to now. Its owner's lock guards it.
    class RateWindow {
    public:
        // A measure spans at least this long.
        static constexpr uint32_t leastMs = 500;
        // A window whose start is older than windowMs by more than this
        // measures nothing: nobody looked meanwhile, and the bytes since are
        // spread over a span that says nothing of the last windowMs (after
        // a minute unwatched, a transfer at 12 MiB/s would read 1.8).
        static constexpr uint32_t staleMs = 3000;

        explicit RateWindow(uint32_t __windowMs) : windowMs(__windowMs) {}
        // Adds __bytes counted at tick __now; the bytes per second over the
        // window, -1 while there is no measure (until a sample is leastMs
        // old).
        int64_t update(uint32_t __now, uint64_t __bytes);
        void clear() { samples.clear(); }

    private:
        std::deque<std::pair<uint32_t, uint64_t>> samples; // (tick, bytes), oldest first
        uint32_t windowMs;
    };

    // An exchange's body on its way, as the pages look: its speed over
    // exchangeRateMs, and its time left at its speed over timeLeftRateMs.
    // Its owner's lock guards it.
    class Progress {
    public:
        struct Measure {
            int64_t bytesPerSecond = -1; // -1: not yet measured
            int64_t secondsLeft = -1;    // -1: not known
        };
        // __sent bytes of __length (-1: not known) sent at tick __now.
        Measure update(uint32_t __now, uint64_t __sent, int64_t __length);
        void clear();

    private:
        RateWindow speed{exchangeRateMs};
        RateWindow pace{timeLeftRateMs};
    };

    // __text cut to textShown bytes, as the pages show it.
    static std::string cutText(const std::string& __text);

    // One exchange under way, owned by its connection (a member), which
    // fills the strings before begin() and does not change them until
    // finish(). The other fields are written by the connection thread and
    // read by page threads.
    class Exchange {
    public:
        std::string client;
        std::string method;
        std::string target; // LiveExchange::target
        bool intercepted = false;
        // Set by the connection thread as the body's relay begins.
        std::atomic<int> kind{0};           // an AccessRecord::BodyKind
        std::atomic<int64_t> length{-1};    // the body's length, -1 unknown
        std::atomic<uint64_t> bodyStart{0}; // the client socket's sent bytes at the body's start
        std::atomic<bool> answered{false};  // the body has begun: sentBytes count
        // Set by the connection thread once it knows what the download cache
        // makes of the exchange (served from the store, joined, a miss);
        // begin() sets it back to none.
        std::atomic<int> cacheUse{0};             // an AccessRecord::CacheUse
        const HttpSocket* clientSocket = nullptr; // not owned; outlives the registration

    private:
        friend class Activity;
        // Under Activity::lock.
        bool registered = false;
        uint64_t id = 0;
        uint32_t startTick = 0;
        const AcceleratedTransfer* transfer = nullptr; // not owned; null when none
        Progress progress;                             // of its body bytes sent
    };

    // The connection thread: __exchange's head has been read; it shows
    // among those under way until finish(), its method and target cut to
    // textShown bytes.
    static void begin(Exchange& __exchange) EXCLUDES(lock);
    // The connection thread: __transfer now carries __exchange's body (null:
    // no longer, before the transfer ends).
    static void setTransfer(Exchange& __exchange, const AcceleratedTransfer* __transfer)
        EXCLUDES(lock);
    // The connection thread: an exchange has ended with __record (whether
    // or not it was begun: a refused head ends without). Counts it, keeps
    // it among the recent ones and takes __exchange off the list.
    static void finish(Exchange& __exchange, const AccessRecord& __record) EXCLUDES(lock);

    // The connection thread: __exchange ends uncounted (an intercepted
    // CONNECT, a request for the proxy's own pages): it leaves the list.
    static void abandon(Exchange& __exchange) EXCLUDES(lock);

    // Set once at start-up: the cap of clients, and when the process began.
    static void start(int __maxClients);
    // SIGTERM came: /healthz says "503", connections end after their
    // exchange under way.
    static void setDraining() { draining.store(true); }
    static bool isDraining() { return draining.load(); }

    // Everything the pages show, as it stands now: the origins too, as
    // OriginLimits lists them on the machine's clock (addOrigins), and the
    // figures of the download cache while a store is open.
    static StatusSnapshot takeSnapshot() EXCLUDES(lock);
    // Puts __origins into __snapshot: each counted by its state, the first
    // maxOriginRows listed with their origin and why cut to textShown
    // bytes, the rest counted as left out.
    static void addOrigins(StatusSnapshot& __snapshot, const std::vector<OriginView>& __origins);

private:
    // Takes __exchange off the list, if it is on it.
    static void drop(Exchange& __exchange) REQUIRES(lock);

    static Mutex lock;
    static std::deque<Exchange*> underWay GUARDED_BY(lock);      // oldest first
    static std::deque<FinishedExchange> recent GUARDED_BY(lock); // newest first
    static std::deque<uint32_t> recentEndTicks GUARDED_BY(lock);
    static uint64_t nextId GUARDED_BY(lock);
    static RateWindow toClientsRate GUARDED_BY(lock);
    static RateWindow fromOriginsRate GUARDED_BY(lock);

    // Exchanges finished, by kind and outcome, counted as their rows are kept.
    static StatusSnapshot::ExchangeCounts exchangeCounts GUARDED_BY(lock);
    static std::atomic<int> maxClients;
    static std::atomic<bool> draining;
    static std::atomic<int64_t> startSeconds; // steady clock, at start()
};

#endif
