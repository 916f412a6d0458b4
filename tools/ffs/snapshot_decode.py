#!/usr/bin/env python3
"""Rebuilds the frozen file system a snapshot file holds.

  snapshot_decode.py IMAGE --snapshot PATH|INODE [--offset BYTES] -o FROZEN

IMAGE is the live image (a bare file system, or a disk whose partition
starts at --offset; without --offset a PC boot record's 0xA9 partition is
found as the checker finds it).  The snapshot is named by its path in the
file system or its inode number.  Block k of the frozen file system is:
the snapshot's own block k when it holds one, zeros where it holds a
marker (1: free at snapshot time, 2: a snapshot's block), and the live
block k where it holds nothing.  FROZEN gets fs_size fragments.

JSON on stdout: the snapshot's inode, the block counts of each kind and
its block list (the logical blocks it copied while being made).  An inode
that is not a snapshot file, or a block list that does not fit the file,
is reported on stderr with exit status 2.
"""

import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ffscheck  # noqa: E402


class SnapError(Exception):
    pass


def frozen_image(c, ino):
    s = c.s
    d = c.inodes.get(ino)
    if d is None or not d.get("snap"):
        raise SnapError("inode %d is not a snapshot file in use" % ino)
    numblks = ffscheck.howmany(s.size, s.frag)
    lmap, markers = d.get("lmap", {}), d.get("markers", {})
    out = bytearray()
    copied = zeroed = 0
    for k in range(numblks):
        if k in markers:
            out += bytes(s.bsize)
            zeroed += 1
        elif k in lmap:
            a, n = lmap[k]
            blk = c.frag_bytes(a, n)
            out += blk + bytes(s.bsize - len(blk))
            copied += 1
        else:
            blk = c.frag_bytes(k * s.frag, s.frag)
            out += blk + bytes(s.bsize - len(blk))
    del out[s.size * s.fsize:]
    end = numblks * s.bsize
    if d["size"] < end + 8:
        raise SnapError("snapshot %d of %d bytes has no block list at %d" % (ino, d["size"], end))
    head = c.read_range(d, end, 8)
    n = struct.unpack("<q", head)[0]
    if n < 1 or end + 8 * n > d["size"] or n > numblks + 1:
        raise SnapError("snapshot %d block list of %d words" % (ino, n))
    words = struct.unpack("<%dq" % n, c.read_range(d, end, 8 * n))
    info = {"inode": ino, "blocks": numblks, "copied": copied, "markers": zeroed,
            "live": numblks - copied - zeroed, "block_list": list(words[1:])}
    return out, info


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--snapshot", required=True, help="path in the file system or inode number")
    ap.add_argument("--offset", type=int)
    ap.add_argument("-o", dest="out", required=True)
    a = ap.parse_args(argv)
    try:
        with open(a.image, "rb") as fh:
            disk = fh.read()
        if a.offset is not None:
            if not 0 <= a.offset < len(disk):
                raise SnapError("offset %d outside the image (%d bytes)" % (a.offset, len(disk)))
            disk = disk[a.offset:]
        c = ffscheck.Checker(disk)
        try:
            c.run()
        except (struct.error, IndexError, KeyError, ValueError) as e:
            raise SnapError("unreadable file system: %s" % e)
        if c.s is None or not c.inodes:
            raise SnapError("no readable file system")
        if a.snapshot.isdigit():
            ino = int(a.snapshot)
        elif a.snapshot in c.files:
            ino = c.files[a.snapshot]["ino"]
        else:
            raise SnapError("no file %s" % a.snapshot)
        out, info = frozen_image(c, ino)
        with open(a.out, "wb") as fh:
            fh.write(out)
    except (SnapError, OSError) as e:
        print("snapshot_decode: %s" % e, file=sys.stderr)
        return 2
    json.dump(info, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
