/*
 * Implements the state that a socket shares with its transport, plus the defaults that Transport
 * gives every transport. shutDown() may run on any thread. The waits, the receive outcome and the
 * byte counts belong to the owner's thread. Each count of received bytes can push the receive
 * deadline later, and waitHandle() takes the nearer of the one-call limit and that deadline.
 * sendFile() by default sends a file through a stack buffer, one send() for each piece.
 */
#include "net/transport.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/counters.h"
#include "base/cppthread.h"

void SocketState::shutDown() {
    // Only the first call shuts the handle; handle keeps its value, and getHandle() then returns
    // -1.
    if (shut.exchange(true))
        return;
    int held = handle.load();
    if (held != -1)
        ::shutdown(held, SHUT_RDWR);
}

void SocketState::noteReceiveEnd(bool __ranOut) {
    // The cast to a signed value keeps this compare correct across tick-count wraparound.
    if (!__ranOut)
        expired = Limit::none;
    else if (hasDeadline && static_cast<int32_t>(receiveDeadline - getTickCount()) <= 0)
        expired = Limit::deadline;
    else
        expired = Limit::oneReceive;
}

bool SocketState::waitHandle(short __events, uint32_t __start, bool __isReceive) const {
    pollfd waiting{handle.load(), __events, 0};
    for (;;) {
        // Signed: a limit that has passed leaves no time, not four billion
        // milliseconds. The nearer of the two limits holds.
        uint32_t now = getTickCount();
        bool limited = false;
        int32_t left = -1;
        if (timeoutMs > 0) {
            // Example: timeoutMs 5000 with 3000 ms gone leaves 2000; with the deadline 1000 ms
            // away, 1000 is what holds.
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
        // With no limit, left stays -1 and poll waits without end; a poll that times out returns
        // 0, and the next pass finds left <= 0 and returns false.
        int ready = poll(&waiting, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void SocketState::countReceived(int __count) {
    auto count = static_cast<uint64_t>(__count);
    // A separate load and store, not an atomic add; this is correct only because the owner's
    // thread alone writes the count.
    receivedBytes.store(receivedBytes.load(std::memory_order_relaxed) + count,
                        std::memory_order_relaxed);
    if (!accepted)
        Counters::add(Counters::bytesFromOrigins, count);
    if (hasDeadline && deadlineRate > 0) {
        // Bytes are scaled by 1000 to give milliseconds. Example: at 3000 bytes a second, 1000
        // bytes give 1000000 / 3000 = 333 ms, and the remainder of 1000 carries on to the next
        // receive.
        deadlineCredit += count * 1000;
        receiveDeadline += static_cast<uint32_t>(deadlineCredit / deadlineRate);
        deadlineCredit %= deadlineRate;
    }
}

void SocketState::countSent(int __count) {
    auto count = static_cast<uint64_t>(__count);
    sentBytes.store(sentBytes.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    if (accepted)
        Counters::add(Counters::bytesToClients, count);
}

int Transport::getUnsentBytes() const {
    int queued = 0;
    int handle = socket.getHandle();
    // SIOCOUTQ returns the bytes still in the kernel's send queue for this socket.
    if (handle < 0 || ioctl(handle, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

const std::string& Transport::getError() const {
    static const std::string none;
    return none;
}

int Transport::sendFile(int __file, uint64_t __offset, int __size) {
    char buffer[16 * 1024]; // a TLS record's worth
    int sent = 0;
    while (sent < __size) {
        size_t wanted = std::min(sizeof buffer, static_cast<size_t>(__size - sent));
        ssize_t count;
        do {
            // Reads at __offset plus what has gone, so every piece comes from its own place in the
            // file. A read of 0 means the file ended before __size bytes, and that counts as a
            // failed send.
            count = pread(__file, buffer, wanted, static_cast<off_t>(__offset) + sent);
        } while (count < 0 && errno == EINTR);
        // __more stays true for every piece except the last. A piece that send() did not take
        // whole ends the loop, and sent counts only the whole pieces before it.
        if (count <= 0 || send(buffer, static_cast<int>(count), sent + count < __size) != count) {
            socket.sendFailed = true;
            break;
        }
        sent += static_cast<int>(count);
    }
    return sent > 0 || __size == 0 ? sent : -1;
}
