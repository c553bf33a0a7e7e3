// End-to-end tests of HTTPS interception with real nginx, curl, wget and
// openssl, in a network namespace of the test's own and a mount namespace
// whose /etc/hosts names made-up hosts on loopback addresses. nginx listens
// with TLS on port 443 of each, with a leaf from an origin CA the test makes
// (or a self-signed, expired or wrong-name one); shoal runs with its own CA
// (shoal --make-ca) and intercepts the hosts it is told to:
// - a listed host's download is accelerated (range requests at the origin)
//   and exact, for curl and wget, under a leaf of shoal's CA, with HTTP/1.1
//   for a client that offers h2 to an origin that speaks it; two requests on
//   one client connection share one CONNECT; the leaf's names, key usage and
//   lifetime; the CA key file's mode;
// - what it may not look inside is tunnelled: a host not listed, a listed
//   host whose certificate does not verify (the client sees the origin's own
//   certificate and fails as it does without shoal), a client that refused
//   shoal's leaf (on its next try), a server name other than the CONNECT
//   host, first bytes that are not TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "testsupport.h"

namespace {

using test::accessFields;
using test::joinLines;

// The first part of every scenario, run in the new namespaces with $1 the
// shoal binary and $2 a scratch directory whose www holds the served files:
// the hosts file, the origin CA and the origins' leaves, shoal's CA, nginx
// with a TLS server on port 443 of each host's address (paced at 2 MiB/s per
// connection under /paced/, HTTP/2 offered), and shoal on port 1998
// intercepting downloads.test, pinned.test and the hosts with bad
// certificates, and the lines of $3 (none when empty) as further keys.
// Exits 90 when the network or the hosts file cannot be set up, 92 when a
// certificate cannot be made, 93 when shoal cannot make its CA, 94 when
// shoal does not start.
const char setUpScript[] = R"sh(
cd "$2" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
cat >hosts <<EOF
127.0.0.1 localhost
127.0.0.5 downloads.test
127.0.0.6 other.test
127.0.0.7 pinned.test
127.0.0.8 selfsigned.test
127.0.0.9 expired.test
127.0.0.10 wrongname.test
EOF
mount --bind "$2/hosts" /etc/hosts || exit 90

ec="-nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256"
openssl req -x509 -new $ec -keyout origin-ca.key -out origin-ca.pem -days 2 \
    -subj "/CN=Origin Test CA" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>>certs.log || exit 92
# leaf HOST NAME DAYS: HOST's key and leaf, for the name NAME, signed by the
# origin CA and valid for DAYS days from now (-1: it expired a day ago).
leaf() {
    openssl req -new $ec -keyout $1.key -out $1.csr -subj "/CN=$1" 2>>certs.log &&
    printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' $2 >$1.ext &&
    openssl x509 -req -in $1.csr -CA origin-ca.pem -CAkey origin-ca.key -CAcreateserial \
        -days $3 -extfile $1.ext -out $1.pem 2>>certs.log
}
leaf downloads.test downloads.test 2 && leaf other.test other.test 2 &&
    leaf pinned.test pinned.test 2 && leaf expired.test expired.test -1 &&
    leaf wrongname.test elsewhere.test 2 || exit 92
openssl req -x509 -new $ec -keyout selfsigned.test.key -out selfsigned.test.pem -days 2 \
    -subj /CN=selfsigned.test -addext subjectAltName=DNS:selfsigned.test 2>>certs.log || exit 92
"$1" --make-ca shoal-ca >make-ca.out 2>&1 || exit 93
cat shoal-ca/shoal-ca.pem origin-ca.pem >both-cas.pem
echo "keymode=$(stat -c %a shoal-ca/shoal-ca.key)"

mkdir -p nginx/temp log
{
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $2/nginx/nginx.pid; error_log $2/nginx/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  log_format ranges '\$host \$connection \$status \"\$request\" \"\$http_range\"';"
    echo "  access_log $2/nginx/access.log ranges;"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${temp}_temp_path $2/nginx/temp/$temp;"
    done
    echo "  types { text/plain txt; application/octet-stream bin; }"
    echo "  keepalive_timeout 60s; keepalive_requests 10000;"
    for host in downloads.test:5 other.test:6 pinned.test:7 selfsigned.test:8 \
                expired.test:9 wrongname.test:10; do
        name=${host%:*}
        echo "  server {"
        echo "    listen 127.0.0.${host#*:}:443 ssl http2;"
        echo "    ssl_certificate $2/$name.pem; ssl_certificate_key $2/$name.key;"
        echo "    root $2/www;"
        echo "    location /paced/ { limit_rate 2m; }"
        echo "    location /vhost/ { root $2/vhosts/\$host; }"
        echo "  }"
    done
    echo "}"
} >nginx/nginx.conf
nginx -p "$2/nginx/" -e "$2/nginx/error.log" -c "$2/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
nginx=$!

cat >shoal.conf <<EOF
InterceptHosts = downloads.test, pinned.test, selfsigned.test, expired.test, wrongname.test
CACertificate = $2/shoal-ca/shoal-ca.pem
CAKey = $2/shoal-ca/shoal-ca.key
OriginCAFile = $2/origin-ca.pem
LogDirectory = $2/log
EOF
[ -z "$3" ] || printf '%s\n' "$3" >>shoal.conf
"$1" -c shoal.conf >shoal.out 2>shoal.err &
shoal=$!
proxy=http://127.0.0.1:1998

# Until each listens: connection refused is curl's status 7.
for url in https://downloads.test/ https://wrongname.test/ http://127.0.0.1:1998/; do
    i=0
    while curl -q -s -k -o /dev/null --max-time 2 $url; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
if ! kill -0 $shoal 2>/dev/null; then
    kill $nginx
    wait $nginx
    exit 94
fi

# fetch NAME CURL-ARGUMENTS...: curl -v, the body into NAME.bin and the
# trace into NAME.err; prints NAME=STATUS, NAME.version= the HTTP version
# answered and NAME.issuer= the issuer of the certificate curl was shown (none
# when its handshake failed).
fetch() {
    name=$1; shift
    got=$(curl -q -s -v -o $name.bin -w '%{http_version}' --max-time 60 "$@" 2>$name.err)
    echo "$name=$?"
    echo "$name.version=$got"
    echo "$name.issuer=$(sed -n 's/^\*  issuer: //p' $name.err | head -n 1)"
}
# status: prints from shoal's /status.json each finished exchange of outcome
# origin-unverified as unverified.HOST=REASON, and each refusal remembered as
# refusal.HOST=CLIENT until HH:MM; HINT.
status() {
    curl -q -s --max-time 10 -o status.json http://127.0.0.1:1998/status.json
    python3 -c '
import json, sys
page = json.load(open(sys.argv[1]))
for row in page["finished"]:
    if row["outcome"] == "origin-unverified":
        print("unverified.%s=%s" % (row["target"].split(":")[0], row["reason"]))
for row in page["refusals"]:
    print("refusal.%s=%s until %s; %s" % (row["host"], row["client"], row["until"], row["hint"]))
' status.json
}
# sclient NAME OPENSSL-S_CLIENT-ARGUMENTS...: openssl s_client through shoal;
# the first certificate it was shown goes to NAME.pem; prints NAME.verify=
# its verdict on the chain and NAME.issuer= the certificate's issuer.
sclient() {
    name=$1; shift
    openssl s_client -proxy 127.0.0.1:1998 -showcerts "$@" </dev/null >$name.out 2>$name.err
    awk '/-----BEGIN CERTIFICATE-----/ { n++ } n == 1 { print }
         /-----END CERTIFICATE-----/ && n == 1 { exit }' $name.out >$name.pem
    echo "$name.verify=$(sed -n 's/^ *Verify return code: //p' $name.out | head -n 1)"
    echo "$name.issuer=$(openssl x509 -in $name.pem -noout -issuer -nameopt RFC2253 | cut -d= -f2-)"
}
)sh";

