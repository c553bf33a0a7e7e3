// OwnPages: the answers the proxy gives to requests addressed to itself
// (its port at one of its own addresses), as squid answers its manager
// pages: /status, a page a person watches, which updates itself every
// second from /status.json; /status.json, the same facts for programs;
// /metrics, in Prometheus' text exposition format; /healthz, "ok" while the
// proxy serves and "503" while it drains. Any other path gets "404". Only
// /healthz answers every client; the rest tell what every client
// downloads, and answer the clients the connection calls status clients
// (those on the proxy's machine, and StatusAllow's), others "403". Static
// members only, free of effects: any thread may call them.
#ifndef SHOAL_OWNPAGES_H
#define SHOAL_OWNPAGES_H

#include <string>

#include "status/statussnapshot.h"

class OwnPages {
public:
    // A complete answer: status line, fields (Content-Type, Content-Length,
    // Cache-Control: no-store, Allow for "405", Connection) and body.
    struct Answer {
        std::string status; // "200", "403", "404", "405", "503"
        std::string head;   // from the status line to the empty line, CR LF ends
        std::string body;   // empty for HEAD
    };

    // The answer to __method __path (the path as the request gave it, or an
    // absolute-form target, whose path counts; a query is ignored), reading
    // __snapshot. GET and HEAD only; any other
    // method gets "405". __version is the request's ("HTTP/1.1"), which the
    // status line repeats. __keepAlive: the connection stays open after it.
    // __statusClient: the client may read every page; else only /healthz.
    static Answer answer(const std::string& __method, const std::string& __path,
                         const std::string& __version, bool __keepAlive, bool __statusClient,
                         const StatusSnapshot& __snapshot);
    // True when __path (query ignored) is one the pages need a snapshot for.
    static bool needsSnapshot(const std::string& __path);

    // The bodies, each for itself.
    static std::string renderStatusPage(); // self-contained HTML with its script
    static std::string renderJson(const StatusSnapshot& __snapshot);
    static std::string renderMetrics(const StatusSnapshot& __snapshot);
};

#endif
