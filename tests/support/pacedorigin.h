// An origin that paces its answers, for end-to-end tests: paced_origin.py
// (beside this file) run as a child process, serving one body at every path
// of 127.0.0.1, per connection, per client address with a cap on its
// connections, or in total; and what it did, read from its event log: the
// connections it held at once, the requests and the body bytes it sent.
// Owning thread only.
#ifndef SHOAL_PACEDORIGIN_H
#define SHOAL_PACEDORIGIN_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace test {

// What the origin did over a stretch of its event log.
struct OriginTally {
    int connections = 0;    // connections accepted
    int peak = 0;           // the most open at once (counting those open at its start)
    int open = 0;           // open at its end
    int requests = 0;       // requests read
    int ranges = 0;         // of which with a Range field
    int peakRanged = 0;     // the most open at once whose first request asked for a range
    uint64_t bodyBytes = 0; // body bytes sent, whole answers and cut ones
};
std::ostream& operator<<(std::ostream& __out, const OriginTally& __tally);

class PacedOrigin {
public:
    PacedOrigin() = default;
    ~PacedOrigin() { stop(); }
    PacedOrigin(const PacedOrigin&) = delete;
    PacedOrigin& operator=(const PacedOrigin&) = delete;

    // Writes __body into __dir (which must exist) and starts the origin with
    // __pacing, options as paced_origin.py takes them ({} for none,
    // {"--per-address", "2m", "--cap", "3", "--beyond", "64k"}, ...); returns
    // once it listens. "" when it does; otherwise why not.
    std::string start(const std::string& __dir, const std::string& __body,
                      const std::vector<std::string>& __pacing);
    // SIGTERM, then waits for it.
    void stop() { process.stop(); }

    int port() const { return listenPort; }
    // "http://127.0.0.1:PORT" followed by __path.
    std::string url(const std::string& __path) const;

    // The events logged so far: a mark for tally().
    size_t events() const { return readEvents().size(); }
    // What the origin did from the event __from on (0: since it started).
    OriginTally tally(size_t __from = 0) const;
    // Waits until every connection it accepted has closed; false when
    // __timeoutMs passed first.
    bool waitIdle(int __timeoutMs = 10000) const;

private:
    std::vector<std::vector<std::string>> readEvents() const;

    ChildProcess process;
    std::string logPath;
    int listenPort = 0;
};

} // namespace test

#endif
