#!/usr/bin/env python3
"""Makes a FAT image from a manifest with mkfs.fat and the mtools.

  mkfatimage.py -o IMG --size 1440K [--src DIR] [--tree TREE]
                [--fix "FATFIX-OPTIONS"] [--short-only] [--label]
                MANIFEST [-- MKFS.FAT-OPTIONS...]

The manifest is the one of tools/ffs/mkffsimage.cpp, of directories and
files only (FAT has no other kinds; modes and owners are the mount's).
Its tree is written to DIR (kept when --src is given) and copied in with
mmd and mcopy, which give a name that is not a plain upper-case 8.3 name
long-name slots.  --fix runs tools/fat/fatfix.py with those options on
the finished image (the FAT32 FSInfo trail signature, no mirroring,
...).  --tree writes the listing the tree should give ("PATH
TYPE SIZE SHA256", as tools/ffs/tests/manifest_tree.py prints it) under
the names the kernel lists: a name mcopy keeps as a short name alone
(8.3, one case in each part) in upper case; with --short-only (a mount
that reads short names alone, as GEMDOS does) every name in lower case.
The
image must pass fsck.fat -n (-A for the Atari variant, whose boot sector
has no label field for it to find wrong), or nothing is left behind.

With --label IMG is a disk: a native label (tools/mkdiskimage.py) in its
sector 1 holds the volume in partition a, of type msdos, from sector 63.

Images are reproducible: volume id 5e0a1b2c, mkfs.fat --invariant, every
time stamp at EPOCH.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ffs", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "ext2"))
import manifest_tree as mt  # noqa: E402
import mkext2image as tree_writer  # noqa: E402

EPOCH = 1798761600  # 2027-01-01 00:00:00 UTC


def run(cmd, what):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise SystemExit("mkfatimage: %s failed (%d): %s" % (what, p.returncode, p.stdout.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


# fsck.fat reads a label field that the Atari boot sector does not have
# and calls the zeros there an invalid label; on such an image that is
# the one complaint that is not a fault.
ATARI_LABEL_NOTE = ("Label '' stored in boot sector is not valid.", "Auto-removing label from boot sector.")


def fsck(img, atari):
    cmd = ["fsck.fat", "-n"] + (["-A"] if atari else []) + [img]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.decode(errors="replace")
    if p.returncode == 0:
        return
    lines = [ln.strip() for ln in out.splitlines()[1:] if ln.strip()]
    complaints = [ln for ln in lines if ln != "Leaving filesystem unchanged." and not ln.startswith(img + ":")]
    if not (atari and p.returncode == 1 and tuple(complaints) == ATARI_LABEL_NOTE):
        raise SystemExit("mkfatimage: fsck.fat -n failed (%d): %s" % (p.returncode, out))


SHORT_CHARS = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$%'-_@~`!(){}^#&")


def single_case(part):
    return not (any(c.islower() for c in part) and any(c.isupper() for c in part))


def shown(component):
    """A name as the kernel lists it: the mtools keep a name that fits 8.3
    and is of one case in each part as a short name alone (its case in
    bits the kernel does not read), which then lists in upper case."""
    base, dot, ext = component.rpartition(".") if "." in component else (component, "", "")
    fits = (0 < len(base) <= 8 and len(ext) <= 3 and "." not in base and (ext or not dot)
            and all(ord(c) >= 0x80 or c.upper().encode("latin-1")[0] in SHORT_CHARS for c in base + ext))
    return component.upper() if fits and single_case(base) and single_case(ext) else component


def listing(manifest, short_only):
    rows = []
    for line in mt.expected_tree(manifest):
        path, rest = line.rsplit(" ", 3)[0], line.rsplit(" ", 3)[1:]
        path = path.lower() if short_only else "/".join(shown(c) if c else c for c in path.split("/"))
        rows.append(" ".join([path] + rest))
    return sorted(rows, key=lambda r: r.rsplit(" ", 3)[0].encode("latin-1"))


def kib(size):
    return mt.number(size) // 1024


def copy_in(img, src):
    for top, dirs, files in os.walk(src):
        dirs.sort()
        rel = os.path.relpath(top, src)
        target = "::" if rel == "." else "::/" + rel
        for d in dirs:
            run(["mmd", "-i", img, target + "/" + d], "mmd " + d)
        for f in sorted(files):
            run(["mcopy", "-m", "-i", img, os.path.join(top, f), target + "/" + f], "mcopy " + f)


LABEL_START = 63


def labelled(path):
    """Puts the volume at path into partition a of a labelled disk."""
    sys.path.insert(0, os.path.join(HERE, ".."))
    import mkdiskimage
    with open(path, "rb") as fh:
        fs = fh.read()
    n = len(fs) // 512
    disk = mkdiskimage.build_image(LABEL_START + n, label_parts={0: (LABEL_START, n, mkdiskimage.fstype_number("msdos"))},
                                   data=[(LABEL_START, fs)])
    with open(path, "wb") as fh:
        fh.write(disk)


def make(a, src):
    for kind, path, _ in mt.entries(a.manifest):
        if kind not in ("dir", "file"):
            raise SystemExit("mkfatimage: %s: kind %s has no FAT form" % (path, kind))
    tree_writer.build_tree(a.manifest, src, None)
    tree_writer.pin_times(src)
    if os.path.exists(a.o):
        os.unlink(a.o)
    run(["mkfs.fat", "-C", "--invariant", "-i", "5e0a1b2c"] + a.mkfs + [a.o, str(kib(a.size))], "mkfs.fat")
    copy_in(a.o, src)
    if a.fix:
        run([sys.executable, os.path.join(HERE, "fatfix.py"), a.o] + a.fix.split(), "fatfix.py " + a.fix)
    fsck(a.o, "-A" in a.mkfs)
    if a.label:
        labelled(a.o)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("-o", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--src")
    ap.add_argument("--tree")
    ap.add_argument("--fix")
    ap.add_argument("--short-only", action="store_true")
    ap.add_argument("--label", action="store_true")
    ap.add_argument("manifest")
    ap.add_argument("mkfs", nargs="*")
    a = ap.parse_args(argv)
    with mt.building(a.o, "mkfatimage-") as work:
        src = os.path.join(work, "src")
        make(a, src)
        if a.src:
            shutil.rmtree(a.src, ignore_errors=True)
            shutil.copytree(src, a.src)
        if a.tree:
            mt.write_listing(a.tree, listing(a.manifest, a.short_only))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
