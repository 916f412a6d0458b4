#!/usr/bin/env python3
"""The read-only scratch-volume run (tests/user/fsimg_init.c) of an ISO
9660 volume in the emulated CD-ROM drive.

  cd9660_cd_board_check.py --emu EMU --kernel KERNEL --root ROOT --volume ISO
                           --source-tree TREE [--session-file FILE] [--expect LINE ...]

ROOT (its /etc/fsimg.conf names cd0a) is wd0, copy-on-write; ISO is the
disc of the ATAPI drive on the second channel, with a second session
starting at the block FILE holds when given, under strict caches.  The console must show
every --expect line in order, "fsimg: passed, 0 failed checks" and the
halt; the guest's "source: ..." listing must equal TREE, and pycdlib
(tools/iso/iso_readers_check.py) must read that listing off the disc at
the same session.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "fsimg"))
sys.path.insert(0, os.path.join(TOP, "tests", "ffsboot"))
import boot_console  # noqa: E402
import fsimg_board_check as fsimg  # noqa: E402

READERS_CHECK = os.path.join(TOP, "tools", "iso", "iso_readers_check.py")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--root", "--volume", "--source-tree"):
        ap.add_argument(name, required=True)
    ap.add_argument("--session-file")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--budget", default="60G")
    ap.add_argument("--timeout", type=float, default=280)
    a = ap.parse_args()
    a.session = None
    if a.session_file:
        with open(a.session_file) as fh:
            a.session = int(fh.read())
    disc = a.volume + ",type=cd,channel=1,ro"
    if a.session is not None:
        disc += ",sessions=%d" % a.session
    cmd = boot_console.command(a.emu, a.kernel, a.root + ",channel=0,drive=0,cow", a.budget, a.timeout,
                               emu_options=["--disk", disc, "--cache", "strict"])
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, a.expect + ["fsimg: passed, 0 failed checks",
                                                           "The operating system has halted."])
    source = fsimg.listing(lines, "source")
    bad += fsimg.compare_source(source, a.source_tree)
    if not bad:
        fd, tree_file = tempfile.mkstemp(prefix="cd9660-cd-", suffix=".tree")
        with os.fdopen(fd, "w", encoding="latin-1") as fh:
            fh.write("\n".join(source) + "\n")
        check = [sys.executable, READERS_CHECK, a.volume, "--expect-tree", tree_file]
        if a.session is not None:
            check += ["--session", str(a.session)]
        c = subprocess.run(check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        os.unlink(tree_file)
        print(c.stdout, end="")
        if c.returncode != 0:
            bad.append("the readers' check of the disc failed")
    return boot_console.verdict(bad, "cd board run")


if __name__ == "__main__":
    sys.exit(main())
