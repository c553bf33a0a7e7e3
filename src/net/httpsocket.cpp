/*
 * Wraps one TCP connection: a listening socket, an accepted client, or an outbound connection to
 * an origin. All reads and writes go through a transport object that shares the SocketState
 * `state` (handle, shut flag, counters, deadline); it starts as a PlainTransport, and startTls()
 * replaces it with a TlsTransport. Line reads are served from a read-ahead buffer filled by the
 * transport, and raw receive(), peek() and startTls() take from that buffer before touching the
 * transport. Outbound connects resolve the host, filter addresses through OriginPolicy and try
 * each with a non-blocking connect. Every operation checks state.shut, so a shutdown() from
 * another thread ends the work.
 */
#include "net/httpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/cppthread.h"
#include "net/originpolicy.h"
#include "net/plaintransport.h"

// Atomic so that any thread may change it; connectTo() reloads it at every slice of its wait.
std::atomic<int> HttpSocket::connectTimeoutMs{30 * 1000};

// Every socket starts with a plain transport over its own state; startTls() swaps it out later.
HttpSocket::HttpSocket() : transport(new PlainTransport(state)) {}

HttpSocket::~HttpSocket() {
    // A connection that ends in order says so when its transport has a way
    // to (TLS's close_notify), without waiting. One ended by shutdown() or
    // resetOnClose() does not.
    if (!state.shut.load())
        transport->endInOrder();
    // The transport was built on `state`, so it is destroyed while the handle it uses is still
    // open.
    transport.reset();
    if (state.handle != -1)
        ::close(state.handle);
}

namespace {

// The port of an IPv4 or IPv6 socket address, or 0.
int portOf(const sockaddr_storage& __address) {
    if (__address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(__address).sin_port);
    if (__address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(__address).sin6_port);
    return 0;
}

} // namespace

// IPv4 only; used by bind(). Outbound connects make their socket in useNewSocket() with the
// address's own family.
bool HttpSocket::createSocket() {
    state.handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return state.handle != -1;
}

