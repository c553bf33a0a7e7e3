// HttpConnection: one client connection of the proxy. Its loop runs on its own
// thread, started by the listener: it reads the client's requests one after
// another, opens or reuses a connection to the origin each names, forwards
// the request, relays the response head and body back, and goes on while
// neither side asks to close. A CONNECT request becomes a tunnel instead.
//
// A large media GET of a body that carries a validator is accelerated, as
// AccelerationRule decides: range workers fetch the body in blocks over
// parallel connections, the first of them over the origin connection on
// which the head arrived, while the connection thread sends the blocks to
// the client strictly in body order (AcceleratedTransfer, which has a lock
// of its own).
//
// A CONNECT to port 443 of a host the user names (InterceptHosts) may be
// intercepted: when the client's first bytes are a TLS ClientHello for that
// very host, and the origin proves over TLS to be that host, the proxy
// completes the client's handshake itself with a leaf of the user's CA
// (Interception), and the connection becomes the request loop it always
// is, decrypted: every request goes to https://host:443 over verified
// origin connections, relayed, de-framed and accelerated as over HTTP.
// Anything else, an origin whose certificate does not verify above all,
// is tunnelled as it stands, so that the client's own TLS decides.
#ifndef SHOAL_HTTPCONNECTION_H
#define SHOAL_HTTPCONNECTION_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cppthread.h"
#include "http/bodyrelay.h"
#include "log/accesslog.h"
#include "net/tlsstream.h"
#include "proxy/clientslots.h"
#include "proxy/httpserver.h"
#include "status/activity.h"

class CacheObject;
class CacheStore;
class HttpSocket;
class HttpRequest;
class Interception;
class HttpResponse;
class Wakeup;

class HttpConnection : public CppThread {
public:
    // How long an origin may stay silent while a response is awaited, and how
    // long a client may stay idle between requests. Tests shorten them.
    static std::atomic<int> originTimeoutMs;
    static std::atomic<int> clientIdleMs;
    // A request head must be whole within this long of its first byte; a
    // client that sends it slower is closed. Tests shorten it.
    static std::atomic<int> headDeadlineMs;
    // A request body has headDeadlineMs too, moved on by each byte that
    // arrives at this pace: a client must send it at least this fast on
    // average, or it is answered 408 and closed.
    static constexpr uint32_t minBodyBytesPerSecond = 4096;
    // A tunnel in which no byte has moved either way for this long is
    // closed (TunnelIdleSeconds). Tests shorten it.
    static constexpr int defaultTunnelIdleSeconds = 600;
    static std::atomic<int> tunnelIdleMs;
    // A client given a response cut short is reset once it has taken what
    // was sent to it, or once it has taken nothing for this long.
    static constexpr int cutDrainStallMs = 2000;
    // More interim ("1xx") answers than this to one request end the exchange.
    static constexpr int maxInterimAnswers = 100;
    // The hosts whose TLS is looked inside, and how (InterceptHosts); null
    // when none are. Set at start-up before the listener starts, and by
    // tests; not owned.
    static std::atomic<Interception*> interception;
    // Who may read the proxy's own pages besides /healthz (OwnPages), and
    // PURGE: the clients on its own machine (loopback) always, and those of
    // the networks StatusAllow names (none by default). A client a
    // balancer's header names (__carried) is never taken for this machine,
    // whatever address it names: the header speaks of the balancer's
    // machine, or of whatever a client before it wrote. Set at start-up
    // before the listener starts, and by tests; any thread.
    static void setStatusClients(std::vector<HttpServer::ClientNetwork> __networks)
        EXCLUDES(statusLock);
    static bool isStatusClient(const sockaddr_in& __client, bool __carried) EXCLUDES(statusLock);
    // An exchange that fails before a byte of its answer went to the client
    // is answered with a status and a page that says why (ErrorPage); off
    // (ErrorAnswers = off), the connection is closed without an answer
    // instead. Set at start-up, and by tests.
    static std::atomic<bool> errorAnswers;
    // After an answer of the proxy's own (an error answer, one of its pages)
    // that ends the connection, what the client still sends is read and
    // dropped for at most this long, so that the close does not reset the
    // connection under the answer before it is read.
    static constexpr int lingerMs = 1000;

