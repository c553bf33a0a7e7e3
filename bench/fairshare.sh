#!/usr/bin/env bash
# Range workers shared between clients: one client address (127.0.0.1)
# starts 40 slow downloads (curl --limit-rate 100k, 64 MiB each, a path of
# its own each) through shoal; once they run, another address (127.0.0.2)
# downloads 40 MiB. The origin is a private nginx paced at 2 MiB/s per
# connection, so the second client's time tells how many connections its
# transfer got: about 20 s on one, about 2.6 s on eight. Prints that time,
# and the range requests nginx logged for it.
# Usage: bash bench/fairshare.sh [path/to/shoal]   (default build/src/shoal)
set -euo pipefail
shoal=$(realpath "${1:-build/src/shoal}")
export PATH=$PATH:/usr/sbin:/sbin
source "$(dirname "$0")/common.sh"

mkdir -p "$work/www" "$work/nginx"
truncate -s 64M "$work/www/slow.bin"
head -c $((40 * 1024 * 1024)) /dev/urandom >"$work/www/fast.bin"
origin=$(free_port)
start_nginx "$work/nginx" "$(cat <<CONF
    log_format ranges '\$request_uri "\$http_range" \$status';
    access_log $work/nginx/access.log ranges;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$origin;
        root $work/www;
        limit_rate 2m;
        sendfile_max_chunk 16k;
    }
CONF
)"
wait_port "$origin"

"$shoal" -p 0 2>"$work/shoal.err" >/dev/null &
pids+=($!)
shoal_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/shoal.err")
    [ -n "$port" ] && break
    sleep 0.05
done

for i in $(seq 40); do
    curl -q -s -o /dev/null --limit-rate 100k --max-time 120 -x "127.0.0.1:$port" \
        "http://127.0.0.1:$origin/slow.bin?$i" &
    pids+=($!)
done
sleep 5
threads=$(awk '/^Threads:/ { print $2 }' /proc/$shoal_pid/status)
result=$(curl -q -s -S -o /dev/null --interface 127.0.0.2 -x "127.0.0.1:$port" \
    -w '%{http_code} %{size_download} %{time_total}' "http://127.0.0.1:$origin/fast.bin")
ranges=$(grep -c '^/fast.bin "bytes=' "$work/nginx/access.log" || true)
echo "shoal threads with the 40 slow downloads running: $threads"
echo "second client, 40 MiB: $result (status bytes seconds); its range requests: $ranges"
