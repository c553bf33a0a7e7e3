#include "http/httprequest.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "base/number.h"
#include "http/bodyrelay.h"
#include "net/httpsocket.h"

namespace {

// The port text behind a host's colon, read like atoi: blanks, an optional
// sign, digits up to the first other character. Out of range gives 0, which
// no connect accepts.
int readPort(const std::string& __text) {
    size_t pos = __text.find_first_not_of(HttpMessage::blanks);
    if (pos == std::string::npos)
        return 0;
    bool negative = __text[pos] == '-';
    if (__text[pos] == '+' || __text[pos] == '-')
        ++pos;
    uint64_t value = 0;
    if (!readDigits(__text, pos, 65535, value))
        return 0;
    return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

// 64 random bits: from the system's random source, or, should it fail, from
// the clock and the process id, which still tell two instances apart.
uint64_t drawRandomId() {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id))
        return id;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(now.tv_sec) * 1000000007u) ^
           (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid());
}

} // namespace

const std::string& HttpRequest::getViaName() {
    static const std::string name = [] {
        static const char digits[] = "0123456789abcdef";
        uint64_t id = drawRandomId();
        std::string text = "shoal-";
        for (int shift = 60; shift >= 0; shift -= 4)
            text += digits[(id >> shift) & 0xf];
        return text;
    }();
    return name;
}

void HttpRequest::addVia() {
    // An entry is "[protocol/]version received-by [(comment)]": its second
    // word names the proxy that added it.
    std::vector<std::string> entries = message.getHeaderValues("via");
    looping = false;
    for (const std::string& entry : HttpMessage::splitTokens(entries)) {
        size_t pos = 0;
        HttpMessage::nextWord(entry, pos);
        if (HttpMessage::nextWord(entry, pos) == getViaName())
            looping = true;
    }
    // The version this proxy received the request in: "1.1" of "HTTP/1.1".
    std::string own = version.substr(5) + " " + getViaName();
    std::string joined;
    for (const std::string& value : entries)
        if (value.find_first_not_of(" \t") != std::string::npos)
            joined += value + ", ";
    message.removeHeaders("via");
    message.setHeader("Via", joined + own);
}

bool HttpRequest::parseRequest(HttpSocket* __sock) {
    std::string line;
    refusal.clear();
    if (!HttpMessage::readStartLine(__sock, line))
        return false;

    // Exactly three words: a method, a target and a version. A line without
    // a version asks in the oldest form of HTTP, whose answer comes without a
    // head; such a line, like any other that the origin may read otherwise,
    // is refused.
    size_t pos = 0;
    std::string cmd = HttpMessage::nextWord(line, pos);
    std::string target = HttpMessage::nextWord(line, pos);
    std::string ver = HttpMessage::nextWord(line, pos);
    unsafeTarget = false;
    if (!HttpMessage::isToken(cmd) || target.empty() || !HttpMessage::isVersion(ver) ||
        !HttpMessage::nextWord(line, pos).empty())
        return false;
    for (char& c : cmd)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    command = cmd;
    version = ver;

    // A head that the client gave up on before its empty line is never sent
    // on: the origin would act on a request that was not made whole. Nor is
    // one with a line that is no field line, which the origin could read as
    // framing the proxy does not see.
    if (!message.parseMessage(__sock))
        return false;
    // A target is visible ASCII alone: a NUL or a control byte may end or
    // split it for the origin, and raw bytes above 0x7e are percent-encoded
    // by every client that means them. The head is read whole first, and
    // the target taken apart, so that the refusal can name it.
    for (char c : target)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            unsafeTarget = true;
    if (!parsePath(target) || unsafeTarget)
        return false;
    // An absolute target names the origin, and the Host fields that came
    // with it are ignored: the origin is asked for what the proxy connects
    // to and keys, never for another host behind the same address.
    if (!originForm && command != "CONNECT")
        setOrigin(host, port, defaultPort);
    // The client's credentials for the proxy are meant for the proxy alone.
    message.removeHeaders("proxy-authorization");

    // The client's Connection field is meant for its hop to the proxy, and
    // so is the Proxy-Connection that older clients send: "close" in either
    // ends the client connection after this exchange, as HTTP/1.0 does
    // unless either asks to keep it alive. The origin is told the same.
    std::vector<std::string> options = message.getHeaderValues("connection");
    for (const std::string& value : message.getHeaderValues("proxy-connection"))
        options.push_back(value);
    willClose = HttpMessage::hasToken(options, "close") ||
                (version == "HTTP/1.0" && !HttpMessage::hasToken(options, "keep-alive"));
    message.setHeader("Connection", willClose ? "close" : "keep-alive");
    message.removeHeader("proxy-connection");
    addVia();
    return parseFraming();
}

// Transfer-Encoding overrides Content-Length, as the origin will read it: a
// chunked body is relayed with its framing and its Content-Length is not
// forwarded, so that the proxy and the origin agree on where it ends.
bool HttpRequest::parseFraming() {
    chunkedBody = false;
    bodyLength = 0;
    std::vector<std::string> fields = message.getHeaderValues("transfer-encoding");
    if (!fields.empty()) {
        // The last coding, of all the fields read as one list, must be chunked.
        std::vector<std::string> codings = HttpMessage::splitTokens(fields);
        if (!HttpMessage::isSameName(codings.back(), "chunked"))
            return false;
        chunkedBody = true;
        message.removeHeaders("content-length");
        return true;
    }
    if (message.getHeaderValues("content-length").empty())
        return true;
    return message.findContentLength(bodyLength);
}

