// Tests of Options: the command line (good and bad arguments, the exact
// messages and exit statuses), the lines and keys of the configuration file
// (each fault named with its line; what is accepted reads the same in
// Config), -t, the client
// list of Allow as it is read and as the listener matches it, and the memory
// bounds that start-up hands to accelerated transfers.
#include "service/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "accel/memorybudget.h"
#include "base/mutex.h"
#include "cache/cachestore.h"
#include "e2e.h"
#include "http/httprequest.h"
#include "http/httpresponse.h"
#include "log/config.h"
#include "process.h"
#include "proxy/httpserver.h"
#include "testca.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Shorthand for one MiB in bytes, so 64 * mib is 67108864. It is 32-bit, which still holds the
// largest MaxBufferMiB: 4095 * 1048576 = 4293918720, just under 2^32; the 64-bit sums below widen
// it with 4095u or ull.
const uint32_t mib = 1024 * 1024;
// The name passed after -c in the file cases. The reader given to readStartUp never opens it, so
// it only shows up in the expected messages, in the names the reader is asked for, and in
// settings.configFile.
const char configFile[] = "/etc/shoal/shoal.conf";

// The arguments of one case, joined for failure messages.
std::string joined(const std::vector<std::string>& __args) {
    // Each argument is put in brackets so empty and blank words stay visible: {"-p", "8000"} gives
    // "[-p][8000]", and {"--port="} gives "[--port=]".
    std::string text;
    for (const std::string& arg : __args)
        text += "[" + arg + "]";
    return text;
}

// Reads start-up from __args with __content as the text of any file that
// -c names; __files gets the names asked for.
StartUp readStartUp(const std::vector<std::string>& __args, const std::string& __content,
                    std::vector<std::string>* __files = nullptr) {
    // The reader captures __files and __content by reference and accepts every name it is asked
    // for with the same text. So a case controls the file's content without touching disk, and
    // __files shows whether -c made start-up ask for a file, and for which one.
    return Options::readStartUp(__args, [&](const std::string& __file, std::string& __text) {
        if (__files)
            __files->push_back(__file);
        // The content is handed over whatever the name, so a file named twice would read the same
        // text both times.
        __text = __content;
        return true;
    });
}

in_addr_t address(const char* __text) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, __text, &parsed), 1) << __text;
    // inet_pton writes network byte order, and ntohl turns that into the host order the settings
    // are compared against.
    return ntohl(parsed.s_addr);
}

// Good command lines: what they set, every other setting at its default.
TEST(OptionsTest, CommandLineSetsPortAndAddress) {
    // Each row is one command line, with the port and dotted listen address it must produce. Every
    // other field is checked against its default in the loop.
    const struct {
        std::vector<std::string> args;
        int port;
        const char* address;
    } cases[] = {
        {{}, 1998, "0.0.0.0"},
        {{"-p", "0"}, 0, "0.0.0.0"},
        {{"-p", "8000"}, 8000, "0.0.0.0"},
        {{"--port", "65535"}, 65535, "0.0.0.0"},
        {{"-p8000"}, 8000, "0.0.0.0"},
        {{"--port=8000"}, 8000, "0.0.0.0"},
        {{"-p", "08080"}, 8080, "0.0.0.0"},
        {{"-p", "1", "-p", "2"}, 2, "0.0.0.0"}, // the last counts
        {{"-l", "127.0.0.1"}, 1998, "127.0.0.1"},
        {{"--listen", "255.255.255.255"}, 1998, "255.255.255.255"},
        {{"--listen=10.1.2.3", "-p", "0"}, 0, "10.1.2.3"},
        {{"-l192.168.0.1"}, 1998, "192.168.0.1"},
        {{"--"}, 1998, "0.0.0.0"},
    };
    // Good command lines never need the file reader. The loop shows that -p and -l leave the
    // client list, the client limit and both memory bounds exactly at their defaults.
    for (const auto& c : cases) {
        std::vector<std::string> files;
        StartUp startUp = readStartUp(c.args, {}, &files);
        // ASSERT stops the case here, since the settings of a refused line would mean nothing;
        // startUp.text is printed so the refusal can be seen.
        ASSERT_TRUE(startUp.run) << joined(c.args) << "\n" << startUp.text;
        EXPECT_EQ(startUp.text, "") << joined(c.args);
        const Settings& settings = startUp.settings;
        EXPECT_EQ(settings.port, c.port) << joined(c.args);
        EXPECT_EQ(Options::formatAddress(settings.listenAddress), c.address) << joined(c.args);
        EXPECT_TRUE(files.empty()) << joined(c.args) << ": no -c, no file read";
        // Only the size is compared, so this holds as long as the default list is taken whole, in
        // whatever order.
        EXPECT_EQ(settings.allowedClients.size(), std::size(HttpServer::defaultClientNetworks));
        EXPECT_EQ(settings.maxClients, HttpServer::maxClients);
        // The default bounds are 67108864 and 268435456 bytes. The MaxBufferMiB and MaxMemoryMiB
        // cases below change them.
        EXPECT_EQ(settings.maxBufferedBytes, 64 * mib);
        EXPECT_EQ(settings.maxTotalBufferedBytes, 256 * mib);
    }
}

// -h and -V print on standard output and exit with 0, whatever follows;
// anything else that is not a good option names the problem in one line,
// then gives the usage, and exits with 2.
TEST(OptionsTest, CommandLineHelpVersionAndProblems) {
    // Both are built once. Each expected text in the loop is put together from them, so the exact
    // wording of the usage is not part of this test.
    const std::string usage = Options::getUsage();
    // A trailing newline is added because the printed version ends its line, while getVersion
    // returns the line alone.
    const std::string version = Options::getVersion() + "\n";
    // Status 0 rows print help or, with the marker "version", the version; every other row gives a
    // status and the problem's first line.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text; // the problem's line; the usage follows it
    } cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"--help", "-p", "8000"}, 0, ""},
        {{"-p", "8000", "--help", "stray"}, 0, ""},
        {{"-V"}, 0, "version"},
        {{"--version"}, 0, "version"},
        {{"-p", "65536"}, 2, "shoal: option -p: \"65536\" is not a port (0 to 65535)"},
        {{"--port", "-1"}, 2, "shoal: option --port: \"-1\" is not a port (0 to 65535)"},
        {{"-p", "+80"}, 2, "shoal: option -p: \"+80\" is not a port (0 to 65535)"},
        {{"-p", "80a"}, 2, "shoal: option -p: \"80a\" is not a port (0 to 65535)"},
        {{"-p", " 80"}, 2, "shoal: option -p: \" 80\" is not a port (0 to 65535)"},
        {{"--port="}, 2, "shoal: option --port: \"\" is not a port (0 to 65535)"},
        {{"-p", "99999999999999999999999"},
         2,
         "shoal: option -p: \"99999999999999999999999\" is not a port (0 to 65535)"},
        {{"-l", "1.2.3"}, 2, "shoal: option -l: \"1.2.3\" is not an IPv4 address"},
        {{"-l", "300.1.1.1"}, 2, "shoal: option -l: \"300.1.1.1\" is not an IPv4 address"},
        {{"-l", "01.2.3.4"}, 2, "shoal: option -l: \"01.2.3.4\" is not an IPv4 address"},
        {{"--listen", "localhost"},
         2,
         "shoal: option --listen: \"localhost\" is not an IPv4 address"},
        {{"-l", "::1"}, 2, "shoal: option -l: \"::1\" is not an IPv4 address"},
        {{"-p"}, 2, "shoal: option -p needs a value"},
        {{"-p", "0", "--listen"}, 2, "shoal: option --listen needs a value"},
        {{"-c"}, 2, "shoal: option -c needs a value"},
        {{"--help=yes"}, 2, "shoal: option --help takes no value"},
        {{"-x"}, 2, "shoal: unknown option \"-x\""},
        {{"-hV"}, 2, "shoal: unknown option \"-hV\""},
        {{"--bogus=3"}, 2, "shoal: unknown option \"--bogus\""},
        {{"--Port", "8000"}, 2, "shoal: unknown option \"--Port\""},
        {{"---port", "8000"}, 2, "shoal: unknown option \"---port\""},
        {{"8000"}, 2, "shoal: unexpected argument \"8000\""},
        {{"-p", "8000", "extra"}, 2, "shoal: unexpected argument \"extra\""},
        {{"-"}, 2, "shoal: unexpected argument \"-\""},
        {{"--", "-p"}, 2, "shoal: unexpected argument \"-p\""},
        {{"-x", "--help"}, 2, "shoal: unknown option \"-x\""}, // the first word decides
        {{"-t", "-h"}, 0, ""},
        {{"-t"}, 2, "shoal: option -t needs -c FILE"},
        {{"--check-config", "-p", "0"}, 2, "shoal: option --check-config needs -c FILE"},
        {{"--check-config=yes", "-c", "f"}, 2, "shoal: option --check-config takes no value"},
        {{"-t", "-p", "x", "-c", "f"}, 2, "shoal: option -p: \"x\" is not a port (0 to 65535)"},
    };
    // Every row ends the reading without running. None asks the reader for a file, even the rows
    // that name -c after a problem, so the first problem stops the reading before any file is
    // read.
    for (const auto& c : cases) {
        std::vector<std::string> files;
        StartUp startUp = readStartUp(c.args, {}, &files);
        EXPECT_FALSE(startUp.run) << joined(c.args);
        EXPECT_EQ(startUp.exitStatus, c.status) << joined(c.args);
        // Chooses what the row expects. A non-zero status gives the problem line, a newline, then
        // the usage. The marker "version" gives the version line. Any other status 0 row is help
        // and gives the usage alone. For example, {"-p", "65536"} expects "shoal: option -p:
        // \"65536\" is not a port (0 to 65535)\n" followed by the usage.
        std::string expected = c.status != 0         ? c.text + "\n" + usage
                               : c.text == "version" ? version
                                                     : usage;
        EXPECT_EQ(startUp.text, expected) << joined(c.args);
        EXPECT_TRUE(files.empty()) << joined(c.args);
    }
    // The version is a number of three parts, then the OpenSSL library's
    // own name of the version it runs with.
    const std::string openSsl = std::string(" (") + OpenSSL_version(OPENSSL_VERSION) + ")";
    const std::string ours = Options::getVersion();
    // This must be an ASSERT. If ours were shorter, ours.size() - openSsl.size() would wrap around
    // as size_t, and substr would throw instead of failing the check.
    ASSERT_GT(ours.size(), openSsl.size()) << ours;
    EXPECT_EQ(ours.substr(ours.size() - openSsl.size()), openSsl) << ours;
    EXPECT_TRUE(test::hasShape(ours.substr(0, ours.size() - openSsl.size()), "shoal #.#.#"))
        << Options::getVersion();
    // OpenSSL 3, as the build requires.
    EXPECT_EQ(openSsl.compare(0, 12, " (OpenSSL 3."), 0) << openSsl;
}

