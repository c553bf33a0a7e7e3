// Interception: the InterceptHosts list and its matching, the refusals a
// client leaves behind and how long each is remembered (on the test's own
// clock), and make() from a CA the test writes: its errors, and a client
// handshake with the leaf and the CA it gives. In a network namespace of
// the test's own, with origins on port 443: the origin's handshake of an
// interception, of a request inside its tunnel and of its range workers
// within the head deadline.
#include "tls/interception.h"

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/httpresponse.h"
#include "manualclock.h"
#include "process.h"
#include "proxy/httpconnection.h"
#include "testca.h"
#include "testsupport.h"

namespace {

struct HostListCase {
    const char* text;
    bool isGood;
    std::vector<std::string> hosts; // when good
};

TEST(InterceptionTest, ParsesHostListsAndRefusesWhatIsNoHostName) {
    const std::vector<HostListCase> cases = {
        {"", true, {}},
        {"  \t ", true, {}},
        {"example.org", true, {"example.org"}},
        {" Example.ORG , .Downloads.test,127.0.0.1",
         true,
         {"example.org", ".downloads.test", "127.0.0.1"}},
        {"a-b_c.example", true, {"a-b_c.example"}},
        {"example.org,", false, {}},
        {",example.org", false, {}},
        {"a.org,,b.org", false, {}},
        {"a.org, ,b.org", false, {}},
        {".", false, {}},
        {"..example.org", false, {}},
        {"example..org", false, {}},
        {"example.org.", false, {}},
        {"*.example.org", false, {}},
        {"example.org:443", false, {}},
        {"exa mple.org", false, {}},
        {"[::1]", false, {}},
        {"example.org/path", false, {}},
    };
    for (const HostListCase& one : cases) {
        std::vector<std::string> hosts = {"left.alone"};
        std::string error;
        bool parsed = Interception::parseHostList(one.text, hosts, error);
        EXPECT_EQ(parsed, one.isGood) << '"' << one.text << "\": " << error;
        if (one.isGood) {
            EXPECT_EQ(hosts, one.hosts) << one.text;
        } else {
            EXPECT_EQ(hosts, std::vector<std::string>{"left.alone"}) << one.text;
            EXPECT_FALSE(error.empty()) << one.text;
        }
    }
    std::vector<std::string> hosts;
    std::string error;
    EXPECT_FALSE(Interception::parseHostList("a.org,,b.org", hosts, error));
    EXPECT_EQ(error, "the list has an empty item");
    EXPECT_FALSE(Interception::parseHostList("a.org, *.b.org", hosts, error));
    EXPECT_EQ(error.rfind("\"*.b.org\" is not a host name", 0), 0u) << error;
}

class InterceptionMakeTest : public ::testing::Test {
protected:
    // Writes __ca into the temporary directory and makes an interception of
    // it for __hosts.
    Interception::Made make(const test::TestCa& __ca, const std::string& __hosts,
                            const std::string& __originCaFile = "") {
        EXPECT_TRUE(__ca.isMade());
        EXPECT_TRUE(__ca.write(certificateFile, keyFile));
        std::vector<std::string> hosts;
        std::string error;
        EXPECT_TRUE(Interception::parseHostList(__hosts, hosts, error)) << error;
        return Interception::make(hosts, certificateFile, keyFile, __originCaFile);
    }

    // Makes the certificate of an origin at 127.0.0.1, signed by itself,
    // in originCertificate and originKey: "" when made, else why not.
    std::string makeOriginCertificate() {
        test::CommandResult made = test::runCommand(
            {"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt",
             "ec_paramgen_curve:P-256", "-keyout", originKey, "-out", originCertificate, "-days",
             "2", "-subj", "/CN=origin", "-addext", "subjectAltName=IP:127.0.0.1"},
            20000);
        return made.status == 0
                   ? ""
                   : "openssl cannot make the origin's certificate: " + made.describe();
    }