// Two virtual hosts on one address, each with a body of its own under
// /vhost/: a client that names the other host inside the tunnel to
// downloads.test is refused, and the next client of downloads.test gets
// downloads.test's body (shoal stores what it fetches, CacheDirectory). The
// bodies are in vhosts/NAME/vhost/f.bin.
const char virtualHostsScript[] = R"sh(
fetch asother -f --cacert shoal-ca/shoal-ca.pem -x $proxy -H 'Host: other.test' \
    https://downloads.test/vhost/f.bin
fetch own --cacert shoal-ca/shoal-ca.pem -x $proxy https://downloads.test/vhost/f.bin
fetch again --cacert shoal-ca/shoal-ca.pem -x $proxy https://downloads.test/vhost/f.bin
)sh";

// The last part of every scenario: stops shoal and nginx by their process
// ids and prints shoal's exit status.
const char tearDownScript[] = R"sh(
kill $shoal
wait $shoal
echo "shoalexit=$?"
kill $nginx
wait $nginx
exit 0
)sh";

// A listed host: the paced download by curl offering h2 (and the origin's
// answer to curl directly, for comparison), the range requests nginx logged
// for it, the same by wget, two URLs on one curl command line, and the leaf
// openssl s_client is shown, with shoal's CA's subject and end.
const char interceptedScript[] = R"sh(
fetch direct --http2 --cacert origin-ca.pem https://downloads.test/page.txt
fetch paced --http2 --cacert shoal-ca/shoal-ca.pem -x $proxy https://downloads.test/paced/big.bin
echo "paced.alpn=$(sed -n 's/^\* ALPN: server accepted //p' paced.err)"
echo "ranges=$(grep -c '^downloads.test .*"GET /paced/big.bin HTTP/1.1" "bytes=' nginx/access.log)"
wget -q -O wget.bin -e use_proxy=yes -e https_proxy=127.0.0.1:1998 \
    --ca-certificate=shoal-ca/shoal-ca.pem --timeout=60 --tries=1 \
    https://downloads.test/paced/big.bin 2>wget.err
