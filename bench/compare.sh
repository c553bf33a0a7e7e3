#!/usr/bin/env bash
# shoal against its peers, all on this machine in one run:
#
#   bash bench/compare.sh [options] [SHOAL]     (SHOAL: default build/src/shoal)
#
#   S1P  64 MiB from an nginx paced at 2 MiB/s per connection: curl direct,
#        aria2c -x8 -s8 -k1M direct, eight curls direct that fetch an eighth
#        each by a Range (the ceiling of eight connections), curl through
#        shoal (seconds).
#   S2   256 MiB from an unthrottled nginx: curl direct and through squid,
#        tinyproxy, shoal accelerated (application/octet-stream) from an
#        origin it knows nothing of yet, the same download again from the
#        origin as shoal remembers it, and shoal relaying plainly
#        (text/plain): MiB/s, the proxy's CPU seconds per GiB and its peak
#        resident memory.
#   S3   1 KiB responses over kept-alive connections, wrk -t2 -c50, through
#        squid, tinyproxy and shoal: requests/s and p99 latency.
#   S4   the 256 MiB file through squid, tinyproxy and shoal (accelerated) to
#        curl reading at 5 MiB/s: the proxy's peak resident memory. The three
#        clients run at the same time, each through its own proxy.
#   S5   256 KiB, 1 MiB, 4 MiB and 16 MiB from the paced nginx: curl direct,
#        aria2c -x8 -s8 -k1M, axel -n 8 and curl through shoal (seconds).
#   S6   64 MiB from bench/latency_origin.py (2 MiB/s per connection, 100 ms
#        before a new connection's first byte, 50 ms on a kept-alive one):
#        curl direct, aria2c, axel, curl through shoal (seconds, and the
#        requests and connections the origin served per download).
#   S7   eight clients at once, 32 MiB each (the same file eight times) from
#        the paced nginx: eight curls through shoal, eight aria2c -x8 direct
#        (seconds until the last finishes); shoal's peak resident memory
#        above its idle one, and its peak thread count.
#   S8   ten curl --limit-rate 2M at once through each of squid, tinyproxy
#        and shoal (thirty clients, each proxy its own ten), 128 MiB each from
#        the unthrottled nginx as application/octet-stream (so shoal
#        accelerates it), stopped after 20 s: each proxy's peak resident
#        memory above its idle one, per client.
#   S9   the second half of a 64 MiB file from the paced nginx, resumed from
#        a file holding its first half: curl -C - direct, aria2c -x8 -s8 -k1M
#        -c and curl -C - through shoal (seconds).
#   S16  64 MiB from an origin that paces each connection at 2 MiB/s while
#        the client's address holds at most four, and each at 64 KiB/s while
#        it holds more (tests/support/paced_origin.py): curl direct,
#        aria2c -x4, aria2c -x8, curl through shoal from the origin it knows
#        nothing of yet, and again, remembered (MiB/s, and the connections the
#        origin held at once). A download still running after --s16-cut
#        seconds is stopped, its MiB/s taken from the bytes the origin sent.
#   S17  an origin whose rate is capped at 16 MiB/s for all its connections
#        together: ten curls at once through shoal, 16 MiB each (the most
#        connections the origin held at once, against MaxOriginConnections,
#        16 by default); then, through a second shoal with
#        MaxOriginConnections = 8, two curls of 64 MiB, the second started
#        2 s after the first: each one's MiB/s while both run (the bytes the
#        origin sent for it from a second after the second started until the
#        first ends), and the slower's over the faster's.
#
# Every scenario runs --runs times, round-robin: each repetition runs every
# row once, in an order rotated by one row per repetition. This script only
# measures: it records every value in a raw file, and bench/summarize.py
# turns that into the table (the medians and the medians of the ratios taken
# within one repetition, then PASS or FAIL per goal), the results file and
# the chart's data. Results go to a TSV file, the raw file and a PNG chart.
#
# Every download of S5, S6, S7, S9, S16 and S17 is checked by its sha256
# against the served file (but one S16 stopped); S8's cut-short downloads
# must each be a prefix of it.
#
# shoal remembers what it learns of an origin (scheme, host, port) for ten
# minutes, and every transfer from that origin starts from it. So that what
# one row teaches never leads another, nginx serves the unthrottled files
# that shoal downloads on ports of their own, one for each row in each
# repetition (S2, S4, S8, and the check before the runs), and S16 and S17
# start their paced origin afresh, on a new port, for every repetition.
#
# Options: --runs N (3), --out FILE.tsv (bench/results/<date>.tsv; the raw
# file is FILE.raw.tsv, the chart FILE.png), --only LIST (the scenarios to
# run, comma-separated, e.g. S5,S6; default all:
# S1P,S2,S3,S4,S5,S6,S7,S8,S9,S16,S17), --paced-mib N (64), --big-mib N
# (256), --s4-mib N (256), --wrk-seconds N (5), --s5-kib LIST
# (256,1024,4096,16384), --s6-mib N (64), --s7-mib N (32), --s8-mib N (128),
# --s8-seconds N (20), --s9-mib N (64), --s16-mib N (64), --s16-cut N (60),
# --s17-mib N (16), --s17-pair-mib N (64), --keep (leave the scratch
# directory with the servers' configurations and logs).
#
# shoal listens on a free port of 127.0.0.1 (-p 0, the port read from its
# start-up line); S17 starts a second shoal, with MaxOriginConnections = 8.
# nginx, squid and tinyproxy run as private instances on free ports of
# 127.0.0.1, each with its own configuration in a scratch directory. All of
# them are stopped by process id at the end, and so are the latency origin
# and the paced origins. Missing tools are installed with apt-get (as root).
# It needs about 1.8 GiB in $TMPDIR (or /tmp) during S8, 800 MiB otherwise,
# and runs for about 20 minutes (S16 about 120 s a repetition, S17 about
# 20 s).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/proxies.sh"
source "$here/servers.sh"
runs=3 out="" keep=0 paced_mib=64 big_mib=256 s4_mib=256 wrk_seconds=5 shoal=build/src/shoal
all_scenarios=S1P,S2,S3,S4,S5,S6,S7,S8,S9,S16,S17 only=$all_scenarios
s5_kib=256,1024,4096,16384 s6_mib=64 s7_mib=32 s8_mib=128 s8_seconds=20 s9_mib=64
s16_mib=64 s16_cut=60 s17_mib=16 s17_pair_mib=64
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --paced-mib) paced_mib=$2; shift 2 ;;
        --big-mib) big_mib=$2; shift 2 ;;
        --s4-mib) s4_mib=$2; shift 2 ;;
        --wrk-seconds) wrk_seconds=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --s5-kib) s5_kib=$2; shift 2 ;;
        --s6-mib) s6_mib=$2; shift 2 ;;
        --s7-mib) s7_mib=$2; shift 2 ;;
        --s8-mib) s8_mib=$2; shift 2 ;;
        --s8-seconds) s8_seconds=$2; shift 2 ;;
        --s9-mib) s9_mib=$2; shift 2 ;;
        --s16-mib) s16_mib=$2; shift 2 ;;
        --s16-cut) s16_cut=$2; shift 2 ;;
        --s17-mib) s17_mib=$2; shift 2 ;;
        --s17-pair-mib) s17_pair_mib=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        -*) usage >&2; exit 2 ;;
        *) shoal=$1; shift ;;
    esac
