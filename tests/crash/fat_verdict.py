#!/usr/bin/env python3
"""The verdict on a FAT image a power cut left (tests/crash/crash_check.py
--fs msdos).

fsck.fat -n runs on a copy; a cut may leave what it finds about files the
workload had not made durable (lost clusters, a size its chain does not
match, a free count or FSInfo hint out of date), but nothing about a file
whose last line before the cut was a mark: its chain must be whole, so
fsck.fat names no such path, and mcopy gives back exactly the marked
bytes.  Such files are read one by one (a file the cut left pointing at
a free cluster makes the mtools stop, which must not hide the others);
the scratch disk's tree as built is read with mcopy -s
(tools/fat/fat_readers_check.py).  Names are compared without case.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "fat"))
import fat_readers_check as frc  # noqa: E402

# fsck.fat -n's lines that are no finding.
QUIET = re.compile(r"^(fsck\.fat \d|Checking |Starting check|Leaving filesystem unchanged|.*: \d+ files, \d+/\d+ clusters)")


def fsck(img):
    """fsck.fat -n's status and its finding lines (a path line starts a
    finding about that path: "/A/F2" then "  File size is ...")."""
    with tempfile.TemporaryDirectory(prefix="fatverdict-") as work:
        copy = os.path.join(work, "cut.img")
        shutil.copyfile(img, copy)
        try:
            p = subprocess.run(["fsck.fat", "-n", copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin"))
        except FileNotFoundError:
            return 127, ["fsck.fat: not installed"]
        lines = [l.rstrip() for l in p.stdout.decode(errors="replace").splitlines()]
        return p.returncode, [l for l in lines if l.strip() and not QUIET.match(l.strip()) and copy not in l]


def named_paths(findings):
    """The paths fsck.fat's findings name (upper case)."""
    return {l.strip().upper() for l in findings if l.startswith("/")}


def tree(img, work):
    """PATH (upper case) -> (type, size, sha256) of the image as mcopy reads it."""
    sub = tempfile.mkdtemp(prefix="fattree-", dir=work)
    try:
        rows, bad = frc.tree(img, sub)
    finally:
        shutil.rmtree(sub, ignore_errors=True)
    return ({p.upper(): v for p, v in rows.items()} if rows is not None else None), bad


def file_bytes(img, path, work):
    """The bytes of PATH on the image as mcopy reads them, or None."""
    out = os.path.join(work, "one-file")
    rc, _ = frc.run(["mcopy", "-n", "-i", img, "::" + path, out])
    if rc != 0 or not os.path.isfile(out):
        return None
    with open(out, "rb") as fh:
        data = fh.read()
    os.unlink(out)
    return data


def check_image(img, durable_paths, base, tag, work):
    """Faults of a cut (or uncut) image: DURABLE_PATHS maps a path to the
    (size, sha256) it must hold or None; BASE is the scratch disk's own
    files, which the workload never touches."""
    rc, findings = fsck(img)
    if rc not in (0, 1):
        return [f"{tag}: fsck.fat -n: status {rc}: {' | '.join(findings)}"]
    bad = []
    named = named_paths(findings)
    want = dict(base)
    want.update(durable_paths)
    for path, mark in sorted(want.items()):
        if mark is None:
            continue
        key = path.upper()
        if key in named:
            bad.append(f"{tag}: fsck.fat -n names {path}, made durable: " + " | ".join(findings))
        data = file_bytes(img, path, work)
        if data is None:
            bad.append(f"{tag}: {path} was made durable ({mark[0]} bytes) but mcopy cannot read it")
            continue
        h = hashlib.sha256(data).hexdigest()
        if (len(data), h) != (int(mark[0]), mark[1]):
            bad.append(f"{tag}: {path} holds {len(data)} bytes {h[:16]}, made durable as {mark[0]} bytes {mark[1][:16]}")
    return bad
