#!/usr/bin/env python3
"""tools/adf/adfcheck.py against the built Amiga images and spoilt copies.

  adfcheck_test.py --images DIR

Every built image passes and lists as its manifest's listing; each
spoiling of a table (a checksum, a type, a hash slot, a parent, a chain
loop, an old-variant data block's sequence number, a pointer past the
volume, a bitmap bit either way) is found and named.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "adfcheck.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import adfcheck  # noqa: E402


def run(img, *extra):
    p = subprocess.run([sys.executable, CHECK, img] + list(extra), stdout=subprocess.PIPE, text=True)
    return p.returncode, p.stdout


def header(v, path):
    """The header block of a path (through the check's own reading)."""
    b = v.root
    for name in path.strip("/").split("/"):
        e = v.word(b, 6 + v.hash(name.encode("latin-1")))
        while e != 0 and v.name(e)[0] != name.encode("latin-1"):
            e = v.word(e, v.W - 4)
        if e == 0:
            raise SystemExit("adfcheck_test: %s not found" % path)
        b = e
    return b


def put(img, v, b, i, value, resum=True):
    struct.pack_into(">I", img, b * v.bsize + i * 4, value & 0xFFFFFFFF)
    if resum:
        fix_sum(img, v, b, 5)


def fix_sum(img, v, b, at):
    struct.pack_into(">I", img, b * v.bsize + at * 4, 0)
    words = struct.unpack_from(">%dI" % v.W, img, b * v.bsize)
    struct.pack_into(">I", img, b * v.bsize + at * 4, (-sum(words)) & 0xFFFFFFFF)


def bitmap_flip(img, v, blk):
    i = blk - v.reserved
    bits = (v.W - 1) * 32
    page = adfcheck.bitmap_blocks(adfcheck.Volume(v.img, v.bsize, v.reserved, v.blocks, None))[i // bits]
    i %= bits
    off = page * v.bsize + (1 + i // 32) * 4
    w = struct.unpack_from(">I", img, off)[0] ^ (1 << (i % 32))
    struct.pack_into(">I", img, off, w)
    fix_sum(img, v, page, 0)


def spoilings(v):
    big, motd, many = header(v, "/Devs/big"), header(v, "/s/Startup-Sequence"), header(v, "/many")
    first_data = v.word(big, v.W - 51)
    free_block = next(b for b in range(v.blocks - 1, v.reserved, -1) if b not in used_blocks(v))
    return [
        ("header checksum", lambda i: i.__setitem__(big * v.bsize + 100, i[big * v.bsize + 100] ^ 1), "bad checksum"),
        ("primary type", lambda i: put(i, v, motd, 0, 7), "primary type 7"),
        ("secondary type", lambda i: put(i, v, motd, v.W - 1, 9), "secondary type 9"),
        ("parent", lambda i: put(i, v, motd, v.W - 3, v.root), "parent"),
        ("chain loop", lambda i: put(i, v, motd, v.W - 4, motd), "loops"),
        ("pointer past the volume", lambda i: put(i, v, big, v.W - 51, v.blocks + 5), "outside"),
        ("hash slot", lambda i: move_to_wrong_slot(i, v, many), "hashes to"),
        ("used block marked free", lambda i: bitmap_flip(i, v, first_data), "in use but marked free"),
        ("free block marked used", lambda i: bitmap_flip(i, v, free_block), "free but marked in use"),
        ("file size", lambda i: put(i, v, big, v.W - 47, 80000 + 4096), "data blocks for"),
    ]


def ofs_spoilings(v):
    big = header(v, "/Devs/big")
    d = v.word(big, v.W - 52)  # the second data block
    return [
        ("data sequence number", lambda i: put(i, v, d, 2, 7), "sequence 7"),
        ("data block owner", lambda i: put(i, v, d, 1, v.root), "owner"),
        ("data next link", lambda i: put(i, v, d, 4, 0), "next 0"),
    ]


def used_blocks(v):
    w = adfcheck.Volume(v.img, v.bsize, v.reserved, v.blocks, None)
    adfcheck.check(w)
    return w.used


def move_to_wrong_slot(img, v, dirb):
    for slot in range(v.ht_size):
        e = v.word(dirb, 6 + slot)
        if e != 0 and v.word(dirb, 6 + (slot + 1) % v.ht_size) == 0:
            put(img, v, dirb, 6 + (slot + 1) % v.ht_size, e, resum=False)
            put(img, v, dirb, 6 + slot, v.word(e, v.W - 4))
            put(img, v, e, v.W - 4, 0)
            return
    raise SystemExit("adfcheck_test: no slot to move")


def check_image(path, tree, failures):
    rc, out = run(path)
    if rc != 0:
        failures.append("%s: %d %s" % (path, rc, out))
    with tempfile.NamedTemporaryFile(suffix=".tree") as t:
        run(path, "--tree", t.name)
        if open(t.name, "rb").read() != open(tree, "rb").read():
            failures.append("%s: the listing differs from %s" % (path, tree))
    with open(path, "rb") as fh:
        pristine = fh.read()
    v = adfcheck.Volume(pristine, 512, 2, None, None)
    table = spoilings(v) + ([] if v.ffs else ofs_spoilings(v))
    for what, spoil, expect in table:
        img = bytearray(pristine)
        spoil(img)
        with tempfile.NamedTemporaryFile(suffix=".adf") as t:
            t.write(img)
            t.flush()
            rc, out = run(t.name)
        if rc != 1 or expect not in out:
            failures.append("%s: %s: status %d, wanted a line with %r:\n%s" % (path, what, rc, expect, out))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--images", required=True)
    a = ap.parse_args(argv)
    failures = []
    for name in ("ofs", "ffs", "intl", "ffs-big"):
        img = os.path.join(a.images, name + ".img")
        if not os.path.exists(img):
            failures.append("%s was not built" % img)
            continue
        check_image(img, os.path.join(a.images, name + ".tree"), failures)
    for f in failures:
        print("FAIL", f)
    print("adfcheck_test: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
