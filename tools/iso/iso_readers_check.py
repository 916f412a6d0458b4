#!/usr/bin/env python3
"""Checks an ISO 9660 image with pycdlib and lists its tree.

  iso_readers_check.py IMG [--expect-tree TREE] [--list] [--session LBA]
                       [--names rr|joliet|iso9660]

pycdlib opens the image and walks it by the names a reader of it shows:
Rock Ridge when the volume has it, else Joliet, else the ISO names in
lower case without version or a dot before it (--names chooses).  The
listing is "PATH TYPE SIZE SHA256" (directories "*", a symbolic link's
target hashed, a Rock Ridge device node "c 0 MAJ,MIN" or "b 0 MAJ,MIN"
from its own directory record), as tools/ffs/tests/manifest_tree.py
prints it.  With
--expect-tree it must equal TREE ("*" matches); paths a reader that does
not follow Rock Ridge relocation cannot agree on (below the eighth level,
inside rr_moved) are left out on both sides.  --session reads the
session whose volume descriptors start at LBA + 16 (they are copied over
the first session's on a temporary copy; extents are absolute).

Each disagreement is one "MISMATCH ..." line; exit status 1 on any.  Run
by any python3: without pycdlib it runs itself again with the system's.
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile

BLOCK = 2048

try:
    import pycdlib
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    print("MISMATCH pycdlib: not installed")
    sys.exit(1)


def plain(name):
    name = name.split(";", 1)[0]
    return (name[:-1] if name.endswith(".") else name).lower()


def relocated(path):
    return path.startswith("/rr_moved/") or path.count("/") >= 8


def walk(iso, names):
    key = {"rr": "rr_path", "joliet": "joliet_path", "iso9660": "iso_path"}[names]
    rows = {}
    for top, dirs, files in iso.walk(**{key: "/"}):
        shown = top if names != "iso9660" else "/".join(plain(c) for c in top.split("/"))
        rows[shown] = ("d", "*", "-")
        for d in dirs:
            rows[(shown.rstrip("/") + "/" + (plain(d) if names == "iso9660" else d))] = ("d", "*", "-")
        for f in files:
            path = top.rstrip("/") + "/" + f
            p = shown.rstrip("/") + "/" + (plain(f) if names == "iso9660" else f)
            rec = iso.get_record(**{key: path})
            if names == "rr" and rec.is_symlink():
                t = rec.rock_ridge.symlink_path()
                rows[p] = ("l", str(len(t)), hashlib.sha256(t).hexdigest())
                continue
            h = hashlib.sha256()
            with tempfile.TemporaryFile() as out:
                iso.get_file_from_iso_fp(out, **{key: path})
                out.seek(0)
                n = 0
                for chunk in iter(lambda: out.read(1 << 20), b""):
                    h.update(chunk)
                    n += len(chunk)
            rows[p] = ("f", str(n), h.hexdigest())
    return rows


# ---- Rock Ridge device nodes, read from the directory records themselves
# (the walk above lists them as empty files).

def su_entries(rec):
    """(signature, data) of a directory record's system use entries."""
    n = rec[32]
    at = 33 + n + (1 - n % 2)
    out = []
    while at + 4 <= len(rec):
        sig, ln = rec[at:at + 2], rec[at + 2]
        if ln < 4 or at + ln > len(rec):
            break
        out.append((sig, rec[at:at + ln]))
        at += ln
    return out


