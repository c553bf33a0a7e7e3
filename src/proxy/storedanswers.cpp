// The download cache's part in a client connection's exchanges: the
// HttpConnection steps that answer from the store (CacheStore), follow a
// fetch another client started, revalidate, fetch the rest of a partial
// object, and keep what the origin sends. They run on the connection's own
// thread, as every step of its exchanges does.
//
// A GET that the cache may answer is looked up before it goes anywhere:
//   - an object being fetched is followed as its bytes arrive (joined);
//   - a fresh object whose bytes are all stored is sent from its file
//     (hit); a stale one with a validator is revalidated, and "304" sends
//     it (revalidated);
//   - a partial object, fresh or not, has its missing bytes asked for under
//     its validator (If-Range), after the bytes stored just before them were
//     found equal to the origin's: the client gets what is stored, then the
//     origin's rest, which is kept;
//   - anything else goes to the origin, and a storable answer is kept as it
//     is relayed.
// A client that follows an object nobody fetches any more (its fetch's
// client left) fetches the rest itself. Bytes come to the client in body
// order only, and never from two objects: a rest that is not of the stored
// object ends the download cut.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

#include "base/cppthread.h"
#include "cache/cachepolicy.h"
#include "cache/cachestore.h"
#include "cache/fetchleads.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "log/console.h"
#include "net/httpsocket.h"
#include "proxy/errorpage.h"
#include "proxy/httpconnection.h"

namespace {

// The stored bytes just before a rest that are asked for again and compared
// with the origin's, so that a rest of another body under the same
// validator is found before a byte of it is sent.
constexpr uint64_t overlapBytes = 64 * 1024;
// The most sent from the file at once.
constexpr uint64_t filePiece = 4 * 1024 * 1024;
// How long a follower waits for a notice of new bytes before it looks again.
constexpr int followPollMs = 200;

// Keeps a body in a stored object from __position on, as it is relayed;
// lets the object's writer claim go when done. A write that fails stops
// the keeping (the store said why, once); the relay goes on.
class ObjectKeeper : public BodyCopy {
public:
    ObjectKeeper(std::shared_ptr<CacheObject> __object, uint64_t __position)
        : object(std::move(__object)), position(__position) {}
    ~ObjectKeeper() override { object->releaseWriter(); }
    ObjectKeeper(const ObjectKeeper&) = delete;
    ObjectKeeper& operator=(const ObjectKeeper&) = delete;

