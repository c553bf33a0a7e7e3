#include "net/httpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/cppthread.h"
#include "net/splicepipe.h"

std::atomic<int> HttpSocket::connectTimeoutMs{30 * 1000};

HttpSocket::~HttpSocket() {
    // A TLS connection that ends in order says so (close_notify), without
    // waiting: its session then stays one that a later connection may
    // resume. One ended by shutdown() or resetOnClose() does not.
    if (tls && tls->isEstablished() && !tls->isBroken() && !tls->isCloseSent() && !shut.load()) {
        ERR_clear_error();
        SSL_shutdown(tls->getSsl());
        ERR_clear_error();
    }
    tls.reset();
    if (socketHandle != -1)
        ::close(socketHandle);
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

// True when one of this machine's interfaces has an address of __family for
// which __matches holds. Looked up anew each time: addresses come and go,
// and only a request for the proxy's own port asks.
template <typename Match> bool isInterfaceAddress(int __family, Match __matches) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = interfaces; entry && !found; entry = entry->ifa_next)
        found =
            entry->ifa_addr && entry->ifa_addr->sa_family == __family && __matches(entry->ifa_addr);
    freeifaddrs(interfaces);
    return found;
}

} // namespace

bool HttpSocket::createSocket() {
    socketHandle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return socketHandle != -1;
}

