#!/usr/bin/python3
"""Writes the seed corpus of the filter objects fuzzer
(netinet/fuzz/filter_objects_fuzz.cpp): one file per case, the selector
bytes (path, object type, allocation failure point, header size and version
selector) and then the record.  Rule records follow the 408-byte wire
layout of the rule (names from offset 400), match records the 176-byte
layout.

    make_filter_objects_corpus.py DIR
"""
import os
import struct
import sys

OBJ_SIZES = [408, 820, 204, 48, 72, 496, 1836, 1040, 1360, 64, 624, 2348, 228, 104, 440, 36, 12, 8, 28, 576, 0, 0, 176]
IN, OUT = 0x8000, 0x4000
PASS, BLOCK, ACCOUNT = 2, 1, 5


def rule(flags, collect=0, names=b"", group=-1, grhead=-1, rtype=0, data=b"", hits=0, logtag=0):
    size = max(408, 400 + len(names))
    r = bytearray(size)
    struct.pack_into("<i", r, 76, size)
    struct.pack_into("<Q", r, 104, hits)
    struct.pack_into("<i", r, 148, len(data))
    struct.pack_into("<I", r, 156, rtype)
    struct.pack_into("<I", r, 160, flags)
    struct.pack_into("<I", r, 164, logtag)
    struct.pack_into("<I", r, 168, collect)
    struct.pack_into("<ii", r, 184, group, grhead)
    struct.pack_into("<iiii", r, 192, -1, -1, -1, -1)
    for off in (236, 272, 308):
        struct.pack_into("<i", r, off + 28, -1)  # destination name offset
    struct.pack_into("<i", r, 384, -1)
    struct.pack_into("<i", r, 396, len(names))
    r[400:400 + len(names)] = names
    if data:
        struct.pack_into("<I", r, 140, len(r))  # data right after the record
        r += data
    return bytes(r)


def match(vtpw=0x45000006, mask=0xf00000ff):
    m = bytearray(176)
    struct.pack_into("<I", m, 0, vtpw)
    struct.pack_into("<I", m, 64, mask)
    return bytes(m)


def sel(path, typ=0, fail=0xFF, hsize=0):
    return bytes([path, typ, fail]) + struct.pack("<I", hsize)


CASES = {}
VARIABLE = {0, 1, 5, 8, 10, 20}
for t, n in enumerate(OBJ_SIZES):
    for path in (range(5) if t in VARIABLE else (0, 1)):
        CASES[f"obj{t}_path{path}"] = sel(path, t, 0xFF, 0) + bytes((i * 7 + t) & 0xFF for i in range(n))
CASES["obj_bad_type"] = sel(0, 23) + bytes(64)
CASES["obj_old_version"] = sel(0, 1, 0xFF, 1 << 18) + bytes(820)
CASES["rule_add_pass_in"] = sel(5, 0) + rule(IN | PASS)
CASES["rule_add_twice"] = sel(5, 0) + rule(OUT | BLOCK, logtag=3)
CASES["rule_insert_pos2"] = sel(5, 1) + rule(IN | PASS, collect=5, hits=2)
CASES["rule_delete"] = sel(5, 2 + 7 * 0) + rule(IN | PASS)
CASES["rule_zero"] = sel(5, 3) + rule(IN | PASS)
CASES["rule_group"] = sel(5, 0) + rule(IN | PASS, names=b"g1\0", group=0)
CASES["rule_group_head"] = sel(5, 0) + rule(IN | PASS, names=b"g2\0", grhead=0)
CASES["rule_accounting"] = sel(5, 4) + rule(IN | ACCOUNT)
CASES["rule_match"] = sel(5, 0) + rule(IN | PASS, rtype=1, data=match())
CASES["rule_match_expr"] = sel(5, 0) + rule(IN | PASS, rtype=5, data=struct.pack("<7i", 7, 1, 0, 1, 0, 6, -1))
CASES["rule_alloc_fail"] = sel(5, 0, 1) + rule(IN | PASS, rtype=1, data=match())
CASES["rule_builtin"] = sel(5, 0) + rule(IN | PASS, rtype=0x40000000)
CASES["nat_rule"] = sel(7, 5) + bytes(496)


def nat_rule(kind, names=b"", v=4, flags=0x3, osrc=b"\x0a\0\0\x01", nsrc=b"\xc0\0\x02\x01",
             ports=(0, 0), ages=(0, 0), plabel=-1, ifname=-1):
    """A NAT rule record: 488-byte fixed part, then the name area."""
    size = max(496, 488 + len(names))
    r = bytearray(size)
    struct.pack_into("<I", r, 120, size)
    r[152], r[153] = v, v
    struct.pack_into("<I", r, 156, flags)
    struct.pack_into("<II", r, 164, *ages)
    struct.pack_into("<I", r, 172, kind)
    ones = b"\xff" * (4 if v == 4 else 16)
    r[240:240 + len(nsrc)] = nsrc          # new source
    r[256:256 + len(ones)] = ones
    r[296:296 + len(osrc)] = osrc          # untranslated source
    r[312:312 + len(ones)] = ones
    struct.pack_into("<HH", r, 444, *ports)
    struct.pack_into("<ii", r, 448, ifname, -1)
    struct.pack_into("<i", r, 456, plabel)
    struct.pack_into("<I", r, 484, len(names))
    r[488:488 + len(names)] = names
    return bytes(r)


CASES["nat_map"] = sel(7, 5) + nat_rule(1, ports=(1000, 2000))
CASES["nat_rdr"] = sel(7, 5) + nat_rule(2)
CASES["nat_bimap_aged"] = sel(7, 5) + nat_rule(3, ages=(30, 60))
CASES["nat_map_ifname"] = sel(7, 5) + nat_rule(1, names=b"ne0\0", ifname=0)
CASES["nat_map_proxy"] = sel(7, 5) + nat_rule(1, names=b"ftp\0", plabel=0)
CASES["nat_divert"] = sel(7, 5) + nat_rule(0x21)
CASES["nat_map6"] = sel(7, 5) + nat_rule(1, v=6, osrc=bytes(16), nsrc=b"\x20\x01\x0d\xb8" + bytes(11) + b"\x01")
CASES["nat_alloc_fail"] = sel(7, 5, 1) + nat_rule(1, ports=(1000, 2000))
CASES["nat_save_record"] = sel(7, 5) + nat_rule(1) + bytes(1360 - 496)

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, blob in CASES.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(blob)