echo "wget=$?"
curl -q -s -v --max-time 60 --cacert shoal-ca/shoal-ca.pem -x $proxy \
    -o first.bin https://downloads.test/page.txt \
    -o second.bin https://downloads.test/two.bin 2>keptalive.err
echo "keptalive=$?"
echo "keptalive.connects=$(grep -c '^> CONNECT ' keptalive.err)"

sclient leaf -connect downloads.test:443 -servername downloads.test -CAfile shoal-ca/shoal-ca.pem
echo "leaf.names=$(openssl x509 -in leaf.pem -noout -ext subjectAltName | sed -n '2s/^ *//p')"
echo "leaf.usage=$(openssl x509 -in leaf.pem -noout -ext extendedKeyUsage | sed -n '2s/^ *//p')"
echo "ca.subject=$(openssl x509 -in shoal-ca/shoal-ca.pem -noout -subject -nameopt RFC2253 | cut -d= -f2-)"
# epoch FILE startdate|enddate: the date as seconds since the epoch.
epoch() { date -d "$(openssl x509 -in $1 -noout -$2 | cut -d= -f2)" +%s; }
echo "leaf.notbefore=$(epoch leaf.pem startdate)"
echo "leaf.notafter=$(epoch leaf.pem enddate)"
echo "ca.notafter=$(epoch shoal-ca/shoal-ca.pem enddate)"
echo "now=$(date +%s)"
)sh";

// What shoal must tunnel: a host not listed; listed hosts whose certificate
// does not verify, each fetched directly and through shoal, trusting both
// CAs and then nothing (-k); a client that trusts only the origin CA, twice
// (after shoal has logged the first refusal); a server name other than the
// CONNECT host; plain HTTP inside a CONNECT to a listed host.
const char tunnelledScript[] = R"sh(
fetch directother --cacert origin-ca.pem https://other.test/page.txt
fetch other --cacert origin-ca.pem -x $proxy https://other.test/page.txt
for host in selfsigned expired wrongname; do
    fetch direct$host --cacert both-cas.pem https://$host.test/page.txt
    fetch $host --cacert both-cas.pem -x $proxy https://$host.test/page.txt
    fetch directinsecure$host -k https://$host.test/page.txt
    fetch insecure$host -k -x $proxy https://$host.test/page.txt
done

