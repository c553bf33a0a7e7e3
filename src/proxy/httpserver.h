// HttpServer: the listener. Its thread accepts clients one at a time, gives
// each an HttpConnection running on a thread of its own, and reaps each
// connection as it ends: the connection's last step wakes the listener. In
// between the listener sleeps, so that an idle proxy costs no wake-ups.
//
// Only clients from the allowed networks (by default loopback and private
// networks) are served: any other client is closed as soon as it is accepted,
// before a byte of it is read, so that the proxy is not open to the world,
// and the services that listen on this machine's loopback only are not
// reached through it.
// Clients beyond the cap (maxClients by default) are closed the same way, and
// so is a client whose address already holds its share of the cap (a quarter
// by default), so that no one client can take every place. None of them
// gets a request line on the console; each gets a "refused" line in the
// access log while it is on.
//
// Load balancers that ProxyProtocolFrom names put a PROXY protocol header
// before each connection they hand on: the client it names is the client
// for everything, so a balancer's connection is judged by it (allowed
// networks, share of its address) on the connection's own thread once the
// header is read, never on the listener's (HttpConnection::expectProxyHeader);
// only the cap counts as it is accepted.
//
// A stop may be graceful: drain() closes the listening socket at once, so
// that new clients are refused (and a load balancer sends them elsewhere),
// while the connections held go on with their exchanges; the listener tells
// its owner when every one of them is idle between requests or gone. Idle
// connections stay open until stop(), so that a kept-alive client may still
// ask something meanwhile.
#ifndef SHOAL_HTTPSERVER_H
#define SHOAL_HTTPSERVER_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/cppthread.h"
#include "base/wakeup.h"
#include "net/httpsocket.h"
#include "proxy/clientslots.h"

class HttpConnection;

class HttpServer : public CppThread {
public:
    static constexpr int proxyPort = 1998;
    // Pause after a failed accept (out of descriptors, say), so that the loop
    // does not spin.
    static constexpr int acceptRetryMs = 100;
    // The default cap of clients served at once (MaxClients sets another);
    // any more are closed as soon as they are accepted, so that descriptors
    // and threads never run out.
    static constexpr int maxClients = 1024;
    // How long a graceful stop lets the exchanges under way go on, by
    // default (DrainSeconds sets another).
    static constexpr int defaultDrainSeconds = 30;

    // An IPv4 network: its address in host byte order and the length of its
    // prefix in bits (0 to 32).
    struct ClientNetwork {
        uint32_t address;
        int prefixLength;
        bool contains(uint32_t __address) const;
    };
    // The networks whose clients are served: loopback, the private networks,
    // link-local and shared (carrier-grade NAT) addresses.
    static constexpr ClientNetwork defaultClientNetworks[] = {
        {0x7f000000, 8},  // 127.0.0.0/8
        {0x0a000000, 8},  // 10.0.0.0/8
        {0xac100000, 12}, // 172.16.0.0/12
        {0xc0a80000, 16}, // 192.168.0.0/16
        {0xa9fe0000, 16}, // 169.254.0.0/16
        {0x64400000, 10}, // 100.64.0.0/10
    };

    // The default networks as a list.
    static std::vector<ClientNetwork> getDefaultClientNetworks();
    // The default share of one client address (MaxClientsPerAddress sets
    // another): a quarter of __maxClients, and at least one.
    static int getDefaultClientsPerAddress(int __maxClients);

    // Listens on __port (0: any free port) of every local interface and
    // serves at most __maxClients clients at once, from the default networks,
    // the default share of them from one address.
    explicit HttpServer(int __port = proxyPort, int __maxClients = maxClients);
    // Listens on __address (IPv4, host byte order; INADDR_ANY: every local
    // interface) and __port, and serves at most __maxClients clients at once,
    // those from __allowedClients only, at most __maxPerAddress of them from
    // one address (0: the default share).
    HttpServer(in_addr_t __address, int __port, int __maxClients,
               std::vector<ClientNetwork> __allowedClients, int __maxPerAddress = 0);
    // Frees the list; connections still in it are not deleted.
    ~HttpServer() override;

