#!/bin/sh
# The daemon's disks in the VM, host-root mode: the GOST modules and krtcc
# inserted as built, loop from the kernel, then the gtest program
# DAEMON_VM_TESTS with the cases of DAEMON_VM_FILTER. The program builds the
# daemon's sandbox itself (a private mount namespace, bus and accounts), so
# the modules go in before it hides "/run".
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop loads" modprobe loop
t "ext4 loads" modprobe ext4
t "btrfs loads" modprobe btrfs
t "fuse loads" modprobe fuse

t_prog "$DAEMON_VM_TESTS" --gtest_filter="$DAEMON_VM_FILTER"

# The cases check their own leftovers; this is the last word on the machine.
t "no krtcc device is left" sh -c '! ls /sys/block | grep -q "^krtcc"'
t "krtcc unloads: nothing holds it" rmmod krtcc
vm_summary
