// TLS over HttpSocket on loopback, against peers that are plain OpenSSL
// (threads of the test over blocking sockets): the origin's side verified
// against anchors the test makes, the client's side with leaves chosen by
// the server name, and the ClientHello read without taking a byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/httpsocket.h"
#include "testsupport.h"
#include "tls/clienthello.h"
#include "tls/tlsclientcontext.h"
#include "tls/tlsservercontext.h"

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* __key) const { EVP_PKEY_free(__key); }
};
struct CertificateFree {
    void operator()(X509* __certificate) const { X509_free(__certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key makeKey() {
    return Key(EVP_EC_gen("P-256"));
}

void addExtension(X509* __certificate, X509V3_CTX* __context, int __nid,
                  const std::string& __value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, __context, __nid, __value.c_str());
    ASSERT_NE(extension, nullptr) << __value;
    X509_add_ext(__certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for __key named __commonName, valid from __fromSeconds to
// __toSeconds around now, signed by __issuer's key (self-signed without
// one). __altNames: "DNS:x,IP:a.b.c.d" for a leaf, empty for a CA.
Certificate makeCertificate(EVP_PKEY* __key, const std::string& __commonName,
                            const std::string& __altNames, X509* __issuer = nullptr,
                            EVP_PKEY* __issuerKey = nullptr, long __fromSeconds = -3600,
                            long __toSeconds = 86400) {
    static long serial = 1;
    Certificate certificate(X509_new());
    X509* made = certificate.get();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
    X509_gmtime_adj(X509_getm_notBefore(made), __fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(made), __toSeconds);
    X509_set_pubkey(made, __key);
    X509_NAME* name = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(__commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(made, __issuer ? X509_get_subject_name(__issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, __issuer ? __issuer : made, made, nullptr, nullptr, 0);
    bool isCa = __altNames.empty();
    addExtension(made, &context, NID_basic_constraints,
                 isCa ? "critical,CA:TRUE,pathlen:0" : "critical,CA:FALSE");
    addExtension(made, &context, NID_key_usage,
                 isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(made, &context, NID_subject_key_identifier, "hash");
    if (!isCa) {
        addExtension(made, &context, NID_subject_alt_name, __altNames);
        addExtension(made, &context, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(made, __issuerKey ? __issuerKey : __key, EVP_sha256());
    return certificate;
}

// A CA of the test's own, its certificate also in a PEM file of a scratch
// directory (an OriginCAFile), and leaves it signs.
struct TestCa {
    Key key = makeKey();
    Certificate certificate;
    std::string directory;
    std::string pemFile;

    explicit TestCa(const std::string& __name = "test CA")
        : certificate(makeCertificate(key.get(), __name, "")) {
        char path[] = "/tmp/shoal-tls-XXXXXX";
        if (mkdtemp(path))
            directory = path;
        pemFile = directory + "/ca.pem";
        FILE* file = std::fopen(pemFile.c_str(), "w");
        if (file) {
            PEM_write_X509(file, certificate.get());
            std::fclose(file);
        }
    }
    ~TestCa() {
        std::remove(pemFile.c_str());
        rmdir(directory.c_str());
    }
    Certificate sign(EVP_PKEY* __leafKey, const std::string& __altNames, long __fromSeconds = -3600,
                     long __toSeconds = 86400) {
        return makeCertificate(__leafKey, "leaf", __altNames, certificate.get(), key.get(),
                               __fromSeconds, __toSeconds);
    }
};

// The protocols a client offered by ALPN, as the origin saw them (wire form).
int recordOffer(SSL*, const unsigned char** __out, unsigned char* __outLength,
                const unsigned char* __offered, unsigned int __offeredLength, void* __record) {
    static_cast<std::string*>(__record)->assign(reinterpret_cast<const char*>(__offered),
                                                __offeredLength);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, __outLength, TlsClientContext::alpnOffer,
                              sizeof TlsClientContext::alpnOffer - 1, __offered,
                              __offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *__out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// An origin of plain OpenSSL on a blocking socket, on a thread of its own:
// it accepts connections one after another, runs the handshake with its
// certificate, then __script. What it records is read after finish().
class TlsOrigin {
public:
    TlsOrigin(X509* __certificate, EVP_PKEY* __key) {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, __certificate);
        SSL_CTX_use_PrivateKey(context, __key);
        SSL_CTX_set_alpn_select_cb(context, recordOffer, &offeredAlpn);
        listener = test::listenOn("127.0.0.1", port);
    }
    ~TlsOrigin() {
        finish();
        close(listener);
        SSL_CTX_free(context);
    }
    int getPort() const { return port; }
    void serve(int __connections, std::function<void(SSL*)> __script) {
        thread = std::thread([this, __connections, __script] {
            for (int i = 0; i < __connections; ++i) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                SSL* ssl = SSL_new(context);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    ++handshakes;
                    __script(ssl);
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                close(fd);
            }
        });
    }
    void finish() {
        if (thread.joinable())
            thread.join();
    }
    int handshakes = 0;
    std::string offeredAlpn;

private:
    SSL_CTX* context = nullptr;
    int listener = -1;
    int port = 0;
    std::thread thread;
};

// Reads with SSL_read until __marker has come (or the peer ended).
std::string readUntil(SSL* __ssl, const std::string& __marker) {
    std::string got;
    char buffer[4096];
    while (got.find(__marker) == std::string::npos) {
        int count = SSL_read(__ssl, buffer, sizeof buffer);
        if (count <= 0)
            break;
        got.append(buffer, static_cast<size_t>(count));
    }
    return got;
}

bool writeAll(SSL* __ssl, const std::string& __data) {
    return __data.empty() || SSL_write(__ssl, __data.data(), static_cast<int>(__data.size())) ==
                                 static_cast<int>(__data.size());
}

// Answers one request with __body.
std::function<void(SSL*)> answerWith(const std::string& __body) {
    return [__body](SSL* __ssl) {
        readUntil(__ssl, "\r\n\r\n");
        writeAll(__ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(__body.size()) +
                            "\r\n\r\n" + __body);
    };
}

class TlsTest : public ::testing::Test {
protected:
    // The test's own peers write with write(): a peer gone must not end
    // the process.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
};

// Sends a request through __sock and reads the answer's head by lines and
// its body by raw receives; the body, or "" when anything failed.
std::string fetch(HttpSocket& __sock) {
    if (!__sock.send("GET /file HTTP/1.1") || !__sock.send("Host: downloads.test") ||
        !__sock.send(""))
        return "";
    std::string line;
    size_t length = 0;
    if (!__sock.receive(line) || line != "HTTP/1.1 200 OK")
        return "";
    while (__sock.receive(line) && !line.empty())
        if (line.rfind("Content-Length: ", 0) == 0)
            length = std::stoul(line.substr(16));
    std::string body;
    char buffer[HttpSocket::bufferSize];
    while (body.size() < length) {
        int count = __sock.receive(buffer, sizeof buffer);
        if (count <= 0)
            return "";
        body.append(buffer, static_cast<size_t>(count));
    }
    return body;
}

TEST_F(TlsTest, VerifiedOriginCarriesARequestAndALargeBodyExactly) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsOrigin origin(leaf.get(), key.get());
    std::string body = test::randomBytes(1536 * 1024 + 7, 25);
    origin.serve(1, answerWith(body));

    TlsClientContext client(ca.pemFile);
    ASSERT_TRUE(client.isReady()) << client.getError();
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort()));
    HttpSocket::TlsHandshake handshake = sock.startClientTls(client.getContext(), "downloads.test");
    ASSERT_EQ(handshake.result, HttpSocket::TlsHandshake::established) << handshake.reason;
    EXPECT_STREQ(sock.getTransportName(), "TLS");
    EXPECT_EQ(sock.getAlpnProtocol(), "http/1.1");
    EXPECT_TRUE(fetch(sock) == body);
    // TLS is started once per socket.
    EXPECT_EQ(sock.startClientTls(client.getContext(), "downloads.test").result,
              HttpSocket::TlsHandshake::failed);
    // The origin ends with close_notify: an orderly end of the stream.
    char byte;
    EXPECT_EQ(sock.receive(&byte, 1), 0);
    EXPECT_TRUE(sock.isEndedByPeer());
    origin.finish();
    // Only HTTP/1.1 is offered.
    EXPECT_EQ(origin.offeredAlpn, std::string("\x08http/1.1"));
}

// Certificates that must not verify, each for its own reason; a leaf of
// the test's CA verifies only when the CA's file is given.
TEST_F(TlsTest, OriginCertificatesThatDoNotVerifyAreReportedWithTheReason) {
    TestCa ca;
    TestCa otherCa("another test CA");
    Key key = makeKey();
    struct Case {
        const char* name;
        Certificate certificate;
        std::string host;
        bool withAnchors;
        HttpSocket::TlsHandshake::Result result;
        const char* reason;
    };
    Case cases[] = {
        {"trusted", ca.sign(key.get(), "DNS:downloads.test"), "downloads.test", true,
         HttpSocket::TlsHandshake::established, ""},
        {"address", ca.sign(key.get(), "IP:127.0.0.1"), "127.0.0.1", true,
         HttpSocket::TlsHandshake::established, ""},
        {"self-signed", makeCertificate(key.get(), "downloads.test", "DNS:downloads.test"),
         "downloads.test", true, HttpSocket::TlsHandshake::unverified, "self-signed certificate"},
        {"expired", ca.sign(key.get(), "DNS:downloads.test", -3 * 86400, -2 * 86400),
         "downloads.test", true, HttpSocket::TlsHandshake::unverified, "certificate has expired"},
        {"wrong name", ca.sign(key.get(), "DNS:other.test"), "downloads.test", true,
         HttpSocket::TlsHandshake::unverified, "hostname mismatch"},
        {"name for an address", ca.sign(key.get(), "DNS:downloads.test"), "127.0.0.1", true,
         HttpSocket::TlsHandshake::unverified, "IP address mismatch"},
        {"other CA", otherCa.sign(key.get(), "DNS:downloads.test"), "downloads.test", true,
         HttpSocket::TlsHandshake::unverified, "unable to get local issuer certificate"},
        {"no anchors", ca.sign(key.get(), "DNS:downloads.test"), "downloads.test", false,
         HttpSocket::TlsHandshake::unverified, "unable to get local issuer certificate"},
    };
    TlsClientContext withAnchors(ca.pemFile);
    TlsClientContext systemOnly;
    ASSERT_TRUE(withAnchors.isReady() && systemOnly.isReady());
    for (Case& c : cases) {
        TlsOrigin origin(c.certificate.get(), key.get());
        origin.serve(1, answerWith("ok"));
        HttpSocket sock;
        ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort())) << c.name;
        HttpSocket::TlsHandshake handshake =
            sock.startClientTls((c.withAnchors ? withAnchors : systemOnly).getContext(), c.host);
        EXPECT_EQ(handshake.result, c.result) << c.name << ": " << handshake.reason;
        EXPECT_EQ(handshake.reason, c.reason) << c.name;
        if (c.result == HttpSocket::TlsHandshake::established)
            EXPECT_EQ(fetch(sock), "ok") << c.name;
        else
            EXPECT_EQ(sock.send("GET / HTTP/1.1"), false) << c.name;
    }
}

TEST_F(TlsTest, AnOriginThatDoesNotSpeakTlsFailsAsNotTls) {
    int port = 0;
    int listener = test::listenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    std::thread plain([listener] {
        int fd = accept(listener, nullptr, nullptr);
        char buffer[4096];
        if (recv(fd, buffer, sizeof buffer, 0) > 0)
            test::sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        close(fd);
    });
    TlsClientContext client;
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", port));
    HttpSocket::TlsHandshake handshake = sock.startClientTls(client.getContext(), "downloads.test");
    plain.join();
    close(listener);
    EXPECT_EQ(handshake.result, HttpSocket::TlsHandshake::failed);
    EXPECT_NE(handshake.reason.find("wrong version number"), std::string::npos) << handshake.reason;
}

TEST_F(TlsTest, ALaterConnectionResumesTheSession) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsOrigin origin(leaf.get(), key.get());
    origin.serve(2, answerWith("ok"));
    TlsClientContext client(ca.pemFile);

    TlsSession session;
    {
        HttpSocket first;
        ASSERT_TRUE(first.connect("127.0.0.1", origin.getPort()));
        ASSERT_EQ(first.startClientTls(client.getContext(), "downloads.test").result,
                  HttpSocket::TlsHandshake::established);
        EXPECT_FALSE(first.isTlsSessionReused());
        EXPECT_EQ(fetch(first), "ok");
        session = first.getTlsSession();
        ASSERT_NE(session, nullptr);
    }
    HttpSocket second;
    ASSERT_TRUE(second.connect("127.0.0.1", origin.getPort()));
    HttpSocket::TlsHandshake handshake =
        second.startClientTls(client.getContext(), "downloads.test", session.get());
    ASSERT_EQ(handshake.result, HttpSocket::TlsHandshake::established) << handshake.reason;
    EXPECT_TRUE(second.isTlsSessionReused());
    EXPECT_EQ(fetch(second), "ok");
}

// Plain bytes held inside OpenSSL, with nothing left at the handle, count
// as pending; a close_notify both ways ends the connection in order.
TEST_F(TlsTest, BytesInsideOpenSslArePendingAndCloseNotifyEndsInOrder) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsOrigin origin(leaf.get(), key.get());
    std::string record = test::randomBytes(10000, 3);
    bool sawCloseNotify = false;
    origin.serve(1, [&](SSL* __ssl) {
        writeAll(__ssl, record);
        char byte;
        int result = SSL_read(__ssl, &byte, 1);
        sawCloseNotify = SSL_get_error(__ssl, result) == SSL_ERROR_ZERO_RETURN;
    });
    TlsClientContext client(ca.pemFile);
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort()));
    ASSERT_EQ(sock.startClientTls(client.getContext(), "downloads.test").result,
              HttpSocket::TlsHandshake::established);
    ASSERT_TRUE(sock.waitReadable(5000));
    char buffer[100];
    ASSERT_EQ(sock.receive(buffer, sizeof buffer), 100);
    EXPECT_TRUE(sock.hasPendingBytes());
    EXPECT_TRUE(sock.waitReadable(0));
    EXPECT_FALSE(sock.isIdleAndOpen());
    std::string got(buffer, sizeof buffer);
    char rest[HttpSocket::bufferSize];
    while (got.size() < record.size()) {
        int count = sock.receive(rest, sizeof rest);
        ASSERT_GT(count, 0);
        got.append(rest, static_cast<size_t>(count));
    }
    EXPECT_TRUE(got == record);
    EXPECT_FALSE(sock.hasPendingBytes());
    EXPECT_FALSE(sock.waitReadable(50));
    EXPECT_TRUE(sock.isIdleAndOpen());

    sock.shutdownSending();
    // The origin answers our close_notify with its own; receives go on.
    ASSERT_TRUE(sock.waitReadable(5000));
    EXPECT_FALSE(sock.isIdleAndOpen());
    EXPECT_EQ(sock.receive(buffer, sizeof buffer), 0);
    EXPECT_TRUE(sock.isEndedByPeer());
    origin.finish();
    EXPECT_TRUE(sawCloseNotify);
}

