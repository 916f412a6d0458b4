#!/usr/bin/env python3
"""The rows programs on the user-space file servers, and what they wrote.

For each of rows.fs1 and rows.fs2 the test image boots (--cache strict)
with user_rows.run and "userfs=KIND": KIND puffs runs the rows in a mount
of the memory puffs server (tests/user/puffs), KIND old in one of the same
server speaking the old message layout, KIND pass in a mount of the
same server keeping its files' data on the fast file system of wd0 (a copy
of FFS_IMAGE written in place), KIND coda in a mount of the test cache
manager (tests/user/coda_venus.c) whose containers are on that file
system.
tools/rows-compare.py judges each boot and compares its rows with the
host's own run.  The servers' closing lines must show them ended cleanly
(no bad frames, no protocol errors reported to them).  After the Coda
and pass boots have halted, every file the server lists ("venusfile" or
"puffsfile" TAG PATH FILE INODE SIZE SHA256) must be in the image at that
path with that inode, size and SHA-256 (tools/ffs/ffscheck.py), and tools/ffs/readers_check.py
(the checker, sleuthkit's fls and icat, the other readers) must agree
with the image.

  userfs_check.py --kind puffs|old|pass|coda --emu EMU --kernel KERNEL --run-ktest RUN
                  --native-dir DIR [--image FFS_IMAGE] --dir OUTDIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "ffs"))
import ffscheck  # noqa: E402

ROWS = ("fs1", "fs2")
USER = re.compile(r"^(?:# \S+: )?(\w+) (.*)$")


def lines_of(text, word):
    out = []
    for line in text.splitlines():
        m = USER.match(line.rstrip("\r"))
        if m and m.group(1) == word:
            out.append(m.group(2).split())
    return out


def run_rows(a, name, disk):
    cmd = [sys.executable, os.path.join(ROOT, "tools", "rows-compare.py"), "--run-ktest", a.run_ktest,
           "--emu", a.emu, "--kernel", a.kernel, "--native", os.path.join(a.native_dir, "rows-native-" + name),
           "--name", name, "--emu-option=--cache", "--emu-option=strict", "--boot-arg", "userfs=" + a.kind]
    if disk:
        cmd += ["--emu-option=--ide", "--emu-option=m5229", "--emu-option=--disk",
                "--emu-option=%s,channel=0,drive=0" % disk]
    print("$ " + " ".join(cmd), flush=True)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=1500)
    with open(os.path.join(a.dir, "%s-%s.out" % (a.kind, name)), "w") as f:
        f.write(p.stdout + p.stderr)
    return p.returncode, p.stdout


def server_problems(kind, name, out):
    p = []
    if kind in ("puffs", "old", "pass"):
        end = lines_of(out, "puffsend")
        if not end or end[-1][1] != "0":
            p.append("%s: the puffs server did not end by the unmount: %s" % (name, end))
        for w in lines_of(out, "puffscount"):
            if w[1] == "errors" and (w[2] != "0" or w[4] != "0"):
                p.append("%s: the server got error reports or bad frames: %s" % (name, w))
        for w in lines_of(out, "puffserr"):
            p.append("%s: error report to the server: %s" % (name, " ".join(w)))
    else:
        end = lines_of(out, "venusend")
        if not end or end[-1][1] != "0":
            p.append("%s: the cache manager did not end by the signal: %s" % (name, end))
        for w in lines_of(out, "venuswrite"):
            p.append("%s: a reply was refused: %s" % (name, " ".join(w)))
    return p


def file_problems(outs, image, word):
    c = ffscheck.check_image(image)
    if c.s is None or c.f.items:
        return ["the checker finds the image faulty: %s" % c.f.items]
    have = {p: (t, str(z), h) for p, t, z, h in c.tree}
    inodes = {p: str(f["ino"]) for p, f in c.files.items()}
    p, n = [], 0
    for name, out in outs:
        for w in lines_of(out, word):
            if len(w) != 6:
                p.append("%s: the server could not hash %s" % (name, w))
                continue
            _, path, stored, ino, size, sha = w
            img_path = stored[len("/ffs"):] if stored.startswith("/ffs/") else stored
            n += 1
            if have.get(img_path) != ("f", size, sha):
                p.append("%s: %s (%s, inode %s): the server %s %s, the image %s" %
                         (name, path, img_path, ino, size, sha, have.get(img_path)))
            elif inodes.get(img_path, "*") not in ("*", ino):
                p.append("%s: %s: the server's inode %s, the image's %s" % (name, img_path, ino, inodes[img_path]))
    if n == 0:
        p.append("the server listed no files")
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", choices=("puffs", "old", "pass", "coda"), required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--native-dir", required=True, help="where rows-native-NAME are")
    ap.add_argument("--image", help="the fast file system for the containers (coda)")
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    problems, outs, disk = [], [], None
    if a.kind in ("pass", "coda"):
        if not a.image or not os.path.exists(a.image):
            print("userfs_check: FAIL: no fast file system image (%s)" % a.image)
            return 1
        disk = os.path.join(a.dir, "cache.img")
        shutil.copyfile(a.image, disk)
    for name in ROWS:
        rc, out = run_rows(a, name, disk)
        outs.append((name, out))
        if rc != 0:
            problems.append("rows %s on %s: rows-compare failed (see %s-%s.out)" % (name, a.kind, a.kind, name))
        problems += server_problems(a.kind, name, out)
    if disk:
        problems += file_problems(outs, disk, "venusfile" if a.kind == "coda" else "puffsfile")
        r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "ffs", "readers_check.py"), disk],
                           capture_output=True, text=True, timeout=600)
        print(r.stdout, end="")
        if r.returncode != 0:
            problems.append("readers_check.py disagrees with the image")
    for p in problems:
        print("userfs_check: FAIL:", p)
    print("userfs_check: %s" % ("FAIL" if problems else "ok: rows and servers agree"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
