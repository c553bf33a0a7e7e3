#include "tls/certificateauthority.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace {

// The owners of the OpenSSL objects made here, each freed by its own call.
struct PkeyFree {
    void operator()(EVP_PKEY* __key) const { EVP_PKEY_free(__key); }
};
struct X509Free {
    void operator()(X509* __certificate) const { X509_free(__certificate); }
};
struct BioFree {
    void operator()(BIO* __bio) const { BIO_free(__bio); }
};
struct BignumFree {
    void operator()(BIGNUM* __number) const { BN_free(__number); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* __extension) const { X509_EXTENSION_free(__extension); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

// The longest common name a certificate may carry (ub-common-name).
constexpr size_t longestCommonName = 64;
// The bits of the serial: positive and within the 20 octets allowed.
constexpr int serialBits = 159;

// What OpenSSL says went wrong last, after __what; its queue is emptied.
std::string openSslError(const std::string& __what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return __what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return __what + ": " + text;
}

std::string systemError(const std::string& __what, int __errno) {
    return __what + ": " + std::strerror(__errno);
}

bool addExtension(X509* __certificate, X509V3_CTX& __context, int __nid, const char* __value,
                  std::string& __error) {
    Extension extension(X509V3_EXT_conf_nid(nullptr, &__context, __nid, __value));
    if (!extension || !X509_add_ext(__certificate, extension.get(), -1)) {
        __error = openSslError(std::string("cannot add the extension ") + OBJ_nid2sn(__nid));
        return false;
    }
    return true;
}

// The self-signed certificate of __key, or null with why in __error.
Certificate makeCertificate(EVP_PKEY* __key, std::string& __error) {
    Certificate certificate(X509_new());
    Bignum serial(BN_new());
    if (!certificate || !serial) {
        __error = openSslError("cannot make the certificate");
        return nullptr;
    }
    X509* x509 = certificate.get();
    // A random serial, its top bit set so that it is never zero.
    if (!X509_set_version(x509, X509_VERSION_3) ||
        !BN_rand(serial.get(), serialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509))) {
        __error = openSslError("cannot make the serial number");
        return nullptr;
    }

    const time_t now = std::time(nullptr);
    std::tm end{};
    gmtime_r(&now, &end);
    end.tm_year += CertificateAuthority::validYears;
    if (!ASN1_TIME_set(X509_getm_notBefore(x509), now - CertificateAuthority::backdateSeconds) ||
        !ASN1_TIME_set(X509_getm_notAfter(x509), timegm(&end))) {
        __error = openSslError("cannot set the validity");
        return nullptr;
    }

    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::strcpy(host, "localhost");
    const std::string commonName = CertificateAuthority::getCommonName(host, now);
    X509_NAME* name = X509_get_subject_name(x509);
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("shoal"), -1, -1, 0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                    -1, 0) ||
        !X509_set_issuer_name(x509, name) || !X509_set_pubkey(x509, __key)) {
        __error = openSslError("cannot name the certificate");
        return nullptr;
    }

    X509V3_CTX context;
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    if (!addExtension(x509, context, NID_basic_constraints, "critical,CA:TRUE,pathlen:0",
                      __error) ||
        !addExtension(x509, context, NID_key_usage, "critical,keyCertSign,cRLSign", __error) ||
        !addExtension(x509, context, NID_subject_key_identifier, "hash", __error))
        return nullptr;

    if (X509_sign(x509, __key, EVP_sha256()) <= 0) {
        __error = openSslError("cannot sign the certificate");
        return nullptr;
    }
    return certificate;
}

// Creates __name in the directory __dirFd (__path names it in messages),
// which must not exist, with __mode and writes __data to it. Exists when it
// was there; Failed with why in __error otherwise, and then a file this made
// is removed.
CertificateAuthority::Result writeNewFile(int __dirFd, const char* __name,
                                          const std::string& __path, const char* __data,
                                          size_t __size, unsigned __mode, std::string& __error) {
    // The mode is given at creation, so the file is never open to more than
    // it; the umask may take bits away, and fchmod sets the mode exactly.
    int fd = ::openat(__dirFd, __name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(__mode));
    if (fd < 0) {
        if (errno == EEXIST) {
            __error = __path + " exists already; it is never overwritten";
            return CertificateAuthority::Result::Exists;
        }
        __error = systemError("cannot write " + __path, errno);
        return CertificateAuthority::Result::Failed;
    }
    int failure = 0;
    if (::fchmod(fd, static_cast<mode_t>(__mode)) != 0)
        failure = errno;
    size_t written = 0;
    while (failure == 0 && written < __size) {
        ssize_t sent = ::write(fd, __data + written, __size - written);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            failure = sent < 0 ? errno : EIO;
        else
            written += static_cast<size_t>(sent);
    }
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        ::unlinkat(__dirFd, __name, 0);
        __error = systemError("cannot write " + __path, failure);
        return CertificateAuthority::Result::Failed;
    }
    return CertificateAuthority::Result::Made;
}

// The PEM text that __write puts in a memory BIO, passed to __use; the
// buffer is wiped before it is freed, for it may hold the private key.
template <typename Write, typename Use>
CertificateAuthority::Result withPem(const std::string& __what, Write __write, Use __use,
                                     std::string& __error) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || !__write(bio.get())) {
        __error = openSslError("cannot encode the " + __what);
        return CertificateAuthority::Result::Failed;
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    CertificateAuthority::Result result = __use(data, static_cast<size_t>(size));
    OPENSSL_cleanse(data, static_cast<size_t>(size));
    return result;
}

