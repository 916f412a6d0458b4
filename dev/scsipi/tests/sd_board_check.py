#!/usr/bin/env python3
"""Runs the SCSI disk's board cases and checks what they left on the image.

  sd_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL --work DIR [--powercut]

The image (4 MiB) is made here with the host's partitioning tools: an MBR
(sfdisk) with one 0xA9 partition holding a native label (fdisk's nested
label editor) with partitions a (4.2BSD) and b (swap), and sectors 100-163
seeded with the pattern of seed 1.  The emulator carries it as a packet
drive of type disk on IDE channel 0, drive 0 (sd0), with strict caches.

The label case (dev/scsipi/tests/sd_board_test.cpp) prints the MBR entries
and label partitions it finds ("sd-part:" lines): they must be what
`sfdisk -d` and `partx --show` list.  After the run `sfdisk -d` must still
list the MBR unchanged, partx must list the label the kernel wrote (b
shrunk by 1000 sectors, e in the gap), and the patterns the kernel wrote
must be in the image where it wrote them.

With --powercut the drive's write cache is volatile and its fourth write
command cuts the power (emulator status 5): the two batches written before
the last flush must be on the image, the write in progress at the cut must
not.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ktest"))
import strict_caches  # noqa: E402

SECTORS = 8192
SECTOR = 512


def tool(name):
    found = shutil.which(name)
    if found:
        return found
    for d in ("/usr/sbin", "/sbin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    sys.exit(f"FAIL: {name} not installed (Debian package fdisk)")


def pattern(sector, count, seed):
    out = bytearray()
    for s in range(sector, sector + count):
        out += bytes(((s * 37 + i * 7 + seed + (i >> 9)) & 0xff) for i in range(SECTOR))
    return bytes(out)


def make_image(path):
    with open(path, "wb") as f:
        f.truncate(SECTORS * SECTOR)
    subprocess.run([tool("sfdisk"), "-q", path], input="label: dos\nstart=2048, size=6144, type=a9\n",
                   text=True, check=True, stdout=subprocess.DEVNULL)
    script = "b\ny\nn\na\n\n+1500K\nn\nb\n5049\n\nt\na\n7\nt\nb\n1\nw\n"
    r = subprocess.run([tool("fdisk"), "-C", "8", "-H", "16", "-S", "63", path], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0 or "Disklabel written" not in r.stdout:
        print(r.stdout)
        sys.exit("FAIL: fdisk did not write the label")
    with open(path, "r+b") as f:
        f.seek(100 * SECTOR)
        f.write(pattern(100, 64, 1))


def sfdisk_dump(image):
    r = subprocess.run([tool("sfdisk"), "-d", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit(f"FAIL: sfdisk -d: {r.stdout}")
    # The partition lines, without the image's own name.
    return [line.split(":", 1)[1].strip() for line in r.stdout.splitlines() if line.startswith(image)]


def partx(image):
    r = subprocess.run([tool("partx"), "--show", "--bytes", "-o", "NR,START,SECTORS", "--noheadings", image],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        sys.exit(f"FAIL: partx: {r.stdout}")
    return [tuple(int(x) for x in line.split()) for line in r.stdout.splitlines()]


def read(image, sector, count):
    with open(image, "rb") as f:
        f.seek(sector * SECTOR)
        return f.read(count * SECTOR)


# The kernel's command-line words of the label case (an adapter's own
# checker adds "sd_on_scsi").
BOOT_WORDS = ["sd_board"]


def emu_options(image):
    return ["--cache", "strict", "--ide", "m5229", "--disk", f"{image},type=disk,channel=0,drive=0"]


def label_case(a, image):
    before_dump = sfdisk_dump(image)
    before = partx(image)
    print("sfdisk before:", before_dump)
    print("partx before:", before)
    opts = [f"--emu-option={o}" for o in emu_options(image)]
    run = subprocess.run([sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "sd_board.*",
                          "--budget", "8G", "--timeout", "250", "--verbose", *opts, *BOOT_WORDS],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout, end="")
    if run.returncode != 0:
        print("FAIL: the board case failed")
        return 1
    mbr, label, a_start = [], {"before": [], "after": []}, None
    for line in run.stdout.splitlines():
        if line.startswith("sd-board: partition a starts at "):
            a_start = int(line.split()[-1])
        if not line.startswith("sd-part: "):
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
        print(("ok" if ok else "FAIL") + f": {what}: board {got}, host {want}")
        failed |= not ok

    expect("MBR entries", mbr, [r for r in before if r[0] <= 4])
    expect("label partitions in use", sorted((s, n) for _, s, n in label["before"]),
           sorted((s, n) for nr, s, n in before if nr > 4))
    expect("sfdisk -d after the run", sfdisk_dump(image), before_dump)
    after = partx(image)
    expect("label written through sd0", sorted((s, n) for _, s, n in label["after"]),
           sorted((s, n) for nr, s, n in after if nr > 4))
    expect("new partition e", "e" in [p for p, _, _ in label["after"]], True)
    expect("seed kept", read(image, 100, 64) == pattern(100, 64, 1), True)
    for sector, count in ((3000, 1), (3010, 8), (3100, 128)):
        expect(f"pattern at {sector}+{count}", read(image, sector, count) == pattern(sector, count, 2), True)
    if a_start is None:
        print("FAIL: no partition a")
        return 1
    expect("pattern at sector 10 of a", read(image, a_start + 10, 16) == pattern(0, 16, 4), True)
    return 1 if failed else 0


def powercut_case(a, image):
    cmd = [a.emu, "--budget", "8G", "--rtc-time", "1700000000", "--timeout", "250", "--stats",
           *emu_options(image)[:-1], f"{image},type=disk,channel=0,drive=0,volatile-cache,stop-after-writes=4",
           a.kernel, "ktest=sd_board.*", "sd_board", "sd_powercut"]
    print("running:", " ".join(cmd))
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    print(run.stdout, end="")
    print(run.stderr, end="")
    failed = False

    def expect(what, ok):
        nonlocal failed
        print(("ok" if ok else "FAIL") + f": {what}")
        failed |= not ok

    expect(f"the run ends in the power cut (status {run.returncode})", run.returncode == 5)
    for p in strict_caches.problems(["--cache", "strict"], run.stderr):
        expect(p, False)
    expect("no panic", "panic" not in run.stdout)
    expect("both flushes done", "sd-board: flushed 700 8" in run.stdout)
    expect("the cut came at the last write", "sd-board: writing 200 8" in run.stdout)
    expect("first flushed batch on the image", read(image, 600, 16) == pattern(600, 16, 3))
    expect("second flushed batch on the image", read(image, 700, 8) == pattern(700, 8, 3))
    expect("the write cut short is not", read(image, 200, 8) == bytes(8 * SECTOR))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--runner", "--emu", "--kernel", "--work"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--powercut", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image = os.path.join(a.work, "sd-powercut.img" if a.powercut else "sd-label.img")
    make_image(image)
    return powercut_case(a, image) if a.powercut else label_case(a, image)


if __name__ == "__main__":
    sys.exit(main())
