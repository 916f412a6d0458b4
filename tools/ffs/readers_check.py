#!/usr/bin/env python3
"""Checks an FFS image with ffscheck.py and the independent readers.

  readers_check.py IMG [--expect-tree TREE] [--require TOOL,...]

IMG is a bare file system or a disk whose first 0xA9 partition holds one.
ffscheck.py must find no fault.  With --expect-tree the image's tree must
equal TREE, a listing in the form "PATH TYPE SIZE SHA256" of
ffscheck.py --tree (one line per path, sorted or not; a field "*" matches
anything), as the board tests print it from the running kernel.

Then, each when installed, the readers must agree with the checker:
  sleuthkit   fsstat (per-group and total counts), fls -r -p (paths and
              inode numbers, each whiteout as "w/- 1"), istat of the root, icat | sha256 of every
              regular file and block-stored symbolic link, blkls -A (free
              bytes)
  grub-fstest ls -l of every directory (names, sizes), crc and blocklist
              of every regular file (contents and fragment addresses)
  file -s     clean flag, group count, block and fragment size
  blkid -p    TYPE=ufs and the layout's version
  sfdisk -d   (disks only) the 0xA9 partition where the checker found it
  fdisk       (disks only) the native label's partition a: start, block
              and fragment size

On a disk the readers get a copy of the partition with the label sector
cleared (the label and boot record are checked on their own first).

A missing tool is reported as "SKIP tool: ..." and passes unless named in
--require.  Every disagreement is one "MISMATCH tool: ..." line; the exit
status is 1 on any fault or mismatch.

Known reader limits, skipped rather than failed: sleuthkit and file look
for 32-bit superblocks at byte 8192 only; sleuthkit lists no
entries of directories without the type byte (fs_maxsymlinklen 0), reads
symbolic links kept inside the inode as empty and takes every short link
as kept there, and stops reading a sparse file larger than the file
system, and does not find the free maps of old-layout group headers;
grub-fstest resolves links kept inside the inode one byte short,
so links are left out of its listings, and its ls hides names starting
with a dot (the ".attribute" tree).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ffscheck  # noqa: E402


class Report:
    def __init__(self):
        self.bad = 0

    def mismatch(self, tool, text):
        self.bad += 1
        print("MISMATCH %s: %s" % (tool, text))

    def skip(self, tool, text):
        print("SKIP %s: %s" % (tool, text))

    def ok(self, tool, text):
        print("OK %s: %s" % (tool, text))


def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def read_tree(path):
    rows = {}
    with open(path, encoding="latin-1") as fh:
        lines = fh.readlines()
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            continue
        parts = line.rsplit(" ", 3)
        if len(parts) != 4:
            raise ValueError("bad tree line %r" % line)
        rows[parts[0]] = parts[1:]
    return rows


def compare_tree(c, expect, r):
    have = {p: [t, str(z), h] for p, t, z, h in c.tree}
    for p in sorted(set(have) | set(expect)):
        if p not in have:
            r.mismatch("tree", "%s expected but missing" % p)
        elif p not in expect:
            r.mismatch("tree", "%s present but not expected" % p)
        else:
            for name, a, b in zip(("type", "size", "hash"), have[p], expect[p]):
                if b != "*" and a != b:
                    r.mismatch("tree", "%s %s %s, expected %s" % (p, name, a, b))
    r.ok("tree", "%d paths compared" % len(expect))


def regular_files(c):
    """One path per regular-file inode, with its record."""
    seen, out = set(), []
    for p, t, z, h in c.tree:
        info = c.files.get(p)
        if info and t == "f" and info["ino"] not in seen:
            seen.add(info["ino"])
            out.append((p, info, h))
    return out


def check_sleuthkit(img, c, r):
    s = c.s
    if not shutil.which("fsstat"):
        r.skip("sleuthkit", "fsstat not installed")
        return
    if s.ufs1 and s.loc != 8192:
        r.skip("sleuthkit", "it looks for 32-bit superblocks at byte 8192 only")
        return
    kind = "ufs2" if s.ufs2 else "ufs1"
    rc, out, err = run(["fsstat", "-f", kind, img])
    text = out.decode(errors="replace")
    if rc:
        r.mismatch("fsstat", "failed: %s" % err.strip())
    else:
        tot = c.tot
        want = {"Num of Avail Full Blocks": tot[1], "Num of Avail Fragments": tot[3],
                "Num of Avail Inodes": tot[2], "Num of Directories": tot[0]}
        head = text.split("CYLINDER GROUP INFORMATION")[0]
        if s.ufs1 and s.old_flags & ffscheck.FS_FLAGS_UPDATED:
            # The reader takes a 32-bit superblock's totals from its old
            # 32-bit summary, which such a file system keeps only in the
            # 64-bit fields; the groups below still count.
            want = {}
            r.skip("fsstat", "totals of a 32-bit superblock with 64-bit summary fields")
        for k, v in want.items():
            m = re.search(r"^%s: (\d+)" % re.escape(k), head, re.M)
            if not m or int(m.group(1)) != v:
                r.mismatch("fsstat", "%s %s, checker %d" % (k, m.group(1) if m else "absent", v))
        groups = re.split(r"^Group (\d+):", text, flags=re.M)
        seen = 0
        for i in range(1, len(groups), 2):
            cg, body = int(groups[i]), groups[i + 1]
            g = c.groups[cg]
            for label in ("Global Summary", "Local Summary"):
                part = body.split(label, 1)
                if len(part) < 2:
                    r.mismatch("fsstat", "cg %d has no %s" % (cg, label))
                    continue
                vals = dict((k, int(v)) for k, v in re.findall(r"Num of ([A-Za-z ]+): (\d+)", part[1])[:4])
                cs = g["cs"]
                exp = {"Dirs": cs[0], "Avail Blocks": cs[1], "Avail Inodes": cs[2], "Avail Frags": cs[3]}
                if vals != exp:
                    r.mismatch("fsstat", "cg %d %s %s, checker %s" % (cg, label, vals, exp))
            seen += 1
        if seen != s.ncg:
            r.mismatch("fsstat", "%d groups listed, %d in the file system" % (seen, s.ncg))
        r.ok("fsstat", "%d groups compared" % seen)

    if s.maxsymlinklen == 0:
        r.skip("fls", "sleuthkit lists no entries of directories without the type byte")
    else:
        rc, out, err = run(["fls", "-r", "-p", "-f", kind, img])
        got, got_wh = {}, set()
        for line in out.decode("latin-1").splitlines():
            m = re.match(r"^(\S)/(\S) (\* )?(\d+)(?:\(realloc\))?:\t(.*)$", line)
            # A starred name is one a directory block still holds after its
            # removal: history, not part of the tree.
            if m and not m.group(3) and not m.group(5).startswith("$OrphanFiles"):
                if (m.group(1), m.group(2), m.group(4)) == ("w", "-", "1"):
                    got_wh.add("/" + m.group(5))
                else:
                    got["/" + m.group(5)] = int(m.group(4))
        want = {p: info["ino"] for p, info in c.files.items()}
        want_wh = {p for p, t, z, h in c.tree if t == "w"}
        if rc or got != want:
            diff = sorted(set(got.items()) ^ set(want.items()))[:6]
            r.mismatch("fls", "tree differs (rc %d): %s" % (rc, diff))
        elif got_wh != want_wh:
            r.mismatch("fls", "whiteouts (w/- 1) differ: %s" % sorted(got_wh ^ want_wh)[:6])
        else:
            r.ok("fls", "%d names, %d of them whiteouts" % (len(got) + len(got_wh), len(got_wh)))

    rc, out, err = run(["istat", "-f", kind, img, "2"])
    text = out.decode(errors="replace")
    root = c.inodes[2]
    links = re.search(r"^num of links: (\d+)", text, re.M)
    size = re.search(r"^size: (\d+)", text, re.M)
    if rc or not links or int(links.group(1)) != root["nlink"] or not size or int(size.group(1)) != root["size"]:
        r.mismatch("istat", "root: %s" % (text.strip().splitlines()[:8] if not rc else err.strip()))
    else:
        r.ok("istat", "root links %d size %d" % (root["nlink"], root["size"]))

    n = 0
    fsbytes = s.size * s.fsize
    for p, info, h in regular_files(c):
        if c.inodes[info["ino"]]["size"] > fsbytes:
            r.skip("icat", "%s: sleuthkit stops reading sparse files larger than the file system" % p)
            continue
        rc, out, err = run(["icat", "-f", kind, img, str(info["ino"])])
        got = hashlib.sha256(out).hexdigest()
        if rc or got != h:
            r.mismatch("icat", "%s inode %d sha256 %s, checker %s" % (p, info["ino"], got, h))
        n += 1
    for p, t, z, h in c.tree:
        d = c.inodes.get(c.files.get(p, {}).get("ino", -1))
        if t == "l" and d is not None and "inline_target" not in d and d["size"] >= (60 if s.ufs1 else 120):
            rc, out, err = run(["icat", "-f", kind, img, str(d["ino"])])
            if rc or hashlib.sha256(out).hexdigest() != h:
                r.mismatch("icat", "symbolic link %s differs" % p)
            n += 1
    r.ok("icat", "%d files hashed" % n)

    if any(g.get("old") for g in c.groups):
        r.skip("blkls", "sleuthkit does not read the free maps of old-layout group headers")
        return
    rc, out, err = run(["blkls", "-f", kind, "-A", img])
    free = (c.tot[1] * s.frag + c.tot[3]) * s.fsize
    if rc or len(out) != free:
        r.mismatch("blkls", "%d unallocated bytes, checker %d" % (len(out), free))
    else:
        r.ok("blkls", "%d free bytes" % free)


def parse_blocklist(text, sector=512):
    spans = []
    for item in text.strip().split(","):
        if not item:
            continue
        m = re.fullmatch(r"(\d+)(?:\+(\d+))?(?:\[(\d+)-(\d+)\])?", item)
        if not m:
            raise ValueError("blocklist item %r" % item)
        start = int(m.group(1)) * sector
        if m.group(2):
            spans.append((start, start + int(m.group(2)) * sector))
            start += int(m.group(2)) * sector
        if m.group(3):
            spans.append((start + int(m.group(3)), start + int(m.group(4))))
    return merge(spans)


def merge(spans):
    out = []
    for a, b in spans:
        if b <= a:
            continue
        if out and out[-1][1] == a:
            out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return out


def file_spans(c, d):
    """Byte ranges of the file's data in logical order, holes left out."""
    s = c.s
    spans = []
    for lbn in sorted(d.get("lmap", {})):
        a, n = d["lmap"][lbn]
        length = min(n * s.fsize, d["size"] - lbn * s.bsize)
        spans.append((a * s.fsize, a * s.fsize + length))
    return merge(spans)


