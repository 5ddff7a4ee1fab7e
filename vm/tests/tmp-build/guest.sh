#!/bin/sh
# Host-root mode from a build tree under /tmp: the tree is there, under the
# VM's fresh /tmp, with what the build made in it, and writable.
. "$NRV_TOP/vm/guest/vmtest.sh"

t "the build tree lies under /tmp" sh -c 'case "$NRV_BUILD" in /tmp/?*) ;; *) exit 1 ;; esac'
t "the guest's /tmp is its own tmpfs" sh -c 'test "$(stat -f -c %T /tmp)" = tmpfs'
t_prog "$NRV_BUILD/tmp_build_probe"
t "the build tree is writable" sh -c 'echo from-the-vm > "$NRV_BUILD/written-in-vm"'
vm_summary
