// TlsStream: the TLS state of one TlsTransport, which owns it: the SSL object
// over the socket's handle and the bytes OpenSSL is given before those still
// at the handle. OpenSSL reads and writes through a BIO of this file's own:
// never blocking (MSG_DONTWAIT), so that the transport waits for the handle
// itself, within its time limits and deadlines and open to a shutdown() from
// another thread; never raising SIGPIPE (MSG_NOSIGNAL). The owner's thread
// only, like the socket's receives and sends.
#ifndef SHOAL_TLSSTREAM_H
#define SHOAL_TLSSTREAM_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

// Frees a session handed out by HttpSocket::getTlsSession().
struct TlsSessionFree {
    void operator()(SSL_SESSION* __session) const;
};
// A TLS session of a connection, for resuming it on another connection to
// the same host; owned.
using TlsSession = std::unique_ptr<SSL_SESSION, TlsSessionFree>;

class TlsStream {
public:
    // A new SSL object of __context over __handle (not owned), which first
    // reads __preread: bytes already taken from the handle (read ahead before
    // TLS began). Null when OpenSSL cannot make one.
    static std::unique_ptr<TlsStream> make(SSL_CTX* __context, int __handle, std::string __preread);
    // Frees the SSL object and its BIO; the handle stays open.
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    SSL* getSsl() const { return ssl; }
    // True once a receive from the handle found the end of the stream.
    bool hasSeenEnd() const { return seenEnd; }
    // True once a receive or send failed with a reset (ECONNRESET, EPIPE).
    bool wasReset() const { return reset; }
    // The errno of the last failed receive or send at the handle, or 0.
    int getLastErrno() const { return lastErrno; }
    // A fatal TLS error happened: OpenSSL must not be called to send again
    // (no close_notify), and every later receive or send fails.
    bool isBroken() const { return broken; }
    void markBroken() { broken = true; }
    // The handshake completed.
    bool isEstablished() const { return established; }
    void markEstablished() { established = true; }
    // close_notify has gone out (TlsTransport::shutdownSending, endInOrder).
    bool isCloseSent() const { return closeSent; }
    void markCloseSent() { closeSent = true; }

private:
    TlsStream() = default;
    static int readBio(BIO* __bio, char* __data, int __size);
    static int writeBio(BIO* __bio, const char* __data, int __size);
    static long controlBio(BIO* __bio, int __command, long __number, void* __pointer);
    static BIO_METHOD* getBioMethod();

    SSL* ssl = nullptr; // owned, with its BIO
    int handle = -1;    // the socket's, not owned
    std::string preread;
    size_t prereadTaken = 0;
    bool seenEnd = false;
    bool reset = false;
    int lastErrno = 0;
    bool broken = false;
    bool established = false;
    bool closeSent = false;
};

#endif
