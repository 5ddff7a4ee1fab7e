#!/bin/sh
# Builds the libFuzzer targets with clang (ASan and UBSan on, coverage for
# the libraries they read through) in their own build directory, and runs
# each for a fixed time. Any crash, leak or sanitizer report fails the run.
#
#   scripts/fuzz.sh            build, then run
#   scripts/fuzz.sh --build    only build (test.sh builds while other tests run)
#   scripts/fuzz.sh --run      only run what was built
#
# Each target runs in one process on one core for its whole time: as many
# run at once as there are cores, so each still has a core of its own.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

step=all
case "${1:-}" in
  --build) step=build ;;
  --run) step=run ;;
  "") ;;
  *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
esac

seconds=${NRV_FUZZ_SECONDS:-40}
dir=build-fuzz
targets="session_frame_fuzz session_envelope_fuzz session_plain_args_fuzz nrvface_http_request_fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

if [ "$step" != run ]; then
  echo "=== fuzz: configure and build ($dir)"
  log=$logs/build
  if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNRV_BUILD_FUZZ=ON \
      -DNRV_SANITIZE=ON -DNRV_BUILD_TESTS=OFF -DNRV_BUILD_BENCH=OFF -DNRV_BUILD_KERNEL=OFF \
      -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$log" 2>&1; then
    cat "$log"; exit 1
  fi
  # shellcheck disable=SC2086
  if ! cmake --build "$dir" -j"$jobs" --target $targets >"$log" 2>&1; then
    tail -n 60 "$log"; exit 1
  fi
fi
[ "$step" = build ] && exit 0

# fuzz <target>: one run; its output in $logs/<target>, its corpus in a
# directory of its own.
fuzz() {
  bin=$(find "$dir" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: $1 is not built ($dir)" >"$logs/$1"; return 1
  fi
  corpus=$(mktemp -d)
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$corpus" >"$logs/$1" 2>&1
  rc=$?
  rm -rf "$corpus"
  return $rc
}

status=0
batch=''
pids=''
# report: waits for the running batch and shows each target's result, in
# the order they were started.
report() {
  # shellcheck disable=SC2086
  set -- $pids
  for t in $batch; do
    echo "=== fuzz: $t for ${seconds}s"
    if wait "$1"; then
      grep -E '^(stat::number_of_executed_units|Done)' "$logs/$t" | tr '\n' ' '; echo
    else
      tail -n 60 "$logs/$t"
      echo "fuzz: $t failed"
      status=1
    fi
    shift
  done
  batch='' pids=''
}
n=0
for t in $targets; do
  fuzz "$t" &
  batch="$batch $t" pids="$pids $!"
  n=$((n + 1))
  if [ "$n" -ge "$jobs" ]; then report; n=0; fi
done
report
exit $status
