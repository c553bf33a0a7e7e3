// Tests of CertificateAuthority: the CA made in a directory, read back with
// OpenSSL (a P-256 key, a self-signed certificate that may sign leaves only,
// valid ten years, named after this machine), the modes of its files, that
// nothing is ever overwritten or left half made, and that no directory that
// someone else could change is written into.
#include "tls/certificateauthority.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"

namespace {

using Result = CertificateAuthority::Result;

struct Freer {
    void operator()(X509* __certificate) const { X509_free(__certificate); }
    void operator()(EVP_PKEY* __key) const { EVP_PKEY_free(__key); }
    void operator()(BASIC_CONSTRAINTS* __constraints) const {
        BASIC_CONSTRAINTS_free(__constraints);
    }
};
using Certificate = std::unique_ptr<X509, Freer>;
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Constraints = std::unique_ptr<BASIC_CONSTRAINTS, Freer>;

Certificate readCertificate(const std::string& __path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(__path.c_str(), "r"), BIO_free);
    return Certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(const std::string& __path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(__path.c_str(), "r"), BIO_free);
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The permission bits of __path, or -1 when it does not exist.
int modeOf(const std::string& __path) {
    struct stat status {};
    if (::lstat(__path.c_str(), &status) != 0)
        return -1;
    return static_cast<int>(status.st_mode & 07777);
}

bool exists(const std::string& __path) {
    return modeOf(__path) != -1;
}

// The names in the directory __path, "." and ".." left out.
std::vector<std::string> entriesOf(const std::string& __path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(__path.c_str());
    while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (dir != nullptr)
        ::closedir(dir);
    return names;
}

// The text of the first __nid entry of __name, or "".
std::string nameEntry(X509_NAME* __name, int __nid) {
    int at = X509_NAME_get_index_by_NID(__name, __nid, -1);
    if (at < 0)
        return "";
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(__name, at));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

bool isCritical(X509* __certificate, int __nid) {
    int at = X509_get_ext_by_NID(__certificate, __nid, -1);
    return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(__certificate, at)) == 1;
}

// The seconds from __from to __to.
long long secondsBetween(const ASN1_TIME* __from, const ASN1_TIME* __to) {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, __from, __to) != 1)
        return -1;
    return static_cast<long long>(days) * 86400 + seconds;
}

// A CA made in a directory that did not exist: the directory is made for
// its owner alone, the key is P-256 and readable by its owner alone, and the
// certificate is its own, self-signed, a CA for leaves only, valid for ten
// years from an hour ago, named after this machine and moment.
TEST(CertificateAuthorityTest, MakesASelfSignedP256CaForLeavesOnly) {
    test::TempDir scratch;
    const std::string dir = scratch.file("ca");
    std::string error;
    const time_t before = std::time(nullptr);
    ASSERT_EQ(CertificateAuthority::makeCa(dir, error), Result::Made) << error;
    const time_t after = std::time(nullptr);

    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(modeOf(dir + "/shoal-ca.key"), 0600);
    EXPECT_EQ(modeOf(dir + "/shoal-ca.pem"), 0644);
    EXPECT_EQ(CertificateAuthority::getKeyPath(dir), dir + "/shoal-ca.key");
    EXPECT_EQ(CertificateAuthority::getCertificatePath(dir), dir + "/shoal-ca.pem");
    EXPECT_EQ(CertificateAuthority::getKeyPath("ca/"), "ca/shoal-ca.key");

    Key key = readKey(dir + "/shoal-ca.key");
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");

    Certificate certificate = readCertificate(dir + "/shoal-ca.pem");
    ASSERT_TRUE(certificate);
    X509* x509 = certificate.get();
    EXPECT_EQ(X509_get_version(x509), X509_VERSION_3);
    EXPECT_EQ(X509_check_private_key(x509, key.get()), 1);
    EXPECT_EQ(X509_verify(x509, key.get()), 1); // signed by its own key
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)), 0);

    int critical = -1;
    Constraints constraints(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(x509, NID_basic_constraints, &critical, nullptr)));
    ASSERT_TRUE(constraints);
    EXPECT_TRUE(constraints->ca);
    ASSERT_NE(constraints->pathlen, nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);
    EXPECT_EQ(critical, 1);
    EXPECT_EQ(X509_get_key_usage(x509), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_TRUE(isCritical(x509, NID_key_usage));
    EXPECT_NE(X509_get0_subject_key_id(x509), nullptr);
    EXPECT_EQ(X509_check_ca(x509), 1);

    // Ten years and the hour it is backdated by; ten years hold two or three
    // leap days.
    const long long length = secondsBetween(X509_get0_notBefore(x509), X509_get0_notAfter(x509));
    EXPECT_GE(length, 3652LL * 86400 + 3600) << length;
    EXPECT_LE(length, 3653LL * 86400 + 3600) << length;
    EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x509), before - 3600), 0);
    EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x509), after - 3600), 0);

    // The serial is positive, and long: random, not counted.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_GE(ASN1_STRING_length(serial), 16);

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    X509_NAME* subject = X509_get_subject_name(x509);
    EXPECT_EQ(nameEntry(subject, NID_organizationName), "shoal");
    const std::string commonName = nameEntry(subject, NID_commonName);
    EXPECT_TRUE(commonName == CertificateAuthority::getCommonName(host, before) ||
                commonName == CertificateAuthority::getCommonName(host, after))
        << commonName;
    EXPECT_TRUE(test::contains(nameEntry(subject, NID_commonName), host));

    // A second CA has a key, a serial and a name of its own.
    const std::string secondDir = scratch.file("second");
    ASSERT_EQ(CertificateAuthority::makeCa(secondDir, error), Result::Made) << error;
    Certificate second = readCertificate(secondDir + "/shoal-ca.pem");
    ASSERT_TRUE(second);
    EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(second.get())), 0);
    EXPECT_NE(X509_check_private_key(second.get(), key.get()), 1);
}