// Records that have all arrived come in one receive, as the bytes of a
// plain socket do, not one record a receive: a worker that receives a
// large body over TLS wakes the sender no more often than over TCP.
TEST_F(TlsTest, OneReceiveTakesEveryRecordThatHasArrived) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsOrigin origin(leaf.get(), key.get());
    const std::string piece = test::randomBytes(1000, 5);
    origin.serve(1, [&](SSL* __ssl) {
        for (int i = 0; i < 5; ++i)
            writeAll(__ssl, piece);
        // Then close_notify: the end comes behind the records, in its turn.
    });
    TlsClientContext client(ca.pemFile);
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort()));
    ASSERT_EQ(sock.startClientTls(client.getContext(), "downloads.test").result,
              HttpSocket::TlsHandshake::established);
    origin.finish();
    char buffer[HttpSocket::bufferSize];
    ASSERT_EQ(sock.receive(buffer, sizeof buffer), 5000);
    EXPECT_TRUE(std::string(buffer, 5000) == piece + piece + piece + piece + piece);
    EXPECT_EQ(sock.receive(buffer, sizeof buffer), 0);
    EXPECT_TRUE(sock.isEndedByPeer());
}

// A socket destroyed after its work says close_notify; one made to end in
// a reset does not, so the origin cannot take the end for an orderly one.
TEST_F(TlsTest, AnOrderlyEndSaysCloseNotifyAndAResetDoesNot) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsClientContext client(ca.pemFile);
    for (bool reset : {false, true}) {
        TlsOrigin origin(leaf.get(), key.get());
        int error = SSL_ERROR_NONE;
        origin.serve(1, [&error](SSL* __ssl) {
            char byte;
            error = SSL_get_error(__ssl, SSL_read(__ssl, &byte, 1));
        });
        {
            HttpSocket sock;
            ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort()));
            ASSERT_EQ(sock.startClientTls(client.getContext(), "downloads.test").result,
                      HttpSocket::TlsHandshake::established);
            if (reset)
                sock.resetOnClose();
        }
        origin.finish();
        if (reset)
            EXPECT_NE(error, SSL_ERROR_ZERO_RETURN);
        else
            EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN);
    }
}