done
for n in "$runs" "$paced_mib" "$big_mib" "$s4_mib" "$wrk_seconds" ${s5_kib//,/ } \
         "$s6_mib" "$s7_mib" "$s8_mib" "$s8_seconds" "$s9_mib" "$s16_mib" "$s16_cut" \
         "$s17_mib" "$s17_pair_mib"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
only=${only^^}
for name in ${only//,/ }; do
    [[ ,$all_scenarios, == *,$name,* ]] || { echo "no scenario $name (of $all_scenarios)" >&2; exit 2; }
done
# The chosen scenarios in their usual order, for the raw file.
scenarios=$(for name in ${all_scenarios//,/ }; do [[ ,$only, != *,$name,* ]] || echo "$name"; done |
    paste -sd,)
[ -n "$scenarios" ] || { echo "--only names no scenario" >&2; exit 2; }
selected() { [[ ,$scenarios, == *,$1,* ]]; }
[ -x "$shoal" ] || { echo "no shoal binary at $shoal (build it first)" >&2; exit 1; }
shoal=$(cd "$(dirname "$shoal")" && pwd)/$(basename "$shoal")
started_at=$(date '+%Y-%m-%d %H:%M') started_s=$SECONDS
[ -n "$out" ] || out=$here/results/$(date +%Y-%m-%d-%H%M).tsv
mkdir -p "$(dirname "$out")"
png=${out%.tsv}.png raw_out=${out%.tsv}.raw.tsv

# Tools, installed like scripts/test.sh does: nothing when all are there.
PATH=$PATH:/usr/sbin:/sbin
install_missing nginx:nginx-light curl:curl aria2c:aria2 squid:squid tinyproxy:tinyproxy \
    wrk:wrk gnuplot:gnuplot-nox cmp:diffutils ps:procps python3:python3 axel:axel \
    sha256sum:coreutils
# Only the options given here may send a client through a proxy.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

work=$(mktemp -d "${TMPDIR:-/tmp}/shoal-compare-XXXXXX")
chmod 755 "$work" # squid drops to its own user when started as root
pids=()    # servers, stopped at the end
clients=() # the clients of a row that runs several at once, while they run
sampler="" # S7's sampler of shoal's thread count, while it runs
paced_pid="" # the paced origin of S16 or S17, while it runs
cleanup() {
    for pid in $sampler $paced_pid "${clients[@]}" "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$keep" = 1 ]; then echo "scratch directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "compare.sh: $*" >&2; exit 1; }

# Measuring a proxy from outside: the process and its descendants (tree_pids;
# its CPU, cpu_ticks, in servers.sh).
reset_peak() {
    local p
    for p in $(tree_pids "$1"); do echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true; done
}
peak_mib() { # VmHWM, summed over the processes
    local p
    for p in $(tree_pids "$1"); do cat "/proc/$p/status" 2>/dev/null || true; done |
        awk '$1 == "VmHWM:" { sum += $2 } END { printf "%.1f", sum / 1024 }'
}
rss_mib() { # VmRSS, summed over the processes
    local p
    for p in $(tree_pids "$1"); do cat "/proc/$p/status" 2>/dev/null || true; done |
        awk '$1 == "VmRSS:" { sum += $2 } END { printf "%.1f", sum / 1024 }'
}
# sample_threads PID FILE: the process's thread count every 100 ms, one line
# each, until killed.
sample_threads() {
    local key value rest
    while :; do
        while read -r key value rest; do
            [ "$key" != Threads: ] || { echo "$value"; break; }
        done <"/proc/$1/status" || break
        sleep 0.1
    done >"$2"
}
hz=$(getconf CLK_TCK)
mib=$((1024 * 1024))

# The origin: /paced/ at 2 MiB/s per connection from the first byte, the
# rest unthrottled. big.bin and big.txt are one file under two media types.
# Only the chosen scenarios' files are made.
mkdir -p "$work/www/paced" "$work/nginx" "$work/latency/www"
paced_size=$((paced_mib * mib)) big_size=$((big_mib * mib)) s4_size=$((s4_mib * mib))
s6_size=$((s6_mib * mib)) s7_size=$((s7_mib * mib)) s8_size=$((s8_mib * mib))
s9_size=$((s9_mib * mib)) s16_size=$((s16_mib * mib)) s17_size=$((s17_mib * mib))
s17_pair_size=$((s17_pair_mib * mib))
! selected S1P || head -c "$paced_size" /dev/urandom >"$work/www/paced/film.bin"
if selected S2 || selected S4; then
    head -c "$big_size" /dev/urandom >"$work/www/big.bin"
    ln "$work/www/big.bin" "$work/www/big.txt"
fi
if selected S4; then
    if [ "$s4_size" = "$big_size" ]; then ln "$work/www/big.bin" "$work/www/slow.bin"; else
        head -c "$s4_size" /dev/urandom >"$work/www/slow.bin"; fi
fi
head -c 1024 /dev/urandom >"$work/www/small.txt"
if selected S5; then
    for kib in ${s5_kib//,/ }; do head -c "$((kib * 1024))" /dev/urandom >"$work/www/paced/s5-$kib.bin"; done
fi
if selected S6; then
    if selected S1P && [ "$s6_size" = "$paced_size" ]; then
        ln "$work/www/paced/film.bin" "$work/latency/www/film.bin"
    else
        head -c "$s6_size" /dev/urandom >"$work/latency/www/film.bin"
    fi
fi
! selected S7 || head -c "$s7_size" /dev/urandom >"$work/www/paced/s7.bin"
! selected S8 || head -c "$s8_size" /dev/urandom >"$work/www/s8.bin"
if selected S9; then
    if selected S1P && [ "$s9_size" = "$paced_size" ]; then
        ln "$work/www/paced/film.bin" "$work/www/paced/s9.bin"
    else
        head -c "$s9_size" /dev/urandom >"$work/www/paced/s9.bin"
    fi
fi
# The bodies of the paced origins of S16 and S17.
mkdir -p "$work/paced-origin"
! selected S16 || head -c "$s16_size" /dev/urandom >"$work/paced-origin/s16.bin"
if selected S17; then
    head -c "$s17_size" /dev/urandom >"$work/paced-origin/s17.bin"
    head -c "$s17_pair_size" /dev/urandom >"$work/paced-origin/s17-pair.bin"
fi
# The sha256 of every served file that rows check downloads against.
declare -A digests
for file in "$work"/www/paced/s5-*.bin "$work/latency/www/film.bin" "$work/www/paced/s7.bin" \
            "$work/www/paced/s9.bin" "$work"/paced-origin/*.bin; do
    [ ! -e "$file" ] || digests[$file]=$(sha256sum <"$file" | cut -d' ' -f1)
done
nginx_port=$(free_port)
# The ports of the unthrottled files that shoal downloads (see the top):
# fast_ports[check], and fast_ports[S2-N], [S4-N] and [S8-N] for repetition
# N. Each differs from the others and from nginx_port.
declare -A fast_ports
taken_ports=" $nginx_port "
for key in check $(seq 1 "$runs" | sed 's/.*/S2-& S4-& S8-&/'); do
    while :; do
        port=$(free_port)
        [[ $taken_ports == *" $port "* ]] || break
    done
    fast_ports[$key]=$port
    taken_ports+="$port "
done
# fast_origin KEY: the URL of nginx on the port fast_ports[KEY].
fast_origin() { echo "http://127.0.0.1:${fast_ports[$1]}"; }
write_nginx_conf "$work/nginx" "$(cat <<EOF
    access_log off;
    types { application/octet-stream bin; text/plain txt; }
    sendfile on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$nginx_port;
$(for port in "${fast_ports[@]}"; do echo "        listen 127.0.0.1:$port;"; done)
        root $work/www;
        location /paced/ {
            limit_rate 2m;
            sendfile_max_chunk 16k;
        }
    }
EOF
)"
start nginx "$nginx_port" nginx -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf"
origin=http://127.0.0.1:$nginx_port

# squid: memory only, no disk cache, no helpers (proxies.sh).
squid_port=$(free_port)
mkdir -p "$work/squid"
write_squid_conf "$work/squid" "$squid_port" shoal-compare
start squid "$squid_port" squid -N -f "$work/squid/squid.conf"
squid_pid=$started

# tinyproxy fsyncs every log line, so LogLevel Info (several lines per
# request) would cost it most of its speed; Warning logs no request.
tinyproxy_port=$(free_port)
mkdir -p "$work/tinyproxy"
cat >"$work/tinyproxy/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 600
MaxClients 200
Allow 127.0.0.1
PidFile "$work/tinyproxy/tinyproxy.pid"
LogFile "$work/tinyproxy/tinyproxy.log"
LogLevel Warning
EOF
start tinyproxy "$tinyproxy_port" tinyproxy -d -c "$work/tinyproxy/tinyproxy.conf"
tinyproxy_pid=$started

# The origin with latency (S6): a new connection waits 100 ms for its first
# byte, a kept-alive one 50 ms; 2 MiB/s per connection; a line per request.
latency_port=$(free_port)
latency_log=$work/latency/requests.log
: >"$latency_log"
start latency "$latency_port" python3 "$here/latency_origin.py" --root "$work/latency/www" \
    --port "$latency_port" --log "$latency_log"
latency_origin=http://127.0.0.1:$latency_port

# shoal on a port it chooses (run_shoal, servers.sh).
run_shoal shoal
shoal_pid=$started shoal_port=$started_port
# S17's second shoal: the budget of one origin's connections at 8.
if selected S17; then
    echo "MaxOriginConnections = 8" >"$work/shoal8.conf"
    run_shoal shoal8 -c "$work/shoal8.conf"
    shoal8_port=$started_port
fi

proxy_port() { case $1 in squid) echo "$squid_port" ;; tinyproxy) echo "$tinyproxy_port" ;; *) echo "$shoal_port" ;; esac; }
proxy_pid() { case $1 in squid) echo "$squid_pid" ;; tinyproxy) echo "$tinyproxy_pid" ;; *) echo "$shoal_pid" ;; esac; }
accelerations() { grep -c '^transferDataSpeeded()$' "$work/shoal.out" || true; }

