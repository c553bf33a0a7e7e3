// End-to-end tests of the status page in a real browser: headless chromium
// loads http://127.0.0.1:1998/status while curl downloads a paced media file
// through shoal, and the DOM its script built must hold the transfer's row
// under way, with its path and a percentage; the screenshot of the same run
// must be a real picture. At 1,200 pixels wide, the page's first look at
// the transfers (one with a long path) shows no speed it has not measured,
// and its tables, blocks bars included, fit the width without scrolling
// sideways, with the workers of the header those of the rows. The page is
// measured by a page of the test's own that holds it in a frame of the
// same origin: nginx serves that page and passes the rest to shoal.
// The table of known origins is read the same way from a status.json of
// known values beside the page, served by a plain web server.
// Chromium calls out to the internet when it can, so everything runs in a
// network namespace of the test's own, where nothing but loopback exists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "e2e.h"
#include "process.h"
#include "status/ownpages.h"

namespace {

// Run in the new namespace with $1 the shoal binary, $2 a scratch
// directory, $3 the frame page and $4 how chromium looks: nginx on
// 127.0.0.1:8080 serving a media file at 256 KiB/s per connection (about a
// quarter of a minute through shoal's eight workers), and on 127.0.0.1:8081
// the frame page measure.html, passing every other path to shoal; shoal on
// its default port, a plain page and a missing one with a long path fetched
// through it (finished rows), then the download through it in the
// background, and the same file by a long path. Once their bodies flow,
// chromium looks: "measure", it dumps measure.html's DOM, with what its
// script measured in the frame, into measure.html.out; "page", it dumps the
// page's own DOM into dom.html and takes status.png. Nothing looks at
// shoal's figures before chromium does (the waits ask for a path of shoal's
// that has none). Prints chromium=STATUS and shoalexit=STATUS; stops curl,
// shoal and nginx by their process ids. Exits 90 when the network cannot be
// set up, 94 when nginx or shoal does not start, 95 when the download does
// not begin.
const char pageScript[] = R"sh(
cd "$2" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
long=$(printf 'long-folder-name-%.0s' 1 2 3 4 5 6 7 8 9 10 11)
mkdir -p www/paced/$long frame nginx/temp chromium
head -c $((32 << 20)) /dev/urandom >www/paced/film.mp4
ln -s ../film.mp4 www/paced/$long/film.mp4
echo "a page" >www/page.txt
cp "$3" frame/measure.html
{
    echo "daemon off; master_process off; worker_processes 1;"
    echo "pid $2/nginx/nginx.pid; error_log $2/nginx/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log $2/nginx/access.log;"
    for temp in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${temp}_temp_path $2/nginx/temp/$temp;"
    done
    echo "  types { text/plain txt; video/mp4 mp4; text/html html; }"
    echo "  server {"
    echo "    listen 127.0.0.1:8080;"
    echo "    root $2/www;"
    echo "    location /paced/ { limit_rate 256k; sendfile_max_chunk 16k; }"
    echo "  }"
    echo "  server {"
    echo "    listen 127.0.0.1:8081;"
    echo "    location = /measure.html { root $2/frame; }"
    echo "    location / { proxy_pass http://127.0.0.1:1998; }"
    echo "  }"
    echo "}"
} >nginx/nginx.conf
nginx -p "$2/nginx/" -e "$2/nginx/error.log" -c "$2/nginx/nginx.conf" \
    >nginx/stdout.log 2>&1 &
nginx=$!
"$1" >shoal.out 2>shoal.err &
shoal=$!

# Until each listens: connection refused is curl's status 7.
for url in http://127.0.0.1:8080/ http://127.0.0.1:1998/; do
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
curl -q -s -o missing.out --max-time 10 -x 127.0.0.1:1998 \
    http://127.0.0.1:8080/paced/$long/$long/missing.txt
curl -q -s -o film.out --max-time 120 -x 127.0.0.1:1998 \
    "http://127.0.0.1:8080/paced/film.mp4?from=browser" &
download=$!
curl -q -s -o long.out --max-time 120 -x 127.0.0.1:1998 \
    "http://127.0.0.1:8080/paced/$long/film.mp4" &
longDownload=$!
i=0
until [ -s film.out ] && [ -s long.out ] || [ $i -ge 100 ]; do
    sleep 0.1; i=$((i+1))
done
if [ -s film.out ] && [ "$4" = measure ]; then
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$2/chromium" --dump-dom --virtual-time-budget=4000 \
        --window-size=1240,1000 http://127.0.0.1:8081/measure.html \
        >measure.html.out 2>chromium.err
    echo "chromium=$?"
elif [ -s film.out ]; then
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$2/chromium" --dump-dom --virtual-time-budget=3000 \
        --screenshot="$2/status.png" --window-size=1200,800 \
        http://127.0.0.1:1998/status >dom.html 2>chromium.err
    echo "chromium=$?"
fi

kill $download $longDownload
wait $download $longDownload
kill $shoal
wait $shoal
echo "shoalexit=$?"
kill $nginx
wait $nginx
[ -s film.out ] || exit 95
exit 0
)sh";