// A silent origin: a receive ends at the deadline, and at the time limit;
// a shutdown() from another thread ends one blocked without either.
TEST_F(TlsTest, DeadlinesTimeLimitsAndShutdownEndABlockedReceive) {
    TestCa ca;
    Key key = makeKey();
    Certificate leaf = ca.sign(key.get(), "DNS:downloads.test");
    TlsOrigin origin(leaf.get(), key.get());
    origin.serve(1, [](SSL* __ssl) {
        char byte;
        SSL_read(__ssl, &byte, 1); // until the client is gone
    });
    TlsClientContext client(ca.pemFile);
    HttpSocket sock;
    ASSERT_TRUE(sock.connect("127.0.0.1", origin.getPort()));
    ASSERT_EQ(sock.startClientTls(client.getContext(), "downloads.test").result,
              HttpSocket::TlsHandshake::established);
    char byte;
    sock.setReceiveDeadline(100);
    EXPECT_EQ(sock.receive(&byte, 1), -1);
    EXPECT_FALSE(sock.isEndedByPeer());
    sock.clearReceiveDeadline();
    sock.setTimeout(100);
    std::string line;
    EXPECT_FALSE(sock.receive(line));
    EXPECT_FALSE(sock.isEndedByPeer());
    sock.setTimeout(0);

    std::thread stopper([&sock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sock.shutdown();
    });
    EXPECT_EQ(sock.receive(&byte, 1), -1);
    stopper.join();
    EXPECT_FALSE(sock.waitReadable(0));
    EXPECT_EQ(sock.send("x", 1), -1);
}

