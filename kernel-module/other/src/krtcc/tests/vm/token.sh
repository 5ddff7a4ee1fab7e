# krtcc over the test token driver, initramfs mode: the token probe, the
# pass-through, CONNECT and DISCONNECT, the token layout with its MACs, and
# the standard layout over a token; then unload.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc loads" modprobe krtcc
t "the token driver's stand-in loads" modprobe krtcc_faketoken
t_prog ./krtcc_vmtest token
t "krtcc unloads" rmmod krtcc
t "the stand-in unloads" rmmod krtcc_faketoken
vm_summary
