#!/bin/sh
# A write followed by fsync survives a hard stop of the VM.  The runner's
# command line follows the first two arguments; before it runs, DISK gets a
# fresh ext4 file system (the VM's /dev/vda), and afterwards the image the
# guest wrote there (durability-guest.sh) is read out of it and checked.
#   durability.sh CHECKER DISK RUNNER [runner options...]
set -u
checker=$1 disk=$2
shift 2
name=$(basename "$disk" .ext4)
mkdir -p "$(dirname "$disk")"
rm -f "$disk" "$disk.img"
truncate -s 64M "$disk"
mkfs.ext4 -q -F "$disk" || exit 1
"$@" || exit 1
debugfs -R "dump /disk.img $disk.img" "$disk" >/dev/null 2>&1
"$checker" check "$disk.img" > "$disk.check" 2>&1
rc=$?
sed "s/^/$name, on the host: /" "$disk.check"
rm -f "$disk" "$disk.img"
exit $rc
