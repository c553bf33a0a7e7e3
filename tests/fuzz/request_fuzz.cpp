// Fuzzes the request head reader and rewriter as the connection loop drives
// them: the input is what a client sends; HttpRequest::parseRequest reads it
// from an HttpSocket, sendHead and sendBody write it on to another one, and
// the target judges what the origin would receive.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "http/httprequest.h"

namespace {

bool hasBlank(const std::string& __word) {
    return __word.find_first_of(" \t\v\f") != std::string::npos;
}

bool hasLowerCase(const std::string& __word) {
    for (char c : __word)
        if (c >= 'a' && c <= 'z')
            return true;
    return false;
}

// True when __text is an IPv6 address (no zone): hexadecimal digits, colons
// and the dots of a trailing IPv4 part, in a form inet_pton takes.
bool isIpv6Address(const std::string& __text) {
    in6_addr address;
    return __text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos &&
           inet_pton(AF_INET6, __text.c_str(), &address) == 1;
}

// The authority a request names: an absolute target's text behind "http://"
// up to its path or query (which begin after its first character), a CONNECT
// target whole, else the value of the first Host field, leading spaces
// dropped.
std::string namedAuthority(const std::string& __startLine,
                           const std::vector<std::string>& __fieldLines) {
    std::vector<std::string> words = fuzz::startWords(__startLine);
    const std::string& target = words[1];
    if (target.size() >= 7 && fuzz::sameName(target.substr(0, 7), "http://")) {
        size_t end = target.find_first_of("/?", 8);
        return target.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    }
    if (fuzz::sameName(words[0], "connect"))
        return target;
    for (const std::string& line : __fieldLines) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && fuzz::sameName(line.substr(0, colon), "host")) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return std::string();
}

// True when an authority names one host for certain: "[" an IPv6 address "]"
// followed by nothing but blanks or by ":" and a port without brackets or
// colons; or a text without brackets and with at most one colon.
bool isWellFormedAuthority(const std::string& __authority) {
    if (!__authority.empty() && __authority[0] == '[') {
        size_t close = __authority.find(']');
        if (close == std::string::npos || !isIpv6Address(__authority.substr(1, close - 1)))
            return false;
        std::string rest = __authority.substr(close + 1);
        rest.erase(rest.find_last_not_of(" \t\v\f") + 1);
        return rest.empty() ||
               (rest[0] == ':' && rest.find_first_of("[]:", 1) == std::string::npos);
    }
    size_t colon = __authority.find(':');
    return __authority.find_first_of("[]") == std::string::npos &&
           (colon == std::string::npos || __authority.find(':', colon + 1) == std::string::npos);
}

// True when a request names its origin for certain: an absolute target or
// CONNECT's by a well-formed authority; a path (beginning with "/", or
// OPTIONS's "*") by at most one Host field, well formed when there is one.
bool namesOriginForCertain(const std::string& __startLine,
                           const std::vector<std::string>& __fieldLines) {
    std::vector<std::string> words = fuzz::startWords(__startLine);
    const std::string& target = words[1];
    bool originForm = !(target.size() >= 7 && fuzz::sameName(target.substr(0, 7), "http://")) &&
                      !fuzz::sameName(words[0], "connect");
    if (originForm && target[0] != '/' && !(target == "*" && fuzz::sameName(words[0], "options")))
        return false;
    if (originForm && fuzz::fieldValues(__fieldLines, "host").size() > 1)
        return false;
    return isWellFormedAuthority(namedAuthority(__startLine, __fieldLines));
}