    void keep(const char* __data, size_t __size) override {
        if (keeping && !object->write(position, __data, __size))
            keeping = false;
        position += __size;
    }

private:
    const std::shared_ptr<CacheObject> object;
    uint64_t position;
    bool keeping = true;
};

// Splits a stored head into its status line and its fields.
void parseStoredHead(const std::string& __text, std::string& __statusLine, HttpMessage& __fields) {
    size_t end = __text.find("\r\n");
    __statusLine = __text.substr(0, end);
    while (end != std::string::npos) {
        size_t begin = end + 2;
        end = __text.find("\r\n", begin);
        std::string line = __text.substr(begin, end == std::string::npos ? end : end - begin);
        if (!line.empty())
            __fields.parseHeader(line);
    }
}

// The status code of a status line ("HTTP/1.1 200 OK": "200").
std::string getStatusCode(const std::string& __statusLine) {
    size_t begin = __statusLine.find(' ');
    return begin == std::string::npos ? "" : __statusLine.substr(begin + 1, 3);
}

// The validator a rest is asked under: the strong ETag, else Last-Modified.
std::string getValidator(const HttpMessage& __fields) {
    std::string tag = CachePolicy::getStrongEtag(__fields);
    return tag.empty() ? __fields.getHeader("last-modified") : tag;
}

// The one range of a "bytes=" Range value (first-last, first-, -suffix)
// within a body of __length bytes. False when the value is not one range,
// or the range is not satisfiable.
bool resolveRange(const std::string& __value, uint64_t __length, uint64_t& __first,
                  uint64_t& __last) {
    if (__value.size() < 6 || strncasecmp(__value.c_str(), "bytes=", 6) != 0)
        return false;
    std::string bounds = __value.substr(6);
    bounds.erase(0, bounds.find_first_not_of(" \t"));
    bounds.erase(bounds.find_last_not_of(" \t") + 1);
    size_t dash = bounds.find('-');
    if (dash == std::string::npos || bounds.find(',') != std::string::npos || __length == 0)
        return false;
    std::string from = bounds.substr(0, dash), to = bounds.substr(dash + 1);
    uint64_t a = 0, b = 0;
    if (from.empty()) {
        if (!HttpMessage::parseDecimal(to, b) || b == 0)
            return false;
        __first = b >= __length ? 0 : __length - b;
        __last = __length - 1;
        return true;
    }
    if (!HttpMessage::parseDecimal(from, a) || a >= __length)
        return false;
    if (to.empty())
        b = __length - 1;
    else if (!HttpMessage::parseDecimal(to, b) || b < a)
        return false;
    __first = a;
    __last = std::min(b, __length - 1);
    return true;
}

// The head an answer is stored with: its status line (a "206" stored as
// the "200" of the whole body) and its fields without those not stored; the
// Age it came with stays, for the age of what is served later.
std::string makeStoredHead(const HttpResponse& __response, uint64_t __length) {
    HttpMessage fields = __response.getMessage();
    std::string age = fields.getHeader("age");
    CachePolicy::removeUnstoredFields(fields);
    if (__response.getStatus() == "206")
        fields.removeHeaders("content-range");
    fields.setHeader("Content-Length", std::to_string(__length));
    if (!age.empty())
        fields.setHeader("Age", age);
    std::string statusLine =
        __response.getStatus() == "206"
            ? std::string("HTTP/1.1 200 OK")
            : "HTTP/1.1 " + __response.getStatus() + " " + __response.getReason();
    return statusLine + "\r\n" + fields.getHeaders();
}

CacheStore::Served getServed(AccessRecord::CacheUse __use) {
    switch (__use) {
    case AccessRecord::CacheUse::hit:
        return CacheStore::Served::hit;
    case AccessRecord::CacheUse::joined:
        return CacheStore::Served::joined;
    case AccessRecord::CacheUse::revalidated:
        return CacheStore::Served::revalidated;
    case AccessRecord::CacheUse::none:
    case AccessRecord::CacheUse::miss:
        break;
    }
    return CacheStore::Served::miss;
}

} // namespace

