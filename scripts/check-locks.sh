#!/usr/bin/env bash
# Checks the lock rules written at the fields of src/ (GUARDED_BY, REQUIRES:
# src/base/threadsafety.h) with clang++'s -Wthread-safety, and every other
# warning of the build as an error, without making code: each source of src/
# is compiled as the build compiles it (the flags of a clang++ configuration
# in DIR, build-locks/ by default), with -fsyntax-only. Takes seconds, where
# a build takes minutes, so the test command runs it first.
#   scripts/check-locks.sh [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-locks}
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF >/dev/null

python3 - "$dir/compile_commands.json" "$(pwd)/src/" <<'PYTHON'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

commands, sources = sys.argv[1], sys.argv[2]


def syntax_only(entry):
    """Compiles one source without making code; its diagnostics, or ''."""
    words = shlex.split(entry["command"])
    if "-o" in words:
        at = words.index("-o")
        del words[at:at + 2]
    result = subprocess.run(words + ["-fsyntax-only"], cwd=entry["directory"],
                            capture_output=True, text=True)
    return result.returncode, result.stderr


entries = [e for e in json.load(open(commands)) if e["file"].startswith(sources)]
failed = 0
with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
    for entry, (code, errors) in zip(entries, pool.map(syntax_only, entries)):
        if code != 0:
            failed += 1
            sys.stderr.write(errors)
print(f"{len(entries)} sources of src/ checked, {failed} failed")
sys.exit(1 if failed or not entries else 0)
PYTHON
