/*
 * Builds the proxy's own error answers. make turns a status, a reason and a target into an HTML
 * page and an HTTP head whose Content-Length is the page's size. Text from the request passes
 * through encodeBytes first, then capitalize for the reason, then escapeHtml. The page therefore
 * holds only printable ASCII, and no markup from the client. getStatusText and getAdvice map the
 * seven listed statuses to fixed text, and give generic text for any other status.
 */
#include "proxy/errorpage.h"

namespace {

// What the person can make of each status, after the reason itself.
const char* getAdvice(int __status) {
    switch (__status) {
    case ErrorPage::badRequest:
        return "The proxy could not read this request, or will not pass it on as it stands.";
    case ErrorPage::forbidden:
        return "The proxy does not reach this address for this client.";
    case ErrorPage::requestTimeout:
        return "The request did not arrive in time.";
    case ErrorPage::badGateway:
        return "The server was reached but gave no usable answer. Trying again later may help.";
    case ErrorPage::serviceUnavailable:
        return "The server's name could not be found. Check the address for typing errors.";
    case ErrorPage::gatewayTimeout:
        return "The server did not answer in time. Trying again later may help.";
    case ErrorPage::loopDetected:
        return "The request came back to the proxy through itself; it was not sent round "
               "again.";
    default:
        break;
    }
    return "The proxy could not complete this request.";
}

// __text with control bytes and bytes above 0x7e written as "%XX", so that
// whatever a client sent makes valid UTF-8 text on the page.
std::string encodeBytes(const std::string& __text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : __text) {
        auto byte = static_cast<unsigned char>(c);
        // Each byte outside 0x20..0x7e, including every byte of a UTF-8 sequence, becomes three
        // characters. For example, a newline (0x0A) becomes "%0A" from digits[0] and digits[0xA].
        if (byte < 0x20 || byte > 0x7e) {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0xf];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

// A reason's first letter in capitals, for the start of a sentence.
std::string capitalize(std::string __text) {
    // Only an ASCII lower-case first letter changes; any other first byte is left as it is.
    if (!__text.empty() && __text[0] >= 'a' && __text[0] <= 'z')
        __text[0] = static_cast<char>(__text[0] - 'a' + 'A');
    return __text;
}

} // namespace

// An unlisted status such as 500 gives "Error", so make still writes a status line, "500 Error".
const char* ErrorPage::getStatusText(int __status) {
    switch (__status) {
    case badRequest:
        return "Bad Request";
    case forbidden:
        return "Forbidden";
    case requestTimeout:
        return "Request Timeout";
    case badGateway:
        return "Bad Gateway";
    case serviceUnavailable:
        return "Service Unavailable";
    case gatewayTimeout:
        return "Gateway Timeout";
    case loopDetected:
        return "Loop Detected";
    default:
        break;
    }
    return "Error";
}

std::string ErrorPage::escapeHtml(const std::string& __text) {
    std::string escaped;
    escaped.reserve(__text.size());
    for (char c : __text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

ErrorPage::Answer ErrorPage::make(int __status, const std::string& __reason,
                                  const std::string& __target, bool __keepAlive) {
    const std::string status = std::to_string(__status) + " " + getStatusText(__status);
    // An empty reason falls back to the reason phrase, so the title and first paragraph always
    // have text.
    const std::string reason =
        encodeBytes(__reason.empty() ? std::string(getStatusText(__status)) : __reason);
    std::string target = encodeBytes(__target);
    // The cut is made after encoding, so each %XX counts as three characters. A longer target
    // keeps its first 253 characters plus "...", exactly maxTargetLength.
    if (target.size() > maxTargetLength)
        target = target.substr(0, maxTargetLength - 3) + "...";
    Answer answer;
    std::string& body = answer.body;
    body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>" +
           escapeHtml(capitalize(reason)) + "</title></head>\n<body>\n<h1>" + status +
           "</h1>\n<p>" + escapeHtml(capitalize(reason)) + ".</p>\n";
    // An empty target, as when no request head was read, leaves out the Request paragraph.
    if (!target.empty())
        body += "<p>Request: <code>" + escapeHtml(target) + "</code></p>\n";
    body += "<p>" + std::string(getAdvice(__status)) + "</p>\n<hr><address>shoal</address>\n" +
            "</body></html>\n";
    // The body is ASCII after encoding, so its size is its byte count. The head states that length
    // even when the body is left unsent for a HEAD request.
    answer.head = "HTTP/1.1 " + status + "\r\n" + "Content-Type: text/html; charset=utf-8\r\n" +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                  "Cache-Control: no-store\r\n" +
                  (__keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n";
    return answer;
}
