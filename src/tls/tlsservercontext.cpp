/*
 * Builds the server SSL_CTX and hooks in two static callbacks that get this object as their
 * argument, so it must outlive every handshake on the context; copies are deleted, so that pointer
 * stays its own. On each handshake chooseCertificate asks the provider for the client's server
 * name and loads the answer into that SSL alone, and chooseProtocol matches the client's ALPN list
 * against alpnChoice.
 */
#include "tls/tlsservercontext.h"

#include <openssl/err.h>

TlsServerContext::TlsServerContext(Provider __provider) : provider(std::move(__provider)) {
    ERR_clear_error();
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    if (!made) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error = text;
        return;
    }
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cert_cb(made, chooseCertificate, this);
    SSL_CTX_set_alpn_select_cb(made, chooseProtocol, this);
    context = made;
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(context);
}

int TlsServerContext::chooseCertificate(SSL* __ssl, void* __self) {
    const char* name = SSL_get_servername(__ssl, TLSEXT_NAMETYPE_host_name);
    // A return of 0 fails the handshake, so a client that sends no server name, or an empty one,
    // is refused.
    if (!name || !*name)
        return 0;
    TlsCredentials credentials;
    if (!static_cast<TlsServerContext*>(__self)->provider(name, credentials) ||
        !credentials.certificate || !credentials.key)
        return 0;
    // Each takes a reference of its own; ours go with credentials.
    return SSL_use_certificate(__ssl, credentials.certificate.get()) == 1 &&
                   SSL_use_PrivateKey(__ssl, credentials.key.get()) == 1 &&
                   // SSL_add1_chain_cert(), without the macro's C cast.
                   (!credentials.issuer ||
                    SSL_ctrl(__ssl, SSL_CTRL_CHAIN_CERT, 1, credentials.issuer.get()) == 1)
               ? 1
               : 0;
}

int TlsServerContext::chooseProtocol(SSL*, const unsigned char** __out, unsigned char* __outLength,
                                     const unsigned char* __offered, unsigned int __offeredLength,
                                     void*) {
    unsigned char* chosen = nullptr;
    // The length passed is sizeof alpnChoice minus its terminating NUL: 10 - 1 = 9 bytes, one
    // length byte and eight characters.
    if (SSL_select_next_proto(&chosen, __outLength, alpnChoice, sizeof alpnChoice - 1, __offered,
                              __offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *__out = chosen;
    return SSL_TLSEXT_ERR_OK;
}