AccessRecord::Outcome HttpConnection::planCache(bool& __handled, bool& __another) {
    CacheStore* store = CacheStore::instance.load();
    if (!store)
        return Outcome::ok;
    if (request->getCommand() == "PURGE") {
        __handled = true;
        return purge(*store, __another);
    }
    cache.baseKey = cache.key = CachePolicy::makeKey(isIntercepted(), request->getWrittenHost(),
                                                     request->getPort(), request->getPath());
    // A request that changes its target makes what is stored of it stale
    // once it succeeds (relayWithCache).
    if (CachePolicy::isUnsafeMethod(request->getCommand())) {
        cache.store = store;
        cache.invalidating = true;
        return Outcome::ok;
    }
    if (request->getCommand() != "GET" || request->hasBody())
        return Outcome::ok;
    HttpMessage& message = request->getMessage();
    // A request with preconditions or an If-Range of its own is the
    // client's to judge: it goes to the origin as it is, and its answer is
    // not kept. One that asks whether its copy is still good
    // (If-None-Match, If-Modified-Since) is answered from a fresh stored
    // answer, and else goes to the origin as it is.
    for (const char* condition : {"if-match", "if-unmodified-since", "if-range"})
        if (!message.getHeaderValues(condition).empty())
            return Outcome::ok;
    cache.clientConditional = !message.getHeaderValues("if-none-match").empty() ||
                              !message.getHeaderValues("if-modified-since").empty();
    std::vector<std::string> ranges = message.getHeaderValues("range");
    uint64_t first = 0, last = 0;
    if (ranges.size() > 1 ||
        (ranges.size() == 1 && !resolveRange(ranges[0], UINT64_MAX, first, last)))
        return Outcome::ok;
    const CachePolicy::RequestRules rules = CachePolicy::judgeRequest(message);
    cache.store = store;
    cache.mayStore = rules.mayStore;
    cache.range = ranges.empty() ? "" : ranges[0];
    cache.askedAt = time(nullptr);
    if (!rules.mayUseStored)
        return Outcome::ok;

    auto lookUp = [&] {
        cache.key = cache.baseKey;
        std::shared_ptr<CacheObject> found = store->find(cache.key);
        if (found && found->isVaryMarker()) {
            cache.key = CachePolicy::makeVariantKey(cache.key, message);
            found = store->find(cache.key);
        }
        return found && !found->isVaryMarker() ? found : nullptr;
    };
    std::shared_ptr<CacheObject> object = lookUp();
    if (!object && rules.onlyIfCached)
        return refuseUncached();
    if (!object && cache.mayStore && !cache.clientConditional) {
        if (FetchLeads::lead(cache.baseKey)) {
            // A leader that made the object and let the lead go between the
            // look-up above and this lead has left it to be followed.
            object = lookUp();
            if (!object) {
                cache.led = cache.baseKey;
                return Outcome::ok;
            }
            FetchLeads::end(cache.baseKey);
        } else {
            // Another client's request for it is on its way: its answer is
            // awaited, then followed, or asked for anew when it is not
            // stored.
            FetchLeads::waitEnd(cache.baseKey, originTimeoutMs.load());
            object = lookUp();
        }
    }
    if (!object || object->getLength() == 0)
        return Outcome::ok;
    cache.first = 0;
    cache.last = object->getLength() - 1;
    // A range beyond the object's end is the origin's to answer.
    if (cache.isRanged() &&
        !resolveRange(cache.range, object->getLength(), cache.first, cache.last))
        return Outcome::ok;
    CacheObject::Head head = object->getHead();
    std::string statusLine;
    HttpMessage stored;
    parseStoredHead(head.text, statusLine, stored);
    const CachePolicy::Times times{head.requestTime, head.responseTime};
    // Every reuse, a join too, is of an answer fresh for this request: a
    // request that wants the origin asked (no-cache) never reuses one.
    const bool fresh =
        !rules.mustRevalidate &&
        CachePolicy::isFresh(stored, times, rules, static_cast<int64_t>(time(nullptr)));
    // A fetch is joined only while its answer is arriving: one whose bytes
    // are all there is a stored object like any other, however long its
    // writer takes to let it go.
    const bool arriving = object->isBeingWritten() && !object->hasFailed() && !object->isComplete();
    // A fetch under way is followed as its bytes arrive; a range whose
    // first byte is not there yet may be far from where the fetch writes:
    // it goes to the origin as it is, and is not kept.
    if (arriving && cache.isRanged() && object->getPresentFrom(cache.first) == 0) {
        cache.mayStore = false;
        return Outcome::ok;
    }
    if (arriving && fresh) {
        __handled = true;
        Outcome outcome = serveStored(object, AccessRecord::CacheUse::joined, false);
        __another = outcome == Outcome::ok && !request->wouldClose();
        return outcome;
    }
    const bool whole = object->getPresentFrom(cache.first) > cache.last - cache.first;
    const bool validated = !getValidator(stored).empty();
    if (fresh && whole && cache.clientConditional && !cache.isRanged() &&
        CachePolicy::isNotModified(message, stored)) {
        __handled = true;
        Outcome outcome = answerNotModified(object);
        __another = outcome == Outcome::ok && !request->wouldClose();
        return outcome;
    }
    if (fresh && whole) {
        __handled = true;
        Outcome outcome = serveStored(object, AccessRecord::CacheUse::hit, false);
        __another = outcome == Outcome::ok && !request->wouldClose();
        return outcome;
    }
    if (rules.onlyIfCached)
        return refuseUncached();
    if (cache.clientConditional)
        return Outcome::ok; // the origin answers the client's conditions
    if (!validated)
        return Outcome::ok; // fetched again whole; its answer replaces it
    if (whole) {
        CachePolicy::addConditions(message, stored);
        cache.checked = std::move(object);
        return Outcome::ok;
    }
    // Partial: the bytes missing from the first gap on are asked for, by
    // this connection alone.
    if (!object->claimWriter())
        return Outcome::ok;
    const uint64_t from = cache.first + object->getPresentFrom(cache.first);
    cache.resumeFrom = from;
    Outcome outcome = Outcome::ok;
    RestAnswer answer = askRest(object, from, cache.last, outcome);
    if (answer == RestAnswer::ready) {
        // A "206" under If-Range says the stored object still holds: its
        // head takes the answer's fields, and its age starts anew.
        HttpMessage merged;
        parseStoredHead(head.text, statusLine, merged);
        CachePolicy::mergeNotModified(merged, response->getMessage());
        merged.setHeader("Content-Length", std::to_string(object->getLength()));
        merged.removeHeaders("content-range");
        object->updateHead({statusLine + "\r\n" + merged.getHeaders(), cache.askedAt,
                            static_cast<int64_t>(time(nullptr))});
        __handled = true;
        outcome = serveStored(object, AccessRecord::CacheUse::miss, true);
        __another = outcome == Outcome::ok && !response->wouldClose() && !request->wouldClose();
        return outcome;
    }
    object->releaseWriter();
    // The client's own request again, for whatever comes next.
    message.removeHeaders("range");
    message.removeHeaders("if-range");
    if (!cache.range.empty())
        message.setHeader("Range", cache.range);
    if (answer == RestAnswer::changed) {
        // Another object at the origin now: the stored one goes, and the
        // request goes on as a miss, whose answer is stored afresh.
        store->remove(cache.key);
        return Outcome::ok;
    }
    if (answer == RestAnswer::failed && outcome == Outcome::ok) {
        // An answer of another status to the cache's own question: the
        // client's request goes to the origin as it stands, anew.
        dropOrigin();
        return Outcome::ok;
    }
    __handled = true;
    if (answer == RestAnswer::replaced) {
        outcome = relayWithCache();
        __another = outcome == Outcome::ok && !response->wouldClose() && !request->wouldClose();
    }
    return outcome;
}

