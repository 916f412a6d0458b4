#!/usr/bin/env python3
"""Two disks on one 53c8xx bus (--scsi sym), read at once.

  sym_two_disks_check.py --runner run_ktest.py --emu EMU --kernel KERNEL --work DIR --adapter SPEC
                         --disk1 KEYS --disk2 KEYS [--expect LINE ...] [--forbid TEXT ...]

Each image (1 MiB) is seeded here with its own pattern (seed 1 at target 1,
seed 2 at target 2, the formula of dev/scsipi/tests/sd_board_support.h);
the board case (dev/ic/tests/sym_two_disks_board_test.cpp) keeps reads on
both in flight and checks every sector.  The boot must show the --expect
lines (the transfer agreements) and none of the --forbid texts (a gross
error, a bus reset), under strict caches.
"""
import argparse
import os
import subprocess
import sys

SECTORS = 2048
SECTOR = 512


def pattern(sector, count, seed):
    out = bytearray()
    for s in range(sector, sector + count):
        out += bytes(((s * 37 + i * 7 + seed + (i >> 9)) & 0xff) for i in range(SECTOR))
    return bytes(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for opt in ("--runner", "--emu", "--kernel", "--work", "--adapter"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--disk1", default="")
    ap.add_argument("--disk2", default="")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--forbid", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    opts = ["--cache", "strict", "--scsi", a.adapter]
    for target, keys in ((1, a.disk1), (2, a.disk2)):
        image = os.path.join(a.work, f"d{target}.img")
        with open(image, "wb") as f:
            f.write(pattern(0, 256, target))
            f.truncate(SECTORS * SECTOR)
        opts += ["--disk", f"{image},scsi=0,target={target}{keys}"]
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "sym_board.*",
                          "--budget", "8G", "--timeout", "250", "--verbose",
                          *[f"--emu-option={o}" for o in opts], "sym_two_disks"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    ok = run.returncode == 0
    if not ok:
        print("FAIL: the board case failed")
    for line in a.expect:
        seen = line in run.stdout
        print(("ok" if seen else "FAIL") + f": console shows {line!r}")
        ok &= seen
    for text in a.forbid:
        seen = text in run.stdout
        if seen:
            print(f"FAIL: console shows {text!r}")
        ok &= not seen
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
