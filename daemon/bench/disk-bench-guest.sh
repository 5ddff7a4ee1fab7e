#!/bin/sh
# The daemon's disk bench inside the VM (host-root mode): the modules in,
# then the program, whose lines go to the serial console.
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES
t "the GOST modules, krtcc, loop and ext4 load" sh -c "insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko &&
	insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko && modprobe loop && modprobe ext4"
"$DAEMON_BENCH" "$DAEMON_BENCH_MIB" "$DAEMON_BENCH_ROUNDS" > /tmp/bench.out 2>&1
rc=$?
grep -v '^dbus-daemon\[' /tmp/bench.out | sed 's/^/VMTEST /'
t "the bench ran to its end" test "$rc" -eq 0
vm_summary
