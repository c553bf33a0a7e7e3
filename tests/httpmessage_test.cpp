/*
 * Tests how HttpMessage reads a message head and edits its fields, feeding wire text through a
 * real socket pair. A writer thread sends the bytes and closes its end while parseMessage reads
 * the other end until the empty line, the end of the stream or a limit. Parsed fields are checked
 * through getHeaders, which writes each one back as "Name: value\r\n" in the order it arrived, and
 * through lookups that ignore letter case. The static helpers for tokens, versions, Content-Length
 * and comma lists are checked directly against tables of cases.
 */
#include "http/httpmessage.h"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport.h"

namespace {

// Parses __wire (written by a peer that then closes) into __message.
bool parseWire(HttpMessage& __message, const std::string& __wire) {
    test::TcpPair pair;
    // The writer runs on its own thread so that a wire larger than the socket buffer, such as the
    // 300 KB head below, can block in send while this thread drains it.
    std::thread writer([&] {
        pair.near->send(__wire.data(), static_cast<int>(__wire.size()));
        // Closing the sending side gives parseMessage an end of stream, so a head cut off before
        // its empty line fails instead of waiting for more bytes.
        pair.near->shutdown();
    });
    bool result = __message.parseMessage(pair.far.get());
    pair.far->shutdown();
    writer.join();
    return result;
}

TEST(HttpMessageTest, KeepsFieldsAsTheyArrived) {
    HttpMessage message;
    // The expected text shows leading spaces dropped from a value while a leading tab and trailing
    // spaces stay, a bare "\n" accepted as a line end, and nothing after the empty line taken as a
    // field.
    ASSERT_TRUE(parseWire(message, "Host: a\r\n"
                                   "X-Pad:   word  \r\n"
                                   "X-Tab:\tvalue\r\n"
                                   "Empty:\r\n"
                                   "Dup: 1\n"
                                   "Dup: 2\r\n"
                                   "Port: example.org:8080\r\n"
                                   "\r\n"
                                   "Body: not a field\r\n"));
    EXPECT_EQ(message.getHeaders(), "Host: a\r\n"
                                    "X-Pad: word  \r\n"
                                    "X-Tab: \tvalue\r\n"
                                    "Empty: \r\n"
                                    "Dup: 1\r\n"
                                    "Dup: 2\r\n"
                                    "Port: example.org:8080\r\n");
    // Names match without regard to case, and a missing name yields an empty string rather than a
    // failure.
    EXPECT_EQ(message.getHeader("host"), "a");
    EXPECT_EQ(message.getHeader("X-PAD"), "word  ");
    EXPECT_EQ(message.getHeader("Port"), "example.org:8080");
    EXPECT_EQ(message.getHeader("missing"), "");
    // Both Dup values come back in arrival order, although one line ended in "\n" and the other in
    // "\r\n".
    EXPECT_EQ(message.getHeaderValues("dup"), (std::vector<std::string>{"1", "2"}));
}

// A field line is a token, a colon and a value. Anything else a peer could
// read as another field than the proxy does (a trimmed name, the value of the
// line above): the head is refused at that line.
TEST(HttpMessageTest, RefusesLinesThatAreNoFieldLines) {
    using namespace std::string_literals;
    const std::string accepted[] = {
        "X-Name: value",  "x!#$%&'*+-.^_`|~09AZaz: every token character",
        "Colons: a:b: c", "Empty:",
        "Tab:\tvalue\t",  "Nul: a\0b"s,
    };
    const std::string refused[] = {
        " Content-Length: 0",           // folded onto the line above
        "\tTransfer-Encoding: chunked", // the same with a tab
        " chunked",                     // a folded value
        "Transfer-Encoding\v: chunked",
        "Transfer-Encoding\f: chunked",
        "Content-Length : 5",
        "Content-Length\t: 5",
        "Transfer Encoding: chunked",
        "Transfer-Encoding\0: chunked"s,
        "Host\x01: h",
        "H\xc3\xb6st: h",
        "(Host): h",
        "Host/1: h",
        "\"Host\": h",
        ": no name",
        "no colon",
    };
    for (const std::string& line : accepted) {
        HttpMessage message;
        EXPECT_TRUE(message.parseHeader(line)) << line;
        // The field after the accepted line must still arrive exactly once, so the accepted line
        // never swallowed or merged with its neighbour.
        EXPECT_TRUE(parseWire(message, "A: 1\r\n" + line + "\r\nB: 2\r\n\r\n")) << line;
        EXPECT_EQ(message.getHeaderValues("b").size(), 1u) << line;
    }
    for (const std::string& line : refused) {
        HttpMessage message;
        EXPECT_FALSE(message.parseHeader(line)) << line;
        // A refused line must leave no partial field behind.
        EXPECT_EQ(message.getHeaders(), "") << line;
        // One refused line fails the whole head, even with valid fields before and after it.
        EXPECT_FALSE(parseWire(message, "A: 1\r\n" + line + "\r\nB: 2\r\n\r\n")) << line;
    }
}

TEST(HttpMessageTest, ReadsTokensAndVersions) {
    struct {
        const char* text;
        bool token;
        bool version;
    } cases[] = {
        {"GET", true, false},        {"x-Custom_1.2~", true, false},
        {"HTTP/1.1", false, true}, // "/" is no token character
        {"HTTP/1.0", false, true},   {"HTTP/2.0", false, true},
        {"http/1.1", false, false},  {"HTTP/1", false, false},
        {"HTTP/1.1x", false, false}, {"HTTP/11.1", false, false},
        {"HTTP/1.x", false, false},  {"HTTPS/1.1", false, false},
        {"", false, false},          {"G T", false, false},
        {"GE\x7fT", false, false},   {"a,b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpMessage::isToken(c.text), c.token) << c.text;
        // A version must be exactly "HTTP/", one digit, a dot and one digit, in upper case, so
        // "HTTP/11.1" and "http/1.1" both fail.
        EXPECT_EQ(HttpMessage::isVersion(c.text), c.version) << c.text;
    }
}

TEST(HttpMessageTest, EditsTheFirstMatchOnly) {
    HttpMessage message;
    message.parseHeader("Connection: keep-alive");
    message.parseHeader("Dup: 1");
    message.parseHeader("Dup: 2");
    // The field keeps its own spelling "Connection" and its position; only the value changes.
    message.setHeader("connection", "close"); // name and place kept
    message.setHeader("dup", "one");
    message.setHeader("New", "x"); // appended
    EXPECT_EQ(message.getHeaders(), "Connection: close\r\nDup: one\r\nDup: 2\r\nNew: x\r\n");
    // Only the first Dup goes, so the later "2" becomes the first match.
    EXPECT_TRUE(message.removeHeader("DUP"));
    EXPECT_EQ(message.getHeader("Dup"), "2");
    EXPECT_FALSE(message.removeHeader("absent"));
    EXPECT_EQ(HttpMessage().getHeaders(), "");
}

TEST(HttpMessageTest, CutOffHeadKeepsWhatArrived) {
    HttpMessage message;
    // The two complete lines are kept, and the partial "C: cut" line is dropped.
    EXPECT_FALSE(parseWire(message, "A: 1\r\nB: 2\r\nC: cut"));
    EXPECT_EQ(message.getHeaders(), "A: 1\r\nB: 2\r\n");
    // The same message object is parsed a second time here, and this second parse succeeds.
    EXPECT_TRUE(parseWire(message, "A: 1\r\n\r\n"));
}

TEST(HttpMessageTest, HeadsOverTheLimitsAreRefused) {
    std::string fields;
    for (size_t i = 0; i < HttpMessage::maxFields; ++i)
        fields += "F" + std::to_string(i) + ": v\r\n";
    HttpMessage message;
    // The boundary is inclusive: exactly maxFields fields pass, and one more fails.
    EXPECT_TRUE(parseWire(message, fields + "\r\n")) << "exactly maxFields fields";
    EXPECT_FALSE(parseWire(message, fields + "One: more\r\n\r\n")) << "maxFields + 1";

    std::string big(60000, 'v');
    std::string large;
    for (int i = 0; i < 5; ++i)
        large += "Big: " + big + "\r\n"; // five lines under the line limit, 300 KB in all
    EXPECT_FALSE(parseWire(message, large + "\r\n")) << "over maxHeadSize";

    // "Long: " plus maxLineLength characters puts this single line past HttpSocket::maxLineLength.
    std::string longLine = "Long: " + std::string(HttpSocket::maxLineLength, 'x') + "\r\n\r\n";
    EXPECT_FALSE(parseWire(message, longLine)) << "a line over the limit";
}

TEST(HttpMessageTest, FindsOnlyTrustworthyContentLengths) {
    struct {
        std::vector<const char*> values;
        bool found;
        uint64_t length;
    } cases[] = {
        {{"0"}, true, 0},
        {{"5000000000"}, true, 5000000000ull},
        {{"18446744073709551615"}, true, UINT64_MAX},
        {{"18446744073709551616"}, false, 0}, // does not fit 64 bits
        {{"12 "}, true, 12},
        {{"12", "12"}, true, 12},
        {{"12", "13"}, false, 0},
        {{"-1"}, false, 0},
        {{"+5"}, false, 0},
        {{"0x10"}, false, 0},
        {{"12abc"}, false, 0},
        {{"1 2"}, false, 0},
        {{"5, 5"}, false, 0},
        {{""}, false, 0},
        {{}, false, 0},
    };
    for (const auto& c : cases) {
        HttpMessage message;
        std::string shown;
        for (const char* value : c.values) {
            message.parseHeader(std::string("Content-Length: ") + value);
            shown += std::string("[") + value + "]";
        }
        uint64_t length = 0;
        EXPECT_EQ(message.findContentLength(length), c.found) << shown;
        // The length is compared only when a value was found, because on failure nothing is
        // expected of it.
        if (c.found) {
            EXPECT_EQ(length, c.length) << shown;
        }
    }
}

// Transfer codings and connection options: comma-separated tokens of one or
// more fields, blanks around them and letter case making no difference.
TEST(HttpMessageTest, ReadsCommaSeparatedTokens) {
    using Tokens = std::vector<std::string>;
    struct {
        Tokens values;
        Tokens tokens;
        bool hasClose;
    } cases[] = {
        {{"close"}, {"close"}, true},
        {{"Close"}, {"Close"}, true},
        {{" \tCLOSE\t "}, {"CLOSE"}, true},
        {{"close, TE"}, {"close", "TE"}, true},
        {{"keep-alive,close"}, {"keep-alive", "close"}, true},
        {{"keep-alive", "close"}, {"keep-alive", "close"}, true},
        {{"gzip ,\tchunked"}, {"gzip", "chunked"}, false},
        {{"keep-alive"}, {"keep-alive"}, false},
        {{"closed", "x-close", "close me"}, {"closed", "x-close", "close me"}, false},
        {{"chunked,"}, {"chunked", ""}, false},
        {{", ,"}, {"", "", ""}, false},
        {{""}, {""}, false},
        {{}, {}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& value : c.values)
            shown += "[" + value + "]";
        EXPECT_EQ(HttpMessage::splitTokens(c.values), c.tokens) << shown;
        EXPECT_EQ(HttpMessage::hasToken(c.values, "close"), c.hasClose) << shown;
    }
}

} // namespace