    // Binds the address and port and listens. False with the reason in
    // __error when either fails, or when the listener's wake-up could not be
    // made. Call before startThread().
    bool openListener(std::string& __error);
    // The port listened on (useful when constructed with port 0).
    int getPort() const { return listenSocket.getLocalPort(); }

    // True when a client from __client may use the proxy: its address lies
    // in one of allowedClients.
    bool isAllowedClient(const sockaddr_in& __client) const;
    // Names the load balancers (ProxyProtocolFrom) whose connections begin
    // with a PROXY protocol header; none by default. Before startThread().
    void setProxyProtocolFrom(std::vector<ClientNetwork> __balancers) {
        balancers = std::move(__balancers);
    }
    // True when a connection from __peer is a load balancer's, which begins
    // with a PROXY protocol header.
    bool isBalancer(const sockaddr_in& __peer) const;

    // Connections held: running, or ended and not yet reaped. Any thread.
    int getConnectionCount() const { return connectionCount.load(); }

    // The accept loop, on the listener thread. It sleeps until a client
    // arrives, a connection ends or stop() is called.
    void process() override;
    // Closes every connection when the server is closed, then joins and
    // deletes every finished one. Listener thread only.
    void checkConnections();
    // Ends the accept loop; the loop then closes, joins and deletes every
    // connection. Any thread; the caller joins the listener afterwards.
    void stop();
    // Begins a graceful stop: marks the process as draining
    // (Activity::setDraining, so that each connection wakes the listener as
    // it becomes idle) and closes the listening socket, so that new clients
    // are refused. The connections held go on; once every one is idle between
    // requests or gone, the listener thread calls __drained, once (at once
    // when there are none). stop() ends the rest. Any thread, once, while the
    // listener runs; __drained must not block.
    void drain(std::function<void()> __drained) EXCLUDES(criticalMutex);
    // True once the listener has found the drain done. Any thread.
    bool isDrained() const { return drained.load(); }

private:
    // A connection held; it holds its client's place (ClientSlots) until it
    // is deleted.
    struct Held {
        HttpConnection* conn; // owned, deleted after join
    };
    // Takes a new client, or closes it at once when it is not to be served:
    // it is from elsewhere, the cap is reached, or its address holds its
    // share. A balancer's connection is judged by its client later, on its
    // own thread (admitClientAddress). Listener thread only.
    void admitClient(HttpSocket* __sock);
    // True when __client is from the allowed networks and its address does
    // not hold its share yet: its place is then claimed into __slot. Any
    // thread.
    bool admitClientAddress(const sockaddr_in& __client, ClientSlots::Slot& __slot);
    // Publishes the number of connections held. Listener thread only.
    void setConnectionCount(size_t __count);
    // While draining: when every connection held is idle or gone, marks the
    // drain done and calls drainedNotice. Listener thread only.
    void checkDrained() EXCLUDES(criticalMutex);

    std::vector<Held> connections; // listener thread only
    // Set by the constructor; read by the listener thread and by the
    // connections from balancers.
    const std::vector<ClientNetwork> allowedClients;
    // Set before the listener starts, read by it.
    std::vector<ClientNetwork> balancers;
    // The places held per client address, each given back as its
    // connection is deleted. Any thread, under its own lock.
    ClientSlots slots;
    HttpSocket listenSocket;
    // Raised by each connection as it ends (and as it becomes idle while the
    // proxy drains), and by stop() and drain(); cleared by the listener
    // before it reaps.
    Wakeup wakeup;
    std::atomic<bool> closed{false};   // set by stop(); read by the listener
    std::atomic<bool> draining{false}; // set by drain(); read by the listener
    std::atomic<bool> drained{false};  // set by the listener; read by any thread
    // Called by the listener once the drain is done; set by drain().
    std::function<void()> drainedNotice GUARDED_BY(criticalMutex);
    std::atomic<int> connectionCount{0}; // the size of connections, set by the listener
    const in_addr_t listenAddress;       // host byte order
    const int listenPort;
    const int clientLimit;
};

#endif
