// TlsTransport: a socket's bytes under TLS, through the socket's TlsStream
// (OpenSSL over the handle, never blocking). It takes a socket's place of
// its PlainTransport when a handshake starts, and stays for the rest of the
// connection: after a handshake that did not establish TLS, every receive
// and send fails. Every wait for the handle is the transport's own, within
// the socket's time limit for one receive or send and its receive deadline,
// and ends at the socket's shutDown(); the counts are of the plain bytes.
#ifndef SHOAL_TLSTRANSPORT_H
#define SHOAL_TLSTRANSPORT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/transport.h"

// How a TLS handshake ended: established; the peer's certificate did not
// verify (an origin's chain or name; reason: OpenSSL's text of the verify
// error); or it failed otherwise: the peer does not speak TLS, refused ours,
// hung up, took longer than the time limits allow, or the socket was shut
// down. reason tells why, in OpenSSL's words when they are there; alert is
// the TLS alert the peer ended it with (SSL_AD_*), -1 when it sent none; and
// timedOut tells a handshake that ran out of time from one that ended.
struct TlsHandshake {
    enum Result { established, unverified, failed };
    Result result = failed;
    std::string reason;
    int alert = -1;
    bool timedOut = false;

    // True when the peer ended the handshake with an alert about our
    // certificate: its issuer unknown, the certificate bad, unsupported,
    // revoked, expired or otherwise unacceptable to it. A client that
    // merely hangs up, or lets the time run out, has said nothing about it.
    bool isCertificateRefused() const;
};

class TlsTransport : public Transport {
public:
    // TLS of __context over __socket's handle, which first reads __preread
    // (bytes taken from the handle before TLS began). When OpenSSL cannot
    // make it, the handshake that follows fails and shuts the socket down:
    // nothing plain may pass where TLS was meant to.
    TlsTransport(SocketState& __socket, SSL_CTX* __context, std::string __preread);

    // The handshakes of HttpSocket::startClientTls() and startServerTls():
    // as the client of the origin __host, offering __session, or as the
    // server of an accepted client.
    TlsHandshake startClient(const std::string& __host, SSL_SESSION* __session);
    TlsHandshake startServer();

    const char* getName() const override { return "TLS"; }
    bool canSplice() const override { return false; }
    bool canStartTls() const override { return false; }
    bool sendsEndNotice() const override { return true; }
    // The plain bytes of every record that has arrived, without waiting for
    // more once one has come.
    int receive(char* __data, int __size) override;
    // Record by record, each counted as it goes to the handle: a send cut
    // off (a shutdown from another thread, a failure) has counted what the
    // peer may still receive. The time-out runs over each record, as a plain
    // send gives a slow peer the rest of a piece anew. The count sent, or
    // -1 when not a byte was.
    int send(const char* __data, int __size, bool __more) override;
    int spliceFrom(SocketState& __from, SplicePipe& __pipe, int __wanted) override;
    // Plain bytes that OpenSSL holds or makes of what has arrived, looked at
    // without blocking.
    bool hasPendingBytes() const override;
    // OpenSSL's peek, which reads records such as session tickets; a
    // close_notify ends it.
    bool isIdleAndOpen() const override;
    bool waitReadable(int __milliseconds) override;
    // close_notify goes out first, so the peer sees an orderly end.
    void shutdownSending() override;
    // A connection that ends in order says so (close_notify): its session
    // then stays one that a later connection may resume.
    void endInOrder() override;
    const std::string& getError() const override { return error; }
    std::string getAlpnProtocol() const override;
    bool isSessionReused() const override;
    TlsSession getSession() const override;

private:
    // Sets up the SSL object's role with __setRole and runs the handshake.
    template <typename Setup> TlsHandshake start(Setup __setRole);
    // Calls __step (an OpenSSL call over the SSL object) until it returns
    // more than 0, waiting for the handle whenever OpenSSL wants to read or
    // write: each wait within the socket's time limit since the start, reads
    // also within the receive deadline when __isReceive. Its last result;
    // __error holds SSL_get_error's answer when it is not above 0, and
    // error the reason.
    template <typename Step> int run(Step __step, bool __isReceive, int& __error);
    // The most plain bytes of one record that this connection sends: a
    // record's whole, or the smaller one the peer asked for (the maximum
    // fragment length extension).
    int getRecordSize() const;
    // A look, without blocking, at whether TLS has plain bytes to give.
    enum class Peek { bytes, wouldBlock, ended };
    Peek peek() const;
    // Records OpenSSL's errors of this thread (or __fallback) as error, and
    // an alert received from the peer among them as alert.
    void recordError(const char* __fallback);

    std::unique_ptr<TlsStream> stream; // null when OpenSSL could not make one
    std::string error;
    int alert = -1;        // the last alert the peer sent, as recordError found it
    bool timedOut = false; // the last run() ran out of time
};

#endif