def check_grub(img, c, r):
    if not shutil.which("grub-fstest"):
        r.skip("grub-fstest", "not installed")
        return
    children = {}
    for p, t, z, h in c.tree:
        if p == "/":
            continue
        parent, name = p.rsplit("/", 1)
        children.setdefault(parent or "/", []).append((name, t, z))
    ndirs = 0
    for p, t, z, h in c.tree:
        if t != "d":
            continue
        rc, out, err = run(["grub-fstest", img, "--", "ls", "-l", ("(loop0)" + p).encode("latin-1")])
        got = {}
        for line in out.decode("latin-1").splitlines():
            m = re.match(r"^(DIR|\d+)\s+\d+\s+(.*)$", line)
            if m:
                name = m.group(2).rstrip("/") if m.group(1) == "DIR" else m.group(2)
                got[name] = None if m.group(1) == "DIR" else int(m.group(1))
        want = {}
        for name, t2, z2 in children.get(p, []):
            if t2 == "l":
                continue  # grub follows links and lists them by their targets
            if name.startswith("."):
                continue  # grub's ls hides such names
            want[name] = None if t2 == "d" else z2
        got = {k: v for k, v in got.items() if k in want or k not in [n for n, t2, _ in children.get(p, [])]}
        if rc or got != want:
            r.mismatch("grub-fstest", "ls %s: %s, checker %s" % (p, sorted(got.items(), key=str),
                                                                 sorted(want.items(), key=str)))
        ndirs += 1
    r.ok("grub-fstest", "ls of %d directories" % ndirs)
    n = 0
    for p, info, h in regular_files(c):
        d = c.inodes[info["ino"]]
        rc, out, err = run(["grub-fstest", img, "crc", ("(loop0)" + p).encode("latin-1")])
        want = "%08x" % (zlib.crc32(c.content(d)) & 0xFFFFFFFF)
        if rc or out.decode().strip() != want:
            r.mismatch("grub-fstest", "crc %s %s, checker %s" % (p, out.decode().strip() or err.strip(), want))
        rc, out, err = run(["grub-fstest", img, "blocklist", ("(loop0)" + p).encode("latin-1")])
        try:
            got = parse_blocklist(out.decode())
        except ValueError as e:
            got = str(e)
        if rc or got != file_spans(c, d):
            r.mismatch("grub-fstest", "blocklist %s %s, checker %s" % (p, got, file_spans(c, d)))
        n += 1
    r.ok("grub-fstest", "crc and blocklist of %d files" % n)