# fetch SIZE URL CURL-OPTIONS...: one download into /dev/null that must be a
# 200 of SIZE bytes; sets $seconds.
fetch() {
    local size=$1 url=$2 result
    shift 2
    result=$(curl -q -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$@" "$url") ||
        fail "curl $* $url failed"
    set -- $result
    [ "$1" = 200 ] && [ "$2" = "$size" ] || fail "$url ($*): status $1, $2 of $size bytes"
    seconds=$3
}
# check URL FILE [PROXY]: the bytes through PROXY (or direct) are FILE's.
check() {
    local url=$1 file=$2 proxy=${3:-} opts=()
    [ -z "$proxy" ] || opts=(-x "127.0.0.1:$(proxy_port "$proxy")")
    curl -q -sS -f -o "$work/check" "${opts[@]}" "$url" || fail "$url through ${proxy:-nothing} failed"
    cmp -s "$work/check" "$file" || fail "$url through ${proxy:-nothing} differs from the served file"
    rm -f "$work/check"
}
# expect_accelerations BEFORE WANTED: whether shoal accelerated WANTED more.
expect_accelerations() {
    local now
    now=$(accelerations)
    [ $((now - $1)) = "$2" ] || fail "shoal accelerated $((now - $1)) transfers instead of $2"
}

# The raw file: the run's settings as "# name: value" lines, then one line
# per measurement. bench/summarize.py reads it.
commit=$(git -C "$(dirname "$shoal")" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$(dirname "$shoal")" diff --quiet HEAD 2>/dev/null || commit+=", with uncommitted changes"
raw=$work/raw.tsv
cat >"$raw" <<EOF
# started: $started_at
# runs: $runs
# shoal: $shoal
# commit: $commit
# machine: $(nproc) cores, $(uname -sr); $(squid -v | head -1);\
 tinyproxy $(tinyproxy -v | awk '{ print $2 }'); $(nginx -v 2>&1);\
 $(wrk -v 2>&1 | head -1 | awk '{ print $1, $2 }'); $(aria2c -v | head -1);\
 $(axel --version | head -1 | awk '{ print $1, $2 }'); $(curl --version | head -1 | awk '{ print $1, $2 }')
# paced_mib: $paced_mib
# big_mib: $big_mib
# s4_mib: $s4_mib
# wrk_seconds: $wrk_seconds
# scenarios: $scenarios
# s5_kib: $s5_kib
# s6_mib: $s6_mib
# s7_mib: $s7_mib
# s8_mib: $s8_mib
# s8_seconds: $s8_seconds
# s9_mib: $s9_mib
# s16_mib: $s16_mib
# s16_cut: $s16_cut
# s17_mib: $s17_mib
# s17_pair_mib: $s17_pair_mib
run	scenario	row	metric	value
EOF
# record SCENARIO ROW METRIC VALUE: one measurement of repetition $rep.
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$rep" "$1" "$2" "$3" "$4" >>"$raw"; }
# calc EXPRESSION: one measurement's figure from its parts (six digits).
calc() { awk "BEGIN { printf \"%.6g\", $* }"; }

s1p_row() {
    local before start
    case $1 in
        direct)
            fetch "$paced_size" "$origin/paced/film.bin" ;;
        aria2c)
            start=$(date +%s.%N)
            aria2c -q --no-conf -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true \
                --auto-file-renaming=false -d "$work" -o aria.bin "$origin/paced/film.bin" ||
                fail "aria2c failed"
            seconds=$(calc "$(date +%s.%N) - $start")
            cmp -s "$work/aria.bin" "$work/www/paced/film.bin" || fail "aria2c's download differs"
            rm -f "$work/aria.bin" ;;
        ranges)
            # Eight curls at once, each fetching an eighth by a Range: what
            # eight connections get from this origin, the ceiling of -x8.
            local part=$(((paced_size + 7) / 8)) i
            start=$(date +%s.%N)
            for i in 0 1 2 3 4 5 6 7; do
                curl -q -sS -f -o "$work/part$i" -r "$((i * part))-$(((i + 1) * part - 1))" \
                    "$origin/paced/film.bin" &
                clients+=($!)
            done
            for i in "${clients[@]}"; do wait "$i" || fail "a Range fetch failed"; done
            clients=()
            seconds=$(calc "$(date +%s.%N) - $start")
            cat "$work"/part[0-7] | cmp -s - "$work/www/paced/film.bin" ||
                fail "the eight ranges differ from the served file"
            rm -f "$work"/part[0-7] ;;
        shoal)
            before=$(accelerations)
            fetch "$paced_size" "$origin/paced/film.bin" -x "127.0.0.1:$shoal_port"
            expect_accelerations "$before" 1 ;;
    esac
    record S1P "$1" seconds "$seconds"
}

