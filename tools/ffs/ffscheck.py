#!/usr/bin/env python3
"""Checks a fast-file-system image from its on-disk format alone.

  ffscheck.py IMG [--summary] [--tree] [--json] [--quiet]

The image is a bare file system or a disk with a PC boot record whose
first 0xA9 partition holds it.  Every fault found is printed as one line
starting with its name (for instance "FRSUM_MISMATCH cg 3 ..."); the exit
status is 1 when there is any fault, 2 when no superblock was found.

A whiteout entry (inode 1, type 14) names no inode.  Regular files
larger than 8 GiB are listed with "unhashed" instead of a digest.

--summary prints, per group and in total, the free blocks, free
fragments, free inodes and directories, and the free bytes.

--tree prints one line per path, sorted by path:

  PATH TYPE SIZE SHA256

TYPE is d (directory), f (regular file), l (symbolic link), b and c (block
and character device), p (fifo), s (socket) or w (whiteout); SIZE is the
size in bytes (0 for a whiteout); SHA256 is the hex digest of the contents
of a regular file or of the target of a symbolic link, MAJOR,MINOR for a
device, "opaque" for a directory with UF_OPAQUE (0x8) in its flags and "-"
otherwise.  The root is "/".  The board tests print the same listing from
the running kernel.

--json prints one object with the superblock, groups, totals, faults, tree
and the fragment runs of every file (for block-map comparisons), and the
files no directory names (journal, quota files).

This checker is written apart from the image builder: it decodes the
format itself and trusts none of the builder's choices.
"""

import argparse
import hashlib
import json
import struct
import sys

UFS1_MAGIC = 0x00011954
UFS2_MAGIC = 0x19540119
CG_MAGIC = 0x00090255
SBLOCKSIZE = 8192
MAXBSIZE = 65536
NDADDR = 12
NIADDR = 3
FS_FLAGS_UPDATED = 0x80
KNOWN_FLAGS = 0x00000002 | 0x00000100 | 0x00000200 | 0x80000000
SBLOCK_TRY = (65536, 8192, 0, 262144)
UF_OPAQUE = 0x00000008
SF_SNAPSHOT = 0x00200000
SF_JOURNAL = 0x00400000
BLK_NOCOPY = 1
BLK_SNAP = 2
QUOTA2_MAGIC = 0xB746915E
Q2_ENTRY = 96
QUOTA_FILE_LIMIT = 64 << 20
HASH_LIMIT = 8 << 30  # larger (sparse) files are listed without a digest
DIR_LIMIT = 64 << 20

