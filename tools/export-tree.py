#!/usr/bin/env python3
"""Lays a root manifest (the format tools/ffs/mkffsimage.cpp reads) out as
a directory tree, for a Linux NFS server to export as the board's root.

    export-tree.py --devsw kern/subr_devsw.cpp [--define NAME=VALUE] MANIFEST DIR

Entries: dir, file (src=, data= or pattern= with pseed=, size=), link,
symlink, fifo, bdev and cdev.  Device nodes are made by mknod with the
board's own major and minor numbers (driver= looked up in the kernel's
device-switch table), which the server hands the board as they are; the
owners and modes are the manifest's.  Needs root for the device nodes and
owners.  Other image-only entries (quotas, attributes) are refused.

Run with --self-check it lays out a manifest of every kind of entry and
checks the tree it made.
"""
import argparse
import os
import re
import stat
import sys
import tempfile


class ManifestError(Exception):
    pass


MASK64 = (1 << 64) - 1


def mix64(x):
    """The image builder's pattern mixer (splitmix64's step)."""
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9 & MASK64
    x = (x ^ (x >> 27)) * 0x94D049BB133111EB & MASK64
    return x ^ (x >> 31)


def pattern_bytes(seed, size):
    out = bytearray(size)
    for off in range(0, size, 8):
        word = mix64((seed * 0x100000001B3 & MASK64) ^ (off >> 3))
        chunk = word.to_bytes(8, "little")[:size - off]
        out[off:off + len(chunk)] = chunk
    return bytes(out)


