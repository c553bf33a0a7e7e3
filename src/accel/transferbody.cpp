/*
 * Reads from an origin's answer which part of the body it carries, and keeps that part with the
 * first answer's ETag and Last-Modified so that later answers can be matched against it. readPart
 * turns a status and Content-Range into half-open positions of the whole body, and the
 * constructor, isSingleRange and getRefusal all build on it. getRange writes the Range header that
 * asks for a stretch of that part, and getRefusal compares a worker's answer with the stored part
 * and validators, naming the first mismatch.
 */
#include "accel/transferbody.h"

#include <algorithm>
#include <vector>

#include "http/httpresponse.h"

namespace {

// True when __value is one range of bytes from a first position on:
// "bytes=N-" or "bytes=N-M", N at most M.
bool isOneRange(const std::string& __value) {
    // Without '=' there is no unit to check, so the value is refused.
    size_t equals = __value.find('=');
    if (equals == std::string::npos)
        return false;
    size_t pos = 0;
    std::string unit = __value.substr(0, equals);
    // The unit must be the single word "bytes", compared as header names are; any second word
    // after it refuses the value.
    if (!HttpMessage::isSameName(HttpMessage::nextWord(unit, pos), "bytes") ||
        !HttpMessage::nextWord(unit, pos).empty())
        return false;
    // A list of ranges has a comma, which no number takes.
    std::string bounds = __value.substr(equals + 1);
    size_t dash = bounds.find('-');
    uint64_t first, last;
    if (dash == std::string::npos || !HttpMessage::parseDecimal(bounds.substr(0, dash), first))
        return false;
    std::string end = bounds.substr(dash + 1);
    // An end of only blanks is the open form "bytes=N-", valid for any N.
    if (end.find_first_not_of(" \t") == std::string::npos)
        return true;
    return HttpMessage::parseDecimal(end, last) && first <= last;
}

} // namespace

bool TransferBody::readPart(const HttpResponse& __response, Part& __part) {
    // Anything but a 206 is taken as the whole body: begin 0, with end and complete length both
    // the Content-Length.
    if (__response.getStatus() != "206") {
        uint64_t length = __response.getContentLength();
        __part = Part{0, length, length};
        return true;
    }
    uint64_t first, last, complete;
    // A last position of 2^64 - 1 would leave no position behind it.
    if (!__response.findContentRange(first, last, complete) || last == UINT64_MAX)
        return false;
    // Content-Range gives an inclusive last byte, and adding one makes end half-open, so bytes
    // 100-199 become begin 100, end 200.
    __part = Part{first, last + 1, complete};
    return true;
}

TransferBody::TransferBody(const HttpResponse& __response)
    : entityTag(__response.getMessage().getHeader("etag")),
      lastModified(__response.getMessage().getHeader("last-modified")) {
    // When a 206 has no readable Content-Range, the answer is treated as the whole body of its
    // Content-Length.
    if (!readPart(__response, part)) {
        uint64_t length = __response.getContentLength();
        part = Part{0, length, length};
    }
}

bool TransferBody::isSingleRange(const HttpMessage& __request, const HttpResponse& __response) {
    std::vector<std::string> ranges = __request.getHeaderValues("range");
    if (ranges.size() != 1 || !isOneRange(ranges[0]) ||
        !__request.getHeaderValues("if-range").empty())
        return false;
    Part range;
    // Example: "bytes 100-199/1000" with Content-Length 100 passes; the same range with length "*"
    // (UINT64_MAX) or with Content-Length 50 does not.
    return __response.getStatus() == "206" && __response.hasContentLength() &&
           readPart(__response, range) && range.length != UINT64_MAX && range.end <= range.length &&
           range.end - range.begin == __response.getContentLength();
}

std::string TransferBody::getRange(uint64_t __position, uint64_t __end) const {
    // Ends past the transfer are clipped to part.end. With part 0 to 1000 of a 1000-byte body,
    // (200, 500) gives "bytes=200-499" and (200, 2000) gives "bytes=200-".
    uint64_t end = std::min(__end, part.end);
    if (__position == 0 && part.begin == 0 && end == part.length)
        return std::string();
    std::string range = "bytes=" + std::to_string(__position) + "-";
    if (end < part.length)
        range += std::to_string(end - 1);
    return range;
}

std::string TransferBody::getRefusal(const HttpResponse& __answer, uint64_t __start,
                                     uint64_t __end) const {
    const HttpMessage& head = __answer.getMessage();
    if (!__answer.hasContentLength())
        return "no Content-Length";
    if (!entityTag.empty() && head.getHeader("etag") != entityTag)
        return "ETag changed";
    if (!lastModified.empty() && head.getHeader("last-modified") != lastModified)
        return "Last-Modified changed";
    uint64_t length = __answer.getContentLength();
    if (getRange(__start).empty())
        return __answer.getStatus() == "200" && length == part.length ? "" : "not the whole body";
    // A "200" here means that the origin ignored "Range".
    if (__answer.getStatus() != "206")
        return "status " + __answer.getStatus() + " instead of 206";
    Part range;
    // Example: __start 1000, __end 5000 and "bytes 1000-4999/10000" with Content-Length 4000 pass;
    // a Content-Length of 2000 fails the last test, as 1000 + 2000 is below 5000.
    if (!readPart(__answer, range) || range.begin != __start || range.end - range.begin != length ||
        range.end > part.length || (range.length != UINT64_MAX && range.length != part.length) ||
        __start + length < __end)
        return "another range";
    return "";
}

std::string TransferBody::makeBufferingLine(uint64_t __end) const {
    return "Buffering %" + std::to_string(percentOf(__end, part.length)) + "[" +
           std::to_string(__end) + "/" + std::to_string(part.length) + "]";
}

// Example: 250 of 1000 gives 25000 / 1000 = 25; the division truncates, so 999 of 1000 gives 99.
uint64_t percentOf(uint64_t __part, uint64_t __whole) {
    // In 128 bits: a body of more than 2^64 / 100 bytes must not wrap.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(__part) * 100 / __whole);
}
