#include "proxy/httpconnection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>

#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

#include "accel/acceleratedtransfer.h"
#include "accel/accelerationrule.h"
#include "accel/httpshrimp.h"
#include "accel/originlimits.h"
#include "base/counters.h"
#include "base/wakeup.h"
#include "http/bodyrelay.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "log/console.h"
#include "net/httpsocket.h"
#include "net/originpolicy.h"
#include "net/proxyprotocol.h"
#include "net/splicepipe.h"
#include "proxy/errorpage.h"
#include "status/activity.h"
#include "status/ownpages.h"
#include "tls/clienthello.h"
#include "tls/interception.h"

std::atomic<int> HttpConnection::originTimeoutMs{300 * 1000};
std::atomic<int> HttpConnection::clientIdleMs{120 * 1000};
std::atomic<int> HttpConnection::headDeadlineMs{30 * 1000};
std::atomic<int> HttpConnection::tunnelIdleMs{defaultTunnelIdleSeconds * 1000};
std::atomic<Interception*> HttpConnection::interception{nullptr};
std::atomic<bool> HttpConnection::errorAnswers{true};
Mutex HttpConnection::statusLock;
std::vector<HttpServer::ClientNetwork> HttpConnection::statusClients;

void HttpConnection::setStatusClients(std::vector<HttpServer::ClientNetwork> __networks) {
    MutexGuard guard(statusLock);
    statusClients = std::move(__networks);
}

bool HttpConnection::isStatusClient(const sockaddr_in& __client, bool __carried) {
    uint32_t address = ntohl(__client.sin_addr.s_addr);
    if (!__carried && HttpServer::ClientNetwork{0x7f000000, 8}.contains(address)) // 127.0.0.0/8
        return true;
    MutexGuard guard(statusLock);
    for (const HttpServer::ClientNetwork& network : statusClients)
        if (network.contains(address))
            return true;
    return false;
}