def unquote(v, line):
    if len(v) < 2 or not v.startswith('"'):
        return v
    out, i, body = bytearray(), 0, v[1:-1]
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1:i + 2]
        if e in ("n", "t", "\\", '"'):
            out += {"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"'}[e]
            i += 2
        elif e == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", body[i + 2:i + 4]):
            out.append(int(body[i + 2:i + 4], 16))
            i += 4
        else:
            raise ManifestError("line %d: bad escape" % line)
    return out.decode("latin-1")


def split_fields(s):
    """The whitespace-separated fields of a line, quotes kept, up to '#'."""
    out, cur, quoted, i = [], "", False, 0
    while i < len(s):
        c = s[i]
        if quoted and c == "\\" and i + 1 < len(s):
            cur += s[i:i + 2]
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif not quoted and c == "#":
            break
        elif not quoted and c in " \t":
            if cur:
                out.append(cur)
            cur = ""
            i += 1
            continue
        cur += c
        i += 1
    if cur:
        out.append(cur)
    return out


def load_devsw(path):
    """The kernel's name table: driver name -> (block major, character major)."""
    table = {}
    with open(path) as f:
        for l in f:
            m = re.search(r'\{"([^"]+)",\s*(-?\d+)\s*,\s*(-?\d+)', l)
            if m:
                table[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return table


def expand(v, defines, line):
    def one(m):
        if m.group(1) not in defines:
            raise ManifestError("line %d: undefined ${%s}" % (line, m.group(1)))
        return defines[m.group(1)]
    return re.sub(r"\$\{([^}]*)\}", one, v)


def entries(manifest, defines):
    """(line, keyword, path, {key: value}) of each entry."""
    with open(manifest, encoding="latin-1") as f:
        for n, raw in enumerate(f, 1):
            fields = split_fields(raw.rstrip("\n"))
            if not fields:
                continue
            if len(fields) < 2:
                raise ManifestError("line %d: entry without a path" % n)
            kv = {}
            for fld in fields[2:]:
                if "=" not in fld:
                    raise ManifestError("line %d: expected KEY=VALUE: %s" % (n, fld))
                k, v = fld.split("=", 1)
                kv[k] = expand(unquote(v, n), defines, n)
            yield n, fields[0], unquote(fields[1], n), kv


def device_number(kw, kv, devsw, line):
    if "major" in kv:
        major = int(kv["major"], 0)
    elif "driver" in kv:
        if kv["driver"] not in devsw:
            raise ManifestError("line %d: unknown driver %s (give --devsw)" % (line, kv["driver"]))
        major = devsw[kv["driver"]][0 if kw == "bdev" else 1]
        if major < 0:
            raise ManifestError("line %d: driver %s has no such major" % (line, kv["driver"]))
    else:
        raise ManifestError("line %d: device without major or driver" % line)
    minor = int(kv.get("minor", "0"), 0)
    if major > 0xFFF or minor > 0xFFFFF:
        raise ManifestError("line %d: major above 4095 or minor above 20 bits" % line)
    return os.makedev(major, minor)


def file_data(kv, manifest, line):
    given = [k for k in ("src", "data", "pattern") if k in kv]
    if len(given) > 1:
        raise ManifestError("line %d: give one of src, data and pattern" % line)
    if "src" in kv:
        src = kv["src"] if os.path.isabs(kv["src"]) else os.path.join(os.path.dirname(manifest), kv["src"])
        with open(src, "rb") as f:
            data = f.read()
    elif "pattern" in kv:
        data = pattern_bytes(int(kv.get("pseed", "1"), 0), int(kv["pattern"], 0))
    else:
        data = kv.get("data", "").encode("latin-1")
    if "size" in kv:
        size = int(kv["size"], 0)
        data = data[:size] + bytes(max(0, size - len(data)))
    return data


def place(root, path, line):
    parts = [p for p in path.split("/") if p]
    if not parts:
        return root
    if any(p in (".", "..") for p in parts):
        raise ManifestError("line %d: '.' or '..' in %s" % (line, path))
    parent = os.path.join(root, *parts[:-1])
    os.makedirs(parent, mode=0o755, exist_ok=True)
    return os.path.join(parent, parts[-1])


def lay_out(manifest, out, devsw, defines):
    """Makes the manifest's tree below out (which must exist)."""
    owners = []
    for line, kw, path, kv in entries(manifest, defines):
        target = place(out, path, line)
        mode = int(kv["mode"], 8) & 0o7777 if "mode" in kv else None
        if kw == "dir":
            os.makedirs(target, exist_ok=True)
            mode = 0o755 if mode is None else mode
        elif kw == "file":
            with open(target, "xb") as f:
                f.write(file_data(kv, manifest, line))
            mode = 0o644 if mode is None else mode
        elif kw == "link":
            os.link(place(out, kv["target"], line), target)
            continue
        elif kw == "symlink":
            os.symlink(kv["target"], target)
            owners.append((target, None, kv))
            continue
        elif kw == "fifo":
            os.mkfifo(target)
            mode = 0o644 if mode is None else mode
        elif kw in ("bdev", "cdev"):
            kind = stat.S_IFBLK if kw == "bdev" else stat.S_IFCHR
            os.mknod(target, kind | 0o600, device_number(kw, kv, devsw, line))
            mode = 0o600 if mode is None else mode
        else:
            raise ManifestError("line %d: %s has no place in an exported tree" % (line, kw))
        owners.append((target, mode, kv))
    # Modes and owners last: a directory made read-only would refuse its
    # entries.
    for target, mode, kv in reversed(owners):
        os.lchown(target, int(kv.get("uid", "0")), int(kv.get("gid", "0")))
        if mode is not None:
            os.chmod(target, mode)


SELF_MANIFEST = r"""# every kind of entry
dir /            mode=0755
dir /sbin        mode=0711
file /sbin/init  mode=0755 data="#!init\n"
file "/etc/with space" data="a\tb\x41" uid=3 gid=4
file /big        data=abc size=6
link /etc/hard   target=/sbin/init
symlink /lnk     target=../sbin/init
fifo /dev/fifo   mode=0620
cdev /dev/console driver=cons minor=0 mode=0600
bdev /dev/wd0b   driver=wd minor=1 mode=0640
cdev /dev/raw    major=12 minor=0x12345
dir /tmp         mode=01777
"""


def self_check(devsw_path):
    problems = []
    devsw = load_devsw(devsw_path)
    with tempfile.TemporaryDirectory(prefix="export-tree.") as tmp:
        manifest = os.path.join(tmp, "m")
        with open(manifest, "w") as f:
            f.write(SELF_MANIFEST)
        out = os.path.join(tmp, "root")
        os.mkdir(out)
        lay_out(manifest, out, devsw, {})
        st = lambda p: os.lstat(os.path.join(out, p))  # noqa: E731
        want_dev = {"dev/console": (stat.S_IFCHR, devsw["cons"][1], 0, 0o600),
                    "dev/wd0b": (stat.S_IFBLK, devsw["wd"][0], 1, 0o640),
                    "dev/raw": (stat.S_IFCHR, 12, 0x12345, 0o600)}
        for p, (kind, major, minor, mode) in want_dev.items():
            s = st(p)
            got = (stat.S_IFMT(s.st_mode), os.major(s.st_rdev), os.minor(s.st_rdev), stat.S_IMODE(s.st_mode))
            if got != (kind, major, minor, mode):
                problems.append("%s: type, major, minor, mode %s, want %s" % (p, got, (kind, major, minor, mode)))
        if open(os.path.join(out, "etc/with space"), "rb").read() != b"a\tbA" or st("etc/with space").st_uid != 3:
            problems.append("a quoted name with escapes and an owner")
        if open(os.path.join(out, "big"), "rb").read() != b"abc\0\0\0":
            problems.append("a file extended to its size")
        if st("etc/hard").st_ino != st("sbin/init").st_ino or os.readlink(os.path.join(out, "lnk")) != "../sbin/init":
            problems.append("a hard link and a symbolic link")
        for p, mode in (("sbin", 0o711), ("tmp", 0o1777), ("sbin/init", 0o755), ("dev/fifo", 0o620)):
            if stat.S_IMODE(st(p).st_mode) != mode:
                problems.append("%s: mode %o, want %o" % (p, stat.S_IMODE(st(p).st_mode), mode))
        for bad in ("quota user id=0\n", "file /a/../b data=x\n", "cdev /dev/x driver=nosuch\n"):
            with open(manifest, "w") as f:
                f.write(bad)
            try:
                lay_out(manifest, os.path.join(tmp, "root"), devsw, {})
                problems.append("taken: %r" % bad.strip())
            except ManifestError:
                pass
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--devsw", required=True, help="the kernel's device-switch source (kern/subr_devsw.cpp)")
    ap.add_argument("--define", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("manifest", nargs="?")
    ap.add_argument("out", nargs="?")
    args = ap.parse_args()
    if args.self_check:
        problems = self_check(args.devsw)
        for p in problems:
            print("FAIL: " + p)
        print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
        return 1 if problems else 0
    if not args.manifest or not args.out:
        ap.error("MANIFEST and DIR are needed")
    defines = dict(d.split("=", 1) for d in args.define)
    os.makedirs(args.out, exist_ok=True)
    try:
        lay_out(args.manifest, args.out, load_devsw(args.devsw), defines)
    except (ManifestError, OSError) as e:
        print("export-tree: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
