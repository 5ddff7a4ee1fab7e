#!/bin/sh
# Boots Debian's kernel in qemu with the krtcc and GOST modules and runs the
# daemon's disk road there, in its sandbox: an administrator registers a
# user and creates the user's disk, the user's session mounts it on
# "/nrv/<user>", a file is written, the disk unmounted, and the image shown
# to hold only the driver's header and ciphertext.
set -eu
. "$NRV_TOP/scripts/demo.d/lib/vm_road.sh"
vm_road daemon.demo DAEMON_DEMO "$NRV_BUILD/daemon/tests/nrvctld_disk_demo" "$NRV_TOP/daemon/tests/vm/demo-guest.sh"
