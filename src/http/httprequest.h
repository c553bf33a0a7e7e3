// HttpRequest: a client's request head as the proxy understands it (command,
// origin host, port and path, version, header fields and body framing), read
// from the client socket, rewritten for the origin and written to it together
// with its body. One object serves every request of a client connection.
// Not safe for concurrent use: callers serialise every call on one object.
#ifndef SHOAL_HTTPREQUEST_H
#define SHOAL_HTTPREQUEST_H

#include <cstdint>
#include <string>

#include "http/bodyrelay.h"
#include "http/httpmessage.h"

class HttpSocket;

class HttpRequest {
public:
    static constexpr int defaultPort = 80;

    // Reads the next request head from __sock, skipping empty lines before the
    // request line, and rewrites it: "proxy-connection" and every
    // "proxy-authorization" are removed and "Connection" set to "close" or
    // "keep-alive" (see wouldClose); an absolute target's origin is named
    // in the one Host field (setOrigin); the Content-Length of a chunked
    // body is dropped; this proxy's entry is added behind the client's own
    // in "Via" (see isLooping). False when the client closed or failed
    // before a whole request line or before the empty line that ends the
    // head, when the request line is not a method (a token), a target and a
    // version ("HTTP/1.1"), when a line of the head is no field line or the
    // head breaks the limits (both as HttpMessage reads them), or when its
    // body framing cannot be trusted (a Transfer-Encoding whose last coding
    // is not chunked, a Content-Length that is not a plain number, two that
    // disagree), or when its target or Host field is refused (parsePath,
    // getRefusal), or when the target holds a byte that is not visible
    // ASCII (hasUnsafeTarget): the request is then not sent on, since the
    // origin could read it otherwise.
    bool parseRequest(HttpSocket* __sock);
    // Sends the head alone: request line with the path, fields, empty line.
    // False when it cannot be sent; nothing of the body has been read then.
    bool sendHead(HttpSocket* __sock);
    // Relays the body from __client to __origin: exactly Content-Length
    // bytes, or a chunked body with its framing, last chunk and trailer.
    // done when there is none or all of it was relayed; toFailed when the
    // origin did not take a piece, else fromFailed or cut on the client's
    // side (BodyRelay).
    RelayOutcome sendBody(HttpSocket* __client, HttpSocket* __origin);

    // This process's name in the Via entries it adds, "shoal-" and 16
    // hexadecimal digits drawn at random once per process: another instance
    // has another one.
    static const std::string& getViaName();
    // True when the request came through this very process before: a Via
    // entry that arrived with it bears getViaName(). The proxy has then
    // reached itself, by an address it does not know for its own, and the
    // request would come round again and again.
    bool isLooping() const { return looping; }
    // True when the last head, read whole, was refused for its target: a
    // byte in it that is not visible ASCII (a NUL, a control byte, DEL or a
    // byte above 0x7e), which the origin could read otherwise than the proxy
    // does. Its method, host, port and path are then those it names.
    bool hasUnsafeTarget() const { return unsafeTarget; }
    // Why the last head, read whole, was refused for what it names (its
    // target or its Host field), in words for the log; "" when it was not.
    const std::string& getRefusal() const { return refusal; }

    // Makes __host:__port the origin the request goes to and names it in
    // the request's one Host field, the port left out when it is
    // __schemePort: what the origin is asked for is what the proxy connects
    // to and keys, whatever Host fields the client sent.
    void setOrigin(const std::string& __host, int __port, int __schemePort);
    // True when an origin-form request (a target that is a path) is for
    // __host (in any letter case) at __port: its one Host field names them,
    // a port left out meaning __schemePort; an HTTP/1.0 request may name no
    // host at all. Inside a tunnel whose TLS the proxy completes, a request
    // for any other origin is refused.
    bool isForOrigin(const std::string& __host, int __port, int __schemePort) const;

    // Splits a target into host, port and path: an absolute "http://"
    // target names them itself, CONNECT's names host and port, and a path
    // (origin form) takes them from the one Host field. False, with the
    // reason in getRefusal(), when its host is malformed (see parseHost),
    // when a path does not begin with "/" (only OPTIONS may ask for "*"),
    // or when a path comes with several Host fields: the origin and the
    // proxy could then read different origins in it.
    bool parsePath(std::string __target);
    // Splits "host[:port]" into host and port (80 when there is no port),
    // the host's letters in lower case, as names are compared. An
    // IPv6 address stands in brackets, "[2001:db8::1]:8080": the host is the
    // address without them, the port follows the closing bracket. False,
    // with an empty host and port 0, for a host that a peer could read as
    // another: brackets that do not enclose exactly an IPv6 address (no
    // zone), something other than a port behind them, a bracket anywhere
    // else, or more than one colon without brackets.
    bool parseHost(std::string __host);

    // True when the target is a path alone and no Host field names a host
    // (an HTTP/1.0 health check, say): such a request can only be meant for
    // the proxy itself.
    bool isWithoutHost() const { return withoutHost; }
    // True when the target is a path (or "*"), whose origin the Host field
    // names; false for an absolute "http://" target and for CONNECT.
    bool isOriginForm() const { return originForm; }

    const std::string& getVersion() const { return version; }
    const std::string& getPath() const { return path; }
    // The host to connect to: a name, or an address without brackets.
    const std::string& getHost() const { return host; }
    // The host as a target writes it: an IPv6 address in its brackets.
    std::string getWrittenHost() const;
    const std::string& getCommand() const { return command; }
    int getPort() const { return port; }
    // True when the client connection ends after this exchange: the client
    // said "close" in its Connection or Proxy-Connection field (in any
    // letter case, among other options), or spoke HTTP/1.0 without asking
    // to keep the connection alive ("keep-alive" in either field).
    bool wouldClose() const { return willClose; }
    // True when the client waits for an interim answer before it sends the
    // body ("Expect: 100-continue").
    bool isExpectingContinue() const;
    // True when a body follows the head.
    bool hasBody() const { return chunkedBody || bodyLength > 0; }
    // True when sending the request twice does no more than sending it once:
    // an idempotent method (GET, HEAD, OPTIONS, TRACE, PUT, DELETE) without
    // a body, which is read from the client only once.
    bool isRepeatable() const;
    HttpMessage& getMessage() { return message; }
    const HttpMessage& getMessage() const { return message; }

private:
    bool parseFraming();
    // parseHost, with the refusal's reason when it fails.
    bool parseNamedHost(const std::string& __authority);
    // Sets looping from the Via fields that arrived, and leaves one Via
    // field: their entries, then this proxy's.
    void addVia();

    std::string version;
    std::string command;
    std::string path;
    std::string host;
    int port = defaultPort;
    HttpMessage message;
    bool willClose = false;
    bool looping = false;
    bool withoutHost = false;  // see isWithoutHost()
    bool originForm = false;   // see isOriginForm()
    bool portNamed = false;    // the target or Host field wrote a port
    bool unsafeTarget = false; // see hasUnsafeTarget()
    std::string refusal;       // see getRefusal()
    bool chunkedBody = false;  // the body comes in chunked transfer coding
    uint64_t bodyLength = 0;   // the declared body length when not chunked
};

#endif
