// LeafAuthority: the checks of a user's CA at load, and the leaves it signs,
// verified with OpenSSL's own chain and host checks against a CA the test
// makes.
#include "tls/leafauthority.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "process.h"
#include "testca.h"

namespace {

// What the test does to the files after writing them.
enum class Damage { none, noCertificate, noKey, garbageCertificate, garbageKey, encryptedKey };

struct BadCaCase {
    const char* name;
    test::TestCaOptions options;
    mode_t keyMode;
    Damage damage;
    // The error after "CACertificate <file>" or "CAKey <file>" (C and K
    // stand for the files); the whole line unless isPrefix.
    std::string expected;
    bool isPrefix;
};

test::TestCaOptions notCa() {
    test::TestCaOptions options;
    options.isCa = false;
    return options;
}

test::TestCaOptions withoutKeyCertSign() {
    test::TestCaOptions options;
    options.canSignCertificates = false;
    return options;
}

test::TestCaOptions withWrongKey() {
    test::TestCaOptions options;
    options.hasWrongKey = true;
    return options;
}

// Valid from __notBefore to __notAfter (seconds since the epoch).
test::TestCaOptions validFor(time_t __notBefore, time_t __notAfter) {
    test::TestCaOptions options;
    options.notBefore = __notBefore;
    options.notAfter = __notAfter;
    return options;
}

time_t toTime(const ASN1_TIME* __time) {
    struct tm parts = {};
    if (ASN1_TIME_to_tm(__time, &parts) != 1)
        return 0;
    return timegm(&parts);
}

// The names of the leaf's subjectAltName as "DNS:name" or "IP:address".
std::vector<std::string> getAltNames(X509* __leaf) {
    std::vector<std::string> found;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(__leaf, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            found.push_back("DNS:" + std::string(reinterpret_cast<const char*>(dns->data),
                                                 static_cast<size_t>(dns->length)));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(ip->length == 4 ? AF_INET : AF_INET6, ip->data, text, sizeof(text));
            found.push_back(std::string("IP:") + text);
        } else {
            found.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::string getCommonName(X509* __certificate) {
    char text[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(__certificate), NID_commonName, text,
                              sizeof(text));
    return text;
}

// "" when __leaf verifies against __ca for a TLS server named __host (a name
// or an IP address), with the purpose and host checks OpenSSL applies for a
// client; the verifier's error otherwise.
std::string verifyLeaf(X509* __ca, X509* __leaf, const std::string& __host) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    std::string error;
    if (!store || !context || X509_STORE_add_cert(store, __ca) != 1 ||
        X509_STORE_CTX_init(context, store, __leaf, nullptr) != 1 ||
        X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER) != 1) {
        error = "no verifier could be set up";
    } else {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        unsigned char address[16];
        bool isAddress = inet_pton(AF_INET, __host.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, __host.c_str(), address) == 1;
        if (isAddress)
            X509_VERIFY_PARAM_set1_ip_asc(param, __host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(param, __host.c_str(), __host.size());
        if (X509_verify_cert(context) != 1)
            error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return error;
}

class LeafAuthorityTest : public ::testing::Test {
protected:
    // Writes __ca into the temporary directory and loads it.
    LeafAuthority::Loaded load(const test::TestCa& __ca, mode_t __keyMode = 0600) {
        EXPECT_TRUE(__ca.isMade());
        EXPECT_TRUE(__ca.write(certificateFile, keyFile, __keyMode));
        return LeafAuthority::loadFiles(certificateFile, keyFile);
    }

    test::TempDir dir;
    const std::string certificateFile = dir.file("ca.pem");
    const std::string keyFile = dir.file("ca.key");
};

TEST_F(LeafAuthorityTest, RefusesEachKindOfBadCaWithOneLineNamingTheFile) {
    const time_t now = std::time(nullptr);
    const std::vector<BadCaCase> cases = {
        {"good", {}, 0600, Damage::none, "", false},
        {"key readable by others",
         {},
         0644,
         Damage::none,
         "CAKey K: readable by group or others (mode 0644); chmod 600 it",
         false},
        {"key readable by the group",
         {},
         0640,
         Damage::none,
         "CAKey K: readable by group or others (mode 0640); chmod 600 it",
         false},
        {"key writable by the group",
         {},
         0620,
         Damage::none,
         "CAKey K: readable by group or others (mode 0620); chmod 600 it",
         false},
        {"no certificate file",
         {},
         0600,
         Damage::noCertificate,
         "CACertificate C: cannot be read: No such file or directory",
         false},
        {"no key file",
         {},
         0600,
         Damage::noKey,
         "CAKey K: cannot be read: No such file or directory",
         false},
        {"certificate not PEM",
         {},
         0600,
         Damage::garbageCertificate,
         "CACertificate C: not a PEM certificate: error:",
         true},
        {"key not PEM",
         {},
         0600,
         Damage::garbageKey,
         "CAKey K: not an unencrypted PEM private key: error:",
         true},
        {"key encrypted",
         {},
         0600,
         Damage::encryptedKey,
         "CAKey K: not an unencrypted PEM private key: error:",
         true},
        {"not a CA", notCa(), 0600, Damage::none,
         "CACertificate C: not a CA certificate (no basicConstraints CA:TRUE)", false},
        {"no keyCertSign", withoutKeyCertSign(), 0600, Damage::none,
         "CACertificate C: not a CA certificate (keyUsage without keyCertSign)", false},
        {"another key", withWrongKey(), 0600, Damage::none,
         "CACertificate C: does not match the key in CAKey K", false},
        // 2019-01-01 to 2020-01-01.
        {"expired", validFor(1546300800, 1577836800), 0600, Damage::none,
         "CACertificate C: expired on 2020-01-01 00:00:00 UTC", false},
        // From 2100-01-01.
        {"not yet valid", validFor(4102444800, 4102444800 + 86400), 0600, Damage::none,
         "CACertificate C: not valid before 2100-01-01 00:00:00 UTC", false},
        {"ends in a minute", validFor(now - 3600, now + 60), 0600, Damage::none, "", false},
    };
    for (const BadCaCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir caDir;
        const std::string certificate = caDir.file("ca.pem");
        const std::string key = caDir.file("ca.key");
        test::TestCa ca(c.options);
        ASSERT_TRUE(ca.isMade());
        ASSERT_TRUE(ca.write(certificate, key, c.keyMode,
                             c.damage == Damage::encryptedKey ? "secret" : ""));
        if (c.damage == Damage::noCertificate) {
            ASSERT_EQ(0, ::unlink(certificate.c_str()));
        }
        if (c.damage == Damage::noKey) {
            ASSERT_EQ(0, ::unlink(key.c_str()));
        }
        if (c.damage == Damage::garbageCertificate) {
            ASSERT_TRUE(test::writeFile(certificate, "not a certificate\n"));
        }
        if (c.damage == Damage::garbageKey) {
            ASSERT_TRUE(test::writeFile(key, "not a key\n"));
        }

        LeafAuthority::Loaded loaded = LeafAuthority::loadFiles(certificate, key);
        std::string expected = c.expected;
        for (size_t at; (at = expected.find(" C:")) != std::string::npos;)
            expected.replace(at + 1, 1, certificate);
        for (size_t at; (at = expected.find(" K")) != std::string::npos;)
            expected.replace(at + 1, 1, key);
        if (c.isPrefix)
            EXPECT_EQ(expected, loaded.error.substr(0, expected.size())) << loaded.error;
        else
            EXPECT_EQ(expected, loaded.error);
        EXPECT_EQ(expected.empty(), loaded.authority != nullptr);
        EXPECT_EQ(std::string::npos, loaded.error.find('\n'));
    }
}

// The key's owner must be the user shoal runs as, or root: a key that
// another user owns is refused whatever its mode (its owner could read it,
// or put a key of theirs in its place), naming both users. As root here,
// nobody's key is refused and root's taken; in a child that runs as nobody,
// nobody's key is taken and root's is not refused for its owner (only
// nobody cannot read it), while a third user's is refused in both, its owner
// named before its mode.
TEST_F(LeafAuthorityTest, RefusesAKeyThatAnotherUserOwns) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    const uid_t nameless = 4242;
    ASSERT_EQ(nullptr, ::getpwuid(nameless)) << "uid 4242 is expected to have no name";
    ASSERT_EQ(0u, ::geteuid()) << "the tests run as root, to give a key away";
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755)); // for the child

