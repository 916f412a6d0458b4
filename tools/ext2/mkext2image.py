#!/usr/bin/env python3
"""Makes an ext2 image from a manifest with mke2fs -d and debugfs.

  mkext2image.py -o IMG --size 4M [--src DIR] [--tree TREE] [--devsw FILE]
                 [--label] MANIFEST [-- MKE2FS-OPTIONS...]

The manifest is the one of tools/ffs/mkffsimage.cpp (dir, file with data=,
pattern=/pseed=, holes=, size=, link, symlink, bdev, cdev, fifo; mode=,
uid=, gid=).  Its tree is written to DIR (kept when --src is given, so
tests can compare what they read with it) and copied in by mke2fs -d;
owners, groups, modes and the special files are then set with debugfs,
so the build need not run as root.  --tree writes the listing the tree
should give ("PATH TYPE SIZE SHA256", as tools/ffs/tests/manifest_tree.py
prints it).  The image must pass e2fsck -fn, or nothing is left behind.

With --label IMG is a disk: a boot record whose 0xA9 entry and a native
label (tools/mkdiskimage.py) hold the file system in partition a, of type
ext2fs, from sector 63 (the label sits in the file system's unused first
kilobyte).

Images are reproducible: fixed UUID and hash seed (overridable in the
mke2fs options), every time stamp at EPOCH, e2fsprogs' clock pinned.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffs", "tests"))
import manifest_tree as mt  # noqa: E402

LABEL_START = 63
EPOCH = 1798761600  # 2027-01-01 00:00:00 UTC
UUID = "5e0a1b2c-0000-4000-8000-00000000e2f5"
HASH_SEED = "5e0a1b2c-0000-4000-8000-0000000000a5"
S_IFMT = {"dir": 0o040000, "file": 0o100000, "symlink": 0o120000, "cdev": 0o020000, "bdev": 0o060000,
          "fifo": 0o010000}


def write_file(host, kv, manifest):
    data = bytearray(mt.file_bytes(kv, manifest))
    holes = []
    for h in kv.get("holes", b"").decode().split(","):
        if h:
            o, n = h.split(":")
            holes.append((mt.number(o), mt.number(o) + mt.number(n)))
    size = mt.number(kv["size"].decode()) if "size" in kv else len(data)
    with open(host, "wb") as fh:
        start = 0
        for a, b in sorted(holes) + [(len(data), len(data))]:
            if a > start:
                fh.seek(start)
                fh.write(data[start:min(a, len(data))])
            start = max(start, b)
        fh.truncate(size)


def mknod(path, what):
    # debugfs makes the node in its current directory.
    parent, name = os.path.split(path)
    return ["cd %s" % (parent or "/"), "mknod %s %s" % (name, what), "cd /"]


def build_tree(manifest, src, devsw):
    """Writes the tree under src; returns the debugfs commands that finish it."""
    majors = mt.devsw_table(devsw)
    cmds = []
    for kind, path, kv in mt.entries(manifest):
        host = src + path
        if kind == "dir":
            os.makedirs(host, exist_ok=True)
        elif kind == "file":
            os.makedirs(os.path.dirname(host), exist_ok=True)
            write_file(host, kv, manifest)
        elif kind == "link":
            os.link(src + "/" + kv["target"].decode("latin-1").strip("/"), host)
            continue  # the target's inode carries the attributes
        elif kind == "symlink":
            os.makedirs(os.path.dirname(host), exist_ok=True)
            os.symlink(kv["target"], host.encode("latin-1"))
        elif kind in ("bdev", "cdev"):
            if "major" in kv:
                major = mt.number(kv["major"].decode())
            else:
                b, c = majors[kv["driver"].decode()]
                major = b if kind == "bdev" else c
            minor = mt.number(kv.get("minor", b"0").decode())
            cmds += mknod(path, "%s %d %d" % (kind[0], major, minor))
        elif kind == "fifo":
            cmds += mknod(path, "p")
        else:
            raise SystemExit("mkext2image: %s: kind %s has no ext2 form" % (path, kind))
        default = 0o755 if kind == "dir" else 0o777 if kind == "symlink" else 0o644
        mode = int(kv["mode"].decode(), 8) if "mode" in kv else default
        cmds.append("sif %s mode 0%o" % (path, S_IFMT[kind] | mode))
        for field in ("uid", "gid"):
            cmds.append("sif %s %s %d" % (path, field, mt.number(kv.get(field, b"0").decode())))
        # The copied inodes' change times are the host files'.
        cmds += ["sif %s %s @%d" % (path, field, EPOCH) for field in ("ctime", "atime", "mtime")]
    return cmds


def pin_times(src):
    for top, dirs, files in os.walk(src, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(top, name), (EPOCH, EPOCH), follow_symlinks=False)
    os.utime(src, (EPOCH, EPOCH))


def run(cmd, env, what):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    text = p.stdout.decode(errors="replace")
    if p.returncode != 0:
        raise SystemExit("mkext2image: %s failed (%d):\n%s" % (what, p.returncode, text))
    return text


def extended(opts):
    """The mke2fs options with one -E holding the fixed seed and root owner."""
    rest, ext = [], ["root_owner=0:0", "hash_seed=" + HASH_SEED]
    i = 0
    while i < len(opts):
        if opts[i] == "-E":
            ext += opts[i + 1].split(",")
            i += 2
            continue
        rest.append(opts[i])
        i += 1
    return rest + ["-E", ",".join(ext)]


def make(a, src):
    env = dict(os.environ, E2FSPROGS_FAKE_TIME=str(EPOCH), TZ="UTC", MKE2FS_SKIP_CHECK_MSG="1",
               PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    cmds = build_tree(a.manifest, src, a.devsw)
    pin_times(src)
    if os.path.exists(a.output):
        os.unlink(a.output)
    with open(a.output, "wb") as fh:
        fh.truncate(mt.number(a.size))
    opts = extended(a.mke2fs)
    if "-U" not in opts:
        opts += ["-U", UUID]
    run(["mke2fs", "-q", "-F"] + opts + ["-d", src, a.output], env, "mke2fs")
    with tempfile.NamedTemporaryFile("w", suffix=".debugfs") as fh:
        fh.write("\n".join(cmds) + "\n")
        fh.flush()
        out = run(["debugfs", "-w", "-f", fh.name, a.output], env, "debugfs")
    errors = [line for line in out.splitlines() if line.strip() and not line.startswith(("debugfs", "Allocated inode"))]
    if errors:
        raise SystemExit("mkext2image: debugfs: " + "\n".join(errors))
    run(["e2fsck", "-fn", a.output], env, "e2fsck -fn")


def labelled(path):
    """Puts the file system at path into partition a of a labelled disk."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import mkdiskimage
    with open(path, "rb") as fh:
        fs = fh.read()
    n = len(fs) // 512
    disk = bytearray(mkdiskimage.build_image(LABEL_START + n, mbr_entries=[(0xA9, LABEL_START, n)],
                                   label_parts={0: (LABEL_START, n, mkdiskimage.fstype_number("ext2fs"))}))
    at = LABEL_START * 512
    disk[at + 1024:at + len(fs)] = fs[1024:]
    with open(path, "wb") as fh:
        fh.write(disk)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", dest="output", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--src")
    ap.add_argument("--tree")
    ap.add_argument("--devsw")
    ap.add_argument("--label", action="store_true")
    ap.add_argument("manifest")
    ap.add_argument("mke2fs", nargs="*")
    a = ap.parse_args(argv)
    tmp = None
    src = a.src
    if src is None:
        tmp = tempfile.mkdtemp(prefix="mkext2image-")
        src = os.path.join(tmp, "tree")
    elif os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    try:
        make(a, src)
        if a.label:
            labelled(a.output)
    except SystemExit:
        if os.path.exists(a.output):
            os.unlink(a.output)
        raise
    finally:
        if tmp:
            shutil.rmtree(tmp)
    if a.tree:
        # mke2fs makes lost+found in every image.
        mt.write_listing(a.tree, sorted(mt.expected_tree(a.manifest, a.devsw) + ["/lost+found d * -"],
                                        key=lambda x: x.encode("latin-1")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
