// End-to-end tests of the shoal binary in a network namespace of the test's
// own, with addresses that this machine does not otherwise have:
// - who may use it: with the public documentation address 203.0.113.5 also
//   on the loopback, shoal serves a client from 127.0.0.1 and closes a
//   client from 203.0.113.5 before reading a byte of it, whether it asks for
//   a page or for a tunnel to a service that listens on loopback only;
// - the loop guard: with a second address whose route takes a third one as
//   its source, a request for the proxy's own port at that address, plain
//   or by CONNECT, is refused at once instead of making the proxy connect to
//   itself again and again;
// - origins on the proxy's machine: a client on the network (in a second
//   namespace, joined by a veth pair) is refused a page from and a tunnel to
//   a service on the proxy's loopback, on an address routed to its loopback,
//   and on a link-local address beside it, while a client on loopback gets
//   them all;
// - the Via guard: a request for the proxy's own port at an address routed
//   to this machine, whose connections come from another of its addresses,
//   comes back bearing the proxy's Via entry and is refused at once;
// - who reads the pages: a client on the network gets "403" for the pages
//   that tell what every client downloads, and /healthz, until StatusAllow
//   names its network; a client on loopback gets them all;
// - a balancer's word: a PROXY header that names 127.0.0.1 never makes its
//   client this machine's, for the pages; for the services on loopback only
//   when the balancer itself connects from loopback.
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
    if (!test::runInNamespace(clientsScript, {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;

    // The address itself reaches the origin; only the proxy turns it away,
    // with an empty reply (52) or a reset (56).
    EXPECT_EQ(test::finding(run.out, "direct"), "0") << run.out;
    EXPECT_TRUE(test::sameBytes(page, test::readFile(dir.file("direct.txt"))));
    for (const char* refused : {"public", "publictunnel"}) {
        std::string seen = test::finding(run.out, refused);
        EXPECT_TRUE(seen == "52 0+0" || seen == "56 0+0") << refused << ": " << run.out;
    }
    EXPECT_EQ(test::finding(run.out, "loopback"), "0") << run.out;
    EXPECT_TRUE(test::sameBytes(page, test::readFile(dir.file("loopback.txt"))));
    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << test::readFile(dir.file("shoal.err"));
    EXPECT_FALSE(test::hasSanitizerReport(test::readFile(dir.file("shoal.err"))));
}

// Runs in the new namespace with $1 the shoal binary: asks for the proxy's
// own port at 10.9.0.2, which the route reaches from 10.9.0.3, plainly and by
// CONNECT, and prints curl's status for each (and the plain one's HTTP
// status) and shoal's thread count.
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
code=$(curl -q -s -o /dev/null -w '%{http_code}' -x 127.0.0.1:1998 --max-time 10 http://10.9.0.2:1998/)
echo "plain=$? $code"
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
    if (!test::runInNamespace(loopScript, {SHOAL_BINARY}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    // The plain request is for the proxy's own pages, which have no "/"
    // (404); curl's 56: the CONNECT refused. A loop would run into curl's
    // time limit (28) with thousands of threads.
    EXPECT_EQ(test::finding(run.out, "plain"), "0 404") << run.out;
    EXPECT_EQ(test::finding(run.out, "connect"), "56") << run.out;
    EXPECT_LE(std::stoi("0" + test::finding(run.out, "threads")), 8) << run.out;
    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << run.out;
}

// The lines of a script that make a second namespace (the process $net's),
// the network, joined to the script's by a veth pair: its side shoal0 with
// 192.168.77.1, the network's shoal1 with 192.168.77.2, both up, and the
// network's loopback up. inNet runs a command in the network. The script
// exits 90 when the pair cannot be made; otherwise it stops the network
// ("kill $net") before it ends.
const std::string networkOverVeth = R"sh(
unshare -n sleep 600 &
net=$!
i=0
while [ "$(readlink /proc/$net/ns/net)" = "$(readlink /proc/$$/ns/net)" ] && [ $i -lt 100 ]; do
    sleep 0.05; i=$((i+1))
done
inNet() { nsenter -t $net -n "$@"; }
if ! ip link add shoal0 type veth peer name shoal1 || ! ip link set shoal1 netns $net; then
    kill $net; exit 90
fi
ip addr add 192.168.77.1/24 dev shoal0
ip link set shoal0 up
inNet ip link set lo up
inNet ip addr add 192.168.77.2/24 dev shoal1
inNet ip link set shoal1 up
)sh";

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory, whose www holds page.txt. A second namespace (the process
// $net's) is the network, joined to this one by a veth pair: this side is
// 192.168.77.1 and 169.254.1.1, the network's 192.168.77.2 and
// 169.254.169.254 (where a link-local service, as a cloud's metadata one,
// listens). Here 198.51.100.0/24 is routed to the loopback without being on
// an interface. Prints "name=status size" for each fetch: net... from the
// network through 192.168.77.1:1998, local... from loopback; exits 90 when
// the network cannot be set up.
const std::string hostOnlyScript = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
ip route add local 198.51.100.0/24 dev lo || exit 90
)sh" + networkOverVeth + R"sh(
ip addr add 169.254.1.1/16 dev shoal0
inNet ip addr add 169.254.169.254/16 dev shoal1

python3 -m http.server --bind 127.0.0.1 --directory www 18080 >loopback-origin.log 2>&1 &
loopbackOrigin=$!
python3 -m http.server --bind 0.0.0.0 --directory www 18083 >any-origin.log 2>&1 &
anyOrigin=$!
inNet python3 -m http.server --bind 0.0.0.0 --directory www 18081 >net-origin.log 2>&1 &
netOrigin=$!
"$1" >shoal.out 2>shoal.err &
shoal=$!

# Until each listens: connection refused is curl's status 7.
for url in http://127.0.0.1:18080/ http://127.0.0.1:18083/ http://127.0.0.1:1998/; do
    i=0
    while curl -q -s -o /dev/null --max-time 2 $url; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
i=0
until inNet curl -q -s -o /dev/null --max-time 2 http://169.254.169.254:18081/ || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i+1))
done

# fetch NAME CURL-ARGUMENTS...: curl, in the network when $run is inNet;
# what arrived goes to NAME.txt.
fetch() {
    name=$1; shift
    got=$($run curl -q -s -o $name.txt -w '%{http_code}/%{http_connect} %{size_header}+%{size_download}' \
        --max-time 10 "$@")
    echo "$name=$? $got"
}
for side in net local; do
    if [ $side = net ]; then
        run=inNet; proxy=http://192.168.77.1:1998
    else
        run=; proxy=http://127.0.0.1:1998
    fi
    fetch ${side}page -x $proxy http://127.0.0.1:18080/page.txt
    fetch ${side}name -x $proxy http://localhost:18080/page.txt
    fetch ${side}tunnel -x $proxy -p http://127.0.0.1:18080/page.txt
    fetch ${side}routed -x $proxy http://198.51.100.7:18083/page.txt
    fetch ${side}interface -x $proxy http://192.168.77.1:18083/page.txt
    fetch ${side}linklocal -x $proxy http://169.254.169.254:18081/page.txt
    fetch ${side}linktunnel -x $proxy -p http://169.254.169.254:18081/page.txt
    fetch ${side}remote -x $proxy http://192.168.77.2:18081/page.txt
done
# The network side's origin serves what it is asked directly.
run=inNet
fetch direct http://169.254.169.254:18081/page.txt

kill $shoal $loopbackOrigin $anyOrigin $netOrigin
wait $shoal
echo "shoalexit=$?"
wait $loopbackOrigin $anyOrigin $netOrigin
kill $net
wait $net
exit 0
)sh";

TEST(ShoalHostOnlyOriginsTest, ServesThisMachineAndItsLinkToLoopbackClientsOnly) {
    if (test::runCommand({"python3", "--version"}, 10000).status != 0)
        GTEST_SKIP() << "python3, the origin of this test, is not available";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    const std::string page = test::randomBytes(10000, 11);
    ASSERT_TRUE(test::writeFile(dir.file("www/page.txt"), page));

    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(hostOnlyScript.c_str(), {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    const std::string err = test::readFile(dir.file("shoal.err"));

    // The network reaches the link-local service itself, and the proxy
    // serves it what lies beyond this machine.
    for (const char* served :
         {"direct", "netremote", "localpage", "localname", "localtunnel", "localrouted",
          "localinterface", "locallinklocal", "locallinktunnel", "localremote"}) {
        EXPECT_EQ(test::finding(run.out, served).substr(0, 2), "0 ") << served << ": " << run.out;
        EXPECT_TRUE(test::sameBytes(page, test::readFile(dir.file(std::string(served) + ".txt"))))
            << served;
    }
    // Refused with shoal's "403", whose page says why, in place of the
    // service's page; a CONNECT with "403" in place of "200 Established"
    // (curl: 56), without a byte of the service.
    for (const char* refused :
         {"netpage", "netname", "netrouted", "netinterface", "netlinklocal"}) {
        std::string seen = test::finding(run.out, refused);
        EXPECT_EQ(seen.substr(0, 10), "0 403/000 ") << refused << ": " << run.out;
        EXPECT_TRUE(
            test::contains(test::readFile(dir.file(std::string(refused) + ".txt")),
                           "<title>This machine and its link are for local clients only</title>"))
            << refused;
    }
    for (const char* refused : {"nettunnel", "netlinktunnel"}) {
        std::string seen = test::finding(run.out, refused);
        EXPECT_EQ(seen.substr(0, 11), "56 000/403 ") << refused << ": " << run.out;
        EXPECT_EQ(seen.substr(seen.size() - 2), "+0") << refused << ": " << run.out;
    }
    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << err;
    EXPECT_FALSE(test::hasSanitizerReport(err));
}

// Runs in the new namespace with $1 the shoal binary: 198.51.100.0/24 is
// routed to the loopback with 10.9.0.3, another address of the loopback
// (not a loopback one), as the source of its connections, so that a connection to 198.51.100.7
// neither goes to an address of this machine nor comes from the one it goes
// to. Asks one shoal (port 1998) for its own port there, then a second one
// (port 1999) through the first; prints curl's status, and each shoal's
// access log lines go to first.out and second.out.
const char viaLoopScript[] = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
ip addr add 10.9.0.3/32 dev lo || exit 90
ip route add local 198.51.100.0/24 dev lo src 10.9.0.3 || exit 90
for name in first second; do
    printf 'LogDirectory = %s\n' "$2/$name-log" >$name.conf
done
"$1" -p 1998 -c first.conf >first.out 2>first.err &
first=$!
"$1" -p 1999 -c second.conf >second.out 2>second.err &
second=$!
for port in 1998 1999; do
    i=0
    while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:$port/; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
got=$(curl -q -s -o own.html -w '%{http_code}' -x 127.0.0.1:1998 --max-time 10 \
    http://198.51.100.7:1998/own)
echo "own=$? $got"
got=$(curl -q -s -o chain.html -w '%{http_code}' -x 127.0.0.1:1998 --max-time 10 \
    http://198.51.100.7:1999/chain)
echo "chain=$? $got"
echo "threads=$(ls /proc/$first/task | wc -l)"
kill $first $second
wait $first
echo "firstexit=$?"
wait $second
echo "secondexit=$?"
exit 0
)sh";

// The access log lines of __text for __target, and how many of them have
// the outcome refused.
int countLines(const std::string& __text, const std::string& __target, int& __refused) {
    int count = 0;
    __refused = 0;
    const std::string outcome = " refused";
    for (const std::string& line : test::splitLines(__text))
        if (line.find(" GET " + __target + " ") != std::string::npos) {
            ++count;
            if (line.size() >= outcome.size() &&
                line.compare(line.size() - outcome.size(), outcome.size(), outcome) == 0)
                ++__refused;
        }
    return count;
}

TEST(ShoalLoopGuardTest, RefusesARequestThatComesBackBearingItsViaEntry) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(viaLoopScript, {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    const std::string first = test::readFile(dir.file("first.out"));
    const std::string second = test::readFile(dir.file("second.out"));
    // "508", the refusal of the shoal that saw its own entry come back,
    // relayed to curl. A loop would open connection after connection until
    // every client slot is taken.
    EXPECT_EQ(test::finding(run.out, "own"), "0 508") << run.out;
    EXPECT_EQ(test::finding(run.out, "chain"), "0 508") << run.out;
    for (const char* page : {"own.html", "chain.html"})
        EXPECT_TRUE(test::contains(test::readFile(dir.file(page)),
                                   "<title>The request came round through this proxy</title>"))
            << page;
    // The first shoal took the client's request and, refused, its own once
    // more; the second took the first one's, which bears another instance's
    // entry, and, refused, its own once more.
    const std::string own = "http://198.51.100.7:1998/own";
    const std::string chain = "http://198.51.100.7:1999/chain";
    int refused = 0;
    EXPECT_EQ(countLines(first, own, refused), 2) << first;
    EXPECT_EQ(refused, 1) << first;
    EXPECT_EQ(countLines(first, chain, refused), 1) << first;
    EXPECT_EQ(refused, 0) << first;
    EXPECT_EQ(countLines(second, chain, refused), 2) << second;
    EXPECT_EQ(refused, 1) << second;
    EXPECT_LE(std::stoi("0" + test::finding(run.out, "threads")), 8) << run.out;
    EXPECT_EQ(test::finding(run.out, "firstexit"), "0") << test::readFile(dir.file("first.err"));
    EXPECT_EQ(test::finding(run.out, "secondexit"), "0") << test::readFile(dir.file("second.err"));
}

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory. A second namespace (the process $net's) is the network, joined
// to this one by a veth pair: this side 192.168.77.1, the network's
// 192.168.77.2. Runs shoal without a configuration, then with one whose
// StatusAllow names the network; prints "SIDE-RUN-PAGE=STATUS" for each page
// asked for from the network (net) and from loopback (local), and each
// shoal's exit status; exits 90 when the network cannot be set up.
const std::string statusClientsScript = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
)sh" + networkOverVeth + R"sh(
echo "StatusAllow = 10.9.0.0/16, 192.168.77.0/24" >network.conf

for conf in none network; do
    if [ $conf = none ]; then
        "$1" >shoal-$conf.out 2>shoal-$conf.err &
    else
        "$1" -c network.conf >shoal-$conf.out 2>shoal-$conf.err &
    fi
    shoal=$!
    i=0
    while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/healthz; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
    for side in net local; do
        if [ $side = net ]; then run=inNet; at=192.168.77.1; else run=; at=127.0.0.1; fi
        for page in status.json status metrics healthz; do
            code=$($run curl -q -s -o $side-$conf-$page.txt -w '%{http_code}' --max-time 10 \
                http://$at:1998/$page)
            echo "$side-$conf-$page=$code"
        done
    done
    kill $shoal
    wait $shoal
    echo "shoalexit-$conf=$?"
done
kill $net
wait $net
exit 0
)sh";

TEST(ShoalStatusClientsTest, ServesThePagesToThisMachineAndStatusAllowOnly) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(statusClientsScript.c_str(), {SHOAL_BINARY, dir.path()}, run,
                              skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;

    for (const char* conf : {"none", "network"}) {
        const bool named = std::string(conf) == "network";
        for (const char* page : {"status.json", "status", "metrics", "healthz"}) {
            const bool healthz = std::string(page) == "healthz";
            const std::string net = std::string("net-") + conf + "-" + page;
            const std::string local = std::string("local-") + conf + "-" + page;
            EXPECT_EQ(test::finding(run.out, net), named || healthz ? "200" : "403") << net << "\n"
                                                                                     << run.out;
            EXPECT_EQ(test::finding(run.out, local), "200") << local << "\n" << run.out;
            // A page refused tells nothing of what clients do.
            if (!named && !healthz) {
                const std::string refused = test::readFile(dir.file(net + ".txt"));
                EXPECT_LT(refused.size(), 200u) << refused;
                EXPECT_EQ(refused.find("127.0.0.1"), std::string::npos) << refused;
            }
        }
        const std::string err = test::readFile(dir.file(std::string("shoal-") + conf + ".err"));
        EXPECT_EQ(test::finding(run.out, std::string("shoalexit-") + conf), "0") << err;
        EXPECT_FALSE(test::hasSanitizerReport(err)) << err;
    }
    EXPECT_NE(test::readFile(dir.file("net-network-status.json.txt")).find("\"live\""),
              std::string::npos);
}

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory, whose www holds page.txt: shoal takes PROXY headers from
// 10.9.0.3, an address of this machine that is not a loopback one (as a
// balancer on another machine would connect from), and from 127.0.0.3.
// Each balancer sends a version 1 header naming 127.0.0.1 and asks for a
// page of a service on loopback, then for /status.json. Prints
// "name=STATUS-LINE" for each: remote... from 10.9.0.3, local... from
// 127.0.0.3.
const char namedLoopbackScript[] = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
ip addr add 10.9.0.3/32 dev lo || exit 90
python3 -m http.server --bind 127.0.0.1 --directory www 8080 >origin.log 2>&1 &
origin=$!
printf 'ProxyProtocolFrom = 10.9.0.3, 127.0.0.3\n' >shoal.conf
"$1" -c shoal.conf >shoal.out 2>shoal.err &
shoal=$!

# Until each listens: connection refused is curl's status 7.
i=0
until curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:8080/ || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i+1))
done
i=0
while curl -q -s -o /dev/null --max-time 2 --interface 127.0.0.5 http://127.0.0.1:1998/; \
    [ $? -eq 7 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i+1))
done

# ask NAME FROM TARGET: the first line of the answer to a GET of TARGET that
# a balancer at FROM sends behind a header naming 127.0.0.1.
ask() {
    line=$(python3 - "$2" "$3" <<'PY'
import socket, sys, urllib.parse
sock = socket.socket()
sock.settimeout(10)
sock.bind((sys.argv[1], 0))
sock.connect(("127.0.0.1", 1998))
target = sys.argv[2]
request = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (
    target, urllib.parse.urlsplit(target).netloc)
sock.sendall(b"PROXY TCP4 127.0.0.1 127.0.0.1 40000 1998\r\n" + request.encode())
data = b""
while b"\r\n" not in data:
    more = sock.recv(4096)
    if not more:
        break
    data += more
print(data.split(b"\r\n")[0].decode("latin-1") or "nothing")
PY
)
    echo "$1=$line"
}
ask remotepage 10.9.0.3 http://127.0.0.1:8080/page.txt
ask remotestatus 10.9.0.3 http://127.0.0.1:1998/status.json
ask localpage 127.0.0.3 http://127.0.0.1:8080/page.txt
ask localstatus 127.0.0.3 http://127.0.0.1:1998/status.json

kill $shoal $origin
wait $shoal
echo "shoalexit=$?"
wait $origin
exit 0
)sh";

// A header naming 127.0.0.1 from a balancer on another machine (here an
// address of this one that is not on loopback) is a client of that
// machine: refused the pages and the services on this machine's loopback,
// with "403". From a balancer on this machine's loopback it is a client on
// this machine for the services, which it could reach without the proxy,
// but still not for the pages.
TEST(ShoalBalancerClientsTest, NeverTakesANamedLoopbackClientForThisMachine) {
    if (test::runCommand({"python3", "--version"}, 10000).status != 0)
        GTEST_SKIP() << "python3, the origin of this test, is not available";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    ASSERT_TRUE(test::writeFile(dir.file("www/page.txt"), "page\n"));

    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(namedLoopbackScript, {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    // The status of the answer the finding __name saw ("HTTP/1.x 403 ...").
    auto statusOf = [&](const char* __name) {
        const std::string line = test::finding(run.out, __name);
        return line.compare(0, 7, "HTTP/1.") == 0 ? line.substr(9, 3) : line;
    };
    for (const char* refused : {"remotepage", "remotestatus", "localstatus"})
        EXPECT_EQ(statusOf(refused), "403") << refused << ": " << run.out;
    EXPECT_EQ(statusOf("localpage"), "200") << run.out;
    const std::string err = test::readFile(dir.file("shoal.err"));
    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << err;
    EXPECT_FALSE(test::hasSanitizerReport(err));
}

} // namespace
