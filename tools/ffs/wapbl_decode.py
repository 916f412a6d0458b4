#!/usr/bin/env python3
"""Decodes the metadata journal of a fast-file-system image.

  wapbl_decode.py dump IMAGE [--offset BYTES]
  wapbl_decode.py blocks IMAGE [--offset BYTES]
  wapbl_decode.py replay IMAGE OUT [--offset BYTES]

The journal's place comes from the superblock (fs_journallocs: start and
length in sectors, the sector size); --offset is the byte offset of the
partition inside IMAGE.  Output is JSON on stdout.

dump     both header slots, the slot in use and every record between the
         tail and the head, with its fields.
blocks   home device block (512-byte units) -> sha256 of the newest logged
         copy of that file-system device block, after revocations.
replay   writes a copy of IMAGE to OUT with every logged block written home.

A log that cannot be trusted (unknown magic or record type, a record whose
length does not match what it holds, numbers outside the log or the
partition) is reported on stderr and the exit status is 2.

Written from the on-disk format alone; shares nothing with the kernel.
"""

import argparse
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ffscheck import s32, s64, u32, u64  # noqa: E402

T_HEADER = 0x5741424C
T_INODES = 0x5741424D
T_REVOKE = 0x5741424E
T_BLOCKS = 0x5741424F
TYPE_NAMES = {T_HEADER: "header", T_INODES: "inodes", T_REVOKE: "revocations", T_BLOCKS: "blocks"}
SB_LOCS = (65536, 8192, 262144)
UFS1_MAGIC = 0x00011954
UFS2_MAGIC = 0x19540119
MAX_LOG_BLOCK = 65536


class LogError(Exception):
    pass


def find_journal(part):
    """(start byte in the partition, length in bytes, sector size) from the superblock."""
    for loc in SB_LOCS:
        sb = part[loc:loc + 1376]
        if len(sb) < 1376 or u32(sb, 1372) not in (UFS1_MAGIC, UFS2_MAGIC):
            continue
        if u32(sb, 1372) == UFS2_MAGIC or sb[211] & 0x80:
            if u64(sb, 1000) != loc:
                continue
        elif loc != 8192:
            continue
        else:
            raise LogError("an old-format superblock carries no journal")
        if sb[864] != 1:
            raise LogError("the superblock records no journal (fs_journal_version %d)" % sb[864])
        if sb[865] not in (1, 2):
            raise LogError("unknown journal location %d" % sb[865])
        start, count, secsize = u64(sb, 872), u64(sb, 880), u64(sb, 888)
        if secsize < 512 or secsize % 512 or secsize > MAX_LOG_BLOCK:
            raise LogError("journal sector size %d" % secsize)
        if count < 2 or start * secsize + count * secsize > len(part):
            raise LogError("journal sectors %d+%d of %d bytes lie outside the partition (%d bytes)" %
                           (start, count, secsize, len(part)))
        return start * secsize, count * secsize, secsize
    raise LogError("no superblock")


class Log:
    def __init__(self, part, start, length, blksize):
        self.part = part
        self.start = start
        self.length = length
        self.blk = blksize
        self.shift = blksize.bit_length() - 1

    def raw(self, off, n):
        if off < 0 or off + n > self.length:
            raise LogError("log bytes %d..%d outside the log (%d bytes)" % (off, off + n, self.length))
        return bytes(self.part[self.start + off:self.start + off + n])

    def header(self, slot):
        b = self.raw(slot * self.blk, self.blk)
        h = {"slot": slot, "type": u32(b, 0), "length": s32(b, 4), "checksum": u32(b, 8),
             "generation": u32(b, 12), "fsid": [s32(b, 16), s32(b, 20)], "time": u64(b, 24),
             "nsec": u32(b, 32), "version": u32(b, 36), "log_shift": u32(b, 40), "fs_shift": u32(b, 44),
             "head": s64(b, 48), "tail": s64(b, 56), "circ_off": s64(b, 64), "circ_size": s64(b, 72)}
        return h

    def use(self, h):
        """Takes the circular area from header h, after bounding it."""
        if h["log_shift"] != self.shift or h["fs_shift"] != h["log_shift"]:
            raise LogError("header shifts %d/%d for %d-byte log blocks" % (h["log_shift"], h["fs_shift"], self.blk))
        co, cs = h["circ_off"], h["circ_size"]
        if co != 2 * self.blk or cs <= 0 or cs % self.blk or co + cs > self.length:
            raise LogError("circular area %d+%d in a log of %d bytes" % (co, cs, self.length))
        self.co, self.cs = co, cs
        head, tail = h["head"], h["tail"]
        for name, v in (("head", head), ("tail", tail)):
            if v != 0 and not (co <= v < co + cs and v % self.blk == 0):
                raise LogError("%s %d outside the circular area" % (name, v))
        if (head == 0) != (tail == 0):
            raise LogError("head %d with tail %d" % (head, tail))
        self.fsblk = 1 << h["fs_shift"]

    def used(self, head, tail):
        if tail == 0:
            return 0
        return ((head + self.cs - 1 - tail) % self.cs) + 1

    def advance(self, off, d):
        if off == 0 and d > 0:
            return self.co + d
        off += d
        if off >= self.co + self.cs:
            off -= self.cs
        return off

    def circ_read(self, off, n):
        if off < self.co:
            off = self.co
        out = b""
        while n:
            k = min(n, self.co + self.cs - off)
            out += self.raw(off, k)
            n -= k
            off += k
            if off == self.co + self.cs:
                off = self.co
        return out, off


