#!/usr/bin/env python3
"""Checks bench/summarize.py against results files of earlier runs.

    python3 bench/check_summarize.py [RESULTS.tsv ...]

(default: every results file in bench/results). For each file it rebuilds
the raw measurements from the file itself (the runs column holds every run's
value in run order, the comment lines hold the settings), runs summarize.py
on them and compares the results file that summarize.py writes with the
given one, line for line: medians, ratios, runs and the PASS or FAIL of each
goal. Prints the table and any difference; exits 1 if a file differs.
"""

import difflib
import glob
import os
import re
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.dont_write_bytecode = True  # no __pycache__ in bench/
import summarize  # noqa: E402 (found through the line above)

ROWS = {text: row for row, text in summarize.LABELS.items()}


def rebuild_raw(results):
    """The raw file of the run that wrote RESULTS, as text."""
    with open(results) as f:
        lines = f.read().splitlines()
    first = re.match(r"# bench/compare\.sh, (.*), runs per row: (\d+), "
                     r"shoal (.*) \(commit (.*)\)$", lines[0])
    sizes = re.match(r"# sizes: S1P (\d+) MiB, S2 (\d+) MiB, S4 (\d+) MiB; wrk (\d+)s$", lines[2])
    if not first or not sizes or not lines[1].startswith("# "):
        sys.exit("%s: not the three comment lines of a results file" % results)
    settings = [("started", first[1]), ("runs", first[2]), ("shoal", first[3]),
                ("commit", first[4]), ("machine", lines[1][2:]),
                ("paced_mib", sizes[1]), ("big_mib", sizes[2]), ("s4_mib", sizes[3]),
                ("wrk_seconds", sizes[4])]
    # Runs that know S5 to S8 add their sizes and the chosen scenarios.
    header = lines.index("scenario\trow\tmetric\tmedian\tratio\tratio_to\truns")
    if header > 3:
        more = re.match(r"# sizes: S5 ([\d,]+) KiB; S6 (\d+) MiB; S7 8 x (\d+) MiB; "
                        r"S8 10 x (\d+) MiB for (\d+) s(?:; S9 (\d+) MiB)?"
                        r"(?:; S16 (\d+) MiB, cut at (\d+) s; S17 10 x (\d+) MiB, 2 x (\d+) MiB)?$",
                        lines[3])
        chosen = re.match(r"# scenarios: ([\w,]+)$", lines[4])
        if header != 5 or not more or not chosen:
            sys.exit("%s: not the sizes and scenarios lines of a results file" % results)
        settings += [("scenarios", chosen[1]), ("s5_kib", more[1]), ("s6_mib", more[2]),
                     ("s7_mib", more[3]), ("s8_mib", more[4]), ("s8_seconds", more[5])]
        if more[6]:
            settings.append(("s9_mib", more[6]))
        if more[7]:
            settings += list(zip(summarize.ORIGIN_SETTINGS, more.groups()[6:10]))
    raw = ["# %s: %s" % setting for setting in settings]
    raw.append("run\tscenario\trow\tmetric\tvalue")
    for line in lines[header + 1:]:
        if line.startswith("#"):
            continue
        scenario, text, metric, _, _, _, runs = line.split("\t")
        for run, value in enumerate(runs.split(",") if runs else [], 1):
            raw.append("%d\t%s\t%s\t%s\t%s" % (run, scenario, ROWS.get(text, text), metric, value))
    return "\n".join(raw) + "\n"


def check(results, scratch):
    raw = os.path.join(scratch, "raw.tsv")
    out = os.path.join(scratch, "results.tsv")
    with open(raw, "w") as f:
        f.write(rebuild_raw(results))
    subprocess.run([sys.executable, os.path.join(here, "summarize.py"), "--out", out, raw],
                   check=True)
    with open(results) as f:
        want = f.read().splitlines()
    with open(out) as f:
        got = f.read().splitlines()
    if got == want:
        print("%s: summarize.py writes the same file\n" % results)
        return True
    sys.stdout.writelines(line + "\n" for line in difflib.unified_diff(
        want, got, results, "summarize.py", lineterm=""))
    print("%s: summarize.py writes a different file\n" % results)
    return False


def main():
    files = sys.argv[1:] or sorted(
        f for f in glob.glob(os.path.join(here, "results", "*.tsv")) if not f.endswith(".raw.tsv"))
    if not files:
        sys.exit("no results files")
    with tempfile.TemporaryDirectory() as scratch:
        same = [check(f, scratch) for f in files]
    sys.exit(0 if all(same) else 1)


if __name__ == "__main__":
    main()
