# In-VM test of the GOST crypto modules (busybox sh, run from /test).
. ./vmtest.sh

klog() { dmesg | grep -q "$1"; }
listed() { grep -q "^name *: $1\$" /proc/crypto; }
loaded() { grep -q "^$1 " /proc/modules; }

for m in algif_skcipher algif_hash streebog_generic; do
	t "modprobe $m" modprobe "$m"
done

t "krt_kuznechik loads" modprobe krt_kuznechik
t "it logs kuznechik_init: 0" klog 'krt_kuznechik \[task=.*\] kuznechik_init: kuznechik_init: 0'
t "krt_magma loads without krt_stribog" modprobe krt_magma
t "it logs magma_init: 0" klog 'krt_magma \[task=.*\] magma_init: magma_init: 0'
t "krt_hooktest loads" modprobe krt_hooktest
t "krt_stribog is not loaded yet" sh -c '! grep -q "^krt_stribog " /proc/modules'
t_prog ./krt_vmtest hash-only
t "the first request for krt_stribog256 loaded krt_stribog" loaded krt_stribog
t "it logs stribog_generic_mod_init: 0" klog 'krt_stribog: stribog_generic_mod_init: 0'
for n in krt_kuznechik krt_magma krt_mac krt_stribog256 krt_stribog512; do
	t "/proc/crypto lists $n" listed "$n"
done

t_prog ./krt_vmtest
t "a failing hash final is logged" klog 'krt_magma \[task=.*\] kh_final: Error while crypto_shash_final(..): -5\.'

t "rmmod krt_hooktest" rmmod krt_hooktest
t "rmmod krt_magma" rmmod krt_magma
t "it logs magma_fini" klog 'krt_magma \[task=.*\] magma_fini: magma_fini'
t "rmmod krt_stribog" rmmod krt_stribog
t "it logs stribog_generic_mod_fini" klog 'krt_stribog: stribog_generic_mod_fini'
t "rmmod krt_kuznechik" rmmod krt_kuznechik
t "it logs kuznechik_fini" klog 'krt_kuznechik \[task=.*\] kuznechik_fini: kuznechik_fini'
t "no krt module is left" sh -c '! grep -q "^krt_" /proc/modules'
for n in krt_kuznechik krt_magma krt_mac krt_stribog256 krt_stribog512; do
	t "/proc/crypto no longer lists $n" sh -c "! grep -q '^name *: $n\$' /proc/crypto"
done
vm_summary