// __name in __dir, with one slash between them ("ca/" as "ca").
std::string inDirectory(const std::string& __dir, const char* __name) {
    return __dir + (!__dir.empty() && __dir.back() == '/' ? "" : "/") + __name;
}

// The user __uid by name and number ("nobody (uid 65534)"), or by number
// alone when it has no name.
std::string describeUser(uid_t __uid) {
    const std::string number = "uid " + std::to_string(__uid);
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(__uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        found->pw_name == nullptr || found->pw_name[0] == '\0')
        return number;
    return std::string(found->pw_name) + " (" + number + ")";
}

// Makes __dir and each of its parents that is missing, with mode 0700 (as
// mkdir -p does); false with why in __error, naming the first that could
// not be made. One that exists, as a directory or a link to one, is left as
// it is.
bool makeDirectories(const std::string& __dir, std::string& __error) {
    for (size_t end = __dir.find('/', 1);; end = __dir.find('/', end + 1)) {
        const std::string part = __dir.substr(0, end);
        if (::mkdir(part.c_str(), static_cast<mode_t>(CertificateAuthority::directoryMode)) != 0 &&
            errno != EEXIST) {
            // Some file systems say why they would not make it before saying
            // that it is there.
            const int failure = errno;
            struct stat status {};
            if (::stat(part.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                __error = systemError("cannot make the directory " + part, failure);
                return false;
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

// "" when the directory open at __dirFd (__dir names it) is safe to keep a
// CA in; otherwise why not, naming it.
std::string getDirectoryProblem(int __dirFd, const std::string& __dir) {
    struct stat status {};
    if (::fstat(__dirFd, &status) != 0)
        return systemError("cannot read " + __dir, errno);
    const std::string owner = CertificateAuthority::getOwnerProblem(status.st_uid);
    if (!owner.empty())
        return __dir + ": " + owner + "; choose a directory of your own";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return __dir + ": writable by group or others (mode " + mode +
               "); choose a directory of your own";
    }
    return "";
}

// Closes the descriptor it holds when it goes.
struct Descriptor {
    explicit Descriptor(int __fd) : fd(__fd) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

} // namespace

std::string CertificateAuthority::getCertificatePath(const std::string& __dir) {
    return inDirectory(__dir, certificateName);
}

std::string CertificateAuthority::getKeyPath(const std::string& __dir) {
    return inDirectory(__dir, keyName);
}

std::string CertificateAuthority::getOwnerProblem(uid_t __owner) {
    const uid_t self = ::geteuid();
    if (__owner == self || __owner == 0)
        return "";
    return "owned by " + describeUser(__owner) + ", not by " + describeUser(self) +
           ", who runs shoal";
}

std::string CertificateAuthority::getCommonName(const std::string& __host, long long __time) {
    const time_t time = static_cast<time_t>(__time);
    std::tm made{};
    gmtime_r(&time, &made);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &made);
    const std::string before = "shoal CA, ";
    const std::string after = std::string(", ") + date;
    size_t room = longestCommonName - before.size() - after.size();
    return before + __host.substr(0, room) + after;
}

CertificateAuthority::Result CertificateAuthority::makeCa(const std::string& __dir,
                                                          std::string& __error) {
    const std::string keyPath = getKeyPath(__dir);
    const std::string certificatePath = getCertificatePath(__dir);
    if (!makeDirectories(__dir, __error))
        return Result::Failed;
    // The directory checked is the one written into: held open from here,
    // so that a name changed meanwhile cannot lead the files elsewhere.
    Descriptor dir(::open(__dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        __error = systemError("cannot write " + keyPath, errno);
        return Result::Failed;
    }
    __error = getDirectoryProblem(dir.fd, __dir);
    if (!__error.empty())
        return Result::Refused;
    // Both names are checked first, so that an existing certificate is named
    // before a key is made beside it; O_EXCL below still decides.
    for (const auto& [name, path] :
         {std::pair{certificateName, certificatePath}, std::pair{keyName, keyPath}}) {
        struct stat status {};
        if (::fstatat(dir.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            __error = path + " exists already; it is never overwritten";
            return Result::Exists;
        }
    }

    Pkey key(EVP_EC_gen("P-256"));
    if (!key) {
        __error = openSslError("cannot make the key");
        return Result::Failed;
    }
    Certificate certificate = makeCertificate(key.get(), __error);
    if (!certificate)
        return Result::Failed;

    Result result = withPem(
        "key",
        [&](BIO* __bio) {
            return PEM_write_bio_PrivateKey(__bio, key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
        },
        [&](const char* __data, size_t __size) {
            return writeNewFile(dir.fd, keyName, keyPath, __data, __size, keyMode, __error);
        },
        __error);
    if (result != Result::Made)
        return result;
    result = withPem(
        "certificate",
        [&](BIO* __bio) { return PEM_write_bio_X509(__bio, certificate.get()) == 1; },
        [&](const char* __data, size_t __size) {
            return writeNewFile(dir.fd, certificateName, certificatePath, __data, __size,
                                certificateMode, __error);
        },
        __error);
    // A key without its certificate is of no use, and would stop the next
    // try as existing.
    if (result != Result::Made)
        ::unlinkat(dir.fd, keyName, 0);
    return result;
}
