#!/usr/bin/env python3
"""Boots the kernel under strict caches with its root file system on a USB
disk (root=sd0a: a project-built FFS image with a label, carried by an
--usb-device msc on the OHCI controller, no IDE disk), its init the root
program (tests/user/umass_root.c), and judges the run: the disk attaches
and is mounted as the root, the program's file is written and read back
("umass-root: passed"), and afterwards sleuthkit, reading the image on the
host, finds the file with the bytes the program wrote.  Then a second USB
disk, its write cache volatile, takes a write that its close flushes, one
left in the cache, and a third that cuts the power (emulator status 5):
the flushed write is on its image, the one the power went with is not.

  umass_root_check.py --emu EMU --kernel KERNEL --image IMG --work FILE
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(n, required=True)
    args = ap.parse_args()
    shutil.copyfile(args.image, args.work)
    cut = args.work + ".cut"
    with open(cut, "wb") as f:
        f.truncate(1 << 20)
    emu = ["--cache", "strict", "--usb", "ohci", "--disk", args.work + ",type=disk", "--usb-device", "msc,at=1,disk=0",
           "--disk", cut + ",type=disk,volatile-cache,stop-after-writes=3", "--usb-device", "msc,at=2,disk=1"]
    cmd = [args.emu, "--budget", "20G", "--timeout", "200", "--rtc-time", "1700000000", "--console", "stdio", *emu,
           *strict_caches.stats_option(emu), args.kernel, "root=sd0a"]
    print("$ " + " ".join(cmd))
    rc, lines = boot_console.run(cmd)
    bad = [b for b in boot_console.ended_badly(rc, lines) if "status" not in b]
    if rc != 5:
        bad.append(f"the run did not end in the power cut (status {rc}, not 5)")
    bad += boot_console.missing_in_order(lines, ["umass-root: started", "umass-root: passed", "umass-root: flushed 100",
                                                 "umass-root: writing 300"])
    if "umass-root: the power stayed on" in lines:
        bad.append("the third write did not cut the power")
    with open(cut, "rb") as f:
        img = f.read()
    written = lambda sector: bytes(((sector + b * 3) & 0xff) for b in range(4096))
    if img[100 * 512:100 * 512 + 4096] != written(100):
        bad.append("the write flushed before the power cut is not on the disk")
    if img[300 * 512:300 * 512 + 4096] != bytes(4096):
        bad.append("the write the power went with reached the disk")
    if not any(l.startswith("sd0 at scsibus0 target 0 lun 0") for l in lines):
        bad.append("sd0 did not attach at scsibus0")
    want = bytes(((i * 7 + (i >> 8)) & 0xff) for i in range(20000))
    for t in ("fls", "icat"):
        if not shutil.which(t):
            bad.append(f"{t} (sleuthkit) is not installed")
    if not bad:
        # Partition a of the image builder's label starts at sector 63.
        listing = subprocess.run(["fls", "-f", "ufs2", "-o", "63", args.work], capture_output=True,
                                 text=True).stdout
        inode = next((l.split()[1].rstrip(":") for l in listing.splitlines() if l.endswith("\twritten.bin")), None)
        if inode is None:
            bad.append("sleuthkit finds no /written.bin:\n" + listing)
        else:
            got = subprocess.run(["icat", "-f", "ufs2", "-o", "63", args.work, inode], capture_output=True).stdout
            if got != want:
                bad.append("sleuthkit reads %d bytes of /written.bin, not the 20000 written" % len(got))
    return boot_console.verdict(bad, "umass root")


if __name__ == "__main__":
    sys.exit(main())