    // Takes ownership of the accepted client socket. Starts nothing.
    // __ended, when given, is raised as the connection's last step, so that
    // the listener reaps it at once; it must outlive the thread.
    explicit HttpConnection(HttpSocket* __sock, Wakeup* __ended = nullptr);
    // Gives back the client's place (its slot) with the rest.
    ~HttpConnection() override;

    // Holds the place of the client's address until the connection is
    // deleted. Before startThread().
    void holdSlot(ClientSlots::Slot __slot) { slot = std::move(__slot); }
    // Whether the client a PROXY header named is served: true when it is,
    // with its place claimed into the slot given; false when it is not
    // (outside the allowed networks, or its address holds its share).
    // Called on the connection's thread.
    using Admission = std::function<bool(const sockaddr_in& __client, ClientSlots::Slot& __slot)>;
    // Makes the connection's first step the reading of a PROXY protocol
    // header (its peer is a load balancer that ProxyProtocolFrom names),
    // within headDeadlineMs: the client it names becomes the client's
    // address of the socket, and __admission decides whether it is served.
    // A connection without a valid header, with a client that is no IPv4
    // address, or one not admitted, is closed before its first request, with
    // a "refused" line in the access log. A LOCAL (UNKNOWN) header keeps the
    // balancer's address. Before startThread().
    void expectProxyHeader(Admission __admission) { admission = std::move(__admission); }

    // The request/response loop; ends by closing both sockets, setting closed
    // and raising the wake-up it was given. The client connection ends in
    // order, or with a reset when the last response reached it cut short.
    void process() override;
    // Shuts both sockets down, so that the loop's next socket call fails and
    // it ends by itself: the proxy stops, and an exchange cut by it ends as
    // drainCut. Safe to call from another thread (the listener).
    void close() EXCLUDES(criticalMutex);
    // True once process() has done its last step. Any thread.
    bool isClosed() const { return closed.load(); }
    // True while the connection waits for a client's next request, with no
    // exchange under way (and before the first). Any thread. While the
    // proxy drains (Activity::isDraining), the connection raises its
    // wake-up each time it becomes idle, so that the listener sees when
    // every exchange has ended.
    bool isIdle() const { return idle.load(); }

    // Copies bytes both ways between client and origin. A side that ends its
    // sending has that end passed on to the other, and the other direction
    // goes on until it ends too; a reset or failure of either side ends both.
    // A tunnel idle for tunnelIdleMs (no byte either way) ends as well: the
    // caller then closes both sides in order. ok when both sides ended their
    // sending; clientGone when the client's side failed or reset, or when the
    // tunnel was left idle, cut when the origin's side failed or reset.
    AccessRecord::Outcome doCONNECT();

private:
    using Outcome = AccessRecord::Outcome;

    // Each step of an exchange returns what it came to: ok when it is done
    // and the exchange goes on, else the outcome the exchange ends with.

