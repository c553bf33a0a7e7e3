/*
 * Keeps a process-wide record of proxy exchanges for the status pages. Handlers register an
 * Exchange with begin(), attach its accelerated transfer with setTransfer(), and end it with
 * finish() (kept among the recent rows and counted) or abandon() (just dropped). takeSnapshot()
 * copies counters, origins, cache figures, live rows and recent rows into one StatusSnapshot. One
 * mutex guards the lists, the counts, the id and the rate windows; the atomics are read without
 * it. Rates and per-exchange speeds are sampled only when a snapshot is taken.
 */
#include "status/activity.h"

#include <algorithm>
#include <chrono>

#include "accel/acceleratedtransfer.h"
#include "accel/httpshrimp.h"
#include "accel/memorybudget.h"
#include "accel/originlimits.h"
#include "accel/workershares.h"
#include "base/clock.h"
#include "base/counters.h"
#include "base/cppthread.h"
#include "net/httpsocket.h"

// Guards underWay, recent, recentEndTicks, nextId, exchangeCounts and both rate windows; the
// atomics below are read and written without it.
Mutex Activity::lock;
// Holds pointers, not copies: an Exchange must stay alive until finish() or abandon() has removed
// it.
std::deque<Activity::Exchange*> Activity::underWay;
std::deque<FinishedExchange> Activity::recent;
// Parallel to recent, index for index; the two are pushed and popped together so they always have
// the same length.
std::deque<uint32_t> Activity::recentEndTicks;
uint64_t Activity::nextId = 1;
Activity::RateWindow Activity::toClientsRate{processRateMs};
Activity::RateWindow Activity::fromOriginsRate{processRateMs};
StatusSnapshot::ExchangeCounts Activity::exchangeCounts{};
std::atomic<int> Activity::maxClients{0};
std::atomic<bool> Activity::draining{false};
std::atomic<int64_t> Activity::startSeconds{0};

namespace {

// Steady clock, so uptime does not jump when the wall clock is set.
int64_t getMonotonicSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The target as the pages show it: the query left out.
std::string withoutQuery(const std::string& __target) {
    // With no '?', find() gives npos and substr keeps the whole target.
    return __target.substr(0, __target.find('?'));
}

} // namespace

// Ticks are 32-bit and subtracted unsigned, so a wrap of the tick count still gives the right
// difference.
int64_t Activity::RateWindow::update(uint32_t __now, uint64_t __bytes) {
    // The newest sample at least windowMs old starts the window.
    while (samples.size() >= 2 && __now - samples[1].first >= windowMs)
        samples.pop_front();
    // A window whose start is older than windowMs plus staleMs is stale (no recent snapshots), so
    // measuring restarts from this sample.
    if (!samples.empty() && __now - samples.front().first > windowMs + staleMs)
        samples.clear();
    // Samples closer than 100 ms to the last one are not stored, which bounds the deque however
    // often snapshots come.
    if (samples.empty() || __now - samples.back().first >= 100)
        samples.emplace_back(__now, __bytes);
    uint32_t elapsed = __now - samples.front().first;
    // -1 means no rate yet: too short a span, or a total that went backwards.
    if (elapsed < leastMs || __bytes < samples.front().second)
        return -1;
    // E.g. front sample 5000 bytes at tick 1000 and 25000 bytes at tick 3000: 20000 * 1000 / 2000
    // = 10000 bytes per second.
    return static_cast<int64_t>((__bytes - samples.front().second) * 1000 / elapsed);
}

Activity::Progress::Measure Activity::Progress::update(uint32_t __now, uint64_t __sent,
                                                       int64_t __length) {
    Measure measure;
    measure.bytesPerSecond = speed.update(__now, __sent);
    // The estimate of time left uses pace's window, not speed's, so the shown speed and the
    // estimate can differ.
    int64_t rate = pace.update(__now, __sent);
    // With an unknown length (negative) or no positive rate, secondsLeft keeps Measure's default.
    if (__length >= 0 && rate > 0) {
        uint64_t left =
            static_cast<uint64_t>(__length) > __sent ? static_cast<uint64_t>(__length) - __sent : 0;
        auto perSecond = static_cast<uint64_t>(rate);
        // Rounded up: 6000000 bytes left at 3000000 per second gives (6000000 + 2999999) / 3000000
        // = 2 seconds.
        measure.secondsLeft = static_cast<int64_t>((left + perSecond - 1) / perSecond);
    }
    return measure;
}

void Activity::Progress::clear() {
    speed.clear();
    pace.clear();
}

