// A certificate authority made by a test with OpenSSL's API: a P-256 key and
// a self-signed certificate, good or spoilt in the ways a user's CA can be
// (not a CA, without keyCertSign, expired, not yet valid, paired with another
// key), written as PEM files with the key file's mode chosen by the test.
// Nothing of it is kept in the repository. Each object is used by one thread.
#ifndef SHOAL_TESTCA_H
#define SHOAL_TESTCA_H

#include <sys/types.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

namespace test {

struct TestCaOptions {
    // basicConstraints CA:TRUE (critical); CA:FALSE when false.
    bool isCa = true;
    // keyUsage keyCertSign and cRLSign (critical); digitalSignature alone when
    // false.
    bool canSignCertificates = true;
    // The key file holds a key other than the certificate's.
    bool hasWrongKey = false;
    // The validity; by default from an hour ago for ten years.
    time_t notBefore = std::time(nullptr) - 60 * 60;
    time_t notAfter = std::time(nullptr) + 3650L * 24 * 60 * 60;
};

class TestCa {
public:
    // Makes the key and the certificate; isMade() tells whether that worked.
    explicit TestCa(const TestCaOptions& __options = TestCaOptions());

    bool isMade() const { return certificate && key && fileKey; }
    // The certificate (owned by this object).
    X509* getCertificate() const { return certificate.get(); }
    // The key that signed the certificate (owned by this object).
    EVP_PKEY* getKey() const { return key.get(); }

    // Writes the certificate to __certificateFile and the key to __keyFile
    // (created with __keyMode, whatever the umask; encrypted with
    // __passphrase when it is not empty), both PEM. False when a file could
    // not be written.
    bool write(const std::string& __certificateFile, const std::string& __keyFile,
               mode_t __keyMode = 0600, const std::string& __passphrase = std::string()) const;

private:
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
    // The key written to the key file: key itself, or another one.
    std::shared_ptr<EVP_PKEY> fileKey;
};

} // namespace test

#endif
