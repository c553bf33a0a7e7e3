/*
 * Builds the process's client SSL_CTX, leaving either an owned context or an error text. The
 * constructor clears this thread's OpenSSL error queue first, so that takeErrors() reports only
 * what the setup steps push; each failing step frees the half-built context and returns with
 * context still null.
 */
#include "tls/tlsclientcontext.h"

#include <openssl/err.h>

namespace {

// OpenSSL's errors of this thread, as text, or __fallback.
std::string takeErrors(const char* __fallback) {
    std::string text;
    char line[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    // A failure that queued no error still gets a message, since the fallback names the step that
    // failed.
    return text.empty() ? __fallback : text;
}

} // namespace

TlsClientContext::TlsClientContext(const std::string& __originCAFile) {
    ERR_clear_error();
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (!made) {
        error = takeErrors("no TLS context");
        return;
    }
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // SSL_CTX_set_alpn_protos answers 0 on success.
    if (SSL_CTX_set_default_verify_paths(made) != 1 ||
        SSL_CTX_set_alpn_protos(made, alpnOffer, sizeof alpnOffer - 1) != 0) {
        error = takeErrors("the TLS context could not be set up");
        SSL_CTX_free(made);
        return;
    }
    if (!__originCAFile.empty() &&
        SSL_CTX_load_verify_locations(made, __originCAFile.c_str(), nullptr) != 1) {
        error = __originCAFile + ": " + takeErrors("no certificates");
        SSL_CTX_free(made);
        return;
    }
    // Stored only once every step has succeeded, so any early return leaves isReady() false and
    // the destructor frees nothing.
    context = made;
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(context);
}
