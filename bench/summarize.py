#!/usr/bin/env python3
"""The summary of one bench/compare.sh run, from its raw measurements.

    python3 bench/summarize.py [--out FILE.tsv] [--chart FILE] RAW

RAW is the file that compare.sh writes beside its results (FILE.raw.tsv):
comment lines "# name: value" with the run's settings (started, runs, shoal,
commit, machine, paced_mib, big_mib, s4_mib, wrk_seconds; then scenarios,
s5_kib, s6_mib, s7_mib, s8_mib and s8_seconds, which older files lack: they
ran S1P to S4 only; s9_mib, which files of runs before S9 lack; s16_mib,
s16_cut, s17_mib and s17_pair_mib, which files of runs before S16 and S17
lack), then a header line and one line per measurement:

    run<TAB>scenario<TAB>row<TAB>metric<TAB>value

Prints the table with PASS or FAIL per goal, for the scenarios the run
chose. --out writes the results file: the versions and sizes as comment
lines, one line per row and metric (the median, the median ratio, the row the
ratio is taken to, and every run's value in run order), then the goals as
comment lines. --chart FILE writes the data that bench/compare.gp draws, and
FILE.gp the panels' titles and goals for it.

A median of an odd number of runs is one of the values, written as measured;
medians of an even number and ratios are written with six significant
digits, whole numbers in full. The table and the goals read those written
figures, so the results file alone is enough to check a verdict.
"""

import argparse
import re
import sys
from collections import defaultdict

LABELS = {
    "direct": "curl direct",
    "aria2c": "aria2c -x8 -s8 -k1M",
    "ranges": "8 curls, a Range each",
    "shoal-accel": "shoal, octet-stream (accelerated)",
    "shoal-plain": "shoal, text/plain (plain relay)",
    "axel": "axel -n 8",
    "shoal-again": "shoal, the same again (remembered)",
    "aria2c-x4": "aria2c -x4 -s4",
    "aria2c-x8": "aria2c -x8 -s8",
    "ten": "10 curls at once through shoal",
    "pair-first": "the first of 2 curls",
    "pair-second": "the second, 2 s later",
    "pair": "the 2 curls together",
}
# The chart's bars have less room.
SHORT_LABELS = {
    "aria2c": "aria2c -x8",
    "ranges": "8 Ranges",
    "shoal-accel": "shoal accel.",
    "shoal-plain": "shoal plain",
    "shoal-again": "remembered",
    "aria2c-x4": "aria2c -x4",
    "aria2c-x8": "aria2c -x8",
}

# The results file's lines, in order: per scenario, each row, then each of
# its metrics with the row its ratio is taken to (None: no ratio). S5 stands
# for one scenario per size, S5-256K and so on (summary_lines_plan()).
SUMMARY = [
    ("S1P", ["direct", "aria2c", "ranges", "shoal"], [("seconds", "direct")]),
    ("S2", ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-again", "shoal-plain"],
     [("mib_s", "direct")]),
    ("S2", ["squid", "tinyproxy", "shoal-accel", "shoal-again", "shoal-plain"],
     [("cpu_s_per_gib", "tinyproxy"), ("peak_mib", None)]),
    ("S2", ["shoal-again"], [("accelerated", None)]),
    ("S3", ["squid", "tinyproxy", "shoal"],
     [("req_s", "squid"), ("p99_ms", "squid"), ("not_200", None), ("socket_errors", None),
      ("listen_overflows", None)]),
    ("S4", ["squid", "tinyproxy", "shoal"], [("peak_mib", None)]),
    ("S5", ["direct", "aria2c", "axel", "shoal"], [("seconds", "direct")]),
    ("S5", ["shoal"], [("accelerated", None)]),
    ("S6", ["direct", "aria2c", "axel", "shoal"],
     [("seconds", "direct"), ("origin_requests", None), ("origin_connections", None)]),
    ("S6", ["shoal"], [("accelerated", None)]),
    ("S7", ["aria2c", "shoal"], [("seconds", "aria2c")]),
    ("S7", ["shoal"], [("idle_mib", None), ("peak_mib", None), ("above_idle_mib", None),
                       ("peak_threads", None), ("accelerated", None)]),
    ("S8", ["squid", "tinyproxy", "shoal"],
     [("idle_mib", None), ("peak_mib", None), ("above_idle_mib", None),
      ("per_client_mib", None), ("received_mib", None)]),
    ("S8", ["shoal"], [("accelerated", None)]),
    ("S9", ["direct", "aria2c", "shoal"], [("seconds", "direct")]),
    ("S9", ["shoal"], [("accelerated", None)]),
    ("S16", ["direct", "aria2c-x4", "aria2c-x8", "shoal", "shoal-again"],
     [("mib_s", "direct"), ("origin_peak", None), ("origin_requests", None), ("cut", None)]),
    ("S16", ["shoal-again"], [("accelerated", None)]),
    ("S17", ["ten"], [("seconds", None), ("origin_peak", None), ("origin_requests", None),
                      ("accelerated", None)]),
    ("S17", ["pair-first", "pair-second"], [("mib_s_both", None)]),
    ("S17", ["pair"], [("fairness", None), ("origin_peak", None), ("seconds", None)]),
]
# Rows that runs before them lack: left out of the summary of a run that has
# no value for them.
OPTIONAL_ROWS = {("S2", "shoal-again")}
# shoal's least speed-up over curl direct at each S5 size, by KiB.
S5_GOALS = {256: 1.0, 1024: 3.0, 4096: 7.0, 16384: 7.0}
# Files older than S5 to S8 ran these.
OLD_SCENARIOS = "S1P,S2,S3,S4"