// The frame page: it holds /status at 1,200 pixels in a frame of its own
// origin, notes what the page shows at its first look at the transfers (as
// soon as a row is under way), and after three seconds how wide the page
// lays out, where its blocks bars lie and the workers of the header and of
// the rows, all read from one render; it writes "name=value" lines into
// its own DOM.
const char measurePage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>measure</title></head>
<body style="margin:0">
<iframe id="page" src="/status" style="display:block;width:1200px;height:900px;border:0"></iframe>
<pre id="findings"></pre>
<script>
"use strict";
const found = [];
function note(name, value) { found.push(name + "=" + value); }
function framed() { return document.getElementById("page").contentDocument; }
const watch = setInterval(function () {
  const doc = framed();
  const row = doc && doc.querySelector("tr.live");
  if (!row) return;
  clearInterval(watch);
  note("firstspeed", row.querySelector("td.speed").textContent);
  note("firsttoclients", doc.getElementById("to-clients").textContent);
  note("firstfromorigins", doc.getElementById("from-origins").textContent);
}, 20);
setTimeout(function () {
  const doc = framed();
  const view = doc.scrollingElement;
  note("scrollwidth", view.scrollWidth);
  note("clientwidth", view.clientWidth);
  let bars = 0, outside = 0;
  for (const bar of doc.querySelectorAll("tr.live .blocks")) {
    const box = bar.getBoundingClientRect();
    ++bars;
    if (box.left < 0 || box.right > view.clientWidth || box.width < 50) ++outside;
  }
  note("blockbars", bars);
  note("blockbarsoutside", outside);
  let rowWorkers = 0;
  for (const cell of doc.querySelectorAll("tr.live td.workers"))
    rowWorkers += Number(cell.textContent || 0);
  note("rowworkers", rowWorkers);
  note("headerworkers", parseInt(doc.getElementById("workers").textContent, 10));
  note("liverows", doc.querySelectorAll("tr.live").length);
  document.getElementById("findings").textContent = "\n" + found.join("\n") + "\n";
}, 3000);
</script>
</body></html>
)html";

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
// "<span class=\"percent\">", or "<td class=\"target\"" whatever attributes
// follow), up to the next '<'; "" when there is none.
std::string textOf(const std::string& __row, const std::string& __open) {
    size_t at = __row.find(__open);
    if (at == std::string::npos)
        return "";
    at = __open.back() == '>' ? at + __open.size() : __row.find('>', at) + 1;
    return __row.substr(at, __row.find('<', at) - at);
}