    // Reads the PROXY header of a balancer's connection and admits the
    // client it names (expectProxyHeader). False when the connection is to
    // be closed without an exchange.
    bool takeProxyHeader();
    // Takes the bytes the client has sent that have arrived, up to
    // HttpSocket::maxLineLength, without waiting: a connection refused
    // before its bytes were read then ends in order, not with a reset.
    void takeArrivedBytes();
    // Waits while the client is idle between requests. True once the first
    // byte of the next head has arrived; false when the client closed, failed
    // or stayed idle for clientIdleMs: there is no exchange then.
    bool waitForRequest();
    // One exchange: reads a request, forwards it, relays the response.
    // __another is set when the connection carries another request
    // afterwards.
    Outcome exchange(bool& __another);
    // Sends the request to its origin over the kept-alive connection when
    // that is idle and open and reaches the same origin, else over a new one
    // (connectOrigin), and reads the final response head (forwardRequest).
    // __answeredEarly as forwardRequest sets it.
    Outcome askOrigin(bool& __answeredEarly);
    // Answers an exchange that came to __outcome before a byte of its answer
    // went to the client with an ErrorPage of errorStatus (or the status
    // the outcome implies) and the record's reason, when errorAnswers is on
    // and the outcome is the origin's or a refusal. Sets __another when the
    // connection goes on after it: the request was read whole, in HTTP/1.1,
    // carried no body, asked for no close, and was no CONNECT. The origin
    // connection is dropped either way: what it would say next is not
    // known.
    void answerError(Outcome __outcome, bool& __another);
    // Reads and drops what the client still sends, until it closes or
    // lingerMs pass, before a close that follows an answer of the proxy's
    // own (an error answer, or one of its pages).
    void lingerBeforeClose();
    // The access log's record of an exchange, filled from how far it got.
    // Starts the record of an exchange whose head has begun to arrive.
    void beginRecord();
    // Shows the exchange among those under way on the status pages
    // (Activity): its method and target, once the request is read and goes
    // to an origin. finishRecord() takes it off again.
    void showLive();
    // Notes that the head of the answer (a tunnel's "200" line) was given to
    // the client, and whether it went out: the body's bytes count from here.
    void noteAnswer(bool __sent);
    // The body's relay begins: its kind and length (-1: not known).
    void setBodyKind(AccessRecord::BodyKind __kind, int64_t __length);
    // Fills the record of the exchange, with __outcome, hands it to the
    // status pages (Activity) and writes its line, when the access log is
    // on.
    void finishRecord(Outcome __outcome);
    // The reason in words of an outcome that no step named more exactly.
    static const char* describeOutcome(Outcome __outcome);
    // Reads the request head, which must be whole within headDeadlineMs of
    // its first byte. clientGone when the client stopped inside it; refused
    // for any other head not read (too large, too slow, malformed, a target
    // with bytes that are not visible ASCII), for a request that came
    // through this proxy before (HttpRequest::isLooping), and for a PROXY
    // protocol header where the first request belongs (its bytes that have
    // come are taken).
    Outcome readRequest();
    // True when the request is addressed to the proxy itself: a path with
    // no host at all, or a host that is this machine with the port the
    // client reached the proxy on.
    bool isForThisProxy() const;
    // Answers a request addressed to the proxy itself from its own pages
    // (OwnPages); sets __another when the connection goes on.
    Outcome answerItself(bool& __another);
    // Replaces remoteSocket by a new connection to the request's origin,
    // over TLS verified for the host once the connection is intercepted
    // (offering originSession). originFailed when it cannot be made, or its
    // TLS handshake fails or is not done within the time a response head
    // has (HttpResponse::headDeadlineMs); refused when it leads back to the
    // proxy itself, or to this machine or its link for a client that is not
    // on loopback (HttpSocket::connectOrigin).
    Outcome connectOrigin() EXCLUDES(criticalMutex);
    // Answers a CONNECT and runs the tunnel (doCONNECT) to its end, or
    // intercepts it (interceptTunnel) when its host is one to intercept.
    Outcome relayTunnel(bool& __another);
    // Looks inside the tunnel just answered, whose origin connection is
    // made: when the client's first bytes are a ClientHello naming the
    // CONNECT host and the origin's certificate verifies for it, completes
    // the client's handshake with a leaf for the host and sets __another,
    // so that the connection's next requests are read over TLS (and the
    // CONNECT itself writes no line: the exchanges inside have theirs). A
    // client whose refusal of that leaf is remembered (RefusalMemory), any
    // other first bytes, or an origin that does not verify or speak TLS
    // leave a plain tunnel: originUnverified, with the verify error as the
    // reason, when it was the origin's certificate. originFailed when the
    // origin's handshake took longer than a head may;
    // clientRefusedCertificate when the client ended its handshake with an
    // alert about the leaf (the refusal is then remembered and said on the
    // console), clientGone when it failed otherwise.
    Outcome interceptTunnel(Interception& __interception, bool& __another);
    // True once the connection is an intercepted tunnel: its requests come
    // over TLS and go to tunnelHost over TLS.
    bool isIntercepted() const { return interceptedBy != nullptr; }
    // Sends the request head and body to the origin and reads the final
    // response head. __reused tells that the origin connection carried an
    // earlier exchange: a head that cannot be sent on it goes once more on a
    // new connection. __answeredEarly is set when the origin gave its final
    // answer before the client sent its body: the connection must end after
    // that answer. originFailed when the origin cannot be reached, did not
    // take the request or gave no valid head; clientGone when the client
    // stopped sending its body or did not take an interim answer.
    Outcome forwardRequest(bool __reused, bool& __answeredEarly);
    // Sends the request head once more, on a new origin connection.
    Outcome resendHead();
    // Reads one response head from the origin.
    bool parseResponse();
    // Names why no response head could be read from the origin, in the
    // record's reason and errorStatus: a time limit (no byte within
    // originTimeoutMs, or a head begun and not whole within its deadline:
    // HttpResponse::getExpiredLimit), a close or reset before a byte of it
    // (__receivedBefore: the origin's count of bytes before the head), or
    // bytes that were no HTTP head.
    void noteNoResponse(uint64_t __receivedBefore);
    // A time limit in words: "30 s", or "300 ms" when not whole seconds.
    static std::string formatLimit(int __milliseconds);
    // Reads the final response head: interim 1xx heads are passed on to the
    // client, up to maxInterimAnswers of them with the __interim ones passed
    // on before; one more ends the exchange. When the origin ends a reused
    // connection (close or reset) before a byte of the answer, a request of
    // an idempotent method without a body is sent once more on a new
    // connection; any other request, and any request after a time limit, is
    // not.
    Outcome readResponse(bool __reused, int __interim);
    // Who spoke first after a head with "Expect: 100-continue": the origin
    // (and the client has not), the client, or neither within the client's
    // idle limit.
    enum class First { client, origin, neither };
    First waitFirst();
    // Sends the final response head and relays the body. Once the head is on
    // its way the client reads this response: anything short of ok leaves it
    // cut short (responseCut).
    Outcome relayResponse();
    // Relays the response body by the relay its head calls for.
    Outcome relayBody();
    // What a relay of the response body to the client came to, as the
    // exchange's outcome: ok when it was done, clientGone when the client
    // did not take a piece, else cut (the origin's side broke off).
    static Outcome getRelayOutcome(RelayOutcome __relayed);
    // The relays of the response body from the origin to the client, each
    // telling what it came to (BodyRelay: the origin is the side read from).
    // The plain relay: the declared length, or up to the origin's close.
    RelayOutcome transferData();
    // The chunked relay: passes the chunk data on without the framing.
    RelayOutcome transferTrunkedData();
    // The accelerated transfer (AcceleratedTransfer) of a body that
    // AccelerationRule::isSpeedable admitted; a body for whose first block
    // no memory could be had is relayed plainly.
    RelayOutcome transferDataSpeeded();
    // The download cache's part in an exchange (CacheStore), when one is
    // open; see storedanswers.cpp.
    //
    // Before the request goes anywhere: answers a PURGE; serves a GET from
    // the store (a hit), or from a fetch under way that another client
    // started (joined); or plans what the exchange asks the origin: the
    // conditions of a revalidation, the rest of a partial object (whose
    // overlap with what is stored is checked first), or nothing, and
    // whether the answer may be stored. __handled is set when the exchange
    // was answered here.
    Outcome planCache(bool& __handled, bool& __another);
    // Relays the response head just read as the plan says: a "304" to a
    // revalidation serves the stored body; the rest of a partial object is
    // sent behind what is stored; a storable answer is kept while it is
    // relayed; anything else is relayed as relayResponse() does.
    Outcome relayWithCache();
    // Serves the bytes __first to __last of __object to the client under a
    // head made from the stored one (200, or 206 for a client's range), and
    // records the exchange as __use (hit, joined, revalidated).
    // __restAsked: this connection writes the object, and the origin's
    // answer for its bytes from cache.resumeFrom on is ready to be relayed
    // behind the stored ones (askRest).
    Outcome serveStored(const std::shared_ptr<CacheObject>& __object, AccessRecord::CacheUse __use,
                        bool __restAsked);
    // Sends the bytes __first to __last of __object from its file, following
    // it while another connection writes it; what nobody is fetching any
    // more is fetched from the origin by this connection (fetchRest).
    // __restAsked as for serveStored.
    Outcome sendStoredBody(const std::shared_ptr<CacheObject>& __object, uint64_t __first,
                           uint64_t __last, bool __restAsked);
    // Asks the origin for the bytes __from to __last of __object, under its
    // validator (If-Range), and relays them behind what the client has,
    // keeping them when __keep (this connection is the object's writer).
    Outcome fetchRest(const std::shared_ptr<CacheObject>& __object, uint64_t __from,
                      uint64_t __last, bool __keep);
    // Asks the origin for the bytes __from to __last of __object under its
    // validator (If-Range) and reads the answer's head: ok once a "206" of
    // exactly those bytes of the same object is ready to be relayed, after
    // the up to overlapBytes stored before __from were found equal to the
    // origin's. replaced when the origin answered with its whole body (a
    // "200": the object changed), whose head was read; changed when the
    // origin has another object now or the overlap differs, and nothing of
    // its answer is left to relay; failed when no answer came (__outcome
    // says why) or one of another status, which may be relayed.
    enum class RestAnswer { ready, replaced, changed, failed };
    RestAnswer askRest(const std::shared_ptr<CacheObject>& __object, uint64_t __from,
                       uint64_t __last, Outcome& __outcome);
    // Answers a PURGE: drops the stored answer of its target, for a client
    // that may read the proxy's pages (StatusAllow).
    Outcome purge(CacheStore& __store, bool& __another);
    // Relays the response body, handing it to __keeper when not null.
    Outcome relayKept(BodyCopy* __keeper);
    // Closes the origin connection: what it would say next is not wanted.
    void dropOrigin() EXCLUDES(criticalMutex);
    // Ends the lead of the fetch the exchange leads, if it leads one.
    void endLead();
    // Drops what is stored of the target of a request that changed it (an
    // unsafe method that succeeded), and of its Location and
    // Content-Location on the same origin.
    void invalidateTarget();
    // Answers "304" for a fresh stored answer that the client's own
    // conditions find unchanged (HIT_OK/304).
    Outcome answerNotModified(const std::shared_ptr<CacheObject>& __object);
    // Refuses a request that asks for a stored answer only
    // ("only-if-cached") when there is none it may have: "504".
    Outcome refuseUncached();
    // What the cache made of the exchange, for its record and the pages.
    void noteCacheUse(AccessRecord::CacheUse __use);