namespace {

// The local time __fromNowMs from now, as "HH:MM" (the second rounded up,
// so that what is left of a period ends where the whole one did).
std::string formatClockTime(uint32_t __fromNowMs) {
    const time_t at = time(nullptr) + static_cast<time_t>((__fromNowMs + 999) / 1000);
    tm local{};
    char text[16] = "--:--";
    if (localtime_r(&at, &local))
        strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

} // namespace

HttpConnection::HttpConnection(HttpSocket* __sock, Wakeup* __ended)
    : clientSocket(__sock), request(new HttpRequest), response(new HttpResponse), ended(__ended) {}

// After the thread has been joined: nobody else can reach the sockets.
HttpConnection::~HttpConnection() NO_THREAD_SAFETY_ANALYSIS {
    delete request;
    delete response;
    delete clientSocket;
    delete remoteSocket;
}

void HttpConnection::process() {
    client()->setTimeout(clientIdleMs.load());
    accessLogged = AccessLog::isEnabled();
    // Behind a balancer the client is the one its header names, before
    // anything asks who the client is.
    bool another = !admission || takeProxyHeader();
    record.client = AccessLog::formatClient(client()->getRemoteAddress());
    live.client = record.client;
    live.clientSocket = client();
    while (another && waitForRequest()) {
        beginRecord();
        Outcome outcome = exchange(another);
        endAnnouncement();
        endLead();
        // Whatever the stop cut short was cut by it, not by either side.
        if (stopping.load() && outcome != Outcome::ok) {
            outcome = Outcome::drainCut;
            record.reason = describeOutcome(outcome);
        } else if (!answered && !recordSkipped) {
            answerError(outcome, another);
        }
        finishRecord(outcome);
    }
    // The reset drops whatever the client has not taken yet: the part of the
    // body that did arrive goes out first.
    if (responseCut)
        client()->waitSent(cutDrainStallMs);
    // Over TLS an orderly end is said first (close_notify): without it a
    // body that ends with the connection cannot be told from one cut off.
    if (!responseCut && client()->sendsEndNotice())
        client()->shutdownSending();
    {
        MutexGuard guard(criticalMutex);
        // A client left with a body cut short is reset: an orderly end is
        // how a body without a length, or a de-framed one, ends when whole.
        if (responseCut)
            clientSocket->resetOnClose();
        else
            clientSocket->shutdown();
        if (remoteSocket)
            remoteSocket->shutdown();
        delete clientSocket;
        delete remoteSocket;
        clientSocket = remoteSocket = nullptr;
    }
    closed.store(true);
    if (ended)
        ended->raise();
}

void HttpConnection::close() {
    stopping.store(true);
    MutexGuard guard(criticalMutex);
    if (clientSocket)
        clientSocket->shutdown();
    if (remoteSocket)
        remoteSocket->shutdown();
}

bool HttpConnection::takeProxyHeader() {
    ProxyHeader header = ProxyProtocol::read(*client(), headDeadlineMs.load());
    sockaddr_in carried{};
    // A balancer's connection without a valid header, or one whose client
    // this proxy cannot name (an IPv6 address: it serves IPv4 clients
    // only), is not served: taken for the balancer, such a client would be
    // served as if it were the balancer.
    bool valid = header.status == ProxyHeader::Status::complete &&
                 (header.local || header.getIpv4Source(carried));
    if (valid && !header.local)
        client()->setRemoteAddress(carried);
    if (valid && admission(client()->getRemoteAddress(), slot)) {
        Counters::add(Counters::clientsAccepted);
        return true;
    }
    Counters::add(Counters::clientsRefused);
    AccessLog::writeRefused(client()->getRemoteAddress());
    takeArrivedBytes();
    return false;
}

void HttpConnection::takeArrivedBytes() {
    char piece[HttpSocket::bufferSize];
    for (size_t taken = 0; taken < HttpSocket::maxLineLength && client()->hasPendingBytes();) {
        int count = client()->receive(piece, sizeof piece);
        if (count <= 0)
            return;
        taken += static_cast<size_t>(count);
    }
}

bool HttpConnection::waitForRequest() {
    idle.store(true);
    if (ended && Activity::isDraining())
        ended->raise();
    // A client that closes between requests sends nothing: no exchange.
    // Bytes read ahead behind the last request count as arrived.
    bool arrived = client()->waitReadable(clientIdleMs.load()) && client()->hasPendingBytes();
    idle.store(!arrived);
    return arrived;
}

AccessRecord::Outcome HttpConnection::exchange(bool& __another) {
    __another = false;
    cache = CachePlan();
    Outcome outcome = readRequest();
    if (outcome != Outcome::ok)
        return outcome;
    // Inside an intercepted tunnel every request is for the tunnel's host,
    // as it would be in the tunnel, and names it: one for another host,
    // which the origin's address may serve too, would be stored under the
    // tunnel's. A tunnel in it is not opened.
    if (isIntercepted()) {
        if (request->getCommand() == "CONNECT") {
            errorStatus = ErrorPage::badRequest;
            record.reason = "a tunnel is not opened inside an intercepted one";
            return Outcome::refused;
        }
        if (!request->isForOrigin(tunnelHost, Interception::httpsPort, Interception::httpsPort)) {
            errorStatus = ErrorPage::badRequest;
            record.reason = "a request inside an intercepted tunnel must name a path and the "
                            "tunnel's host in its one Host field";
            return Outcome::refused;
        }
        request->setOrigin(tunnelHost, Interception::httpsPort, Interception::httpsPort);
    } else if (isForThisProxy()) {
        return answerItself(__another);
    }
    showLive();
    // What the client sent is escaped, so that it cannot act on a terminal.
    printLine(escapeText(request->getCommand()) + " " + escapeText(request->getPath()) + " " +
              escapeText(request->getWrittenHost()));

    // A tunnel always has a connection of its own, and is always the last
    // exchange of its connection.
    if (request->getCommand() == "CONNECT") {
        connectedHost = request->getHost();
        connectedPort = request->getPort();
        announceConnection();
        outcome = connectOrigin();
        return outcome == Outcome::ok ? relayTunnel(__another) : outcome;
    }
    bool handled = false;
    outcome = planCache(handled, __another);
    if (handled)
        return outcome;

    bool answeredEarly = false;
    outcome = askOrigin(answeredEarly);
    if (outcome == Outcome::ok)
        outcome = cache.store ? relayWithCache() : relayResponse();
    __another = outcome == Outcome::ok && !answeredEarly && !response->wouldClose() &&
                !request->wouldClose();
    return outcome;
}

AccessRecord::Outcome HttpConnection::askOrigin(bool& __answeredEarly) {
    // A kept-alive origin connection is reused only while it is idle and
    // open. One that the origin closed while idle, or on which it sent
    // something unasked, is replaced before anything is sent on it, so that
    // the request reaches the origin once.
    bool reused = origin() && request->getHost() == connectedHost &&
                  request->getPort() == connectedPort && origin()->isIdleAndOpen();
    // A reused connection (an intercepted tunnel's, too) reaches the origin
    // it reached before: the record names it as a new one would.
    if (reused)
        record.origin = origin()->getPeerAddress();
    if (!reused) {
        connectedHost = request->getHost();
        connectedPort = request->getPort();
        announceConnection();
        Outcome outcome = connectOrigin();
        if (outcome != Outcome::ok)
            return outcome;
    }
    Outcome outcome = forwardRequest(reused, __answeredEarly);
    // The session is there once the answer is: under TLS 1.3 the origin
    // sends its tickets after the handshake.
    if (outcome == Outcome::ok && isIntercepted())
        if (TlsSession session = origin()->getTlsSession())
            originSession = std::move(session);
    return outcome;
}

AccessRecord::Outcome HttpConnection::readRequest() {
    // A PROXY header from a client not taken for a balancer is a bad
    // request: its addresses are not to be believed, nor sent on as a
    // request. It is told by its first bytes when they came at once.
    if (std::exchange(firstRequest, false)) {
        std::string first;
        client()->peek(first, sizeof ProxyProtocol::binarySignature, 0);
        if (ProxyProtocol::startsLikeHeader(first.data(), first.size())) {
            record.reason = "a PROXY protocol header from a client that ProxyProtocolFrom "
                            "does not name";
            takeArrivedBytes();
            return Outcome::refused;
        }
    }
    // Between requests the client may stay idle for clientIdleMs; from the
    // first byte of a head on (bytes read ahead behind the last request have
    // come already), the whole head must arrive within headDeadlineMs, so
    // that a client that sends it a byte at a time cannot keep the
    // connection and its thread for ever.
    const int deadline = headDeadlineMs.load();
    client()->setReceiveDeadline(deadline);
    bool parsed = request->parseRequest(client());
    client()->clearReceiveDeadline();
    if (parsed) {
        requestRead = true;
        // A request that has come through this very proxy before: it has
        // reached itself by an address not known for its own, and each round
        // would open one more connection.
        if (!request->isLooping())
            return Outcome::ok;
        errorStatus = ErrorPage::loopDetected;
        record.reason = "the request came round through this proxy";
        return Outcome::refused;
    }
    // One that stops inside a head has gone; any other head (too large, too
    // slow, malformed) is refused.
    if (client()->isEndedByPeer() && !request->hasUnsafeTarget() && request->getRefusal().empty())
        return Outcome::clientGone;
    errorStatus = ErrorPage::badRequest;
    record.reason = "the request head was malformed or too large";
    // A head read for the deadline, or for the idle limit of one receive,
    // ran out of time; a malformed one fails as soon as its bytes are there.
    const SocketState::Limit expired = client()->getExpiredLimit();
    if (expired == SocketState::Limit::deadline) {
        errorStatus = ErrorPage::requestTimeout;
        record.reason = "the request head did not arrive whole within " + formatLimit(deadline);
    } else if (expired == SocketState::Limit::oneReceive) {
        errorStatus = ErrorPage::requestTimeout;
        record.reason = "the request head stopped arriving for " + formatLimit(clientIdleMs.load());
    } else if (request->hasUnsafeTarget()) {
        // Named in the record: what was refused is worth a look.
        record.method = request->getCommand();
        record.host = request->getWrittenHost();
        record.port = request->getPort();
        record.path = request->getPath();
        record.https = isIntercepted();
        record.reason = "the request target holds a byte that is not visible ASCII (a NUL, a "
                        "control byte or a byte above 0x7e)";
    } else if (!request->getRefusal().empty()) {
        record.reason = request->getRefusal();
    }
    return Outcome::refused;
}

void HttpConnection::beginRecord() {
    recordStart = getTickCount();
    requestRead = answered = answerSent = recordSkipped = ownPage = false;
    bodyStart = 0;
    errorStatus = 0;
    AccessRecord fresh;
    fresh.client = std::move(record.client);
    record = std::move(fresh);
    timeval now{};
    gettimeofday(&now, nullptr);
    record.startMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    live.kind.store(static_cast<int>(AccessRecord::BodyKind::none));
    live.length.store(-1);
    live.answered.store(false);
}

void HttpConnection::showLive() {
    // The target as the pages show it: the path without its query, behind
    // the origin it goes to; a tunnel's host and port.
    live.method = request->getCommand();
    live.target = request->getPath().substr(0, request->getPath().find('?'));
    if (request->getCommand() == "CONNECT")
        live.target = request->getWrittenHost() + ":" + std::to_string(request->getPort());
    else if (isIntercepted())
        live.target.insert(0, "https://" + request->getWrittenHost());
    else
        live.target.insert(0, "http://" + request->getWrittenHost() + ":" +
                                  std::to_string(request->getPort()));
    live.intercepted = isIntercepted();
    Activity::begin(live);
}

void HttpConnection::noteAnswer(bool __sent) {
    answered = true;
    answerSent = __sent;
    bodyStart = client()->getSentBytes();
    live.bodyStart.store(bodyStart);
    live.answered.store(true);
}

void HttpConnection::setBodyKind(AccessRecord::BodyKind __kind, int64_t __length) {
    record.kind = __kind;
    live.kind.store(static_cast<int>(__kind));
    live.length.store(__length);
}

void HttpConnection::answerError(Outcome __outcome, bool& __another) {
    if (!errorAnswers.load() ||
        (__outcome != Outcome::originFailed && __outcome != Outcome::refused))
        return;
    int status = errorStatus;
    if (status == 0)
        status = __outcome == Outcome::refused ? ErrorPage::badRequest : ErrorPage::badGateway;
    // The request's body, if any, may not have been read; a tunnel's client
    // may have sent its first bytes behind the CONNECT. Either way the next
    // bytes on the connection are not known to begin a request.
    bool keepAlive = requestRead && request->getVersion() == "HTTP/1.1" && !request->wouldClose() &&
                     !request->hasBody() && request->getCommand() != "CONNECT";
    // The page names the request as the access log does; a head not read
    // names none, one refused for its target names it (readRequest).
    AccessRecord named = record;
    if (requestRead) {
        named.method = request->getCommand();
        named.host = request->getWrittenHost();
        named.port = request->getPort();
        named.path = request->getPath();
        named.https = isIntercepted();
    }
    ErrorPage::Answer answer =
        ErrorPage::make(status, record.reason.empty() ? describeOutcome(__outcome) : record.reason,
                        AccessLog::formatTarget(named), keepAlive);
    bool sent = client()->sendAll(answer.head);
    noteAnswer(sent);
    if (sent) {
        record.status = std::to_string(status);
        record.contentType = "text/html; charset=utf-8";
    }
    if (sent && !(requestRead && request->getCommand() == "HEAD"))
        sent = client()->sendAll(answer.body);
    responseCut = answerSent && !sent;
    // What the origin connection would carry next is not known.
    {
        MutexGuard guard(criticalMutex);
        if (remoteSocket)
            remoteSocket->shutdown();
    }
    __another = sent && keepAlive;
    if (sent && !keepAlive)
        lingerBeforeClose();
}

void HttpConnection::lingerBeforeClose() {
    // Bytes left unread at the close would reset the connection, and the
    // client might lose the answer with them.
    if (!client()->hasPendingBytes())
        return;
    client()->shutdownSending();
    // In large pieces: a client may have megabytes of a body on their way.
    constexpr int pieceSize = 64 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[pieceSize]);
    if (!buffer)
        return;
    uint32_t start = getTickCount();
    for (;;) {
        int left = lingerMs - static_cast<int>(getTickCount() - start);
        if (left <= 0 || !client()->waitReadable(left) ||
            client()->receive(buffer.get(), pieceSize) <= 0)
            return;
    }
}