AccessRecord::Outcome HttpConnection::relayWithCache() {
    const std::string& status = response->getStatus();
    HttpMessage& answer = response->getMessage();
    if (cache.invalidating) {
        if (!status.empty() && (status[0] == '2' || status[0] == '3'))
            invalidateTarget();
        return relayResponse();
    }
    if (cache.checked) {
        std::shared_ptr<CacheObject> object = std::move(cache.checked);
        CacheObject::Head head = object->getHead();
        std::string statusLine;
        HttpMessage stored;
        parseStoredHead(head.text, statusLine, stored);
        if (status == "304" && CachePolicy::isSameObject(stored, answer)) {
            CachePolicy::mergeNotModified(stored, answer);
            object->updateHead({statusLine + "\r\n" + stored.getHeaders(), cache.askedAt,
                                static_cast<int64_t>(time(nullptr))});
            return serveStored(object, AccessRecord::CacheUse::revalidated, false);
        }
        // A "304" for another object answers conditions the client never
        // asked: the request goes again without them. Any other answer is
        // what the origin has now: a new body below replaces the stored one.
        if (status == "304") {
            request->getMessage().removeHeaders("if-none-match");
            request->getMessage().removeHeaders("if-modified-since");
            bool answeredEarly = false;
            Outcome outcome = askOrigin(answeredEarly);
            if (outcome != Outcome::ok)
                return outcome;
            return relayWithCache();
        }
    }

    std::unique_ptr<ObjectKeeper> kept;
    std::shared_ptr<CacheObject> keptObject; // what kept keeps
    bool resumable = false;                  // with a strong validator: it may stay partial
    uint64_t first = 0, last = 0, complete = 0;
    const bool partial = status == "206" && cache.isRanged() &&
                         response->findContentRange(first, last, complete) &&
                         complete != UINT64_MAX && response->hasContentLength() &&
                         response->getContentLength() == last - first + 1;
    if (!partial)
        complete = response->getContentLength();
    if (cache.mayStore && (status == "200" || partial) && response->hasContentLength() &&
        !response->isChunked()) {
        const int code = status == "200" ? 200 : 206;
        CachePolicy::Storability storability =
            CachePolicy::judgeResponse(request->getMessage(), answer, code);
        if (storability.storable && (!partial || storability.strongValidator)) {
            std::string key = cache.baseKey;
            if (storability.variesOnEncoding) {
                cache.store->markVarying(key);
                key = CachePolicy::makeVariantKey(key, request->getMessage());
            }
            std::shared_ptr<CacheObject> object;
            // A range of an object partly stored joins it, when it is the
            // same object and nobody writes it.
            if (partial) {
                std::shared_ptr<CacheObject> held = cache.store->find(key);
                if (held && !held->isVaryMarker() && held->getLength() == complete) {
                    std::string statusLine;
                    HttpMessage stored;
                    parseStoredHead(held->getHead().text, statusLine, stored);
                    if (getValidator(stored) == getValidator(answer) && held->claimWriter())
                        object = std::move(held);
                }
            }
            if (!object) {
                object = cache.store->create(key,
                                             {makeStoredHead(*response, complete), cache.askedAt,
                                              static_cast<int64_t>(time(nullptr))},
                                             complete);
            }
            if (object) {
                keptObject = object;
                resumable = storability.strongValidator;
                kept = std::make_unique<ObjectKeeper>(std::move(object), partial ? first : 0);
            }
        }
    }
    // Those who waited for this answer find its object now, or go on.
    endLead();
    noteCacheUse(AccessRecord::CacheUse::miss);
    bool headSent = response->sendResponse(client());
    noteAnswer(headSent);
    Outcome outcome = headSent ? relayKept(kept.get()) : Outcome::clientGone;
    kept.reset();
    // Without a strong validator nothing can be asked for to complete it:
    // such an answer is kept whole or not at all.
    if (keptObject && !resumable && !keptObject->isComplete())
        cache.store->remove(keptObject->getKey());
    responseCut = outcome != Outcome::ok;
    cache.store->countServed(CacheStore::Served::miss, client()->getSentBytes() - bodyStart);
    return outcome;
}

