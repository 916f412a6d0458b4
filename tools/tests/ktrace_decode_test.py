#!/usr/bin/env python3
"""The trace and accounting decoder on records put together by hand from the
record layouts: each header version, each payload type, records back to
back, every kind of malformed input, comp_t both ways, the console hex and
the command line."""
import importlib.util
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
CLI = os.path.join(TOOLS, "ktrace-decode.py")
sys.path.insert(0, TOOLS)
import ktrace_decode as kd  # noqa: E402

# pid 0x1234, "ls", 2026-12-28 (0x6952c9a0 s), lid 3; each header written
# out byte by byte.
V2_HEADER = bytes.fromhex(
    "08000000" "0600" "0200" "34120000"                     # len 8, csw, v2, pid
    "6c73000000000000000000000000000000" "000000"           # comm (17) + 3
    "a0c9526900000000"                                      # seconds, 64 bits
    "15cd5b07" "00000000"                                   # 123456789 ns + 4
    "03000000" "00000000")                                  # lid + 4
V1_HEADER = bytes.fromhex(
    "08000000" "0600" "0100" "34120000"
    "6c73000000000000000000000000000000" "000000"
    "a0c95269" "15cd5b07" "03000000")
V0_HEADER = bytes.fromhex(
    "08000000" "0600" "0000" "34120000"
    "6c73000000000000000000000000000000" "000000"
    "a0c95269" "40e20100" "00000000")                       # 123456 us, word 0
CSW_OUT_USER = struct.pack("<ii", 1, 1)


def header(version, rtype, length, pid=77, comm=b"prog", sec=1000, frac=5, lid=2):
    fixed = struct.pack("<IHHi17s3x", length, rtype, version, pid, comm)
    if version == 2:
        return fixed + struct.pack("<qi4xi4x", sec, frac, lid)
    return fixed + struct.pack("<iii", sec, frac, 0 if version == 0 else lid)


def record(rtype, payload, version=2, **kw):
    return header(version, rtype, len(payload), **kw) + payload


SIGINFO = bytes(range(1, 33)) + bytes(96)
MASK = bytes.fromhex("00400000" "00000000" "00000000" "00000000")


class Headers(unittest.TestCase):
    def test_each_version(self):
        table = [
            (V2_HEADER, 2, 56, {"nsec": 123456789, "lid": 3}),
            (V1_HEADER, 1, 44, {"nsec": 123456789, "lid": 3}),
            (V0_HEADER, 0, 44, {"usec": 123456}),
        ]
        for raw, version, hlen, frac in table:
            with self.subTest(version=version):
                self.assertEqual(len(raw), hlen)
                (r,) = kd.decode_ktrace(raw + CSW_OUT_USER)
                self.assertEqual((r["version"], r["header_len"], r["len"], r["type"], r["type_name"]),
                                 (version, hlen, 8, 6, "csw"))
                self.assertEqual((r["pid"], r["comm"], r["sec"]), (0x1234, "ls", 0x6952C9A0))
                for k, v in frac.items():
                    self.assertEqual(r[k], v)
                # v0 carries neither nanoseconds nor an LWP id.
                for k in {"nsec", "usec", "lid"} - set(frac):
                    self.assertNotIn(k, r)
                self.assertEqual((r["out"], r["user"]), (1, 1))

    def test_sixteen_character_name_and_big_values(self):
        raw = record(6, CSW_OUT_USER, comm=b"abcdefghijklmnop", sec=2**33 + 1, frac=999999999,
                     pid=-1, lid=70000)
        (r,) = kd.decode_ktrace(raw)
        self.assertEqual((r["comm"], r["sec"], r["nsec"], r["pid"], r["lid"]),
                         ("abcdefghijklmnop", 2**33 + 1, 999999999, -1, 70000))

    def test_records_back_to_back_of_mixed_versions(self):
        data = (record(8, b"id\0".ljust(20, b"\0") + b"xyz", version=0)
                + record(2, struct.pack("<hhiII", 4, 0, 0, 3, 0), version=2)
                + record(7, b"", version=1)
                + record(10, b"a\0bc\0", version=2))
        rs = kd.decode_ktrace(data)
        self.assertEqual([(r["type_name"], r["version"], r["header_len"]) for r in rs],
                         [("user", 0, 44), ("sysret", 2, 56), ("emul", 1, 44), ("execarg", 2, 56)])
        self.assertEqual(rs[0]["data"], b"xyz")
        self.assertEqual(rs[1]["retval"], [3, 0])
        self.assertEqual(rs[2]["payload"], b"")
        self.assertEqual(rs[3]["strings"], ["a", "bc"])
        self.assertEqual(kd.decode_ktrace(b""), [])