void HttpConnection::finishRecord(Outcome __outcome) {
    // An intercepted CONNECT is counted as such; its exchanges have their
    // own records.
    if (recordSkipped) {
        Activity::abandon(live);
        return;
    }
    if (requestRead) {
        record.method = request->getCommand();
        record.host = request->getWrittenHost();
        record.port = request->getPort();
        record.path = request->getPath();
        record.https = isIntercepted();
    }
    // An error answer has set the status it sent.
    if (answerSent && !ownPage && record.status.empty()) {
        record.status = record.method == "CONNECT" ? "200" : response->getStatus();
        record.contentType = response->getMessage().getHeader("content-type");
    }
    if (answered)
        record.bodyBytes = client()->getSentBytes() - bodyStart;
    record.outcome = __outcome;
    record.durationMs = getTickCount() - recordStart;
    if (record.reason.empty())
        record.reason = describeOutcome(__outcome);
    // The proxy's own pages are neither counted nor logged: a status page
    // asks every second, a load balancer's health check every few.
    if (ownPage) {
        Activity::abandon(live);
        return;
    }
    Activity::finish(live, record);
    if (accessLogged)
        AccessLog::writeRecord(record);
}

const char* HttpConnection::describeOutcome(Outcome __outcome) {
    switch (__outcome) {
    case Outcome::cut:
        return "the origin's side broke off";
    case Outcome::originFailed:
        return "the origin gave no valid answer";
    case Outcome::refused:
        return "the request was refused";
    case Outcome::clientGone:
        return "the client left";
    case Outcome::clientRefusedCertificate:
        return "the client refused the proxy's certificate";
    case Outcome::originUnverified:
        return "the origin's certificate did not verify";
    case Outcome::drainCut:
        return "the proxy stopped before the exchange ended";
    case Outcome::ok:
        break;
    }
    return "";
}

