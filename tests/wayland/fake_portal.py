"""A stand-in for the desktop portal's RemoteDesktop interface on the session bus.

Usage: fake_portal.py consent|refuse|wait|silent. Owns org.freedesktop.portal.Desktop, offers the
host registry, answers every request at once (Start with the user's answer given on the command
line; with wait the consent comes when the test writes "answer" to its input, with silent never)
and prints what it was asked: "ready", "register <app id>", "select <restore token or ->",
"start granted|refused|restored|waiting", "key <keysym> <state>", "close". A session started with
the token it handed out needs no consent. Lines written to its input act as the desktop:
"answer" grants the waiting Start, "close-session" closes the last session (Session.Closed),
"fail-keys <n>" refuses every key after the next n; each is acknowledged with "done <line>".
"""
import ctypes
import signal
import sys

from gi.repository import Gio, GLib

# Ends with the test that started it, even one that crashed.
ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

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
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>
"""
TOKEN = "restore-7f3a"
answer = sys.argv[1]
sessions = {}
closed = set()
waiting = []
state = {"keys_left": None, "connection": None, "last": None}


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


def granted(chosen):
    results = {"devices": GLib.Variant("u", chosen.get("types", 0))}
    if chosen.get("persist_mode", 0) == 2:
        results["restore_token"] = GLib.Variant("s", TOKEN)
    return results


def on_session_call(connection, sender, path, interface, method, params, invocation):
    say("close")
    closed.add(path)
    invocation.return_value(None)


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    if interface == "org.freedesktop.host.portal.Registry":
        say("register %s" % args[0])
        invocation.return_value(None)
        return
    if method == "CreateSession":
        options = args[0]
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options["session_handle_token"])
        sessions[session] = {}
        connection.register_object(session, Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0],
                                   on_session_call, None, None)
        state["connection"], state["last"] = connection, (sender, session)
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
        reply = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"),
                                                                   options["handle_token"])
        if chosen.get("restore_token") == TOKEN:
            say("start restored")
            respond(connection, sender, options["handle_token"], 0, granted(chosen))
        elif answer in ("wait", "silent"):
            say("start waiting")
            waiting.append((connection, sender, options["handle_token"], chosen))
        else:
            say("start " + ("granted" if answer == "consent" else "refused"))
            code = 0 if answer == "consent" else 1
            respond(connection, sender, options["handle_token"], code, granted(chosen) if code == 0 else {})
    elif method == "NotifyKeyboardKeysym":
        if args[0] in closed or state["keys_left"] == 0:
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", "no such session")
            return
        if state["keys_left"] is not None:
            state["keys_left"] -= 1
        say("key %d %d" % (args[2], args[3]))
        invocation.return_value(None)
        return
    invocation.return_value(GLib.Variant("(o)", (reply,)))


def on_input(channel, condition):
    line = channel.readline().strip()
    if not line:
        return not (condition & GLib.IO_HUP)
    if line == "answer" and answer == "wait":
        for connection, sender, token, chosen in waiting:
            say("start granted")
            respond(connection, sender, token, 0, granted(chosen))
        waiting.clear()
    elif line == "close-session" and state["last"]:
        sender, session = state["last"]
        closed.add(session)
        state["connection"].emit_signal(sender, session, "org.freedesktop.portal.Session", "Closed",
                                        GLib.Variant("(a{sv})", ({},)))
    elif line.startswith("fail-keys "):
        state["keys_left"] = int(line.split()[1])
    say("done " + line)
    return True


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
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                 Gio.BusNameOwnerFlags.REPLACE, on_bus, on_name, on_lost)
loop.run()
