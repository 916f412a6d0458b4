#!/usr/bin/env python3
"""Boots the kernel on a writable copy of a quota root image (init:
tests/user/quota_init.c), then holds the quota answers the run printed
against the quota files it left behind.

  quota_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                       --version v1|v2 --decoder quota_decode.py
                       --checker ffscheck.py

The console must show "quota: passed" and no panic.  Every "quota: get
TYPE ID OBJECT hard H soft S usage U expire E grace G" line must agree
with the decoder's reading of the type's quota file (taken out of the image
with sleuthkit's icat: version-1 files by the inode numbers the run
printed, version-2 files by the superblock's), and the checker must find
no fault in the image.
"""

import json
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_console  # noqa: E402

PART_START = 63  # sectors: the builder's --label partition
NONE = (1 << 64) - 1
GET = re.compile(r"quota: get (user|group) (\S+) (block|file) hard (\S+) soft (\S+) usage (\d+) "
                 r"expire (-?\d+) grace (-?\d+)$")


def superblock(img):
    with open(img, "rb") as f:
        data = f.read(PART_START * 512 + 65536 + 8192)
    for sbloc, fmt in ((65536, "ufs2"), (8192, "ufs1")):
        sb = data[PART_START * 512 + sbloc:PART_START * 512 + sbloc + 1376]
        magic = struct.unpack_from("<i", sb, 1372)[0]
        if magic in (0x19540119, 0x011954):
            return fmt, sb
    raise SystemExit("no superblock in %s" % img)


def main():
    args, lines, bad = boot_console.image_run(__doc__, "quota", extra_args=[("--version", dict(choices=("v1", "v2"), required=True)), ("--decoder", dict(required=True))])

    fmt, sb = superblock(args.work)
    bsize = struct.unpack_from("<i", sb, 48)[0]
    inodes = {}
    if args.version == "v2":
        flags = sb[908]
        for t, name in enumerate(("user", "group")):
            if flags & (1 << t):
                inodes[name] = struct.unpack_from("<Q", sb, 912 + 8 * t)[0]
    for l in lines:
        m = re.match(r"quota: file (user|group) inode (\d+)$", l)
        if m:
            inodes[m.group(1)] = int(m.group(2))
    decoded = {}
    for name, ino in inodes.items():
        c = subprocess.run(["icat", "-f", fmt, "-o", str(PART_START), args.work, str(ino)], stdout=subprocess.PIPE)
        if c.returncode != 0:
            bad.append("icat of the %s quota file (inode %d) failed" % (name, ino))
            continue
        raw = args.work + "." + name + ".quota"
        with open(raw, "wb") as f:
            f.write(c.stdout)
        cmd = [sys.executable, args.decoder, args.version, raw] + (["--bsize", str(bsize)] if args.version == "v2" else [])
        d = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if d.returncode != 0:
            bad.append("the %s quota file does not decode: %s" % (name, d.stdout.strip()))
            continue
        decoded[name] = json.loads(d.stdout)

    compared = 0
    for l in lines:
        m = GET.match(l)
        if not m or m.group(1) not in decoded:
            continue
        t, ident, obj = m.group(1), m.group(2), "blocks" if m.group(3) == "block" else "files"
        got = {"hard": NONE if m.group(4) == "none" else int(m.group(4)),
               "soft": NONE if m.group(5) == "none" else int(m.group(5)),
               "usage": int(m.group(6)), "expire": int(m.group(7)), "grace": int(m.group(8))}
        q = decoded[t]
        if ident == "default":
            want = q["defaults"][obj]
            fields = ("hard", "soft", "grace") + (("usage", "expire") if args.version == "v2" else ())
        else:
            rec = q["ids"].get(ident)
            if rec is None:
                bad.append("%s %s has no record in the quota file" % (t, ident))
                continue
            want = rec[obj]
            # Version 1 keeps one grace per type, in the record of id 0.
            fields = ("hard", "soft", "usage", "expire") + (("grace",) if args.version == "v2" else ())
        for f in fields:
            if got[f] != want[f]:
                bad.append("%s %s %s: the call answered %s %d, the file holds %d" % (t, ident, obj, f, got[f], want[f]))
        compared += 1
    if compared == 0:
        bad.append("no quota answers to compare")

    bad += boot_console.checker_faults(args.checker, args.work)

    print("quota_board_check: %d answers compared with the quota files" % compared)
    for b in bad:
        print("quota_board_check: FAIL: " + b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