# The columns of a summary line that the table and the chart read.
MEDIAN, RATIO, RUNS = 3, 4, 6

SETTINGS = ["started", "runs", "shoal", "commit", "machine",
            "paced_mib", "big_mib", "s4_mib", "wrk_seconds"]
# Settings of S5 to S8, written by compare.sh since it runs them; and of S9,
# written since it runs S9 (files of runs before lack it).
NEW_SETTINGS = ["scenarios", "s5_kib", "s6_mib", "s7_mib", "s8_mib", "s8_seconds"]
S9_SETTING = "s9_mib"
# Settings of S16 and S17, written since compare.sh runs them, whichever
# scenarios a run chose. A run that has them is judged on the goals of
# acceleration that knows its origin (S2's accelerated download at 0.95 of
# the plain relay, not 0.9).
ORIGIN_SETTINGS = ["s16_mib", "s16_cut", "s17_mib", "s17_pair_mib"]
# MaxOriginConnections of the two shoals of S17.
S17_BUDGETS = {"ten": 16, "pair": 8}


def label(row):
    return LABELS.get(row, row)


def short_label(row):
    return SHORT_LABELS.get(row, label(row))


def written(x):
    """A computed figure as the results file holds it."""
    if x == int(x) and abs(x) < 1e15:
        return "%d" % x
    return "%.6g" % x


def fmt(figure, form):
    """A written figure in the table's form, "-" for none."""
    return "-" if figure in (None, "", "-", "nan") else form % float(figure)


def fmtlist(figures, form):
    return " ".join(form % float(f) for f in figures)


class Run:
    """One run's settings and measurements, read from a raw file."""

    def __init__(self, path):
        self.settings = {}
        # (scenario, row, metric) -> {run: value as written}
        self.values = defaultdict(dict)
        with open(path) as raw:
            for number, line in enumerate(raw, 1):
                line = line.rstrip("\n")
                setting = re.match(r"# (\w+): (.*)$", line)
                if setting:
                    self.settings[setting.group(1)] = setting.group(2)
                    continue
                if not line or line.startswith("#") or line.startswith("run\t"):
                    continue
                fields = line.split("\t")
                try:
                    run, scenario, row, metric, value = fields
                    float(value)
                    self.values[scenario, row, metric][int(run)] = value
                except ValueError:
                    sys.exit("%s:%d: not run, scenario, row, metric and a number: %r"
                             % (path, number, line))
        missing = [s for s in SETTINGS if s not in self.settings]
        if "scenarios" in self.settings:
            missing += [s for s in NEW_SETTINGS if s not in self.settings]
        if "S9" in self.settings.get("scenarios", "").split(",") and \
                S9_SETTING not in self.settings:
            missing.append(S9_SETTING)
        self.knows_origins = any(s in self.settings for s in ORIGIN_SETTINGS)
        if self.knows_origins or {"S16", "S17"} & set(
                self.settings.get("scenarios", "").split(",")):
            missing += [s for s in ORIGIN_SETTINGS if s not in self.settings]
        if missing:
            sys.exit("%s: no setting %s" % (path, ", ".join(missing)))
        self.scenarios = self.settings.get("scenarios", OLD_SCENARIOS).split(",")
        self.s5_kib = [int(k) for k in self.settings.get("s5_kib", "").split(",") if k]

    def chose(self, scenario):
        return scenario in self.scenarios

    def runs(self, scenario, row, metric):
        """The row's values in run order."""
        by_run = self.values.get((scenario, row, metric), {})
        return [by_run[r] for r in sorted(by_run)]

    def median(self, scenario, row, metric):
        return median(self.runs(scenario, row, metric))

    def ratio(self, scenario, metric, numerator, denominator):
        """The median of numerator / denominator, each taken within one run."""
        top = self.values.get((scenario, numerator, metric), {})
        bottom = self.values.get((scenario, denominator, metric), {})
        return median([float(top[r]) / float(bottom[r])
                       for r in top if r in bottom and float(bottom[r]) > 0])

    def highest(self, scenario, row, metric):
        return max(self.runs(scenario, row, metric), key=float, default=None)


