#!/bin/sh
# The VM harness from a build tree under /tmp, as `cmake -B /tmp/build` makes
# one: the VM mounts a fresh tmpfs on /tmp, so the runner must share the build
# tree on its own.  Builds the small project in tmp-build/ into a new
# directory under /tmp, runs its host-root test, and checks that what the
# guest wrote reached the host; first checks that the runner refuses, before
# booting, a command it could not show the guest.
#
#   tmp-build.sh KERNEL-RELEASE [KERNEL-DIR]
#
# KERNEL-DIR: the kernel's own directory where it is not Debian's (the
# runner's --kernel-dir, CMake's NRV_VM_KERNEL).
#
# Ends with "vm.harness.tmp-build: N passed, N failed" (the guest's checks
# and these).
set -u
here=$(cd "$(dirname "$0")" && pwd)
kver=${1:?kernel release}
kdir=${2:-}
name=vm.harness.tmp-build
passed=0 failed=0
check() { # DESCRIPTION COMMAND...
	d=$1
	shift
	if "$@"; then
		passed=$((passed + 1))
		echo "ok - $d"
	else
		failed=$((failed + 1))
		echo "not ok - $d"
	fi
}
finish() {
	echo "$name: $passed passed, $failed failed"
	[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
	exit $?
}

dir=$(mktemp -d /tmp/nrv-vm-build.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT

refused() {
	"$here/../harness/nrv-vm-test" --name refused --out "$dir/refused" --kver "$kver" \
		${kdir:+--kernel-dir "$kdir"} \
		--hostroot "$here" --cmd "$dir/not-shared.sh" > "$dir/refused.out" 2>&1
	rc=$?
	cat "$dir/refused.out"
	[ "$rc" -eq 2 ] && grep -q 'fresh tmpfs' "$dir/refused.out" && [ ! -e "$dir/refused" ]
}
: > "$dir/not-shared.sh"
check "the runner refuses a command under /tmp outside the shared trees, before booting" refused

build=$dir/build
if ! cmake -S "$here/tmp-build" -B "$build" -DNRV_KERNEL_RELEASE="$kver" \
	${kdir:+-DNRV_VM_KERNEL="$kdir"} > "$dir/cmake.log" 2>&1 ||
	! cmake --build "$build" > "$dir/build.log" 2>&1; then
	cat "$dir/cmake.log" "$dir/build.log" 2>/dev/null | tail -n 40
	failed=$((failed + 1))
	finish
fi
# -V: the runner's lines (prefixed with the test's number) even on success
ctest --test-dir "$build" -V 2>&1 | sed -E 's/^[0-9]+: //' > "$dir/ctest.log"
grep -E '^(VMTEST|HARNESS|tmp-build)' "$dir/ctest.log"
line=$(grep -E '^tmp-build.guest: [0-9]+ passed, [0-9]+ failed' "$dir/ctest.log" | tail -n 1)
if [ -n "$line" ]; then
	p=${line#*: }
	p=${p%% passed*}
	f=${line#*, }
	f=${f%% failed*}
	passed=$((passed + p))
	failed=$((failed + f))
else
	failed=$((failed + 1))
	echo "not ok - the guest printed no tally"
fi
check "ctest of the build under /tmp passes" grep -q '100% tests passed' "$dir/ctest.log"
check "what the guest wrote is in the host's build tree" grep -qx from-the-vm "$build/written-in-vm"
finish