    test::TestCa ca;
    ASSERT_TRUE(ca.isMade());
    const std::string nobodys = dir.file("nobody.key");
    const std::string others = dir.file("other.key");
    ASSERT_TRUE(ca.write(certificateFile, keyFile));
    ASSERT_TRUE(ca.write(certificateFile, nobodys));
    // Readable by others, so that nobody gets as far as its owner.
    ASSERT_TRUE(ca.write(certificateFile, others, 0644));
    ASSERT_EQ(0, ::chown(nobodys.c_str(), nobodyUid, nobodyGid));
    ASSERT_EQ(0, ::chown(others.c_str(), nameless, nameless));

    const std::string asNobody = "nobody (uid " + std::to_string(nobodyUid) + ")";
    const std::string notRoot = ", not by root (uid 0), who runs shoal; chown it";
    const std::string notNobody = ", not by " + asNobody + ", who runs shoal; chown it";
    const struct {
        std::string key;
        std::string asRoot;   // the error; "" when it is taken
        std::string asNobody; // the same, for shoal running as nobody
    } cases[] = {
        {keyFile, "", "CAKey " + keyFile + ": cannot be read: Permission denied"},
        {nobodys, "CAKey " + nobodys + ": owned by " + asNobody + notRoot, ""},
        {others, "CAKey " + others + ": owned by uid 4242" + notRoot,
         "CAKey " + others + ": owned by uid 4242" + notNobody},
    };

