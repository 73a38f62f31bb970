#!/usr/bin/python3
"""A desktop settings portal that answers one value: org.freedesktop.appearance color-scheme.

  fake_portal.py <value>    (1 prefers dark, 2 light, 0 no preference)

Owns org.freedesktop.portal.Desktop on the session bus of DBUS_SESSION_BUS_ADDRESS and prints
"ready" once it does.
"""
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name='org.freedesktop.portal.Settings'>
<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>
<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>
</interface></node>"""

VALUE = int(sys.argv[1])


def call(conn, sender, path, iface, method, params, invocation):
    group, key = params.unpack()
    if method == "Read" and group == "org.freedesktop.appearance" and key == "color-scheme":
        # As the portal answers Read: the value's variant inside the reply's variant.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", GLib.Variant("u", VALUE)),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")


def owned(*_):
    print("ready", flush=True)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
