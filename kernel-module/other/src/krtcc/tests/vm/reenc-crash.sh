#!/bin/sh
# A re-encryption survives a hard stop mid-run.  Before the VM, DISK gets a
# fresh ext4 file system (the VM's /dev/vda); the first boot fills an image
# on it, starts a run and stops hard in the middle; the second boot re-adds
# the image with the new key, reads it back, finishes the run; then the
# image is checked here.
#   reenc-crash.sh CHECKER DISK RUNNER [runner options...]
set -u
checker=$1 disk=$2
shift 2
name=$(basename "$disk" .ext4)
mkdir -p "$(dirname "$disk")"
rm -f "$disk" "$disk.img"
truncate -s 96M "$disk"
mkfs.ext4 -q -F "$disk" || exit 1
"$@" || exit 1
"$@" --name "$name.resume" --env KRTCC_PHASE=resume || exit 1
debugfs -R "dump /disk.img $disk.img" "$disk" >/dev/null 2>&1
"$checker" reenc-check "$disk.img" > "$disk.check" 2>&1
rc=$?
sed "s/^/$name, on the host: /" "$disk.check"
rm -f "$disk" "$disk.img"
exit $rc