// --make-ca DIR (long name only) ends the reading like -h: it names the
// directory, reads no file and makes nothing; the CA is made by makeCa().
TEST(OptionsTest, MakeCaNamesItsDirectoryAndNothingElse) {
    const std::string usage = Options::getUsage();
    // dir is the directory --make-ca must report; an empty dir means the row is refused and
    // problem is the line printed before the usage.
    const struct {
        std::vector<std::string> args;
        std::string dir;     // "" for a problem
        std::string problem; // its line; the usage follows it
    } cases[] = {
        {{"--make-ca", "/etc/shoal"}, "/etc/shoal", ""},
        {{"--make-ca=ca"}, "ca", ""},
        {{"-p", "8000", "-c", "f", "--make-ca", "ca", "stray"}, "ca", ""},
        {{"--make-ca"}, "", "shoal: option --make-ca needs a value"},
        {{"--make-ca="}, "", "shoal: option --make-ca needs a directory"},
        {{"--make-ca", ""}, "", "shoal: option --make-ca needs a directory"},
        {{"-p", "x", "--make-ca", "ca"}, "", "shoal: option -p: \"x\" is not a port (0 to 65535)"},
        {{"--make-c", "ca"}, "", "shoal: unknown option \"--make-c\""},
    };
    // --make-ca ends the reading without running and without asking for a file, even after -c f.
    // An earlier bad -p still wins, because the words are read in order.
    for (const auto& c : cases) {
        std::vector<std::string> files;
        StartUp startUp = readStartUp(c.args, {}, &files);
        EXPECT_FALSE(startUp.run) << joined(c.args);
        EXPECT_EQ(startUp.caDirectory, c.dir) << joined(c.args);
        // Refused rows leave the status at badUsageStatus; a named directory leaves 0 and no text,
        // because nothing is made yet.
        EXPECT_EQ(startUp.exitStatus, c.dir.empty() ? Options::badUsageStatus : 0)
            << joined(c.args);
        EXPECT_EQ(startUp.text, c.dir.empty() ? c.problem + "\n" + usage : "") << joined(c.args);
        EXPECT_TRUE(files.empty()) << joined(c.args);
    }
}

// makeCa() makes the CA and says, for the directory's full path, how each
// kind of client trusts it and which keys give it to shoal; a second time
// it names the existing file (status 2), a directory it cannot make (status
// 1) and one that others may write (status 2).
TEST(OptionsTest, MakeCaSaysHowToTrustTheCertificate) {
    test::TempDir dir;
    // makeCa prints full paths, and the temporary directory may sit behind a symbolic link, so the
    // expected paths are built from the resolved name. realpath with a null buffer allocates the
    // result, which is why it is freed once it has been copied.
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string full = real;
    ::free(real);
    const std::string certificate = full + "/ca/shoal-ca.pem";
    const std::string key = full + "/ca/shoal-ca.key";

    // The directory "ca" does not exist yet, so this call has to make it and then write both files
    // inside it.
    StartUp made = Options::makeCa(dir.file("ca"));
    EXPECT_FALSE(made.run);
    EXPECT_EQ(made.exitStatus, 0) << made.text;
    // The instructions are compared whole with getCaInstructions for the resolved path; the loop
    // then pins the pieces a user copies from them.
    EXPECT_EQ(made.text, Options::getCaInstructions(full + "/ca"));
    for (const std::string& part : std::vector<std::string>{
             "/usr/local/share/ca-certificates/shoal-ca.crt\n",
             "\n    update-ca-certificates\n",
             "\n    mkdir -p $HOME/.pki/nssdb\n    [ -e $HOME/.pki/nssdb/cert9.db ] || certutil -d "
             "sql:$HOME/.pki/nssdb -N --empty-password\n    certutil -d sql:$HOME/.pki/nssdb -A "
             "-t C,, -n shoal -i " +
                 certificate + "\n",
             "curl --cacert " + certificate + " ",
             "SSL_CERT_FILE=",
             "REQUESTS_CA_BUNDLE=",
             "NODE_EXTRA_CA_CERTS=" + certificate + "\n",
             "\n  CACertificate = " + certificate + "\n",
             "\n  CAKey = " + key + "\n",
             "\n  InterceptHosts = ",
         })
        EXPECT_TRUE(test::contains(made.text, part)) << part << "\n" << made.text;
    // The certificate is written in PEM form. The 27 characters compared are exactly the BEGIN
    // CERTIFICATE header line, without its line end.
    EXPECT_EQ(test::readFile(certificate).compare(0, 27, "-----BEGIN CERTIFICATE-----"), 0);

    // A second call on the same directory must refuse, and must not replace the CA that clients
    // may already trust. The message names the path as it was given, not the resolved one.
    StartUp again = Options::makeCa(dir.file("ca"));
    EXPECT_EQ(again.exitStatus, Options::badUsageStatus);
    EXPECT_EQ(again.text, "shoal: " + dir.file("ca/shoal-ca.pem") +
                              " exists already; it is never overwritten\n");

    // A regular file used as a parent makes the directory impossible to create. The message
    // carries the system's reason, "Not a directory", and the status is cannotWriteStatus, not the
    // usage status.
    ASSERT_TRUE(test::writeFile(dir.file("plain"), "a file\n"));
    StartUp unwritable = Options::makeCa(dir.file("plain/ca"));
    EXPECT_EQ(unwritable.exitStatus, Options::cannotWriteStatus);
    EXPECT_EQ(unwritable.text,
              "shoal: cannot make the directory " + dir.file("plain/ca") + ": Not a directory\n");

    // mkdir's mode is masked by the umask, but chmod's is not, so the chmod is what makes the
    // directory exactly 0777, as the message expects.
    ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0777), 0);
    StartUp shared = Options::makeCa(dir.file("shared"));
    EXPECT_EQ(shared.exitStatus, Options::badUsageStatus);
    EXPECT_EQ(shared.text, "shoal: " + dir.file("shared") +
                               ": writable by group or others (mode 0777); choose a directory "
                               "of your own\n");
}

