"""A stand-in for the desktop portal's RemoteDesktop interface on the session bus.

Usage: fake_portal.py consent|refuse. Owns org.freedesktop.portal.Desktop, answers every request
at once (Start with the user's answer given on the command line) and prints what it was asked:
"ready", "select <restore token or ->", "start granted|refused|restored", "key <keysym> <state>".
A session started with the token it handed out needs no consent.
"""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""
TOKEN = "restore-7f3a"
answer = sys.argv[1]
sessions = {}


def say(line):
    print(line, flush=True)


def respond(connection, sender, token, code, results):
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)

    def emit():
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.idle_add(emit)
    return path


def on_call(connection, sender, path, interface, method, params, invocation):
    if interface == "org.freedesktop.portal.Session":
        invocation.return_value(None)
        return
    args = params.unpack()
    if method == "CreateSession":
        options = args[0]
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        sessions[session] = {}
        reply = respond(connection, sender, options["handle_token"], 0,
                        {"session_handle": GLib.Variant("s", session)})
    elif method == "SelectDevices":
        session, options = args
        sessions[session] = options
        say("select %s" % options.get("restore_token", "-"))
        reply = respond(connection, sender, options["handle_token"], 0, {})
    elif method == "Start":
        session, _, options = args
        chosen = sessions.get(session, {})
        if chosen.get("restore_token") == TOKEN:
            say("start restored")
            code = 0
        else:
            say("start " + ("granted" if answer == "consent" else "refused"))
            code = 0 if answer == "consent" else 1
        results = {}
        if code == 0:
            results = {"devices": GLib.Variant("u", chosen.get("types", 0))}
            if chosen.get("persist_mode", 0) == 2:
                results["restore_token"] = GLib.Variant("s", TOKEN)
        reply = respond(connection, sender, options["handle_token"], code, results)
    elif method == "NotifyKeyboardKeysym":
        say("key %d %d" % (args[2], args[3]))
        invocation.return_value(None)
        return
    invocation.return_value(GLib.Variant("(o)", (reply,)))


def on_get(connection, sender, path, interface, name):
    return GLib.Variant("u", 1)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for iface in info.interfaces:
        connection.register_object("/org/freedesktop/portal/desktop", iface, on_call, on_get, None)


def on_name(connection, name):
    say("ready")


def on_lost(connection, name):
    say("name taken")
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                 Gio.BusNameOwnerFlags.REPLACE, on_bus, on_name, on_lost)
loop.run()
