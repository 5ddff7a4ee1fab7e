#!/bin/sh
# krtcc in the VM, host-root mode (the host's mkfs.ext4, e2fsck and tools):
# a file system on an encrypted device under a parallel write-and-verify
# load, its image re-attached and checked, and removal of devices that are
# mounted and busy (its number stays taken while it is still mounted, and
# new devices get free ones), a backing device of 4096-byte blocks refused;
# then the same load on the token layout over the test token driver.
# KRTCCCTL names the control program.
. "$NRV_TOP/vm/guest/vmtest.sh"
ctl=$KRTCCCTL
mods=$NRV_VM_MODULES
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
work=/tmp/krtcc-fs
mnt=$work/mnt
mkdir -p $work $mnt

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop loads" modprobe loop

truncate -s 48M $work/fs.img
loop=$(losetup -f --show $work/fs.img)
dev=/dev/krtcc$($ctl add -k $key "$loop")
t "device added over $loop" test -b "$dev"
t "mkfs.ext4 on $dev" mkfs.ext4 -q -F "$dev"
t "mount" mount "$dev" $mnt

# writer N: 8 files of 256 KiB each, checksums listed as they are written
writer() {
	mkdir -p $mnt/w$1
	for j in 1 2 3 4 5 6 7 8; do
		f=$mnt/w$1/f$j
		head -c 262144 /dev/urandom > $f.tmp && sync $f.tmp && mv $f.tmp $f &&
			sha256sum $f >> $work/sums.$1 || return 1
	done
}
# reader: verifies whatever the writers have listed so far, until they end
reader() {
	while [ ! -e $work/writers.done ]; do
		sums=$(cat $work/sums.* 2>/dev/null)
		[ -n "$sums" ] || continue
		printf '%s\n' "$sums" | sha256sum -c --quiet - >> $work/reader.err 2>&1 || return 1
	done
}
# four writers and two readers at once, then every file read back cold
parallel_load() {
	rm -f $work/sums.* $work/writers.done
	pids=
	for i in 1 2 3 4; do writer $i & pids="$pids $!"; done
	reader & r1=$!
	reader & r2=$!
	wok=0
	for p in $pids; do wait $p || wok=1; done
	touch $work/writers.done
	t "$1: four parallel writers finish" test $wok = 0
	rok=0
	wait $r1 || rok=1
	wait $r2 || rok=1
	t "$1: two parallel readers verify every file as it appears" \
		sh -c "test $rok = 0 || { cat $work/reader.err; false; }"
	cat $work/sums.* > $work/sums
	sync
	echo 3 > /proc/sys/vm/drop_caches
	t "$1: all 32 files read back through the device" sha256sum -c --quiet $work/sums
}
parallel_load "standard layout"
t "umount" umount $mnt
t "e2fsck finds the file system clean" e2fsck -f -n "$dev"
t "REMOVE" $ctl remove "${dev#/dev/krtcc}"
t "the image no longer shows an ext4 superblock" sh -c "! dumpe2fs -h $loop >/dev/null 2>&1"
dev=/dev/krtcc$($ctl add -k $key "$loop")
t "re-added with the same key" test -b "$dev"
t "mounts again" mount "$dev" $mnt
t "and holds the same files" sha256sum -c --quiet $work/sums

# Removal while mounted and under load: every request completes (with an
# error once the device is gone), no loader hangs, nothing is left behind.
for i in 1 2 3; do
	(for k in $(seq 40); do
		head -c 1048576 /dev/urandom > $mnt/load$i && sync $mnt/load$i || exit 0
	done) 2>/dev/null &
	eval lw$i=$!
done
(for k in $(seq 200); do cat $mnt/w1/* > /dev/null || exit 0; done) 2>/dev/null &
lr=$!
dd if="$dev" of=/dev/null bs=64k iflag=direct 2>/dev/null &
ld=$!
sleep 2
t "REMOVE of a mounted device under load returns" timeout 60 $ctl remove "${dev#/dev/krtcc}"
(sleep 90; kill -9 $lw1 $lw2 $lw3 $lr $ld) 2>/dev/null &
watchdog=$!
wait $lw1 $lw2 $lw3 $lr $ld
t "every loader ends by itself" kill $watchdog

# The removed device's number stays taken while its file system is
# mounted: two more ADDs get free ones, and work.
gone=${dev#/dev/krtcc}
taken=$gone
for i in 1 2; do
	truncate -s 8M $work/more$i.img
	eval ml$i=$(losetup -f --show $work/more$i.img)
	n=$(eval $ctl add -k $key \$ml$i)
	t "ADD $i while krtcc$gone is removed but mounted gets a free number (${n:-none})" \
		sh -c "[ -n '$n' ] && ! echo ' $taken ' | grep -q ' $n '"
	taken="$taken $n"
	eval more$i=$n
	head -c 1048576 /dev/urandom > $work/more$i.data
	mkdir -p $work/m$i
	t "krtcc$n takes a file system of its own, mounted beside the removed one" sh -c \
		"mkfs.ext4 -q -F /dev/krtcc$n && mount /dev/krtcc$n $work/m$i &&
		 cp $work/more$i.data $work/m$i/data && umount $work/m$i &&
		 mount /dev/krtcc$n $work/m$i && cmp $work/more$i.data $work/m$i/data &&
		 umount $work/m$i"
done
t "the removed number is refused as taken" sh -c \
	"$ctl add -n $gone -k $key $ml1 2>&1 | grep -q 'File exists'"
t "the two new devices are removed" sh -c "$ctl remove $more1 && $ctl remove $more2"
losetup -d $ml1 $ml2
t "the file system on the removed device unmounts" umount $mnt

# A backing device of 4096-byte logical blocks cannot hold the layout.
truncate -s 8M $work/4k.img
l4k=$(losetup -f --show --sector-size 4096 $work/4k.img)
t "ADD over a loop device of 4096-byte blocks is refused" sh -c \
	"$ctl add -k $key $l4k 2>&1 | grep -q 'Operation not supported'"
t "with a log line naming the block size" sh -c \
	"dmesg | grep -q 'logical blocks of 4096 bytes'"
losetup -d $l4k

# The token layout over the test token driver, connected as a token is:
# every block of the file system goes through a record and its MAC.
mackey=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
tokkey=404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f
t "the token driver's stand-in loads with 64 MiB" insmod $mods/krtcc_faketoken.ko sectors=131072
dev=/dev/krtcc$($ctl add --no-keys /dev/faketoken0)
t "token device added over /dev/faketoken0" test -b "$dev"
t "and closed until CONNECT" sh -c "! dd if=$dev of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null"
t "CONNECT with the token layout's keys" $ctl connect -a 0 -k $key -m $mackey -t $tokkey "${dev#/dev/krtcc}"
t "token: mkfs.ext4 on $dev" mkfs.ext4 -q -F "$dev"
t "token: mount" mount "$dev" $mnt
parallel_load "token layout"
t "token: umount" umount $mnt
t "token: e2fsck finds the file system clean" e2fsck -f -n "$dev"
t "token: no record failed its MAC" sh -c '! dmesg | grep -q "Invalid mac"'
t "token: DISCONNECT" $ctl disconnect -a 0 -t $tokkey "${dev#/dev/krtcc}"
t "token: closed again" sh -c "! dd if=$dev of=/dev/null bs=512 count=1 iflag=direct 2>/dev/null"
t "token: REMOVE" $ctl remove "${dev#/dev/krtcc}"
t "krtcc unloads: no opener and no record is left" rmmod krtcc
t "the stand-in unloads" rmmod krtcc_faketoken
losetup -d "$loop"
vm_summary
