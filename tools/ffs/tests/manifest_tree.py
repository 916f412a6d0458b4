#!/usr/bin/env python3
"""The tree listing a manifest should give, worked out from the manifest.

  manifest_tree.py MANIFEST [--devsw kern/subr_devsw.cpp] [-D NAME=VALUE...] > TREE

Prints the "PATH TYPE SIZE SHA256" listing of ffscheck.py --tree with "*"
as the size of directories (their packing is the builder's business).
This reads the manifest on its own, so the builder's reading of it and
its content generator are checked too.
"""

import argparse
import contextlib
import hashlib
import os
import re
import shutil
import sys
import tempfile

M64 = (1 << 64) - 1


def mix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def pattern_words(seed, first, count):
    """Bytes of words first .. first + count - 1 of the seeded pattern."""
    key = (seed * 0x100000001B3) & M64
    out = bytearray()
    for w in range(first, first + count):
        out += mix64(key ^ w).to_bytes(8, "little")
    return bytes(out)


def number(t):
    m = re.fullmatch(r"(0x[0-9a-fA-F]+|\d+)([KMG]?)", t)
    if not m:
        raise ValueError("bad number %r" % t)
    return int(m.group(1), 0) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


def unquote(v):
    if len(v) < 2 or v[0] != '"':
        return v.encode()
    out = bytearray()
    i, body = 0, v[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\":
            e = body[i + 1]
            if e == "x":
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"n": b"\n", "t": b"\t", "\\": b"\\", '"': b'"'}[e]
            i += 2
            continue
        out += c.encode()
        i += 1
    return bytes(out)


def fields(line):
    out = []
    for tok in re.findall(r'(?:[^\s"]+|"(?:\\.|[^"\\])*")+', line):
        if tok.startswith("#"):
            break
        out.append(tok)
    return out


def devsw_table(path):
    t = {}
    if path:
        with open(path) as fh:
            text = fh.read()
        for m in re.finditer(r'\{"(\w+)",\s*(-?\d+),\s*(-?\d+),', text):
            t[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return t


def entries(manifest):
    """(kind, path, {key: bytes}) for each line of the manifest."""
    out = []
    with open(manifest) as fh:
        for raw in fh:
            f = fields(raw)
            if not f:
                continue
            kv = {}
            for x in f[2:]:
                k, v = x.split("=", 1)
                kv[k] = unquote(v)
            out.append((f[0], "/" + unquote(f[1]).decode("latin-1").strip("/"), kv))
    return out


def file_bytes(kv, manifest):
    if "pattern" in kv:
        n = number(kv["pattern"].decode())
        data = pattern_words(number(kv.get("pseed", b"1").decode()), 0, (n + 7) // 8)[:n]
    elif "src" in kv:
        with open(os.path.join(os.path.dirname(manifest), kv["src"].decode()), "rb") as fh:
            data = fh.read()
    else:
        data = kv.get("data", b"")
    return data


def expected_tree(manifest, devsw=None, defines=None):
    majors = devsw_table(devsw)
    defines = defines or {}

    def expand(v):
        return re.sub(rb"\$\{(\w+)\}", lambda m: defines[m.group(1).decode()].encode(), v)
    nodes = {"/": ("d", "*", "-")}

    def add_parents(path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            p = "/" + "/".join(parts[:i])
            nodes.setdefault(p, ("d", "*", "-"))

    with open(manifest) as fh:
        lines = fh.readlines()
    for raw in lines:
        f = fields(raw)
        if not f:
            continue
        kind, path = f[0], "/" + unquote(f[1]).decode("latin-1").strip("/")
        kv = {}
        for x in f[2:]:
            k, v = x.split("=", 1)
            kv[k] = expand(unquote(v))
        if kind in ("quota", "attrval"):
            continue  # no tree entry of their own
        if kind == "attribute":
            # The backing file's bytes hold inode numbers and generations.
            ns, name = path.strip("/").split(".", 1)
            path = "/.attribute/%s/%s" % (ns, name)
        if path != "/":
            add_parents(path)
        if kind in ("attribute", "quota1"):
            nodes[path] = ("f", "*", "*")
        elif kind == "dir":
            nodes[path] = ("d", "*", "-")
        elif kind == "file":
            holes = []
            for h in kv.get("holes", b"").decode().split(","):
                if h:
                    o, n = h.split(":")
                    holes.append((number(o), number(o) + number(n)))
            if "pattern" in kv:
                seed, plen = number(kv.get("pseed", b"1").decode()), number(kv["pattern"].decode())
                data = None
            elif "src" in kv:
                src = os.path.join(os.path.dirname(manifest), kv["src"].decode())
                with open(src, "rb") as fh:
                    data = fh.read()
                plen = len(data)
            else:
                data = kv.get("data", b"")
                plen = len(data)
            size = number(kv["size"].decode()) if "size" in kv else plen
            digest = hashlib.sha256()
            step = 1 << 20
            for off in range(0, size, step):
                end = min(size, off + step)
                if any(a <= off and end <= b for a, b in holes) or off >= plen:
                    digest.update(bytes(end - off))
                    continue
                if data is None:
                    w0 = off // 8
                    chunk = bytearray(pattern_words(seed, w0, (min(end, plen) + 7) // 8 - w0))
                    chunk = chunk[off - w0 * 8:min(end, plen) - w0 * 8]
                else:
                    chunk = bytearray(data[off:min(end, plen)])
                chunk += bytes(end - off - len(chunk))
                for a, b in holes:
                    lo, hi = max(a, off), min(b, end)
                    if lo < hi:
                        chunk[lo - off:hi - off] = bytes(hi - lo)
                digest.update(chunk)
            nodes[path] = ("f", str(size), digest.hexdigest())
        elif kind == "link":
            nodes[path] = nodes["/" + kv["target"].decode("latin-1").strip("/")]
        elif kind == "symlink":
            t = kv["target"]
            nodes[path] = ("l", str(len(t)), hashlib.sha256(t).hexdigest())
        elif kind in ("bdev", "cdev"):
            if "major" in kv:
                major = number(kv["major"].decode())
            else:
                b, c = majors[kv["driver"].decode()]
                major = b if kind == "bdev" else c
            minor = number(kv.get("minor", b"0").decode())
            nodes[path] = ("b" if kind == "bdev" else "c", "0", "%d,%d" % (major, minor))
        elif kind == "fifo":
            nodes[path] = ("p", "0", "-")
        else:
            raise ValueError("unknown kind %s" % kind)
    return ["%s %s %s %s" % (p, t, z, h) for p, (t, z, h) in sorted(nodes.items(), key=lambda x: x[0].encode())]


def write_listing(path, lines):
    """Writes a tree listing as the NAME.tree files hold it."""
    with open(path, "wb") as fh:
        for line in lines:
            fh.write(line.encode("latin-1") + b"\n")


@contextlib.contextmanager
def building(output, prefix):
    """A scratch directory for making output; a failed build leaves no output behind."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    except BaseException:
        if os.path.exists(output):
            os.unlink(output)
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("manifest")
    ap.add_argument("--devsw")
    ap.add_argument("--define", "-D", action="append", default=[], metavar="NAME=VALUE")
    a = ap.parse_args(argv)
    defines = dict(d.split("=", 1) for d in a.define)
    for line in expected_tree(a.manifest, a.devsw, defines):
        sys.stdout.buffer.write(line.encode("latin-1") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
