#!/usr/bin/env python3
"""Checks a FAT image with dosfstools and the mtools.

  fat_readers_check.py IMG [--expect-tree TREE] [--list]

IMG is a bare FAT volume, or a disk whose native label (sector 1) holds
one in partition a.  Every step must pass:
  fsck.fat -n   exits 0 on a copy (with -A on an Atari volume, one whose
                boot sector lacks 0x55AA, where its one complaint about a
                label field that volume has not is no fault; an unmirrored
                FAT32 volume's active FAT is first copied over copy 0 of
                the copy, as fsck.fat reads copy 0 alone)
  mcopy -s      extracts the whole tree, which gives the listing "PATH TYPE
                SIZE SHA256" (directories "*")
  fls -r -p     (sleuthkit) names the same paths with the same types
                (its deleted entries and "$" special files left out, and
                names of 200 bytes or more, which it cuts short; it reads
                the copy fsck.fat reads; an Atari volume, which it cannot
                read, is not handed to it)
  TREE          with --expect-tree, equals it ("*" matches any field),
                names compared without case (the mtools show a short
                name in the case its bits record, which the kernel does
                not read)
--list prints the mtools' tree.  A missing tool is a mismatch.  Each
disagreement is one "MISMATCH ..." line; exit status 1 on any.
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fatfix  # noqa: E402

ATARI_NOTE = ("Label '' stored in boot sector is not valid.", "Auto-removing label from boot sector.")


def run(cmd):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    try:
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except FileNotFoundError:
        return 127, "%s: not installed" % cmd[0]
    return p.returncode, p.stdout.decode(errors="replace")


def checked_copy(img, work):
    """A copy of the volume a reader of FAT copy 0 alone reads as the
    kernel does: an unmirrored FAT32 volume's active FAT over copy 0."""
    with open(img, "rb") as fh:
        data = bytearray(fh.read())
    vol = fatfix.Volume(data)
    if vol.fat32 and struct.unpack_from("<H", data, 40)[0] & 0x80:
        vol.copy_fat(struct.unpack_from("<H", data, 40)[0] & 0x0F, 0)
    copy = os.path.join(work, "fsck.img")
    with open(copy, "wb") as fh:
        fh.write(vol.img)
    return copy, data[510:512] != b"\x55\xAA"


def fsck(img, work):
    copy, atari = checked_copy(img, work)
    rc, out = run(["fsck.fat", "-n"] + (["-A"] if atari else []) + [copy])
    if rc == 0:
        return []
    lines = [ln.strip() for ln in out.splitlines()[1:] if ln.strip()]
    complaints = tuple(ln for ln in lines if ln != "Leaving filesystem unchanged." and not ln.startswith(copy))
    if atari and rc == 1 and complaints == ATARI_NOTE:
        return []
    return ["MISMATCH fsck.fat -n: status %d: %s" % (rc, " | ".join(complaints) or out.strip())]


def tree(img, work):
    out = os.path.join(work, "tree")
    os.mkdir(out)
    rc, text = run(["mcopy", "-s", "-n", "-i", img, "::/", out])
    if rc != 0:
        return None, ["MISMATCH mcopy -s: status %d: %s" % (rc, text.strip())]
    rows = {"/": ("d", "*", "-")}
    for top, dirs, files in os.walk(out):
        for d in dirs:
            rows["/" + os.path.relpath(os.path.join(top, d), out)] = ("d", "*", "-")
        for f in files:
            p = os.path.join(top, f)
            with open(p, "rb") as fh:
                data = fh.read()
            rows["/" + os.path.relpath(p, out)] = ("f", str(len(data)), hashlib.sha256(data).hexdigest())
    return rows, []


def fls_faults(img, rows):
    rc, text = run(["fls", "-r", "-p", img])
    if rc != 0:
        return ["MISMATCH fls -r -p: status %d: %s" % (rc, text.strip()[:200])]
    got = {}
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        name = rest.split(":\t", 1)[1] if ":\t" in rest else ""
        if not name or "*" in rest.split(":\t", 1)[0] or name.split("/")[-1].startswith("$"):
            continue
        got["/" + name.upper()] = "d" if kind.startswith("d/") else "f"
    want = {p.upper(): v[0] for p, v in rows.items() if p != "/"}
    # A known reader limit: fls cuts very long names short.
    for side in (got, want):
        for p in [p for p in side if len(p.rsplit("/", 1)[1]) >= 200]:
            del side[p]
    bad = []
    for p in sorted(set(got) | set(want)):
        if got.get(p) != want.get(p):
            bad.append("MISMATCH fls: %s is %s to fls, %s to mcopy" % (p, got.get(p, "missing"), want.get(p, "missing")))
    return bad


def read_tree(path):
    rows = {}
    with open(path, encoding="latin-1") as fh:
        for line in fh:
            parts = line.rstrip("\n").rsplit(" ", 3)
            if len(parts) == 4:
                rows[parts[0]] = tuple(parts[1:])
    return rows


def compare(want, got):
    w = dict((p.upper(), (p, v)) for p, v in want.items())
    g = dict((p.upper(), (p, v)) for p, v in got.items())
    bad = []
    for key in sorted(set(w) | set(g)):
        if key not in g:
            bad.append("MISMATCH mcopy: %s is not on the volume" % w[key][0])
        elif key not in w:
            bad.append("MISMATCH mcopy: %s is on the volume, not in the tree" % g[key][0])
        else:
            for name, a, b in zip(("type", "size", "hash"), w[key][1], g[key][1]):
                if a != "*" and b != "*" and a != b:
                    bad.append("MISMATCH mcopy: %s: %s %s, the tree has %s" % (g[key][0], name, b, a))
    return bad


DISKMAGIC = 0x82564557


def volume_of(img, work):
    """IMG itself, or partition a of its native label cut out to a file."""
    with open(img, "rb") as fh:
        head = fh.read(1024)
    if len(head) < 1024 or struct.unpack_from("<I", head, 512)[0] != DISKMAGIC:
        return img
    size, offset = struct.unpack_from("<II", head, 512 + 148)
    out = os.path.join(work, "partition-a.img")
    with open(img, "rb") as src, open(out, "wb") as dst:
        src.seek(offset * 512)
        dst.write(src.read(size * 512))
    return out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--expect-tree")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args(argv)
    work = tempfile.mkdtemp(prefix="fatcheck-")
    try:
        img = volume_of(a.image, work)
        bad = fsck(img, work)
        rows, more = tree(img, work)
        bad += more
        copy, atari = checked_copy(img, work)
        if rows is not None and not atari:
            bad += fls_faults(copy, rows)
        if rows is not None and a.list:
            for p in sorted(rows, key=lambda x: x.encode("latin-1", errors="replace")):
                print("%s %s %s %s" % ((p,) + rows[p]))
        if rows is not None and a.expect_tree:
            bad += compare(read_tree(a.expect_tree), rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for b in bad:
        print(b)
    print("fat_readers_check: %s" % ("clean" if not bad else "%d mismatches" % len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
