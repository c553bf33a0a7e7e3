#include "net/httpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "process.h"
#include "testsupport.h"

namespace {

struct LineCase {
    const char* wire;
    bool result;
    const char* line;
};

TEST(HttpSocketTest, ReadsLinesWithoutCrAndLf) {
    const LineCase cases[] = {
        {"GET / HTTP/1.1\r\n", true, "GET / HTTP/1.1"},
        {"\r\n", true, ""},
        {"\n", true, ""},
        {"a\rb\n", true, "ab"},
        {"abc", false, "abc"}, // the peer closes before the line end
    };
    for (const LineCase& c : cases) {
        test::TcpPair pair;
        std::string wire = c.wire;
        ASSERT_EQ(pair.near->send(wire.data(), static_cast<int>(wire.size())),
                  static_cast<int>(wire.size()));
        pair.near->shutdown();
        std::string line = "stale";
        EXPECT_EQ(pair.far->receive(line), c.result) << c.wire;
        EXPECT_EQ(line, c.line) << c.wire;
    }
}

TEST(HttpSocketTest, KeepsNulAndHighBytesAndLeavesBodyBytesUnread) {
    test::TcpPair pair;
    std::string wire("a\0\xff\r\nBODY", 9);
    pair.near->send(wire.data(), static_cast<int>(wire.size()));
    std::string line;
    ASSERT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line, std::string("a\0\xff", 3));
    char body[4];
    ASSERT_EQ(pair.far->receive(body, 4), 4);
    EXPECT_EQ(std::string(body, 4), "BODY");
}

// A line read takes what one receive brings; the bytes behind the line come
// out first, in order, from the next reads of either kind, and count as
// received only when taken.
TEST(HttpSocketTest, ServesReadAheadBytesFirstAndInOrder) {
    test::TcpPair pair;
    std::string first = "L1\r\nL2\nBODY1";
    ASSERT_EQ(pair.near->send(first.data(), static_cast<int>(first.size())), 12);
    std::string line;
    ASSERT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line, "L1");
    ASSERT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line, "L2");
    EXPECT_EQ(pair.far->getBufferedBytes(), 5);
    EXPECT_EQ(pair.far->getReceivedBytes(), 7u);
    // Nothing more is on its way, yet a receive would not block.
    EXPECT_TRUE(pair.far->waitReadable(0));

    char body[8];
    ASSERT_EQ(pair.far->receive(body, 3), 3);
    EXPECT_EQ(std::string(body, 3), "BOD");
    ASSERT_EQ(pair.far->receive(body, 8), 2);
    EXPECT_EQ(std::string(body, 2), "Y1");
    EXPECT_FALSE(pair.far->waitReadable(0));

    ASSERT_EQ(pair.near->send("BODY2", 5), 5);
    ASSERT_EQ(pair.far->receive(body, 8), 5);
    EXPECT_EQ(std::string(body, 5), "BODY2");
    EXPECT_EQ(pair.far->getReceivedBytes(), 17u);
}

// A line longer than one read-ahead, sent with a body behind it, arrives
// whole, and so does the body.
TEST(HttpSocketTest, ReadsLinesAcrossSeveralReceives) {
    test::TcpPair pair;
    std::string longLine = test::randomBytes(3 * HttpSocket::bufferSize + 17, 5);
    for (char& c : longLine)
        if (c == '\n' || c == '\r')
            c = 'x';
    std::string body = test::randomBytes(2 * HttpSocket::bufferSize, 6);
    std::string wire = longLine + "\r\n" + body;
    std::thread writer([&] { pair.near->send(wire.data(), static_cast<int>(wire.size())); });
    std::string line;
    EXPECT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line, longLine);
    std::string received;
    char piece[1000];
    while (received.size() < body.size()) {
        int n = pair.far->receive(piece, sizeof piece);
        ASSERT_GT(n, 0);
        received.append(piece, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, body);
    writer.join();
}

