# Sourced by the benchmark scripts that run and measure proxies.
#
# write_squid_conf DIR PORT NAME writes DIR/squid.conf for a private squid on 127.0.0.1:PORT, with its
# pid file and logs in DIR: memory only (cache deny all, 8 MB of cache_mem),
# no disk cache, no helpers. Run as root, squid drops to its own user, which
# is given DIR.
write_squid_conf() {
    local dir=$1 port=$2 name=$3
    cat >"$dir/squid.conf" <<CONF
http_port 127.0.0.1:$port
visible_hostname $name
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
coredump_dir $dir
cache deny all
cache_mem 8 MB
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
        chown proxy: "$dir"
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
