#include "net/tlstransport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/cppthread.h"

TlsTransport::TlsTransport(SocketState& __socket, SSL_CTX* __context, std::string __preread)
    : Transport(__socket) {
    ERR_clear_error();
    stream = TlsStream::make(__context, socket.getHandle(), std::move(__preread));
}

namespace {

// True when __host is an IPv4 or IPv6 address rather than a name.
bool isAddressLiteral(const std::string& __host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, __host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, __host.c_str(), address) == 1;
}

} // namespace

bool TlsHandshake::isCertificateRefused() const {
    switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
        return true;
    default:
        return false;
    }
}

template <typename Setup> TlsHandshake TlsTransport::start(Setup __setRole) {
    TlsHandshake outcome;
    if (!stream || !__setRole(stream->getSsl())) {
        recordError("TLS could not be set up");
        outcome.reason = error;
        // Nothing plain may pass where TLS was meant to.
        if (stream)
            stream->markBroken();
        else
            socket.shutDown();
        return outcome;
    }
    int result = 0;
    if (run([](SSL* __ssl) { return SSL_do_handshake(__ssl); }, true, result) == 1) {
        stream->markEstablished();
        error.clear();
        outcome.result = TlsHandshake::established;
        return outcome;
    }
    stream->markBroken();
    outcome.alert = alert;
    outcome.timedOut = timedOut;
    long verified = SSL_get_verify_result(stream->getSsl());
    if (verified != X509_V_OK) {
        outcome.result = TlsHandshake::unverified;
        error = X509_verify_cert_error_string(verified);
    }
    outcome.reason = error;
    return outcome;
}

TlsHandshake TlsTransport::startClient(const std::string& __host, SSL_SESSION* __session) {
    return start([&](SSL* __ssl) {
        SSL_set_connect_state(__ssl);
        if (__session && SSL_set_session(__ssl, __session) != 1)
            return false;
        if (isAddressLiteral(__host))
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(__ssl), __host.c_str()) == 1;
        // Wildcards stand for one whole label only, as browsers take them.
        SSL_set_hostflags(__ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // SSL_set_tlsext_host_name(), without the macro's C cast.
        return SSL_ctrl(__ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                        const_cast<char*>(__host.c_str())) == 1 &&
               SSL_set1_host(__ssl, __host.c_str()) == 1;
    });
}

TlsHandshake TlsTransport::startServer() {
    return start([](SSL* __ssl) {
        SSL_set_accept_state(__ssl);
        return true;
    });
}

std::string TlsTransport::getAlpnProtocol() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    if (stream)
        SSL_get0_alpn_selected(stream->getSsl(), &protocol, &length);
    return protocol ? std::string(reinterpret_cast<const char*>(protocol), length) : std::string();
}

bool TlsTransport::isSessionReused() const {
    return stream && stream->isEstablished() && SSL_session_reused(stream->getSsl()) == 1;
}

TlsSession TlsTransport::getSession() const {
    if (!stream || !stream->isEstablished())
        return nullptr;
    TlsSession session(SSL_get1_session(stream->getSsl()));
    if (session && SSL_SESSION_is_resumable(session.get()) != 1)
        session.reset();
    return session;
}

