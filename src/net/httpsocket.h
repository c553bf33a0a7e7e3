// HttpSocket: one TCP stream socket through which all of the proxy's network
// traffic passes, IPv4 on the listening side, IPv4 or IPv6 towards origins.
// Line reads take what one receive brings into a read-ahead buffer of the
// socket's own; every later read of either kind is served from that buffer
// first, so that line reads and raw body reads share a socket without losing
// or reordering a byte. Every failure is reported by the result only.
//
// How the bytes cross the handle is the socket's Transport (net/transport.h):
// a plain one from the start, swapped once for TLS when a handshake starts
// on a connected or accepted socket (startClientTls, startServerTls); every
// receive and send of either kind then goes through it, and the counts,
// waits and time limits below are of the plain bytes. Which origins may be
// reached is OriginPolicy's to say (net/originpolicy.h); the socket gathers
// its addresses and asks.
//
// Each object is used by one thread at a time, except shutdown(), which may be
// called from another thread to end a receive blocked in the owning thread.
#ifndef SHOAL_HTTPSOCKET_H
#define SHOAL_HTTPSOCKET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/tlsstream.h"
#include "net/tlstransport.h"
#include "net/transport.h"

class SplicePipe;

class HttpSocket {
public:
    // A head line longer than this many bytes ends the exchange.
    static constexpr size_t maxLineLength = 64 * 1024;
    // Connects that find the queue of pending clients full are dropped, and
    // the client tries again only a second later: the queue is as long as the
    // system allows, so that a burst of clients (a browser opens several
    // connections at once) is not held up.
    static constexpr int backlog = SOMAXCONN;
    // How long connect() waits for an origin; tests shorten it.
    static std::atomic<int> connectTimeoutMs;
    static constexpr int connectSliceMs = 100;
    // How often waitSent() looks at what the peer has not taken yet.
    static constexpr int waitSentSliceMs = 10;
    // The size of every copy buffer: a socket's read-ahead buffer, the
    // buffer of each body relay and tunnel. One receive into such a buffer,
    // and one piece of a body sent on, is at most this many bytes.
    static constexpr int bufferSize = 8192;

    // A socket without a handle yet, whose bytes go as they are.
    HttpSocket();
    // Closes the handle if one is still open.
    ~HttpSocket();

    HttpSocket(const HttpSocket&) = delete;
    HttpSocket& operator=(const HttpSocket&) = delete;

    // Creates the socket if there is none (requesting SO_REUSEADDR) and binds
    // the port on __address (IPv4, host byte order; INADDR_ANY: every local
    // interface). True when the bind succeeded.
    bool bind(int __port, in_addr_t __address = INADDR_ANY);
    // Listens with a queue of backlog pending clients. True when the platform
    // listen succeeded.
    bool listen();
    // Waits for a client. A new socket owned by the caller, or null on failure.
    // Accepted and connected sockets send every piece at once (TCP_NODELAY).
    HttpSocket* accept();
    // Connects to host:port. __host is a name, a dotted IPv4 address or an
    // IPv6 address without brackets; getaddrinfo turns it into IPv4 and IPv6
    // addresses, which are tried in turn, every IPv4 one before any IPv6
    // one, each on a new socket of its family and each given up after
    // connectTimeoutMs. False when the port is outside 1..65535, the name
    // cannot be resolved or no address could be connected to; the socket
    // then stays in the object, which the caller discards.
    bool connect(std::string __host, int __port);
    // What connectOrigin() came to: connected, no address could be
    // connected to, the connection leads back to the proxy itself, or the
    // origin is one that only a client on loopback may reach.
    enum class OriginConnect { connected, failed, loopsBack, forbidden };
    // Connects to the origin __host:__port as connect() does, then refuses a
    // connection that leads back to __proxyPort on this machine (it would be
    // the proxy itself: the request would come round again and again), and
    // limits each later receive and send to __timeoutMs. Unless
    // __clientOnLoopback, an address that OriginPolicy::isHostOnly() holds
    // for is never connected to, and a connection that turns out to lead to this machine
    // (leadsToThisMachine) is given up: the services that listen on this
    // machine alone, and the link-local ones around it (a cloud's metadata
    // service), are not for clients on the network. The addresses are those
    // the name resolved to, so a name cannot lead there either. forbidden
    // when such an address was left out and no other one could be connected
    // to.
    OriginConnect connectOrigin(const std::string& __host, int __port, int __proxyPort,
                                int __timeoutMs, bool __clientOnLoopback);
    // Why the last connect() or connectOrigin() found no address to connect
    // to, in words: "name not found", "origin refused the connection", ...
    const std::string& getConnectFailure() const { return connectFailure; }
    // The kind of that failure: the name resolved to no address, the
    // connect was given up after connectTimeoutMs, or another (refused,
    // unreachable, no such port).
    enum class ConnectFault { unresolved, timedOut, other };
    ConnectFault getConnectFault() const { return connectFault; }
    // The address of the connected peer ("203.0.113.7", "2001:db8::1"); ""
    // when there is none.
    std::string getPeerAddress() const;