std::string Activity::cutText(const std::string& __text) {
    if (__text.size() <= textShown)
        return __text;
    // The result is textShown characters long: textShown - 3 kept and three dots added.
    return __text.substr(0, textShown - 3) + "...";
}

void Activity::start(int __maxClients) {
    maxClients.store(__maxClients);
    startSeconds.store(getMonotonicSeconds());
}

// A second begin() on a registered exchange does nothing, so its id and start tick stay those of
// the first call.
void Activity::begin(Exchange& __exchange) {
    MutexGuard guard(lock);
    if (__exchange.registered)
        return;
    // Cut once here, so that no snapshot copies more than it shows.
    __exchange.method = cutText(__exchange.method);
    __exchange.target = cutText(__exchange.target);
    __exchange.registered = true;
    __exchange.id = nextId++;
    __exchange.startTick = getTickCount();
    // An Exchange object may be reused; the fields from an earlier run are reset here.
    __exchange.transfer = nullptr;
    __exchange.progress.clear();
    __exchange.cacheUse.store(static_cast<int>(AccessRecord::CacheUse::none));
    underWay.push_back(&__exchange);
}

// Caller must hold lock; finish() and abandon() take it before calling. The exchange is in
// underWay whenever registered is true, so find() does succeed.
void Activity::drop(Exchange& __exchange) {
    if (!__exchange.registered)
        return;
    __exchange.registered = false;
    __exchange.transfer = nullptr;
    underWay.erase(std::find(underWay.begin(), underWay.end(), &__exchange));
}

void Activity::setTransfer(Exchange& __exchange, const AcceleratedTransfer* __transfer) {
    MutexGuard guard(lock);
    __exchange.transfer = __transfer;
}

void Activity::finish(Exchange& __exchange, const AccessRecord& __record) {
    // The row is built before the lock is taken, so string work does not hold up other threads.
    FinishedExchange ended;
    ended.client = __record.client;
    ended.method = cutText(__record.method);
    // A CONNECT shows host:port, an intercepted request an https URL without port, any other
    // request an http URL with port; with no method the target stays empty.
    if (__record.method == "CONNECT")
        ended.target = __record.host + ":" + std::to_string(__record.port);
    else if (__record.https)
        ended.target = "https://" + __record.host + withoutQuery(__record.path);
    else if (!__record.method.empty())
        ended.target = "http://" + __record.host + ":" + std::to_string(__record.port) +
                       withoutQuery(__record.path);
    ended.target = cutText(ended.target);
    ended.kind = __record.kind;
    ended.intercepted = __record.https;
    ended.outcome = __record.outcome;
    ended.status = __record.status;
    ended.bodyBytes = __record.bodyBytes;
    ended.durationMs = __record.durationMs;
    ended.reason = cutText(__record.reason);
    ended.cacheUse = __record.cacheUse;
    uint32_t now = getTickCount();
    auto kind = static_cast<size_t>(__record.kind);
    auto outcome = static_cast<size_t>(__record.outcome);
    MutexGuard guard(lock);
    drop(__exchange);
    // Counted with its row, so that a snapshot that shows the row counts it.
    if (kind < bodyKindCount && outcome < outcomeCount)
        ++exchangeCounts[kind][outcome];
    recent.push_front(std::move(ended));
    recentEndTicks.push_front(now);
    // Newest rows are at the front, so the oldest is dropped once finishedKept is passed.
    if (recent.size() > finishedKept) {
        recent.pop_back();
        recentEndTicks.pop_back();
    }
}

void Activity::abandon(Exchange& __exchange) {
    MutexGuard guard(lock);
    drop(__exchange);
}

void Activity::addOrigins(StatusSnapshot& __snapshot, const std::vector<OriginView>& __origins) {
    // Every origin is counted by state, but at most maxOriginRows get a row; the rest only add to
    // originsLeftOut.
    __snapshot.origins.reserve(std::min(__origins.size(), maxOriginRows));
    for (const OriginView& origin : __origins) {
        auto state = static_cast<size_t>(origin.state);
        if (state < originStateCount)
            ++__snapshot.originsByState[state];
        if (__snapshot.origins.size() >= maxOriginRows) {
            ++__snapshot.originsLeftOut;
            continue;
        }
        __snapshot.origins.push_back(origin);
        __snapshot.origins.back().origin = cutText(origin.origin);
        __snapshot.origins.back().why = cutText(origin.why);
    }
}

