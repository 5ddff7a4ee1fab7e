#!/bin/sh
# Boots Debian's kernel in qemu and shows the krtcc driver at work: an
# encrypted device over a loop device, data written through it, and the
# header and ciphertext on the image.
set -eu
: "${NRV_TOP:?}" "${NRV_BUILD:?}"
kb=$NRV_BUILD/kbuild
src=$NRV_TOP/kernel-module/other/src/krtcc
ctl=$NRV_BUILD/kernel-module/other/src/krtcc/krtccctl
for f in "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	 "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	 "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" "$kb/krtcc/krtcc/krtcc.ko" "$ctl"; do
	[ -e "$f" ] || { echo "not built: $f (configure with NRV_BUILD_KERNEL on)" >&2; exit 1; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$NRV_TOP/vm/harness/nrv-vm-test" --name krtcc.demo --out "$NRV_BUILD/vm-out" --timeout 240 \
	--ko "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	--ko "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	--ko "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" \
	--ko "$kb/krtcc/krtcc/krtcc.ko" --kmod loop \
	--file "$ctl" --entry "$src/tests/vm/demo-guest.sh" > "$out" || rc=$?
grep -v '^KLOG: ' "$out" | sed 's/^VMTEST //'
exit $rc
