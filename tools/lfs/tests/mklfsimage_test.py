#!/usr/bin/env python3
"""Builds images with mklfsimage and reads them back from the on-disk format.

  mklfsimage_test.py --builder tools/lfs/mklfsimage --devsw kern/subr_devsw.cpp [unittest args]

Each image is read the way a mount and a walk of the log would: both
superblock copies, every partial segment from the start of the log to the
checkpoint (magic, checksums, serials), the ifile's accounting against what
the walk found, the inode map against the inode blocks, the free list, and
the whole tree against the listing the manifest gives.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "ffs", "tests"))
import manifest_tree as mt  # noqa: E402

ARGS = None
STANDARD = os.path.join(HERE, "..", "..", "ffs", "tests", "standard.manifest")


def xor16(data, start=0):
    c = start
    for i in range(0, len(data) - 1, 2):
        c ^= data[i] | data[i + 1] << 8
    return c


class Image:
    """A reader of an image that trusts nothing it has not checked.

    Version 1 addresses 512-byte sectors, and the sizes it does not record
    (summary, inode block, segment 0) are those the mount fills in.
    """

    def __init__(self, tc, raw):
        self.tc, self.raw = tc, raw
        area = raw[8192:16384]
        self.sb = self.superblock(area)
        sb = self.sb
        self.frag = 1 << sb["frag_shift"]
        self.v1 = sb["version"] == 1
        self.unit = 512 if self.v1 else self.frag
        if self.v1:
            tc.assertEqual([sb["summary_size"], sb["inode_block_size"], sb["seg0_addr"], sb["tstamp"],
                            sb["serial"]], [0] * 5, "fields version 1 lacks")
            sb.update(summary_size=512, inode_block_size=sb["block_size"], seg0_addr=sb["sb_addrs"][0])
            self.seglen = sb["seg_size"] << sb["v1_addr_shift"]
            tc.assertEqual(sb["seg_size"] * sb["block_size"], sb["frags_per_seg"] * self.frag)
            tc.assertEqual(1 << (sb["v1_addr_shift"] + 9), sb["block_size"])
        else:
            self.seglen = sb["frags_per_seg"]
            tc.assertEqual(sb["frags_per_seg"], sb["seg_size"] >> sb["frag_shift"])
            tc.assertGreater(sb["summary_size"], 48)
        self.entsize, self.usesize, self.hdrsize = (12, 16, 28) if self.v1 else (20, 24, 48)
        tc.assertEqual(sb["ifile_per_block"], sb["block_size"] // self.entsize)
        tc.assertEqual(sb["segusage_per_block"], sb["block_size"] // self.usesize)
        tc.assertLessEqual(128 * sb["inodes_per_block"], sb["inode_block_size"])
        tc.assertLessEqual(sb["seg0_addr"] + sb["seg_count"] * self.seglen, sb["fs_size"])
        tc.assertEqual(sb["sb_addrs"][0] * self.unit, 8192, "primary names another place")
        alt = sb["sb_addrs"][1]
        tc.assertGreater(alt - 8192 // self.unit, 8192 // self.unit, "alternate overlaps the primary")
        tc.assertEqual(self.at(alt, 8192), area, "alternate differs")
        for a in sb["sb_addrs"][2:]:
            if a:
                tc.assertEqual(self.at(a, 8192), area)

    def superblock(self, area):
        tc = self.tc
        f = {}
        names = ["magic", "version", "fs_size", "seg_size", "disk_size", "block_size", "frag_size",
                 "frags_per_block", "free_head", "free_frags", "file_count", "avail_frags",
                 "uncommitted", "ifile_addr", "ifile_ino", "last_seg", "next_seg", "cur_seg",
                 "log_offset", "last_pseg"]
        f.update(zip(names, struct.unpack_from("<IIIIIIIIIiIiiiIiiiii", area, 0)))
        (f["min_free_pct"], f["max_file_size"], f["frags_per_seg"], f["inodes_per_block"],
         f["ifile_per_block"], f["segusage_per_block"], f["addrs_per_block"],
         f["seg_count"]) = struct.unpack_from("<IQIIIIII", area, 84)
        f["v1_tstamp"] = struct.unpack_from("<I", area, 80)[0]
        f["cleaner_info_blocks"], f["seg_table_blocks"] = struct.unpack_from("<II", area, 124)
        f["v1_addr_shift"] = struct.unpack_from("<I", area, 176)[0]
        (f["block_shift"], f["frag_shift"], f["fpb_shift"], f["block_mask"],
         f["frag_mask"]) = struct.unpack_from("<IIIQQ", area, 140)
        f["max_symlink_len"] = struct.unpack_from("<i", area, 184)[0]
        f["sb_addrs"] = list(struct.unpack_from("<10i", area, 188))
        f["clean_segs"] = struct.unpack_from("<I", area, 228)[0]
        (f["persistent_flags"], f["dirty_meta"], f["min_free_segs"], f["summary_size"], f["serial"],
         f["inode_block_size"], f["seg0_addr"], f["tstamp"], f["inode_format"], f["interleave"],
         f["ident"], _, f["reserved_segs"]) = struct.unpack_from("<HiIIQIiQIIIII", area, 322)
        tc.assertEqual(f["magic"], 0x070162)
        tc.assertIn(f["version"], (1, 2))
        tc.assertEqual(struct.unpack_from("<I", area, 508)[0], xor16(area[:508]), "superblock checksum")
        tc.assertEqual(area[512:], bytes(7680), "superblock area not cleared")
        tc.assertEqual(area[380:508], bytes(128), "pad")
        tc.assertEqual(f["inode_format"], 0)
        for v, shift in ((f["block_size"], f["block_shift"]), (f["frag_size"], f["frag_shift"]),
                         (f["frags_per_block"], f["fpb_shift"])):
            tc.assertEqual(v, 1 << shift)
        tc.assertEqual(f["block_mask"], f["block_size"] - 1)
        tc.assertEqual(f["frag_mask"], f["frag_size"] - 1)
        tc.assertEqual(f["addrs_per_block"], f["block_size"] // 4)
        tc.assertLessEqual(f["max_symlink_len"], 60)
        tc.assertEqual(f["persistent_flags"] & 1, 1, "a built image is clean")
        return f

    # -- addresses ----------------------------------------------------------
    def at(self, addr, n):
        return self.raw[addr * self.unit:addr * self.unit + n]

    def units(self, nbytes):
        return nbytes // self.unit

    def seg_of(self, addr):
        return (addr - self.sb["seg0_addr"]) // self.seglen

    def seg_start(self, s):
        return self.sb["seg0_addr"] + s * self.seglen

    # -- the log ------------------------------------------------------------
    def walk(self):
        """Partial segments from the start of the log to the checkpoint, checked as read."""
        tc, sb = self.tc, self.sb
        sbsegs = {self.seg_of(a) for a in sb["sb_addrs"] if a}
        self.found = {}   # segment -> [live bytes, summaries, inode blocks]
        self.entries = []  # (segment, inode, logical block, address, bytes) of each block described
        self.iblocks = {}
        self.versions = []  # (inode, finfo version)
        self.next_of = {}   # segment -> the next segments its summaries name
        area = self.units(8192)
        seg, serial, last = 0, None, None
        addr = self.seg_start(0) + (area if 0 in sbsegs else 0)
        if not self.v1:
            addr += max(0, area - sb["seg0_addr"])  # segment 0 inside the label pad
        self.first = addr
        while True:
            hdr = self.at(addr, sb["summary_size"])
            if struct.unpack_from("<I", hdr, 8)[0] != 0x061561:
                if last is not None and addr == sb["log_offset"]:
                    break
                seg += 1
                tc.assertLess(seg, sb["seg_count"], "log runs off the end before the checkpoint")
                addr = self.seg_start(seg) + (area if seg in sbsegs else 0)
                continue
            tc.assertEqual(struct.unpack_from("<I", hdr, 0)[0], xor16(hdr[4:]), "summary checksum at %d" % addr)
            if self.v1:
                # No serial: the word after the next segment is the creation time.
                tc.assertEqual(struct.unpack_from("<I", hdr, 16)[0], sb["v1_tstamp"])
            else:
                s = struct.unpack_from("<Q", hdr, 32)[0]
                tc.assertEqual(s, 1 if serial is None else serial + 1, "serial at %d" % addr)
                tc.assertEqual(struct.unpack_from("<I", hdr, 16)[0], sb["ident"])
                serial = s
            last = addr
            seg = self.seg_of(addr)
            self.next_of.setdefault(seg, set()).add(struct.unpack_from("<i", hdr, 12)[0])
            addr = self.pseg(addr, hdr, seg)
        tc.assertEqual(last, sb["last_pseg"])
        tc.assertEqual(serial if not self.v1 else 0, sb["serial"])
        tc.assertEqual(self.seg_start(seg), sb["cur_seg"])
        self.check_next_segments(seg)

    def check_next_segments(self, cur):
        """Each segment's summaries name the segment the log moved to next, chosen past the
        interleave as the writer chooses it; the current one names the superblock's next."""
        tc, sb = self.tc, self.sb
        order = sorted(self.next_of)
        step = sb["interleave"] + 1
        for a, b in zip(order, order[1:]):
            tc.assertEqual(b, a + step, "segment after %d" % a)
            tc.assertEqual(self.next_of[a], {self.seg_start(b)}, "next segment named in %d" % a)
        tc.assertEqual(self.next_of[cur], {sb["next_seg"]})
        c = (cur + sb["interleave"]) % sb["seg_count"]
        while True:
            c = (c + 1) % sb["seg_count"]
            if c not in self.next_of:
                break
        tc.assertEqual(sb["next_seg"], self.seg_start(c), "the superblock's next segment")

    def pseg(self, addr, hdr, seg):
        tc, sb = self.tc, self.sb
        nfinfo, ninos, flags = struct.unpack_from("<HHH", hdr, 20)
        tc.assertEqual(flags, 0)
        ipb = sb["inodes_per_block"]
        nib = -(-ninos // ipb)
        iaddrs = [struct.unpack_from("<i", hdr, sb["summary_size"] - 4 * (k + 1))[0] for k in range(nib)]
        u = self.found.setdefault(seg, [0, 0, 0])
        u[1] += 1
        u[2] += nib
        u[0] += 128 * ninos
        cur = addr + self.units(sb["summary_size"])
        data_sum, off, pending = 0, self.hdrsize, list(iaddrs)
        for _ in range(nfinfo):
            n, ver, ino, lastlen = struct.unpack_from("<IIII", hdr, off)
            self.versions.append((ino, ver))
            lbns = struct.unpack_from("<%di" % n, hdr, off + 16)
            off += 16 + 4 * n
            for i, lbn in enumerate(lbns):
                while pending and pending[0] == cur:
                    data_sum = xor16(self.at(cur, 4), data_sum)
                    self.iblocks[cur] = seg
                    cur += self.units(sb["inode_block_size"])
                    pending.pop(0)
                size = lastlen if i == n - 1 else sb["block_size"]
                data_sum = xor16(self.at(cur, 4), data_sum)
                self.entries.append((seg, ino, lbn, cur, size))
                cur += self.units(size)
        tc.assertLessEqual(off, sb["summary_size"] - 4 * nib, "finfo records meet the inode list")
        for a in pending:
            tc.assertEqual(a, cur, "inode block out of place")
            data_sum = xor16(self.at(cur, 4), data_sum)
            self.iblocks[cur] = seg
            cur += self.units(sb["inode_block_size"])
        tc.assertEqual(struct.unpack_from("<I", hdr, 4)[0], data_sum, "data checksum at %d" % addr)
        tc.assertLessEqual(cur, self.seg_start(seg + 1))
        return cur

    # -- inodes and files -----------------------------------------------------
    def dinode(self, ino, iaddr):
        blk = self.at(iaddr, self.sb["inode_block_size"])
        for k in reversed(range(self.sb["inodes_per_block"])):
            if struct.unpack_from("<I", blk, 128 * k + 4)[0] == ino:
                return blk[128 * k:128 * k + 128]
        self.tc.fail("inode %d not in its block %d" % (ino, iaddr))

    def read(self, d, seen=None):
        size = struct.unpack_from("<Q", d, 8)[0]
        ptrs = struct.unpack_from("<15i", d, 40)
        bs, apb = self.sb["block_size"], self.sb["addrs_per_block"]
        out = bytearray()
        nblocks = -(-size // bs)

        def ptr_of(lbn):
            if lbn < 12:
                return ptrs[lbn]
            r, level, span = lbn - 12, 0, apb
            while r >= span:
                r -= span
                level += 1
                span *= apb
            p = ptrs[12 + level]
            for lv in range(level, -1, -1):
                if p == 0:
                    return 0
                if seen is not None:
                    seen.add(p)
                p = struct.unpack_from("<i", self.at(p, bs), 4 * ((r // apb ** lv) % apb))[0]
            return p

        for lbn in range(nblocks):
            p = ptr_of(lbn)
            self.tc.assertNotIn(p, (-1, -2), "unwritten pointer in a checkpointed image")
            n = min(bs, size - lbn * bs)
            if p and seen is not None:
                seen.add(p)
            out += self.at(p, n) if p else bytes(n)
        return bytes(out)


def build(tc, manifest, *opts):
    fd, path = tempfile.mkstemp(suffix=".img")
    os.close(fd)
    tc.addCleanup(os.unlink, path)
    r = subprocess.run([sys.executable, ARGS.builder, "-o", path, "--devsw", ARGS.devsw] + list(opts) +
                       [manifest], capture_output=True, text=True)
    tc.assertEqual(r.returncode, 0, r.stderr)
    with open(path, "rb") as fh:
        return fh.read()


GEOMETRIES = [
    ("8k-1k-1m", ["--bsize", "8192", "--fsize", "1024", "--segsize", "1M", "--segments", "32"]),
    ("4k-4k-64k", ["--bsize", "4096", "--fsize", "4096", "--segsize", "64K", "--segments", "300"]),
    ("16k-2k-interleave", ["--bsize", "16384", "--fsize", "2048", "--segsize", "512K",
                           "--segments", "40", "--interleave", "2"]),
    ("8k-1k-filled-60", ["--segsize", "256K", "--segments", "64", "--fill", "60", "--fill-seed", "9"]),
    ("1k-512-small-segs", ["--bsize", "1024", "--fsize", "512", "--segsize", "16K", "--segments", "2000"]),
    # Version 1 counts in sectors: with fragments above 512 bytes an address is not a fragment
    # number, and a 512-byte summary leaves the blocks after it off the fragment grid.
    ("v1-8k-1k", ["--version", "1", "--segsize", "1M", "--segments", "16"]),
    ("v1-4k-4k-interleave", ["--version", "1", "--bsize", "4096", "--fsize", "4096", "--segsize", "64K",
                             "--segments", "200", "--interleave", "1"]),
    ("v1-8k-1k-filled-50", ["--version", "1", "--segsize", "256K", "--segments", "40", "--fill", "50"]),
]


class Checks:
    """What every image must satisfy, built here or at build time."""

    def check_fill(self, img, pct):
        """The log is written up to the level asked, the excess being dead copies."""
        sb = img.sb
        written = sum(size for _, _, _, _, size in img.entries) // img.frag
        live = sum(u[0] for u in img.found.values()) // img.frag
        self.assertGreaterEqual(written, sb["disk_size"] * pct // 100)
        self.assertLess(written, sb["disk_size"] * pct // 100 + 2 * sb["frags_per_seg"])
        self.assertLess(live, written // 2, "the fill added no dead data")

    def check_ifile(self, img):
        sb = img.sb
        ifile_d = img.dinode(1, sb["ifile_addr"])
        data = img.read(ifile_d)
        bs = sb["block_size"]
        clean, dirty, bfree, avail, head, tail, flags = struct.unpack_from("<IIiiIII", data, 0)
        self.assertEqual((clean, dirty, bfree, avail, flags),
                         (sb["clean_segs"], sb["seg_count"] - sb["clean_segs"], sb["free_frags"],
                          sb["avail_frags"], 0))
        if img.v1:
            # Version 1 keeps the head in the superblock alone.
            head = sb["free_head"]
        self.assertEqual(head, sb["free_head"])
        base = sb["cleaner_info_blocks"] * bs
        self.live_from_pointers(img, data, base + sb["seg_table_blocks"] * bs)
        nclean, meta = 0, 0
        for s in range(sb["seg_count"]):
            o = base + (s // sb["segusage_per_block"]) * bs + (s % sb["segusage_per_block"]) * img.usesize
            live, _, nsum, nib, fl = struct.unpack_from("<IIHHI", data, o)
            want = img.found.get(s, [0, 0, 0])
            self.assertEqual([live, nsum, nib], want, "usage of segment %d" % s)
            self.assertEqual(bool(fl & 0x10), live == 0, "empty flag of %d" % s)
            self.assertEqual(bool(fl & 0x02), nsum > 0, "dirty flag of %d" % s)
            nclean += not fl & 0x02
            meta += nsum * (sb["summary_size"] // img.frag) + nib * (sb["inode_block_size"] // img.frag)
            holds_sb = any(a and img.seg_of(a) == s for a in sb["sb_addrs"])
            self.assertEqual(bool(fl & 0x04), holds_sb, "superblock flag of %d" % s)
        self.assertEqual(nclean, sb["clean_segs"])
        self.assertEqual(meta, sb["dirty_meta"])
        self.assertEqual(struct.unpack_from("<I", data, base + (img.seg_of(sb["cur_seg"]) % sb["segusage_per_block"]) * img.usesize
                                            + (img.seg_of(sb["cur_seg"]) // sb["segusage_per_block"]) * bs + 12)[0] & 1, 1)
        self.check_map(img, data, base + sb["seg_table_blocks"] * bs, head, tail)

    def live_from_pointers(self, img, data, mbase):
        """Adds to the walk's counts the blocks some inode still points at; each must be its own."""
        sb, bs = img.sb, img.sb["block_size"]
        owned = {}
        for i in range((len(data) - mbase) // bs * sb["ifile_per_block"]):
            o = mbase + (i // sb["ifile_per_block"]) * bs + (i % sb["ifile_per_block"]) * img.entsize
            addr = struct.unpack_from("<i", data, o + 4)[0]
            d = img.dinode(i, addr) if addr else None
            if d is None or (struct.unpack_from("<H", d, 0)[0] >> 12) in (2, 6) or \
                    (struct.unpack_from("<H", d, 0)[0] >> 12 == 10 and
                     struct.unpack_from("<Q", d, 8)[0] < sb["max_symlink_len"]):
                continue
            seen = set()
            img.read(d, seen)
            for a in seen:
                self.assertNotIn(a, owned, "block %d held by inodes %d and %d" % (a, owned.get(a, 0), i))
                owned[a] = i
        described = {}
        for seg, ino, _lbn, a, size in img.entries:
            described[a] = ino
            if owned.get(a) == ino:
                img.found[seg][0] += size
        for a, i in owned.items():
            self.assertEqual(described.get(a), i, "inode %d points at %d, not described as its own" % (i, a))

    def check_map(self, img, data, base, head, tail):
        sb, bs = img.sb, img.sb["block_size"]
        n = (len(data) - base) // bs * sb["ifile_per_block"]
        free, used = [], 0
        for i in range(n):
            o = base + (i // sb["ifile_per_block"]) * bs + (i % sb["ifile_per_block"]) * img.entsize
            ver, addr, nxt = struct.unpack_from("<IiI", data, o)
            if addr:
                self.assertIn(addr, img.iblocks, "inode %d names no inode block of the log" % i)
                # One generation number: the entry's version, the inode's and its blocks'.
                self.assertEqual(struct.unpack_from("<i", img.dinode(i, addr), 108)[0], ver)
                self.assertEqual({v for n, v in img.versions if n == i} - {ver}, set(), "finfo of %d" % i)
                used += 1
            elif i:
                free.append((i, nxt))
        self.assertEqual(used, sb["file_count"])
        chain, cur = [], head
        links = dict(free)
        while cur:
            self.assertNotIn(cur, chain, "free list loops")
            chain.append(cur)
            cur = links[cur]
        self.assertEqual(chain, sorted(i for i, _ in free), "free list not the ascending free inodes")
        self.assertEqual(chain[-1], tail)
        self.map = data[base:]


class Layouts(Checks, unittest.TestCase):
    def test_structure_and_accounting(self):
        for name, opts in GEOMETRIES:
            with self.subTest(name):
                img = Image(self, build(self, STANDARD, *opts))
                img.walk()
                self.check_ifile(img)
                if "--fill" in opts:
                    self.check_fill(img, int(opts[opts.index("--fill") + 1]))

    def test_first_summary_placement(self):
        # (options, address of the first summary): past the superblock area, and past the
        # label pad when segment 0 begins inside it.
        cases = [
            ([], 16),
            (["--seg0", "2"], 16),
            (["--fsize", "4096", "--bsize", "4096"], 4),
            (["--fsize", "4096", "--bsize", "4096", "--seg0", "1"], 4),
            # Version 1: segment 0 is the primary's area, sector 16 on; no label pad rule.
            (["--version", "1"], 32),
            (["--version", "1", "--fsize", "4096", "--bsize", "4096"], 32),
        ]
        for opts, want in cases:
            with self.subTest(opts):
                img = Image(self, build(self, STANDARD, *opts))
                img.walk()
                self.assertEqual(img.first, want)
                self.check_ifile(img)
                self.assertEqual(tree(self, img), mt.expected_tree(STANDARD, ARGS.devsw))

    def test_summaries_fill_before_segments(self):
        # Hundreds of small files in one directory with 512-byte summaries: partial segments
        # close on a full summary, and the directory spans many blocks.
        fd, man = tempfile.mkstemp(suffix=".manifest")
        self.addCleanup(os.unlink, man)
        with os.fdopen(fd, "w") as fh:
            fh.write("dir /many\n")
            for i in range(300):
                fh.write("file /many/f%03d pattern=%d pseed=%d\n" % (i, 100 + 1500 * (i % 4), i))
        img = Image(self, build(self, man, "--bsize", "4096", "--fsize", "512", "--segsize", "256K",
                                "--segments", "16"))
        img.walk()
        self.check_ifile(img)
        self.assertEqual(tree(self, img), mt.expected_tree(man, ARGS.devsw))
        self.assertGreater(sum(u[1] for u in img.found.values()), len(img.found), "summaries never filled")

    def test_options_reach_the_superblock(self):
        # (options, superblock field, value): every tunable lands in its own field, in both copies
        # (the reader compares them), and the image stays a whole checkpointed log.
        cases = [
            (["--minfree", "5"], "min_free_pct", 5),
            (["--min-free-segs", "4"], "min_free_segs", 4),
            (["--reserved-segs", "3"], "reserved_segs", 3),
            (["--ident", "0x1234"], "ident", 0x1234),
            (["--time", "1600000000"], "tstamp", 1600000000),
            (["--version", "1", "--time", "1600000000"], "v1_tstamp", 1600000000),
            (["--interleave", "1", "--segments", "40"], "interleave", 1),
        ]
        for opts, field, want in cases:
            with self.subTest(opts):
                img = Image(self, build(self, STANDARD, *opts))
                self.assertEqual(img.sb[field], want)
                img.walk()
                self.check_ifile(img)

    def test_label_wraps_the_partition(self):
        # seg0 1 at 512-byte fragments: segment 0 starts on the label's own sector, which the
        # log must still leave alone.
        for opts in ([], ["--bsize", "4096", "--fsize", "512", "--seg0", "1", "--part-start", "100"]):
            with self.subTest(opts):
                raw = build(self, STANDARD, "--label", "--segments", "12", *opts)
                start = 100 if opts else 63
                self.assertEqual(raw[510:512], b"\x55\xaa")
                self.assertEqual(raw[446 + 4], 0xA9)
                self.assertEqual(raw[446 + 16:510], bytes(48), "one partition")
                pstart, psize = struct.unpack_from("<II", raw, 446 + 8)
                self.assertEqual(pstart, start)
                self.assertEqual(len(raw) % (63 * 16 * 512), 0)
                lab = raw[(start + 1) * 512:(start + 2) * 512]
                magic, = struct.unpack_from("<I", lab, 0)
                self.assertEqual((magic, struct.unpack_from("<I", lab, 132)[0]), (0x82564557, 0x82564557))
                npart, = struct.unpack_from("<H", lab, 138)
                self.assertEqual(xor16(lab[:148 + 16 * npart]), 0, "label words XOR to 0 with the checksum")
                size, off, fsize, fstype, fpb = struct.unpack_from("<IIIBB", lab, 148)
                self.assertEqual((size, off, fstype), (psize, start, 9))
                self.assertEqual(struct.unpack_from("<II", lab, 148 + 32), (len(raw) // 512, 0))
                part = raw[start * 512:(start + psize) * 512]
                img = Image(self, part)
                self.assertEqual((fsize, fpb), (img.frag, img.sb["frags_per_block"]))
                self.assertEqual(part[:512], bytes(512))
                self.assertEqual(part[1024:8192], bytes(7168), "the log wrote into the label pad")
                img.walk()
                self.check_ifile(img)
                self.assertEqual(tree(self, img), mt.expected_tree(STANDARD, ARGS.devsw))

    def test_tree_matches_manifest(self):
        for name, opts in GEOMETRIES:
            with self.subTest(name):
                img = Image(self, build(self, STANDARD, *opts))
                img.walk()
                got = tree(self, img)
                want = mt.expected_tree(STANDARD, ARGS.devsw)
                self.assertEqual(got, want)


def tree(tc, img):
    """The "PATH TYPE SIZE SHA256" listing manifest_tree.py gives, read from the image."""
    import hashlib
    sb, bs = img.sb, img.sb["block_size"]
    idata = img.read(img.dinode(1, sb["ifile_addr"]))
    mbase = (sb["cleaner_info_blocks"] + sb["seg_table_blocks"]) * bs

    def inode(i):
        o = mbase + (i // sb["ifile_per_block"]) * bs + (i % sb["ifile_per_block"]) * img.entsize
        addr = struct.unpack_from("<i", idata, o + 4)[0]
        tc.assertNotEqual(addr, 0, "directory names free inode %d" % i)
        return img.dinode(i, addr)

    out = []
    names, nlinks = {}, {}

    def visit(path, i):
        d = inode(i)
        mode, size = struct.unpack_from("<H", d, 0)[0], struct.unpack_from("<Q", d, 8)[0]
        nlinks[i] = struct.unpack_from("<h", d, 2)[0]
        kind = mode >> 12
        if kind == 4:
            out.append("%s d * -" % (path or "/"))
            raw = img.read(d)
            off = 0
            while off < len(raw):
                ino, reclen, dtype, nl = struct.unpack_from("<IHBB", raw, off)
                # Room for the name's NUL, and no record across a directory block.
                tc.assertGreaterEqual(reclen, (nl + 12) & ~3)
                tc.assertLessEqual(off % 512 + reclen, 512)
                tc.assertEqual(raw[off + 8 + nl], 0)
                name = raw[off + 8:off + 8 + nl].decode("latin-1")
                if ino:
                    names[ino] = names.get(ino, 0) + 1
                    tc.assertEqual(dtype, struct.unpack_from("<H", inode(ino), 0)[0] >> 12,
                                   "type of %s/%s" % (path, name))
                if ino and name not in (".", ".."):
                    visit(path + "/" + name, ino)
                off += reclen
        elif kind == 8:
            out.append("%s f %d %s" % (path, size, hashlib.sha256(img.read(d)).hexdigest()))
        elif kind == 10:
            t = d[40:40 + size] if size < sb["max_symlink_len"] else img.read(d)
            out.append("%s l %d %s" % (path, size, hashlib.sha256(t).hexdigest()))
        elif kind in (2, 6):
            rdev = struct.unpack_from("<I", d, 40)[0]
            major, minor = (rdev >> 8) & 0xfff, (rdev & 0xff) | ((rdev >> 12) & ~0xff)
            out.append("%s %s 0 %d,%d" % (path, "c" if kind == 2 else "b", major, minor))
        elif kind == 1:
            out.append("%s p 0 -" % path)
        else:
            tc.fail("%s: mode %o" % (path, mode))

    visit("", 2)
    tc.assertEqual(nlinks, {i: names.get(i, 0) for i in nlinks}, "link counts against names")
    return sorted(out, key=lambda x: x.split(" ")[0].encode())


class BuiltImages(Checks, unittest.TestCase):
    """The images made at build time, each against the listing made beside it."""

    def test_build_time_images(self):
        self.assertTrue(ARGS.images and os.path.isdir(ARGS.images), "no image directory given")
        names = sorted(f[:-4] for f in os.listdir(ARGS.images) if f.endswith(".img"))
        self.assertTrue(names, "no images in %s" % ARGS.images)
        for name in names:
            with self.subTest(name):
                with open(os.path.join(ARGS.images, name + ".img"), "rb") as fh:
                    img = Image(self, fh.read())
                img.walk()
                self.check_ifile(img)
                with open(os.path.join(ARGS.images, name + ".tree"), "rb") as fh:
                    want = fh.read().decode("latin-1").splitlines()
                self.assertEqual(tree(self, img), want)


class CleanerWalk(unittest.TestCase):
    """The cleaner's reading of each segment (tests/user/lfs_cleaner.c through
    tools/lfs/tests/cleaner_walk.c) against this reader's walk of the log:
    every block a summary describes and every inode of its inode blocks,
    dead copies included, at the same address and size."""

    def test_records_match_the_log(self):
        self.assertTrue(ARGS.cleaner_walk and os.path.exists(ARGS.cleaner_walk), "no cleaner_walk program given")
        cases = [
            ["--segsize", "256K", "--segments", "64", "--fill", "60", "--fill-seed", "5"],
            ["--segsize", "1M", "--segments", "12", "--seg0", "2"],
            ["--bsize", "4096", "--fsize", "4096", "--segsize", "64K", "--segments", "64"],
            ["--bsize", "16384", "--fsize", "2048", "--segsize", "512K", "--segments", "40", "--interleave", "2"],
        ]
        for opts in cases:
            with self.subTest(opts):
                raw = build(self, STANDARD, *opts)
                img = Image(self, raw)
                img.walk()
                want = sorted((seg, ino, lbn, a, size) for seg, ino, lbn, a, size in img.entries)
                for a, seg in img.iblocks.items():
                    blk = img.at(a, img.sb["inode_block_size"])
                    for k in range(img.sb["inodes_per_block"]):
                        ino = struct.unpack_from("<I", blk, 128 * k + 4)[0]
                        if ino:
                            want.append((seg, ino, -1, a, 128))
                fd, path = tempfile.mkstemp(suffix=".img")
                with os.fdopen(fd, "wb") as fh:
                    fh.write(raw)
                self.addCleanup(os.unlink, path)
                r = subprocess.run([ARGS.cleaner_walk, path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = [tuple(int(x) for x in l.split()) for l in r.stdout.splitlines()]
                self.assertEqual(sorted(got), sorted(want))
                self.kept_are_live(img, path, want, "--fill" in opts)

    def kept_are_live(self, img, path, described, filled):
        """With bmapv played from the inodes' pointers, the cleaner keeps for
        markv exactly the described blocks some inode still points at and the
        inode copies the map still names: the dead copies of a filled log go."""
        sb, bs = img.sb, img.sb["block_size"]
        data = img.read(img.dinode(1, sb["ifile_addr"]))
        mbase = (sb["cleaner_info_blocks"] + sb["seg_table_blocks"]) * bs
        imap, owned = {}, set()
        for i in range((len(data) - mbase) // bs * sb["ifile_per_block"]):
            o = mbase + (i // sb["ifile_per_block"]) * bs + (i % sb["ifile_per_block"]) * img.entsize
            addr = struct.unpack_from("<i", data, o + 4)[0]
            if not addr:
                continue
            imap[i] = addr
            d = img.dinode(i, addr)
            mode, size = struct.unpack_from("<H", d, 0)[0] >> 12, struct.unpack_from("<Q", d, 8)[0]
            if mode in (2, 6) or (mode == 10 and size < sb["max_symlink_len"]):
                continue
            seen = set()
            img.read(d, seen)
            owned |= {(i, a) for a in seen}
        fd, table = tempfile.mkstemp(suffix=".live")
        with os.fdopen(fd, "w") as fh:
            fh.writelines("B %d %d\n" % io for io in sorted(owned))
            fh.writelines("I %d %d\n" % ia for ia in sorted(imap.items()))
        self.addCleanup(os.unlink, table)
        r = subprocess.run([ARGS.cleaner_walk, path, table], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = sorted(tuple(int(x) for x in l.split()) for l in r.stdout.splitlines())
        live = sorted(e for e in described if (e[2] == -1 and imap.get(e[1]) == e[3]) or
                      (e[2] != -1 and (e[1], e[3]) in owned))
        self.assertEqual(got, live)
        if filled:
            self.assertLess(len(live), len(described) * 3 // 4, "too little dead in a filled log")


class Faults(unittest.TestCase):
    def test_misfit_geometry_refused(self):
        cases = [
            ("block size not a power of two", ["--bsize", "511"]),
            ("fragment larger than the block", ["--bsize", "4096", "--fsize", "8192"]),
            ("segment not whole blocks", ["--segsize", "1000000"]),
            ("too few segments", ["--segments", "3"]),
            ("tree larger than the log", ["--segsize", "64K", "--segments", "8"]),
            ("no such version", ["--version", "3"]),
            ("version 1 segment 0 off the primary", ["--version", "1", "--seg0", "2"]),
            ("no room for the boot record", ["--label", "--part-start", "1"]),
            ("segment 0 past the primary", ["--seg0", "9"]),
        ]
        for name, opts in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "x.img")
                r = subprocess.run([sys.executable, ARGS.builder, "-o", out, "--devsw", ARGS.devsw] + opts +
                                   [STANDARD], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("mklfsimage:", r.stderr)
                self.assertFalse(os.path.exists(out), "a refused build left an image")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    ap.add_argument("--devsw", required=True)
    ap.add_argument("--images", help="directory of the build-time images (BuiltImages)")
    ap.add_argument("--cleaner-walk", help="the cleaner's segment reader built for the host (CleanerWalk)")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
