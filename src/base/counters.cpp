/*
 * Defines the storage of every count, each starting at zero; clientsOpen and acceleratedUnderWay
 * are signed ints because they hold what stands now rather than running totals.
 */
#include "base/counters.h"

std::atomic<uint64_t> Counters::bytesToClients{0};
std::atomic<uint64_t> Counters::bytesFromOrigins{0};
std::atomic<uint64_t> Counters::rangeRequests{0};
std::atomic<uint64_t> Counters::seamBytes{0};
std::atomic<uint64_t> Counters::rangesUsed{0};
std::atomic<uint64_t> Counters::rangesRefused{0};
std::atomic<uint64_t> Counters::rangesFailed{0};
std::atomic<uint64_t> Counters::rangesBusy{0};
std::atomic<uint64_t> Counters::clientsAccepted{0};
std::atomic<uint64_t> Counters::clientsRefused{0};
std::atomic<int> Counters::clientsOpen{0};
std::atomic<uint64_t> Counters::interceptedConnections{0};
std::atomic<int> Counters::acceleratedUnderWay{0};
