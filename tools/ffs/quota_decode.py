#!/usr/bin/env python3
"""Decodes a quota file's bytes (as `icat` gives them) into JSON.

  quota_decode.py v1 FILE
  quota_decode.py v2 FILE [--bsize N]

Values come out as the quota-control get answers them, per id and object
type (blocks, files): hard and soft limit (18446744073709551615 = none),
usage, expire (seconds) and grace (seconds).  Blocks are 512-byte units.

v1: an array of 32-byte records indexed by id, each limit stored plus one
(0 = none); the record of id 0 holds the grace periods in its time fields
(0 = 604800), given as "defaults".  All-zero records are left out.
Times are as stored: the kernel turns an id's expiry of 0 into now plus
the grace when it loads the record.

v2: the header (magic 0xB746915E, type, hash chains, free list), the
default entry and every id on the hash chains.  --bsize (the file
system's block size) also checks that each entry lies where a block's
entries lie.

A file that is not a quota file of the version, is truncated or holds
offsets that lead outside it, into a loop or onto the wrong chain is
reported on stderr with exit status 2.
"""

import argparse
import json
import struct
import sys

NONE = (1 << 64) - 1
DEFAULT_GRACE = 604800
QUOTA2_MAGIC = 0xB746915E
ENTRY = 96


class QuotaError(Exception):
    pass


def v1_limit(stored):
    return NONE if stored == 0 else stored - 1


def decode_v1(data):
    if len(data) % 32:
        raise QuotaError("file of %d bytes ends inside a 32-byte record" % len(data))
    ids = {}
    for i in range(len(data) // 32):
        w = struct.unpack_from("<8I", data, 32 * i)
        if not any(w):
            continue
        rec = {}
        for name, hard, soft, cur, time in (("blocks", 0, 1, 2, 6), ("files", 3, 4, 5, 7)):
            rec[name] = {"hard": v1_limit(w[hard]), "soft": v1_limit(w[soft]), "usage": w[cur],
                         "expire": struct.unpack("<i", struct.pack("<I", w[time]))[0]}
        ids[str(i)] = rec
    w0 = struct.unpack_from("<8I", data, 0) if len(data) >= 32 else (0,) * 8
    defaults = {}
    for name, hard, soft, time in (("blocks", 0, 1, 6), ("files", 3, 4, 7)):
        grace = struct.unpack("<i", struct.pack("<I", w0[time]))[0]
        defaults[name] = {"hard": v1_limit(w0[hard]), "soft": v1_limit(w0[soft]),
                          "grace": grace if grace > 0 else DEFAULT_GRACE}
    return {"version": 1, "defaults": defaults, "ids": ids}


def v2_val(data, off):
    hard, soft, cur, time, grace = struct.unpack_from("<QQQqq", data, off)
    return {"hard": hard, "soft": soft, "usage": cur, "expire": time, "grace": grace}


def v2_entry(data, off):
    return {"blocks": v2_val(data, off), "files": v2_val(data, off + 40)}


def decode_v2(data, bsize=None):
    if len(data) < 112:
        raise QuotaError("file of %d bytes is shorter than the header" % len(data))
    magic, qtype, shift, hsize = struct.unpack_from("<IBBH", data, 0)
    if magic != QUOTA2_MAGIC:
        raise QuotaError("bad magic 0x%08x" % magic)
    if qtype > 1:
        raise QuotaError("bad id type %d" % qtype)
    if shift > 15 or hsize != 1 << shift:
        raise QuotaError("hash shift %d with %d chains" % (shift, hsize))
    table_end = 112 + 8 * hsize
    if table_end > len(data) or (bsize is not None and table_end > bsize):
        raise QuotaError("hash table of %d chains does not fit" % hsize)
    if bsize is not None and (bsize < 512 or bsize & (bsize - 1)):
        raise QuotaError("block size %d" % bsize)

    def valid(off):
        if off % 8 or off < table_end or off + ENTRY > len(data):
            return False
        if bsize is None:
            return True
        blk, inblk = divmod(off, bsize)
        start = table_end if blk == 0 else 0
        return inblk >= start and (inblk - start) % ENTRY == 0 and inblk + ENTRY <= bsize

    seen = {}

    def follow(off, where):
        out = []
        while off:
            if not valid(off):
                raise QuotaError("%s reaches offset %d, which is not an entry" % (where, off))
            if off in seen:
                raise QuotaError("entry %d is reached from %s and %s" % (off, seen[off], where))
            seen[off] = where
            out.append(off)
            off = struct.unpack_from("<Q", data, off + 80)[0]
        return out

    ids = {}
    chains = []
    for h in range(hsize):
        offs = follow(struct.unpack_from("<Q", data, 112 + 8 * h)[0], "chain %d" % h)
        chains.append(len(offs))
        for off in offs:
            uid = struct.unpack_from("<I", data, off + 88)[0]
            if uid & (hsize - 1) != h:
                raise QuotaError("id %d is on chain %d" % (uid, h))
            if str(uid) in ids:
                raise QuotaError("id %d has two entries" % uid)
            e = v2_entry(data, off)
            e["offset"] = off
            ids[str(uid)] = e
    free = follow(struct.unpack_from("<Q", data, 104)[0], "the free list")
    return {"version": 2, "type": qtype, "hash_shift": shift, "hash_size": hsize,
            "free": struct.unpack_from("<Q", data, 104)[0], "free_entries": len(free),
            "chain_lengths": chains, "defaults": v2_entry(data, 8), "ids": ids}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("version", choices=("v1", "v2"))
    ap.add_argument("file")
    ap.add_argument("--bsize", type=int, help="v2: the file system's block size")
    a = ap.parse_args(argv)
    try:
        with open(a.file, "rb") as fh:
            data = fh.read()
        out = decode_v1(data) if a.version == "v1" else decode_v2(data, a.bsize)
    except (QuotaError, OSError) as e:
        print("quota_decode: %s" % e, file=sys.stderr)
        return 2
    json.dump(out, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
