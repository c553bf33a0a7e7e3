// CachePolicy: what a shared cache may store and when it may serve what it
// stored, after RFC 9111, for the answers the proxy stores (GET answers with
// a length, whole or assembled from ranges). Pure: no socket, no file, no
// clock of its own: every time is passed in, as whole seconds since the
// epoch, so that tests drive it with tables. Any thread.
//
// An answer is stored when a shared cache may store it: no "no-store" on
// either side, no "private", no "Set-Cookie", a "Vary" that is absent or
// names "Accept-Encoding" alone (which then becomes part of the key), and a
// request with "Authorization" only when the answer says "public",
// "s-maxage" or "must-revalidate". One with a strong validator (an ETag that
// is not weak, or a Last-Modified) may be kept partial and is revalidated
// once stale; one without is kept only whole and only with explicit
// freshness ("s-maxage", "max-age", "Expires"), and is fetched again once
// stale.
#ifndef SHOAL_CACHEPOLICY_H
#define SHOAL_CACHEPOLICY_H

#include <cstdint>
#include <string>

class HttpMessage;

class CachePolicy {
public:
    // The most a heuristic lifetime (a tenth of the time since
    // Last-Modified) may be.
    static constexpr int64_t maxHeuristicSeconds = 24 * 60 * 60;
    // RequestRules::maxStale of a "max-stale" without a value: any
    // staleness.
    static constexpr int64_t anyStaleness = INT64_MAX;

    // The key of a request's answer: scheme, host, port and target,
    // "http://host:port/path?query" ("https://..." inside an intercepted
    // tunnel). __host as the request wrote it, lowered (a bare IPv6
    // address gets its brackets); an empty __target is "/".
    static std::string makeKey(bool __https, const std::string& __host, int __port,
                               const std::string& __target);
    // The key of one variant of an answer that varies on Accept-Encoding:
    // __key with the request's Accept-Encoding, its codings lowered and
    // sorted, so that "gzip, br" and "br,gzip" share one: __key, a line end,
    // and "accept-encoding:" with the codings.
    static std::string makeVariantKey(const std::string& __key, const HttpMessage& __request);

    // What a request lets the cache do.
    struct RequestRules {
        bool mayUseStored = true; // no "no-store"
        bool mayStore = true;     // no "no-store"
        // "no-cache", "max-age=0" (or a max-age that is no number), or
        // "Pragma: no-cache" without Cache-Control: the stored answer only
        // after the origin confirms it.
        bool mustRevalidate = false;
        bool hasAuthorization = false;
        // "max-age", "min-fresh", "max-stale" as given; -1 when absent,
        // anyStaleness for a bare "max-stale". A min-fresh or max-stale that
        // is no number is taken as absent; delta-seconds above 2^31 are 2^31.
        int64_t maxAge = -1;
        int64_t minFresh = -1;
        int64_t maxStale = -1;
        bool onlyIfCached = false;
    };
    // The rules of a GET request's head (its Cache-Control and Pragma).
    static RequestRules judgeRequest(const HttpMessage& __request);

    // Whether and how an answer may be stored.
    struct Storability {
        bool storable = false;
        // Why not, in words, when it is not ("the answer says no-store").
        std::string reason;
        // The answer varies on Accept-Encoding alone: stored under
        // makeVariantKey().
        bool variesOnEncoding = false;
        // It has a strong validator: it may be kept partial, and is
        // revalidated once stale.
        bool strongValidator = false;
    };
    // Judges the answer __response (its status code __status) to the GET
    // request __request. Only 200, and 206 to a request's own range, are
    // stored; the caller checks the length and the size bounds.
    // strongValidator is told whether or not it is storable,
    // variesOnEncoding only when it is.
    static Storability judgeResponse(const HttpMessage& __request, const HttpMessage& __response,
                                     int __status);

    // The ETag when it is strong ("" for none, a weak one, a malformed one,
    // or several that disagree).
    static std::string getStrongEtag(const HttpMessage& __response);

