#!/bin/sh
# Boots Debian's kernel in qemu with the krtcc and GOST modules and runs the
# session opener's main road there, in the whole-system sandbox: the
# administrator's proxy creates alice's disk, alice's tray opens her session
# without a password and secures it, the proxy mounts the disk, a file is
# written, and the tray's end stops the proxy, whose Close makes the daemon
# unmount the disk and remove its devices; the image holds only ciphertext.
set -eu
. "$NRV_TOP/scripts/demo.d/lib/vm_road.sh"
vm_road nrvopen.demo NRVOPEN_DEMO "$NRV_BUILD/nrvopen/tests/nrvopen_demo" "$NRV_TOP/nrvopen/tests/vm/demo-guest.sh"
