// End-to-end tests of the answers shoal gives itself when an exchange fails
// before the origin's answer began, as real curl sees them:
// - in a network namespace of the test's own (where a made-up name is looked
//   up without reaching any resolver of this machine), the shoal binary
//   answers "502" for a port that refuses, "503" for a name that does not
//   resolve, and "502" in place of "200 Established" for a CONNECT it
//   cannot open, each page titled with the reason, and logs the status it
//   sent; a second shoal with ErrorAnswers = off closes each of them without
//   a byte, as curl tells (an empty reply, not a reset or a time-out);
// - headless chromium in such a namespace shows the page of each;
// - an origin that accepts and says nothing within the origin limit (the
//   proxy in this process, the limit shortened) is answered "504".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "proxy/httpconnection.h"
#include "testsupport.h"

namespace {

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory: shoal on port 1998 as it ships (its access log in $2/log), and
// one on port 1999 with ErrorAnswers = off. Prints "NAME=CURL-STATUS
// HTTP-CODE CONNECT-CODE", NAME.title= the title of the page curl saved and
// NAME.error= curl's complaint, for each request; exits 90 when the network
// cannot be set up.
const char answersScript[] = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
printf 'LogDirectory = %s/log\n' "$2" >on.conf
printf 'Port = 1999\nErrorAnswers = off\n' >off.conf
"$1" -c on.conf >on.out 2>on.err &
on=$!
"$1" -c off.conf >off.out 2>off.err &
off=$!

# Until each listens: connection refused is curl's status 7.
for port in 1998 1999; do
    i=0
    while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:$port/healthz; \
            [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done

# ask NAME PORT CURL-ARGUMENTS...: through the shoal on PORT; nothing listens
# on port 9 here, and no name resolves.
ask() {
    name=$1; port=$2; shift 2
    got=$(curl -q -sS -o $name.html -w '%{http_code} %{http_connect}' --max-time 20 \
        -x http://127.0.0.1:$port "$@" 2>$name.err)
    echo "$name=$? $got"
    echo "$name.title=$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' $name.html 2>/dev/null)"
    echo "$name.error=$(head -n 1 $name.err)"
}
ask refused 1998 http://127.0.0.1:9/page
ask unknown 1998 http://no-such-host.invalid/page
ask tunnel 1998 --proxytunnel http://127.0.0.1:9/page
ask offrefused 1999 http://127.0.0.1:9/page
ask offunknown 1999 http://no-such-host.invalid/page
ask offtunnel 1999 --proxytunnel http://127.0.0.1:9/page

kill $on $off
wait $on
echo "onexit=$?"
wait $off
echo "offexit=$?"
exit 0
)sh";

TEST(ErrorAnswersTest, CurlSeesTheStatusAndTheReasonOrWithTheKeyOffTheClose) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(answersScript, {SHOAL_BINARY, dir.path()}, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    auto found = [&](const std::string& __name) { return test::finding(run.out, __name); };

    // Answered: the status, and the page titled with the reason. curl gives
    // up on a CONNECT that is not established (56) and names the status.
    EXPECT_EQ(found("refused"), "0 502 000") << run.out;
    EXPECT_EQ(found("refused.title"), "Origin refused the connection");
    EXPECT_EQ(found("unknown"), "0 503 000") << run.out;
    EXPECT_EQ(found("unknown.title"), "Name not found");
    EXPECT_EQ(found("tunnel"), "56 000 502") << run.out;
    EXPECT_TRUE(test::contains(found("tunnel.error"), "502")) << found("tunnel.error");

    // ErrorAnswers = off: closed in order without a byte; curl reads an
    // empty reply (52) or a CONNECT aborted, neither a reset nor a time-out
    // (28).
    for (const char* name : {"offrefused", "offunknown"}) {
        EXPECT_EQ(found(name), "52 000 000") << name << "\n" << run.out;
        EXPECT_TRUE(test::contains(found(std::string(name) + ".error"), "Empty reply"))
            << found(std::string(name) + ".error");
    }
    EXPECT_EQ(found("offtunnel"), "56 000 000") << run.out;
    EXPECT_TRUE(test::contains(found("offtunnel.error"), "CONNECT aborted"))
        << found("offtunnel.error");
    EXPECT_FALSE(test::contains(found("offtunnel.error"), "reset"));

    // The access log has the status each answer sent, and its page's bytes.
    const std::vector<std::string> lines = test::dailyLogLines(dir.file("log"));
    std::string logged;
    for (const std::string& line : lines)
        logged += line + "\n";
    // Behind the time and the client: method, target, status, bytes,
    // duration, kind and outcome ("#" for a number).
    const std::vector<std::string> expected = {
        "GET http://127.0.0.1:9/page 502 # # none origin-failed",
        "GET http://no-such-host.invalid:80/page 503 # # none origin-failed",
        "CONNECT 127.0.0.1:9 502 # # none origin-failed",
    };
    ASSERT_EQ(lines.size(), expected.size()) << logged;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t client = lines[i].find(' ');
        const size_t rest = lines[i].find(' ', client + 1);
        ASSERT_NE(rest, std::string::npos) << lines[i];
        EXPECT_TRUE(test::hasShape(lines[i].substr(0, rest), "[#:#:#] 127.0.0.1:#")) << lines[i];
        EXPECT_TRUE(test::hasShape(lines[i].substr(rest + 1), expected[i])) << lines[i];
    }
    const long long page = test::fileSize(dir.file("refused.html"));
    EXPECT_TRUE(test::contains(lines[0], " 502 " + std::to_string(page) + " ")) << logged;

    for (const char* name : {"onexit", "offexit"})
        EXPECT_EQ(found(name), "0")
            << name << "\n"
            << test::readFile(dir.file("on.err")) << test::readFile(dir.file("off.err"));
    for (const char* err : {"on.err", "off.err"})
        EXPECT_FALSE(test::hasSanitizerReport(test::readFile(dir.file(err))));
}

// Runs in the new namespace with $1 the shoal binary and $2 a scratch
// directory: headless chromium through shoal asks for a page of a name that
// does not resolve and of a port that refuses (not one of the ports chromium
// will not use, such as 9); the DOM of each goes to NAME.html, and
// NAME=STATUS says how chromium ended.
const char chromiumScript[] = R"sh(
cd "$2" || exit 91
ip link set lo up || exit 90
"$1" >shoal.out 2>shoal.err &
shoal=$!
i=0
while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:1998/healthz; \
        [ $? -eq 7 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i+1))
