#!/usr/bin/env bash
# What watching shoal costs: S3 (1 KiB responses over kept-alive connections,
# wrk -t2 -c50 through shoal, as bench/compare.sh runs it) with and without a
# watcher that fetches /metrics and /status.json every 100 ms from the same
# shoal. The two runs alternate, RUNS times (default 5), on one shoal and a
# private nginx; the medians and their ratio are printed. Goal: the watched
# run within 3 % of the other.
# Usage: bash bench/status.sh [path/to/shoal]   (default build/src/shoal)
#        RUNS=5 SECONDS_PER_RUN=10 bash bench/status.sh
set -euo pipefail
shoal=$(realpath "${1:-build/src/shoal}")
runs=${RUNS:-5}
seconds=${SECONDS_PER_RUN:-10}
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$PATH:/usr/sbin:/sbin
source "$here/common.sh"
command -v wrk >/dev/null || { echo "wrk is needed (Debian package wrk)" >&2; exit 1; }

mkdir -p "$work/www" "$work/nginx"
head -c 1024 /dev/zero >"$work/www/small.txt"
origin=$(free_port)
start_nginx "$work/nginx" "$(cat <<CONF
    access_log off;
    keepalive_requests 1000000;
    types { text/plain txt; }
    server { listen 127.0.0.1:$origin; root $work/www; }
CONF
)"
wait_port "$origin"

port=$(free_port)
"$shoal" -p "$port" >/dev/null 2>"$work/shoal.err" &
pids+=($!)
wait_port "$port"

# One S3 run; prints good responses per second.
s3() {
    wrk -t2 -c50 -d"${seconds}s" --latency -s "$here/proxy.lua" "http://127.0.0.1:$port/" \
        -- "http://127.0.0.1:$origin/small.txt" 1024 2>&1 |
        awk '$1 == "result" { printf "%.0f\n", $3 / $5 }'
}

# Fetches both pages every 100 ms until stopped; counts its fetches.
watch_pages() {
    local fetched=0
    trap 'echo $fetched >"$work/fetched"; exit 0' TERM
    while :; do
        curl -q -sS -o /dev/null "http://127.0.0.1:$port/metrics" \
            -o /dev/null "http://127.0.0.1:$port/status.json" && fetched=$((fetched + 2))
        sleep 0.1
    done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

s3 >/dev/null # warm-up
plain=()
watched=()
for run in $(seq "$runs"); do
    plain+=("$(s3)")
    watch_pages &
    watcher=$!
    watched+=("$(s3)")
    kill "$watcher"
    wait "$watcher" || true
    echo "run $run: plain ${plain[-1]} req/s, watched ${watched[-1]} req/s ($(cat "$work/fetched") pages fetched)"
done
p=$(printf '%s\n' "${plain[@]}" | median)
w=$(printf '%s\n' "${watched[@]}" | median)
echo "median: plain $p req/s, watched $w req/s, watched/plain $(awk -v a="$w" -v b="$p" 'BEGIN { printf "%.3f", a / b }')"
