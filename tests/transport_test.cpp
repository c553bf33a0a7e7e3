// The socket's two transports through one interface: every case runs over a
// plain pair of sockets on loopback and over the same pair once TLS is
// established on it, with the proxy's own contexts (Interception) and a CA
// the test makes. What differs between the two is asked of the socket
// (canSplice, sendsEndNotice), never told by its name.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "net/httpsocket.h"
#include "net/splicepipe.h"
#include "process.h"
#include "testca.h"
#include "testsupport.h"
#include "tls/interception.h"

namespace {

enum class Kind { plain, tls };

class TransportTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // The test's own raw sends must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        pair.near->setTimeout(5000);
        pair.far->setTimeout(5000);
        if (GetParam() == Kind::tls)
            startTls();
    }

    // Makes the proxy's TLS contexts with a CA of the test's own, which the
    // origin side also takes as its anchor, and runs both handshakes: near
    // is the client of "transport.test", far its server.
    void startTls() {
        test::TestCa ca;
        ASSERT_TRUE(ca.isMade());
        const std::string certificate = dir.file("ca.pem");
        ASSERT_TRUE(ca.write(certificate, dir.file("ca.key")));
        Interception::Made made =
            Interception::make({}, certificate, dir.file("ca.key"), certificate);
        ASSERT_TRUE(made.interception) << made.error;
        interception = std::move(made.interception);
        HttpSocket::TlsHandshake server;
        std::thread accepting(
            [&] { server = pair.far->startServerTls(interception->getClientContext()); });
        HttpSocket::TlsHandshake client =
            pair.near->startClientTls(interception->getOriginContext(), "transport.test");
        accepting.join();
        ASSERT_EQ(client.result, HttpSocket::TlsHandshake::established) << client.reason;
        ASSERT_EQ(server.result, HttpSocket::TlsHandshake::established) << server.reason;
    }

    // Receives from __sock until __size bytes came or a receive gave none.
    static std::string receiveBytes(HttpSocket& __sock, size_t __size) {
        std::string got;
        char buffer[HttpSocket::bufferSize];
        while (got.size() < __size) {
            int count = __sock.receive(buffer, sizeof buffer);
            if (count <= 0)
                break;
            got.append(buffer, static_cast<size_t>(count));
        }
        return got;
    }

    test::TempDir dir;
    std::unique_ptr<Interception> interception;
    test::TcpPair pair;
};

std::string kindName(const ::testing::TestParamInfo<Kind>& __info) {
    return __info.param == Kind::plain ? "Plain" : "Tls";
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values(Kind::plain, Kind::tls),
                         kindName);

// What the transport can do is all a caller asks: only the plain one splices
// and is peeked at, only TLS says its end with a notice of its own.
TEST_P(TransportTest, TellsWhatItCanDo) {
    bool isPlain = GetParam() == Kind::plain;
    for (HttpSocket* sock : {pair.near.get(), pair.far.get()}) {
        EXPECT_STREQ(sock->getTransportName(), isPlain ? "plain" : "TLS");
        EXPECT_EQ(sock->canSplice(), isPlain);
        EXPECT_EQ(sock->sendsEndNotice(), !isPlain);
        EXPECT_EQ(sock->getAlpnProtocol(), isPlain ? "" : "http/1.1");
    }
    // A socket carries TLS once: over TLS a second start fails, and the
    // connection is not harmed by the refusal.
    if (!isPlain) {
        EXPECT_EQ(
            pair.near->startClientTls(interception->getOriginContext(), "transport.test").result,
            HttpSocket::TlsHandshake::failed);
        ASSERT_EQ(pair.near->send("still", 5), 5);
        EXPECT_EQ(receiveBytes(*pair.far, 5), "still");
    }
}