def check_file_blkid(img, c, r):
    s = c.s
    if s.ufs1 and s.loc != 8192:
        r.skip("file", "it looks for 32-bit superblocks at byte 8192 only")
    elif shutil.which("file"):
        rc, out, err = run(["file", "-s", img])
        text = out.decode(errors="replace")
        want = [("clean flag (\\d+)", s.clean), ("number of cylinder groups (\\d+)", s.ncg),
                ("block size (\\d+)", s.bsize), ("fragment size (\\d+)", s.fsize)]
        if ("[v2]" in text) != s.ufs2:
            r.mismatch("file", "layout: %s" % text.strip())
        for pat, v in want:
            m = re.search(pat, text)
            if not m or int(m.group(1)) != v:
                r.mismatch("file", "%s: %s, checker %d" % (pat, m.group(1) if m else "absent", v))
        r.ok("file", "clean flag %d" % s.clean)
    else:
        r.skip("file", "not installed")
    if shutil.which("blkid"):
        rc, out, err = run(["blkid", "-p", "-o", "export", img])
        text = out.decode(errors="replace")
        if "TYPE=ufs" not in text.split() or ("VERSION=%d" % (2 if s.ufs2 else 1)) not in text.split():
            r.mismatch("blkid", text.strip().replace("\n", " "))
        else:
            r.ok("blkid", "TYPE=ufs")
    else:
        r.skip("blkid", "not installed")


