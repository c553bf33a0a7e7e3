#include "accel/accelerationrule.h"

#include "accel/blockchain.h"
#include "accel/transferbody.h"
#include "http/httpmessage.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"

namespace {

// The types whose bodies are accelerated, as Content-Type names them.
const char* const accept_types[] = {"video", "media", "image", "application", "audio"};

} // namespace

bool AccelerationRule::isSpeedable(const HttpRequest& __request, const HttpResponse& __response) {
    // Only a body of known length can be cut into blocks: the whole body of a
    // "200", or the one range of a "206" that answers the client's own.
    const std::string& status = __response.getStatus();
    if (__request.getCommand() != "GET" || __request.hasBody() ||
        (status != "200" &&
         !(status == "206" && TransferBody::isSingleRange(__request.getMessage(), __response))) ||
        !__response.hasContentLength() || __response.getContentLength() <= BlockChain::minBlockSize)
        return false;
    const HttpMessage& head = __response.getMessage();
    std::string ranges = head.getHeader("accept-ranges");
    size_t pos = 0;
    if (HttpMessage::isSameName(HttpMessage::nextWord(ranges, pos), "none"))
        return false;
    // The range answers must provably come from the same body: by a strong
    // ETag, or by its Last-Modified time. A body made anew for each request
    // has neither, and is relayed as it is.
    std::string tag = head.getHeader("etag");
    if ((tag.empty() || tag.compare(0, 2, "W/") == 0) && head.getHeader("last-modified").empty())
        return false;
    return isAcceleratedType(head.getHeader("content-type"));
}

bool AccelerationRule::isAcceleratedType(const std::string& __value) {
    // The type is what comes before the "/" of the media type, which itself
    // ends at the first ";" (its parameters follow).
    size_t end = __value.find_first_of("/;");
    std::string type = __value.substr(0, end);
    size_t first = type.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    type = type.substr(first, type.find_last_not_of(" \t") + 1 - first);
    for (const char* accepted : accept_types)
        if (type == accepted)
            return true;
    return false;
}