bool HttpConnection::isForThisProxy() const {
    if (request->getCommand() == "CONNECT")
        return false;
    return request->isWithoutHost() || (request->getPort() == client()->getLocalPort() &&
                                        OriginPolicy::isThisMachine(request->getHost()));
}

AccessRecord::Outcome HttpConnection::answerItself(bool& __another) {
    ownPage = true;
    const std::string& path = request->getPath();
    bool statusClient = isStatusClient(client()->getRemoteAddress(), client()->isAddressCarried());
    StatusSnapshot snapshot;
    if (statusClient && OwnPages::needsSnapshot(path)) {
        snapshot = Activity::takeSnapshot();
        if (Interception* tls = interception.load()) {
            const std::vector<RefusalMemory::Remembered> refusals = tls->getRefusals().list();
            snapshot.refusalsInForce = refusals.size();
            for (size_t i = 0; i < refusals.size() && i < maxRefusalRows; ++i)
                snapshot.refusals.push_back({refusals[i].client, refusals[i].host,
                                             refusals[i].leftMs / 1000,
                                             formatClockTime(refusals[i].leftMs)});
        }
    } else
        snapshot.draining = Activity::isDraining();
    // A body sent with the request is not read: the connection ends after
    // the answer, once what the client still sends is read away.
    bool keepAlive =
        request->getVersion() == "HTTP/1.1" && !request->wouldClose() && !request->hasBody();
    OwnPages::Answer answer = OwnPages::answer(request->getCommand(), path, request->getVersion(),
                                               keepAlive, statusClient, snapshot);
    bool sent = client()->sendAll(answer.head);
    noteAnswer(sent);
    sent = sent && client()->sendAll(answer.body);
    record.status = answer.status;
    if (!sent) {
        responseCut = answerSent;
        return Outcome::clientGone;
    }
    __another = keepAlive;
    if (!keepAlive)
        lingerBeforeClose();
    return Outcome::ok;
}

AccessRecord::Outcome HttpConnection::relayTunnel(bool& __another) {
    noteAnswer(client()->send("HTTP/1.1 200 Established\r\n"));
    setBodyKind(AccessRecord::BodyKind::tunnel, -1);
    Interception* tls = interception.load();
    if (answerSent && tls && request->getPort() == Interception::httpsPort &&
        tls->isListed(request->getHost()))
        return interceptTunnel(*tls, __another);
    return doCONNECT();
}