    test::TempDir dir;
    const std::string certificateFile = dir.file("ca.pem");
    const std::string keyFile = dir.file("ca.key");
    const std::string originCertificate = dir.file("origin.pem");
    const std::string originKey = dir.file("origin.key");
};

TEST_F(InterceptionMakeTest, MatchesNamesAndDomainsWhateverTheirCase) {
    test::TestCa ca;
    Interception::Made made = make(ca, "downloads.test, .example.org, 127.0.0.1");
    ASSERT_NE(made.interception, nullptr) << made.error;
    const Interception& interception = *made.interception;
    const std::vector<std::pair<const char*, bool>> cases = {
        {"downloads.test", true},
        {"DOWNLOADS.Test", true},
        {"www.downloads.test", false}, // no dot in front: that host alone
        {"example.org", true},
        {"www.example.org", true},
        {"a.b.Example.ORG", true},
        {"badexample.org", false},
        {"example.org.evil", false},
        {"example.com", false},
        {"org", false},
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"::1", false},
        {"", false},
    };
    for (const auto& one : cases)
        EXPECT_EQ(interception.isListed(one.first), one.second) << one.first;

    // An address is never below a domain, even one of its own digits.
    Interception::Made byDigits = make(ca, ".0.0.1");
    ASSERT_NE(byDigits.interception, nullptr) << byDigits.error;
    EXPECT_FALSE(byDigits.interception->isListed("127.0.0.1"));
    Interception::Made none = make(ca, "");
    ASSERT_NE(none.interception, nullptr) << none.error;
    EXPECT_FALSE(none.interception->isListed("downloads.test"));
}

TEST(RefusalMemoryTest, RemembersRefusalsPerClientAndHostWithinItsBound) {
    test::ManualClock clock;
    RefusalMemory memory(clock);
    RefusalMemory full(clock);

    EXPECT_FALSE(memory.isRemembered("127.0.0.2", "downloads.test"));
    EXPECT_EQ(memory.note("127.0.0.2", "downloads.test"), RefusalMemory::firstPeriodMs);
    EXPECT_TRUE(memory.isRemembered("127.0.0.2", "downloads.test"));
    EXPECT_TRUE(memory.isRemembered("127.0.0.2", "downloads.test")); // still, next time
    EXPECT_TRUE(memory.isRemembered("127.0.0.2", "Downloads.TEST")); // in any letter case
    EXPECT_FALSE(memory.isRemembered("127.0.0.3", "downloads.test"));
    EXPECT_FALSE(memory.isRemembered("127.0.0.2", "other.test"));

    // One more than the bound: the one nearest its end, the first noted,
    // is forgotten; all the others are remembered.
    const size_t count = RefusalMemory::maxRefusals + 1;
    for (size_t i = 0; i < count; ++i) {
        full.note("10.0.0.1", "h" + std::to_string(i) + ".test");
        clock.advance(1);
    }
    size_t remembered = 0;
    for (size_t i = 0; i < count; ++i)
        if (full.isRemembered("10.0.0.1", "h" + std::to_string(i) + ".test"))
            ++remembered;
    EXPECT_EQ(remembered, RefusalMemory::maxRefusals);
    EXPECT_FALSE(full.isRemembered("10.0.0.1", "h0.test"));
    EXPECT_TRUE(full.isRemembered("10.0.0.1", "h" + std::to_string(count - 1) + ".test"));
}