    // How a TLS handshake ended (net/tlstransport.h).
    using TlsHandshake = ::TlsHandshake;
    // Starts TLS as the client of the connected origin __host (a name or an
    // IP address without brackets), with __context's settings (a
    // TlsClientContext's), and waits for the handshake: a name is sent as
    // the server name (SNI) and must be named by the certificate, an IP
    // address must be among its addresses. __session, when given, is offered
    // for resumption: one of an earlier connection to the same __host
    // (getTlsSession). Waits as receives do: each wait for the origin within
    // setTimeout()'s limit and the receive deadline; with __deadlineMs (not
    // negative) the whole handshake within that many milliseconds, as a
    // receive deadline that is cleared afterwards, so that an origin that
    // takes the connection and never answers cannot hold it for its idle
    // limit. A socket carries TLS at most once; a second start fails. After
    // any result but established, every receive and send fails: the caller
    // discards the socket.
    TlsHandshake startClientTls(SSL_CTX* __context, const std::string& __host,
                                SSL_SESSION* __session = nullptr, int __deadlineMs = -1);
    // Starts TLS as the server of this accepted client with __context's
    // settings (a TlsServerContext's), which choose the certificate by the
    // server name the client sends, and waits for the handshake as
    // startClientTls() does. Bytes read ahead, and those only peeked at
    // (peek), are the start of the client's handshake and are read first.
    // established or failed: the client refused our certificate or the
    // handshake broke otherwise.
    TlsHandshake startServerTls(SSL_CTX* __context);
    // The name of the transport, "plain" or "TLS" (once a handshake was
    // started), for tests and status pages: what a caller may do with the
    // socket it asks by canSplice() and sendsEndNotice().
    const char* getTransportName() const { return transport->getName(); }
    // True when bytes may be moved between this socket and another that can
    // splice without passing through user space (spliceFrom): no TLS.
    bool canSplice() const { return transport->canSplice(); }
    // True when shutdownSending() says an orderly end of its own before the
    // end of the stream (TLS's close_notify), which a peer tells from a
    // connection cut off.
    bool sendsEndNotice() const { return transport->sendsEndNotice(); }
    // The protocol the peers agreed on by ALPN ("http/1.1"), or "" when none.
    std::string getAlpnProtocol() const;
    // True when the handshake resumed the session offered.
    bool isTlsSessionReused() const;
    // The established connection's session, to be offered to a later
    // connection to the same host; null when there is none that can be
    // resumed. Under TLS 1.3 an origin sends its tickets after the
    // handshake, and they are read with the first answer: take it then.
    TlsSession getTlsSession() const;
    // Why the last handshake, TLS receive or TLS send failed; "" when
    // nothing failed.
    const std::string& getTlsError() const { return transport->getError(); }

    // Looks at what the peer has sent without taking it: the bytes read
    // ahead and then those waiting at the handle (a peek), into __bytes,
    // waiting until there are at least __wanted, the peer ended its side or
    // failed, or __milliseconds passed. True when __wanted bytes are there;
    // __bytes holds __wanted bytes at most. Every later receive, and a TLS
    // handshake, still reads them all. Not once TLS has started.
    bool peek(std::string& __bytes, size_t __wanted, int __milliseconds);