AccessRecord::Outcome HttpConnection::interceptTunnel(Interception& __interception,
                                                      bool& __another) {
    const std::string& host = request->getHost();
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &client()->getRemoteAddress().sin_addr, address, sizeof address);
    // A client that refused the leaf for this host lately (one that does not
    // trust the proxy's CA yet, or an application that pins its origin's
    // certificate) is not asked again while that is remembered.
    RefusalMemory& refusals = __interception.getRefusals();
    if (refusals.isRemembered(address, host))
        return doCONNECT();
    // Only a ClientHello for this very host is answered with its leaf; any
    // other first bytes, or a hello for another name, go on untouched.
    ClientHello hello = peekClientHello(*client(), headDeadlineMs.load());
    if (!hello.complete || !hello.isTls || strcasecmp(hello.serverName.c_str(), host.c_str()) != 0)
        return doCONNECT();
    // The origin first, verified for the host as the client would verify
    // it, within the time an origin has for a head. One that does not
    // verify, or does not speak TLS, is tunnelled on a new connection: the
    // client's own TLS then sees its certificate and decides, as without
    // the proxy. One that says nothing in that time would hold the tunnel
    // as long: the connection ends.
    HttpSocket::TlsHandshake verified = origin()->startClientTls(
        __interception.getOriginContext(), host, nullptr, HttpResponse::headDeadlineMs.load());
    if (verified.result != HttpSocket::TlsHandshake::established) {
        if (verified.timedOut) {
            record.reason = "the origin's TLS handshake timed out";
            return Outcome::originFailed;
        }
        Outcome outcome = connectOrigin();
        if (outcome != Outcome::ok)
            return outcome;
        outcome = doCONNECT();
        if (verified.result != HttpSocket::TlsHandshake::unverified)
            return outcome;
        record.reason = verified.reason;
        return Outcome::originUnverified;
    }
    // The client's handshake is whole within the time a request head has.
    client()->setReceiveDeadline(headDeadlineMs.load());
    HttpSocket::TlsHandshake accepted = client()->startServerTls(__interception.getClientContext());
    client()->clearReceiveDeadline();
    if (accepted.result != HttpSocket::TlsHandshake::established) {
        if (!accepted.reason.empty())
            record.reason = "the client's TLS handshake failed: " + accepted.reason;
        // Only a client that said no to the certificate is remembered: one
        // that hung up or let the time run out may come back and take it.
        if (!accepted.isCertificateRefused())
            return Outcome::clientGone;
        // Said once, when the refusal is new (not one more of a client's
        // connections that were already under way).
        if (uint32_t periodMs = refusals.note(address, host))
            printLine("client " + std::string(address) + " refused shoal's certificate for " +
                      escapeText(host) + ": tunnelled until " + formatClockTime(periodMs) + "; " +
                      refusalHint);
        return Outcome::clientRefusedCertificate;
    }
    // A client that takes the leaf has what it needs: a refusal it left
    // before is forgotten, and a later one counts as a first.
    refusals.forget(address, host);
    interceptedBy = &__interception;
    Counters::add(Counters::interceptedConnections);
    tunnelHost = host;
    originSession = origin()->getTlsSession();
    recordSkipped = true;
    __another = true;
    return Outcome::ok;
}

AccessRecord::Outcome HttpConnection::forwardRequest(bool __reused, bool& __answeredEarly) {
    __answeredEarly = false;
    if (!request->sendHead(origin())) {
        // A reused connection that failed after it was found open (the origin
        // reset it in between): the origin never had the whole head, so the
        // request goes once more on a new connection. A new connection that
        // fails at once is not tried again.
        if (!__reused) {
            record.reason = "the origin did not take the request";
            return Outcome::originFailed;
        }
        Outcome outcome = resendHead();
        if (outcome != Outcome::ok)
            return outcome;
        __reused = false;
    }
    // A client that sent "Expect: 100-continue" holds its body back until the
    // origin's interim answer arrives (or for a second): pass that answer on
    // at once. An origin that gives its final answer instead never gets the
    // body, which then stays unread on the client connection.
    int interim = 0;
    First first = request->isExpectingContinue() ? waitFirst() : First::client;
    // A client that has sent nothing of its body for its idle limit, while
    // the origin said nothing either, has gone, as one whose body stopped.
    if (first == First::neither)
        return Outcome::clientGone;
    if (first == First::origin) {
        if (!parseResponse())
            return Outcome::originFailed;
        if (!response->isInterim()) {
            // The body it did not ask for stays unread: the connection ends.
            __answeredEarly = true;
            response->markClosing();
            return Outcome::ok;
        }
        if (!response->sendResponse(client()))
            return Outcome::clientGone;
        ++interim;
    }
    // The body relay fails on the origin's side only when the origin did not
    // take a piece; otherwise the client stopped sending it. Like the head,
    // the body must come in good time: a client that trickles it would hold
    // the connection, its thread and the origin's for as long as it likes.
    const int deadline = headDeadlineMs.load();
    client()->setReceiveDeadline(deadline, minBodyBytesPerSecond);
    RelayOutcome sent = request->sendBody(client(), origin());
    const bool late = sent == RelayOutcome::fromFailed &&
                      client()->getExpiredLimit() == SocketState::Limit::deadline;
    client()->clearReceiveDeadline();
    if (late) {
        errorStatus = ErrorPage::requestTimeout;
        record.reason = "the request body did not arrive at " +
                        std::to_string(minBodyBytesPerSecond / 1024) + " KiB/s within " +
                        formatLimit(deadline) + " and the time its bytes earned";
        return Outcome::refused;
    }
    if (sent == RelayOutcome::toFailed)
        record.reason = "the origin did not take the request's body";
    if (sent != RelayOutcome::done)
        return sent == RelayOutcome::toFailed ? Outcome::originFailed : Outcome::clientGone;
    return readResponse(__reused, interim);
}