def median(figures):
    """The median: the middle figure as given (a written figure stays as
    written), or the mean of the two middle ones; "nan" for none."""
    if not figures:
        return "nan"
    figures = sorted(figures, key=float)
    n = len(figures)
    if n % 2:
        middle = figures[n // 2]
    else:
        middle = (float(figures[n // 2 - 1]) + float(figures[n // 2])) / 2
    return middle if isinstance(middle, str) else written(middle)


def size_label(kib):
    return "%dM" % (kib // 1024) if kib % 1024 == 0 else "%dK" % kib


def s5_scenario(kib):
    """The scenario name of one S5 size, as compare.sh records it."""
    return "S5-" + size_label(kib)


def summary_lines_plan(run):
    """SUMMARY for the scenarios the run chose, S5 once per size."""
    plan = [entry for entry in SUMMARY if entry[0] != "S5" and run.chose(entry[0])]
    if run.chose("S5"):
        at = len([entry for entry in plan if entry[0] in ("S1P", "S2", "S3", "S4")])
        plan[at:at] = [(s5_scenario(kib), rows, metrics) for kib in run.s5_kib
                       for scenario, rows, metrics in SUMMARY if scenario == "S5"]
    return plan


def summary(run):
    """The results file's lines: scenario, row, metric, median, ratio,
    ratio_to, runs. For seconds the ratio is the reference's time over the
    row's (the speed-up); for the rest, the row's figure over the reference's."""
    lines = []
    for scenario, rows, metrics in summary_lines_plan(run):
        for row in rows:
            if (scenario, row) in OPTIONAL_ROWS and not any(
                    run.runs(scenario, row, metric) for metric, _ in metrics):
                continue
            for metric, ref in metrics:
                if ref is None:
                    ratio = "-"
                elif metric == "seconds":
                    ratio = run.ratio(scenario, metric, ref, row)
                else:
                    ratio = run.ratio(scenario, metric, row, ref)
                lines.append([scenario, label(row), metric, run.median(scenario, row, metric),
                              ratio, label(ref) if ref else "-",
                              ",".join(run.runs(scenario, row, metric))])
    return lines


def goals(run):
    """Each goal of the chosen scenarios: its text, the written figure it is
    judged on, its test. Speeds are judged on the median of ratios taken
    within one run, memory on the highest of the runs."""
    runs = run.settings["runs"]
    chosen = []
    s2_least = 0.95 if run.knows_origins else 0.9
    if run.chose("S1P"):
        chosen += [
            ("S1P shoal >= 7.5x curl direct (speed-up)",
             run.ratio("S1P", "seconds", "direct", "shoal"), lambda x: x >= 7.5),
            ("S1P shoal >= aria2c (aria2c's time / shoal's)",
             run.ratio("S1P", "seconds", "aria2c", "shoal"), lambda x: x >= 1)]
    if run.chose("S2"):
        chosen += [
            ("S2 plain relay >= 2x tinyproxy's MiB/s",
             run.ratio("S2", "mib_s", "shoal-plain", "tinyproxy"), lambda x: x >= 2),
            ("S2 plain relay CPU/GiB <= tinyproxy's (ratio)",
             run.ratio("S2", "cpu_s_per_gib", "shoal-plain", "tinyproxy"), lambda x: x <= 1),
            ("S2 accelerated >= %sx plain relay MiB/s" % written(s2_least),
             run.ratio("S2", "mib_s", "shoal-accel", "shoal-plain"),
             lambda x: x >= s2_least)]
    if run.chose("S3"):
        chosen += [
            ("S3 shoal >= 1.5x squid's requests/s",
             run.ratio("S3", "req_s", "shoal", "squid"), lambda x: x >= 1.5),
            ("S3 shoal p99 <= squid's (ratio)",
             run.ratio("S3", "p99_ms", "shoal", "squid"), lambda x: x <= 1)]
    if run.chose("S4"):
        chosen += [
            ("S4 shoal peak memory < 96 MiB (highest of %s runs, MiB)" % runs,
             run.highest("S4", "shoal", "peak_mib"), lambda x: x < 96)]
    if run.chose("S5"):
        for kib in run.s5_kib:
            if kib in S5_GOALS:
                least = S5_GOALS[kib]
                chosen.append(("S5 %s shoal >= %.1fx curl direct (speed-up)"
                               % (size_label(kib), least),
                               run.ratio(s5_scenario(kib), "seconds", "direct", "shoal"),
                               lambda x, least=least: x >= least))
    if run.chose("S6"):
        chosen += [
            ("S6 shoal's speed-up >= axel's (axel's time / shoal's)",
             run.ratio("S6", "seconds", "axel", "shoal"), lambda x: x >= 1)]
    if run.chose("S7"):
        chosen += [
            ("S7 shoal >= 8 aria2c (their time / shoal's)",
             run.ratio("S7", "seconds", "aria2c", "shoal"), lambda x: x >= 1),
            ("S7 shoal peak above idle <= 256 MiB (highest, MiB)",
             run.highest("S7", "shoal", "above_idle_mib"), lambda x: x <= 256)]
    if run.chose("S8"):
        chosen += [
            ("S8 shoal per slow client <= 16 MiB (highest, MiB)",
             run.highest("S8", "shoal", "per_client_mib"), lambda x: x <= 16),
            ("S8 shoal peak above idle <= 256 MiB (highest, MiB)",
             run.highest("S8", "shoal", "above_idle_mib"), lambda x: x <= 256)]
    if run.chose("S9"):
        chosen += [
            ("S9 resumed: shoal >= 7x curl's own (speed-up)",
             run.ratio("S9", "seconds", "direct", "shoal"), lambda x: x >= 7),
            ("S9 resumed: shoal >= aria2c -c (aria2c's time / shoal's)",
             run.ratio("S9", "seconds", "aria2c", "shoal"), lambda x: x >= 1)]
    if run.chose("S16"):
        chosen += [
            ("S16 shoal, first download >= 3.8x curl direct (MiB/s)",
             run.ratio("S16", "mib_s", "shoal", "direct"), lambda x: x >= 3.8),
            ("S16 shoal, remembered >= 3.8x curl direct (MiB/s)",
             run.ratio("S16", "mib_s", "shoal-again", "direct"), lambda x: x >= 3.8)]
    if run.chose("S17"):
        chosen += [
            ("S17 10 clients' origin connections <= MaxOriginConnections %d (highest)"
             % S17_BUDGETS["ten"],
             run.highest("S17", "ten", "origin_peak"), lambda x: x <= S17_BUDGETS["ten"]),
            ("S17 2 clients within 10 % while both run (slower / faster)",
             run.median("S17", "pair", "fairness"), lambda x: x >= 0.9)]
    return chosen


def goal_lines(run):
    lines = []
    for text, figure, test in goals(run):
        passed = figure not in (None, "nan") and test(float(figure))
        lines.append("  %s  %-56s %s" % ("PASS" if passed else "FAIL", text, fmt(figure, "%.2f")))
    return lines


def table(run, lines):
    s = run.settings
    cells = {(line[0], line[1], line[2]): line for line in lines}

    def cell(scenario, row, metric, column):
        line = cells.get((scenario, label(row), metric))
        return line[column] if line else "-"

    def runs_of(scenario, row, metric):
        line = cells.get((scenario, label(row), metric))
        return line[RUNS].split(",") if line and line[RUNS] else []

    out = ["",
           "shoal compared with its peers, %s; runs per row: %s (medians; ratios within a run)"
           % (s["started"], s["runs"]),
           "shoal %s (commit %s)" % (s["shoal"], s["commit"])]
    if run.chose("S1P"):
        out += ["", "S1P  %s MiB, nginx paced at 2 MiB/s per connection" % s["paced_mib"]]
        form = "     %-36s %9s %9s   %s"
        out.append(form % ("", "seconds", "x direct", "runs"))
        for r in ["direct", "aria2c", "ranges", "shoal"]:
            out.append(form % (label(r), fmt(cell("S1P", r, "seconds", MEDIAN), "%.2f"),
                               fmt(cell("S1P", r, "seconds", RATIO), "%.2f"),
                               fmtlist(runs_of("S1P", r, "seconds"), "%.2f")))
    if run.chose("S2"):
        out += ["", "S2   %s MiB, nginx unthrottled" % s["big_mib"]]
        form = "     %-36s %9s %9s %11s %9s   %s"
        out.append(form % ("", "MiB/s", "x direct", "CPU s/GiB", "peak MiB", "MiB/s runs"))
        for r in ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-again", "shoal-plain"]:
            if r == "shoal-again" and not runs_of("S2", r, "mib_s"):
                continue
            out.append(form % (label(r), fmt(cell("S2", r, "mib_s", MEDIAN), "%.0f"),
                               fmt(cell("S2", r, "mib_s", RATIO), "%.3f"),
                               fmt(cell("S2", r, "cpu_s_per_gib", MEDIAN), "%.2f"),
                               fmt(cell("S2", r, "peak_mib", MEDIAN), "%.1f"),
                               fmtlist(runs_of("S2", r, "mib_s"), "%.0f")))
        if runs_of("S2", "shoal-again", "accelerated"):
            out.append("     (shoal again: accelerated in %d of %d runs; else relayed plainly)"
                       % (sum(float(x) > 0 for x in runs_of("S2", "shoal-again", "accelerated")),
                          len(runs_of("S2", "shoal-again", "accelerated"))))
    if run.chose("S3"):
        out += ["", "S3   1 KiB responses, kept alive, wrk -t2 -c50 -d%ss" % s["wrk_seconds"]]
        form = "     %-36s %9s %9s %9s %9s %9s %9s   %s"
        out.append(form % ("", "req/s", "x squid", "p99 ms", "not 200", "sock err", "overflow",
                           "req/s runs"))
        for r in ["squid", "tinyproxy", "shoal"]:
            out.append(form % (r, fmt(cell("S3", r, "req_s", MEDIAN), "%.0f"),
                               fmt(cell("S3", r, "req_s", RATIO), "%.2f"),
                               fmt(cell("S3", r, "p99_ms", MEDIAN), "%.2f"),
                               fmt(cell("S3", r, "not_200", MEDIAN), "%.0f"),
                               fmt(cell("S3", r, "socket_errors", MEDIAN), "%.0f"),
                               fmt(cell("S3", r, "listen_overflows", MEDIAN), "%.0f"),
                               fmtlist(runs_of("S3", r, "req_s"), "%.0f")))
        out += ["     (sock err: connections that failed or were closed under wrk;"
                " overflow: connections",
                "     the kernel dropped from a full accept queue during the row, machine-wide)"]
    if run.chose("S4"):
        out += ["", "S4   %s MiB to curl --limit-rate 5M, the three proxies at once" % s["s4_mib"]]
        form = "     %-36s %9s   %s"
        out.append(form % ("", "peak MiB", "runs"))
        for r in ["squid", "tinyproxy", "shoal"]:
            out.append(form % (r, fmt(cell("S4", r, "peak_mib", MEDIAN), "%.1f"),
                               fmtlist(runs_of("S4", r, "peak_mib"), "%.1f")))
    if run.chose("S5"):
        out += ["", "S5   nginx paced at 2 MiB/s per connection from the first byte"
                " (shoal accel.: downloads it accelerated)"]
        form = "     %-5s %-30s %9s %9s %9s   %s"
        out.append(form % ("size", "", "seconds", "x direct", "accel.", "runs"))
        for kib in run.s5_kib:
            scenario = s5_scenario(kib)
            for r in ["direct", "aria2c", "axel", "shoal"]:
                out.append(form % (size_label(kib), label(r),
                                   fmt(cell(scenario, r, "seconds", MEDIAN), "%.3f"),
                                   fmt(cell(scenario, r, "seconds", RATIO), "%.2f"),
                                   fmt(cell(scenario, r, "accelerated", MEDIAN), "%.0f"),
                                   fmtlist(runs_of(scenario, r, "seconds"), "%.3f")))
    if run.chose("S6"):
        out += ["", "S6   %s MiB from the origin with latency (100 ms before a new connection's"
                " first byte," % s["s6_mib"],
                "     50 ms on a kept-alive one; 2 MiB/s per connection)"]
        form = "     %-36s %9s %9s %9s %9s   %s"
        out.append(form % ("", "seconds", "x direct", "requests", "conns", "runs"))
        for r in ["direct", "aria2c", "axel", "shoal"]:
            out.append(form % (label(r), fmt(cell("S6", r, "seconds", MEDIAN), "%.2f"),
                               fmt(cell("S6", r, "seconds", RATIO), "%.2f"),
                               fmt(cell("S6", r, "origin_requests", MEDIAN), "%.0f"),
                               fmt(cell("S6", r, "origin_connections", MEDIAN), "%.0f"),
                               fmtlist(runs_of("S6", r, "seconds"), "%.2f")))
        out.append("     (requests and conns: what the origin served per download)")
    if run.chose("S7"):
        out += ["", "S7   8 clients at once, %s MiB each, nginx paced at 2 MiB/s per connection"
                % s["s7_mib"]]
        form = "     %-36s %9s %9s %9s %9s %9s   %s"
        out.append(form % ("", "seconds", "x aria2c", "idle MiB", "peak MiB", "threads",
                           "runs"))
        for r, text in [("aria2c", "8 aria2c -x8 -s8 -k1M direct"),
                        ("shoal", "8 curls through shoal")]:
            out.append(form % (text, fmt(cell("S7", r, "seconds", MEDIAN), "%.2f"),
                               fmt(cell("S7", r, "seconds", RATIO), "%.2f"),
                               fmt(cell("S7", r, "idle_mib", MEDIAN), "%.1f"),
                               fmt(cell("S7", r, "peak_mib", MEDIAN), "%.1f"),
                               fmt(cell("S7", r, "peak_threads", MEDIAN), "%.0f"),
                               fmtlist(runs_of("S7", r, "seconds"), "%.2f")))
        out.append("     (seconds: until the last of the 8 ends; peak MiB above idle, runs: %s)"
                   % fmtlist(runs_of("S7", "shoal", "above_idle_mib"), "%.1f"))
    if run.chose("S8"):
        out += ["", "S8   10 clients per proxy at curl --limit-rate 2M, %s MiB each from nginx"
                " unthrottled," % s["s8_mib"],
                "     stopped after %s s; the three proxies at once" % s["s8_seconds"]]
        form = "     %-36s %9s %9s %9s %11s %9s   %s"
        out.append(form % ("", "idle MiB", "peak MiB", "above", "per client", "got MiB",
                           "per client runs"))
        for r in ["squid", "tinyproxy", "shoal"]:
            out.append(form % (r, fmt(cell("S8", r, "idle_mib", MEDIAN), "%.1f"),
                               fmt(cell("S8", r, "peak_mib", MEDIAN), "%.1f"),
                               fmt(cell("S8", r, "above_idle_mib", MEDIAN), "%.1f"),
                               fmt(cell("S8", r, "per_client_mib", MEDIAN), "%.2f"),
                               fmt(cell("S8", r, "received_mib", MEDIAN), "%.1f"),
                               fmtlist(runs_of("S8", r, "per_client_mib"), "%.2f")))
        out.append("     (above: peak minus idle; per client: that over 10;"
                   " got: what each client received)")
    if run.chose("S9"):
        out += ["", "S9   the second half of %s MiB resumed, nginx paced at 2 MiB/s per connection"
                % s["s9_mib"]]
        form = "     %-36s %9s %9s %9s   %s"
        out.append(form % ("", "seconds", "x direct", "accel.", "runs"))
        for r, text in [("direct", "curl -C - direct"), ("aria2c", "aria2c -x8 -s8 -k1M -c"),
                        ("shoal", "curl -C - through shoal")]:
            out.append(form % (text, fmt(cell("S9", r, "seconds", MEDIAN), "%.2f"),
                               fmt(cell("S9", r, "seconds", RATIO), "%.2f"),
                               fmt(cell("S9", r, "accelerated", MEDIAN), "%.0f"),
                               fmtlist(runs_of("S9", r, "seconds"), "%.2f")))
    if run.chose("S16"):
        out += ["", "S16  %s MiB, paced at 2 MiB/s per connection while the address holds at"
                " most 4," % s["s16_mib"],
                "     64 KiB/s each beyond; stopped after %s s" % s["s16_cut"]]
        form = "     %-36s %9s %9s %9s %9s %9s   %s"
        out.append(form % ("", "MiB/s", "x direct", "conns", "requests", "stopped", "runs"))
        for r in ["direct", "aria2c-x4", "aria2c-x8", "shoal", "shoal-again"]:
            out.append(form % (label(r), fmt(cell("S16", r, "mib_s", MEDIAN), "%.2f"),
                               fmt(cell("S16", r, "mib_s", RATIO), "%.2f"),
                               fmt(cell("S16", r, "origin_peak", MEDIAN), "%.0f"),
                               fmt(cell("S16", r, "origin_requests", MEDIAN), "%.0f"),
                               "%d/%d" % (sum(float(x) > 0 for x in runs_of("S16", r, "cut")),
                                          len(runs_of("S16", r, "cut"))),
                               fmtlist(runs_of("S16", r, "mib_s"), "%.2f")))
        out.append("     (conns: the most the origin held at once; stopped: runs cut short)")
    if run.chose("S17"):
        out += ["", "S17  an origin capped at 16 MiB/s in total: 10 curls of %s MiB at once"
                " (MaxOriginConnections %d)," % (s["s17_mib"], S17_BUDGETS["ten"]),
                "     then 2 of %s MiB, the second 2 s later (MaxOriginConnections %d)"
                % (s["s17_pair_mib"], S17_BUDGETS["pair"])]
        form = "     %-36s %9s %9s %9s   %s"
        out.append(form % ("", "seconds", "conns", "requests", "conns runs"))
        out.append(form % (label("ten"), fmt(cell("S17", "ten", "seconds", MEDIAN), "%.2f"),
                           fmt(cell("S17", "ten", "origin_peak", MEDIAN), "%.0f"),
                           fmt(cell("S17", "ten", "origin_requests", MEDIAN), "%.0f"),
                           fmtlist(runs_of("S17", "ten", "origin_peak"), "%.0f")))
        form = "     %-36s %9s %9s %9s   %s"
        out.append(form % ("", "MiB/s", "fairness", "conns", "MiB/s runs"))
        for r in ["pair-first", "pair-second"]:
            out.append(form % (label(r), fmt(cell("S17", r, "mib_s_both", MEDIAN), "%.2f"),
                               "", "", fmtlist(runs_of("S17", r, "mib_s_both"), "%.2f")))
        out.append(form % (label("pair"), "", fmt(cell("S17", "pair", "fairness", MEDIAN), "%.3f"),
                           fmt(cell("S17", "pair", "origin_peak", MEDIAN), "%.0f"),
                           fmtlist(runs_of("S17", "pair", "fairness"), "%.3f")))
        out += ["     (MiB/s: what the origin sent each while both ran, from 1 s after the second"
                " started;",
                "     fairness: the slower's over the faster's; conns: the most the origin held"
                " at once)"]
    out += ["", "Goals"] + goal_lines(run)
    return out


def results(run, lines):
    s = run.settings
    out = ["# bench/compare.sh, %s, runs per row: %s, shoal %s (commit %s)"
           % (s["started"], s["runs"], s["shoal"], s["commit"]),
           "# " + s["machine"],
           "# sizes: S1P %s MiB, S2 %s MiB, S4 %s MiB; wrk %ss"
           % (s["paced_mib"], s["big_mib"], s["s4_mib"], s["wrk_seconds"])]
    if "scenarios" in s:
        out += ["# sizes: S5 %s KiB; S6 %s MiB; S7 8 x %s MiB; S8 10 x %s MiB for %s s"
                % (s["s5_kib"], s["s6_mib"], s["s7_mib"], s["s8_mib"], s["s8_seconds"])
                + ("; S9 %s MiB" % s[S9_SETTING] if S9_SETTING in s else "")
                + ("; S16 %s MiB, cut at %s s; S17 10 x %s MiB, 2 x %s MiB"
                   % tuple(s[k] for k in ORIGIN_SETTINGS) if run.knows_origins else ""),
                "# scenarios: " + s["scenarios"]]
    out.append("scenario\trow\tmetric\tmedian\tratio\tratio_to\truns")
    out += ["\t".join(line) for line in lines]
    out += ["# " + goal.lstrip() for goal in goal_lines(run)]
    return out


def panels(run, lines):
    """The chart's panels for the chosen scenarios: a title and, per bar, its
    label, its second label line, its figure, whether it is shoal's and the
    goal drawn over it (NaN for none)."""
    s = run.settings
    cells = {(line[0], line[1], line[2]): line for line in lines}

    def figure(scenario, row, metric, column):
        line = cells.get((scenario, label(row), metric))
        return line[column] if line and line[column] not in ("", "-") else "NaN"

    def bars(scenario, metric, column, rows, goal_of=None, second=" ", names=None):
        return [((names or {}).get(r, short_label(r)), second,
                 figure(scenario, r, metric, column), r.startswith("shoal"),
                 (goal_of or {}).get(r, "NaN")) for r in rows]

    out = []
    if run.chose("S1P"):
        out.append(("S1P: %s MiB paced at 2 MiB/s per connection: speed-up over curl direct (x);"
                    " goal 7.5x" % s["paced_mib"],
                    bars("S1P", "seconds", RATIO, ["direct", "aria2c", "ranges", "shoal"],
                         {"shoal": "7.5"})))
    if run.chose("S2"):
        rows = ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-plain"]
        if cells.get(("S2", label("shoal-again"), "mib_s")):
            rows.insert(4, "shoal-again")
        out.append(("S2: %s MiB unthrottled: throughput over curl direct (x)" % s["big_mib"],
                    bars("S2", "mib_s", RATIO, rows)))
    if run.chose("S3"):
        out.append(("S3: 1 KiB responses, wrk -t2 -c50: requests/s over squid (x); goal 1.5x",
                    bars("S3", "req_s", RATIO, ["squid", "tinyproxy", "shoal"],
                         {"shoal": "1.5"})))
    if run.chose("S4"):
        out.append(("S4: %s MiB to a client reading at 5 MiB/s: peak memory (MiB);"
                    " goal under 96" % s["s4_mib"],
                    bars("S4", "peak_mib", MEDIAN, ["squid", "tinyproxy", "shoal"],
                         {"shoal": "96"})))
    if run.chose("S5"):
        bars5 = []
        for kib in run.s5_kib:
            goal = {"shoal": written(S5_GOALS[kib])} if kib in S5_GOALS else None
            bars5 += bars(s5_scenario(kib), "seconds", RATIO, ["aria2c", "axel", "shoal"],
                          goal, size_label(kib), {"aria2c": "aria2c", "axel": "axel"})
        out.append(("S5: paced at 2 MiB/s per connection: speed-up over curl direct (x)"
                    " by size", bars5))
    if run.chose("S6"):
        out.append(("S6: %s MiB, 100 ms per new connection: speed-up over curl direct (x);"
                    " goal: axel's" % s["s6_mib"],
                    bars("S6", "seconds", RATIO, ["direct", "aria2c", "axel", "shoal"],
                         {"shoal": figure("S6", "axel", "seconds", RATIO)})))
    if run.chose("S7"):
        out.append(("S7: 8 clients at once, %s MiB each, paced: speed over 8 aria2c (x);"
                    " goal 1x" % s["s7_mib"],
                    bars("S7", "seconds", RATIO, ["aria2c", "shoal"], {"shoal": "1"},
                         names={"aria2c": "8 aria2c -x8", "shoal": "8 curls via shoal"})))
    if run.chose("S8"):
        out.append(("S8: 10 clients at 2 MiB/s per proxy: memory above idle per client (MiB);"
                    " goal 16", bars("S8", "per_client_mib", MEDIAN,
                                            ["squid", "tinyproxy", "shoal"], {"shoal": "16"})))
    if run.chose("S9"):
        out.append(("S9: the second half of %s MiB resumed, paced: speed-up over curl -C -"
                    " direct (x); goal 7x" % s["s9_mib"],
                    bars("S9", "seconds", RATIO, ["direct", "aria2c", "shoal"], {"shoal": "7"},
                         names={"direct": "curl -C -", "aria2c": "aria2c -c",
                                "shoal": "curl -C - via shoal"})))
    if run.chose("S16"):
        out.append(("S16: %s MiB, slowed beyond 4 connections: MiB/s over curl direct (x);"
                    " goal 3.8x" % s["s16_mib"],
                    bars("S16", "mib_s", RATIO,
                         ["direct", "aria2c-x4", "aria2c-x8", "shoal", "shoal-again"],
                         {"shoal": "3.8", "shoal-again": "3.8"})))
    if run.chose("S17"):
        out.append(("S17: an origin capped at 16 MiB/s in total: the most connections it held"
                    " at once; goal MaxOriginConnections",
                    # Both rows are shoal's.
                    [bar[:3] + (True,) + bar[4:] for bar in
                     bars("S17", "origin_peak", MEDIAN, ["ten", "pair"],
                          {r: str(S17_BUDGETS[r]) for r in S17_BUDGETS},
                          names={"ten": "10 clients", "pair": "2 clients"})]))
    return out


def chart(run, lines):
    """The chart's data for bench/compare.gp: one block per panel, two blank
    lines apart, a line per bar: label, second label line, figure, 1 for a
    shoal row (else 0), goal."""
    return "\n\n".join(
        "".join("%s\t%s\t%s\t%d\t%s\n" % bar for bar in bars)
        for _, bars in panels(run, lines))


def chart_panels(run, lines):
    """gnuplot statements for bench/compare.gp: the number of panels, and
    for each its title, its highest figure or goal, and whether it has a
    goal."""
    titled = panels(run, lines)
    out = ["panels = %d\n" % len(titled)]
    for i, (title, bars) in enumerate(titled):
        figures = [float(bar[2]) for bar in bars if bar[2] != "NaN"]
        goals = [float(bar[4]) for bar in bars if bar[4] != "NaN"]
        out.append("title%d = '%s'\nhigh%d = %s\ngoals%d = %d\n"
                   % (i, title.replace("'", "''"), i, written(max(figures + goals, default=1)),
                      i, len(goals) > 0))
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(
        description="The table, goals and results file of one bench/compare.sh run.")
    parser.add_argument("raw", help="the run's raw measurements (FILE.raw.tsv)")
    parser.add_argument("--out", help="write the results file here")
    parser.add_argument("--chart", help="write the chart's data for bench/compare.gp here")
    args = parser.parse_args()

    run = Run(args.raw)
    lines = summary(run)
    print("\n".join(table(run, lines)))
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(results(run, lines)) + "\n")
    if args.chart:
        with open(args.chart, "w") as out:
            out.write(chart(run, lines))
        with open(args.chart + ".gp", "w") as out:
            out.write(chart_panels(run, lines))


if __name__ == "__main__":
    main()