# S2: shoal-accel is two rows, one after the other: the download from an
# origin that shoal knows nothing of yet (a port of this repetition's own),
# then shoal-again, the same from the origin as shoal remembers it.
s2_row() {
    local row=$1 proxy=${1%-*} file=big.bin url=$origin before pid ticks
    [ "$row" != shoal-plain ] || file=big.txt
    [ "$row" != shoal-accel ] && [ "$row" != shoal-again ] || url=$(fast_origin "S2-$rep")
    if [ "$row" = direct ]; then
        fetch "$big_size" "$url/$file"
    else
        pid=$(proxy_pid "$proxy")
        before=$(accelerations)
        reset_peak "$pid"
        ticks=$(cpu_ticks "$pid")
        fetch "$big_size" "$url/$file" -x "127.0.0.1:$(proxy_port "$proxy")"
        sleep 0.2 # let the proxy finish its side of the exchange
        ticks=$(($(cpu_ticks "$pid") - ticks))
        case $row in
            shoal-accel) expect_accelerations "$before" 1 ;;
            shoal-plain) expect_accelerations "$before" 0 ;;
            # Accelerated or relayed plainly, as what the first one learnt says.
            shoal-again) record S2 "$row" accelerated "$(($(accelerations) - before))" ;;
        esac
        record S2 "$row" cpu_s_per_gib "$(calc "$ticks / $hz / ($big_size / 1073741824)")"
        record S2 "$row" peak_mib "$(peak_mib "$pid")"
    fi
    record S2 "$row" mib_s "$(calc "$big_size / $mib / $seconds")"
    [ "$row" != shoal-accel ] || s2_row shoal-again
}

# The kernel's count of connections dropped because a listener's accept queue
# was full (machine-wide).
listen_overflows() {
    awk '$1 == "TcpExt:" && !names { for (i = 2; i <= NF; i++) name[i] = $i; names = 1; next }
         $1 == "TcpExt:" { for (i = 2; i <= NF; i++) if (name[i] == "ListenOverflows") print $i }' \
        /proc/net/netstat
}

