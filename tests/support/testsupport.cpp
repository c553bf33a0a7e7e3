/*
 * Socket, TLS and process helpers for tests. socketAddress turns a literal IPv4 or IPv6 address
 * into a socket address for listenOn and connectTo. Each read helper polls before every recv and
 * reports in Received or PeerEnd how the peer ended. ScriptedOrigin accepts on its own thread and
 * runs the handler for each connection on a new thread, keeping live descriptors in a list under a
 * mutex so its destructor can shut them down. The /proc readers count a process's threads and
 * descriptors, which idleFigures and waitForFigures sample repeatedly.
 */
#include "testsupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>

#include "process.h"

namespace test {

// The same seed always gives the same bytes; each byte is the low 8 bits of one draw.
std::string randomBytes(size_t __size, unsigned __seed) {
    std::mt19937 generator(__seed);
    std::string data(__size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator() & 0xff);
    return data;
}

namespace {

// __address (an IPv4 or IPv6 address) and __port as a socket address; false
// when __address is neither.
bool socketAddress(const std::string& __address, int __port, sockaddr_storage& __socketAddress,
                   socklen_t& __length) {
    // Zeroing the whole storage leaves padding, flow info and scope id at 0.
    __socketAddress = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&__socketAddress);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&__socketAddress);
    // IPv4 is tried first; "::1" fails there and parses as IPv6, while host names fail both.
    if (inet_pton(AF_INET, __address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(__port));
        __length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, __address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(__port));
        __length = sizeof *v6;
        return true;
    }
    return false;
}

// Waits until __fd is readable; false when __timeoutMs passed first.
bool waitReadable(int __fd, int __timeoutMs) {
    // A poll error also counts as not readable.
    pollfd waiting{__fd, POLLIN, 0};
    return poll(&waiting, 1, __timeoutMs) > 0;
}

} // namespace

