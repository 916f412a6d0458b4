#!/usr/bin/env python3
"""Makes an ISO 9660 image from a manifest with xorriso or genisoimage.

  mkisoimage.py -o IMG [--tool xorriso|genisoimage] [--src DIR] [--tree TREE]
                [--append MANIFEST2 --session-file FILE]
                MANIFEST [-- TOOL-OPTIONS...]

The manifest is the one of tools/ffs/mkffsimage.cpp.  Its tree is written
to DIR (kept when --src is given) and given to the tool: "xorriso -as
mkisofs" or genisoimage, with the options after "--" (-R, -J, -iso-level
N, ...).  Device nodes need the tool to run as root, so they are left to
manifests of Rock Ridge images built as root; symbolic links and names
are the tool's to record.

--append makes a second session of MANIFEST2's tree, added to the first
(genisoimage -C/-M), written after the first session's last block; its
start block goes to --session-file, the slot a CD's session list or a
label's partition gives the reader.  --tree writes the listing the last
session should give ("PATH TYPE SIZE SHA256", as tools/ffs/tests/
manifest_tree.py prints it): for --append, the union of both trees; with
genisoimage, -R and directories deeper than eight levels, /rr_moved too.
Names are read from the manifest as UTF-8 (-input-charset).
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

BLOCK = 2048


def run(cmd, what):
    env = dict(os.environ, TZ="UTC", SOURCE_DATE_EPOCH=str(tree_writer.EPOCH))
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise SystemExit("mkisoimage: %s failed (%d): %s" % (what, p.returncode, p.stdout.decode(errors="replace")))


def byte_names(src):
    """The tree writer names host files by the manifest's bytes read as
    Latin-1 characters; gives them back the bytes themselves (UTF-8 names
    stay UTF-8)."""
    for top, dirs, files in os.walk(src, topdown=False):
        for n in dirs + files:
            raw = n.encode("latin-1", errors="surrogateescape") if all(ord(c) < 256 for c in n) else None
            if raw is not None and raw != n.encode():
                os.rename(os.path.join(top, n).encode(), os.path.join(top.encode(), raw))


def write_tree(manifest, src):
    cmds = tree_writer.build_tree(manifest, src, None)
    byte_names(src)
    if any(c.startswith("mknod") for c in cmds):
        raise SystemExit("mkisoimage: %s: device nodes cannot be made here" % manifest)
    tree_writer.pin_times(src)


def tool_cmd(tool, opts, out, src):
    base = ["xorriso", "-as", "mkisofs"] if tool == "xorriso" else ["genisoimage"]
    return base + ["-quiet", "-input-charset", "UTF-8"] + opts + ["-o", out, src]


def append_session(a, work, src):
    first = os.path.getsize(a.o)
    start = (first + BLOCK - 1) // BLOCK
    src2 = os.path.join(work, "src2")
    shutil.copytree(src, src2, symlinks=True)
    write_tree(a.append, src2)
    part = os.path.join(work, "part2.iso")
    run(["genisoimage", "-quiet", "-input-charset", "UTF-8"] + a.opts + ["-C", "0,%d" % start, "-M", a.o, "-o", part, src2], "second session")
    with open(a.o, "r+b") as out, open(part, "rb") as p2:
        out.truncate(start * BLOCK)
        out.seek(start * BLOCK)
        shutil.copyfileobj(p2, out)
    with open(a.session_file, "w") as fh:
        fh.write("%d\n" % start)
    return src2


def tree_lines(a):
    rows = dict((line.rsplit(" ", 3)[0], line) for line in mt.expected_tree(a.manifest))
    if a.append:
        rows.update((line.rsplit(" ", 3)[0], line) for line in mt.expected_tree(a.append))
    # genisoimage's Rock Ridge moves directories below the eighth level into
    # a visible directory of the root, which the reader lists; xorriso
    # writes them in place.
    if a.tool == "genisoimage" and "-R" in a.opts and any(p.count("/") > 8 for p in rows):
        rows["/rr_moved"] = "/rr_moved d * -"
    return [rows[k] for k in sorted(rows, key=lambda p: p.encode("latin-1"))]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("-o", required=True)
    ap.add_argument("--tool", default="xorriso", choices=("xorriso", "genisoimage"))
    ap.add_argument("--src")
    ap.add_argument("--tree")
    ap.add_argument("--append")
    ap.add_argument("--session-file")
    ap.add_argument("manifest")
    ap.add_argument("opts", nargs="*")
    a = ap.parse_args(argv)
    if a.append and (not a.session_file or a.tool != "genisoimage"):
        ap.error("--append needs --session-file and --tool genisoimage")
    with mt.building(a.o, "mkisoimage-") as work:
        src = os.path.join(work, "src")
        write_tree(a.manifest, src)
        if os.path.exists(a.o):
            os.unlink(a.o)
        run(tool_cmd(a.tool, a.opts, a.o, src), a.tool)
        if a.append:
            src = append_session(a, work, src)
        if a.src:
            shutil.rmtree(a.src, ignore_errors=True)
            shutil.copytree(src, a.src, symlinks=True)
        if a.tree:
            mt.write_listing(a.tree, tree_lines(a))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
