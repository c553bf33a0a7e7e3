#!/usr/bin/env bash
# Checks what `cmake --install` puts on a machine. Builds the program in
# build-install/ with the prefix /usr, installs it into a scratch DESTDIR and
# checks that the program, the manual page, the example configuration and the
# systemd unit are where a distribution keeps them, that the unit starts the
# installed program with the installed configuration, that the manual page
# renders without a warning, that systemd accepts the unit (skipped where
# systemd-analyze is missing) and that a second install keeps a configuration
# the administrator has edited. Needs groff (Debian: groff-base).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build-install}
echo "=== $dir"
cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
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
for key in Port Listen Allow LogDirectory LogToTerminal MaxBufferMiB MaxClients MaxMemoryMiB; do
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

# A second install leaves an edited configuration alone.
echo "MaxClients = 8" >>"$conf"
DESTDIR=$stage cmake --install "$dir" >/dev/null
grep -qx 'MaxClients = 8' "$conf" || fail "a second install replaced the edited configuration"

echo "install check: passed"