    // Reads one line into __buffer, without its LF and without any CR. False
    // when the peer closed or failed first (the partial line stays in
    // __buffer), or when the line runs past maxLineLength: __buffer then
    // holds more than maxLineLength bytes.
    bool receive(std::string& __buffer);
    // Sends __buffer followed by CR LF. True only when all of it was sent.
    bool send(const std::string& __buffer);
    // Sends __bytes as they are. True only when all of them were sent.
    bool sendAll(const std::string& __bytes);
    // One receive of at most __size bytes: the bytes read ahead when there
    // are any, else one receive from the handle (under TLS: of the plain
    // bytes of every record that has arrived). The count received, 0 when
    // the peer closed, -1 on an error, a timeout, or after shutdown().
    int receive(char* __data, int __size);
    // Bytes read ahead by a line read and not yet taken. A wait on the handle
    // does not see them: callers that poll handles take these first.
    int getBufferedBytes() const { return aheadEnd - aheadBegin; }
    // True when the bytes read ahead hold a line's end: a line receive then
    // takes the line without waiting for the peer.
    bool hasBufferedLine() const;
    // Waits until a receive would not block: bytes are read ahead or have
    // arrived, the peer closed or the connection failed. False after
    // __milliseconds, or when the socket is shut down or has no handle.
    bool waitReadable(int __milliseconds);
    // Sends __size bytes: the count accepted or -1. A send goes on while
    // the peer takes bytes, so that only a peer that takes none for the
    // socket's time-out fails it (over TLS the time-out runs over the whole
    // send); callers treat any result other than __size as a failed send.
    // __more tells that the next
    // send follows at once: the bytes may then wait for it, so that pieces of
    // a body travel in full segments rather than one packet each.
    int send(const char* __data, int __size, bool __more = false);
    // Moves up to __wanted bytes that have arrived at __from on to this
    // socket through __pipe, without copying them through user space
    // (splice): at most one piece, the pipe's capacity. Both sockets can
    // splice (canSplice; -1 otherwise), and nothing is read ahead at __from
    // (getBufferedBytes() == 0).
    // The count moved, taken from __from and sent here; 0 when __from's
    // peer ended its sending; -1 when either side failed, timed out or was
    // shut down (hasSendFailed() tells that it was this side). Waits as
    // receive() and send() do, and never raises SIGPIPE.
    int spliceFrom(HttpSocket& __from, SplicePipe& __pipe, int __wanted);
    // Sends __size bytes of the file __file from __offset on, as send()
    // does; from the file straight to the handle (sendfile) where the
    // transport can. The count sent, or -1.
    int sendFile(int __file, uint64_t __offset, int __size);
    // True when a receive would return bytes at once: bytes are read ahead,
    // or have arrived at the handle (under TLS: plain bytes that OpenSSL
    // holds or makes of what has arrived, looked at without blocking).
    bool hasPendingBytes() const;
    // True when this idle connection can carry another request: the peer has
    // neither closed it nor failed it, and has sent nothing since the last
    // exchange (bytes read ahead included), so an answer read after the next
    // request belongs to that request. Never blocks and takes no byte: a
    // readable handle is looked at with a peek (under TLS, OpenSSL's, which
    // reads records such as session tickets, and a close_notify ends it).
    bool isIdleAndOpen() const;
    // True when the last receive from the handle found the connection ended
    // by the peer: its close (end of stream) or a reset. False after one that
    // brought bytes, and after one that failed otherwise, a time limit of
    // setTimeout() above all: the peer may then still be at work.
    bool isEndedByPeer() const { return state.endedByPeer; }
    // The time limit the last receive from the handle ran out of: the limit
    // of one receive (setTimeout()), the receive deadline, or none when it
    // ended otherwise. setReceiveDeadline() starts it at none.
    SocketState::Limit getExpiredLimit() const { return state.expired; }

    // Ends both directions, so that a receive blocked in another thread
    // returns and every later call fails. May be called from any thread, any
    // number of times. The handle itself is closed by the destructor, so its
    // number cannot be handed out again while another thread may still use it.
    void shutdown();
    // True once shutdown() was called, from any thread.
    bool isShutDown() const { return state.shut.load(); }
    // Waits until the peer has taken every byte sent so far, for as long as
    // it takes some within every __stallMs. False when it stopped taking them,
    // or the socket is shut down. The owner's thread.
    bool waitSent(int __stallMs);
    // The bytes sent that the peer has not taken yet (under TLS, of the
    // records that carry them); -1 when that cannot be told (the socket is
    // shut down).
    int getUnsentBytes() const;
    // Makes the end of the connection a reset: when the socket is destroyed,
    // the handle closes with SO_LINGER {1, 0}, so that the peer sees an
    // error rather than an orderly end of stream (bytes not yet sent are
    // dropped). Every later call fails, as after shutdown(), but nothing is
    // sent now: an orderly end must not reach the peer first. The owner's
    // thread, which destroys the socket next.
    void resetOnClose();
    // Ends the sending direction only: the peer reads the end of the stream
    // behind the bytes sent before, and may go on sending. Unlike shutdown(),
    // it does not mark the socket shut: receives go on working. Under TLS
    // close_notify goes out first, so the peer sees an orderly end.
    void shutdownSending();

    // Limits how long one receive or one send may wait for the peer; 0 means
    // no limit.
    void setTimeout(int __milliseconds);
    // The limit given to setTimeout(); 0 when there is none.
    int getTimeout() const { return state.timeoutMs; }

