#!/bin/sh
# The main road in the VM, host-root mode. The modules go in first, in the
# order the system loads them (the ciphers before the driver), before the
# driver builds its sandbox over "/run". Then the driver: as the vm test
# (E2E_ROAD names it) its gtest tally is read; as the demo (E2E_ROAD_DEMO)
# its transcript is shown and its status decides; the bench
# (E2E_ROAD_BENCH) prints its figures.
. "$NRV_TOP/vm/guest/vmtest.sh"
mods=$NRV_VM_MODULES

t "the GOST modules and krtcc load" sh -c \
	"insmod $mods/krt_stribog.ko && insmod $mods/krt_kuznechik.ko && insmod $mods/krt_magma.ko && insmod $mods/krtcc.ko"
t "loop and ext4 load" sh -c "modprobe loop && modprobe ext4"
# A machine's loopback interface is up before anyone logs in; the VM's
# comes up down, and the web connector listens there.
t "the loopback interface is up" ip link set lo up

if [ -n "${E2E_ROAD_BENCH:-}" ]; then
	"$E2E_ROAD_BENCH" 2>&1 | tee /tmp/road.out | grep -v '^dbus-daemon\[' | sed -u 's/^/VMTEST /'
	t "the bench went through" sh -c "tail -n 1 /tmp/road.out | grep -q 'plain ext4 on loop'"
elif [ -n "${E2E_ROAD_DEMO:-}" ]; then
	"$E2E_ROAD_DEMO" --demo >/tmp/road.out 2>&1
	rc=$?
	grep -v '^dbus-daemon\[' /tmp/road.out | sed 's/^/VMTEST /'
	t "the road went through" test "$rc" -eq 0
else
	# t_prog's tally, with the driver's lines shown as they come: a step
	# that hangs is seen in the log before the run's time limit ends it.
	"$E2E_ROAD" ${E2E_ROAD_FILTER:+--gtest_filter="$E2E_ROAD_FILTER"} 2>&1 | tee /tmp/road.prog |
		sed -u 's/^/VMTEST   /'
	line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' /tmp/road.prog | tail -n 1)
	if [ -n "$line" ]; then
		p=${line%% passed*}
		f=${line#*, }
		f=${f%% failed*}
		VM_PASSED=$((VM_PASSED + p))
		VM_FAILED=$((VM_FAILED + f))
	else
		VM_FAILED=$((VM_FAILED + 1))
		echo "VMTEST not ok - the road printed no summary"
	fi
fi

# Every session's end released its disk: nothing may hold the driver now.
t "no krtcc device is left" sh -c '! ls /sys/block | grep -q "^krtcc"'
t "krtcc unloads: nothing holds it" rmmod krtcc
vm_summary