s3_row() {
    local result overflows
    overflows=$(listen_overflows)
    result=$(wrk -t2 -c50 -d"${wrk_seconds}s" --latency -s "$here/proxy.lua" \
        "http://127.0.0.1:$(proxy_port "$1")/" -- "$origin/small.txt" 1024 2>&1) ||
        fail "wrk through $1 failed: $result"
    overflows=$(($(listen_overflows) - overflows))
    echo "$result" >>"$work/wrk-$1.log"
    # result <requests> <good> <socket errors> <seconds> <p50 us> <p99 us>
    # shellcheck disable=SC2046 # the six numbers become $2 to $7
    set -- "$1" $(echo "$result" | awk '$1 == "result" { print $2, $3, $4, $5, $6, $7 }')
    [ $# = 7 ] && [ "$3" -gt 0 ] || fail "wrk through $1 got no good response: $result"
    [ "$2" = "$3" ] || echo "   (warning: through $1 $(($2 - $3)) responses were not 200s of 1 KiB)" >&2
    record S3 "$1" req_s "$(calc "$3 / $5")" # good responses only
    record S3 "$1" p99_ms "$(calc "$7 / 1000")"
    record S3 "$1" not_200 "$(($2 - $3))"
    record S3 "$1" socket_errors "$4"
    record S3 "$1" listen_overflows "$overflows"
}

# S4: the three slow clients at once, each through its own proxy.
s4_all() {
    local proxy i before result url
    before=$(accelerations)
    for proxy in squid tinyproxy shoal; do reset_peak "$(proxy_pid "$proxy")"; done
    for proxy in squid tinyproxy shoal; do
        url=$origin
        [ "$proxy" != shoal ] || url=$(fast_origin "S4-$rep")
        curl -q -sS -o /dev/null -w '%{http_code} %{size_download}' --limit-rate 5M \
            -x "127.0.0.1:$(proxy_port "$proxy")" "$url/slow.bin" >"$work/s4-$proxy.out" &
        clients+=($!)
    done
    for i in 0 1 2; do wait "${clients[$i]}" || fail "a slow client failed"; done
    clients=()
    for proxy in squid tinyproxy shoal; do
        result=$(cat "$work/s4-$proxy.out")
        [ "$result" = "200 $s4_size" ] || fail "slow client through $proxy: $result"
        record S4 "$proxy" peak_mib "$(peak_mib "$(proxy_pid "$proxy")")"
    done
    expect_accelerations "$before" 1
}

# The downloads of S5 to S7 are timed by the clock around the client's
# process, the same for every client, and checked by their sha256.
now() { date +%s.%N; }
# get ROW URL SIZE FILE: one download of URL into FILE by ROW's client
# (direct: curl; aria2c; axel; shoal: curl through shoal), which must bring
# SIZE bytes (curl: in a 200); sets $seconds.
get() {
    local row=$1 url=$2 size=$3 file=$4 start result
    rm -f "$file" "$file.st"
    start=$(now)
    case $row in
        direct | shoal)
            local opts=()
            [ "$row" = direct ] || opts=(-x "127.0.0.1:$shoal_port")
            result=$(curl -q -sS -o "$file" -w '%{http_code} %{size_download}' "${opts[@]}" "$url") ||
                fail "curl ${opts[*]} $url failed"
            [ "$result" = "200 $size" ] || fail "$url through ${opts[*]:-nothing}: status and size $result" ;;
        aria2c)
            aria2c -q --no-conf -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true \
                --auto-file-renaming=false -d "$(dirname "$file")" -o "$(basename "$file")" "$url" ||
                fail "aria2c $url failed" ;;
        axel)
            axel -q -n 8 -o "$file" "$url" >/dev/null || fail "axel $url failed" ;;
    esac
    seconds=$(calc "$(now) - $start")
}
# same_digest FILE SERVED: FILE holds SERVED's bytes; removes FILE.
same_digest() {
    [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "${digests[$2]}" ] ||
        fail "$1 differs from $2 (sha256)"
    rm -f "$1"
}

s5_row() { # KIB ROW
    local kib=$1 row=$2 scenario before
    scenario=S5-$(size_label "$kib")
    before=$(accelerations)
    get "$row" "$origin/paced/s5-$kib.bin" "$((kib * 1024))" "$work/s5.bin"
    same_digest "$work/s5.bin" "$work/www/paced/s5-$kib.bin"
    record "$scenario" "$row" seconds "$seconds"
    [ "$row" != shoal ] || record "$scenario" shoal accelerated "$(($(accelerations) - before))"
}
size_label() { # KiB as 256K or 16M
    if [ $(($1 % 1024)) = 0 ]; then echo "$(($1 / 1024))M"; else echo "$1K"; fi
}

s6_row() {
    local row=$1 before before_lines
    before=$(accelerations)
    before_lines=$(wc -l <"$latency_log")
    get "$row" "$latency_origin/film.bin" "$s6_size" "$work/s6.bin"
    same_digest "$work/s6.bin" "$work/latency/www/film.bin"
    record S6 "$row" seconds "$seconds"
    # The origin logs a request as soon as it has read its head.
    record S6 "$row" origin_requests "$(($(wc -l <"$latency_log") - before_lines))"
    record S6 "$row" origin_connections \
        "$(tail -n "+$((before_lines + 1))" "$latency_log" | cut -f1 | sort -u | wc -l)"
    [ "$row" != shoal ] || record S6 shoal accelerated "$(($(accelerations) - before))"
}