// A client of plain OpenSSL on a thread of its own: it trusts __anchor,
// sends __serverName (none when empty) and offers __alpn (wire form), then
// sends "ping" and reads one line.
struct TlsClientRun {
    bool established = false;
    std::string alpn;
    std::string peerName; // the certificate's subjectAltName DNS entry
    std::string answer;
};

void runClient(int __fd, X509* __anchor, const std::string& __serverName, const std::string& __alpn,
               TlsClientRun& __run, const std::string& __before = "") {
    // A server that stops answering fails the client within 5 s.
    timeval limit{5, 0};
    setsockopt(__fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), __anchor);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(__alpn.data()),
                            static_cast<unsigned>(__alpn.size()));
    SSL* ssl = SSL_new(context);
    if (!__serverName.empty())
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(__serverName.c_str()));
    if (__before.empty()) {
        SSL_set_fd(ssl, __fd);
    } else {
        // __before and the ClientHello in one send: the server reads the
        // hello ahead with the line before it.
        BIO* into = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, into, out);
        SSL_connect(ssl);
        char* hello = nullptr;
        long size = BIO_get_mem_data(out, &hello);
        test::sendAll(__fd, __before + std::string(hello, static_cast<size_t>(size)));
        SSL_set_fd(ssl, __fd);
    }
    __run.established = SSL_connect(ssl) == 1;
    if (__run.established) {
        const unsigned char* chosen = nullptr;
        unsigned length = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &length);
        __run.alpn.assign(reinterpret_cast<const char*>(chosen), length);
        X509* peer = SSL_get0_peer_certificate(ssl);
        GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
        if (names && sk_GENERAL_NAME_num(names) > 0) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
            if (name->type == GEN_DNS)
                __run.peerName.assign(
                    reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                    static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        }
        GENERAL_NAMES_free(names);
        writeAll(ssl, "ping\r\n");
        __run.answer = readUntil(ssl, "\n");
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
}

