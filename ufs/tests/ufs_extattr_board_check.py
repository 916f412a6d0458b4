#!/usr/bin/env python3
"""Runs the board test of extended attributes (ufs/tests/ufs_extattr_board_test.cpp)
on a copy of a UFS1 image and holds the written image against what the
user program printed.

The program prints "extattr-value PATH NS NAME HEX" for every value that
must remain and "extattr-unset PATH NS NAME" for those the file must not
have; the kernel test prints "# extattr-inode PATH INO GEN".  Here, with
Debian's sleuthkit: each PATH's inode number (ifind) must be the kernel's;
the backing file /.attribute/{user,system}/NAME (icat), decoded by
tools/ffs/extattr_decode.py, must hold in the inode's slot the value with
the inode's generation (or nothing of that generation); backing files the
kernel made must be root's with mode 0600 (istat); and the independent
checker (and the other readers, with --readers) must pass the image.
Ends with the line "N passed, N failed".
"""
import argparse
import json
import re
import shutil
import struct
import subprocess
import sys

VALUE = re.compile(r"^(?:# user: )?extattr-value (\S+) ([12]) (\S+) ([0-9a-f]*)$")
UNSET = re.compile(r"^(?:# user: )?extattr-unset (\S+) ([12]) (\S+)$")
INODE = re.compile(r"^# extattr-inode (\S+) (\d+) (-?\d+)$")
NSDIR = {1: "user", 2: "system"}


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def inode_of(image, path):
    r = run(["ifind", "-n", path, image])
    out = r.stdout.decode(errors="replace").strip()
    return int(out) if r.returncode == 0 and out.isdigit() else None


def decoded(decoder, image, ino):
    """The decoder's JSON for the backing file of inode ino, or None."""
    data = run(["icat", image, str(ino)]).stdout
    r = subprocess.run([sys.executable, decoder, "/dev/stdin"], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        print(r.stderr.decode(errors="replace"))
        return None
    return json.loads(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--decoder", required=True, help="tools/ffs/extattr_decode.py")
    ap.add_argument("--readers", help="tools/ffs/readers_check.py, run on the written image too")
    ap.add_argument("--premade", action="append", default=[],
                    help="a backing file the image brought (NS/NAME): its owner is the builder's")
    args = ap.parse_args()

    if shutil.which("ifind") is None or shutil.which("icat") is None:
        print("sleuthkit is missing: skipped")
        return 77
    shutil.copyfile(args.image, args.work)
    r = run([sys.executable, args.run_ktest, "--emu", args.emu, "--kernel", args.kernel,
             "--pattern", "ufs_extattr_board.*", "--budget", "4G", "--timeout", "200", "--verbose",
             "--emu-option=--ide", "--emu-option=m5229",
             f"--emu-option=--disk", f"--emu-option={args.work},channel=0,drive=0", "ufs_extattr_board"])
    console = r.stdout.decode(errors="replace")
    print(console)
    passed, failed = 0, 0

    def judge(ok, what):
        nonlocal passed, failed
        print(("ok: " if ok else "FAILED: ") + what)
        if ok:
            passed += 1
        else:
            failed += 1

    judge(r.returncode == 0, "the board run passed")
    lines = [l.rstrip("\r") for l in console.splitlines()]
    inodes = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in map(INODE.match, lines) if m}
    expect = []
    for l in lines:
        m = VALUE.match(l)
        if m:
            expect.append((m.group(1), int(m.group(2)), m.group(3), bytes.fromhex(m.group(4))))
        m = UNSET.match(l)
        if m:
            expect.append((m.group(1), int(m.group(2)), m.group(3), None))
    judge(len(expect) >= 2 and len(inodes) >= 1, f"the run printed {len(expect)} values and {len(inodes)} inodes")

    for path, ns, name, value in expect:
        what = f"{path} {NSDIR[ns]}.{name}"
        ino = inode_of(args.work, path)
        kernel = inodes.get(path)
        judge(ino is not None and kernel is not None and kernel[0] == ino, f"{path}: inode {ino} as the kernel's")
        bpath = f"/.attribute/{NSDIR[ns]}/{name}"
        bino = inode_of(args.work, bpath)
        if ino is None or bino is None or kernel is None:
            judge(False, f"{what}: backing file {bpath} found")
            continue
        dec = decoded(args.decoder, args.work, bino)
        judge(dec is not None and dec["magic"] == 0x00B5D5EC and dec["version"] == 3, f"{bpath}: a sound header")
        if dec is None:
            continue
        slot = dec["inodes"].get(str(ino))
        gen = kernel[1] & 0xFFFFFFFF
        if value is None:
            judge(slot is None or slot["generation"] != gen, f"{what}: nothing of this inode in {bpath} ({slot})")
            continue
        judge(slot is not None and slot["value"] == value.hex() and slot["generation"] == gen,
              f"{what}: {value!r} with generation {gen} in {bpath} ({slot})")
        if f"{NSDIR[ns]}/{name}" not in args.premade:
            stat = run(["istat", args.work, str(bino)]).stdout.decode(errors="replace")
            judge(re.search(r"^uid / gid: 0 / ", stat, re.M) is not None and
                  re.search(r"^mode: [-r]rw-------", stat, re.M) is not None,
                  f"{bpath}: made root's, mode 0600")

    c = run([sys.executable, args.checker, args.work])
    judge(c.returncode == 0, "the checker passes the image: " + c.stdout.decode(errors="replace").strip())
    if args.readers:
        c = run([sys.executable, args.readers, args.work])
        print(c.stdout.decode(errors="replace"))
        judge(c.returncode == 0, "the other readers agree with the checker")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
