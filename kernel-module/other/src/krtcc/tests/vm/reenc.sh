# krtcc re-encryption on the standard layout: forward runs (and a change to
# AES and back), pause and resume, cancel and roll-back, the refusals,
# crafted crash headers, REMOVE during a run, and a run under parallel
# writers, readers and INFO callers checked against a shadow copy, and a
# REMOVE whose caller is killed while bios are in flight (over nbd).
. ./vmtest.sh
t "loop and nbd load" sh -c "modprobe loop && modprobe nbd"
t "krt_stribog loads" modprobe krt_stribog
t "krtcc loads" modprobe krtcc
t_prog ./krtcc_vmtest reenc
t "krtcc unloads" rmmod krtcc
vm_summary
