// Which answers are fetched by acceleration (AccelerationRule), over the
// request and response heads as the connection parses them.
#include "accel/accelerationrule.h"

#include <gtest/gtest.h>

#include <string>

#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "testsupport.h"

namespace {

// A request head and the answer to it, each parsed from a socket. Both are
// given without their empty line.
struct Heads {
    Heads(const std::string& __request, const std::string& __response) {
        test::TcpPair client, origin;
        std::string head = __request + "\r\n\r\n";
        client.near->sendAll(head);
        parsed = request.parseRequest(client.far.get());
        head = __response + "\r\n\r\n";
        origin.near->sendAll(head);
        parsed = parsed && response.parseResponse(origin.far.get());
    }
    HttpRequest request;
    HttpResponse response;
    bool parsed = false;
};

// The rule over every field it reads: method and request body, status (and
// the client's range for a "206"), length, Accept-Ranges, validators and
// the media type, which is matched on its type alone, letter case significant.
TEST(AccelerationRuleTest, AcceleratesLargeMediaBodiesThatRangesCanFetch) {
    const std::string get = "GET http://origin.test/film HTTP/1.1\r\nHost: origin.test";
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string validated = "ETag: \"v1\"\r\n";
    const std::string large = "Content-Length: 65537\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string response; // the fields behind the status line
        bool accelerated;
    } cases[] = {
        {"video", get, ok + validated + large + "Content-Type: video/mp4", true},
        {"image", get, ok + validated + large + "Content-Type: image/png", true},
        {"audio", get, ok + validated + large + "Content-Type: audio/mpeg", true},
        {"application", get, ok + validated + large + "Content-Type: application/octet-stream",
         true},
        {"media", get, ok + validated + large + "Content-Type: media/x-stream", true},
        {"parameters", get, ok + validated + large + "Content-Type: application/json; charset=x",
         true},
        {"letter case", get, ok + validated + large + "Content-Type: Video/MP4", false},
        {"blanks", get, ok + validated + large + "Content-Type: video /mp4", true},
        {"no subtype", get, ok + validated + large + "Content-Type: audio", true},
        {"text", get, ok + validated + large + "Content-Type: text/html", false},
        {"no type", get, ok + validated + large.substr(0, large.size() - 2), false},
        {"empty type", get, ok + validated + large + "Content-Type: ", false},
        // A word of the list elsewhere in the value is not the type.
        {"a subtype", get, ok + validated + large + "Content-Type: text/x-application-log", false},
        {"a parameter", get, ok + validated + large + "Content-Type: text/plain; charset=audio",
         false},
        {"a parameter's slash", get, ok + validated + large + "Content-Type: text/plain;v=video/x",
         false},
        {"a longer type", get, ok + validated + large + "Content-Type: videos/mp4", false},
        {"a type within", get, ok + validated + large + "Content-Type: xvideo/mp4", false},
        // Only a body over one block is cut into blocks.
        {"one block", get, ok + validated + "Content-Length: 65536\r\nContent-Type: video/mp4",
         false},
        {"no length", get, ok + validated + "Transfer-Encoding: chunked\r\nContent-Type: video/mp4",
         false},
        // Only a GET without a body.
        {"HEAD", "HEAD http://origin.test/film HTTP/1.1\r\nHost: origin.test",
         ok + validated + large + "Content-Type: video/mp4", false},
        {"GET with a body", get + "\r\nContent-Length: 5",
         ok + validated + large + "Content-Type: video/mp4", false},
        // A "200", or a "206" of the client's one range.
        {"404", get, "HTTP/1.1 404 Not Found\r\n" + validated + large + "Content-Type: video/mp4",
         false},
        {"206 of the client's range", get + "\r\nRange: bytes=100-",
         "HTTP/1.1 206 Partial Content\r\n" + validated +
             "Content-Length: 99900\r\nContent-Range: bytes 100-99999/100000\r\n"
             "Content-Type: video/mp4",
         true},
        {"206 without a range asked", get,
         "HTTP/1.1 206 Partial Content\r\n" + validated +
             "Content-Length: 99900\r\nContent-Range: bytes 100-99999/100000\r\n"
             "Content-Type: video/mp4",
         false},
        // The origin must take ranges, and each range answer must be
        // checkable against the first.
        {"ranges refused", get,
         ok + validated + large + "Accept-Ranges: none\r\nContent-Type: video/mp4", false},
        {"ranges offered", get,
         ok + validated + large + "Accept-Ranges: bytes\r\nContent-Type: video/mp4", true},
        {"weak ETag", get, ok + "ETag: W/\"v1\"\r\n" + large + "Content-Type: video/mp4", false},
        {"weak ETag, Last-Modified", get,
         ok + "ETag: W/\"v1\"\r\nLast-Modified: Mon, 14 Dec 2026 03:00:00 GMT\r\n" + large +
             "Content-Type: video/mp4",
         true},
        {"Last-Modified", get,
         ok + "Last-Modified: Mon, 14 Dec 2026 03:00:00 GMT\r\n" + large +
             "Content-Type: video/mp4",
         true},
        {"no validator", get, ok + large + "Content-Type: video/mp4", false},
    };
    for (const auto& c : cases) {
        Heads heads(c.request, c.response);
        ASSERT_TRUE(heads.parsed) << c.name;
        EXPECT_EQ(AccelerationRule::isSpeedable(heads.request, heads.response), c.accelerated)
            << c.name;
    }
}

} // namespace
