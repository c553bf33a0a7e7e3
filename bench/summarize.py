#!/usr/bin/env python3
"""The summary of one bench/compare.sh run, from its raw measurements.

    python3 bench/summarize.py [--out FILE.tsv] [--chart FILE] RAW

RAW is the file that compare.sh writes beside its results (FILE.raw.tsv):
comment lines "# name: value" with the run's settings (started, runs, shoal,
commit, machine, paced_mib, big_mib, s4_mib, wrk_seconds), then a header line
and one line per measurement:

    run<TAB>scenario<TAB>row<TAB>metric<TAB>value

Prints the table with PASS or FAIL per goal. --out writes the results file:
the versions and sizes as comment lines, one line per row and metric (the
median, the median ratio, the row the ratio is taken to, and every run's
value in run order), then the goals as comment lines. --chart writes the
data that bench/compare.gp draws.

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
}
# The chart's bars have less room.
SHORT_LABELS = {
    "aria2c": "aria2c -x8",
    "ranges": "8 Ranges",
    "shoal-accel": "shoal accel.",
    "shoal-plain": "shoal plain",
}

# The results file's lines, in order: per scenario, each row, then each of
# its metrics with the row its ratio is taken to (None: no ratio).
SUMMARY = [
    ("S1P", ["direct", "aria2c", "ranges", "shoal"], [("seconds", "direct")]),
    ("S2", ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-plain"], [("mib_s", "direct")]),
    ("S2", ["squid", "tinyproxy", "shoal-accel", "shoal-plain"],
     [("cpu_s_per_gib", "tinyproxy"), ("peak_mib", None)]),
    ("S3", ["squid", "tinyproxy", "shoal"],
     [("req_s", "squid"), ("p99_ms", "squid"), ("not_200", None), ("socket_errors", None),
      ("listen_overflows", None)]),
    ("S4", ["squid", "tinyproxy", "shoal"], [("peak_mib", None)]),
]

# The columns of a summary line that the table and the chart read.
MEDIAN, RATIO, RUNS = 3, 4, 6

SETTINGS = ["started", "runs", "shoal", "commit", "machine",
            "paced_mib", "big_mib", "s4_mib", "wrk_seconds"]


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
        if missing:
            sys.exit("%s: no setting %s" % (path, ", ".join(missing)))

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


def summary(run):
    """The results file's lines: scenario, row, metric, median, ratio,
    ratio_to, runs. For seconds the ratio is the reference's time over the
    row's (the speed-up); for the rest, the row's figure over the reference's."""
    lines = []
    for scenario, rows, metrics in SUMMARY:
        for row in rows:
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
    """Each goal: its text, the written figure it is judged on, its test."""
    runs = run.settings["runs"]
    return [
        ("S1P shoal >= 7.5x curl direct (speed-up)",
         run.ratio("S1P", "seconds", "direct", "shoal"), lambda x: x >= 7.5),
        ("S1P shoal >= aria2c (aria2c's time / shoal's)",
         run.ratio("S1P", "seconds", "aria2c", "shoal"), lambda x: x >= 1),
        ("S2 plain relay >= 2x tinyproxy's MiB/s",
         run.ratio("S2", "mib_s", "shoal-plain", "tinyproxy"), lambda x: x >= 2),
        ("S2 plain relay CPU/GiB <= tinyproxy's (ratio)",
         run.ratio("S2", "cpu_s_per_gib", "shoal-plain", "tinyproxy"), lambda x: x <= 1),
        ("S2 accelerated >= 0.9x plain relay MiB/s",
         run.ratio("S2", "mib_s", "shoal-accel", "shoal-plain"), lambda x: x >= 0.9),
        ("S3 shoal >= 1.5x squid's requests/s",
         run.ratio("S3", "req_s", "shoal", "squid"), lambda x: x >= 1.5),
        ("S3 shoal p99 <= squid's (ratio)",
         run.ratio("S3", "p99_ms", "shoal", "squid"), lambda x: x <= 1),
        ("S4 shoal peak memory < 96 MiB (highest of %s runs, MiB)" % runs,
         run.highest("S4", "shoal", "peak_mib"), lambda x: x < 96),
    ]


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
           "shoal %s (commit %s)" % (s["shoal"], s["commit"]),
           "",
           "S1P  %s MiB, nginx paced at 2 MiB/s per connection" % s["paced_mib"]]
    form = "     %-36s %9s %9s   %s"
    out.append(form % ("", "seconds", "x direct", "runs"))
    for r in ["direct", "aria2c", "ranges", "shoal"]:
        out.append(form % (label(r), fmt(cell("S1P", r, "seconds", MEDIAN), "%.2f"),
                           fmt(cell("S1P", r, "seconds", RATIO), "%.2f"),
                           fmtlist(runs_of("S1P", r, "seconds"), "%.2f")))
    out += ["", "S2   %s MiB, nginx unthrottled" % s["big_mib"]]
    form = "     %-36s %9s %9s %11s %9s   %s"
    out.append(form % ("", "MiB/s", "x direct", "CPU s/GiB", "peak MiB", "MiB/s runs"))
    for r in ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-plain"]:
        out.append(form % (label(r), fmt(cell("S2", r, "mib_s", MEDIAN), "%.0f"),
                           fmt(cell("S2", r, "mib_s", RATIO), "%.3f"),
                           fmt(cell("S2", r, "cpu_s_per_gib", MEDIAN), "%.2f"),
                           fmt(cell("S2", r, "peak_mib", MEDIAN), "%.1f"),
                           fmtlist(runs_of("S2", r, "mib_s"), "%.0f")))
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
            "     the kernel dropped from a full accept queue during the row, machine-wide)",
            "",
            "S4   %s MiB to curl --limit-rate 5M, the three proxies at once" % s["s4_mib"]]
    form = "     %-36s %9s   %s"
    out.append(form % ("", "peak MiB", "runs"))
    for r in ["squid", "tinyproxy", "shoal"]:
        out.append(form % (r, fmt(cell("S4", r, "peak_mib", MEDIAN), "%.1f"),
                           fmtlist(runs_of("S4", r, "peak_mib"), "%.1f")))
    out += ["", "Goals"] + goal_lines(run)
    return out


