#include "http/httpresponse.h"

#include "base/number.h"
#include "net/httpsocket.h"

std::atomic<int> HttpResponse::headDeadlineMs{30 * 1000};

bool HttpResponse::parseResponse(HttpSocket* __sock, bool __headRequest) {
    expired = SocketState::Limit::none;
    int firstByteMs = __sock->getTimeout();
    if (!__sock->waitReadable(firstByteMs > 0 ? firstByteMs : -1)) {
        // Nothing came within the limit, on a connection still open.
        if (__sock->getSocketHandle() >= 0)
            expired = SocketState::Limit::oneReceive;
        return false;
    }
    __sock->setReceiveDeadline(headDeadlineMs.load());
    bool parsed = readHead(__sock, __headRequest);
    __sock->clearReceiveDeadline();
    if (!parsed)
        expired = __sock->getExpiredLimit();
    return parsed;
}

bool HttpResponse::readHead(HttpSocket* __sock, bool __headRequest) {
    std::string line;
    if (!HttpMessage::readStartLine(__sock, line))
        return false;

    // Version and status are the first two words; the reason phrase is the
    // rest of the line, all of its words. Anything else (the bare body of an
    // answer in the oldest form of HTTP, say) is never read as a head.
    size_t pos = 0;
    version = HttpMessage::nextWord(line, pos);
    status = HttpMessage::nextWord(line, pos);
    if (!HttpMessage::isVersion(version) || status.size() != 3 ||
        status.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size_t reasonBegin = line.find_first_not_of(HttpMessage::blanks, pos);
    reason = reasonBegin == std::string::npos ? "" : line.substr(reasonBegin);

    // A head that the origin closed before its empty line is never passed
    // on: its fields may be cut short, and the client could not tell. Nor is
    // one with a line that is no field line, which the client could read as
    // framing the proxy does not see.
    if (!message.parseMessage(__sock))
        return false;
    deriveFraming(__headRequest);
    return true;
}

// Transfer-Encoding overrides Content-Length. A chunked body is de-framed for
// the client, which then learns its end only from the closed connection; a
// body in another coding is relayed as it is until the origin closes. A
// Content-Length that cannot be trusted counts as none, so that no body bytes
// can stay on a kept-alive origin connection to be read as the next response;
// it is not passed on either, so that the client, too, reads up to the close
// instead of finding an end of its own in one of the values.
void HttpResponse::deriveFraming(bool __headRequest) {
    int code = statusCode();
    bodiless = __headRequest || (code >= 100 && code < 200) || code == 204 || code == 304;
    lengthKnown = false;
    contentLength = 0;

    std::vector<std::string> fields = message.getHeaderValues("transfer-encoding");
    bool coded = !fields.empty();
    // Only a body in chunked coding alone is de-framed: with further codings,
    // in one field or in several, it is relayed as it is, under the fields
    // that describe it.
    std::vector<std::string> codings = HttpMessage::splitTokens(fields);
    chunked = codings.size() == 1 && HttpMessage::isSameName(codings[0], "chunked");
    if (chunked) {
        message.removeHeader("transfer-encoding");
        message.removeHeaders("content-length");
    }
    if (!coded) {
        lengthKnown = message.findContentLength(contentLength);
        if (!lengthKnown)
            message.removeHeaders("content-length");
    }
    willClose = !lengthKnown && !bodiless;
    if (HttpMessage::hasToken(message.getHeaderValues("connection"), "close") || code == 101)
        willClose = true;
}

void HttpResponse::markClosing() {
    std::vector<std::string> options = message.getHeaderValues("connection");
    if (HttpMessage::hasToken(options, "close"))
        return;
    const bool listed =
        !options.empty() && options[0].find_first_not_of(HttpMessage::blanks) != std::string::npos;
    message.setHeader("Connection", listed ? options[0] + ", close" : "close");
}

int HttpResponse::statusCode() const {
    size_t pos = 0;
    uint64_t code = 0;
    readDigits(status, pos, 999, code);
    return static_cast<int>(code);
}

// By the same reading of the code as the rule of no body, so that an interim
// response never has a body to relay.
bool HttpResponse::isInterim() const {
    int code = statusCode();
    return code >= 100 && code < 200 && code != 101;
}

bool HttpResponse::hasBody() const {
    return !bodiless && !(lengthKnown && contentLength == 0);
}

bool HttpResponse::sendResponse(HttpSocket* __sock) {
    return __sock->send(version + " " + status + " " + reason + "\r\n" + message.getHeaders());
}

bool HttpResponse::findContentRange(uint64_t& __first, uint64_t& __last,
                                    uint64_t& __complete) const {
    std::string value = message.getHeader("content-range");
    size_t pos = 0;
    if (!HttpMessage::isSameName(HttpMessage::nextWord(value, pos), "bytes"))
        return false;
    size_t dash = value.find('-', pos);
    size_t slash = value.find('/', pos);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return false;
    std::string complete = value.substr(slash + 1);
    size_t star = complete.find_first_not_of(HttpMessage::blanks);
    if (star != std::string::npos && complete[star] == '*' &&
        complete.find_first_not_of(HttpMessage::blanks, star + 1) == std::string::npos)
        __complete = UINT64_MAX;
    else if (!HttpMessage::parseDecimal(complete, __complete))
        return false;
    return HttpMessage::parseDecimal(value.substr(pos, dash - pos), __first) &&
           HttpMessage::parseDecimal(value.substr(dash + 1, slash - dash - 1), __last) &&
           __first <= __last;
}
