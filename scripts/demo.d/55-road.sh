#!/bin/sh
# Boots Debian's kernel in qemu with the krtcc and GOST modules and walks the
# system's main road there on a fresh machine (a sandbox over the VM's own
# "/"), as a shell transcript: the build installed with `cmake --install`,
# root's nrvinit and nrvctld, the administrator's nrvopen, nrvkey, nrvmkuser,
# nrvmkdisk and nrvstatus, alice's session with her disk mounted, written,
# unmounted (only ciphertext on the image) and mounted again, her nrvclose,
# the administrator's road through nrvface's HTTP API with curl (nrvopen -w,
# "/make_key", "/make_user", "/make_disk", "/status", then nrvclose) and bob's
# session on the disk it made, two restarts of the daemon, and the
# administrator's nrvinit --deinit. Every
# command runs as the person who types it; passwords are typed at their
# prompts and never shown.
set -eu
. "$NRV_TOP/scripts/demo.d/lib/vm_road.sh"
vm_road e2e.road.demo E2E_ROAD_DEMO "$NRV_BUILD/e2e/road/e2e_road" "$NRV_TOP/e2e/road/road-vm.sh"
