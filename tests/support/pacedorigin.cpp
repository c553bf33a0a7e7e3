/*
 * Runs paced_origin.py as an origin whose events go to a tab-separated log, and reads that log
 * back. start writes the body and an empty log, runs the script with the given pacing options, and
 * learns its port from the first line of its stdout. tally replays every event from the start to
 * know which connections are open, but counts only the events from __from on. waitIdle polls tally
 * until no connection is open.
 */
#include "pacedorigin.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace test {

std::ostream& operator<<(std::ostream& __out, const OriginTally& __tally) {
    return __out << __tally.connections << " connections (at most " << __tally.peak << " at once, "
                 << __tally.peakRanged << " of them for ranges; " << __tally.open << " open), "
                 << __tally.requests << " requests (" << __tally.ranges << " for ranges), "
                 << __tally.bodyBytes << " body bytes";
}

std::string PacedOrigin::start(const std::string& __dir, const std::string& __body,
                               const std::vector<std::string>& __pacing) {
    const std::string bodyPath = __dir + "/origin-body";
    logPath = __dir + "/origin-events.tsv";
    const std::string out = __dir + "/origin.out";
    // The log starts empty, so readEvents finds a file even before the script has written to it.
    if (!writeFile(bodyPath, __body) || !writeFile(logPath, ""))
        return "cannot write the origin's files in " + __dir;
    std::vector<std::string> argv = {
        "python3", std::string(SHOAL_SOURCE_DIR) + "/tests/support/paced_origin.py",
        "--body",  bodyPath,
        "--log",   logPath};
    argv.insert(argv.end(), __pacing.begin(), __pacing.end());
    if (!process.start(argv, out, __dir + "/origin.err"))
        return "the origin could not be started";
    static const std::string prefix = "paced_origin: listening on 127.0.0.1:";
    // Polls until stdout begins with the prefix or the script has exited, within waitUntil's
    // default limit.
    waitUntil([&] {
        return readFile(out).compare(0, prefix.size(), prefix) == 0 || !process.isRunning();
    });
    std::string said = readFile(out);
    if (said.compare(0, prefix.size(), prefix) == 0)
        listenPort = std::atoi(said.c_str() + prefix.size());
    if (listenPort == 0)
        return "the origin did not say that it listens; its stderr:\n" +
               readFile(__dir + "/origin.err");
    return "";
}

std::string PacedOrigin::url(const std::string& __path) const {
    return "http://127.0.0.1:" + std::to_string(listenPort) + __path;
}

std::vector<std::vector<std::string>> PacedOrigin::readEvents() const {
    std::vector<std::vector<std::string>> events;
    std::istringstream in(readFile(logPath));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        // Lines with fewer than two fields are dropped, so every event has the kind and connection
        // that tally reads.
        if (fields.size() >= 2)
            events.push_back(fields);
    }
    return events;
}

OriginTally PacedOrigin::tally(size_t __from) const {
    OriginTally tally;
    std::set<std::string> open;   // connections open
    std::set<std::string> asked;  // of those, the ones that sent a request
    std::set<std::string> ranged; // of those, the ones whose first asked for a range
    std::vector<std::vector<std::string>> events = readEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        const std::vector<std::string>& event = events[i];
        const std::string& kind = event[0];
        const std::string& connection = event[1];
        // Events before __from still change the sets, so a connection opened earlier stays open,
        // but they add nothing to connections, requests, ranges or bytes.
        bool counted = i >= __from;
        if (kind == "open") {
            open.insert(connection);
            tally.connections += counted;
        } else if (kind == "close") {
            open.erase(connection);
            asked.erase(connection);
            ranged.erase(connection);
        } else if (kind == "request" && event.size() >= 7) {
            // Field 4 of a request holds its Range value, which is "-" when it has none.
            bool range = event[4] != "-";
            // A request may be logged after its connection was counted out:
            // its client had closed it, seen when another came.
            if (open.count(connection) && asked.insert(connection).second && range)
                ranged.insert(connection);
            tally.requests += counted;
            tally.ranges += counted && range;
        } else if (kind == "sent" && event.size() >= 4 && counted) {
            // Field 3 of a sent event is its byte count.
            tally.bodyBytes += std::strtoull(event[3].c_str(), nullptr, 10);
        }
        // The peaks are also taken after the last event before __from. A connection opened earlier
        // thus counts in them even when no counted event comes: with __from 3 and two connections
        // open after event 2, peak is at least 2.
        if (counted || i + 1 == __from) {
            tally.peak = std::max(tally.peak, static_cast<int>(open.size()));
            tally.peakRanged = std::max(tally.peakRanged, static_cast<int>(ranged.size()));
        }
    }
    // open holds every connection still open at the end, including those opened before __from.
    tally.open = static_cast<int>(open.size());
    return tally;
}

bool PacedOrigin::waitIdle(int __timeoutMs) const {
    // Each poll reads and replays the whole log again, from its first event.
    return waitUntil([&] { return tally().open == 0; }, __timeoutMs);
}

} // namespace test