// Each key of the file sets its setting; a value that cannot be read, and a
// key shoal does not know, end start-up with one line that names the file,
// the line and the key, without the usage.
TEST(OptionsTest, ConfigurationKeysAndTheirBadValues) {
    // check runs only when problem is empty, so the refused rows can leave it null. line defaults
    // to 1 because most rows are one-line files.
    const struct {
        const char* text;
        std::string problem; // "" when the file is good
        std::function<bool(const Settings&)> check;
        int line = 1; // of the problem
    } cases[] = {
        {"Port = 8080\n", "", [](const Settings& s) { return s.port == 8080; }},
        {"Port = 0\n", "", [](const Settings& s) { return s.port == 0; }},
        {"Listen = 127.0.0.1\n", "",
         [](const Settings& s) { return s.listenAddress == address("127.0.0.1"); }},
        {"Allow = 10.0.0.7\n", "",
         [](const Settings& s) {
             // A bare address is read as a block of one host, prefix 32, and it replaces the
             // default client list whole.
             return s.allowedClients.size() == 1 &&
                    s.allowedClients[0].address == address("10.0.0.7") &&
                    s.allowedClients[0].prefixLength == 32;
         }},
        {"StatusAllow = 192.168.77.0/24, 10.0.0.7\n", "",
         [](const Settings& s) {
             // StatusAllow fills its own list and leaves allowedClients at the default networks.
             return s.statusClients.size() == 2 &&
                    s.statusClients[0].address == address("192.168.77.0") &&
                    s.statusClients[0].prefixLength == 24 &&
                    s.allowedClients.size() == HttpServer::getDefaultClientNetworks().size();
         }},
        {"ProxyProtocolFrom = 192.168.1.10, 10.0.0.0/8\n", "",
         [](const Settings& s) {
             // The first item is a single host and the second a /8. The list keys of one file do
             // not fill each other's lists.
             return s.proxyProtocolFrom.size() == 2 &&
                    s.proxyProtocolFrom[0].address == address("192.168.1.10") &&
                    s.proxyProtocolFrom[1].prefixLength == 8 && s.allowedClients.size() == 6;
         }},
        {"Port = 1\n", "",
         [](const Settings& s) { return s.statusClients.empty() && s.proxyProtocolFrom.empty(); }},
        {"MaxClients = 1\n", "", [](const Settings& s) { return s.maxClients == 1; }},
        {"MaxClients = 1000000\n", "", [](const Settings& s) { return s.maxClients == 1000000; }},
        // One address's share: a quarter of MaxClients (at least one), or
        // MaxClientsPerAddress.
        {"LogToTerminal = True\n", "",
         [](const Settings& s) { return s.maxClientsPerAddress == 256; }},
        {"MaxClients = 100\n", "", [](const Settings& s) { return s.maxClientsPerAddress == 25; }},
        {"MaxClients = 3\n", "", [](const Settings& s) { return s.maxClientsPerAddress == 1; }},
        {"MaxClients = 100\nMaxClientsPerAddress = 100\n", "",
         [](const Settings& s) { return s.maxClients == 100 && s.maxClientsPerAddress == 100; }},
        {"MaxClientsPerAddress = 1\n", "",
         [](const Settings& s) { return s.maxClientsPerAddress == 1; }},
        {"TunnelIdleSeconds = 1\n", "", [](const Settings& s) { return s.tunnelIdleSeconds == 1; }},
        {"TunnelIdleSeconds = 86400\n", "",
         [](const Settings& s) { return s.tunnelIdleSeconds == 86400; }},
        {"Port = 1\n", "", [](const Settings& s) { return s.tunnelIdleSeconds == 600; }},
        {"DrainSeconds = 0\n", "", [](const Settings& s) { return s.drainSeconds == 0; }},
        {"Port = 1\n", "", [](const Settings& s) { return s.errorAnswers; }},
        {"ErrorAnswers = off\n", "", [](const Settings& s) { return !s.errorAnswers; }},
        {"ErrorAnswers = off\nErrorAnswers = on\n", "",
         [](const Settings& s) { return s.errorAnswers; }},
        {"DrainSeconds = 3600\n", "", [](const Settings& s) { return s.drainSeconds == 3600; }},
        {"Port = 1\n", "", [](const Settings& s) { return s.drainSeconds == 30; }},
        {"MaxBufferMiB = 1\n", "", [](const Settings& s) { return s.maxBufferedBytes == mib; }},
        {"MaxBufferMiB = 4095\n", "",
         [](const Settings& s) { return s.maxBufferedBytes == 4095u * mib; }},
        {"MaxMemoryMiB = 1\n", "",
         [](const Settings& s) { return s.maxTotalBufferedBytes == mib; }},
        {"MaxMemoryMiB = 1048576\n", "",
         [](const Settings& s) { return s.maxTotalBufferedBytes == uint64_t{1} << 40; }},
        {"MaxOriginConnections = 1\n", "",
         [](const Settings& s) { return s.maxOriginConnections == 1; }},
        {"MaxOriginConnections = 256\n", "",
         [](const Settings& s) { return s.maxOriginConnections == 256; }},
        {"Port = 1\n", "", [](const Settings& s) { return s.maxOriginConnections == 16; }},
        // The download cache: none by default; 10 GiB, bodies over one
        // block and up to an eighth of CacheSize, at least 1 MiB, unless
        // CacheMaxObject says otherwise, before or after CacheSize.
        {"Port = 1\n", "",
         [](const Settings& s) {
             // The defaults: 10240 MiB is 10 GiB, and maxObject is 10240 / 8 = 1280 MiB. The
             // smallest cached body is 65537 bytes, one byte over a block, per the comment above.
             return s.cache.directory.empty() && s.cache.sizeBytes == 10240ull * mib &&
                    s.cache.minObject == 65537 && s.cache.maxObject == 1280ull * mib;
         }},
        {"CacheDirectory = /var/cache/shoal\n", "",
         [](const Settings& s) {
             return s.cache.directory == "/var/cache/shoal" &&
                    s.cache.sizeBytes == 10240ull * mib && s.cache.maxObject == 1280ull * mib;
         }},
        {"CacheSize = 20\n", "",
         [](const Settings& s) {
             // 20 / 8 = 2.5 MiB, which comes out as 2 MiB, so the eighth is taken in whole MiB.
             return s.cache.sizeBytes == 20ull * mib && s.cache.maxObject == 2ull * mib;
         }},
        {"CacheSize = 1\n", "",
         [](const Settings& s) { return s.cache.sizeBytes == mib && s.cache.maxObject == mib; }},
        {"CacheSize = 1073741824\n", "",
         [](const Settings& s) {
             // The largest CacheSize, 1073741824 MiB (2^30 MiB), is 2^50 bytes; its eighth is 2^47
             // bytes.
             return s.cache.sizeBytes == uint64_t{1} << 50 && s.cache.maxObject == uint64_t{1}
                                                                                       << 47;
         }},
        {"CacheMaxObject = 100\nCacheSize = 100\n", "",
         [](const Settings& s) {
             // A CacheMaxObject given before CacheSize is kept, not replaced by the eighth of the
             // later CacheSize (which would be 12 MiB).
             return s.cache.sizeBytes == 100ull * mib && s.cache.maxObject == 100ull * mib;
         }},
        {"CacheMaxObject = 1\n", "",
         [](const Settings& s) {
             return s.cache.sizeBytes == 10240ull * mib && s.cache.maxObject == mib;
         }},
        {"CacheMinObject = 0\n", "", [](const Settings& s) { return s.cache.minObject == 0; }},
        {"CacheMinObject = 1125899906842624\n", "",
         [](const Settings& s) { return s.cache.minObject == uint64_t{1} << 50; }},
        {"LogDirectory = /var/log/shoal\nLogToTerminal = False\n", "",
         [](const Settings& s) { return s.port == 1998; }},
        {"LogDirectory =\nLogToTerminal = True\n", "",
         [](const Settings& s) { return s.port == 1998; }},
        {"InterceptHosts = Downloads.test, .example.org\nCACertificate = /ca/c.pem\n"
         "CAKey = /ca/c.key\n",
         "",
         [](const Settings& s) {
             // Host names are lower-cased, so Downloads.test becomes downloads.test, and a
             // leading-dot name is kept as it is. Setting the CA files leaves OriginCAFile empty.
             return s.interceptHosts ==
                        std::vector<std::string>{"downloads.test", ".example.org"} &&
                    s.caCertificateFile == "/ca/c.pem" && s.caKeyFile == "/ca/c.key" &&
                    s.originCaFile.empty();
         }},
        {"OriginCAFile = /etc/ssl/company.pem\n", "",
         [](const Settings& s) {
             return s.originCaFile == "/etc/ssl/company.pem" && s.interceptHosts.empty() &&
                    s.caCertificateFile.empty();
         }},
        {"InterceptHosts =\n", "", [](const Settings& s) { return s.interceptHosts.empty(); }},
        {"Port = 65536\n", "Port: \"65536\" is not a port (0 to 65535)", nullptr},
        {"Port = abc\n", "Port: \"abc\" is not a port (0 to 65535)", nullptr},
        {"Port = \n", "Port: \"\" is not a port (0 to 65535)", nullptr},
        {"Listen = 1.2.3\n", "Listen: \"1.2.3\" is not an IPv4 address", nullptr},
        {"Listen = \n", "Listen: \"\" is not an IPv4 address", nullptr},
        {"Allow = 10.0.0.0/33\n", "Allow: \"10.0.0.0/33\" is not an IPv4 address or CIDR block",
         nullptr},
        {"Allow = \n", "Allow: the list is empty", nullptr},
        {"StatusAllow = 10.0.0.0/8,\n", "StatusAllow: the list has an empty item", nullptr},
        {"ProxyProtocolFrom = 192.168.1.256\n",
         "ProxyProtocolFrom: \"192.168.1.256\" is not an IPv4 address or CIDR block", nullptr},
        {"MaxClients = 0\n", "MaxClients: \"0\" is not a number from 1 to 1000000", nullptr},
        {"MaxClients = 1000001\n", "MaxClients: \"1000001\" is not a number from 1 to 1000000",
         nullptr},
        {"MaxClients = -5\n", "MaxClients: \"-5\" is not a number from 1 to 1000000", nullptr},
        {"MaxClients = 1e3\n", "MaxClients: \"1e3\" is not a number from 1 to 1000000", nullptr},
        {"MaxClientsPerAddress = 0\n",
         "MaxClientsPerAddress: \"0\" is not a number from 1 to 1000000", nullptr},
        {"MaxClientsPerAddress = 1000001\n",
         "MaxClientsPerAddress: \"1000001\" is not a number from 1 to 1000000", nullptr},
        {"TunnelIdleSeconds = 0\n", "TunnelIdleSeconds: \"0\" is not a number from 1 to 86400",
         nullptr},
        {"TunnelIdleSeconds = 86401\n",
         "TunnelIdleSeconds: \"86401\" is not a number from 1 to 86400", nullptr},
        {"TunnelIdleSeconds = 10m\n", "TunnelIdleSeconds: \"10m\" is not a number from 1 to 86400",
         nullptr},
        {"DrainSeconds = 3601\n", "DrainSeconds: \"3601\" is not a number from 0 to 3600", nullptr},
        {"DrainSeconds = -1\n", "DrainSeconds: \"-1\" is not a number from 0 to 3600", nullptr},
        {"DrainSeconds = 30s\n", "DrainSeconds: \"30s\" is not a number from 0 to 3600", nullptr},
        {"MaxBufferMiB = 0\n", "MaxBufferMiB: \"0\" is not a number from 1 to 4095", nullptr},
        {"MaxBufferMiB = 4096\n", "MaxBufferMiB: \"4096\" is not a number from 1 to 4095", nullptr},
        {"MaxMemoryMiB = 0\n", "MaxMemoryMiB: \"0\" is not a number from 1 to 1048576", nullptr},
        {"MaxMemoryMiB = 1048577\n", "MaxMemoryMiB: \"1048577\" is not a number from 1 to 1048576",
         nullptr},
        {"MaxOriginConnections = 0\n", "MaxOriginConnections: \"0\" is not a number from 1 to 256",
         nullptr},
        {"MaxOriginConnections = 257\n",
         "MaxOriginConnections: \"257\" is not a number from 1 to 256", nullptr},
        {"MaxOriginConnections = eight\n",
         "MaxOriginConnections: \"eight\" is not a number from 1 to 256", nullptr},
        {"CacheSize = 0\n", "CacheSize: \"0\" is not a number from 1 to 1073741824", nullptr},
        {"CacheSize = 1073741825\n",
         "CacheSize: \"1073741825\" is not a number from 1 to 1073741824", nullptr},
        {"CacheSize = 10G\n", "CacheSize: \"10G\" is not a number from 1 to 1073741824", nullptr},
        {"CacheSize =\n", "CacheSize: \"\" is not a number from 1 to 1073741824", nullptr},
        {"CacheMinObject = -1\n",
         "CacheMinObject: \"-1\" is not a number from 0 to 1125899906842624", nullptr},
        {"CacheMinObject = 64k\n",
         "CacheMinObject: \"64k\" is not a number from 0 to 1125899906842624", nullptr},
        {"CacheMaxObject = 0\n", "CacheMaxObject: \"0\" is not a number from 1 to 1073741824",
         nullptr},
        // CacheMaxObject beyond CacheSize, its default or given before or
        // after it, names the line of CacheMaxObject.
        {"CacheMaxObject = 10241\n", "CacheMaxObject: 10241 MiB exceeds CacheSize (10240 MiB)",
         nullptr},
        {"CacheMaxObject = 2048\nCacheSize = 1024\n",
         "CacheMaxObject: 2048 MiB exceeds CacheSize (1024 MiB)", nullptr},
        {"CacheSize = 1024\nCacheMaxObject = 2048\nPort = 1\n",
         "CacheMaxObject: 2048 MiB exceeds CacheSize (1024 MiB)", nullptr, 2},
        {"LogToTerminal = false\n", "LogToTerminal: \"false\" is neither True nor False", nullptr},
        {"ErrorAnswers = no\n", "ErrorAnswers: \"no\" is neither on nor off", nullptr},
        {"ErrorAnswers = Off\n", "ErrorAnswers: \"Off\" is neither on nor off", nullptr},
        {"LogToTerminal = \n", "LogToTerminal: \"\" is neither True nor False", nullptr},
        {"InterceptHosts = a.test,,b.test\n", "InterceptHosts: the list has an empty item",
         nullptr},
        {"CAKey = k\nCACertificate = c\nInterceptHosts = *.example.org\n",
         "InterceptHosts: \"*.example.org\" is not a host name (letters, digits, '-', '_' and "
         "'.'), nor one with a dot in front",
         nullptr, 3},
        {"Prot = 8080\n", "unknown key \"Prot\"", nullptr},
        {"port = 8080\n", "unknown key \"port\"", nullptr}, // keys are case-sensitive
        // A bad value stops start-up whatever the good keys around it.
        {"Allow = all\nMaxClients = x\nPort = 1\n",
         "MaxClients: \"x\" is not a number from 1 to 1000000", nullptr, 2},
    };
    // Every row is read through -c alone, so the reader must be asked for configFile exactly once.
    // A refused file ends with one line of the form "shoal: FILE:LINE: PROBLEM", with no usage
    // after it.
    for (const auto& c : cases) {
        const std::string name = c.text;
        std::vector<std::string> files;
        StartUp startUp = readStartUp({"-c", configFile}, c.text, &files);
        EXPECT_EQ(files, std::vector<std::string>{configFile}) << name;
        if (c.problem.empty()) {
            ASSERT_TRUE(startUp.run) << name << "\n" << startUp.text;
            EXPECT_EQ(startUp.settings.configFile, configFile);
            EXPECT_TRUE(c.check(startUp.settings)) << name;
        } else {
            EXPECT_FALSE(startUp.run) << name;
            // A bad value in the file takes the same status as a bad command line, not the status
            // of a file that cannot be read.
            EXPECT_EQ(startUp.exitStatus, Options::badUsageStatus) << name;
            EXPECT_EQ(startUp.text, "shoal: " + std::string(configFile) + ":" +
                                        std::to_string(c.line) + ": " + c.problem + "\n")
                << name;
        }
    }
}

