// TlsClientContext: the TLS settings of every connection to an origin, made
// once for the process: TLS 1.2 or later, "http/1.1" the only protocol
// offered (ALPN), certificates verified against the system's trust store and
// the anchors of an optional file of the user's, and no renegotiation. The
// name or address each certificate must hold is set per connection by
// HttpSocket::startClientTls(). Made and destroyed on one thread; used by any
// number of connection threads at once in between (OpenSSL locks what it
// shares).
#ifndef SHOAL_TLSCLIENTCONTEXT_H
#define SHOAL_TLSCLIENTCONTEXT_H

#include <openssl/ssl.h>

#include <string>

class TlsClientContext {
public:
    // The protocol offered to origins, in ALPN's wire form.
    static constexpr unsigned char alpnOffer[] = "\x08http/1.1";

    // Trusts the system's store and, when __originCAFile is not empty, the
    // certificates of that PEM file as well.
    explicit TlsClientContext(const std::string& __originCAFile = std::string());
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    // True when the context was made; getError() tells why it was not (the
    // file of anchors could not be read, in OpenSSL's words).
    bool isReady() const { return context != nullptr; }
    const std::string& getError() const { return error; }
    // For HttpSocket::startClientTls(); null when not ready. Not owned by
    // the caller.
    SSL_CTX* getContext() const { return context; }

private:
    SSL_CTX* context = nullptr; // owned
    std::string error;
};

#endif