# S7: eight clients at once, the same file each; seconds until the last ends.
s7_row() {
    local row=$1 url=$origin/paced/s7.bin i start idle peak before
    if [ "$row" = shoal ]; then
        idle=$(rss_mib "$shoal_pid")
        reset_peak "$shoal_pid"
        before=$(accelerations)
        sample_threads "$shoal_pid" "$work/s7-threads" &
        sampler=$!
    fi
    start=$(now)
    for i in 1 2 3 4 5 6 7 8; do
        case $row in
            shoal)
                curl -q -sS -f -o "$work/s7-$i.bin" -x "127.0.0.1:$shoal_port" "$url" & ;;
            aria2c)
                aria2c -q --no-conf -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true \
                    --auto-file-renaming=false -d "$work" -o "s7-$i.bin" "$url" & ;;
        esac
        clients+=($!)
    done
    for i in "${clients[@]}"; do wait "$i" || fail "S7: a client through $row failed"; done
    clients=()
    seconds=$(calc "$(now) - $start")
    record S7 "$row" seconds "$seconds"
    if [ "$row" = shoal ]; then
        kill "$sampler" 2>/dev/null || true
        wait "$sampler" 2>/dev/null || true
        sampler=""
        peak=$(peak_mib "$shoal_pid")
        record S7 shoal idle_mib "$idle"
        record S7 shoal peak_mib "$peak"
        record S7 shoal above_idle_mib "$(calc "$peak - $idle")"
        record S7 shoal peak_threads "$(sort -n "$work/s7-threads" | tail -1)"
        record S7 shoal accelerated "$(($(accelerations) - before))"
    fi
    for i in 1 2 3 4 5 6 7 8; do same_digest "$work/s7-$i.bin" "$work/www/paced/s7.bin"; done
}

# S8: ten slow clients through each proxy, all thirty at once, stopped after
# --s8-seconds. Each download is cut short, so each must be a 200 whose body
# so far is a prefix of the file.
s8_all() {
    local proxy i before file received pid peak url
    local -A idle
    for proxy in squid tinyproxy shoal; do
        pid=$(proxy_pid "$proxy")
        idle[$proxy]=$(rss_mib "$pid")
        reset_peak "$pid"
    done
    before=$(accelerations)
    for proxy in squid tinyproxy shoal; do
        url=$origin
        [ "$proxy" != shoal ] || url=$(fast_origin "S8-$rep")
        for i in 0 1 2 3 4 5 6 7 8 9; do
            curl -q -sS -o "$work/s8-$proxy-$i.bin" -D "$work/s8-$proxy-$i.head" --limit-rate 2M \
                -x "127.0.0.1:$(proxy_port "$proxy")" "$url/s8.bin" 2>/dev/null &
            clients+=($!)
        done
    done
    sleep "$s8_seconds"
    for pid in "${clients[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${clients[@]}"; do wait "$pid" 2>/dev/null || true; done
    clients=()
    for proxy in squid tinyproxy shoal; do
        pid=$(proxy_pid "$proxy")
        received=0
        for i in 0 1 2 3 4 5 6 7 8 9; do
            file=$work/s8-$proxy-$i.bin
            head -1 "$work/s8-$proxy-$i.head" 2>/dev/null | grep -q '^HTTP/1\.[01] 200 ' ||
                fail "S8: a slow client through $proxy got no 200"
            [ -s "$file" ] || fail "S8: a slow client through $proxy received nothing"
            cmp -s -n "$(stat -c %s "$file")" "$file" "$work/www/s8.bin" ||
                fail "S8: what a slow client through $proxy received is not the file's start"
            received=$((received + $(stat -c %s "$file")))
            rm -f "$file" "$work/s8-$proxy-$i.head"
        done
        peak=$(peak_mib "$pid")
        record S8 "$proxy" idle_mib "${idle[$proxy]}"
        record S8 "$proxy" peak_mib "$peak"
        record S8 "$proxy" above_idle_mib "$(calc "$peak - ${idle[$proxy]}")"
        record S8 "$proxy" per_client_mib "$(calc "($peak - ${idle[$proxy]}) / 10")"
        record S8 "$proxy" received_mib "$(calc "$received / 10 / $mib")"
    done
    record S8 shoal accelerated "$(($(accelerations) - before))"
}

# S9: the second half of a file resumed from a file holding its first half,
# which each row's client finds in place: curl -C - direct and through shoal
# ask for the rest by "Range: bytes=N-", aria2c -c splits the rest over its
# connections. Each must leave the whole file.
s9_row() {
    local row=$1 url=$origin/paced/s9.bin file=$work/s9.bin half=$((s9_size / 2)) start result before
    rm -f "$file" "$file.aria2"
    head -c "$half" "$work/www/paced/s9.bin" >"$file"
    before=$(accelerations)
    start=$(now)
    case $row in
        direct | shoal)
            local opts=()
            [ "$row" = direct ] || opts=(-x 127.0.0.1:$shoal_port)
            result=$(curl -q -sS -C - -o "$file" -w '%{http_code} %{size_download}' "${opts[@]}" "$url") ||
                fail "curl -C - ${opts[*]} $url failed"
            [ "$result" = "206 $((s9_size - half))" ] ||
                fail "resuming $url through ${opts[*]:-nothing}: status and size $result" ;;
        aria2c)
            aria2c -q --no-conf -c -x8 -s8 -k1M --file-allocation=none \
                --auto-file-renaming=false -d "$work" -o s9.bin "$url" ||
                fail "aria2c -c $url failed" ;;
    esac
    seconds=$(calc "$(now) - $start")
    same_digest "$file" "$work/www/paced/s9.bin"
    record S9 "$row" seconds "$seconds"
    [ "$row" != shoal ] || record S9 shoal accelerated "$(($(accelerations) - before))"
}

