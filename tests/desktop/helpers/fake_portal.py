#!/usr/bin/python3
"""A desktop portal for tests that offers GlobalShortcuts (version 1) on the session bus.

    fake_portal.py <bus name> grant|refuse|hold

It offers the host registry (Register, once per caller, before any other call). CreateSession
always succeeds; BindShortcuts answers 0 (grant) or 1 (the user refused) and keeps what it was
asked to bind, giving each shortcut its preferred trigger; with hold the answer (a grant) waits
until the session is closed, as a consent dialog still open when the caller quits. A control
interface lets the test read what was bound (Bound, as JSON) and the portal's calls in order
(Calls, as JSON), delay every answer by some milliseconds (Delay), make the portal emit Activated or Deactivated for a shortcut of the session
(Emit), give a shortcut another trigger (ChangeTrigger: ShortcutsChanged) and close the session
as the desktop would (CloseSession: Session.Closed). Prints "ready" once it owns the name.
"""
import ctypes
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

# Ends with the test that started it, even one that crashed.
ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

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


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(bus, path)
        self.portal = portal

    @dbus.service.method('org.freedesktop.portal.Session', in_signature='', out_signature='')
    def Close(self):
        self.portal.calls.append('Close')
        self.portal.release_held()

    @dbus.service.signal('org.freedesktop.portal.Session', signature='a{sv}')
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, PATH)
        self.session = ''
        self.sessions = []
        self.bound = []
        self.requests = []
        self.calls = []
        self.registered = set()
        self.held = []
        self.delay = 0

    def release_held(self):
        for path, results in self.held:
            self.respond(path, 0, results)
        self.held = []

    def shortcut_list(self):
        return dbus.Array([(s['id'], dbus.Dictionary({'description': dbus.String(s['description']),
                                                      'trigger_description': dbus.String(s['trigger'])},
                                                     signature='sv')) for s in self.bound],
                          signature='(sa{sv})')

    @dbus.service.method('org.freedesktop.host.portal.Registry', in_signature='sa{sv}', out_signature='',
                         sender_keyword='sender')
    def Register(self, app_id, options, sender=None):
        if sender in self.registered:
            raise dbus.exceptions.DBusException('already registered',
                                                name='org.freedesktop.portal.Error.Failed')
        self.registered.add(sender)
        self.calls.append('Register ' + app_id)

    def respond(self, path, code, results):
        request = Request(bus, path)
        self.requests.append(request)

        def send():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature='sv'))
            return False
        if self.delay:
            GLib.timeout_add(self.delay, send)
        else:
            GLib.idle_add(send)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        if interface == SHORTCUTS and prop == 'version':
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException('no such property',
                                            name='org.freedesktop.DBus.Error.InvalidArgs')

    @dbus.service.method(SHORTCUTS, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        self.calls.append('CreateSession')
        part = sender_part(sender)
        path = PATH + '/request/' + part + '/' + options['handle_token']
        self.session = PATH + '/session/' + part + '/' + options['session_handle_token']
        self.sessions.append(Session(self, self.session))
        self.respond(path, 0, {'session_handle': dbus.String(self.session)})
        return dbus.ObjectPath(path)

    @dbus.service.method(SHORTCUTS, in_signature='oa(sa{sv})sa{sv}', out_signature='o',
                         sender_keyword='sender')
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        self.calls.append('BindShortcuts')
        self.bound = [{'id': str(i), 'description': str(p.get('description', '')),
                       'trigger': str(p.get('preferred_trigger', ''))} for i, p in shortcuts]
        path = PATH + '/request/' + sender_part(sender) + '/' + options['handle_token']
        results = {'shortcuts': self.shortcut_list()}
        if answer == 'hold':
            self.held.append((path, results))
        else:
            self.respond(path, 0 if answer == 'grant' else 1, results)
        return dbus.ObjectPath(path)

    @dbus.service.signal(SHORTCUTS, signature='oa(sa{sv})')
    def ShortcutsChanged(self, session, shortcuts):
        pass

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

    @dbus.service.method(CONTROL, in_signature='', out_signature='s')
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(CONTROL, in_signature='u', out_signature='')
    def Delay(self, milliseconds):
        self.delay = int(milliseconds)

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def ChangeTrigger(self, shortcut, trigger):
        for s in self.bound:
            if s['id'] == shortcut:
                s['trigger'] = trigger
        self.ShortcutsChanged(dbus.ObjectPath(self.session), self.shortcut_list())

    @dbus.service.method(CONTROL, in_signature='', out_signature='')
    def CloseSession(self):
        self.sessions[-1].Closed(dbus.Dictionary({}, signature='sv'))


portal = Portal()
owned = dbus.service.BusName(name, bus, do_not_queue=True)
print('ready', flush=True)
GLib.MainLoop().run()
