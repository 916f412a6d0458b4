#!/usr/bin/env python3
"""Boots the memory file system's init (tests/user/mfs_mount.c) and checks
on the host the region its server wrote out.

  mfs_board_check.py --emu EMU --kernel KERNEL --root ROOT --served IMG
                     --work OUT --checker FFSCHECK

ROOT (holding the init and IMG as /etc/mfs.img) is wd0, copy-on-write; a
zeroed scratch disk the size of IMG, at OUT, is wd1, under strict caches.
The console must show the volume served on 255/0 and its arguments, the
signal dropped while a file was open, the mount call ending on the signal
with nothing open (its handler run once, for that signal), the second
mount on 255/1 unmounted by another process (the last close outside the
server), the region written and the halt.
FFSCHECK must find no fault in the region, and its tree must be the one
the guest listed ("tree: ...").
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ffsboot"))
import boot_console  # noqa: E402


def guest_tree(lines):
    return sorted(l[len("tree: "):] for l in lines if l.startswith("tree: /"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--root", "--served", "--work", "--checker"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="60G")
    ap.add_argument("--timeout", type=float, default=280)
    a = ap.parse_args()
    size = os.path.getsize(a.served)
    with open(a.work, "wb") as fh:
        fh.truncate(size)
    extra = ["--disk", a.work + ",channel=0,drive=1", "--cache", "strict"]
    cmd = boot_console.command(a.emu, a.kernel, a.root + ",channel=0,drive=0,cow", a.budget, a.timeout,
                               emu_options=extra)
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, [
        "mfs_mount: image of %d bytes loaded" % size,
        "mfs_mount: /mnt is mfs on device 255/0, served by another process",
        "mfs_mount: arguments: 120 bytes, name none, the server's region",
        "mfs_mount: process 0: 400 calls, 0 failed checks",
        "mfs_mount: signal with a file open: dropped, still mounted",
        "mfs_mount: server's mount call returned 0 (error 0), handler ran 1 times",
        "mfs_mount: signal with nothing open: unmounted",
        "mfs_mount: /mnt is mfs on device 255/1, served by another process",
        "mfs_mount: server's second mount call returned 0 (error 0)",
        "mfs_mount: region of %d bytes written to /dev/wd1c: 0" % size,
        "mfs_mount: passed, 0 failed checks",
        "The operating system has halted.",
    ])
    # The unmounting process and the server report in either order.
    if "mfs_mount: unmount by another process: 0 (error 0)" not in lines:
        bad.append("the unmount by another process failed")
    tree = guest_tree(lines)
    if not tree:
        bad.append("no tree listing")
    if not bad:
        c = subprocess.run([sys.executable, a.checker, a.work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        print(c.stdout, end="")
        if c.returncode != 0:
            bad.append("the checker found faults in the region (status %d)" % c.returncode)
        t = subprocess.run([sys.executable, a.checker, a.work, "--tree"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        host = sorted(l for l in t.stdout.splitlines() if l.startswith("/"))
        for row in sorted(set(host) ^ set(tree)):
            bad.append(("only the guest listed: " if row in tree else "only the region holds: ") + row)
    return boot_console.verdict(bad, "mfs board run")


if __name__ == "__main__":
    sys.exit(main())
