#!/bin/sh
# Installs what is needed, checks the house style, builds, and runs every
# test: the normal build runs all labels (unit, bus, root, vm; the steps of
# scripts/demo.sh among them, as the tests demo.*), the sanitizer build
# reruns unit and bus, and the programs' whole-system tests.
# Ends with one line "N passed, N failed", just after what failed, if
# anything did, and the end of each failed test's output.
#
# What runs beside what: the house style is checked while the normal build
# runs; the sanitizer and fuzzer builds are made while the normal build's
# tests run, niced to the lowest priority, so that they take only the cores
# the tests leave idle (the VM tests, most of the time, wait on timers and
# on a guest that has no work for all its vCPUs) and the tests see no more
# load than their own. None of them writes what another reads: the check
# reads the sources, each build writes its own tree, and the tests read and
# write only the normal build's.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

./scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
logdir=$(mktemp -d)
# A loop device of the machine's own (below), detached at the end.
own_loop=
trap '[ -z "$own_loop" ] || losetup -d "/dev/$own_loop" 2>/dev/null; rm -rf "$logdir"' EXIT
# A command prefix for the builds: "nice -n 19" for those made beside tests.
niced=

# build_suite <name> <build dir> <cmake options>: configures and builds.
# Status 0 when built; otherwise it shows why and counts one failure.
build_suite() {
  name=$1 dir=$2 cmake_opts=$3
  echo "=== $name: configure and build ($dir)"
  # shellcheck disable=SC2086
  if ! $niced cmake -S . -B "$dir" $cmake_opts >"$logdir/$name.cmake" 2>&1; then
    cat "$logdir/$name.cmake"; failed=$((failed + 1))
    echo "$name: cmake failed (its output is above)" >>"$logdir/failures"; return 1
  fi
  t0=$(date +%s)
  # shellcheck disable=SC2086
  if ! $niced cmake --build "$dir" -j"$jobs" >"$logdir/$name.build" 2>&1; then
    tail -n 80 "$logdir/$name.build"; failed=$((failed + 1))
    echo "$name: the build failed (its end is above)" >>"$logdir/failures"; return 1
  fi
  echo "=== $name: built in $(( $(date +%s) - t0 )) s"
}

# test_suite <name> <build dir> <ctest options>: runs the tests and counts
# them.
test_suite() {
  name=$1 dir=$2 ctest_opts=$3
  echo "=== $name: tests ($dir)"
  t0=$(date +%s)
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" $ctest_opts 2>&1 | tee "$logdir/$name.ctest"
  echo "=== $name: tests ran in $(( $(date +%s) - t0 )) s"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logdir/$name.ctest" | tail -n 1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$logdir/$name.ctest"; then return; fi
    failed=$((failed + 1)); return
  fi
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  passed=$((passed + t - f))
  failed=$((failed + f))
  # What failed, and the end of what each failure printed, are shown again
  # at the very end, where a reader of the run's last lines finds them.
  if [ "$f" -gt 0 ]; then
    sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$logdir/$name.ctest" |
      grep -E '^[[:space:]]+[0-9]+ - ' | sed "s/^[[:space:]]*/$name: /" >>"$logdir/failures"
    # A failed test's status line ("***Failed", "***Timeout", ...) comes
    # before its output, which ends at the next status or start line; its
    # failed checks come first, then the end of its output.
    awk -v name="$name" '
      function flush() {
        for (i = 0; i < m; i++) print hit[i]
        for (i = (n > 25 ? n - 25 : 0); i < n; i++) print line[i % 25]
        n = 0; m = 0; keep = 0
      }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception|Not Run)/ {
        flush(); keep = 1; print "--- " name ": " $0; next
      }
      /^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
      keep && /not ok|Failure$|\[  FAILED  \]/ && m < 15 { hit[m++] = $0 }
      keep { line[n++ % 25] = $0 }
      END { flush() }
    ' "$logdir/$name.ctest" >>"$logdir/failure-tails"
  fi
  # The VM runs and the chroot run of the root tests print their own
  # tallies; show them beside ctest's (ctest keeps every test's output,
  # passed or not, in LastTest.log).
  grep -ahE '^(vm|kernel|krtcc|daemon|nrvopen|nrvmount|nrvclose|nrvmkuser|nrvrmuser|nrvstatus|nrvmkdisk|nrvkey|nrvface|nrvtray|testsupport|e2e)[^ ]*: [0-9]+ passed, [0-9]+ failed' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

