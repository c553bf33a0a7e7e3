#include "cache/cachepolicy.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "http/httpmessage.h"

namespace {

// RFC 9111 1.2.2: a delta-seconds too large to hold is taken as 2^31.
constexpr int64_t largestSeconds = 2147483648LL;

char lowerChar(char __c) {
    return (__c >= 'A' && __c <= 'Z') ? static_cast<char>(__c - 'A' + 'a') : __c;
}

std::string lowered(std::string __text) {
    std::transform(__text.begin(), __text.end(), __text.begin(), lowerChar);
    return __text;
}

std::string trimmed(const std::string& __text) {
    size_t first = __text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return __text.substr(first, __text.find_last_not_of(" \t") + 1 - first);
}

// Reads delta-seconds: one or more digits and nothing else. False for
// anything else ("", "-1", "1.5", "10s").
bool readSeconds(const std::string& __text, int64_t& __seconds) {
    if (__text.empty())
        return false;
    int64_t seconds = 0;
    for (char c : __text) {
        if (c < '0' || c > '9')
            return false;
        seconds = std::min(largestSeconds, seconds * 10 + (c - '0'));
    }
    __seconds = seconds;
    return true;
}

// One Cache-Control directive: its name lowered, its value unquoted.
struct Directive {
    std::string name;
    std::string value;
    bool hasValue = false;
};

// The directives of every Cache-Control field of __message, in order. A
// quoted value may hold commas ("no-cache=\"A, B\""); an unclosed quote runs
// to the end of the field; text after a value up to the next comma is
// dropped; an element without a name is skipped.
std::vector<Directive> readDirectives(const HttpMessage& __message) {
    std::vector<Directive> directives;
    for (const std::string& field : __message.getHeaderValues("cache-control")) {
        size_t pos = 0;
        while (pos < field.size()) {
            pos = field.find_first_not_of(", \t", pos);
            if (pos == std::string::npos)
                break;
            Directive directive;
            size_t end = std::min(field.find_first_of("=, \t", pos), field.size());
            directive.name = lowered(field.substr(pos, end - pos));
            pos = std::min(field.find_first_not_of(" \t", end), field.size());
            if (pos < field.size() && field[pos] == '=') {
                directive.hasValue = true;
                pos = std::min(field.find_first_not_of(" \t", pos + 1), field.size());
                if (pos < field.size() && field[pos] == '"') {
                    for (++pos; pos < field.size() && field[pos] != '"'; ++pos) {
                        if (field[pos] == '\\' && pos + 1 < field.size())
                            ++pos;
                        directive.value += field[pos];
                    }
                } else {
                    end = std::min(field.find(',', pos), field.size());
                    directive.value = trimmed(field.substr(pos, end - pos));
                    pos = end;
                }
            }
            pos = std::min(field.find(',', pos), field.size());
            if (!directive.name.empty())
                directives.push_back(directive);
        }
    }
    return directives;
}

const Directive* findDirective(const std::vector<Directive>& __directives,
                               const std::string& __name) {
    for (const Directive& directive : __directives)
        if (directive.name == __name)
            return &directive;
    return nullptr;
}

bool hasDirective(const std::vector<Directive>& __directives, const std::string& __name) {
    return findDirective(__directives, __name) != nullptr;
}

// The seconds of a directive such as max-age. False when it is absent. A
// value that is missing or no number, or repeated with another value, counts
// as 0: the answer is stale at once (RFC 9111 4.2.1 lets a cache choose
// that over the first value).
bool findSeconds(const std::vector<Directive>& __directives, const std::string& __name,
                 int64_t& __seconds) {
    bool found = false;
    for (const Directive& directive : __directives) {
        if (directive.name != __name)
            continue;
        int64_t seconds = 0;
        if (!readSeconds(directive.value, seconds) || (found && seconds != __seconds)) {
            __seconds = 0;
            return true;
        }
        __seconds = seconds;
        found = true;
    }
    return found;
}

// "no-cache" without field names: the answer is never served without
// asking the origin. With names, only the fields it names may not be, and
// removeUnstoredFields() drops them.
bool saysNoCache(const std::vector<Directive>& __directives) {
    for (const Directive& directive : __directives)
        if (directive.name == "no-cache" && trimmed(directive.value).empty())
            return true;
    return false;
}

// A shared cache never serves the answer stale, whatever the request allows.
bool forbidsStale(const std::vector<Directive>& __directives) {
    return hasDirective(__directives, "must-revalidate") ||
           hasDirective(__directives, "proxy-revalidate") || hasDirective(__directives, "s-maxage");
}

// The time of a date field, or false when it is absent or no HTTP-date.
bool findDate(const HttpMessage& __message, const std::string& __name, int64_t& __seconds) {
    return CachePolicy::parseHttpDate(__message.getHeader(__name), __seconds);
}

// The Last-Modified of an answer when it is an HTTP-date, else "".
std::string getLastModified(const HttpMessage& __response) {
    int64_t seconds = 0;
    std::string lastModified = __response.getHeader("last-modified");
    return CachePolicy::parseHttpDate(lastModified, seconds) ? lastModified : std::string();
}

// True when __tag is an entity-tag, "opaque" or W/"opaque".
bool isEntityTag(const std::string& __tag) {
    size_t open = __tag.compare(0, 2, "W/") == 0 ? 2 : 0;
    return __tag.size() >= open + 2 && __tag[open] == '"' && __tag.back() == '"' &&
           __tag.find('"', open + 1) == __tag.size() - 1;
}

// The entity-tag of an answer, or "" when it has none, a malformed one, or
// several that disagree.
std::string getEntityTag(const HttpMessage& __response) {
    std::string tag;
    for (const std::string& value : __response.getHeaderValues("etag")) {
        std::string candidate = trimmed(value);
        if (!isEntityTag(candidate) || (!tag.empty() && candidate != tag))
            return std::string();
        tag = candidate;
    }
    return tag;
}

// The opaque part of an entity-tag, for the weak comparison.
std::string getOpaqueTag(const std::string& __tag) {
    return __tag.compare(0, 2, "W/") == 0 ? __tag.substr(2) : __tag;
}

// Fields that belong to one connection, never stored nor taken from a 304.
const char* const hopByHopFields[] = {"connection", "keep-alive",        "proxy-connection",
                                      "te",         "trailer",           "transfer-encoding",
                                      "upgrade",    "proxy-authenticate"};

bool isHopByHop(const HttpMessage& __message, const std::string& __name) {
    for (const char* field : hopByHopFields)
        if (HttpMessage::isSameName(__name, field))
            return true;
    return HttpMessage::hasToken(__message.getHeaderValues("connection"), __name);
}

// Reads the parts of an HTTP-date one after another; each step is false,
// having read some of the text, when what follows is not what it reads.
class DateReader {
public:
    explicit DateReader(const std::string& __text) : text(__text) {}

