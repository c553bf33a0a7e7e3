#include "proxy/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>

#include "base/cppthread.h"
#include "e2e.h"
#include "process.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

class Blocker : public CppThread {
public:
    void process() override {
        entered = true;
        while (!release.load())
            usleep(1000);
        ++runs;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
};

TEST(CppThreadTest, RefusesASecondStartWhileRunning) {
    Blocker blocker;
    ASSERT_TRUE(blocker.startThread());
    while (!blocker.entered.load())
        usleep(1000);
    EXPECT_FALSE(blocker.startThread());
    blocker.release = true;
    blocker.joinThread();
    blocker.joinThread(); // a second join does nothing
    EXPECT_EQ(blocker.runs.load(), 1);

    CppThread plain; // the base process() ends at once
    EXPECT_TRUE(plain.startThread());
    plain.joinThread();
}

// A child process in which no thread can be made: a seccomp filter fails
// every clone with EAGAIN, as the system does when it is out of threads. The
// child runs a body and exits with its result; the destructor kills it (by
// its process id) if it still runs, and waits for it.
class ChildWithoutThreads {
public:
    explicit ChildWithoutThreads(const std::function<int()>& __body) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            char answer = refuseThreads() ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1 || answer != 'y')
                _exit(127);
            _exit(__body());
        }
        char answer = 'n';
        filtered = pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~ChildWithoutThreads() {
        if (pid > 0 && waitExit(0) == -1) {
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
        }
    }
    // False when the child could not be made or the filter is not allowed.
    bool isFiltered() const { return filtered; }
    // The exit status of the child, or -1 when it still runs after
    // __timeoutMs.
    int waitExit(int __timeoutMs) {
        int status = 0;
        if (!test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, __timeoutMs))
            return -1;
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static bool refuseThreads() {
        const unsigned short load = BPF_LD | BPF_W | BPF_ABS;
        const unsigned short equal = BPF_JMP | BPF_JEQ | BPF_K;
        const unsigned short result = BPF_RET | BPF_K;
        sock_filter filter[] = {
            {load, 0, 0, offsetof(seccomp_data, nr)},
            {equal, 2, 0, __NR_clone},
            {equal, 1, 0, __NR_clone3},
            {result, 0, 0, SECCOMP_RET_ALLOW},
            {result, 0, 0, SECCOMP_RET_ERRNO | EAGAIN},
        };
        sock_fprog program{sizeof filter / sizeof filter[0], filter};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    }

    pid_t pid = 0;
    bool filtered = false;
};

// How long a child is given for what it is to do; only turns a hang into a
// failure.
constexpr int childLimitMs = 5000;

TEST(WithoutThreadsTest, StartThreadReportsAThreadThatCannotBeMade) {
    ChildWithoutThreads child([] {
        CppThread plain;
        return plain.startThread() ? 1 : 0;
    });
    if (!child.isFiltered())
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    EXPECT_EQ(child.waitExit(childLimitMs), 0) << "-1: startThread() did not return";
}

TEST(WithoutThreadsTest, ListenerClosesAClientWhoseThreadCannotBeMade) {
    HttpServer server(0);
    std::string error;
    ASSERT_TRUE(server.openListener(error)) << error;
    // The listener runs on the child's only thread.
    ChildWithoutThreads child([&server] {
        server.process();
        return 0;
    });
    if (!child.isFiltered())
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    for (int i = 0; i < 2; ++i) {
        int client = test::connectTo(server.getPort());
        ASSERT_GE(client, 0);
        EXPECT_EQ(test::readAll(client, childLimitMs), (test::Received{"", test::PeerEnd::closed}))
            << "client " << i;
        close(client);
    }
}

