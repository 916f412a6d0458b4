#!/usr/bin/env python3
"""Runs the board test of extended attributes (ufs/tests/ufs_extattr_board_test.cpp)
on a copy of a UFS1 image and holds the written image against what the
user program printed.

The program prints "extattr-value PATH NS NAME HEX" for every value that
must remain and "extattr-unset PATH NS NAME" for deleted ones; the kernel
test prints "# extattr-inode PATH INO GEN".  Here, with Debian's sleuthkit:
each PATH's inode number (ifind) must be the kernel's, the backing file
/.attribute/{user,system}/NAME (icat) must carry a sound header and, in the
inode's slot, the value with the inode's generation (or no value), the
backing files must be root's with mode 0600 unless the image brought them
(istat), and the independent checker must pass the image.  Ends with the
line "N passed, N failed".
"""
import argparse
import re
import shutil
import struct
import subprocess
import sys

VALUE = re.compile(r"^(?:# user: )?extattr-value (\S+) ([12]) (\S+) ([0-9a-f]*)$")
UNSET = re.compile(r"^(?:# user: )?extattr-unset (\S+) ([12]) (\S+)$")
INODE = re.compile(r"^# extattr-inode (\S+) (\d+) (-?\d+)$")
MAGIC = 0x00B5D5EC
NSDIR = {1: "user", 2: "system"}


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def inode_of(image, path):
    r = run(["ifind", "-n", path, image])
    out = r.stdout.decode(errors="replace").strip()
    return int(out) if r.returncode == 0 and out.isdigit() else None


def slot_of(backing, ino):
    """(flags, length, generation, value) of inode ino's slot; None for a
    damaged header."""
    if len(backing) < 12:
        return None
    magic, version, size = struct.unpack_from("<III", backing, 0)
    if magic != MAGIC or version != 3:
        return None
    off = 12 + ino * (12 + size)
    head = backing[off:off + 12].ljust(12, b"\0")
    flags, length, gen = struct.unpack("<III", head)
    if length > size:
        return None
    return flags, length, gen, backing[off + 12:off + 12 + length]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--premade", action="append", default=[],
                    help="a backing file the image brought (NS/NAME), whose owner is the image's")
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
        backing = run(["icat", args.work, str(bino)]).stdout
        slot = slot_of(backing, ino)
        if value is None:
            judge(slot is not None and slot[0] & 1 == 0 and slot[1] == 0, f"{what}: unset in {bpath}")
            continue
        judge(slot is not None and slot[0] & 1 == 1 and slot[3] == value,
              f"{what}: {value!r} in {bpath} (slot {slot!r})")
        judge(slot is not None and slot[2] == (kernel[1] & 0xFFFFFFFF), f"{what}: the inode's generation")
        if f"{NSDIR[ns]}/{name}" not in args.premade:
            stat = run(["istat", args.work, str(bino)]).stdout.decode(errors="replace")
            judge(re.search(r"^uid / gid: 0 / ", stat, re.M) is not None and
                  re.search(r"^mode: [-r]rw-------", stat, re.M) is not None,
                  f"{bpath}: made root's, mode 0600")

    c = run([sys.executable, args.checker, args.work])
    judge(c.returncode == 0, "the checker passes the image: " + c.stdout.decode(errors="replace").strip())
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