def check_disk(path, c, r):
    """The boot record and native label around the partition."""
    with open(path, "rb") as fh:
        head = fh.read(c.fsoff + 1024)
    if c.fsoff == 0:
        return
    label = head[c.fsoff + 512:c.fsoff + 512 + 408]
    magic = 0x82564557
    if ffscheck.u32(label, 0) != magic or ffscheck.u32(label, 132) != magic:
        r.mismatch("label", "no native label in the partition's second sector")
    else:
        npart = ffscheck.u16(label, 138)
        x = 0
        for i in range(0, 148 + 16 * npart, 2):
            x ^= ffscheck.u16(label, i)
        if x != 0:
            r.mismatch("label", "checksum does not cancel")
        off = ffscheck.u32(label, 148 + 4) * 512
        if off != c.fsoff:
            r.mismatch("label", "partition a at byte %d, file system at %d" % (off, c.fsoff))
        r.ok("label", "%d partitions" % npart)
    if shutil.which("fdisk"):
        # fdisk's nested-label view of the 0xA9 partition, on a copy: it is an editor.
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "disk.img")
            shutil.copyfile(path, copy)
            rc, out, err = run(["fdisk", copy], input=b"b\np\nq\n")
        m = re.search(r"^a\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+\s+\S+\s+(\d+)\s+(\d+)", out.decode(errors="replace"), re.M)
        s = c.s
        if not m or int(m.group(1)) * 512 != c.fsoff or int(m.group(4)) != s.fsize or int(m.group(5)) != s.bsize:
            r.mismatch("fdisk", "label partition a: %s" % (m.group(0) if m else "not listed"))
        else:
            r.ok("fdisk", "label partition a at sector %s, %s/%s" % (m.group(1), m.group(5), m.group(4)))
    else:
        r.skip("fdisk", "not installed")
    if shutil.which("sfdisk"):
        rc, out, err = run(["sfdisk", "-d", path])
        m = re.search(r"start=\s*(\d+),\s*size=\s*(\d+),\s*type=a9", out.decode())
        if rc or not m or int(m.group(1)) * 512 != c.fsoff:
            r.mismatch("sfdisk", out.decode().strip() or err.strip())
        else:
            r.ok("sfdisk", "0xA9 partition at sector %s" % m.group(1))
    else:
        r.skip("sfdisk", "not installed")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--expect-tree")
    ap.add_argument("--require", default="", help="comma-separated tools that must be present")
    a = ap.parse_args(argv)
    for tool in filter(None, a.require.split(",")):
        if not shutil.which(tool):
            print("MISMATCH %s: required but not installed" % tool)
            return 1
    r = Report()
    c = ffscheck.check_image(a.image)
    for n, t in c.f.items:
        r.mismatch("ffscheck", "%s %s" % (n, t))
    if c.s is None or r.bad:
        return 1
    r.ok("ffscheck", "no fault")
    if a.expect_tree:
        compare_tree(c, read_tree(a.expect_tree), r)
    with tempfile.TemporaryDirectory() as tmp:
        img = a.image
        if c.fsoff:
            check_disk(a.image, c, r)
            img = os.path.join(tmp, "fs.img")
            with open(a.image, "rb") as src, open(img, "wb") as dst:
                src.seek(c.fsoff)
                part = bytearray(src.read(c.s.size * c.s.fsize))
                # The label is checked above; left in the copy, grub-fstest
                # takes it for a partition map and misreads the file system.
                part[512:1024] = bytes(512)
                dst.write(part)
        check_sleuthkit(img, c, r)
        check_grub(img, c, r)
        check_file_blkid(img, c, r)
    return 1 if r.bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
