// Transport: how one HttpSocket's bytes cross its handle. The socket keeps
// what does not depend on that (its read-ahead buffer, line reads, connects,
// the rules on which origins may be reached) and hands every receive from
// the handle, every send, and every look at what has arrived to its
// transport: a PlainTransport from the start, swapped once for a
// TlsTransport when a TLS handshake starts. Callers ask the transport what
// it can do (canSplice, sendsEndNotice), never which one it is.
//
// SocketState is what the socket and its transport share: the handle, the
// flag that shutdown() sets from any thread, the limits of each wait, what
// the last receive and send came to, and the byte counts. The socket owns
// it, and it outlives every transport of the socket; the transport is used
// by the socket's owner's thread only.
#ifndef SHOAL_TRANSPORT_H
#define SHOAL_TRANSPORT_H

#include <atomic>
#include <cstdint>
#include <string>

#include "net/tlsstream.h"

class SplicePipe;

struct SocketState {
    std::atomic<int> handle{-1};   // written by the owner; closed by the socket's destructor
    std::atomic<bool> shut{false}; // set by shutDown() or a reset, from any thread
    bool accepted = false;         // made by accept(): its peer is a client
    // The limit of one receive or send (0: none), and the receive deadline,
    // a tick count, when hasDeadline. Owner's thread.
    int timeoutMs = 0;
    uint32_t receiveDeadline = 0;
    bool hasDeadline = false;
    // Bytes a second that move the deadline on as they are received (0: it
    // stays), and what was received toward the next millisecond. Owner's
    // thread.
    uint32_t deadlineRate = 0;
    uint64_t deadlineCredit = 0;
    bool endedByPeer = false; // owner's thread; see HttpSocket::isEndedByPeer()
    // The time limit the last receive ran out of (owner's thread; see
    // HttpSocket::getExpiredLimit()).
    enum class Limit { none, oneReceive, deadline };
    Limit expired = Limit::none;
    bool sendFailed = false; // owner's thread; see HttpSocket::hasSendFailed()
    // Counted by the owner's thread (countReceived, countSent); read by any.
    // The process's bytes to clients and from origins are counted with them
    // (Counters).
    std::atomic<uint64_t> receivedBytes{0};
    std::atomic<uint64_t> sentBytes{0};

    // The handle, or -1 when there is none or after shutDown().
    int getHandle() const { return shut.load() ? -1 : handle.load(); }
    // Ends both directions, so that a receive blocked in another thread
    // returns and every later call fails. Any thread, any number of times.
    void shutDown();
    // Waits until the handle is ready for __events, within the limit of one
    // receive or send (timeoutMs) counted from __start and, for a receive
    // (__isReceive), the receive deadline. False when either passed first.
    bool waitHandle(short __events, uint32_t __start, bool __isReceive) const;
    // Sets expired after a receive that ran out of time (__ranOut), or did
    // not: the deadline when it has passed, else the limit of one receive.
    // Owner's thread.
    void noteReceiveEnd(bool __ranOut);
    // Adds __count bytes taken or sent to the socket's and the process's
    // counts; bytes taken move the receive deadline on at deadlineRate.
    // Owner's thread.
    void countReceived(int __count);
    void countSent(int __count);
};

class Transport {
public:
    explicit Transport(SocketState& __socket) : socket(__socket) {}
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // "plain" or "TLS", for tests and status pages; nothing decides on it.
    virtual const char* getName() const = 0;
    // True when the bytes at the handle are the bytes the reader gets, so
    // that they may go from handle to handle by splice (spliceFrom).
    virtual bool canSplice() const = 0;
    // True when a TLS handshake may start over this transport: a socket
    // carries TLS once.
    virtual bool canStartTls() const = 0;
    // True when the transport says the orderly end of its stream itself
    // (TLS's close_notify, sent by shutdownSending()): a body that ends with
    // the connection can then be told from one cut off.
    virtual bool sendsEndNotice() const = 0;

    // One receive from the handle of at most __size bytes: the count, 0 at
    // the peer's orderly end, -1 on an error, a timeout, or after
    // shutDown(). Sets the state's endedByPeer.
    virtual int receive(char* __data, int __size) = 0;
    // Sends __size bytes (__more: the next send follows at once): the count
    // accepted or -1. Counts what went and marks a send that did not go out
    // whole (sendFailed).
    virtual int send(const char* __data, int __size, bool __more) = 0;
    // Moves up to __wanted bytes that have arrived at __from's handle on to
    // this one through __pipe (HttpSocket::spliceFrom). Both transports can
    // splice; one that cannot fails (-1).
    virtual int spliceFrom(SocketState& __from, SplicePipe& __pipe, int __wanted) = 0;
    // Sends __size bytes of the file __file from __offset on, as send()
    // does: the count sent, or -1 when none went (a read of the file that
    // fails or finds its end counts as a failed send). Through a buffer of
    // the transport's; a plain one sends from the file without passing
    // through user space (sendfile).
    virtual int sendFile(int __file, uint64_t __offset, int __size);
    // Appends to __bytes up to __missing of the bytes waiting at the handle
    // without taking them (HttpSocket::peek), waiting until that many are
    // there, the peer ended its side or failed, or __milliseconds passed.
    // Only where those bytes are the ones a receive will take: over TLS
    // they are records, and nothing is appended.
    virtual void peekAtHandle(std::string&, size_t, int) {}
    // True when a receive would return bytes at once. Never blocks.
    virtual bool hasPendingBytes() const = 0;
    // True when the peer has neither closed nor failed the connection and
    // has sent nothing. Never blocks and takes no byte.
    virtual bool isIdleAndOpen() const = 0;
    // Waits up to __milliseconds (-1: without a limit) until a receive would
    // not block. The handle is there and nothing is read ahead.
    virtual bool waitReadable(int __milliseconds) = 0;
    // Ends the sending direction, after the end notice if the transport has
    // one; receives go on working.
    virtual void shutdownSending() = 0;
    // Called when the socket is destroyed without a shutDown(): says the
    // orderly end, without waiting, when the transport has one to say.
    virtual void endInOrder() {}
    // The bytes sent that the peer has not taken yet (under TLS, of the
    // records that carry them); -1 when that cannot be told (shut down).
    int getUnsentBytes() const;

    // Why the last handshake, receive or send failed, in the transport's
    // own words; "" when nothing failed or it keeps none.
    virtual const std::string& getError() const;
    // The protocol agreed by ALPN, or "" when none.
    virtual std::string getAlpnProtocol() const { return std::string(); }
    // True when the handshake resumed the session offered.
    virtual bool isSessionReused() const { return false; }
    // The established connection's session, to be resumed later; null when
    // there is none.
    virtual TlsSession getSession() const { return nullptr; }

protected:
    SocketState& socket; // the owning socket's, which outlives this
};

#endif
