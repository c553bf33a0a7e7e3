// Tests of the PROXY protocol header (ProxyProtocol): its two versions,
// good and malformed, at every cut; its reading from a real socket; the
// places per client address (ClientSlots); and a listener that takes
// 127.0.0.3 for a load balancer, whose connections are judged by the client
// their header names.
#include "net/proxyprotocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "net/httpsocket.h"
#include "process.h"
#include "proxy/clientslots.h"
#include "proxy/httpconnection.h"
#include "proxy/httpserver.h"
#include "testsupport.h"

// Read by ADL, in the enum's own namespace, when a case fails.
inline std::ostream& operator<<(std::ostream& __out, ProxyHeader::Status __status) {
    return __out << (__status == ProxyHeader::Status::complete     ? "complete"
                     : __status == ProxyHeader::Status::incomplete ? "incomplete"
                                                                   : "invalid");
}

namespace {

using Status = ProxyHeader::Status;

const std::string signature(ProxyProtocol::binarySignature, sizeof ProxyProtocol::binarySignature);

// A version 2 header: the signature, __versionCommand, __family, the length
// of __payload, then __payload.
std::string binary(unsigned char __versionCommand, unsigned char __family,
                   const std::string& __payload) {
    std::string header = signature;
    header += static_cast<char>(__versionCommand);
    header += static_cast<char>(__family);
    header += static_cast<char>(__payload.size() >> 8);
    header += static_cast<char>(__payload.size() & 0xff);
    return header + __payload;
}

// The addresses of a version 2 header: source and destination, then their
// ports, of the family of __source (IPv4 or IPv6 text).
std::string addresses(const std::string& __source, const std::string& __destination,
                      uint16_t __sourcePort, uint16_t __destinationPort) {
    int family = __source.find(':') == std::string::npos ? AF_INET : AF_INET6;
    unsigned char raw[16];
    std::string bytes;
    for (const std::string& text : {__source, __destination}) {
        EXPECT_EQ(1, inet_pton(family, text.c_str(), raw)) << text;
        bytes.append(reinterpret_cast<char*>(raw), family == AF_INET ? 4 : 16);
    }
    for (uint16_t port : {__sourcePort, __destinationPort}) {
        bytes += static_cast<char>(port >> 8);
        bytes += static_cast<char>(port & 0xff);
    }
    return bytes;
}

// Extensions (TLVs, a type and a 16-bit length each) of __size bytes in
// all, of NOOP type (0x04): 259 bytes each but the last.
std::string extensions(size_t __size) {
    std::string bytes;
    while (__size - bytes.size() >= 3) {
        size_t value = std::min<size_t>(256, __size - bytes.size() - 3);
        bytes += '\x04';
        bytes += static_cast<char>(value >> 8);
        bytes += static_cast<char>(value & 0xff);
        bytes.append(value, static_cast<char>('a' + bytes.size() % 26));
    }
    // Too short for another TLV: padding, which a reader skips alike.
    bytes.append(__size - bytes.size(), '\0');
    return bytes;
}

const std::string tcp4 = addresses("192.0.2.7", "10.0.0.5", 51234, 1998);
const std::string tcp6 = addresses("2001:db8::7", "2001:db8::1", 51234, 1998);

struct Case {
    const char* name;
    std::string bytes;
    Status status;
    // complete: the source as formatSource() writes it ("" for local), and
    // the header's length (0: all of bytes).
    std::string source = "";
    size_t length = 0;
};

std::vector<Case> cases() {
    const std::string line4 = "PROXY TCP4 192.0.2.7 10.0.0.5 51234 1998\r\n";
    const std::string extension = std::string("\x04\x00\x03", 3) + "abc"; // a TLV: type, length
    return {
        // Version 1.
        {"text TCP4", line4, Status::complete, "192.0.2.7:51234"},
        {"text TCP4, a request behind", line4 + "GET / HTTP/1.1\r\n", Status::complete,
         "192.0.2.7:51234", line4.size()},
        {"text TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51234 1998\r\n", Status::complete,
         "[2001:db8::7]:51234"},
        {"text UNKNOWN", "PROXY UNKNOWN\r\n", Status::complete},
        {"text UNKNOWN with addresses",
         "PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", Status::complete},
        {"text longest",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         Status::complete, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"text truncated", "PROXY TCP4 192.0.2.7 10.0", Status::incomplete},
        {"text without its LF yet", line4.substr(0, line4.size() - 1), Status::incomplete},
        {"text opening only", "PROX", Status::incomplete},
        {"not a header", "GET / HTTP/1.1\r\n", Status::invalid},
        {"text in lower case", "proxy TCP4 192.0.2.7 10.0.0.5 51234 1998\r\n", Status::invalid},
        {"text IPv6 under TCP4", "PROXY TCP4 2001:db8::7 10.0.0.5 51234 1998\r\n", Status::invalid},
        {"text IPv4 under TCP6", "PROXY TCP6 192.0.2.7 10.0.0.5 51234 1998\r\n", Status::invalid},
        {"text unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.5 51234 1998\r\n", Status::invalid},
        {"text LF without CR", "PROXY TCP4 192.0.2.7 10.0.0.5 51234 1998\n", Status::invalid},
        {"text CR without LF", "PROXY TCP4 192.0.2.7 10.0.0.5 51234 1998\rX", Status::invalid},
        {"text port too large", "PROXY TCP4 192.0.2.7 10.0.0.5 65536 1998\r\n", Status::invalid},
        {"text port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.5 01234 1998\r\n",
         Status::invalid},
        {"text two spaces", "PROXY TCP4 192.0.2.7  10.0.0.5 51234 1998\r\n", Status::invalid},
        {"text a port missing", "PROXY TCP4 192.0.2.7 10.0.0.5 51234\r\n", Status::invalid},
        {"text NUL", std::string("PROXY TCP4 192.0.2.7\0", 21), Status::invalid},
        {"text oversized", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", Status::invalid},
        {"text oversized without its end", "PROXY UNKNOWN " + std::string(100, 'x'),
         Status::invalid},
        // Version 2.
        {"binary TCP4", binary(0x21, 0x11, tcp4), Status::complete, "192.0.2.7:51234"},
        {"binary TCP4, a request behind", binary(0x21, 0x11, tcp4) + "GET / HTTP/1.1\r\n",
         Status::complete, "192.0.2.7:51234", 16 + tcp4.size()},
        {"binary TCP4 with an extension", binary(0x21, 0x11, tcp4 + extension), Status::complete,
         "192.0.2.7:51234"},
        {"binary TCP6", binary(0x21, 0x21, tcp6), Status::complete, "[2001:db8::7]:51234"},
        {"binary IPv4 mapped into IPv6",
         binary(0x21, 0x21, addresses("::ffff:192.0.2.7", "::ffff:10.0.0.5", 51234, 1998)),
         Status::complete, "[::ffff:192.0.2.7]:51234"},
        {"binary LOCAL", binary(0x20, 0x00, ""), Status::complete},
        {"binary LOCAL with addresses", binary(0x20, 0x11, tcp4), Status::complete},
        {"binary PROXY of no family", binary(0x21, 0x00, ""), Status::complete},
        {"binary signature only", signature, Status::incomplete},
        {"binary truncated fixed part", binary(0x21, 0x11, tcp4).substr(0, 14), Status::incomplete},
        {"binary truncated addresses", binary(0x21, 0x11, tcp4).substr(0, 20), Status::incomplete},
        {"binary wrong signature", "\r\n\r\n" + std::string("\0\r\nQUIZ\n", 7) + "\x21\x11",
         Status::invalid},
        {"binary version 1", binary(0x11, 0x11, tcp4), Status::invalid},
        {"binary unknown command", binary(0x22, 0x11, tcp4), Status::invalid},
        {"binary bad family", binary(0x21, 0x41, tcp4), Status::invalid},
        {"binary bad transport", binary(0x21, 0x13, tcp4), Status::invalid},
        {"binary UDP", binary(0x21, 0x12, tcp4), Status::invalid},
        {"binary UNIX socket", binary(0x21, 0x31, std::string(216, '\0')), Status::invalid},
        {"binary too short for IPv4", binary(0x21, 0x11, tcp4.substr(0, 8)), Status::invalid},
        {"binary too short for IPv6", binary(0x21, 0x21, tcp4), Status::invalid},
        // Extensions up to all the length field can say, skipped whole; a
        // header is never longer than its length field says.
        {"binary with 1 KB of extensions", binary(0x21, 0x11, tcp4 + extensions(1024)),
         Status::complete, "192.0.2.7:51234"},
        {"binary with the most extensions, a request behind",
         binary(0x21, 0x11, tcp4 + extensions(ProxyProtocol::maxBinaryPayload - tcp4.size())) +
             "GET / HTTP/1.1\r\n",
         Status::complete, "192.0.2.7:51234", 16 + ProxyProtocol::maxBinaryPayload},
        {"binary TCP6 with the most extensions",
         binary(0x21, 0x21, tcp6 + extensions(ProxyProtocol::maxBinaryPayload - tcp6.size())),
         Status::complete, "[2001:db8::7]:51234"},
        {"binary LOCAL with the most extensions",
         binary(0x20, 0x00, extensions(ProxyProtocol::maxBinaryPayload)), Status::complete},
        {"binary extensions truncated",
         binary(0x21, 0x11, tcp4 + extensions(1024)).substr(0, 16 + 12 + 500), Status::incomplete},
    };
}

TEST(ProxyProtocolTest, ReadsGoodHeadersAndRefusesMalformedOnes) {
    for (const Case& c : cases()) {
        ProxyHeader header = ProxyProtocol::parse(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.status, header.status) << c.name << ": " << header.error;
        if (header.status == Status::incomplete) {
            EXPECT_GT(header.needed, c.bytes.size()) << c.name;
        }
        if (header.status == Status::invalid) {
            EXPECT_NE("", header.error) << c.name;
        }
        if (c.status != Status::complete || header.status != Status::complete)
            continue;
        EXPECT_EQ(c.length ? c.length : c.bytes.size(), header.length) << c.name;
        EXPECT_EQ(c.source.empty(), header.local) << c.name;
        EXPECT_EQ(c.source, header.formatSource()) << c.name;
    }
}

// A header that arrives a byte at a time asks for more at every cut, until
// it is whole, and never for more than it lacks; a malformed one is told at
// its first wrong byte or later, never taken for a good one.
TEST(ProxyProtocolTest, EveryCutOfAHeaderWaitsForTheRest) {
    for (const Case& c : cases()) {
        if (c.status == Status::incomplete)
            continue;
        ProxyHeader whole = ProxyProtocol::parse(c.bytes.data(), c.bytes.size());
        size_t end = whole.status == Status::complete ? whole.length : c.bytes.size();
        for (size_t cut = 0; cut < end; ++cut) {
            ProxyHeader part = ProxyProtocol::parse(c.bytes.data(), cut);
            ASSERT_NE(Status::complete, part.status) << c.name << " cut at " << cut;
            if (part.status == Status::incomplete) {
                EXPECT_GT(part.needed, cut) << c.name << " cut at " << cut;
                if (c.status == Status::complete) {
                    EXPECT_LE(part.needed, end) << c.name << " cut at " << cut;
                }
            } else {
                EXPECT_EQ(Status::invalid, c.status) << c.name << " cut at " << cut;
            }
        }
    }
}

// Only an IPv4 client, or one mapped into IPv6, is one an IPv4 listener can
// name; the proxy serves no other.
TEST(ProxyProtocolTest, GivesTheSourceAsAnIpv4ClientWhenItIsOne) {
    const struct {
        std::string bytes;
        const char* client; // nullptr: none
    } sources[] = {
        {binary(0x21, 0x11, tcp4), "192.0.2.7"},
        {binary(0x21, 0x21, addresses("::ffff:192.0.2.7", "::ffff:10.0.0.5", 51234, 1998)),
         "192.0.2.7"},
        {binary(0x21, 0x21, tcp6), nullptr},
        {binary(0x20, 0x11, tcp4), nullptr},
        {"PROXY UNKNOWN\r\n", nullptr},
    };
    for (const auto& s : sources) {
        ProxyHeader header = ProxyProtocol::parse(s.bytes.data(), s.bytes.size());
        ASSERT_EQ(Status::complete, header.status) << header.error;
        sockaddr_in client{};
        client.sin_port = 7;
        EXPECT_EQ(s.client != nullptr, header.getIpv4Source(client)) << header.formatSource();
        if (!s.client) {
            EXPECT_EQ(7, client.sin_port) << "touched without a client";
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &client.sin_addr, text, sizeof text);
        EXPECT_EQ(std::string(s.client), text);
        EXPECT_EQ(51234, ntohs(client.sin_port));
    }
}

TEST(ProxyProtocolTest, TellsTheOpeningOfAHeaderFromARequest) {
    const struct {
        std::string bytes;
        bool opening;
    } firsts[] = {
        {"PROXY TCP4 ", true},
        {signature, true},
        {"PROXY", false},
        {signature.substr(0, 11), false},
        {"GET / HTTP/1.1\r\n", false},
        {"\r\nGET /", false},
    };
    for (const auto& f : firsts)
        EXPECT_EQ(f.opening, ProxyProtocol::startsLikeHeader(f.bytes.data(), f.bytes.size()))
            << f.bytes;
}

// From a real socket: the header and nothing behind it is taken, whether it
// came with the request, in pieces, or alone (a balancer's health check that
// waits for the answer), and however long its extensions; a connection that
// sends none, or only part of one, fails at the deadline; one that ends
// inside it fails at once.
TEST(ProxyProtocolTest, ReadTakesTheHeaderAndNothingMore) {
    const std::string line = "PROXY TCP4 192.0.2.7 10.0.0.5 51234 1998\r\n";
    const std::string block = binary(0x21, 0x11, tcp4);
    const std::string request = "GET / HTTP/1.1\r\n";
    {
        test::TcpPair pair;
        ASSERT_TRUE(pair.near->sendAll(block + request));
        ProxyHeader header = ProxyProtocol::read(*pair.far, 2000);
        EXPECT_EQ(Status::complete, header.status) << header.error;
        std::string next;
        ASSERT_TRUE(pair.far->receive(next));
        EXPECT_EQ("GET / HTTP/1.1", next);
    }
    {
        test::TcpPair pair;
        ASSERT_TRUE(pair.near->sendAll(line.substr(0, 9)));
        std::thread rest([&] {
            usleep(100 * 1000);
            pair.near->sendAll(line.substr(9) + request);
        });
        ProxyHeader header = ProxyProtocol::read(*pair.far, 2000);
        rest.join();
        EXPECT_EQ("192.0.2.7:51234", header.formatSource()) << header.error;
        std::string next;
        ASSERT_TRUE(pair.far->receive(next));
        EXPECT_EQ("GET / HTTP/1.1", next);
    }
    for (const std::string& alone : {line, binary(0x20, 0x00, "")}) {
        test::TcpPair pair;
        ASSERT_TRUE(pair.near->sendAll(alone));
        // Whole: no wait for bytes that are not coming.
        ProxyHeader header = ProxyProtocol::read(*pair.far, 60000);
        EXPECT_EQ(Status::complete, header.status) << header.error;
    }
    for (size_t size : {size_t{1024}, ProxyProtocol::maxBinaryPayload - tcp4.size()}) {
        // Longer than a socket's buffer may hold at once: sent alongside.
        test::TcpPair pair;
        const std::string large = binary(0x21, 0x11, tcp4 + extensions(size));
        std::thread sender([&] { pair.near->sendAll(large + request); });
        ProxyHeader header = ProxyProtocol::read(*pair.far, 10000);
        EXPECT_EQ("192.0.2.7:51234", header.formatSource()) << size << ": " << header.error;
        EXPECT_EQ(large.size(), header.length);
        std::string next;
        EXPECT_TRUE(pair.far->receive(next));
        EXPECT_EQ("GET / HTTP/1.1", next) << size;
        sender.join();
    }
    const std::string longBlock = binary(0x21, 0x11, tcp4 + extensions(60000));
    for (const std::string& part : {std::string(), line.substr(0, 20), block.substr(0, 14),
                                    longBlock.substr(0, 16 + 12 + 1000)}) {
        test::TcpPair pair;
        ASSERT_TRUE(pair.near->sendAll(part));
        ProxyHeader header = ProxyProtocol::read(*pair.far, 300);
        EXPECT_EQ(Status::invalid, header.status) << part.size() << " bytes";
    }
    for (const std::string& part : {line.substr(0, 20), longBlock.substr(0, 16 + 12 + 1000)}) {
        test::TcpPair pair;
        ASSERT_TRUE(pair.near->sendAll(part));
        pair.near->shutdown();
        ProxyHeader header = ProxyProtocol::read(*pair.far, 60000);
        EXPECT_EQ(Status::invalid, header.status) << part.size() << " bytes";
    }
}

// Each place is given back once: by the slot that holds it last, when it is
// destroyed or given another.
TEST(ClientSlotsTest, GivesEachPlaceBackOnce) {
    ClientSlots slots(2);
    const in_addr_t one = htonl(0x0a010203);
    const in_addr_t two = htonl(0x0a010204);
    ClientSlots::Slot first;
    ClientSlots::Slot second;
    ClientSlots::Slot third;
    EXPECT_TRUE(slots.claim(one, first));
    EXPECT_TRUE(slots.claim(one, second));
    EXPECT_FALSE(slots.claim(one, third));
    EXPECT_FALSE(third.isHeld());
    EXPECT_EQ(2, slots.getCount(one));
    EXPECT_TRUE(slots.claim(two, third));
    {
        // Moved on, the place stays held: once.
        ClientSlots::Slot moved(std::move(first));
        EXPECT_FALSE(first.isHeld());
        EXPECT_EQ(2, slots.getCount(one));
        first.release();
        EXPECT_EQ(2, slots.getCount(one));
    }
    EXPECT_EQ(1, slots.getCount(one));
    // A slot given another place gives its own back first.
    EXPECT_TRUE(slots.claim(two, second));
    EXPECT_EQ(0, slots.getCount(one));
    EXPECT_EQ(2, slots.getCount(two));
    second = std::move(third);
    EXPECT_EQ(1, slots.getCount(two));
}

// A listener with the default networks, a share of one connection per
// client address, and 127.0.0.3 taken for a load balancer.
class BalancedServerTest : public testing::Test {
protected:
    static constexpr int deadlineMs = 500;
    void SetUp() override {
        saved = HttpConnection::headDeadlineMs.exchange(deadlineMs);
        server.setProxyProtocolFrom({{0x7f000003, 32}});
        std::string error;
        ASSERT_TRUE(server.openListener(error)) << error;
        ASSERT_TRUE(server.startThread());
        request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    }
    void TearDown() override {
        server.stop();
        server.joinThread();
        HttpConnection::headDeadlineMs = saved;
    }
    // A connection from the balancer that names __client (IPv4 text) in a
    // version 2 header, then sends __after.
    int fromBalancer(const std::string& __client, const std::string& __after) {
        int fd = test::connectFrom("127.0.0.3", server.getPort());
        EXPECT_GE(fd, 0);
        test::sendAll(fd,
                      binary(0x21, 0x11, addresses(__client, "127.0.0.1", 40000, 1998)) + __after);
        return fd;
    }

    std::atomic<int> answered{0};
    test::ScriptedOrigin origin{[this](test::OriginConnection& __conn, int) {
        while (!__conn.readHead().empty()) {
            ++answered;
            __conn.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    }};
    HttpServer server{INADDR_ANY, 0, 16, HttpServer::getDefaultClientNetworks(), 1};
    std::string request;
    int saved = 0;
};

const char okAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The share is the named client's: one connection for 127.0.0.10,
// whatever the balancer's own address holds; a second is closed, one for
// 127.0.0.11 is served, and once the first has gone 127.0.0.10 is served
// again. A refused one gives back no place it did not take.
TEST_F(BalancedServerTest, CountsTheShareOfTheClientTheHeaderNames) {
    int first = fromBalancer("127.0.0.10", request);
    EXPECT_EQ(okAnswer, test::readUntil(first, "ok"));
    int second = fromBalancer("127.0.0.10", request);
    EXPECT_EQ(test::readAll(second, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(second);
    int other = fromBalancer("127.0.0.11", request);
    EXPECT_EQ(okAnswer, test::readUntil(other, "ok"));
    int third = fromBalancer("127.0.0.10", request);
    EXPECT_EQ(test::readAll(third, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(third);
    close(first);
    ASSERT_TRUE(test::waitUntil([&] { return server.getConnectionCount() == 1; }));
    int again = fromBalancer("127.0.0.10", request);
    EXPECT_EQ(okAnswer, test::readUntil(again, "ok"));
    for (int fd : {other, again})
        close(fd);
}

// Who the client is, is the header's to say: a public address is closed
// unserved (Allow), although the balancer is on loopback; a client on the
// network is served, but not from this machine's loopback services, which
// the origin here is one of.
TEST_F(BalancedServerTest, JudgesTheNamedClientAsItsOwnConnectionWouldBe) {
    int outside = fromBalancer("203.0.113.5", request);
    EXPECT_EQ(test::readAll(outside, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(outside);
    int network = fromBalancer("10.1.2.3", request);
    test::Received received = test::readAll(network, 2000);
    EXPECT_EQ(std::string::npos, received.bytes.find("200 OK")) << received.bytes;
    close(network);
    EXPECT_EQ(0, answered.load());
}

// A header that names this machine's loopback is no client on it: the
// proxy's own pages are refused to it, as to any client on the network,
// while a client on loopback itself is given them.
TEST_F(BalancedServerTest, NeverTakesANamedClientForThisMachine) {
    const std::string status =
        "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.getPort()) +
        "\r\n\r\n";
    for (const char* named : {"127.0.0.1", "127.0.0.3", "127.0.0.10"}) {
        int fd = fromBalancer(named, status);
        const std::string answer = test::readUntil(fd, "\r\n");
        EXPECT_EQ(0u, answer.rfind("HTTP/1.1 403 ", 0)) << named << ": " << answer;
        close(fd);
    }
    int direct = test::connectFrom("127.0.0.2", server.getPort());
    test::sendAll(direct, status);
    EXPECT_EQ(0u, test::readUntil(direct, "\r\n").rfind("HTTP/1.1 200 ", 0));
    close(direct);
}

// The balancer's connection without a header (a request at once, or
// nothing at all until the deadline) is closed unserved; the listener takes
// other clients meanwhile. A health check (LOCAL) is the balancer itself.
TEST_F(BalancedServerTest, ClosesABalancersConnectionWithoutAValidHeader) {
    int bare = test::connectFrom("127.0.0.3", server.getPort());
    test::sendAll(bare, request);
    EXPECT_EQ(test::readAll(bare, 2000), (test::Received{"", test::PeerEnd::closed}));
    close(bare);
    int silent = test::connectFrom("127.0.0.3", server.getPort());
    // Served while the silent one waits: the listener does not read headers.
    int direct = test::connectFrom("127.0.0.2", server.getPort());
    test::sendAll(direct, request);
    EXPECT_EQ(okAnswer, test::readUntil(direct, "ok"));
    EXPECT_EQ(test::readAll(silent, deadlineMs + 2000),
              (test::Received{"", test::PeerEnd::closed}));
    EXPECT_EQ(1, answered.load());
    int check = test::connectFrom("127.0.0.3", server.getPort());
    test::sendAll(check, binary(0x20, 0x00, "") + request);
    EXPECT_EQ(okAnswer, test::readUntil(check, "ok"));
    for (int fd : {silent, direct, check})
        close(fd);
}

// A PROXY header from a client that is not a balancer is a bad request: it
// is not believed, and nothing goes to the origin.
TEST_F(BalancedServerTest, RefusesAHeaderFromAClientNotListed) {
    // From two addresses: each holds one place at most, and a client beyond
    // it would be closed before a byte of it is read.
    const struct {
        const char* from;
        std::string header;
    } cases[] = {
        {"127.0.0.2", "PROXY TCP4 10.1.2.3 127.0.0.1 40000 1998\r\n"},
        {"127.0.0.4", binary(0x21, 0x11, addresses("10.1.2.3", "127.0.0.1", 40000, 1998))},
    };
    for (const auto& c : cases) {
        int fd = test::connectFrom(c.from, server.getPort());
        test::sendAll(fd, c.header + request);
        test::Received received = test::readAll(fd, 2000);
        EXPECT_EQ(test::PeerEnd::closed, received.end) << c.from;
        EXPECT_EQ(std::string::npos, received.bytes.find("200 OK")) << received.bytes;
        close(fd);
    }
    EXPECT_EQ(0, answered.load());
}

} // namespace
