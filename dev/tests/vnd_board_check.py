#!/usr/bin/env python3
"""Runs the vnode disk's board case and checks what it saw and wrote.

  vnd_board_check.py --make-image OUT
  vnd_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL
                     --image BASE --work DIR

--make-image builds the disk with the host's own partitioning tools: a
4 MiB image whose MBR (sfdisk) has one 0xA9 partition holding a native
label (fdisk's nested-label editor) with partitions a (4.2BSD) and b
(swap).

The case (dev/tests/vnd_board_test.cpp, boot word "vnd_board") copies
drive 0 into a tmpfs file, configures it on vnd0 and prints the MBR
entries and label partitions it finds ("vnd-part:" lines).  They must be
the ones `partx --show` lists for the image: the MBR entries, and the
label partitions in use as partx's nested entries.  The case then writes
a pattern at sector 10 of partition a, a new label (b shrunk by 1000
sectors, e in the gap) and copies the file back onto the drive: partx must
list the new partitions there, and the pattern must sit where partx puts
partition a.
"""
import argparse
import os
import shutil
import subprocess
import sys

SECTORS = 8192


def tool(name):
    found = shutil.which(name)
    if found:
        return found
    for d in ("/usr/sbin", "/sbin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    sys.exit(f"FAIL: {name} not installed (Debian package fdisk)")


def make_image(out):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.truncate(SECTORS * 512)
    subprocess.run([tool("sfdisk"), "-q", tmp], input="label: dos\nstart=2048, size=6144, type=a9\n",
                   text=True, check=True, stdout=subprocess.DEVNULL)
    # b: nested label; a at the partition's start, 1500 KiB; b from 5049
    # to the end; types 4.2BSD (7) and swap (1); write.
    script = "b\ny\nn\na\n\n+1500K\nn\nb\n5049\n\nt\na\n7\nt\nb\n1\nw\n"
    r = subprocess.run([tool("fdisk"), "-C", "8", "-H", "16", "-S", "63", tmp], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0 or "Disklabel written" not in r.stdout:
        print(r.stdout)
        sys.exit("FAIL: fdisk did not write the label")
    os.replace(tmp, out)


def partx(image):
    r = subprocess.run([tool("partx"), "--show", "--bytes", "-o", "NR,START,SECTORS", "--noheadings", image],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit(f"FAIL: partx: {r.stdout}")
    rows = []
    for line in r.stdout.splitlines():
        nr, start, size = line.split()
        rows.append((int(nr), int(start), int(size)))
    return rows


def pattern(n):
    return bytes((i * 7 + 0x3d + (i >> 9)) & 0xff for i in range(n))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--make-image")
    for opt in ("--runner", "--emu", "--kernel", "--image", "--work"):
        ap.add_argument(opt)
    a = ap.parse_args()
    if a.make_image:
        make_image(a.make_image)
        return 0
    os.makedirs(a.work, exist_ok=True)
    disk = os.path.join(a.work, "vnd-disk.img")
    shutil.copyfile(a.image, disk)
    before = partx(a.image)
    print("partx before:", before)
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "vnd.*",
                          "--budget", "4G", "--timeout", "200", "--verbose",
                          "--emu-option=--ide", "--emu-option=m5229",
                          "--emu-option=--disk", f"--emu-option={disk},channel=0,drive=0",
                          "vnd_board"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        print("FAIL: the board case failed")
        return 1
    mbr, label = [], {"before": [], "after": []}
    for line in run.stdout.splitlines():
        if not line.startswith("vnd-part: "):
            continue
        f = line.split()
        if f[1] == "mbr":
            mbr.append((int(f[2]), int(f[3]), int(f[4])))
        elif f[2] == "label" and int(f[6]) != 0:
            label[f[1]].append((f[3], int(f[4]), int(f[5])))
    failed = False

    def expect(what, got, want):
        nonlocal failed
        ok = got == want
        print(("ok" if ok else "FAIL") + f": {what}: board {got}, partx {want}")
        failed |= not ok

    expect("MBR entries", mbr, [r for r in before if r[0] <= 4])
    expect("label partitions in use", [(s, n) for _, s, n in label["before"]],
           sorted((s, n) for nr, s, n in before if nr > 4))
    after = partx(disk)
    expect("label written through vnd0", [(s, n) for _, s, n in label["after"]],
           sorted((s, n) for nr, s, n in after if nr > 4))
    letters = [p for p, _, _ in label["after"]]
    expect("new partition e", "e" in letters, True)
    a_start = next((s for p, s, _ in label["before"] if p == "a"), None)
    if a_start is None:
        print("FAIL: no partition a")
        return 1
    with open(disk, "rb") as f:
        f.seek((a_start + 10) * 512)
        data = f.read(8192)
    expect("pattern at sector 10 of a", data == pattern(8192), True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