// Runs the script in a namespace of its own with chromium looking as
// __look says ("page": the page itself, "measure": the frame page), in
// __dir. False with why in __skipped when the namespace cannot be made;
// a failure when chromium is missing or the script fails.
bool runBrowser(const char* __look, const test::TempDir& __dir, test::CommandResult& __run,
                std::string& __skipped) {
    if (test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status != 0) {
        ADD_FAILURE() << "chromium is not installed (Debian package chromium)";
        return true;
    }
    const std::string measureFile = __dir.file("measure-page.html");
    EXPECT_TRUE(test::writeFile(measureFile, measurePage));
    if (!test::runInNamespace(pageScript, {SHOAL_BINARY, __dir.path(), measureFile, __look}, __run,
                              __skipped, false, 240000))
        return false;
    EXPECT_EQ(__run.status, 0) << __run.describe() << __run.out
                               << test::readFile(__dir.file("shoal.err"));
    return true;
}

TEST(StatusPageBrowserTest, ShowsTheDownloadUnderWayWithItsPathAndPercentage) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!runBrowser("page", dir, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_FALSE(HasFailure());
    const std::string shoalErr = test::readFile(dir.file("shoal.err"));
    const std::string dom = test::readFile(dir.file("dom.html"));
    EXPECT_EQ(test::finding(run.out, "chromium"), "0") << test::readFile(dir.file("chromium.err"));

    // The row of the download, by its target (without the query), with a
    // whole percentage and the kind the page reads in status.json.
    std::string row;
    for (const std::string& live : rowsOf(dom, "<tr class=\"live\""))
        if (textOf(live, "<td class=\"target\"") == "http://127.0.0.1:8080/paced/film.mp4")
            row = live;
    ASSERT_FALSE(row.empty()) << "no row under way for the download in:\n" << dom;
    EXPECT_TRUE(test::hasShape(textOf(row, "<span class=\"percent\">"), "#%")) << row;
    EXPECT_EQ(textOf(row, "<td class=\"kind\">"), "accelerated") << row;
    // The page fetched before it: finished, with its target.
    bool pageFinished = false;
    for (const std::string& finished : rowsOf(dom, "<tr class=\"finished\""))
        pageFinished = pageFinished ||
                       textOf(finished, "<td class=\"target\"") == "http://127.0.0.1:8080/page.txt";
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

TEST(StatusPageBrowserTest, ReadsAtAGlanceAt1200PixelsWithOnlyTheSpeedsItMeasured) {
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    test::CommandResult run;
    std::string skipped;
    if (!runBrowser("measure", dir, run, skipped))
        GTEST_SKIP() << skipped;
    ASSERT_FALSE(HasFailure());
    const std::string shoalErr = test::readFile(dir.file("shoal.err"));
    const std::string measured = test::readFile(dir.file("measure.html.out"));
    EXPECT_EQ(test::finding(run.out, "chromium"), "0") << test::readFile(dir.file("chromium.err"));
    ASSERT_NE(test::finding(measured, "liverows"), "") << measured;
    EXPECT_GE(std::stoi(test::finding(measured, "liverows")), 2) << measured;

    // The first look measures nothing yet: no speed, not even a zero.
    EXPECT_EQ(test::finding(measured, "firstspeed"), "\u2013") << measured;
    for (const char* total : {"firsttoclients", "firstfromorigins"}) {
        const std::string shown = test::finding(measured, total);
        EXPECT_NE(shown.find("not measured yet"), std::string::npos) << total << ": " << shown;
        EXPECT_EQ(shown.find("/s"), std::string::npos) << total << ": " << shown;
    }

    // Nothing scrolls sideways, and every blocks bar lies whole in view.
    EXPECT_LE(std::stoi("0" + test::finding(measured, "scrollwidth")),
              std::stoi("0" + test::finding(measured, "clientwidth")))
        << measured;
    EXPECT_GE(std::stoi("0" + test::finding(measured, "blockbars")), 2) << measured;
    EXPECT_EQ(test::finding(measured, "blockbarsoutside"), "0") << measured;

    // The header counts the workers the rows count.
    EXPECT_GT(std::stoi("0" + test::finding(measured, "rowworkers")), 0) << measured;
    EXPECT_EQ(test::finding(measured, "headerworkers"), test::finding(measured, "rowworkers"))
        << measured;

    EXPECT_EQ(test::finding(run.out, "shoalexit"), "0") << shoalErr;
    EXPECT_FALSE(test::hasSanitizerReport(shoalErr)) << shoalErr;
    if (HasFailure())
        std::cerr << "findings:\n" << run.out;
}

// Run in the new namespace with $1 a directory of two sites, "known" and
// "none", each the status page (status.html) and a status.json beside it: a
// python web server serves $1 on 127.0.0.1:8080, and chromium dumps the
// DOM the page's script built from each site's status.json into
// known.html and none.html. Prints known=STATUS and none=STATUS (chromium's);
// stops the server by its process id. Exits 90 when the network cannot be
// set up, 94 when the server does not start.
const char originsScript[] = R"sh(
cd "$1" || exit 91
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 90
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$1" >server.log 2>&1 &
server=$!
i=0
while curl -q -s -o /dev/null --max-time 2 http://127.0.0.1:8080/; [ $? -eq 7 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i+1))
done
if ! kill -0 $server 2>/dev/null; then
    wait
    exit 94
fi
mkdir -p chromium
for site in known none; do
    timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run \
        --disable-background-networking --disable-component-update \
        --user-data-dir="$1/chromium" --dump-dom --virtual-time-budget=2000 \
        http://127.0.0.1:8080/$site/status.html >$site.html 2>chromium-$site.err
    echo "$site=$?"
done
kill $server
wait $server
exit 0
)sh";