HttpConnection::First HttpConnection::waitFirst() {
    // Bytes read ahead with a head (or, under TLS, held by OpenSSL) have
    // arrived, though no wait sees them.
    if (client()->hasPendingBytes())
        return First::client;
    if (origin()->hasPendingBytes())
        return First::origin;
    pollfd ready[2] = {{client()->getSocketHandle(), POLLIN, 0},
                       {origin()->getSocketHandle(), POLLIN, 0}};
    int count;
    do {
        count = poll(ready, 2, clientIdleMs.load());
    } while (count < 0 && errno == EINTR);
    if (count == 0)
        return First::neither;
    return count > 0 && ready[1].revents != 0 && ready[0].revents == 0 ? First::origin
                                                                       : First::client;
}

AccessRecord::Outcome HttpConnection::connectOrigin() {
    // In place before the connect begins, so that close() ends the wait.
    HttpSocket* sock = new HttpSocket;
    {
        MutexGuard guard(criticalMutex);
        delete remoteSocket;
        remoteSocket = sock;
        // close() came first: no new origin connection for a closed client.
        if (clientSocket->getSocketHandle() < 0)
            return Outcome::originFailed;
    }
    // A request for the proxy's own port at any address of this machine
    // would make it connect to itself again and again, and the services of
    // this machine and its link are for its own clients alone: such a
    // request is refused (answerError answers it 403).
    switch (sock->connectOrigin(request->getHost(), request->getPort(), client()->getLocalPort(),
                                originTimeoutMs.load(), client()->isFromLoopback())) {
    case HttpSocket::OriginConnect::connected:
        record.origin = sock->getPeerAddress();
        if (isIntercepted()) {
            const int deadline = HttpResponse::headDeadlineMs.load();
            HttpSocket::TlsHandshake handshake =
                sock->startClientTls(interceptedBy->getOriginContext(), request->getHost(),
                                     originSession.get(), deadline);
            if (handshake.result != HttpSocket::TlsHandshake::established) {
                // A handshake that ran out of the time a head has is told
                // as a head that never came.
                errorStatus =
                    handshake.timedOut ? ErrorPage::gatewayTimeout : ErrorPage::badGateway;
                record.reason =
                    handshake.timedOut
                        ? "the origin's TLS handshake did not end within " + formatLimit(deadline)
                        : "origin TLS failed: " + handshake.reason;
                return Outcome::originFailed;
            }
        }
        return Outcome::ok;
    case HttpSocket::OriginConnect::loopsBack:
        errorStatus = ErrorPage::forbidden;
        record.reason = "the request leads back to the proxy";
        return Outcome::refused;
    case HttpSocket::OriginConnect::forbidden:
        errorStatus = ErrorPage::forbidden;
        record.reason = "this machine and its link are for local clients only";
        return Outcome::refused;
    case HttpSocket::OriginConnect::failed:
        break;
    }
    switch (sock->getConnectFault()) {
    case HttpSocket::ConnectFault::unresolved:
        errorStatus = ErrorPage::serviceUnavailable;
        break;
    case HttpSocket::ConnectFault::timedOut:
        errorStatus = ErrorPage::gatewayTimeout;
        break;
    case HttpSocket::ConnectFault::other:
        errorStatus = ErrorPage::badGateway;
        break;
    }
    record.reason = sock->getConnectFailure();
    return Outcome::originFailed;
}

bool HttpConnection::parseResponse() {
    uint64_t before = origin()->getReceivedBytes();
    if (response->parseResponse(origin(), request->getCommand() == "HEAD")) {
        // A client that asked to close hears that the connection ends
        // with this answer, whatever the origin keeps of its own.
        if (request->wouldClose() && !response->isInterim() && response->getStatus() != "101")
            response->markClosing();
        return true;
    }
    noteNoResponse(before);
    return false;
}

std::string HttpConnection::formatLimit(int __milliseconds) {
    return __milliseconds % 1000 == 0 ? std::to_string(__milliseconds / 1000) + " s"
                                      : std::to_string(__milliseconds) + " ms";
}

