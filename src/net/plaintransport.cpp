#include "net/plaintransport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/cppthread.h"
#include "net/splicepipe.h"

int PlainTransport::receive(char* __data, int __size) {
    if (socket.hasDeadline && !socket.waitHandle(POLLIN, getTickCount(), true)) {
        socket.noteReceiveEnd(true);
        errno = ETIMEDOUT;
        return -1;
    }
    ssize_t count;
    do {
        count = ::recv(socket.handle, __data, static_cast<size_t>(__size), 0);
    } while (count < 0 && errno == EINTR);
    socket.endedByPeer = count == 0 || (count < 0 && (errno == ECONNRESET || errno == EPIPE));
    // SO_RCVTIMEO ends a receive with EAGAIN.
    socket.noteReceiveEnd(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    return static_cast<int>(count);
}

template <typename SendPart> int PlainTransport::sendWhole(int __size, SendPart __sendPart) {
    // The time-out runs over one system call as a whole: a slow peer that
    // took part of a large piece in that time is given the rest anew.
    int sent = 0;
    while (sent < __size) {
        ssize_t count = __sendPart(sent);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        socket.countSent(static_cast<int>(count));
        sent += static_cast<int>(count);
    }
    if (sent != __size)
        socket.sendFailed = true;
    return sent > 0 || __size == 0 ? sent : -1;
}

int PlainTransport::send(const char* __data, int __size, bool __more) {
    // MSG_NOSIGNAL: a peer that has gone away fails the send, it does not
    // raise SIGPIPE.
    int flags = MSG_NOSIGNAL | (__more ? MSG_MORE : 0);
    return sendWhole(__size, [&](int __sent) {
        return ::send(socket.handle, __data + __sent, static_cast<size_t>(__size - __sent), flags);
    });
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

int PlainTransport::spliceFrom(SocketState& __from, SplicePipe& __pipe, int __wanted) {
    if (socket.shut.load() || socket.handle == -1) {
        socket.sendFailed = true;
        return -1;
    }
    if (__from.shut.load() || __from.handle == -1)
        return -1;
    if (__from.hasDeadline && !__from.waitHandle(POLLIN, getTickCount(), true)) {
        __from.noteReceiveEnd(true);
        errno = ETIMEDOUT;
        return -1;
    }
    // The receive: as recv() does, within __from's time limit.
    size_t wanted =
        static_cast<size_t>(__wanted < __pipe.getCapacity() ? __wanted : __pipe.getCapacity());
    ssize_t count;
    do {
        count =
            splice(__from.handle, nullptr, __pipe.getWriteEnd(), nullptr, wanted, SPLICE_F_MOVE);
    } while (count < 0 && errno == EINTR);
    __from.endedByPeer = count == 0 || (count < 0 && (errno == ECONNRESET || errno == EPIPE));
    __from.noteReceiveEnd(count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (count <= 0)
        return static_cast<int>(count);
    __from.countReceived(static_cast<int>(count));
    // The send: the whole piece, within this socket's time limit for each
    // part of it.
    ssize_t moved = 0;
    {
        SigpipeHold hold;
        while (moved < count) {
            ssize_t sent = splice(__pipe.getReadEnd(), nullptr, socket.handle, nullptr,
                                  static_cast<size_t>(count - moved), SPLICE_F_MOVE);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            moved += sent;
        }
    }
    if (moved > 0)
        socket.countSent(static_cast<int>(moved));
    if (moved != count) {
        socket.sendFailed = true;
        return -1;
    }
    return static_cast<int>(count);
}

int PlainTransport::sendFile(int __file, uint64_t __offset, int __size) {
    if (socket.shut.load() || socket.handle == -1) {
        socket.sendFailed = true;
        return -1;
    }
    // Within this socket's time limit for each part, as send() does.
    off_t offset = static_cast<off_t>(__offset);
    SigpipeHold hold;
    return sendWhole(__size, [&](int __sent) {
        return sendfile(socket.handle, __file, &offset, static_cast<size_t>(__size - __sent));
    });
}

bool PlainTransport::hasPendingBytes() const {
    int arrived = 0;
    return socket.handle != -1 && ioctl(socket.handle, FIONREAD, &arrived) == 0 && arrived > 0;
}

bool PlainTransport::isIdleAndOpen() const {
    // The end of the stream, an error, or bytes all end the peek at once;
    // only one that would block finds the connection idle and open.
    char byte;
    ssize_t peeked;
    do {
        peeked = ::recv(socket.getHandle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (peeked < 0 && errno == EINTR);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool PlainTransport::waitReadable(int __milliseconds) {
    // The handle itself, even once shut down from another thread: a shut
    // handle is readable at once, where the -1 that getHandle() gives then
    // would be skipped by poll, which would wait out the whole limit.
    const int handle = socket.handle.load();
    if (handle < 0)
        return false;
    pollfd waiting{handle, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, __milliseconds);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void PlainTransport::shutdownSending() {
    ::shutdown(socket.getHandle(), SHUT_WR);
}

void PlainTransport::peekAtHandle(std::string& __bytes, size_t __missing, int __milliseconds) {
    int handle = socket.getHandle();
    std::string peeked(__missing, '\0');
    // The wait ends only when all that is missing has come (or the peer
    // ended): a poll would otherwise find the handle readable again and
    // again while part of it is there.
    int lowWater = __missing < (1u << 20) ? static_cast<int>(__missing) : (1 << 20);
    setsockopt(handle, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
    uint32_t start = getTickCount();
    ssize_t count = 0;
    for (;;) {
        do {
            count = ::recv(handle, &peeked[0], __missing, MSG_PEEK | MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count >= 0 && static_cast<size_t>(count) == __missing)
            break;
        int left = __milliseconds - static_cast<int>(getTickCount() - start);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0 ||
            socket.shut.load())
            break;
        pollfd waiting{handle, POLLIN | POLLRDHUP, 0};
        int ready = poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR)
            break;
        // The peer ended its side: what has come is all there will be.
        if (ready > 0 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            do {
                count = ::recv(handle, &peeked[0], __missing, MSG_PEEK | MSG_DONTWAIT);
            } while (count < 0 && errno == EINTR);
            break;
        }
    }
    int one = 1;
    setsockopt(handle, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    if (count > 0)
        __bytes.append(peeked, 0, static_cast<size_t>(count));
}