// Leaves of one CA for any host, made on demand; the hosts asked for are
// recorded.
struct LeafShop {
    TestCa ca;
    Key key = makeKey();
    std::mutex lock;
    std::vector<std::string> asked;
    TlsServerContext context{[this](const std::string& __host, TlsCredentials& __out) {
        std::lock_guard<std::mutex> hold(lock);
        asked.push_back(__host);
        __out.certificate.reset(ca.sign(key.get(), "DNS:" + __host).release());
        EVP_PKEY_up_ref(key.get());
        __out.key.reset(key.get());
        return true;
    }};
};

const std::string bothProtocols("\x02h2\x08http/1.1", 12);

// Accepts one client on a listener of its own, run by __client on a thread;
// peeks at its hello, then runs the server's handshake and, when
// established, answers "ping" with "pong".
struct ServerRun {
    ClientHello hello;
    HttpSocket::TlsHandshake handshake;
    std::string alpn;
    std::string line;
};
ServerRun serveOne(SSL_CTX* __context, std::function<void(int)> __client,
                   bool __readLineFirst = false) {
    ServerRun run;
    HttpSocket listener;
    EXPECT_TRUE(listener.bind(0, INADDR_LOOPBACK) && listener.listen());
    std::thread client([&] {
        int fd = test::connectTo(listener.getLocalPort());
        __client(fd);
        close(fd);
    });
    std::unique_ptr<HttpSocket> sock(listener.accept());
    sock->setTimeout(5000);
    if (__readLineFirst)
        sock->receive(run.line);
    run.hello = peekClientHello(*sock, 5000);
    run.handshake = sock->startServerTls(__context);
    if (run.handshake.result == HttpSocket::TlsHandshake::established) {
        run.alpn = sock->getAlpnProtocol();
        std::string ping;
        if (sock->receive(ping) && ping == "ping")
            sock->send("pong");
    }
    // Closed before the client is awaited: a client left waiting for a
    // handshake that failed here sees the end.
    sock.reset();
    client.join();
    return run;
}

