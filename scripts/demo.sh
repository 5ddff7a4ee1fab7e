#!/bin/sh
# Installs what is needed, builds everything and runs the demonstration of the
# system's main road as far as it is built: each step in scripts/demo.d runs
# in name order against the fresh build.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)"

export NRV_TOP="$top" NRV_BUILD="$top/build"
for step in scripts/demo.d/*.sh; do
  [ -e "$step" ] || continue
  echo
  echo "### $(basename "$step" .sh)"
  sh "$step"
done
