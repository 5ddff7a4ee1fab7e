#!/bin/sh
# What scripts/demo.d/55-tools.sh shows inside the VM (host-root mode): the
# command-line road on the real modules. TOOLS_DEMO names the program.
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES
t "the GOST modules, krtcc, loop and ext4 load" sh -c "insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko &&
	insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko && modprobe loop && modprobe ext4"
"$TOOLS_DEMO" > /tmp/demo.out 2>&1
rc=$?
grep -v '^dbus-daemon\[' /tmp/demo.out | sed 's/^/VMTEST /'
t "the road went through: the file came back from the encrypted disk, and its end released the disk" test "$rc" -eq 0
vm_summary
