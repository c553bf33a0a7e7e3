#include "status/ownpages.h"

// Stands in until the pages are written: /healthz alone.
OwnPages::Answer OwnPages::answer(const std::string& __method, const std::string& __path,
                                  const std::string& __version, bool __keepAlive,
                                  const StatusSnapshot& __snapshot) {
    Answer answer;
    bool health = __path.substr(0, __path.find('?')) == "/healthz";
    answer.status = !health ? "404" : __snapshot.draining ? "503" : "200";
    std::string body = !health ? "not found\n" : __snapshot.draining ? "draining\n" : "ok\n";
    answer.head =
        __version + " " + answer.status + " " +
        (answer.status == "200"   ? "OK"
         : answer.status == "404" ? "Not Found"
                                  : "Service Unavailable") +
        "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nCache-Control: no-store\r\nConnection: " + (__keepAlive ? "keep-alive" : "close") +
        "\r\n\r\n";
    if (__method != "HEAD")
        answer.body = body;
    return answer;
}

bool OwnPages::needsSnapshot(const std::string&) {
    return false;
}