void HttpConnection::noteNoResponse(uint64_t __receivedBefore) {
    errorStatus = ErrorPage::badGateway;
    // Each receive waits for the origin within originTimeoutMs, and the
    // whole head within HttpResponse::headDeadlineMs.
    const SocketState::Limit expired = response->getExpiredLimit();
    if (expired == SocketState::Limit::oneReceive) {
        errorStatus = ErrorPage::gatewayTimeout;
        record.reason = "the origin sent no answer within " + formatLimit(originTimeoutMs.load());
    } else if (expired == SocketState::Limit::deadline) {
        errorStatus = ErrorPage::gatewayTimeout;
        record.reason = "the origin's answer head did not arrive whole within " +
                        formatLimit(HttpResponse::headDeadlineMs.load());
    } else if (origin()->getReceivedBytes() == __receivedBefore && origin()->isEndedByPeer()) {
        record.reason = "the origin closed the connection without an answer";
    } else {
        record.reason = "the origin's answer was not valid HTTP";
    }
}

AccessRecord::Outcome HttpConnection::resendHead() {
    Outcome outcome = connectOrigin();
    if (outcome == Outcome::ok && !request->sendHead(origin())) {
        record.reason = "the origin did not take the request";
        outcome = Outcome::originFailed;
    }
    return outcome;
}

AccessRecord::Outcome HttpConnection::readResponse(bool __reused, int __interim) {
    uint64_t before = origin()->getReceivedBytes();
    bool parsed = parseResponse();
    if (!parsed && __reused && origin()->getReceivedBytes() == before &&
        origin()->isEndedByPeer()) {
        // The origin ended the kept-alive connection as the request arrived,
        // before a byte of an answer: it may have closed it just then, or it
        // may have acted on the request. Only a request that may be repeated
        // without harm is sent again, once, on a new connection. After a time
        // limit the origin may still be at work on it: never.
        if (!request->isRepeatable())
            return Outcome::originFailed;
        errorStatus = 0;
        record.reason.clear();
        Outcome outcome = resendHead();
        if (outcome != Outcome::ok)
            return outcome;
        parsed = parseResponse();
    }
    // Interim answers are passed on as they come, up to maxInterimAnswers:
    // an origin that sends them without end never gets to hold the
    // connection with them.
    for (; parsed && response->isInterim(); ++__interim) {
        if (__interim == maxInterimAnswers) {
            errorStatus = ErrorPage::badGateway;
            record.reason = "the origin sent more than " + std::to_string(maxInterimAnswers) +
                            " interim answers";
            return Outcome::originFailed;
        }
        if (!response->sendResponse(client()))
            return Outcome::clientGone;
        parsed = parseResponse();
    }
    return parsed ? Outcome::ok : Outcome::originFailed;
}

AccessRecord::Outcome HttpConnection::relayResponse() {
    // Once the head is on its way, the client reads this response: whatever
    // fails from then on leaves it cut short, and the connection ends with a
    // reset. The origin connection is not used again either. A head that
    // did not go out is one the client did not take.
    bool headSent = response->sendResponse(client());
    noteAnswer(headSent);
    Outcome outcome = headSent ? relayBody() : Outcome::clientGone;
    responseCut = outcome != Outcome::ok;
    return outcome;
}

AccessRecord::Outcome HttpConnection::relayBody() {
    if (!response->hasBody())
        return Outcome::ok;
    if (response->isChunked())
        return getRelayOutcome(transferTrunkedData());
    // An origin where one connection is known to be all a body is worth
    // gets a plain relay: the fastest one connection goes.
    if (AccelerationRule::isSpeedable(*request, *response) &&
        !AcceleratedTransfer::isRelayedPlainly(
            OriginLimits::makeKey(isIntercepted(), request->getWrittenHost(), request->getPort())))
        return getRelayOutcome(transferDataSpeeded());
    return getRelayOutcome(transferData());
}

AccessRecord::Outcome HttpConnection::getRelayOutcome(RelayOutcome __relayed) {
    switch (__relayed) {
    case RelayOutcome::done:
        return Outcome::ok;
    // Only a piece the client did not take puts the fault on its side.
    case RelayOutcome::toFailed:
        return Outcome::clientGone;
    case RelayOutcome::fromFailed:
    case RelayOutcome::cut:
        break;
    }
    return Outcome::cut;
}

RelayOutcome HttpConnection::transferData() {
    setBodyKind(AccessRecord::BodyKind::plain,
                response->hasContentLength() ? static_cast<int64_t>(response->getContentLength())
                                             : -1);
    if (response->hasContentLength() && keeper)
        return BodyRelay::copyLengthKept(origin(), client(), response->getContentLength(), *keeper);
    if (response->hasContentLength())
        return BodyRelay::copyLength(origin(), client(), response->getContentLength());
    return BodyRelay::copyUntilClose(origin(), client());
}

RelayOutcome HttpConnection::transferTrunkedData() {
    setBodyKind(AccessRecord::BodyKind::chunked, -1);
    return BodyRelay::copyChunked(origin(), client(), false);
}

