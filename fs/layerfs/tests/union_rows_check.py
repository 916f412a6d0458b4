#!/usr/bin/env python3
"""The file rows on a union whose upper layer is a fast file system, and
what they left there.

  union_rows_check.py --emu EMU --kernel KERNEL --run-ktest RUN --native-dir DIR
                      --upper UPPER_IMG --dir OUTDIR

For each of rows.fs1 and rows.fs2 a fresh copy of the empty UPPER_IMG is
wd0 and the test image boots user_rows.run with "layer=union-ffs": the
rows run in a union (mode below) of a tmpfs directory under that file
system; tools/rows-compare.py judges the boot and compares its rows with
the host's own run.  After the halt ffscheck.py must find the copy clean
with the program's directory /rows-NAME in it, and readers_check.py
(the checker, sleuthkit's fls with the whiteouts, icat, istat, the other
readers) must agree with it.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tools", "ffs"))
import ffscheck  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--native-dir", required=True, help="where rows-native-NAME are")
    ap.add_argument("--upper", required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    problems = []
    for name in ("fs1", "fs2"):
        img = shutil.copy(a.upper, os.path.join(a.dir, "upper-%s.img" % name))
        cmd = [sys.executable, os.path.join(ROOT, "tools", "rows-compare.py"), "--run-ktest", a.run_ktest,
               "--emu", a.emu, "--kernel", a.kernel, "--native",
               os.path.join(a.native_dir, "rows-native-" + name), "--name", name, "--emu-option=--cache",
               "--emu-option=strict", "--emu-option=--ide", "--emu-option=m5229", "--emu-option=--disk",
               "--emu-option=%s,channel=0,drive=0" % img, "--boot-arg", "layer=union-ffs"]
        print("$ " + " ".join(cmd), flush=True)
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        with open(os.path.join(a.dir, name + ".out"), "w") as f:
            f.write(p.stdout + p.stderr)
        print("\n".join(l for l in p.stdout.splitlines() if l.startswith("rows-compare")))
        if p.returncode != 0:
            problems.append("%s: rows-compare failed (%s)" % (name, os.path.join(a.dir, name + ".out")))
            continue
        c = ffscheck.check_image(img)
        if c.s is None or c.f.items:
            problems.append("%s: the checker finds the upper image faulty: %s" % (name, c.f.items[:6]))
            continue
        if ("/rows-" + name, "d") not in {(q, t) for q, t, _, _ in c.tree}:
            problems.append("%s: no /rows-%s directory on the upper image" % (name, name))
        rc = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "ffs", "readers_check.py"), img,
                             "--require", "fls,icat,istat"], capture_output=True, text=True)
        print(rc.stdout, end="")
        if rc.returncode != 0:
            problems.append("%s: readers_check.py disagrees with the upper image" % name)
    for p in problems:
        print("union_rows_check:", p)
    if problems:
        return 1
    print("union_rows_check: fs1 and fs2 agree with the host; the upper images read back clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