// A transfer whose first worker gets no thread has read nothing of the body:
// the connection relays it plainly on its own thread, whole, and the client
// connection goes on.
TEST(WithoutThreadsTest, TransferWhoseFirstWorkerCannotStartRelaysTheBodyPlainly) {
    // The connection runs on the child's only thread; the client and the
    // origin are here.
    HttpSocket listener;
    ASSERT_TRUE(listener.bind(0) && listener.listen());
    int client = test::connectTo(listener.getLocalPort());
    ASSERT_GE(client, 0);
    HttpSocket* accepted = listener.accept();
    ASSERT_NE(accepted, nullptr);
    ChildWithoutThreads child([accepted, client] {
        // The client's end is the parent's alone: its close reaches the
        // connection.
        ::close(client);
        HttpConnection connection(accepted);
        connection.process();
        return 0;
    });
    delete accepted; // the child's copy stays open
    if (!child.isFiltered())
        GTEST_SKIP() << "a seccomp filter cannot be installed here";

    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n"
                             "Content-Type: application/octet-stream\r\nETag: \"v1\"\r\n\r\n";
    const std::string body = test::randomBytes(200000, 1);
    test::ScriptedOrigin origin([&](test::OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.send(head + body);
        __conn.readBytes(1);
    });
    ASSERT_TRUE(test::sendAll(client, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                          "/big HTTP/1.1\r\n\r\n"));
    test::Received received = test::readUpTo(client, head.size() + body.size(), childLimitMs);
    EXPECT_EQ(received.bytes.substr(0, head.size()), head);
    EXPECT_TRUE(received.bytes.compare(std::min(head.size(), received.bytes.size()),
                                       std::string::npos, body) == 0)
        << received.bytes.size() - std::min(head.size(), received.bytes.size())
        << " body bytes, then " << received.end;
    EXPECT_EQ(received.end, test::PeerEnd::silent) << "the client connection was ended";
    // The connection ends when its client does.
    close(client);
    EXPECT_EQ(child.waitExit(childLimitMs), 0);
}

// What answersOk() sends for every request.
const char okAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// An origin that answers every request of a connection with okAnswer.
test::ScriptedOrigin::Handler answersOk() {
    return [](test::OriginConnection& __conn, int) {
        while (!__conn.readHead().empty())
            __conn.send(okAnswer);
    };
}

// The proxy's connections with a head deadline of deadlineMs.
class HeadDeadlineTest : public testing::Test {
protected:
    static constexpr int deadlineMs = 1000;
    void SetUp() override { saved = HttpConnection::headDeadlineMs.exchange(deadlineMs); }
    void TearDown() override { HttpConnection::headDeadlineMs = saved; }

    // Sends __data a byte every __gapMs until it is all sent, __limitMs have
    // passed, or the proxy sends a byte or ends the connection. What the
    // proxy sent, and how it ended (silent while the connection stays open).
    static test::Received trickle(int __fd, const std::string& __data, int __gapMs, int __limitMs) {
        auto start = std::chrono::steady_clock::now();
        test::Received received;
        for (char byte : __data) {
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(__limitMs) ||
                !test::sendAll(__fd, std::string(1, byte)))
                break;
            received = test::readAll(__fd, __gapMs);
            if (received.end != test::PeerEnd::silent || !received.bytes.empty())
                break;
        }
        return received;
    }

    int saved = 0;
};

// A head not whole within the deadline is answered "408" and closed.
TEST_F(HeadDeadlineTest, ClosesAClientWhoseHeadIsNotWholeInTime) {
    const std::string ok = okAnswer;
    test::ScriptedOrigin origin(answersOk());
    test::InProcessProxy proxy;
    const std::string start =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n";
    const std::string request = start + "\r\n";
    std::string endless = start;
    for (int i = 0; i < 100; ++i)
        endless += "X-Field: " + std::to_string(i) + "\r\n";

    // Every byte comes well within the idle limit, the head never ends: it
    // is told so, and closed.
    int slow = test::connectTo(proxy.port());
    test::Received told = trickle(slow, endless, 100, deadlineMs + 2000);
    if (told.end == test::PeerEnd::silent) {
        test::Received rest = test::readAll(slow);
        told.bytes += rest.bytes;
        told.end = rest.end;
    }
    EXPECT_EQ(test::describeErrorAnswer(told.bytes),
              "HTTP/1.1 408 Request Timeout | The request head did not arrive whole within 1 s")
        << told;
    EXPECT_EQ(told.end, test::PeerEnd::closed);
    // The start of the next head came with the last request: the answer to
    // the first, then the same word on the second.
    int pipelined = test::connectTo(proxy.port());
    test::sendAll(pipelined, request + start);
    test::Received both = test::readAll(pipelined, deadlineMs + 2000);
    EXPECT_EQ(both.bytes.substr(0, ok.size()), ok);
    EXPECT_EQ(test::describeErrorAnswer(both.bytes.substr(std::min(ok.size(), both.bytes.size()))),
              "HTTP/1.1 408 Request Timeout | The request head did not arrive whole within 1 s");
    EXPECT_EQ(both.end, test::PeerEnd::closed);
    // Idle for longer than the deadline before its first byte, then a head
    // whole within the deadline: served, and the connection stays open.
    int patient = test::connectTo(proxy.port());
    usleep((deadlineMs + 300) * 1000);
    EXPECT_EQ(trickle(patient, request.substr(0, request.size() - 1), 5, deadlineMs),
              (test::Received{"", test::PeerEnd::silent}));
    test::sendAll(patient, "\n");
    EXPECT_EQ(test::readUntil(patient, "ok"), ok);
    test::sendAll(patient, request);
    EXPECT_EQ(test::readUntil(patient, "ok"), ok);
    for (int fd : {slow, pipelined, patient})
        close(fd);
}

