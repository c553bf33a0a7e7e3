// Helpers for tests that talk over real loopback sockets: raw clients, TCP
// pairs of HttpSockets, a scripted origin and an in-process proxy, all on
// ephemeral ports of 127.0.0.1 (scripted origins also of ::1).
#ifndef SHOAL_TESTSUPPORT_H
#define SHOAL_TESTSUPPORT_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/httpsocket.h"
#include "proxy/httpserver.h"

namespace test {

// True in a build under sanitizers (SHOAL_SANITIZE), where everything runs
// several times slower: there the longest cases run fewer loops or move less
// data, never fewer kinds of case.
#ifdef SHOAL_SANITIZED_BUILD
constexpr bool isSanitizedBuild = true;
#else
constexpr bool isSanitizedBuild = false;
#endif

// __size bytes drawn from a generator seeded with __seed.
std::string randomBytes(size_t __size, unsigned __seed);

// Sets __limit (one of the proxy's time limits, as
// HttpConnection::originTimeoutMs) to __value while it lives, and puts the
// value it had back when it ends.
class LimitWhileAlive {
public:
    LimitWhileAlive(std::atomic<int>& __limit, int __value)
        : limit(__limit), saved(__limit.exchange(__value)) {}
    ~LimitWhileAlive() { limit = saved; }
    LimitWhileAlive(const LimitWhileAlive&) = delete;
    LimitWhileAlive& operator=(const LimitWhileAlive&) = delete;

private:
    std::atomic<int>& limit;
    int saved;
};

// The IPv6 loopback address.
inline const std::string ipv6Loopback = "::1";
// True when a socket can listen on ::1: tests of IPv6 origins are skipped
// without it.
bool hasIpv6Loopback();

// A free TCP port on __address, 127.0.0.1 or ::1 (bound once, then released),
// or 0.
int freePort(const std::string& __address = "127.0.0.1");

// A plain socket listening on __address (an IPv4 or IPv6 address) at
// __port, or at an ephemeral port when __port is 0; __port then holds the
// port bound. -1 when it cannot listen there.
int listenOn(const std::string& __address, int& __port);

// A plain socket connected to 127.0.0.1:__port, or to __address:__port (an
// IPv4 or IPv6 address), or -1.
int connectTo(int __port);
int connectTo(const std::string& __address, int __port);
bool sendAll(int __fd, const std::string& __data);
// How a read that waits for the peer's end stopped: the peer closed its
// side in order, reset the connection, or sent nothing for the time given.
enum class PeerEnd { closed, reset, silent };
std::ostream& operator<<(std::ostream& __out, PeerEnd __end);

// The bytes a peer sent up to its end, and how it ended.
struct Received {
    std::string bytes;
    PeerEnd end = PeerEnd::silent;
    bool operator==(const Received& __other) const {
        return bytes == __other.bytes && end == __other.end;
    }
};
// Bytes printed as far as the first 200 (bodies run to megabytes).
std::ostream& operator<<(std::ostream& __out, const Received& __received);

// Reads until the peer closes or resets, or __timeoutMs pass without a byte.
Received readAll(int __fd, int __timeoutMs = 5000);
// Waits until the peer of __fd has ended its side (a close or a reset),
// without taking a byte; false when __timeoutMs passed first.
bool waitPeerEnd(int __fd, int __timeoutMs = 5000);
// The status line of an error answer the proxy gave itself and the title of
// its page, as "STATUS LINE | TITLE" ("HTTP/1.1 502 Bad Gateway | Origin
// refused the connection"); "" unless __bytes is exactly one such answer: a
// head with "Content-Type: text/html; charset=utf-8" and the page of the
// length it gives (__headOnly: the head alone, as to a HEAD).
std::string describeErrorAnswer(const std::string& __bytes, bool __headOnly = false);
// Reads until __data ends with __marker, the peer closes, or the time is up.
std::string readUntil(int __fd, const std::string& __marker, int __timeoutMs = 5000);
// Reads __size bytes, or fewer when the peer closes or the time is up.
std::string readExactly(int __fd, size_t __size, int __timeoutMs = 5000);
// The same, telling how the peer ended when fewer came: silent when all
// __size bytes came or the time ran out.
Received readUpTo(int __fd, size_t __size, int __timeoutMs = 5000);
// How the peer ended the connection within __timeoutMs; silent when it did
// not (bytes still arriving before the end are read and dropped).
PeerEnd waitClosed(int __fd, int __timeoutMs = 5000);

// The first flight of an OpenSSL client, as it goes on the wire: a
// ClientHello naming __serverName (no server name when "") and offering
// __alpnProtocols (in ALPN's wire form, "\x02h2..."; none when "").
std::string clientHello(const std::string& __serverName, const std::string& __alpnProtocols = "");

// Two connected HttpSockets over loopback: `near` made by connect, `far` by
// accept.
struct TcpPair {
    TcpPair();
    std::unique_ptr<HttpSocket> near;
    std::unique_ptr<HttpSocket> far;
};

// One accepted connection of a ScriptedOrigin, for its handler.
class OriginConnection {
public:
    explicit OriginConnection(int __fd) : fd(__fd) {}
    // The next request head, up to and including its empty line; "" when the
    // client closed first.
    std::string readHead();
    // Exactly __size bytes (fewer when the client closed first).
    std::string readBytes(size_t __size);
    bool send(const std::string& __data) { return sendAll(fd, __data); }
    // Ends the connection both ways; the descriptor itself is closed when the
    // handler returns.
    void close();
    // Waits until the proxy closes the connection, answering nothing.
    void holdSilently();
    int handle() const { return fd; }

private:
    int fd;
    std::string pending; // bytes read past the last head
};

// The first position of "Range: bytes=N-" in a request head, or 0.
size_t rangeStart(const std::string& __head);

// A small origin on 127.0.0.1, or on the address given (::1, say), whose
// every connection runs __handler on a thread of its own. Records each
// request head it reads through readHead().
class ScriptedOrigin {
public:
    using Handler = std::function<void(OriginConnection&, int __index)>;
    explicit ScriptedOrigin(Handler __handler, const std::string& __address = "127.0.0.1");
    // Stops accepting, ends every connection and joins every thread.
    ~ScriptedOrigin();
    int port() const { return listenPort; }
    int connectionCount() const { return accepted.load(); }
    // False when it could not listen on its address.
    bool isListening() const { return listenFd >= 0; }

private:
    void acceptLoop();

