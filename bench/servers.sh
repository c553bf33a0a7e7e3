# Sourced by the benchmark scripts that start their servers one after the
# other on free ports (cache.sh, compare.sh), by common.sh for its nginx, and
# by the cache test suite's run (tests/cachesuite/run.sh) for its squid's
# port. They define before the calls $work (the scratch directory), the list
# $pids of the servers to stop at the end, fail MESSAGE (prints it and exits)
# and, for run_shoal, $shoal.

is_listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free port below the kernel's range for outgoing connections, so that no
# client socket takes it between the check and the server's bind. Servers
# start one after the other, so each one's port is taken before the next is
# chosen.
free_port() {
    local low port
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
    while :; do
        port=$((10000 + RANDOM % (low - 10000)))
        is_listening "$port" || break
    done
    echo "$port"
}

# wait_line FILE SED_SCRIPT PID: prints what SED_SCRIPT makes of FILE once it
# makes something (a port out of a start-up line), while PID lives; fails
# after twenty seconds.
wait_line() {
    local file=$1 script=$2 pid=$3 found
    for _ in $(seq 400); do
        found=$(sed -n "$script" "$file" 2>/dev/null | head -1)
        [ -z "$found" ] || { echo "$found"; return 0; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    return 1
}

# start NAME PORT COMMAND...: starts a server, its output in $work/NAME.out
# and .err, and waits until it accepts on PORT; sets $started to its id.
start() {
    local name=$1 port=$2
    shift 2
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    started=$!
    pids+=("$started")
    for _ in $(seq 400); do
        is_listening "$port" && return 0
        kill -0 "$started" 2>/dev/null || break
        sleep 0.05
    done
    cat "$work/$name.err" >&2
    fail "$name did not start listening on $port"
}

# run_shoal NAME ARGS...: starts $shoal with ARGS on a port it chooses, its
# console in $work/NAME.out and .err, and waits until it names that port on
# standard error; sets $started to its process id and $started_port to the
# port.
run_shoal() {
    local name=$1
    shift
    # Made before it starts, so that the reads below never miss it.
    : >"$work/$name.err"
    "$shoal" -p 0 -l 127.0.0.1 "$@" >"$work/$name.out" 2>>"$work/$name.err" &
    started=$!
    pids+=("$started")
    started_port=$(wait_line "$work/$name.err" \
        's/^shoal: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$started") && return 0
    cat "$work/$name.err" >&2
    fail "$name did not start listening"
}

# write_nginx_conf DIR HTTP: DIR/nginx.conf for a private nginx, one
# process, whose pid, error log and temporary files are in DIR, with HTTP the
# rest of its http block (logs, types, servers).
write_nginx_conf() {
    local dir=$1
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
$2
}
CONF
}

# cpu_ticks PID: utime + stime (fields 14 and 15, counted after the name in
# parentheses) of the process and its descendants (tree_pids, proxies.sh).
cpu_ticks() {
    local p
    for p in $(tree_pids "$1"); do cat "/proc/$p/stat" 2>/dev/null || true; done |
        awk '{ sub(/^.*\) /, ""); sum += $12 + $13 } END { print sum + 0 }'
}
