# In the VM (initramfs mode), two boots over the same virtio disk.  First:
# a 32 MiB image on ext4 filled through a krtcc device, a re-encryption
# started and the VM stopped hard once it is well under way.  Second
# (KRTCC_PHASE=resume): the image re-added with the new key reads every
# sector as written, and a start finishes the run.
. ./vmtest.sh
old=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf
new=c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf
t "modules load" sh -c "modprobe loop && modprobe virtio_pci && modprobe virtio_blk && modprobe ext4 && modprobe krt_stribog && modprobe krtcc"
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 0.5; done
mkdir -p /mnt
t "the virtio disk mounts" mount -t ext4 /dev/vda /mnt
state() { ./krtccctl info "$n"; }
if [ "${KRTCC_PHASE:-}" != resume ]; then
	t "a zeroed image is made durable" sh -c "dd if=/dev/zero of=/mnt/disk.img bs=1M count=32 2>/dev/null && sync"
	loop=$(losetup -f)
	t "loop device" losetup "$loop" /mnt/disk.img
	n=$(./krtccctl add -k $old "$loop")
	t "krtcc device added" test -b /dev/krtcc$n
	t_prog ./krtcc_durability fill /dev/krtcc$n
	t "a run to the new key starts" ./krtccctl reenc start -a 2 -k $new "$n"
	for i in $(seq 600); do
		set -- $(state)
		[ "$1" -ge 4096 ] || [ "$3" = 0 ] && break
		sleep 0.1
	done
	say "stopping at R $1 (in progress $3)"
	t "the run is under way when the VM stops" test "$3" = 1
	if dmesg | grep -E 'BUG:|WARNING:|Oops|Call Trace|UBSAN|KASAN|general protection|hung_task'; then
		t "kernel log is clean before the stop" false
	fi
	vm_summary
	echo "VMTEST-HARD-STOP"
	sleep 1
	echo b > /proc/sysrq-trigger
	sleep 30
fi
loop=$(losetup -f)
t "loop device" losetup "$loop" /mnt/disk.img
t "re-ADD with the old key is refused" sh -c "! ./krtccctl add -k $old $loop"
n=$(./krtccctl add -k $new "$loop")
t "re-ADD with the new key" test -b /dev/krtcc$n
set -- $(state)
say "resumed at R $1 (cancel $2, in progress $3, $4 keys)"
t "the header records the run in progress" test "$3" = 1 -a "$4" = 2
t_prog ./krtcc_durability verify /dev/krtcc$n
t "start finishes the run" ./krtccctl reenc start "$n"
for i in $(seq 1200); do
	set -- $(state)
	[ "$3" = 0 ] && break
	sleep 0.1
done
t "the run ended" test "$3" = 0
t_prog ./krtcc_durability verify /dev/krtcc$n
t "REMOVE" ./krtccctl remove "$n"
losetup -d "$loop"
t "umount" umount /mnt
vm_summary
