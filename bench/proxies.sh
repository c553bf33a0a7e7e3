# Sourced by the benchmark scripts that run and measure proxies, and by the
# cache test suite's run (tests/cachesuite/run.sh) for its squid.
#
# install_missing COMMAND:PACKAGE...: installs with apt-get the packages of
# the commands not on $PATH (as root; otherwise it names them and exits).
install_missing() {
    local pair missing=()
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        [ "$(id -u)" = 0 ] || { echo "missing packages: ${missing[*]} (install them as root)" >&2; exit 1; }
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# write_squid_conf DIR PORT NAME [CACHE] writes DIR/squid.conf for a private
# squid on 127.0.0.1:PORT, with its pid file and logs in DIR, no helpers, and
# CACHE the directives of its cache: by default memory only (cache deny all,
# 8 MB of cache_mem), no disk cache. Run as root, squid drops to its own
# user, which is given DIR and all in it.
write_squid_conf() {
    local dir=$1 port=$2 name=$3 cache=${4:-"cache deny all
cache_mem 8 MB"}
    cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
visible_hostname $name
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
coredump_dir $dir
$cache
shutdown_lifetime 0 seconds
pinger_enable off
digest_generation off
netdb_filename none
dns_nameservers 127.0.0.1
http_access allow localhost
http_access deny all
CONF
    if [ "$(id -u)" = 0 ]; then # squid will not run as root: it drops to proxy
        echo "cache_effective_user proxy" >>"$dir/squid.conf"
        chown -R proxy: "$dir"
    fi
}

# tree_pids PID prints PID and the ids of all its descendants, one a line:
# a proxy is measured with the processes it starts.
tree_pids() {
    ps -e -o pid=,ppid= | awk -v root="$1" '
        { parent[$1] = $2 }
        END {
            keep[root] = 1
            for (grown = 1; grown; ) {
                grown = 0
                for (p in parent)
                    if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grown = 1 }
            }
            for (p in keep) print p
        }'
}
