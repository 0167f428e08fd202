#!/usr/bin/python3
"""Runs avahi-daemon inside a network namespace, apart from any system instance.

usage: avahi_private.py NETNS SERVICES_DIR CONFIG

The daemon gets a mount namespace of its own: a fresh tmpfs on /run (so its pid file and socket
in /run/avahi-daemon are private) and SERVICES_DIR bound over /etc/avahi/services, its static
service files. CONFIG should say enable-dbus=no. The daemon replaces this process (same pid)
and logs to standard error.
"""

import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        sys.exit(f"avahi_private: {what}: {os.strerror(error)}")


def mount(source, target, fstype, flags, data=None):
    check(
        libc.mount(
            source.encode(),
            target.encode(),
            fstype.encode() if fstype else None,
            ctypes.c_ulong(flags),
            data.encode() if data else None,
        ),
        f"mount {target}",
    )


def main(netns, services, config):
    fd = os.open(f"/run/netns/{netns}", os.O_RDONLY | os.O_CLOEXEC)
    check(libc.setns(fd, CLONE_NEWNET), "enter the network namespace")
    os.close(fd)
    check(libc.unshare(CLONE_NEWNS), "make a mount namespace")
    mount("none", "/", None, MS_REC | MS_PRIVATE)
    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755")
    os.mkdir("/run/avahi-daemon")
    mount(services, "/etc/avahi/services", None, MS_BIND)
    os.execv(
        "/usr/sbin/avahi-daemon",
        ["avahi-daemon", "-f", config, "--no-drop-root", "--no-chroot", "--no-rlimits"],
    )


if __name__ == "__main__":
    main(*sys.argv[1:4])