TEST(HttpSocketTest, RefusesLinesOverTheLimit) {
    test::TcpPair pair;
    std::thread writer([&] {
        std::string wire = std::string(HttpSocket::maxLineLength, 'x') + "\n" +    // at the limit
                           std::string(HttpSocket::maxLineLength + 1, 'y') + "\n"; // one over
        pair.near->send(wire.data(), static_cast<int>(wire.size()));
    });
    std::string line;
    EXPECT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line.size(), HttpSocket::maxLineLength);
    EXPECT_FALSE(pair.far->receive(line));
    EXPECT_GT(line.size(), HttpSocket::maxLineLength);
    pair.far->shutdown();
    writer.join();
}

TEST(HttpSocketTest, SendAppendsCrLf) {
    test::TcpPair pair;
    EXPECT_TRUE(pair.near->send(std::string("X")));
    EXPECT_TRUE(pair.near->send(std::string()));
    pair.near->shutdown();
    char buffer[16];
    std::string wire;
    int n;
    while ((n = pair.far->receive(buffer, sizeof buffer)) > 0)
        wire.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(wire, "X\r\n\r\n");
}

TEST(HttpSocketTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
    test::TcpPair pair;
    std::thread reader([&] {
        char byte;
        EXPECT_LE(pair.far->receive(&byte, 1), 0);
        EXPECT_EQ(pair.far->receive(&byte, 1), -1); // every later call fails
    });
    usleep(50 * 1000);
    pair.far->shutdown();
    pair.far->shutdown(); // a second call does nothing
    reader.join();
    EXPECT_EQ(pair.far->getSocketHandle(), -1);
    EXPECT_EQ(pair.far->send("x", 1), -1);
    // The peer sees the end of the stream.
    char byte;
    EXPECT_EQ(pair.near->receive(&byte, 1), 0);
}

