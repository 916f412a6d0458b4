#!/usr/bin/env python3
"""The journal, quota, attribute, snapshot and snapshot-device decoders on
inputs put together here from the formats: builder images with hand-made
logs in their journal areas, hand-made quota and backing files, snapshot
files and backing stores; each decoded field by field, and every kind of
bad input refused with exit status 2 and a message.

  decoders_test.py --builder MKFFSIMAGE [unittest args]
"""

import argparse
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fixtures import build, check, file_pos  # noqa: E402
import ffscheck  # noqa: E402
import manifest_tree  # noqa: E402

TOOLS = os.path.dirname(HERE)
NONE = (1 << 64) - 1
T_HEADER, T_INODES, T_REVOKE, T_BLOCKS = 0x5741424C, 0x5741424D, 0x5741424E, 0x5741424F


def run(tool, *args):
    p = subprocess.run([sys.executable, os.path.join(TOOLS, tool), *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Refusals:
    def assertRefused(self, rc, out, err, text):
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, "")
        self.assertIn(text, err)
        self.assertNotIn("Traceback", err)


# -- journal log writer, from the record layouts
def pad(b, blk):
    return b + bytes(-len(b) % blk)


def blocks_record(blk, rtype, entries, with_data=True):
    body = b"".join(struct.pack("<qii", dev, 0, len(data) if with_data else data) for dev, data in entries)
    payload = b"".join(data for _, data in entries) if with_data else b""
    length = blk + len(pad(payload, blk))
    return pad(struct.pack("<Iiii", rtype, length, len(entries), 0) + body, blk) + pad(payload, blk)


def inodes_record(blk, clear, inodes):
    body = b"".join(struct.pack("<II", i, m) for i, m in inodes)
    return pad(struct.pack("<Iiii", T_INODES, blk, len(inodes), clear) + body, blk)


class LogWriter:
    def __init__(self, blk, length):
        self.blk = blk
        self.shift = blk.bit_length() - 1
        self.co = 2 * blk
        self.cs = (length - self.co) // blk * blk
        self.buf = bytearray(length)

    def put(self, off, data):
        starts = []
        while data:
            starts.append(off)
            k = min(len(data), self.co + self.cs - off)
            self.buf[off:off + k] = data[:k]
            data = data[k:]
            off += k
            if off == self.co + self.cs:
                off = self.co
        return off

    def header(self, slot, gen, head, tail, co=None, cs=None):
        h = struct.pack("<IiIIiiQIIIIqqqq", T_HEADER, self.blk, 0, gen, 0, 0, 1700000123, 77, 1, self.shift,
                        self.shift, head, tail, self.co if co is None else co, self.cs if cs is None else cs)
        self.buf[slot * self.blk:(slot + 1) * self.blk] = pad(h, self.blk)


JOURNAL_BYTES = 256 * 1024


class Journal(unittest.TestCase, Refusals):
    def make(self, tmp, opts=(), offset=0):
        """An image with a three-transaction log; returns (image, facts)."""
        img = build(tmp, "j", "ufs2", ["--size", "4M", "--room", "256K", "--journal-end", "256K", *opts],
                    "dir /etc\nfile /etc/motd data=\"hi\\n\"\n")
        c = check(img)
        s = c.s
        free = [f for f in range(s.size) if c.freemap[f] and f % s.frag == 0 and
                all(c.freemap[f + i] for i in range(s.frag))]
        spf = s.fsize // 512
        x, y, w = (free[i * 3] * spf for i in range(3))
        rnd = random.Random(6137)
        blob = lambda n: bytes(rnd.randrange(256) for _ in range(n))  # noqa: E731
        a1, a2, yd, wd, z = blob(512), blob(512), blob(1024), blob(512), blob(512)
        lw = LogWriter(512, JOURNAL_BYTES)
        t1 = blocks_record(512, T_BLOCKS, [(x, a1), (y, yd), (w, wd)]) + inodes_record(512, 1, [(5, 0o100644)])
        t2 = (blocks_record(512, T_BLOCKS, [(x, a2)]) +
              blocks_record(512, T_REVOKE, [(w, 512), (y + 1, 512)], with_data=False) +
              inodes_record(512, 1, [(6, 0)]))
        t3 = blocks_record(512, T_BLOCKS, [(y + 1, z)]) + inodes_record(512, 0, [(7, 0o40755)])
        tail = lw.co + lw.cs - 1024  # the first record wraps
        offs = [tail]
        off = tail
        for rec in (t1[:2560], t1[2560:], t2[:1024], t2[1024:1536], t2[1536:], t3[:1024], t3[1024:]):
            off = lw.put(off, rec)
            offs.append(off)
        head = off
        lw.header(0, 4, 0, 0)
        lw.header(1, 5, head, tail)
        with open(img, "r+b") as fh:
            fh.seek(offset + s.size * s.fsize)
            fh.write(lw.buf)
        return img, {"c": c, "lw": lw, "x": x, "y": y, "w": w, "a2": a2, "yd": yd, "z": z, "head": head,
                     "tail": tail, "offs": offs[:-1]}

    def test_dump_shows_both_slots_and_every_record(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp)
            rc, out, err = run("wapbl_decode.py", "dump", img)
            self.assertEqual(rc, 0, err)
            d = json.loads(out)
            s = f["c"].s
            self.assertEqual(d["journal"], {"start": s.size * s.fsize, "bytes": JOURNAL_BYTES, "block_size": 512})
            self.assertEqual(d["chosen"], 1)
            slot = d["slots"][1]
            self.assertEqual({k: slot[k] for k in ("type", "length", "generation", "time", "nsec", "version",
                                                   "log_shift", "fs_shift", "head", "tail", "circ_off",
                                                   "circ_size")},
                             {"type": T_HEADER, "length": 512, "generation": 5, "time": 1700000123, "nsec": 77,
                              "version": 1, "log_shift": 9, "fs_shift": 9, "head": f["head"], "tail": f["tail"],
                              "circ_off": 1024, "circ_size": JOURNAL_BYTES - 1024})
            self.assertEqual((d["slots"][0]["generation"], d["slots"][0]["head"]), (4, 0))
            recs = d["records"]
            self.assertEqual([(r["type"], r["offset"], r["length"]) for r in recs],
                             [("blocks", f["offs"][0], 2560), ("inodes", f["offs"][1], 512),
                              ("blocks", f["offs"][2], 1024), ("revocations", f["offs"][3], 512),
                              ("inodes", f["offs"][4], 512), ("blocks", f["offs"][5], 1024),
                              ("inodes", f["offs"][6], 512)])
            self.assertEqual(recs[0]["entries"], [{"block": f["x"], "bytes": 512}, {"block": f["y"], "bytes": 1024},
                                                  {"block": f["w"], "bytes": 512}])
            self.assertEqual(recs[3]["entries"], [{"block": f["w"], "bytes": 512}, {"block": f["y"] + 1, "bytes": 512}])
            self.assertEqual((recs[4]["clear"], recs[4]["inodes"]), (1, [{"ino": 6, "mode": 0}]))
            # The second inode list clears the first; the third adds to it.
            self.assertEqual(d["inodes"], [{"ino": 6, "mode": 0}, {"ino": 7, "mode": 0o40755}])

    def test_blocks_newest_copy_wins_and_revocations_hold_until_logged_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp)
            rc, out, err = run("wapbl_decode.py", "blocks", img)
            self.assertEqual(rc, 0, err)
            sha = lambda b: hashlib.sha256(b).hexdigest()  # noqa: E731
            self.assertEqual(json.loads(out), {str(f["x"]): sha(f["a2"]), str(f["y"]): sha(f["yd"][:512]),
                                               str(f["y"] + 1): sha(f["z"])})

    def test_replay_writes_the_blocks_home_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp)
            out_img = os.path.join(tmp, "out.img")
            rc, out, err = run("wapbl_decode.py", "replay", img, out_img)
            self.assertEqual(rc, 0, err)
            with open(img, "rb") as fh:
                want = bytearray(fh.read())
            for dev, data in ((f["x"], f["a2"]), (f["y"], f["yd"][:512]), (f["y"] + 1, f["z"])):
                want[dev * 512:dev * 512 + 512] = data
            with open(out_img, "rb") as fh:
                self.assertTrue(fh.read() == bytes(want))
            self.assertEqual(json.loads(out)["written"], [{"block": d, "bytes": 512}
                                                          for d in sorted((f["x"], f["y"], f["y"] + 1))])

    def test_older_second_slot_leaves_the_first_in_use(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp)
            lw = f["lw"]
            lw.header(0, 9, 0, 0)
            with open(img, "r+b") as fh:
                fh.seek(f["c"].s.size * f["c"].s.fsize)
                fh.write(lw.buf[:1024])
            rc, out, err = run("wapbl_decode.py", "dump", img)
            self.assertEqual(rc, 0, err)
            d = json.loads(out)
            self.assertEqual((d["chosen"], d["records"]), (0, []))

    def test_partition_offset_and_journal_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp, ["--label"], offset=63 * 512)
            rc, out, err = run("wapbl_decode.py", "blocks", img, "--offset", str(63 * 512))
            self.assertEqual(rc, 0, err)
            self.assertEqual(len(json.loads(out)), 3)
            self.assertRefused(*run("wapbl_decode.py", "blocks", img), "no superblock")
            # An empty log inside the file system's journal file.
            img = build(tmp, "jf", "ufs2", ["--size", "4M", "--journal-file", "256K"], "dir /etc\n")
            c = check(img)
            ino = struct.unpack_from("<Q", c.s.raw, 896)[0]
            lw = LogWriter(512, JOURNAL_BYTES)
            lw.header(0, 1, 0, 0)
            with open(img, "r+b") as fh:
                fh.seek(file_pos(c, ino, 0))
                fh.write(lw.buf[:1024])
            out_img = os.path.join(tmp, "o.img")
            rc, out, err = run("wapbl_decode.py", "replay", img, out_img)
            self.assertEqual((rc, json.loads(out)["written"]), (0, []), err)
            with open(img, "rb") as a, open(out_img, "rb") as b:
                self.assertTrue(a.read() == b.read())

    def test_untrustworthy_logs_are_refused(self):
        def at(f, i, delta):
            return f["offs"][i] + delta

        def log_word(fmt, where, value):
            def edit(data, f):
                struct.pack_into(fmt, data, f["base"] + where(f), value)
            return edit

        cases = [
            ("first slot magic", log_word("<I", lambda f: 0, 0x1234), "Unrecognized wapbl magic: 0x00001234"),
            ("length one block too long", log_word("<i", lambda f: at(f, 2, 4), 1536), "corrupted records"),
            ("length beyond the head", log_word("<i", lambda f: at(f, 6, 4), 4096), "bytes left before the head"),
            ("unknown record type", log_word("<I", lambda f: at(f, 6, 0), 0x57414250),
             "Unrecognized wapbl type: 0x57414250"),
            ("too many entries", log_word("<i", lambda f: at(f, 2, 8), 40), "40 entries"),
            ("home block past the partition", log_word("<q", lambda f: at(f, 2, 16), 1 << 40), "beyond the partition"),
            ("data length not whole blocks", log_word("<i", lambda f: at(f, 2, 28), 100), "length 100"),
            ("data longer than the record", log_word("<i", lambda f: at(f, 2, 28), 1 << 30), "more data than"),
            ("head outside the area", log_word("<q", lambda f: 512 + 48, 7), "head 7 outside"),
            ("circular size", log_word("<q", lambda f: 512 + 72, JOURNAL_BYTES), "circular area"),
            ("shifts", log_word("<I", lambda f: 512 + 40, 12), "shifts"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            img, f = self.make(tmp)
            s = f["c"].s
            f["base"] = s.size * s.fsize
            with open(img, "rb") as fh:
                pristine = fh.read()
            for name, edit, text in cases:
                with self.subTest(case=name):
                    data = bytearray(pristine)
                    edit(data, f)
                    with open(img, "wb") as fh:
                        fh.write(data)
                    for cmd in ("dump", "blocks"):
                        self.assertRefused(*run("wapbl_decode.py", cmd, img), text)
                    self.assertRefused(*run("wapbl_decode.py", "replay", img, os.path.join(tmp, "x")), text)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "x")))
            with self.subTest(case="truncated image"):
                with open(img, "wb") as fh:
                    fh.write(pristine[:f["base"] + 4096])
                self.assertRefused(*run("wapbl_decode.py", "dump", img), "outside the partition")
            with self.subTest(case="offset past the end"):
                self.assertRefused(*run("wapbl_decode.py", "dump", img, "--offset", "99999999"), "offset")
            with self.subTest(case="no journal"):
                plain = build(tmp, "p", "ufs2", ["--size", "4M"])
                self.assertRefused(*run("wapbl_decode.py", "dump", plain), "records no journal")