    Handler handler;
    int listenFd = -1;
    int listenPort = 0;
    std::atomic<int> accepted{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex; // guards threads and fds
    std::vector<std::thread> threads;
    std::vector<int> fds;
    std::thread acceptor;
};

// The proxy's listener on an ephemeral port, in this process.
class InProcessProxy {
public:
    InProcessProxy();
    // Stops the listener, which closes and joins every connection.
    ~InProcessProxy();
    int port() const { return proxyPort; }

private:
    HttpServer server;
    int proxyPort = 0;
};

// Runs __body in a child process with namespaces of its own: unshare()
// with __namespaces (CLONE_NEWNET, CLONE_NEWNS, ...), then __setUp, which
// readies them and returns false when it cannot. The text __body returned;
// __made is false when the namespaces cannot be made or set up here (then
// __body did not run).
std::string inChildNamespaces(int __namespaces, const std::function<bool()>& __setUp,
                              const std::function<std::string()>& __body, bool& __made);

// Counts of this process's open descriptors and threads (from /proc).
int openDescriptors(int __pid = 0);
int threadCount(int __pid = 0);

// A process's threads and open descriptors at one moment.
struct Figures {
    int threads = 0;
    int descriptors = 0;
};
Figures figuresOf(int __pid);
// The lowest figures seen over __ms: what an idle process holds once the
// connections that have just ended are torn down.
Figures idleFigures(int __pid, int __ms = 300);
// Waits until __pid holds at most __limit's threads and descriptors plus
// __margin each; __seen gets the last figures read.
bool waitForFigures(int __pid, const Figures& __limit, int __margin, int __timeoutMs,
                    Figures& __seen);
std::ostream& operator<<(std::ostream& __out, const Figures& __figures);

} // namespace test

#endif