    // A new connection to the request's origin is about to open: while that
    // origin has accelerated transfers under way, it counts against the
    // origin's connection budget until endAnnouncement, and the range
    // workers beyond their shares make room for it first
    // (OriginLimits::announceConnection).
    void announceConnection();
    void endAnnouncement();

    // This thread's view of its sockets: only this thread replaces them, so
    // it reads the pointers without the lock.
    HttpSocket* client() const NO_THREAD_SAFETY_ANALYSIS { return clientSocket; }
    HttpSocket* origin() const NO_THREAD_SAFETY_ANALYSIS { return remoteSocket; }

    // Owned. Replaced and deleted by this thread under criticalMutex, which
    // close() holds while it reads the pointers.
    HttpSocket* clientSocket GUARDED_BY(criticalMutex);
    HttpSocket* remoteSocket GUARDED_BY(criticalMutex) = nullptr;
    // This thread only: the origin that remoteSocket is connected to.
    std::string connectedHost;
    int connectedPort = 0;
    // This thread only: the download cache's plan for the exchange under
    // way, reset as each begins (planCache).
    struct CachePlan {
        CacheStore* store = nullptr; // null: the cache takes no part
        std::string key;             // the key the answer is stored under
        std::string baseKey;         // before a variant was chosen
        bool mayStore = false;       // the request lets its answer be stored
        // The one range the client asked for ("bytes=..."), "" when none;
        // put back in the request when the cache's own questions change it.
        std::string range;
        bool isRanged() const { return !range.empty(); }
        uint64_t first = 0; // the client's bytes, once the length is known
        uint64_t last = 0;
        // A stored object whose revalidation the request asks for.
        std::shared_ptr<CacheObject> checked;
        // A partial object whose bytes from resumeFrom on the request asks
        // for; this connection is its writer.
        std::shared_ptr<CacheObject> resumed;
        uint64_t resumeFrom = 0;
        int64_t askedAt = 0; // when the request went to the origin, s since the epoch
        // The key whose fetch this exchange leads (FetchLeads), "" when none.
        std::string led;
        // The request asks whether the client's copy is still good
        // (If-None-Match, If-Modified-Since).
        bool clientConditional = false;
        // The request changes its target (CachePolicy::isUnsafeMethod).
        bool invalidating = false;
    } cache;
    // This thread only: what the body relays hand the body to as they move
    // it (relayKept), null when nothing keeps it.
    BodyCopy* keeper = nullptr;
    HttpRequest* request; // owned; reused for every request
    // The origin key this thread announced a connection to, "" when none.
    // This thread only.
    std::string announcedOrigin;
    HttpResponse* response;          // owned; reused for every response
    std::atomic<bool> closed{false}; // written once, last, by this thread; read by the listener
    std::atomic<bool> idle{true};    // written by this thread; read by the listener
    Wakeup* const ended;             // raised by this thread once closed is set; may be null
    // The client's place among its address's, given back when the
    // connection is deleted: set by the listener before the thread starts,
    // or by this thread once a PROXY header named the client.
    ClientSlots::Slot slot;
    // Set before the thread starts; then this thread only: not empty for a
    // balancer's connection, which begins with a PROXY header.
    Admission admission;
    // This thread only: no request was read yet, so a PROXY header from a
    // client not expected to send one can still be told.
    bool firstRequest = true;
    // This thread only: the last response reached the client cut short.
    bool responseCut = false;
    // Raised by close() (the listener's thread, as the proxy stops); read by
    // this thread, which then records a cut exchange as drainCut.
    std::atomic<bool> stopping{false};
    // This thread only: the status of the error answer that the failure of
    // the exchange under way calls for (ErrorPage::Status); 0 when the step
    // that failed named none.
    int errorStatus = 0;
    // This thread only: exchanges are written to the access log; read once,
    // as the connection starts.
    bool accessLogged = false;
    // This thread only: the record of the exchange under way. The relays set
    // its body kind; finishRecord() fills in the rest.
    AccessRecord record;
    // This thread only: the exchange under way writes no line (a CONNECT
    // that is intercepted).
    bool recordSkipped = false;
    // This thread only: the exchange under way is for the proxy's own
    // pages, which do not show it among the exchanges they count.
    bool ownPage = false;
    // The exchange under way as the status pages see it (Activity): filled
    // by this thread, read under Activity's lock by the pages.
    Activity::Exchange live;
    // This thread only: how far the exchange under way got, for its record.
    uint32_t recordStart = 0; // tick count as its head began to arrive
    bool requestRead = false; // the request head was read whole
    bool answered = false;    // the answer's head was given to the client...
    bool answerSent = false;  // ... and went out whole
    uint64_t bodyStart = 0;   // the client's sent bytes behind that head
    // This thread only: set once the connection is an intercepted tunnel,
    // with the host it is for (as the CONNECT wrote it) and the session of
    // its latest verified origin connection, offered to the next ones (null
    // when there is none to resume).
    Interception* interceptedBy = nullptr; // not owned; the process's
    std::string tunnelHost;
    TlsSession originSession;

    // StatusAllow's networks: written by setStatusClients(), read by every
    // connection's thread.
    static Mutex statusLock;
    static std::vector<HttpServer::ClientNetwork> statusClients GUARDED_BY(statusLock);
};

#endif
