#!/usr/bin/env python3
"""What a union left on its upper fast file system, read after the halt.

  union_peers_check.py --emu EMU --kernel KERNEL --run-ktest RUN
                     --lower LOWER_IMG --upper UPPER_IMG --dir OUTDIR

Copies of LOWER_IMG (union_lower.manifest) and of the empty UPPER_IMG are
attached as wd0 and wd1, and the test image runs union_peers.* with the boot
word "union_peers" (--cache strict): the lower mounted read-only, the union
mounted on the upper's root.  After the halt:
  - the lower copy keeps its SHA-256;
  - ffscheck.py finds the upper clean, and its tree holds exactly what the
    union put there: copy-ups, whiteouts ("w"), the opaque directory made
    again over a removed lower one, shadow directories;
  - sleuthkit: icat of a copied-up file hashes like icat of the lower
    file; istat shows the modes of the copy-ups (the lower file's own, or
    the one set) and of the shadow directories (0777 less the mounter's
    umask, printed by the board);
  - readers_check.py (checker, fls -r -p with each whiteout as "w/-",
    icat, istat, the other readers) agrees with the upper image.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "ffs"))
import ffscheck  # noqa: E402


def sha_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def sleuth(tool, img, ino):
    p = subprocess.run([tool, "-f", "ufs2", img, str(ino)], capture_output=True)
    if p.returncode != 0:
        raise RuntimeError("%s %s %d: %s" % (tool, img, ino, p.stderr.decode(errors="replace")))
    return p.stdout


def mode_string(mode, kind):
    # As istat prints it: "r" for a regular file, "d" for a directory.
    s = kind
    for shift in (6, 3, 0):
        bits = (mode >> shift) & 7
        s += ("r" if bits & 4 else "-") + ("w" if bits & 2 else "-") + ("x" if bits & 1 else "-")
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--lower", required=True)
    ap.add_argument("--upper", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    lower = shutil.copy(a.lower, os.path.join(a.dir, "lower.img"))
    upper = shutil.copy(a.upper, os.path.join(a.dir, "upper.img"))
    lower_sha = sha_file(lower)
    cmd = [sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose", "--budget", "4G",
           "--timeout", "200", "--emu-option=--cache", "--emu-option=strict", "--emu-option=--ide",
           "--emu-option=m5229", "--emu-option=--disk", "--emu-option=%s,channel=0,drive=0" % lower,
           "--emu-option=--disk", "--emu-option=%s,channel=0,drive=1" % upper, "--pattern", "union_peers.*",
           "union_peers"]
    print("$ " + " ".join(cmd), flush=True)
    board = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    print(board.stdout, end="")
    problems = []
    if board.returncode != 0:
        problems.append("the board run failed")
    m = re.search(r"union_peers: shadow mode ([0-7]+)", board.stdout)
    if not m:
        problems.append("the board printed no shadow mode")
    shadow = int(m.group(1), 8) if m else 0o755

    if sha_file(lower) != lower_sha:
        problems.append("the read-only lower image changed")
    lo, up = ffscheck.check_image(lower), ffscheck.check_image(upper)
    for name, c in (("lower", lo), ("upper", up)):
        if c.s is None or c.f.items:
            problems.append("the checker finds the %s image faulty: %s" % (name, c.f.items[:6]))
    if problems:
        for p in problems:
            print("union_peers_check:", p)
        return 1

    low_tree = {p: (t, z, h) for p, t, z, h in lo.tree}
    top = b"top line\nappended\n"
    new = b"new below a shadow\n"
    want = {
        "/": ("d", "*", "-"),
        "/docs": ("d", "*", "-"),
        "/docs/readme": low_tree["/docs/readme"],
        "/docs/trunc": ("f", 0, hashlib.sha256(b"").hexdigest()),
        "/docs/gone": ("w", 0, "-"),
        "/docs/old": ("d", "*", "opaque"),
        "/top": ("f", len(top), hashlib.sha256(top).hexdigest()),
        "/tree": ("d", "*", "-"),
        "/tree/a": ("d", "*", "-"),
        "/tree/a/b": ("d", "*", "-"),
        "/tree/a/b/new": ("f", len(new), hashlib.sha256(new).hexdigest()),
    }
    have = {p: (t, z, h) for p, t, z, h in up.tree}
    for p in sorted(set(want) | set(have)):
        w, h = want.get(p), have.get(p)
        if w is None or h is None or any(x != "*" and x != y for x, y in zip(w, h)):
            problems.append("upper %s: %s, expected %s" % (p, h, w))

    # sleuthkit reads the copy-up like the lower file, and the modes.
    if not problems:
        ino = {p: f["ino"] for p, f in up.files.items()}
        if hashlib.sha256(sleuth("icat", upper, ino["/docs/readme"])).hexdigest() != \
                hashlib.sha256(sleuth("icat", lower, lo.files["/docs/readme"]["ino"])).hexdigest():
            problems.append("icat: the copy-up of /docs/readme differs from the lower file")
        modes = {
            "/docs/readme": mode_string(0o600, "r"),  # the mode set by the change that copied it
            "/docs/trunc": mode_string(0o640, "r"),   # the lower file's, not the creation's
            "/top": mode_string(0o604, "r"),
            "/docs": mode_string(shadow, "d"),
            "/tree/a/b": mode_string(shadow, "d"),
            "/docs/old": mode_string(0o700 & shadow, "d"),
        }
        for p, want_mode in modes.items():
            text = sleuth("istat", upper, ino[p]).decode(errors="replace")
            got = re.search(r"^mode: (\S+)", text, re.M)
            if not got or got.group(1) != want_mode:
                problems.append("istat %s: mode %s, expected %s" % (p, got.group(1) if got else None, want_mode))
        rc = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "ffs", "readers_check.py"), upper,
                             "--require", "fls,icat,istat"], capture_output=True, text=True)
        print(rc.stdout, end="")
        if rc.returncode != 0:
            problems.append("readers_check.py disagrees with the upper image")
    for p in problems:
        print("union_peers_check:", p)
    if problems:
        return 1
    print("union_peers_check: the upper image holds what the union wrote")
    return 0


if __name__ == "__main__":
    sys.exit(main())
