/*
 * Builds certificate authorities for tests with OpenSSL. makeKey generates a P-256 key;
 * makeCertificate fills a version-3 certificate with serial 1, the same name as subject and
 * issuer, and extensions chosen by TestCaOptions, then signs it with SHA-256 under that key.
 * TestCa::write stores the certificate and the key as PEM, and the key written is a second,
 * unrelated one when hasWrongKey is set.
 */
#include "testca.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace test {

namespace {

// Null when generation fails; the shared_ptr frees the key with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> makeKey() {
    return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                     EVP_PKEY_free);
}

// X509_add_ext stores its own copy, so the local extension is freed whether or not it was added.
bool addExtension(X509* __certificate, X509V3_CTX* __context, int __nid, const char* __value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, __context, __nid, __value);
    if (!extension)
        return false;
    bool isAdded = X509_add_ext(__certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return isAdded;
}

// A self-signed certificate for __key as __options say, or null.
std::shared_ptr<X509> makeCertificate(EVP_PKEY* __key, const TestCaOptions& __options) {
    // The shared_ptr frees the certificate on every early null return.
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* made = certificate.get();
    if (!made || X509_set_version(made, X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(made), 1) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(made), __options.notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(made), __options.notAfter) ||
        X509_set_pubkey(made, __key) != 1)
        return nullptr;
    // The subject name doubles as the issuer name, which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(made);
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("shoal tests"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("shoal test CA"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(made, name) != 1)
        return nullptr;

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Subject and issuer are both this certificate, so "hash" derives the subject key identifier
    // from its own public key.
    X509V3_set_ctx(&context, made, made, nullptr, nullptr, 0);
    if (!addExtension(made, &context, NID_basic_constraints,
                      __options.isCa ? "critical,CA:TRUE,pathlen:0" : "critical,CA:FALSE") ||
        !addExtension(made, &context, NID_key_usage,
                      __options.canSignCertificates ? "critical,keyCertSign,cRLSign"
                                                    : "critical,digitalSignature") ||
        !addExtension(made, &context, NID_subject_key_identifier, "hash"))
        return nullptr;
    // X509_sign returns the signature's size, and 0 or less on failure.
    if (X509_sign(made, __key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

} // namespace

// When key generation fails, all three pointers stay null and isMade() is false.
TestCa::TestCa(const TestCaOptions& __options) : key(makeKey()) {
    if (!key)
        return;
    certificate = makeCertificate(key.get(), __options);
    // The second key can fail to generate, leaving fileKey null and isMade() false.
    fileKey = __options.hasWrongKey ? makeKey() : key;
}

bool TestCa::write(const std::string& __certificateFile, const std::string& __keyFile,
                   mode_t __keyMode, const std::string& __passphrase) const {
    if (!isMade())
        return false;
    // The certificate file gets the mode that the umask allows.
    FILE* out = std::fopen(__certificateFile.c_str(), "w");
    if (!out)
        return false;
    bool isWritten = PEM_write_X509(out, certificate.get()) == 1;
    isWritten = std::fclose(out) == 0 && isWritten;
    if (!isWritten)
        return false;

    // Made with the mode asked for, then set to it, whatever the umask took
    // away.
    ::unlink(__keyFile.c_str());
    // O_EXCL after the unlink makes a new file, and fchmod then sets the exact mode; 0644 under
    // umask 077 would otherwise end up 0600.
    int handle = ::open(__keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, __keyMode);
    if (handle < 0)
        return false;
    if (::fchmod(handle, __keyMode) != 0) {
        ::close(handle);
        return false;
    }
    // On success the FILE owns the descriptor, and fclose closes both.
    out = ::fdopen(handle, "w");
    if (!out) {
        ::close(handle);
        return false;
    }
    // An empty passphrase writes the key unencrypted; otherwise the passphrase bytes encrypt it
    // with AES-256-CBC.
    if (__passphrase.empty())
        isWritten =
            PEM_write_PrivateKey(out, fileKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    else
        isWritten =
            PEM_write_PrivateKey(out, fileKey.get(), EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(__passphrase.data()),
                                 static_cast<int>(__passphrase.size()), nullptr, nullptr) == 1;
    // A failing fclose fails the write too, since buffered bytes may not have reached the file.
    return std::fclose(out) == 0 && isWritten;
}

} // namespace test
