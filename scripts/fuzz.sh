#!/bin/sh
# Builds the libFuzzer targets with clang (ASan and UBSan on, coverage for
# the libraries they read through) in their own build directory, and runs
# each for a fixed time. Any crash, leak or sanitizer report fails the run.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

seconds=${NRV_FUZZ_SECONDS:-40}
dir=build-fuzz
targets="session_frame_fuzz session_envelope_fuzz session_plain_args_fuzz nrvface_http_request_fuzz"
jobs=$(nproc 2>/dev/null || echo 2)

echo "=== fuzz: configure and build ($dir)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNRV_BUILD_FUZZ=ON \
    -DNRV_SANITIZE=ON -DNRV_BUILD_TESTS=OFF -DNRV_BUILD_BENCH=OFF -DNRV_BUILD_KERNEL=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >"$log" 2>&1; then
  cat "$log"; exit 1
fi
# shellcheck disable=SC2086
if ! cmake --build "$dir" -j"$jobs" --target $targets >"$log" 2>&1; then
  tail -n 60 "$log"; exit 1
fi

status=0
for t in $targets; do
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -n 1)
  corpus=$(mktemp -d)
  echo "=== fuzz: $t for ${seconds}s"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|Done)' "$log" | tr '\n' ' '; echo
  else
    tail -n 60 "$log"
    echo "fuzz: $t failed"
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