RelayOutcome HttpConnection::transferDataSpeeded() {
    // Over TLS the workers' connections are verified as this one was, and
    // resume its session.
    AcceleratedTransfer transfer(*request, *response, client()->getLocalPort(),
                                 client()->isFromLoopback(), originTimeoutMs.load(),
                                 client()->getRemoteAddress(),
                                 isIntercepted() ? interceptedBy->getOriginContext() : nullptr,
                                 isIntercepted() ? origin()->getTlsSession() : TlsSession());
    // The body is already on its way on the origin connection: the first
    // worker reads it from there, bytes read ahead included, so the origin
    // serves it once. The next request to this origin reconnects.
    HttpSocket* stream;
    {
        MutexGuard guard(criticalMutex);
        stream = remoteSocket;
        remoteSocket = nullptr;
    }
    transfer.setCopy(keeper);
    HttpShrimp* first = new HttpShrimp(&transfer, stream);
    // No memory for the first block, or no thread for the first worker: the
    // stream is untouched, and the body goes on it as it is. Started, the
    // transfer's first worker counts at the origin in place of the
    // announced connection.
    bool began = transfer.start(first);
    endAnnouncement();
    if (!began) {
        {
            MutexGuard guard(criticalMutex);
            remoteSocket = first->giveBackStream();
        }
        delete first;
        return transferData();
    }
    setBodyKind(AccessRecord::BodyKind::accelerated,
                static_cast<int64_t>(response->getContentLength()));
    Counters::add(Counters::acceleratedUnderWay);
    Activity::setTransfer(live, &transfer);
    RelayOutcome sent = transfer.sendBody(client());
    // Off the pages before the transfer goes.
    Activity::setTransfer(live, nullptr);
    Counters::add(Counters::acceleratedUnderWay, -1);
    record.reason = transfer.getReason();
    return sent;
}

void HttpConnection::announceConnection() {
    endAnnouncement();
    std::string key =
        OriginLimits::makeKey(isIntercepted(), request->getWrittenHost(), request->getPort());
    OriginLimits::announceConnection(key);
    announcedOrigin = std::move(key);
}

void HttpConnection::endAnnouncement() {
    if (announcedOrigin.empty())
        return;
    OriginLimits::endAnnouncement(announcedOrigin);
    announcedOrigin.clear();
}

AccessRecord::Outcome HttpConnection::doCONNECT() {
    HttpSocket* near = client();
    HttpSocket* far = origin();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[HttpSocket::bufferSize]);
    // Between plain sockets the bytes go from socket to socket through a
    // pipe (splice), without passing through user space; under TLS, and
    // for bytes read ahead, through the buffer.
    std::unique_ptr<SplicePipe> pipe;
    if (near->canSplice() && far->canSplice()) {
        pipe.reset(new (std::nothrow) SplicePipe);
        if (pipe && !pipe->isOpen())
            pipe.reset();
    }
    int sock1 = near->getSocketHandle();
    int sock2 = far->getSocketHandle();
    if (!buffer || sock1 < 0 || sock2 < 0)
        return sock1 < 0 ? Outcome::clientGone : Outcome::cut;
    // poll rather than select: handles above FD_SETSIZE are common with many
    // clients, and select cannot take them. Entry i is read from from[i] and
    // relayed to to[i]. A side whose sending has ended stays in the set
    // without events: poll still reports a reset or failure on it.
    pollfd fdreads[2] = {{sock1, POLLIN, 0}, {sock2, POLLIN, 0}};
    HttpSocket* const from[2] = {near, far};
    HttpSocket* const to[2] = {far, near};
    // The outcome when the side read by entry i ends the tunnel.
    const Outcome failed[2] = {Outcome::clientGone, Outcome::cut};
    while (!closed.load() && (fdreads[0].events != 0 || fdreads[1].events != 0)) {
        // Bytes a socket has read ahead (sent right behind the CONNECT head,
        // say) are not seen by poll: they go on first, without waiting.
        bool ahead[2];
        for (int i = 0; i < 2; ++i) {
            ahead[i] = fdreads[i].events != 0 && from[i]->getBufferedBytes() > 0;
            fdreads[i].revents = 0;
        }
        // Every wait ends with a byte to move, an end or a failure: a wait
        // that runs out means no byte has moved either way for the idle
        // limit. The tunnel is then taken back from a client that no longer
        // uses it (or that holds it open to keep the proxy's place).
        int ret = poll(fdreads, 2, ahead[0] || ahead[1] ? 0 : tunnelIdleMs.load());
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret < 0)
            return Outcome::cut;
        if (ret == 0 && !ahead[0] && !ahead[1])
            return Outcome::clientGone;
        for (int i = 0; i < 2; ++i) {
            if (fdreads[i].events == 0) {
                // A side that has ended its sending reports only a reset or
                // a failure.
                if (fdreads[i].revents != 0)
                    return failed[i];
                continue;
            }
            if (!ahead[i] && fdreads[i].revents == 0)
                continue;
            BodyRelay::Piece piece =
                pipe && !ahead[i]
                    ? BodyRelay::splicePiece(from[i], to[i], *pipe, pipe->getCapacity())
                    : BodyRelay::relayPiece(from[i], to[i], buffer.get(), BodyRelay::untilClose);
            // A reset or failure of either side, or a piece not taken whole,
            // ends both directions: the side written to failed when it did
            // not take the piece, else the side read from.
            if (piece.moved < 0)
                return piece.failure == RelayOutcome::toFailed ? failed[1 - i] : failed[i];
            // This side has ended its sending: the other learns it, and the
            // other direction goes on until it ends too.
            if (piece.moved == 0) {
                to[i]->shutdownSending();
                fdreads[i].events = 0;
            }
        }
    }
    return Outcome::ok;
}
