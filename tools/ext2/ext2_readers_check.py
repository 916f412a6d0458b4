#!/usr/bin/env python3
"""Checks an ext2 image with e2fsprogs and sleuthkit.

  ext2_readers_check.py IMG [--expect-tree TREE] [--list]

IMG is a bare file system or a disk holding one in an MBR partition or a
native label's partition.  Every step must pass:
  e2fsck -fn   exits 0 (on a copy: it is run read-only, but a copy keeps
               the image's bytes what the guest left)
  debugfs      ls -p of every directory, rdump / DIR and stat of the
               directories and device nodes give the tree: "PATH TYPE SIZE SHA256" rows
               as tools/ffs/readers_check.py reads them (directories' size
               their length, links hashed by target, devices "MAJ,MIN")
  TREE         with --expect-tree, equals debugfs's tree ("*" matches)
  fls -r -p    names the same paths with the same inode numbers and types
  icat         gives every regular file's and block-kept link's bytes
--list prints debugfs's tree.  A missing tool is a mismatch.  Known reader
limits, reported as SKIP: icat reads links kept inside the inode (under 60
bytes) as blanks, and the sparse files larger than the file system are
left to debugfs.

Each disagreement is one "MISMATCH tool: ..." line; exit status 1 on any.
"""

import argparse
import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffs"))
from readers_check import Report, compare_tree, read_tree  # noqa: E402

E2FS_MAGIC = 0xEF53
TOOLS = ("e2fsck", "debugfs", "fls", "icat")
TYPES = {stat.S_IFDIR: "d", stat.S_IFREG: "f", stat.S_IFLNK: "l", stat.S_IFCHR: "c", stat.S_IFBLK: "b",
         stat.S_IFIFO: "p", stat.S_IFSOCK: "s"}
FLS_TYPES = {"d": "d", "r": "f", "l": "l", "c": "c", "b": "b", "p": "p", "h": "s"}


def run(cmd):
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def has_magic(data, off):
    return len(data) >= off + 1082 and struct.unpack_from("<H", data, off + 1080)[0] == E2FS_MAGIC


def find_fs(path):
    """Byte offset of the file system: 0, an MBR partition or a label's."""
    with open(path, "rb") as fh:
        head = fh.read(1 << 20)
    if has_magic(head, 0):
        return 0
    starts = []
    if head[510:512] == b"\x55\xaa":
        for i in range(4):
            e = head[446 + 16 * i:462 + 16 * i]
            if e[4]:
                starts.append(struct.unpack_from("<I", e, 8)[0])
    for s in list(starts) + [0]:
        lab = (s + 1) * 512
        if len(head) >= lab + 408 and struct.unpack_from("<I", head, lab)[0] == 0x82564557:
            n = struct.unpack_from("<H", head, lab + 138)[0]
            for i in range(n):
                size, off = struct.unpack_from("<II", head, lab + 148 + 16 * i)
                if size and head[lab + 148 + 16 * i + 12] == 17:
                    starts.append(off)
    with open(path, "rb") as fh:
        for s in starts:
            fh.seek(s * 512)
            if has_magic(fh.read(2048), 0):
                return s * 512
    return None


def debugfs_script(img, commands):
    """Runs commands in one debugfs; {command: its output}."""
    with tempfile.NamedTemporaryFile("w", suffix=".debugfs") as fh:
        fh.write("".join(c + "\n" for c in commands))
        fh.flush()
        rc, out, err = run(["debugfs", "-f", fh.name, img])
    answers, cur = {}, None
    for line in out.decode("latin-1").splitlines():
        if line.startswith("debugfs: "):
            cur = line[len("debugfs: "):]
            answers[cur] = []
        elif cur is not None:
            answers[cur].append(line)
    return rc, answers


