#include "tls/leafauthority.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "tls/certificateauthority.h"

namespace {

template <typename T, void (*Free)(T*)> struct Freer {
    void operator()(T* __object) const { Free(__object); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using NameEntryPtr = std::unique_ptr<GENERAL_NAME, Freer<GENERAL_NAME, GENERAL_NAME_free>>;

struct FileCloser {
    void operator()(FILE* __file) const { std::fclose(__file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The most specific error OpenSSL queued on this thread, as text; the queue
// is emptied.
std::string takeOpenSslError() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// "2026-12-13 14:15:24 UTC", or "an unreadable date".
std::string formatTime(const ASN1_TIME* __time) {
    struct tm parts = {};
    if (ASN1_TIME_to_tm(__time, &parts) != 1)
        return "an unreadable date";
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A passphrase prompt would stop start-up at the terminal: an encrypted key
// is refused instead.
int refusePassphrase(char*, int, int, void*) {
    return -1;
}

// True when __host (lower case) is an IPv4 or IPv6 address, or a host name
// of letters, digits, '-', '_' and '.': a leaf names one host, never a
// wildcard or anything else a client would read as more than that name.
bool isCertifiableHost(const std::string& __host) {
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, __host.c_str(), address) == 1 ||
        inet_pton(AF_INET6, __host.c_str(), address) == 1)
        return true;
    if (__host.empty())
        return false;
    for (char c : __host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// Adds the extension __nid with the value __value (OpenSSL's configuration
// syntax) to __leaf. False when it could not be made.
bool addExtension(X509* __leaf, X509V3_CTX* __context, int __nid, const char* __value) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, __context, __nid, __value));
    return extension && X509_add_ext(__leaf, extension.get(), -1) == 1;
}

// Adds subjectAltName with __host, an IP entry when it is an IPv4 or IPv6
// address, a DNS entry otherwise. Made from the name itself, never from
// configuration text, so no character of the host can add a name of its own.
bool addSubjectAltName(X509* __leaf, const std::string& __host) {
    unsigned char address[sizeof(in6_addr)];
    int addressSize = 0;
    if (inet_pton(AF_INET, __host.c_str(), address) == 1)
        addressSize = 4;
    else if (inet_pton(AF_INET6, __host.c_str(), address) == 1)
        addressSize = 16;

    NameEntryPtr name(GENERAL_NAME_new());
    if (!name)
        return false;
    if (addressSize > 0) {
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        if (!value || ASN1_OCTET_STRING_set(value, address, addressSize) != 1) {
            ASN1_OCTET_STRING_free(value);
            return false;
        }
        GENERAL_NAME_set0_value(name.get(), GEN_IPADD, value);
    } else {
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        if (!value || ASN1_STRING_set(value, __host.data(), static_cast<int>(__host.size())) != 1) {
            ASN1_IA5STRING_free(value);
            return false;
        }
        GENERAL_NAME_set0_value(name.get(), GEN_DNS, value);
    }
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names || sk_GENERAL_NAME_push(names.get(), name.get()) == 0)
        return false;
    name.release(); // names owns it now
    return X509_add1_ext_i2d(__leaf, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// Sets a random positive serial of 16 bytes.
bool setRandomSerial(X509* __leaf) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return false;
    // Positive, and a first byte that is not zero, so that it keeps 16 bytes.
    bytes[0] = static_cast<unsigned char>(bytes[0] & 0x7f);
    if (bytes[0] == 0)
        bytes[0] = 1;
    BignumPtr number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    if (!number)
        return false;
    IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    return serial && X509_set_serialNumber(__leaf, serial.get()) == 1;
}

} // namespace

LeafAuthority::Loaded LeafAuthority::loadFiles(const std::string& __certificateFile,
                                               const std::string& __keyFile) {
    Loaded loaded;
    const std::string certificateName = "CACertificate " + __certificateFile;
    const std::string keyName = "CAKey " + __keyFile;

    // The key's owner and mode first, read from the file opened, so that the
    // file checked is the one read: a key another user owns, or that others
    // could read, is refused before a byte of it is read.
    FilePtr keyIn(std::fopen(__keyFile.c_str(), "re"));
    struct stat keyStatus;
    if (!keyIn || ::fstat(::fileno(keyIn.get()), &keyStatus) != 0) {
        loaded.error = keyName + ": cannot be read: " + std::strerror(errno);
        return loaded;
    }
    const std::string owner = CertificateAuthority::getOwnerProblem(keyStatus.st_uid);
    if (!owner.empty()) {
        loaded.error = keyName + ": " + owner + "; chown it";
        return loaded;
    }
    if ((keyStatus.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(keyStatus.st_mode & 07777));
        loaded.error = keyName + ": readable by group or others (mode " + mode + "); chmod 600 it";
        return loaded;
    }

    FilePtr certificateIn(std::fopen(__certificateFile.c_str(), "r"));
    if (!certificateIn) {
        loaded.error = certificateName + ": cannot be read: " + std::strerror(errno);
        return loaded;
    }
    std::shared_ptr<X509> certificate(PEM_read_X509(certificateIn.get(), nullptr, nullptr, nullptr),
                                      X509_free);
    if (!certificate) {
        loaded.error = certificateName + ": not a PEM certificate: " + takeOpenSslError();
        return loaded;
    }

    std::shared_ptr<EVP_PKEY> key(
        PEM_read_PrivateKey(keyIn.get(), nullptr, refusePassphrase, nullptr), EVP_PKEY_free);
    if (!key) {
        loaded.error = keyName + ": not an unencrypted PEM private key: " + takeOpenSslError();
        return loaded;
    }

    // basicConstraints CA:TRUE, and keyCertSign when keyUsage is there.
    uint32_t flags = X509_get_extension_flags(certificate.get());
    if ((flags & EXFLAG_INVALID) != 0) {
        loaded.error = certificateName + ": has extensions that cannot be read";
        return loaded;
    }
    if ((flags & EXFLAG_CA) == 0) {
        loaded.error = certificateName + ": not a CA certificate (no basicConstraints CA:TRUE)";
        return loaded;
    }
    if ((flags & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(certificate.get()) & KU_KEY_CERT_SIGN) == 0) {
        loaded.error = certificateName + ": not a CA certificate (keyUsage without keyCertSign)";
        return loaded;
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        loaded.error = certificateName + ": does not match the key in " + keyName;
        return loaded;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) <= 0) {
        loaded.error =
            certificateName + ": expired on " + formatTime(X509_get0_notAfter(certificate.get()));
        return loaded;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) >= 0) {
        loaded.error = certificateName + ": not valid before " +
                       formatTime(X509_get0_notBefore(certificate.get()));
        return loaded;
    }

    std::shared_ptr<EVP_PKEY> leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                      EVP_PKEY_free);
    if (!leafKey) {
        loaded.error = certificateName + ": no key for leaves could be made: " + takeOpenSslError();
        return loaded;
    }

