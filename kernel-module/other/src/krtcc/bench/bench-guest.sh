# In the VM: two 72 MiB images on tmpfs, one as a raw loop device, one under
# a krtcc device; the bench measures both and the plain-C core.
modprobe loop && modprobe krt_stribog && modprobe krtcc || exit 1
for f in raw krtcc; do dd if=/dev/zero of=/tmp/$f.img bs=1M count=72 2>/dev/null; done
raw=$(losetup -f)
losetup "$raw" /tmp/raw.img
loop=$(losetup -f)
losetup "$loop" /tmp/krtcc.img
n=$(./krtccctl add -k 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "$loop")
./krtcc_bench /dev/krtcc$n "$raw" "${KRTCC_BENCH_MIB:-32}" > /tmp/bench.out 2>&1
rc=$?
sed 's/^/VMTEST /' /tmp/bench.out
./krtccctl remove "$n"
if [ $rc = 0 ]; then echo "VMTEST-SUMMARY: 1 passed, 0 failed"; else echo "VMTEST-SUMMARY: 0 passed, 1 failed"; fi
