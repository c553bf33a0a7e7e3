// ErrorPage: the answer the proxy gives itself when an exchange fails before
// a byte of the origin's answer went to the client, so that the person
// behind the client reads what happened rather than an empty reply: a
// status and a short HTML page whose title and first paragraph say it in
// words (the reason the status pages show for the exchange). No state; any
// thread.
#ifndef SHOAL_ERRORPAGE_H
#define SHOAL_ERRORPAGE_H

#include <string>

namespace ErrorPage {

// The statuses the proxy answers with itself.
enum Status {
    badRequest = 400,         // a request it cannot read or will not forward
    forbidden = 403,          // a target it refuses to reach for this client
    requestTimeout = 408,     // a request head not whole within its deadline
    badGateway = 502,         // the origin refused, reset or answered no HTTP
    serviceUnavailable = 503, // the origin's name does not resolve
    gatewayTimeout = 504,     // no answer within the origin's limits
    loopDetected = 508,       // the request came round through this proxy
};

// The longest target a page names; a longer one is cut and ends in "...".
constexpr size_t maxTargetLength = 256;

struct Answer {
    std::string head; // status line and fields, up to the empty line
    std::string body; // the page; sent unless the request was a HEAD
};

// The reason phrase of __status ("Bad Gateway"); "Error" for one not above.
const char* getStatusText(int __status);
// __text with "&", "<" and ">" written as character references: text that
// the page shows between tags (never in an attribute).
std::string escapeHtml(const std::string& __text);
// The answer for __status: __reason in words ("origin refused the
// connection"; "" says the status alone), __target the request as the
// client wrote it ("" when none was read), both escaped (control bytes and
// bytes above 0x7e as "%XX" first). The head carries
// Content-Type "text/html; charset=utf-8", the body's length, no-store,
// and "Connection: keep-alive" or "close" as __keepAlive says.
Answer make(int __status, const std::string& __reason, const std::string& __target,
            bool __keepAlive);

} // namespace ErrorPage

#endif
