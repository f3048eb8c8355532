#!/usr/bin/python3
"""A desktop portal for tests that offers GlobalShortcuts (version 1) on the session bus.

    fake_portal.py <bus name> grant|refuse

CreateSession always succeeds; BindShortcuts answers 0 (grant) or 1 (the user refused) and keeps
what it was asked to bind. A control interface lets the test read that (Bound, as JSON) and make
the portal emit Activated or Deactivated for a shortcut of the session (Emit). Prints "ready" once
it owns the name.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SHORTCUTS = 'org.freedesktop.portal.GlobalShortcuts'
CONTROL = 'org.larkscriber.test.FakePortal'
PATH = '/org/freedesktop/portal/desktop'

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name, answer = sys.argv[1], sys.argv[2]


def sender_part(sender):
    return sender[1:].replace('.', '_')


class Request(dbus.service.Object):
    @dbus.service.signal('org.freedesktop.portal.Request', signature='ua{sv}')
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.session = ''
        self.bound = []
        self.requests = []

    def respond(self, path, code, results):
        request = Request(bus, path)
        self.requests.append(request)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature='sv'))
            return False
        GLib.idle_add(send)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        if interface == SHORTCUTS and prop == 'version':
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException('no such property',
                                            name='org.freedesktop.DBus.Error.InvalidArgs')

    @dbus.service.method(SHORTCUTS, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        part = sender_part(sender)
        path = PATH + '/request/' + part + '/' + options['handle_token']
        self.session = PATH + '/session/' + part + '/' + options['session_handle_token']
        self.respond(path, 0, {'session_handle': dbus.String(self.session)})
        return dbus.ObjectPath(path)

    @dbus.service.method(SHORTCUTS, in_signature='oa(sa{sv})sa{sv}', out_signature='o',
                         sender_keyword='sender')
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.bound = [{'id': str(i), 'description': str(p.get('description', '')),
                       'trigger': str(p.get('preferred_trigger', ''))} for i, p in shortcuts]
        path = PATH + '/request/' + sender_part(sender) + '/' + options['handle_token']
        self.respond(path, 0 if answer == 'grant' else 1,
                     {'shortcuts': dbus.Array(shortcuts, signature='(sa{sv})')})
        return dbus.ObjectPath(path)

    @dbus.service.signal(SHORTCUTS, signature='osta{sv}')
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature='osta{sv}')
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def Emit(self, member, shortcut):
        signal = self.Activated if member == 'Activated' else self.Deactivated
        signal(dbus.ObjectPath(self.session), shortcut, dbus.UInt64(0),
               dbus.Dictionary({}, signature='sv'))

    @dbus.service.method(CONTROL, in_signature='', out_signature='s')
    def Bound(self):
        return json.dumps(self.bound)


portal = Portal()
owned = dbus.service.BusName(name, bus, do_not_queue=True)
print('ready', flush=True)
GLib.MainLoop().run()