// Shows __known and __none to a real browser, each the status page beside
// its status.json as a site of its own under __dir, in a network namespace
// of its own (originsScript): the DOM each became is in known.html and
// none.html. __skipped says why no namespace could be made, if none could.
void showTwoSites(const test::TempDir& __dir, const StatusSnapshot& __known,
                  const StatusSnapshot& __none, std::string& __skipped) {
    for (const auto& [site, snapshot] : {std::make_pair("known", &__known), {"none", &__none}}) {
        ASSERT_EQ(::mkdir(__dir.file(site).c_str(), 0755), 0);
        ASSERT_TRUE(
            test::writeFile(__dir.file(site) + "/status.html", OwnPages::renderStatusPage()));
        ASSERT_TRUE(
            test::writeFile(__dir.file(site) + "/status.json", OwnPages::renderJson(*snapshot)));
    }
    test::CommandResult run;
    if (!test::runInNamespace(originsScript, {__dir.path()}, run, __skipped, false, 150000))
        return;
    ASSERT_EQ(run.status, 0) << run.describe() << run.out;
    for (const char* site : {"known", "none"})
        EXPECT_EQ(test::finding(run.out, site), "0")
            << test::readFile(__dir.file(std::string("chromium-") + site + ".err"));
}

// __text as a DOM dump writes a text node, undone.
std::string fromHtmlText(std::string __text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\u00a0"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities)
        for (size_t at = __text.find(entity); at != std::string::npos;
             at = __text.find(entity, at + 1))
            __text.replace(at, std::string(entity).size(), character);
    return __text;
}

// The text of the cell of __row that opens with __open (a class and
// whatever attributes follow), undone from the dump's escaping; "<none>"
// when there is no such cell.
std::string cellText(const std::string& __row, const std::string& __open) {
    size_t at = __row.find(__open);
    if (at == std::string::npos)
        return "<none>";
    std::string cell = __row.substr(at, __row.find("</td>", at) - at);
    // A text node's '>' is escaped: the last one ends the cell's tag.
    return fromHtmlText(cell.substr(cell.rfind('>') + 1));
}

