#!/usr/bin/env python3
"""Checks an aic7xxx sequencer download against the image it came from.

Reads the committed image (dev/ic/aic7xxx_seq.cpp: the stored program
bytes, the patch table with its condition numbers, the critical sections),
works out for one chip class which instructions are kept, where every
instruction lands and what each downloaded word must be, and compares that
with a program-RAM dump (raw little-endian words as the chip received them,
from the host fake chip or the emulator's prog-dump=FILE).  Beyond the
word-for-word comparison it checks the properties the download promises:
every kept jump lands on the instruction it aimed at, Ultra2-class words
have odd parity, the older chips' compressed fields hold their values, and
(when given) the critical sections the driver recorded are the stored ones
moved by the removed code below them.

A chip class is features, flags, bugs and the PCI cache-line size in bytes,
as the driver holds them when it downloads.  One class on the command
line (--features ... --dump FILE) or a manifest of them (--manifest FILE:
lines "name features flags bugs cacheline dumpfile [crit=B-E,...]", dump
paths relative to the manifest).
"""

import argparse
import os
import re
import sys

F_ULTRA, F_ULTRA2, F_WIDE, F_TWIN, F_CMDCHAN, F_QUEUE_REGS = 0x1, 0x2, 0x4, 0x8, 0x20, 0x40
F_MULTI_TID, F_HS_MAILBOX, F_DT = 0x200, 0x400, 0x800


def condition(n, features, flags, bugs, cacheline):
    """The 24 patch conditions, as the driver's table of them reads."""
    table = {
        0: False,
        1: features & F_ULTRA2,
        2: features & F_TWIN,
        3: features & F_QUEUE_REGS,
        4: flags & 0x400000,
        5: flags & 0x8,
        6: not features & F_DT,
        7: flags & 0x2000,
        8: flags & 0x1000,
        9: features & F_CMDCHAN,
        10: features & F_MULTI_TID,
        11: features & F_ULTRA,
        12: features & F_HS_MAILBOX,
        13: flags & 0x1000000,
        14: (bugs & 0x20) and cacheline != 0,
        15: not features & F_ULTRA2,
        16: bugs & 0x2,
        17: flags & 0x1,
        18: bugs & 0x10,
        19: flags & 0x40000,
        20: features & F_WIDE,
        21: not features & F_QUEUE_REGS,
        22: not features & F_CMDCHAN,
        23: bugs & 0x40,
    }
    return bool(table[n])


def read_image(path):
    with open(path, encoding="ascii") as f:
        text = f.read()

    def body(name):
        m = re.search(name + r"\[[^\]]*\]\s*=\s*\{(.*?)\n\};", text, re.S)
        if not m:
            raise SystemExit(f"{path}: no {name} table")
        return re.sub(r"//[^\n]*", "", m.group(1))

    prog = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-fA-F]{2})\b", body("seqprog")))
    if len(prog) % 4:
        raise SystemExit(f"{path}: seqprog is not whole words")
    words = [int.from_bytes(prog[i:i + 4], "little") for i in range(0, len(prog), 4)]
    patches = [(int(c), int(b) | int(si) << 10 | int(sp) << 20) for c, b, si, sp in
               re.findall(r"\{\s*ahc_patch(\d+)_func\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\}",
                          body("patches"))]
    crit = [(int(a), int(b)) for a, b in re.findall(r"\{\s*(\d+)\s*,\s*(\d+)\s*\}", body("critical_sections"))]
    return words, patches, crit


def removed_set(patches, ninstr, cls):
    """Instructions left out: walk the table, a false entry drops its range
    and the entries nested in it."""
    gone = set()
    i = 0
    while i < len(patches):
        cond, w = patches[i]
        begin, skip, tskip = w & 0x3ff, (w >> 10) & 0x3ff, w >> 20
        if condition(cond, *cls):
            i += 1
            continue
        if tskip == 0:
            raise SystemExit(f"patch entry {i}: a false entry that skips no entries never ends")
        gone.update(range(begin, min(begin + skip, ninstr)))
        i += tskip
    return gone


def parity_odd(w):
    return bin(w).count("1") % 2 == 1


