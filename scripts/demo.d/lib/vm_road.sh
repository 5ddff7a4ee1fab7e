# Sourced by the demo's VM steps: boots Debian's kernel in qemu with the
# krtcc and GOST modules, host-root mode, and runs one road there.
#   vm_road NAME VARIABLE PROGRAM GUEST
# NAME names the run (its output lands in "$NRV_BUILD/vm-out"), PROGRAM is
# the road's program in the build, handed to the guest script GUEST as the
# environment variable VARIABLE. The road's lines are shown without the
# kernel's; the status is the run's.
: "${NRV_TOP:?}" "${NRV_BUILD:?}"

vm_road() {
	name=$1 variable=$2 program=$3 guest=$4
	kb=$NRV_BUILD/kbuild
	set -- "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
		"$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
		"$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" "$kb/krtcc/krtcc/krtcc.ko"
	for f in "$@" "$program"; do
		[ -e "$f" ] || { echo "not built: $f (configure with NRV_BUILD_KERNEL and the tests on)" >&2; return 1; }
	done
	# Each module path becomes "--ko PATH".
	for f in "$@"; do
		shift
		set -- "$@" --ko "$f"
	done
	out=$(mktemp)
	rc=0
	"$NRV_TOP/vm/harness/nrv-vm-test" --name "$name" --out "$NRV_BUILD/vm-out" --timeout 600 "$@" \
		--env NRV_TOP="$NRV_TOP" --env NRV_BUILD="$NRV_BUILD" --env "$variable=$program" \
		--hostroot "$NRV_TOP" --hostroot "$NRV_BUILD" \
		--cmd "$guest" > "$out" || rc=$?
	grep -v '^KLOG: ' "$out" | sed 's/^VMTEST //'
	rm -f "$out"
	return $rc
}
