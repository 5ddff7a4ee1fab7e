#!/bin/sh
# Boots Debian's kernel in qemu with the krtcc and GOST modules and runs the
# session opener's main road there, in the whole-system sandbox: the
# administrator's proxy creates alice's disk, alice's tray opens her session
# without a password and secures it, the proxy mounts the disk, a file is
# written, and the tray's end stops the proxy, whose Close makes the daemon
# unmount the disk and remove its devices; the image holds only ciphertext.
set -eu
: "${NRV_TOP:?}" "${NRV_BUILD:?}"
kb=$NRV_BUILD/kbuild
demo=$NRV_BUILD/nrvopen/tests/nrvopen_demo
for f in "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	 "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	 "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" "$kb/krtcc/krtcc/krtcc.ko" "$demo"; do
	[ -e "$f" ] || { echo "not built: $f (configure with NRV_BUILD_KERNEL and the tests on)" >&2; exit 1; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$NRV_TOP/vm/harness/nrv-vm-test" --name nrvopen.demo --out "$NRV_BUILD/vm-out" --timeout 600 \
	--ko "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	--ko "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	--ko "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" \
	--ko "$kb/krtcc/krtcc/krtcc.ko" \
	--env NRV_TOP="$NRV_TOP" --env NRV_BUILD="$NRV_BUILD" --env NRVOPEN_DEMO="$demo" \
	--hostroot "$NRV_TOP" --hostroot "$NRV_BUILD" \
	--cmd "$NRV_TOP/nrvopen/tests/vm/demo-guest.sh" > "$out" || rc=$?
grep -v '^KLOG: ' "$out" | sed 's/^VMTEST //'
exit $rc