    for (const auto& c : cases)
        EXPECT_EQ(c.asRoot, LeafAuthority::loadFiles(certificateFile, c.key).error) << c.key;

    // The child says what it found, one line per case.
    int results[2];
    ASSERT_EQ(0, ::pipe(results));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(results[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0)
            ::_exit(2);
        std::string found;
        for (const auto& c : cases)
            found += LeafAuthority::loadFiles(certificateFile, c.key).error + "\n";
        const bool sent =
            ::write(results[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
        ::_exit(sent ? 0 : 3);
    }
    ::close(results[1]);
    std::string found;
    char buffer[4096];
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof(buffer))) > 0;)
        found.append(buffer, static_cast<size_t>(got));
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string expected;
    for (const auto& c : cases)
        expected += c.asNobody + "\n";
    EXPECT_EQ(expected, found);
}

TEST_F(LeafAuthorityTest, LeafVerifiesForItsHostAndNoOther) {
    test::TestCa ca;
    LeafAuthority::Loaded loaded = load(ca);
    ASSERT_TRUE(loaded.authority) << loaded.error;
    EXPECT_EQ(0, X509_cmp(ca.getCertificate(), loaded.authority->getCertificate().get()));

    struct HostCase {
        std::string host;
        std::vector<std::string> altNames;
        std::string other; // a host the leaf must not pass for
    };
    const std::string longName = std::string(70, 'a') + ".example.org";
    const std::vector<HostCase> cases = {
        {"www.example.org", {"DNS:www.example.org"}, "example.org"},
        {"127.0.0.1", {"IP:127.0.0.1"}, "127.0.0.2"},
        {"::1", {"IP:::1"}, "::2"},
        {"2001:db8::10", {"IP:2001:db8::10"}, "2001:db8::11"},
        {longName, {"DNS:" + longName}, "www.example.org"},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.host);
        LeafAuthority::Leaf leaf = loaded.authority->getLeaf(c.host);
        ASSERT_TRUE(leaf.certificate) << leaf.error;
        X509* certificate = leaf.certificate.get();
        EXPECT_EQ("", verifyLeaf(ca.getCertificate(), certificate, c.host));
        EXPECT_NE("", verifyLeaf(ca.getCertificate(), certificate, c.other));
        EXPECT_EQ(c.altNames, getAltNames(certificate));
        EXPECT_EQ(c.host.substr(0, 64), getCommonName(certificate));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_issuer_name(certificate),
                                   X509_get_subject_name(ca.getCertificate())));

        // The key goes with the leaf, and is P-256.
        ASSERT_TRUE(leaf.key);
        EXPECT_EQ(1, X509_check_private_key(certificate, leaf.key.get()));
        char group[32] = "";
        EXPECT_EQ(1, EVP_PKEY_get_group_name(leaf.key.get(), group, sizeof(group), nullptr));
        EXPECT_STREQ("prime256v1", group);

        // serverAuth alone; digitalSignature alone and critical; not a CA.
        EXPECT_EQ(static_cast<uint32_t>(XKU_SSL_SERVER), X509_get_extended_key_usage(certificate));
        EXPECT_EQ(static_cast<uint32_t>(KU_DIGITAL_SIGNATURE), X509_get_key_usage(certificate));
        X509_EXTENSION* keyUsage =
            X509_get_ext(certificate, X509_get_ext_by_NID(certificate, NID_key_usage, -1));
        EXPECT_EQ(1, X509_EXTENSION_get_critical(keyUsage));
        uint32_t flags = X509_get_extension_flags(certificate);
        EXPECT_NE(0u, flags & EXFLAG_BCONS);
        EXPECT_EQ(0u, flags & EXFLAG_CA);
        EXPECT_EQ(X509_VERSION_3, X509_get_version(certificate));

        // The CA's key identifier; SHA-256 by the CA's key; a positive serial
        // of 16 bytes.
        const ASN1_OCTET_STRING* authorityKey = X509_get0_authority_key_id(certificate);
        ASSERT_NE(nullptr, authorityKey);
        EXPECT_EQ(
            0, ASN1_OCTET_STRING_cmp(authorityKey, X509_get0_subject_key_id(ca.getCertificate())));
        EXPECT_EQ(NID_ecdsa_with_SHA256, X509_get_signature_nid(certificate));
        EXPECT_EQ(1, X509_verify(certificate, ca.getKey()));
        const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
        EXPECT_EQ(V_ASN1_INTEGER, ASN1_STRING_type(serial));
        EXPECT_EQ(16, ASN1_STRING_length(serial));
    }

    // A leaf names one host: nothing a client could read as a wildcard or
    // as a further name.
    for (const char* host : {"", "*.example.org", "a b.example.org", "example.org,IP:1.2.3.4",
                             "[::1]", "example.org\n"}) {
        LeafAuthority::Leaf none = loaded.authority->getLeaf(host);
        EXPECT_FALSE(none.certificate) << host;
        EXPECT_NE("", none.error) << host;
    }
}

