#!/usr/bin/env bash
# Checks what `cmake --install` puts on a machine. Builds the program in DIR
# (build-install/ by default: a build of the program alone; the test command
# gives its plain build) with the prefix /usr, installs it into a scratch
# DESTDIR and
# checks that the program, the manual page, the example configuration, the
# systemd unit, the logrotate file and the example haproxy configurations
# are where a distribution keeps them,
# that the unit starts the installed program with the installed
# configuration, that the manual page renders without a warning, that
# systemd accepts the unit (skipped where systemd-analyze is missing), that
# logrotate accepts its file, that the installed program starts with the
# installed configuration (its log directory moved to a scratch one), logs a
# request in both log files, has its access file rotated by the logrotate
# file (its paths and reload moved likewise) and stops with status 0 on
# SIGTERM, and that a second install keeps a configuration and a logrotate
# file the administrator has edited. Needs groff (Debian: groff-base), curl
# and logrotate.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-install}
echo "=== install check in $dir"
# A build folder of its own builds the program alone; one made before (the
# test command's) keeps its settings, and what it has built already stays.
testing=()
[ -f "$dir/CMakeCache.txt" ] || testing=(-DBUILD_TESTING=OFF)
cmake -S . -B "$dir" -G Ninja "${testing[@]}" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir"

stage=$(mktemp -d)
shoal_pid=""
cleanup() {
    if [ -n "$shoal_pid" ]; then
        kill "$shoal_pid" 2>/dev/null || true
        wait "$shoal_pid" 2>/dev/null || true
    fi
    rm -rf "$stage"
}
trap cleanup EXIT
DESTDIR=$stage cmake --install "$dir" >/dev/null

fail() {
    echo "install check: $*" >&2
    exit 1
}

bin=$stage/usr/bin/shoal
man=$stage/usr/share/man/man1/shoal.1
conf=$stage/etc/shoal/shoal.conf
unit=$stage/usr/lib/systemd/system/shoal.service
rotation=$stage/etc/logrotate.d/shoal
examples=$stage/usr/share/doc/shoal/examples
[ -x "$bin" ] || fail "no program at ${bin#"$stage"}"
for file in "$man" "$conf" "$unit" "$rotation" "$examples/haproxy.cfg" "$examples/haproxy-cache.cfg"; do
    [ -s "$file" ] || fail "${file#"$stage"} is missing or empty"
done

grep -qx 'ExecStart=/usr/bin/shoal -c /etc/shoal/shoal.conf' "$unit" ||
    fail "the unit does not start /usr/bin/shoal with /etc/shoal/shoal.conf"
# The cache directory the example names is one the service may write.
grep -qx 'CacheDirectory=shoal' "$unit" || fail "the unit makes no /var/cache/shoal"

# Every key is explained in the manual page and stands in the example, with
# the service's own values set and the defaults commented out.
for key in Port Listen Allow LogDirectory LogToTerminal MaxBufferMiB MaxClients MaxClientsPerAddress \
    MaxMemoryMiB MaxOriginConnections TunnelIdleSeconds CacheDirectory CacheSize CacheMinObject \
    CacheMaxObject; do
    grep -q "^\.BI $key " "$man" || fail "the manual page does not explain $key"
    grep -q "^#\?$key = " "$conf" || fail "the example configuration lacks $key"
done
grep -qx 'LogDirectory = /var/log/shoal' "$conf" || fail "the example sets no LogDirectory"
grep -qx 'LogToTerminal = False' "$conf" || fail "the example copies the log to the journal"

# The logrotate file rotates the access file of the example's LogDirectory
# and reloads the service (the unit's ExecReload sends SIGHUP), and logrotate
# reads it without an error.
grep -qx '/var/log/shoal/access.log {' "$rotation" || fail "logrotate does not rotate /var/log/shoal/access.log"
grep -q 'systemctl reload shoal.service' "$rotation" || fail "logrotate does not reload the service"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the unit's reload sends no SIGHUP"
report=$(logrotate -d -s "$stage/logrotate.state" "$rotation" 2>&1) ||
    fail "logrotate rejects its file:"$'\n'"$report"
! grep -q '^error' <<<"$report" || fail "logrotate reports errors in its file:"$'\n'"$report"

warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1)
[ -z "$warnings" ] || fail "the manual page renders with warnings:"$'\n'"$warnings"

if command -v systemd-analyze >/dev/null; then
    # The unit as installed names /usr/bin/shoal, which this machine need not
    # have: a copy names the staged program instead. systemd reports most
    # faults as warnings with status 0, so any output fails.
    mkdir "$stage/verify"
    sed "s|^ExecStart=/usr/bin/shoal |ExecStart=$bin |" "$unit" >"$stage/verify/shoal.service"
    check_man=yes
    command -v man >/dev/null || check_man=no
    report=$(MANPATH=$stage/usr/share/man systemd-analyze verify --man="$check_man" \
        "$stage/verify/shoal.service" 2>&1) || fail "systemd-analyze rejects the unit:"$'\n'"$report"
    [ -z "$report" ] || fail "systemd-analyze warns about the unit:"$'\n'"$report"
