# Sourced by the benchmark scripts: a scratch directory $work and the list
# $pids of the processes a script starts, both removed or stopped (by
# process id) when it exits; a free loopback port; a wait for a port to
# accept; a private nginx.
source "$(dirname "${BASH_SOURCE[0]}")/servers.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A port the kernel gives free (this one, not servers.sh's, for the scripts
# that source this file).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done; return 1; }

# Writes $1/nginx.conf for a private nginx (write_nginx_conf, servers.sh),
# with $2 the directives of its http block (logs, types, servers), and starts
# it; its process id joins $pids.
start_nginx() {
    local dir=$1
    write_nginx_conf "$dir" "$2"
    nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" &
    pids+=($!)
}
