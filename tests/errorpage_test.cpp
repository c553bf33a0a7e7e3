// Tests of ErrorPage: the status line, fields and page of each status the
// proxy answers with itself, and that whatever a client or origin put into
// the reason or the target cannot break the page or its head.
#include "proxy/errorpage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool contains(const std::string& __text, const std::string& __part) {
    return __text.find(__part) != std::string::npos;
}

// Each status: its line, and the reason in the title and the first
// paragraph, whatever the status.
TEST(ErrorPageTest, SaysTheStatusAndTheReasonInTheTitleAndFirstParagraph) {
    struct Case {
        int status;
        const char* line;
        const char* reason;
        const char* title;
    };
    const Case cases[] = {
        {400, "HTTP/1.1 400 Bad Request\r\n", "the request head was malformed",
         "The request head was malformed"},
        {403, "HTTP/1.1 403 Forbidden\r\n", "the request leads back to the proxy",
         "The request leads back to the proxy"},
        {502, "HTTP/1.1 502 Bad Gateway\r\n", "origin refused the connection",
         "Origin refused the connection"},
        {503, "HTTP/1.1 503 Service Unavailable\r\n", "name not found", "Name not found"},
        {504, "HTTP/1.1 504 Gateway Timeout\r\n", "the origin sent no answer within 300 s",
         "The origin sent no answer within 300 s"},
        {508, "HTTP/1.1 508 Loop Detected\r\n", "the request came round through this proxy",
         "The request came round through this proxy"},
        // No reason: the status says it.
        {502, "HTTP/1.1 502 Bad Gateway\r\n", "", "Bad Gateway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ErrorPage::Answer answer = ErrorPage::make(c.status, c.reason, "http://a.test:80/f", false);
        EXPECT_EQ(0u, answer.head.rfind(c.line, 0)) << answer.head;
        const std::string& body = answer.body;
        size_t title = body.find("<title>" + std::string(c.title) + "</title>");
        size_t paragraph = body.find("<p>" + std::string(c.title) + ".</p>");
        ASSERT_NE(std::string::npos, title) << body;
        ASSERT_NE(std::string::npos, paragraph) << body;
        // The reason is the first paragraph of the page.
        EXPECT_EQ(paragraph, body.find("<p>")) << body;
        EXPECT_TRUE(contains(body, "<code>http://a.test:80/f</code>")) << body;
    }
}

// The head frames the page exactly and says whether the connection goes
// on; no target read, no line for it.
TEST(ErrorPageTest, FramesThePageAndSaysWhetherTheConnectionGoesOn) {
    for (bool keepAlive : {true, false}) {
        ErrorPage::Answer answer =
            ErrorPage::make(502, "origin refused the connection", "", keepAlive);
        EXPECT_TRUE(contains(answer.head, "\r\nContent-Type: text/html; charset=utf-8\r\n"));
        EXPECT_TRUE(contains(answer.head,
                             "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n"));
        EXPECT_TRUE(contains(answer.head, "\r\nCache-Control: no-store\r\n"));
        EXPECT_TRUE(contains(answer.head, keepAlive ? "\r\nConnection: keep-alive\r\n"
                                                    : "\r\nConnection: close\r\n"));
        EXPECT_EQ(answer.head.size() - 4, answer.head.find("\r\n\r\n"));
        EXPECT_FALSE(contains(answer.body, "<code>"));
    }
}

// What a client or an origin chose cannot add markup or bytes that are no
// UTF-8 text, and a long target is cut.
TEST(ErrorPageTest, EscapesWhatOthersWroteAndCutsALongTarget) {
    struct Case {
        const char* name;
        std::string reason;
        std::string target;
        const char* shown;  // in the page
        const char* absent; // nowhere in the page
    };
    const Case cases[] = {
        {"markup in the target", "r", "http://a.test/<script>x</script>",
         "http://a.test/&lt;script&gt;x&lt;/script&gt;", "<script>"},
        {"an ampersand", "r", "http://a.test/?a=1&amp=2", "?a=1&amp;amp=2", "&amp=2"},
        {"markup in the reason", "origin TLS failed: <b>x</b>", "",
         "Origin TLS failed: &lt;b&gt;x&lt;/b&gt;", "<b>"},
        {"a NUL and raw bytes", "r", std::string("http://a.test/a\0b\x80\xff", 19),
         "http://a.test/a%00b%80%FF", "\x80"},
        {"a control byte", "r", "http://a.test/\x1b[2J", "http://a.test/%1B[2J", "\x1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPage::Answer answer = ErrorPage::make(400, c.reason, c.target, false);
        EXPECT_TRUE(contains(answer.body, c.shown)) << answer.body;
        EXPECT_FALSE(contains(answer.body, c.absent)) << answer.body;
        EXPECT_FALSE(contains(answer.body, std::string(1, '\0')));
    }
    const std::string longTarget = "http://a.test/" + std::string(1000, 'x');
    ErrorPage::Answer answer = ErrorPage::make(400, "r", longTarget, false);
    EXPECT_TRUE(
        contains(answer.body,
                 "<code>" + longTarget.substr(0, ErrorPage::maxTargetLength - 3) + "...</code>"))
        << answer.body;
}

} // namespace