    bool literal(const char* __expected) {
        for (; *__expected != '\0'; ++__expected, ++pos)
            if (pos >= text.size() || text[pos] != *__expected)
                return false;
        return true;
    }
    // Exactly __digits digits.
    bool number(size_t __digits, int& __value) {
        int value = 0;
        for (size_t i = 0; i < __digits; ++i, ++pos) {
            if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
                return false;
            value = value * 10 + (text[pos] - '0');
        }
        __value = value;
        return true;
    }
    // A day of the month in two digits, or in one after a blank (asctime).
    bool paddedDay(int& __day) {
        if (pos < text.size() && text[pos] == ' ') {
            ++pos;
            return number(1, __day);
        }
        return number(2, __day);
    }
    bool dayName(bool __long) {
        static const char* const days[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                           "Friday", "Saturday", "Sunday"};
        for (const char* day : days) {
            std::string name = __long ? std::string(day) : std::string(day, 3);
            if (text.compare(pos, name.size(), name) == 0) {
                pos += name.size();
                return true;
            }
        }
        return false;
    }
    bool month(int& __month) {
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int i = 0; i < 12; ++i)
            if (text.compare(pos, 3, months[i]) == 0) {
                pos += 3;
                __month = i;
                return true;
            }
        return false;
    }
    // "08:49:37"
    bool timeOfDay(tm& __date) {
        return number(2, __date.tm_hour) && literal(":") && number(2, __date.tm_min) &&
               literal(":") && number(2, __date.tm_sec);
    }
    bool atEnd() const { return pos == text.size(); }

private:
    const std::string& text;
    size_t pos = 0;
};

} // namespace