def debugfs_tree(img, r):
    """{path: [ino, type, size, hash]} as debugfs reads the image."""
    nodes = {"/": [2, "d", None, "-"]}
    level = ["/"]
    while level:
        rc, answers = debugfs_script(img, ["ls -p " + d for d in level])
        nxt = []
        for d in level:
            for line in answers.get("ls -p " + d, []):
                m = re.match(r"^/(\d+)/(\d+)/\d+/\d+/(.*)/(\d*)/$", line)
                if not m:
                    continue
                ino, mode, name, size = int(m.group(1)), int(m.group(2), 8), m.group(3), m.group(4)
                if name in (".", "..") or ino == 0:
                    continue
                p = (d.rstrip("/") + "/" + name)
                t = TYPES.get(stat.S_IFMT(mode), "?")
                nodes[p] = [ino, t, size if t in "dfl" else "0", "-"]
                if t == "d":
                    nxt.append(p)
        level = nxt
    # ls -p leaves a directory's size out: stat gives it, and the devices'.
    specials = [p for p, v in nodes.items() if v[1] in "cbd"]
    rc, answers = debugfs_script(img, ["stat " + p for p in specials])
    for p in specials:
        if nodes[p][1] == "d":
            m = re.search(r"\bSize: (\d+)", "\n".join(answers.get("stat " + p, [])))
            nodes[p][2] = m.group(1) if m else "?"
            continue
        m = re.search(r"Device major/minor number: (\d+):(\d+)", "\n".join(answers.get("stat " + p, [])))
        if m:
            nodes[p][3] = "%d,%d" % (int(m.group(1)), int(m.group(2)))
        else:
            r.mismatch("debugfs", "stat %s shows no device number" % p)
    with tempfile.TemporaryDirectory() as tmp:
        rc, out, err = run(["debugfs", "-R", "rdump / " + tmp, img])
        top = os.path.join(tmp, os.listdir(tmp)[0]) if len(os.listdir(tmp)) == 1 else tmp
        for p, v in nodes.items():
            host = top + p
            if v[1] == "f":
                try:
                    with open(host, "rb") as fh:
                        v[3] = hashlib.sha256(fh.read()).hexdigest()
                except OSError as e:
                    r.mismatch("debugfs", "rdump left out %s: %s" % (p, e))
            elif v[1] == "l":
                try:
                    v[3] = hashlib.sha256(os.fsencode(os.readlink(host))).hexdigest()
                except OSError as e:
                    r.mismatch("debugfs", "rdump left out %s: %s" % (p, e))
    return nodes


def compare_expected(nodes, expect, r):
    tree = [(p, v[1], str(v[2]), v[3]) for p, v in nodes.items()]
    compare_tree(types.SimpleNamespace(tree=tree), expect, r)


def check_sleuthkit(img, nodes, fsbytes, r):
    rc, out, err = run(["fls", "-r", "-p", "-f", "ext2", img])
    got = {}
    for line in out.decode("latin-1").splitlines():
        m = re.match(r"^(\S)/(\S) (\* )?(\d+)(?:\(realloc\))?:\t(.*)$", line)
        # A starred name is one a directory block still holds after its removal.
        if m and not m.group(3) and not m.group(5).startswith("$OrphanFiles"):
            got["/" + m.group(5)] = (int(m.group(4)), FLS_TYPES.get(m.group(2), "?"))
    want = {p: (v[0], v[1]) for p, v in nodes.items() if p != "/"}
    if rc or got != want:
        diff = sorted(set(got.items()) ^ set(want.items()))[:6]
        r.mismatch("fls", "tree differs (rc %d): %s" % (rc, diff))
    else:
        r.ok("fls", "%d names" % len(got))
    seen, n = set(), 0
    for p, (ino, t, size, h) in sorted(nodes.items()):
        if t not in "fl" or ino in seen:
            continue
        seen.add(ino)
        if t == "l" and int(size) < 60:
            r.skip("icat", "%s: sleuthkit reads links kept in the inode as blanks" % p)
            continue
        if t == "f" and int(size) > fsbytes:
            r.skip("icat", "%s: larger than the file system, left to debugfs" % p)
            continue
        rc, out, err = run(["icat", "-f", "ext2", img, str(ino)])
        got = hashlib.sha256(out).hexdigest()
        if rc or got != h:
            r.mismatch("icat", "%s inode %d sha256 %s, debugfs %s" % (p, ino, got, h))
        n += 1
    r.ok("icat", "%d files hashed" % n)


def check(img, expect, listing, r):
    rc, out, err = run(["e2fsck", "-fn", img])
    if rc != 0:
        r.mismatch("e2fsck", "exit %d:\n%s%s" % (rc, out.decode(errors="replace"), err))
    else:
        r.ok("e2fsck", "clean")
    nodes = debugfs_tree(img, r)
    if listing:
        for p in sorted(nodes, key=lambda x: x.encode("latin-1")):
            v = nodes[p]
            print("%s %s %s %s" % (p, v[1], v[2], v[3]))
    r.ok("debugfs", "%d paths" % len(nodes))
    if expect is not None:
        compare_expected(nodes, expect, r)
    check_sleuthkit(img, nodes, os.path.getsize(img), r)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--expect-tree")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args(argv)
    r = Report()
    path = os.environ.get("PATH", "") + ":/sbin:/usr/sbin"
    for tool in TOOLS:
        if not shutil.which(tool, path=path):
            r.mismatch(tool, "not installed")
    if r.bad:
        return 1
    off = find_fs(a.image)
    if off is None:
        r.mismatch("image", "no ext2 superblock found")
        return 1
    expect = read_tree(a.expect_tree) if a.expect_tree else None
    with tempfile.TemporaryDirectory() as tmp:
        img = os.path.join(tmp, "fs.img")
        with open(a.image, "rb") as src, open(img, "wb") as dst:
            src.seek(off)
            shutil.copyfileobj(src, dst)
        check(img, expect, a.list, r)
    return 1 if r.bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
