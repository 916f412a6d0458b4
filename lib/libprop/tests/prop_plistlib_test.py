#!/usr/bin/env python3
"""Property lists against Python's plistlib, both ways.

Kernel to plistlib: prop_peer_tool makes random trees (nesting, escapes,
UTF-8, data of 0-100 bytes, booleans, numbers at every width edge) and
writes each one's text and, by its own hand, its structure; plistlib must
load the text to that structure, and xmllint must find it well formed.

plistlib to kernel: random trees here, written by plistlib.dumps, must be
read by the kernel to the same structure, and the kernel's text of what it
read must load in plistlib to the tree again.  plistlib writes integers in
decimal, which the kernel reads as signed, so unsigned values above 2^63-1
are left out of this direction.
"""
import argparse
import json
import os
import plistlib
import random
import shutil
import subprocess
import sys

COUNT = 300


def native(s):
    """The tool's structure record as plain Python values."""
    t = s["t"]
    if t == "dict":
        return {bytes.fromhex(k).decode("utf-8"): native(v) for k, v in s["e"]}
    if t == "array":
        return [native(v) for v in s["e"]]
    if t == "str":
        return bytes.fromhex(s["v"]).decode("utf-8")
    if t == "data":
        return bytes.fromhex(s["v"])
    if t == "bool":
        return s["v"]
    if t == "int":
        return int(s["v"])
    raise ValueError(t)


def same(a, b):
    """Equality that tells booleans from the integers 0 and 1."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


PIECES = ["a", "b", "Z", "0", " ", "<", ">", "&", '"', "'", "\t", "\n", "&lt;",
          "\u00e9", "\u20ac", "\U0001f600", "]]>", "-->", "<!--"]
SIGNED = [0, 1, -1, 127, -128, 128, -129, 255, 256, 32767, -32768, 32768, -32769,
          2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**32, 2**63 - 1, -2**63]


def text(rng, maxpieces):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, maxpieces)))


def tree(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 5)
    if kind == 0:
        return text(rng, 8)
    if kind == 1:
        return bytes(rng.randrange(256) for _ in range(rng.randint(0, 100)))
    if kind == 2:
        return rng.random() < 0.5
    if kind == 3 or kind == 4:
        return rng.choice(SIGNED)
    if kind == 5:
        return [tree(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    d = {}
    for _ in range(rng.randint(0, 4)):
        key = "k" * 128 if rng.random() < 0.1 else text(rng, 6)
        while len(key.encode("utf-8")) > 128:
            key = key[:-1]
        d[key] = tree(rng, depth + 1)
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--xmllint", required=True)
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    failures = []

    def xmllint(path):
        r = subprocess.run([args.xmllint, "--noout", "--nonet", path], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"{path}: xmllint: {r.stderr.strip()}")

    # Kernel to plistlib.
    subprocess.run([args.tool, "gen", "1", str(COUNT), args.dir], check=True)
    for i in range(COUNT):
        base = os.path.join(args.dir, f"k_{i}")
        with open(base + ".plist", "rb") as f:
            kernel_text = f.read()
        with open(base + ".json") as f:
            want = native(json.load(f))
        xmllint(base + ".plist")
        try:
            got = plistlib.loads(kernel_text, fmt=plistlib.FMT_XML)
        except Exception as e:  # noqa: BLE001 - any refusal is a failure
            failures.append(f"{base}.plist: plistlib refused it: {e}")
            continue
        if not same(got, want):
            failures.append(f"{base}.plist: plistlib read {got!r}, the kernel had {want!r}")

    # plistlib to kernel and back.
    rng = random.Random(1)
    made = 0
    while made < COUNT:
        top = tree(rng)
        if not isinstance(top, (dict, list)):
            continue
        base = os.path.join(args.dir, f"p_{made}")
        made += 1
        with open(base + ".plist", "wb") as f:
            f.write(plistlib.dumps(top, fmt=plistlib.FMT_XML))
        r = subprocess.run([args.tool, "read", base + ".plist", base + ".back.plist"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(f"{base}.plist: the kernel refused it (status {r.returncode}) {r.stderr.strip()}")
            continue
        got = native(json.loads(r.stdout))
        if not same(got, top):
            failures.append(f"{base}.plist: the kernel read {got!r}, plistlib wrote {top!r}")
        xmllint(base + ".back.plist")
        with open(base + ".back.plist", "rb") as f:
            again = plistlib.loads(f.read(), fmt=plistlib.FMT_XML)
        if not same(again, top):
            failures.append(f"{base}.back.plist: plistlib read {again!r}, not {top!r}")

    for line in failures[:20]:
        print(line)
    print(f"{2 * COUNT} trees both ways, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