else
    echo "install check: systemd-analyze not found, the unit is not verified"
fi

# The installed program accepts the installed configuration. Its log
# directory is the service's, which this machine need not have: a copy
# differs in that line only. -p 0 and -l keep it off every port in use.
run=$stage/run
mkdir "$run"
sed "s|^LogDirectory = .*|LogDirectory = $run/log|" "$conf" >"$run/shoal.conf"
[ "$(diff "$conf" "$run/shoal.conf" | grep -c '^[<>]')" = 2 ] ||
    fail "the copy of the configuration differs in more than its LogDirectory"
# The files are there before the program is: the redirections below are made
# in the child, which may not have run yet when the loop first reads err.
: >"$run/out"
: >"$run/err"
"$bin" -c "$run/shoal.conf" -p 0 -l 127.0.0.1 >"$run/out" 2>"$run/err" &
shoal_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^shoal: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$run/err")
    [ -z "$port" ] || break
    kill -0 "$shoal_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || fail "the installed program did not start with the installed configuration:"$'\n'"$(cat "$run/err")"
# A request for an origin that refuses connections: shoal answers "502"
# with a page that says why, and logs the exchange in the file only.
answer=$(curl -q -s --max-time 10 -o /dev/null -w '%{http_code}' -x "127.0.0.1:$port" http://127.0.0.1:1/) ||
    fail "a request through the installed program ended with curl status $?"
[ "$answer" = 502 ] || fail "a request through the installed program was answered \"$answer\", not \"502\""
# The line ends in CR LF: "." takes the CR.
line='^\[[0-9:]*\] 127\.0\.0\.1:[0-9]* GET http://127\.0\.0\.1:1/ 502 [0-9]* [0-9]* none origin-failed.$'
for _ in $(seq 50); do
    grep -qs "$line" "$run"/log/*.txt && break
    sleep 0.1
done
grep -qs "$line" "$run"/log/*.txt || fail "the installed program logged no line in its log directory"
! grep -q origin-failed "$run/out" || fail "the installed program copies the log to its console"
access='^[0-9]*\.[0-9]\{3\} *[0-9]* 127\.0\.0\.1 NONE_ORIGIN_FAILED/502 [0-9]* GET http://127\.0\.0\.1:1/ - HIER_NONE/- text/html;%20charset=utf-8$'
grep -q "$access" "$run/log/access.log" || fail "the installed program wrote no line in its access file: $(cat "$run/log/access.log")"

# A rotation as the installed logrotate file makes it, with the file in the
# scratch log directory and SIGHUP sent by process id in place of the reload
# of the service: the line stays in access.log.1, the next goes into a new
# access.log.
sed -e "s|^/var/log/shoal/access.log {|$run/log/access.log {|" \
    -e "s|^\( *\)if systemctl -q is-active shoal.service; .*|\1kill -HUP $shoal_pid|" \
    "$rotation" >"$run/logrotate.conf"
[ "$(diff "$rotation" "$run/logrotate.conf" | grep -c '^[<>]')" = 4 ] ||
    fail "the copy of the logrotate file differs in more than its path and reload"
logrotate -f -s "$run/logrotate.state" "$run/logrotate.conf" ||
    fail "logrotate could not rotate the access file"
grep -q "$access" "$run/log/access.log.1" || fail "the rotated access file lacks its line"
for _ in $(seq 50); do
    [ -e "$run/log/access.log" ] && break
    sleep 0.1
done
curl -q -s --max-time 10 -o /dev/null -x "127.0.0.1:$port" http://127.0.0.1:1/ || true
for _ in $(seq 50); do
    grep -qs "$access" "$run/log/access.log" && break
    sleep 0.1
done
grep -qs "$access" "$run/log/access.log" || fail "no new access file after the rotation"
[ "$(wc -l <"$run/log/access.log.1")" = 1 ] || fail "the rotated access file got lines after the reload"
kill -TERM "$shoal_pid"
status=0
wait "$shoal_pid" || status=$?
shoal_pid=""
[ "$status" = 0 ] || fail "the installed program exited with status $status on SIGTERM"

# A second install leaves an edited configuration and logrotate file alone.
echo "MaxClients = 8" >>"$conf"
sed -i 's/^    weekly$/    daily/' "$rotation"
DESTDIR=$stage cmake --install "$dir" >/dev/null
grep -qx 'MaxClients = 8' "$conf" || fail "a second install replaced the edited configuration"
grep -qx '    daily' "$rotation" || fail "a second install replaced the edited logrotate file"

echo "install check: passed"
