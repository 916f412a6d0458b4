#!/usr/bin/env python3
"""Boots the kernel on a writable copy of a big-file root image (init:
tests/user/bigfile_init.c), then reads the files of 4 GiB and more the run
left behind with sleuthkit.

  bigfile_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                         --checker ffscheck.py

The console must show "big: passed" and no panic.  For every "big: file
PATH inode N size S" line, istat must give the inode that size; for every
"big: mark PATH OFFSET TEXT" line, the file's allocated blocks in order
(icat without its holes) must hold TEXT where the offset falls, so the
blocks sit at the logical places the run wrote.  The checker must find no
fault in the image.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_console  # noqa: E402
import quota_board_check  # noqa: E402

PART_START = quota_board_check.PART_START
FILE = re.compile(r"big: file (\S+) inode (\d+) size (\d+)$")
MARK = re.compile(r"big: mark (\S+) (\d+) (\S+)$")


def main():
    args, lines, bad = boot_console.image_run(__doc__, "big")

    fmt, sb = quota_board_check.superblock(args.work)
    bsize = int.from_bytes(sb[48:52], "little")
    files = {}
    for l in lines:
        m = FILE.match(l)
        if m:
            files[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    marks = {}
    for l in lines:
        m = MARK.match(l)
        if m:
            marks.setdefault(m.group(1), []).append((int(m.group(2)), m.group(3).encode()))
    if len(files) < 2 or not marks:
        bad.append("the run printed %d files and %d marked files" % (len(files), len(marks)))

    checked = 0
    for path, (ino, size) in sorted(files.items()):
        c = subprocess.run(["istat", "-f", fmt, "-o", str(PART_START), args.work, str(ino)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.search(r"^size: (\d+)$", c.stdout, re.M)
        if c.returncode != 0 or not m:
            bad.append("istat of %s (inode %d) failed:\n%s" % (path, ino, c.stdout))
            continue
        if int(m.group(1)) != size:
            bad.append("%s: the run saw size %d, istat reads %s" % (path, size, m.group(1)))
        checked += 1
        if path not in marks:
            continue
        # Without holes the output is the allocated blocks in logical order.
        c = subprocess.run(["icat", "-h", "-f", fmt, "-o", str(PART_START), args.work, str(ino)],
                           stdout=subprocess.PIPE)
        if c.returncode != 0:
            bad.append("icat of %s (inode %d) failed" % (path, ino))
            continue
        blocks = sorted({b for off, text in marks[path] for b in (off // bsize, (off + len(text) - 1) // bsize)})
        if len(c.stdout) < len(blocks) * bsize - bsize or len(c.stdout) > len(blocks) * bsize:
            bad.append("%s: %d bytes allocated, the run wrote %d blocks of %d" % (path, len(c.stdout), len(blocks),
                                                                                  bsize))
        for off, text in marks[path]:
            at = blocks.index(off // bsize) * bsize + off % bsize
            if c.stdout[at:at + len(text)] != text:
                bad.append("%s: at offset %d the image holds %r, the run wrote %r" %
                           (path, off, c.stdout[at:at + len(text)], text))
            checked += 1
    if checked == 0:
        bad.append("nothing compared with the image")

    bad += boot_console.checker_faults(args.checker, args.work)

    print("bigfile_board_check: %d sizes and marks compared with the image (%s, %d-byte blocks)" %
          (checked, fmt, bsize))
    for b in bad:
        print("bigfile_board_check: FAIL: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
