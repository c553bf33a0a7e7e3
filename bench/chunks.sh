#!/usr/bin/env bash
# What a body of one-byte chunks costs a proxy: MIB (default 16) MiB of body,
# each byte a chunk of its own ("1\r\nX\r\n"), from a small Python origin
# that writes the whole framing, built beforehand, in large writes; fetched
# by curl through squid and through shoal, RUNS (default 3) times each, the
# two in turn (which goes first alternates). The figure: the proxy's CPU
# seconds (utime + stime + cutime + cstime from /proc/PID/stat, over the
# proxy and its child processes, before and after the transfer) per MiB of
# body, and shoal's over squid's within each repetition. The medians are
# printed; goal: shoal at most squid's CPU (ratio at most 1). Every download
# must be the body's exact bytes (cmp).
#
# squid runs as compare.sh's (memory only, cache deny all, no helpers),
# shoal with its defaults; both on free ports of 127.0.0.1, stopped by
# process id at the end with the origin. Missing tools (curl, squid,
# python3, cmp, ps) are installed with apt-get when run as root.
# Usage: bash bench/chunks.sh [path/to/shoal]   (default build/src/shoal)
#        MIB=16 RUNS=3 bash bench/chunks.sh
set -euo pipefail
shoal=$(realpath "${1:-build/src/shoal}")
mib=${MIB:-16}
runs=${RUNS:-3}
for n in "$mib" "$runs"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
[ -x "$shoal" ] || { echo "no shoal binary at $shoal (build it first)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$PATH:/usr/sbin:/sbin
source "$here/proxies.sh"
install_missing curl:curl squid:squid python3:python3 cmp:diffutils ps:procps
source "$here/common.sh"
chmod 755 "$work" # squid drops to its own user when started as root
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

# The origin: every request gets the same answer, chunked, then the close.
# The body is random bytes, so that a byte lost, doubled or out of place
# shows in the comparison.
cat >"$work/origin.py" <<'PY'
import os, socket, sys, threading
port, size, body_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = os.urandom(size)
with open(body_file, "wb") as f:
    f.write(body)
framing = bytearray(6 * size)
for at, byte in ((0, b"1"), (1, b"\r"), (2, b"\n"), (4, b"\r"), (5, b"\n")):
    framing[at::6] = byte * size
framing[3::6] = body
answer = memoryview(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                    + bytes(framing) + b"0\r\n\r\n")
del framing, body

def serve(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(65536)
            if not data:
                return
            head += data
        for at in range(0, len(answer), 1 << 20):
            conn.sendall(answer[at:at + (1 << 20)])

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
size=$((mib * 1024 * 1024))
origin_port=$(free_port)
python3 "$work/origin.py" "$origin_port" "$size" "$work/body.bin" &
pids+=($!)
# It listens once the answer is built (about a second for 16 MiB).
for _ in $(seq 12); do wait_port "$origin_port" && break; done
wait_port "$origin_port" || { echo "the origin did not start" >&2; exit 1; }

mkdir -p "$work/squid"
squid_port=$(free_port)
write_squid_conf "$work/squid" "$squid_port" shoal-chunks
squid -N -f "$work/squid/squid.conf" >"$work/squid.out" 2>"$work/squid.err" &
squid_pid=$!
pids+=("$squid_pid")
wait_port "$squid_port" || { cat "$work/squid.err" >&2; echo "squid did not start" >&2; exit 1; }

# shoal takes a free port itself and names it on standard error.
"$shoal" -p 0 -l 127.0.0.1 >"$work/shoal.out" 2>"$work/shoal.err" &
shoal_pid=$!
pids+=("$shoal_pid")
shoal_port=""
for _ in $(seq 400); do
    shoal_port=$(sed -n 's/^shoal: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/shoal.err")
    [ -z "$shoal_port" ] || break
    sleep 0.05
done
[ -n "$shoal_port" ] || { cat "$work/shoal.err" >&2; echo "shoal did not start" >&2; exit 1; }

# The CPU ticks of the process and its descendants (tree_pids): utime, stime,
# cutime and cstime (fields 14 to 17, counted after the name in parentheses).
cpu_ticks() {
    local p
    for p in $(tree_pids "$1"); do cat "/proc/$p/stat" 2>/dev/null || true; done |
        awk '{ sub(/^.*\) /, ""); sum += $12 + $13 + $14 + $15 } END { print sum + 0 }'
}
hz=$(getconf CLK_TCK)
url=http://127.0.0.1:$origin_port/chunks.bin

# fetch NAME PORT PID: one download through the proxy; prints its CPU
# seconds per MiB of body.
fetch() {
    local name=$1 port=$2 pid=$3 ticks
    rm -f "$work/got"
    ticks=$(cpu_ticks "$pid")
    curl -q -sS -f -o "$work/got" -x "127.0.0.1:$port" "$url" || { echo "$name: curl failed" >&2; exit 1; }
    sleep 0.2 # let the proxy finish its side of the exchange
    ticks=$(($(cpu_ticks "$pid") - ticks))
    cmp -s "$work/got" "$work/body.bin" ||
        { echo "$name: $(stat -c %s "$work/got") bytes, not the body's $size" >&2; exit 1; }
    awk -v t="$ticks" -v hz="$hz" -v m="$mib" 'BEGIN { printf "%.4f\n", t / hz / m }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "$mib MiB in one-byte chunks; $(squid -v | head -1); shoal $shoal"
printf '%-4s %16s %16s %8s\n' run "squid s/MiB" "shoal s/MiB" ratio
: >"$work/squid.cpu"; : >"$work/shoal.cpu"; : >"$work/ratio"
for rep in $(seq "$runs"); do
    if [ $((rep % 2)) = 1 ]; then
        s=$(fetch squid "$squid_port" "$squid_pid"); h=$(fetch shoal "$shoal_port" "$shoal_pid")
    else
        h=$(fetch shoal "$shoal_port" "$shoal_pid"); s=$(fetch squid "$squid_port" "$squid_pid")
    fi
    r=$(awk -v h="$h" -v s="$s" 'BEGIN { printf "%.3f\n", (s > 0 ? h / s : 0) }')
    echo "$s" >>"$work/squid.cpu"; echo "$h" >>"$work/shoal.cpu"; echo "$r" >>"$work/ratio"
    printf '%-4s %16s %16s %8s\n' "$rep" "$s" "$h" "$r"
done
s=$(median <"$work/squid.cpu"); h=$(median <"$work/shoal.cpu"); r=$(median <"$work/ratio")
printf '%-4s %16s %16s %8s\n' median "$s" "$h" "$r"
awk -v r="$r" 'BEGIN { printf "goal: shoal at most squid'"'"'s CPU per MiB (ratio <= 1): %s\n", (r <= 1 ? "PASS" : "FAIL") }'
