#!/usr/bin/env python3
"""Runs the concatenated disk's board case and checks the two disks it leaves.

  ccd_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL --work DIR

The case (dev/tests/ccd_board_test.cpp, boot word "ccd_board") configures
ccd0 over drive 0 and drive 1 of channel 0 (zeroed images of different
sizes, made here in DIR) with a 32-block interleave, writes a seeded
pattern through the unit in which every block carries its own unit block
number, reads it back and unconfigures the unit.  The case must pass; the
images must then hold every unit block where this script's own model of
the layout puts it, and zeroes everywhere else.

The model: each component is used up to a multiple of the interleave; the
unit's stripes of 32 blocks go round the components in order while all
are long enough, then round those still longer, each region starting on
every one of its components where that component's previous region ended.
"""
import argparse
import os
import re
import subprocess
import sys

BLOCK = 512
INTERLEAVE = 32
SEED = 0x5eed1e
# Block counts of the two disks: neither a multiple of the interleave.
SIZES = (2048 + 5, 3100)


def pattern(bn):
    out = bytearray(bn.to_bytes(8, "little"))
    x = (SEED * 2654435761 + bn) & 0xffffffff
    for _ in range(8, BLOCK):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out.append(x >> 24)
    return bytes(out)


def layout(sizes, ileave):
    """Yields (component, component block) for each unit block in order."""
    usable = [s - s % ileave for s in sizes]
    done = 0  # stripes of each remaining component already used
    for level in sorted(set(usable)):
        if level <= done * ileave:
            continue
        members = [i for i, s in enumerate(usable) if s >= level]
        for stripe in range(done, level // ileave):
            for c in members:
                for k in range(ileave):
                    yield c, stripe * ileave + k
        done = level // ileave


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--runner", "--emu", "--kernel", "--work"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    images = [os.path.join(a.work, "ccd-wd%d.img" % i) for i in range(2)]
    for path, blocks in zip(images, SIZES):
        with open(path, "wb") as f:
            f.truncate(blocks * BLOCK)
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "ccd.*",
                          "--budget", "6G", "--timeout", "280", "--verbose",
                          "--emu-option=--ide", "--emu-option=m5229",
                          "--emu-option=--disk", f"--emu-option={images[0]},channel=0,drive=0",
                          "--emu-option=--disk", f"--emu-option={images[1]},channel=0,drive=1",
                          "ccd_board"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        print("FAIL: the board case failed")
        return 1
    m = re.search(r"# ccd: unit of (\d+) blocks", run.stdout)
    model = list(layout(SIZES, INTERLEAVE))
    if m is None or int(m.group(1)) != len(model):
        print("FAIL: the unit's size %s is not the model's %d" % (m.group(1) if m else "(none)", len(model)))
        return 1
    disks = []
    for path in images:
        with open(path, "rb") as f:
            disks.append(f.read())
    written = [set(), set()]
    bad = []
    for bn, (c, cbn) in enumerate(model):
        written[c].add(cbn)
        if disks[c][cbn * BLOCK:(cbn + 1) * BLOCK] != pattern(bn):
            bad.append((bn, c, cbn))
    if bad:
        print("FAIL: %d unit blocks are not where the model puts them, first %s" % (len(bad), bad[:5]))
        return 1
    zero = bytes(BLOCK)
    for c, disk in enumerate(disks):
        stray = [b for b in range(len(disk) // BLOCK) if b not in written[c] and disk[b * BLOCK:(b + 1) * BLOCK] != zero]
        if stray:
            print("FAIL: drive %d has data outside the unit's blocks: %s" % (c, stray[:5]))
            return 1
    print("OK layout: %d unit blocks over %s-block disks where the model puts them" % (len(model), SIZES))
    print("ccd board check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