// The origins the pages show, read by a real browser from a snapshot with
// known values: one row per origin with its figures in the page's units,
// what an origin or its reason holds put in as text, never as markup, the
// budget beside the totals; a line when none is known.
TEST(StatusPageBrowserTest, ShowsEachKnownOriginAsTextWithItsFigures) {
    if (test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status != 0)
        FAIL() << "chromium is not installed (Debian package chromium)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string hostileOrigin = "http://<img src=x onerror=\"alert(1)\">&co:8080";
    const std::string hostileWhy = "<b>it answered</b> \"503\" & closed";

    StatusSnapshot known;
    known.maxOriginConnections = 8;
    OriginView helps;
    helps.origin = "http://downloads.test:80";
    helps.state = OriginState::helps;
    helps.connections = 6;
    helps.why = "each connection added raised the rate";
    helps.perConnection = 2 << 20;
    helps.workers = 5;
    helps.transfers = 1;
    known.origins.push_back(helps);
    OriginView busy;
    busy.origin = hostileOrigin;
    busy.state = OriginState::busy;
    busy.connections = 2;
    busy.why = hostileWhy;
    busy.forgetMs = 599500;
    known.origins.push_back(busy);
    known.originsLeftOut = 1;
    StatusSnapshot none;
    none.maxOriginConnections = 16;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(showTwoSites(dir, known, none, skipped));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;

    const std::string dom = test::readFile(dir.file("known.html"));
    const std::vector<std::string> rows = rowsOf(dom, "<tr class=\"origin\"");
    ASSERT_EQ(rows.size(), 2u) << dom;
    const struct {
        const char* cell;
        std::string first;
        std::string second;
    } cells[] = {
        {"<td class=\"target\"", "http://downloads.test:80", hostileOrigin},
        {"<td class=\"state\"", "helps", "busy"},
        {"<td class=\"n connections\"", "6", "2"},
        {"<td class=\"why\"", "each connection added raised the rate", hostileWhy},
        {"<td class=\"n per-connection\"", "2.00 MiB/s", "\u2013"},
        {"<td class=\"n workers\"", "5", "0"},
        {"<td class=\"n transfers\"", "1", "0"},
        {"<td class=\"n forget\"", "in use", "10:00"},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(cellText(rows[0], c.cell), c.first) << c.cell << "\n" << rows[0];
        EXPECT_EQ(cellText(rows[1], c.cell), c.second) << c.cell << "\n" << rows[1];
    }
    // Nothing an origin holds became an element.
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("and 1 more, not listed"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<h2>Origins (<span id=\"origin-count\">3</span>)</h2>"), std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<td id=\"origin-budget\">at most 8 (MaxOriginConnections)"),
              std::string::npos)
        << dom;

    const std::string empty = test::readFile(dir.file("none.html"));
    EXPECT_TRUE(rowsOf(empty, "<tr class=\"origin\"").empty()) << empty;
    EXPECT_NE(empty.find("none known yet"), std::string::npos) << empty;
    EXPECT_NE(empty.find("<td id=\"origin-budget\">at most 16 (MaxOriginConnections)"),
              std::string::npos)
        << empty;
}