// A __port of 0 asks the kernel for a free port; getsockname then writes the port actually bound
// back into __port.
int listenOn(const std::string& __address, int& __port) {
    sockaddr_storage address;
    socklen_t length;
    if (!socketAddress(__address, __port, address, length))
        return -1;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int yes = 1;
    // SO_REUSEADDR lets a port still in TIME_WAIT be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    __port = address.ss_family == AF_INET
                 ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                 : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

bool hasIpv6Loopback() {
    // Binding the IPv6 loopback succeeds only where that address is configured.
    return freePort(ipv6Loopback) != 0;
}

// 0 when nothing could be bound; the socket is closed before the port is returned.
int freePort(const std::string& __address) {
    int port = 0;
    int fd = listenOn(__address, port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

int connectTo(int __port) {
    return connectTo("127.0.0.1", __port);
}

int connectTo(const std::string& __address, int __port) {
    sockaddr_storage address;
    socklen_t length;
    if (!socketAddress(__address, __port, address, length))
        return -1;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// a return of 0 or less gives false.
bool sendAll(int __fd, const std::string& __data) {
    size_t sent = 0;
    while (sent < __data.size()) {
        ssize_t n = ::send(__fd, __data.data() + sent, __data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// silent leaves the switch and is printed after it.
std::ostream& operator<<(std::ostream& __out, PeerEnd __end) {
    switch (__end) {
    case PeerEnd::closed:
        return __out << "closed";
    case PeerEnd::reset:
        return __out << "reset";
    case PeerEnd::silent:
        break;
    }
    return __out << "silent (no close within the time limit)";
}

std::ostream& operator<<(std::ostream& __out, const Received& __received) {
    // At most 200 bytes are printed, escaped by gtest's printer, with "..." marking the cut.
    const size_t shown = 200;
    __out << __received.bytes.size() << " bytes ";
    testing::internal::UniversalPrint(__received.bytes.substr(0, shown), &__out);
    if (__received.bytes.size() > shown)
        __out << "...";
    return __out << ", then " << __received.end;
}

namespace {

// The end that a receive result of __n (with errno) tells of.
PeerEnd endOf(ssize_t __n) {
    // 0 is an orderly close; a negative result is a reset only with ECONNRESET, and any other
    // error counts as closed.
    return __n == 0 || errno != ECONNRESET ? PeerEnd::closed : PeerEnd::reset;
}

} // namespace

// For "HTTP/1.1 404 Not Found", the HTML type field, "Content-Length: 42" and a 42-byte body with
// <title>Gone</title>, the result is "HTTP/1.1 404 Not Found | Gone"; with __headOnly the body
// must be empty, the length is not compared and the status line alone is returned.
std::string describeErrorAnswer(const std::string& __bytes, bool __headOnly) {
    size_t headEnd = __bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return "";
    // headEnd + 2 keeps the last field's CRLF, so searches for fields ending in "\r\n" also find
    // the last one.
    const std::string head = __bytes.substr(0, headEnd + 2);
    const std::string body = __bytes.substr(headEnd + 4);
    const std::string lengthField = "\r\nContent-Length: ";
    size_t length = head.find(lengthField);
    if (head.find("\r\nContent-Type: text/html; charset=utf-8\r\n") == std::string::npos ||
        length == std::string::npos)
        return "";
    size_t valueStart = length + lengthField.size();
    // The value runs from after "Content-Length: " to the end of its line.
    const std::string value = head.substr(valueStart, head.find("\r\n", valueStart) - valueStart);
    if (__headOnly ? !body.empty() : value != std::to_string(body.size()))
        return "";
    std::string described = head.substr(0, head.find("\r\n"));
    if (__headOnly)
        return described;
    size_t title = body.find("<title>");
    size_t titleEnd = body.find("</title>");
    if (title == std::string::npos || titleEnd == std::string::npos)
        return "";
    // 7 is the length of "<title>".
    return described + " | " + body.substr(title + 7, titleEnd - title - 7);
}

bool waitPeerEnd(int __fd, int __timeoutMs) {
    // Only POLLRDHUP is asked for, so data waiting to be read does not end the wait; POLLHUP and
    // POLLERR are reported anyway.
    pollfd waiting{__fd, POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, __timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// __timeoutMs bounds each quiet gap, not the whole read; end is set only when recv returns 0 or
// fails.
Received readAll(int __fd, int __timeoutMs) {
    Received received;
    char buffer[65536];
    while (waitReadable(__fd, __timeoutMs)) {
        ssize_t n = recv(__fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            received.end = endOf(n);
            break;
        }
        received.bytes.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// One byte per recv, so nothing after the marker is taken from the socket; without the marker it
// returns whatever arrived before a quiet gap or the end.
std::string readUntil(int __fd, const std::string& __marker, int __timeoutMs) {
    std::string data;
    char byte;
    while (data.size() < __marker.size() ||
           data.compare(data.size() - __marker.size(), __marker.size(), __marker) != 0) {
        if (!waitReadable(__fd, __timeoutMs) || recv(__fd, &byte, 1, 0) != 1)
            break;
        data += byte;
    }
    return data;
}

// Can return fewer than __size bytes when the peer ends or goes quiet first.
std::string readExactly(int __fd, size_t __size, int __timeoutMs) {
    return readUpTo(__fd, __size, __timeoutMs).bytes;
}

Received readUpTo(int __fd, size_t __size, int __timeoutMs) {
    Received received;
    char buffer[65536];
    while (received.bytes.size() < __size && waitReadable(__fd, __timeoutMs)) {
        // Asking for no more than is missing leaves anything beyond __size in the socket.
        size_t wanted = std::min(sizeof buffer, __size - received.bytes.size());
        ssize_t n = recv(__fd, buffer, wanted, 0);
        if (n <= 0) {
            received.end = endOf(n);
            break;
        }
        received.bytes.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Unlike readAll, the time limit is one total deadline; data arriving meanwhile is discarded.
PeerEnd waitClosed(int __fd, int __timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(__timeoutMs);
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !waitReadable(__fd, static_cast<int>(left)))
            return PeerEnd::silent;
        ssize_t n = recv(__fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return endOf(n);
    }
}

// Memory BIOs capture the handshake: with nothing to read, SSL_connect writes the ClientHello into
// out and stops, and those raw bytes are returned; __alpnProtocols goes to OpenSSL as is, in its
// length-prefixed wire format.
std::string clientHello(const std::string& __serverName, const std::string& __alpnProtocols) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!__alpnProtocols.empty())
        SSL_CTX_set_alpn_protos(context,
                                reinterpret_cast<const unsigned char*>(__alpnProtocols.data()),
                                static_cast<unsigned>(__alpnProtocols.size()));
    SSL* ssl = SSL_new(context);
    if (!__serverName.empty())
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(__serverName.c_str()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes both BIOs, so SSL_free below releases them.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);
    char* bytes = nullptr;
    long size = BIO_get_mem_data(out, &bytes);
    // The data belongs to the BIO, so it is copied before SSL_free.
    std::string hello(bytes, static_cast<size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

TcpPair::TcpPair() {
    HttpSocket listener;
    listener.bind(0);
    listener.listen();
    near.reset(new HttpSocket);
    // The kernel completes the handshake into the listen backlog, so connecting before accept
    // works on one thread.
    near->connect("127.0.0.1", listener.getLocalPort());
    far.reset(listener.accept());
}

void OriginConnection::close() {
    ::shutdown(fd, SHUT_RDWR);
}

// Reads and discards until the peer closes or recv fails, never answering.
void OriginConnection::holdSilently() {
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
}

// "Range: bytes=500-" gives 500: 15 is the length of "\r\nRange: bytes=", and stoul stops at the
// '-'; without the field it is 0.
size_t rangeStart(const std::string& __head) {
    size_t field = __head.find("\r\nRange: bytes=");
    return field == std::string::npos ? 0 : std::stoul(__head.substr(field + 15));
}

// Bytes read past the head stay in pending for the next readHead or readBytes; ten quiet seconds
// or the peer's end give "".
std::string OriginConnection::readHead() {
    char buffer[4096];
    for (;;) {
        size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return head;
        }
        if (!waitReadable(fd, 10000))
            return std::string();
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::string();
        pending.append(buffer, static_cast<size_t>(n));
    }
}

// Serves pending bytes first; may return fewer than __size when the peer ends or stays quiet for
// ten seconds.
std::string OriginConnection::readBytes(size_t __size) {
    char buffer[4096];
    while (pending.size() < __size && waitReadable(fd, 10000)) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
    }
    std::string data = pending.substr(0, __size);
    pending.erase(0, data.size());
    return data;
}

ScriptedOrigin::ScriptedOrigin(Handler __handler, const std::string& __address)
    : handler(std::move(__handler)) {
    // When listening fails, no acceptor thread runs and the destructor returns early.
    listenFd = listenOn(__address, listenPort);
    if (listenFd >= 0)
        acceptor = std::thread([this] { acceptLoop(); });
}

// Order matters: the listener's shutdown wakes accept4, joining the acceptor stops new threads,
// shutting down the connections wakes handlers blocked in recv, and only then are their threads
// joined.
ScriptedOrigin::~ScriptedOrigin() {
    stopping.store(true);
    if (listenFd < 0)
        return;
    ::shutdown(listenFd, SHUT_RDWR);
    acceptor.join();
    ::close(listenFd);
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (int fd : fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : threads)
        thread.join();
}

void ScriptedOrigin::acceptLoop() {
    while (!stopping.load()) {
        // A failed accept is retried unless the destructor has set stopping.
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping.load())
                return;
            continue;
        }
        // Connections are numbered from 0 in accept order.
        int index = accepted.fetch_add(1);
        // The lock covers both the list and the start of the thread; the new thread's own lock for
        // its cleanup waits until this iteration releases it.
        std::lock_guard<std::mutex> guard(mutex);
        fds.push_back(fd);
        threads.emplace_back([this, fd, index] {
            {
                // The OriginConnection's scope ends before its descriptor leaves the list and is
                // closed.
                OriginConnection connection(fd);
                handler(connection, index);
            }
            // Closed only here, once no other thread can still shut it down.
            std::lock_guard<std::mutex> closing(mutex);
            fds.erase(std::find(fds.begin(), fds.end(), fd));
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
}

InProcessProxy::InProcessProxy() : server(0) {
    std::string error;
    server.openListener(error);
    proxyPort = server.getPort();
    server.startThread();
}

InProcessProxy::~InProcessProxy() {
    server.stop();
    server.joinThread();
}

std::string inChildNamespaces(int __namespaces, const std::function<bool()>& __setUp,
                              const std::function<std::string()>& __body, bool& __made) {
    // Forks a child that unshares __namespaces, runs __setUp and __body and writes the body's
    // string to a pipe; the parent reads it to end of file and reaps the child. __made is false
    // only when the child exited with 90 or fork or waitpid failed.
    __made = false;
    int results[2];
    if (pipe(results) != 0)
        return "";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(results[0]);
        // 90: the namespaces cannot be had here.
        if (getppid() != parent || unshare(__namespaces) != 0 || !__setUp())
            _exit(90);
        std::string found = __body();
        // Exit status 1 when the result could not be written whole.
        _exit(write(results[1], found.data(), found.size()) == static_cast<ssize_t>(found.size())
                  ? 0
                  : 1);
    }
    close(results[1]);
    // Until the child ends: its end of the pipe closes with it.
    std::string found;
    char buffer[4096];
    // A failed fork gives a negative pid, which skips the read.
    for (ssize_t n; pid > 0 && (n = read(results[0], buffer, sizeof buffer)) > 0;)
        found.append(buffer, static_cast<size_t>(n));
    close(results[0]);
    int status = 0;
    // A child ended by a signal still counts as made.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        __made = !WIFEXITED(status) || WEXITSTATUS(status) != 90;
    return found;
}

int openDescriptors(int __pid) {
    std::string path = __pid ? "/proc/" + std::to_string(__pid) + "/fd" : "/proc/self/fd";
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// "Threads:\t5" gives 5, since stoi skips the leading whitespace; -1 when the file or the line is
// missing.
int threadCount(int __pid) {
    std::string path = __pid ? "/proc/" + std::to_string(__pid) + "/status" : "/proc/self/status";
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0)
            return std::stoi(line.substr(8));
    return -1;
}

Figures figuresOf(int __pid) {
    return Figures{threadCount(__pid), openDescriptors(__pid)};
}

// The condition is never met, so sampling runs every 10 ms for all of __ms, keeping each field's
// minimum separately.
Figures idleFigures(int __pid, int __ms) {
    Figures lowest = figuresOf(__pid);
    waitUntil(
        [&] {
            Figures now = figuresOf(__pid);
            lowest.threads = std::min(lowest.threads, now.threads);
            lowest.descriptors = std::min(lowest.descriptors, now.descriptors);
            return false;
        },
        __ms);
    return lowest;
}

// __seen holds the last sample whether or not the limit was reached.
bool waitForFigures(int __pid, const Figures& __limit, int __margin, int __timeoutMs,
                    Figures& __seen) {
    return waitUntil(
        [&] {
            __seen = figuresOf(__pid);
            return __seen.threads <= __limit.threads + __margin &&
                   __seen.descriptors <= __limit.descriptors + __margin;
        },
        __timeoutMs);
}

std::ostream& operator<<(std::ostream& __out, const Figures& __figures) {
    return __out << __figures.threads << " threads, " << __figures.descriptors << " descriptors";
}

} // namespace test
