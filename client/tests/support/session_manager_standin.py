#!/usr/bin/python3
"""A desktop session manager, as much of one as our programs talk to.

It owns "org.gnome.SessionManager" on the session bus that
DBUS_SESSION_BUS_ADDRESS names and serves, on "/org/gnome/SessionManager",
RegisterClient(ss) -> o and UnregisterClient(o). Each registered client gets
an object "/org/gnome/SessionManager/Client<n>" with the private client
interface: the method EndSessionResponse(bs) and the signals
QueryEndSession(u), EndSession(u), CancelEndSession() and Stop(), sent by
this process only when a test asks for them.

The tests steer it through a second name, "org.nrvtest.SessionManagerControl"
(object "/org/nrvtest/SessionManagerControl", interface of the same name),
which it keeps while it gives up the first:
  EmitSignal(s signal, s client_path, u flags) -> u: sends the signal on one
      client's object, or on every client's when client_path is "", and
      returns how many it reached (flags go with the first two signals);
  ListClients() -> a(sos): application id, client path, sender;
  ListResponses() -> a(osbs): client path, sender, agreement, reason, in the
      order they came;
  FailNextProxy(): the next RegisterClient gives up "org.gnome.SessionManager"
      before it answers, so the client's proxy for its own object finds the
      name without an owner (the fixture's bus then has a service file whose
      command fails, so the start GDBus asks for fails with something other
      than ServiceUnknown). The name is taken again once that client is
      unregistered.

Once both names are its own it prints "ready <unique name>" on standard
output. It runs until it is ended by a signal or loses the bus.
"""

import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
CLIENT_IFACE = "org.gnome.SessionManager.ClientPrivate"
CONTROL = "org.nrvtest.SessionManagerControl"
CONTROL_PATH = "/org/nrvtest/SessionManagerControl"

INTROSPECTION = Gio.DBusNodeInfo.new_for_xml(
    """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg name="app_id" type="s" direction="in"/>
      <arg name="client_startup_id" type="s" direction="in"/>
      <arg name="client_id" type="o" direction="out"/>
    </method>
    <method name="UnregisterClient">
      <arg name="client_id" type="o" direction="in"/>
    </method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg name="is_ok" type="b" direction="in"/>
      <arg name="reason" type="s" direction="in"/>
    </method>
    <signal name="QueryEndSession"><arg name="flags" type="u"/></signal>
    <signal name="EndSession"><arg name="flags" type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
  <interface name="org.nrvtest.SessionManagerControl">
    <method name="EmitSignal">
      <arg name="signal" type="s" direction="in"/>
      <arg name="client_path" type="s" direction="in"/>
      <arg name="flags" type="u" direction="in"/>
      <arg name="reached" type="u" direction="out"/>
    </method>
    <method name="ListClients">
      <arg name="clients" type="a(sos)" direction="out"/>
    </method>
    <method name="ListResponses">
      <arg name="responses" type="a(osbs)" direction="out"/>
    </method>
    <method name="FailNextProxy"/>
  </interface>
</node>
"""
)
MANAGER_INFO = INTROSPECTION.lookup_interface("org.gnome.SessionManager")
CLIENT_INFO = INTROSPECTION.lookup_interface(CLIENT_IFACE)
CONTROL_INFO = INTROSPECTION.lookup_interface(CONTROL)

SIGNALS = {"QueryEndSession": True, "EndSession": True, "CancelEndSession": False, "Stop": False}