// -p and -l override Port and Listen of the file, before or after -c; a bad
// value in the file stops start-up even under an option that overrides it.
TEST(OptionsTest, CommandLineOverridesTheFile) {
    // MaxClients is in the file only to show that keys no option overrides still come from the
    // file.
    const std::string entries = "Port = 8080\nListen = 10.0.0.1\nMaxClients = 7\n";
    // -c given first and --config= given last must produce the same settings, so the overrides do
    // not depend on where they stand relative to the file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "f.conf", "-p", "0", "-l", "127.0.0.1"},
          std::vector<std::string>{"-p", "0", "-l", "127.0.0.1", "--config=f.conf"}}) {
        StartUp startUp = readStartUp(args, entries);
        ASSERT_TRUE(startUp.run) << joined(args) << startUp.text;
        EXPECT_EQ(startUp.settings.port, 0) << joined(args);
        EXPECT_EQ(startUp.settings.listenAddress, address("127.0.0.1")) << joined(args);
        EXPECT_EQ(startUp.settings.maxClients, 7) << joined(args);
    }
    StartUp fromFile = readStartUp({"-c", "f.conf"}, entries);
    ASSERT_TRUE(fromFile.run) << fromFile.text;
    EXPECT_EQ(fromFile.settings.port, 8080);
    EXPECT_EQ(fromFile.settings.listenAddress, address("10.0.0.1"));

    // The file's bad Port is reported even though -p 0 would have replaced it, because every entry
    // of the file is checked on its own.
    StartUp bad = readStartUp({"-p", "0", "-c", "f.conf"}, "Port = eighty\n");
    EXPECT_FALSE(bad.run);
    EXPECT_EQ(bad.text, "shoal: f.conf:1: Port: \"eighty\" is not a port (0 to 65535)\n");
}

