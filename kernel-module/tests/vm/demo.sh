# What scripts/demo.d/20-kernel-crypto.sh shows inside the VM.
. ./vmtest.sh

say "Debian kernel $(uname -r), booted in qemu"
for m in algif_skcipher algif_hash krt_kuznechik krt_stribog krt_magma; do
	t "modprobe $m" modprobe "$m"
done
say "The kernel crypto API now offers:"
awk '/^name/ { n = $3 } /^type/ && n ~ /^krt_/ { printf "VMTEST     %-16s %s\n", n, $3 }' /proc/crypto
t_prog ./krt_vmtest demo
for m in krt_magma krt_stribog krt_kuznechik; do
	t "rmmod $m" rmmod "$m"
done
vm_summary