// A large body each way arrives whole and in order, and both sides count
// the bytes of the body, not of the records that carry it.
TEST_P(TransportTest, CarriesBytesBothWaysAndCountsThem) {
    const std::string there = test::randomBytes(1536 * 1024 + 7, 41);
    const std::string back = test::randomBytes(300 * 1024 + 1, 42);
    uint64_t nearSent = pair.near->getSentBytes();
    uint64_t farReceived = pair.far->getReceivedBytes();
    std::thread sending([&] {
        EXPECT_TRUE(pair.near->sendAll(there));
        EXPECT_TRUE(receiveBytes(*pair.near, back.size()) == back);
    });
    EXPECT_TRUE(receiveBytes(*pair.far, there.size()) == there);
    EXPECT_TRUE(pair.far->sendAll(back));
    sending.join();
    EXPECT_EQ(pair.near->getSentBytes() - nearSent, there.size());
    EXPECT_EQ(pair.far->getReceivedBytes() - farReceived, there.size());
    EXPECT_FALSE(pair.far->hasSendFailed());
    // Everything sent was taken.
    EXPECT_TRUE(pair.near->waitSent(1000));
    EXPECT_EQ(pair.near->getUnsentBytes(), 0);
}

// Pending bytes, readiness and an idle connection, told without blocking
// and without taking a byte.
TEST_P(TransportTest, TellsPendingBytesWithoutTakingThem) {
    for (HttpSocket* sock : {pair.near.get(), pair.far.get()}) {
        EXPECT_FALSE(sock->hasPendingBytes());
        EXPECT_TRUE(sock->isIdleAndOpen());
        EXPECT_FALSE(sock->waitReadable(50));
    }
    ASSERT_EQ(pair.near->send("ping\r\nrest", 10), 10);
    EXPECT_TRUE(pair.far->waitReadable(5000));
    EXPECT_TRUE(pair.far->hasPendingBytes());
    EXPECT_FALSE(pair.far->isIdleAndOpen());
    // A line read leaves the rest read ahead: pending, though not at the
    // handle any more.
    std::string line;
    ASSERT_TRUE(pair.far->receive(line));
    EXPECT_EQ(line, "ping");
    EXPECT_EQ(pair.far->getBufferedBytes(), 4);
    EXPECT_TRUE(pair.far->hasPendingBytes());
    EXPECT_TRUE(pair.far->waitReadable(0));
    EXPECT_EQ(receiveBytes(*pair.far, 4), "rest");
    EXPECT_FALSE(pair.far->hasPendingBytes());
    EXPECT_TRUE(pair.far->isIdleAndOpen());
}

// Sending ends in order in one direction while the other goes on; a
// connection that ends without the transport's notice is, over TLS, a
// failure of the peer's side, and an orderly end over plain TCP.
TEST_P(TransportTest, EndsSendingInOrderWhileReceivesGoOn) {
    pair.near->shutdownSending();
    char byte;
    EXPECT_EQ(pair.far->receive(&byte, 1), 0);
    EXPECT_TRUE(pair.far->isEndedByPeer());
    EXPECT_FALSE(pair.far->isIdleAndOpen());
    ASSERT_EQ(pair.far->send("back", 4), 4);
    EXPECT_EQ(receiveBytes(*pair.near, 4), "back");

    // The far side's end without the notice: the handle's alone.
    ASSERT_EQ(::shutdown(pair.far->getSocketHandle(), SHUT_WR), 0);
    EXPECT_EQ(pair.near->receive(&byte, 1), pair.near->sendsEndNotice() ? -1 : 0);
    EXPECT_TRUE(pair.near->isEndedByPeer());
    EXPECT_EQ(pair.near->getTlsError().empty(), !pair.near->sendsEndNotice());
}

// A peer that sends nothing fails a receive at the time limit, and at the
// receive deadline, without being taken for one that ended.
TEST_P(TransportTest, GivesUpAtTheTimeLimitAndTheDeadline) {
    char byte;
    pair.far->setTimeout(100);
    EXPECT_EQ(pair.far->receive(&byte, 1), -1);
    EXPECT_FALSE(pair.far->isEndedByPeer());
    pair.far->setTimeout(0);
    pair.far->setReceiveDeadline(100);
    EXPECT_EQ(pair.far->receive(&byte, 1), -1);
    EXPECT_FALSE(pair.far->isEndedByPeer());
    // The connection still works once the deadline is lifted.
    pair.far->clearReceiveDeadline();
    pair.far->setTimeout(5000);
    ASSERT_EQ(pair.near->send("x", 1), 1);
    EXPECT_EQ(pair.far->receive(&byte, 1), 1);
}

