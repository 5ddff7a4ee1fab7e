#!/bin/sh
# Boots Debian's kernel in qemu with the krtcc and GOST modules and walks the
# command-line road there, in the whole-system sandbox, as a shell
# transcript: the administrator's nrvopen, nrvkey, nrvmkuser and nrvmkdisk,
# then alice's nrvopen and nrvmount, a file written on her disk and read
# back, nrvstatus, and nrvclose, after which no device holds the disk.
set -eu
. "$NRV_TOP/scripts/demo.d/lib/vm_road.sh"
vm_road tools.demo TOOLS_DEMO "$NRV_BUILD/nrvmkdisk/tests/tools_road_demo" "$NRV_TOP/nrvmkdisk/tests/vm/tools-demo-guest.sh"