// The common name: the machine and the moment, cut to the 64 characters a
// common name may have by shortening the host.
TEST(CertificateAuthorityTest, CommonNameNamesHostAndMomentWithinSixtyFourCharacters) {
    const long long moment = 1797171719; // 2026-12-13T14:21:59Z
    EXPECT_EQ(CertificateAuthority::getCommonName("vm", moment),
              "shoal CA, vm, 2026-12-13T14:21:59Z");
    const std::string longHost(64, 'h');
    const std::string name = CertificateAuthority::getCommonName(longHost, moment);
    EXPECT_EQ(name.size(), 64u);
    EXPECT_EQ(name, "shoal CA, " + longHost.substr(0, 32) + ", 2026-12-13T14:21:59Z");
}

// An existing file is never written over, be it the certificate, the key or
// both: status Exists, one line naming the file, the files as they were,
// and no file made beside them. The directory's other files stay untouched.
TEST(CertificateAuthorityTest, NeverOverwritesAndNeverMakesHalfACa) {
    test::TempDir dir;
    const std::string certificatePath = dir.file("shoal-ca.pem");
    const std::string keyPath = dir.file("shoal-ca.key");
    ASSERT_TRUE(test::writeFile(dir.file("notes.txt"), "mine\n"));
    std::string error;
    ASSERT_EQ(CertificateAuthority::makeCa(dir.path(), error), Result::Made) << error;
    const std::string certificate = test::readFile(certificatePath);
    const std::string key = test::readFile(keyPath);
    ASSERT_FALSE(certificate.empty());
    ASSERT_FALSE(key.empty());

    error.clear();
    EXPECT_EQ(CertificateAuthority::makeCa(dir.path(), error), Result::Exists);
    EXPECT_EQ(error, certificatePath + " exists already; it is never overwritten");
    EXPECT_EQ(test::readFile(certificatePath), certificate);
    EXPECT_EQ(test::readFile(keyPath), key);
    EXPECT_EQ(modeOf(keyPath), 0600);
    EXPECT_EQ(test::readFile(dir.file("notes.txt")), "mine\n");
    EXPECT_EQ(modeOf(dir.path()), 0700); // TempDir's own, unchanged

    // Either file alone stops it too, and the other is not made.
    const struct {
        std::string kept;
        std::string absent;
    } halves[] = {{keyPath, certificatePath}, {certificatePath, keyPath}};
    for (const auto& half : halves) {
        ASSERT_EQ(::unlink(half.absent.c_str()), 0) << half.absent;
        const std::string kept = test::readFile(half.kept);
        error.clear();
        EXPECT_EQ(CertificateAuthority::makeCa(dir.path(), error), Result::Exists) << half.kept;
        EXPECT_EQ(error, half.kept + " exists already; it is never overwritten");
        EXPECT_EQ(test::readFile(half.kept), kept);
        EXPECT_FALSE(exists(half.absent)) << half.absent;
        ASSERT_TRUE(test::writeFile(half.absent, "x"));
    }
}