TEST_F(TlsTest, ClientsGetTheLeafOfTheirServerNameAndHttp11) {
    LeafShop shop;
    ASSERT_TRUE(shop.context.isReady()) << shop.context.getError();
    for (const char* host : {"downloads.test", "other.example"}) {
        TlsClientRun client;
        ServerRun server = serveOne(shop.context.getContext(), [&](int __fd) {
            runClient(__fd, shop.ca.certificate.get(), host, bothProtocols, client);
        });
        EXPECT_TRUE(server.hello.complete && server.hello.isTls) << host;
        EXPECT_EQ(server.hello.serverName, host);
        ASSERT_EQ(server.handshake.result, HttpSocket::TlsHandshake::established)
            << host << ": " << server.handshake.reason;
        EXPECT_TRUE(client.established) << host;
        EXPECT_EQ(client.peerName, host);
        EXPECT_EQ(client.alpn, "http/1.1") << host;
        EXPECT_EQ(server.alpn, "http/1.1") << host;
        EXPECT_EQ(client.answer, "pong\r\n") << host;
    }
    EXPECT_EQ(shop.asked, (std::vector<std::string>{"downloads.test", "other.example"}));
}

// A client that offers only h2 gets no ALPN answer and goes on in HTTP/1.1.
TEST_F(TlsTest, AClientOfferingOnlyH2GetsNoAlpnAnswer) {
    LeafShop shop;
    TlsClientRun client;
    ServerRun server = serveOne(shop.context.getContext(), [&](int __fd) {
        runClient(__fd, shop.ca.certificate.get(), "downloads.test", std::string("\x02h2", 3),
                  client);
    });
    ASSERT_EQ(server.handshake.result, HttpSocket::TlsHandshake::established);
    EXPECT_TRUE(client.established);
    EXPECT_EQ(client.alpn, "");
    EXPECT_EQ(server.alpn, "");
    EXPECT_EQ(client.answer, "pong\r\n");
}

