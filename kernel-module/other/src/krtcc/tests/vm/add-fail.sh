# krtcc's ADD failing after its disk was added, through the test build's
# test_add_fault: add_disk failing late and the holder's record failing
# after it leave no device and no link under the backing device, and the
# same ADD then works.  The unload finds every record freed.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc (test build) loads" modprobe krtcc
t_prog ./krtcc_vmtest addfail
t "krtcc unloads" rmmod krtcc
vm_summary
