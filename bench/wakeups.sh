#!/usr/bin/env bash
# Wake-ups of a running shoal, counted from outside: the sum of
# voluntary_ctxt_switches and nonvoluntary_ctxt_switches over every thread in
# /proc/PID/task/*/status, read twice 10 s apart. Two cases, each with a
# shoal of its own on a free port and a private nginx as the origin:
#   idle     one kept-alive client that fetched a small file and stays open
#   stopped  one client that began an accelerated download of 256 MiB, read
#            1 MiB and then stopped reading (its connection stays open)
# Usage: bash bench/wakeups.sh [path/to/shoal]   (default build/src/shoal)
set -euo pipefail
shoal=$(realpath "${1:-build/src/shoal}")
export PATH=$PATH:/usr/sbin:/sbin
source "$(dirname "$0")/common.sh"

mkdir -p "$work/www" "$work/nginx"
truncate -s 256M "$work/www/big.bin"
echo small >"$work/www/small.txt"
origin=$(free_port)
start_nginx "$work/nginx" "$(cat <<CONF
    access_log off;
    types { application/octet-stream bin; text/plain txt; }
    server { listen 127.0.0.1:$origin; root $work/www; }
CONF
)"
wait_port "$origin"

switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n }'
}

measure() { # case-name path-to-read bytes-to-read
    "$shoal" -p 0 2>"$work/$1.err" >/dev/null &
    local pid=$!
    pids+=($pid)
    local port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$work/$1.err")
        [ -n "$port" ] && break
        sleep 0.05
    done
    # The client: one request through shoal, reads what it is told, then
    # holds the connection open without reading until it is stopped.
    python3 - "$port" "$origin" "$2" "$3" <<'PY' &
import socket, sys, time
port, origin, path, wanted = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.sendall(f"GET http://127.0.0.1:{origin}{path} HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
got = 0
while got < wanted:
    data = s.recv(65536)
    if not data:
        break
    got += len(data)
time.sleep(3600)
PY
    pids+=($!)
    sleep 3 # settle: the workers fill what they may, then wait
    local threads before after
    before=$(switches "$pid")
    sleep 10
    after=$(switches "$pid")
    threads=$(awk '/^Threads:/ { print $2 }' /proc/"$pid"/status)
    echo "$1: $(( (after - before) / 10 )) wake-ups a second ($((after - before)) in 10 s), $threads threads"
}

measure idle /small.txt 6
measure stopped /big.bin $((1024 * 1024))