// A head and the body behind it go out as separate sends: without this, the
// second would wait for the peer's delayed acknowledgement of the first.
static void sendWithoutDelay(int __handle) {
    int yes = 1;
    setsockopt(__handle, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool HttpSocket::bind(int __port, in_addr_t __address) {
    if (socketHandle == -1) {
        if (!createSocket())
            return false;
        int yes = 1;
        setsockopt(socketHandle, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(__port));
    local.sin_addr.s_addr = htonl(__address);
    return ::bind(socketHandle, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool HttpSocket::listen() {
    return ::listen(socketHandle, backlog) == 0;
}

HttpSocket* HttpSocket::accept() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int handle;
    do {
        handle =
            ::accept4(socketHandle, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (handle < 0 && errno == EINTR && !shut.load());
    if (handle < 0)
        return nullptr;
    sendWithoutDelay(handle);
    HttpSocket* sock = new HttpSocket;
    sock->socketHandle = handle;
    sock->remoteAddress = address;
    sock->accepted = true;
    return sock;
}

std::atomic<uint64_t> HttpSocket::acceptedSentBytes{0};
std::atomic<uint64_t> HttpSocket::connectedReceivedBytes{0};

void HttpSocket::countReceived(int __count) {
    auto count = static_cast<uint64_t>(__count);
    receivedBytes.store(receivedBytes.load(std::memory_order_relaxed) + count,
                        std::memory_order_relaxed);
    if (!accepted)
        connectedReceivedBytes.fetch_add(count, std::memory_order_relaxed);
}

void HttpSocket::countSent(int __count) {
    auto count = static_cast<uint64_t>(__count);
    sentBytes.store(sentBytes.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    if (accepted)
        acceptedSentBytes.fetch_add(count, std::memory_order_relaxed);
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
    std::vector<OriginAddress> found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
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

bool HttpSocket::connect(std::string __host, int __port) {
    bool leftOut = false;
    return connectResolved(__host, __port, true, leftOut);
}

bool HttpSocket::connectResolved(const std::string& __host, int __port, bool __mayReachHost,
                                 bool& __leftOut) {
    __leftOut = false;
    connectFailure = "no such port";
    if (shut.load() || __port < 1 || __port > 65535)
        return false;
    std::vector<OriginAddress> addresses = resolveAddresses(__host, __port);
    connectFailure = "name not found";
    for (const OriginAddress& origin : addresses) {
        // Judged on the address itself, after the name was resolved: the
        // one the connect goes to.
        if (!__mayReachHost && isHostOnly(reinterpret_cast<const sockaddr*>(&origin.address))) {
            __leftOut = true;
            continue;
        }
        // A shutdown() from another thread during an attempt ends the
        // attempt; the next address is not tried then.
        if (!useNewSocket(origin.address.ss_family) || shut.load())
            return false;
        if (connectTo(reinterpret_cast<const sockaddr*>(&origin.address), origin.length)) {
            sendWithoutDelay(socketHandle);
            return true;
        }
    }
    return false;
}

HttpSocket::OriginConnect HttpSocket::connectOrigin(const std::string& __host, int __port,
                                                    int __proxyPort, int __timeoutMs,
                                                    bool __clientOnLoopback) {
    bool leftOut = false;
    if (!connectResolved(__host, __port, __clientOnLoopback, leftOut))
        return leftOut ? OriginConnect::forbidden : OriginConnect::failed;
    if (leadsToLocalPort(__proxyPort))
        return OriginConnect::loopsBack;
    // An address routed to this machine that is on none of its interfaces
    // passes isHostOnly(): the connection itself tells.
    if (!__clientOnLoopback && leadsToThisMachine())
        return OriginConnect::forbidden;
    setTimeout(__timeoutMs);
    return OriginConnect::connected;
}

bool HttpSocket::useNewSocket(int __family) {
    int handle = ::socket(__family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle == -1)
        return false;
    int held = -1;
    if (socketHandle.compare_exchange_strong(held, handle))
        return true;
    // dup3 closes the socket held and puts the new one in its place at once.
    bool replaced = ::dup3(handle, held, O_CLOEXEC) == held;
    ::close(handle);
    return replaced;
}

bool HttpSocket::connectTo(const sockaddr* __address, socklen_t __length) {
    // Connect without blocking, so that an origin that never answers is given
    // up after connectTimeoutMs.
    int flags = fcntl(socketHandle, F_GETFL);
    fcntl(socketHandle, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(socketHandle, __address, __length);
    if (result != 0 && errno == EINPROGRESS) {
        // In slices, so that a shutdown() from another thread that came just
        // before the connect began is seen within one slice.
        pollfd waiting{socketHandle, POLLOUT, 0};
        int ready = 0;
        for (int waited = 0; ready == 0 && waited < connectTimeoutMs.load() && !shut.load();
             waited += connectSliceMs) {
            ready = poll(&waiting, 1, connectSliceMs);
            if (ready < 0 && errno == EINTR)
                ready = 0;
        }
        int error = ETIMEDOUT;
        socklen_t length = sizeof error;
        if (ready == 1)
            getsockopt(socketHandle, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error;
    }
    int error = errno;
    fcntl(socketHandle, F_SETFL, flags);
    if (result != 0)
        connectFailure = error == ECONNREFUSED ? "origin refused the connection"
                         : error == ETIMEDOUT
                             ? "origin did not answer the connection in time"
                             : std::string("cannot connect: ") + std::strerror(error);
    return result == 0;
}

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
        int taken = static_cast<int>(stop - begin) + (lineEnd ? 1 : 0);
        aheadBegin += taken;
        countReceived(taken);
        if (__buffer.size() > maxLineLength)
            return false;
        if (lineEnd)
            return true;
    }
}

bool HttpSocket::hasBufferedLine() const {
    return aheadBegin < aheadEnd &&
           std::memchr(readAhead.get() + aheadBegin, '\n',
                       static_cast<size_t>(aheadEnd - aheadBegin)) != nullptr;
}

bool HttpSocket::fillReadAhead() {
    if (shut.load() || socketHandle == -1)
        return false;
    if (!readAhead) {
        readAhead.reset(new (std::nothrow) char[bufferSize]);
        if (!readAhead)
            return false;
    }
    int count = receiveFromHandle(readAhead.get(), bufferSize);
    if (count <= 0)
        return false;
    aheadBegin = 0;
    aheadEnd = count;
    return true;
}

bool HttpSocket::send(const std::string& __buffer) {
    return sendAll(__buffer + "\r\n");
}

bool HttpSocket::sendAll(const std::string& __bytes) {
    const char* data = __bytes.data();
    size_t left = __bytes.size();
    // send() gives a slow peer the rest of a piece itself: one taken in
    // part is a failed send.
    while (left > 0) {
        int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
        if (send(data, chunk) != chunk)
            return false;
        data += chunk;
        left -= static_cast<size_t>(chunk);
    }
    return true;
}

int HttpSocket::receive(char* __data, int __size) {
    if (shut.load() || socketHandle == -1)
        return -1;
    int count;
    if (aheadBegin < aheadEnd) {
        count = __size < aheadEnd - aheadBegin ? __size : aheadEnd - aheadBegin;
        std::memcpy(__data, readAhead.get() + aheadBegin, static_cast<size_t>(count));
        aheadBegin += count;
    } else {
        count = receiveFromHandle(__data, __size);
    }
    if (count > 0)
        countReceived(count);
    return count;
}

int HttpSocket::receiveFromHandle(char* __data, int __size) {
    if (tls)
        return receiveTls(__data, __size);
    if (hasDeadline && !waitHandle(POLLIN, getTickCount(), true)) {
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t count;
    do {
        count = ::recv(socketHandle, __data, static_cast<size_t>(__size), 0);
    } while (count < 0 && errno == EINTR);
    endedByPeer = count == 0 || (count < 0 && (errno == ECONNRESET || errno == EPIPE));
    return static_cast<int>(count);
}

bool HttpSocket::waitReadable(int __milliseconds) {
    pollfd waiting{getSocketHandle(), POLLIN, 0};
    if (waiting.fd < 0)
        return false;
    if (getBufferedBytes() > 0)
        return true;
    uint32_t start = getTickCount();
    for (;;) {
        // Under TLS the handle may be readable with no plain byte behind it
        // (a session ticket, a record not yet whole), and plain bytes may
        // wait inside OpenSSL with nothing at the handle.
        if (tls && peekTls() != TlsPeek::wouldBlock)
            return true;
        int left = __milliseconds;
        if (__milliseconds >= 0) {
            left = __milliseconds - static_cast<int>(getTickCount() - start);
            if (left < 0)
                left = 0;
        }
        int ready;
        do {
            ready = poll(&waiting, 1, left);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || !tls || shut.load())
            return ready > 0;
        if (peekTls() != TlsPeek::wouldBlock)
            return true;
        if (left == 0)
            return false;
    }
}

bool HttpSocket::hasPendingBytes() const {
    if (getBufferedBytes() > 0)
        return true;
    if (tls)
        return socketHandle != -1 && !shut.load() && peekTls() == TlsPeek::bytes;
    int arrived = 0;
    return socketHandle != -1 && ioctl(socketHandle, FIONREAD, &arrived) == 0 && arrived > 0;
}

bool HttpSocket::isIdleAndOpen() const {
    int handle = getSocketHandle();
    if (handle == -1 || getBufferedBytes() > 0)
        return false;
    if (tls)
        return peekTls() == TlsPeek::wouldBlock;
    // The end of the stream, an error, or bytes all end the peek at once;
    // only one that would block finds the connection idle and open.
    char byte;
    ssize_t peeked;
    do {
        peeked = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int HttpSocket::send(const char* __data, int __size, bool __more) {
    if (shut.load() || socketHandle == -1) {
        sendFailed = true;
        return -1;
    }
    if (tls)
        return sendTls(__data, __size);
    // MSG_NOSIGNAL: a peer that has gone away fails the send, it does not
    // raise SIGPIPE.
    int flags = MSG_NOSIGNAL | (__more ? MSG_MORE : 0);
    // The time-out runs over one send() call as a whole: a slow peer that
    // took part of a large piece in that time is given the rest anew.
    int sent = 0;
    while (sent < __size) {
        ssize_t count =
            ::send(socketHandle, __data + sent, static_cast<size_t>(__size - sent), flags);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        countSent(static_cast<int>(count));
        sent += static_cast<int>(count);
    }
    if (sent != __size)
        sendFailed = true;
    return sent > 0 || __size == 0 ? sent : -1;
}

namespace {

// A splice() to a socket whose peer has gone raises SIGPIPE, which no flag
// holds back as MSG_NOSIGNAL does for send(): the signal is blocked for this
// thread while it splices, and one that was raised is taken back before the
// mask is restored.
class SigpipeHold {
public:
    SigpipeHold() {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    }
    ~SigpipeHold() {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t pipeOnly;
    sigset_t before;
};

} // namespace

int HttpSocket::spliceFrom(HttpSocket& __from, SplicePipe& __pipe, int __wanted) {
    if (shut.load() || socketHandle == -1) {
        sendFailed = true;
        return -1;
    }
    if (__from.shut.load() || __from.socketHandle == -1)
        return -1;
    if (__from.hasDeadline && !__from.waitHandle(POLLIN, getTickCount(), true)) {
        errno = ETIMEDOUT;
        return -1;
    }
    // The receive: as recv() does, within __from's time limit.
    size_t wanted =
        static_cast<size_t>(__wanted < __pipe.getCapacity() ? __wanted : __pipe.getCapacity());
    ssize_t count;
    do {
        count = splice(__from.socketHandle, nullptr, __pipe.getWriteEnd(), nullptr, wanted,
                       SPLICE_F_MOVE);
    } while (count < 0 && errno == EINTR);
    __from.endedByPeer = count == 0 || (count < 0 && (errno == ECONNRESET || errno == EPIPE));
    if (count <= 0)
        return static_cast<int>(count);
    __from.countReceived(static_cast<int>(count));
    // The send: the whole piece, within this socket's time limit for each
    // part of it.
    ssize_t moved = 0;
    {
        SigpipeHold hold;
        while (moved < count) {
            ssize_t sent = splice(__pipe.getReadEnd(), nullptr, socketHandle, nullptr,
                                  static_cast<size_t>(count - moved), SPLICE_F_MOVE);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            moved += sent;
        }
    }
    if (moved > 0)
        countSent(static_cast<int>(moved));
    if (moved != count) {
        sendFailed = true;
        return -1;
    }
    return static_cast<int>(count);
}

void HttpSocket::shutdown() {
    if (shut.exchange(true))
        return;
    int handle = socketHandle.load();
    if (handle != -1)
        ::shutdown(handle, SHUT_RDWR);
}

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
    int queued = 0;
    if (getSocketHandle() < 0 || ioctl(socketHandle, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

void HttpSocket::resetOnClose() {
    if (shut.exchange(true))
        return;
    linger abort{1, 0};
    setsockopt(socketHandle, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void HttpSocket::shutdownSending() {
    int handle = getSocketHandle();
    if (handle == -1)
        return;
    if (tls && tls->isEstablished() && !tls->isBroken() && !tls->isCloseSent()) {
        int error = 0;
        // 0 means close_notify went out and the peer's is still to come:
        // receives go on until it does.
        runTls([](SSL* __ssl) { return SSL_shutdown(__ssl) >= 0 ? 1 : -1; }, false, error);
        tls->markCloseSent();
    }
    ::shutdown(handle, SHUT_WR);
}

void HttpSocket::setTimeout(int __milliseconds) {
    timeoutMs = __milliseconds;
    timeval limit{__milliseconds / 1000, (__milliseconds % 1000) * 1000};
    setsockopt(socketHandle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socketHandle, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int HttpSocket::getSocketHandle() const {
    return shut.load() ? -1 : socketHandle.load();
}

int HttpSocket::getLocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socketHandle == -1 ||
        getsockname(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return portOf(address);
}

bool HttpSocket::leadsToLocalPort(int __port) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (socketHandle == -1 ||
        getpeername(socketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        portOf(peer) != __port)
        return false;
    return leadsToThisMachine();
}

bool HttpSocket::leadsToThisMachine() const {
    sockaddr_storage peer{};
    sockaddr_storage own{};
    socklen_t peerLength = sizeof peer;
    socklen_t ownLength = sizeof own;
    if (socketHandle == -1 ||
        getpeername(socketHandle, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(socketHandle, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        peer.ss_family != own.ss_family)
        return false;
    if (peer.ss_family == AF_INET) {
        in_addr_t peerAddress = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
        in_addr_t ownAddress = reinterpret_cast<const sockaddr_in&>(own).sin_addr.s_addr;
        return peerAddress == ownAddress || (ntohl(ownAddress) >> 24) == 127 ||
               isLocalAddress(peerAddress);
    }
    if (peer.ss_family != AF_INET6)
        return false;
    const in6_addr& peerAddress = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    const in6_addr& ownAddress = reinterpret_cast<const sockaddr_in6&>(own).sin6_addr;
    return std::memcmp(&peerAddress, &ownAddress, sizeof peerAddress) == 0 ||
           std::memcmp(&ownAddress, &in6addr_loopback, sizeof ownAddress) == 0 ||
           isLocalAddress(peerAddress);
}

bool HttpSocket::isFromLoopback() const {
    return remoteAddress.sin_family == AF_INET &&
           (ntohl(remoteAddress.sin_addr.s_addr) >> 24) == 127;
}

bool HttpSocket::isHostOnly(const sockaddr* __address) {
    if (__address->sa_family == AF_INET) {
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(__address)->sin_addr.s_addr;
        uint32_t host = ntohl(address);
        // 0.0.0.0/8 means this host; 169.254.0.0/16 is link-local.
        return (host >> 24) == 0 || (host >> 16) == 0xa9fe || isLocalAddress(address);
    }
    if (__address->sa_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(__address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        sockaddr_in mapped{};
        mapped.sin_family = AF_INET;
        std::memcpy(&mapped.sin_addr.s_addr, address.s6_addr + 12, sizeof mapped.sin_addr.s_addr);
        return isHostOnly(reinterpret_cast<const sockaddr*>(&mapped));
    }
    return IN6_IS_ADDR_LINKLOCAL(&address) || isLocalAddress(address);
}

bool HttpSocket::isThisMachine(const std::string& __host) {
    if (strcasecmp(__host.c_str(), "localhost") == 0)
        return true;
    in_addr address4{};
    if (inet_pton(AF_INET, __host.c_str(), &address4) == 1)
        return isLocalAddress(address4.s_addr);
    in6_addr address6{};
    return inet_pton(AF_INET6, __host.c_str(), &address6) == 1 && isLocalAddress(address6);
}

std::string HttpSocket::getPeerAddress() const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (socketHandle == -1 ||
        getpeername(socketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text,
                  sizeof text);
    return text;
}

bool HttpSocket::isLocalAddress(in_addr_t __address) {
    uint32_t address = ntohl(__address);
    if ((address >> 24) == 127 || address == INADDR_ANY)
        return true;
    return isInterfaceAddress(AF_INET, [__address](const sockaddr* __entry) {
        return reinterpret_cast<const sockaddr_in*>(__entry)->sin_addr.s_addr == __address;
    });
}

bool HttpSocket::isLocalAddress(const in6_addr& __address) {
    // ::ffff:a.b.c.d: an IPv6 socket connects to it over IPv4.
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(__address.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0) {
        in_addr_t mapped;
        std::memcpy(&mapped, __address.s6_addr + 12, sizeof mapped);
        return isLocalAddress(mapped);
    }
    if (std::memcmp(&__address, &in6addr_loopback, sizeof __address) == 0 ||
        std::memcmp(&__address, &in6addr_any, sizeof __address) == 0)
        return true;
    return isInterfaceAddress(AF_INET6, [&__address](const sockaddr* __entry) {
        const in6_addr& own = reinterpret_cast<const sockaddr_in6*>(__entry)->sin6_addr;
        return std::memcmp(&own, &__address, sizeof own) == 0;
    });
}

void HttpSocket::setReceiveDeadline(int __milliseconds) {
    receiveDeadline = getTickCount() + static_cast<uint32_t>(__milliseconds);
    hasDeadline = true;
}

bool HttpSocket::peek(std::string& __bytes, size_t __wanted, int __milliseconds) {
    __bytes.assign(readAhead.get() + aheadBegin, static_cast<size_t>(getBufferedBytes()));
    if (__bytes.size() >= __wanted) {
        __bytes.resize(__wanted);
        return true;
    }
    int handle = getSocketHandle();
    if (handle == -1 || tls)
        return false;
    size_t ahead = __bytes.size();
    size_t missing = __wanted - ahead;
    std::string peeked(missing, '\0');
    // The wait ends only when all that is missing has come (or the peer
    // ended): a poll would otherwise find the handle readable again and
    // again while part of it is there.
    int lowWater = missing < (1u << 20) ? static_cast<int>(missing) : (1 << 20);
    setsockopt(handle, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    uint32_t start = getTickCount();
    ssize_t count = 0;
    for (;;) {
        do {
            count = ::recv(handle, &peeked[0], missing, MSG_PEEK | MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count >= 0 && static_cast<size_t>(count) == missing)
            break;
        int left = __milliseconds - static_cast<int>(getTickCount() - start);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0 ||
            shut.load())
            break;
        pollfd waiting{handle, POLLIN | POLLRDHUP, 0};
        int ready = poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            break;
        // The peer ended its side: what has come is all there will be.
        if (ready > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            do {
                count = ::recv(handle, &peeked[0], missing, MSG_PEEK | MSG_DONTWAIT);
            } while (count < 0 && errno == EINTR);
            break;
        }
    }
    int one = 1;
    setsockopt(handle, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    if (count > 0)
        __bytes.append(peeked, 0, static_cast<size_t>(count));
    return __bytes.size() >= __wanted;
}

namespace {

// True when __host is an IPv4 or IPv6 address rather than a name.
bool isAddressLiteral(const std::string& __host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, __host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, __host.c_str(), address) == 1;
}

} // namespace

template <typename Setup>
HttpSocket::TlsHandshake HttpSocket::startTls(SSL_CTX* __context, Setup __setRole) {
    TlsHandshake outcome;
    int handle = getSocketHandle();
    if (tls || handle == -1) {
        outcome.reason =
            tls ? "TLS was already started on this connection" : "the connection is shut down";
        return outcome;
    }
    // The bytes read ahead are the peer's first TLS bytes: OpenSSL reads
    // them before any at the handle.
    std::string ahead(readAhead.get() + aheadBegin, static_cast<size_t>(getBufferedBytes()));
    aheadBegin = aheadEnd = 0;
    ERR_clear_error();
    tls = TlsStream::make(__context, handle, std::move(ahead));
    if (!tls || !__setRole(tls->getSsl())) {
        recordTlsError("TLS could not be set up");
        outcome.reason = tlsError;
        // Nothing plain may pass where TLS was meant to.
        if (tls)
            tls->markBroken();
        else
            shutdown();
        return outcome;
    }
    int error = 0;
    if (runTls([](SSL* __ssl) { return SSL_do_handshake(__ssl); }, true, error) == 1) {
        tls->markEstablished();
        tlsError.clear();
        outcome.result = TlsHandshake::established;
        return outcome;
    }
    tls->markBroken();
    long verified = SSL_get_verify_result(tls->getSsl());
    if (verified != X509_V_OK) {
        outcome.result = TlsHandshake::unverified;
        tlsError = X509_verify_cert_error_string(verified);
    }
    outcome.reason = tlsError;
    return outcome;
}

HttpSocket::TlsHandshake HttpSocket::startClientTls(SSL_CTX* __context, const std::string& __host,
                                                    SSL_SESSION* __session) {
    return startTls(__context, [&](SSL* __ssl) {
        SSL_set_connect_state(__ssl);
        if (__session && SSL_set_session(__ssl, __session) != 1)
            return false;
        if (isAddressLiteral(__host))
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(__ssl), __host.c_str()) == 1;
        // Wildcards stand for one whole label only, as browsers take them.
        SSL_set_hostflags(__ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // SSL_set_tlsext_host_name(), without the macro's C cast.
        return SSL_ctrl(__ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(__host.c_str())) == 1 &&
               SSL_set1_host(__ssl, __host.c_str()) == 1;
    });
}

HttpSocket::TlsHandshake HttpSocket::startServerTls(SSL_CTX* __context) {
    return startTls(__context, [](SSL* __ssl) {
        SSL_set_accept_state(__ssl);
        return true;
    });
}

std::string HttpSocket::getAlpnProtocol() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    if (tls)
        SSL_get0_alpn_selected(tls->getSsl(), &protocol, &length);
    return protocol ? std::string(reinterpret_cast<const char*>(protocol), length) : std::string();
}

bool HttpSocket::isTlsSessionReused() const {
    return tls && tls->isEstablished() && SSL_session_reused(tls->getSsl()) == 1;
}

TlsSession HttpSocket::getTlsSession() const {
    if (!tls || !tls->isEstablished())
        return nullptr;
    TlsSession session(SSL_get1_session(tls->getSsl()));
    if (session && SSL_SESSION_is_resumable(session.get()) != 1)
        session.reset();
    return session;
}

template <typename Step> int HttpSocket::runTls(Step __step, bool __isReceive, int& __error) {
    uint32_t start = getTickCount();
    for (;;) {
        if (shut.load() || tls->isBroken()) {
            __error = SSL_ERROR_SYSCALL;
            if (shut.load() || tlsError.empty())
                tlsError = shut.load() ? "the connection is shut down" : "TLS failed before";
            return -1;
        }
        ERR_clear_error();
        int result = __step(tls->getSsl());
        if (result > 0)
            return result;
        __error = SSL_get_error(tls->getSsl(), result);
        short events = __error == SSL_ERROR_WANT_READ    ? POLLIN
                       : __error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
        if (events == 0) {
            recordTlsError(__error == SSL_ERROR_ZERO_RETURN ? "the peer ended TLS (close_notify)"
                           : tls->hasSeenEnd()              ? "the peer closed the connection"
                                                            : "the connection failed");
            return result;
        }
        if (!waitHandle(events, start, __isReceive)) {
            tlsError = "timed out";
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

bool HttpSocket::waitHandle(short __events, uint32_t __start, bool __isReceive) {
    pollfd waiting{socketHandle, __events, 0};
    for (;;) {
        // Signed: a limit that has passed leaves no time, not four billion
        // milliseconds. The nearer of the two limits holds.
        uint32_t now = getTickCount();
        bool limited = false;
        int32_t left = -1;
        if (timeoutMs > 0) {
            left = timeoutMs - static_cast<int32_t>(now - __start);
            limited = true;
        }
        if (__isReceive && hasDeadline) {
            int32_t toDeadline = static_cast<int32_t>(receiveDeadline - now);
            if (!limited || toDeadline < left)
                left = toDeadline;
            limited = true;
        }
        if (limited && left <= 0)
            return false;
        int ready = poll(&waiting, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

int HttpSocket::receiveTls(char* __data, int __size) {
    int error = 0;
    int count = runTls([&](SSL* __ssl) { return SSL_read(__ssl, __data, __size); }, true, error);
    if (count > 0) {
        endedByPeer = false;
        // A read gives one record at most: the records that have arrived
        // behind it are taken as well, without waiting, so that one receive
        // brings what a plain one would. An end or a failure met here is
        // met again by the next receive.
        while (count < __size) {
            ERR_clear_error();
            int more = SSL_read(tls->getSsl(), __data + count, __size - count);
            if (more <= 0) {
                ERR_clear_error();
                break;
            }
            count += more;
        }
        return count;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        endedByPeer = true;
        return 0;
    }
    // An end of the stream without close_notify may be a body cut short by
    // someone in between: it is a failure, though one of the peer's side.
    endedByPeer = tls->hasSeenEnd() || tls->wasReset();
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
        tls->markBroken();
    return -1;
}

int HttpSocket::sendTls(const char* __data, int __size) {
    if (__size <= 0)
        return 0;
    int error = 0;
    // Whole or not at all: OpenSSL takes the rest of a record it could not
    // send at once on the next call, which runTls() makes with the same
    // bytes.
    int count = runTls([&](SSL* __ssl) { return SSL_write(__ssl, __data, __size); }, false, error);
    if (count > 0) {
        countSent(count);
        if (count == __size)
            return count;
    }
    if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
        tls->markBroken();
    sendFailed = true;
    return count > 0 ? count : -1;
}

HttpSocket::TlsPeek HttpSocket::peekTls() const {
    if (tls->isBroken() || !tls->isEstablished())
        return TlsPeek::ended;
    if (SSL_pending(tls->getSsl()) > 0)
        return TlsPeek::bytes;
    ERR_clear_error();
    char byte;
    int result = SSL_peek(tls->getSsl(), &byte, 1);
    if (result > 0)
        return TlsPeek::bytes;
    int error = SSL_get_error(tls->getSsl(), result);
    ERR_clear_error();
    // A peek that would have to send (a key update answered) is left to
    // the receive that follows.
    return error == SSL_ERROR_WANT_READ ? TlsPeek::wouldBlock : TlsPeek::ended;
}

void HttpSocket::recordTlsError(const char* __fallback) {
    tlsError.clear();
    char text[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        if (!tlsError.empty())
            tlsError += "; ";
        tlsError += text;
    }
    if (tlsError.empty())
        tlsError =
            tls && tls->getLastErrno() != 0 ? std::strerror(tls->getLastErrno()) : __fallback;
}