template <typename Step> int TlsTransport::run(Step __step, bool __isReceive, int& __error) {
    uint32_t start = getTickCount();
    timedOut = false;
    for (;;) {
        if (socket.shut.load() || !stream || stream->isBroken()) {
            __error = SSL_ERROR_SYSCALL;
            if (socket.shut.load() || error.empty())
                error = socket.shut.load() ? "the connection is shut down" : "TLS failed before";
            return -1;
        }
        ERR_clear_error();
        int result = __step(stream->getSsl());
        if (result > 0)
            return result;
        __error = SSL_get_error(stream->getSsl(), result);
        short events = __error == SSL_ERROR_WANT_READ    ? POLLIN
                       : __error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
        if (events == 0) {
            recordError(__error == SSL_ERROR_ZERO_RETURN ? "the peer ended TLS (close_notify)"
                        : stream->hasSeenEnd()           ? "the peer closed the connection"
                                                         : "the connection failed");
            return result;
        }
        if (!socket.waitHandle(events, start, __isReceive)) {
            error = "timed out";
            timedOut = true;
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

int TlsTransport::receive(char* __data, int __size) {
    int result = 0;
    int count = run([&](SSL* __ssl) { return SSL_read(__ssl, __data, __size); }, true, result);
    socket.noteReceiveEnd(timedOut);
    if (count > 0) {
        socket.endedByPeer = false;
        // A read gives one record at most: the records that have arrived
        // behind it are taken as well, without waiting, so that one receive
        // brings what a plain one would. An end or a failure met here is
        // met again by the next receive.
        while (count < __size) {
            ERR_clear_error();
            int more = SSL_read(stream->getSsl(), __data + count, __size - count);
            if (more <= 0) {
                ERR_clear_error();
                break;
            }
            count += more;
        }
        return count;
    }
    if (result == SSL_ERROR_ZERO_RETURN) {
        socket.endedByPeer = true;
        return 0;
    }
    if (!stream)
        return -1;
    // An end of the stream without close_notify may be a body cut short by
    // someone in between: it is a failure, though one of the peer's side.
    socket.endedByPeer = stream->hasSeenEnd() || stream->wasReset();
    if (result == SSL_ERROR_SSL || result == SSL_ERROR_SYSCALL)
        stream->markBroken();
    return -1;
}

int TlsTransport::send(const char* __data, int __size, bool) {
    if (__size <= 0)
        return 0;
    int result = 0;
    int sent = 0;
    // OpenSSL takes the rest of a record it could not send at once on the
    // next call, which run() makes with the same bytes; each call that
    // returns has sent whole records (partial writes). A call is given one
    // record's bytes at most: one that finished the record left over from
    // the call before and then had to wait for room in the next record
    // would report neither, and with a peer that never makes room for a
    // whole record at once every record of the send would stay uncounted.
    const int recordSize = getRecordSize();
    while (sent < __size) {
        const int piece = std::min(__size - sent, recordSize);
        int count =
            run([&](SSL* __ssl) { return SSL_write(__ssl, __data + sent, piece); }, false, result);
        if (count <= 0)
            break;
        socket.countSent(count);
        sent += count;
    }
    if (sent == __size)
        return sent;
    if (stream && (result == SSL_ERROR_SSL || result == SSL_ERROR_SYSCALL))
        stream->markBroken();
    socket.sendFailed = true;
    return sent > 0 ? sent : -1;
}

int TlsTransport::getRecordSize() const {
    SSL_SESSION* session = stream ? SSL_get_session(stream->getSsl()) : nullptr;
    const uint8_t code = session ? SSL_SESSION_get_max_fragment_length(session) : 0;
    // The maximum fragment length a client may ask for: 512 << (code - 1).
    if (code >= TLSEXT_max_fragment_length_512 && code <= TLSEXT_max_fragment_length_4096)
        return 512 << (code - 1);
    return SSL3_RT_MAX_PLAIN_LENGTH;
}

int TlsTransport::spliceFrom(SocketState&, SplicePipe&, int) {
    // The bytes at the handle are records, not the plain bytes.
    socket.sendFailed = true;
    return -1;
}

TlsTransport::Peek TlsTransport::peek() const {
    if (!stream || stream->isBroken() || !stream->isEstablished())
        return Peek::ended;
    if (SSL_pending(stream->getSsl()) > 0)
        return Peek::bytes;
    ERR_clear_error();
    char byte;
    int result = SSL_peek(stream->getSsl(), &byte, 1);
    if (result > 0)
        return Peek::bytes;
    int reason = SSL_get_error(stream->getSsl(), result);
    ERR_clear_error();
    // A peek that would have to send (a key update answered) is left to
    // the receive that follows.
    return reason == SSL_ERROR_WANT_READ ? Peek::wouldBlock : Peek::ended;
}

bool TlsTransport::hasPendingBytes() const {
    return socket.handle != -1 && !socket.shut.load() && peek() == Peek::bytes;
}

bool TlsTransport::isIdleAndOpen() const {
    return peek() == Peek::wouldBlock;
}

bool TlsTransport::waitReadable(int __milliseconds) {
    // The handle itself, as PlainTransport::waitReadable says.
    const int handle = socket.handle.load();
    if (handle < 0)
        return false;
    pollfd waiting{handle, POLLIN, 0};
    uint32_t start = getTickCount();
    for (;;) {
        // The handle may be readable with no plain byte behind it (a session
        // ticket, a record not yet whole), and plain bytes may wait inside
        // OpenSSL with nothing at the handle.
        if (peek() != Peek::wouldBlock)
            return true;
        int left = __milliseconds;
        if (__milliseconds >= 0) {
            left = __milliseconds - static_cast<int>(getTickCount() - start);
            if (left < 0)
                left = 0;
        }
        int ready;
        do {
            ready = poll(&waiting, 1, left);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || socket.shut.load())
            return ready > 0;
        if (peek() != Peek::wouldBlock)
            return true;
        if (left == 0)
            return false;
    }
}

void TlsTransport::shutdownSending() {
    int handle = socket.getHandle();
    if (stream && stream->isEstablished() && !stream->isBroken() && !stream->isCloseSent()) {
        int result = 0;
        // 0 means close_notify went out and the peer's is still to come:
        // receives go on until it does.
        run([](SSL* __ssl) { return SSL_shutdown(__ssl) >= 0 ? 1 : -1; }, false, result);
        stream->markCloseSent();
    }
    ::shutdown(handle, SHUT_WR);
}

void TlsTransport::endInOrder() {
    if (stream && stream->isEstablished() && !stream->isBroken() && !stream->isCloseSent()) {
        ERR_clear_error();
        SSL_shutdown(stream->getSsl());
        ERR_clear_error();
    }
}

void TlsTransport::recordError(const char* __fallback) {
    error.clear();
    char text[256];
    while (unsigned long code = ERR_get_error()) {
        // An alert from the peer is an error of the SSL library whose
        // reason is the alert's number past SSL_AD_REASON_OFFSET.
        const int reason = ERR_GET_REASON(code);
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
            reason < SSL_AD_REASON_OFFSET + 256)
            alert = reason - SSL_AD_REASON_OFFSET;
        ERR_error_string_n(code, text, sizeof text);
        if (!error.empty())
            error += "; ";
        error += text;
    }
    if (error.empty())
        error = stream && stream->getLastErrno() != 0 ? std::strerror(stream->getLastErrno())
                                                      : __fallback;
}
