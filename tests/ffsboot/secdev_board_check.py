#!/usr/bin/env python3
"""Boots the kernel at securelevels 0, 1 and 2 on a root whose disk has
partitions around the root's (init: tests/user/secdev_init.c), a second
disk that init mounts on /mnt, a third with nothing mounted and a fourth
whose 'a' init makes the one component of a concatenated disk that it
mounts on /ccd, then checks the three file systems.

  secdev_board_check.py --emu EMU --kernel KERNEL --fs FS.img --work OUT
                        --checker ffscheck.py

FS.img is a bare file system; wd0 and wd1 are made of it with a label whose
'a' is the file system, 'b' the sectors after it, 'e' a range across the
end of 'a'; wd2 is a labelled disk without a file system; wd3 is made as
wd1.  The console
must show "secdev: passed", no row marked WRONG and no panic, and the
checker must find both file systems clean.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import boot_console  # noqa: E402
import mkdiskimage  # noqa: E402

SECTOR = 512
START = 63


def fs_disk(fs, out):
    n = (len(fs) + SECTOR - 1) // SECTOR
    total = START + n + 4096
    parts = {0: (START, n, mkdiskimage.fstype_number("ffs")),
             1: (START + n, 4096, mkdiskimage.fstype_number("other")),
             4: (START + n - 256, 512, mkdiskimage.fstype_number("other"))}
    img = bytearray(mkdiskimage.build_image(total, [(0xA9, START, total - START)], parts))
    label = img[(START + 1) * SECTOR:(START + 2) * SECTOR]
    img[START * SECTOR:START * SECTOR + len(fs)] = fs
    # The label lives in the file system's unused first sectors.
    img[(START + 1) * SECTOR:(START + 2) * SECTOR] = label
    with open(out, "wb") as f:
        f.write(img)


def make_disks(fs_path, work):
    with open(fs_path, "rb") as f:
        fs = f.read()
    second, third, fourth = work + ".wd1", work + ".wd2", work + ".wd3"
    fs_disk(fs, work)
    fs_disk(fs, second)
    fs_disk(fs, fourth)
    with open(third, "wb") as f:
        f.write(mkdiskimage.build_image(2048, (), {}))
    return second, third, fourth


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--fs", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--budget", default="8G")
    ap.add_argument("--timeout", type=int, default=200)
    args = ap.parse_args()

    second, third, fourth = make_disks(args.fs, args.work)
    rc, lines = boot_console.boot(args.emu, args.kernel, args.work, args.budget, args.timeout,
                                  ["--disk", second + ",channel=0,drive=1", "--disk", third + ",channel=1,drive=0",
                                   "--disk", fourth + ",channel=1,drive=1"])
    bad = boot_console.ended_badly(rc, lines)
    rows = [l for l in lines if l.startswith("secdev: ")]
    bad += ["row: " + l for l in rows if "WRONG" in l]
    if "secdev: passed, 0 failed rows" not in lines:
        bad.append('missing console line "secdev: passed, 0 failed rows"')
    if len(rows) < 40:
        bad.append("only %d rows ran" % len(rows))
    for disk in (args.work, second, fourth):
        c = subprocess.run([sys.executable, args.checker, disk], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        print(c.stdout, end="")
        if c.returncode != 0 or "clean check" not in c.stdout:
            bad.append("the image checker finds a fault in " + disk)
    return boot_console.verdict(bad, "secdev board run")


if __name__ == "__main__":
    sys.exit(main())
