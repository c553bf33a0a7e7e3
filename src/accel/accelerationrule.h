// AccelerationRule: which answers are fetched by acceleration. The
// connection asks it once the response head has gone to the client; the
// rest of the accelerated transfer (AcceleratedTransfer) takes the body as
// this rule admitted it. A set of pure functions of the request and the
// response head: any thread.
#ifndef SHOAL_ACCELERATIONRULE_H
#define SHOAL_ACCELERATIONRULE_H

#include <string>

class HttpRequest;
class HttpResponse;

class AccelerationRule {
public:
    // True when the response body to __request is to be fetched by
    // acceleration: a GET without a body, answered by a "200", or by a "206"
    // of the client's one range (TransferBody::isSingleRange), of known
    // length over one block (BlockChain::minBlockSize), whose origin does not
    // refuse ranges ("Accept-Ranges: none"), with a strong ETag or a
    // Last-Modified to check every range answer by, and of an accelerated
    // media type (isAcceleratedType).
    static bool isSpeedable(const HttpRequest& __request, const HttpResponse& __response);
    // True when the Content-Type value __value names a media type whose
    // bodies are accelerated: its type, the part before "/" of what comes
    // before any ";" parameters, trimmed, is one of "video", "media",
    // "image", "application" or "audio", letter case significant
    // ("Video/MP4" is not). A word found elsewhere in the value
    // ("text/x-application-log", "; charset=audio") does not count.
    static bool isAcceleratedType(const std::string& __value);
};

#endif
