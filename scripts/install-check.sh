#!/usr/bin/env bash
# Checks what `cmake --install` puts on a machine. Builds the program in
# build-install/ with the prefix /usr, installs it into a scratch DESTDIR and
# checks that the program, the manual page, the example configuration and the
# systemd unit are where a distribution keeps them, that the unit starts the
# installed program with the installed configuration, that the manual page
# renders without a warning, that systemd accepts the unit (skipped where
# systemd-analyze is missing), that the installed program starts with the
# installed configuration (its log directory moved to a scratch one), logs a
# request and stops with status 0 on SIGTERM, and that a second install keeps
# a configuration the administrator has edited. Needs groff (Debian:
# groff-base) and curl.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-install}
echo "=== $dir"
cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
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
[ -x "$bin" ] || fail "no program at ${bin#"$stage"}"
for file in "$man" "$conf" "$unit"; do
    [ -s "$file" ] || fail "${file#"$stage"} is missing or empty"
done

grep -qx 'ExecStart=/usr/bin/shoal -c /etc/shoal/shoal.conf' "$unit" ||
    fail "the unit does not start /usr/bin/shoal with /etc/shoal/shoal.conf"

# Every key is explained in the manual page and stands in the example, with
# the service's own values set and the defaults commented out.
for key in Port Listen Allow LogDirectory LogToTerminal MaxBufferMiB MaxClients MaxClientsPerAddress \
    MaxMemoryMiB TunnelIdleSeconds; do
    grep -q "^\.BI $key " "$man" || fail "the manual page does not explain $key"
    grep -q "^#\?$key = " "$conf" || fail "the example configuration lacks $key"
done
grep -qx 'LogDirectory = /var/log/shoal' "$conf" || fail "the example sets no LogDirectory"
grep -qx 'LogToTerminal = False' "$conf" || fail "the example copies the log to the journal"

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
# A request for an origin that refuses connections: shoal closes the client
# connection (curl: 52) and logs the exchange in the file only.
status=0
curl -q -s --max-time 10 -x "127.0.0.1:$port" http://127.0.0.1:1/ || status=$?
[ "$status" = 52 ] || fail "a request through the installed program ended with curl status $status"
# The line ends in CR LF: "." takes the CR.
line='^\[[0-9:]*\] 127\.0\.0\.1:[0-9]* GET http://127\.0\.0\.1:1/ - 0 [0-9]* none origin-failed.$'
for _ in $(seq 50); do
    grep -qs "$line" "$run"/log/*.txt && break
    sleep 0.1
done
grep -qs "$line" "$run"/log/*.txt || fail "the installed program logged no line in its log directory"
! grep -q origin-failed "$run/out" || fail "the installed program copies the log to its console"
kill -TERM "$shoal_pid"
status=0
wait "$shoal_pid" || status=$?
shoal_pid=""
[ "$status" = 0 ] || fail "the installed program exited with status $status on SIGTERM"

# A second install leaves an edited configuration alone.
echo "MaxClients = 8" >>"$conf"
DESTDIR=$stage cmake --install "$dir" >/dev/null
grep -qx 'MaxClients = 8' "$conf" || fail "a second install replaced the edited configuration"

echo "install check: passed"
