#!/bin/sh
# The connector's "/make_disk" on the real krtcc driver and GOST modules in
# the VM, host-root mode: the modules inserted as built, loop and ext4 from
# the kernel, then the gtest program NRVFACE_VM_TESTS, which builds the
# whole-system sandbox itself, so the modules go in before it hides "/run".
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop loads" modprobe loop
t "ext4 loads" modprobe ext4
# The guest starts with its loopback down; the panel's requests travel on it.
t "loopback is up" ip link set lo up

t_prog "$NRVFACE_VM_TESTS"

t "no krtcc device is left" sh -c '! ls /sys/block | grep -q "^krtcc"'
t "krtcc unloads: nothing holds it" rmmod krtcc
vm_summary