// Ending the sending direction ends only that one: the peer reads the end
// of the stream and may still send, and the socket keeps receiving.
TEST(HttpSocketTest, ShutdownSendingEndsOneDirectionOnly) {
    test::TcpPair pair;
    ASSERT_EQ(pair.far->send("last", 4), 4);
    pair.far->shutdownSending();
    char buffer[8];
    ASSERT_EQ(pair.near->receive(buffer, sizeof buffer), 4);
    EXPECT_EQ(pair.near->receive(buffer, sizeof buffer), 0);
    EXPECT_NE(pair.far->getSocketHandle(), -1);
    ASSERT_EQ(pair.near->send("back", 4), 4);
    ASSERT_EQ(pair.far->receive(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "back");
}

// Ends the connection of __sock with a reset: a close with a zero linger
// time sends RST instead of FIN.
void resetBy(std::unique_ptr<HttpSocket>& __sock) {
    linger abort{1, 0};
    setsockopt(__sock->getSocketHandle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    __sock.reset();
}

// What happened on an idle connection tells whether it can carry another
// request; the check takes no byte, so what arrived is still there to read.
TEST(HttpSocketTest, TellsAnIdleOpenConnectionFromOneThePeerEndedOrSpokeOn) {
    const struct {
        const char* name;
        std::function<void(test::TcpPair&)> happen; // to far, while it is idle
        bool reusable;
    } cases[] = {
        {"nothing happened", [](test::TcpPair&) {}, true},
        {"the peer closed",
         [](test::TcpPair& __pair) { ::shutdown(__pair.near->getSocketHandle(), SHUT_RDWR); },
         false},
        {"the peer reset", [](test::TcpPair& __pair) { resetBy(__pair.near); }, false},
        {"the peer sent bytes", [](test::TcpPair& __pair) { __pair.near->send("x", 1); }, false},
        {"bytes were read ahead",
         [](test::TcpPair& __pair) {
             __pair.near->send("HTTP/1.1 200 OK\r\nx", 18);
             std::string line;
             __pair.far->receive(line);
         },
         false},
        {"the socket was shut down here", [](test::TcpPair& __pair) { __pair.far->shutdown(); },
         false},
    };
    for (const auto& c : cases) {
        test::TcpPair pair;
        c.happen(pair);
        if (!c.reusable) // whatever the peer did has arrived
            pair.far->waitReadable(5000);
        bool pending = pair.far->hasPendingBytes();
        EXPECT_EQ(pair.far->isIdleAndOpen(), c.reusable) << c.name;
        EXPECT_EQ(pair.far->hasPendingBytes(), pending) << c.name;
    }
}

// A receive that finds the connection ended by the peer is told from one that
// ran into the time limit, after which the peer may still answer.
TEST(HttpSocketTest, TellsThePeersEndFromATimeLimit) {
    const struct {
        const char* name;
        std::function<void(test::TcpPair&)> happen; // before far receives
        int received;
        bool endedByPeer;
    } cases[] = {
        {"bytes", [](test::TcpPair& __pair) { __pair.near->send("x", 1); }, 1, false},
        {"the peer closed",
         [](test::TcpPair& __pair) { ::shutdown(__pair.near->getSocketHandle(), SHUT_WR); }, 0,
         true},
        {"the peer reset", [](test::TcpPair& __pair) { resetBy(__pair.near); }, -1, true},
        {"the time limit", [](test::TcpPair& __pair) { __pair.far->setTimeout(100); }, -1, false},
    };
    for (const auto& c : cases) {
        test::TcpPair pair;
        c.happen(pair);
        char byte;
        EXPECT_EQ(pair.far->receive(&byte, 1), c.received) << c.name;
        EXPECT_EQ(pair.far->isEndedByPeer(), c.endedByPeer) << c.name;
    }
}

TEST(HttpSocketTest, ConnectFailuresAreResults) {
    int closedPort = test::freePort();
    struct {
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1", closedPort}, // nobody listens
        {"", 80},                  // no name to resolve
        {"127.0.0.1", 0},          // ports outside 1..65535 are never tried
        {"127.0.0.1", 65536 + 80},
        {"127.0.0.1", -1},
    };
    for (const auto& c : cases) {
        HttpSocket sock;
        EXPECT_FALSE(sock.connect(c.host, c.port)) << c.host << ":" << c.port;
    }
}

// Why a connect failed, in words and in kind, as the error answers show it:
// a port nobody listens on, a name that does not resolve, and a process out
// of descriptors (in a child of the test's own), which is no missing name.
TEST(HttpSocketTest, NamesWhyAConnectFailed) {
    const int closedPort = test::freePort();
    const auto describe = [](HttpSocket& __sock) {
        const char* kinds[] = {"unresolved", "timed out", "other"};
        return __sock.getConnectFailure() + " (" +
               kinds[static_cast<int>(__sock.getConnectFault())] + ")";
    };
    HttpSocket refused;
    EXPECT_FALSE(refused.connect("127.0.0.1", closedPort));
    EXPECT_EQ(describe(refused), "origin refused the connection (other)");
    HttpSocket unnamed;
    EXPECT_FALSE(unnamed.connect("", 80));
    EXPECT_EQ(describe(unnamed), "name not found (unresolved)");
    bool ran = false;
    const std::string outOfDescriptors = test::inChildNamespaces(
        0, [] { return true; },
        [&] {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 64;
            setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> taken;
            for (int handle; (handle = dup(0)) >= 0;)
                taken.push_back(handle);
            HttpSocket sock;
            bool connected = sock.connect("127.0.0.1", closedPort);
            // The descriptors go back before anything else runs: the
            // sanitizers' own checks of memory need one.
            for (int handle : taken)
                close(handle);
            return std::string(connected ? "connected" : describe(sock));
        },
        ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(outOfDescriptors,
              "cannot connect: " + std::string(std::strerror(EMFILE)) + " (other)");
}

// Fifty clients that connect at once, before the listener accepts any, are
// all queued: none has to wait for its connect to be sent again.
TEST(HttpSocketTest, QueuesABurstOfClients) {
    HttpSocket listener;
    ASSERT_TRUE(listener.bind(0));
    ASSERT_TRUE(listener.listen());
    std::vector<int> clients;
    for (int i = 0; i < 50; ++i)
        clients.push_back(test::connectTo(listener.getLocalPort()));
    usleep(100 * 1000); // every handshake has been answered
    int handle = listener.getSocketHandle();
    int flags = fcntl(handle, F_GETFL);
    fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    int queued = 0;
    while (HttpSocket* sock = listener.accept()) {
        delete sock;
        ++queued;
    }
    EXPECT_EQ(queued, 50);
    for (int fd : clients)
        close(fd);
}

TEST(HttpSocketTest, ConnectResolvesNames) {
    HttpSocket listener;
    ASSERT_TRUE(listener.bind(0));
    ASSERT_TRUE(listener.listen());
    HttpSocket sock;
    EXPECT_TRUE(sock.connect("localhost", listener.getLocalPort()));
    delete listener.accept();
}

// The address a connected socket leads to, as text ("::1", "127.0.0.1"), or
// "not connected".
std::string peerOf(const HttpSocket& __sock) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(__sock.getSocketHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return "not connected";
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    return text;
}

// An origin at an IPv6 address: the socket is an IPv6 one, carries bytes both
// ways, and knows its own port and where it leads.
TEST(HttpSocketTest, ConnectsToIpv6Addresses) {
    if (!test::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    int port = 0;
    int listener = test::listenOn(test::ipv6Loopback, port);
    ASSERT_GE(listener, 0);
    // "::" stands for this machine, as 0.0.0.0 does.
    for (const char* host : {"::1", "0:0:0:0:0:0:0:1", "::"}) {
        HttpSocket sock;
        ASSERT_TRUE(sock.connect(host, port)) << host;
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0) << host;
        int family = 0;
        socklen_t length = sizeof family;
        getsockopt(sock.getSocketHandle(), SOL_SOCKET, SO_DOMAIN, &family, &length);
        EXPECT_EQ(family, AF_INET6) << host;
        EXPECT_EQ(peerOf(sock), "::1") << host;

        EXPECT_TRUE(sock.send("ping")) << host;
        EXPECT_EQ(test::readExactly(peer, 6), "ping\r\n") << host;
        test::sendAll(peer, "pong\n");
        std::string line;
        EXPECT_TRUE(sock.receive(line)) << host;
        EXPECT_EQ(line, "pong") << host;

        sockaddr_in6 client{};
        socklen_t clientLength = sizeof client;
        getpeername(peer, reinterpret_cast<sockaddr*>(&client), &clientLength);
        EXPECT_EQ(sock.getLocalPort(), ntohs(client.sin6_port)) << host;
        EXPECT_TRUE(sock.leadsToLocalPort(port)) << host;
        EXPECT_FALSE(sock.leadsToLocalPort(port == 1 ? 2 : port - 1)) << host;
        close(peer);
    }
    close(listener);
}

// Runs __body in a child process that sees __hosts as its /etc/hosts: a
// mount namespace of its own, whose mounts never reach this machine's. The
// text __body returned; __made is false when the namespace cannot be made
// here (then nothing ran).
std::string withHostsFile(const std::string& __hosts, const std::function<std::string()>& __body,
                          bool& __made) {
    __made = false;
    test::TempDir dir;
    std::string path = dir.file("hosts");
    if (!test::writeFile(path, __hosts))
        return "";
    const auto hostsMounted = [&path] {
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    };
    return test::inChildNamespaces(CLONE_NEWNS, hostsMounted, __body, __made);
}

// A name is looked up for IPv4 and IPv6 addresses alike, and its addresses
// are tried in turn, the IPv4 ones first: a name with an IPv6 address only is
// reached, a name with both goes to its IPv4 address while that one answers,
// and to its IPv6 address when nobody listens at the IPv4 one.
TEST(HttpSocketTest, ConnectTriesTheIpv4AddressesOfANameBeforeItsIpv6Ones) {
    if (!test::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const std::string hosts = "127.0.0.1 localhost\n"
                              "::1 v6only.test\n"
                              "::1 both.test\n"
                              "127.0.0.1 both.test\n";
    bool made = false;
    std::string found = withHostsFile(
        hosts,
        [] {
            struct Case {
                const char* name;
                bool listenIpv4;
                bool listenIpv6;
            };
            const Case cases[] = {
                {"v6only.test", false, true},
                {"both.test", true, true},
                {"both.test", false, true},
                {"both.test", false, false},
            };
            std::string peers;
            for (const Case& c : cases) {
                // One port for both families, closed on IPv4 unless listened on.
                int port = 0, listener4 = -1, listener6 = -1;
                for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
                    port = test::freePort(test::ipv6Loopback);
                    int probe = test::connectTo(port);
                    if (probe >= 0 || port == 0) {
                        close(probe);
                        port = 0;
                        continue;
                    }
                    if (c.listenIpv6 && (listener6 = test::listenOn(test::ipv6Loopback, port)) < 0)
                        port = 0;
                    else if (c.listenIpv4 && (listener4 = test::listenOn("127.0.0.1", port)) < 0) {
                        close(listener6);
                        port = 0;
                    }
                }
                HttpSocket sock;
                peers += std::string(c.name) + " " +
                         (sock.connect(c.name, port) ? peerOf(sock) : "failed") + "\n";
                close(listener4);
                close(listener6);
            }
            return peers;
        },
        made);
    if (!made)
        GTEST_SKIP() << "no mount namespace may be made here, to name addresses in /etc/hosts";
    EXPECT_EQ(found, "v6only.test ::1\n"
                     "both.test 127.0.0.1\n"
                     "both.test ::1\n"
                     "both.test failed\n");
}

TEST(HttpSocketTest, ConnectGivesUpOnAnOriginThatNeverAnswers) {
    // A listener whose backlog is full drops further connection attempts, so
    // the next connect waits until its time limit.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
    }
    usleep(100 * 1000);

    HttpSocket::connectTimeoutMs = 300;
    HttpSocket sock;
    EXPECT_FALSE(sock.connect("127.0.0.1", port));

    // A shutdown from another thread ends a waiting connect long before its
    // time limit (were it not, the test would run into its own).
    HttpSocket::connectTimeoutMs = 600 * 1000;
    HttpSocket stopped;
    std::thread stopper([&stopped] {
        usleep(200 * 1000);
        stopped.shutdown();
    });
    EXPECT_FALSE(stopped.connect("127.0.0.1", port));
    stopper.join();
    for (int filler : fillers)
        close(filler);
    close(fd);
}

TEST(HttpSocketTest, ReceiveTimesOutOnASilentPeer) {
    test::TcpPair pair;
    pair.far->setTimeout(100);
    std::string line;
    EXPECT_FALSE(pair.far->receive(line));
}

// A large piece to a slow peer that keeps taking bytes goes out whole,
// however much longer than the time limit it takes; a peer that takes none
// for the time limit fails the send.
TEST(HttpSocketTest, SendsToAPeerThatKeepsTakingButNotToOneThatStopped) {
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads slowly" : "reads nothing");
        test::TcpPair pair;
        const int small = 64 * 1024;
        setsockopt(pair.near->getSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(pair.far->getSocketHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The peer takes the piece in about 1.3 s, 64 KiB every 20 ms: a
        // time-out of 500 ms leaves room for a busy machine's stalls.
        pair.near->setTimeout(500);
        const std::string piece(4 * 1024 * 1024, 'x');
        size_t taken = 0;
        std::thread reader([&] {
            std::vector<char> buffer(64 * 1024);
            while (reads && taken < piece.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ssize_t count = recv(pair.far->getSocketHandle(), buffer.data(), buffer.size(), 0);
                if (count <= 0)
                    break;
                taken += static_cast<size_t>(count);
            }
        });
        int sent = pair.near->send(piece.data(), static_cast<int>(piece.size()));
        pair.near->shutdown();
        reader.join();
        if (reads) {
            EXPECT_EQ(sent, static_cast<int>(piece.size()));
            EXPECT_EQ(taken, piece.size());
        } else {
            EXPECT_LT(sent, static_cast<int>(piece.size()));
        }
    }
}

// With both a limit of one receive and a receive deadline, the nearer ends
// the receive: a line the peer sends later is not waited for.
TEST(HttpSocketTest, TheNearerOfTheReceiveLimitAndTheDeadlineHolds) {
    const struct {
        int timeoutMs;  // 0: none
        int deadlineMs; // 0: none
    } cases[] = {{100, 60000}, {60000, 100}, {0, 100}};
    for (const auto& c : cases) {
        test::TcpPair pair;
        pair.far->setTimeout(c.timeoutMs);
        if (c.deadlineMs > 0)
            pair.far->setReceiveDeadline(c.deadlineMs);
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            pair.near->send("late");
        });
        std::string line;
        EXPECT_FALSE(pair.far->receive(line)) << c.timeoutMs << " " << c.deadlineMs;
        late.join();
    }
}

TEST(HttpSocketTest, TellsConnectionsBackToItsOwnPort) {
    HttpSocket listener;
    ASSERT_TRUE(listener.bind(0));
    ASSERT_TRUE(listener.listen());
    int port = listener.getLocalPort();
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", port));
    delete listener.accept();
    EXPECT_TRUE(sock.leadsToLocalPort(port));
    EXPECT_FALSE(sock.leadsToLocalPort(port == 1 ? 2 : port - 1));
}

// An IPv6 socket that leads back to this machine's port is told too: to ::1,
// and to an IPv4 listener over the IPv4-mapped address ::ffff:127.0.0.1.
TEST(HttpSocketTest, TellsIpv6ConnectionsBackToItsOwnPort) {
    if (!test::hasIpv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
    const struct {
        const char* listenOn;
        const char* host;
    } cases[] = {
        {"::1", "::1"},
        {"127.0.0.1", "::ffff:127.0.0.1"},
    };
    for (const auto& c : cases) {
        int port = 0;
        int listener = test::listenOn(c.listenOn, port);
        ASSERT_GE(listener, 0) << c.listenOn;
        HttpSocket sock;
        ASSERT_TRUE(sock.connect(c.host, port)) << c.host;
        EXPECT_TRUE(sock.leadsToLocalPort(port)) << c.host;
        EXPECT_FALSE(sock.leadsToLocalPort(port == 1 ? 2 : port - 1)) << c.host;
        close(listener);
    }
}

// A client on the network is never connected to this machine: every address
// of it, however the host names it, is left out before a connect is tried,
// and the listener there sees nothing. A client on loopback reaches it.
TEST(HttpSocketTest, ConnectsToThisMachineForLoopbackClientsOnly) {
    int port = 0;
    int listener = test::listenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    int proxyPort = port == 1 ? 2 : port - 1;
    using Connect = HttpSocket::OriginConnect;
    for (const char* host :
         {"127.0.0.1", "localhost", "0.0.0.0", "127.0.0.2", "::ffff:127.0.0.1"}) {
        HttpSocket sock;
        EXPECT_EQ(sock.connectOrigin(host, port, proxyPort, 1000, false), Connect::forbidden)
            << host;
        pollfd pending{listener, POLLIN, 0};
        EXPECT_EQ(poll(&pending, 1, 0), 0) << host;
    }
    // Its own port is a loop whoever asks.
    HttpSocket loop;
    EXPECT_EQ(loop.connectOrigin("127.0.0.1", port, port, 1000, true), Connect::loopsBack);
    close(accept(listener, nullptr, nullptr));
    HttpSocket own;
    EXPECT_EQ(own.connectOrigin("localhost", port, proxyPort, 1000, true), Connect::connected);
    EXPECT_TRUE(own.leadsToThisMachine());
    close(accept(listener, nullptr, nullptr));
    // A name that leads nowhere fails as before.
    HttpSocket unknown;
    EXPECT_EQ(unknown.connectOrigin("no-such-host.invalid", port, proxyPort, 1000, false),
              Connect::failed);
    close(listener);
}

// Clients from any address of 127.0.0.0/8 are on loopback; a socket that was
// not accepted has no client.
TEST(HttpSocketTest, TellsClientsOnLoopback) {
    HttpSocket listener;
    ASSERT_TRUE(listener.bind(0, INADDR_LOOPBACK));
    ASSERT_TRUE(listener.listen());
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(listener.getLocalPort()));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << from;
        std::unique_ptr<HttpSocket> client(listener.accept());
        ASSERT_TRUE(client) << from;
        EXPECT_TRUE(client->isFromLoopback()) << from;
        close(fd);
    }
    EXPECT_FALSE(listener.isFromLoopback());
}

TEST(HttpSocketTest, BindFailureIsReported) {
    HttpSocket first;
    ASSERT_TRUE(first.bind(0));
    ASSERT_TRUE(first.listen());
    HttpSocket second;
    EXPECT_FALSE(second.bind(first.getLocalPort()));
}

} // namespace