def results(run, lines):
    s = run.settings
    out = ["# bench/compare.sh, %s, runs per row: %s, shoal %s (commit %s)"
           % (s["started"], s["runs"], s["shoal"], s["commit"]),
           "# " + s["machine"],
           "# sizes: S1P %s MiB, S2 %s MiB, S4 %s MiB; wrk %ss"
           % (s["paced_mib"], s["big_mib"], s["s4_mib"], s["wrk_seconds"]),
           "scenario\trow\tmetric\tmedian\tratio\tratio_to\truns"]
    out += ["\t".join(line) for line in lines]
    out += ["# " + goal.lstrip() for goal in goal_lines(run)]
    return out


def chart(lines):
    """Four blocks for bench/compare.gp, two blank lines apart: S1P's and S2's
    ratios to curl direct, S3's to squid, S4's peaks."""
    cells = {(line[0], line[1], line[2]): line for line in lines}
    blocks = []
    for scenario, metric, column, rows in [
            ("S1P", "seconds", RATIO, ["direct", "aria2c", "ranges", "shoal"]),
            ("S2", "mib_s", RATIO, ["direct", "squid", "tinyproxy", "shoal-accel", "shoal-plain"]),
            ("S3", "req_s", RATIO, ["squid", "tinyproxy", "shoal"]),
            ("S4", "peak_mib", MEDIAN, ["squid", "tinyproxy", "shoal"])]:
        blocks.append("".join(
            "%s\t%s\t%d\n" % (short_label(r), cells[scenario, label(r), metric][column],
                              r.startswith("shoal"))
            for r in rows))
    return "\n\n".join(blocks)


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
            out.write(chart(lines))


if __name__ == "__main__":
    main()
