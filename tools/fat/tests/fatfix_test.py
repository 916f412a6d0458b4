#!/usr/bin/env python3
"""tools/fat/fatfix.py on mkfs.fat's images: each edit reads back where
the boot sector's layout puts it, in the backup boot sector of FAT32 too,
and the edits the readers rely on keep fsck.fat -n clean while a spoiling
one is seen by it; a FAT12 entry's edit leaves both neighbours sharing
its bytes as they were.
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = os.path.join(HERE, "..", "fatfix.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import fatfix  # noqa: E402


def mkfs(path, kib, *opts):
    subprocess.run(["mkfs.fat", "-C", "--invariant"] + list(opts) + [path, str(kib)], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin"))


def fix(path, *args):
    subprocess.run([sys.executable, FIX, path] + list(args), check=True)


def fsck_clean(path):
    p = subprocess.run(["fsck.fat", "-n", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env=dict(os.environ, PATH=os.environ["PATH"] + ":/sbin:/usr/sbin"))
    return p.returncode == 0


def u(img, off, width):
    return struct.unpack_from({1: "<B", 2: "<H", 4: "<I"}[width], img, off)[0]


def fat32_rows(work):
    fails = []
    img = os.path.join(work, "f32.img")
    mkfs(img, 40960, "-F", "32", "-s", "1")
    fix(img, "--fsinfo-trail", "--extflags", "0x81")
    d = open(img, "rb").read()
    bk = u(d, 50, 2) * 512
    fsinfo = u(d, 48, 2) * 512
    v = fatfix.Volume(bytearray(d))
    size = v.fatsz * v.bps
    fat0 = d[v.rsvd * v.bps:v.rsvd * v.bps + size]
    fat1 = d[(v.rsvd + v.fatsz) * v.bps:(v.rsvd + v.fatsz) * v.bps + size]
    rows = [
        ("trail signature", u(d, fsinfo + 1020, 4), 0xAA550000),
        ("trail signature, backup", u(d, bk + fsinfo + 1020, 4), 0xAA550000),
        ("ExtFlags", u(d, 40, 2), 0x81),
        ("ExtFlags, backup", u(d, bk + 40, 2), 0x81),
        ("active copy as copy 0", fat1 == fat0, True),
        ("fsck.fat -n after the readers' edits", fsck_clean(img), True),
    ]
    fix(img, "--set", "SecPerClus=3", "--no-backup")
    d = open(img, "rb").read()
    rows += [("SecPerClus", u(d, 13, 1), 3), ("backup left", u(d, bk + 13, 1), 1),
             ("fsck.fat -n sees a spoilt boot sector", fsck_clean(img), False)]
    fails += ["FAT32 %s: %r, wanted %r" % (w, g, e) for w, g, e in rows if g != e]
    return fails


def small_rows(work):
    img = os.path.join(work, "f16.img")
    mkfs(img, 16384, "-F", "16", "-s", "4")
    before = open(img, "rb").read()
    fix(img, "--totsec32")
    d = open(img, "rb").read()
    rows = [("TotSec16", u(d, 19, 2), 0), ("TotSec32", u(d, 32, 4), 0x8000),
            ("fsck.fat -n with TotSec32", fsck_clean(img), True),
            ("nothing else changed", d[:19] + d[21:32] + d[36:] == before[:19] + before[21:32] + before[36:], True)]
    img12 = os.path.join(work, "f12.img")
    mkfs(img12, 1440, "-F", "12")
    fix(img12, "--fat-entry", "0:3=0xABC", "--fat-entry", "0:4=0x123")
    fix(img12, "--fat-entry", "0:3=0x5A5")
    d = open(img12, "rb").read()
    v = fatfix.Volume(bytearray(d))
    base = v.rsvd * v.bps
    e3 = u(d, base + 3 * 3 // 2, 2) >> 4
    e4 = u(d, base + 4 * 3 // 2, 2) & 0xFFF
    e2 = u(d, base + 2 * 3 // 2, 2) & 0xFFF
    rows += [("FAT12 entry 3 (odd)", e3, 0x5A5), ("FAT12 entry 4 (even) kept", e4, 0x123),
             ("FAT12 entry 2 kept", e2, 0)]
    return ["%s: %r, wanted %r" % (w, g, e) for w, g, e in rows if g != e]


def main():
    with tempfile.TemporaryDirectory(prefix="fatfix-test-") as work:
        fails = fat32_rows(work) + small_rows(work)
    for f in fails:
        print("FAIL", f)
    print("fatfix_test: %d failures" % len(fails))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
