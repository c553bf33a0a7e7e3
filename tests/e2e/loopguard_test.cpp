// End-to-end test of the loop guard: the shoal binary in a network namespace
// of the test's own, where this machine has a second address whose route
// takes a third one as its source. A request for the proxy's own port at that
// address, plain or by CONNECT, is refused at once instead of making the
// proxy connect to itself again and again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"

namespace {

// Runs in a new network namespace with the shoal binary as $1: sets the
// addresses up, starts shoal in the background, asks for its own port at
// 10.9.0.2 plainly and by CONNECT, prints curl's exit status for each and
// shoal's thread count, then stops shoal by its process id. Exit status 90:
// the namespace could not be set up.
const char script[] = R"sh(
ip link set lo up || exit 90
ip addr add 10.9.0.2/32 dev lo || exit 90
ip addr add 10.9.0.3/32 dev lo || exit 90
ip route change local 10.9.0.2 dev lo table local proto kernel scope host src 10.9.0.3 || exit 90
"$1" >/dev/null 2>&1 &
pid=$!
for i in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1998) 2>/dev/null && break
    sleep 0.1
done
curl -q -s -o /dev/null -x 127.0.0.1:1998 --max-time 10 http://10.9.0.2:1998/
echo "plain $?"
curl -q -s -o /dev/null -p -x 127.0.0.1:1998 --max-time 10 http://10.9.0.2:1998/
echo "connect $?"
echo "threads $(ls /proc/$pid/task | wc -l)"
kill $pid
wait $pid
echo "exit $?"
)sh";

TEST(LoopGuardTest, RefusesItsOwnPortAtEveryAddressOfTheMachine) {
    if (test::runCommand({"unshare", "-n", "true"}).status != 0)
        GTEST_SKIP() << "this machine allows no network namespace (unshare -n)";
    test::CommandResult result =
        test::runCommand({"unshare", "-n", "bash", "-c", script, "bash", SHOAL_BINARY}, 60000);
    if (result.status == 90)
        GTEST_SKIP() << "no addresses could be set up in the namespace: " << result.err;
    // curl: 52, an empty reply; 56, the CONNECT refused. A loop would run
    // into curl's time limit (28) with thousands of threads.
    std::vector<std::string> lines = test::splitLines(result.out);
    ASSERT_EQ(4u, lines.size()) << result.describe() << result.out;
    EXPECT_EQ("plain 52", lines[0]) << result.out;
    EXPECT_EQ("connect 56", lines[1]) << result.out;
    EXPECT_LE(std::stoi(lines[2].substr(8)), 8) << lines[2];
    EXPECT_EQ("exit 0", lines[3]);
}

} // namespace
