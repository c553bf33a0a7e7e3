// Counters: the process's counts, in one place. The part that sees an event
// counts it here (a socket the bytes it moves, a range worker its requests
// and what became of them, the listener its clients, a connection the
// interceptions and accelerated transfers it begins), and the status layer
// reads them all for its pages. What a part decides by, the memory budget's
// held bytes or the workers each client address has at work, stays with
// that part, which the status layer asks.
//
// Static members only. Every count is an atomic that any thread adds to and
// reads without ordering other memory: a page reads each count as it stands,
// never two of them at one instant.
#ifndef SHOAL_COUNTERS_H
#define SHOAL_COUNTERS_H

#include <atomic>
#include <cstdint>

class Counters {
public:
    // Bytes the system accepted from send() on accepted sockets (to
    // clients), and bytes taken from connected ones (from origins; over TLS,
    // the plain bytes).
    static std::atomic<uint64_t> bytesToClients;
    static std::atomic<uint64_t> bytesFromOrigins;

    // Range requests sent by every range worker, and the bytes before their
    // blocks that the answers carried: what the seams cost.
    static std::atomic<uint64_t> rangeRequests;
    static std::atomic<uint64_t> seamBytes;
    // What became of the range requests: answered and used, refused (no
    // range of this body), failed (no answer; not counted when the proxy
    // itself cut the request short), or busy (answered "503" or "429").
    static std::atomic<uint64_t> rangesUsed;
    static std::atomic<uint64_t> rangesRefused;
    static std::atomic<uint64_t> rangesFailed;
    static std::atomic<uint64_t> rangesBusy;

    // Clients accepted and refused (the cap of clients, the allow list) by
    // the listener, and the connections it holds open now.
    static std::atomic<uint64_t> clientsAccepted;
    static std::atomic<uint64_t> clientsRefused;
    static std::atomic<int> clientsOpen;
    // CONNECTs whose TLS the proxy ended itself, and the accelerated
    // transfers under way now.
    static std::atomic<uint64_t> interceptedConnections;
    static std::atomic<int> acceleratedUnderWay;

    // Adds __count to __counter.
    template <typename Count> static void add(std::atomic<Count>& __counter, Count __count = 1) {
        __counter.fetch_add(__count, std::memory_order_relaxed);
    }
    // Reads __counter as it stands.
    template <typename Count> static Count read(const std::atomic<Count>& __counter) {
        return __counter.load(std::memory_order_relaxed);
    }
};

#endif
