// What a shared cache may store and serve, driven by tables of heads and
// times. The clock stands at T, "Wed, 21 Oct 2026 07:28:00 GMT"; each head
// is written as its field lines, one a line.
#include "cache/cachepolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/httpmessage.h"

namespace {

// The test clock in seconds since the epoch; the DATE_T macros below are the same instant and
// fixed offsets from it, written as string literals so they can be pasted straight into head
// texts.
const int64_t T = 1792567680;
#define DATE_T "Wed, 21 Oct 2026 07:28:00 GMT"
#define DATE_T_MINUS_1000 "Wed, 21 Oct 2026 07:11:20 GMT"
#define DATE_T_PLUS_500 "Wed, 21 Oct 2026 07:36:20 GMT"
#define DATE_T_PLUS_3600 "Wed, 21 Oct 2026 08:28:00 GMT"
// The day-scale offsets drive the heuristic rows: five days back gives a tenth under the one-day
// cap, and twenty days back gives a tenth over it.
#define DATE_T_MINUS_5_DAYS "Fri, 16 Oct 2026 07:28:00 GMT"
#define DATE_T_MINUS_20_DAYS "Thu, 01 Oct 2026 07:28:00 GMT"

// A head of the field lines in __lines, separated by '\n'.
HttpMessage makeHead(const std::string& __lines) {
    // Each line goes to parseHeader on its own, and a line that fails to parse fails the calling
    // test with the whole text shown, so a table row cannot silently lose a field.
    HttpMessage head;
    size_t begin = 0;
    while (begin < __lines.size()) {
        // find returns npos on the last line; taking the minimum with the size makes that line run
        // to the end of the text, and setting begin one past it ends the loop. An empty text
        // parses no lines and gives a head with no fields.
        size_t end = std::min(__lines.find('\n', begin), __lines.size());
        EXPECT_TRUE(head.parseHeader(__lines.substr(begin, end - begin))) << __lines;
        begin = end + 1;
    }
    return head;
}

// The request went out a second before its answer's head came, at T.
const CachePolicy::Times times{T - 1, T};

TEST(CachePolicyTest, StoresWhatASharedCacheMay) {
    // Each row holds a request head, a response head and status, and the full Storability expected
    // from judgeResponse. reason is empty exactly in the storable rows, and strongValidator and
    // variesOnEncoding are checked even in the rows that are refused.
    const struct {
        const char* request;
        const char* response;
        int status;
        bool storable;
        bool strongValidator;
        bool variesOnEncoding;
        // A weak or unquoted ETag and an unparsable Last-Modified are not validators, so without a
        // lifetime the answer is refused. no-cache without arguments needs a strong validator, but
        // no-cache naming fields does not. private is refused even when it names fields. A quoted
        // directive value may hide commas or a lone quote without being split.
        const char* reason;
    } cases[] = {
        // A strong validator, or explicit freshness without one.
        {"", "ETag: \"v1\"", 200, true, true, false, ""},
        {"", "Last-Modified: " DATE_T_MINUS_1000, 206, true, true, false, ""},
        {"", "Cache-Control: max-age=60", 200, true, false, false, ""},
        {"", "ETag: W/\"v1\"\nExpires: " DATE_T_PLUS_3600, 200, true, false, false, ""},
        {"", "ETag: W/\"v1\"", 200, false, false, false,
         "the answer has no validator and no lifetime"},
        {"", "ETag: v1\nLast-Modified: yesterday", 200, false, false, false,
         "the answer has no validator and no lifetime"},
        {"", "", 200, false, false, false, "the answer has no validator and no lifetime"},
        {"", "Cache-Control: no-cache, max-age=60", 200, false, false, false,
         "the answer has no validator and says no-cache"},
        {"", "Cache-Control: no-cache\nETag: \"v1\"", 200, true, true, false, ""},
        {"", "Cache-Control: no-cache=\"Set-Cookie\", max-age=60", 200, true, false, false, ""},
        // Statuses.
        {"", "ETag: \"v1\"", 404, false, true, false, "the status is 404"},
        {"", "ETag: \"v1\"", 304, false, true, false, "the status is 304"},
        // no-store on either side, private in any form, cookies.
        {"Cache-Control: no-store", "ETag: \"v1\"", 200, false, true, false,
         "the request says no-store"},
        {"Pragma: no-cache", "ETag: \"v1\"", 200, true, true, false, ""},
        {"", "Cache-Control: public, NO-STORE\nETag: \"v1\"", 200, false, true, false,
         "the answer says no-store"},
        {"", "Cache-Control: Private\nETag: \"v1\"", 200, false, true, false,
         "the answer says private"},
        {"", "Cache-Control: max-age=60, private=\"X-User, X-Id\"", 200, false, false, false,
         "the answer says private"},
        {"", "Set-Cookie: id=1\nETag: \"v1\"", 200, false, true, false, "the answer sets a cookie"},
        // A quoted value may hold a comma and what looks like a directive.
        {"", "Cache-Control: no-cache=\"a, no-store\"\nETag: \"v1\"", 200, true, true, false, ""},
        {"", "Cache-Control: no-cache=\"a, no-store\nETag: \"v1\"", 200, true, true, false, ""},
        {"", "Cache-Control: =, ,\"\nETag: \"v1\"", 200, true, true, false, ""},
        // Vary.
        {"", "Vary: Accept-Encoding\nETag: \"v1\"", 200, true, true, true, ""},
        {"", "Vary: accept-encoding, \nVary:\nETag: \"v1\"", 200, true, true, true, ""},
        {"", "Vary: *\nETag: \"v1\"", 200, false, true, false, "the answer varies on anything"},
        {"", "Vary: Accept-Encoding, User-Agent\nETag: \"v1\"", 200, false, true, false,
         "the answer varies on User-Agent"},
        // Credentials: only what others may be served.
        {"Authorization: Basic dTpw", "ETag: \"v1\"", 200, false, true, false,
         "the request has Authorization"},
        {"Authorization: Basic dTpw", "Cache-Control: public\nETag: \"v1\"", 200, true, true, false,
         ""},
        {"Authorization: Basic dTpw", "Cache-Control: s-maxage=60", 200, true, false, false, ""},
        {"Authorization: Basic dTpw", "Cache-Control: must-revalidate\nETag: \"v1\"", 200, true,
         true, false, ""},
        {"Authorization: Basic dTpw", "Cache-Control: max-age=60", 200, false, false, false,
         "the request has Authorization"},
    };
    for (const auto& c : cases) {
        CachePolicy::Storability result =
            CachePolicy::judgeResponse(makeHead(c.request), makeHead(c.response), c.status);
        // The trace labels every failure below with the row, since the four checks carry no
        // message of their own.
        SCOPED_TRACE(std::string(c.request) + " | " + c.response + " | " +
                     std::to_string(c.status));
        EXPECT_EQ(result.storable, c.storable);
        EXPECT_EQ(result.strongValidator, c.strongValidator);
        EXPECT_EQ(result.variesOnEncoding, c.variesOnEncoding);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(CachePolicyTest, ReadsEachSourceOfFreshness) {
    const struct {
        const char* response;
        int64_t lifetime;
        // lifetime is what getFreshnessLifetime returns for an answer received at T.
        // explicitFreshness tells whether the answer itself gave a lifetime, so an invalid
        // explicit value counts as explicit yet gives zero, while the heuristic rows are false.
        bool explicitFreshness;
    } cases[] = {
        {"", 0, false},
        {"Cache-Control: max-age=600", 600, true},
        {"Cache-Control: MAX-AGE=\"600\"", 600, true},
        {"Cache-Control: max-age=600, s-maxage=60", 60, true},
        {"Cache-Control: max-age=600\nExpires: " DATE_T_PLUS_3600, 600, true},
        {"Date: " DATE_T_MINUS_1000 "\nExpires: " DATE_T_PLUS_3600, 4600, true},
        {"Expires: " DATE_T_PLUS_3600, 3600, true}, // from the response time
        {"Date: " DATE_T "\nExpires: " DATE_T_MINUS_1000, 0, true},
        // Numbers and dates that are none: stale at once.
        {"Cache-Control: max-age=abc", 0, true},
        {"Cache-Control: max-age=-5", 0, true},
        {"Cache-Control: max-age", 0, true},
        {"Cache-Control: max-age=60, max-age=120", 0, true},
        {"Cache-Control: max-age=60\nCache-Control: max-age=60", 60, true},
        {"Cache-Control: s-maxage=1.5, max-age=600", 0, true},
        {"Cache-Control: max-age=99999999999999999999999", 2147483648LL, true},
        {"Expires: 0\nLast-Modified: " DATE_T_MINUS_5_DAYS, 0, true},
        {"Expires: -1", 0, true},
        // The heuristic: a tenth since Last-Modified, at most a day.
        {"Date: " DATE_T "\nLast-Modified: " DATE_T_MINUS_1000, 100, false},
        {"Last-Modified: " DATE_T_MINUS_1000, 100, false},
        {"Date: " DATE_T_PLUS_500 "\nLast-Modified: " DATE_T_MINUS_1000, 150, false},
        {"Last-Modified: " DATE_T_MINUS_5_DAYS, 43200, false},
        {"Last-Modified: " DATE_T_MINUS_20_DAYS, CachePolicy::maxHeuristicSeconds, false},
        {"Last-Modified: " DATE_T_PLUS_3600, 0, false},
        {"Last-Modified: last week", 0, false},
        {"Last-Modified: " DATE_T_MINUS_1000 "\nCache-Control: must-revalidate", 0, false},
        {"Last-Modified: " DATE_T_MINUS_1000 "\nCache-Control: proxy-revalidate", 0, false},
        // no-cache: always asked, unless it names fields only.
        {"Cache-Control: no-cache, max-age=600", 0, true},
        {"Cache-Control: no-cache=\"Set-Cookie\", max-age=600", 600, true},
    };
    // Traces: Date T-1000 and Expires T+3600 give 4600. Expires alone is measured from the
    // response time T, giving 3600. The heuristic takes a tenth of Date minus Last-Modified, or of
    // T minus it without Date: 1000 gives 100, 1500 gives 150, and five days of 432000 seconds
    // give 43200. Twenty days exceed the cap, so they give maxHeuristicSeconds.
    for (const auto& c : cases) {
        HttpMessage response = makeHead(c.response);
        EXPECT_EQ(CachePolicy::getFreshnessLifetime(response, times), c.lifetime) << c.response;
        // s-maxage outranks max-age, and max-age outranks Expires. Conflicting duplicate max-age
        // values, a non-integer s-maxage or an invalid Expires make the answer stale at once
        // rather than falling back. must-revalidate or proxy-revalidate turns the heuristic off, a
        // Last-Modified after T gives zero, and no-cache without field names zeroes the lifetime.
        EXPECT_EQ(CachePolicy::hasExplicitFreshness(response), c.explicitFreshness) << c.response;
    }
}

TEST(CachePolicyTest, ReadsTheThreeFormsOfAnHttpDate) {
    const int64_t nov6 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    const struct {
        const char* text;
        bool valid;
        // valid is parseHttpDate's result, and seconds is the value it must write when it
        // succeeds.
        int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, nov6},
        {"Sun Nov  6 08:49:37 1994", true, nov6},
        {" Sun, 06 Nov 1994 08:49:37 GMT\t", true, nov6},
        {"Wednesday, 01-Jan-20 00:00:00 GMT", true, 1577836800},
        {"Wed, 29 Feb 2012 00:00:00 GMT", true, 1330473600},
        {"Tue, 31 Dec 2024 23:59:60 GMT", true, 1735689600},
        {"", false, 0},
        {"0", false, 0},
        {"-1", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT+1", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {"Thu, 29 Feb 2013 00:00:00 GMT", false, 0},
        {"Sun, 06 Now 1994 08:49:37 GMT", false, 0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
        {"Sun Nov 6 08:49:37 1994", false, 0},
    };
    // The accepted forms are the fixed date with a four-digit year, the weekday-name form with a
    // two-digit year, and the asctime form with a space-padded day. Surrounding spaces and tabs
    // are dropped and a second of 60 is taken. The cases reject each form's fields in another
    // width, a zone other than GMT, trailing text, an hour of 24 or minute of 60, and days past
    // the month's end, including the 29th of February in a common year.
    for (const auto& c : cases) {
        // -7 is a sentinel: a failed parse must leave the output untouched, which the second check
        // catches.
        int64_t seconds = -7;
        EXPECT_EQ(CachePolicy::parseHttpDate(c.text, seconds), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(seconds, c.valid ? c.seconds : -7) << '"' << c.text << '"';
    }
    // No cut of a date reads as one.
    for (const std::string date : {"Sun, 06 Nov 1994 08:49:37 GMT",
                                   "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
        for (size_t size = 0; size < date.size(); ++size) {
            // Every strict prefix of each form must fail, so no form accepts a date missing its
            // tail, such as its zone or year.
            int64_t seconds = 0;
            EXPECT_FALSE(CachePolicy::parseHttpDate(date.substr(0, size), seconds))
                << date.substr(0, size);
        }
}

// RFC 9111 4.2.3: the apparent age from Date, the Age it came with plus
// the time the request took, whichever is more, and the time it has been
// stored.
TEST(CachePolicyTest, CountsTheCurrentAge) {
    const struct {
        const char* response;
        CachePolicy::Times times;
        int64_t now;
        // A negative, unreadable or absent Age and an unreadable Date count for nothing. An
        // overflowing Age is clamped before the resident seconds are added. Of Age, only the first
        // list member or first line and its leading digits are read. Resident time and apparent
        // age never go below zero, whether the local clock is set back or the origin's is ahead.
        int64_t age;
    } cases[] = {
        {"", {T - 2, T}, T, 2},
        {"", {T - 2, T}, T + 10, 12},
        {"", {T, T}, T - 5, 0}, // a clock set back
        {"Date: " DATE_T_MINUS_1000, {T, T}, T + 10, 1010},
        {"Date: " DATE_T_PLUS_500, {T, T}, T, 0}, // the origin's clock ahead
        {"Age: 300", {T - 2, T}, T + 10, 312},
        {"Age: 300\nDate: " DATE_T_MINUS_1000, {T - 2, T}, T + 10, 1010},
        {"Age: 1200\nDate: " DATE_T_MINUS_1000, {T - 2, T}, T + 10, 1212},
        {"Age: abc\nDate: " DATE_T, {T - 2, T}, T, 2},
        {"Age: -300", {T, T}, T, 0},
        {"Age: 99999999999999999999", {T, T}, T + 1, 2147483649LL},
        // Of a list or several lines the first; of a value its first digits.
        {"Age: 0, 7200", {T, T}, T, 0},
        {"Age: 7200\nAge: 0", {T, T}, T, 7200},
        {"Age: 7200.0", {T, T}, T, 7200},
        {"Age: 7200;foo=bar", {T, T}, T, 7200},
        {"Date: not a date", {T - 2, T}, T, 2},
    };
    // With times {T-2, T} the request took 2 seconds, so at T the age is 2, and ten seconds later
    // it is 12. Age 300 plus that delay gives 302, and 10 resident seconds make 312. With Date
    // T-1000 the apparent age of 1000 beats 302 and gives 1010, while Age 1200 gives 1202 and so
    // 1212.
    for (const auto& c : cases)
        EXPECT_EQ(CachePolicy::getCurrentAge(makeHead(c.response), c.times, c.now), c.age)
            << c.response << " at T" << (c.now - T);
}

TEST(CachePolicyTest, ReadsWhatARequestAllows) {
    const int64_t any = CachePolicy::anyStaleness;
    const struct {
        const char* request;
        bool mayUseStored, mayStore, mustRevalidate, hasAuthorization, onlyIfCached;
        // -1 marks a directive that is absent or unusable; anyStaleness marks max-stale with no
        // value.
        int64_t maxAge, minFresh, maxStale;
    } cases[] = {
        {"", true, true, false, false, false, -1, -1, -1},
        {"Cache-Control: no-store", false, false, false, false, false, -1, -1, -1},
        {"Cache-Control: No-Cache", true, true, true, false, false, -1, -1, -1},
        {"Pragma: no-cache", true, true, true, false, false, -1, -1, -1},
        {"Pragma: no-cache\nCache-Control: max-age=60", true, true, false, false, false, 60, -1,
         -1},
        {"Cache-Control: max-age=0", true, true, true, false, false, 0, -1, -1},
        {"Cache-Control: max-age=soon", true, true, true, false, false, 0, -1, -1},
        {"Cache-Control: min-fresh=30,max-stale=100", true, true, false, false, false, -1, 30, 100},
        {"Cache-Control: max-stale", true, true, false, false, false, -1, -1, any},
        {"Cache-Control: max-stale=x, min-fresh=-1", true, true, false, false, false, -1, -1, -1},
        {"Cache-Control: only-if-cached\nAuthorization: Bearer t", true, true, false, true, true,
         -1, -1, -1},
    };
    for (const auto& c : cases) {
        CachePolicy::RequestRules rules = CachePolicy::judgeRequest(makeHead(c.request));
        SCOPED_TRACE(c.request);
        EXPECT_EQ(rules.mayUseStored, c.mayUseStored);
        EXPECT_EQ(rules.mayStore, c.mayStore);
        EXPECT_EQ(rules.mustRevalidate, c.mustRevalidate);
        EXPECT_EQ(rules.hasAuthorization, c.hasAuthorization);
        EXPECT_EQ(rules.onlyIfCached, c.onlyIfCached);
        EXPECT_EQ(rules.maxAge, c.maxAge);
        EXPECT_EQ(rules.minFresh, c.minFresh);
        EXPECT_EQ(rules.maxStale, c.maxStale);
    }
}

// The answers came at T, a second after their requests: each starts a second
// old, so "max-age=100" is fresh up to T+98 and stale from T+99.
TEST(CachePolicyTest, ServesWhatIsFreshForTheRequest) {
    const char* const maxAge100 = "Cache-Control: max-age=100";
    // Date minus Last-Modified is 1000 seconds, so the heuristic gives 100, and this answer must
    // cross its boundary at the same moment as maxAge100.
    const char* const heuristic100 = "Date: " DATE_T "\nLast-Modified: " DATE_T_MINUS_1000;
    const struct {
        const char* response;
        const char* request;
        int64_t now;
        // fresh is isFresh's answer at now with the shared times, so every answer is already one
        // second old at T.
        bool fresh;
    } cases[] = {
        {maxAge100, "", T + 98, true},
        {maxAge100, "", T + 99, false},
        {heuristic100, "", T + 98, true},
        {heuristic100, "", T + 99, false},
        {"", "", T, false},
        // The request's own limits.
        {maxAge100, "Cache-Control: no-cache", T, false},
        {maxAge100, "Pragma: no-cache", T, false},
        {maxAge100, "Cache-Control: no-store", T, false},
        {maxAge100, "Cache-Control: max-age=50", T + 49, true},
        {maxAge100, "Cache-Control: max-age=50", T + 50, false},
        {maxAge100, "Cache-Control: min-fresh=20", T + 79, true},
        {maxAge100, "Cache-Control: min-fresh=20", T + 80, false},
        {maxAge100, "Cache-Control: max-stale=10", T + 109, true},
        {maxAge100, "Cache-Control: max-stale=10", T + 110, false},
        {maxAge100, "Cache-Control: max-stale", T + 100000, true},
        // Answers that a shared cache never serves stale.
        {"Cache-Control: max-age=100, must-revalidate", "Cache-Control: max-stale", T + 99, false},
        {"Cache-Control: max-age=100, proxy-revalidate", "Cache-Control: max-stale", T + 99, false},
        {"Cache-Control: s-maxage=100", "Cache-Control: max-stale", T + 99, false},
        {"Cache-Control: s-maxage=100", "", T + 98, true},
        {"Cache-Control: no-cache, max-age=100", "", T, false},
        {"Cache-Control: no-cache, max-age=100", "Cache-Control: max-stale", T, false},
        {"Cache-Control: max-age=bad", "Cache-Control: max-stale=5", T, true},
    };
    // The request's max-age=50 holds through age 50 at T+49 and fails at 51. min-fresh=20 holds
    // while 20 seconds remain, at age 80 at T+79, and fails at 81. max-stale=10 allows staleness
    // up to 10, at age 110 at T+109, and fails at 111. must-revalidate, proxy-revalidate, s-maxage
    // and no-cache in the answer override any max-stale. An answer whose invalid max-age gives
    // lifetime 0 is still served to max-stale=5 at age 1.
    for (const auto& c : cases)
        EXPECT_EQ(CachePolicy::isFresh(makeHead(c.response), times,
                                       CachePolicy::judgeRequest(makeHead(c.request)), c.now),
                  c.fresh)
            << c.response << " | " << c.request << " at T+" << (c.now - T);
}

TEST(CachePolicyTest, AsksTheOriginWithTheStoredValidator) {
    const struct {
        const char* stored;
        bool added;
        // added is addConditions' return value, and conditions is the whole request head
        // afterwards, in getHeaders' CRLF form.
        const char* conditions; // the request's fields after
    } cases[] = {
        {"ETag: \"v1\"\nLast-Modified: " DATE_T, true, "If-None-Match: \"v1\"\r\n"},
        {"ETag: W/\"v1\"", true, "If-None-Match: W/\"v1\"\r\n"},
        {"Last-Modified: " DATE_T, true, "If-Modified-Since: " DATE_T "\r\n"},
        {"ETag: v1\nLast-Modified: " DATE_T, true, "If-Modified-Since: " DATE_T "\r\n"},
        {"ETag: v1\nLast-Modified: recently", false,
         "If-None-Match: \"mine\"\r\nIf-Modified-Since: " DATE_T_MINUS_1000 "\r\n"},
        {"", false, "If-None-Match: \"mine\"\r\nIf-Modified-Since: " DATE_T_MINUS_1000 "\r\n"},
    };
    // Each row starts from a client request carrying its own If-None-Match and If-Modified-Since.
    // When a usable stored validator exists, both are replaced by exactly one condition: a quoted
    // ETag, strong or weak, in preference to Last-Modified. An unquoted ETag falls back to a valid
    // Last-Modified. With neither usable, the call returns false and leaves the client's fields as
    // they were.
    for (const auto& c : cases) {
        HttpMessage request =
            makeHead("If-None-Match: \"mine\"\nIf-Modified-Since: " DATE_T_MINUS_1000);
        EXPECT_EQ(CachePolicy::addConditions(request, makeHead(c.stored)), c.added) << c.stored;
        EXPECT_EQ(request.getHeaders(), c.conditions) << c.stored;
    }
}

// RFC 9111 3.2: the 304's fields replace the stored ones of their names, all
// of their values; the body's framing and coding stay, and nothing of the
// 304's connection comes in.
TEST(CachePolicyTest, MergesANotModifiedIntoTheStoredHead) {
    // The stored head has two X-Multi lines and an Age, so the merge must handle every line of a
    // name, not just the first.
    HttpMessage stored = makeHead("Content-Type: text/plain\nContent-Length: 1000\n"
                                  "Content-Encoding: gzip\nETag: \"v1\"\n"
                                  "Cache-Control: max-age=60\nX-Multi: a\nX-Multi: b\n"
                                  "Age: 50\nX-Stays: 1");
    // The 304 carries framing, coding, hop-by-hop and Connection-named fields, none of which may
    // come in, and two X-Multi lines in other letter cases, which must replace both stored ones.
    CachePolicy::mergeNotModified(
        stored, makeHead("Cache-Control: max-age=600\nContent-Length: 0\n"
                         "Content-Encoding: identity\nContent-Range: bytes */1000\n"
                         "Transfer-Encoding: chunked\nConnection: close, X-Hop\nX-Hop: 1\n"
                         "Keep-Alive: timeout=5\nx-multi: c\nX-MULTI: d\nDate: " DATE_T));
    // Stored fields whose names the 304 brings are removed, and so is the stored Age, though this
    // 304 has none. The 304's admitted fields are appended after the remaining stored ones, in its
    // order and with its spelling of the names.
    EXPECT_EQ(stored.getHeaders(), "Content-Type: text/plain\r\n"
                                   "Content-Length: 1000\r\n"
                                   "Content-Encoding: gzip\r\n"
                                   "ETag: \"v1\"\r\n"
                                   "X-Stays: 1\r\n"
                                   "Cache-Control: max-age=600\r\n"
                                   "x-multi: c\r\n"
                                   "X-MULTI: d\r\n"
                                   "Date: " DATE_T "\r\n");
    // Its own ETag and Age replace the stored ones.
    CachePolicy::mergeNotModified(stored, makeHead("ETag: \"v1b\"\nAge: 5"));
    // The second merge shows ETag and Age are taken from the 304; getHeader finds them with a
    // lower-case name.
    EXPECT_EQ(stored.getHeader("etag"), "\"v1b\"");
    EXPECT_EQ(stored.getHeader("age"), "5");
}

TEST(CachePolicyTest, TellsWhetherANotModifiedAnswersForTheStoredObject) {
    const struct {
        const char* stored;
        const char* notModified;
        // same is isSameObject's verdict for a stored head and the 304 that revalidated it.
        bool same;
    } cases[] = {
        {"ETag: \"v1\"", "", true},
        {"ETag: \"v1\"", "ETag: \"v1\"", true},
        {"ETag: \"v1\"", "ETag: \"v2\"", false},
        {"ETag: \"v1\"", "ETag: W/\"v1\"", true},
        {"ETag: W/\"v1\"", "ETag: \"v1\"", false},
        {"ETag: \"v1\"", "ETag: v1", false},
        {"Last-Modified: " DATE_T, "ETag: \"v1\"", false},
        {"Last-Modified: " DATE_T, "Last-Modified: " DATE_T, true},
        {"Last-Modified: " DATE_T, "Last-Modified: Wednesday, 21-Oct-26 07:28:00 GMT", true},
        {"Last-Modified: " DATE_T, "Last-Modified: " DATE_T_MINUS_1000, false},
        {"", "Last-Modified: " DATE_T, false},
    };
    // A 304 with no validator matches. ETags match when the stored one is strong and the 304's tag
    // equals it, even if marked weak. They do not match when the stored one is weak or the 304's
    // is unquoted. A 304 ETag cannot vouch for a stored Last-Modified. Last-Modified values are
    // compared as dates, so another spelling of the same instant matches.
    for (const auto& c : cases)
        EXPECT_EQ(CachePolicy::isSameObject(makeHead(c.stored), makeHead(c.notModified)), c.same)
            << c.stored << " | " << c.notModified;
}

TEST(CachePolicyTest, StoresNeitherHopByHopFieldsNorThoseNoCacheNames) {
    // The head holds every hop-by-hop field, X-Private named by Connection, and X-Secret named by
    // no-cache. Set-Cookie is also named but absent and must cause no error.
    HttpMessage response = makeHead(
        "Connection: X-Private, close\nX-Private: 1\nKeep-Alive: timeout=5\n"
        "Transfer-Encoding: chunked\nProxy-Authenticate: Basic\nTE: trailers\nTrailer: X-T\n"
        "Upgrade: h2c\nProxy-Connection: keep-alive\n"
        "Cache-Control: no-cache=\"Set-Cookie, X-Secret\"\nX-Secret: s\nAge: 10\n"
        "Content-Type: text/plain");
    CachePolicy::removeUnstoredFields(response);
    // Only Cache-Control, Age and Content-Type remain, in their order; the no-cache directive
    // stays even though the field it names is removed.
    EXPECT_EQ(response.getHeaders(), "Cache-Control: no-cache=\"Set-Cookie, X-Secret\"\r\n"
                                     "Age: 10\r\n"
                                     "Content-Type: text/plain\r\n");
}

TEST(CachePolicyTest, KeysByOriginTargetAndCodings) {
    // makeKey lowercases the host but keeps the target's case. It always writes the port, brackets
    // an IPv6 host once whether or not it arrives bracketed, and turns an empty target into /.
    EXPECT_EQ(CachePolicy::makeKey(false, "Example.COM", 80, "/a?b=C"),
              "http://example.com:80/a?b=C");
    EXPECT_EQ(CachePolicy::makeKey(true, "::1", 8443, ""), "https://[::1]:8443/");
    EXPECT_EQ(CachePolicy::makeKey(true, "[::1]", 443, "/"), "https://[::1]:443/");

    const std::string key = "http://example.com:80/a";
    auto variant = [&](const char* __request) {
        return CachePolicy::makeVariantKey(key, makeHead(__request));
    };
    // Accept-Encoding is normalised before keying. Codings are compared without regard to case,
    // order or duplicates, across several lines, and spaces around parameters are dropped. An
    // empty list keys the same as no header, and even no header yields a key unlike the base.
    EXPECT_EQ(variant("Accept-Encoding: gzip, br"), variant("accept-encoding: BR,gzip"));
    EXPECT_EQ(variant("Accept-Encoding: gzip\nAccept-Encoding: br"),
              variant("Accept-Encoding: br, gzip, br"));
    EXPECT_EQ(variant("Accept-Encoding: gzip; q=0.5"), variant("Accept-Encoding: gzip;q=0.5"));
    EXPECT_NE(variant("Accept-Encoding: gzip"), variant("Accept-Encoding: br"));
    EXPECT_NE(variant(""), variant("Accept-Encoding: gzip"));
    EXPECT_EQ(variant(""), variant("Accept-Encoding: ,"));
    EXPECT_NE(variant(""), key);
}

// Every cut of awkward heads is judged without a fault: no read past a
// value, no exception from a number or a date.
TEST(CachePolicyTest, JudgesEveryCutOfAwkwardHeads) {
    // One text packs escaped and unbalanced quotes, a quoted and an overflowing number, empty
    // members, every date form and Vary: *, so its prefixes cut through each of them.
    const std::string response = "Cache-Control: no-cache=\"a,\\\"b\", max-age=\"12\", "
                                 "s-maxage=99999999999999999999, private, ,=,\"\n"
                                 "Expires: Sunday, 06-Nov-94 08:49:37 GMT\n"
                                 "Date: Sun Nov  6 08:49:37 1994\nAge: 7\nETag: W/\"x\"\n"
                                 "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\nVary: *";
    for (size_t size = 0; size <= response.size(); ++size) {
        std::string cut = response.substr(0, size);
        // A cut ending in a newline splits into the same lines as the cut one character shorter,
        // so it is skipped as a repeat.
        if (!cut.empty() && cut.back() == '\n')
            continue;
        HttpMessage head;
        size_t begin = 0;
        while (begin < cut.size()) {
            size_t end = std::min(cut.find('\n', begin), cut.size());
            // The result is ignored, unlike in makeHead, because a cut line may fail to parse;
            // whatever did parse is still judged.
            head.parseHeader(cut.substr(begin, end - begin));
            begin = end + 1;
        }
        // The one head is passed as request, response, stored head and 304 alike, so each public
        // call meets every cut. No result is checked: the test fails only if a call faults or
        // throws.
        CachePolicy::judgeResponse(head, head, 200);
        CachePolicy::isFresh(head, times, CachePolicy::judgeRequest(head), T);
        // stored is a copy, so the merge, the added conditions and the removal change it while
        // head stays as parsed.
        HttpMessage stored = head;
        CachePolicy::mergeNotModified(stored, head);
        CachePolicy::addConditions(stored, head);
        CachePolicy::isSameObject(stored, head);
        CachePolicy::removeUnstoredFields(stored);
    }
}

} // namespace

// The client's own conditions against a stored answer: If-None-Match first
// (weakly, "*" for any), else If-Modified-Since against Last-Modified.
TEST(CachePolicyTest, TellsWhenTheClientsConditionsHoldTheStoredAnswer) {
    // Every row is judged against this one stored answer, which has a strong ETag and a
    // Last-Modified.
    const char* const stored = "ETag: \"v1\"\nLast-Modified: Sat, 12 Dec 2026 10:00:00 GMT";
    const struct {
        const char* request;
        bool notModified;
    } cases[] = {
        {"If-None-Match: \"v1\"", true},
        {"If-None-Match: W/\"v1\"", true},
        {"If-None-Match: \"v0\", \"v1\"", true},
        {"If-None-Match: *", true},
        {"If-None-Match: \"v2\"", false},
        // If-None-Match wins over a date that would hold.
        {"If-None-Match: \"v2\"\nIf-Modified-Since: Sun, 13 Dec 2026 10:00:00 GMT", false},
        {"If-Modified-Since: Sat, 12 Dec 2026 10:00:00 GMT", true},
        {"If-Modified-Since: Sat, 12 Dec 2026 09:59:59 GMT", false},
        {"If-Modified-Since: yesterday", false},
        {"", false},
    };
    // A list member, a weak tag or * matches the stored ETag. A failing If-None-Match decides even
    // when If-Modified-Since would hold. Otherwise If-Modified-Since holds when the stored
    // Last-Modified is not after it, so one second earlier fails. An unreadable date or no
    // condition at all gives false.
    for (const auto& c : cases)
        EXPECT_EQ(CachePolicy::isNotModified(makeHead(c.request), makeHead(stored)), c.notModified)
            << c.request;
    // POST, PUT and DELETE are unsafe, and so is the extension method M-SEARCH.
    for (const char* method : {"POST", "PUT", "DELETE", "M-SEARCH"})
        EXPECT_TRUE(CachePolicy::isUnsafeMethod(method)) << method;
    for (const char* method : {"GET", "HEAD", "OPTIONS", "TRACE"})
        EXPECT_FALSE(CachePolicy::isUnsafeMethod(method)) << method;
}