class StandIn:
    def __init__(self, connection):
        self.connection = connection
        self.clients = {}  # path -> (app id, sender, registration id)
        self.order = []  # paths in registration order
        self.responses = []
        self.next_number = 1
        self.fail_next = False
        self.away_for = None  # the client whose registration gave up the name

    # --- the bus's own calls ---------------------------------------------
    def bus_call(self, member, args):
        return self.connection.call_sync(
            "org.freedesktop.DBus",
            "/org/freedesktop/DBus",
            "org.freedesktop.DBus",
            member,
            args,
            None,
            Gio.DBusCallFlags.NONE,
            -1,
            None,
        )

    def own(self, name):
        # 4: do not queue; 1: now the primary owner.
        reply = self.bus_call("RequestName", GLib.Variant("(su)", (name, 4)))
        if reply.unpack()[0] != 1:
            raise RuntimeError("cannot own " + name)

    # --- org.gnome.SessionManager ----------------------------------------
    def manager_call(self, connection, sender, path, iface, method, params, invocation):
        if method == "RegisterClient":
            app_id, _startup_id = params.unpack()
            client_path = "%s/Client%d" % (PATH, self.next_number)
            self.next_number += 1
            registration = connection.register_object(
                client_path, CLIENT_INFO, self.client_call, None, None
            )
            self.clients[client_path] = (app_id, sender, registration)
            self.order.append(client_path)
            if self.fail_next:
                self.fail_next = False
                self.away_for = client_path
                self.bus_call("ReleaseName", GLib.Variant("(s)", (NAME,)))
            invocation.return_value(GLib.Variant("(o)", (client_path,)))
        elif method == "UnregisterClient":
            (client_path,) = params.unpack()
            known = self.clients.get(client_path)
            if known is None or known[1] != sender:
                invocation.return_dbus_error(
                    "org.gnome.SessionManager.NotFound", "Unable to find the client"
                )
                return
            connection.unregister_object(known[2])
            del self.clients[client_path]
            self.order.remove(client_path)
            invocation.return_value(None)
            if self.away_for == client_path:
                self.away_for = None
                self.own(NAME)

    # --- org.gnome.SessionManager.ClientPrivate ---------------------------
    def client_call(self, connection, sender, path, iface, method, params, invocation):
        known = self.clients.get(path)
        if known is None or known[1] != sender:
            invocation.return_dbus_error(
                "org.freedesktop.DBus.Error.AccessDenied", "Not this client's object"
            )
            return
        is_ok, reason = params.unpack()
        self.responses.append((path, sender, is_ok, reason))
        invocation.return_value(None)

    # --- the tests' interface ---------------------------------------------
    def control_call(self, connection, sender, path, iface, method, params, invocation):
        if method == "EmitSignal":
            name, client_path, flags = params.unpack()
            if name not in SIGNALS or (client_path and client_path not in self.clients):
                invocation.return_dbus_error(
                    "org.freedesktop.DBus.Error.InvalidArgs", "No such signal or client"
                )
                return
            targets = [client_path] if client_path else list(self.order)
            body = GLib.Variant("(u)", (flags,)) if SIGNALS[name] else None
            for target in targets:
                connection.emit_signal(
                    self.clients[target][1], target, CLIENT_IFACE, name, body
                )
            connection.flush_sync(None)
            invocation.return_value(GLib.Variant("(u)", (len(targets),)))
        elif method == "ListClients":
            rows = [(self.clients[p][0], p, self.clients[p][1]) for p in self.order]
            invocation.return_value(GLib.Variant("(a(sos))", (rows,)))
        elif method == "ListResponses":
            invocation.return_value(GLib.Variant("(a(osbs))", (self.responses,)))
        elif method == "FailNextProxy":
            self.fail_next = True
            invocation.return_value(None)


def main():
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    # Ending with the bus rather than living on without it.
    connection.set_exit_on_close(True)
    standin = StandIn(connection)
    connection.register_object(PATH, MANAGER_INFO, standin.manager_call, None, None)
    connection.register_object(CONTROL_PATH, CONTROL_INFO, standin.control_call, None, None)
    standin.own(CONTROL)
    standin.own(NAME)

    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready " + connection.get_unique_name(), flush=True)
    loop.run()


if __name__ == "__main__":
    try:
        main()
    except GLib.Error as error:
        print("session manager stand-in: " + error.message, file=sys.stderr)
        sys.exit(1)