// A refusal is remembered for five minutes; each further one after its
// period ended (within the hour after) doubles the period, up to an hour.
// One while it is in force changes nothing; one after a quiet hour, a client
// that took the leaf, or forgetAll start again from the first period.
TEST(RefusalMemoryTest, DoublesThePeriodOfEachFurtherRefusalUpToAnHour) {
    test::ManualClock clock;
    RefusalMemory memory(clock);
    const uint32_t minute = 60 * 1000;
    const std::string client = "192.168.1.20";
    const std::string host = "downloads.test";
    for (uint32_t expected :
         {5 * minute, 10 * minute, 20 * minute, 40 * minute, 60 * minute, 60 * minute}) {
        SCOPED_TRACE(expected);
        ASSERT_EQ(memory.note(client, host), expected);
        // A connection already under way that refuses as well.
        EXPECT_EQ(memory.note(client, host), 0u);
        clock.advance(expected - 1);
        EXPECT_TRUE(memory.isRemembered(client, host));
        ASSERT_EQ(memory.list().size(), 1u);
        EXPECT_EQ(memory.list()[0].leftMs, 1u);
        clock.advance(1);
        EXPECT_FALSE(memory.isRemembered(client, host));
        EXPECT_TRUE(memory.list().empty());
        // The client comes back a little later and refuses once more.
        clock.advance(minute);
    }

    // An hour and more after the last period ended: a first refusal again.
    clock.advance(RefusalMemory::longestPeriodMs);
    EXPECT_EQ(memory.note(client, host), 5 * minute);
    clock.advance(5 * minute);
    EXPECT_EQ(memory.note(client, host), 10 * minute);

    // A client that takes the leaf is forgotten; so is everyone at forgetAll.
    memory.forget(client, host);
    EXPECT_FALSE(memory.isRemembered(client, host));
    EXPECT_EQ(memory.note(client, host), 5 * minute);
    EXPECT_EQ(memory.note("192.168.1.21", host), 5 * minute);
    memory.forgetAll();
    EXPECT_FALSE(memory.isRemembered(client, host));
    EXPECT_FALSE(memory.isRemembered("192.168.1.21", host));
    EXPECT_TRUE(memory.list().empty());
    EXPECT_EQ(memory.note(client, host), 5 * minute);
}

TEST_F(InterceptionMakeTest, NamesTheFileAndTheReasonWhenItCannotBeMade) {
    test::TestCa ca;
    ASSERT_TRUE(ca.write(certificateFile, keyFile));
    Interception::Made noCertificate =
        Interception::make({"downloads.test"}, dir.file("none.pem"), keyFile, "");
    EXPECT_EQ(noCertificate.interception, nullptr);
    EXPECT_EQ(noCertificate.error, "CACertificate " + dir.file("none.pem") +
                                       ": cannot be read: No such file or directory");

    ASSERT_TRUE(ca.write(certificateFile, keyFile, 0644));
    Interception::Made openKey =
        Interception::make({"downloads.test"}, certificateFile, keyFile, "");
    EXPECT_EQ(openKey.interception, nullptr);
    EXPECT_EQ(openKey.error,
              "CAKey " + keyFile + ": readable by group or others (mode 0644); chmod 600 it");

    for (const std::string& origin : {dir.file("missing.pem"), dir.path()}) {
        Interception::Made unreadable = make(ca, "downloads.test", origin);
        EXPECT_EQ(unreadable.interception, nullptr) << origin;
        EXPECT_EQ(unreadable.error.rfind("OriginCAFile " + origin + ": ", 0), 0u)
            << unreadable.error;
        EXPECT_GT(unreadable.error.size(), ("OriginCAFile " + origin + ": ").size());
    }
    ASSERT_TRUE(test::writeFile(dir.file("empty.pem"), "no certificate here\n"));
    Interception::Made empty = make(ca, "downloads.test", dir.file("empty.pem"));
    EXPECT_EQ(empty.interception, nullptr);
    EXPECT_EQ(empty.error.rfind("OriginCAFile " + dir.file("empty.pem") + ": ", 0), 0u)
        << empty.error;

    Interception::Made withOrigin = make(ca, "downloads.test", certificateFile);
    EXPECT_NE(withOrigin.interception, nullptr) << withOrigin.error;
    EXPECT_EQ(withOrigin.error, "");
}

TEST_F(InterceptionMakeTest, GivesClientsTheLeafOfTheirHostAndTheCaAfterIt) {
    test::TestCa ca;
    Interception::Made made = make(ca, "downloads.test", certificateFile);
    ASSERT_NE(made.interception, nullptr) << made.error;
    ASSERT_NE(made.interception->getOriginContext(), nullptr);
    ASSERT_NE(made.interception->getClientContext(), nullptr);

    // A peer that gave up must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread server([&] {
        SSL* ssl = SSL_new(made.interception->getClientContext());
        SSL_set_fd(ssl, pair[1]);
        if (SSL_accept(ssl) == 1)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        close(pair[1]);
    });

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca.getCertificate());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, pair[0]);
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("Downloads.test"));
    SSL_set1_host(ssl, "downloads.test");
    bool established = SSL_connect(ssl) == 1;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    int length = chain ? sk_X509_num(chain) : 0;
    bool isCaSecond = length == 2 && X509_cmp(sk_X509_value(chain, 1), ca.getCertificate()) == 0;
    bool isLeafIssued =
        length >= 1 && X509_check_issued(ca.getCertificate(), sk_X509_value(chain, 0)) == X509_V_OK;
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(pair[0]);
    server.join();

    EXPECT_TRUE(established);
    EXPECT_EQ(length, 2);
    EXPECT_TRUE(isCaSecond);
    EXPECT_TRUE(isLeafIssued);
}

