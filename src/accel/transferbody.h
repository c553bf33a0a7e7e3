// TransferBody: what an accelerated transfer delivers, as the first answer
// described it, and the checks every later answer must pass. The transfer
// covers the body of a "200", or the one range of a "206" that answers a
// client's own Range. Either way positions are those of the whole body, so
// that the Range that asks for a block begins at the block's position.
// A value: set once, read by every thread of the transfer.
#ifndef SHOAL_TRANSFERBODY_H
#define SHOAL_TRANSFERBODY_H

#include <cstdint>
#include <string>

class HttpMessage;
class HttpResponse;

class TransferBody {
public:
    // The part of the body an answer carries: the whole body of a "200", the
    // range of a "206" with its complete length (UINT64_MAX when given as
    // "*"). False for a "206" without a readable Content-Range.
    struct Part {
        uint64_t begin;
        uint64_t end;    // just behind the last byte
        uint64_t length; // of the whole body
    };
    static bool readPart(const HttpResponse& __response, Part& __part);

    // The body that __response, the first answer, delivers.
    explicit TransferBody(const HttpResponse& __response);

    // True when __response, a "206", answers the client's one range
    // (__request holds a single "Range: bytes=N-" or "bytes=N-M" and no
    // If-Range) with one range of a body whose complete length it gives:
    // "Content-Range: bytes A-B/L", B below L, its Content-Length B - A + 1.
    // Such an answer is accelerated like a "200", over [A, B]. Several
    // ranges (a multipart answer), a length given as "*", or an If-Range
    // that could turn a range answer into the whole body, are not.
    static bool isSingleRange(const HttpMessage& __request, const HttpResponse& __response);

    // The Range a worker asks for the body from __position up to __end (just
    // behind the last byte; the transfer's end when beyond it) with:
    // "bytes=P-E", E the last position, or "bytes=P-" when that is the
    // body's last; "" when the whole body is asked for (position 0 to the
    // end of a "200").
    std::string getRange(uint64_t __position, uint64_t __end) const;
    // True when __answer, to the request for getRange(__start, __end),
    // carries this body from __start on, at least up to __end: the same resource (same
    // ETag and Last-Modified, where the first answer had them, and the same
    // complete length) and its bytes from __start on. The client already has
    // the first answer's head, so every byte sent after it must belong to
    // that body.
    bool isAcceptable(const HttpResponse& __answer, uint64_t __start, uint64_t __end) const {
        return getRefusal(__answer, __start, __end).empty();
    }
    // Why __answer is not acceptable, in words ("ETag changed"); "" when it
    // is.
    std::string getRefusal(const HttpResponse& __answer, uint64_t __start, uint64_t __end) const;

    // The progress line of a block sent whole that ends at body position
    // __end: "Buffering %P[E/L]".
    std::string makeBufferingLine(uint64_t __end) const;

    // The complete length of the body, and the positions of the first byte
    // of the transfer and just behind its last: 0 and the length for a
    // "200", A and B + 1 for a "206" of bytes A-B.
    uint64_t getLength() const { return part.length; }
    uint64_t getBegin() const { return part.begin; }
    uint64_t getEnd() const { return part.end; }

private:
    Part part;
    std::string entityTag;    // the first answer's ETag, "" when it had none
    std::string lastModified; // its Last-Modified, "" when it had none
};

// __part * 100 / __whole in integer division, without overflow for any body
// length; __part is at most __whole, which is not 0.
uint64_t percentOf(uint64_t __part, uint64_t __whole);

#endif
