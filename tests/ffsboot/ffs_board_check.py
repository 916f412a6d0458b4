#!/usr/bin/env python3
"""Boots the kernel on a writable copy of a root image whose init is the
file-system test init (tests/user/fstest_init.c), then checks the image the
run left behind on the host.

  ffs_board_check.py --emu EMU --kernel KERNEL --image IMG --work OUT
                     --checker readers_check.py [--ide CHIP] [--discard]

With --scsi MODEL the disk is sd0 at target 0 of that adapter's bus
(with --disk-opts, under strict caches) and the root sd0a; --expect-line
adds text some console line must hold (given N times, N lines).  The console must show the root
on wd0a (sd0a) mounted as ffs and "fstest: passed"; the "tree: ..." lines the program printed are the listing the
checker's image tree must equal (readers_check.py --expect-tree), and the
checker must find no fault.  The independent readers it then runs are
reported; their disagreements fail the run with --strict-readers.  The test init
fills the file system with a marker and frees it again at the end: with
--discard (the root remounted with discard, the drive trimming) the
marker must be gone from the image but for the last range the file system
was still collecting (freed without a discard at unmount); without it the
freed blocks still hold it.  When the kernel halts, a key is typed and the run ends with the
reset.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_console  # noqa: E402

# Noise a boot must not print: the statistics clock counts its overruns.
NOISE = "Statclock overrun"

MARKER = b"FSTEST-FREED-ME"


def boot(args, profile_file):
    disk = f"{args.work},channel=0,drive=0" + (",trim=on" if args.discard else "")
    scsi = []
    if args.scsi:
        # The disk at target 0 of the adapter's bus: sd0.
        disk = f"{args.work},scsi=0,target=0{args.disk_opts}"
        scsi = ["--scsi", args.scsi, "--cache", "strict"]
    profile = []
    if args.calls:
        for spec, _ in args.calls:
            profile += ["--profile", spec]
        profile += ["--profile-file", profile_file]
    return boot_console.run(boot_console.command(args.emu, args.kernel, disk, args.budget, args.timeout, args.ide,
                                                 [*profile, *scsi, *args.emu_option], args.boot_args,
                                                 root="sd0a" if args.scsi else "wd0a"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--checker")
    ap.add_argument("--expect", action="append", default=[],
                    help="a console line, in order; the image is then not checked (other inits)")
    ap.add_argument("--ide", default="m5229")
    ap.add_argument("--scsi", help="a --scsi model: the root disk is sd0 at its target 0, under strict caches")
    ap.add_argument("--disk-opts", default="", help="with --scsi, the disk's keys (,KEY=VALUE...)")
    ap.add_argument("--expect-line", action="append", default=[],
                    help="text a console line of the run must hold (the image is still checked); "
                         "given N times, N lines must")
    ap.add_argument("--discard", action="store_true")
    ap.add_argument("--strict-readers", action="store_true",
                    help="a reader's disagreement with the checker fails the run too")
    ap.add_argument("--emu-option", action="append", default=[], help="an option passed to the emulator")
    ap.add_argument("--budget", default="60G")
    ap.add_argument("--timeout", type=float, default=280)
    ap.add_argument("--calls", action="append", default=[], metavar="SPEC=N",
                    type=lambda c: (c.rpartition("=")[0], int(c.rpartition("=")[2])),
                    help="the profiled SPEC (the emulator's --profile) is entered exactly N times")
    ap.add_argument("boot_args", nargs="*", help="boot arguments after root=wd0a")
    args = ap.parse_args()

    shutil.copyfile(args.image, args.work)
    profile_file = args.work + ".profile"
    rc, lines = boot(args, profile_file)
    bad = []
    if args.calls:
        got = {}
        with open(profile_file, errors="replace") as f:
            for l in f:
                m = re.match(r"profile (.*): calls=(\d+)", l)
                if m:
                    got[m.group(1)] = int(m.group(2))
        for spec, n in args.calls:
            if got.get(spec) != n:
                bad.append(f"{spec} entered {got.get(spec)} times, expected {n}")
    bad += boot_console.ended_badly(rc, lines)
    if any(NOISE in l for l in lines):
        bad.append(f"the console shows {NOISE!r}")
    if args.expect:
        bad += boot_console.missing_in_order(lines, args.expect)
        return boot_console.verdict(bad, "boot")
    disk = "sd0" if args.scsi else "wd0"
    for want in (f"root on {disk}a dumps on {disk}b", "root file system type: ffs", "fstest: passed, 0 failed checks",
                 "The operating system has halted."):
        if want not in lines:
            bad.append(f"missing console line {want!r}")
    for want in dict.fromkeys(args.expect_line):
        times = args.expect_line.count(want)
        held = sum(want in l for l in lines)
        if held < times:
            bad.append(f"{held} console lines hold {want!r}, not {times}")
    tree = [l[len("tree: "):] for l in lines if l.startswith("tree: ")]
    if not tree:
        bad.append("no tree listing")
    tree_file = args.work + ".tree"
    with open(tree_file, "w", encoding="latin-1") as f:
        f.write("\n".join(tree) + "\n")

    if not bad:
        c = subprocess.run([sys.executable, args.checker, args.work, "--expect-tree", tree_file],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(c.stdout, end="")
        out = c.stdout.splitlines()
        if "OK ffscheck: no fault" not in out or any(l.startswith("MISMATCH tree") for l in out) or \
                not any(l.startswith("OK tree") for l in out):
            bad.append("the image checker finds a fault or the tree differs from the listing")
        elif c.returncode != 0:
            readers = [l for l in out if l.startswith("MISMATCH")]
            if args.strict_readers:
                bad.append("a reader disagrees with the checker")
            else:
                print("NOTE: %d reader disagreement(s), not counted without --strict-readers" % len(readers))

    # Bytes of the image in 1 KiB units that still hold the marker.
    with open(args.work, "rb") as f:
        data = f.read()
    marked = set()
    at = data.find(MARKER)
    while at >= 0:
        marked.add(at // 1024)
        at = data.find(MARKER, at + 1)
    print("fill marker in %d KiB of the image" % len(marked))
    # The range a discard mount is still collecting at unmount (at most 100
    # KiB, and the block it ends in) is freed without a discard request.
    if args.discard and len(marked) > 100 + 64:
        bad.append("freed blocks still hold the fill marker after a discard mount")
    if not args.discard and len(marked) < 1024:
        bad.append("the fill marker is not in the freed blocks (did the fill run write?)")

    return boot_console.verdict(bad, "ffs board run")


if __name__ == "__main__":
    sys.exit(main())