// The download cache as a real browser shows it from a snapshot with known
// values: its figures in the page's units, and a badge on each row the store
// served, under way and finished; no section and no badge without a store.
TEST(StatusPageBrowserTest, ShowsTheCacheAndMarksTheRowsItServed) {
    if (test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status != 0)
        FAIL() << "chromium is not installed (Debian package chromium)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());

    StatusSnapshot known;
    CacheStore::Figures cache;
    cache.bytes = 7516192768;
    cache.limit = 10737418240;
    cache.objects = 12;
    cache.requests = 6;
    cache.hits = 5;
    cache.requestBytes = 4000000000;
    cache.hitBytes = 3000000000;
    cache.evicted = 2;
    known.cache = cache;
    LiveExchange joined;
    joined.id = 1;
    joined.target = "http://downloads.test:80/joined.iso";
    joined.kind = AccessRecord::BodyKind::plain;
    joined.cacheUse = AccessRecord::CacheUse::joined;
    known.live.push_back(joined);
    const std::pair<const char*, AccessRecord::CacheUse> finished[] = {
        {"/hit.iso", AccessRecord::CacheUse::hit},
        {"/revalidated.iso", AccessRecord::CacheUse::revalidated},
        {"/miss.iso", AccessRecord::CacheUse::miss},
        {"/none.iso", AccessRecord::CacheUse::none}};
    for (const auto& [path, use] : finished) {
        FinishedExchange row;
        row.target = std::string("http://downloads.test:80") + path;
        row.kind = AccessRecord::BodyKind::plain;
        row.status = "200";
        row.cacheUse = use;
        known.finished.push_back(row);
    }
    StatusSnapshot none = known;
    none.cache.reset();
    for (LiveExchange& row : none.live)
        row.cacheUse = AccessRecord::CacheUse::none;
    for (FinishedExchange& row : none.finished)
        row.cacheUse = AccessRecord::CacheUse::none;
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(showTwoSites(dir, known, none, skipped));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;

    const std::string dom = test::readFile(dir.file("known.html"));
    EXPECT_NE(dom.find("<section id=\"cache\">"), std::string::npos) << dom;
    const struct {
        const char* id;
        const char* text;
    } figures[] = {
        {"cache-stored", "7.00 GiB of 10.0 GiB (CacheSize), 12 objects"},
        {"cache-hits", "83.3% (5 of 6)"},
        {"cache-hit-bytes", "75.0% (2.79 GiB of 3.73 GiB)"},
        {"cache-evicted", "2 objects"},
    };
    for (const auto& figure : figures)
        EXPECT_EQ(textOf(dom, std::string("<td id=\"") + figure.id + "\">"), figure.text)
            << figure.id;
    const std::vector<std::string> live = rowsOf(dom, "<tr class=\"live\"");
    ASSERT_EQ(live.size(), 1u) << dom;
    EXPECT_EQ(textOf(live[0], "<td class=\"kind\">"), "plain") << live[0];
    EXPECT_EQ(textOf(live[0], "<span class=\"cache-use\">"), "joined") << live[0];
    const std::vector<std::string> rows = rowsOf(dom, "<tr class=\"finished\"");
    ASSERT_EQ(rows.size(), 4u) << dom;
    const char* const badges[] = {"hit", "revalidated", "", ""};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(textOf(rows[i], "<td class=\"kind\">"), "plain") << rows[i];
        EXPECT_EQ(textOf(rows[i], "<span class=\"cache-use\">"), badges[i]) << rows[i];
    }

    const std::string empty = test::readFile(dir.file("none.html"));
    EXPECT_NE(empty.find("<section id=\"cache\" hidden=\"\">"), std::string::npos) << empty;
    EXPECT_EQ(empty.find("<span class=\"cache-use\">"), std::string::npos) << empty;
    EXPECT_EQ(rowsOf(empty, "<tr class=\"finished\"").size(), 4u) << empty;
}

// A bad store that left the proxy without the cache: the Cache section
// shows why, in its Trouble row, and hides the figures of a store; with the
// store open and nothing wrong, the Trouble row is hidden.
TEST(StatusPageBrowserTest, ShowsWhyTheCacheIsOff) {
    if (test::runCommand({"sh", "-c", "command -v chromium"}, 10000).status != 0)
        FAIL() << "chromium is not installed (Debian package chromium)";
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string trouble = "the disk of CacheDirectory /var/cache/shoal is full (database or "
                                "disk is full): serving without the cache";
    StatusSnapshot off;
    off.cacheTrouble = trouble;
    StatusSnapshot open;
    open.cache = CacheStore::Figures{};
    std::string skipped;
    ASSERT_NO_FATAL_FAILURE(showTwoSites(dir, off, open, skipped));
    if (!skipped.empty())
        GTEST_SKIP() << skipped;

    const std::string dom = test::readFile(dir.file("known.html"));
    EXPECT_NE(dom.find("<section id=\"cache\">"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<tr id=\"cache-trouble-row\">"), std::string::npos) << dom;
    EXPECT_EQ(textOf(dom, "<td id=\"cache-trouble\">"), trouble);
    EXPECT_NE(dom.find("<tbody id=\"cache-open\" hidden=\"\">"), std::string::npos) << dom;

    const std::string good = test::readFile(dir.file("none.html"));
    EXPECT_NE(good.find("<section id=\"cache\">"), std::string::npos) << good;
    EXPECT_NE(good.find("<tr id=\"cache-trouble-row\" hidden=\"\">"), std::string::npos) << good;
    EXPECT_NE(good.find("<tbody id=\"cache-open\">"), std::string::npos) << good;
}

} // namespace
