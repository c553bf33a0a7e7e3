#!/usr/bin/env bash
# The download cache against its peers, all on this machine in one run:
#
#   bash bench/cache.sh [options] [SHOAL]     (SHOAL: default build/src/shoal)
#
#   S13  ten clients start the same file (--mib, 256 MiB) at once from an
#        nginx paced at 2 MiB/s per connection: ten curls through shoal with
#        its cache, ten curls through shoal without one, ten curls through
#        squid (collapsed_forwarding on, a cache_dir), ten aria2c -x8 -s8
#        -k1M direct; and one curl alone through shoal with an empty cache.
#        Figures: each client's seconds, and the bytes the origin sent (its
#        access log) over one body. Every shoal row runs on a shoal of its
#        own, started afresh, with an empty cache.
#   S14  a hit of --hit-mib (1024) MiB: curl's MiB/s from shoal's store (a
#        download after the one that stored it), from the unthrottled nginx
#        directly, and from squid's store (a TCP_HIT), all from the page
#        cache; --hit-runs (3) repetitions, the order rotated by one each
#        time. The proxies' CPU seconds per GiB over each hit.
#   S15  a download of --mib MiB from the paced nginx through shoal with an
#        empty cache, its client stopped (by process id) once it holds half
#        the body; shoal stopped and started again on the same cache; the
#        whole body asked again: the bytes the origin sent for the second
#        download, and for both, over one body.
#
# Every download is checked by its sha256 against the served file. S13's
# curls hash the body as it arrives (curl into sha256sum), so that ten
# clients writing files on this machine's disk do not slow the store's own
# writes; aria2c writes files, hashed after it ends. S14's timed downloads go
# to /dev/null (a hash on the way would bound them), and each is followed by
# one from the same place, hashed. shoal's and squid's access logs must show
# each timed S14 download as a hit.
#
# Options: --mib N (256), --hit-mib N (1024), --hit-runs N (3), --only LIST
# (of S13,S14,S15; default all), --out FILE.tsv
# (bench/results/<date>-cache.tsv), --keep (leave the scratch directory with
# the servers' configurations, logs and caches).
#
# nginx, squid and every shoal run as private instances on free ports of
# 127.0.0.1, with their configurations, logs and stores in a scratch
# directory, and are stopped by process id. Missing tools are installed with
# apt-get (as root). It needs about 4 GiB in $TMPDIR (or /tmp) at the
# default sizes (S13's aria2c files, S14's stores) and runs for about 7
# minutes: S13 about 4.5 (squid fetches the file once, on one connection,
# at 2 MiB/s: --mib / 2 s; shoal without its cache about --mib / 3.3 s),
# S14 about 1, S15 about 1.5.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/proxies.sh"
source "$here/servers.sh"
mib_body=256 hit_mib=1024 hit_runs=3 out="" keep=0 shoal=build/src/shoal
all_scenarios=S13,S14,S15 only=$all_scenarios
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case $1 in
        --mib) mib_body=$2; shift 2 ;;
        --hit-mib) hit_mib=$2; shift 2 ;;
        --hit-runs) hit_runs=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h | --help) usage; exit 0 ;;
        -*) usage >&2; exit 2 ;;
        *) shoal=$1; shift ;;
    esac
