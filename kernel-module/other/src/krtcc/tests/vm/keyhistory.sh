# krtcc's key-history changes on a running device, through the test build's
# KRTCC_IOCTL_TEST_KEYS: push, pop, push of the previous key, the 70-item
# limit, and key changes while the device is busy.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc (test build) loads" modprobe krtcc
t_prog ./krtcc_vmtest keys
t "krtcc unloads" rmmod krtcc
vm_summary
