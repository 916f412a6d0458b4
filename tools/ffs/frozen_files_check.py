#!/usr/bin/env python3
"""Holds the regular files of a frozen image against the image as it was.

  frozen_files_check.py BEFORE FROZEN [--under DIR] [--ignore PATH ...]

BEFORE is a bare file-system image saved at the instant a snapshot was
taken, FROZEN the file system rebuilt from the snapshot
(snapshot_decode.py).  Both are read by sleuthkit alone (fls -r -p for the
names, icat for the contents): every regular file of BEFORE must be in
FROZEN with the same bytes, and FROZEN must have no other regular file
(paths given with --ignore, such as the snapshot file itself, aside).
With --under only the files below DIR count (sleuthkit stops reading a
sparse file larger than the file system).
Exit status 1 on any difference, 2 when sleuthkit is missing or cannot
read an image.
"""
import argparse
import hashlib
import shutil
import subprocess
import sys


def files(img, under):
    """PATH -> (size, SHA-256) of every allocated regular file below
    `under`, through sleuthkit."""
    out = subprocess.run(["fls", "-r", "-p", img], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"fls {img}: {out.stderr.strip()}")
    got = {}
    for line in out.stdout.splitlines():
        meta, _, path = line.partition("\t")
        kind, _, rest = meta.partition(" ")
        if not kind.startswith("r/") or "*" in rest or not ("/" + path).startswith(under):
            continue
        inode = rest.rstrip(":").split("-")[0]
        data = subprocess.run(["icat", img, inode], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if data.returncode != 0:
            raise RuntimeError(f"icat {img} {inode}: {data.stderr.decode(errors='replace').strip()}")
        got["/" + path] = (len(data.stdout), hashlib.sha256(data.stdout).hexdigest())
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("frozen")
    ap.add_argument("--under", default="/")
    ap.add_argument("--ignore", action="append", default=[])
    a = ap.parse_args()
    for tool in ("fls", "icat"):
        if shutil.which(tool) is None:
            print(f"FAIL: {tool} (sleuthkit) is not installed")
            return 2
    try:
        want, have = files(a.before, a.under), files(a.frozen, a.under)
    except RuntimeError as e:
        print(f"FAIL: {e}")
        return 2
    bad = 0
    for path in sorted(set(want) | set(have)):
        if path in a.ignore:
            continue
        if path not in have:
            print(f"MISMATCH {path}: gone from the frozen image")
        elif path not in want:
            print(f"MISMATCH {path}: in the frozen image only")
        elif want[path] != have[path]:
            print(f"MISMATCH {path}: {have[path][0]} bytes {have[path][1][:16]}, was {want[path][0]} bytes "
                  f"{want[path][1][:16]}")
        else:
            continue
        bad += 1
    print(f"{len(want)} files, {bad} differences")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