def records(img, extent, size):
    """The directory records of the directory at EXTENT (SIZE bytes)."""
    img.seek(extent * BLOCK)
    data = img.read(size)
    at = 0
    while at < len(data):
        ln = data[at]
        if ln == 0:
            at = (at // BLOCK + 1) * BLOCK
            continue
        yield data[at:at + ln]
        at += ln


def rr_devices(path):
    """PATH -> ("c" or "b", "MAJ,MIN") of every Rock Ridge device node
    (PX's file type, PN's number: major in bits 8-19 of the low word,
    minor in its low 8 bits when the high word is 0)."""
    out = {}
    with open(path, "rb") as img:
        img.seek(16 * BLOCK + 156)
        root = img.read(34)
        todo = [("", int.from_bytes(root[2:6], "little"), int.from_bytes(root[10:14], "little"))]
        seen = set()
        while todo:
            top, extent, size = todo.pop()
            if extent in seen:
                continue
            seen.add(extent)
            for rec in records(img, extent, size):
                if rec[32] == 1 and rec[33] in (0, 1):
                    continue
                ents = dict(su_entries(rec))
                name = ents.get(b"NM", b"\0" * 5)[5:].decode("utf-8", errors="surrogateescape")
                p = top + "/" + name
                if rec[25] & 2:
                    todo.append((p, int.from_bytes(rec[2:6], "little"), int.from_bytes(rec[10:14], "little")))
                    continue
                px, pn = ents.get(b"PX"), ents.get(b"PN")
                if px is None or pn is None:
                    continue
                kind = {0o020000: "c", 0o060000: "b"}.get(int.from_bytes(px[4:8], "little") & 0o170000)
                high, low = int.from_bytes(pn[4:8], "little"), int.from_bytes(pn[12:16], "little")
                major, minor = (high, low) if high else ((low >> 8) & 0xFFF, low & 0xFF)
                if kind:
                    out[p] = (kind, "%d,%d" % (major, minor))
    return out


def session_copy(img, lba, work):
    copy = os.path.join(work, "session.iso")
    shutil.copyfile(img, copy)
    with open(img, "rb") as src, open(copy, "r+b") as dst:
        src.seek((lba + 16) * BLOCK)
        descriptors = src.read(16 * BLOCK)
        dst.seek(16 * BLOCK)
        dst.write(descriptors)
    return copy


def read_tree(path):
    rows = {}
    with open(path, "rb") as fh:
        for line in fh.read().decode("utf-8", errors="surrogateescape").splitlines():
            parts = line.rsplit(" ", 3)
            if len(parts) == 4:
                rows[parts[0]] = tuple(parts[1:])
    return rows


def compare(want, got):
    bad = []
    for p in sorted(set(want) | set(got)):
        if relocated(p):
            continue
        if p not in got:
            bad.append("MISMATCH pycdlib: %s is not on the volume" % p)
        elif p not in want:
            bad.append("MISMATCH pycdlib: %s is on the volume, not in the tree" % p)
        else:
            for name, a, b in zip(("type", "size", "hash"), want[p], got[p]):
                if a != "*" and b != "*" and a != b:
                    bad.append("MISMATCH pycdlib: %s: %s %s, the tree has %s" % (p, name, b, a))
    return bad


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--expect-tree")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--session", type=int)
    ap.add_argument("--names", choices=("rr", "joliet", "iso9660"))
    a = ap.parse_args(argv)
    work = tempfile.mkdtemp(prefix="isocheck-")
    bad = []
    try:
        img = session_copy(a.image, a.session, work) if a.session else a.image
        iso = pycdlib.PyCdlib()
        iso.open(img)
        names = a.names or ("rr" if iso.has_rock_ridge() else "joliet" if iso.has_joliet() else "iso9660")
        rows = walk(iso, names)
        iso.close()
        if names == "rr":
            for p, (kind, dev) in rr_devices(img).items():
                rows[p] = (kind, "0", dev)
        if a.list:
            for p in sorted(rows, key=lambda x: x.encode("utf-8", errors="surrogateescape")):
                print("%s %s %s %s" % ((p,) + rows[p]))
        if a.expect_tree:
            bad = compare(read_tree(a.expect_tree), rows)
    except Exception as e:  # pycdlib refusing the image is a finding
        bad.append("MISMATCH pycdlib: %s" % e)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for b in bad:
        print(b)
    if not a.list or a.expect_tree:
        print("iso_readers_check: %s" % ("clean" if not bad else "%d mismatches" % len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