AccessRecord::Outcome HttpConnection::serveStored(const std::shared_ptr<CacheObject>& __object,
                                                  AccessRecord::CacheUse __use, bool __restAsked) {
    CacheObject::Head head = __object->getHead();
    std::string statusLine;
    HttpMessage fields;
    parseStoredHead(head.text, statusLine, fields);
    const uint64_t length = __object->getLength();
    const int64_t age = CachePolicy::getCurrentAge(fields, {head.requestTime, head.responseTime},
                                                   static_cast<int64_t>(time(nullptr)));
    for (const char* unsent : {"content-length", "age", "connection"})
        fields.removeHeaders(unsent);
    if (cache.isRanged()) {
        statusLine = "HTTP/1.1 206 Partial Content";
        fields.setHeader("Content-Range", "bytes " + std::to_string(cache.first) + "-" +
                                              std::to_string(cache.last) + "/" +
                                              std::to_string(length));
    }
    fields.setHeader("Content-Length", std::to_string(cache.last - cache.first + 1));
    fields.setHeader("Age", std::to_string(std::max<int64_t>(age, 0)));
    if (request->wouldClose())
        fields.setHeader("Connection", "close");
    record.status = getStatusCode(statusLine);
    record.contentType = fields.getHeader("content-type");
    noteCacheUse(__use);
    bool sent = client()->send(statusLine + "\r\n" + fields.getHeaders());
    noteAnswer(sent);
    if (!sent) {
        if (__restAsked)
            __object->releaseWriter();
        return Outcome::clientGone;
    }
    setBodyKind(AccessRecord::BodyKind::plain, static_cast<int64_t>(cache.last - cache.first + 1));
    Outcome outcome = sendStoredBody(__object, cache.first, cache.last, __restAsked);
    responseCut = outcome != Outcome::ok;
    cache.store->countServed(getServed(__use), client()->getSentBytes() - bodyStart);
    return outcome;
}