bool HttpRequest::parsePath(std::string __target) {
    withoutHost = false;
    originForm = false;
    if (__target.size() >= 7 && strncasecmp(__target.c_str(), "http://", 7) == 0) {
        // The authority runs up to the path or the query; without either the
        // target means the path "/" of that host.
        size_t hostEnd = __target.find_first_of("/?", 8);
        if (hostEnd == std::string::npos) {
            path = "/";
            return parseNamedHost(__target.substr(7));
        }
        path = __target.substr(hostEnd);
        if (path[0] == '?')
            path.insert(0, "/");
        return parseNamedHost(__target.substr(7, hostEnd - 7));
    }
    if (command == "CONNECT") {
        path.clear();
        return parseNamedHost(__target);
    }
    // A path is joined to the Host field's authority to name what is asked
    // for: "80/x" under "a.example" would read as port 8080's "/x".
    originForm = true;
    path = __target;
    host.clear();
    port = defaultPort;
    if (__target[0] != '/' && !(__target == "*" && command == "OPTIONS")) {
        refusal = "the request target is neither a path nor an absolute http:// URL";
        return false;
    }
    std::vector<std::string> named = message.getHeaderValues("host");
    if (named.size() > 1) {
        refusal = "the request has several Host fields";
        return false;
    }
    withoutHost =
        named.empty() || named[0].find_first_not_of(HttpMessage::blanks) == std::string::npos;
    return withoutHost || parseNamedHost(named[0]);
}

bool HttpRequest::parseNamedHost(const std::string& __authority) {
    if (parseHost(__authority))
        return true;
    refusal = "the request names a malformed host";
    return false;
}

void HttpRequest::setOrigin(const std::string& __host, int __port, int __schemePort) {
    host = __host;
    port = __port;
    std::string authority = getWrittenHost();
    if (port != __schemePort)
        authority += ":" + std::to_string(port);
    message.setSoleHeader("Host", authority);
}

bool HttpRequest::isForOrigin(const std::string& __host, int __port, int __schemePort) const {
    if (!originForm)
        return false;
    if (withoutHost)
        return version == "HTTP/1.0";
    return strcasecmp(host.c_str(), __host.c_str()) == 0 &&
           (portNamed ? port == __port : __port == __schemePort);
}

bool HttpRequest::parseHost(std::string __host) {
    host.clear();
    port = 0;
    std::string portText;
    bool hasPort = false;
    if (!__host.empty() && __host[0] == '[') {
        // An IPv6 address: hexadecimal digits, colons and the dots of a
        // trailing IPv4 part, which inet_pton checks for form. A zone ("%")
        // and any other character refuse it.
        size_t close = __host.find(']');
        if (close == std::string::npos)
            return false;
        std::string address = __host.substr(1, close - 1);
        in6_addr parsed;
        if (address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
            inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
            return false;
        // Behind the bracket: nothing but blanks, or a colon and the port,
        // which holds no further bracket or colon.
        std::string rest = __host.substr(close + 1);
        size_t restEnd = rest.find_last_not_of(HttpMessage::blanks);
        rest.erase(restEnd == std::string::npos ? 0 : restEnd + 1);
        if ((!rest.empty() && rest[0] != ':') || rest.find_first_of("[]:", 1) != std::string::npos)
            return false;
        hasPort = !rest.empty();
        portText = hasPort ? rest.substr(1) : std::string();
        host = address;
    } else {
        // A name or an IPv4 address. A bracket, or a second colon (an IPv6
        // address written without brackets), leaves host and port in doubt.
        size_t colon = __host.find(':');
        if (__host.find_first_of("[]") != std::string::npos ||
            (colon != std::string::npos && __host.find(':', colon + 1) != std::string::npos))
            return false;
        hasPort = colon != std::string::npos;
        portText = hasPort ? __host.substr(colon + 1) : std::string();
        host = __host.substr(0, colon);
        for (char& c : host)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    }
    portNamed = hasPort;
    port = hasPort ? readPort(portText) : defaultPort;
    return true;
}

std::string HttpRequest::getWrittenHost() const {
    // Only an IPv6 address holds a colon: parseHost takes the port off a name.
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

bool HttpRequest::isRepeatable() const {
    static const char* const idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (hasBody())
        return false;
    for (const char* method : idempotent)
        if (command == method)
            return true;
    return false;
}

bool HttpRequest::isExpectingContinue() const {
    return hasBody() && HttpMessage::isSameName(message.getHeader("Expect"), "100-continue");
}

bool HttpRequest::sendHead(HttpSocket* __sock) {
    return __sock->send(command + " " + path + " " + version + "\r\n" + message.getHeaders());
}

RelayOutcome HttpRequest::sendBody(HttpSocket* __client, HttpSocket* __origin) {
    if (chunkedBody)
        return BodyRelay::copyChunked(__client, __origin, true);
    return BodyRelay::copyLength(__client, __origin, bodyLength);
}