bool CachePolicy::parseHttpDate(const std::string& __text, int64_t& __seconds) {
    std::string text = trimmed(__text);
    tm date{};
    int year = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    DateReader fixdate(text);
    bool read = fixdate.dayName(false) && fixdate.literal(", ") &&
                fixdate.number(2, date.tm_mday) && fixdate.literal(" ") &&
                fixdate.month(date.tm_mon) && fixdate.literal(" ") && fixdate.number(4, year) &&
                fixdate.literal(" ") && fixdate.timeOfDay(date) && fixdate.literal(" GMT") &&
                fixdate.atEnd();
    if (!read) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from
        // 70 on is of the 1900s, below it of the 2000s.
        date = tm{};
        DateReader rfc850(text);
        read = rfc850.dayName(true) && rfc850.literal(", ") && rfc850.number(2, date.tm_mday) &&
               rfc850.literal("-") && rfc850.month(date.tm_mon) && rfc850.literal("-") &&
               rfc850.number(2, year) && rfc850.literal(" ") && rfc850.timeOfDay(date) &&
               rfc850.literal(" GMT") && rfc850.atEnd();
        year += year >= 70 ? 1900 : 2000;
    }
    if (!read) {
        // asctime: "Sun Nov  6 08:49:37 1994".
        date = tm{};
        DateReader asctime(text);
        read = asctime.dayName(false) && asctime.literal(" ") && asctime.month(date.tm_mon) &&
               asctime.literal(" ") && asctime.paddedDay(date.tm_mday) && asctime.literal(" ") &&
               asctime.timeOfDay(date) && asctime.literal(" ") && asctime.number(4, year) &&
               asctime.atEnd();
    }
    // A leap second (:60) is allowed; the 31st of a 30-day month is not,
    // which shows as a date that timegm moved to another day.
    if (!read || date.tm_mday < 1 || date.tm_hour > 23 || date.tm_min > 59 || date.tm_sec > 60)
        return false;
    int leap = date.tm_sec == 60 ? 1 : 0;
    date.tm_sec -= leap;
    date.tm_year = year - 1900;
    tm asked = date;
    time_t seconds = timegm(&date);
    if (date.tm_mday != asked.tm_mday || date.tm_mon != asked.tm_mon ||
        date.tm_year != asked.tm_year)
        return false;
    __seconds = static_cast<int64_t>(seconds) + leap;
    return true;
}

std::string CachePolicy::makeKey(bool __https, const std::string& __host, int __port,
                                 const std::string& __target) {
    std::string host = lowered(__host);
    // An IPv6 address written bare still reads as one host before the port.
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    return (__https ? "https://" : "http://") + host + ":" + std::to_string(__port) +
           (__target.empty() ? "/" : __target);
}

std::string CachePolicy::makeVariantKey(const std::string& __key, const HttpMessage& __request) {
    std::vector<std::string> codings;
    for (const std::string& element :
         HttpMessage::splitTokens(__request.getHeaderValues("accept-encoding"))) {
        // "gzip; q=0.5" and "GZIP;q=0.5" are one coding.
        std::string coding;
        for (char c : element)
            if (c != ' ' && c != '\t')
                coding += lowerChar(c);
        if (!coding.empty())
            codings.push_back(coding);
    }
    std::sort(codings.begin(), codings.end());
    codings.erase(std::unique(codings.begin(), codings.end()), codings.end());
    // A line end never appears in a key's URL, so no target can make a
    // variant key, and the variants of a key are the keys that begin with it
    // and a line end.
    std::string key = __key + "\naccept-encoding:";
    for (size_t i = 0; i < codings.size(); ++i)
        key += (i == 0 ? "" : ",") + codings[i];
    return key;
}