    loaded.authority.reset(new LeafAuthority());
    loaded.authority->caCertificate = std::move(certificate);
    loaded.authority->caKey = std::move(key);
    loaded.authority->leafKey = std::move(leafKey);
    return loaded;
}

LeafAuthority::Leaf LeafAuthority::getLeaf(const std::string& __host) {
    Leaf leaf;
    const std::string host = toLowerAscii(__host);
    if (!isCertifiableHost(host)) {
        leaf.error = "not a host name or address a leaf can be made for";
        return leaf;
    }
    std::shared_ptr<Entry> entry = findEntry(host);
    // Held while the leaf is signed: another thread asking for this host
    // waits for this leaf instead of signing one of its own.
    MutexGuard guard(entry->mutex);
    if (!entry->certificate) {
        entry->certificate = signLeaf(host, leaf.error);
        if (!entry->certificate)
            return leaf; // the entry stays empty: the next ask tries again
    }
    leaf.certificate = entry->certificate;
    leaf.key = leafKey;
    return leaf;
}

size_t LeafAuthority::getCachedCount() {
    MutexGuard guard(cacheMutex);
    return recent.size();
}

std::shared_ptr<LeafAuthority::Entry> LeafAuthority::findEntry(const std::string& __host) {
    MutexGuard guard(cacheMutex);
    auto found = byHost.find(__host);
    if (found != byHost.end()) {
        recent.splice(recent.begin(), recent, found->second);
        return found->second->second;
    }
    recent.emplace_front(__host, std::make_shared<Entry>());
    byHost[__host] = recent.begin();
    if (recent.size() > maxLeaves) {
        byHost.erase(recent.back().first);
        recent.pop_back();
    }
    return recent.front().second;
}

std::shared_ptr<X509> LeafAuthority::signLeaf(const std::string& __host,
                                              std::string& __error) const {
    X509* ca = caCertificate.get();
    X509Ptr leaf(X509_new());
    if (!leaf || X509_set_version(leaf.get(), X509_VERSION_3) != 1 ||
        !setRandomSerial(leaf.get())) {
        __error = "no leaf for " + __host + ": " + takeOpenSslError();
        return nullptr;
    }

    // The subject: CN is at most 64 characters; subjectAltName holds the
    // whole name, and it is what clients check.
    const std::string commonName = __host.substr(0, 64);
    NamePtr subject(X509_NAME_new());
    if (!subject ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) != 1 ||
        X509_set_subject_name(leaf.get(), subject.get()) != 1 ||
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca)) != 1 ||
        X509_set_pubkey(leaf.get(), leafKey.get()) != 1) {
        __error = "no leaf for " + __host + ": " + takeOpenSslError();
        return nullptr;
    }

    // Valid from an hour ago (a client whose clock is a little behind still
    // takes it) for leafDays in all, the hour included (clients measure the
    // whole span), or up to the CA's end when that comes first.
    time_t start = std::time(nullptr) - leafBackdateSeconds;
    time_t end = start + static_cast<time_t>(leafDays) * 24 * 60 * 60;
    const ASN1_TIME* caEnd = X509_get0_notAfter(ca);
    bool isClamped = X509_cmp_time(caEnd, &end) <= 0;
    if (!X509_time_adj_ex(X509_getm_notBefore(leaf.get()), 0, 0, &start) ||
        !(isClamped
              ? X509_set1_notAfter(leaf.get(), caEnd) == 1
              : X509_time_adj_ex(X509_getm_notAfter(leaf.get()), leafDays, 0, &start) != nullptr)) {
        __error = "no leaf for " + __host + ": " + takeOpenSslError();
        return nullptr;
    }

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, ca, leaf.get(), nullptr, nullptr, 0);
    if (!addExtension(leaf.get(), &context, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(leaf.get(), &context, NID_key_usage, "critical,digitalSignature") ||
        !addExtension(leaf.get(), &context, NID_ext_key_usage, "serverAuth") ||
        !addExtension(leaf.get(), &context, NID_subject_key_identifier, "hash") ||
        // The CA's key identifier, or its issuer and serial when it has none.
        !addExtension(leaf.get(), &context, NID_authority_key_identifier, "keyid,issuer") ||
        !addSubjectAltName(leaf.get(), __host)) {
        __error = "no leaf for " + __host + ": " + takeOpenSslError();
        return nullptr;
    }

    if (X509_sign(leaf.get(), caKey.get(), EVP_sha256()) <= 0) {
        __error = "no leaf for " + __host + ": " + takeOpenSslError();
        return nullptr;
    }
    return std::shared_ptr<X509>(leaf.release(), X509_free);
}
