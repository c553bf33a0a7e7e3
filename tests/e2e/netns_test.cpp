// End-to-end tests of the shoal binary in a network namespace of the test's
// own, with addresses that this machine does not otherwise have:
// - who may use it: with the public documentation address 203.0.113.5 also
//   on the loopback, shoal serves a client from 127.0.0.1 and closes a
//   client from 203.0.113.5 before reading a byte of it, whether it asks for
//   a page or for a tunnel to a service that listens on loopback only;
// - the loop guard: with a second address whose route takes a third one as
//   its source, a request for the proxy's own port at that address, plain
//   or by CONNECT, is refused at once instead of making the proxy connect to
//   itself again and again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory, whose www holds the page served. Prints one "name=value" line per
// finding; exits 90 when the namespace's network cannot be set up.
const char clientsScript[] = R"(
cd "$2" || exit 91
ip link set lo up || exit 90
ip addr add 203.0.113.5/32 dev lo || exit 90
python3 -m http.server --bind 127.0.0.1 --directory "$2/www" 8080 >origin.log 2>&1 &
origin=$!
"$1" >shoal.out 2>shoal.err &
shoal=$!

# Until each listens: connection refused is curl's status 7.
i=0
until curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:8080/ || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i+1))
done
i=0
while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/; [ $? -eq 7 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i+1))
done

curl -q -s -o direct.txt --max-time 10 --interface 203.0.113.5 http://127.0.0.1:8080/page.txt
echo "direct=$?"
# What a client from 203.0.113.5 receives: bytes of head and body.
got=$(curl -q -s -o /dev/null -w '%{size_header}+%{size_download}' --max-time 10 \
    --interface 203.0.113.5 -x http://127.0.0.1:1998 http://127.0.0.1:8080/page.txt)
echo "public=$? $got"
got=$(curl -q -s -o /dev/null -w '%{size_header}+%{size_download}' --max-time 10 \
    --interface 203.0.113.5 -x http://127.0.0.1:1998 --proxytunnel http://127.0.0.1:8080/page.txt)
echo "publictunnel=$? $got"
curl -q -s -o loopback.txt --max-time 10 -x http://127.0.0.1:1998 http://127.0.0.1:8080/page.txt
echo "loopback=$?"

kill $shoal $origin
wait $shoal
echo "shoalexit=$?"
wait $origin
exit 0
)";

// Checks that a network namespace may be made here, and runs __script in a
// new one with sh, its arguments $1... being __args. False with the reason in
// __skipped when the test cannot run here: no namespace may be made, or the
// script exits 90 (its network cannot be set up).
bool runInNamespace(const char* __script, const std::vector<std::string>& __args,
                    test::CommandResult& __run, std::string& __skipped) {
    test::CommandResult probe = test::runCommand({"unshare", "-n", "true"}, 10000);
    if (probe.status != 0) {
        __skipped = "no network namespace may be made here: " + probe.describe();
        return false;
    }
    std::vector<std::string> argv = {"unshare", "-n", "sh", "-c", __script, "sh"};
    argv.insert(argv.end(), __args.begin(), __args.end());
    __run = test::runCommand(argv);
    if (__run.status == 90) {
        __skipped = "the namespace's network cannot be set up: " + __run.describe();
        return false;
    }
    return true;
}

// The value of "name=" in __output, or "" when there is none.
std::string finding(const std::string& __output, const std::string& __name) {
    for (const std::string& line : test::splitLines(__output))
        if (line.compare(0, __name.size() + 1, __name + "=") == 0)
            return line.substr(__name.size() + 1);
    return "";
}

TEST(ShoalClientsTest, ClosesClientsFromOutsideLoopbackAndPrivateNetworks) {
    if (test::runCommand({"python3", "--version"}, 10000).status != 0)
        GTEST_SKIP() << "python3, the origin of this test, is not available";

    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    const std::string page = test::randomBytes(10000, 7);
    ASSERT_TRUE(test::writeFile(dir.file("www/page.txt"), page));

    test::CommandResult run;
    std::string skipped;
    if (!runInNamespace(clientsScript, {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;

    // The address itself reaches the origin; only the proxy turns it away,
    // with an empty reply (52) or a reset (56).
    EXPECT_EQ(finding(run.out, "direct"), "0") << run.out;
    EXPECT_TRUE(test::sameBytes(page, test::readFile(dir.file("direct.txt"))));
    for (const char* refused : {"public", "publictunnel"}) {
        std::string seen = finding(run.out, refused);
        EXPECT_TRUE(seen == "52 0+0" || seen == "56 0+0") << refused << ": " << run.out;
    }
    EXPECT_EQ(finding(run.out, "loopback"), "0") << run.out;
    EXPECT_TRUE(test::sameBytes(page, test::readFile(dir.file("loopback.txt"))));
    EXPECT_EQ(finding(run.out, "shoalexit"), "0") << test::readFile(dir.file("shoal.err"));
    EXPECT_FALSE(test::hasSanitizerReport(test::readFile(dir.file("shoal.err"))));
}

// Runs in the new namespace with $1 the shoal binary: asks for the proxy's
// own port at 10.9.0.2, which the route reaches from 10.9.0.3, plainly and by
// CONNECT, and prints curl's status for each and shoal's thread count.
const char loopScript[] = R"sh(
ip link set lo up || exit 90
ip addr add 10.9.0.2/32 dev lo || exit 90
ip addr add 10.9.0.3/32 dev lo || exit 90
ip route change local 10.9.0.2 dev lo table local proto kernel scope host src 10.9.0.3 || exit 90
"$1" >/dev/null 2>&1 &
shoal=$!
i=0
while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/; [ $? -eq 7 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i+1))
done
curl -q -s -o /dev/null -x 127.0.0.1:1998 --max-time 10 http://10.9.0.2:1998/
echo "plain=$?"
curl -q -s -o /dev/null -p -x 127.0.0.1:1998 --max-time 10 http://10.9.0.2:1998/
echo "connect=$?"
echo "threads=$(ls /proc/$shoal/task | wc -l)"
kill $shoal
wait $shoal
echo "shoalexit=$?"
exit 0
)sh";

TEST(ShoalLoopGuardTest, RefusesItsOwnPortAtEveryAddressOfTheMachine) {
    test::CommandResult run;
    std::string skipped;
    if (!runInNamespace(loopScript, {SHOAL_BINARY}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    // curl: 52, an empty reply; 56, the CONNECT refused. A loop would run
    // into curl's time limit (28) with thousands of threads.
    EXPECT_EQ(finding(run.out, "plain"), "52") << run.out;
    EXPECT_EQ(finding(run.out, "connect"), "56") << run.out;
    EXPECT_LE(std::stoi("0" + finding(run.out, "threads")), 8) << run.out;
    EXPECT_EQ(finding(run.out, "shoalexit"), "0") << run.out;
}

} // namespace