    // The handle for readiness waiting, or -1 when there is none or after
    // shutdown().
    int getSocketHandle() const;
    // The local port of a bound or connected socket, or 0.
    int getLocalPort() const;
    // True when this connected socket, IPv4 or IPv6, leads to __port on this
    // very machine (leadsToThisMachine).
    bool leadsToLocalPort(int __port) const;
    // True when this connected socket leads to this very machine, by its own
    // and its peer's addresses (OriginPolicy::leadsToThisMachine).
    bool leadsToThisMachine() const;
    // True when this accepted socket's client connected from loopback
    // (127.0.0.0/8): a client on this very machine. A client a balancer's
    // header named is on loopback only when the balancer is too: a
    // balancer elsewhere that names 127.0.0.1 speaks of its own machine.
    bool isFromLoopback() const;
    // True when the client's address is one a balancer's header named
    // (setRemoteAddress), not the peer's.
    bool isAddressCarried() const { return carried; }
    // Bytes taken by the socket's readers so far; tells "nothing at all" from
    // "a partial line".
    uint64_t getReceivedBytes() const {
        return state.receivedBytes.load(std::memory_order_relaxed);
    }
    // Bytes the system has accepted from send() so far. Any thread: the
    // status pages read a client's.
    uint64_t getSentBytes() const { return state.sentBytes.load(std::memory_order_relaxed); }
    // True once a send has not gone out whole: the peer has gone or reset
    // the connection, took nothing within the time limit, or the socket was
    // shut down. Tells which side of a failed relay gave up. Owner's thread.
    bool hasSendFailed() const { return state.sendFailed; }
    // The client's address of an accepted socket: the peer's, or the one a
    // load balancer's PROXY header named (setRemoteAddress).
    const sockaddr_in& getRemoteAddress() const { return remoteAddress; }
    // Makes __client the client's address of this accepted socket: the
    // address a load balancer's PROXY header carries, for everything that
    // asks who the client is. The owner's thread, before anything asks.
    void setRemoteAddress(const sockaddr_in& __client);
    // Sets a deadline __milliseconds from now for the receives from the
    // handle: each waits only for the time left (and no longer than
    // setTimeout() allows), and fails, as a timeout does, once the deadline
    // has passed. Bytes read ahead are still taken. With __bytesPerSecond,
    // every byte received moves the deadline on by its share of a second at
    // that rate: a body must keep coming at that average pace. The owner's
    // thread.
    void setReceiveDeadline(int __milliseconds, uint32_t __bytesPerSecond = 0);
    // Lifts the deadline: receives wait as setTimeout() allows again.
    void clearReceiveDeadline() { state.hasDeadline = false; }

private:
    bool createSocket();
    // connect(), leaving out the addresses for which
    // OriginPolicy::isHostOnly() holds unless __mayReachHost; __leftOut is
    // set when one was.
    bool connectResolved(const std::string& __host, int __port, bool __mayReachHost,
                         bool& __leftOut);
    // Puts a new, unconnected socket of __family under the handle: the first
    // is stored, a later one takes the place of the one held under the same
    // handle number, so that a shutdown() from another thread never reaches
    // a number this object no longer owns. False when none can be made.
    bool useNewSocket(int __family);
    // One connect of the handle to __address, given up after
    // connectTimeoutMs or at shutdown(). True when it succeeded.
    bool connectTo(const sockaddr* __address, socklen_t __length);
    // Swaps the plain transport for TLS of __context, which first reads the
    // bytes read ahead: the new transport, or null (__outcome then tells
    // why) when TLS was started before or the socket is shut down.
    TlsTransport* startTls(SSL_CTX* __context, TlsHandshake& __outcome);
    // Refills the empty read-ahead buffer with one receive. False when the
    // peer closed or the receive failed.
    bool fillReadAhead();

    // The handle, the shut flag, the limits of each wait and the counts,
    // which the transport shares; it outlives every transport.
    SocketState state;
    // How the bytes cross the handle: plain, then TLS once a handshake
    // started. Owned; swapped and used by the owner's thread only, never by
    // shutdown().
    std::unique_ptr<Transport> transport;
    // The read-ahead buffer (owned, made by the first line read) and the
    // bytes of it not yet taken, [aheadBegin, aheadEnd). Owner's thread.
    std::unique_ptr<char[]> readAhead;
    int aheadBegin = 0;
    int aheadEnd = 0;
    sockaddr_in remoteAddress{};
    bool carried = false;                            // remoteAddress is a balancer's word
    bool carrierOnLoopback = false;                  // that balancer connected from loopback
    std::string connectFailure;                      // owner's thread; see getConnectFailure()
    ConnectFault connectFault = ConnectFault::other; // owner's thread
};

#endif