# The paced origin of S16 and S17 (tests/support/paced_origin.py), one at a
# time: start_paced NAME BODY PACING... stops the one before, starts a new
# one on a free port serving the file BODY with the options PACING, and sets
# $paced_pid, $paced_url and $paced_log, its event log.
paced_script=$here/../tests/support/paced_origin.py
start_paced() {
    local name=$1 body=$2
    shift 2
    stop_paced
    paced_log=$work/$name.events
    : >"$paced_log"
    : >"$work/$name.out"
    python3 "$paced_script" --body "$body" --log "$paced_log" "$@" \
        >>"$work/$name.out" 2>"$work/$name.err" &
    paced_pid=$!
    paced_url=$(wait_line "$work/$name.out" 's|^paced_origin: listening on |http://|p' \
        "$paced_pid") && return 0
    cat "$work/$name.err" >&2
    fail "the paced origin $name did not start listening"
}
stop_paced() {
    [ -n "$paced_pid" ] || return 0
    kill "$paced_pid" 2>/dev/null || true
    wait "$paced_pid" 2>/dev/null || true
    paced_pid=""
}
# The paced origin's log: its events so far; the connections open now; and
# what it did from the event FROM on (1: since it started): "PEAK REQUESTS
# BYTES", the most connections open at once, the requests read and the body
# bytes sent.
paced_events() { wc -l <"$paced_log"; }
paced_open() { awk -F'\t' '$1 == "open" { n++ } $1 == "close" { n-- } END { print n + 0 }' "$paced_log"; }
paced_tally() {
    awk -F'\t' -v from="$1" '
        $1 == "open" { open++; if (NR >= from && open > peak) peak = open }
        $1 == "close" { open-- }
        NR >= from && $1 == "request" { requests++ }
        NR >= from && $1 == "sent" { bytes += $4 }
        END { printf "%d %d %d\n", peak, requests, bytes }' "$paced_log"
}
# Waits until the paced origin holds no connection: each row starts from
# none, and the origin counts its own.
wait_paced_idle() {
    for _ in $(seq 400); do
        [ "$(paced_open)" != 0 ] || return 0
        sleep 0.05
    done
    fail "the paced origin still holds $(paced_open) connections"
}

# S16: ROW is direct, aria2c-x4, aria2c-x8, or shoal followed by shoal-again
# (the second download from the origin as shoal remembers it). A download
# still running after --s16-cut seconds is stopped: its MiB/s is then what
# the origin sent over those seconds.
s16_row() {
    local row=$1 file=$work/s16.bin from start result status=0 before peak requests bytes
    wait_paced_idle
    from=$(($(paced_events) + 1))
    before=$(accelerations)
    rm -f "$file"
    start=$(now)
    case $row in
        direct | shoal | shoal-again)
            local opts=()
            [ "$row" = direct ] || opts=(-x "127.0.0.1:$shoal_port")
            result=$(curl -q -sS -o "$file" -w '%{http_code} %{size_download}' \
                --max-time "$s16_cut" "${opts[@]}" "$paced_url/s16.bin") || status=$?
            [ "$status" = 0 ] || [ "$status" = 28 ] || fail "curl ${opts[*]} $paced_url/s16.bin failed"
            [ "$status" != 0 ] || [ "$result" = "200 $s16_size" ] ||
                fail "$paced_url/s16.bin through ${opts[*]:-nothing}: status and size $result" ;;
        aria2c-x*)
            local n=${row#aria2c-x}
            timeout "$s16_cut" aria2c -q --no-conf -x"$n" -s"$n" -k1M --file-allocation=none \
                --allow-overwrite=true --auto-file-renaming=false -d "$work" -o s16.bin \
                "$paced_url/s16.bin" || status=$?
            [ "$status" = 0 ] || [ "$status" = 124 ] || fail "aria2c -x$n $paced_url/s16.bin failed" ;;
    esac
    seconds=$(calc "$(now) - $start")
    wait_paced_idle
    read -r peak requests bytes < <(paced_tally "$from")
    if [ "$status" = 0 ]; then
        same_digest "$file" "$work/paced-origin/s16.bin"
        bytes=$s16_size
    else
        rm -f "$file" "$file.aria2"
    fi
    record S16 "$row" mib_s "$(calc "$bytes / $mib / $seconds")"
    record S16 "$row" cut "$((status != 0))"
    record S16 "$row" origin_peak "$peak"
    record S16 "$row" origin_requests "$requests"
    case $row in
        shoal) expect_accelerations "$before" 1; s16_row shoal-again ;;
        shoal-again) record S16 "$row" accelerated "$(($(accelerations) - before))" ;;
    esac
}

# S17, ten clients at once through shoal, each its own path, from a paced
# origin of this repetition's own (capped at 16 MiB/s in total).
s17_ten() {
    local i start before peak requests bytes
    start_paced s17 "$work/paced-origin/s17.bin" --total 16m
    before=$(accelerations)
    start=$(now)
    for i in 0 1 2 3 4 5 6 7 8 9; do
        curl -q -sS -f -o "$work/s17-$i.bin" -x "127.0.0.1:$shoal_port" "$paced_url/client$i.bin" &
        clients+=($!)
    done
    for i in "${clients[@]}"; do wait "$i" || fail "S17: a client failed"; done
    clients=()
    seconds=$(calc "$(now) - $start")
    wait_paced_idle
    read -r peak requests bytes < <(paced_tally 1)
    record S17 ten seconds "$seconds"
    record S17 ten origin_peak "$peak"
    record S17 ten origin_requests "$requests"
    record S17 ten accelerated "$(($(accelerations) - before))"
    for i in 0 1 2 3 4 5 6 7 8 9; do same_digest "$work/s17-$i.bin" "$work/paced-origin/s17.bin"; done
    stop_paced
}

