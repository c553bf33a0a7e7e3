#!/usr/bin/env bash
# What an accelerated download costs the origin: MIB (default 200) MiB from
# an unthrottled private nginx, as application/octet-stream so that shoal
# accelerates it, fetched through shoal by curl, and by aria2c -x4 (a client
# that opens ranges of its own); then ten curl --limit-rate 2M through
# shoal at once for SLOW_SECONDS (default 20) s. For each, the bytes nginx
# sent (its body_bytes_sent, summed) over the bytes the clients received.
# Goals: at most 1.05 for curl and aria2c, at most 1.1 for the slow
# clients. Every download is checked against the served file.
# Usage: bash bench/originbytes.sh [path/to/shoal]   (default build/src/shoal)
#        MIB=200 SLOW_SECONDS=20 bash bench/originbytes.sh
set -euo pipefail
shoal=$(realpath "${1:-build/src/shoal}")
mib=${MIB:-200}
slow_seconds=${SLOW_SECONDS:-20}
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$PATH:/usr/sbin:/sbin
source "$here/common.sh"
for tool in curl aria2c nginx; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

mkdir -p "$work/www" "$work/nginx" "$work/out"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
origin=$(free_port)
start_nginx "$work/nginx" "$(cat <<CONF
    log_format bytes '\$body_bytes_sent';
    access_log $work/nginx/access.log bytes;
    types { application/octet-stream bin; }
    server { listen 127.0.0.1:$origin; root $work/www; }
CONF
)"
wait_port "$origin"
port=$(free_port)
"$shoal" -p "$port" >/dev/null 2>"$work/shoal.err" &
pids+=($!)
wait_port "$port"
url=http://127.0.0.1:$origin/big.bin

# The bytes nginx logged since the log was last emptied; nginx writes a
# line when a request ends, which may be just after the client is done.
origin_bytes() {
    sleep 1
    awk '{ sum += $1 } END { printf "%d\n", sum }' "$work/nginx/access.log"
}
report() { # name, origin bytes, client bytes
    awk -v n="$1" -v o="$2" -v c="$3" \
        'BEGIN { printf "%-28s origin %12d  clients %12d  ratio %.3f\n", n, o, c, o / c }'
}

: >"$work/nginx/access.log"
curl -s -x "127.0.0.1:$port" -o "$work/out/curl.bin" "$url"
cmp -s "$work/out/curl.bin" "$work/www/big.bin" || { echo "curl: wrong bytes" >&2; exit 1; }
report "curl" "$(origin_bytes)" "$((mib * 1024 * 1024))"

: >"$work/nginx/access.log"
aria2c -q -x4 -s4 -k1M --all-proxy="http://127.0.0.1:$port" -d "$work/out" -o aria2c.bin "$url"
cmp -s "$work/out/aria2c.bin" "$work/www/big.bin" || { echo "aria2c: wrong bytes" >&2; exit 1; }
report "aria2c -x4" "$(origin_bytes)" "$((mib * 1024 * 1024))"

: >"$work/nginx/access.log"
slow=()
for i in $(seq 10); do
    curl -s --limit-rate 2M --max-time "$slow_seconds" -x "127.0.0.1:$port" \
        -o "$work/out/slow$i.bin" "$url" &
    slow+=($!)
done
for pid in "${slow[@]}"; do wait "$pid" || true; done
received=0
for i in $(seq 10); do
    size=$(stat -c %s "$work/out/slow$i.bin")
    cmp -s -n "$size" "$work/out/slow$i.bin" "$work/www/big.bin" ||
        { echo "slow client $i: wrong bytes" >&2; exit 1; }
    received=$((received + size))
done
sleep 2 # shoal ends the transfers once it sees the clients gone
report "10 x curl --limit-rate 2M" "$(origin_bytes)" "$received"