# The house style: a tree that differs from it counts as one failed check.
./scripts/format.sh --check >"$logdir/format" 2>&1 &
format=$!

normal_built=0
build_suite normal build "-DCMAKE_BUILD_TYPE=RelWithDebInfo" && normal_built=1

echo "=== format: scripts/format.sh --check"
if wait "$format"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "format: the tree differs from the house style" >>"$logdir/failures"
fi
cat "$logdir/format"

# The sanitizer and fuzzer builds, niced, beside the normal build's tests.
# Their output is shown, and their failures counted, once those are done.
asan_opts="-DCMAKE_BUILD_TYPE=Debug -DNRV_SANITIZE=ON -DNRV_BUILD_KERNEL=OFF -DNRV_BUILD_BENCH=OFF"
fuzz=0
[ -x ./scripts/fuzz.sh ] && fuzz=1
(
  niced="nice -n 19"
  build_suite sanitize build-asan "$asan_opts" && : >"$logdir/asan-built"
  if [ "$fuzz" -eq 1 ]; then
    $niced ./scripts/fuzz.sh --build && : >"$logdir/fuzz-built"
  fi
) </dev/null >"$logdir/builds" 2>&1 &
builds=$!

# A loop device the machine had before the tests, over a file outside the
# project: the tests act only on what they made, so it is still attached
# after them, not marked to go once unused ("autoclear").
truncate -s 1M "$logdir/own.img" &&
  own_loop=$(losetup -f --show "$logdir/own.img" 2>/dev/null | sed 's|^/dev/||')

if [ "$normal_built" -eq 1 ]; then
  test_suite normal build ""
fi
wait "$builds"
cat "$logdir/builds"

if [ -e "$logdir/asan-built" ]; then
  test_suite sanitize build-asan "-L ^(unit|bus)$"
  # The daemon serves requests from every account, nrvinit writes its files,
  # nrvopen holds a user's password for the whole session, the tools read
  # passwords and write key containers, nrvface reads whatever reaches its
  # port, and the tray takes the user's password and runs GTK to its end:
  # their whole-system tests, and the sandbox they run in, run under the
  # sanitizers too. The tray's test build lets off fontconfig's caches alone
  # (nrvtray/tests/support/lsan_suppressions.cpp).
  test_suite sanitize-system build-asan "-L ^root$ -R ^(daemon|nrvinit|nrvopen|nrvmount|nrvclose|nrvmkuser|nrvrmuser|nrvstatus|nrvmkdisk|nrvkey|nrvface|nrvtray|testsupport\\.SystemSandbox)\\."
else
  # Counted once for each of the two suites that needed the build (its
  # failure was counted in the background, where this shell does not see it).
  failed=$((failed + 2))
fi

if [ "$fuzz" -eq 1 ]; then
  if [ -e "$logdir/fuzz-built" ] && ./scripts/fuzz.sh --run; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1)); echo "fuzz: a fuzzer failed or was not built (above)" >>"$logdir/failures"
  fi
fi

if [ -n "$own_loop" ]; then
  own=/sys/block/$own_loop/loop
  if [ "$(cat "$own/backing_file" 2>/dev/null)" = "$logdir/own.img" ] && [ "$(cat "$own/autoclear")" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "machine: the tests detached /dev/$own_loop, made before them over a file of its own, or set its autoclear" >>"$logdir/failures"
  fi
fi

if [ -s "$logdir/failure-tails" ]; then
  echo "=== the end of each failed test's output"
  cat "$logdir/failure-tails"
fi
if [ -s "$logdir/failures" ]; then
  echo "=== failed tests"
  cat "$logdir/failures"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
