#!/usr/bin/env python3
"""Readers' check of an ISO 9660 volume inside a labelled disk.

  cd9660_label_check.py DISK [--part LETTER] [--expect-tree TREE]

The disk's native label (sector 1) gives the partition's start, size and
CD session start (the fragment-size field); the partition's bytes go to a
temporary file that tools/iso/iso_readers_check.py reads at that session.
A disk without the label, or without the partition, fails.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
READERS_CHECK = os.path.join(HERE, "..", "..", "..", "tools", "iso", "iso_readers_check.py")
SECTOR = 512
DISKMAGIC = 0x82564557
PARTITIONS_AT = 148  # 16 bytes each: size, offset, fragment size / CD session, ...


def partition(disk, letter):
    label = disk[SECTOR:2 * SECTOR]
    magic, = struct.unpack_from("<I", label, 0)
    count, = struct.unpack_from("<H", label, 138)
    index = ord(letter) - ord("a")
    if magic != DISKMAGIC or index >= count:
        raise SystemExit("cd9660_label_check: no partition %s in the disk's label" % letter)
    return struct.unpack_from("<III", label, PARTITIONS_AT + 16 * index)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("disk")
    ap.add_argument("--part", default="d")
    ap.add_argument("--expect-tree")
    a = ap.parse_args(argv)
    with open(a.disk, "rb") as fh:
        disk = fh.read()
    size, offset, session = partition(disk, a.part)
    fd, path = tempfile.mkstemp(prefix="cd9660-part-", suffix=".iso")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(disk[offset * SECTOR:(offset + size) * SECTOR])
        cmd = [sys.executable, READERS_CHECK, path, "--session", str(session)]
        if a.expect_tree:
            cmd += ["--expect-tree", a.expect_tree]
        return subprocess.run(cmd).returncode
    finally:
        os.unlink(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
