# In the VM (initramfs mode): an image file on an ext4 file system of a
# virtio disk, a krtcc device over it, 1 MiB written and fsynced, then a
# hard stop without any sync.  The host checks the image afterwards.
. ./vmtest.sh
key=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf
t "modules load" sh -c "modprobe loop && modprobe virtio_pci && modprobe virtio_blk && modprobe ext4 && modprobe krt_stribog && modprobe krtcc"
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 0.5; done
# nothing is written back behind the test's back: only flushes reach the disk
echo 0 > /proc/sys/vm/dirty_writeback_centisecs
echo 360000 > /proc/sys/vm/dirty_expire_centisecs
mkdir -p /mnt
t "the virtio disk mounts" mount -t ext4 -o commit=600 /dev/vda /mnt
t "a zeroed image is made durable" sh -c "dd if=/dev/zero of=/mnt/disk.img bs=1M count=4 2>/dev/null && sync"
loop=$(losetup -f)
t "loop device" losetup "$loop" /mnt/disk.img
n=$(./krtccctl add -k $key "$loop")
t "krtcc device added" test -b /dev/krtcc$n
t_prog ./krtcc_durability write /dev/krtcc$n
if dmesg | grep -E 'BUG:|WARNING:|Oops|Call Trace|UBSAN|KASAN|general protection|hung_task'; then
	t "kernel log is clean before the stop" false
fi
vm_summary
echo "VMTEST-HARD-STOP"
# the reset does not wait for the serial line: let the verdict above reach
# it first (with 4 vCPUs it was sometimes lost); nothing is written back
sleep 1
echo b > /proc/sysrq-trigger
sleep 30