AccessRecord::Outcome HttpConnection::sendStoredBody(const std::shared_ptr<CacheObject>& __object,
                                                     uint64_t __first, uint64_t __last,
                                                     bool __restAsked) {
    const int file = __object->getFile();
    uint64_t position = __first;
    uint32_t lastProgress = getTickCount();
    while (position <= __last) {
        Signal& arrival = __object->getArrival();
        const uint32_t seen = arrival.getCount();
        const uint64_t present = file < 0 ? 0 : __object->getPresentFrom(position);
        if (present > 0 && !(__restAsked && position >= cache.resumeFrom)) {
            uint64_t wanted = std::min(std::min(present, __last - position + 1), filePiece);
            if (__restAsked)
                wanted = std::min(wanted, cache.resumeFrom - position);
            const int size = static_cast<int>(wanted);
            if (client()->sendFile(file, position, size) != size) {
                if (__restAsked)
                    __object->releaseWriter();
                return Outcome::clientGone;
            }
            position += wanted;
            lastProgress = getTickCount();
            continue;
        }
        if (__restAsked) {
            // The origin's answer for the rest is ready on the origin
            // connection, and this connection writes the object.
            ObjectKeeper kept(__object, position);
            return relayKept(&kept);
        }
        // A writer that can store no more (a full disk) is not waited for.
        if (__object->isBeingWritten() && !__object->hasFailed()) {
            if (stopping.load())
                return Outcome::cut;
            if (getTickCount() - lastProgress >= static_cast<uint32_t>(originTimeoutMs.load())) {
                record.reason = "the fetch this download follows stopped";
                return Outcome::cut;
            }
            arrival.wait(seen, followPollMs);
            continue;
        }
        // Nobody fetches what is missing any more: this connection does,
        // and keeps it when it can write the object.
        const bool keep = !__object->hasFailed() && __object->claimWriter();
        if (!keep && __object->isBeingWritten() && !__object->hasFailed())
            continue;
        // The writer may have let go just after the last look, its bytes
        // all there.
        if (__object->getPresentFrom(position) > 0) {
            if (keep)
                __object->releaseWriter();
            continue;
        }
        return fetchRest(__object, position, __last, keep);
    }
    return Outcome::ok;
}

AccessRecord::Outcome HttpConnection::fetchRest(const std::shared_ptr<CacheObject>& __object,
                                                uint64_t __from, uint64_t __last, bool __keep) {
    Outcome outcome = Outcome::ok;
    RestAnswer answer = askRest(__object, __from, __last, outcome);
    if (answer != RestAnswer::ready) {
        if (__keep)
            __object->releaseWriter();
        if (answer == RestAnswer::changed || answer == RestAnswer::replaced) {
            cache.store->remove(__object->getKey());
            record.reason = "the origin's object changed while this download was served from "
                            "the store";
        } else if (record.reason.empty()) {
            record.reason = "the rest of the stored object could not be fetched";
        }
        // The client has part of the body: whatever failed leaves it cut.
        return Outcome::cut;
    }
    if (!__keep)
        return relayKept(nullptr);
    ObjectKeeper kept(__object, __from);
    return relayKept(&kept);
}

