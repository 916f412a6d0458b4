#!/usr/bin/env python3
"""Boots the kernel on a writable copy of the local-domain socket root
(init: tests/user/unp_init.c), then reads the name the run bound on the
root with sleuthkit.

  unp_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                     --checker ffscheck.py

The console must show "unp: passed", no panic and no warning that the
cluster pool reached its limit (an ordinary user's flood must not take
it).  The "unp: name PATH
inode N" line names a socket that was closed before the halt: fls must
list PATH as a socket entry with inode N, and istat must show inode N as
a socket (sleuthkit writes a socket 's' as the entry's type and 'h' as the
inode's).  The checker must find no fault in the image.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_console  # noqa: E402
import quota_board_check  # noqa: E402

PART_START = quota_board_check.PART_START
NAME = re.compile(r"unp: name /(\S+) inode (\d+)$")
POOL_LIMIT = "WARNING: mclpool limit reached"


def main():
    args, lines, bad = boot_console.image_run(__doc__, "unp")
    if any(POOL_LIMIT in l for l in lines):
        bad.append("the cluster pool reached its limit")
    names = [NAME.match(l) for l in lines]
    names = [m for m in names if m]
    if len(names) != 1:
        bad.append("the run printed %d bound names" % len(names))
    fmt, _ = quota_board_check.superblock(args.work)
    for m in names:
        name, ino = m.group(1), int(m.group(2))
        c = subprocess.run(["fls", "-f", fmt, "-o", str(PART_START), args.work],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # An entry reads "s/h <inode>:\t<name>" for a socket.
        entry = re.search(r"^(\S)/(\S) \**\s*(\d+):\s+%s$" % re.escape(name), c.stdout, re.M)
        if c.returncode != 0 or not entry:
            bad.append("fls does not list %s:\n%s" % (name, c.stdout))
        elif entry.group(1) != "s" or entry.group(2) != "h" or int(entry.group(3)) != ino:
            bad.append("fls lists %s as %s" % (name, entry.group(0)))
        c = subprocess.run(["istat", "-f", fmt, "-o", str(PART_START), args.work, str(ino)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if c.returncode != 0 or not re.search(r"^mode: h", c.stdout, re.M):
            bad.append("istat does not show inode %d as a socket:\n%s" % (ino, c.stdout))

    bad += boot_console.checker_faults(args.checker, args.work)

    print("unp_board_check: %d bound names read back from the image (%s)" % (len(names), fmt))
    for b in bad:
        print("unp_board_check: FAIL: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
