#!/usr/bin/env python3
"""Boots the cleaner's init (tests/user/lfs_clean_init.c) on a log-structured
volume and judges the run on the host.

  lfs_clean_board_check.py --emu EMU --kernel KERNEL --root ROOT --volume IMG
                           --work OUT --checker tools/lfs/lfscheck.py

ROOT is wd0 (copy-on-write); a copy of IMG at OUT is wd1, under strict
caches.  The console must show "lfsclean: passed, 0 failed checks", the
cleaner's test mode passed, and the halt; the first cleaner run must end
with more clean segments than it began with; each cleaning must leave the
tree listed before it ("before: ...") exactly as listed after it ("after:"
and "tree:"); and the checker must find OUT clean, holding the last tree.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "ffsboot"))
import boot_console  # noqa: E402


def listings(lines):
    """The "before"/"after"/"tree" listings in console order: (label, rows)."""
    out = []
    for l in lines:
        m = re.match(r"(before|after|tree): (/.*)$", l)
        if not m:
            continue
        if not out or out[-1][0] != m.group(1):
            out.append((m.group(1), []))
        out[-1][1].append(m.group(2))
    return out


def listing_faults(lines):
    got = listings(lines)
    labels = [label for label, _ in got]
    if labels != ["before", "after", "before", "tree"]:
        return ["the listings came as %s" % labels]
    bad = []
    for (a, ra), (b, rb) in ((got[0], got[1]), (got[2], got[3])):
        if sorted(ra) != sorted(rb):
            gone, new = sorted(set(ra) - set(rb)), sorted(set(rb) - set(ra))
            bad.append("cleaning changed the tree: %d rows lost (%s), %d new (%s)" %
                       (len(gone), "; ".join(gone[:3]), len(new), "; ".join(new[:3])))
    return bad


def cleaner_faults(lines):
    done = [re.match(r"lfs_cleaner: done clean (\d+) -> (\d+)", l) for l in lines]
    done = [m for m in done if m]
    if len(done) < 2:
        return ["the cleaner did not finish both runs (%d)" % len(done)]
    first = done[0]
    if int(first.group(2)) <= int(first.group(1)):
        return ["the cleaner regained no segment: clean %s -> %s" % (first.group(1), first.group(2))]
    return []


def checker_listing(rows):
    """The last listing as the checker's --expect wants it: the board lists
    what lies under the mount point, so the root's own row is added (its
    size moves with every directory block the cleaner rewrites)."""
    if any(r.split(" ", 1)[0] == "/" for r in rows):
        return list(rows)
    return ["/ d * -"] + list(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--root", "--volume", "--work", "--checker"):
        ap.add_argument(name, required=True)
    ap.add_argument("--budget", default="200G")
    ap.add_argument("--timeout", type=float, default=900)
    a = ap.parse_args()
    shutil.copyfile(a.volume, a.work)
    extra = ["--disk", a.work + ",channel=0,drive=1", "--cache", "strict"]
    cmd = boot_console.command(a.emu, a.kernel, a.root + ",channel=0,drive=0,cow", a.budget, a.timeout,
                               emu_options=extra)
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    bad += boot_console.missing_in_order(lines, ["lfs_cleaner: test passed", "lfsclean: passed, 0 failed checks",
                                                 "The operating system has halted."])
    bad += cleaner_faults(lines) + listing_faults(lines)
    got = listings(lines)
    if not bad:
        tree_file = a.work + ".tree"
        with open(tree_file, "w", encoding="latin-1") as fh:
            fh.write("\n".join(checker_listing(got[-1][1])) + "\n")
        c = subprocess.run([sys.executable, a.checker, a.work, "--expect", tree_file], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        print(c.stdout, end="")
        if c.returncode != 0:
            bad.append("the checker found faults in the cleaned volume")
    return boot_console.verdict(bad, "cleaner board run")


if __name__ == "__main__":
    sys.exit(main())
