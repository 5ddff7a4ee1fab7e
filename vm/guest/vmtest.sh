# Test helpers for scripts that run inside the test VM (busybox sh or the
# host's sh in host-root mode).  Source it, call t / t_prog, end with
# vm_summary:
#   . ./vmtest.sh
#   t "krt_stribog loads" modprobe krt_stribog
#   t_prog ./my-static-test        # adds the program's "N passed, N failed"
#   vm_summary
VM_PASSED=0
VM_FAILED=0

# t DESCRIPTION COMMAND...: one check, passed when COMMAND exits 0.
t() {
	_d=$1
	shift
	"$@" > /tmp/vmtest.out 2>&1
	_rc=$?
	if [ "$_rc" -eq 0 ]; then
		VM_PASSED=$((VM_PASSED + 1))
		echo "VMTEST ok - $_d"
	else
		VM_FAILED=$((VM_FAILED + 1))
		echo "VMTEST not ok - $_d (exit $_rc)"
		tail -n 20 /tmp/vmtest.out | sed 's/^/VMTEST   | /'
	fi
}

# t_prog PROGRAM [ARGS...]: runs a test program that prints its own checks
# and a last line "N passed, N failed"; its counts join ours.
t_prog() {
	"$@" > /tmp/vmtest.prog 2>&1
	_rc=$?
	sed 's/^/VMTEST   /' /tmp/vmtest.prog
	_line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' /tmp/vmtest.prog | tail -n 1)
	if [ -z "$_line" ]; then
		VM_FAILED=$((VM_FAILED + 1))
		echo "VMTEST not ok - $1 printed no summary (exit $_rc)"
		return
	fi
	_p=${_line%% passed*}
	_f=${_line#*, }
	_f=${_f%% failed*}
	VM_PASSED=$((VM_PASSED + _p))
	VM_FAILED=$((VM_FAILED + _f))
	if [ "$_rc" -ne 0 ] && [ "$_f" -eq 0 ]; then
		VM_FAILED=$((VM_FAILED + 1))
		echo "VMTEST not ok - $1 exited with $_rc"
	fi
}

# say TEXT: a line for the reader, shown by the runner.
say() {
	echo "VMTEST $*"
}

vm_summary() {
	echo "VMTEST-SUMMARY: $VM_PASSED passed, $VM_FAILED failed"
	[ "$VM_FAILED" -eq 0 ]
}