TEST_F(LeafAuthorityTest, LeafLivesFromAnHourAgoFor180DaysOrToTheCaEnd) {
    test::TestCa ca;
    LeafAuthority::Loaded loaded = load(ca);
    ASSERT_TRUE(loaded.authority) << loaded.error;
    const time_t before = std::time(nullptr);
    LeafAuthority::Leaf leaf = loaded.authority->getLeaf("example.org");
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(leaf.certificate) << leaf.error;
    const time_t notBefore = toTime(X509_get0_notBefore(leaf.certificate.get()));
    const time_t notAfter = toTime(X509_get0_notAfter(leaf.certificate.get()));
    EXPECT_LE(before - 3600, notBefore);
    EXPECT_GE(after - 3600, notBefore);
    // 180 days in all, the hour before it was made included.
    EXPECT_EQ(180L * 24 * 3600, notAfter - notBefore);

    // A CA that ends in 30 days: the leaf ends with it.
    test::TestCaOptions shortLived;
    shortLived.notAfter = before + 30L * 24 * 3600;
    test::TestCa shortCa(shortLived);
    LeafAuthority::Loaded shortLoaded = load(shortCa);
    ASSERT_TRUE(shortLoaded.authority) << shortLoaded.error;
    LeafAuthority::Leaf clamped = shortLoaded.authority->getLeaf("example.org");
    ASSERT_TRUE(clamped.certificate) << clamped.error;
    EXPECT_EQ(shortLived.notAfter, toTime(X509_get0_notAfter(clamped.certificate.get())));
    EXPECT_EQ("", verifyLeaf(shortCa.getCertificate(), clamped.certificate.get(), "example.org"));
}

TEST_F(LeafAuthorityTest, SignsEachHostOnceWhateverItsCaseAndSerialsDiffer) {
    test::TestCa ca;
    LeafAuthority::Loaded loaded = load(ca);
    ASSERT_TRUE(loaded.authority) << loaded.error;
    LeafAuthority& authority = *loaded.authority;

    LeafAuthority::Leaf first = authority.getLeaf("www.example.org");
    LeafAuthority::Leaf again = authority.getLeaf("www.example.org");
    LeafAuthority::Leaf upper = authority.getLeaf("WWW.Example.ORG");
    ASSERT_TRUE(first.certificate) << first.error;
    EXPECT_EQ(first.certificate, again.certificate);
    EXPECT_EQ(first.certificate, upper.certificate);
    EXPECT_EQ(std::vector<std::string>{"DNS:www.example.org"},
              getAltNames(upper.certificate.get()));
    EXPECT_EQ(1u, authority.getCachedCount());

    // Another host: another leaf with another serial, the same key.
    LeafAuthority::Leaf other = authority.getLeaf("example.org");
    ASSERT_TRUE(other.certificate) << other.error;
    EXPECT_NE(first.certificate, other.certificate);
    EXPECT_EQ(first.key, other.key);
    EXPECT_NE(0, ASN1_INTEGER_cmp(X509_get0_serialNumber(first.certificate.get()),
                                  X509_get0_serialNumber(other.certificate.get())));
}