def expected_download(words, patches, cls):
    features, flags, bugs, cacheline = cls
    ultra2 = bool(features & F_ULTRA2)
    gone = removed_set(patches, len(words), cls)
    kept = [i for i in range(len(words)) if i not in gone]
    below = [0] * (len(words) + 1)      # removed instructions below address a
    for a in range(len(words)):
        below[a + 1] = below[a] + (a in gone)
    prefetch = max(cacheline, 16)
    consts = [0, 1, (cacheline - 1) & 0xff, -cacheline & 0xff, prefetch & 0xff, -prefetch & 0xff,
              (prefetch - 1) & 0xff]
    out, problems = [], []
    for old in kept:
        w = words[old]
        op = (w >> 27) & 0xf
        imm, src = w & 0xff, (w >> 8) & 0x1ff
        if op == 7 or op > 15:
            problems.append(f"instruction {old}: opcode {op} is not one the download knows")
            continue
        if op != 5 and w >> 31:
            if imm >= len(consts):
                problems.append(f"instruction {old}: constant index {imm}")
                continue
            imm = consts[imm]
        if op >= 8:
            addr = (w >> 17) & 0x3ff
            new_addr = addr - below[addr]
            addr, alu = new_addr, None
        else:
            addr, alu = None, ((w >> 17) & 0x1ff, (w >> 26) & 1)
            if op == 6 and not features & F_CMDCHAN:
                if imm != 1:
                    problems.append(f"instruction {old}: a {imm}-byte block move on a chip "
                                    "without the command channel")
                    continue
                op, imm = 1, 0xff
        if ultra2:
            n = imm | src << 8 | op << 27
            n |= addr << 17 if addr is not None else alu[0] << 17 | alu[1] << 26
            if not parity_odd(n):
                n |= 1 << 31
        else:
            if src > 0xff or (addr is not None and addr > 0x1ff) or (alu and alu[0] > 0xff):
                problems.append(f"instruction {old}: fields do not fit the compressed format "
                                f"(src 0x{src:x}, {'address %d' % addr if addr is not None else 'dst 0x%x' % alu[0]})")
                continue
            n = imm | src << 8 | op << 25
            n |= addr << 16 if addr is not None else alu[0] << 16 | alu[1] << 24
        out.append(n)
    return out, kept, below, problems


def expected_critical(crit, below):
    return [(b - below[b], e - below[e]) for b, e in crit]


def check_class(name, image, cls, dump, crit_seen):
    words, patches, crit = image
    want, kept, below, problems = expected_download(words, patches, cls)
    with open(dump, "rb") as f:
        data = f.read()
    if len(data) % 4:
        problems.append(f"dump is {len(data)} bytes, not whole words")
    got = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - len(data) % 4, 4)]
    if len(got) < len(want):
        problems.append(f"{len(got)} words downloaded, {len(want)} expected")
    elif any(got[len(want):]):
        problems.append(f"{len(got) - len(want)} words past the download are not zero")
    for n, (g, w) in enumerate(zip(got, want)):
        if g != w:
            problems.append(f"word {n} (stored instruction {kept[n]}): 0x{g:08x}, expected 0x{w:08x}")
            break
    if cls[0] & F_ULTRA2:
        odd = [n for n, g in enumerate(got[:len(want)]) if not parity_odd(g)]
        if odd:
            problems.append(f"words with even parity: {odd[:8]}")
    if crit_seen is not None:
        exp = expected_critical(crit, below)
        if crit_seen != exp:
            problems.append(f"critical sections {crit_seen}, expected {exp}")
    for p in problems:
        print(f"{name}: {p}", file=sys.stderr)
    if not problems:
        print(f"{name}: {len(want)} of {len(words)} instructions, download matches")
    return not problems


def num(s):
    return int(s, 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--image", required=True, help="dev/ic/aic7xxx_seq.cpp")
    ap.add_argument("--manifest")
    ap.add_argument("--features", type=num)
    ap.add_argument("--flags", type=num, default=0)
    ap.add_argument("--bugs", type=num, default=0)
    ap.add_argument("--cacheline", type=num, default=0)
    ap.add_argument("--dump")
    ap.add_argument("--min-classes", type=int, default=1,
                    help="fail unless at least this many classes were checked")
    args = ap.parse_args()
    image = read_image(args.image)
    if len(image[0]) == 0 or not image[1]:
        raise SystemExit(f"{args.image}: empty image")
    jobs = []
    if args.manifest:
        base = os.path.dirname(args.manifest)
        with open(args.manifest, encoding="ascii") as f:
            for line in f:
                parts = line.split()
                if not parts or parts[0].startswith("#"):
                    continue
                crit = None
                for extra in parts[6:]:
                    if extra.startswith("crit="):
                        crit = [tuple(int(x) for x in pair.split("-"))
                                for pair in extra[5:].split(",") if pair]
                jobs.append((parts[0], tuple(num(x) for x in parts[1:5]),
                             os.path.join(base, parts[5]), crit))
    if args.dump:
        if args.features is None:
            raise SystemExit("--dump needs --features")
        jobs.append(("dump", (args.features, args.flags, args.bugs, args.cacheline), args.dump, None))
    if len(jobs) < args.min_classes:
        print(f"{len(jobs)} chip classes to check, at least {args.min_classes} wanted", file=sys.stderr)
        return 1
    ok = all([check_class(n, image, c, d, cr) for n, c, d, cr in jobs])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
