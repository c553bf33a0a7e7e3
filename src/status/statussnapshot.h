// StatusSnapshot: what the proxy's own pages show, taken at one instant by
// Activity::takeSnapshot(), so that /status.json, /metrics and the status
// page read the same counters. Plain values only: a snapshot belongs to the
// thread that took it.
#ifndef SHOAL_STATUSSNAPSHOT_H
#define SHOAL_STATUSSNAPSHOT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "accel/originlimits.h"
#include "cache/cachestore.h"
#include "log/accesslog.h"

// The body kinds and outcomes of AccessRecord, as indices of the tables.
constexpr int bodyKindCount = 5; // AccessRecord::BodyKind
constexpr int outcomeCount = 8;  // AccessRecord::Outcome

// Their names are AccessLog::getKindName() and getOutcomeName().

// An exchange under way.
struct LiveExchange {
    uint64_t id = 0;    // unique within the process; rows keep it while they last
    std::string client; // "ADDRESS:PORT"
    std::string method;
    // "http://host:port" or "https://host" (inside an intercepted tunnel),
    // or "host:port" for CONNECT; then the path without its query. At most
    // Activity::textShown bytes, as the method.
    std::string target;
    AccessRecord::BodyKind kind = AccessRecord::BodyKind::none; // none until the body begins
    bool intercepted = false;                                   // inside an intercepted tunnel
    uint64_t sentBytes = 0;      // body bytes sent to the client so far
    int64_t length = -1;         // the body's length; -1 when not known (chunked, tunnel, ...)
    uint64_t elapsedMs = 0;      // since its head began to arrive
    int64_t bytesPerSecond = -1; // to the client, over the last 2 s; -1 until measured
    int64_t secondsLeft = -1;    // at its speed over the last 10 s; -1 when unknown
    // An accelerated transfer only: its workers at work, and a bar of its
    // body in blockCells cells, one character each: 's' sent, 'h' held in
    // memory, 'f' being fetched, '.' not yet asked for.
    int workers = 0;
    std::string blocks;
    // What the download cache makes of it: hit, joined and revalidated are
    // served from the store.
    AccessRecord::CacheUse cacheUse = AccessRecord::CacheUse::none;
};

// An exchange finished lately.
struct FinishedExchange {
    std::string client;
    std::string method;
    std::string target; // as LiveExchange's
    AccessRecord::BodyKind kind = AccessRecord::BodyKind::none;
    bool intercepted = false;
    AccessRecord::Outcome outcome = AccessRecord::Outcome::ok;
    std::string status; // "" when none reached the client
    uint64_t bodyBytes = 0;
    uint64_t durationMs = 0;
    std::string reason;      // for a failure, why, in words; "" when not known
    uint64_t endedAgoMs = 0; // how long ago it ended
    AccessRecord::CacheUse cacheUse = AccessRecord::CacheUse::none; // as LiveExchange's
};

// What a client that refused the interception's certificate is to do, on
// the console and the pages.
constexpr const char* refusalHint = "trust shoal-ca.pem (README: HTTPS)";
// The most refusals a snapshot lists; the count tells of the others.
constexpr size_t maxRefusalRows = 100;

// A client whose refusal of the interception's certificate for a host is
// remembered: its CONNECTs to the host are tunnelled until then.
struct RememberedRefusal {
    std::string client; // the client's address
    std::string host;
    uint64_t secondsLeft = 0;
    std::string until; // local time, "HH:MM"
};

// The states of OriginState, as indices of the table; their names are
// OriginLimits::getStateName().
constexpr int originStateCount = 6;
static_assert(static_cast<int>(OriginState::busy) + 1 == originStateCount,
              "every state of an origin is counted");
// The most origins a snapshot lists; the count tells of the others.
constexpr size_t maxOriginRows = 100;

struct StatusSnapshot {
    std::string version;
    uint64_t uptimeSeconds = 0;
    bool draining = false; // SIGTERM came: new clients go elsewhere

    int clientsOpen = 0;
    int maxClients = 0;
    uint64_t clientsAccepted = 0; // served since start-up (refused ones not counted)
    uint64_t clientsRefused = 0;  // closed as they were accepted

    // Range workers at work: the sum of every accelerated transfer's (a
    // row's workers), its first worker included, at the snapshot's instant.
    int workersBusy = 0;
    int workersForked = 0; // places of the pool held by forked workers, ended ones too
    int workerPool = 0;    // the most the process forks (HttpShrimp::maxForkedShrimps)
    int acceleratedUnderWay = 0;

    uint64_t memoryHeldBytes = 0;   // block memory held by every transfer
    uint64_t memoryBudgetBytes = 0; // MaxMemoryMiB

    uint64_t bytesToClients = 0;       // every byte sent to clients since start-up
    uint64_t bytesFromOrigins = 0;     // every byte received from origins since start-up
    int64_t toClientsPerSecond = -1;   // over the last 5 s; -1 until measured
    int64_t fromOriginsPerSecond = -1; // over the last 5 s; -1 until measured

    // Exchanges finished, by body kind and outcome (AccessRecord's order).
    using ExchangeCounts = std::array<std::array<uint64_t, outcomeCount>, bodyKindCount>;
    ExchangeCounts exchanges{};
    // Range requests of accelerated transfers: answered and used, refused
    // (the answer was no range of this body), failed (no answer), busy (the
    // origin answered "503" or "429").
    uint64_t rangesUsed = 0;
    uint64_t rangesRefused = 0;
    uint64_t rangesFailed = 0;
    uint64_t rangesBusy = 0;
    // CONNECTs whose TLS the proxy completed.
    uint64_t interceptedConnections = 0;

    std::vector<LiveExchange> live;          // oldest first, at most Activity::liveListed
    uint64_t liveLeftOut = 0;                // exchanges under way beyond those listed
    std::vector<FinishedExchange> finished;  // newest first, at most Activity::finishedKept
    std::vector<RememberedRefusal> refusals; // by client and host, at most maxRefusalRows
    uint64_t refusalsInForce = 0;            // listed or not

    // The origins known at the snapshot's instant, in the order of their
    // keys, at most maxOriginRows; each one's origin and why cut to
    // Activity::textShown bytes.
    std::vector<OriginView> origins;
    uint64_t originsLeftOut = 0; // known beyond those listed
    // Every known origin, listed or not, by its state (OriginState's order).
    std::array<uint64_t, originStateCount> originsByState{};
    // The connections the range workers of every client together may hold
    // to one origin (MaxOriginConnections).
    int maxOriginConnections = 0;

    // The download cache's figures; none while no store is open (no
    // CacheDirectory), and the pages then leave the cache out.
    std::optional<CacheStore::Figures> cache;
    // What went wrong with the store at start-up ("" when nothing): with
    // no store, the cache is off and the pages say why.
    std::string cacheTrouble;
};

#endif
