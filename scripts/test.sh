#!/usr/bin/env bash
# Installs what the tests need when it is missing (Debian packages, as root),
# checks that every tracked source is formatted as .clang-format says and
# that src/ keeps its lock rules (scripts/check-locks.sh: clang++
# -Wthread-safety, in seconds, before any build) and that it may follow the
# README's first command in the same tree (readme_order, in seconds), then
# builds and runs every test three times: a plain build, one under
# AddressSanitizer and UndefinedBehaviorSanitizer, one under
# ThreadSanitizer. Every build is configured with its tests, and every test
# stage fails when it ran none. After the plain build it checks the
# installation of that build (scripts/install-check.sh). Last it builds the
# libFuzzer targets with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer), only them and the layers they link, and runs
# each for SHOAL_FUZZ_SECONDS (6) seconds. Each build after the first is made
# in the background, at the lowest priority, while the tests of the build
# before it run. Every build treats a warning as an error. The longest tests
# run shorter under the sanitizers (fewer loops, less data). Each stage ends
# with the seconds it took.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian puts nginx in /usr/sbin, which is not on every user's PATH.
export PATH=$PATH:/usr/sbin:/sbin

missing=()
for pair in cmake:cmake ninja:ninja-build g++:g++ clang++:clang clang-format:clang-format \
            curl:curl wget:wget nginx:nginx-light openssl:openssl aria2c:aria2 groff:groff-base \
            promtool:prometheus python3:python3 goaccess:goaccess logrotate:logrotate \
            haproxy:haproxy chromium:chromium certutil:libnss3-tools squid:squid \
            node:nodejs npm:npm; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
[ -f /usr/include/sqlite3.h ] || missing+=(libsqlite3-dev)
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Runs one stage, the command after its name, and prints the seconds it took.
timed() {
    local name=$1 begin=$SECONDS
    shift
    "$@"
    echo "--- $name: $((SECONDS - begin)) s (${SECONDS} s in all)"
}

echo "=== clang-format"
timed clang-format bash -c "git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror"
echo "=== lock rules"
timed locks bash scripts/check-locks.sh build-locks

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# configure DIR CMAKE_ARGS...: configures DIR with its tests, whatever the
# folder was configured with before: the README's first command configures
# build/ without them (-DBUILD_TESTING=OFF), and a folder keeps that setting
# until it is given another.
configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DBUILD_TESTING=ON "$@" >/dev/null
}
# build DIR TARGET -- CMAKE_ARGS...: configures DIR and builds TARGET.
build() {
    local dir=$1 target=${2:-all}
    shift 3
    configure "$dir" "$@"
    cmake --build "$dir" --target "$target"
}

# The tests mostly wait: on sockets, on nginx and curl, on their time-outs
# (the plain build's used a third of the two cores). So each build after the
# first is made while the tests of the one before it run, in the background
# and at the lowest priority (nice 19: a compiler then gets about a
# seventieth of a core that a test wants too, where at nice 10 it got a
# tenth), which leaves the tests the processor whenever they want it.
# start DIR TARGET -- CMAKE_ARGS... starts that build in a process group of
# its own, its output going to DIR/build.log; finish DIR waits for it and
# prints that output. A failure anywhere stops a build under way.
declare -A builds
start() {
    local dir=$1
    mkdir -p "$dir"
    echo "=== $dir build, in the background"
    set -m
    (
        renice -n 19 -p $BASHPID >/dev/null
        timed "$dir build" build "$@"
    ) >"$dir/build.log" 2>&1 &
    builds[$dir]=$!
    set +m
}
finish() {
    local dir=$1 status=0
    wait "${builds[$dir]}" || status=$?
    unset "builds[$dir]"
    cat "$dir/build.log"
    return $status
}
stop_builds() {
    local pid
    for pid in "${builds[@]}"; do
        kill -- "-$pid" 2>/dev/null || true
    done
}
trap stop_builds EXIT

# tests DIR: runs DIR's tests, and fails when it ran none (ctest itself only
# warns, and exits with 0, when it finds no test). When some fail, the last
# lines of each one's output come again at the end, where a log read from its
# end shows them.
tests() {
    local dir=$1 begin=$SECONDS status=0 ran
    echo "=== $dir tests"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j2 | tee "$dir/ctest.out" ||
        status=$?
    echo "--- $dir tests: $((SECONDS - begin)) s (${SECONDS} s in all)"
    ran=$(sed -n 's/^.* tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.out" | tail -n 1)
    if [ "${ran:-0}" -eq 0 ]; then
        echo "=== $dir ran no test"
        return 1
    fi
    if [ $status -ne 0 ]; then
        awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; next }
             /^<end of output>$/ { ended = 1; next }
             /^Test Passed\.$/ { ended = 0; next }
             /^Test Failed\.$/ && ended {
                 print "=== the end of " name "'"'"'s output"
                 for (i = (n > 15 ? n - 15 : 0); i < n; i++) print "  " last[i % 15]
                 ended = 0; next
             }
             !ended { last[n % 15] = $0; n++ }' "$dir/Testing/Temporary/LastTest.log" || true
    fi
    return $status
}

# The plain build without debugging information, which takes a quarter of
# its compile time; the sanitizer builds keep it for their reports. Its
# prefix is the one the installation check installs to.
plain=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr)

# The README's two commands run in that order in a fresh clone: the first
# configures build/ without the tests, and this script must still build and
# run them there. A scratch folder (build-readme/) is configured by the
# configure step of the README's first command, read from the README, then
# as the plain build below is configured: ctest must then list tests in it
# (before they are built, one placeholder per test program and the cache
# suite). Then the first command's step once more, as a user runs it again
# after the tests, must take the folder back. Configuring only: in seconds.
readme_order() {
    local dir=build-readme first step listed
    first=$(sed -n '/^```sh$/{n;p;q}' README.md)
    step=${first%% && *}
    if [[ "$step" != "cmake -S . -B build "* ]]; then
        echo "the README's first command does not begin by configuring build/: $first"
        return 1
    fi
    read -ra step <<<"${step/ -B build / -B $dir }"
    rm -rf "$dir"
    "${step[@]}" >/dev/null
    configure "$dir" "${plain[@]}"
    listed=$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')
    if [ "${listed:-0}" -eq 0 ]; then
        echo "after the README's first command, the test command's configuration has no test"
        return 1
    fi
    "${step[@]}" >/dev/null
    rm -rf "$dir"
}
echo "=== README order"
timed "README order" readme_order

echo "=== build"
timed "build build" build build all -- "${plain[@]}"
# The sanitizer builds keep line tables only (-g1): their reports name every
# frame's file and line, and they compile an eighth faster than with -g.
lines=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
start build-asan all -- -DSHOAL_SANITIZE=address,undefined "${lines[@]}"
tests build
timed install-check bash scripts/install-check.sh build
timed "build-asan build, waited" finish build-asan
start build-tsan all -- -DSHOAL_SANITIZE=thread "${lines[@]}"
tests build-asan
timed "build-tsan build, waited" finish build-tsan
start build-fuzz fuzz -- -DCMAKE_CXX_COMPILER=clang++ -DSHOAL_FUZZ=ON -DSHOAL_SANITIZE=address,undefined
tests build-tsan
timed "build-fuzz build, waited" finish build-fuzz
tests build-fuzz