// Runs __body in a child process with a network namespace of its own, whose
// loopback is up: there it may listen on port 443. What __body returned;
// __made is false when the namespace cannot be made here (nothing ran).
std::string inNetworkNamespace(const std::function<std::string()>& __body, bool& __made) {
    const auto loopbackUp = [] {
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        int control = socket(AF_INET, SOCK_DGRAM, 0);
        if (control < 0 || ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
            return false;
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        bool up = ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
        close(control);
        return up;
    };
    return test::inChildNamespaces(CLONE_NEWNET, loopbackUp, __body, __made);
}

// A CONNECT to a listed host whose origin takes the connection and never
// speaks TLS: the origin's handshake has the time an origin has for a head
// (shortened here), and the client's connection then ends in order, instead
// of waiting for the origin's idle limit.
TEST_F(InterceptionMakeTest, EndsAtTheHeadDeadlineWhenTheOriginNeverSpeaksTls) {
    test::TestCa ca;
    Interception::Made made = make(ca, "127.0.0.1");
    ASSERT_NE(made.interception, nullptr) << made.error;
    Interception* interception = made.interception.get();
    bool ran = false;
    const std::string found = inNetworkNamespace(
        [interception] {
            int port = 443;
            int silent = test::listenOn("127.0.0.1", port);
            if (silent < 0)
                return std::string("no listener on port 443");
            HttpResponse::headDeadlineMs = 300;
            HttpConnection::interception = interception;
            std::string ended;
            {
                test::InProcessProxy proxy;
                int client = test::connectTo(proxy.port());
                test::sendAll(client,
                              "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
                ended = test::readUntil(client, "\r\n\r\n");
                test::sendAll(client, test::clientHello("127.0.0.1"));
                std::ostringstream end;
                end << test::waitClosed(client, 10000);
                ended += end.str();
                close(client);
            }
            HttpConnection::interception = nullptr;
            close(silent);
            return ended;
        },
        ran);
    if (!ran)
        GTEST_SKIP() << "a network namespace cannot be made here";
    EXPECT_EQ(
        found, "HTTP/1.1 200 Established\r\n\r\n" + [] {
            std::ostringstream closed;
            closed << test::PeerEnd::closed;
            return closed.str();
        }());
}

// A client of the proxy at __proxyPort that asks for a tunnel to
// 127.0.0.1:443 (answer: the proxy's answer to that) and speaks TLS in it,
// without verifying whom to: the tests look at what comes. A read gives up
// after 5 s.
class TunnelClient {
public:
    explicit TunnelClient(int __proxyPort)
        : fd(test::connectTo(__proxyPort)), context(SSL_CTX_new(TLS_client_method())),
          ssl(SSL_new(context)) {
        test::sendAll(fd, "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
        answer = test::readUntil(fd, "\r\n\r\n");
        SSL_set_fd(ssl, fd);
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>("127.0.0.1"));
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~TunnelClient() {
        SSL_free(ssl);
        SSL_CTX_free(context);
        close(fd);
    }
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // Makes the TLS connection (once) and sends __request in it; false when
    // either failed.
    bool send(const std::string& __request) {
        connected = connected || SSL_connect(ssl) == 1;
        return connected && SSL_write(ssl, __request.data(), int(__request.size())) > 0;
    }
    // What comes until __ending ends it, or nothing more comes.
    std::string readUntil(const std::string& __ending) {
        std::string read;
        char byte;
        while (read.size() < __ending.size() ||
               read.compare(read.size() - __ending.size(), __ending.size(), __ending) != 0) {
            if (SSL_read(ssl, &byte, 1) != 1)
                break;
            read += byte;
        }
        return read;
    }

    const int fd;
    SSL_CTX* const context;
    SSL* const ssl;
    std::string answer;
    bool connected = false;
};

// An origin on 127.0.0.1:443 (in a namespace of the test's own) whose first
// connection is TLS with __certificate and __key and answers a GET with a
// 16 MiB body that may be accelerated, at 80 KiB/s, so that its first block
// takes far longer than the test; every later connection is taken and never
// spoken to, and counted, and so are those of them that the proxy closed.
class HalfSilentOrigin {
public:
    HalfSilentOrigin(const std::string& __certificate, const std::string& __key) {
        context = SSL_CTX_new(TLS_server_method());
        int port = 443;
        listener = test::listenOn("127.0.0.1", port);
        if (!context || listener < 0 ||
            SSL_CTX_use_certificate_file(context, __certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, __key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        ready = true;
        server = std::thread([this] { serve(); });
    }
    ~HalfSilentOrigin() {
        stopping = true;
        if (server.joinable())
            server.join();
        for (int fd : silent)
            if (fd >= 0)
                close(fd);
        if (listener >= 0)
            close(listener);
        SSL_CTX_free(context);
    }
    bool isReady() const { return ready; }
    // The connections taken after the first, and those of them the proxy
    // has closed.
    int getSilentCount() const { return silentCount.load(); }
    int getClosedCount() const { return closedCount.load(); }

private:
    // Waits up to 100 ms for a connection; -1 when none came.
    int acceptOne() {
        pollfd waiting{listener, POLLIN, 0};
        return poll(&waiting, 1, 100) == 1 ? accept(listener, nullptr, nullptr) : -1;
    }
    void serve() {
        int first = -1;
        while (!stopping && (first = acceptOne()) < 0) {
        }
        if (first < 0)
            return;
        std::thread body([this, first] { answer(first); });
        while (!stopping) {
            if (int fd = acceptOne(); fd >= 0) {
                silent.push_back(fd);
                ++silentCount;
            }
            // The proxy sends its ClientHello and then nothing but its end.
            for (int& fd : silent) {
                char bytes[4096];
                ssize_t got = fd < 0 ? 1 : recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    close(fd);
                    fd = -1;
                    ++closedCount;
                }
            }
        }
        body.join();
    }
    void answer(int __fd) {
        timeval limit{1, 0};
        setsockopt(__fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(__fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, __fd);
        std::string head;
        char byte;
        if (SSL_accept(ssl) == 1)
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &byte, 1) == 1)
                head += byte;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n"
                                   "Content-Type: application/octet-stream\r\n"
                                   "ETag: \"one\"\r\nAccept-Ranges: bytes\r\n\r\n";
        const std::string piece(8192, 'x');
        bool sending = !head.empty() && SSL_write(ssl, answer.data(), int(answer.size())) > 0;
        for (size_t sent = 0; sending && !stopping && sent < 16777216; sent += piece.size()) {
            sending = SSL_write(ssl, piece.data(), int(piece.size())) > 0;
            usleep(100000);
        }
        SSL_free(ssl);
        close(__fd);
    }

    SSL_CTX* context = nullptr;
    int listener = -1;
    bool ready = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> silentCount{0};
    std::atomic<int> closedCount{0};
    std::vector<int> silent; // the server thread's
    std::thread server;
};

// The range workers of an intercepted download verify their own connections
// within the time an origin has for a head (shortened here): a worker whose
// origin takes the connection and never speaks TLS gives up on it and closes
// it; one that waited for the origin's idle limit would hold it. The
// transfer runs on a clock of the test's that does not move, so that no
// rule of the transfer's own (a stalled block, a pause) ends a worker.
TEST_F(InterceptionMakeTest, RangeWorkersGiveUpOnAnOriginThatNeverSpeaksTls) {
    const std::string why = makeOriginCertificate();
    if (!why.empty())
        GTEST_SKIP() << why;
    test::TestCa ca;
    Interception::Made interception = make(ca, "127.0.0.1", originCertificate);
    ASSERT_NE(interception.interception, nullptr) << interception.error;
    Interception* tls = interception.interception.get();
    bool ran = false;
    const std::string found = inNetworkNamespace(
        [&] {
            HalfSilentOrigin origin(originCertificate, originKey);
            if (!origin.isReady())
                return std::string("no origin on port 443");
            HttpResponse::headDeadlineMs = 300;
            HttpConnection::interception = tls;
            test::ManualClock clock;
            test::TransferClockScope onClock(clock);
            std::string seen;
            {
                test::InProcessProxy proxy;
                TunnelClient client(proxy.port());
                seen = client.answer;
                if (client.send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
                    // Takes the body as it comes until the proxy has
                    // closed a worker's connection, for 10 s at most.
                    char buffer[65536];
                    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (origin.getClosedCount() == 0 && std::chrono::steady_clock::now() < end &&
                           SSL_read(client.ssl, buffer, sizeof buffer) > 0) {
                    }
                }
                seen += "workers' connections: " +
                        std::string(origin.getSilentCount() > 0 ? "some" : "none") +
                        ", closed: " + (origin.getClosedCount() > 0 ? "some" : "none");
            }
            HttpConnection::interception = nullptr;
            return seen;
        },
        ran);
    if (!ran)
        GTEST_SKIP() << "a network namespace cannot be made here";
    EXPECT_EQ(found, "HTTP/1.1 200 Established\r\n\r\nworkers' connections: some, closed: some");
}

// Inside an intercepted tunnel, a request that needs a new connection to its
// origin (the one before was closed) whose handshake does not end within
// the time an origin has for a head (shortened here) is answered "504", as
// a head that never came is: the origin takes the connection and says
// nothing. Its first connection answers and then closes.
TEST_F(InterceptionMakeTest, AnswersATimeOutWhenTheOriginsHandshakeInsideATunnelRunsOut) {
    const std::string why = makeOriginCertificate();
    if (!why.empty())
        GTEST_SKIP() << why;
    test::TestCa ca;
    Interception::Made interception = make(ca, "127.0.0.1", originCertificate);
    ASSERT_NE(interception.interception, nullptr) << interception.error;
    Interception* tls = interception.interception.get();
    bool ran = false;
    const std::string found = inNetworkNamespace(
        [&] {
            int port = 443;
            int listener = test::listenOn("127.0.0.1", port);
            SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
            if (listener < 0 ||
                SSL_CTX_use_certificate_file(serverContext, originCertificate.c_str(),
                                             SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(serverContext, originKey.c_str(), SSL_FILETYPE_PEM) !=
                    1)
                return std::string("no origin on port 443");
            // The first connection: one answer, then the end. Those after it
            // are left in the listener's queue, never spoken to.
            // Each wait of the origin's is bounded, so that a proxy that
            // never comes cannot hold the test.
            std::thread origin([&] {
                pollfd waiting{listener, POLLIN, 0};
                int fd = poll(&waiting, 1, 5000) == 1 ? accept(listener, nullptr, nullptr) : -1;
                if (fd < 0)
                    return;
                timeval limit{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(serverContext);
                SSL_set_fd(ssl, fd);
                std::string head;
                char byte;
                if (SSL_accept(ssl) == 1)
                    while (head.find("\r\n\r\n") == std::string::npos &&
                           SSL_read(ssl, &byte, 1) == 1)
                        head += byte;
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                SSL_write(ssl, answer.data(), int(answer.size()));
                SSL_shutdown(ssl);
                SSL_free(ssl);
                close(fd);
            });
            HttpResponse::headDeadlineMs = 300;
            HttpConnection::interception = tls;
            std::string seen;
            {
                test::InProcessProxy proxy;
                TunnelClient client(proxy.port());
                seen = client.answer;
                if (client.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
                    seen += client.readUntil("\r\n\r\nok");
                    // The origin has ended its connection by now.
                    usleep(200 * 1000);
                    if (client.send("GET /b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                        seen += "\n" + test::describeErrorAnswer(client.readUntil("</html>\n"));
                }
            }
            HttpConnection::interception = nullptr;
            origin.join();
            SSL_CTX_free(serverContext);
            close(listener);
            return seen;
        },
        ran);
    if (!ran)
        GTEST_SKIP() << "a network namespace cannot be made here";
    EXPECT_EQ(found, "HTTP/1.1 200 Established\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                     "2\r\n\r\nok\nHTTP/1.1 504 Gateway Timeout | The origin's TLS handshake "
                     "did not end within 300 ms");
}

} // namespace
