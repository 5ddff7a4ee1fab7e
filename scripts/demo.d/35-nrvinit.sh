#!/bin/sh
# Initialises a workstation with nrvinit and starts the daemon on the files it
# wrote, in a private mount namespace: "/etc" is an overlay and "/run" a fresh
# tmpfs there, with a system bus of its own, so the machine keeps its own
# configuration, bus and daemon.
set -eu
: "${NRV_TOP:?}" "${NRV_BUILD:?}"
nrvinit=$NRV_BUILD/nrvinit/nrvinit
nrvctld=$NRV_BUILD/daemon/nrvctld
for f in "$nrvinit" "$nrvctld"; do
	[ -x "$f" ] || { echo "not built: $f" >&2; exit 1; }
done

exec unshare --mount --propagation private env NRVINIT="$nrvinit" NRVCTLD="$nrvctld" \
	POLICY="$NRV_TOP/session/dbus/ru.corvane.server.conf" sh -eu -c '
mount -t tmpfs nrvdemo /run
mkdir -p /run/nrvdemo/etc-up /run/nrvdemo/etc-work /run/dbus
mount -t overlay nrvdemo -o lowerdir=/etc,upperdir=/run/nrvdemo/etc-up,workdir=/run/nrvdemo/etc-work /etc
mkdir -p /etc/nrvctl /etc/dbus-1/system.d /run/nrvdemo/service
cp "$POLICY" /etc/dbus-1/system.d/
echo "service_path = /run/nrvdemo/service" > /etc/nrvctl/nrvctl.conf

dbus-daemon --system --nofork --nopidfile --nosyslog &
bus=$!
daemon=
trap "[ -z \"\$daemon\" ] || kill \$daemon 2>/dev/null; kill \$bus 2>/dev/null; wait" EXIT
for i in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done

echo "\$ nrvinit -i -u root -r 1 -p ..."
"$NRVINIT" -i -u root -r 1 -p "demo password"
echo "\$ nrvinit -s"
"$NRVINIT" -s
ls -l /run/nrvdemo/service /etc/dbus-1/system.d/ru.corvane.root.conf

# The bus reads the new policy, as a restart would make it.
dbus-send --system --type=method_call --print-reply --dest=org.freedesktop.DBus / \
	org.freedesktop.DBus.ReloadConfig >/dev/null
"$NRVCTLD" &
daemon=$!
for i in $(seq 100); do
	if dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
		string:ru.corvane.server 2>/dev/null | grep -q "boolean true"; then
		echo "nrvctld serves ru.corvane.server on the files nrvinit wrote"
		kill -TERM $daemon
		wait $daemon && echo "nrvctld stopped"
		daemon=
		exit 0
	fi
	kill -0 $daemon 2>/dev/null || { echo "nrvctld ended" >&2; exit 1; }
	sleep 0.1
done
echo "nrvctld did not take its name" >&2
exit 1
'
