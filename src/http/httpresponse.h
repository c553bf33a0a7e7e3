// HttpResponse: an origin's response head as the proxy understands it, with
// the facts that decide how its body is relayed: whether it has one, whether
// it is chunked, its length when one is known, and whether the connection
// ends after it. Used by one thread only.
#ifndef SHOAL_HTTPRESPONSE_H
#define SHOAL_HTTPRESPONSE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "http/httpmessage.h"
#include "net/transport.h"

class HttpSocket;

class HttpResponse {
public:
    // How long a head may take from its first byte to its empty line; tests
    // shorten it. The first byte may take as long as one receive of the
    // socket may wait (the origin may be at work on the request), but an
    // origin that sends its head a byte at a time cannot hold the connection
    // and its thread for ever.
    static std::atomic<int> headDeadlineMs;

    // Reads the next response head from __sock, skipping empty lines before
    // the status line, and derives the body facts. __headRequest tells that
    // the response answers a HEAD request and so has no body. False when the
    // origin closed or failed before a whole status line or before the empty
    // line that ends the head, when the head is not whole within
    // headDeadlineMs of its first byte, when the status line does not begin with a
    // version ("HTTP/1.1") and a status of three digits, or when a line of
    // the head is no field line or the head breaks the limits (both as
    // HttpMessage reads them): the exchange then ends, the head unsent.
    bool parseResponse(HttpSocket* __sock, bool __headRequest = false);
    // The time limit the last parseResponse() failed by, if a time limit
    // it was: oneReceive when the origin sent nothing for the socket's limit
    // (its first byte, or the next ones of the head), deadline when the head
    // was not whole within headDeadlineMs; none when it failed otherwise (a
    // close, a head that is no HTTP) or did not fail.
    SocketState::Limit getExpiredLimit() const { return expired; }
    // Sends the head to __sock, without the framing fields the body is not
    // relayed by: the "transfer-encoding" and "content-length" of a chunked
    // body and "content-length" fields that give no valid length. True only
    // when all of it was sent.
    bool sendResponse(HttpSocket* __sock);

    const std::string& getStatus() const { return status; }
    const std::string& getReason() const { return reason; }
    const std::string& getVersion() const { return version; }
    // True when the origin connection ends after this response: its body
    // ends with the close, the protocol switches, or "Connection" holds the
    // option "close" (in any letter case, among others).
    bool wouldClose() const { return willClose; }
    // Adds the option "close" to the Connection field, behind the options
    // it lists (whose fields a cache must not keep): the answer tells the
    // client that its connection ends with it.
    void markClosing();
    bool isChunked() const { return chunked; }
    // An interim response (1xx other than 101): the final one follows it.
    bool isInterim() const;
    // False for a response that has no body by rule (to HEAD; 1xx, 204, 304)
    // and for a declared length of 0.
    bool hasBody() const;
    // True when a plain body's length is known; false for a chunked body, a
    // body in another transfer coding and a body that ends when the origin
    // closes (no valid Content-Length).
    bool hasContentLength() const { return lengthKnown; }
    // The declared length; meaningful only when hasContentLength().
    uint64_t getContentLength() const { return contentLength; }
    // The byte range of a partial answer, from "Content-Range: bytes
    // F-L/C": __first and __last are positions in the whole body, __complete
    // its length, or UINT64_MAX when the origin gives "*". False when the
    // field is missing or malformed, or its range is empty or reversed.
    bool findContentRange(uint64_t& __first, uint64_t& __last, uint64_t& __complete) const;
    HttpMessage& getMessage() { return message; }
    const HttpMessage& getMessage() const { return message; }

private:
    // parseResponse() without the deadline.
    bool readHead(HttpSocket* __sock, bool __headRequest);
    void deriveFraming(bool __headRequest);
    // The status as a number, by which both the rule of no body and the
    // interim answers read it (three digits, once a head is parsed).
    int statusCode() const;

    std::string status;
    std::string version;
    std::string reason;
    HttpMessage message;
    bool willClose = false;
    bool chunked = false;
    bool bodiless = false; // no body by rule
    bool lengthKnown = false;
    uint64_t contentLength = 0;
    SocketState::Limit expired = SocketState::Limit::none; // see getExpiredLimit()
};

#endif