// A line that is not blank, a comment or a Key = Value entry is named with
// its line, as is a key or value that cannot be read; the first fault in the
// file's order counts. Status 2, no usage, with -t as without, and nothing
// of the file is taken.
TEST(OptionsTest, EveryFaultOfTheFileNamesItsLine) {
    // Each row gives the line reported and the problem that follows "shoal: f.conf:LINE: ".
    const struct {
        const char* text;
        int line;
        const char* problem;
    } cases[] = {
        {"Port 1999\n", 1, "\"Port 1999\" is not Key = Value"},
        {"Listen 127.0.0.1", 1, "\"Listen 127.0.0.1\" is not Key = Value"}, // no line end
        {"# the proxy\n\n  \t\nPort = 8080\nListen 127.0.0.1\n", 5,
         "\"Listen 127.0.0.1\" is not Key = Value"},
        {"Port = 8080\r\n\r\nMaxClients 5\r\n", 3, "\"MaxClients 5\" is not Key = Value"},
        {"Port = 8080\rMaxClients 5\r", 2, "\"MaxClients 5\" is not Key = Value"},
        {"Port # = 8080\n", 1, "\"Port\" is not Key = Value"}, // "=" in a comment is no entry
        {"\tPort\n", 1, "\"Port\" is not Key = Value"},
        {"Allow = all\nLogDirectory\n", 2, "\"LogDirectory\" is not Key = Value"},
        {"\"Port = 8080\"\n", 1, "unknown key \"\"Port\""}, // no quoting in a key
        {"= 8080\n", 1, "\"= 8080\" has an empty key"},
        {"Port = 1\n  =\n", 2, "\"=\" has an empty key"},
        {" = \"x\" # no key\n", 1, "\"= \"x\"\" has an empty key"},
        {"LogDirectory = \"/var/log/shoal\nPort = 8080\n\"\n", 1,
         "LogDirectory: the quoted value is not closed on its line"},
        {"LogDirectory = \"/var/log/shoal", 1,
         "LogDirectory: the quoted value is not closed on its line"},
        {"\n\n\nPort = 70000\n", 4, "Port: \"70000\" is not a port (0 to 65535)"},
        {"Port = 1\nAlow = all\n", 2, "unknown key \"Alow\""},
        {"Port = \"80 80\"\n", 1, "Port: \"80 80\" is not a port (0 to 65535)"},
        // Each entry of a key is read, not only the last.
        {"Port = x\nPort = 8080\n", 1, "Port: \"x\" is not a port (0 to 65535)"},
        // The first fault in the file's order, whatever its kind.
        {"Port = 8080\nMaxClients = 0\nListen 127.0.0.1\n", 2,
         "MaxClients: \"0\" is not a number from 1 to 1000000"},
        {"Port = 8080\nListen 127.0.0.1\nMaxClients = 0\n", 2,
         "\"Listen 127.0.0.1\" is not Key = Value"},
    };
    // Each row is read once to run and once under -t. The message, the status and the refusal must
    // be the same both times.
    for (const auto& c : cases) {
        const std::string expected =
            "shoal: f.conf:" + std::to_string(c.line) + ": " + c.problem + "\n";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-c", "f.conf"},
              std::vector<std::string>{"-t", "-c", "f.conf"}}) {
            StartUp startUp = readStartUp(args, c.text);
            EXPECT_FALSE(startUp.run) << c.text << joined(args);
            EXPECT_EQ(startUp.exitStatus, Options::badUsageStatus) << c.text << joined(args);
            EXPECT_EQ(startUp.text, expected) << c.text << joined(args);
        }
    }
}

