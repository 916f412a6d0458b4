#!/usr/bin/env python3
"""Runs the journal's board cases (ufs/tests/ffs_wapbl_board_test.cpp) on
writable copies of three images and holds what the runs left against the
checker and the independent readers.

  ffs_wapbl_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL
                           --checker ffscheck.py --work DIR
                           --end IMG --file IMG

The first boot writes through an end-of-partition log (wd0, a copy of
--end), a journal file (wd1, a copy of --file) and leaves a third disk
(wd2, another copy of --end) mounted; wd0 and wd1 must then check clean
and the readers must list and return the files written, and wd2 must
still ask for a replay.  The second boot mounts wd2 again, which replays
the log; it then checks clean too.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

HELLO = b"written through the journal\n"
SB = 65536
FS_FLAGS = 1312
FS_DOWAPBL = 0x100


def big_bytes(n):
    return bytes(((i * 7 + (i >> 9)) & 0xFF) for i in range(n))


def boot(args, disks, word):
    cmd = [sys.executable, args.runner, "--emu", args.emu, "--kernel", args.kernel,
           "--pattern", "ffs_wapbl.*", "--budget", "6G", "--timeout", "250",
           "--emu-option=--ide", "--emu-option=m5229"]
    for path, where in zip(disks, ["channel=0,drive=0", "channel=0,drive=1", "channel=1,drive=0"]):
        cmd += ["--emu-option=--disk", f"--emu-option={path},{where}"]
    cmd.append(word)
    return subprocess.run(cmd).returncode


def check(args, image):
    r = subprocess.run([sys.executable, args.checker, image], capture_output=True, text=True)
    if r.returncode != 0:
        print(f"checker on {image}:\n{r.stdout}{r.stderr}")
    return r.returncode == 0


def inode_of(image, path):
    """The inode number the readers give a path of the image."""
    r = subprocess.run(["fls", "-r", "-p", image], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        m = re.match(r"^\S+ \*?\s*(\d+)(?:\(realloc\))?:\t(.*)$", line)
        if m and m.group(2) == path:
            return m.group(1)
    print(f"fls on {image} does not list {path}:\n{r.stdout}{r.stderr}")
    return None


def readers_see_files(image):
    ok = True
    for path, want in (("hello", HELLO), ("dir/big", big_bytes(40 * 1024))):
        ino = inode_of(image, path)
        if ino is None:
            ok = False
            continue
        got = subprocess.run(["icat", image, ino], capture_output=True).stdout
        if got != want:
            print(f"icat of {path} on {image}: {len(got)} bytes, not the {len(want)} written")
            ok = False
    return ok


def asks_for_replay(image):
    with open(image, "rb") as f:
        f.seek(SB + FS_FLAGS)
        return struct.unpack("<I", f.read(4))[0] & FS_DOWAPBL != 0


def main():
    ap = argparse.ArgumentParser()
    for name in ("runner", "emu", "kernel", "checker", "work", "end", "file"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    disks = [os.path.join(args.work, n) for n in ("wapbl-end.img", "wapbl-file.img", "wapbl-cut.img")]
    for src, dst in zip((args.end, args.file, args.end), disks):
        shutil.copyfile(src, dst)

    failures = []
    if boot(args, disks, "ffswapbl_write") != 0:
        failures.append("first boot")
    for image in disks[:2]:
        if not check(args, image):
            failures.append(f"checker on {os.path.basename(image)}")
        if shutil.which("fls") and not readers_see_files(image):
            failures.append(f"readers on {os.path.basename(image)}")
    if not asks_for_replay(disks[2]):
        failures.append("the disk left mounted does not ask for a replay")
    if boot(args, disks, "ffswapbl_replay") != 0:
        failures.append("second boot")
    if not check(args, disks[2]):
        failures.append("checker on the replayed disk")
    if asks_for_replay(disks[2]):
        failures.append("the replayed disk still asks for a replay")
    if failures:
        print("failed: " + ", ".join(failures))
        return 1
    print("ffs_wapbl board runs: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
