#!/usr/bin/python3
"""The desktop's notification service, as much of one as the tray talks to.

It owns "org.freedesktop.Notifications" on the session bus that
DBUS_SESSION_BUS_ADDRESS names and serves, on "/org/freedesktop/Notifications",
Notify(susssasa{sv}i) -> u, CloseNotification(u), GetCapabilities() -> as and
GetServerInformation() -> ssss, with the signals NotificationClosed(uu) and
ActionInvoked(us). It shows nothing: it records every Notify call.

The tests read the record through a second name,
"org.nrvtest.NotificationsControl" (object "/org/nrvtest/NotificationsControl",
interface of the same name):
  List() -> a(ssssssasa{ss}i): for each call in the order it came, the
      sender's unique name, its process id in decimal, the application name,
      the icon, the summary, the body, the actions, the hints (each value as
      text) and the time-out;
  Clear(): forgets every call recorded so far.

Once both names are its own it prints "ready <unique name>" on standard
output. It runs until it is ended by a signal or loses the bus.
"""

import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
CONTROL = "org.nrvtest.NotificationsControl"
CONTROL_PATH = "/org/nrvtest/NotificationsControl"


def as_text(value):
    if isinstance(value, dbus.Array):
        return ",".join(as_text(v) for v in value)
    if isinstance(value, dbus.Boolean):
        return "true" if value else "false"
    if isinstance(value, dbus.Byte):
        return str(int(value))
    return str(value)


class Notifications(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record = record
        self.last_id = 0

    def pid_of(self, sender):
        try:
            driver = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            return str(int(driver.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus")))
        except dbus.DBusException:
            return ""

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire, sender=None):
        self.record.append(
            (
                str(sender),
                self.pid_of(sender),
                str(app_name),
                str(app_icon),
                str(summary),
                str(body),
                [str(a) for a in actions],
                {str(k): as_text(v) for k, v in hints.items()},
                int(expire),
            )
        )
        if replaces_id:
            return replaces_id
        self.last_id += 1
        return self.last_id

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("nrvtest", "nrvlinux", "1.0", "1.2")

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass


class Control(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, CONTROL_PATH)
        self.record = record

    @dbus.service.method(CONTROL, in_signature="", out_signature="a(ssssssasa{ss}i)")
    def List(self):
        return dbus.Array(
            [
                dbus.Struct(
                    (s, p, a, i, su, b, dbus.Array(ac, signature="s"), dbus.Dictionary(h, signature="ss"), e),
                    signature="ssssssasa{ss}i",
                )
                for (s, p, a, i, su, b, ac, h, e) in self.record
            ],
            signature="(ssssssasa{ss}i)",
        )

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Clear(self):
        del self.record[:]


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = []
    service = Notifications(bus, record)
    control = Control(bus, record)
    flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE
    names = []
    for name in (CONTROL, NAME):
        if bus.request_name(name, flags) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise RuntimeError("cannot own " + name)
        names.append(name)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready " + bus.get_unique_name(), flush=True)
    loop.run()
    del service, control


if __name__ == "__main__":
    try:
        main()
    except (dbus.DBusException, RuntimeError) as error:
        print("notification stand-in: " + str(error), file=sys.stderr)
        sys.exit(1)
