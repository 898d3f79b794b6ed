#!/usr/bin/python3
# A StatusNotifierWatcher stand-in for the shell tests: owns
# org.kde.StatusNotifierWatcher on the session bus (a private dbus-daemon of
# the test), takes item registrations like a tray host's watcher, and lets the
# test look at the registered item and click its menu. Lines on standard
# output:
#
#   ready                         the name is owned
#   registered <bus name> <path>  an item registered itself
#   props <json>                  answer to "props": the item's properties
#   menu <json>                   answer to "menu": [[label, type], ...] in order
#   clicked <label>               answer to "click <label>"
#   error <text>                  a command failed
#
# Commands on standard input: "props", "menu", "click <label>".
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(item)
        conn.emit_signal(None, WATCHER_PATH, WATCHER_IFACE, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (item[0] + item[1],)))
        say("registered %s %s" % item)
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [name + p for name, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                         10000, None).unpack()


def item_props():
    name, path = items[-1]
    (props,) = call(name, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM_IFACE,)),
                    "(a{sv})")
    return props


def menu_entries():
    name, _ = items[-1]
    menu_path = item_props()["Menu"]
    _, (_, _, children) = call(name, menu_path, MENU_IFACE, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in children:
        child_id, props, _ = child
        entries.append((child_id, props.get("label", ""), props.get("type", "standard"),
                        props.get("visible", True)))
    return name, menu_path, entries


def command(line):
    words = line.strip().split(" ", 1)
    try:
        if not items:
            raise RuntimeError("no item registered")
        if words[0] == "props":
            props = item_props()
            keep = ("Id", "Title", "Status", "IconName", "IconThemePath", "Menu", "Category")
            say("props " + json.dumps({k: props.get(k) for k in keep}))
        elif words[0] == "menu":
            _, _, entries = menu_entries()
            say("menu " + json.dumps([[label, kind] for _, label, kind, visible in entries if visible]))
        elif words[0] == "click":
            name, menu_path, entries = menu_entries()
            ids = [i for i, label, _, _ in entries if label == words[1]]
            if not ids:
                raise RuntimeError("no menu item %r" % words[1])
            call(name, menu_path, MENU_IFACE, "Event", GLib.Variant("(isvu)", (ids[0], "clicked",
                                                                             GLib.Variant("i", 0), 0)), "()")
            say("clicked " + words[1])
        else:
            raise RuntimeError("unknown command %r" % words[0])
    except Exception as e:  # the test reads the failure as a line
        say("error %s" % e)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command(line)
    return True


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object(WATCHER_PATH, node.interfaces[0], on_call, on_get, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (WATCHER_IFACE, 4)), GLib.VariantType("(u)"),
                      Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    say("error name not owned")
    sys.exit(1)
say("ready")
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
loop.run()