# S17, two clients through the shoal whose budget is 8 connections, the
# second started 2 s after the first. The origin notes the bytes it sent for
# each one's path every 100 ms (clients receive a body in order, by blocks,
# and their files grow by jumps); each one's MiB/s while both run is taken
# from those notes, from a second after the second started (its first block
# comes at the share it got) until the first of the two ended.
s17_pair() {
    local first second start later ended done_pid status=0 peak requests bytes line
    start_paced s17-pair "$work/paced-origin/s17-pair.bin" --total 16m --ticks 0.1
    rm -f "$work/s17-first.bin" "$work/s17-second.bin"
    start=$(now)
    curl -q -sS -f -o "$work/s17-first.bin" -x "127.0.0.1:$shoal8_port" "$paced_url/first.bin" &
    first=$!
    clients+=("$first")
    sleep 2
    curl -q -sS -f -o "$work/s17-second.bin" -x "127.0.0.1:$shoal8_port" "$paced_url/second.bin" &
    second=$!
    clients+=("$second")
    later=$(now)
    wait -n -p done_pid "$first" "$second" || status=$?
    ended=$(now)
    [ "$status" = 0 ] || fail "S17: a client failed"
    if [ "$done_pid" = "$first" ]; then wait "$second"; else wait "$first"; fi ||
        fail "S17: a client failed"
    clients=()
    wait_paced_idle
    read -r peak requests bytes < <(paced_tally 1)
    # "FIRST SECOND": each path's bytes between the first tick from a second
    # after the second client started and the last tick before the first
    # client ended, over the time between them.
    line=$(awk -F'\t' -v later="$later" -v to="$ended" -v mib="$mib" '
        $1 == "tick" && $2 >= later + 1 && $2 <= to {
            if (!($3 in early)) { early[$3] = $4; t0[$3] = $2 }
            late[$3] = $4; t1[$3] = $2
        }
        END {
            a = "/first.bin"; b = "/second.bin"
            if ((a in early) && (b in early) && t1[a] - t0[a] >= 0.5 && t1[b] - t0[b] >= 0.5)
                printf "%.6g %.6g\n", (late[a] - early[a]) / mib / (t1[a] - t0[a]),
                    (late[b] - early[b]) / mib / (t1[b] - t0[b])
        }' "$paced_log")
    # shellcheck disable=SC2086 # the two figures become $1 and $2
    [ -z "$line" ] || set -- $line
    if [ -n "$line" ] && [ "$(calc "($1 + $2 > 0)")" = 1 ]; then
        record S17 pair-first mib_s_both "$1"
        record S17 pair-second mib_s_both "$2"
        record S17 pair fairness "$(calc "($1 < $2 ? $1 : $2) / ($1 > $2 ? $1 : $2)")"
    else
        echo "   (warning: S17's two clients ran together for less than 1.5 s)" >&2
    fi
    record S17 pair origin_peak "$peak"
    record S17 pair seconds "$(calc "$(now) - $start")"
    same_digest "$work/s17-first.bin" "$work/paced-origin/s17-pair.bin"
    same_digest "$work/s17-second.bin" "$work/paced-origin/s17-pair.bin"
    stop_paced
}

# rotated N WORD...: the words, starting with the (N mod count)th.
rotated() {
    local n=$1
    shift
    local words=("$@") i
    for ((i = 0; i < $#; i++)); do echo "${words[(i + n) % $#]}"; done
}

echo "shoal: $shoal"
echo "origin nginx $origin, squid :$squid_port, tinyproxy :$tinyproxy_port, shoal :$shoal_port"
echo "origin with latency $latency_origin"
echo "scenarios: $scenarios"
# S5 to S7 check every download's sha256 and S8 each prefix, in the rows.
echo "checking every path byte for byte"
for proxy in squid tinyproxy shoal; do
    if selected S2 || selected S4; then check "$(fast_origin check)/big.bin" "$work/www/big.bin" "$proxy"; fi
    ! selected S3 || check "$origin/small.txt" "$work/www/small.txt" "$proxy"
done
if selected S2; then
    before=$(accelerations)
    check "$origin/big.txt" "$work/www/big.bin" shoal
    expect_accelerations "$before" 0
fi
! selected S1P || check "$origin/paced/film.bin" "$work/www/paced/film.bin" shoal
! selected S4 || [ "$s4_size" = "$big_size" ] ||
    check "$(fast_origin check)/slow.bin" "$work/www/slow.bin" shoal

for ((rep = 1; rep <= runs; rep++)); do
    if selected S1P; then
        echo "run $rep of $runs: S1P"
        for row in $(rotated "$rep" direct aria2c ranges shoal); do s1p_row "$row"; done
    fi
    if selected S2; then
        echo "run $rep of $runs: S2"
        # shoal-accel runs shoal-again after it.
        for row in $(rotated "$rep" direct squid tinyproxy shoal-accel shoal-plain); do s2_row "$row"; done
    fi
    if selected S3; then
        echo "run $rep of $runs: S3"
        for row in $(rotated "$rep" squid tinyproxy shoal); do s3_row "$row"; done
    fi
    if selected S4; then
        echo "run $rep of $runs: S4 (about $((s4_mib / 5)) s)"
        s4_all
    fi
    if selected S5; then
        echo "run $rep of $runs: S5"
        for kib in ${s5_kib//,/ }; do
            for row in $(rotated "$rep" direct aria2c axel shoal); do s5_row "$kib" "$row"; done
        done
    fi
    if selected S6; then
        echo "run $rep of $runs: S6 (about $((s6_mib / 2 + 20)) s)"
        for row in $(rotated "$rep" direct aria2c axel shoal); do s6_row "$row"; done
    fi
    if selected S7; then
        echo "run $rep of $runs: S7"
        for row in $(rotated "$rep" aria2c shoal); do s7_row "$row"; done
    fi
    if selected S8; then
        echo "run $rep of $runs: S8 ($s8_seconds s)"
        s8_all
    fi
    if selected S9; then
        echo "run $rep of $runs: S9"
        for row in $(rotated "$rep" direct aria2c shoal); do s9_row "$row"; done
    fi
    if selected S16; then
        echo "run $rep of $runs: S16 (up to $((s16_cut * 4 + s16_mib / 4)) s)"
        start_paced s16 "$work/paced-origin/s16.bin" --per-address 2m --cap 4 --beyond 64k
        for row in $(rotated "$rep" direct aria2c-x4 aria2c-x8 shoal); do s16_row "$row"; done
        stop_paced
    fi
    if selected S17; then
        echo "run $rep of $runs: S17"
        s17_ten
        s17_pair
    fi
done

# The table, the results file and the chart's data, from the raw file kept
# beside the results.
cp "$raw" "$raw_out"
chart=$work/chart.tsv
python3 "$here/summarize.py" --out "$out" --chart "$chart" "$raw_out" | tee "$work/table.txt"
gnuplot -e "data='$chart'; panels='$chart.gp'; out='$png'" \
    -e "heading='shoal and its peers, $started_at, medians of $runs run(s)'" \
    "$here/compare.gp" || fail "gnuplot failed"
echo
echo "took $((SECONDS - started_s)) s"
echo "results: $out"
echo "raw:     $raw_out"
echo "chart:   $png"
