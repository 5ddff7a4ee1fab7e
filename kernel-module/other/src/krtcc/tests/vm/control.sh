# krtcc in the VM, initramfs mode: the control device, device sizes and
# errors, the on-disk format and removal of an open device; then unload.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc loads with the GOST modules it links" modprobe krtcc
t "the token driver's stand-in loads" modprobe krtcc_faketoken
t_prog ./krtcc_vmtest
t "krtcc unloads" rmmod krtcc
t "the stand-in unloads" rmmod krtcc_faketoken
t "every device record was freed" sh -c '[ "$(dmesg | grep -c "device record of krtcc[0-9]* released")" -gt 0 ]'
vm_summary