class QuotaFiles(unittest.TestCase, Refusals):
    def test_v1_records_in_quotactl_units(self):
        recs = [struct.pack("<8I", 0, 0, 0, 0, 0, 0, 3600, 0),            # id 0: block grace 3600
                bytes(32),                                                # id 1: nothing
                struct.pack("<8I", 101, 51, 20, 11, 0, 4, 1700000000, 0xFFFFFFFF)]
        with tempfile.TemporaryDirectory() as tmp:
            p = os.path.join(tmp, "q1")
            with open(p, "wb") as fh:
                fh.write(b"".join(recs))
            rc, out, err = run("quota_decode.py", "v1", p)
            self.assertEqual(rc, 0, err)
            d = json.loads(out)
            self.assertEqual(sorted(d["ids"]), ["0", "2"])
            self.assertEqual(d["ids"]["2"], {
                "blocks": {"hard": 100, "soft": 50, "usage": 20, "expire": 1700000000},
                "files": {"hard": 10, "soft": NONE, "usage": 4, "expire": -1}})
            self.assertEqual(d["defaults"]["blocks"]["grace"], 3600)
            self.assertEqual(d["defaults"]["files"]["grace"], 604800)
            with open(p, "ab") as fh:
                fh.write(b"\0")
            self.assertRefused(*run("quota_decode.py", "v1", p), "ends inside a 32-byte record")

    def test_v2_builder_file_and_damage(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "q", "ufs2", ["--size", "4M", "--quota2", "user"], fixtures.QUOTA_MANIFEST)
            c = check(img)
            ino = struct.unpack_from("<Q", c.s.raw, 912)[0]
            good = c.content(c.inodes[ino])
            p = os.path.join(tmp, "q2")
            with open(p, "wb") as fh:
                fh.write(good)
            rc, out, err = run("quota_decode.py", "v2", p, "--bsize", "8192")
            self.assertEqual(rc, 0, err)
            d = json.loads(out)
            self.assertEqual((d["type"], d["hash_size"], sorted(d["ids"], key=int)), (0, 64, ["0", "1000", "1001",
                                                                                             "4242"]))
            self.assertEqual(d["ids"]["1000"]["blocks"], {"hard": 200, "soft": 50, "usage": 62,
                                                          "expire": 1700604800, "grace": 604800})
            e1000 = d["ids"]["1000"]["offset"]
            e1001 = d["ids"]["1001"]["offset"]

            def word(fmt, off, value):
                def edit(b):
                    struct.pack_into(fmt, b, off, value)
                return edit

            cases = [
                ("truncated", lambda b: b.__delitem__(slice(100, None)), "shorter than the header"),
                ("magic", word("<I", 0, 0x5E9146B7), "bad magic"),
                ("type", word("<B", 4, 2), "bad id type"),
                ("hash size", word("<H", 6, 63), "hash shift"),
                ("chain to a non-entry", word("<Q", 112 + 8 * (1000 & 63), e1000 + 8), "not an entry"),
                ("chain past the end", word("<Q", 112 + 8 * (1000 & 63), 1 << 40), "not an entry"),
                ("loop", word("<Q", e1000 + 80, e1000), "is reached from"),
                ("wrong chain", word("<I", e1001 + 88, 1002), "id 1002 is on chain 41"),
                ("two entries for one id", word("<I", e1001 + 88, 1000 + 64), "is on chain"),
                ("free list into a chain", word("<Q", 104, e1000), "is reached from"),
            ]
            for name, edit, text in cases:
                with self.subTest(case=name):
                    b = bytearray(good)
                    edit(b)
                    with open(p, "wb") as fh:
                        fh.write(b)
                    self.assertRefused(*run("quota_decode.py", "v2", p, "--bsize", "8192"), text)
            with self.subTest(case="entry across a block end"):
                b = bytearray(good)
                struct.pack_into("<Q", b, 112 + 8 * (1000 & 63), 8192 - 48)
                with open(p, "wb") as fh:
                    fh.write(b + bytes(8192))
                self.assertRefused(*run("quota_decode.py", "v2", p, "--bsize", "8192"), "not an entry")

    def test_v2_duplicate_id_on_its_chain(self):
        with tempfile.TemporaryDirectory() as tmp:
            img = build(tmp, "q", "ufs2", ["--size", "4M", "--quota2", "user", "--quota2-hash-shift", "0"],
                        fixtures.QUOTA_MANIFEST)
            c = check(img)
            data = bytearray(c.content(c.inodes[struct.unpack_from("<Q", c.s.raw, 912)[0]]))
            d = json.loads(json.dumps(__import__("quota_decode").decode_v2(bytes(data), 8192)))
            struct.pack_into("<I", data, d["ids"]["1001"]["offset"] + 88, 1000)
            p = os.path.join(tmp, "q2")
            with open(p, "wb") as fh:
                fh.write(data)
            self.assertRefused(*run("quota_decode.py", "v2", p), "id 1000 has two entries")