// A listener on an ephemeral port of this process that serves at most
// __maxClients clients at once, __maxPerAddress of them from one address
// (0: the default share), stopped and joined by the destructor.
struct RunningServer {
    explicit RunningServer(int __maxClients = HttpServer::maxClients, int __maxPerAddress = 0)
        : server(INADDR_ANY, 0, __maxClients, HttpServer::getDefaultClientNetworks(),
                 __maxPerAddress) {
        std::string error;
        EXPECT_TRUE(server.openListener(error)) << error;
        EXPECT_TRUE(server.startThread());
    }
    ~RunningServer() {
        server.stop();
        server.joinThread();
    }
    int port() const { return server.getPort(); }
    HttpServer server;
};

TEST(HttpServerTest, ReapsAnEndedConnectionWhileNoClientArrives) {
    RunningServer running;
    int client = test::connectTo(running.port());
    ASSERT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == 1; }));
    close(client);
    // The connection wakes the listener as it ends: no client arrives to do
    // it, and the listener has no tick of its own. The limit is a margin only.
    EXPECT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == 0; }, 2000))
        << running.server.getConnectionCount() << " connections held";
}

TEST(HttpServerTest, ClosesClientsBeyondTheCapAtOnce) {
    const std::string ok = okAnswer;
    test::ScriptedOrigin origin(answersOk());
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    const int cap = 3;
    // Every client comes from 127.0.0.1, which may take the whole cap here.
    RunningServer running(cap, cap);
    std::vector<int> idle;
    for (int i = 0; i < cap; ++i)
        idle.push_back(test::connectTo(running.port()));
    ASSERT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == cap; }));

    int beyond = test::connectTo(running.port());
    EXPECT_EQ(test::readAll(beyond, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(beyond);
    // Once one of them has left and been reaped, a new client is served.
    close(idle[0]);
    ASSERT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == cap - 1; }));
    int next = test::connectTo(running.port());
    test::sendAll(next, request);
    EXPECT_EQ(test::readUntil(next, "ok"), ok);
    // The others kept their connections all along.
    for (size_t i = 1; i < idle.size(); ++i) {
        test::sendAll(idle[i], request);
        EXPECT_EQ(test::readUntil(idle[i], "ok"), ok) << "client " << i;
        close(idle[i]);
    }
    close(next);
}