// Good files start shoal, and -t says so; every entry keeps the line it
// stands on, and Config reads each file into the same map (the last entry of
// a key counting), so that the log reads what start-up checked.
TEST(OptionsTest, GoodFilesReadAsConfigReadsThem) {
    // The expected entries keep the file's order and line numbers, duplicates included. The map
    // built from them keeps only the last value of each key.
    const struct {
        const char* text;
        std::vector<ConfigEntry> entries;
    } cases[] = {
        {"", {}},
        {"\n \t\n# only a comment\n   # and another\r\n", {}},
        {"Port = 8080", {{"Port", "8080", 1}}},
        {"# shoal\n\nPort=8080 # the port\n\tListen = 127.0.0.1\t\n",
         {{"Port", "8080", 3}, {"Listen", "127.0.0.1", 4}}},
        {"Port = 1\r\nPort = 2\r\n", {{"Port", "1", 1}, {"Port", "2", 2}}},
        {"Port = 1\rMaxClients = 2\r\rLogDirectory =\n",
         {{"Port", "1", 1}, {"MaxClients", "2", 2}, {"LogDirectory", "", 4}}},
        {"LogDirectory = \"/var/log/my logs # here\" # there\nLogToTerminal = False\n",
         {{"LogDirectory", "/var/log/my logs # here", 1}, {"LogToTerminal", "False", 2}}},
        {"Allow = 10.0.0.0/8, 127.0.0.1\nMax Clients = 5\n",
         {{"Allow", "10.0.0.0/8,127.0.0.1", 1}, {"MaxClients", "5", 2}}},
        {"LogDirectory = \"\"\"/tmp/a b\"/c\n", {{"LogDirectory", "/tmp/a b/c", 1}}},
        {"LogDirectory = /a=b\"c\n", {{"LogDirectory", "/a=b\"c", 1}}},
    };
    // Config::parse reads a real file from disk, unlike readStartUp, so each case's text is
    // written to this path first.
    test::TempDir dir;
    const std::string path = dir.file("shoal.conf");
    for (const auto& c : cases) {
        std::vector<ConfigEntry> entries;
        int line = 0;
        std::string error;
        // parseLines fills entries; line and error are where a fault would be reported, and every
        // row here must parse.
        ASSERT_TRUE(Config::parseLines(c.text, entries, line, error)) << c.text << error;
        std::string got;
        std::string expected;
        Entries map;
        // Both lists are written as key=value@line, so a mismatch shows the whole list. For
        // example, "Port = 1\r\nPort = 2\r\n" gives "Port=1@1 Port=2@2 ".
        for (const ConfigEntry& entry : entries)
            got += entry.key + "=" + entry.value + "@" + std::to_string(entry.line) + " ";
        for (const ConfigEntry& entry : c.entries) {
            expected += entry.key + "=" + entry.value + "@" + std::to_string(entry.line) + " ";
            // Assigning into the map overwrites, so for the same text the map ends with Port=2:
            // the last entry of a key counts, as the test expects of Config.
            map[entry.key] = entry.value;
        }
        EXPECT_EQ(got, expected) << c.text;

        ASSERT_TRUE(test::writeFile(path, c.text));
        // Config holds its entries in shared state. Clearing before and after parse keeps one
        // case, or another test, from seeing entries left by the last.
        Config::clearForTest();
        Config::parse(path);
        EXPECT_EQ(Config::getEntries(), map) << c.text;
        Config::clearForTest();

        StartUp startUp = readStartUp({"-c", "f.conf"}, c.text);
        EXPECT_TRUE(startUp.run) << c.text << startUp.text;
        // -t returns without running, with status 0 and the one line that says the file is valid.
        // -p 0 is given to show that options do not change that outcome.
        StartUp checked = readStartUp({"-p", "0", "-t", "-c", "f.conf"}, c.text);
        EXPECT_FALSE(checked.run) << c.text;
        EXPECT_EQ(checked.exitStatus, 0) << c.text;
        EXPECT_EQ(checked.text, "shoal: f.conf: configuration is valid\n") << c.text;
    }
}

// InterceptHosts that names hosts needs both files of the CA, before or
// after it in the file; without them its line is named, -t or not. Hosts
// that are none need nothing.
TEST(OptionsTest, InterceptHostsNeedsTheCa) {
    const std::string needs =
        "InterceptHosts needs CACertificate and CAKey (shoal --make-ca DIR makes them)";
    // line is the line of InterceptHosts that is reported; 0 means both readings are accepted.
    const struct {
        const char* text;
        int line; // of the problem; 0 for a good file
    } cases[] = {
        {"InterceptHosts = downloads.test\n", 1},
        {"CACertificate = c.pem\nInterceptHosts = downloads.test\nPort = 1\n", 2},
        {"InterceptHosts = downloads.test\nCAKey = c.key\n", 1},
        {"InterceptHosts = downloads.test\nCAKey = c.key\nCACertificate =\n", 1},
        {"InterceptHosts = a.test\nInterceptHosts = b.test\nCAKey = c.key\n", 2},
        {"InterceptHosts = downloads.test\nCAKey = c.key\nCACertificate = c.pem\n", 0},
        {"CAKey = c.key\nCACertificate = c.pem\nInterceptHosts = downloads.test\n", 0},
        {"InterceptHosts =\n", 0},
        {"InterceptHosts = a.test\nInterceptHosts =\nOriginCAFile = o.pem\n", 0},
    };
    for (const auto& c : cases) {
        StartUp startUp = readStartUp({"-c", "f.conf"}, c.text);
        StartUp checked = readStartUp({"-t", "-c", "f.conf"}, c.text);
        if (c.line == 0) {
            EXPECT_TRUE(startUp.run) << c.text << startUp.text;
            EXPECT_EQ(checked.exitStatus, 0) << c.text;
            EXPECT_TRUE(checked.isCheckOnly) << c.text;
            // -t reads the same host list that start-up would use.
            EXPECT_EQ(checked.settings.interceptHosts, startUp.settings.interceptHosts) << c.text;
            continue;
        }
        const std::string expected =
            "shoal: f.conf:" + std::to_string(c.line) + ": " + needs + "\n";
        for (const StartUp& one : {startUp, checked}) {
            EXPECT_FALSE(one.run) << c.text;
            // Under -t as well, a refused file is not reported as a successful check.
            EXPECT_FALSE(one.isCheckOnly) << c.text;
            EXPECT_EQ(one.exitStatus, Options::badUsageStatus) << c.text;
            EXPECT_EQ(one.text, expected) << c.text;
        }
    }
}

// CacheMaxObject beyond CacheSize stops -t as it stops start-up.
TEST(OptionsTest, CheckConfigRefusesACacheMaxObjectBeyondCacheSize) {
    // 9 MiB is over the CacheSize of 8, so -t is refused with the line of CacheMaxObject. An equal
    // value is accepted.
    StartUp checked = readStartUp({"-t", "-c", "f.conf"}, "CacheSize = 8\nCacheMaxObject = 9\n");
    EXPECT_FALSE(checked.isCheckOnly);
    EXPECT_EQ(checked.exitStatus, Options::badUsageStatus);
    EXPECT_EQ(checked.text, "shoal: f.conf:2: CacheMaxObject: 9 MiB exceeds CacheSize (8 MiB)\n");
    StartUp good = readStartUp({"-t", "-c", "f.conf"}, "CacheSize = 8\nCacheMaxObject = 8\n");
    EXPECT_TRUE(good.isCheckOnly) << good.text;
    EXPECT_EQ(good.settings.cache.maxObject, 8ull * mib);
}