CachePolicy::RequestRules CachePolicy::judgeRequest(const HttpMessage& __request) {
    RequestRules rules;
    std::vector<Directive> directives = readDirectives(__request);
    rules.hasAuthorization = !__request.getHeaderValues("authorization").empty();
    if (hasDirective(directives, "no-store")) {
        rules.mayUseStored = false;
        rules.mayStore = false;
    }
    // RFC 9111 5.4: Pragma stands for Cache-Control only where there is none.
    if (hasDirective(directives, "no-cache") ||
        (directives.empty() &&
         HttpMessage::hasToken(__request.getHeaderValues("pragma"), "no-cache")))
        rules.mustRevalidate = true;
    if (findSeconds(directives, "max-age", rules.maxAge) && rules.maxAge == 0)
        rules.mustRevalidate = true;
    // A min-fresh or max-stale that is no number asks for nothing.
    int64_t seconds = 0;
    const Directive* minFresh = findDirective(directives, "min-fresh");
    if (minFresh != nullptr && readSeconds(minFresh->value, seconds))
        rules.minFresh = seconds;
    const Directive* maxStale = findDirective(directives, "max-stale");
    if (maxStale != nullptr && !maxStale->hasValue)
        rules.maxStale = anyStaleness;
    else if (maxStale != nullptr && readSeconds(maxStale->value, seconds))
        rules.maxStale = seconds;
    rules.onlyIfCached = hasDirective(directives, "only-if-cached");
    return rules;
}

namespace {

// Why a shared cache may not store the answer, or "" when it may. A "Vary"
// naming Accept-Encoding alone sets __variesOnEncoding.
std::string findUnstorableReason(const HttpMessage& __request, const HttpMessage& __response,
                                 int __status, bool __strongValidator, bool& __variesOnEncoding) {
    if (__status != 200 && __status != 206)
        return "the status is " + std::to_string(__status);
    CachePolicy::RequestRules rules = CachePolicy::judgeRequest(__request);
    if (!rules.mayStore)
        return "the request says no-store";
    std::vector<Directive> directives = readDirectives(__response);
    if (hasDirective(directives, "no-store"))
        return "the answer says no-store";
    // With field names too: this cache cannot keep a private field apart.
    if (hasDirective(directives, "private"))
        return "the answer says private";
    if (!__response.getHeaderValues("set-cookie").empty())
        return "the answer sets a cookie";
    for (const std::string& field : HttpMessage::splitTokens(__response.getHeaderValues("vary"))) {
        if (field == "*")
            return "the answer varies on anything";
        if (!field.empty() && !HttpMessage::isSameName(field, "accept-encoding"))
            return "the answer varies on " + field;
        __variesOnEncoding = __variesOnEncoding || !field.empty();
    }
    // RFC 9111 3.5: an answer to a request with credentials only when it
    // allows a shared cache to serve it to others.
    if (rules.hasAuthorization && !hasDirective(directives, "public") &&
        !hasDirective(directives, "s-maxage") && !hasDirective(directives, "must-revalidate"))
        return "the request has Authorization";
    // Without a validator it can never be revalidated, only fetched again.
    if (!__strongValidator && !CachePolicy::hasExplicitFreshness(__response))
        return "the answer has no validator and no lifetime";
    if (!__strongValidator && saysNoCache(directives))
        return "the answer has no validator and says no-cache";
    return std::string();
}

} // namespace

CachePolicy::Storability CachePolicy::judgeResponse(const HttpMessage& __request,
                                                    const HttpMessage& __response, int __status) {
    Storability result;
    result.strongValidator =
        !getStrongEtag(__response).empty() || !getLastModified(__response).empty();
    bool variesOnEncoding = false;
    result.reason = findUnstorableReason(__request, __response, __status, result.strongValidator,
                                         variesOnEncoding);
    result.storable = result.reason.empty();
    result.variesOnEncoding = result.storable && variesOnEncoding;
    return result;
}

