#!/usr/bin/env python3
"""Runs the snapshot device's board case and checks the copy it leaves.

  fss_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL
                     --image IMG --work DIR --readers readers_check.py
                     --ffscheck ffscheck.py --decoder fss_decode.py

The case (dev/tests/fss_board_test.cpp, boot word "fss_board") mounts the
file system of a copy of IMG in DIR from drive 0, freezes it with fss0,
changes files, copies the frozen image onto drive 1 and, unconfigured,
the backing store onto the first drive of channel 1 (zeroed scratch disks
in DIR).  The case must pass; the copy must then hold the file system of
IMG as it was: the image checker finds no fault and the copy's tree
equals IMG's (readers_check.py --expect-tree, which also holds the
independent readers against the checker).  The decoder must rebuild the
same bytes from the store and the changed live disk.
"""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--runner", "--emu", "--kernel", "--image", "--work", "--readers", "--ffscheck", "--decoder"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    size = os.path.getsize(a.image)
    live = os.path.join(a.work, "fss-live.img")
    copy = os.path.join(a.work, "fss-copy.img")
    store = os.path.join(a.work, "fss-store.img")
    shutil.copyfile(a.image, live)
    for path, n in ((copy, size), (store, 2 * size)):
        with open(path, "wb") as f:
            f.truncate(n)
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "fss.*",
                          "--budget", "6G", "--timeout", "280",
                          "--emu-option=--ide", "--emu-option=m5229",
                          "--emu-option=--disk", f"--emu-option={live},channel=0,drive=0",
                          "--emu-option=--disk", f"--emu-option={copy},channel=0,drive=1",
                          "--emu-option=--disk", f"--emu-option={store},channel=1,drive=0",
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
    rebuilt = os.path.join(a.work, "fss-rebuilt.img")
    d = subprocess.run([sys.executable, a.decoder, store, "--device", live, "--cluster-size", "65536", "-o", rebuilt],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if d.returncode != 0:
        print(d.stdout, end="")
        print("FAIL: the decoder refuses the backing store")
        return 1
    with open(a.image, "rb") as f:
        original = f.read()
    with open(live, "rb") as f:
        changed = f.read()
    with open(copy, "rb") as f:
        frozen = f.read()
    with open(rebuilt, "rb") as f:
        again = f.read()
    if changed == original:
        print("FAIL: the live disk did not change after the snapshot")
        return 1
    if again != frozen:
        bad = [i for i in range(0, len(frozen), 65536) if again[i:i + 65536] != frozen[i:i + 65536]]
        print("FAIL: the store and the live disk rebuild a different image (clusters %s)" %
              [i // 65536 for i in bad][:10])
        return 1
    print("OK decoder: the store and the live disk rebuild the copy")
    print("fss board check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
