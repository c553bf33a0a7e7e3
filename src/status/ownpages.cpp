/*
 * Answers the proxy's own pages (/status, /status.json, /metrics and /healthz) from a
 * StatusSnapshot taken elsewhere. OwnPages::answer picks the status, content type and body by the
 * method, by whether the client may see the pages and by the path, then builds the whole response
 * head around the body. needsSnapshot tells the caller beforehand whether a snapshot is used at
 * all, so the Activity lock is taken only when it is. The HTML page is fixed text whose script
 * fetches status.json every second and builds its tables from it, so the JSON key names and the
 * script's must change together. renderJson writes through JsonWriter, which tracks commas per
 * nesting level and escapes every string; renderMetrics writes through MetricsWriter, which puts
 * each family's HELP and TYPE lines before its samples.
 */
#include "status/ownpages.h"

#include <cstddef>
#include <cstdio>

namespace {

using Kind = AccessRecord::BodyKind;
using Outcome = AccessRecord::Outcome;

// The paths answered, compared exactly against getPagePath's result: "/status/" or "/STATUS"
// matches none of them and gets 404.
const char* const pathStatus = "/status";
const char* const pathJson = "/status.json";
const char* const pathMetrics = "/metrics";
const char* const pathHealth = "/healthz";

// One content type for each page; typeText serves /healthz and every error body. typeMetrics is
// the plain-text metrics type with its format version parameter.
const char* const typeHtml = "text/html; charset=utf-8";
const char* const typeJson = "application/json";
const char* const typeMetrics = "text/plain; version=0.0.4; charset=utf-8";
const char* const typeText = "text/plain";

// The path a page is known by: the query left out; an absolute-form target
// ("http://host:port/status") gives its path.
std::string getPagePath(const std::string& __path) {
    std::string path = __path.substr(0, __path.find('?'));
    size_t scheme = path.find("://");
    if (scheme != std::string::npos && path.find('/') > scheme) {
        size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path;
}

// Phrases for exactly the statuses answer() sets; any other string falls to the last, which only
// "503" (/healthz while draining) reaches.
const char* getReasonPhrase(const std::string& __status) {
    if (__status == "200")
        return "OK";
    if (__status == "403")
        return "Forbidden";
    if (__status == "404")
        return "Not Found";
    if (__status == "405")
        return "Method Not Allowed";
    return "Service Unavailable";
}

// __text as the body of a JSON string, without its quotes: quote,
// backslash, every control byte and every byte from 0x7f up as \u00XX
// (what a client sent need not be UTF-8; each such byte reads back as the
// code point of its value), and "<", ">", "&" too, so that the text stays
// inert wherever it is pasted.
void appendJsonText(std::string& __out, const std::string& __text) {
    static const char digits[] = "0123456789abcdef";
    for (char c : __text) {
        // Compared as unsigned so that bytes from 0x80 up are not negative and land in the escaped
        // branch, not the copied one.
        auto byte = static_cast<unsigned char>(c);
        // Quote and backslash take the two-character escapes; the branch below takes six
        // characters for each byte it escapes.
        if (byte == '"' || byte == '\\') {
            __out += '\\';
            __out += c;
        } else if (byte < 0x20 || byte >= 0x7f || byte == '<' || byte == '>' || byte == '&') {
            __out += "\\u00";
            __out += digits[byte >> 4];
            __out += digits[byte & 0xf];
        } else {
            __out += c;
        }
    }
}

// Writes one JSON object or array at a time: each value is put behind a
// comma when one came before it at the same level.
class JsonWriter {
public:
    // An unnamed object is for the top level and for array elements; a name belongs only inside an
    // object.
    void beginObject(const char* __name = nullptr) { open(__name, '{'); }
    void endObject() { close('}'); }
    void beginArray(const char* __name) { open(__name, '['); }
    void endArray() { close(']'); }

    // Written with std::to_string, so there are no quotes and no exponent; signed and unsigned are
    // separate so that -1, meaning not known, keeps its sign.
    void addNumber(const char* __name, uint64_t __value) {
        addName(__name);
        text += std::to_string(__value);
    }
    void addSigned(const char* __name, int64_t __value) {
        addName(__name);
        text += std::to_string(__value);
    }
    void addBool(const char* __name, bool __value) {
        addName(__name);
        text += __value ? "true" : "false";
    }
    // __part of __whole, from 0 to 1 with four decimals ("0.8333"); 0 of
    // nothing.
    void addRatio(const char* __name, uint64_t __part, uint64_t __whole) {
        // Example: 5 of 6 gives 0.8333 through "%.4Lf"; 7 of 6 is clamped to 1.0000 and 0 of 0
        // gives 0.0000, so the field is never above 1 and never NaN.
        addName(__name);
        long double ratio = 0;
        if (__whole != 0)
            ratio = __part >= __whole
                        ? 1.0L
                        : static_cast<long double>(__part) / static_cast<long double>(__whole);
        // Sixteen bytes hold the widest result, "1.0000", with its terminator and room to spare.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%.4Lf", ratio);
        text += digits;
    }
    // Every string value passes through appendJsonText, so text from clients or origins cannot end
    // the string early or bring raw markup.
    void addString(const char* __name, const std::string& __value) {
        addName(__name);
        text += '"';
        appendJsonText(text, __value);
        text += '"';
    }

    // Ends the text with a line feed and moves it out, which leaves the member in a valid but
    // unspecified state: call it once, after the last close.
    std::string take() {
        text += '\n';
        return std::move(text);
    }

private:
    // Every value, named or not, comes through here, so this alone decides the comma: the first
    // value at a level finds needsComma false (open cleared it), and each later one finds it true.
    // Names are written unescaped; every name passed in this file is a string literal.
    void addName(const char* __name) {
        if (needsComma)
            text += ',';
        needsComma = true;
        if (__name) {
            text += '"';
            text += __name;
            text += "\":";
        }
    }
    // The bracket counts as one value of the outer level (addName set the flag), and then the new
    // level starts empty. Example: beginObject("a") after a value writes ,"a":{ and the first
    // member inside gets no comma.
    void open(const char* __name, char __bracket) {
        addName(__name);
        text += __bracket;
        needsComma = false;
    }
    // After the closing bracket the finished object or array is a value of the outer level, so
    // whatever follows it there gets a comma.
    void close(char __bracket) {
        text += __bracket;
        needsComma = true;
    }

    std::string text;
    // One flag is enough because close() always leaves it true, which is exactly what the outer
    // level needs after any nested value.
    bool needsComma = false;
};

// The loops in renderJson and renderMetrics pass 0 to bodyKindCount-1 and 0 to outcomeCount-1,
// cast straight to the enums, so those enums must run from 0 in step with the counts.
Kind getKind(int __index) {
    return static_cast<Kind>(__index);
}
Outcome getOutcome(int __index) {
    return static_cast<Outcome>(__index);
}

// What the download cache made of an exchange, as the pages name it.
const char* getCacheUseName(AccessRecord::CacheUse __use) {
    // Each enumerator has its own case and there is no default, so switch warnings can flag a new
    // one that is left out; any value outside the enumerators also ends at "none".
    switch (__use) {
    case AccessRecord::CacheUse::miss:
        return "miss";
    case AccessRecord::CacheUse::hit:
        return "hit";
    case AccessRecord::CacheUse::joined:
        return "joined";
    case AccessRecord::CacheUse::revalidated:
        return "revalidated";
    case AccessRecord::CacheUse::none:
        break;
    }
    return "none";
}

// The snapshot's table is indexed by kind first, then outcome; both callers walk the full ranges,
// so every cell is written, zeros included.
uint64_t getExchangeCount(const StatusSnapshot& __snapshot, int __kind, int __outcome) {
    return __snapshot.exchanges[static_cast<size_t>(__kind)][static_cast<size_t>(__outcome)];
}

// The metrics text, one family at a time.
class MetricsWriter {
public:
    // "# HELP" and "# TYPE" of the family __name.
    void addFamily(const char* __name, const char* __type, const char* __help) {
        // A family's help line comes first, then its type line. The samples written after them
        // belong to that family, so addSample calls must follow their own addFamily with no other
        // family in between.
        text += "# HELP ";
        text += __name;
        text += ' ';
        text += __help;
        text += "\n# TYPE ";
        text += __name;
        text += ' ';
        text += __type;
        text += '\n';
    }
    // A sample: __name, its labels as written between the braces ("" for
    // none), its value.
    void addSample(const char* __name, const std::string& __labels, uint64_t __value) {
        // Labels come already formatted as name="value" pairs, their values either through
        // quoteLabel or as literals; an empty string drops the braces. Example:
        // ("shoal_range_requests_total", "result=\"used\"", 12) writes
        // shoal_range_requests_total{result="used"} 12.
        text += __name;
        if (!__labels.empty()) {
            text += '{';
            text += __labels;
            text += '}';
        }
        text += ' ';
        // Values are unsigned integers only, so signed snapshot figures are passed through
        // getCount first.
        text += std::to_string(__value);
        text += '\n';
    }
    // A family of one sample without labels.
    void addSingle(const char* __name, const char* __type, const char* __help, uint64_t __value) {
        addFamily(__name, __type, __help);
        addSample(__name, "", __value);
    }

    // Moves the text out, so it is called once, at the end.
    std::string take() { return std::move(text); }

private:
    std::string text;
};

// __value as a label value: backslash, quote and line feed escaped.
std::string quoteLabel(const std::string& __value) {
    // Only the three characters that the label syntax reserves are escaped, and other bytes,
    // control bytes included, pass through. Example: a"b\c becomes "a\"b\\c" with its surrounding
    // quotes.
    std::string out = "\"";
    for (char c : __value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + '"';
}

uint64_t getCount(int __value) {
    // Metrics samples are unsigned, so a negative figure (for instance -1 while unset) is written
    // as 0 instead of wrapping to a huge number; 5 stays 5.
    return __value > 0 ? static_cast<uint64_t>(__value) : 0;
}

// The status page. Its script builds every element from status.json with
// createElement and textContent only: what clients and origins sent is
// never read as markup. It loads nothing from anywhere but status.json
// beside it, and its policy forbids anything else.
const char* const statusPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; connect-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>shoal status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .4em; }
#state { margin: 0 0 1em; color: #555; }
#state.down { color: #fff; background: #b3261e; padding: .3em .6em; font-weight: bold; }
#draining { display: none; color: #fff; background: #c77700; padding: 0 .4em; margin-left: .5em; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: .15em .6em .15em 0; vertical-align: middle; }
table.rows { width: 100%; table-layout: fixed; font-size: 13px; }
table.rows td { overflow: hidden; overflow-wrap: anywhere; }
th { font-weight: 600; border-bottom: 1px solid #bbb; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.progress { white-space: nowrap; }
col.client { width: 11em; } col.method { width: 5em; } col.kind { width: 7.5em; }
col.sent { width: 11em; } col.progress { width: 16em; } col.speed { width: 6.5em; }
col.left { width: 4.5em; } col.workers { width: 4.5em; } col.ended { width: 5.5em; }
col.outcome { width: 9em; } col.status { width: 3.5em; } col.bytes { width: 6em; }
col.took { width: 4.5em; } col.reason { width: 14em; }
col.state { width: 6.5em; } col.connections { width: 7em; } col.why { width: 16em; }
col.per-connection { width: 8em; } col.transfers { width: 5.5em; } col.forget { width: 6.5em; }
.percent { margin-left: .4em; }
tr.live td, tr.finished td { border-bottom: 1px solid #eee; }
td.target { white-space: nowrap; text-overflow: ellipsis; font-family: ui-monospace, monospace; font-size: 12px; }
#summary td:first-child, #cache-figures td:first-child { color: #555; }
.bar { display: inline-block; width: 8em; height: .8em; background: #ddd; vertical-align: middle; }
.bar > span { display: block; height: 100%; background: #2e7d32; }
.blocks { display: inline-flex; width: 11em; height: .8em; vertical-align: middle; }
.blocks > span { flex: 1 1 0; height: 100%; }
.cell-s { background: #2e7d32; }
.cell-h { background: #1565c0; }
.cell-f { background: #f9a825; }
.cell-w { background: #ddd; }
.legend span.key { display: inline-block; width: .8em; height: .8em; margin: 0 .3em 0 1em; vertical-align: middle; }
.outcome-ok { color: #2e7d32; }
.outcome-failure { color: #b3261e; font-weight: 600; }
.empty { color: #888; font-style: italic; }
.cache-use { display: inline-block; margin-left: .4em; padding: 0 .3em; border-radius: 3px; background: #6a1b9a; color: #fff; font-size: 11px; }
</style>
</head>
<body>
<h1>shoal <span id="version"></span><span id="draining">draining</span></h1>
<p id="state">loading status.json …</p>
<table id="summary"><tbody>
<tr><td>Up for</td><td id="uptime"></td></tr>
<tr><td>Clients open</td><td id="clients"></td></tr>
<tr><td>Range workers at work</td><td id="workers"></td></tr>
<tr><td>Block memory held</td><td id="memory"></td></tr>
<tr><td>To clients</td><td id="to-clients"></td></tr>
<tr><td>From origins</td><td id="from-origins"></td></tr>
<tr><td>Range requests</td><td id="ranges"></td></tr>
<tr><td>Connections per origin</td><td id="origin-budget"></td></tr>
<tr><td>Intercepted connections</td><td id="intercepted"></td></tr>
</tbody></table>
<section id="cache" hidden>
<h2>Cache</h2>
<table id="cache-figures"><tbody>
<tr id="cache-trouble-row" hidden><td>Trouble</td><td id="cache-trouble"></td></tr>
</tbody><tbody id="cache-open">
<tr><td>Stored</td><td id="cache-stored"></td></tr>
<tr><td>Hit ratio by requests</td><td id="cache-hits"></td></tr>
<tr><td>Hit ratio by bytes</td><td id="cache-hit-bytes"></td></tr>
<tr><td>Evicted to make room</td><td id="cache-evicted"></td></tr>
</tbody></table>
</section>
<h2>Exchanges by outcome</h2>
<table id="outcomes"><thead></thead><tbody></tbody></table>
<h2>Under way (<span id="live-count">0</span>)</h2>
<table id="live" class="rows"><colgroup><col class="client"><col class="method"><col><col class="kind"><col class="sent"><col class="progress"><col class="speed"><col class="left"><col class="workers"></colgroup>
<thead><tr><th>Client</th><th>Method</th><th>Target</th><th>Kind</th><th class="n">Sent</th><th>Progress</th><th class="n">Speed</th><th class="n">Left</th><th class="n">Workers</th></tr></thead><tbody></tbody></table>
<p class="legend">Progress of an accelerated transfer, by blocks:<span class="key cell-s"></span>sent<span class="key cell-h"></span>held in memory<span class="key cell-f"></span>being fetched<span class="key cell-w"></span>not yet asked for</p>
<h2>Origins (<span id="origin-count">0</span>)</h2>
<table id="origins" class="rows"><colgroup><col><col class="state"><col class="connections"><col class="why"><col class="per-connection"><col class="workers"><col class="transfers"><col class="forget"></colgroup>
<thead><tr><th>Origin</th><th>State</th><th class="n">Connections</th><th>Why</th><th class="n">Per connection</th><th class="n">Workers</th><th class="n">Transfers</th><th class="n">Forgotten in</th></tr></thead><tbody></tbody></table>
<h2>Tunnelled after a refused certificate</h2>
<ul id="refusals"></ul>
<h2>Finished lately</h2>
<table id="finished" class="rows"><colgroup><col class="ended"><col class="client"><col class="method"><col><col class="kind"><col class="outcome"><col class="status"><col class="bytes"><col class="took"><col class="reason"></colgroup>
<thead><tr><th class="n">Ended</th><th>Client</th><th>Method</th><th>Target</th><th>Kind</th><th>Outcome</th><th>Status</th><th class="n">Bytes</th><th class="n">Took</th><th>Reason</th></tr></thead><tbody></tbody></table>
<script>
"use strict";
const kinds = ["none", "plain", "chunked", "accelerated", "tunnel"];
const outcomes = ["ok", "cut", "origin-failed", "refused", "client-gone", "client-refused-certificate",
                  "origin-unverified", "drain-cut"];
const cellClasses = { s: "cell-s", h: "cell-h", f: "cell-f" };
const servedFromStore = ["hit", "joined", "revalidated"];

function $(id) { return document.getElementById(id); }
function setText(id, text) { $(id).textContent = text; }

function formatBytes(n) {
  const units = ["KiB", "MiB", "GiB", "TiB"];
  if (n < 1024) return n + " B";
  let value = n / 1024, unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; ++unit; }
  return value.toFixed(value < 10 ? 2 : 1) + " " + units[unit];
}
function formatSpeed(n) {
  if (n < 0) return "–";
  const mib = n / 1048576;
  return mib.toFixed(mib < 10 ? 2 : 1) + " MiB/s";
}
function formatProcessSpeed(n) {
  return n < 0 ? "not measured yet" : formatSpeed(n) + " over the last 5 s";
}
function twoDigits(n) { return (n < 10 ? "0" : "") + n; }
function formatSeconds(s) {
  if (s < 0) return "–";
  const h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, sec = s % 60;
  return (h > 0 ? h + ":" + twoDigits(m) : m) + ":" + twoDigits(sec);
}
function formatUptime(s) {
  const days = Math.floor(s / 86400);
  return (days > 0 ? days + " d " : "") + formatSeconds(s % 86400);
}
function describeKind(row, waiting) {
  const kind = row.kind === "none" ? waiting : row.kind;
  return row.intercepted ? kind + ", intercepted" : kind;
}

function cell(text, className) {
  const td = document.createElement("td");
  if (text !== undefined) td.textContent = String(text);
  if (className) td.className = className;
  return td;
}
// The body kind, and a badge when the answer comes from the cache's store.
function kindCell(row, waiting) {
  const td = cell(describeKind(row, waiting), "kind");
  if (servedFromStore.includes(row.cache)) {
    const badge = document.createElement("span");
    badge.className = "cache-use";
    badge.textContent = row.cache;
    td.appendChild(badge);
  }
  return td;
}
// The target on one line, cut by the column's width; the whole of it shows
// on hover.
function targetCell(target) {
  const td = cell(target, "target");
  td.title = target;
  return td;
}
function bar(fraction) {
  const outer = document.createElement("span");
  outer.className = "bar";
  const inner = document.createElement("span");
  inner.style.width = (100 * Math.min(Math.max(fraction, 0), 1)).toFixed(1) + "%";
  outer.appendChild(inner);
  return outer;
}
function blockBar(blocks) {
  const outer = document.createElement("span");
  outer.className = "blocks";
  for (const c of blocks) {
    const span = document.createElement("span");
    span.className = cellClasses[c] || "cell-w";
    outer.appendChild(span);
  }
  return outer;
}
function emptyRow(columns, text) {
  const tr = document.createElement("tr");
  const td = cell(text, "empty");
  td.colSpan = columns;
  tr.appendChild(td);
  return tr;
}

function showSummary(s) {
  setText("version", s.version);
  $("draining").style.display = s.draining ? "inline" : "none";
  setText("uptime", formatUptime(s.uptime_seconds));
  setText("clients", s.clients.open + " of " + s.clients.max + " (accepted " +
          s.clients.accepted + ", refused " + s.clients.refused + ")");
  setText("workers", s.workers.busy + " in " + s.accelerated_under_way +
          " accelerated transfers; " + s.workers.forked + " forked of a pool of " + s.workers.pool);
  setText("memory", formatBytes(s.memory.held_bytes) + " of " + formatBytes(s.memory.budget_bytes));
  setText("to-clients", formatBytes(s.bytes.to_clients) + ", " +
          formatProcessSpeed(s.bytes.to_clients_per_second));
  setText("from-origins", formatBytes(s.bytes.from_origins) + ", " +
          formatProcessSpeed(s.bytes.from_origins_per_second));
  setText("ranges", s.ranges.used + " used, " + s.ranges.refused + " refused, " +
          s.ranges.failed + " failed, " + s.ranges.busy + " busy");
  setText("intercepted", String(s.intercepted_connections));
  setText("origin-budget", "at most " + s.origin_connections_max +
          " (MaxOriginConnections), all clients together; its transfers share them evenly");
}

// part of whole, as a percentage with both; a line when nothing was asked.
function formatRatio(ratio, part, whole, format) {
  if (whole === 0) return "nothing asked yet";
  return (100 * ratio).toFixed(1) + "% (" + format(part) + " of " + format(whole) + ")";
}

// The download cache, while a store is open, and what went wrong with it at
// start-up; status.json has no "cache" without a CacheDirectory.
function showCache(s) {
  const c = s.cache;
  $("cache").hidden = !c;
  if (!c) return;
  $("cache-trouble-row").hidden = !c.trouble;
  setText("cache-trouble", c.trouble || "");
  $("cache-open").hidden = !c.open;
  if (!c.open) return;
  setText("cache-stored", formatBytes(c.bytes) + " of " + formatBytes(c.limit_bytes) +
          " (CacheSize), " + c.objects + " objects");
  setText("cache-hits", formatRatio(c.hit_ratio, c.hits, c.requests, String));
  setText("cache-hit-bytes", formatRatio(c.byte_hit_ratio, c.hit_bytes, c.request_bytes,
                                         formatBytes));
  setText("cache-evicted", c.evicted + " objects");
}

function showOutcomes(s) {
  const counts = {};
  for (const k of kinds) counts[k] = {};
  for (const e of s.exchanges) counts[e.kind][e.outcome] = e.count;
  const head = document.createElement("tr");
  head.appendChild(document.createElement("th"));
  for (const o of outcomes) {
    const th = document.createElement("th");
    th.className = "n";
    th.textContent = o;
    head.appendChild(th);
  }
  const all = document.createElement("tr");
  all.appendChild(cell("all"));
  const rows = [];
  for (const o of outcomes) {
    let sum = 0;
    for (const k of kinds) sum += counts[k][o] || 0;
    all.appendChild(cell(sum, "n"));
  }
  for (const k of kinds) {
    const tr = document.createElement("tr");
    tr.appendChild(cell(k));
    for (const o of outcomes) tr.appendChild(cell(counts[k][o] || 0, "n"));
    rows.push(tr);
  }
  $("outcomes").tHead.replaceChildren(head);
  $("outcomes").tBodies[0].replaceChildren(all, ...rows);
}

function showLive(s) {
  setText("live-count", String(s.live.length + s.live_left_out));
  const rows = s.live.map(function (x) {
    const tr = document.createElement("tr");
    tr.className = "live";
    tr.id = "live-" + x.id;
    tr.appendChild(cell(x.client, "client"));
    tr.appendChild(cell(x.method, "method"));
    tr.appendChild(targetCell(x.target));
    tr.appendChild(kindCell(x, "waiting"));
    tr.appendChild(cell(formatBytes(x.sent_bytes) +
                        (x.length >= 0 ? " of " + formatBytes(x.length) : ""), "n sent"));
    const progress = cell(undefined, "progress");
    const percent = document.createElement("span");
    percent.className = "percent";
    const accelerated = x.kind === "accelerated";
    if (x.length > 0) {
      const fraction = Math.min(x.sent_bytes / x.length, 1);
      progress.appendChild(accelerated ? blockBar(x.blocks) : bar(fraction));
      percent.textContent = Math.floor(100 * fraction) + "%";
    } else if (x.length === 0) {
      percent.textContent = "100%";
    } else {
      percent.textContent = "length unknown";
    }
    progress.appendChild(percent);
    tr.appendChild(progress);
    tr.appendChild(cell(formatSpeed(x.bytes_per_second), "n speed"));
    tr.appendChild(cell(formatSeconds(x.seconds_left), "n left"));
    tr.appendChild(cell(accelerated ? x.workers : "", "n workers"));
    return tr;
  });
  if (s.live_left_out > 0)
    rows.push(emptyRow(9, "and " + s.live_left_out + " more, not listed"));
  $("live").tBodies[0].replaceChildren(...(rows.length ? rows : [emptyRow(9, "nothing under way")]));
}

function showFinished(s) {
  const rows = s.finished.map(function (x) {
    const tr = document.createElement("tr");
    tr.className = "finished";
    tr.appendChild(cell(formatSeconds(Math.floor(x.ended_ago_ms / 1000)) + " ago", "n"));
    tr.appendChild(cell(x.client, "client"));
    tr.appendChild(cell(x.method, "method"));
    tr.appendChild(targetCell(x.target));
    tr.appendChild(kindCell(x, "–"));
    tr.appendChild(cell(x.outcome, x.outcome === "ok" ? "outcome outcome-ok" : "outcome outcome-failure"));
    tr.appendChild(cell(x.status || "–", "status"));
    tr.appendChild(cell(formatBytes(x.body_bytes), "n"));
    tr.appendChild(cell((x.duration_ms / 1000).toFixed(1) + " s", "n"));
    tr.appendChild(cell(x.reason, "reason"));
    return tr;
  });
  $("finished").tBodies[0].replaceChildren(...(rows.length ? rows : [emptyRow(10, "none yet")]));
}

// What shoal learnt of each origin: the count its transfers start at (none
// while it is still measured), why, and when it is forgotten (never while
// in use).
function showOrigins(s) {
  setText("origin-count", String(s.origins.length + s.origins_left_out));
  const rows = s.origins.map(function (x) {
    const tr = document.createElement("tr");
    tr.className = "origin";
    tr.appendChild(targetCell(x.origin));
    tr.appendChild(cell(x.state, "state"));
    tr.appendChild(cell(x.connections > 0 ? x.connections : "–", "n connections"));
    tr.appendChild(cell(x.why, "why"));
    tr.appendChild(cell(formatSpeed(x.per_connection_bytes_per_second), "n per-connection"));
    tr.appendChild(cell(x.workers, "n workers"));
    tr.appendChild(cell(x.transfers, "n transfers"));
    tr.appendChild(cell(x.forgotten_in_ms > 0 ? formatSeconds(Math.ceil(x.forgotten_in_ms / 1000))
                                              : "in use", "n forget"));
    return tr;
  });
  if (s.origins_left_out > 0)
    rows.push(emptyRow(8, "and " + s.origins_left_out + " more, not listed"));
  $("origins").tBodies[0].replaceChildren(
    ...(rows.length ? rows : [emptyRow(8, "none known yet: each origin shows from its first accelerated download")]));
}

function showRefusals(s) {
  const items = s.refusals.map(function (x) {
    const li = document.createElement("li");
    li.className = "refusal";
    li.textContent = "client " + x.client + " refused shoal's certificate for " + x.host +
                     ": tunnelled until " + x.until + "; " + x.hint;
    return li;
  });
  if (s.refusals_in_force > items.length) {
    const li = document.createElement("li");
    li.textContent = "and " + (s.refusals_in_force - items.length) + " more";
    items.push(li);
  }
  if (!items.length) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "none";
    items.push(li);
  }
  $("refusals").replaceChildren(...items);
}

function showDown(why) {
  const state = $("state");
  state.className = "down";
  state.textContent = "shoal does not answer (" + why + "); trying again every second";
}

async function refresh() {
  const abort = new AbortController();
  const timer = setTimeout(function () { abort.abort(); }, 3000);
  try {
    const answer = await fetch("status.json", { cache: "no-store", signal: abort.signal });
    if (!answer.ok) throw new Error("status " + answer.status);
    const s = await answer.json();
    showSummary(s);
    showCache(s);
    showOutcomes(s);
    showLive(s);
    showFinished(s);
    showOrigins(s);
    showRefusals(s);
    const state = $("state");
    state.className = "";
    state.textContent = "updated " + new Date().toLocaleTimeString() + ", every second";
  } catch (e) {
    showDown(e && e.name === "AbortError" ? "no answer in 3 s" : String(e && e.message || e));
  } finally {
    clearTimeout(timer);
    setTimeout(refresh, 1000);
  }
}
refresh();
</script>
</body>
</html>
)PAGE";

} // namespace

OwnPages::Answer OwnPages::answer(const std::string& __method, const std::string& __path,
                                  const std::string& __version, bool __keepAlive,
                                  bool __statusClient, const StatusSnapshot& __snapshot) {
    Answer answer;
    // Each branch below sets the status and the body. type stays plain text unless a page sets it,
    // and allow stays empty except for 405, which keeps the Allow header out of every other
    // answer.
    std::string type = typeText;
    std::string allow;
    std::string body;
    std::string path = getPagePath(__path);
    // The method is checked first: a POST to /healthz, from any client, gets 405 before the
    // client's right to see the pages is considered.
    if (__method != "GET" && __method != "HEAD") {
        answer.status = "405";
        allow = "GET, HEAD";
        body = "only GET and HEAD are answered here\n";
    } else if (!__statusClient && path != pathHealth) {
        // What every client downloads is for those who run the proxy.
        answer.status = "403";
        // Only /healthz is open to every client, so a health check from elsewhere still works; for
        // such a client every other path, unknown ones included, gets 403 rather than 404.
        body = "forbidden: shoal's pages answer clients on its own machine, and those StatusAllow "
               "names\n";
    } else if (path == pathStatus) {
        answer.status = "200";
        type = typeHtml;
        // The HTML is the same fixed text for every request, and its script then fetches
        // status.json, so this branch never reads the snapshot.
        body = renderStatusPage();
    } else if (path == pathJson) {
        answer.status = "200";
        type = typeJson;
        body = renderJson(__snapshot);
    } else if (path == pathMetrics) {
        answer.status = "200";
        type = typeMetrics;
        body = renderMetrics(__snapshot);
    } else if (path == pathHealth) {
        // The only page whose status depends on the snapshot: 503 while draining, so a health
        // check sees the drain; 200 otherwise.
        answer.status = __snapshot.draining ? "503" : "200";
        body = __snapshot.draining ? "draining\n" : "ok\n";
    } else {
        answer.status = "404";
        body = "not found: shoal's own pages are /status, /status.json, /metrics and /healthz\n";
    }
    std::string& head = answer.head;
    // The status line says HTTP/1.0 to a 1.0 client and HTTP/1.1 for any other version string.
    head = (__version == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ") + answer.status + ' ' +
           getReasonPhrase(answer.status) + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    // Content-Length is the full body's size even for HEAD, whose body is dropped only further
    // down, so a HEAD answer carries the length a GET would.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // no-store on every answer, pages and errors alike, since a snapshot is stale a second later.
    head += "Cache-Control: no-store\r\n";
    if (!allow.empty())
        head += "Allow: " + allow + "\r\n";
    // The caller decides whether the connection stays open; this only says so in the head, so the
    // caller's choice and this header must agree.
    head += __keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    head += "\r\n";
    // For HEAD, answer.body stays empty; the head was built first because it needs the body's
    // size.
    if (__method != "HEAD")
        answer.body = std::move(body);
    return answer;
}

// /status is left out because its HTML is fixed; the 403, 404 and 405 answers ignore the snapshot
// too. The three paths named here are exactly the ones answer() reads it for, so for any other
// path the caller can skip takeSnapshot and Activity's lock.
bool OwnPages::needsSnapshot(const std::string& __path) {
    std::string path = getPagePath(__path);
    return path == pathJson || path == pathMetrics || path == pathHealth;
}

// Copies the fixed page text into a new string on every call.
std::string OwnPages::renderStatusPage() {
    return statusPage;
}

std::string OwnPages::renderJson(const StatusSnapshot& __snapshot) {
    JsonWriter json;
    // One top-level object. The key names below are the ones the page's script reads
    // (s.clients.open, s.live, s.cache.open and so on), so renaming one means changing the script
    // too.
    json.beginObject();
    json.addString("version", __snapshot.version);
    json.addNumber("uptime_seconds", __snapshot.uptimeSeconds);
    json.addBool("draining", __snapshot.draining);

    json.beginObject("clients");
    // Open and max are signed ints in the snapshot and are written signed; accepted and refused
    // are unsigned totals.
    json.addSigned("open", __snapshot.clientsOpen);
    json.addSigned("max", __snapshot.maxClients);
    json.addNumber("accepted", __snapshot.clientsAccepted);
    json.addNumber("refused", __snapshot.clientsRefused);
    json.endObject();

    json.beginObject("workers");
    json.addSigned("busy", __snapshot.workersBusy);
    json.addSigned("forked", __snapshot.workersForked);
    json.addSigned("pool", __snapshot.workerPool);
    json.endObject();
    json.addSigned("accelerated_under_way", __snapshot.acceleratedUnderWay);

    json.beginObject("memory");
    json.addNumber("held_bytes", __snapshot.memoryHeldBytes);
    json.addNumber("budget_bytes", __snapshot.memoryBudgetBytes);
    json.endObject();

    json.beginObject("bytes");
    json.addNumber("to_clients", __snapshot.bytesToClients);
    json.addNumber("from_origins", __snapshot.bytesFromOrigins);
    // Speeds are signed: -1 means the rate window had no measure yet, which the page shows as "not
    // measured yet".
    json.addSigned("to_clients_per_second", __snapshot.toClientsPerSecond);
    json.addSigned("from_origins_per_second", __snapshot.fromOriginsPerSecond);
    json.endObject();

    // Every kind and outcome, zeros included, as /metrics has them.
    json.beginArray("exchanges");
    // Writes bodyKindCount times outcomeCount objects, each {"kind":..,"outcome":..,"count":..};
    // the page's outcome table reads them by kind and outcome name and shows 0 for a pair it does
    // not find.
    for (int kind = 0; kind < bodyKindCount; ++kind)
        for (int outcome = 0; outcome < outcomeCount; ++outcome) {
            json.beginObject();
            json.addString("kind", AccessLog::getKindName(getKind(kind)));
            json.addString("outcome", AccessLog::getOutcomeName(getOutcome(outcome)));
            json.addNumber("count", getExchangeCount(__snapshot, kind, outcome));
            json.endObject();
        }
    json.endArray();

    json.beginObject("ranges");
    json.addNumber("used", __snapshot.rangesUsed);
    json.addNumber("refused", __snapshot.rangesRefused);
    json.addNumber("failed", __snapshot.rangesFailed);
    json.addNumber("busy", __snapshot.rangesBusy);
    json.endObject();
    json.addNumber("intercepted_connections", __snapshot.interceptedConnections);

    // While a store is open, or when one was meant to be and is off; no
    // "cache" means no CacheDirectory.
    if (!__snapshot.cache && !__snapshot.cacheTrouble.empty()) {
        json.beginObject("cache");
        json.addBool("open", false);
        json.addString("trouble", __snapshot.cacheTrouble);
        json.endObject();
    }
    // A store is open: open true, trouble only when there is some, then the figures. With neither
    // a store nor trouble the key is absent, and the page hides its whole Cache section.
    if (__snapshot.cache) {
        const CacheStore::Figures& cache = *__snapshot.cache;
        json.beginObject("cache");
        json.addBool("open", true);
        if (!__snapshot.cacheTrouble.empty())
            json.addString("trouble", __snapshot.cacheTrouble);
        json.addNumber("bytes", cache.bytes);
        json.addNumber("limit_bytes", cache.limit);
        json.addNumber("objects", cache.objects);
        json.addNumber("requests", cache.requests);
        json.addNumber("hits", cache.hits);
        // The raw counts are written beside each ratio because the page prints "part of whole"
        // next to the percentage and says "nothing asked yet" when the whole is 0.
        json.addRatio("hit_ratio", cache.hits, cache.requests);
        json.addNumber("request_bytes", cache.requestBytes);
        json.addNumber("hit_bytes", cache.hitBytes);
        json.addRatio("byte_hit_ratio", cache.hitBytes, cache.requestBytes);
        json.addNumber("evicted", cache.evicted);
        json.endObject();
    }

    json.beginArray("live");
    // Only the rows the snapshot lists; live_left_out counts the others, and the page's "Under
    // way" count adds the two.
    for (const LiveExchange& row : __snapshot.live) {
        json.beginObject();
        json.addNumber("id", row.id);
        json.addString("client", row.client);
        json.addString("method", row.method);
        json.addString("target", row.target);
        json.addString("kind", AccessLog::getKindName(row.kind));
        json.addBool("intercepted", row.intercepted);
        // sent_bytes and length drive the page's progress cell: length -1 shows "length unknown",
        // 0 shows 100%, and above 0 a bar, or for an accelerated body the block cells.
        json.addNumber("sent_bytes", row.sentBytes);
        json.addSigned("length", row.length);
        json.addNumber("elapsed_ms", row.elapsedMs);
        json.addSigned("bytes_per_second", row.bytesPerSecond);
        json.addSigned("seconds_left", row.secondsLeft);
        json.addSigned("workers", row.workers);
        // One letter per cell; the page colours 's', 'h' and 'f' and treats any other as not yet
        // asked for. It is escaped like every other string.
        json.addString("blocks", row.blocks);
        json.addString("cache", getCacheUseName(row.cacheUse));
        json.endObject();
    }
    json.endArray();
    json.addNumber("live_left_out", __snapshot.liveLeftOut);

    json.beginArray("finished");
    // The recent exchanges in the snapshot's order; ended_ago_ms feeds the page's "ago" column,
    // rounded down to whole seconds there.
    for (const FinishedExchange& row : __snapshot.finished) {
        json.beginObject();
        json.addString("client", row.client);
        json.addString("method", row.method);
        json.addString("target", row.target);
        json.addString("kind", AccessLog::getKindName(row.kind));
        json.addBool("intercepted", row.intercepted);
        json.addString("outcome", AccessLog::getOutcomeName(row.outcome));
        json.addString("status", row.status);
        json.addNumber("body_bytes", row.bodyBytes);
        json.addNumber("duration_ms", row.durationMs);
        json.addString("reason", row.reason);
        json.addNumber("ended_ago_ms", row.endedAgoMs);
        json.addString("cache", getCacheUseName(row.cacheUse));
        json.endObject();
    }
    json.endArray();

    json.beginArray("refusals");
    // Every refusal row carries the same refusalHint text. refusals_in_force may exceed the rows
    // listed, and the page adds an "and N more" line for the difference.
    for (const RememberedRefusal& row : __snapshot.refusals) {
        json.beginObject();
        json.addString("client", row.client);
        json.addString("host", row.host);
        json.addNumber("seconds_left", row.secondsLeft);
        json.addString("until", row.until);
        json.addString("hint", refusalHint);
        json.endObject();
    }
    json.endArray();
    json.addNumber("refusals_in_force", __snapshot.refusalsInForce);

    // The one cap that all origin connections share, which the page prints in its summary.
    json.addSigned("origin_connections_max", __snapshot.maxOriginConnections);
    json.beginArray("origins");
    for (const OriginView& row : __snapshot.origins) {
        json.beginObject();
        json.addString("origin", row.origin);
        json.addString("state", OriginLimits::getStateName(row.state));
        json.addSigned("connections", row.connections);
        json.addString("why", row.why);
        // -1 when not measured, as the other speeds.
        json.addSigned("per_connection_bytes_per_second",
                       row.perConnection > 0 ? static_cast<int64_t>(row.perConnection) : -1);
        json.addSigned("workers", row.workers);
        json.addSigned("transfers", row.transfers);
        // The page shows a forgotten_in_ms of 0 as "in use" and rounds anything above 0 up to
        // whole seconds.
        json.addNumber("forgotten_in_ms", row.forgetMs);
        json.endObject();
    }
    json.endArray();
    json.addNumber("origins_left_out", __snapshot.originsLeftOut);
    json.endObject();
    // take() puts a line feed after the outer closing brace.
    return json.take();
}

std::string OwnPages::renderMetrics(const StatusSnapshot& __snapshot) {
    MetricsWriter metrics;
    // A gauge held at 1 whose only information is its version label; the version is text, so it
    // goes through quoteLabel.
    metrics.addFamily("shoal_build_info", "gauge", "The version of shoal that runs, always 1.");
    metrics.addSample("shoal_build_info", "version=" + quoteLabel(__snapshot.version), 1);
    metrics.addSingle("shoal_uptime_seconds", "gauge", "Seconds since shoal started.",
                      __snapshot.uptimeSeconds);
    // A bool written as 1 or 0, since samples are numbers.
    metrics.addSingle("shoal_draining", "gauge",
                      "1 while shoal drains after SIGTERM (new clients go elsewhere), else 0.",
                      __snapshot.draining ? 1 : 0);

    // Signed snapshot figures go through getCount so that a negative one reads 0; the totals below
    // are already unsigned.
    metrics.addSingle("shoal_clients_open", "gauge", "Client connections open now.",
                      getCount(__snapshot.clientsOpen));
    metrics.addSingle("shoal_clients_max", "gauge",
                      "The most client connections open at once (MaxClients).",
                      getCount(__snapshot.maxClients));
    metrics.addSingle("shoal_clients_accepted_total", "counter",
                      "Client connections accepted and served.", __snapshot.clientsAccepted);
    metrics.addSingle("shoal_clients_refused_total", "counter",
                      "Client connections closed as they were accepted.",
                      __snapshot.clientsRefused);

    // One family, then a sample for each kind and outcome pair, zeros included, so every series is
    // there from the first scrape; the label values are the same names status.json uses.
    metrics.addFamily("shoal_exchanges_total", "counter",
                      "Exchanges finished, by body kind and outcome.");
    for (int kind = 0; kind < bodyKindCount; ++kind)
        for (int outcome = 0; outcome < outcomeCount; ++outcome)
            metrics.addSample(
                "shoal_exchanges_total",
                std::string("kind=") + quoteLabel(AccessLog::getKindName(getKind(kind))) +
                    ",outcome=" + quoteLabel(AccessLog::getOutcomeName(getOutcome(outcome))),
                getExchangeCount(__snapshot, kind, outcome));
    // Rows listed plus those left out, so the gauge counts every exchange under way, not only
    // those a page lists.
    metrics.addSingle("shoal_exchanges_under_way", "gauge", "Exchanges under way now.",
                      __snapshot.live.size() + __snapshot.liveLeftOut);
    metrics.addSingle("shoal_accelerated_transfers_under_way", "gauge",
                      "Accelerated transfers under way now.",
                      getCount(__snapshot.acceleratedUnderWay));

    metrics.addSingle("shoal_client_sent_bytes_total", "counter", "Bytes sent to clients.",
                      __snapshot.bytesToClients);
    metrics.addSingle("shoal_origin_received_bytes_total", "counter",
                      "Bytes received from origins.", __snapshot.bytesFromOrigins);

    metrics.addSingle("shoal_range_workers_busy", "gauge",
                      "Range workers at work in accelerated transfers now, each transfer's "
                      "first worker included.",
                      getCount(__snapshot.workersBusy));
    metrics.addSingle("shoal_range_workers_forked", "gauge",
                      "Places of the pool held by forked range workers now.",
                      getCount(__snapshot.workersForked));
    metrics.addSingle("shoal_range_workers_pool", "gauge",
                      "The most forked range workers the process runs at once, besides each "
                      "transfer's first.",
                      getCount(__snapshot.workerPool));
    // Four samples that differ only in a literal result label, so their values go in without
    // quoteLabel.
    metrics.addFamily("shoal_range_requests_total", "counter",
                      "Range requests of accelerated transfers, by result: answered and used, "
                      "refused (the answer was no range of the body), failed (no answer), "
                      "busy (the origin answered 503 or 429).");
    metrics.addSample("shoal_range_requests_total", "result=\"used\"", __snapshot.rangesUsed);
    metrics.addSample("shoal_range_requests_total", "result=\"refused\"", __snapshot.rangesRefused);
    metrics.addSample("shoal_range_requests_total", "result=\"failed\"", __snapshot.rangesFailed);
    metrics.addSample("shoal_range_requests_total", "result=\"busy\"", __snapshot.rangesBusy);

    metrics.addSingle("shoal_memory_held_bytes", "gauge",
                      "Block memory held by accelerated transfers now.",
                      __snapshot.memoryHeldBytes);
    metrics.addSingle("shoal_memory_budget_bytes", "gauge",
                      "The most block memory all transfers may hold (MaxMemoryMiB).",
                      __snapshot.memoryBudgetBytes);
    metrics.addSingle("shoal_intercepted_connections_total", "counter",
                      "CONNECT tunnels whose TLS shoal completed to look inside.",
                      __snapshot.interceptedConnections);

    // Only while a store is open, as in status.json.
    if (__snapshot.cache) {
        // The cache families are left out entirely while no store is open, and unlike status.json
        // no trouble is reported here.
        const CacheStore::Figures& cache = *__snapshot.cache;
        metrics.addSingle("shoal_cache_bytes", "gauge",
                          "Bytes the download cache takes on disk now, bodies and index.",
                          cache.bytes);
        metrics.addSingle("shoal_cache_limit_bytes", "gauge",
                          "The most the download cache may take on disk (CacheSize).", cache.limit);
        metrics.addSingle("shoal_cache_objects", "gauge",
                          "Objects stored in the download cache now.", cache.objects);
        metrics.addSingle("shoal_cache_requests_total", "counter",
                          "GET requests the download cache could answer.", cache.requests);
        metrics.addSingle("shoal_cache_hits_total", "counter",
                          "Of them, those served from the store: hit, joined or revalidated.",
                          cache.hits);
        metrics.addSingle("shoal_cache_request_bytes_total", "counter",
                          "Body bytes sent for the requests the download cache could answer.",
                          cache.requestBytes);
        metrics.addSingle("shoal_cache_hit_bytes_total", "counter",
                          "Of them, body bytes served from the store.", cache.hitBytes);
        metrics.addSingle("shoal_cache_evictions_total", "counter",
                          "Objects removed from the download cache to make room.", cache.evicted);
    }

    // Each state from 0 to originStateCount-1 gets a sample indexed into originsByState, zero
    // counts included; the state names match those in status.json's origins.
    metrics.addFamily("shoal_origins", "gauge", "Origins known, by state.");
    for (int state = 0; state < originStateCount; ++state)
        metrics.addSample("shoal_origins",
                          std::string("state=") + quoteLabel(OriginLimits::getStateName(
                                                      static_cast<OriginState>(state))),
                          __snapshot.originsByState[static_cast<size_t>(state)]);
    // The same cap as status.json's origin_connections_max, clamped by getCount so that a negative
    // value reads 0.
    metrics.addSingle("shoal_origin_connections_max", "gauge",
                      "The most connections to one origin, all clients together "
                      "(MaxOriginConnections).",
                      getCount(__snapshot.maxOriginConnections));
    return metrics.take();
}