// One address holds at most its share of the places: with a share of two,
// a third client from 127.0.0.1 is closed at once, before a byte of it is
// read, while a client from 127.0.0.2 is still served and the two keep
// theirs. Once one of them has left, 127.0.0.1 is served again.
TEST(HttpServerTest, ClosesAClientWhoseAddressHoldsItsShare) {
    const std::string ok = okAnswer;
    test::ScriptedOrigin origin(answersOk());
    const std::string request =
        "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    const int share = 2;
    RunningServer running(8, share);
    std::vector<int> held;
    for (int i = 0; i < share; ++i)
        held.push_back(test::connectFrom("127.0.0.1", running.port()));
    ASSERT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == share; }));

    int beyond = test::connectFrom("127.0.0.1", running.port());
    ASSERT_GE(beyond, 0);
    EXPECT_EQ(test::readAll(beyond, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(beyond);
    int other = test::connectFrom("127.0.0.2", running.port());
    ASSERT_GE(other, 0);
    test::sendAll(other, request);
    EXPECT_EQ(test::readUntil(other, "ok"), ok);
    close(other);
    for (size_t i = 0; i < held.size(); ++i) {
        test::sendAll(held[i], request);
        EXPECT_EQ(test::readUntil(held[i], "ok"), ok) << "client " << i;
    }

    close(held[0]);
    ASSERT_TRUE(test::waitUntil([&] { return running.server.getConnectionCount() == share - 1; }));
    int next = test::connectFrom("127.0.0.1", running.port());
    test::sendAll(next, request);
    EXPECT_EQ(test::readUntil(next, "ok"), ok);
    close(next);
    close(held[1]);
}

TEST(HttpServerTest, ServesClientsConcurrently) {
    // The origin answers only once all three requests have arrived, which
    // can happen only when each client has a connection thread of its own.
    const int clients = 3;
    std::atomic<int> arrived{0};
    test::ScriptedOrigin origin([&](test::OriginConnection& __conn, int) {
        __conn.readHead();
        ++arrived;
        while (arrived.load() < clients)
            usleep(1000);
        __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        __conn.readHead();
    });
    test::InProcessProxy proxy;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        fds.push_back(test::connectTo(proxy.port()));
        test::sendAll(fds.back(), "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                      "/ HTTP/1.1\r\n\r\n");
    }
    for (int fd : fds) {
        EXPECT_EQ(test::readUntil(fd, "ok"), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        close(fd);
    }
}

TEST(HttpServerTest, StopEndsEveryConnection) {
    int idle;
    int withListener;
    {
        test::InProcessProxy proxy;
        withListener = test::threadCount(); // counted here: sanitizers add threads of their own
        idle = test::connectTo(proxy.port());
        test::sendAll(idle, "GET http://127.0.0.1"); // half a request line
        usleep(50 * 1000);
    } // stops the listener, which closes and joins the connection
    EXPECT_EQ(test::waitClosed(idle), test::PeerEnd::closed);
    // A joined thread leaves the count a moment after the join returns.
    EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == withListener - 1; }))
        << test::threadCount() << " threads, " << withListener - 1 << " expected";
    close(idle);
}

TEST(HttpServerTest, ServesOnlyLoopbackAndPrivateClients) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"0.0.0.0", false},         {"9.255.255.255", false},   {"10.0.0.0", true},
        {"10.255.255.255", true},   {"11.0.0.0", false},        {"100.63.255.255", false},
        {"100.64.0.0", true},       {"100.127.255.255", true},  {"100.128.0.0", false},
        {"127.0.0.1", true},        {"127.255.255.254", true},  {"126.255.255.255", false},
        {"128.0.0.0", false},       {"169.253.255.255", false}, {"169.254.0.0", true},
        {"169.254.169.254", true},  {"169.255.0.0", false},     {"172.15.255.255", false},
        {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.0", false},
        {"192.167.255.255", false}, {"192.168.0.0", true},      {"192.168.1.20", true},
        {"192.168.255.255", true},  {"192.169.0.0", false},     {"203.0.113.5", false},
        {"8.8.8.8", false},         {"255.255.255.255", false},
    };
    HttpServer server(0);
    for (const auto& c : cases) {
        sockaddr_in client{};
        client.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, c.address, &client.sin_addr), 1) << c.address;
        EXPECT_EQ(server.isAllowedClient(client), c.allowed) << c.address;
    }
}

// The listener binds the address it is given: on 127.0.0.2 it is reached
// there, and its port at 127.0.0.1 refuses the connect.
TEST(HttpServerTest, ListensOnTheAddressItIsGiven) {
    HttpServer server(0x7f000002, 0, HttpServer::maxClients,
                      HttpServer::getDefaultClientNetworks());
    std::string error;
    ASSERT_TRUE(server.openListener(error)) << error;
    auto connectResult = [&](const char* __address) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(server.getPort()));
        inet_pton(AF_INET, __address, &target.sin_addr);
        int result =
            connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ? 0 : errno;
        close(fd);
        return result;
    };
    EXPECT_EQ(connectResult("127.0.0.2"), 0);
    EXPECT_EQ(connectResult("127.0.0.1"), ECONNREFUSED);
}

TEST(HttpServerTest, ReportsAPortThatCannotBeBound) {
    HttpServer first(0);
    std::string error;
    ASSERT_TRUE(first.openListener(error));
    HttpServer second(first.getPort());
    EXPECT_FALSE(second.openListener(error));
    EXPECT_EQ(error, "Address already in use");
}

} // namespace