def walk(log, h):
    """Records from tail to head: list of dicts, plus the block map and inodes."""
    records = []
    newest = {}  # device block -> log offset of the newest copy
    inodes = []
    head, tail = h["head"], h["tail"]
    remaining = log.used(head, tail)
    off = tail
    while remaining > 0:
        start = off
        blk, off = log.circ_read(off, log.blk)
        rtype, rlen = u32(blk, 0), s32(blk, 4)
        rec = {"offset": start, "type": TYPE_NAMES.get(rtype, "0x%08x" % rtype), "length": rlen}
        if rlen <= 0 or rlen % log.blk or rlen > remaining:
            raise LogError("record at %d: length %d with %d bytes left before the head" % (start, rlen, remaining))
        if rtype in (T_BLOCKS, T_REVOKE):
            count = s32(blk, 8)
            if count < 0 or count > (log.blk - 16) // 16:
                raise LogError("record at %d: %d entries" % (start, count))
            ents = []
            for i in range(count):
                ents.append({"block": s64(blk, 16 + 16 * i), "bytes": s32(blk, 28 + 16 * i)})
            rec["count"] = count
            rec["entries"] = ents
            if rtype == T_BLOCKS and sum(max(e["bytes"], 0) for e in ents) > rlen - log.blk:
                raise LogError("record at %d: entries hold more data than its length %d" % (start, rlen))
            for e in ents:
                if e["block"] < 0 or e["bytes"] < 0 or e["bytes"] % log.fsblk:
                    raise LogError("record at %d: entry block %d length %d" % (start, e["block"], e["bytes"]))
                if e["block"] * 512 + e["bytes"] > len(log.part):
                    raise LogError("record at %d: home blocks %d+%d bytes beyond the partition" %
                                   (start, e["block"], e["bytes"]))
                step = log.fsblk // 512
                for j in range(e["bytes"] // log.fsblk):
                    dev = e["block"] + j * step
                    if rtype == T_BLOCKS:
                        newest[dev] = off
                        _, off = log.circ_read(off, log.fsblk)
                    else:
                        newest.pop(dev, None)
        elif rtype == T_INODES:
            count, clear = s32(blk, 8), s32(blk, 12)
            if count < 0 or count > (log.blk - 16) // 8:
                raise LogError("record at %d: %d inodes" % (start, count))
            rec["count"] = count
            rec["clear"] = clear
            rec["inodes"] = [{"ino": u32(blk, 16 + 8 * i), "mode": u32(blk, 20 + 8 * i)} for i in range(count)]
            if clear:
                inodes = []
            inodes += rec["inodes"]
        else:
            raise LogError("Unrecognized wapbl type: 0x%08x (record at %d)" % (rtype, start))
        if log.advance(start, rlen) != off:
            raise LogError("wapbl_replay: corrupted records (record at %d, length %d, contents end at %d)" %
                           (start, rlen, off))
        records.append(rec)
        remaining -= rlen
    return records, newest, inodes


def open_log(image, offset):
    with open(image, "rb") as fh:
        disk = fh.read()
    if offset < 0 or offset > len(disk):
        raise LogError("offset %d outside the image (%d bytes)" % (offset, len(disk)))
    part = memoryview(disk)[offset:]
    start, length, blksize = find_journal(part)
    log = Log(part, start, length, blksize)
    slots = [log.header(0), log.header(1)]
    if slots[0]["type"] != T_HEADER:
        raise LogError("Unrecognized wapbl magic: 0x%08x" % slots[0]["type"])
    chosen = 1 if slots[1]["type"] == T_HEADER and slots[1]["generation"] > slots[0]["generation"] else 0
    h = slots[chosen]
    log.use(h)
    records, newest, inodes = walk(log, h)
    return disk, log, slots, chosen, records, newest, inodes


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=("dump", "blocks", "replay"))
    ap.add_argument("image")
    ap.add_argument("out", nargs="?")
    ap.add_argument("--offset", type=int, default=0, help="byte offset of the partition in IMAGE")
    a = ap.parse_args(argv)
    if (a.command == "replay") != (a.out is not None):
        ap.error("replay takes IMAGE OUT; dump and blocks take IMAGE")
    try:
        disk, log, slots, chosen, records, newest, inodes = open_log(a.image, a.offset)
        copies = {}
        for dev, off in newest.items():
            copies[dev] = log.circ_read(off, log.fsblk)[0]
    except LogError as e:
        print("wapbl_decode: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("wapbl_decode: %s" % e, file=sys.stderr)
        return 2
    journal = {"start": log.start, "bytes": log.length, "block_size": log.blk}
    if a.command == "dump":
        out = {"journal": journal, "slots": slots, "chosen": chosen, "records": records,
               "inodes": inodes}
    elif a.command == "blocks":
        out = {str(dev): hashlib.sha256(copies[dev]).hexdigest() for dev in sorted(copies)}
    else:
        img = bytearray(disk)
        for dev in sorted(copies):
            p = a.offset + dev * 512
            img[p:p + len(copies[dev])] = copies[dev]
        try:
            with open(a.out, "wb") as fh:
                fh.write(img)
        except OSError as e:
            print("wapbl_decode: %s" % e, file=sys.stderr)
            return 2
        out = {"written": [{"block": dev, "bytes": len(copies[dev])} for dev in sorted(copies)],
               "inodes": inodes}
    json.dump(out, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