    // The times an answer is judged by, as the cache took them.
    struct Times {
        int64_t requestTime = 0;  // when the request that brought it went out
        int64_t responseTime = 0; // when its head came
    };
    // Its freshness lifetime in seconds: "s-maxage", else "max-age", else
    // "Expires" minus "Date", else a tenth of "Date" (or the response time)
    // minus "Last-Modified", at most maxHeuristicSeconds; 0 when none
    // applies (or "no-cache", or "must-revalidate" with nothing else). A
    // max-age or s-maxage that is no number, and an Expires that is no
    // date, give 0: the answer is stale at once.
    static int64_t getFreshnessLifetime(const HttpMessage& __response, const Times& __times);
    // True when the lifetime came from explicit freshness ("s-maxage",
    // "max-age", "Expires"), not from the heuristic.
    static bool hasExplicitFreshness(const HttpMessage& __response);
    // Its current age at __now, in seconds (apparent age from "Date", the
    // "Age" it carried, and the time it has been stored).
    static int64_t getCurrentAge(const HttpMessage& __response, const Times& __times,
                                 int64_t __now);
    // True when the stored answer may be served at __now to a request with
    // __rules without asking the origin: the request lets it use the store
    // without revalidating, the answer says no unqualified "no-cache", its
    // age is within the request's max-age and leaves min-fresh, and it is
    // fresh, or stale by no more than the request's max-stale when the
    // answer says none of "must-revalidate", "proxy-revalidate", "s-maxage".
    static bool isFresh(const HttpMessage& __response, const Times& __times,
                        const RequestRules& __rules, int64_t __now);

    // Adds the conditions of a revalidation of the stored answer to the
    // request __request: "If-None-Match" with its ETag (weak or strong),
    // else "If-Modified-Since" with its Last-Modified, in place of the
    // client's own of those two. False, __request untouched, when the stored
    // answer has no validator.
    static bool addConditions(HttpMessage& __request, const HttpMessage& __stored);
    // True when the client's own conditions (__request's If-None-Match, or
    // without it If-Modified-Since) hold the stored answer __stored
    // unchanged: the cache answers "304" for it. If-None-Match compares
    // weakly ("*" matches any); If-Modified-Since holds when the stored
    // Last-Modified is no later than it. False when neither is there or can
    // be read.
    static bool isNotModified(const HttpMessage& __request, const HttpMessage& __stored);
    // True when a request of __method changes what its target holds: any
    // method but GET, HEAD, OPTIONS and TRACE. Its success invalidates the
    // stored answers of its target (and of its Location and
    // Content-Location on the same origin).
    static bool isUnsafeMethod(const std::string& __method);

    // Updates the stored head with the fields of a "304" answer to a
    // revalidation, as RFC 9111 3.2 says: every field of the 304 replaces
    // the stored ones of its name, except "Content-Length", "Content-Range",
    // "Content-Encoding" and the hop-by-hop fields. The stored "Age" goes
    // when the 304 has none: the caller stores the revalidation's Times.
    static void mergeNotModified(HttpMessage& __stored, const HttpMessage& __notModified);
    // True when a "304" answers for the stored answer: a strong ETag on it
    // is the stored one's exactly, a weak one names the stored one's opaque
    // tag, a malformed one never matches; without an ETag, its
    // Last-Modified, when it has one, is the stored one's.
    static bool isSameObject(const HttpMessage& __stored, const HttpMessage& __notModified);

    // The fields not stored with an answer: hop-by-hop ones ("Connection"
    // and those it names, "Keep-Alive", "Transfer-Encoding",
    // "Proxy-Connection", "Proxy-Authenticate", "TE", "Trailer",
    // "Upgrade"), and those a "no-cache" with field names names. "Age"
    // stays: it is the age the answer came with, which getCurrentAge()
    // counts; the cache replaces it (setHeader) as it serves.
    static void removeUnstoredFields(HttpMessage& __response);

    // Reads an HTTP-date in any of its three forms, IMF-fixdate ("Sun, 06
    // Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
    // and asctime ("Sun Nov  6 08:49:37 1994"), blanks around it allowed,
    // as seconds since the epoch. False for anything else, or a day the
    // month does not have.
    static bool parseHttpDate(const std::string& __text, int64_t& __seconds);
};

#endif