std::string CachePolicy::getStrongEtag(const HttpMessage& __response) {
    std::string tag = getEntityTag(__response);
    return tag.compare(0, 2, "W/") == 0 ? std::string() : tag;
}

int64_t CachePolicy::getFreshnessLifetime(const HttpMessage& __response, const Times& __times) {
    std::vector<Directive> directives = readDirectives(__response);
    if (saysNoCache(directives))
        return 0;
    int64_t seconds = 0;
    // A shared cache takes s-maxage before max-age.
    if (findSeconds(directives, "s-maxage", seconds) || findSeconds(directives, "max-age", seconds))
        return seconds;
    int64_t date = __times.responseTime;
    findDate(__response, "date", date);
    if (!__response.getHeaderValues("expires").empty()) {
        // An Expires that is no date ("0", "-1") means already expired.
        int64_t expires = 0;
        if (!findDate(__response, "expires", expires))
            return 0;
        return std::max<int64_t>(0, expires - date);
    }
    // The heuristic: only the statuses stored here (200, 206) come this far,
    // and both may be given a heuristic lifetime.
    int64_t lastModified = 0;
    if (forbidsStale(directives) || !findDate(__response, "last-modified", lastModified) ||
        lastModified > date)
        return 0;
    return std::min<int64_t>(maxHeuristicSeconds, (date - lastModified) / 10);
}

bool CachePolicy::hasExplicitFreshness(const HttpMessage& __response) {
    std::vector<Directive> directives = readDirectives(__response);
    return hasDirective(directives, "s-maxage") || hasDirective(directives, "max-age") ||
           !__response.getHeaderValues("expires").empty();
}

int64_t CachePolicy::getCurrentAge(const HttpMessage& __response, const Times& __times,
                                   int64_t __now) {
    // RFC 9111 4.2.3. Of an Age that came as a list or on several lines
    // the first value counts, and of a value the digits it begins with
    // ("7200.0", "7200;x"); a value that begins with no digit is left out.
    int64_t ageValue = 0;
    const std::vector<std::string> ages =
        HttpMessage::splitTokens(__response.getHeaderValues("age"));
    if (!ages.empty()) {
        std::string text = trimmed(ages[0]);
        readSeconds(text.substr(0, text.find_first_not_of("0123456789")), ageValue);
    }
    int64_t date = __times.responseTime;
    findDate(__response, "date", date);
    int64_t apparentAge = std::max<int64_t>(0, __times.responseTime - date);
    int64_t responseDelay = std::max<int64_t>(0, __times.responseTime - __times.requestTime);
    int64_t correctedInitialAge = std::max(apparentAge, ageValue + responseDelay);
    int64_t residentTime = std::max<int64_t>(0, __now - __times.responseTime);
    return correctedInitialAge + residentTime;
}

bool CachePolicy::isFresh(const HttpMessage& __response, const Times& __times,
                          const RequestRules& __rules, int64_t __now) {
    if (!__rules.mayUseStored || __rules.mustRevalidate)
        return false;
    std::vector<Directive> directives = readDirectives(__response);
    if (saysNoCache(directives))
        return false;
    int64_t lifetime = getFreshnessLifetime(__response, __times);
    int64_t age = getCurrentAge(__response, __times, __now);
    if (__rules.maxAge >= 0 && age > __rules.maxAge)
        return false;
    if (__rules.minFresh >= 0 && lifetime - age < __rules.minFresh)
        return false;
    if (age < lifetime)
        return true;
    // Stale: served only to a request that takes it that stale, and never
    // when the answer forbids it.
    return __rules.maxStale >= 0 && !forbidsStale(directives) &&
           (__rules.maxStale == anyStaleness || age - lifetime <= __rules.maxStale);
}

bool CachePolicy::addConditions(HttpMessage& __request, const HttpMessage& __stored) {
    std::string tag = getEntityTag(__stored);
    std::string lastModified = getLastModified(__stored);
    if (tag.empty() && lastModified.empty())
        return false;
    // The client's own conditions are about its copy, not the stored one.
    __request.removeHeaders("if-none-match");
    __request.removeHeaders("if-modified-since");
    if (!tag.empty())
        __request.setHeader("If-None-Match", tag);
    else
        __request.setHeader("If-Modified-Since", lastModified);
    return true;
}

