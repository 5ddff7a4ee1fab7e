#!/bin/sh
# A write followed by fsync survives a hard stop of the VM: the guest writes
# and stops without syncing (durability-guest.sh), the host then reads the
# image out of the virtio disk and checks it.
#   durability.sh NAME OUT RUNNER CHECKER [runner options...]
set -u
name=$1 out=$2 runner=$3 checker=$4
shift 4
disk=$out/$name.ext4
mkdir -p "$out"
rm -f "$disk" "$out/$name.img"
truncate -s 64M "$disk"
mkfs.ext4 -q -F "$disk" || exit 1
"$runner" --name "$name" --out "$out" --drive "$disk" --expect-stop "$@" || exit 1
debugfs -R "dump /disk.img $out/$name.img" "$disk" >/dev/null 2>&1
"$checker" check "$out/$name.img" > "$out/$name.check" 2>&1
rc=$?
sed "s/^/$name host check: /" "$out/$name.check"
exit $rc
