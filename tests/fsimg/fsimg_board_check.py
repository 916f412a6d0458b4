#!/usr/bin/env python3
"""Boots the scratch-volume init (tests/user/fsimg_init.c) on a volume and
checks on the host what the run left on it.

  fsimg_board_check.py --emu EMU --kernel KERNEL --root ROOT [--volume IMG]
                       --work OUT --checker CHECKER [--source-tree TREE]
                       [--expect LINE ...]

ROOT (its /etc/fsimg.conf names the volume's device and type) is wd0,
copy-on-write so it stays as built; a copy of IMG, written in place at
OUT, is wd1 (drive 1 of channel 0), under strict caches.  The console
must show "fsimg: passed, 0 failed checks" and the halt, and every
--expect line in order.  The "source: ..." listing the guest printed of
the volume as it came must equal TREE (the listing the image was made
to give: "*" matches any field), so the guest read every file as its
source; the "tree: ..." listing it printed at the end is the tree
CHECKER (a readers' check: IMG --expect-tree LISTING) must find on OUT,
with no fault.

With --read-only (a file system that is read-only: the init's conf says
readonly) the guest lists the volume once: that "source: ..." listing
must equal TREE, CHECKER must find the volume clean with that tree, and
the volume's bytes must be as they came.

Without --volume the board boots ROOT itself (another init, given by the
root), copied to OUT and written in place: the --expect lines and the halt
must show, and CHECKER must find OUT clean with the tree TREE.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402


def listing(lines, label):
    return [l[len(label) + 2:] for l in lines if l.startswith(label + ": /")]


def parse(rows):
    out = {}
    for row in rows:
        parts = row.rsplit(" ", 3)
        if len(parts) == 4:
            out[parts[0]] = parts[1:]
    return out


def compare_source(got_rows, tree_file):
    with open(tree_file, encoding="latin-1") as fh:
        want = parse(fh.read().splitlines())
    got = parse(got_rows)
    bad = []
    for p in sorted(set(got) | set(want)):
        if p not in got:
            bad.append("the guest did not list %s" % p)
        elif p not in want:
            bad.append("the guest listed %s, not in the source" % p)
        else:
            for name, a, b in zip(("type", "size", "hash"), got[p], want[p]):
                if b != "*" and a != b:
                    bad.append("the guest read %s with %s %s, the source has %s" % (p, name, a, b))
    return bad


def root_run(a):
    shutil.copyfile(a.root, a.work)
    cmd = boot_console.command(a.emu, a.kernel, a.work + ",channel=0,drive=0", a.budget, a.timeout,
                               emu_options=["--cache", "strict"])
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, a.expect + ["The operating system has halted."])
    if not bad:
        c = subprocess.run([sys.executable, a.checker, a.work] + (["--expect-tree", a.source_tree] if a.source_tree
                                                                  else []),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(c.stdout, end="")
        if c.returncode != 0:
            bad.append("the readers' check of the root failed")
    return boot_console.verdict(bad, "root board run")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--root", "--work", "--checker"):
        ap.add_argument(name, required=True)
    ap.add_argument("--volume")
    ap.add_argument("--source-tree")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--read-only", action="store_true")
    ap.add_argument("--budget", default="60G")
    ap.add_argument("--timeout", type=float, default=280)
    a = ap.parse_args()
    if a.volume is None:
        return root_run(a)
    shutil.copyfile(a.volume, a.work)
    extra = ["--disk", a.work + ",channel=0,drive=1", "--cache", "strict"]
    cmd = boot_console.command(a.emu, a.kernel, a.root + ",channel=0,drive=0,cow", a.budget, a.timeout,
                               emu_options=extra)
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, a.expect + ["fsimg: passed, 0 failed checks",
                                                           "The operating system has halted."])
    source, tree = listing(lines, "source"), listing(lines, "tree")
    if a.read_only:
        tree = source
        with open(a.volume, "rb") as before, open(a.work, "rb") as after:
            if before.read() != after.read():
                bad.append("a read-only run changed the volume")
    if a.source_tree:
        bad += compare_source(source, a.source_tree)
    if not tree:
        bad.append("no tree listing")
    if not bad:
        tree_file = a.work + ".tree"
        with open(tree_file, "w", encoding="latin-1") as fh:
            fh.write("\n".join(tree) + "\n")
        c = subprocess.run([sys.executable, a.checker, a.work, "--expect-tree", tree_file], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        print(c.stdout, end="")
        if c.returncode != 0:
            bad.append("the readers' check of the volume failed")
    return boot_console.verdict(bad, "fsimg board run")


if __name__ == "__main__":
    sys.exit(main())
