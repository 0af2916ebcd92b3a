"""A stand-in for the desktop's RealtimeKit on the bus at DBUS_SYSTEM_BUS_ADDRESS,
granting what the desktop's daemon grants under the same rules: only threads
of the calling process, only up to its maximum priority and lowest nice level,
and real time only to a process whose real-time CPU time is bounded.

    realtime_kit.py MAX_REALTIME_PRIORITY MIN_NICE_LEVEL
Prints "ready" once it owns its name; keeps a log of the calls on stderr.
"""

import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.RealtimeKit1"
MAX_RT, MIN_NICE = int(sys.argv[1]), int(sys.argv[2])
RTTIME_MAX = 200000

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])


def refuse(why):
    print("refused:", why, file=sys.stderr, flush=True)
    raise dbus.exceptions.DBusException(why, name="org.freedesktop.DBus.Error.AccessDenied")


def caller_thread(sender, thread):
    pid = int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", "s", (sender,)))
    if not os.path.exists(f"/proc/{pid}/task/{int(thread)}"):
        refuse("not a thread of the caller")
    return pid


def rttime_hard_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max realtime timeout"):
                hard = line.split()[4]
                return None if hard == "unlimited" else int(hard)
    return None


class Kit(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="tu", out_signature="", sender_keyword="sender")
    def MakeThreadRealtime(self, thread, priority, sender=None):
        pid = caller_thread(sender, thread)
        if priority > MAX_RT:
            refuse("priority above the maximum")
        hard = rttime_hard_limit(pid)
        if hard is None or hard > RTTIME_MAX:
            refuse("real-time CPU time not bounded")
        os.sched_setscheduler(int(thread), os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(int(priority)))
        print("realtime", int(priority), file=sys.stderr, flush=True)

    @dbus.service.method(NAME, in_signature="ti", out_signature="", sender_keyword="sender")
    def MakeThreadHighPriority(self, thread, priority, sender=None):
        caller_thread(sender, thread)
        if priority < MIN_NICE:
            refuse("nice level below the minimum")
        os.setpriority(os.PRIO_PROCESS, int(thread), int(priority))
        print("nice", int(priority), file=sys.stderr, flush=True)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        values = {"MaxRealtimePriority": dbus.Int32(MAX_RT), "MinNiceLevel": dbus.Int32(MIN_NICE),
                  "RTTimeUSecMax": dbus.Int64(RTTIME_MAX)}
        if interface != NAME or prop not in values:
            raise dbus.exceptions.DBusException(prop, name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[prop]


name = dbus.service.BusName(NAME, bus)
kit = Kit(bus, "/org/freedesktop/RealtimeKit1")
print("ready", flush=True)
GLib.MainLoop().run()
