#!/bin/sh
# Takes the pictures of the tray's menu and windows again, as the root tests
# see them on their fixed screen, and puts them in nrvtray/tests/golden,
# where the tests compare the screen with them. Run as root after a build,
# then look at every picture before committing it: a picture taken of a
# wrong menu would make the wrong menu pass.
#
#   scripts/tray-goldens.sh [BUILD_DIR]     (default: build)
#
# The pictures of a mounted disk's menu and of the countdown window come
# from the VM tests instead (see the README's tray section).
#
# The tests run inside a mount namespace whose writes are dropped; they
# write the pictures past it, to the directory named here.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
golden="$top/nrvtray/tests/golden"
mkdir -p "$golden"
NRV_TRAY_GOLDEN_UPDATE="$golden" ctest --test-dir "$build" --output-on-failure \
  -R '^nrvtray\.(TrayStart\.WithoutSessionOpensOneAndClosesItAtTheEnd|TrayController\.(MountAsksThePasswordUntilTheWindowIsAnswered|UpdateDiskStatusWithoutADiskKeepsMountAndSaysNothing))$'
ls -l "$golden"
