# In the VM: two images on tmpfs, each on a loop device under a krtcc
# device, both with the same key; the loop device under the first is also
# read raw.  Two more, Magma in the standard layout and in the token layout,
# show what the token layout's records and MACs cost.  The bench's lines go
# to the serial console.
modprobe loop && modprobe krt_stribog && modprobe krtcc || exit 1
mib=${KRTCC_BENCH_MIB:-32}
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
attach() {
	dd if=/dev/zero of="$1" bs=1M count=$((mib + 1)) 2>/dev/null
	l=$(losetup -f) && losetup "$l" "$1" && echo "$l"
}
loop_a=$(attach /tmp/a.img) && loop_b=$(attach /tmp/b.img) || exit 1
n_a=$(./krtccctl add -k $key "$loop_a") && n_b=$(./krtccctl add -k $key "$loop_b") || exit 1
loop_m=$(attach /tmp/m.img) && loop_t=$(attach /tmp/t.img) || exit 1
n_m=$(./krtccctl add -a 1 -k $key "$loop_m") && n_t=$(./krtccctl add -a 0 -k $key "$loop_t") || exit 1
./krtcc_bench /dev/krtcc$n_a /dev/krtcc$n_b "$loop_a" $key "$mib" "${KRTCC_BENCH_ROUNDS:-5}" \
	/dev/krtcc$n_m /dev/krtcc$n_t > /tmp/bench.out 2>&1
rc=$?
[ $rc = 0 ] && ./krtcc_reenc_bench "$n_a" "${KRTCC_BENCH_ROUNDS:-5}" >> /tmp/bench.out 2>&1
rc=$?
sed 's/^/VMTEST /' /tmp/bench.out
./krtccctl remove "$n_a"
./krtccctl remove "$n_b"
./krtccctl remove "$n_m"
./krtccctl remove "$n_t"
if [ $rc = 0 ]; then echo "VMTEST-SUMMARY: 1 passed, 0 failed"; else echo "VMTEST-SUMMARY: 0 passed, 1 failed"; fi
