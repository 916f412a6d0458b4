#!/usr/bin/env python3
"""Runs the snapshot device's board case and checks the copy it leaves.

  fss_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL
                     --image IMG --work DIR --readers readers_check.py
                     --ffscheck ffscheck.py

The case (dev/tests/fss_board_test.cpp, boot word "fss_board") mounts the
file system of IMG from drive 0 (copy-on-write: IMG stays as built),
freezes it with fss0, changes files and copies the frozen image onto
drive 1, a zeroed scratch disk in DIR.  The case must pass; the copy must
then hold the file system of IMG as it was: the image checker finds no
fault and the copy's tree equals IMG's (readers_check.py --expect-tree,
which also holds the independent readers against the checker).
"""
import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--runner", "--emu", "--kernel", "--image", "--work", "--readers", "--ffscheck"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    copy = os.path.join(a.work, "fss-copy.img")
    with open(copy, "wb") as f:
        f.truncate(os.path.getsize(a.image))
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "fss.*",
                          "--budget", "6G", "--timeout", "280",
                          "--emu-option=--ide", "--emu-option=m5229",
                          "--emu-option=--disk", f"--emu-option={a.image},channel=0,drive=0,cow",
                          "--emu-option=--disk", f"--emu-option={copy},channel=0,drive=1",
                          "fss_board"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        print("FAIL: the board case failed")
        return 1
    tree = os.path.join(a.work, "fss-frozen.tree")
    t = subprocess.run([sys.executable, a.ffscheck, a.image, "--tree"], stdout=subprocess.PIPE, text=True)
    if t.returncode != 0:
        print("FAIL: the original image does not check")
        return 1
    with open(tree, "w") as f:
        f.write(t.stdout)
    c = subprocess.run([sys.executable, a.readers, copy, "--expect-tree", tree],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(c.stdout, end="")
    out = c.stdout.splitlines()
    if "OK ffscheck: no fault" not in out or not any(l.startswith("OK tree") for l in out) or \
            any(l.startswith("MISMATCH") for l in out):
        print("FAIL: the copy of the snapshot is not the file system as it was")
        return 1
    print("fss board check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
