# What scripts/demo.d/30-krtcc.sh shows inside the VM: an encrypted device
# over a loop device, data written through it, and what lands on the image.
. ./vmtest.sh
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
show() { sed 's/^/VMTEST     /'; }

t "modprobe loop, krt_stribog and krtcc (with krt_kuznechik and krt_magma)" \
	sh -c "modprobe loop && modprobe krt_stribog && modprobe krtcc"
dd if=/dev/zero of=/tmp/disk.img bs=1M count=4 2>/dev/null
loop=$(losetup -f)
losetup "$loop" /tmp/disk.img
say "A zeroed 4 MiB image on $loop; KRTCC_CTL_ADD with Kuznechik and a 32-byte key:"
n=$(./krtccctl add -a 2 -k $key "$loop")
t "/dev/krtcc$n created" test -b /dev/krtcc$n
say "Device size: $(blockdev --getsize64 /dev/krtcc$n) bytes (the image less 10 metadata sectors)"

printf 'Hello from an encrypted disk. This sentence is stored encrypted.\n' > /tmp/plain
dd if=/tmp/plain of=/dev/krtcc$n bs=512 conv=sync,fsync 2>/dev/null
say "Written to sector 0 of /dev/krtcc$n, and read back through it:"
dd if=/dev/krtcc$n bs=512 count=1 2>/dev/null | hexdump -C | head -n 4 | show

say "The image itself, bytes 0-159: the header (signature KRTCCHDR) and the key history:"
dd if=/tmp/disk.img bs=160 count=1 2>/dev/null | hexdump -C | show
say "The image at byte 5120 (backing sector 10), where device sector 0 lives: ciphertext"
dd if=/tmp/disk.img bs=512 skip=10 count=1 2>/dev/null | hexdump -C | head -n 4 | show
t "the image holds no plaintext" sh -c "! grep -q 'Hello from an encrypted disk' /tmp/disk.img"

./krtccctl remove "$n"
say "Removed; adding the image again with another key is refused:"
t "KRTCC_CTL_ADD with another key fails (EKEYREJECTED)" \
	sh -c "! ./krtccctl add -k $(echo $key | tr 0 f) $loop"
n=$(./krtccctl add -k $key "$loop")
t "with the right key the data are back" sh -c \
	"dd if=/dev/krtcc$n bs=512 count=1 2>/dev/null | grep -q 'Hello from an encrypted disk'"
./krtccctl remove "$n"
t "rmmod krtcc" rmmod krtcc
vm_summary