class Payloads(unittest.TestCase):
    def test_each_type(self):
        table = [
            (1, struct.pack("<ii3I", 4, 12, 1, 0x20000000, 0xFFFFFFFF),
             {"type_name": "syscall", "code": 4, "argsize": 12, "args": [1, 0x20000000, 0xFFFFFFFF]}),
            (1, struct.pack("<ii", 20, 0), {"code": 20, "argsize": 0, "args": []}),
            (2, struct.pack("<hhiII", 3, 0, 0, 5, 0), {"type_name": "sysret", "code": 3, "error": 0,
                                                       "retval": [5, 0]}),
            (2, struct.pack("<hhiII", 5, 0, 2, 0, 0), {"code": 5, "error": 2, "retval": [0, 0]}),
            (3, b"/tmp/x", {"type_name": "namei", "path": "/tmp/x"}),
            (4, struct.pack("<ii", 3, 1) + b"hello", {"type_name": "genio", "fd": 3, "rw": 1,
                                                      "data": b"hello"}),
            (4, struct.pack("<ii", 0, 0) + bytes(4088), {"fd": 0, "rw": 0, "data": bytes(4088)}),
            (5, struct.pack("<iI", 15, 0x8000) + MASK + struct.pack("<i", 0) + SIGINFO,
             {"type_name": "psig", "signo": 15, "handler": 0x8000, "mask": MASK, "code": 0,
              "info": SIGINFO}),
            (5, struct.pack("<iI", 11, 0) + bytes(16) + struct.pack("<i", 2),
             {"signo": 11, "handler": 0, "mask": bytes(16), "code": 2, "info": None}),
            (6, struct.pack("<ii", 0, 1), {"type_name": "csw", "out": 0, "user": 1}),
            (7, b"sorvik", {"type_name": "emul", "name": "sorvik"}),
            (8, b"abcdefghijklmnopqrs\0" + b"\x01\x02", {"type_name": "user",
                                                       "id": "abcdefghijklmnopqrs", "data": b"\x01\x02"}),
            (8, bytes(20) + bytes(2048), {"id": "", "data": bytes(2048)}),
            (10, b"prog\0one\0two words\0", {"type_name": "execarg",
                                             "strings": ["prog", "one", "two words"]}),
            (10, b"", {"strings": []}),
            (11, b"A=1\0", {"type_name": "execenv", "strings": ["A=1"]}),
            (14, struct.pack("<3i", 1, 6, -2), {"type_name": "mib", "name": [1, 6, -2]}),
            (15, struct.pack("<iI", 2, 1), {"type_name": "execfd", "fd": 2, "dtype": 1}),
        ]
        for rtype, payload, want in table:
            with self.subTest(rtype=rtype, want=want):
                (r,) = kd.decode_ktrace(record(rtype, payload))
                self.assertEqual(r["payload"], payload)
                self.assertEqual(r["len"], len(payload))
                for k, v in want.items():
                    self.assertEqual(r[k], v, k)


