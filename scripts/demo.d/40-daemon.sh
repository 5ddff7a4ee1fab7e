#!/bin/sh
# nrvctld in a sandbox of its own (a private mount namespace, a private system
# bus, test accounts): an administrator's session registers a user, lists the
# users and stops the daemon.
set -eu
: "${NRV_BUILD:?}"
demo=$NRV_BUILD/daemon/tests/nrvctld_demo
[ -x "$demo" ] || { echo "not built: $demo (configure with the tests on)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
	echo "needs root for the sandbox; skipped" >&2
	exit 0
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
"$demo" >"$out" 2>&1 || rc=$?
grep -v '^dbus-daemon\[' "$out" || true
exit $rc
