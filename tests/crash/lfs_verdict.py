#!/usr/bin/env python3
"""The verdict on a log-structured image a power cut left
(tests/crash/crash_check.py --fs lfs).

The mount takes the last checkpoint and rolls nothing forward, so the
image must be what that checkpoint says: tools/lfs/lfscheck.py finds no
fault in the copy the mount takes, and its tree is exactly the one the
verify boot (a read-only mount) listed.  A waiting fsync returns only once
a checkpoint covering it is on disk, so every file whose last line before
the cut was a mark holds the marked bytes in that tree, and the
roll-forward walk past the checkpoint (--roll-forward --marks; the crash
init names paths as the file system does, without the mount point)
accepts no
partial segment with a bad checksum or a serial out of order and holds
every mark as well.

spoil_summaries() is the harness's own check: the summary checksum of the
last partial segment each superblock names is spoiled, which the checker
must catch on every image.
"""

import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "tools", "lfs", "lfscheck.py")


def run_checker(img, *opts):
    """lfscheck's status and output lines; status -1 when it cannot run."""
    if not os.path.exists(CHECKER):
        return -1, ["no checker at %s" % CHECKER]
    p = subprocess.run([sys.executable, CHECKER, img] + list(opts), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, errors="replace")
    return p.returncode, p.stdout.splitlines()


def tree(img, cut=False):
    """PATH -> (type, size, sha256) of the checkpoint's tree, and the
    checker's faults (every line that is not a row of the tree or its
    closing summary).  CUT: the image a power cut left, whose checkpoint
    may count space for blocks that never reached the log."""
    rc, lines = run_checker(img, "--tree", *(["--cut"] if cut else []))
    rows, faults = {}, []
    for l in lines:
        f = l.rsplit(" ", 3)
        if l.startswith(img + ":"):
            continue  # the closing summary (the image's path may start with "/" too)
        if l.startswith("/") and len(f) == 4 and len(f[1]) == 1:
            rows[f[0]] = (f[1], int(f[2]) if f[2].isdigit() else f[2], f[3])
        else:
            faults.append(l)
    if rc != 0 and not faults:
        faults.append("lfscheck exit status %d" % rc)
    return rows, faults


def check_image(img, lines, verify_lines, tag, work, cut=True):
    """Faults of a cut (CUT) or cleanly unmounted image given the run's
    console LINES and the verify boot's; [] when it passes."""
    more = ["--cut"] if cut else []
    listed = [l[len("tree: "):] for l in verify_lines if l.startswith("tree: ")]
    if not listed:
        return [f"{tag}: the verify boot listed no tree"]
    listing = os.path.join(work, "verify.tree")
    with open(listing, "w", encoding="latin-1") as fh:
        fh.write("\n".join(listed) + "\n")
    bad = []
    rc, out = run_checker(img, "--expect", listing, *more)
    if rc != 0:
        bad += [f"{tag}: lfscheck: {l}" for l in out if not l.startswith(img + ":")] or \
               [f"{tag}: lfscheck exit status {rc}"]
    console = os.path.join(work, "run.console")
    with open(console, "w", encoding="latin-1") as fh:
        fh.write("\n".join(lines) + "\n")
    rc, out = run_checker(img, "--roll-forward", "--marks", console, *more)
    if rc != 0:
        bad += [f"{tag}: roll-forward: {l}" for l in out
                if not l.startswith(img + ":") and not l.startswith("ROLL_FORWARD ")] or \
               [f"{tag}: lfscheck --roll-forward exit status {rc}"]
    return bad


def spoil_summaries(img):
    """Flips the summary checksum of the last partial segment each
    superblock copy names (version 2: addresses in fragments)."""
    with open(img, "r+b") as fh:
        fh.seek(8192)
        sb = fh.read(512)
        frag_shift = struct.unpack_from("<I", sb, 144)[0]
        alt = struct.unpack_from("<i", sb, 192)[0]
        seen = set()
        for area in (8192, alt << frag_shift):
            fh.seek(area)
            copy = fh.read(512)
            last = struct.unpack_from("<i", copy, 76)[0]
            if last <= 0 or last in seen:
                continue
            seen.add(last)
            fh.seek(last << frag_shift)
            word = struct.unpack("<I", fh.read(4))[0]
            fh.seek(last << frag_shift)
            fh.write(struct.pack("<I", word ^ 0x5a5a))