class Malformed(unittest.TestCase):
    def test_refused(self):
        good = record(6, CSW_OUT_USER)
        v0 = bytearray(record(6, CSW_OUT_USER, version=0))
        v0[40] = 1
        pad = bytearray(good)
        pad[30] = 0x41
        seventeenth = bytearray(good)
        seventeenth[28] = 0x41
        nsec_pad = bytearray(good)
        nsec_pad[45] = 1
        table = [
            ("empty header", b"\x08\x00"),
            ("header cut", good[:50]),
            ("v0 header cut", record(6, CSW_OUT_USER, version=0)[:40]),
            ("version 3", header(2, 6, 8)[:6] + b"\x03\x00" + good[8:]),
            ("payload past the end", good[:-1]),
            ("second record cut", good + good[:60]),
            ("unknown type 9", record(9, b"")),
            ("unknown type 12", record(12, b"")),
            ("v0 word not 0", bytes(v0)),
            ("padding after the name", bytes(pad)),
            ("the name's 17th byte", bytes(seventeenth)),
            ("padding after the nanoseconds", bytes(nsec_pad)),
            ("nanoseconds out of range", record(6, CSW_OUT_USER, frac=10**9)),
            ("microseconds out of range", record(6, CSW_OUT_USER, version=0, frac=10**6)),
            ("syscall short", record(1, b"\x01\x00\x00\x00")),
            ("syscall argsize past payload", record(1, struct.pack("<ii2I", 4, 12, 0, 0))),
            ("syscall argsize not words", record(1, struct.pack("<ii", 4, 2) + b"ab")),
            ("sysret 12 bytes", record(2, bytes(12))),
            ("sysret error with result", record(2, struct.pack("<hhiII", 3, 0, 9, 1, 0))),
            ("genio short", record(4, bytes(7))),
            ("genio direction 2", record(4, struct.pack("<ii", 1, 2))),
            ("genio 4089 data bytes", record(4, bytes(8 + 4089))),
            ("psig 100 bytes", record(5, bytes(100))),
            ("csw 4 bytes", record(6, bytes(4))),
            ("csw out 2", record(6, struct.pack("<ii", 2, 0))),
            ("user short", record(8, bytes(19))),
            ("user identifier without NUL", record(8, b"x" * 20)),
            ("user 2049 data bytes", record(8, bytes(20 + 2049))),
            ("mib not words", record(14, bytes(6))),
            ("execfd 12 bytes", record(15, bytes(12))),
        ]
        for what, data in table:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    kd.decode_ktrace(data)


