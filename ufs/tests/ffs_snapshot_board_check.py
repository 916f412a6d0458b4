#!/usr/bin/env python3
"""Runs the board's snapshot case on a copy of a scratch image and holds
the frozen file system against what the board printed.

  ffs_snapshot_board_check.py --emu EMU --kernel KERNEL --image IMG --work WORK --tools DIR

The board writes files, takes a snapshot into /snap, prints the files as
they are then ("# ffs_snapshot: tree PATH f SIZE SHA256"), changes and
removes them and unmounts.  Here the frozen image is rebuilt from the live
disk and the snapshot file (snapshot_decode.py), both images must pass
the checker, and sleuthkit's fls/icat must find every printed file in the
frozen image with the printed size and digest.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

# In the frozen view the snapshot file itself is invalidated and empty;
# the checker still counts it as a snapshot.
FROZEN_ALLOWED = [re.compile(r"SNAP_UNLISTED snapshot file \d+ is not in fs_snapinum"),
                  re.compile(r"SNAP_LIST snapshot \d+ size 0 leaves no block list after \d+")]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def checker(tools, img, allowed=()):
    r = subprocess.run([sys.executable, os.path.join(tools, "ffscheck.py"), img], capture_output=True, text=True)
    # Findings are "NAME text" lines; the summary line names the image.
    found = [l for l in r.stdout.splitlines() if re.match(r"[A-Z][A-Z0-9_]+ ", l)]
    bad = [l for l in found if not any(p.fullmatch(l) for p in allowed)]
    if r.returncode not in (0, 1) or bad:
        fail("checker on %s:\n%s%s" % (img, r.stdout, r.stderr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--tools", required=True)
    ap.add_argument("--ktest", required=True, help="run_ktest.py")
    a = ap.parse_args()
    for tool in ("fls", "icat"):
        if shutil.which(tool) is None:
            print("SKIP: %s not installed" % tool)
            return 77
    shutil.copyfile(a.image, a.work)
    run = subprocess.run([sys.executable, a.ktest, "--emu", a.emu, "--kernel", a.kernel,
                          "--pattern", "ffs_snapshot.*", "--budget", "8G", "--timeout", "250", "--verbose",
                          "--emu-option=--ide", "--emu-option=m5229",
                          "--emu-option=--disk", "--emu-option=%s,channel=0,drive=0" % a.work, "ffs_snapshot"],
                         capture_output=True, text=True)
    out = run.stdout + run.stderr
    if run.returncode != 0:
        fail("board run:\n" + out)
    tree = re.findall(r"# ffs_snapshot: tree (\S+) f (\d+) ([0-9a-f]{64})", out)
    if len(tree) != 3 or "# ffs_snapshot: unmounted" not in out:
        fail("board output incomplete:\n" + out)
    m = re.search(r"first overwrite: (\d+) read transfers, second overwrite: (\d+) read transfers", out)
    if m:
        print("second overwrite of a saved block: %s read transfers (first: %s)" % (m.group(2), m.group(1)))

    checker(a.tools, a.work)
    frozen = a.work + ".frozen"
    r = subprocess.run([sys.executable, os.path.join(a.tools, "snapshot_decode.py"), a.work, "--snapshot", "/snap",
                        "-o", frozen], capture_output=True, text=True)
    if r.returncode != 0:
        fail("snapshot_decode: " + r.stdout + r.stderr)
    checker(a.tools, frozen, FROZEN_ALLOWED)

    fls = subprocess.run(["fls", "-r", "-p", "-f", "ufs2", frozen], capture_output=True, text=True)
    if fls.returncode != 0:
        fail("fls: " + fls.stderr)
    names = {}
    for line in fls.stdout.splitlines():
        mm = re.match(r"\S+ \*?\s*(\d+)(?:\(realloc\))?:\t(.*)$", line)
        if mm:
            names["/" + mm.group(2)] = mm.group(1)
    for path, size, digest in tree:
        if path not in names:
            fail("%s is not in the frozen image (fls: %s)" % (path, sorted(names)))
        data = subprocess.run(["icat", "-f", "ufs2", frozen, names[path]], capture_output=True).stdout
        if len(data) != int(size) or hashlib.sha256(data).hexdigest() != digest:
            fail("%s in the frozen image: %d bytes %s, printed %s %s" %
                 (path, len(data), hashlib.sha256(data).hexdigest(), size, digest))
    if "/new" in names:
        fail("/new, made after the snapshot, is in the frozen image")
    print("frozen image: %d files as printed" % len(tree))
    os.unlink(frozen)
    return 0


if __name__ == "__main__":
    sys.exit(main())