// A directory that cannot be made or written ends in Failed, with one line
// naming the path and the reason, and nothing written.
TEST(CertificateAuthorityTest, FailsWithoutWritingWhereItCannotWrite) {
    test::TempDir scratch;
    ASSERT_TRUE(test::writeFile(scratch.file("plain"), "a file\n"));
    const struct {
        std::string dir;
        std::string error;
    } cases[] = {
        {scratch.file("plain/ca"),
         "cannot make the directory " + scratch.file("plain/ca") + ": Not a directory"},
        {scratch.file("plain"),
         "cannot write " + scratch.file("plain") + "/shoal-ca.key: Not a directory"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(CertificateAuthority::makeCa(c.dir, error), Result::Failed) << c.dir;
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(exists(c.dir + "/shoal-ca.key")) << c.dir;
    }
    EXPECT_EQ(test::readFile(scratch.file("plain")), "a file\n");
}

// The directory's missing parents are made too, each for its owner alone,
// as `--make-ca ~/.config/shoal` needs where ~/.config does not exist yet.
TEST(CertificateAuthorityTest, MakesTheMissingParentsOfItsDirectory) {
    test::TempDir scratch;
    std::string error;
    ASSERT_EQ(CertificateAuthority::makeCa(scratch.file("home/.config/shoal/"), error),
              Result::Made)
        << error;
    for (const char* made : {"home", "home/.config", "home/.config/shoal"})
        EXPECT_EQ(modeOf(scratch.file(made)), 0700) << made;
    EXPECT_EQ(modeOf(scratch.file("home/.config/shoal/shoal-ca.key")), 0600);
    EXPECT_EQ(modeOf(scratch.file("home/.config/shoal/shoal-ca.pem")), 0644);
}

// A directory that someone else could change is refused, through a link to
// it too: one that group or others may write (/tmp among them: its sticky
// bit keeps no one from putting a file of theirs in), and one that another
// user owns (root could write into it, but its owner could read the key or
// swap the certificate). One line names the directory as given, and nothing
// is written into it. A directory made inside a shared one is the user's
// own, and taken.
TEST(CertificateAuthorityTest, RefusesADirectoryThatIsNotItsUsersAlone) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to give a directory away";
    test::TempDir scratch;
    const struct {
        const char* name;
        mode_t mode;
        bool isNobodys;
    } made[] = {
        {"shared", 0777, false},
        {"group", 0770, false},
        {"tmp", 01777, false},
        {"nobodys", 0700, true},
    };
    for (const auto& m : made) {
        const std::string path = scratch.file(m.name);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), m.mode), 0) << path;
        if (m.isNobodys) {
            ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
        }
    }
    ASSERT_EQ(::symlink(scratch.file("shared").c_str(), scratch.file("link").c_str()), 0);

    const std::string writable = ": writable by group or others (mode ";
    const std::string ownAlone = "; choose a directory of your own";
    const struct {
        std::string dir;
        std::string error; // after the directory; "" when it is taken
    } cases[] = {
        {scratch.file("shared"), writable + "0777)" + ownAlone},
        {scratch.file("group"), writable + "0770)" + ownAlone},
        {scratch.file("tmp"), writable + "1777)" + ownAlone},
        {scratch.file("link"), writable + "0777)" + ownAlone},
        {scratch.file("nobodys"), ": owned by nobody (uid " + std::to_string(nobody->pw_uid) +
                                      "), not by root (uid 0), who runs shoal" + ownAlone},
        {scratch.file("tmp/ca"), ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const Result result = CertificateAuthority::makeCa(c.dir, error);
        if (c.error.empty()) {
            EXPECT_EQ(result, Result::Made) << c.dir << ": " << error;
            EXPECT_EQ(modeOf(c.dir), 0700) << c.dir;
            continue;
        }
        EXPECT_EQ(result, Result::Refused) << c.dir;
        EXPECT_EQ(error, c.dir + c.error);
        EXPECT_EQ(entriesOf(c.dir), std::vector<std::string>{}) << c.dir;
    }
    EXPECT_EQ(entriesOf(scratch.file("tmp")), std::vector<std::string>{"ca"});
}

// A certificate that cannot be written after its key was (here: past a
// limit of file size, in a forked child, that the key is within) takes the
// key away with it, so that nothing is left half made.
TEST(CertificateAuthorityTest, RemovesTheKeyWhenTheCertificateCannotBeWritten) {
    test::TempDir dir;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The key's PEM is about 240 bytes, the certificate's about 670.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{400, 400};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(3);
        std::string error;
        Result result = CertificateAuthority::makeCa(dir.path(), error);
        ::_exit(result == Result::Failed &&
                        error == "cannot write " + dir.file("shoal-ca.pem") + ": File too large"
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(dir.file("shoal-ca.key")));
    EXPECT_FALSE(exists(dir.file("shoal-ca.pem")));
}

} // namespace
