#!/usr/bin/env bash
# The public HTTP cache test suite (npm package http-cache-tests) through
# shoal, with its download cache on and CacheMinObject = 1 so that the
# suite's bodies of a few bytes are stored, and through squid 5.7 as a
# caching proxy beside it, in the same run and against the same origin.
# Passes when no required test fails in shoal where it passes in squid, and
# shoal passes at least nine tenths as many graded tests as squid
# (compare.mjs). Prints one summary line with both counts.
#
#   tests/cachesuite/run.sh SHOAL_BINARY WORK_DIR
#
# WORK_DIR (in the build tree) keeps the installed package between runs
# (WORK_DIR/npm: installed once, with npm, at the version suite_version
# pins) and holds the scratch folder of the last run (WORK_DIR/run:
# configurations, logs, both result sets). Everything listens on 127.0.0.1
# on free ports, and every process started here is stopped by its process
# id.
#
# The suite's client (node-fetch) is given an agent that sends each request
# to the proxy in absolute form, as a client sends plain http: URLs to its
# proxy: never through a CONNECT tunnel (client.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# free_port, is_listening and wait_line; write_squid_conf, as the benchmarks
# use them.
source "$here/../../bench/servers.sh"
source "$here/../../bench/proxies.sh"
[ $# -eq 2 ] || { echo "usage: $0 SHOAL_BINARY WORK_DIR" >&2; exit 2; }
mkdir -p "$2"
shoal=$(realpath -m "$1") work=$(realpath "$2") # squid runs in a directory of its own
suite_version=0.4.5

PATH=$PATH:/usr/sbin:/sbin # squid is in /usr/sbin
fail() { echo "cachesuite: $*" >&2; exit 1; }
[ -f "$shoal" ] && [ -x "$shoal" ] || fail "no shoal binary at $shoal"
command -v node >/dev/null && command -v npm >/dev/null ||
    fail "node and npm are missing (Debian packages nodejs and npm; scripts/test.sh installs them)"
if ! command -v squid >/dev/null; then
    [ "$(id -u)" = 0 ] || fail "squid is missing (Debian package squid; scripts/test.sh installs it)"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends squid
fi

# The package, installed once: a later run finds it and installs nothing.
package=$work/npm/node_modules/http-cache-tests
installed=$(node -p "require('$package/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$suite_version" ] || [ ! -d "$work/npm/node_modules/node-fetch" ]; then
    echo "installing http-cache-tests $suite_version into $work/npm"
    mkdir -p "$work/npm"
    npm install --prefix "$work/npm" --no-audit --no-fund --loglevel=error \
        "http-cache-tests@$suite_version" >&2 || fail "npm could not install http-cache-tests"
fi

scratch=$work/run
rm -rf "$scratch"
mkdir -p "$scratch"
# squid started as root drops to its own user (proxy), which must reach its
# folder: then one of its own under /tmp, whoever may enter the build
# tree's parents. Its logs are copied to the scratch folder at the end.
if [ "$(id -u)" = 0 ]; then
    squid_dir=$(mktemp -d /tmp/shoal-cachesuite-squid.XXXXXX)
    chmod 755 "$squid_dir"
else
    squid_dir=$scratch/squid
fi

pids=()    # the servers started here, stopped at the end
clients=() # the suite's clients, while they run
cleanup() {
    local pid
    for pid in "${clients[@]}" "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$squid_dir" != "$scratch/squid" ]; then
        mkdir -p "$scratch/squid"
        cp "$squid_dir"/*.log "$scratch/squid/" 2>/dev/null || true
        rm -rf "$squid_dir"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The suite's origin, which takes a free port itself and names it.
node "$here/origin.mjs" "$package" >"$scratch/origin.out" 2>"$scratch/origin.err" &
origin_pid=$!
pids+=("$origin_pid")
origin_port=$(wait_line "$scratch/origin.out" 's/^listening on \([0-9]*\)$/\1/p' "$origin_pid") ||
    { cat "$scratch/origin.err" >&2; fail "the suite's origin did not start"; }
origin=http://127.0.0.1:$origin_port

# squid with a store on disk of its own, made by squid -z.
mkdir -p "$squid_dir"
squid_port=$(free_port)
write_squid_conf "$squid_dir" "$squid_port" shoal-cachesuite "cache_dir ufs $squid_dir/store 100 16 256
cache_mem 16 MB"
squid -z -N -f "$squid_dir/squid.conf" >"$scratch/squid-z.out" 2>&1 ||
    { cat "$scratch/squid-z.out" >&2; fail "squid -z failed"; }
squid -N -f "$squid_dir/squid.conf" >"$scratch/squid.out" 2>"$scratch/squid.err" &
squid_pid=$!
pids+=("$squid_pid")
for _ in $(seq 200); do
    is_listening "$squid_port" && break
    kill -0 "$squid_pid" 2>/dev/null || break
    sleep 0.05
done
is_listening "$squid_port" || { cat "$scratch/squid.err" >&2; fail "squid did not start"; }

# shoal with its cache in the scratch folder (64 MiB is room enough for the
# suite's small bodies). A shoal that knows no cache keys refuses them: it
# then runs without them, so that the run still shows where it stands (far
# short of squid), and fails.
mkdir -p "$scratch/shoal-cache" "$scratch/shoal-log"
cache_keys="CacheDirectory = \"$scratch/shoal-cache\"
CacheMinObject = 1
CacheSize = 64"
write_shoal_conf() {
    cat >"$scratch/shoal.conf" <<EOF
$1
LogDirectory = "$scratch/shoal-log"
LogToTerminal = False
# The suite runs its tests at once, each on connections of its own.
MaxClientsPerAddress = 1024
DrainSeconds = 0
EOF
}
write_shoal_conf "$cache_keys"
if ! "$shoal" -t -c "$scratch/shoal.conf" >"$scratch/shoal-t.out" 2>&1; then
    grep -q 'unknown key "Cache' "$scratch/shoal-t.out" ||
        { cat "$scratch/shoal-t.out" >&2; fail "shoal refused its configuration"; }
    echo "cachesuite: this shoal knows no cache keys; it runs without a cache"
    write_shoal_conf ""
fi
"$shoal" -p 0 -l 127.0.0.1 -c "$scratch/shoal.conf" >"$scratch/shoal.out" 2>"$scratch/shoal.err" &
shoal_pid=$!
pids+=("$shoal_pid")
shoal_port=$(wait_line "$scratch/shoal.err" 's/^shoal: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$shoal_pid") ||
    { cat "$scratch/shoal.err" >&2; fail "shoal did not start"; }

# Both clients at once: the origin keeps each test's state under a name of
# its own, and most of a run is the suite's pauses of three seconds.
started=$SECONDS
timeout 120 node "$here/client.mjs" "$package" "$origin" "$shoal_port" "$scratch/shoal.json" \
    >"$scratch/client-shoal.out" 2>&1 &
shoal_client=$!
clients+=("$shoal_client")
timeout 120 node "$here/client.mjs" "$package" "$origin" "$squid_port" "$scratch/squid.json" \
    >"$scratch/client-squid.out" 2>&1 &
squid_client=$!
clients+=("$squid_client")
wait "$shoal_client" ||
    { cat "$scratch/client-shoal.out" >&2; fail "the suite's client through shoal failed"; }
wait "$squid_client" ||
    { cat "$scratch/client-squid.out" >&2; fail "the suite's client through squid failed"; }
clients=()
echo "cachesuite: both runs took $((SECONDS - started)) s"

kill -0 "$shoal_pid" 2>/dev/null ||
    { cat "$scratch/shoal.err" >&2; fail "shoal exited during the suite"; }
kill -0 "$squid_pid" 2>/dev/null ||
    { cat "$scratch/squid.err" >&2; fail "squid exited during the suite"; }
# The requests reached both proxies in absolute form, none as a tunnel.
grep -q ' GET http://127\.0\.0\.1:[0-9]*/test/' "$squid_dir/access.log" ||
    fail "squid logged no plain GET of the origin"
grep -qs ' GET http://127\.0\.0\.1:[0-9]*/test/' "$scratch"/shoal-log/*.txt ||
    fail "shoal logged no plain GET of the origin"
! grep -q ' CONNECT ' "$squid_dir/access.log" "$scratch"/shoal-log/*.txt ||
    fail "a request went through a CONNECT tunnel"

status=0
node "$here/compare.mjs" "$package" "$scratch/shoal.json" "$scratch/squid.json" || status=$?

kill "$shoal_pid"
pids=("$origin_pid" "$squid_pid")
wait "$shoal_pid" || { cat "$scratch/shoal.err" >&2; fail "shoal did not stop cleanly"; }
if grep -Eq 'ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$scratch/shoal.err"; then
    cat "$scratch/shoal.err" >&2
    fail "shoal's sanitizer reported an error"
fi
exit $status
