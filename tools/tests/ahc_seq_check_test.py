#!/usr/bin/env python3
"""The aic7xxx download checker passes the driver's real downloads and
fails each broken copy of them: a changed word, a missing word, an
Ultra2-class word with its parity bit turned, critical sections off by
one, no class to check, a dump that is not there."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def run(checker, image, manifest, *extra):
    r = subprocess.run([sys.executable, checker, "--image", image, "--manifest", manifest, *extra],
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--manifest", required=True)
    args = ap.parse_args()

    rc, out = run(args.checker, args.image, args.manifest, "--min-classes", "7")
    if rc != 0:
        print("the real downloads fail the checker:\n" + out)
        return 1
    lines = [l for l in open(args.manifest).read().splitlines() if l.strip()]
    by_name = {l.split()[0]: l for l in lines}
    failures = []

    def broken(what, name, mutate_dump=None, mutate_line=None):
        with tempfile.TemporaryDirectory() as tmp:
            line = by_name[name]
            parts = line.split()
            src = os.path.join(os.path.dirname(args.manifest), parts[5])
            dump = os.path.join(tmp, parts[5])
            shutil.copy(src, dump)
            if mutate_dump:
                data = bytearray(open(dump, "rb").read())
                data = mutate_dump(data)
                open(dump, "wb").write(data)
            if mutate_line:
                line = mutate_line(line)
            man = os.path.join(tmp, "m")
            open(man, "w").write(line + "\n")
            rc, out = run(args.checker, args.image, man)
            if rc == 0:
                failures.append(f"{what}: passed\n{out}")

    def flip(word, bit):
        def f(d):
            d[4 * word + bit // 8] ^= 1 << (bit % 8)
            return d
        return f

    broken("a changed immediate (older chip)", "aic7870", flip(40, 0))
    broken("a changed jump address (Ultra2)", "aic7890", flip(1, 17))
    broken("a turned parity bit", "aic7892", flip(7, 31))
    broken("a missing last word", "aic7880_wide", lambda d: d[:-4])
    broken("an extra non-zero word", "aic7895", lambda d: d + b"\x01\x00\x00\x00")
    broken("critical sections off by one", "aic7850",
           mutate_line=lambda l: l.replace("crit=10-", "crit=11-"))
    broken("a dump for another chip class", "aic7770_twin",
           mutate_line=lambda l: l.replace(" 0x8 ", " 0x0 ", 1))
    broken("a dump that is not there", "aic7870",
           mutate_line=lambda l: l.replace(".bin", ".missing"))
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty")
        open(empty, "w").write("")
        rc, out = run(args.checker, args.image, empty)
        if rc == 0:
            failures.append("no class to check: passed")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
