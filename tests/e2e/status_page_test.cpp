// End-to-end test of the status page in a real browser: headless chromium
// loads http://127.0.0.1:1998/status while curl downloads a paced media file
// through shoal, and the DOM its script built must hold the transfer's row
// under way, with its path and a percentage; the screenshot of the same run
// must be a real picture. Chromium calls out to the internet when it can, so
// everything runs in a network namespace of the test's own, where nothing
// but loopback exists.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"

namespace {

// Run in the new namespace with $1 the shoal binary and $2 a scratch
// directory: nginx on 127.0.0.1:8080 serving a media file at 256 KiB/s per
// connection (about a quarter of a minute through shoal's eight workers), shoal on
// its default port, a plain page fetched through it (a finished row), then
// the download through it in the background; once its body flows, chromium
// dumps the page's DOM into dom.html and takes status.png. Prints
// chromium=STATUS and shoalexit=STATUS; stops curl, shoal and nginx by their
// process ids. Exits 90 when the network cannot be set up, 94 when nginx or
// shoal does not start, 95 when the download does not begin.
const char pageScript[] = R"sh(
cd "$2" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
mkdir -p www/paced nginx/temp chromium
head -c $((32 << 20)) /dev/urandom >www/paced/film.mp4
echo "a page" >www/page.txt
{
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $2/nginx/nginx.pid; error_log $2/nginx/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log $2/nginx/access.log;"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${temp}_temp_path $2/nginx/temp/$temp;"
    done
    echo "  types { text/plain txt; video/mp4 mp4; }"
    echo "  server {"
    echo "    listen 127.0.0.1:8080;"
    echo "    root $2/www;"
    echo "    location /paced/ { limit_rate 256k; sendfile_max_chunk 16k; }"
    echo "  }"
    echo "}"
} >nginx/nginx.conf
nginx -p "$2/nginx/" -e "$2/nginx/error.log" -c "$2/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
nginx=$!
"$1" >shoal.out 2>shoal.err &
shoal=$!

# Until each listens: connection refused is curl's status 7.
for url in http://127.0.0.1:8080/ http://127.0.0.1:1998/healthz; do
    i=0
    while curl -q -s -o /dev/null --max-time 2 $url; [ $? -eq 7 ] && [ $i -lt 100 ]; do
        sleep 0.1; i=$((i+1))
    done
done
if ! kill -0 $shoal 2>/dev/null || ! kill -0 $nginx 2>/dev/null; then
    kill $shoal $nginx 2>/dev/null
    wait
    exit 94
fi

curl -q -s -o page.out --max-time 10 -x 127.0.0.1:1998 http://127.0.0.1:8080/page.txt
curl -q -s -o film.out --max-time 120 -x 127.0.0.1:1998 \
    "http://127.0.0.1:8080/paced/film.mp4?from=browser" &
download=$!
i=0
until [ -s film.out ] || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i+1))
done
if [ -s film.out ]; then
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$2/chromium" --dump-dom --virtual-time-budget=3000 \
        --screenshot="$2/status.png" --window-size=1200,800 \
        http://127.0.0.1:1998/status >dom.html 2>chromium.err
    echo "chromium=$?"
fi

kill $download
wait $download
kill $shoal
wait $shoal
echo "shoalexit=$?"
kill $nginx
wait $nginx
[ -s film.out ] || exit 95
exit 0
)sh";

// The rows of __dom (the page's DOM as chromium dumped it) that open with
// __rowStart, each up to its "</tr>".
std::vector<std::string> rowsOf(const std::string& __dom, const std::string& __rowStart) {
    std::vector<std::string> rows;
    for (size_t at = __dom.find(__rowStart); at != std::string::npos;
         at = __dom.find(__rowStart, at + 1)) {
        size_t end = __dom.find("</tr>", at);
        rows.push_back(__dom.substr(at, end == std::string::npos ? end : end - at));
    }
    return rows;
}

// The text of the first element of __row that opens with __open (such as
// "<span class=\"percent\">"), up to the next '<'; "" when there is none.
std::string textOf(const std::string& __row, const std::string& __open) {
    size_t at = __row.find(__open);
    if (at == std::string::npos)
        return "";
    at += __open.size();
    return __row.substr(at, __row.find('<', at) - at);
}

TEST(StatusPageBrowserTest, ShowsTheDownloadUnderWayWithItsPathAndPercentage) {
    ASSERT_EQ(test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status, 0)
        << "chromium is not installed (Debian package chromium)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!test::runInNamespace(pageScript, {SHOAL_BINARY, dir.path()}, run, skipped, false, 240000))
        GTEST_SKIP() << skipped;
    const std::string dom = test::readFile(dir.file("dom.html"));
    const std::string shoalErr = test::readFile(dir.file("shoal.err"));
    ASSERT_EQ(run.status, 0) << run.describe() << run.out << shoalErr;
    EXPECT_EQ(test::finding(run.out, "chromium"), "0") << test::readFile(dir.file("chromium.err"));

    // The row of the download, by its target (without the query), with a
    // whole percentage and the kind the page reads in status.json.
    std::string row;
    for (const std::string& live : rowsOf(dom, "<tr class=\"live\""))
        if (textOf(live, "<td class=\"target\">") == "http://127.0.0.1:8080/paced/film.mp4")
            row = live;
    ASSERT_FALSE(row.empty()) << "no row under way for the download in:\n" << dom;
    EXPECT_TRUE(test::hasShape(textOf(row, "<span class=\"percent\">"), "#%")) << row;
    EXPECT_EQ(textOf(row, "<td class=\"kind\">"), "accelerated") << row;
    // The page fetched before it: finished, with its target.
    bool pageFinished = false;
    for (const std::string& finished : rowsOf(dom, "<tr class=\"finished\""))
        pageFinished = pageFinished || textOf(finished, "<td class=\"target\">") ==
                                           "http://127.0.0.1:8080/page.txt";
    EXPECT_TRUE(pageFinished) << dom;

    // The screenshot: a PNG of a page drawn, not a blank one.
    const std::string png = test::readFile(dir.file("status.png"));
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "no PNG written";
    EXPECT_GT(png.size(), 20000u);

    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << shoalErr;
    EXPECT_FALSE(test::hasSanitizerReport(shoalErr)) << shoalErr;
    if (HasFailure())
        std::cerr << "findings:\n" << run.out;
}

} // namespace
