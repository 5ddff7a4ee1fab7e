#!/bin/sh
# Installs what is needed, checks the house style, builds, and runs every
# test: the normal build runs all labels (unit, bus, root, vm; the steps of
# scripts/demo.sh among them, as the tests demo.*), the sanitizer build
# reruns unit and bus, and the programs' whole-system tests.
# Ends with one line "N passed, N failed".
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

./scripts/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT

# run_suite <name> <build dir> <cmake options> <ctest options>
run_suite() {
  name=$1 dir=$2 cmake_opts=$3 ctest_opts=$4
  echo "=== $name: configure and build ($dir)"
  # shellcheck disable=SC2086
  if ! cmake -S . -B "$dir" $cmake_opts >"$logdir/$name.cmake" 2>&1; then
    cat "$logdir/$name.cmake"; failed=$((failed + 1)); return
  fi
  t0=$(date +%s)
  if ! cmake --build "$dir" -j"$jobs" >"$logdir/$name.build" 2>&1; then
    tail -n 80 "$logdir/$name.build"; failed=$((failed + 1)); return
  fi
  echo "=== $name: built in $(( $(date +%s) - t0 )) s; tests"
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" $ctest_opts 2>&1 | tee "$logdir/$name.ctest"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logdir/$name.ctest" | tail -n 1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$logdir/$name.ctest"; then return; fi
    failed=$((failed + 1)); return
  fi
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  passed=$((passed + t - f))
  failed=$((failed + f))
  # The VM runs and the chroot run of the root tests print their own
  # tallies; show them beside ctest's (ctest keeps every test's output,
  # passed or not, in LastTest.log).
  grep -ahE '^(vm|kernel|krtcc|daemon|nrvopen|nrvmount|nrvclose|nrvmkuser|nrvrmuser|nrvstatus|nrvmkdisk|nrvkey|nrvface|nrvtray|testsupport|e2e)[^ ]*: [0-9]+ passed, [0-9]+ failed' \
    "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

# The house style first: a tree that differs from it fails here, before the
# builds, and counts as one failed check.
echo "=== format: scripts/format.sh --check"
if ./scripts/format.sh --check; then passed=$((passed + 1)); else failed=$((failed + 1)); fi

run_suite normal build "-DCMAKE_BUILD_TYPE=RelWithDebInfo" ""
asan_opts="-DCMAKE_BUILD_TYPE=Debug -DNRV_SANITIZE=ON -DNRV_BUILD_KERNEL=OFF -DNRV_BUILD_BENCH=OFF"
run_suite sanitize build-asan "$asan_opts" "-L ^(unit|bus)$"
# The daemon serves requests from every account, nrvinit writes its files,
# nrvopen holds a user's password for the whole session, the tools read
# passwords and write key containers, nrvface reads whatever reaches its
# port, and the tray takes the user's password and runs GTK to its end:
# their whole-system tests, and the sandbox they run in, run under the
# sanitizers too (the build is done by then). The tray's test build lets
# off fontconfig's caches alone (nrvtray/tests/support/lsan_suppressions.cpp).
run_suite sanitize-system build-asan "$asan_opts" "-L ^root$ -R ^(daemon|nrvinit|nrvopen|nrvmount|nrvclose|nrvmkuser|nrvrmuser|nrvstatus|nrvmkdisk|nrvkey|nrvface|nrvtray|testsupport\\.SystemSandbox)\\."

if [ -x ./scripts/fuzz.sh ]; then
  if ./scripts/fuzz.sh; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