void CachePolicy::mergeNotModified(HttpMessage& __stored, const HttpMessage& __notModified) {
    // The fields that describe the stored body's framing and coding stay; a
    // 304 has no body of its own to describe.
    static const char* const keptFields[] = {"content-length", "content-range", "content-encoding"};
    std::vector<std::string> names;
    std::vector<std::string> lines;
    std::string headers = __notModified.getHeaders();
    for (size_t begin = 0; begin < headers.size();) {
        size_t end = std::min(headers.find("\r\n", begin), headers.size());
        std::string line = headers.substr(begin, end - begin);
        begin = end + 2;
        std::string name = line.substr(0, line.find(':'));
        bool kept = isHopByHop(__notModified, name);
        for (const char* field : keptFields)
            kept = kept || HttpMessage::isSameName(name, field);
        if (kept)
            continue;
        if (std::none_of(names.begin(), names.end(), [&](const std::string& __name) {
                return HttpMessage::isSameName(__name, name);
            }))
            names.push_back(name);
        lines.push_back(line);
    }
    for (const std::string& name : names)
        __stored.removeHeaders(name);
    for (const std::string& line : lines)
        __stored.parseHeader(line);
    // The Age of the stored answer was counted from its old times; the
    // caller takes the revalidation's times, which the 304's Age (or none)
    // goes with.
    if (__notModified.getHeaderValues("age").empty())
        __stored.removeHeaders("age");
    removeUnstoredFields(__stored);
}

bool CachePolicy::isNotModified(const HttpMessage& __request, const HttpMessage& __stored) {
    const std::vector<std::string> tags =
        HttpMessage::splitTokens(__request.getHeaderValues("if-none-match"));
    if (!tags.empty()) {
        const std::string stored = getEntityTag(__stored);
        for (const std::string& tag : tags) {
            std::string candidate = trimmed(tag);
            if (candidate == "*" ||
                (!stored.empty() && getOpaqueTag(candidate) == getOpaqueTag(stored)))
                return true;
        }
        return false;
    }
    int64_t since = 0, modified = 0;
    return findDate(__request, "if-modified-since", since) &&
           findDate(__stored, "last-modified", modified) && modified <= since;
}

bool CachePolicy::isUnsafeMethod(const std::string& __method) {
    return __method != "GET" && __method != "HEAD" && __method != "OPTIONS" && __method != "TRACE";
}

bool CachePolicy::isSameObject(const HttpMessage& __stored, const HttpMessage& __notModified) {
    std::string newTag = getEntityTag(__notModified);
    if (!newTag.empty()) {
        std::string storedTag = getEntityTag(__stored);
        bool weak = newTag.compare(0, 2, "W/") == 0;
        // A strong tag must be the stored one exactly, a weak one only
        // names the same opaque tag.
        return weak ? !storedTag.empty() && getOpaqueTag(newTag) == getOpaqueTag(storedTag)
                    : newTag == storedTag;
    }
    if (!__notModified.getHeaderValues("etag").empty())
        return false;
    int64_t newTime = 0;
    int64_t storedTime = 0;
    if (findDate(__notModified, "last-modified", newTime))
        return findDate(__stored, "last-modified", storedTime) && newTime == storedTime;
    return true;
}

void CachePolicy::removeUnstoredFields(HttpMessage& __response) {
    std::vector<std::string> names =
        HttpMessage::splitTokens(__response.getHeaderValues("connection"));
    names.insert(names.end(), std::begin(hopByHopFields), std::end(hopByHopFields));
    // The fields a qualified no-cache names may not be served unasked.
    for (const Directive& directive : readDirectives(__response))
        if (directive.name == "no-cache") {
            std::vector<std::string> named = HttpMessage::splitTokens({directive.value});
            names.insert(names.end(), named.begin(), named.end());
        }
    for (const std::string& name : names)
        if (!name.empty())
            __response.removeHeaders(name);
}