TEST_F(LeafAuthorityTest, KeepsTheLeavesOfTheMostRecentHosts) {
    test::TestCa ca;
    LeafAuthority::Loaded loaded = load(ca);
    ASSERT_TRUE(loaded.authority) << loaded.error;
    LeafAuthority& authority = *loaded.authority;
    const size_t count = LeafAuthority::maxLeaves + 1;
    auto hostName = [](size_t __i) { return "host" + std::to_string(__i) + ".example.org"; };

    // host0 .. host1023, then host0 once more, which makes host1 the least
    // recent, then host1024, which pushes host1 out.
    std::vector<std::shared_ptr<X509>> leaves;
    for (size_t i = 0; i + 1 < count; ++i) {
        leaves.push_back(authority.getLeaf(hostName(i)).certificate);
        ASSERT_TRUE(leaves.back()) << i;
    }
    EXPECT_EQ(leaves[0], authority.getLeaf(hostName(0)).certificate);
    leaves.push_back(authority.getLeaf(hostName(count - 1)).certificate);
    EXPECT_EQ(LeafAuthority::maxLeaves, authority.getCachedCount());

    for (size_t i = 0; i < count; ++i)
        if (i != 1) {
            EXPECT_EQ(leaves[i], authority.getLeaf(hostName(i)).certificate) << i;
        }
    std::shared_ptr<X509> remade = authority.getLeaf(hostName(1)).certificate;
    ASSERT_TRUE(remade);
    EXPECT_NE(leaves[1], remade);
    EXPECT_EQ(LeafAuthority::maxLeaves, authority.getCachedCount());
}

TEST_F(LeafAuthorityTest, ThreadsAskingAtOnceGetOneLeafPerHost) {
    test::TestCa ca;
    LeafAuthority::Loaded loaded = load(ca);
    ASSERT_TRUE(loaded.authority) << loaded.error;
    LeafAuthority& authority = *loaded.authority;

    // The threads start together and ask for the same 16 shared hosts in the
    // same order, between hosts of their own: 16 + 8 * 126 hosts, which just
    // fill the cache, so that no leaf is pushed out and each host is signed
    // once.
    const int threadCount = 8;
    const int sharedCount = 16;
    const int ownCount = 126;
    std::vector<std::map<std::string, std::shared_ptr<X509>>> seen(threadCount);
    std::atomic<int> ready(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threadCount)
                std::this_thread::yield();
            for (int i = 0; i < ownCount; ++i) {
                std::string shared = "shared" + std::to_string(i % sharedCount);
                // The first leaf each thread got for each host.
                seen[static_cast<size_t>(t)].emplace(shared, authority.getLeaf(shared).certificate);
                authority.getLeaf("own" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int host = 0; host < sharedCount; ++host) {
        std::string name = "shared" + std::to_string(host);
        std::set<X509*> leaves;
        for (int t = 0; t < threadCount; ++t)
            leaves.insert(seen[static_cast<size_t>(t)][name].get());
        EXPECT_EQ(1u, leaves.size()) << name;
        EXPECT_EQ(0u, leaves.count(nullptr)) << name;
    }
    EXPECT_EQ(LeafAuthority::maxLeaves, authority.getCachedCount());

    // Then new hosts at once from every thread, each pushing an old one out
    // while others are being signed and handed out.
    threads.clear();
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 32; ++i) {
                EXPECT_TRUE(authority.getLeaf("new" + std::to_string(t) + "-" + std::to_string(i))
                                .certificate);
                EXPECT_TRUE(
                    authority.getLeaf("shared" + std::to_string(i % sharedCount)).certificate);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(LeafAuthority::maxLeaves, authority.getCachedCount());
}

} // namespace
