// TlsServerContext: the TLS settings of every intercepted client's
// connection, made once for the process: TLS 1.2 or later, no
// renegotiation, "http/1.1" the only protocol chosen by ALPN (a client that
// offers only others gets no ALPN answer and speaks HTTP/1.1, or gives up),
// and the certificate chosen per handshake by the server name the client
// sends, from a provider. Made and destroyed on one thread; used by any
// number of connection threads at once in between.
#ifndef SHOAL_TLSSERVERCONTEXT_H
#define SHOAL_TLSSERVERCONTEXT_H

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

// A certificate and its private key, and optionally the certificate that
// issued it, each one reference owned here.
struct TlsCredentials {
    struct CertificateFree {
        void operator()(X509* __certificate) const { X509_free(__certificate); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* __key) const { EVP_PKEY_free(__key); }
    };
    std::unique_ptr<X509, CertificateFree> certificate;
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    // Sent after certificate in the chain when set; null sends the
    // certificate alone.
    std::unique_ptr<X509, CertificateFree> issuer;
};

class TlsServerContext {
public:
    // Gives the certificate and key for a host name (the server name the
    // client sent), and the issuer to send after it if any: true with both
    // set, each a reference of the caller's (X509_up_ref, EVP_PKEY_up_ref on
    // what a cache keeps); false when there is none for that host. Called from any connection's
    // thread at once.
    using Provider = std::function<bool(const std::string& __host, TlsCredentials& __out)>;

    // The protocol chosen, in ALPN's wire form.
    static constexpr unsigned char alpnChoice[] = "\x08http/1.1";

    explicit TlsServerContext(Provider __provider);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // True when the context was made; getError() tells why not.
    bool isReady() const { return context != nullptr; }
    const std::string& getError() const { return error; }
    // For HttpSocket::startServerTls(); null when not ready. Not owned by the
    // caller.
    SSL_CTX* getContext() const { return context; }

private:
    // OpenSSL's certificate callback: the provider's leaf for the server
    // name, or a failed handshake when there is no name or no leaf.
    static int chooseCertificate(SSL* __ssl, void* __self);
    // OpenSSL's ALPN callback: "http/1.1" when offered, else no answer.
    static int chooseProtocol(SSL* __ssl, const unsigned char** __out, unsigned char* __outLength,
                              const unsigned char* __offered, unsigned int __offeredLength,
                              void* __self);

    Provider provider;
    SSL_CTX* context = nullptr; // owned
    std::string error;
};

#endif