// CacheStore::prepareDirectory() makes the directory with its parents and writes a
// file there that it removes; under -t it removes the directories it made as
// well, never one that was there before. A path under a regular file, or a
// regular file itself, is named in one line with the reason.
TEST(OptionsTest, ChecksThatTheCacheDirectoryCanBeMadeAndWritten) {
    // error and warning are out-parameters reused across the calls that follow.
    test::TempDir dir;
    std::string error, warning;
    // -t: nothing made is left, and the directory that was there stays.
    EXPECT_TRUE(CacheStore::prepareDirectory(dir.file("a/b/cache"), false, error, warning))
        << error;
    // With keep false, the directories a and a/b that were made for the check are removed again,
    // while the temporary directory that was already there stays.
    EXPECT_EQ(test::fileSize(dir.file("a")), -1);
    EXPECT_EQ(::access(dir.path().c_str(), F_OK), 0);
    // Start-up: kept, empty, its own user's alone; again on one that exists.
    for (int round = 0; round < 2; ++round) {
        // The trailing slash is accepted. The second round runs on a directory that already exists
        // and must succeed the same way.
        EXPECT_TRUE(CacheStore::prepareDirectory(dir.file("a/b/cache/"), true, error, warning))
            << error;
        struct stat made {};
        ASSERT_EQ(::stat(dir.file("a/b/cache").c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        // No permission bits for group or others: only the owner's bits may be set.
        EXPECT_EQ(made.st_mode & 0077, 0u);
        // ls -A lists hidden names too, so an empty listing shows that the file written for the
        // check was removed.
        EXPECT_EQ(test::runCommand({"ls", "-A", dir.file("a/b/cache")}).out, "");
    }
    // A check on a directory that was already there leaves it in place.
    EXPECT_TRUE(CacheStore::prepareDirectory(dir.file("a/b/cache"), false, error, warning))
        << error;
    EXPECT_EQ(::access(dir.file("a/b/cache").c_str(), F_OK), 0);

    ASSERT_TRUE(test::writeFile(dir.file("plain"), "a file\n"));
    // The same message comes whether the directory is kept or checked, both for a path under a
    // regular file and for the regular file itself.
    for (bool keep : {false, true}) {
        EXPECT_FALSE(CacheStore::prepareDirectory(dir.file("plain/cache"), keep, error, warning));
        EXPECT_EQ(error, "cannot make the cache directory " + dir.file("plain/cache") +
                             ": Not a directory");
        EXPECT_FALSE(CacheStore::prepareDirectory(dir.file("plain"), keep, error, warning));
        EXPECT_EQ(error,
                  "cannot make the cache directory " + dir.file("plain") + ": Not a directory");
    }
}

// makeInterception() makes the interception of the CA's files when hosts
// are listed, and reads OriginCAFile also when none are; a file that cannot
// be used is named in one line.
TEST(OptionsTest, MakesTheInterceptionTheKeysAskFor) {
    test::TempDir dir;
    test::TestCa ca;
    ASSERT_TRUE(ca.write(dir.file("ca.pem"), dir.file("ca.key")));

    Settings settings;
    // Default settings list no hosts and no OriginCAFile, so no interception is made and there is
    // no error to report.
    Interception::Made none = Options::makeInterception(settings);
    EXPECT_EQ(none.interception, nullptr);
    EXPECT_EQ(none.error, "");

    settings.interceptHosts = {".example.org"};
    settings.caCertificateFile = dir.file("ca.pem");
    settings.caKeyFile = dir.file("ca.key");
    Interception::Made made = Options::makeInterception(settings);
    ASSERT_NE(made.interception, nullptr) << made.error;
    EXPECT_TRUE(made.interception->isListed("www.example.org"));
    EXPECT_FALSE(made.interception->isListed("example.com"));

    // Only the key's path is changed to a missing file. The error names the key and its path, with
    // the system's reason after the colon.
    settings.caKeyFile = dir.file("none.key");
    Interception::Made noKey = Options::makeInterception(settings);
    EXPECT_EQ(noKey.interception, nullptr);
    EXPECT_EQ(noKey.error,
              "CAKey " + dir.file("none.key") + ": cannot be read: No such file or directory");

    Settings originsOnly;
    originsOnly.originCaFile = dir.file("ca.pem");
    // OriginCAFile alone is read and checked, yet it still gives no interception object, because
    // no hosts are listed.
    Interception::Made good = Options::makeInterception(originsOnly);
    EXPECT_EQ(good.interception, nullptr);
    EXPECT_EQ(good.error, "");
    originsOnly.originCaFile = dir.file("none.pem");
    Interception::Made missing = Options::makeInterception(originsOnly);
    EXPECT_EQ(missing.interception, nullptr);
    // rfind with position 0 tests only for the prefix. The rest of the message comes from whatever
    // rejected the file, so it is not pinned.
    EXPECT_EQ(missing.error.rfind("OriginCAFile " + dir.file("none.pem") + ": ", 0), 0u)
        << missing.error;
}

// A file that cannot be read ends start-up with status 1, -t or not; the
// file system's reader takes every byte as it is, and refuses a missing file
// and a directory.
TEST(OptionsTest, UnreadableFileEndsWithStatusOne) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "f.conf"},
          std::vector<std::string>{"--check-config", "--config=f.conf"}}) {
        // The reader fills in content but returns false. Start-up must report the file as
        // unreadable and must not use that content.
        StartUp startUp =
            Options::readStartUp(args, [](const std::string&, std::string& __content) {
                __content = "Port = 8080\n";
                return false;
            });
        EXPECT_FALSE(startUp.run) << joined(args);
        EXPECT_EQ(startUp.exitStatus, Options::unreadableConfigStatus) << joined(args);
        EXPECT_EQ(startUp.text, "failed to read config file: f.conf\n") << joined(args);
    }

    test::TempDir dir;
    // The head holds a CR LF line end, an embedded NUL and a byte 0xff. sizeof head - 1 drops only
    // the literal's final NUL and keeps the embedded one, so the head is 12 bytes and the file
    // 20012.
    const char head[] = "Port = 1\r\n\0\xff";
    const std::string bytes = std::string(head, sizeof head - 1) + std::string(20000, '#');
    ASSERT_TRUE(test::writeFile(dir.file("shoal.conf"), bytes));
    // content starts as "left". A successful read must replace it entirely, while a failed read on
    // a missing file or a directory must leave it as it was.
    std::string content = "left";
    EXPECT_TRUE(Options::readFile(dir.file("shoal.conf"), content));
    EXPECT_EQ(content, bytes);
    content = "left";
    EXPECT_FALSE(Options::readFile(dir.file("missing.conf"), content));
    EXPECT_FALSE(Options::readFile(dir.path(), content));
    EXPECT_EQ(content, "left");
}

std::string describe(const std::vector<HttpServer::ClientNetwork>& __networks) {
    std::string text;
    for (const HttpServer::ClientNetwork& network : __networks)
        text += (text.empty() ? "" : " ") + Options::formatAddress(network.address) + "/" +
                std::to_string(network.prefixLength);
    return text;
}

// The items of an Allow list as they are read; a list with any bad item is
// refused whole and names that item.
TEST(OptionsTest, ReadsAllowLists) {
    const struct {
        const char* text;
        // networks is the expected describe() text of a list that was read; error is the exact
        // message of a refused one.
        const char* networks; // as address/prefix; "" when refused
        const char* error;
    } cases[] = {
        {"192.168.1.0/24, 10.0.0.7", "192.168.1.0/24 10.0.0.7/32", ""},
        {"all", "0.0.0.0/0", ""},
        {"0.0.0.0/0", "0.0.0.0/0", ""},
        {"255.255.255.255", "255.255.255.255/32", ""},
        {"255.255.255.255/32", "255.255.255.255/32", ""},
        {"0.0.0.0", "0.0.0.0/32", ""},
        {"192.168.1.5/24", "192.168.1.5/24", ""}, // the host bits are ignored when matching
        {" 10.0.0.0/8 ,\t127.0.0.1 ", "10.0.0.0/8 127.0.0.1/32", ""},
        {"127.0.0.2,all", "127.0.0.2/32 0.0.0.0/0", ""},
        {"10.0.0.0/33", "", "\"10.0.0.0/33\" is not an IPv4 address or CIDR block"},
        {"1.2.3", "", "\"1.2.3\" is not an IPv4 address or CIDR block"},
        {"300.1.1.1", "", "\"300.1.1.1\" is not an IPv4 address or CIDR block"},
        {"10.0.0.1, 1.2.3.4.5", "", "\"1.2.3.4.5\" is not an IPv4 address or CIDR block"},
        {"10.0.0.0/", "", "\"10.0.0.0/\" is not an IPv4 address or CIDR block"},
        {"10.0.0.0/-1", "", "\"10.0.0.0/-1\" is not an IPv4 address or CIDR block"},
        {"10.0.0.0/8/8", "", "\"10.0.0.0/8/8\" is not an IPv4 address or CIDR block"},
        {"10.0.0.0 /8", "", "\"10.0.0.0 /8\" is not an IPv4 address or CIDR block"},
        {"/8", "", "\"/8\" is not an IPv4 address or CIDR block"},
        {"ALL", "", "\"ALL\" is not an IPv4 address or CIDR block"},
        {"all/8", "", "\"all/8\" is not an IPv4 address or CIDR block"},
        {"10.0.0.1 10.0.0.2", "", "\"10.0.0.1 10.0.0.2\" is not an IPv4 address or CIDR block"},
        {"", "", "the list is empty"},
        {" \t", "", "the list is empty"},
        {"10.0.0.1,", "", "the list has an empty item"},
        {",10.0.0.1", "", "the list has an empty item"},
        {"10.0.0.1,,10.0.0.2", "", "the list has an empty item"},
        {"10.0.0.1, ,10.0.0.2", "", "the list has an empty item"},
        {",", "", "the list has an empty item"},
    };
    for (const auto& c : cases) {
        // The vector starts holding a marker network. A refused list must leave the marker
        // untouched, and a list that is read must replace it rather than add to it.
        const std::vector<HttpServer::ClientNetwork> before = {{1, 1}};
        std::vector<HttpServer::ClientNetwork> networks = before;
        std::string error;
        // The result, the error text and the vector all have to agree: an empty error exactly when
        // the list was read.
        bool read = Options::parseAllowList(c.text, networks, error);
        EXPECT_EQ(read, std::string(c.error).empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(describe(networks), read ? c.networks : describe(before)) << c.text;
    }
}

// The listener serves exactly the clients of the list it is given: the
// default networks are gone, the edges of each block are kept to.
TEST(OptionsTest, ListenerServesTheClientsOfItsAllowList) {
    // Each row is a list, a client address and whether the listener must serve that client.
    const struct {
        const char* list;
        const char* client;
        bool allowed;
    } cases[] = {
        {"192.168.1.0/24, 10.0.0.7", "192.168.1.0", true},
        {"192.168.1.0/24, 10.0.0.7", "192.168.1.255", true},
        {"192.168.1.0/24, 10.0.0.7", "192.168.0.255", false},
        {"192.168.1.0/24, 10.0.0.7", "192.168.2.0", false},
        {"192.168.1.0/24, 10.0.0.7", "10.0.0.7", true},
        {"192.168.1.0/24, 10.0.0.7", "10.0.0.6", false},
        {"192.168.1.0/24, 10.0.0.7", "10.0.0.8", false},
        {"192.168.1.0/24, 10.0.0.7", "127.0.0.1", false}, // the default list is replaced
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"127.0.0.2", "127.0.0.3", false},
        {"all", "0.0.0.0", true},
        {"all", "8.8.8.8", true},
        {"all", "255.255.255.255", true},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"255.255.255.255", "255.255.255.255", true},
        {"255.255.255.255", "255.255.255.254", false},
        {"255.255.255.255/32", "127.255.255.255", false},
        {"128.0.0.0/1", "128.0.0.0", true},
        {"128.0.0.0/1", "255.255.255.255", true},
        {"128.0.0.0/1", "127.255.255.255", false},
        {"192.168.1.5/24", "192.168.1.200", true},
        {"192.168.1.5/24", "192.168.2.5", false},
        {"10.0.0.0/31", "10.0.0.1", true},
        {"10.0.0.0/31", "10.0.0.2", false},
    };
    // The list is parsed as the settings would parse it and handed to a listener on any address
    // and port 0. Only isAllowedClient is asked; no connection is made.
    for (const auto& c : cases) {
        std::vector<HttpServer::ClientNetwork> networks;
        std::string error;
        ASSERT_TRUE(Options::parseAllowList(c.list, networks, error)) << c.list << ": " << error;
        HttpServer server(INADDR_ANY, 0, HttpServer::maxClients, networks);
        sockaddr_in client{};
        client.sin_family = AF_INET;
        // sockaddr_in holds the address in network byte order, so the host-order value from
        // address() is converted back with htonl.
        client.sin_addr.s_addr = htonl(address(c.client));
        EXPECT_EQ(server.isAllowedClient(client), c.allowed) << c.list << " / " << c.client;
    }
}