// A head and the body behind it go out as separate sends: without this, the
// second would wait for the peer's delayed acknowledgement of the first.
static void sendWithoutDelay(int __handle) {
    int yes = 1;
    setsockopt(__handle, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// The socket and SO_REUSEADDR are set up only on the first call. __address is in host byte order,
// hence htonl.
bool HttpSocket::bind(int __port, in_addr_t __address) {
    if (state.handle == -1) {
        if (!createSocket())
            return false;
        int yes = 1;
        setsockopt(state.handle, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(__port));
    local.sin_addr.s_addr = htonl(__address);
    return ::bind(state.handle, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool HttpSocket::listen() {
    return ::listen(state.handle, backlog) == 0;
}

// Retries only while interrupted by a signal and not shut; any other failure, or a shut socket,
// gives nullptr. The caller owns the returned socket, which gets TCP_NODELAY and the client's IPv4
// address.
HttpSocket* HttpSocket::accept() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int handle;
    do {
        handle =
            ::accept4(state.handle, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR && !state.shut.load());
    if (handle < 0)
        return nullptr;
    sendWithoutDelay(handle);
    HttpSocket* sock = new HttpSocket;
    sock->state.handle = handle;
    sock->remoteAddress = address;
    sock->state.accepted = true;
    return sock;
}

namespace {

// One address of an origin, as getaddrinfo gave it.
struct OriginAddress {
    sockaddr_storage address;
    socklen_t length;
};

// Resolves __host into the addresses to try for __port: every IPv4 one first,
// then every IPv6 one, each family in getaddrinfo's order. Numeric hosts of
// either family are taken as they are; names go through getaddrinfo, which,
// unlike gethostbyname, is safe with one thread per connection. Empty when
// the host cannot be resolved.
std::vector<OriginAddress> resolveAddresses(const std::string& __host, int __port) {
    // Two passes over getaddrinfo's list, one per family: a list v6a, v4a, v6b gives v4a, v6a,
    // v6b. Entries whose address would not fit a sockaddr_storage are skipped.
    std::vector<OriginAddress> found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    // The list is freed only when getaddrinfo succeeded, since only then was it allocated.
    if (__host.empty() ||
        getaddrinfo(__host.c_str(), std::to_string(__port).c_str(), &hints, &list) != 0)
        return found;
    for (int family : {AF_INET, AF_INET6})
        for (addrinfo* entry = list; entry; entry = entry->ai_next)
            if (entry->ai_family == family && entry->ai_addrlen <= sizeof(sockaddr_storage)) {
                OriginAddress origin{};
                std::memcpy(&origin.address, entry->ai_addr, entry->ai_addrlen);
                origin.length = entry->ai_addrlen;
                found.push_back(origin);
            }
    freeaddrinfo(list);
    return found;
}

} // namespace

// A plain connect may reach host-only addresses; whether any were left out is ignored.
bool HttpSocket::connect(std::string __host, int __port) {
    bool leftOut = false;
    return connectResolved(__host, __port, true, leftOut);
}

bool HttpSocket::connectResolved(const std::string& __host, int __port, bool __mayReachHost,
                                 bool& __leftOut) {
    __leftOut = false;
    // Each early return leaves its own reason: a port outside 1 to 65535 or a shut socket reports
    // "no such port"; after resolution "name not found" stays unless an attempt overwrites it, as
    // when every address was left out.
    connectFailure = "no such port";
    connectFault = ConnectFault::other;
    if (state.shut.load() || __port < 1 || __port > 65535)
        return false;
    std::vector<OriginAddress> addresses = resolveAddresses(__host, __port);
    connectFailure = "name not found";
    connectFault = addresses.empty() ? ConnectFault::unresolved : ConnectFault::other;
    for (const OriginAddress& origin : addresses) {
        // Judged on the address itself, after the name was resolved: the
        // one the connect goes to.
        if (!__mayReachHost &&
            OriginPolicy::isHostOnly(reinterpret_cast<const sockaddr*>(&origin.address))) {
            // Left out is remembered even if a later address connects; connectOrigin() reads it
            // only after a failure.
            __leftOut = true;
            continue;
        }
        // A shutdown() from another thread during an attempt ends the
        // attempt; the next address is not tried then. A socket that cannot
        // be had (out of descriptors, say) is no name that was not found.
        if (!useNewSocket(origin.address.ss_family)) {
            connectFailure = std::string("cannot connect: ") + std::strerror(errno);
            return false;
        }
        if (state.shut.load())
            return false;
        // A failed attempt goes on to the next address, so connectFailure and connectFault
        // describe the last one tried.
        if (connectTo(reinterpret_cast<const sockaddr*>(&origin.address), origin.length)) {
            sendWithoutDelay(state.handle);
            return true;
        }
    }
    return false;
}

// Order of checks: failure to connect (forbidden when only host-only addresses were skipped), then
// a connection back to the proxy's own port, checked for every client, then one to any address of
// this machine, checked only for clients not on loopback. The socket is left connected on
// loopsBack and forbidden. The timeout is set only on success.
HttpSocket::OriginConnect HttpSocket::connectOrigin(const std::string& __host, int __port,
                                                    int __proxyPort, int __timeoutMs,
                                                    bool __clientOnLoopback) {
    bool leftOut = false;
    if (!connectResolved(__host, __port, __clientOnLoopback, leftOut))
        return leftOut ? OriginConnect::forbidden : OriginConnect::failed;
    if (leadsToLocalPort(__proxyPort))
        return OriginConnect::loopsBack;
    // An address routed to this machine that is on none of its interfaces
    // passes OriginPolicy::isHostOnly(): the connection itself tells.
    if (!__clientOnLoopback && leadsToThisMachine())
        return OriginConnect::forbidden;
    setTimeout(__timeoutMs);
    return OriginConnect::connected;
}

// On the first attempt the new socket is simply installed. Later attempts keep the descriptor
// number in state.handle and put the new socket under it with dup3, so the handle never becomes -1
// or a closed number in between.
bool HttpSocket::useNewSocket(int __family) {
    int handle = ::socket(__family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle == -1)
        return false;
    int held = -1;
    if (state.handle.compare_exchange_strong(held, handle))
        return true;
    // dup3 closes the socket held and puts the new one in its place at once.
    bool replaced = ::dup3(handle, held, O_CLOEXEC) == held;
    ::close(handle);
    return replaced;
}

// A shutdown seen during the wait, or a poll error other than EINTR, leaves ready at 0 or -1 and
// is reported as ETIMEDOUT, that is as a timeout. The wait is counted in whole slices of
// connectSliceMs.
bool HttpSocket::connectTo(const sockaddr* __address, socklen_t __length) {
    // Connect without blocking, so that an origin that never answers is given
    // up after connectTimeoutMs.
    int flags = fcntl(state.handle, F_GETFL);
    fcntl(state.handle, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(state.handle, __address, __length);
    if (result != 0 && errno == EINPROGRESS) {
        // In slices, so that a shutdown() from another thread that came just
        // before the connect began is seen within one slice.
        pollfd waiting{state.handle, POLLOUT, 0};
        int ready = 0;
        for (int waited = 0; ready == 0 && waited < connectTimeoutMs.load() && !state.shut.load();
             waited += connectSliceMs) {
            ready = poll(&waiting, 1, connectSliceMs);
            if (ready < 0 && errno == EINTR)
                ready = 0;
        }
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (ready == 1)
            getsockopt(state.handle, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    // errno is kept before fcntl can change it; the socket goes back to its original blocking mode
    // whatever the outcome.
    int error = errno;
    fcntl(state.handle, F_SETFL, flags);
    if (result != 0)
        connectFault = error == ETIMEDOUT ? ConnectFault::timedOut : ConnectFault::other;
    if (result != 0)
        connectFailure = error == ECONNREFUSED ? "origin refused the connection"
                         : error == ETIMEDOUT
                             ? "origin did not answer the connection in time"
                             : std::string("cannot connect: ") + std::strerror(error);
    return result == 0;
}

// Reads one line into __buffer, dropping the LF and every CR anywhere in the line. With "GET
// /\r\nHost" buffered, __buffer becomes "GET /", seven bytes are consumed and "Host" stays for the
// next call. The length check runs after each buffered chunk, so a long line fails once it passes
// maxLineLength. End of data before an LF returns false with the partial text left in __buffer.
bool HttpSocket::receive(std::string& __buffer) {
    __buffer.clear();
    for (;;) {
        if (aheadBegin == aheadEnd && !fillReadAhead())
            return false;
        const char* begin = readAhead.get() + aheadBegin;
        const char* end = readAhead.get() + aheadEnd;
        const char* lineEnd =
            static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
        const char* stop = lineEnd ? lineEnd : end;
        for (const char* run = begin; run < stop;) {
            const char* cr =
                static_cast<const char*>(std::memchr(run, '\r', static_cast<size_t>(stop - run)));
            const char* runEnd = cr ? cr : stop;
            __buffer.append(run, static_cast<size_t>(runEnd - run));
            run = cr ? cr + 1 : stop;
        }
        // The CR bytes skipped and the LF count as received bytes too.
        int taken = static_cast<int>(stop - begin) + (lineEnd ? 1 : 0);
        aheadBegin += taken;
        state.countReceived(taken);
        if (__buffer.size() > maxLineLength)
            return false;
        if (lineEnd)
            return true;
    }
}

// True when the next line read can complete from the buffer without reading the transport.
bool HttpSocket::hasBufferedLine() const {
    return aheadBegin < aheadEnd &&
           std::memchr(readAhead.get() + aheadBegin, '\n',
                       static_cast<size_t>(aheadEnd - aheadBegin)) != nullptr;
}

// The buffer is allocated on first use; an allocation failure looks like a closed connection. A
// fill replaces the whole buffer, so callers fill only once it is empty.
bool HttpSocket::fillReadAhead() {
    if (state.shut.load() || state.handle == -1)
        return false;
    if (!readAhead) {
        readAhead.reset(new (std::nothrow) char[bufferSize]);
        if (!readAhead)
            return false;
    }
    int count = transport->receive(readAhead.get(), bufferSize);
    if (count <= 0)
        return false;
    aheadBegin = 0;
    aheadEnd = count;
    return true;
}

// Sends __buffer followed by CR LF.
bool HttpSocket::send(const std::string& __buffer) {
    return sendAll(__buffer + "\r\n");
}

bool HttpSocket::sendAll(const std::string& __bytes) {
    const char* data = __bytes.data();
    size_t left = __bytes.size();
    // send() gives a slow peer the rest of a piece itself: one taken in
    // part is a failed send.
    while (left > 0) {
        // Pieces of at most 2^30 bytes keep the count within an int: 3 GiB goes out as three sends
        // of 1 GiB.
        int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        if (send(data, chunk) != chunk)
            return false;
        data += chunk;
        left -= static_cast<size_t>(chunk);
    }
    return true;
}

// Buffered bytes come first and alone: with 10 bytes buffered and __size 4096, 10 is returned
// without reading the transport. The transport's 0 or -1 passes through uncounted.
int HttpSocket::receive(char* __data, int __size) {
    if (state.shut.load() || state.handle == -1)
        return -1;
    int count;
    if (aheadBegin < aheadEnd) {
        count = __size < aheadEnd - aheadBegin ? __size : aheadEnd - aheadBegin;
        std::memcpy(__data, readAhead.get() + aheadBegin, static_cast<size_t>(count));
        aheadBegin += count;
    } else {
        count = transport->receive(__data, __size);
    }
    if (count > 0)
        state.countReceived(count);
    return count;
}

// Buffered bytes count as readable without asking the transport.
bool HttpSocket::waitReadable(int __milliseconds) {
    if (getSocketHandle() < 0)
        return false;
    if (getBufferedBytes() > 0)
        return true;
    return transport->waitReadable(__milliseconds);
}

bool HttpSocket::hasPendingBytes() const {
    return getBufferedBytes() > 0 || transport->hasPendingBytes();
}

bool HttpSocket::isIdleAndOpen() const {
    if (getSocketHandle() == -1 || getBufferedBytes() > 0)
        return false;
    return transport->isIdleAndOpen();
}

// Sets sendFailed when the socket is shut or has no handle; otherwise the transport's result is
// returned as it is.
int HttpSocket::send(const char* __data, int __size, bool __more) {
    if (state.shut.load() || state.handle == -1) {
        state.sendFailed = true;
        return -1;
    }
    return transport->send(__data, __size, __more);
}

int HttpSocket::spliceFrom(HttpSocket& __from, SplicePipe& __pipe, int __wanted) {
    if (!__from.canSplice())
        return -1;
    return transport->spliceFrom(__from.state, __pipe, __wanted);
}

int HttpSocket::sendFile(int __file, uint64_t __offset, int __size) {
    return transport->sendFile(__file, __offset, __size);
}

void HttpSocket::shutdown() {
    state.shutDown();
}

// Gives up only after __stallMs without the unsent count shrinking: any drop restarts the clock.
// With __stallMs 1000 and 5000 bytes stuck for a second, the result is false. Unsigned subtraction
// keeps the comparison right across a wrap of the tick count. A failed count also gives false.
bool HttpSocket::waitSent(int __stallMs) {
    int queued = 0;
    uint32_t lastTaken = getTickCount();
    for (;;) {
        int before = queued;
        if ((queued = getUnsentBytes()) < 0)
            return false;
        if (queued == 0)
            return true;
        uint32_t now = getTickCount();
        if (queued < before)
            lastTaken = now;
        else if (now - lastTaken >= static_cast<uint32_t>(__stallMs))
            return false;
        sleepMilliseconds(waitSentSliceMs);
    }
}

int HttpSocket::getUnsentBytes() const {
    return transport->getUnsentBytes();
}

// Marks the socket shut, so the destructor skips the orderly TLS end and later calls fail.
// SO_LINGER with a zero timeout makes close() reset the connection instead of ending it normally.
// A socket already shut gets no linger.
void HttpSocket::resetOnClose() {
    if (state.shut.exchange(true))
        return;
    linger abort{1, 0};
    setsockopt(state.handle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void HttpSocket::shutdownSending() {
    if (getSocketHandle() != -1)
        transport->shutdownSending();
}

// Stored in state and applied to the kernel's receive and send timeouts: 1500 becomes 1 s and
// 500000 µs. A value of 0 means no timeout.
void HttpSocket::setTimeout(int __milliseconds) {
    state.timeoutMs = __milliseconds;
    timeval limit{__milliseconds / 1000, (__milliseconds % 1000) * 1000};
    setsockopt(state.handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(state.handle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reports -1 once shut, though the descriptor itself stays open until the destructor.
int HttpSocket::getSocketHandle() const {
    return state.shut.load() ? -1 : state.handle.load();
}

int HttpSocket::getLocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (state.handle == -1 ||
        getsockname(state.handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return portOf(address);
}

// True when the peer's port is __port and the peer is this machine, that is a connection back to
// that local port.
bool HttpSocket::leadsToLocalPort(int __port) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (state.handle == -1 ||
        getpeername(state.handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        portOf(peer) != __port)
        return false;
    return leadsToThisMachine();
}

bool HttpSocket::leadsToThisMachine() const {
    sockaddr_storage peer{};
    sockaddr_storage own{};
    socklen_t peerLength = sizeof peer;
    socklen_t ownLength = sizeof own;
    if (state.handle == -1 ||
        getpeername(state.handle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(state.handle, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return false;
    return OriginPolicy::leadsToThisMachine(reinterpret_cast<const sockaddr*>(&own),
                                            reinterpret_cast<const sockaddr*>(&peer));
}

// For a carried client, both the stated client and the connection that carried it must be on
// loopback.
bool HttpSocket::isFromLoopback() const {
    return OriginPolicy::isLoopbackClient(remoteAddress) && (!carried || carrierOnLoopback);
}

// Only the first call records whether the real connection is on loopback; later calls replace the
// client address but keep that first value.
void HttpSocket::setRemoteAddress(const sockaddr_in& __client) {
    if (!carried)
        carrierOnLoopback = OriginPolicy::isLoopbackClient(remoteAddress);
    carried = true;
    remoteAddress = __client;
}

// Empty when the peer cannot be read or is of another family, since the text starts zero-filled.
std::string HttpSocket::getPeerAddress() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (state.handle == -1 ||
        getpeername(state.handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                  sizeof text);
    return text;
}

// The deadline is in tick-count time, so unsigned arithmetic carries it over a wrap. Credit and
// any expiry of an earlier deadline are reset.
void HttpSocket::setReceiveDeadline(int __milliseconds, uint32_t __bytesPerSecond) {
    state.receiveDeadline = getTickCount() + static_cast<uint32_t>(__milliseconds);
    state.hasDeadline = true;
    state.deadlineRate = __bytesPerSecond;
    state.deadlineCredit = 0;
    state.expired = SocketState::Limit::none;
}

// Copies the buffered bytes without consuming them; when they do not reach __wanted, the transport
// is asked for the rest. True only when at least __wanted bytes were gathered.
bool HttpSocket::peek(std::string& __bytes, size_t __wanted, int __milliseconds) {
    __bytes.assign(readAhead.get() + aheadBegin, static_cast<size_t>(getBufferedBytes()));
    if (__bytes.size() >= __wanted) {
        __bytes.resize(__wanted);
        return true;
    }
    if (getSocketHandle() != -1)
        transport->peekAtHandle(__bytes, __wanted - __bytes.size(), __milliseconds);
    return __bytes.size() >= __wanted;
}

// Bytes already read ahead are handed to the TLS transport and the buffer is emptied, so plain
// reads never see them again. Replacing the transport destroys the plain one; the returned pointer
// stays owned by this socket.
TlsTransport* HttpSocket::startTls(SSL_CTX* __context, TlsHandshake& __outcome) {
    bool mayStart = transport->canStartTls();
    if (!mayStart || getSocketHandle() == -1) {
        __outcome.reason = !mayStart ? "TLS was already started on this connection"
                                     : "the connection is shut down";
        return nullptr;
    }
    // The bytes read ahead are the peer's first TLS bytes: OpenSSL reads
    // them before any at the handle.
    std::string ahead(readAhead.get() + aheadBegin, static_cast<size_t>(getBufferedBytes()));
    aheadBegin = aheadEnd = 0;
    auto* tls = new TlsTransport(state, __context, std::move(ahead));
    transport.reset(tls);
    return tls;
}

// A negative __deadlineMs means no deadline; otherwise the deadline covers only the handshake and
// is cleared after it, whatever its outcome.
HttpSocket::TlsHandshake HttpSocket::startClientTls(SSL_CTX* __context, const std::string& __host,
                                                    SSL_SESSION* __session, int __deadlineMs) {
    TlsHandshake outcome;
    TlsTransport* tls = startTls(__context, outcome);
    if (!tls)
        return outcome;
    if (__deadlineMs >= 0)
        setReceiveDeadline(__deadlineMs);
    outcome = tls->startClient(__host, __session);
    if (__deadlineMs >= 0)
        clearReceiveDeadline();
    return outcome;
}

// The server handshake runs without a deadline of its own.
HttpSocket::TlsHandshake HttpSocket::startServerTls(SSL_CTX* __context) {
    TlsHandshake outcome;
    TlsTransport* tls = startTls(__context, outcome);
    return tls ? tls->startServer() : outcome;
}

std::string HttpSocket::getAlpnProtocol() const {
    return transport->getAlpnProtocol();
}

bool HttpSocket::isTlsSessionReused() const {
    return transport->isSessionReused();
}

TlsSession HttpSocket::getTlsSession() const {
    return transport->getSession();
}