StatusSnapshot Activity::takeSnapshot() {
    StatusSnapshot snapshot;
    snapshot.version = SHOAL_VERSION;
    // Uptime counts from start(); before it, startSeconds is 0.
    snapshot.uptimeSeconds = static_cast<uint64_t>(getMonotonicSeconds() - startSeconds.load());
    snapshot.draining = draining.load();
    snapshot.clientsOpen = Counters::read(Counters::clientsOpen);
    snapshot.maxClients = maxClients.load();
    snapshot.clientsAccepted = Counters::read(Counters::clientsAccepted);
    snapshot.clientsRefused = Counters::read(Counters::clientsRefused);
    snapshot.workersForked = WorkerShares::getTotalWorkers();
    snapshot.workerPool = HttpShrimp::maxForkedShrimps.load();
    snapshot.acceleratedUnderWay = Counters::read(Counters::acceleratedUnderWay);
    snapshot.memoryHeldBytes = MemoryBudget::getTotalHeldBytes();
    snapshot.memoryBudgetBytes = MemoryBudget::maxTotalBufferedBytes.load();
    snapshot.rangesUsed = Counters::read(Counters::rangesUsed);
    snapshot.rangesRefused = Counters::read(Counters::rangesRefused);
    snapshot.rangesFailed = Counters::read(Counters::rangesFailed);
    snapshot.rangesBusy = Counters::read(Counters::rangesBusy);
    snapshot.interceptedConnections = Counters::read(Counters::interceptedConnections);
    snapshot.maxOriginConnections = OriginLimits::maxConnections.load();
    // Under the table's own lock, not this one: the two are never held
    // together.
    addOrigins(snapshot, OriginLimits::listOrigins(Clock::getReal().now()));
    // Under the store's own lock, before this one, as the origins.
    if (CacheStore* store = CacheStore::instance.load())
        snapshot.cache = store->getFigures();
    snapshot.cacheTrouble = CacheStore::getTrouble();

    MutexGuard guard(lock);
    snapshot.exchanges = exchangeCounts;
    uint32_t now = getTickCount();
    // Read under the lock, so that two snapshots never see the totals go
    // back against their samples.
    snapshot.bytesToClients = Counters::read(Counters::bytesToClients);
    snapshot.bytesFromOrigins = Counters::read(Counters::bytesFromOrigins);
    // Updating the windows changes them, so it must happen under the lock; each snapshot adds a
    // sample.
    snapshot.toClientsPerSecond = toClientsRate.update(now, snapshot.bytesToClients);
    snapshot.fromOriginsPerSecond = fromOriginsRate.update(now, snapshot.bytesFromOrigins);
    snapshot.live.reserve(std::min(underWay.size(), liveListed));
    for (Exchange* exchange : underWay) {
        // The header's workers are the rows' own, every transfer's counted
        // once at this instant: the pool's count leaves out each transfer's
        // first worker, and keeps a fork's place until its transfer ends.
        int workers = exchange->transfer ? exchange->transfer->getRunningWorkers() : 0;
        // Summed over every exchange, including those left out of the rows.
        snapshot.workersBusy += workers;
        if (snapshot.live.size() >= liveListed) {
            ++snapshot.liveLeftOut;
            continue;
        }
        LiveExchange row;
        row.id = exchange->id;
        row.client = exchange->client;
        row.method = exchange->method;
        row.target = exchange->target;
        row.intercepted = exchange->intercepted;
        row.kind = static_cast<AccessRecord::BodyKind>(exchange->kind.load());
        row.cacheUse = static_cast<AccessRecord::CacheUse>(exchange->cacheUse.load());
        row.length = exchange->length.load();
        row.elapsedMs = now - exchange->startTick;
        // Before the answer began, or without a client socket, sentBytes keeps its default;
        // afterwards the header bytes before bodyStart are subtracted so only body bytes count.
        if (exchange->answered.load() && exchange->clientSocket)
            row.sentBytes = exchange->clientSocket->getSentBytes() - exchange->bodyStart.load();
        // This call stores samples in the exchange's own progress, which only this locked loop and
        // begin() touch.
        Progress::Measure measure = exchange->progress.update(now, row.sentBytes, row.length);
        row.bytesPerSecond = measure.bytesPerSecond;
        row.secondsLeft = measure.secondsLeft;
        if (exchange->transfer) {
            row.workers = workers;
            row.blocks = exchange->transfer->describeBlocks(blockCells);
        }
        snapshot.live.push_back(std::move(row));
    }
    // Recent rows come newest first, each with how long ago it ended, measured against the same
    // tick as the live rows.
    for (size_t i = 0; i < recent.size(); ++i) {
        snapshot.finished.push_back(recent[i]);
        snapshot.finished.back().endedAgoMs = now - recentEndTicks[i];
    }
    return snapshot;
}
