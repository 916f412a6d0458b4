#!/usr/bin/env python3
"""The old file-call rows on the fast file system, and the disk they leave.

rows.old13, rows.old30 and rows.old50 boot the test image (--cache strict)
one after the other with user_rows.run and "userfs=ffs": the scratch
directories are on the fast file system of wd0 (a copy of --image, written
in place).  tools/rows-compare.py judges each boot.  After the last halt
the disk is read without the kernel:

- sleuthkit's fsstat against the 1.2 statistics the old statfs gave
  ("oldstatfs" line): fragment size, block size, the inode count
  (cylinder groups x inodes per group, less the two reserved) and the
  data fragments (the groups' data ranges, less the summary area);
- fls -r -p and istat against the old directory read ("oldent gd INO
  LENGTH PREFIX" lines): every name at that inode in rows-old30/gd, of that
  length, allocated;
- tools/ffs/quota_decode.py on the user quota file (icat) against the old
  quota get ("oldquota user ID W0..W7"): the limits and usage the kernel
  answered are the ones the file holds.

  oldfs_check.py --emu EMU --kernel KERNEL --run-ktest RUN --native-dir DIR
                 --image FFS_IMAGE --dir OUTDIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ROWS = ("old13", "old30", "old50")
USER = re.compile(r"^(?:# \S+: )?(\w+) (.*)$")
NONE = (1 << 64) - 1


def lines_of(text, word):
    out = []
    for line in text.splitlines():
        m = USER.match(line.rstrip("\r"))
        if m and m.group(1) == word:
            out.append(m.group(2).split())
    return out


def tool(*cmd):
    p = subprocess.run(cmd, capture_output=True, timeout=300)
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(cmd), p.stderr.decode(errors="replace")))
    return p.stdout


def fsstat_problems(disk, out):
    got = lines_of(out, "oldstatfs")
    if not got:
        return ["the old statfs printed no record"]
    w = got[-1]
    rec = {w[i]: int(w[i + 1]) for i in range(0, len(w) - 1, 2)}
    text = tool("fsstat", disk).decode()

    def field(name):
        m = re.search(r"^%s: (\d+)$" % re.escape(name), text, re.M)
        if not m:
            raise RuntimeError("fsstat gives no %s" % name)
        return int(m.group(1))

    p = []
    if rec["type"] != 1:
        p.append("type number %d, not 1 (ffs)" % rec["type"])
    if rec["fsize"] != field("Fragment Size"):
        p.append("fragment size %d, fsstat %d" % (rec["fsize"], field("Fragment Size")))
    if rec["bsize"] != field("Block Size"):
        p.append("block size %d, fsstat %d" % (rec["bsize"], field("Block Size")))
    inodes = field("Number of Cylinder Groups") * field("Inodes per group") - 2
    if rec["files"] != inodes:
        p.append("%d inodes, fsstat %d" % (rec["files"], inodes))
    data = sum(int(b) - int(a) + 1 for a, b in re.findall(r"Data Fragments: (\d+) - (\d+)", text))
    if not 0 < data - rec["blocks"] < 64:
        p.append("%d data fragments, fsstat's groups %d" % (rec["blocks"], data))
    if not -rec["blocks"] <= rec["bavail"] <= rec["bfree"] <= rec["blocks"] or rec["ffree"] > rec["files"]:
        p.append("free counts out of range: %s" % rec)
    return p


def dirent_problems(disk, out):
    ents = lines_of(out, "oldent")
    if len(ents) < 6:
        return ["the old directory read printed %d entries" % len(ents)]
    listing = {}
    for line in tool("fls", "-r", "-p", disk).decode(errors="replace").splitlines():
        m = re.match(r"^\S+ \*? ?(\d+)(?:\(realloc\))?:\t(.*)$", line)
        if m:
            listing[m.group(2)] = int(m.group(1))
    by_inode = {}
    for path, ino in listing.items():
        if path.startswith("rows-old30/gd/"):
            by_inode[ino] = path[len("rows-old30/gd/"):]
    p = []
    for _, ino, namlen, prefix in ents:
        if prefix in (".", ".."):
            continue
        name = by_inode.get(int(ino))
        if name is None or len(name) != int(namlen) or not name.startswith(prefix):
            p.append("gd: the old read's %s (%s bytes) at inode %s, fls %r" % (prefix, namlen, ino, name))
            continue
        path = "rows-old30/gd/" + name
        st = tool("istat", disk, ino).decode(errors="replace")
        if "Allocated" not in st or not re.search(r"^size: 12$", st, re.M):
            p.append("%s: istat of inode %s shows no allocated 12-byte file" % (path, ino))
    if not any(int(n) == 255 for _, _, n, _ in ents):
        p.append("no 255-byte name came through the old read")
    return p


def quota_problems(disk, out):
    got = lines_of(out, "oldquota")
    if not got:
        return ["the old quota get printed nothing"]
    _, ident, *words = got[-1]
    w = [int(x) for x in words]
    ino = None
    for line in tool("fls", "-p", disk).decode(errors="replace").splitlines():
        m = re.match(r"^\S+ (\d+):\tquota\.user$", line)
        if m:
            ino = m.group(1)
    if ino is None:
        return ["fls finds no quota.user"]
    qfile = disk + ".quota.user"
    with open(qfile, "wb") as f:
        f.write(tool("icat", disk, ino))
    dec = json.loads(tool(sys.executable, os.path.join(ROOT, "tools", "ffs", "quota_decode.py"), "v1", qfile))
    rec = dec.get("ids", {}).get(ident)
    if rec is None:
        return ["the quota file holds no record of id %s: %s" % (ident, dec)]

    def limit(v):
        return NONE if v == 0 else v - 1

    want = {"blocks": (limit(w[0]), limit(w[1]), w[2]), "files": (limit(w[3]), limit(w[4]), w[5])}
    p = []
    for obj, (hard, soft, usage) in want.items():
        have = rec[obj]
        if (have["hard"], have["soft"], have["usage"]) != (hard, soft, usage):
            p.append("%s of %s: the old get %s, the file %s" % (obj, ident, (hard, soft, usage), have))
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--native-dir", required=True, help="where rows-native-NAME are")
    ap.add_argument("--image", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    disk = os.path.join(a.dir, "oldfs.img")
    shutil.copyfile(a.image, disk)
    problems, outs = [], {}
    for name in ROWS:
        cmd = [sys.executable, os.path.join(ROOT, "tools", "rows-compare.py"), "--run-ktest", a.run_ktest,
               "--emu", a.emu, "--kernel", a.kernel, "--native",
               os.path.join(a.native_dir, "rows-native-" + name), "--name", name, "--emu-option=--cache",
               "--emu-option=strict", "--boot-arg", "userfs=ffs", "--emu-option=--ide", "--emu-option=m5229",
               "--emu-option=--disk", "--emu-option=%s,channel=0,drive=0" % disk]
        print("$ " + " ".join(cmd), flush=True)
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=800)
        outs[name] = p.stdout
        with open(os.path.join(a.dir, name + ".out"), "w") as f:
            f.write(p.stdout + p.stderr)
        if p.returncode != 0:
            problems.append("rows %s on ffs: rows-compare failed (see %s.out)" % (name, name))
    try:
        problems += fsstat_problems(disk, outs["old13"])
        problems += dirent_problems(disk, outs["old30"])
        problems += quota_problems(disk, outs["old50"])
    except (RuntimeError, KeyError, ValueError) as e:
        problems.append("reading the disk: %s" % e)
    for p in problems:
        print("oldfs_check: FAIL:", p)
    print("oldfs_check: %s" % ("FAIL" if problems else "ok: the disk holds what the old calls answered"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