class Attributes(unittest.TestCase, Refusals):
    def test_slots_and_bad_files(self):
        slot = 16
        head = struct.pack("<III", 0x00B5D5EC, 3, slot)

        def slot_bytes(flags, length, gen, value=b""):
            return struct.pack("<III", flags, length, gen) + value.ljust(slot, b"\0")

        good = head + slot_bytes(0, 0, 0) + slot_bytes(1, 3, 0xDEADBEEF, b"abc") + slot_bytes(0, 5, 1, b"stale") + \
            slot_bytes(1, 16, 2, b"0123456789abcdef")[:28] + b"\0\0\0"
        with tempfile.TemporaryDirectory() as tmp:
            p = os.path.join(tmp, "ea")
            with open(p, "wb") as fh:
                fh.write(good[:-3])  # ends right after the last value
            rc, out, err = run("extattr_decode.py", p)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), {
                "magic": 0x00B5D5EC, "version": 3, "slot_size": 16,
                "inodes": {"1": {"flags": 1, "length": 3, "generation": 0xDEADBEEF, "value": "616263"},
                           "3": {"flags": 1, "length": 16, "generation": 2, "value": b"0123456789abcdef".hex()}}})
            cases = [
                ("short header", good[:11], "no 12-byte header"),
                ("bad magic", b"\0" * 4 + good[4:], "bad magic"),
                ("other byte order", struct.pack(">I", 0x00B5D5EC) + good[4:], "bad magic 0xecd5b500"),
                ("version 2", head[:4] + struct.pack("<I", 2) + good[8:], "version 2"),
                ("slot size 0", head[:8] + struct.pack("<I", 0) + good[12:], "slot size 0"),
                ("length above the slot", good[:12 + 28] + struct.pack("<III", 1, 17, 0) + good[12 + 40:],
                 "length 17 above the slot size 16"),
                ("value cut off", good[:12 + 3 * 28 + 12 + 10], "runs past the end"),
            ]
            for name, data, text in cases:
                with self.subTest(case=name):
                    with open(p, "wb") as fh:
                        fh.write(data)
                    self.assertRefused(*run("extattr_decode.py", p), text)
            with self.subTest(case="missing file"):
                self.assertRefused(*run("extattr_decode.py", os.path.join(tmp, "none")), "No such file")


