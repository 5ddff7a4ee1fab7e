# krtcc with many writers at once on two devices (the VM has 4 vCPUs): every
# sector of both images is checked against the host-side core afterwards.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc loads" modprobe krtcc
t_prog ./krtcc_vmtest writers
t "krtcc unloads" rmmod krtcc
vm_summary
