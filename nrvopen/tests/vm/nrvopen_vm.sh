#!/bin/sh
# The session opener's main road in the VM, host-root mode: the GOST modules
# and krtcc inserted as built, loop from the kernel, then the gtest program
# NRVOPEN_VM_TESTS, which builds the whole-system sandbox itself (a private
# mount namespace, buses, accounts, the daemon and the desktops), so the
# modules go in before it hides "/run".
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop loads" modprobe loop
t "ext4 loads" modprobe ext4

t_prog "$NRVOPEN_VM_TESTS" ${NRVOPEN_VM_FILTER:+--gtest_filter="$NRVOPEN_VM_FILTER"}

# The proxy's end released the disk; nothing may hold the driver now.
t "no krtcc device is left" sh -c '! ls /sys/block | grep -q "^krtcc"'
t "krtcc unloads: nothing holds it" rmmod krtcc
vm_summary