fetch refused --cacert origin-ca.pem -x $proxy https://pinned.test/page.txt
i=0
until grep -q ' client-refused-certificate.$' log/*.txt 2>/dev/null || [ $i -ge 50 ]; do
    sleep 0.1; i=$((i+1))
done
fetch retried --cacert origin-ca.pem -x $proxy https://pinned.test/page.txt

sclient othername -connect downloads.test:443 -servername other.test -CAfile origin-ca.pem
got=$(curl -q -s -o plaintext.bin -w '%{http_code}' --max-time 10 -p -x $proxy \
    http://downloads.test:443/page.txt)
echo "plaintext=$? $got"
status
)sh";

// A client that refuses no certificate and takes none: it sends its hello for
// pinned.test into a tunnel and hangs up; then curl trusting shoal's CA,
// which is intercepted. openssl s_client trusting only the origin CA refuses
// shoal's leaf with an alert: curl trusting shoal's CA is tunnelled then
// (and fails on the origin's certificate), and /status lists the refusal;
// after a SIGHUP, intercepted again. The console's lines about refusals.
const char hint[] = "trust shoal-ca.pem (README: HTTPS)";
const char forgivenScript[] = R"sh(
# waitlog PATTERN: until a line of the daily log (each ends in CR LF) matches
# PATTERN.
waitlog() {
    i=0
    until grep -q "$1" log/*.txt 2>/dev/null || [ $i -ge 50 ]; do
        sleep 0.1; i=$((i+1))
    done
}
hello=$(python3 -c '
import socket, ssl
s = socket.create_connection(("127.0.0.1", 1998))
s.sendall(b"CONNECT pinned.test:443 HTTP/1.1\r\nHost: pinned.test:443\r\n\r\n")
head = b""
while not head.endswith(b"\r\n\r\n"):
    byte = s.recv(1)
    if not byte:
        break
    head += byte
outgoing = ssl.MemoryBIO()
tls = ssl.create_default_context().wrap_bio(ssl.MemoryBIO(), outgoing,
                                            server_hostname="pinned.test")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
s.sendall(outgoing.read())
s.close()
print(head.split(b"\r\n")[0].decode())
' 2>hello.err)
echo "hello=$hello"
waitlog ' pinned.test:443 .* client-gone.$'
fetch afterclose --cacert shoal-ca/shoal-ca.pem -x $proxy https://pinned.test/page.txt

echo "until.before=$(date -d '+5 min' +%H:%M)"
openssl s_client -proxy 127.0.0.1:1998 -connect pinned.test:443 -servername pinned.test \
    -CAfile origin-ca.pem -verify_return_error </dev/null >refusal.out 2>refusal.err
echo "refusal=$?"
echo "until.after=$(date -d '+5 min' +%H:%M)"
waitlog ' client-refused-certificate.$'
fetch whilerefused --cacert shoal-ca/shoal-ca.pem -x $proxy https://pinned.test/page.txt
sclient shown -connect pinned.test:443 -servername pinned.test -CAfile shoal-ca/shoal-ca.pem
status
kill -HUP $shoal
i=0
while status | grep -q '^refusal[.]' && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i+1))
done
fetch afterhup --cacert shoal-ca/shoal-ca.pem -x $proxy https://pinned.test/page.txt
echo "console.count=$(grep -c "refused shoal's certificate" shoal.out)"
echo "console=$(grep "refused shoal's certificate" shoal.out | head -n 1)"
)sh";

// The drain cuts an intercepted download: curl, reading at 1 MiB/s, has the
// paced body under way when shoal is told to stop (with DrainSeconds = 1).
// Prints how shoal ended, curl's status and the bytes curl received.
const char drainCutScript[] = R"sh(
curl -q -s --cacert shoal-ca/shoal-ca.pem -x $proxy --limit-rate 1M --max-time 60 \
    -o cut.bin -w '%{size_download}' https://downloads.test/paced/big.bin >cut.size 2>cut.err &
client=$!
i=0
until [ -s cut.bin ] || [ $i -ge 100 ]; do sleep 0.1; i=$((i+1)); done
sleep 1
kill -TERM $shoal
wait $shoal
echo "shoalexit=$?"
wait $client
echo "cut=$?"
echo "cut.size=$(cat cut.size)"
)sh";

// The access log lines whose target is __target.
std::vector<std::vector<std::string>> linesFor(const std::vector<std::string>& __log,
                                               const std::string& __target) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& line : __log) {
        std::vector<std::string> fields = accessFields(line);
        if (fields.size() == 9 && fields[3] == __target)
            lines.push_back(fields);
    }
    return lines;
}

class HttpsInterceptionTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"nginx", "openssl", "curl", "wget", "python3"})
            if (test::runCommand(
                    {"sh", "-c", std::string("PATH=$PATH:/usr/sbin command -v ") + tool}, 10000)
                    .status != 0)
                GTEST_SKIP() << tool << " is not available";
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("www/paced").c_str(), 0755), 0);
        ASSERT_TRUE(test::writeFile(dir.file("www/page.txt"), page));
        ASSERT_TRUE(test::writeFile(dir.file("www/two.bin"), two));
        ASSERT_TRUE(test::writeFile(dir.file("www/paced/big.bin"), big));
    }

    // Runs the scenario __script between the set-up and the tear-down; false
    // with the reason in __skipped when it cannot run here.
    // __keys: further lines of shoal's configuration.
    bool runScenario(const char* __script, std::string& __skipped, const std::string& __keys = "") {
        const std::string script = std::string(setUpScript) + __script + tearDownScript;
        // Under the sanitizers shoal is several times slower.
        return test::runInNamespace(script.c_str(), {SHOAL_BINARY, dir.path(), __keys}, run,
                                    __skipped, true, 240000);
    }

    // On a failure, every finding of the scenario once.
    void TearDown() override {
        if (HasFailure())
            std::cerr << "findings:\n"
                      << run.out << "shoal's standard error:\n"
                      << test::readFile(dir.file("shoal.err"));
    }

    std::string found(const std::string& __name) const { return test::finding(run.out, __name); }
    std::string fetched(const std::string& __name) const {
        return test::readFile(dir.file(__name + ".bin"));
    }

    // Checks how shoal ended: status 0, no sanitizer report.
    void expectCleanExit() const {
        const std::string err = test::readFile(dir.file("shoal.err"));
        EXPECT_EQ(found("shoalexit"), "0") << err;
        EXPECT_FALSE(test::hasSanitizerReport(err)) << err;
    }

    test::TempDir dir;
    test::CommandResult run;
    const std::string page = test::randomBytes(10000, 25);
    const std::string two = test::randomBytes(1 << 20, 26);
    const std::string big = test::randomBytes(16 << 20, 27);
};

TEST_F(HttpsInterceptionTest, AcceleratesAListedHostsDownloadUnderALeafOfItsOwnCa) {
    std::string skipped;
    if (!runScenario(interceptedScript, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << test::readFile(dir.file("shoal.err"));
    EXPECT_EQ(found("keymode"), "600");

    // The origin answers h2 to a client that offers it; through shoal, whose
    // leaf the client is shown, the answer is HTTP/1.1, exact, and was
    // fetched in ranges at the origin.
    EXPECT_EQ(found("direct"), "0");
    EXPECT_EQ(found("direct.version"), "2");
    EXPECT_EQ(found("paced"), "0") << test::readFile(dir.file("paced.err"));
    EXPECT_EQ(found("paced.version"), "1.1");
    EXPECT_EQ(found("paced.alpn"), "http/1.1");
    EXPECT_TRUE(test::contains(found("paced.issuer"), "shoal CA"));
    EXPECT_TRUE(test::sameBytes(big, fetched("paced")));
    EXPECT_GE(std::stoi("0" + found("ranges")), 2) << test::readFile(dir.file("nginx/access.log"));
    EXPECT_EQ(found("wget"), "0") << test::readFile(dir.file("wget.err"));
    EXPECT_TRUE(test::sameBytes(big, fetched("wget")));

    // Two URLs on one command line: one CONNECT, both bodies exact.
    EXPECT_EQ(found("keptalive"), "0");
    EXPECT_EQ(found("keptalive.connects"), "1") << test::readFile(dir.file("keptalive.err"));
    EXPECT_TRUE(test::sameBytes(page, fetched("first")));
    EXPECT_TRUE(test::sameBytes(two, fetched("second")));

    // The leaf: for the host, a server's, signed by shoal's CA, valid from
    // about an hour before it was made for at most 180 days, within the CA's
    // own end.
    const std::string caSubject = found("ca.subject");
    EXPECT_TRUE(test::contains(caSubject, "shoal CA"));
    EXPECT_EQ(found("leaf.verify"), "0 (ok)") << test::readFile(dir.file("leaf.err"));
    EXPECT_EQ(found("leaf.issuer"), caSubject);
    EXPECT_EQ(found("leaf.names"), "DNS:downloads.test");
    EXPECT_EQ(found("leaf.usage"), "TLS Web Server Authentication");
    const long long notBefore = std::stoll("0" + found("leaf.notbefore"));
    const long long notAfter = std::stoll("0" + found("leaf.notafter"));
    const long long now = std::stoll("0" + found("now"));
    EXPECT_GE(now - notBefore, 3600 - 60);
    EXPECT_LE(now - notBefore, 3600 + 600);
    EXPECT_GT(notAfter, now);
    EXPECT_LE(notAfter - notBefore, 180LL * 24 * 60 * 60);
    EXPECT_LE(notAfter, std::stoll("0" + found("ca.notafter")));

    // One access log line per exchange inside the tunnel: the paced body
    // twice (curl, wget), accelerated; no tunnel line for the host.
    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::vector<std::vector<std::string>> paced =
        linesFor(log, "https://downloads.test/paced/big.bin");
    EXPECT_EQ(paced.size(), 2u) << joinLines(log);
    for (const std::vector<std::string>& fields : paced) {
        EXPECT_EQ(fields[2], "GET");
        EXPECT_EQ(fields[4], "200");
        EXPECT_EQ(fields[5], std::to_string(big.size()));
        EXPECT_EQ(fields[7], "accelerated") << joinLines(log);
        EXPECT_EQ(fields[8], "ok");
    }
    for (const char* target : {"https://downloads.test/page.txt", "https://downloads.test/two.bin"})
        EXPECT_EQ(linesFor(log, target).size(), 1u) << target << "\n" << joinLines(log);
    EXPECT_TRUE(linesFor(log, "downloads.test:443").empty()) << joinLines(log);

    // The access file names the origin each exchange inside the tunnel
    // reached, the second one on the kept-alive connection too.
    const std::string accessFile = test::readFile(dir.file("log/access.log"));
    int intercepted = 0;
    for (const std::string& line : test::splitLines(accessFile)) {
        if (!test::contains(line, " https://downloads.test/"))
            continue;
        ++intercepted;
        EXPECT_TRUE(test::contains(line, " - DIRECT/127.0.0.5 ")) << line;
    }
    EXPECT_EQ(intercepted, 4) << accessFile;
    expectCleanExit();
}

TEST_F(HttpsInterceptionTest, TunnelsWhatItMayNotLookInside) {
    std::string skipped;
    if (!runScenario(tunnelledScript, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << test::readFile(dir.file("shoal.err"));
    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::string originIssuer = found("directother.issuer");
    EXPECT_EQ(originIssuer, "CN=Origin Test CA");

    // A host not listed: the client is shown the origin's certificate.
    EXPECT_EQ(found("other"), "0");
    EXPECT_EQ(found("other.issuer"), originIssuer);
    EXPECT_TRUE(test::sameBytes(page, fetched("other")));
    const std::vector<std::vector<std::string>> other = linesFor(log, "other.test:443");
    ASSERT_EQ(other.size(), 1u) << joinLines(log);
    EXPECT_EQ(other[0][7], "tunnel");
    EXPECT_EQ(other[0][8], "ok");

    // A listed host whose certificate does not verify: through shoal the
    // client fails as it does directly, even trusting shoal's CA, and with -k
    // it is shown the origin's own certificate.
    for (const std::string host : {"selfsigned", "expired", "wrongname"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(found("direct" + host), "60");
        EXPECT_EQ(found(host), found("direct" + host));
        EXPECT_EQ(found("insecure" + host), "0");
        EXPECT_FALSE(found("insecure" + host + ".issuer").empty());
        EXPECT_EQ(found("insecure" + host + ".issuer"), found("directinsecure" + host + ".issuer"));
        EXPECT_TRUE(test::sameBytes(page, fetched("insecure" + host)));
        const std::vector<std::vector<std::string>> lines = linesFor(log, host + ".test:443");
        EXPECT_EQ(lines.size(), 2u) << joinLines(log);
        for (const std::vector<std::string>& fields : lines) {
            EXPECT_EQ(fields[7], "tunnel") << joinLines(log);
            EXPECT_EQ(fields[8], "origin-unverified") << joinLines(log);
        }
    }
    // Why, in OpenSSL's words, on the status page.
    EXPECT_EQ(found("unverified.selfsigned.test"), "self-signed certificate");
    EXPECT_EQ(found("unverified.expired.test"), "certificate has expired");
    EXPECT_EQ(found("unverified.wrongname.test"), "hostname mismatch");

    // A client that refuses shoal's leaf fails once; its next try is
    // tunnelled.
    EXPECT_EQ(found("refused"), "60");
    EXPECT_EQ(found("retried"), "0") << test::readFile(dir.file("retried.err"));
    EXPECT_EQ(found("retried.issuer"), originIssuer);
    EXPECT_TRUE(test::sameBytes(page, fetched("retried")));
    int refusals = 0;
    for (const std::string& line : log) {
        std::vector<std::string> fields = accessFields(line);
        if (fields.back() != "client-refused-certificate")
            continue;
        ++refusals;
        EXPECT_TRUE(test::contains(line, "pinned.test")) << line;
    }
    EXPECT_EQ(refusals, 1) << joinLines(log);
    const std::vector<std::vector<std::string>> retried = linesFor(log, "pinned.test:443");
    ASSERT_FALSE(retried.empty()) << joinLines(log);
    EXPECT_EQ(retried.back()[7], "tunnel") << joinLines(log);
    EXPECT_EQ(retried.back()[8], "ok") << joinLines(log);

    // Another server name than the CONNECT host, and plain HTTP: both reach
    // the origin untouched.
    EXPECT_EQ(found("othername.verify"), "0 (ok)");
    EXPECT_EQ(found("othername.issuer"), "CN=Origin Test CA");
    EXPECT_EQ(found("plaintext"), "0 400");
    EXPECT_TRUE(
        test::contains(fetched("plaintext"), "The plain HTTP request was sent to HTTPS port"))
        << fetched("plaintext");

    // The refusal is on the status page with what to do.
    EXPECT_TRUE(test::contains(found("refusal.pinned.test"), "127.0.0.1 until "));
    const std::string listed = found("refusal.pinned.test");
    EXPECT_EQ(listed.substr(listed.find(';') + 1), std::string(" ") + hint) << listed;

    // Nothing was looked inside.
    for (const std::string& line : log)
        EXPECT_FALSE(test::contains(line, " https://") &&
                     accessFields(line).back() != "client-refused-certificate")
            << line;
    expectCleanExit();
}

TEST_F(HttpsInterceptionTest, RemembersOnlyARefusalAndForgetsItAtSighup) {
    std::string skipped;
    if (!runScenario(forgivenScript, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << test::readFile(dir.file("shoal.err"));
    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::string originIssuer = "CN=Origin Test CA";

    // A client that sent its hello and hung up refused nothing: the next
    // one is intercepted.
    EXPECT_EQ(found("hello"), "HTTP/1.1 200 Established") << test::readFile(dir.file("hello.err"));
    EXPECT_EQ(found("afterclose"), "0") << test::readFile(dir.file("afterclose.err"));
    EXPECT_TRUE(test::contains(found("afterclose.issuer"), "shoal CA"));
    EXPECT_TRUE(test::sameBytes(page, fetched("afterclose")));

    // A client that refused with an alert: the host is tunnelled for its
    // address, and a client that trusts only shoal's CA sees the origin's
    // certificate.
    EXPECT_NE(found("refusal"), "0");
    EXPECT_EQ(found("whilerefused"), "60");
    EXPECT_EQ(found("shown.issuer"), originIssuer);
    EXPECT_NE(found("shown.verify"), "0 (ok)");
    // It ends five minutes after the refusal, in local time; the page and,
    // once, the console say so with what to do.
    const std::string listed = found("refusal.pinned.test");
    const std::string said = found("console");
    bool listedRight = false, saidRight = false;
    for (const std::string& until : {found("until.before"), found("until.after")}) {
        listedRight = listedRight || listed == "127.0.0.1 until " + until + "; " + hint;
        saidRight = saidRight || said == "client 127.0.0.1 refused shoal's certificate for "
                                         "pinned.test: tunnelled until " +
                                             until + "; " + hint;
    }
    EXPECT_TRUE(listedRight) << listed;
    EXPECT_TRUE(saidRight) << said;
    EXPECT_EQ(found("console.count"), "1");

    // SIGHUP forgets it: intercepted again.
    EXPECT_EQ(found("afterhup"), "0") << test::readFile(dir.file("afterhup.err"));
    EXPECT_TRUE(test::contains(found("afterhup.issuer"), "shoal CA"));
    EXPECT_TRUE(test::sameBytes(page, fetched("afterhup")));

    int refusals = 0;
    for (const std::string& line : log)
        if (accessFields(line).back() == "client-refused-certificate")
            ++refusals;
    EXPECT_EQ(refusals, 1) << joinLines(log);
    expectCleanExit();
}

// A download inside an intercepted tunnel that the drain cuts: its line says
// so ("drain-cut") and counts the bytes curl received, every TLS record that
// went out before the cut included.
TEST_F(HttpsInterceptionTest, LogsADownloadTheDrainCutWithTheBytesTheClientReceived) {
    std::string skipped;
    if (!runScenario(drainCutScript, skipped, "DrainSeconds = 1"))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << test::readFile(dir.file("shoal.err"));
    EXPECT_EQ(found("shoalexit"), "0") << test::readFile(dir.file("shoal.err"));
    EXPECT_NE(found("cut"), "0") << test::readFile(dir.file("cut.err"));
    const std::string received = found("cut.size");
    ASSERT_FALSE(received.empty());
    EXPECT_LT(std::stoll(received), static_cast<long long>(big.size()));
    EXPECT_EQ(std::to_string(test::fileSize(dir.file("cut.bin"))), received);

    const std::vector<std::string> log = test::dailyLogLines(dir.file("log"));
    const std::vector<std::vector<std::string>> lines =
        linesFor(log, "https://downloads.test/paced/big.bin");
    ASSERT_EQ(lines.size(), 1u) << joinLines(log);
    EXPECT_EQ(lines[0][4], "200");
    EXPECT_EQ(lines[0][5], received) << joinLines(log);
    EXPECT_EQ(lines[0][7], "accelerated") << joinLines(log);
    EXPECT_EQ(lines[0][8], "drain-cut") << joinLines(log);
}

} // namespace

// Inside the tunnel to a listed host, a request is asked of that host and
// stored under it only: one that names another host behind the same address
// in its Host field is refused "400", and never poisons what the next client
// of the tunnel's host gets.
TEST_F(HttpsInterceptionTest, AsksAndStoresOnlyTheTunnelsHost) {
    const std::string own = test::randomBytes(256 << 10, 28);
    std::error_code made;
    for (const char* name : {"downloads.test", "other.test"}) {
        const std::string folder = dir.file(std::string("vhosts/") + name + "/vhost");
        ASSERT_TRUE(std::filesystem::create_directories(folder, made)) << folder;
        ASSERT_TRUE(test::writeFile(folder + "/f.bin", name == std::string("downloads.test")
                                                           ? own
                                                           : test::randomBytes(256 << 10, 29)));
    }
    std::string skipped;
    if (!runScenario(virtualHostsScript, skipped, "CacheDirectory = " + dir.file("cache")))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << test::readFile(dir.file("shoal.err"));
    EXPECT_EQ(found("asother"), "22") << test::readFile(dir.file("asother.err"));
    EXPECT_TRUE(test::contains(test::readFile(dir.file("asother.err")), " 400"));
    for (const char* name : {"own", "again"}) {
        EXPECT_EQ(found(name), "0") << test::readFile(dir.file(std::string(name) + ".err"));
        EXPECT_TRUE(test::sameBytes(own, fetched(name))) << name;
    }
    expectCleanExit();
}