IFMT = 0xF000
TYPES = {0x1000: "p", 0x2000: "c", 0x4000: "d", 0x6000: "b", 0x8000: "f", 0xA000: "l", 0xC000: "s"}


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def s16(b, o):
    return struct.unpack_from("<h", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def s32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def s64(b, o):
    return struct.unpack_from("<q", b, o)[0]


def howmany(a, b):
    return (a + b - 1) // b


class Faults:
    def __init__(self):
        self.items = []

    def add(self, name, text):
        self.items.append((name, text))


def find_partition(disk):
    """Byte offset of the file system: the first 0xA9 partition, else 0."""
    if len(disk) >= 512 and disk[510:512] == b"\x55\xaa":
        for i in range(4):
            e = disk[446 + 16 * i:462 + 16 * i]
            if e[4] == 0xA9:
                return u32(e, 8) * 512, u32(e, 12) * 512
    return 0, len(disk)


class Super:
    pass


def read_super(fs, faults):
    for loc in SBLOCK_TRY:
        b = bytes(fs[loc:loc + SBLOCKSIZE])
        if len(b) < 1376:
            continue
        magic = u32(b, 1372)
        if magic not in (UFS1_MAGIC, UFS2_MAGIC):
            continue
        ufs2 = magic == UFS2_MAGIC
        updated = ufs2 or bool(b[211] & FS_FLAGS_UPDATED)
        if updated:
            if u64(b, 1000) != loc:
                continue
        elif loc == 65536:
            continue
        sbsize = s32(b, 104)
        if sbsize < 1376 or sbsize > 8192:
            continue
        if s32(b, 48) > MAXBSIZE:
            continue
        return decode_super(b[:sbsize], loc, ufs2, updated)
    return None


def decode_super(b, loc, ufs2, updated):
    s = Super()
    s.raw = b
    s.loc = loc
    s.ufs2 = ufs2
    s.ufs1 = not ufs2
    s.old = not updated
    names32 = {
        "sblkno": 8, "cblkno": 12, "iblkno": 16, "dblkno": 20, "cgoffset": 24, "ncg": 44,
        "bsize": 48, "fsize": 52, "frag": 56, "minfree": 60, "bshift": 80, "fshift": 84,
        "maxbpg": 92, "fragshift": 96, "fsbtodb": 100, "sbsize": 104, "nindir": 116, "inopb": 120,
        "optim": 128, "npsect": 132, "interleave": 136, "trackskew": 140, "cssize": 156,
        "cgsize": 160, "nsect": 168, "spc": 172, "cpg": 180, "ipg": 184, "fpg": 188,
        "avgfilesize": 1196, "avgfpdir": 1200, "contigsumsize": 1316, "maxsymlinklen": 1320,
        "inodefmt": 1324, "postblformat": 1356, "nrpos": 1360, "pendinginodes": 1112,
    }
    for k, o in names32.items():
        setattr(s, k, s32(b, o))
    s.cgmask = u32(b, 28)
    s.bmask = u32(b, 72)
    s.fmask = u32(b, 76)
    s.clean = b[209]
    s.old_flags = b[211]
    s.fsmnt = b[212:680].split(b"\0")[0].decode("latin-1")
    s.flags = u32(b, 1312)
    s.maxfilesize = u64(b, 1328)
    s.qbmask = u64(b, 1336)
    s.qfmask = u64(b, 1344)
    s.snapinum = [u32(b, 1116 + 4 * i) for i in range(20)]
    s.pendingblocks = s64(b, 1104)
    s.old_cstotal = [s32(b, 192 + 4 * i) for i in range(4)]
    if s.old:
        s.sblockloc = loc
        s.cstotal = list(s.old_cstotal)
        s.time = s32(b, 32)
        s.size = s32(b, 36)
        s.dsize = s32(b, 40)
        s.csaddr = s32(b, 152)
        s.flags = (s.flags & 0x80000000) | s.old_flags
        s.snapinum = [0] * 20
        s.pendingblocks = 0
        s.pendinginodes = 0
        if s.postblformat == -1:
            s.npsect, s.nrpos, s.interleave, s.trackskew = s.nsect, 8, 1, 0
    else:
        s.sblockloc = u64(b, 1000)
        s.cstotal = [s64(b, 1008 + 8 * i) for i in range(4)]
        s.time = s64(b, 1072)
        s.size = s64(b, 1080)
        s.dsize = s64(b, 1088)
        s.csaddr = s64(b, 1096)
    s.dinsize = 256 if ufs2 else 128
    s.ptrsize = 8 if ufs2 else 4
    return s


def check_super(s, fslen, f):
    def bad(field, text):
        f.add("SB_FIELD", "%s %s" % (field, text))

    def pow2(v):
        return v > 0 and v & (v - 1) == 0

    if not pow2(s.bsize) or s.bsize > MAXBSIZE or s.bsize < 4096:
        bad("fs_bsize", "%d is not a power of two in 4096..65536" % s.bsize)
        return False
    if not pow2(s.fsize) or s.fsize < 512 or s.fsize > s.bsize:
        bad("fs_fsize", "%d is not a power of two in 512..fs_bsize" % s.fsize)
        return False
    if s.frag != s.bsize // s.fsize or s.frag not in (1, 2, 4, 8):
        bad("fs_frag", "%d for %d/%d" % (s.frag, s.bsize, s.fsize))
        return False
    ok = True
    expect = {
        "fs_bmask": (s.bmask, (~(s.bsize - 1)) & 0xFFFFFFFF),
        "fs_fmask": (s.fmask, (~(s.fsize - 1)) & 0xFFFFFFFF),
        "fs_bshift": (s.bshift, s.bsize.bit_length() - 1),
        "fs_fshift": (s.fshift, s.fsize.bit_length() - 1),
        "fs_fragshift": (s.fragshift, s.frag.bit_length() - 1),
        "fs_fsbtodb": (s.fsbtodb, s.fsize.bit_length() - 1 - 9),
        "fs_nindir": (s.nindir, s.bsize // s.ptrsize),
        "fs_inopb": (s.inopb, s.bsize // s.dinsize),
        "fs_qbmask": (s.qbmask, s.bsize - 1),
        "fs_qfmask": (s.qfmask, s.fsize - 1),
    }
    for k, (have, want) in expect.items():
        if have != want:
            bad(k, "is %d, expected %d" % (have, want))
            ok = False
    if s.ipg <= 0 or s.ipg % s.inopb:
        bad("fs_ipg", "%d is not a positive multiple of fs_inopb" % s.ipg)
        return False
    if s.fpg <= 0 or s.fpg % s.frag:
        bad("fs_fpg", "%d is not a positive multiple of fs_frag" % s.fpg)
        return False
    if s.ncg <= 0 or not ((s.ncg - 1) * s.fpg < s.size <= s.ncg * s.fpg):
        bad("fs_ncg", "%d groups of %d for %d fragments" % (s.ncg, s.fpg, s.size))
        return False
    if s.size * s.fsize > fslen:
        f.add("SB_SIZE", "fs_size %d fragments of %d bytes exceeds the image (%d bytes)" %
              (s.size, s.fsize, fslen))
        return False
    if s.cgsize <= 0 or s.cgsize > s.bsize:
        bad("fs_cgsize", "%d" % s.cgsize)
        return False
    if s.cssize < 16 * s.ncg:
        bad("fs_cssize", "%d below %d" % (s.cssize, 16 * s.ncg))
        return False
    if s.csaddr <= 0 or s.csaddr + howmany(s.cssize, s.fsize) > s.size:
        bad("fs_csaddr", "%d" % s.csaddr)
        return False
    if not (0 < s.cblkno and s.cblkno + howmany(s.cgsize, s.fsize) <= s.iblkno):
        bad("fs_cblkno", "%d / fs_iblkno %d" % (s.cblkno, s.iblkno))
        ok = False
    if s.iblkno + s.ipg // s.inopb * s.frag > s.dblkno or s.dblkno > s.fpg:
        bad("fs_dblkno", "%d" % s.dblkno)
        ok = False
    if s.dsize <= 0 or s.dsize > s.size:
        bad("fs_dsize", "%d" % s.dsize)
        ok = False
    area = 60 if s.ufs1 else 120
    if s.maxsymlinklen < 0 or s.maxsymlinklen > area:
        bad("fs_maxsymlinklen", "%d" % s.maxsymlinklen)
        ok = False
    if not 0 <= s.minfree <= 99:
        bad("fs_minfree", "%d" % s.minfree)
        ok = False
    if s.optim not in (0, 1):
        bad("fs_optim", "%d" % s.optim)
        ok = False
    if s.maxbpg <= 0:
        bad("fs_maxbpg", "%d" % s.maxbpg)
        ok = False
    if s.contigsumsize < 0 or s.contigsumsize > 64:
        bad("fs_contigsumsize", "%d" % s.contigsumsize)
        return False
    if s.flags & ~KNOWN_FLAGS & 0xFFFFFFFF:
        f.add("SB_FLAGS", "unknown bits 0x%08x" % (s.flags & ~KNOWN_FLAGS & 0xFFFFFFFF))
        ok = False
    if s.pendingblocks or s.pendinginodes:
        bad("fs_pending", "%d blocks %d inodes" % (s.pendingblocks, s.pendinginodes))
    seen_end = False
    for i, v in enumerate(s.snapinum):
        if v == 0:
            seen_end = True
        elif seen_end or v >= s.ncg * s.ipg:
            f.add("SB_SNAPINUM", "slot %d holds %d" % (i, v))
            ok = False
    if s.ufs1 and s.nrpos > 1 and (s.spc <= 0 or s.nsect <= 0 or s.npsect <= 0):
        bad("fs_old_spc", "rotational geometry %d/%d/%d" % (s.spc, s.nsect, s.npsect))
        ok = False
    return ok


class Checker:
    def __init__(self, disk):
        self.f = Faults()
        self.disk = disk
        off, length = find_partition(disk)
        self.fsoff = off
        self.fs = memoryview(disk)[off:off + length]
        self.groups = []
        self.files = {}
        self.tree = []
        self.inodes = {}
        self.tot = [0, 0, 0, 0]

    # -- addressing
    def cgbase(self, c):
        return c * self.s.fpg

    def cgstart(self, c):
        s = self.s
        if s.ufs2:
            return self.cgbase(c)
        return self.cgbase(c) + s.cgoffset * (c & ~s.cgmask & 0xFFFFFFFF)

    def frag_bytes(self, addr, n=1):
        o = addr * self.s.fsize
        return bytes(self.fs[o:o + n * self.s.fsize])

    def dinode(self, ino):
        s = self.s
        c, i = divmod(ino, s.ipg)
        fsba = self.cgstart(c) + s.iblkno + ((i // s.inopb) << s.fragshift)
        o = fsba * s.fsize + (i % s.inopb) * s.dinsize
        return bytes(self.fs[o:o + s.dinsize])

    def decode_dinode(self, b):
        s = self.s
        d = {"mode": u16(b, 0), "nlink": s16(b, 2)}
        if s.ufs1:
            d.update(size=u64(b, 8), db=[u32(b, 40 + 4 * i) for i in range(NDADDR)],
                     ib=[u32(b, 88 + 4 * i) for i in range(NIADDR)], flags=u32(b, 100),
                     blocks=u32(b, 104), gen=s32(b, 108))
            if s.inodefmt < 2:
                d.update(uid=u16(b, 4), gid=u16(b, 6))
            else:
                d.update(uid=u32(b, 112), gid=u32(b, 116))
            d["inline"] = b[40:100]
        else:
            d.update(uid=u32(b, 4), gid=u32(b, 8), size=u64(b, 16), blocks=u64(b, 24),
                     gen=s32(b, 80), flags=u32(b, 88),
                     db=[u64(b, 112 + 8 * i) for i in range(NDADDR)],
                     ib=[u64(b, 208 + 8 * i) for i in range(NIADDR)])
            d["inline"] = b[112:232]
        return d

    # -- whole run
    def run(self):
        f = self.f
        if any(self.disk[3072:3584]):
            f.add("FILECORE_BYTES", "disk bytes 3072..3583 are not all zero")
        self.s = read_super(self.fs, f)
        if self.s is None:
            f.add("NO_SUPERBLOCK", "no superblock at 65536, 8192, 0 or 262144")
            return False
        if not check_super(self.s, len(self.fs), f):
            return True
        s = self.s
        self.owner = {}
        self.freemap = bytearray(s.size)  # 1 = free by the group maps
        self.iused = bytearray(s.ncg * s.ipg)
        self.read_groups()
        self.mark_metadata()
        self.walk_inodes()
        self.hidden = {}  # inodes no directory names: inode -> what
        self.check_journal()
        self.check_quota2()
        self.walk_tree()
        self.check_snapshots()
        self.check_leaks()
        return True

    def read_groups(self):
        s, f = self.s, self.f
        cs_area = self.frag_bytes(s.csaddr, howmany(s.cssize, s.fsize))
        tot = [0, 0, 0, 0]
        for c in range(s.ncg):
            g = {"cg": c}
            self.groups.append(g)
            hdr = self.frag_bytes(self.cgstart(c) + s.cblkno, howmany(s.cgsize, s.fsize))[:s.cgsize]
            base = self.cgbase(c)
            nfr = min(s.fpg, s.size - base)
            g["ndblk"] = nfr
            if u32(hdr, 4) == CG_MAGIC:
                g["old"] = False
                iusedoff, freeoff = u32(hdr, 92), u32(hdr, 96)
                btotoff, boff = u32(hdr, 84), u32(hdr, 88)
                clsumoff, cloff, nclblks = u32(hdr, 104), u32(hdr, 108), u32(hdr, 112)
                niblk = u32(hdr, 116)
                if niblk != s.ipg:
                    f.add("CG_FIELD", "cg %d cg_niblk %d, fs_ipg %d" % (c, niblk, s.ipg))
                if u32(hdr, 20) != nfr:
                    f.add("CG_FIELD", "cg %d cg_ndblk %d, expected %d" % (c, u32(hdr, 20), nfr))
            elif len(hdr) >= 988 and u32(hdr, 980) == CG_MAGIC:
                g["old"] = True
                btotoff, boff, iusedoff, freeoff = 84, 212, 724, 984
                clsumoff = cloff = nclblks = 0
            else:
                f.add("CG_MAGIC", "cg %d has no group-header magic" % c)
                g["bad"] = True
                continue
            if u32(hdr, 12) != c:
                f.add("CG_FIELD", "cg %d cg_cgx %d" % (c, u32(hdr, 12)))
            if iusedoff < (168 if not g["old"] else 724) or iusedoff + howmany(s.ipg, 8) > s.cgsize or \
                    freeoff + howmany(nfr, 8) > s.cgsize:
                f.add("CG_FIELD", "cg %d maps outside the header (iused %d, free %d)" % (c, iusedoff, freeoff))
                g["bad"] = True
                continue
            cs = [s32(hdr, 24 + 4 * i) for i in range(4)]
            g["cs"] = cs
            # The allocator resumes its searches at the rotors.
            for off, name, limit in ((40, "cg_rotor", nfr), (44, "cg_frotor", nfr), (48, "cg_irotor", s.ipg)):
                if not 0 <= s32(hdr, off) < limit:
                    f.add("CG_FIELD", "cg %d %s %d outside 0..%d" % (c, name, s32(hdr, off), limit - 1))
            # Inode map.
            nifree = 0
            for i in range(s.ipg):
                used = hdr[iusedoff + i // 8] >> (i % 8) & 1
                self.iused[c * s.ipg + i] = used
                nifree += not used
            # Fragment map, runs and counts.
            nbfree = nffree = 0
            frsum = [0] * 9
            fmap = hdr[freeoff:freeoff + howmany(s.fpg, 8)]
            whole = []
            for b in range(0, nfr, s.frag):
                bits = [fmap[(b + i) // 8] >> ((b + i) % 8) & 1 for i in range(s.frag)]
                for i, v in enumerate(bits):
                    self.freemap[base + b + i] = v
                if all(bits):
                    nbfree += 1
                    whole.append(b)
                    continue
                nffree += sum(bits)
                run = 0
                for v in bits + [0]:
                    if v:
                        run += 1
                    elif run:
                        frsum[run] += 1
                        run = 0
            for i in range(nfr, s.fpg):
                if i // 8 < len(fmap) and fmap[i // 8] >> (i % 8) & 1:
                    f.add("MAP_RANGE", "cg %d fragment %d beyond the group's end is marked free" % (c, i))
                    break
            want = [None, nbfree, nifree, nffree]
            for i, name in ((1, "nbfree"), (2, "nifree"), (3, "nffree")):
                if cs[i] != want[i]:
                    f.add("MAP_COUNT", "cg %d cs_%s %d, map says %d" % (c, name, cs[i], want[i]))
            g["free"] = {"nbfree": nbfree, "nffree": nffree, "nifree": nifree}
            for n in range(1, s.frag):
                have = s32(hdr, 52 + 4 * n)
                if have != frsum[n]:
                    f.add("FRSUM_MISMATCH", "cg %d frsum[%d] %d, map says %d" % (c, n, have, frsum[n]))
            for n in range(s.frag, 8):
                if s32(hdr, 52 + 4 * n):
                    f.add("FRSUM_MISMATCH", "cg %d frsum[%d] %d for runs no block can hold" %
                          (c, n, s32(hdr, 52 + 4 * n)))
            if s.contigsumsize > 0 and not g["old"]:
                self.check_clusters(c, hdr, clsumoff, cloff, nclblks, nfr, whole)
            if s.ufs1 and s.old:
                self.check_rotation(c, hdr, btotoff, boff, nfr, whole)
            if s.ufs2:
                ini = s32(hdr, 120)
                g["initediblk"] = ini
                if ini < 0 or ini > s.ipg or ini % s.inopb:
                    f.add("INITEDIBLK", "cg %d cg_initediblk %d" % (c, ini))
            area = [s32(cs_area, 16 * c + 4 * i) for i in range(4)]
            if area != cs:
                f.add("CS_SUMMARY", "cg %d summary area %s, header %s" % (c, area, cs))
            for i in range(4):
                tot[i] += cs[i]
        self.tot = tot
        if not any(g.get("bad") for g in self.groups):
            if tot != list(s.cstotal):
                f.add("CSTOTAL", "fs_cstotal %s, groups sum to %s" % (list(s.cstotal), tot))
            # With the 64-bit fields in use the 32-bit copy is not kept
            # up to date (an old superblock's summary is the 32-bit one).

    def check_clusters(self, c, hdr, sumoff, mapoff, nblks, nfr, whole):
        s, f = self.s, self.f
        if nblks != nfr // s.frag or mapoff + howmany(nblks, 8) > s.cgsize or \
                sumoff + 4 * (s.contigsumsize + 1) > s.cgsize or sumoff < 168 or mapoff < 168:
            f.add("CLUSTER_MAP", "cg %d cluster areas misplaced (sum %d, map %d, %d blocks)" %
                  (c, sumoff, mapoff, nblks))
            return
        free = set(b // s.frag for b in whole)
        run = 0
        counts = [0] * (s.contigsumsize + 1)
        for b in range(nblks + 1):
            bit = b < nblks and hdr[mapoff + b // 8] >> (b % 8) & 1
            if b < nblks and bool(bit) != (b in free):
                f.add("CLUSTER_MAP", "cg %d block %d cluster bit %d, fragment map says %s" %
                      (c, b, bit, "free" if b in free else "used"))
            if bit:
                run += 1
            elif run:
                counts[min(run, s.contigsumsize)] += 1
                run = 0
        for n in range(1, s.contigsumsize + 1):
            have = s32(hdr, sumoff + 4 * n)
            if have != counts[n]:
                f.add("CLUSTER_SUM", "cg %d cluster sum[%d] %d, map says %d" % (c, n, have, counts[n]))

    def check_rotation(self, c, hdr, btotoff, boff, nfr, whole):
        s, f = self.s, self.f
        if s.spc <= 0:
            return
        nspf = s.fsize // 512
        ncyl = howmany(s.fpg * nspf, s.spc)
        if btotoff + 4 * ncyl > s.cgsize or boff + 2 * ncyl * s.nrpos > s.cgsize:
            f.add("ROTTAB", "cg %d rotational tables outside the header" % c)
            return
        btot = [0] * ncyl
        pos = [[0] * s.nrpos for _ in range(ncyl)]
        for b in whole:
            sec = b * nspf
            cyl = sec // s.spc
            if s.nrpos <= 1:
                p = 0
            else:
                r = sec % s.spc
                p = ((r // s.nsect * s.trackskew + r % s.nsect * s.interleave) % s.nsect) * s.nrpos // s.npsect
            btot[cyl] += 1
            if p < s.nrpos:
                pos[cyl][p] += 1
        for cyl in range(ncyl):
            have = s32(hdr, btotoff + 4 * cyl)
            if have != btot[cyl]:
                f.add("ROTTAB", "cg %d cylinder %d total %d, map says %d" % (c, cyl, have, btot[cyl]))
            for p in range(s.nrpos):
                h = s16(hdr, boff + 2 * (cyl * s.nrpos + p))
                if h != pos[cyl][p]:
                    f.add("ROTTAB", "cg %d cylinder %d position %d count %d, map says %d" %
                          (c, cyl, p, h, pos[cyl][p]))

    # -- ownership
    def claim(self, addr, n, who):
        s, f = self.s, self.f
        if addr < 0 or addr + n > s.size:
            f.add("BAD_BLOCK", "%s: fragments %d+%d outside the file system" % (who, addr, n))
            return False
        for a in range(addr, addr + n):
            prev = self.owner.get(a)
            if prev is not None:
                f.add("DUP_BLOCK", "fragment %d owned by %s and %s" % (a, prev, who))
            else:
                self.owner[a] = who
            if self.freemap[a]:
                f.add("FREE_IN_USE", "fragment %d of %s is marked free" % (a, who))
        return True

    def mark_metadata(self):
        s = self.s
        for c in range(s.ncg):
            base = self.cgstart(c)
            start = 0 if c == 0 else s.sblkno
            if c == 0:
                self.claim(self.cgbase(0), s.sblkno, "boot area")
            self.claim(base + s.sblkno, s.cblkno - s.sblkno, "superblock of cg %d" % c)
            self.claim(base + s.cblkno, s.iblkno - s.cblkno, "header of cg %d" % c)
            self.claim(base + s.iblkno, s.dblkno - s.iblkno, "inodes of cg %d" % c)
            del start
        self.claim(s.csaddr, howmany(s.cssize, s.fsize), "summary area")

    def lblksize(self, size, lbn):
        s = self.s
        if lbn >= NDADDR or size >= (lbn + 1) * s.bsize:
            return s.bsize
        return howmany(size % s.bsize, s.fsize) * s.fsize

    def walk_inodes(self):
        s, f = self.s, self.f
        self.inodes = {}
        ndir = [0] * s.ncg
        for ino in range(s.ncg * s.ipg):
            c = ino // s.ipg
            if self.groups[c].get("bad"):
                continue
            used = self.iused[ino]
            if ino < 2:
                if not used:
                    f.add("IMAP", "reserved inode %d is marked free" % ino)
                continue
            if s.ufs2 and not used and (ino % s.ipg) >= self.groups[c].get("initediblk", s.ipg):
                continue
            b = self.dinode(ino)
            d = self.decode_dinode(b)
            if not used:
                if d["mode"]:
                    f.add("IMAP", "inode %d has mode 0%o but is marked free" % (ino, d["mode"]))
                continue
            if d["mode"] == 0:
                f.add("IMAP", "inode %d is marked in use but has mode 0" % ino)
                continue
            if s.ufs2 and (ino % s.ipg) >= self.groups[c].get("initediblk", 0):
                f.add("INITEDIBLK", "inode %d in use beyond cg_initediblk of cg %d" % (ino, c))
            t = TYPES.get(d["mode"] & IFMT)
            if t is None:
                f.add("BAD_MODE", "inode %d mode 0%o" % (ino, d["mode"]))
                continue
            if t == "d":
                ndir[c] += 1
            if d["gen"] == 0:
                f.add("GEN_ZERO", "inode %d has generation 0" % ino)
            d["type"] = t
            d["ino"] = ino
            self.inodes[ino] = d
            self.map_blocks(d)
        for c in range(s.ncg):
            g = self.groups[c]
            if "cs" in g and g["cs"][0] != ndir[c]:
                f.add("MAP_COUNT", "cg %d cs_ndir %d, %d directories in use" % (c, g["cs"][0], ndir[c]))

    def map_blocks(self, d):
        s, f = self.s, self.f
        ino, size = d["ino"], d["size"]
        who = "inode %d" % ino
        d["runs"] = []
        if d["type"] in "bcp" or d["type"] == "s":
            if d["blocks"] or any(d["db"][1:]) or any(d["ib"]) or (d["type"] in "ps" and d["db"][0]):
                f.add("EXTRA_BLOCK", "%s (%s) holds block pointers" % (who, d["type"]))
            return
        if d["type"] == "l" and size < s.maxsymlinklen and d["blocks"] == 0:
            d["inline_target"] = bytes(d["inline"][:size])
            return
        if size > s.maxfilesize:
            f.add("BAD_SIZE", "%s size %d above fs_maxfilesize" % (who, size))
            return
        nblocks = howmany(size, s.bsize)
        frags = 0
        lmap = {}
        d["snap"] = d["type"] == "f" and bool(d["flags"] & SF_SNAPSHOT)
        d["markers"] = {}
        d["indirs"] = []
        for lbn in range(NDADDR):
            a = d["db"][lbn]
            if not a:
                continue
            if d["snap"] and a in (BLK_NOCOPY, BLK_SNAP) and lbn < nblocks:
                self.marker(d, lbn, a)
                continue
            if lbn >= nblocks:
                f.add("EXTRA_BLOCK", "%s direct pointer %d beyond the size" % (who, lbn))
                continue
            n = self.lblksize(size, lbn) // s.fsize
            if s.frag > 1 and n < s.frag and (a % s.frag) + n > s.frag:
                f.add("BAD_BLOCK", "%s fragment run %d+%d crosses a block" % (who, a, n))
            elif n == s.frag and a % s.frag:
                f.add("BAD_BLOCK", "%s block %d is not aligned" % (who, a))
            if self.claim(a, n, who):
                frags += n
                lmap[lbn] = (a, n)
        span = 1
        base = NDADDR
        for lvl in range(NIADDR):
            span *= s.nindir
            a = d["ib"][lvl]
            if a:
                if d["snap"] and a in (BLK_NOCOPY, BLK_SNAP):
                    f.add("SNAP_MARKER", "%s indirect pointer %d holds marker %d" % (who, lvl, a))
                elif base >= nblocks:
                    f.add("EXTRA_BLOCK", "%s indirect pointer %d beyond the size" % (who, lvl))
                else:
                    frags += self.walk_indir(d, a, lvl + 1, base, nblocks, lmap, who)
            base += span
        if d["blocks"] != frags * (s.fsize // 512):
            f.add("BLOCKS_COUNT", "%s di_blocks %d, holds %d sectors" % (who, d["blocks"], frags * (s.fsize // 512)))
        d["lmap"] = lmap
        runs = []
        for lbn in sorted(lmap):
            a, n = lmap[lbn]
            if runs and runs[-1][0] + runs[-1][1] == a:
                runs[-1][1] += n
            else:
                runs.append([a, n])
        d["runs"] = runs

    def marker(self, d, lbn, a):
        # Markers stand for file-system blocks; past them lies the block list.
        if lbn >= howmany(self.s.size, self.s.frag):
            self.f.add("SNAP_MARKER", "inode %d marker %d at block %d beyond the file system's blocks" %
                       (d["ino"], a, lbn))
        d["markers"][lbn] = a

    def walk_indir(self, d, a, level, base, nblocks, lmap, who):
        s, f = self.s, self.f
        if a % s.frag:
            f.add("BAD_BLOCK", "%s indirect block %d is not aligned" % (who, a))
            return 0
        if not self.claim(a, s.frag, who + " indirect"):
            return 0
        frags = s.frag
        d["indirs"].append(a)
        blk = self.frag_bytes(a, s.frag)
        fmt = "<%d%s" % (s.nindir, "Q" if s.ufs2 else "I")
        ptrs = struct.unpack(fmt, blk)
        span = s.nindir ** (level - 1)
        for i, p in enumerate(ptrs):
            if not p:
                continue
            lb = base + i * span
            if lb >= nblocks:
                f.add("EXTRA_BLOCK", "%s pointer for block %d beyond the size" % (who, lb))
                continue
            if d["snap"] and p in (BLK_NOCOPY, BLK_SNAP):
                if level == 1:
                    self.marker(d, lb, p)
                else:
                    f.add("SNAP_MARKER", "%s indirect pointer for block %d holds marker %d" % (who, lb, p))
                continue
            if level == 1:
                if p % s.frag:
                    f.add("BAD_BLOCK", "%s block %d is not aligned" % (who, p))
                elif self.claim(p, s.frag, who):
                    frags += s.frag
                    lmap[lb] = (p, s.frag)
            else:
                frags += self.walk_indir(d, p, level - 1, lb, nblocks, lmap, who)
        return frags

    def chunks(self, d):
        """The file's bytes block by block, holes as zeros."""
        s = self.s
        size = d["size"]
        lmap = d.get("lmap", {})
        for lbn in range(howmany(size, s.bsize)):
            n = min(s.bsize, size - lbn * s.bsize)
            if lbn in lmap:
                a, nf = lmap[lbn]
                data = self.frag_bytes(a, nf)[:n]
                yield data + bytes(n - len(data))
            else:
                yield bytes(n)

    def content(self, d):
        return b"".join(self.chunks(d))

    def digest(self, d):
        h = hashlib.sha256()
        for c in self.chunks(d):
            h.update(c)
        return h.hexdigest()

    # -- directories
    def read_dir(self, d):
        s, f = self.s, self.f
        ino = d["ino"]
        entries = []
        if d["size"] % 512:
            f.add("DIR_SIZE", "directory %d size %d is not a multiple of 512" % (ino, d["size"]))
        if d["size"] > DIR_LIMIT:
            f.add("DIR_SIZE", "directory %d size %d is implausibly large" % (ino, d["size"]))
            return entries
        data = self.content(d)
        newfmt = s.maxsymlinklen > 0
        for blk in range(0, len(data) - len(data) % 512, 512):
            pos = blk
            while pos < blk + 512:
                if pos + 8 > blk + 512:
                    f.add("BAD_RECLEN", "directory %d offset %d: no room for an entry header" % (ino, pos))
                    break
                e_ino = u32(data, pos)
                reclen = u16(data, pos + 4)
                if newfmt:
                    etype, namlen = data[pos + 6], data[pos + 7]
                else:
                    etype, namlen = None, u16(data, pos + 6)
                need = ((namlen + 4) & ~3) + 8 if namlen < 256 else 1 << 20
                if reclen < 8 or reclen % 4 or pos + reclen > blk + 512 or (e_ino and reclen < need):
                    f.add("BAD_RECLEN", "directory %d offset %d reclen %d (name length %d)" %
                          (ino, pos, reclen, namlen))
                    break
                if e_ino:
                    name = data[pos + 8:pos + 8 + namlen]
                    if namlen == 0 or namlen > 255 or b"/" in name or b"\0" in name or \
                            data[pos + 8 + namlen] != 0:
                        f.add("BAD_NAME", "directory %d offset %d name %r" % (ino, pos, bytes(name)))
                    else:
                        entries.append((bytes(name), e_ino, etype, pos))
                pos += reclen
        return entries

    def walk_tree(self):
        s, f = self.s, self.f
        root = self.inodes.get(2)
        if root is None or root["type"] != "d":
            f.add("NO_ROOT", "inode 2 is not a directory in use")
            return
        refs = {}
        parent_of = {2: 2}
        seen_dirs = set()
        stack = [(b"/", 2)]
        paths = []
        whiteouts = []
        while stack:
            path, ino = stack.pop()
            if ino in seen_dirs:
                f.add("DIR_LINK", "directory %d reached again as %s" % (ino, path.decode("latin-1")))
                continue
            seen_dirs.add(ino)
            d = self.inodes[ino]
            ents = self.read_dir(d)
            if len(ents) < 2 or ents[0][0] != b"." or ents[1][0] != b"..":
                f.add("DOT_ENTRIES", "directory %d does not start with \".\" and \"..\"" % ino)
            for name, e_ino, etype, pos in ents:
                if e_ino == 1 and etype == 14:
                    whiteouts.append(path.rstrip(b"/") + b"/" + name)
                    continue  # names no inode
                if e_ino < 2 or e_ino >= s.ncg * s.ipg:
                    f.add("BAD_INO", "directory %d entry %r inode %d out of range" % (ino, name, e_ino))
                    continue
                t = self.inodes.get(e_ino)
                if t is None:
                    f.add("DANGLING", "directory %d entry %r names unused inode %d" % (ino, name, e_ino))
                    continue
                refs[e_ino] = refs.get(e_ino, 0) + 1
                if etype is not None and etype != (t["mode"] >> 12):
                    f.add("BAD_TYPE", "directory %d entry %r type %d, inode mode 0%o" % (ino, name, etype, t["mode"]))
                if name == b".":
                    if e_ino != ino or pos != 0:
                        f.add("DOT_ENTRIES", "directory %d \".\" names %d" % (ino, e_ino))
                    continue
                if name == b"..":
                    if e_ino != parent_of.get(ino):
                        f.add("DOT_ENTRIES", "directory %d \"..\" names %d, parent is %s" %
                              (ino, e_ino, parent_of.get(ino)))
                    continue
                p = (path.rstrip(b"/") + b"/" + name)
                paths.append((p, e_ino))
                if t["type"] == "d":
                    if e_ino in parent_of:
                        f.add("DIR_LINK", "directory %d has a second name %s" % (e_ino, p.decode("latin-1")))
                        continue
                    parent_of[e_ino] = ino
                    stack.append((p, e_ino))
        for ino, what in self.hidden.items():
            if refs.get(ino):
                f.add("HIDDEN_NAMED", "inode %d (the %s) has a directory entry" % (ino, what))
        for ino, d in self.inodes.items():
            n = refs.get(ino, 0)
            if n == 0 and ino in self.hidden:
                continue
            if n == 0:
                f.add("UNREF", "inode %d (%s) is in use but has no name" % (ino, d["type"]))
            elif n != d["nlink"]:
                f.add("LINK_COUNT", "inode %d di_nlink %d, %d names" % (ino, d["nlink"], n))
        tree = [("/", "d", root["size"], "opaque" if root["flags"] & UF_OPAQUE else "-")]
        tree += [(p.decode("latin-1"), "w", 0, "-") for p in whiteouts]
        for p, ino in paths:
            d = self.inodes[ino]
            t = d["type"]
            if t == "f" and d["size"] > HASH_LIMIT:
                h = "unhashed"
            elif t == "f":
                h = self.digest(d)
            elif t == "l":
                tgt = d.get("inline_target")
                if tgt is None:
                    tgt = self.content(d)
                h = hashlib.sha256(tgt).hexdigest()
            elif t == "d" and d["flags"] & UF_OPAQUE:
                h = "opaque"
            elif t in "bc":
                dev = d["db"][0] & 0xFFFFFFFF
                h = "%d,%d" % ((dev >> 8) & 0xFFF, (dev & 0xFF) | ((dev >> 12) & 0xFFF00))
            else:
                h = "-"
            tree.append((p.decode("latin-1"), t, d["size"], h))
            self.files[p.decode("latin-1")] = {"ino": ino, "type": t, "runs": d.get("runs", [])}
        tree.sort(key=lambda x: x[0].encode("latin-1"))
        self.tree = tree

    # -- journal
    def check_journal(self):
        s, f = self.s, self.f
        if s.old:
            return  # the fields lie in the area an old superblock uses otherwise
        b = s.raw
        ver, loc, jflags = b[864], b[865], u32(b, 868)
        locs = [u64(b, 872 + 8 * i) for i in range(4)]
        recorded = None
        if jflags & ~0x3:
            f.add("JOURNAL_FIELD", "fs_journal_flags 0x%x has unknown bits" % jflags)
        if ver == 1:
            start, count, secsize, ino = locs
            if loc not in (1, 2):
                f.add("JOURNAL_FIELD", "recorded journal with location %d" % loc)
            elif secsize < 512 or secsize & (secsize - 1) or secsize > MAXBSIZE:
                f.add("JOURNAL_FIELD", "sector size %d" % secsize)
            elif count == 0:
                f.add("JOURNAL_FIELD", "recorded journal of 0 sectors")
            elif loc == 1:
                if ino:
                    f.add("JOURNAL_FIELD", "end-of-partition journal names inode %d" % ino)
                if start * secsize < s.size * s.fsize:
                    f.add("JOURNAL_PLACE", "end-of-partition journal at byte %d inside the file system (%d bytes)" %
                          (start * secsize, s.size * s.fsize))
                if (start + count) * secsize > len(self.fs):
                    f.add("JOURNAL_PLACE", "journal bytes %d..%d beyond the partition (%d bytes)" %
                          (start * secsize, (start + count) * secsize, len(self.fs)))
            else:
                recorded = ino
                self.check_journal_file(ino, start * secsize, count * secsize)
        else:
            if jflags & 0x1 and (loc != 2 or locs[1] == 0):
                f.add("JOURNAL_FIELD", "journal request with location %d and size %d" % (loc, locs[1]))
            if s.flags & 0x100:
                f.add("JOURNAL_FIELD", "FS_DOWAPBL set but no journal is recorded")
        for ino, d in self.inodes.items():
            if d["flags"] & SF_JOURNAL and ino != recorded:
                f.add("JOURNAL_STRAY", "inode %d carries the journal flag but is not the recorded journal" % ino)

    def check_journal_file(self, ino, start, length):
        s, f = self.s, self.f
        d = self.inodes.get(ino)
        if ino < 2 or d is None:
            f.add("JOURNAL_FILE", "journal inode %d is not in use" % ino)
            return
        self.hidden[ino] = "journal"
        d["journal"] = True
        if d["mode"] != 0x8000 or not d["flags"] & SF_JOURNAL or d["nlink"] != 1:
            f.add("JOURNAL_FILE", "journal inode %d mode 0%o flags 0x%x links %d" %
                  (ino, d["mode"], d["flags"], d["nlink"]))
        lmap = d.get("lmap", {})
        nblocks = howmany(d["size"], s.bsize)
        first = lmap.get(0, (0, 0))[0]
        for lbn in range(nblocks):
            if lmap.get(lbn) != (first + lbn * s.frag, s.frag):
                f.add("JOURNAL_FILE", "journal inode %d block %d is not in one contiguous run" % (ino, lbn))
                return
        indirs = d.get("indirs", [])
        lo = first - len(indirs) * s.frag
        for a in indirs:
            if not lo <= a < first:
                f.add("JOURNAL_FILE", "journal inode %d indirect block %d is not just before its data" % (ino, a))
                break
        if start != first * s.fsize or start + length > (first + nblocks * s.frag) * s.fsize:
            f.add("JOURNAL_PLACE", "journal bytes %d..%d, its file holds %d..%d" %
                  (start, start + length, first * s.fsize, (first + nblocks * s.frag) * s.fsize))

    # -- quotas kept in the file system
    def check_quota2(self):
        s, f = self.s, self.f
        if s.old or not s.flags & 0x200:
            return
        b = s.raw
        if u32(b, 904) != QUOTA2_MAGIC:
            f.add("QUOTA_FIELD", "fs_quota_magic 0x%08x" % u32(b, 904))
            return
        qflags = b[908]
        if qflags & ~0x3:
            f.add("QUOTA_FIELD", "fs_quota_flags 0x%x has unknown bits" % qflags)
        files = {}
        for t in (0, 1):
            if qflags & (1 << t):
                ino = u64(b, 912 + 8 * t)
                d = self.inodes.get(ino) if 2 <= ino < s.ncg * s.ipg else None
                if d is None or d["type"] != "f":
                    f.add("QUOTA_FILE", "%s quota inode %d is not a regular file in use" %
                          (("user", "group")[t], ino))
                    continue
                if ino in files.values():
                    f.add("QUOTA_FILE", "one inode %d holds both quota types" % ino)
                    continue
                files[t] = ino
                self.hidden[ino] = ("user", "group")[t] + " quota file"
        usage = ({}, {})
        for ino, d in self.inodes.items():
            if ino in files.values() or d["flags"] & SF_SNAPSHOT:
                continue
            for t, key in ((0, "uid"), (1, "gid")):
                u = usage[t].setdefault(d[key], [0, 0])
                u[0] += d["blocks"]
                u[1] += 0 if d.get("journal") else 1
        self.quota_usage = usage
        for t, ino in files.items():
            self.check_quota2_file(t, self.inodes[ino], usage[t])

    def check_quota2_file(self, t, d, usage):
        s, f = self.s, self.f
        tname = ("user", "group")[t]
        size = d["size"]
        if size < s.bsize or size % s.bsize or size > QUOTA_FILE_LIMIT:
            f.add("QUOTA_FILE", "%s quota file size %d is not a positive number of blocks" % (tname, size))
            return
        data = self.content(d)
        if u32(data, 0) != QUOTA2_MAGIC or data[4] != t:
            f.add("QUOTA_HEADER", "%s quota file magic 0x%08x type %d" % (tname, u32(data, 0), data[4]))
            return
        shift, hsize = data[5], u16(data, 6)
        if shift > 15 or hsize != 1 << shift or 112 + 8 * hsize > s.bsize:
            f.add("QUOTA_HEADER", "%s quota file hash shift %d size %d" % (tname, shift, hsize))
            return
        first0 = 112 + 8 * hsize
        slots = set()
        for blk in range(size // s.bsize):
            start = first0 if blk == 0 else 0
            for i in range((s.bsize - start) // Q2_ENTRY):
                slots.add(blk * s.bsize + start + Q2_ENTRY * i)
        owner = {}  # entry offset -> list name

        def walk(head_off, name, chain):
            off = u64(data, head_off)
            while off:
                if off not in slots:
                    f.add("QUOTA_LIST", "%s quota %s reaches %d, not an entry" % (tname, name, off))
                    return
                if off in owner:
                    f.add("QUOTA_LIST", "%s quota entry %d is on %s and %s" % (tname, off, owner[off], name))
                    return
                owner[off] = name
                if chain is not None:
                    uid = u32(data, off + 88)
                    if uid & (hsize - 1) != chain:
                        f.add("QUOTA_LIST", "%s quota entry %d of id %d is on chain %d" % (tname, off, uid, chain))
                    if uid in ids:
                        f.add("QUOTA_DUP", "%s quota id %d has entries %d and %d" % (tname, uid, ids[uid], off))
                    else:
                        ids[uid] = off
                off = u64(data, off + 80)

        ids = {}
        for h in range(hsize):
            walk(112 + 8 * h, "chain %d" % h, h)
        walk(104, "free list", None)
        lost = sorted(slots - set(owner))
        if lost:
            f.add("QUOTA_LIST", "%s quota file: %d entries on no list, first at %d" % (tname, len(lost), lost[0]))
        for uid in sorted(set(ids) | set(usage)):
            have = [u64(data, ids[uid] + 16), u64(data, ids[uid] + 56)] if uid in ids else [0, 0]
            want = usage.get(uid, [0, 0])
            if have != want:
                f.add("QUOTA_USAGE", "%s quota id %d holds %d blocks %d files, the image has %d and %d" %
                      (tname, uid, have[0], have[1], want[0], want[1]))

    # -- snapshots
    def check_snapshots(self):
        s, f = self.s, self.f
        listed = [v for v in s.snapinum if v]
        numblks = howmany(s.size, s.frag)
        for ino in listed:
            d = self.inodes.get(ino)
            if d is None or not d.get("snap"):
                f.add("SNAP_FILE", "fs_snapinum lists inode %d, which is not a snapshot file" % ino)
        for ino in set(i for i in listed if listed.count(i) > 1):
            f.add("SB_SNAPINUM", "inode %d is listed %d times" % (ino, listed.count(ino)))
        for ino, d in sorted(self.inodes.items()):
            if not d.get("snap"):
                continue
            if d["nlink"] > 0 and ino not in listed:
                f.add("SNAP_UNLISTED", "snapshot file %d is not in fs_snapinum" % ino)
            end = numblks * s.bsize
            if d["size"] < end + 8:
                f.add("SNAP_LIST", "snapshot %d size %d leaves no block list after %d" % (ino, d["size"], end))
                continue
            lst = self.read_range(d, end, min(d["size"] - end, 8 * (numblks + 1)))
            n = s64(lst, 0)
            if n < 1 or 8 * n > len(lst):
                f.add("SNAP_LIST", "snapshot %d block list of %d words" % (ino, n))
                continue
            words = [s64(lst, 8 * i) for i in range(1, n)]
            for i, w in enumerate(words):
                if not 0 <= w < numblks or (i and w <= words[i - 1]):
                    f.add("SNAP_LIST", "snapshot %d block list word %d is %d" % (ino, i + 1, w))
                    break
                if w not in d.get("lmap", {}):
                    f.add("SNAP_LIST", "snapshot %d lists block %d, which it does not hold" % (ino, w))
                    break

    def read_range(self, d, off, n):
        s = self.s
        out = bytearray()
        lmap = d.get("lmap", {})
        while n > 0:
            lbn, o = divmod(off, s.bsize)
            k = min(n, s.bsize - o)
            if lbn in lmap:
                a, nf = lmap[lbn]
                blk = self.frag_bytes(a, nf)
                piece = blk[o:o + k]
                out += piece + bytes(k - len(piece))
            else:
                out += bytes(k)
            off += k
            n -= k
        return bytes(out)

    def check_leaks(self):
        s, f = self.s, self.f
        for c in range(s.ncg):
            if self.groups[c].get("bad"):
                continue
            base = self.cgbase(c)
            run = None
            for a in range(base, base + min(s.fpg, s.size - base) + 1):
                leaked = a < s.size and a < base + s.fpg and not self.freemap[a] and a not in self.owner
                if leaked and run is None:
                    run = a
                elif not leaked and run is not None:
                    f.add("LEAK", "cg %d fragments %d-%d are marked used but nothing owns them" % (c, run, a - 1))
                    run = None

    def summary_lines(self):
        s = self.s
        out = []
        for g in self.groups:
            if "cs" not in g:
                continue
            cs = g["cs"]
            out.append("cg %d nbfree %d nffree %d nifree %d ndir %d" % (g["cg"], cs[1], cs[3], cs[2], cs[0]))
        t = self.tot
        out.append("total nbfree %d nffree %d nifree %d ndir %d" % (t[1], t[3], t[2], t[0]))
        out.append("free_bytes %d" % ((t[1] * s.frag + t[3]) * s.fsize))
        return out

    def as_json(self):
        s = self.s
        sb = {}
        if s is not None:
            for k in ("loc", "ufs2", "old", "bsize", "fsize", "frag", "ncg", "ipg", "fpg", "size", "dsize",
                      "csaddr", "cssize", "cgsize", "sblkno", "cblkno", "iblkno", "dblkno", "clean", "flags",
                      "contigsumsize", "maxsymlinklen", "minfree", "optim", "time", "fsmnt", "cstotal"):
                sb[k] = getattr(s, k)
        return {
            "partition_offset": self.fsoff,
            "superblock": sb,
            "groups": [{k: v for k, v in g.items() if k in ("cg", "cs", "ndblk", "old", "initediblk")}
                       for g in self.groups],
            "faults": [{"name": n, "text": t} for n, t in self.f.items],
            "tree": [{"path": p, "type": t, "size": z, "hash": h} for p, t, z, h in self.tree],
            "files": self.files,
            "hidden": {str(i): w for i, w in sorted(getattr(self, "hidden", {}).items())},
        }


def check_image(path):
    with open(path, "rb") as fh:
        disk = fh.read()
    c = Checker(disk)
    try:
        c.run()
    except (struct.error, IndexError, KeyError, ValueError) as e:
        # A structure that points outside the image: report, do not crash.
        c.f.add("UNREADABLE", "%s: %s" % (type(e).__name__, e))
    return c


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--summary", action="store_true")
    ap.add_argument("--tree", action="store_true")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--quiet", action="store_true", help="print faults only")
    a = ap.parse_args(argv)
    c = check_image(a.image)
    if a.json:
        print(json.dumps(c.as_json(), indent=1, sort_keys=True))
    else:
        for n, t in c.f.items:
            print("%s %s" % (n, t))
        if c.s is not None:
            if a.summary:
                for line in c.summary_lines():
                    print(line)
            if a.tree:
                # Names are bytes: written as they are on the disk.
                sys.stdout.flush()
                for p, t, z, h in c.tree:
                    sys.stdout.buffer.write(("%s %s %d %s\n" % (p, t, z, h)).encode("latin-1"))
                sys.stdout.buffer.flush()
            if not a.quiet and not c.f.items and not a.summary and not a.tree:
                print("%s: clean check, %s, %d groups" % (a.image, "ufs2" if c.s.ufs2 else
                                                          ("ufs1-old" if c.s.old else "ufs1"), c.s.ncg))
    if c.s is None:
        return 2
    return 1 if c.f.items else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
