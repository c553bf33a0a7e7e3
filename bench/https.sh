#!/usr/bin/env bash
# HTTPS through shoal, side by side in one run:
#
#   bash bench/https.sh [options] [SHOAL]     (SHOAL: default build/src/shoal)
#
#   S10  64 MiB over HTTPS from an nginx paced at 2 MiB/s per connection:
#        curl direct, aria2c -x8 -s8 -k1M direct, curl through shoal
#        intercepting; and the same file over HTTP from the same nginx, paced
#        the same way, by curl direct and through shoal (seconds, and each
#        speed-up over curl direct on its own scheme).
#   S11  256 MiB over HTTPS from an unthrottled nginx: curl direct, curl
#        through shoal tunnelling (a host not listed) and intercepting (a
#        listed host): MiB/s and shoal's CPU seconds per GiB; then --handshakes
#        one-request connections (curl, 1 KiB each) through shoal tunnelling
#        and intercepting: shoal's CPU milliseconds per connection, each a new
#        TLS handshake on the client's side when intercepting.
#
# Interception applies to CONNECT to port 443 of a named host only, so the
# whole run happens in a network and mount namespace of its own (the script
# runs itself again under `unshare -n -m`, as root): loopback addresses
# 127.0.0.5 to .7 carry the made-up hosts paced.test, fast.test (both
# listed) and tunnel.test (not listed), named in a hosts file bind-mounted
# over /etc/hosts. The origin CA, its leaf and shoal's CA (shoal --make-ca)
# are made in the scratch directory and removed with it. nginx and shoal are
# stopped by process id at the end.
#
# Every download of S10 is compared with the served file, every one of S11
# must be a 200 of the full size, and shoal's access log must show each
# transfer through it as accelerated (tunnel for tunnel.test). The goals,
# printed with PASS or FAIL on the medians of ratios taken within one run:
# S10 shoal at least 7.5 times as fast as curl direct, no slower than
# aria2c, and at least 0.95 times its own speed-up over HTTP; S11
# intercepting at least half of curl direct's MiB/s.
#
# Options: --runs N (1), --paced-mib N (64), --big-mib N (256),
# --handshakes N (200).
set -euo pipefail
if [ -z "${SHOAL_HTTPS_BENCH_NAMESPACE:-}" ]; then
    exec unshare -n -m env SHOAL_HTTPS_BENCH_NAMESPACE=1 bash "$0" "$@"
fi
export PATH=$PATH:/usr/sbin:/sbin

runs=1 paced_mib=64 big_mib=256 handshakes=200 shoal=build/src/shoal
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --paced-mib) paced_mib=$2; shift 2 ;;
        --big-mib) big_mib=$2; shift 2 ;;
        --handshakes) handshakes=$2; shift 2 ;;
        -*) echo "unknown option $1" >&2; exit 2 ;;
        *) shoal=$1; shift ;;
    esac
done
shoal=$(realpath "$shoal")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

fail() { echo "https.sh: $*" >&2; exit 1; }
calc() { python3 -c "print(round($1, 6))"; }
mib=$((1024 * 1024))
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.5 paced.test\n127.0.0.6 fast.test\n127.0.0.7 tunnel.test\n' \
    >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

cd "$work"
ec=(-nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256)
openssl req -x509 -new "${ec[@]}" -keyout origin-ca.key -out origin-ca.pem -days 2 \
    -subj "/CN=Origin Bench CA" -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new "${ec[@]}" -keyout origin.key -out origin.csr -subj /CN=paced.test 2>/dev/null
printf 'subjectAltName=DNS:paced.test,DNS:fast.test,DNS:tunnel.test\nextendedKeyUsage=serverAuth\n' \
    >origin.ext
openssl x509 -req -in origin.csr -CA origin-ca.pem -CAkey origin-ca.key -CAcreateserial -days 2 \
    -extfile origin.ext -out origin.pem 2>/dev/null
"$shoal" --make-ca shoal-ca >/dev/null