class Snapshots(unittest.TestCase, Refusals):
    def test_frozen_image_from_copies_markers_and_live_blocks(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, info = fixtures.snapshot_image(tmp)
            frozen = os.path.join(tmp, "frozen.img")
            rc, out, err = run("snapshot_decode.py", img, "--snapshot", "/snap", "-o", frozen)
            self.assertEqual(rc, 0, err)
            d = json.loads(out)
            n = info["numblks"]
            self.assertEqual(d, {"inode": info["ino"], "blocks": n, "copied": 1, "markers": 4, "live": n - 5,
                                 "block_list": [info["copy"]]})
            with open(img, "rb") as fh:
                want = bytearray(fh.read())
            c = check(img)
            bs = c.s.bsize
            k = info["copy"]
            old = manifest_tree.pattern_words(9, k * bs // 8, bs // 8)
            want[k * bs:(k + 1) * bs] = bytes(old)
            for m in info["markers"]:
                want[m * bs:(m + 1) * bs] = bytes(bs)
            del want[c.s.size * c.s.fsize:]
            with open(frozen, "rb") as fh:
                self.assertTrue(fh.read() == bytes(want))
            # The frozen file system is whole, and /data reads its old first block.
            fc = check(frozen)
            self.assertEqual(fc.f.items, [])
            data = fc.content(fc.inodes[fc.files["/data"]["ino"]])
            self.assertEqual(data[:bs], bytes(old))
            rc2, out2, _ = run("snapshot_decode.py", img, "--snapshot", str(info["ino"]), "-o", frozen)
            self.assertEqual((rc2, json.loads(out2)), (0, d))

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as tmp:
            img, info = fixtures.snapshot_image(tmp)
            o = os.path.join(tmp, "o")
            self.assertRefused(*run("snapshot_decode.py", img, "--snapshot", "/data", "-o", o), "not a snapshot")
            self.assertRefused(*run("snapshot_decode.py", img, "--snapshot", "/nope", "-o", o), "no file /nope")
            self.assertRefused(*run("snapshot_decode.py", img, "--snapshot", "/snap", "--offset", "999999999",
                                    "-o", o), "offset")
            c = check(img)
            with open(img, "r+b") as fh:
                fh.seek(file_pos(c, info["ino"], info["list_at"]))
                fh.write(struct.pack("<q", 1 << 50))
            self.assertRefused(*run("snapshot_decode.py", img, "--snapshot", "/snap", "-o", o), "block list")
            with open(img, "r+b") as fh:
                fh.truncate(100000)
            self.assertRefused(*run("snapshot_decode.py", img, "--snapshot", "/snap", "-o", o), "file system")


class SnapshotDevice(unittest.TestCase, Refusals):
    CL = 4096

    def store(self, entries, saved, nclusters):
        """A backing store: the map cluster(s), then the saved clusters."""
        st = bytearray(nclusters * self.CL)
        for dev_cluster, bs_cluster in entries.items():
            struct.pack_into("<I", st, 4 * dev_cluster, bs_cluster)
        for bs_cluster, data in saved.items():
            st[bs_cluster * self.CL:bs_cluster * self.CL + len(data)] = data
        return st

    def test_rebuild_takes_saved_clusters_over_the_live_device(self):
        rnd = random.Random(9127)
        part = bytes(rnd.randrange(256) for _ in range(10 * self.CL + 100))  # 11 clusters, last one partial
        disk = bytes(512 * 7) + part + bytes(3000)
        old3, old10 = bytes([3]) * self.CL, bytes([10]) * self.CL
        st = self.store({3: 2, 10: 1}, {2: old3, 1: old10}, 3)
        with tempfile.TemporaryDirectory() as tmp:
            paths = {n: os.path.join(tmp, n) for n in ("bs", "disk", "out")}
            for n, b in (("bs", st), ("disk", disk)):
                with open(paths[n], "wb") as fh:
                    fh.write(b)
            rc, out, err = run("fss_decode.py", paths["bs"], "--device", paths["disk"], "--offset", str(512 * 7),
                               "--size", str(len(part)), "--cluster-size", str(self.CL), "-o", paths["out"])
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), {"cluster_size": self.CL, "clusters": 11, "map_clusters": 1,
                                               "device_bytes": len(part), "saved": {"3": 2, "10": 1}})
            want = bytearray(part)
            want[3 * self.CL:4 * self.CL] = old3
            want[10 * self.CL:] = old10[:100]
            with open(paths["out"], "rb") as fh:
                self.assertTrue(fh.read() == bytes(want))
            # A short store: map entries past its end read as zero.
            with open(paths["bs"], "wb") as fh:
                fh.write(bytes(8))
            rc, out, err = run("fss_decode.py", paths["bs"], "--device", paths["disk"], "--cluster-size",
                               str(self.CL), "-o", paths["out"])
            self.assertEqual((rc, json.loads(out)["saved"]), (0, {}), err)

    def test_refusals(self):
        # Cluster size 512 on 200 clusters: the map takes clusters 0 and 1.
        small = bytearray(512 * 4)
        struct.pack_into("<I", small, 4 * 7, 1)
        cl, n = self.CL, 5 * self.CL
        cases = [
            ("entry inside the map", small, 512, 200 * 512, "maps to backing cluster 1, inside the map (2 clusters)"),
            ("entry past the store", self.store({1: 5}, {}, 2), cl, n, "beyond the store"),
            ("two clusters, one store cluster", self.store({0: 1, 4: 1}, {}, 2), cl, n,
             "both map to backing cluster 1"),
            ("cluster size not a power of two", self.store({}, {}, 1), 3000, n, "power of two"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            bs, dev, out = (os.path.join(tmp, x) for x in ("bs", "dev", "out"))
            for name, st, size, devsize, text in cases:
                with self.subTest(case=name):
                    with open(bs, "wb") as fh:
                        fh.write(st)
                    with open(dev, "wb") as fh:
                        fh.write(bytes(devsize))
                    self.assertRefused(*run("fss_decode.py", bs, "--device", dev, "--cluster-size", str(size),
                                            "-o", out), text)
            for args, text in (([bs, "--device", dev, "--offset", str(n + 1), "-o", out], "outside"),
                               ([bs, "--device", dev, "--size", "0", "-o", out], "outside"),
                               ([os.path.join(tmp, "none"), "--device", dev, "-o", out], "No such file")):
                with self.subTest(args=args[2:]):
                    self.assertRefused(*run("fss_decode.py", *args), text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builder", required=True)
    args, rest = ap.parse_known_args()
    fixtures.BUILDER = args.builder
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