TEST_F(TlsTest, AClientThatRefusesTheCertificateFailsTheHandshake) {
    LeafShop shop;
    TestCa otherCa("another test CA");
    TlsClientRun client;
    ServerRun server = serveOne(shop.context.getContext(), [&](int __fd) {
        runClient(__fd, otherCa.certificate.get(), "downloads.test", bothProtocols, client);
    });
    EXPECT_FALSE(client.established);
    EXPECT_EQ(server.handshake.result, HttpSocket::TlsHandshake::failed);
    EXPECT_NE(server.handshake.reason.find("unknown ca"), std::string::npos)
        << server.handshake.reason;
    EXPECT_EQ(server.handshake.alert, SSL_AD_UNKNOWN_CA);
    EXPECT_TRUE(server.handshake.isCertificateRefused());
}

// A client that sends its hello and hangs up, or sends an alert that is not
// about the certificate, has not refused it.
TEST_F(TlsTest, OnlyACertificateAlertCountsAsARefusal) {
    LeafShop shop;
    // The client's hello, made by OpenSSL into memory.
    auto sendHello = [](int __fd) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(context);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>("downloads.test"));
        SSL_connect(ssl);
        char* bytes = nullptr;
        long size = BIO_get_mem_data(out, &bytes);
        test::sendAll(__fd, std::string(bytes, static_cast<size_t>(size)));
        SSL_free(ssl);
        SSL_CTX_free(context);
    };
    const std::string userCanceled("\x15\x03\x03\x00\x02\x02\x5a", 7); // fatal user_canceled
    const std::string unknownCa("\x15\x03\x03\x00\x02\x02\x30", 7);    // fatal unknown_ca
    struct Case {
        const char* name;
        std::string after; // sent behind the hello, before the close
        bool refused;
    };
    for (const Case& c : {Case{"hangs up", "", false}, Case{"cancels", userCanceled, false},
                          Case{"refuses", unknownCa, true}}) {
        ServerRun server = serveOne(shop.context.getContext(), [&](int __fd) {
            sendHello(__fd);
            test::sendAll(__fd, c.after);
            shutdown(__fd, SHUT_WR);
            test::waitClosed(__fd);
        });
        EXPECT_EQ(server.handshake.result, HttpSocket::TlsHandshake::failed) << c.name;
        EXPECT_FALSE(server.handshake.timedOut) << c.name;
        EXPECT_EQ(server.handshake.isCertificateRefused(), c.refused)
            << c.name << ": alert " << server.handshake.alert << ", " << server.handshake.reason;
    }
}

TEST_F(TlsTest, AClientWithoutServerNameGetsNoCertificate) {
    LeafShop shop;
    TlsClientRun client;
    ServerRun server = serveOne(shop.context.getContext(), [&](int __fd) {
        runClient(__fd, shop.ca.certificate.get(), "", bothProtocols, client);
    });
    EXPECT_TRUE(server.hello.isTls);
    EXPECT_EQ(server.hello.serverName, "");
    EXPECT_FALSE(client.established);
    EXPECT_EQ(server.handshake.result, HttpSocket::TlsHandshake::failed);
    EXPECT_TRUE(shop.asked.empty());
}

// A hello read ahead with the line before it is still the start of the
// handshake.
TEST_F(TlsTest, AHelloReadAheadIsGivenToTheHandshake) {
    LeafShop shop;
    TlsClientRun client;
    const std::string before = "CONNECT downloads.test:443 HTTP/1.1\r\n";
    ServerRun server = serveOne(
        shop.context.getContext(),
        [&](int __fd) {
            runClient(__fd, shop.ca.certificate.get(), "downloads.test", bothProtocols, client,
                      before);
        },
        true);
    EXPECT_EQ(server.line, "CONNECT downloads.test:443 HTTP/1.1");
    EXPECT_EQ(server.hello.serverName, "downloads.test");
    EXPECT_EQ(server.handshake.result, HttpSocket::TlsHandshake::established)
        << server.handshake.reason;
    EXPECT_EQ(client.answer, "pong\r\n");
}

ClientHello parse(const std::string& __bytes) {
    return parseClientHello(reinterpret_cast<const unsigned char*>(__bytes.data()), __bytes.size());
}

// The same handshake message in two records, split __at bytes into it.
std::string splitRecords(const std::string& __hello, size_t __at) {
    std::string message = __hello.substr(5);
    auto record = [&](const std::string& __payload) {
        return std::string("\x16\x03\x01", 3) + static_cast<char>(__payload.size() >> 8) +
               static_cast<char>(__payload.size() & 0xff) + __payload;
    };
    return record(message.substr(0, __at)) + record(message.substr(__at));
}

