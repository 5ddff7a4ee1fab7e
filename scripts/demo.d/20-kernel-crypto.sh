#!/bin/sh
# Boots Debian's kernel in qemu, loads the GOST crypto modules and shows them
# encrypting, hashing and computing a MAC of the published examples through
# the kernel crypto API (AF_ALG).
set -eu
: "${NRV_TOP:?}" "${NRV_BUILD:?}"
kb=$NRV_BUILD/kbuild
prog=$NRV_BUILD/kernel-module/tests/krt_vmtest
for f in "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	 "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	 "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" "$prog"; do
	[ -e "$f" ] || { echo "not built: $f (configure with NRV_BUILD_KERNEL and NRV_BUILD_TESTS on)" >&2; exit 1; }
done
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$NRV_TOP/vm/harness/nrv-vm-test" --name kernel.demo --out "$NRV_BUILD/vm-out" --timeout 240 \
	--ko "$kb/krt_kuznechik/cryptoapi/krt_kuznechik/krt_kuznechik.ko" \
	--ko "$kb/krt_stribog/cryptoapi/krt_stribog/krt_stribog.ko" \
	--ko "$kb/krt_magma/cryptoapi/krt_magma/krt_magma.ko" \
	--kmod algif_skcipher --kmod algif_hash --kmod ecb \
	--file "$prog" --entry "$NRV_TOP/kernel-module/tests/vm/demo.sh" > "$out" || rc=$?
grep -v '^KLOG: .*\(ACPI\|9p\|FS-Cache\|taint\|No test for\)' "$out" | sed 's/^VMTEST //'
exit $rc
