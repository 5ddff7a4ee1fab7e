# krtcc's key-history changes on a running device, through the test build's
# KRTCC_IOCTL_TEST_KEYS: push, pop, push of the previous key, the 70-item
# limit, key changes while the device is busy and while it is removed.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc (test build) loads" modprobe krtcc
t_prog ./krtcc_vmtest keys
t "krtcc unloads" rmmod krtcc
# a context that outlived its device would still hold its cipher's module
t "the cipher modules unload: no context outlived its device" rmmod krt_magma krt_kuznechik
vm_summary