TEST(ClientHelloTest, ReadsTheServerNameOfARealHello) {
    std::string hello = test::clientHello("downloads.test", bothProtocols);
    std::string anonymous = test::clientHello("", bothProtocols);
    std::string badName = hello;
    badName[badName.find("downloads.test") + 4] = '/';
    std::string longSession = hello;
    longSession[5 + 4 + 2 + 32] = 33; // the session id's length
    std::string serverHello = hello;
    serverHello[5] = 2;
    std::string emptyRecord("\x16\x03\x01\x00\x00", 5);
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
        bool isTls;
        const char* serverName;
    };
    const Case cases[] = {
        {"real hello", hello, true, true, "downloads.test"},
        {"bytes after it", hello + "GET / HTTP/1.1\r\n", true, true, "downloads.test"},
        {"in two records", splitRecords(hello, 40), true, true, "downloads.test"},
        {"split in its header", splitRecords(hello, 2), true, true, "downloads.test"},
        {"no server name", anonymous, true, true, ""},
        {"odd name", badName, true, true, ""},
        {"session id too long", longSession, true, false, ""},
        {"server hello", serverHello, true, false, ""},
        {"empty record", emptyRecord, true, false, ""},
        {"plain HTTP", "GET / HTTP/1.1\r\n", true, false, ""},
        {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", true, false, ""},
        {"record type only", "\x16", false, false, ""},
        {"not version 3", std::string("\x16\x02", 2), true, false, ""},
        {"nothing", "", false, false, ""},
        {"garbage", test::randomBytes(300, 7), true, false, ""},
    };
    for (const Case& c : cases) {
        ClientHello parsed = parse(c.bytes);
        EXPECT_EQ(parsed.complete, c.complete) << c.name;
        EXPECT_EQ(parsed.isTls, c.isTls) << c.name;
        EXPECT_EQ(parsed.serverName, c.serverName) << c.name;
    }
    // Every cut of a real hello, in one record or two, waits for more.
    for (const std::string& whole : {hello, splitRecords(hello, 40)})
        for (size_t size = 0; size < whole.size(); ++size) {
            ClientHello parsed = parse(whole.substr(0, size));
            ASSERT_FALSE(parsed.complete) << size;
            ASSERT_GT(parsed.needed, size) << size;
            ASSERT_LE(parsed.needed, whole.size()) << size;
        }
}

// A peek takes no byte: after it, the receives read everything the client
// sent, hello or not.
TEST(ClientHelloTest, PeekingLeavesEveryByteInPlace) {
    std::string hello = test::clientHello("downloads.test", bothProtocols);
    struct Case {
        const char* name;
        std::vector<std::string> sends; // with a pause between them
        bool complete;
        bool isTls;
        const char* serverName;
    };
    const Case cases[] = {
        {"whole hello", {hello}, true, true, "downloads.test"},
        {"hello in pieces",
         {hello.substr(0, 3), hello.substr(3, 200), hello.substr(203)},
         true,
         true,
         "downloads.test"},
        {"not TLS", {"SSH-2.0-OpenSSH_9.2\r\n"}, true, false, ""},
        {"cut hello", {hello.substr(0, 100)}, false, false, ""},
    };
    for (const Case& c : cases) {
        HttpSocket listener;
        ASSERT_TRUE(listener.bind(0, INADDR_LOOPBACK) && listener.listen());
        int fd = test::connectTo(listener.getLocalPort());
        std::unique_ptr<HttpSocket> sock(listener.accept());
        std::thread client([&] {
            for (const std::string& piece : c.sends) {
                test::sendAll(fd, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            shutdown(fd, SHUT_WR);
        });
        ClientHello peeked = peekClientHello(*sock, 5000);
        client.join();
        EXPECT_EQ(peeked.complete, c.complete) << c.name;
        EXPECT_EQ(peeked.isTls, c.isTls) << c.name;
        EXPECT_EQ(peeked.serverName, c.serverName) << c.name;
        std::string sent;
        for (const std::string& piece : c.sends)
            sent += piece;
        std::string received;
        char buffer[4096];
        int count;
        while ((count = sock->receive(buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(count));
        EXPECT_TRUE(received == sent) << c.name;
        close(fd);
    }
}

} // namespace