HttpConnection::RestAnswer HttpConnection::askRest(const std::shared_ptr<CacheObject>& __object,
                                                   uint64_t __from, uint64_t __last,
                                                   Outcome& __outcome) {
    std::string statusLine;
    HttpMessage stored;
    parseStoredHead(__object->getHead().text, statusLine, stored);
    const std::string validator = getValidator(stored);
    const uint64_t length = __object->getLength();
    if (validator.empty())
        return RestAnswer::changed;
    HttpMessage& message = request->getMessage();
    // Asks for __first to __end under the validator; ready when the answer
    // is a "206" of exactly those bytes of the same object.
    auto ask = [&](uint64_t __first, uint64_t __end) {
        message.removeHeaders("range");
        message.removeHeaders("if-range");
        message.setHeader("Range", "bytes=" + std::to_string(__first) + "-" +
                                       (__end + 1 == length ? "" : std::to_string(__end)));
        message.setHeader("If-Range", validator);
        bool answeredEarly = false;
        __outcome = askOrigin(answeredEarly);
        if (__outcome != Outcome::ok || answeredEarly)
            return RestAnswer::failed;
        uint64_t first = 0, last = 0, complete = 0;
        const std::string& status = response->getStatus();
        if (status == "200")
            return RestAnswer::replaced;
        if (status != "206")
            return RestAnswer::failed;
        if (!response->findContentRange(first, last, complete) || first != __first ||
            last != __end || complete != length || !response->hasContentLength() ||
            response->isChunked() || response->getContentLength() != last - first + 1 ||
            getValidator(response->getMessage()) != validator) {
            dropOrigin();
            return RestAnswer::changed;
        }
        return RestAnswer::ready;
    };

    // The stored bytes just before the rest, asked for again: the origin's
    // must be the same.
    const uint64_t overlap = std::min(overlapBytes, __from);
    if (overlap > 0 && __object->getPresentFrom(__from - overlap) >= overlap) {
        RestAnswer answer = ask(__from - overlap, __from - 1);
        if (answer != RestAnswer::ready) {
            if (answer == RestAnswer::replaced)
                dropOrigin(); // its whole body is not for this client
            return answer == RestAnswer::replaced ? RestAnswer::changed : answer;
        }
        std::string theirs(overlap, '\0'), ours(overlap, '\0');
        for (size_t got = 0; got < overlap;) {
            int count = origin()->receive(&theirs[got], static_cast<int>(overlap - got));
            if (count <= 0) {
                dropOrigin();
                __outcome = Outcome::originFailed;
                return RestAnswer::failed;
            }
            got += static_cast<size_t>(count);
        }
        ssize_t read =
            pread(__object->getFile(), &ours[0], overlap, static_cast<off_t>(__from - overlap));
        if (read != static_cast<ssize_t>(overlap) || theirs != ours)
            return RestAnswer::changed;
    }
    RestAnswer answer = ask(__from, __last);
    // The answer is of the stored object: the range workers that may fetch
    // the rest ask for their blocks without the condition, and each of their
    // answers must carry the same validator as this one.
    if (answer == RestAnswer::ready)
        message.removeHeaders("if-range");
    return answer;
}