TEST(OptionsTest, FormatsAddresses) {
    for (const char* text : {"0.0.0.0", "127.0.0.1", "10.200.3.44", "255.255.255.255"}) {
        in_addr_t parsed = 1;
        ASSERT_TRUE(Options::parseAddress(text, parsed)) << text;
        EXPECT_EQ(parsed, address(text));
        EXPECT_EQ(Options::formatAddress(parsed), text);
    }
}

// MaxBufferMiB and MaxMemoryMiB become the window of every transfer: the
// smaller of the transfer's bound and its share of the budget.
TEST(OptionsTest, AppliedSettingsBoundTheWindowOfATransfer) {
    // Each row gives the per-transfer bound, the total bound and the window that should follow
    // from them.
    const struct {
        uint32_t buffered;
        uint64_t total;
        uint32_t window;
    } cases[] = {
        {8 * mib, 256 * mib, 8 * mib},
        {64 * mib, 4 * mib, 4 * mib},
        {4095u * mib, uint64_t{1} << 40, 4095u * mib},
    };
    // Row one: 8 MiB against a 256 MiB total keeps 8 MiB. Row two: the 4 MiB total is smaller than
    // the 64 MiB bound, so the window is 4 MiB.
    for (const auto& c : cases) {
        Settings settings;
        settings.maxBufferedBytes = c.buffered;
        settings.maxTotalBufferedBytes = c.total;
        Options::apply(settings);
        EXPECT_EQ(MemoryBudget::getWindow(), c.window) << c.buffered << " " << c.total;
        // The largest block is an eighth of the per-transfer bound, for example 8 MiB / 8 = 1 MiB.
        EXPECT_EQ(MemoryBudget::getMaxBlockSize(), c.buffered / 8);
    }
    // MemoryBudget's bounds are shared atomics, so the defaults are applied again to keep this
    // test's values out of the tests that run after it.
    Options::apply(Settings());
    EXPECT_EQ(MemoryBudget::maxBufferedBytes.load(), 64 * mib);
    EXPECT_EQ(MemoryBudget::maxTotalBufferedBytes.load(), 256 * mib);
}

TEST(OptionsTest, AppliedSettingsSetTheIdleLimitOfTunnels) {
    Settings settings;
    settings.tunnelIdleSeconds = 5;
    Options::apply(settings);
    // The idle limit is held in milliseconds, so 5 seconds becomes 5000. Default settings restore
    // 600 seconds, which is 600000.
    EXPECT_EQ(HttpConnection::tunnelIdleMs.load(), 5000);
    Options::apply(Settings());
    EXPECT_EQ(HttpConnection::tunnelIdleMs.load(), 600 * 1000);
}

// MaxOriginConnections becomes the budget every origin's transfers share.
TEST(OptionsTest, AppliedSettingsSetTheConnectionsOfAnOrigin) {
    // The value goes through the file and the start-up reading, not straight into Settings, and
    // apply then sets the shared OriginLimits value.
    StartUp startUp = readStartUp({"-c", "shoal.conf"}, "MaxOriginConnections = 8\n");
    ASSERT_TRUE(startUp.run) << startUp.text;
    Options::apply(startUp.settings);
    EXPECT_EQ(OriginLimits::maxConnections.load(), 8);
    Options::apply(Settings());
    EXPECT_EQ(OriginLimits::maxConnections.load(), OriginLimits::defaultMaxConnections);
}

// A client takes up to nine open files (its connection and the eight of an
// accelerated download), the process sixteen of its own: a limit that cannot
// serve MaxClients says so in one line, with what it serves and what would
// serve them all.
TEST(OptionsTest, SaysWhenTheLimitOfOpenFilesCannotServeMaxClients) {
    // limit is the open-file limit; line is the exact warning, or empty when the limit is enough.
    const struct {
        uint64_t limit;
        int maxClients;
        const char* line; // "" when the limit serves them all
    } cases[] = {
        {20000, 1024, ""},
        {9232, 1024, ""},
        {9231, 1024,
         "shoal: open files are limited to 9231, enough for 1023 of the 1024 clients of "
         "MaxClients (9 each); raise the limit to 9232 (ulimit -n, LimitNOFILE) or lower "
         "MaxClients\n"},
        {1024, 1024,
         "shoal: open files are limited to 1024, enough for 112 of the 1024 clients of "
         "MaxClients (9 each); raise the limit to 9232 (ulimit -n, LimitNOFILE) or lower "
         "MaxClients\n"},
        {25, 1, ""},
        {10, 1,
         "shoal: open files are limited to 10, enough for 0 of the 1 clients of MaxClients (9 "
         "each); raise the limit to 25 (ulimit -n, LimitNOFILE) or lower MaxClients\n"},
        {uint64_t{1} << 40, Options::largestMaxClients, ""},
    };
    // Traced with the 9-per-client and 16-for-the-process rule: 1024 clients need 9 * 1024 + 16 =
    // 9232. A limit of 9231 serves (9231 - 16) / 9 = 1023, and a limit of 1024 serves 1008 / 9 =
    // 112. One client needs 25, and a limit of 10, below the process's own 16, serves 0.
    for (const auto& c : cases)
        EXPECT_EQ(Options::checkFileLimit(c.limit, c.maxClients), c.line)
            << c.limit << " " << c.maxClients;
}

} // namespace