done
# browse NAME URL
browse() {
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$2/chromium" --proxy-server=http://127.0.0.1:1998 \
        --proxy-bypass-list='<-loopback>' --dump-dom --virtual-time-budget=3000 \
        "$3" >$1.html 2>>chromium.err
    echo "$1=$?"
}
browse unknown "$2" http://no-such-host.invalid/page
browse refused "$2" http://127.0.0.1:18089/page
kill $shoal
wait $shoal
echo "shoalexit=$?"
exit 0
)sh";

// A browser shows the person the reason, where it showed its own "empty
// response" before.
TEST(ErrorAnswersTest, ChromiumShowsTheReason) {
    ASSERT_EQ(test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status, 0)
        << "chromium is not installed (Debian package chromium)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(chromiumScript, {SHOAL_BINARY, dir.path()}, run, skipped, false,
                              180000))
        GTEST_SKIP() << skipped;
    ASSERT_EQ(run.status, 0) << run.describe() << "\nstdout: " << run.out;
    const struct {
        const char* name;
        const char* title;
        const char* heading;
    } pages[] = {
        {"unknown", "<title>Name not found</title>", "<h1>503 Service Unavailable</h1>"},
        {"refused", "<title>Origin refused the connection</title>", "<h1>502 Bad Gateway</h1>"},
    };
    for (const auto& p : pages) {
        EXPECT_EQ(test::finding(run.out, p.name), "0") << p.name << "\n"
                                                       << test::readFile(dir.file("chromium.err"));
        const std::string dom = test::readFile(dir.file(std::string(p.name) + ".html"));
        EXPECT_TRUE(test::contains(dom, p.title)) << p.name << "\n" << dom;
        EXPECT_TRUE(test::contains(dom, p.heading)) << p.name << "\n" << dom;
    }
    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << test::readFile(dir.file("shoal.err"));
}

// An origin that takes the request and says nothing: after the origin limit
// curl reads "504" with the reason, for a GET and for a HEAD (the head
// alone).
TEST(ErrorAnswersTest, CurlSeesATimedOutOriginAsGatewayTimeout) {
    test::LimitWhileAlive shortened(HttpConnection::originTimeoutMs, 400);
    test::InProcessProxy proxy;
    test::ScriptedOrigin silent([](test::OriginConnection& __conn, int) {
        __conn.readHead();
        __conn.readHead(); // never answers; returns when the proxy closes
    });
    test::TempDir dir;
    const std::string target = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow";
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    test::CommandResult got = test::curl({"-sS", "-x", proxyUrl, "-o", dir.file("page.html"), "-w",
                                          "%{http_code} %{content_type}", target});
    EXPECT_EQ(got.status, 0) << got.describe();
    EXPECT_EQ(got.out, "504 text/html; charset=utf-8");
    EXPECT_TRUE(test::contains(test::readFile(dir.file("page.html")),
                               "<title>The origin sent no answer within 400 ms</title>"))
        << test::readFile(dir.file("page.html"));

    got = test::curl({"-sS", "-I", "-x", proxyUrl, "-w", "%{http_code}", target});
    EXPECT_EQ(got.status, 0) << got.describe();
    EXPECT_TRUE(test::contains(got.out, "HTTP/1.1 504 Gateway Timeout\r\n")) << got.out;
    EXPECT_TRUE(test::contains(got.out, "\r\n\r\n504")) << got.out;
}

} // namespace
