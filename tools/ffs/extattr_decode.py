#!/usr/bin/env python3
"""Decodes an extended-attribute backing file (its bytes, as `icat` gives them).

  extattr_decode.py FILE

JSON on stdout: the header (magic, version, slot size) and, per inode
number whose slot is set (flag bit 0), its flags, length, stored
generation and value in hex.  Slots that are not set are left out, and
a file that ends inside an unset slot is fine (unwritten slots read as
zeros).

The header must hold magic 0x00B5D5EC (little-endian) and version 3; a
set slot's length must not exceed the slot size and its value must lie
inside the file.  Anything else is reported on stderr with exit status 2.
"""

import argparse
import json
import struct
import sys

MAGIC = 0x00B5D5EC
VERSION = 3
MAX_SLOT = 1 << 24


class AttrError(Exception):
    pass


def decode(data):
    if len(data) < 12:
        raise AttrError("file of %d bytes has no 12-byte header" % len(data))
    magic, version, slot = struct.unpack_from("<III", data, 0)
    if magic != MAGIC:
        raise AttrError("bad magic 0x%08x" % magic)
    if version != VERSION:
        raise AttrError("version %d, not %d" % (version, VERSION))
    if slot == 0 or slot > MAX_SLOT:
        raise AttrError("slot size %d" % slot)
    stride = 12 + slot
    inodes = {}
    n = 0
    while 12 + n * stride < len(data):
        off = 12 + n * stride
        hdr = data[off:off + 12]
        hdr += bytes(12 - len(hdr))
        flags, length, gen = struct.unpack("<III", hdr)
        if flags & 1:
            if length > slot:
                raise AttrError("inode %d: length %d above the slot size %d" % (n, length, slot))
            if off + 12 + length > len(data):
                raise AttrError("inode %d: value of %d bytes runs past the end of the file" % (n, length))
            inodes[str(n)] = {"flags": flags, "length": length, "generation": gen,
                              "value": data[off + 12:off + 12 + length].hex()}
        n += 1
    return {"magic": magic, "version": version, "slot_size": slot, "inodes": inodes}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    a = ap.parse_args(argv)
    try:
        with open(a.file, "rb") as fh:
            out = decode(fh.read())
    except (AttrError, OSError) as e:
        print("extattr_decode: %s" % e, file=sys.stderr)
        return 2
    json.dump(out, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