class CompT(unittest.TestCase):
    TABLE = [  # seconds, microseconds, comp_t, units it stands for
        (0, 0, 0, 0),
        (0, 15624, 0, 0),                   # below one unit
        (0, 15625, 1, 1),
        (1, 0, 64, 64),
        (127, 984375, 8191, 8191),          # 8191 units kept
        (128, 0, 0x2400, 8192),
        (128, 3 * 15625, 0x2400, 8192),     # 8195: bit 2 clear, no rounding
        (128, 4 * 15625, 0x2401, 8200),     # 8196: bit 2 set, rounds up
        (200, 0, 0x2640, 12800),            # exponent 1, mantissa 1600
        (1023, 921875, 0x3FFF, 65528),      # 65531: 8191 without rounding
        (1023, 984375, 0x4400, 65536),      # 65535: 8192 becomes 1024, exponent 2
    ]

    def test_both_ways(self):
        for sec, usec, v, units in self.TABLE:
            with self.subTest(sec=sec, usec=usec):
                self.assertEqual(kd.encode_comp_t(sec, usec), v)
                self.assertEqual(kd.comp_t_units(v), units)

    def test_only_the_last_shift_rounds(self):
        # 0x1001c units: the first shift drops 0b100, the second 0b011;
        # only the second counts, so 1024 stays (rounding at both shifts
        # would carry into 1025).
        self.assertEqual(kd.encode_comp_t(0x1001C // 64, 0x1001C % 64 * 15625), 0x4400)
        # 0x10024: the second shift drops 0b100 and rounds up.
        self.assertEqual(kd.encode_comp_t(0x10024 // 64, 0x10024 % 64 * 15625), 0x4401)
        # An exponent past 7 is not checked: 2**36 units wrap to 4096.
        self.assertEqual(kd.encode_comp_t(2**30, 0), 4096)
        self.assertEqual(kd.comp_t_units(0xFFFF), 8191 << 21)

    def test_round_trip_within_half_a_step(self):
        for units in (8191, 8192, 9000, 12800, 65535, 100000, 5 * 10**6):
            with self.subTest(units=units):
                v = kd.encode_comp_t(units // 64, units % 64 * 15625)
                step = 1 << (3 * (v >> 13))
                self.assertLessEqual(abs(kd.comp_t_units(v) - units), step // 2)


# comm "sh", utime 64, stime 0x2640, etime 0x4400, btime 0x6952c9a0, uid
# 1000, gid 20, mem 7, io 0x40 (one block), no terminal, flag 0x11; written
# out byte by byte.
ACCT = bytes.fromhex(
    "73680000000000000000000000000000"
    "4000" "4026" "0044" "0000"
    "a0c9526900000000"
    "e8030000" "14000000"
    "0700" "4000" "00000000"
    "ffffffffffffffff"
    "11" "00000000000000")


class Acct(unittest.TestCase):
    def test_record(self):
        self.assertEqual(len(ACCT), 64)
        rs = kd.decode_acct(ACCT + ACCT.replace(b"sh\0\0", b"abcd").replace(b"\xff" * 8, bytes(7) + b"\x04"))
        self.assertEqual(rs[0], {"comm": "sh", "utime": 64, "stime": 0x2640, "etime": 0x4400,
                                 "btime": 0x6952C9A0, "uid": 1000, "gid": 20, "mem": 7, "io": 0x40,
                                 "tty": 0xFFFFFFFFFFFFFFFF, "flag": 0x11})
        self.assertEqual((rs[1]["comm"], rs[1]["tty"]), ("abcd", 0x04 << 56))
        self.assertEqual(kd.comp_t_units(rs[0]["stime"]), 200 * 64)
        # A 16-character name fills the field without a NUL.
        (r,) = kd.decode_acct(b"0123456789abcdef" + ACCT[16:])
        self.assertEqual(r["comm"], "0123456789abcdef")

    def test_refused(self):
        for what, data in [("not whole records", ACCT + ACCT[:63]),
                           ("padding at 22", ACCT[:22] + b"\x01" + ACCT[23:]),
                           ("padding at 44", ACCT[:44] + b"\x01" + ACCT[45:]),
                           ("padding at 63", ACCT[:63] + b"\x01")]:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    kd.decode_acct(data)


class Console(unittest.TestCase):
    def test_taken_between_the_markers(self):
        log = ("# trace-begin other 2\n# trace 0102\n# trace-end other\n"
               "noise\r\n# trace-begin t1 70\r\n"
               + "".join(f"# trace {bytes(range(i, min(i + 64, 70))).hex()}\r\n" for i in range(0, 70, 64))
               + "# user: something else\r\n# trace-end t1\r\n"
               "trace-begin bare 3\ntrace 616263\ntrace-end bare\n")
        self.assertEqual(kd.from_console(log, "trace", "t1"), bytes(range(70)))
        self.assertEqual(kd.from_console(log, "trace", "other"), b"\x01\x02")
        self.assertEqual(kd.from_console(log, "trace", "bare"), b"abc")

    def test_refused(self):
        for what, log in [("size differs", "# trace-begin t 3\n# trace 0102\n# trace-end t\n"),
                          ("no end", "# trace-begin t 2\n# trace 0102\n"),
                          ("absent", "# trace-begin u 2\n# trace 0102\n# trace-end u\n"),
                          ("other tag", "# core-begin t 2\n# core 0102\n# core-end t\n")]:
            with self.subTest(what):
                with self.assertRaises(ValueError):
                    kd.from_console(log, "trace", "t")


class CommandLine(unittest.TestCase):
    def test_dashed_file_imports_and_prints_one_line_a_record(self):
        spec = importlib.util.spec_from_file_location("ktrace_decode_cli", CLI)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        self.assertEqual(mod.decode_ktrace(V0_HEADER + CSW_OUT_USER)[0]["usec"], 123456)
        data = V2_HEADER + CSW_OUT_USER + record(3, b"/etc/x", version=1)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "trace")
            with open(path, "wb") as f:
                f.write(data)
            out = subprocess.run([sys.executable, CLI, path], capture_output=True, text=True, check=True)
            lines = out.stdout.splitlines()
            self.assertEqual(len(lines), 2)
            self.assertIn("csw", lines[0])
            self.assertIn("'/etc/x'", lines[1])
            log = os.path.join(tmp, "log")
            with open(log, "w") as f:
                f.write(f"# trace-begin x {len(data)}\n# trace {data.hex()}\n# trace-end x\n")
            out = subprocess.run([sys.executable, CLI, "--console", log, "--tag", "trace", "--name", "x"],
                                 capture_output=True, text=True, check=True)
            self.assertEqual(out.stdout.splitlines(), lines)
            with open(path, "wb") as f:
                f.write(data[:-1])
            bad = subprocess.run([sys.executable, CLI, path], capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("past the end", bad.stderr)
            acct = os.path.join(tmp, "acct")
            with open(acct, "wb") as f:
                f.write(ACCT)
            out = subprocess.run([sys.executable, CLI, "--acct", acct], capture_output=True, text=True,
                                 check=True)
            self.assertIn("stime=9792", out.stdout)


if __name__ == "__main__":
    unittest.main()
