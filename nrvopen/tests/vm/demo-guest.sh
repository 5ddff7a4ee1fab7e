#!/bin/sh
# What scripts/demo.d/50-nrvopen.sh shows inside the VM (host-root mode): the
# session opener's main road on the real modules. NRVOPEN_DEMO names the
# program.
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES
t "the GOST modules, krtcc and loop load" sh -c "insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko &&
	insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko && modprobe loop"
"$NRVOPEN_DEMO" > /tmp/demo.out 2>&1
rc=$?
grep -v '^dbus-daemon\[' /tmp/demo.out | sed 's/^/VMTEST /'
t "the road went through: the proxy's end released the disk, the image holds only ciphertext" test "$rc" -eq 0
vm_summary