mkdir -p www/paced nginx log
paced_size=$((paced_mib * mib)) big_size=$((big_mib * mib))
head -c "$paced_size" /dev/urandom >www/paced/film.bin
head -c "$big_size" /dev/urandom >www/big.bin
head -c 1024 /dev/urandom >www/small.bin
# paced.test: 2 MiB/s per connection over HTTPS and over HTTP, both through
# nginx's buffered writes (TLS has no sendfile, so HTTP goes without it too:
# with sendfile, even with sendfile_max_chunk 16k, more gets through at the
# start of every response, and an 8 MiB range took 3.8 s over HTTP against
# 4.1 s over HTTPS, which favours eight short ranges over one long body on
# HTTP alone); fast.test and tunnel.test: unthrottled.
start_nginx "$work/nginx" "$(cat <<CONF
    log_format ranges '\$host \$request_uri "\$http_range" \$status';
    access_log $work/nginx/access.log ranges;
    types { application/octet-stream bin; }
    keepalive_timeout 60s;
    keepalive_requests 10000;
    ssl_certificate $work/origin.pem;
    ssl_certificate_key $work/origin.key;
    server {
        listen 127.0.0.5:443 ssl;
        root $work/www;
        limit_rate 2m;
    }
    server {
        listen 127.0.0.5:80;
        root $work/www;
        limit_rate 2m;
        sendfile off;
    }
    server {
        listen 127.0.0.6:443 ssl;
        listen 127.0.0.7:443 ssl;
        root $work/www;
    }
CONF
)"

cat >shoal.conf <<CONF
InterceptHosts = paced.test, fast.test
CACertificate = $work/shoal-ca/shoal-ca.pem
CAKey = $work/shoal-ca/shoal-ca.key
OriginCAFile = $work/origin-ca.pem
LogDirectory = $work/log
CONF
"$shoal" -p 0 -c shoal.conf 2>shoal.err >/dev/null &
shoal_pid=$!
pids+=("$shoal_pid")
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' shoal.err)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || fail "shoal did not start: $(cat shoal.err)"
proxy=127.0.0.1:$port
for _ in $(seq 100); do
    curl -q -s -o /dev/null --cacert origin-ca.pem https://fast.test/small.bin && break
    sleep 0.05
done