done
for n in "$mib_body" "$hit_mib" "$hit_runs"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
only=${only^^}
for name in ${only//,/ }; do
    [[ ,$all_scenarios, == *,$name,* ]] || { echo "no scenario $name (of $all_scenarios)" >&2; exit 2; }
done
selected() { [[ ,$only, == *,$1,* ]]; }
[ -x "$shoal" ] || { echo "no shoal binary at $shoal (build it first)" >&2; exit 1; }
shoal=$(cd "$(dirname "$shoal")" && pwd)/$(basename "$shoal")
started_at=$(date '+%Y-%m-%d %H:%M')
[ -n "$out" ] || out=$here/results/$(date +%Y-%m-%d-%H%M)-cache.tsv
mkdir -p "$(dirname "$out")"

# Tools, installed like compare.sh does: nothing when all are there.
PATH=$PATH:/usr/sbin:/sbin
install_missing nginx:nginx-light curl:curl aria2c:aria2 squid:squid cmp:diffutils ps:procps \
    python3:python3 sha256sum:coreutils
# Only the options given here may send a client through a proxy.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY

work=$(mktemp -d "${TMPDIR:-/tmp}/shoal-cache-XXXXXX")
chmod 755 "$work" # squid drops to its own user when started as root
pids=()    # servers, stopped at the end
clients=() # the clients of a row, while they run
cleanup() {
    for pid in "${clients[@]}" "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "$keep" = 1 ]; then echo "scratch directory kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() { echo "cache.sh: $*" >&2; exit 1; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6g\", $* }"; }
mib=$((1024 * 1024))
hz=$(getconf CLK_TCK)

# stop PID: stops a server this script started and waits until it has gone.
stop() {
    local pid=$1 kept=() p
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
    pids=("${kept[@]}")
}

# The files: S13's and S15's body under the paced location, S14's under the
# unthrottled one, each with its sha256.
mkdir -p "$work/www/paced" "$work/nginx" "$work/out"
body_size=$((mib_body * mib)) hit_size=$((hit_mib * mib))
if selected S13 || selected S15; then
    head -c "$body_size" /dev/urandom >"$work/www/paced/s13.bin"
    ln "$work/www/paced/s13.bin" "$work/www/paced/s15.bin"
    body_digest=$(sha256sum <"$work/www/paced/s13.bin" | cut -d' ' -f1)
fi
if selected S14; then
    head -c "$hit_size" /dev/urandom >"$work/www/hit.bin"
    hit_digest=$(sha256sum <"$work/www/hit.bin" | cut -d' ' -f1)
fi

# nginx: /paced/ at 2 MiB/s per connection from the first byte, the rest
# unthrottled. Every answer is fresh for an hour (Cache-Control: max-age),
# so that a stored copy is served without asking the origin again. The
# access log's first field is the body bytes a request was sent.
nginx_port=$(free_port)
origin_log=$work/nginx/access.log
write_nginx_conf "$work/nginx" "$(cat <<EOF
    log_format bytes '\$body_bytes_sent \$status \$connection "\$request" "\$http_range"';
    access_log $origin_log bytes;
    types { application/octet-stream bin; }
    sendfile on;
    keepalive_timeout 60s;
    keepalive_requests 1000000;
    expires 1h;
    server {
        listen 127.0.0.1:$nginx_port;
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

# The bytes the origin sent since its log was last emptied (empty_origin_log).
# nginx writes a request's line when it ends, which may be just after its
# client is done.
empty_origin_log() { : >"$origin_log"; }
origin_bytes() {
    sleep 1
    awk '{ sum += $1 } END { printf "%d\n", sum }' "$origin_log"
}
origin_requests() { wc -l <"$origin_log"; }

# squid with a disk cache that joins concurrent misses of one URL, and
# fetches whole objects for range clients.
squid_port=$(free_port)
mkdir -p "$work/squid/store"
squid_dir=$work/squid
write_squid_conf "$squid_dir" "$squid_port" shoal-cache-bench "\
cache_dir ufs $squid_dir/store $((2 * (hit_mib + mib_body) + 1024)) 16 256
maximum_object_size $((hit_mib + mib_body)) MB
collapsed_forwarding on
range_offset_limit -1"
if selected S13 || selected S14; then
    squid -N -z -f "$squid_dir/squid.conf" >"$work/squid-z.out" 2>&1 ||
        { cat "$work/squid-z.out" >&2; fail "squid -z failed"; }
    start squid "$squid_port" squid -N -f "$squid_dir/squid.conf"
    squid_pid=$started
fi

# start_shoal NAME CACHE: starts a shoal of its own on a free port
# (run_shoal), its access log in $work/NAME-log; CACHE is its CacheDirectory,
# or empty for none. Sets $started to its process id and $shoal_port to its
# port.
start_shoal() {
    local name=$1 cache=$2 conf=$work/$1.conf
    echo "LogDirectory = $work/$name-log" >"$conf"
    if [ -n "$cache" ]; then
        cat >>"$conf" <<CONF
CacheDirectory = $cache
CacheSize = $((2 * (hit_mib + mib_body) + 1024))
CacheMaxObject = $((hit_mib + mib_body))
CONF
    fi
    run_shoal "$name" -c "$conf"
    shoal_port=$started_port
}
# access_file NAME: shoal NAME's access file, or squid's when NAME is squid.
access_file() {
    if [ "$1" = squid ]; then echo "$squid_dir/access.log"; else echo "$work/$1-log/access.log"; fi
}
log_lines() { wc -l <"$(access_file "$1")" 2>/dev/null || echo 0; }
# last_code NAME BEFORE: the code ("HIT_OK/200", "TCP_HIT/200") of the last
# line of NAME's access file, once it has more than BEFORE lines (a line is
# written as its exchange ends, which may be just after the client is done).
last_code() {
    local _
    for _ in $(seq 100); do
        [ "$(log_lines "$1")" -le "$2" ] || break
        sleep 0.02
    done
    tail -1 "$(access_file "$1")" | awk '{ print $4 }'
}
# drop_cache DIR: a store no longer needed goes, unless --keep.
drop_cache() { [ "$keep" = 1 ] || rm -rf "$1"; }
count_code() { # NAME CODE: the lines of NAME's access file with CODE
    grep -c " $2 " "$work/$1-log/access.log" || true
}

# The results: the run's settings as comment lines, then one line per
# figure (the value, and every measurement behind it where there are
# several), then the goals with PASS or FAIL.
commit=$(git -C "$(dirname "$shoal")" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$(dirname "$shoal")" diff --quiet HEAD 2>/dev/null || commit+=", with uncommitted changes"
results=$work/results.tsv
goals=$work/goals.txt
: >"$goals"
cat >"$results" <<EOF
# bench/cache.sh, $started_at, shoal $shoal (commit $commit)
# $(nproc) cores, Linux $(uname -r); $(squid -v | head -1); $(nginx -v 2>&1);\
 $(aria2c -v | head -1); $(curl --version | head -1 | awk '{ print $1, $2 }')
# sizes: S13 10 x $mib_body MiB paced at 2 MiB/s per connection; S14 $hit_mib MiB, $hit_runs runs; S15 $mib_body MiB paced
# scenarios: $only
scenario	row	metric	value	runs
EOF
record() { # SCENARIO ROW METRIC VALUE [RUNS]
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:--}" >>"$results"
}
# goal OK TEXT VALUE: a goal's verdict (OK: an awk condition on VALUE).
goal() {
    local verdict=FAIL
    awk "BEGIN { exit !($1) }" && verdict=PASS
    printf '# %s  %-62s %s\n' "$verdict" "$2" "$3" >>"$goals"
}
median() { # of the numbers given, or of a list separated by commas
    printf '%s\n' "$@" | tr , '\n' | sort -g | awk '{ v[NR] = $1 } END {
        if (NR % 2) printf "%.6g\n", v[(NR + 1) / 2]; else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# S13 ----------------------------------------------------------------------

# s13_clients KIND PROXY-PORT: ten clients of the paced file at once; KIND
# is curl (through PROXY-PORT when given), whose body is hashed as it
# arrives, or aria2c (direct), which writes a file of its own that is hashed
# after it ends. Checks every download by its sha256; sets $times to the ten
# clients' seconds (by curl's clock, or by the clock around aria2c's
# process).
s13_clients() {
    local kind=$1 proxy=$2 i start status size seconds
    local url=$origin/paced/s13.bin
    rm -f "$work"/out/*
    for i in $(seq 10); do
        case $kind in
            curl)
                local opts=()
                [ -z "$proxy" ] || opts=(-x "127.0.0.1:$proxy")
                curl -q -sS -o - -w '%{stderr}%{http_code} %{size_download} %{time_total}\n' \
                    "${opts[@]}" "$url" 2>"$work/out/c$i.w" | sha256sum >"$work/out/c$i.sha" & ;;
            aria2c)
                (
                    start=$(now)
                    aria2c -q --no-conf -x8 -s8 -k1M --file-allocation=none --allow-overwrite=true \
                        --auto-file-renaming=false -d "$work/out" -o "c$i" "$url"
                    echo "200 $(stat -c %s "$work/out/c$i") $(calc "$(now) - $start")" >"$work/out/c$i.w"
                ) & ;;
        esac
        clients+=($!)
    done
    for i in "${clients[@]}"; do wait "$i" || fail "S13: a $kind client ${proxy:+through $proxy }failed"; done
    clients=()
    times=()
    for i in $(seq 10); do
        [ -e "$work/out/c$i.sha" ] || sha256sum <"$work/out/c$i" >"$work/out/c$i.sha"
        rm -f "$work/out/c$i"
        read -r status size seconds <"$work/out/c$i.w" ||
            fail "S13: $kind client $i: $(cat "$work/out/c$i.w")"
        [ "$status $size" = "200 $body_size" ] || fail "S13: $kind client $i: status $status, $size of $body_size bytes"
        [ "$(cut -d' ' -f1 "$work/out/c$i.sha")" = "$body_digest" ] ||
            fail "S13: $kind client $i${proxy:+ through $proxy}: the body differs (sha256)"
        times+=("$seconds")
    done
}
# s13_record ROW: the row's clients' times and the origin's bytes.
s13_record() {
    local row=$1 bytes requests
    bytes=$(origin_bytes)
    requests=$(origin_requests)
    record S13 "$row" slowest_s "$(printf '%s\n' "${times[@]}" | sort -g | tail -1)" "$(IFS=,; echo "${times[*]}")"
    record S13 "$row" median_s "$(median "${times[@]}")"
    record S13 "$row" fastest_s "$(printf '%s\n' "${times[@]}" | sort -g | head -1)"
    record S13 "$row" origin_bytes_per_body "$(calc "$bytes / $body_size")"
    record S13 "$row" origin_requests "$requests"
    s13_bytes[$row]=$bytes
}

s13() {
    local alone row pid
    declare -gA s13_bytes
    echo "S13: one client alone through shoal with the cache" >&2
    empty_origin_log
    start_shoal s13-alone "$work/cache-s13-alone"
    pid=$started
    s13_clients_one
    stop "$pid"
    drop_cache "$work/cache-s13-alone"

    row="shoal, cache"
    echo "S13: ten clients through $row" >&2
    start_shoal s13-cache "$work/cache-s13"
    pid=$started
    empty_origin_log
    s13_clients curl "$shoal_port"
    s13_record "$row"
    record S13 "$row" joined "$(count_code s13-cache JOINED_OK/200)"
    local slowest
    slowest=$(printf '%s\n' "${times[@]}" | sort -g | tail -1)
    stop "$pid"
    drop_cache "$work/cache-s13"

    row="shoal, no cache"
    echo "S13: ten clients through $row" >&2
    start_shoal s13-nocache ""
    pid=$started
    empty_origin_log
    s13_clients curl "$shoal_port"
    s13_record "$row"
    stop "$pid"

    row="squid, collapsed_forwarding"
    echo "S13: ten clients through $row (about $((mib_body / 2)) s)" >&2
    empty_origin_log
    s13_clients curl "$squid_port"
    s13_record "$row"

    row="aria2c -x8 -s8 -k1M direct"
    echo "S13: ten clients, $row" >&2
    empty_origin_log
    s13_clients aria2c ""
    s13_record "$row"

    alone=$s13_alone
    record S13 "shoal, cache" slowest_over_alone "$(calc "$slowest / $alone")"
    goal "$(calc "${s13_bytes[shoal, cache]} / $body_size") <= 1.05" \
        "S13 ten clients with the cache: origin bytes <= 1.05x one body" \
        "$(calc "${s13_bytes[shoal, cache]} / $body_size")"
    goal "$(calc "$slowest / $alone") <= 1.1" \
        "S13 each of ten with the cache <= 1.1x one alone (slowest / alone)" \
        "$(calc "$slowest / $alone")"
}
# The one client alone, through the shoal just started with an empty cache.
s13_clients_one() {
    local status size seconds bytes
    curl -q -sS -o - -w '%{stderr}%{http_code} %{size_download} %{time_total}\n' \
        -x "127.0.0.1:$shoal_port" "$origin/paced/s13.bin" 2>"$work/out/alone.w" |
        sha256sum >"$work/out/alone.sha" || fail "S13: the client alone failed"
    read -r status size seconds <"$work/out/alone.w" || fail "S13: the client alone: $(cat "$work/out/alone.w")"
    [ "$status $size" = "200 $body_size" ] || fail "S13: the client alone: status $status, $size of $body_size bytes"
    [ "$(cut -d' ' -f1 "$work/out/alone.sha")" = "$body_digest" ] ||
        fail "S13: the client alone: the body differs (sha256)"
    bytes=$(origin_bytes)
    s13_alone=$seconds
    record S13 "shoal, cache, one client alone" seconds "$seconds"
    record S13 "shoal, cache, one client alone" origin_bytes_per_body "$(calc "$bytes / $body_size")"
    record S13 "shoal, cache, one client alone" origin_requests "$(origin_requests)"
}

# S14 ----------------------------------------------------------------------

# hit_fetch ROW: one timed download of the hit file from ROW (nginx, shoal or
# squid) into /dev/null, then one hashed; sets $speed (MiB/s) and $cpu (the
# proxy's CPU seconds per GiB over the timed one).
hit_fetch() {
    local row=$1 opts=() pid="" name="" before lines code result status size rate digest
    case $row in
        shoal) opts=(-x "127.0.0.1:$s14_port"); pid=$s14_pid name=s14 ;;
        squid) opts=(-x "127.0.0.1:$squid_port"); pid=$squid_pid name=squid ;;
    esac
    [ -z "$name" ] || lines=$(log_lines "$name")
    [ -z "$pid" ] || before=$(cpu_ticks "$pid")
    result=$(curl -q -sS -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' \
        "${opts[@]}" "$origin/hit.bin") || fail "S14: $row failed"
    read -r status size rate <<<"$result"
    [ "$status $size" = "200 $hit_size" ] || fail "S14: $row: status $status, $size of $hit_size bytes"
    speed=$(calc "$rate / $mib")
    cpu=-
    [ -z "$pid" ] || cpu=$(calc "($(cpu_ticks "$pid") - $before) / $hz / ($hit_size / 1073741824)")
    [ -z "$name" ] || code=$(last_code "$name" "$lines")
    case $row in
        shoal) [ "$code" = HIT_OK/200 ] || fail "S14: shoal's download was $code, not a hit" ;;
        squid) [[ $code == TCP_*HIT/200 ]] || fail "S14: squid's download was $code, not a hit" ;;
    esac
    digest=$(curl -q -sS "${opts[@]}" "$origin/hit.bin" | sha256sum | cut -d' ' -f1)
    [ "$digest" = "$hit_digest" ] || fail "S14: a download from $row differs (sha256)"
}

s14() {
    local rows=(nginx shoal squid) i r row n digest
    local -A speeds cpus last
    local ratio_nginx=() ratio_squid=()
    echo "S14: storing $hit_mib MiB in shoal and in squid" >&2
    start_shoal s14 "$work/cache-s14"
    s14_pid=$started s14_port=$shoal_port
    for row in shoal squid; do
        local port=$s14_port
        [ "$row" = shoal ] || port=$squid_port
        digest=$(curl -q -sS -x "127.0.0.1:$port" "$origin/hit.bin" | sha256sum | cut -d' ' -f1)
        [ "$digest" = "$hit_digest" ] || fail "S14: the download that fills $row differs (sha256)"
    done
    # Everything from the page cache, nothing being written back meanwhile.
    cat "$work/www/hit.bin" >/dev/null
    sync
    sleep 1
    for r in $(seq "$hit_runs"); do
        echo "S14: run $r of $hit_runs" >&2
        for i in 0 1 2; do
            row=${rows[$(((i + r - 1) % 3))]}
            hit_fetch "$row"
            speeds[$row]+="${speeds[$row]:+,}$speed"
            cpus[$row]+="${cpus[$row]:+,}$cpu"
            last[$row]=$speed
        done
        ratio_nginx+=("$(calc "${last[shoal]} / ${last[nginx]}")")
        ratio_squid+=("$(calc "${last[shoal]} / ${last[squid]}")")
    done
    for row in nginx shoal squid; do
        local label=$row
        case $row in
            nginx) label="nginx direct" ;;
            shoal) label="shoal hit" ;;
            squid) label="squid hit" ;;
        esac
        record S14 "$label" mib_s "$(median "${speeds[$row]}")" "${speeds[$row]}"
        [ "$row" = nginx ] ||
            record S14 "$label" cpu_s_per_gib "$(median "${cpus[$row]}")" "${cpus[$row]}"
    done
    local over_nginx over_squid
    over_nginx=$(median "${ratio_nginx[@]}")
    over_squid=$(median "${ratio_squid[@]}")
    record S14 "shoal hit" over_nginx "$over_nginx" "$(IFS=,; echo "${ratio_nginx[*]}")"
    record S14 "shoal hit" over_squid "$over_squid" "$(IFS=,; echo "${ratio_squid[*]}")"
    goal "$over_nginx >= 0.8" "S14 shoal hit >= 0.8x nginx direct (MiB/s)" "$over_nginx"
    goal "$over_squid > 1" "S14 shoal hit ahead of a squid hit (MiB/s)" "$over_squid"
    stop "$s14_pid"
    drop_cache "$work/cache-s14"
}

# S15 ----------------------------------------------------------------------

s15() {
    local pid client size cut_at kept first second result status seconds stop_start stop_s
    local half=$((body_size / 2)) file=$work/out/s15
    echo "S15: $mib_body MiB cut at half, shoal started again, asked again" >&2
    rm -f "$file"
    empty_origin_log
    start_shoal s15 "$work/cache-s15"
    pid=$started
    curl -q -sS -o "$file" -x "127.0.0.1:$shoal_port" "$origin/paced/s15.bin" &
    client=$!
    clients+=("$client")
    size=0
    while kill -0 "$client" 2>/dev/null; do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        [ "$size" -lt "$half" ] || break
        sleep 0.02
    done
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    clients=()
    cut_at=$(stat -c %s "$file")
    { [ "$cut_at" -ge "$half" ] && [ "$cut_at" -lt "$body_size" ]; } ||
        fail "S15: the client was not stopped within the body ($cut_at of $body_size bytes)"
    cmp -s -n "$cut_at" "$file" "$work/www/paced/s15.bin" || fail "S15: the first half differs"
    stop_start=$(now)
    stop "$pid"
    stop_s=$(calc "$(now) - $stop_start")
    kept=$(du -sB1 "$work/cache-s15" | cut -f1)
    first=$(origin_bytes)

    empty_origin_log
    start_shoal s15-again "$work/cache-s15"
    pid=$started
    result=$(curl -q -sS -o "$file" -w '%{http_code} %{size_download} %{time_total}' \
        -x "127.0.0.1:$shoal_port" "$origin/paced/s15.bin") || fail "S15: the second download failed"
    read -r status size seconds <<<"$result"
    [ "$status $size" = "200 $body_size" ] || fail "S15: the second download: status $status, $size of $body_size bytes"
    [ "$(sha256sum <"$file" | cut -d' ' -f1)" = "$body_digest" ] ||
        fail "S15: the second download differs (sha256)"
    rm -f "$file"
    second=$(origin_bytes)
    stop "$pid"
    record S15 "shoal" cut_at_per_body "$(calc "$cut_at / $body_size")"
    record S15 "shoal" stop_s "$stop_s"
    record S15 "shoal" store_bytes_per_body "$(calc "$kept / $body_size")"
    record S15 "shoal" first_origin_bytes_per_body "$(calc "$first / $body_size")"
    record S15 "shoal" second_origin_bytes_per_body "$(calc "$second / $body_size")"
    record S15 "shoal" second_origin_requests "$(origin_requests)"
    record S15 "shoal" second_seconds "$seconds"
    record S15 "shoal" second_code "$(last_code s15-again 0)"
    record S15 "shoal" both_origin_bytes_per_body "$(calc "($first + $second) / $body_size")"
    goal "$(calc "$second / $body_size") <= 0.55" \
        "S15 resumed after a restart: origin bytes <= 0.55x the body" "$(calc "$second / $body_size")"
}

! selected S13 || s13
! selected S14 || s14
! selected S15 || s15
cat "$goals" >>"$results"
cp "$results" "$out"
grep -v '^# \(PASS\|FAIL\) ' "$out" | grep '^#' || true
grep -v '^#' "$out" | column -t -s $'\t'
grep '^# \(PASS\|FAIL\) ' "$out" || true
echo "results: $out" >&2
