#include "proxy/httpserver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/counters.h"
#include "base/mutex.h"
#include "log/accesslog.h"
#include "proxy/httpconnection.h"
#include "status/activity.h"

bool HttpServer::ClientNetwork::contains(uint32_t __address) const {
    uint32_t mask = prefixLength <= 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
    return (__address & mask) == (address & mask);
}

std::vector<HttpServer::ClientNetwork> HttpServer::getDefaultClientNetworks() {
    return {std::begin(defaultClientNetworks), std::end(defaultClientNetworks)};
}

int HttpServer::getDefaultClientsPerAddress(int __maxClients) {
    return __maxClients >= 4 ? __maxClients / 4 : 1;
}

HttpServer::HttpServer(int __port, int __maxClients)
    : HttpServer(INADDR_ANY, __port, __maxClients, getDefaultClientNetworks()) {}

HttpServer::HttpServer(in_addr_t __address, int __port, int __maxClients,
                       std::vector<ClientNetwork> __allowedClients, int __maxPerAddress)
    : allowedClients(std::move(__allowedClients)),
      slots(__maxPerAddress > 0 ? __maxPerAddress : getDefaultClientsPerAddress(__maxClients)),
      listenAddress(__address), listenPort(__port), clientLimit(__maxClients) {}

HttpServer::~HttpServer() = default;

bool HttpServer::openListener(std::string& __error) {
    if (!wakeup.isOpen()) {
        __error = "no descriptor left for the listener's wake-up";
        return false;
    }
    if (!listenSocket.bind(listenPort, listenAddress) || !listenSocket.listen()) {
        __error = std::strerror(errno);
        return false;
    }
    return true;
}

bool HttpServer::isAllowedClient(const sockaddr_in& __client) const {
    uint32_t address = ntohl(__client.sin_addr.s_addr);
    for (const ClientNetwork& network : allowedClients)
        if (network.contains(address))
            return true;
    return false;
}

bool HttpServer::isBalancer(const sockaddr_in& __peer) const {
    uint32_t address = ntohl(__peer.sin_addr.s_addr);
    for (const ClientNetwork& network : balancers)
        if (network.contains(address))
            return true;
    return false;
}

bool HttpServer::admitClientAddress(const sockaddr_in& __client, ClientSlots::Slot& __slot) {
    return isAllowedClient(__client) && slots.claim(__client.sin_addr.s_addr, __slot);
}

namespace {

// After a failed accept or wait (out of descriptors, say), so that the loop
// does not spin: waits acceptRetryMs, or until __wakeup is raised. A client
// connection that ends gives its descriptors back and raises it, as stop()
// and drain() do; a descriptor closed anywhere else in the process (an
// origin connection, a log file) raises nothing, hence the time-out. The
// raise is left for the listener's own wait, which reaps.
void waitBeforeRetry(const Wakeup& __wakeup) {
    pollfd raised{__wakeup.getHandle(), POLLIN, 0};
    poll(&raised, 1, HttpServer::acceptRetryMs);
}

} // namespace

void HttpServer::process() {
    while (!closed.load()) {
        // No time limit: a client, the end of a connection and stop() each
        // wake the listener, and nothing else needs it. A listening socket
        // that has been shut down is left out of the wait.
        pollfd ready[2] = {{listenSocket.getSocketHandle(), POLLIN, 0},
                           {wakeup.getHandle(), POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno != EINTR)
                waitBeforeRetry(wakeup);
            continue;
        }
        if (ready[1].revents != 0) {
            // Cleared before the connections are looked at: one that ends,
            // or becomes idle while the proxy drains, after this wakes the
            // listener again.
            wakeup.clear();
            checkConnections();
            checkDrained();
        }
        if (ready[0].revents == 0)
            continue;
        HttpSocket* sock = listenSocket.accept();
        if (!sock) {
            // A listening socket closed by stop() or drain() fails the
            // accept; it is left out of the next wait.
            if (!closed.load() && !draining.load())
                waitBeforeRetry(wakeup);
            continue;
        }
        // Reaped first, so that a client that has left frees its place.
        checkConnections();
        admitClient(sock);
    }
    checkConnections();
}

void HttpServer::admitClient(HttpSocket* __sock) {
    const sockaddr_in client = __sock->getRemoteAddress();
    const bool balancer = isBalancer(client);
    ClientSlots::Slot slot;
    // A client from elsewhere, beyond the cap, or from an address that holds
    // its share already, is closed before a byte of it is read: no thread,
    // and no line but the access log's. A balancer's connection counts
    // against the cap only: its client is known once its header is read.
    if (connections.size() >= static_cast<size_t>(clientLimit) ||
        (!balancer && !admitClientAddress(client, slot))) {
        Counters::add(Counters::clientsRefused);
        AccessLog::writeRefused(client);
        delete __sock;
        return;
    }
    // Counted before its thread starts, so that the pages it may ask for
    // count it. A connection whose thread cannot be made closes its client
    // at once, and gives its place back.
    HttpConnection* conn = new HttpConnection(__sock, &wakeup);
    if (balancer)
        conn->expectProxyHeader([this](const sockaddr_in& __client, ClientSlots::Slot& __slot) {
            return admitClientAddress(__client, __slot);
        });
    else
        conn->holdSlot(std::move(slot));
    setConnectionCount(connections.size() + 1);
    if (!conn->startThread()) {
        setConnectionCount(connections.size());
        Counters::add(Counters::clientsRefused);
        AccessLog::writeRefused(client);
        delete conn;
        return;
    }
    // A balancer's connection counts once its client is admitted.
    if (!balancer)
        Counters::add(Counters::clientsAccepted);
    connections.push_back({conn});
}

void HttpServer::checkConnections() {
    bool closing = closed.load();
    if (closing)
        for (const Held& held : connections)
            held.conn->close();
    for (auto it = connections.begin(); it != connections.end();) {
        HttpConnection* conn = it->conn;
        if (closing || conn->isClosed()) {
            // Deleting it gives its client's place back.
            conn->joinThread();
            delete conn;
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    setConnectionCount(connections.size());
}

void HttpServer::setConnectionCount(size_t __count) {
    connectionCount.store(static_cast<int>(__count));
    Counters::clientsOpen.store(static_cast<int>(__count), std::memory_order_relaxed);
}

void HttpServer::checkDrained() {
    if (!draining.load() || drained.load())
        return;
    for (const Held& held : connections)
        if (!held.conn->isIdle() && !held.conn->isClosed())
            return;
    drained.store(true);
    std::function<void()> notice;
    {
        MutexGuard guard(criticalMutex);
        notice = drainedNotice;
    }
    if (notice)
        notice();
}

void HttpServer::drain(std::function<void()> __drained) {
    {
        MutexGuard guard(criticalMutex);
        drainedNotice = std::move(__drained);
    }
    Activity::setDraining();
    draining.store(true);
    listenSocket.shutdown();
    wakeup.raise();
}

void HttpServer::stop() {
    closed.store(true);
    listenSocket.shutdown();
    wakeup.raise();
}
