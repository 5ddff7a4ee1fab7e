#!/bin/sh
# The tray in the VM, host-root mode: the GOST modules and krtcc inserted as
# built, then the gtest program NRV_TRAY_VM_TESTS with NRV_TRAY_VM_FILTER,
# which builds the whole-system sandbox and the desktop (Xvfb, openbox,
# trayer from the host's root) itself, so the modules go in before it hides
# "/run".
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop loads" modprobe loop
t "ext4 loads" modprobe ext4

t_prog "$NRV_TRAY_VM_TESTS" --gtest_filter="$NRV_TRAY_VM_FILTER"

t "no krtcc device is left" sh -c '! ls /sys/block | grep -q "^krtcc"'
t "krtcc unloads: nothing holds it" rmmod krtcc
vm_summary
