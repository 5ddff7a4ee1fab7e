#!/bin/sh
# Host-root mode of the harness, as later whole-system tests use it: runs
# chrooted into the host's own root with the project tree writable.
. "$NRV_TOP/vm/guest/vmtest.sh"

mods=${NRV_VM_MODULES:-/run/nrv-vm/modules}
t "the host's own tools run (dynamically linked)" sh -c 'ldd /bin/ls >/dev/null && ls / >/dev/null'
t "insmod krt_kuznechik from the VM's module copy" insmod "$mods/krt_kuznechik.ko"
t "insmod krt_magma" insmod "$mods/krt_magma.ko"
t "the host's modprobe loads a Debian module (algif_hash)" modprobe algif_hash
t_prog "$NRV_BUILD/kernel-module/tests/krt_vmtest" hash-only
t "the kernel's own request loaded krt_stribog from the initramfs" grep -q '^krt_stribog ' /proc/modules
t "the host's modprobe loads loop" modprobe loop
t "a loop device over a file in tmpfs" sh -c 'truncate -s 8M /tmp/img && dev=$(losetup -f --show /tmp/img) && test -b "$dev" && losetup -d "$dev"'
t "the project tree is writable" sh -c "echo ok > '$NRV_BUILD/vm-out/hostroot-was-here' && test -s '$NRV_BUILD/vm-out/hostroot-was-here'"
t "rmmod krt_magma krt_stribog krt_kuznechik" rmmod krt_magma krt_stribog krt_kuznechik
vm_summary
