// AccessLog: one line per finished exchange in the daily log (FileLog), while
// "LogDirectory" is configured. A connection fills an AccessRecord along its
// exchange and hands it over at the end; the listener writes a line for each
// client it refuses. Static members only; any thread may call them (FileLog
// serialises the lines).
//
// The line, behind FileLog's "[time]": client ADDRESS:PORT, method, target
// ("http://host:port/path?query"; "https://host/path?query" inside a tunnel
// whose TLS the proxy completes; "host:port" for CONNECT), status relayed,
// body bytes sent to the client, duration in milliseconds, body kind and
// outcome, separated by single spaces, "-" for an empty field. What a client
// sent is percent-encoded where it could break the line (spaces, control
// characters, bytes above 0x7e, and "%" itself: escapeText() of console.h),
// and capped in length, so that no request can add a line or shift a field.
#ifndef SHOAL_ACCESSLOG_H
#define SHOAL_ACCESSLOG_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One exchange as the access log sees it. Filled by the thread that runs the
// exchange.
struct AccessRecord {
    enum class BodyKind { none, plain, chunked, accelerated, tunnel };
    enum class Outcome {
        ok,           // the whole answer reached the client; a tunnel ended in order
        cut,          // the answer or tunnel broke off on the origin's side
        originFailed, // no answer: the origin could not be reached or gave no valid head
        refused,      // the proxy turned the client or its request away
        clientGone,   // the client left or stopped taking what was sent
        // the client's TLS handshake failed on the proxy's certificate (a
        // client that does not trust the proxy's CA, or pins its origin's)
        clientRefusedCertificate,
        // a tunnel to a listed host that was not intercepted because the
        // origin's certificate failed the proxy's verification (the reason
        // says why, in OpenSSL's words)
        originUnverified,
        // the proxy's stop cut the answer or tunnel short: the drain's time
        // ran out, or a second signal came
        drainCut,
    };

    std::string client; // the client's "ADDRESS:PORT"
    std::string method; // "" when no request head was read
    std::string host;   // the origin the request names, and its port
    int port = 0;
    std::string path;       // path and query; "" for CONNECT
    std::string status;     // the final status relayed; "" when none reached the client
    uint64_t bodyBytes = 0; // body bytes sent to the client (a tunnel: all from the origin)
    uint32_t durationMs = 0;
    BodyKind kind = BodyKind::none;
    Outcome outcome = Outcome::ok;
    bool https = false; // the exchange ran inside an intercepted tunnel
    // Filled for the access file (accessfile.h) and the status pages:
    int64_t startMs = 0;          // when its head began to arrive, ms since the epoch
    std::string origin = "";      // the origin's address it was relayed from; "" when none
    std::string contentType = ""; // the answer's Content-Type; "" when none
    std::string reason = ""; // for a failure, why, in words ("name not found"); "" when not known
    // What the download cache made of the exchange: nothing (no cache, or
    // not a request it answers), or served it from the store (hit), from a
    // fetch another client started (joined), or after the origin said the
    // stored answer still holds (revalidated). Lines write these as
    // "HIT_OK/200" (or "/206"), "JOINED_OK/200" and "REVALIDATED_OK/200" in
    // place of the body kind; a miss keeps the kind it was relayed by.
    enum class CacheUse { none, miss, hit, joined, revalidated };
    CacheUse cacheUse = CacheUse::none;
};

class AccessLog {
public:
    // The longest method and target written; a longer one is cut and ends
    // in "...".
    static constexpr size_t maxMethodLength = 32;
    static constexpr size_t maxTargetLength = 1024;

    // True when lines are to be written: "LogDirectory" is configured and not
    // empty. One look-up in the configuration (which adds the key, empty,
    // when it is missing, as every look-up does).
    static bool isEnabled();

    // The names of body kinds and outcomes in lines and pages: "none",
    // "plain", "chunked", "accelerated", "tunnel"; "ok", "cut",
    // "origin-failed", "refused", "client-gone", "client-refused-certificate",
    // "origin-unverified", "drain-cut".
    static const char* getKindName(AccessRecord::BodyKind __kind);
    static const char* getOutcomeName(AccessRecord::Outcome __outcome);

    // "ADDRESS:PORT" of __address.
    static std::string formatClient(const sockaddr_in& __address);
    // The target of __record as lines write it: "http://host:port/path?query";
    // "https://host/path?query" inside an intercepted tunnel; "host:port"
    // for CONNECT; "" when no request was read. Not escaped.
    static std::string formatTarget(const AccessRecord& __record);
    // __value as one field of a line: "-" when empty, "%2D" for "-" itself
    // (so that "-" always means empty), escaped as escapeText() does, and at
    // most __limit characters (at least 4): a longer one is cut where no
    // escape is split and ends in "...".
    static std::string formatField(const std::string& __value, size_t __limit);
    // The text handed to FileLog for __record: the fields, each behind a
    // space.
    static std::string formatLine(const AccessRecord& __record);
    // Writes the line of __record into the daily log and into the access
    // file (accessfile.h) while that is open. Callers check isEnabled()
    // first.
    static void writeRecord(const AccessRecord& __record);
    // Writes the lines of a client turned away before a byte of it was read,
    // starting and ending now, when lines are to be written.
    static void writeRefused(const sockaddr_in& __client);
};

#endif