// Checks the framing of a head as the origin reads it: the body that the head
// announces must be exactly the body that follows it.
void checkSentFraming(const std::vector<std::string>& __fields, const std::string& __body,
                      bool __relayed) {
    std::vector<std::string> codings = fuzz::fieldValues(__fields, "transfer-encoding");
    std::vector<std::string> lengths = fuzz::fieldValues(__fields, "content-length");
    if (!codings.empty()) {
        FUZZ_CHECK(lengths.empty(), "a chunked request goes out with a Content-Length");
        FUZZ_CHECK(fuzz::lastCodingChunked(codings), "a body the origin cannot delimit");
        fuzz::ChunkScan body = fuzz::scanChunked(__body);
        if (__relayed)
            FUZZ_CHECK(body.whole && body.consumed == __body.size(),
                       "the relayed chunked body is not one whole chunked body");
        else
            FUZZ_CHECK(!body.whole, "a whole chunked body was relayed, yet the relay failed");
        return;
    }
    uint64_t length = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        uint64_t value;
        FUZZ_CHECK(fuzz::plainDecimal(lengths[i], value), "a Content-Length that is no number");
        FUZZ_CHECK(i == 0 || value == length, "two Content-Lengths disagree");
        length = value;
    }
    if (__relayed)
        FUZZ_CHECK(__body.size() == length, "the body differs from the declared length");
    else
        FUZZ_CHECK(__body.size() < length, "the relay failed with the whole body sent");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    fuzz::HeadScan scan = fuzz::scanHead(input);

    fuzz::Wire wire(input);
    HttpRequest request;
    bool parsed = request.parseRequest(wire.from());
    if (scan.result != fuzz::HeadScan::Whole) {
        FUZZ_CHECK(!parsed, "a head without its empty line, or over the limits, was taken");
        return 0;
    }
    // A request line or a field line that an origin may read otherwise (a
    // version-less line, a folded line, a name that is not a token) refuses
    // the head.
    bool wellFormed = fuzz::isRequestLine(scan.startLine) && fuzz::allFieldLines(scan.fieldLines);
    // The framing the client declared, read as an origin reads it.
    std::vector<std::string> codings = fuzz::fieldValues(scan.fieldLines, "transfer-encoding");
    std::vector<std::string> lengths = fuzz::fieldValues(scan.fieldLines, "content-length");
    bool trustedFraming = true;
    if (!codings.empty()) {
        trustedFraming = fuzz::lastCodingChunked(codings);
    } else {
        uint64_t first = 0;
        for (size_t i = 0; i < lengths.size() && trustedFraming; ++i) {
            uint64_t value;
            trustedFraming = fuzz::plainDecimal(lengths[i], value) && (i == 0 || value == first);
            first = value;
        }
    }
    // A host whose brackets or colons leave it in doubt refuses it too, and
    // so does a path that the Host field would not join into one URL.
    bool certainHost = wellFormed && namesOriginForCertain(scan.startLine, scan.fieldLines);
    FUZZ_CHECK(parsed == (wellFormed && trustedFraming && certainHost),
               "a head judged otherwise than the origin would read it");
    if (!parsed)
        return 0;
    FUZZ_CHECK(wire.from()->getReceivedBytes() == scan.consumed,
               "the head reader read into the body");

    const std::string& command = request.getCommand();
    const std::string& path = request.getPath();
    const std::string& host = request.getHost();
    FUZZ_CHECK(!hasBlank(command) && !hasBlank(path) && !hasBlank(request.getVersion()),
               "a request word holds a blank");
    FUZZ_CHECK(!hasLowerCase(command), "the command is not upper case");
    // Only an IPv6 address keeps colons, and is written in brackets.
    bool ipv6 = host.find(':') != std::string::npos;
    FUZZ_CHECK(!ipv6 || isIpv6Address(host), "the host keeps a port");
    FUZZ_CHECK(request.getWrittenHost() == (ipv6 ? "[" + host + "]" : host),
               "the host is written otherwise than it was read");
    FUZZ_CHECK(request.getPort() >= -65535 && request.getPort() <= 65535,
               "a port beyond what connect can refuse");
    bool absolute = false;
    {
        size_t pos = 0;
        HttpMessage::nextWord(scan.startLine, pos);
        std::string target = HttpMessage::nextWord(scan.startLine, pos);
        absolute = target.size() >= 7 && fuzz::sameName(target.substr(0, 7), "http://");
    }
    if (absolute) {
        // The host runs up to the first "/" or "?" behind its first character.
        FUZZ_CHECK(host.find_first_of("/?", 1) == std::string::npos, "the host holds a path");
        FUZZ_CHECK(!path.empty() && path[0] == '/', "an absolute target left no path");
    }

    // The head as the origin receives it.
    FUZZ_CHECK(request.sendHead(wire.to()), "sending the head failed");
    bool relayed = request.sendBody(wire.from(), wire.to()) == RelayOutcome::done;
    std::string sent = wire.output();
    std::string startLine;
    std::vector<std::string> fields;
    size_t headSize = 0;
    FUZZ_CHECK(fuzz::splitSentHead(sent, startLine, fields, headSize),
               "the sent head is not CR LF framed");
    FUZZ_CHECK(startLine == command + " " + path + " " + request.getVersion(),
               "the request line differs from the parsed words");
    // CONNECT is answered by the proxy: its head, without a path, is never sent.
    if (command != "CONNECT")
        FUZZ_CHECK(fuzz::isRequestLine(startLine), "the request line is not three words");
    FUZZ_CHECK(fuzz::allFieldLines(fields), "a line that is no field line");
    FUZZ_CHECK(fuzz::fieldValues(fields, "proxy-authorization").empty(),
               "the proxy's credentials reached the origin");

    size_t clientProxyConnection = fuzz::fieldValues(scan.fieldLines, "proxy-connection").size();
    size_t clientConnection = fuzz::fieldValues(scan.fieldLines, "connection").size();
    std::vector<std::string> connection = fuzz::fieldValues(fields, "connection");
    if (clientProxyConnection <= 1)
        FUZZ_CHECK(fuzz::fieldValues(fields, "proxy-connection").empty(),
                   "proxy-connection reached the origin");
    if (clientConnection <= 1)
        FUZZ_CHECK(connection.size() == 1, "not exactly one Connection field");
    FUZZ_CHECK(!connection.empty() &&
                   connection[0] == (request.wouldClose() ? "close" : "keep-alive"),
               "the origin is told otherwise than the proxy will do");

    // The body as the origin receives it: what the sent head announces, and
    // exactly the bytes the client sent behind its head.
    std::string body = sent.substr(headSize);
    checkSentFraming(fields, body, relayed);
    if (codings.empty()) {
        FUZZ_CHECK(fuzz::isPrefix(body, input.substr(scan.consumed)),
                   "the body is not the client's bytes");
        FUZZ_CHECK(!relayed || wire.from()->getReceivedBytes() == scan.consumed + body.size(),
                   "the body relay read past the body");
    } else {
        fuzz::ChunkScan clientBody = fuzz::scanChunked(input, scan.consumed);
        FUZZ_CHECK(relayed == clientBody.whole, "chunked request body judged otherwise");
        FUZZ_CHECK(relayed ? body == clientBody.framed : fuzz::isPrefix(body, clientBody.framed),
                   "the chunked body was changed");
        FUZZ_CHECK(!relayed ||
                       wire.from()->getReceivedBytes() == scan.consumed + clientBody.consumed,
                   "the chunked relay read past the body");
        // The origin may read chunks strictly: it must find the same body.
        if (relayed) {
            fuzz::ChunkScan strict = fuzz::scanStrictChunked(body);
            FUZZ_CHECK(strict.whole && strict.consumed == body.size() &&
                           strict.data == clientBody.data,
                       "a strict origin reads another chunked body");
        }
    }

    // The rewritten head, read again, means the same request, and bears this
    // proxy's Via entry: read again, it is refused as a loop, and a keep-alive
    // one is rewritten to the very same bytes but for one more such entry.
    // CONNECT is answered by the proxy and never sent on.
    if (command == "CONNECT")
        return 0;
    std::string head = sent.substr(0, headSize);
    fuzz::HeadScan again = fuzz::scanHead(head);
    if (again.result != fuzz::HeadScan::Whole)
        return 0; // the rewrite grew the head past the limits
    fuzz::Wire second(head);
    HttpRequest reread;
    // The origin-form head names its host by its one Host field: an
    // absolute target's own authority, whatever Host fields came with it.
    if (absolute)
        FUZZ_CHECK(fuzz::fieldValues(fields, "host").size() == 1,
                   "an absolute target's head does not go out with one Host field");
    FUZZ_CHECK(reread.parseRequest(second.from()), "the rewritten head does not parse");
    FUZZ_CHECK(reread.getCommand() == command && reread.getPath() == path &&
                   reread.getVersion() == request.getVersion(),
               "the rewritten head reads as another request");
    FUZZ_CHECK(reread.getHost() == host && reread.getPort() == request.getPort(),
               "the rewritten head names another origin");
    FUZZ_CHECK(reread.isLooping(), "the Via entry does not tell this proxy's requests");
    FUZZ_CHECK(reread.sendHead(second.to()), "sending the head again failed");
    // The one Via field ends with this proxy's entry.
    const std::string own = request.getVersion().substr(5) + " " + HttpRequest::getViaName();
    size_t via = head.find("\r\nVia: ");
    size_t viaEnd = via == std::string::npos ? via : head.find("\r\n", via + 2);
    FUZZ_CHECK(viaEnd != std::string::npos && viaEnd >= own.size() &&
                   head.compare(viaEnd - own.size(), own.size(), own) == 0 &&
                   head.find("\r\nVia: ", viaEnd) == std::string::npos,
               "the rewritten head has no Via entry of this proxy");
    std::string twice = head;
    twice.insert(viaEnd, ", " + own);
    if (!request.wouldClose() && clientProxyConnection <= 1)
        FUZZ_CHECK(second.output() == twice, "the rewrite is not idempotent");
    return 0;
}