AccessRecord::Outcome HttpConnection::purge(CacheStore& __store, bool& __another) {
    if (!isStatusClient(client()->getRemoteAddress(), client()->isAddressCarried())) {
        errorStatus = ErrorPage::forbidden;
        record.reason = "PURGE is only for the clients that StatusAllow names";
        return Outcome::refused;
    }
    const std::string key = CachePolicy::makeKey(isIntercepted(), request->getWrittenHost(),
                                                 request->getPort(), request->getPath());
    const bool dropped = __store.remove(key);
    if (dropped)
        printLine("cache: purged " + escapeText(key));
    // A body sent with the request is not read: the connection ends after
    // the answer.
    const bool keepAlive =
        request->getVersion() == "HTTP/1.1" && !request->wouldClose() && !request->hasBody();
    record.status = dropped ? "200" : "404";
    bool sent =
        client()->send("HTTP/1.1 " + record.status + (dropped ? " OK" : " Not Found") +
                       "\r\nContent-Length: 0\r\n" + (keepAlive ? "" : "Connection: close\r\n"));
    noteAnswer(sent);
    if (!sent)
        return Outcome::clientGone;
    __another = keepAlive;
    if (!keepAlive)
        lingerBeforeClose();
    return Outcome::ok;
}

AccessRecord::Outcome HttpConnection::relayKept(BodyCopy* __keeper) {
    keeper = __keeper;
    Outcome outcome = relayBody();
    keeper = nullptr;
    return outcome;
}

void HttpConnection::invalidateTarget() {
    cache.store->remove(cache.baseKey);
    // A Location or Content-Location of the same origin names what the
    // request changed too: absolute ("http://host:port/path") or a path.
    const std::string origin =
        CachePolicy::makeKey(isIntercepted(), request->getWrittenHost(), request->getPort(), "");
    for (const char* name : {"location", "content-location"}) {
        std::string target = response->getMessage().getHeader(name);
        if (target.empty())
            continue;
        std::string key;
        if (target[0] == '/')
            key = origin.substr(0, origin.size() - 1) + target;
        else if (target.compare(0, origin.size() - 1, origin.substr(0, origin.size() - 1)) == 0)
            key = target;
        if (!key.empty())
            cache.store->remove(key);
    }
}

AccessRecord::Outcome
HttpConnection::answerNotModified(const std::shared_ptr<CacheObject>& __object) {
    CacheObject::Head head = __object->getHead();
    std::string statusLine;
    HttpMessage fields;
    parseStoredHead(head.text, statusLine, fields);
    const int64_t age = CachePolicy::getCurrentAge(fields, {head.requestTime, head.responseTime},
                                                   static_cast<int64_t>(time(nullptr)));
    // The fields that say what the client's copy is and how fresh; none of
    // the body's framing.
    for (const char* body : {"content-length", "content-range", "content-type", "content-encoding",
                             "age", "connection"})
        fields.removeHeaders(body);
    fields.setHeader("Age", std::to_string(std::max<int64_t>(age, 0)));
    if (request->wouldClose())
        fields.setHeader("Connection", "close");
    record.status = "304";
    noteCacheUse(AccessRecord::CacheUse::hit);
    bool sent = client()->send("HTTP/1.1 304 Not Modified\r\n" + fields.getHeaders());
    noteAnswer(sent);
    if (sent)
        cache.store->countServed(CacheStore::Served::hit, 0);
    return sent ? Outcome::ok : Outcome::clientGone;
}

AccessRecord::Outcome HttpConnection::refuseUncached() {
    // What a cache answers when it has nothing it may send.
    errorStatus = ErrorPage::gatewayTimeout;
    record.reason = "the request asked for a stored answer only (only-if-cached), and none is "
                    "fresh";
    return Outcome::refused;
}

void HttpConnection::noteCacheUse(AccessRecord::CacheUse __use) {
    record.cacheUse = __use;
    live.cacheUse.store(static_cast<int>(__use));
}

void HttpConnection::endLead() {
    if (cache.led.empty())
        return;
    FetchLeads::end(cache.led);
    cache.led.clear();
}

void HttpConnection::dropOrigin() {
    MutexGuard guard(criticalMutex);
    delete remoteSocket;
    remoteSocket = nullptr;
}