// shutdown() from another thread ends a receive blocked in the owner's
// without a time limit, which nothing else would end (plain TCP reads it as
// the end of the stream, TLS as a failure), and every later receive and send
// fails.
TEST_P(TransportTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
    pair.far->setTimeout(0);
    int received = 1;
    std::thread waiting([&] {
        char byte;
        received = pair.far->receive(&byte, 1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.far->shutdown();
    waiting.join();
    EXPECT_LE(received, 0);
    char byte;
    EXPECT_EQ(pair.far->receive(&byte, 1), -1);
    EXPECT_EQ(pair.far->send("x", 1), -1);
    EXPECT_TRUE(pair.far->hasSendFailed());
    EXPECT_EQ(pair.far->getUnsentBytes(), -1);
    EXPECT_FALSE(pair.far->waitReadable(0));
}

// A send that a shutdown from another thread cuts off has counted what the
// peer then receives: what the kernel took of a plain one, every whole
// record of a TLS one. The sender's buffer is smaller than a record, so
// that each record goes out over several waits for room.
TEST_P(TransportTest, SendCutOffByAShutdownCountsWhatThePeerReceives) {
    const int sendBuffer = 4096, receiveBuffer = 16384;
    for (HttpSocket* sock : {pair.near.get(), pair.far.get()}) {
        const int handle = sock->getSocketHandle();
        ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
        ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer),
                  0);
    }
    const std::string piece = test::randomBytes(4 * 1024 * 1024, 43);
    const uint64_t before = pair.near->getSentBytes();
    int sent = 0;
    std::thread sending(
        [&] { sent = pair.near->send(piece.data(), static_cast<int>(piece.size())); });
    // The peer takes a part, then stops; the sender is left waiting for room.
    std::string got;
    char buffer[4096];
    while (got.size() < 256 * 1024) {
        int count = pair.far->receive(buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        got.append(buffer, static_cast<size_t>(count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.near->shutdown();
    sending.join();
    // What was on its way still arrives, up to the cut.
    got += receiveBytes(*pair.far, piece.size());
    ASSERT_LT(got.size(), piece.size());
    EXPECT_TRUE(got == piece.substr(0, got.size()));
    EXPECT_EQ(pair.near->getSentBytes() - before, got.size());
    EXPECT_EQ(sent, static_cast<int>(got.size()));
    EXPECT_TRUE(pair.near->hasSendFailed());
}

// Splicing and peeking take the bytes at the handle: they work where the
// transport can splice, and elsewhere fail without taking a byte, which a
// receive then still gets.
TEST_P(TransportTest, SplicesAndPeeksOnlyWhereTheBytesAreTheHandles) {
    bool canSplice = pair.far->canSplice();
    ASSERT_EQ(pair.near->send("hello", 5), 5);
    ASSERT_TRUE(pair.far->waitReadable(5000));
    std::string peeked;
    EXPECT_EQ(pair.far->peek(peeked, 5, 1000), canSplice);
    EXPECT_EQ(peeked, canSplice ? "hello" : "");

    test::TcpPair onward;
    SplicePipe pipe;
    ASSERT_TRUE(pipe.isOpen());
    if (canSplice) {
        EXPECT_EQ(onward.near->spliceFrom(*pair.far, pipe, 5), 5);
        EXPECT_EQ(receiveBytes(*onward.far, 5), "hello");
    } else {
        EXPECT_EQ(onward.near->spliceFrom(*pair.far, pipe, 5), -1);
        EXPECT_EQ(receiveBytes(*pair.far, 5), "hello");
    }
    EXPECT_EQ(pair.far->getReceivedBytes(), 5u);
}

} // namespace
