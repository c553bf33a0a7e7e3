// End-to-end tests of the keys of HTTPS interception as the shoal binary
// starts with them: a CA it cannot use, and a file of origin anchors it
// cannot read, end start-up with status 2 and one line naming the file and
// the reason, with -t as without; a good CA is valid to -t and starts the
// proxy. Every shoal here runs on a free port (-p 0) of its own.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testca.h"

namespace {

using test::CommandResult;

constexpr int waitMs = 10000;

struct BadCaCase {
    const char* name;
    test::TestCaOptions options;
    mode_t keyMode;
    std::string expected; // the line on standard error; its start only when isPrefix
    bool isPrefix;
    bool isKeyNobodys; // the key is given to nobody (shoal runs as root here)
};

// Each way a CA can be unusable, with -t and without: status 2, nothing on
// standard output and one line naming the file and the reason. A key owned
// by root, as shoal runs here, is taken (the next test); one that another
// user owns is not.
TEST(InterceptionKeysTest, ACaThatCannotBeUsedEndsStartUpNamingItsFile) {
    const time_t now = std::time(nullptr);
    test::TestCaOptions notCa;
    notCa.isCa = false;
    test::TestCaOptions wrongKey;
    wrongKey.hasWrongKey = true;
    test::TestCaOptions expired;
    expired.notBefore = now - 10 * 24 * 60 * 60;
    expired.notAfter = now - 24 * 60 * 60;
    test::TempDir dir;
    const std::string certificate = dir.file("ca.pem");
    const std::string key = dir.file("ca.key");
    const std::string config = dir.file("shoal.conf");
    ASSERT_TRUE(test::writeFile(config, "InterceptHosts = downloads.test\nCACertificate = " +
                                            certificate + "\nCAKey = " + key + "\n"));
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobodyUid = nobody->pw_uid;
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to give a key away";
    const std::vector<BadCaCase> cases = {
        {"key readable by others",
         {},
         0644,
         "CAKey " + key + ": readable by group or others (mode 0644); chmod 600 it",
         false,
         false},
        {"key of another user",
         {},
         0600,
         "CAKey " + key + ": owned by nobody (uid " + std::to_string(nobodyUid) +
             "), not by root (uid 0), who runs shoal; chown it",
         false,
         true},
        {"not a CA", notCa, 0600,
         "CACertificate " + certificate + ": not a CA certificate (no basicConstraints CA:TRUE)",
         false, false},
        {"another key", wrongKey, 0600,
         "CACertificate " + certificate + ": does not match the key in CAKey " + key, false, false},
        {"expired", expired, 0600, "CACertificate " + certificate + ": expired on ", true, false},
    };
    for (const BadCaCase& c : cases) {
        test::TestCa ca(c.options);
        ASSERT_TRUE(ca.write(certificate, key, c.keyMode)) << c.name;
        ASSERT_EQ(::chown(key.c_str(), c.isKeyNobodys ? nobodyUid : 0, 0), 0) << c.name;
        const std::string expected = "shoal: " + c.expected;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{SHOAL_BINARY, "-p", "0", "-c", config},
              std::vector<std::string>{SHOAL_BINARY, "-t", "-c", config}}) {
            CommandResult result = test::runCommand(args, waitMs);
            EXPECT_EQ(result.status, 2) << c.name << "\n" << result.describe();
            EXPECT_EQ(result.out, "") << c.name;
            if (c.isPrefix) {
                EXPECT_EQ(result.err.rfind(expected, 0), 0u) << c.name << "\n" << result.err;
                EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
                    << c.name << "\n"
                    << result.err;
            } else {
                EXPECT_EQ(result.err, expected + "\n") << c.name;
            }
        }
    }
}

// A good CA is valid to -t, and shoal runs with it until SIGTERM; an
// OriginCAFile that cannot be read ends start-up, with the CA or alone.
TEST(InterceptionKeysTest, AGoodCaStartsAndAnUnreadableOriginCaFileDoesNot) {
    test::TempDir dir;
    const std::string certificate = dir.file("ca.pem");
    const std::string key = dir.file("ca.key");
    test::TestCa ca;
    ASSERT_TRUE(ca.write(certificate, key));
    const std::string config = dir.file("shoal.conf");
    const std::string keys =
        "InterceptHosts = downloads.test, .example.org\nCACertificate = " + certificate +
        "\nCAKey = " + key + "\n";

    ASSERT_TRUE(test::writeFile(config, keys + "OriginCAFile = " + certificate + "\n"));
    CommandResult checked = test::runCommand({SHOAL_BINARY, "-t", "-c", config}, waitMs);
    EXPECT_EQ(checked.status, 0) << checked.describe();
    EXPECT_EQ(checked.out, "shoal: " + config + ": configuration is valid\n");
    EXPECT_EQ(checked.err, "");

    test::ChildProcess shoal;
    int port = 0;
    ASSERT_EQ(test::startShoal(shoal, {"-p", "0", "-c", config}, dir.file("shoal.out"),
                               dir.file("shoal.err"), port),
              "");
    EXPECT_GT(port, 0);
    EXPECT_EQ(shoal.stop(waitMs), 0);

    const std::string missing = dir.file("missing.pem");
    for (const std::string& text :
         {keys + "OriginCAFile = " + missing + "\n", "OriginCAFile = " + missing + "\n"}) {
        ASSERT_TRUE(test::writeFile(config, text));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{SHOAL_BINARY, "-p", "0", "-c", config},
              std::vector<std::string>{SHOAL_BINARY, "-t", "-c", config}}) {
            CommandResult result = test::runCommand(args, waitMs);
            EXPECT_EQ(result.status, 2) << text << result.describe();
            EXPECT_EQ(result.out, "") << text;
            EXPECT_EQ(result.err.rfind("shoal: OriginCAFile " + missing + ": ", 0), 0u)
                << text << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

} // namespace