# The access log lines so far whose target is $1 and kind $2.
log_count() { cat log/*.txt 2>/dev/null | awk -v t="$1" -v k="$2" '$4 == t && $8 == k' | wc -l; }
# expect_logged TARGET KIND BEFORE: one more such line than BEFORE.
expect_logged() {
    local now
    for _ in $(seq 50); do
        now=$(log_count "$1" "$2")
        [ "$now" -gt "$3" ] && return
        sleep 0.1
    done
    fail "no new access log line for $1 of kind $2"
}

raw=$work/raw.tsv
: >"$raw"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$run" "$1" "$2" "$3" "$4" >>"$raw"; }

# s10 ROW: one download of the paced file; its seconds by the clock around
# the client's process.
s10() {
    local row=$1 start seconds target=https://paced.test/paced/film.bin kind=accelerated before
    local url=$target out=$work/s10.bin
    case $row in
        http-direct | http-shoal)
            url=http://paced.test/paced/film.bin target=http://paced.test:80/paced/film.bin ;;
    esac
    before=$(log_count "$target" "$kind")
    start=$(date +%s.%N)
    case $row in
        https-direct) curl -q -sS -f --cacert origin-ca.pem -o "$out" "$url" ;;
        https-aria2c)
            aria2c -q -x8 -s8 -k1M --async-dns=false --ca-certificate=origin-ca.pem --allow-overwrite=true \
                --auto-file-renaming=false --file-allocation=none -d "$work" -o s10.bin "$url" ;;
        https-shoal) curl -q -sS -f --cacert shoal-ca/shoal-ca.pem -x "$proxy" -o "$out" "$url" ;;
        http-direct) curl -q -sS -f -o "$out" "$url" ;;
        http-shoal) curl -q -sS -f -x "$proxy" -o "$out" "$url" ;;
    esac
    seconds=$(calc "$(date +%s.%N) - $start")
    cmp -s "$out" www/paced/film.bin || fail "S10 $row: the download differs from the served file"
    rm -f "$out"
    case $row in *-shoal) expect_logged "$target" "$kind" "$before" ;; esac
    record S10 "$row" seconds "$seconds"
}

# s11 ROW: one download of the big file, its MiB/s by curl's own clock, and
# shoal's CPU seconds per GiB over it.
s11() {
    local row=$1 host=fast.test ca=origin-ca.pem args=() kind=accelerated ticks got before
    case $row in
        tunnel) host=tunnel.test args=(-x "$proxy") kind=tunnel ;;
        intercept) ca=shoal-ca/shoal-ca.pem args=(-x "$proxy") ;;
    esac
    local target=https://$host/big.bin
    [ $kind != tunnel ] || target=$host:443
    before=$(log_count "$target" "$kind")
    ticks=$(cpu_ticks "$shoal_pid")
    got=$(curl -q -sS -f --cacert "$ca" "${args[@]}" -o /dev/null \
        -w '%{http_code} %{size_download} %{speed_download}' "https://$host/big.bin")
    [ "${got% *}" = "200 $big_size" ] || fail "S11 $row: got $got"
    record S11 "$row" mib_s "$(calc "${got##* } / $mib")"
    if [ "$row" != direct ]; then
        expect_logged "$target" "$kind" "$before"
        ticks=$(($(cpu_ticks "$shoal_pid") - ticks))
        record S11 "$row" cpu_s_per_gib "$(calc "$ticks / $hz / ($big_size / 1073741824)")"
    fi
}

# connections ROW: --handshakes one-request connections through shoal, one
# after another; shoal's CPU milliseconds per connection.
connections() {
    local row=$1 host=fast.test ca=shoal-ca/shoal-ca.pem ticks
    [ "$row" = intercept ] || host=tunnel.test ca=origin-ca.pem
    ticks=$(cpu_ticks "$shoal_pid")
    for _ in $(seq "$handshakes"); do
        curl -q -sS -f --cacert "$ca" -x "$proxy" -o /dev/null "https://$host/small.bin"
    done
    sleep 0.2 # let shoal finish its side of the last one
    ticks=$(($(cpu_ticks "$shoal_pid") - ticks))
    record S11 "connect-$row" cpu_ms_per_connection "$(calc "$ticks * 1000 / $hz / $handshakes")"
}

for run in $(seq "$runs"); do
    for row in https-direct https-aria2c https-shoal http-direct http-shoal; do s10 $row; done
    for row in direct tunnel intercept; do s11 $row; done
    for row in tunnel intercept; do connections $row; done
done

echo "# shoal: $shoal ($(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'))"
echo "# machine: $(nproc) cores, $(uname -sr); $(nginx -v 2>&1); $(curl --version | head -n 1 |
    cut -d' ' -f1-2); aria2 $(aria2c --version | head -n 1 | awk '{ print $3 }'); $(openssl version)"
echo "# runs: $runs; S10 $paced_mib MiB, S11 $big_mib MiB, $handshakes connections"
python3 - "$raw" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    run, scenario, row, metric, value = line.split("\t")
    rows.setdefault((scenario, row, metric), {})[int(run)] = float(value)
runs = sorted({r for v in rows.values() for r in v})

def get(scenario, row, metric, run):
    return rows[(scenario, row, metric)][run]

def median(values):
    return statistics.median(values)

print("row\tmetric\tmedian\tevery run")
for (scenario, row, metric), values in rows.items():
    print(f"{scenario} {row}\t{metric}\t{median(values.values()):.6g}\t"
          + " ".join(f"{values[r]:.6g}" for r in runs))

def ratio(numerator, denominator):
    return median([numerator(r) / denominator(r) for r in runs])

s = lambda row: (lambda r: get("S10", row, "seconds", r))
speedup = ratio(s("https-direct"), s("https-shoal"))
aria = ratio(s("https-aria2c"), s("https-shoal"))
aria_speedup = ratio(s("https-direct"), s("https-aria2c"))
http_speedup = ratio(s("http-direct"), s("http-shoal"))
over_http = median([(get("S10", "https-direct", "seconds", r) / get("S10", "https-shoal", "seconds", r))
                    / (get("S10", "http-direct", "seconds", r) / get("S10", "http-shoal", "seconds", r))
                    for r in runs])
m = lambda row: (lambda r: get("S11", row, "mib_s", r))
intercept_share = ratio(m("intercept"), m("direct"))
tunnel_share = ratio(m("tunnel"), m("direct"))
print()
print(f"S10 speed-up over curl direct: shoal HTTPS {speedup:.3g}x, aria2c {aria_speedup:.3g}x, "
      f"shoal HTTP {http_speedup:.3g}x")
print(f"S11 MiB/s over curl direct: tunnelling {tunnel_share:.3g}, intercepting {intercept_share:.3g}")
goals = [
    ("S10 shoal HTTPS at least 7.5x curl direct", speedup, 7.5),
    ("S10 shoal HTTPS no slower than aria2c (aria2c's time over shoal's)", aria, 1.0),
    ("S10 shoal's HTTPS speed-up at least 0.95x its HTTP one", over_http, 0.95),
    ("S11 intercepting at least half of curl direct's MiB/s", intercept_share, 0.5),
]
for name, value, goal in goals:
    print(f"{'PASS' if value >= goal else 'FAIL'} {name}: {value:.3g}")
PY
