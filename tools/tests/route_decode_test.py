#!/usr/bin/env python3
"""The routing-message decoder over records laid out by hand from the
published tables: a get reply with addresses of every rounding, the
interface, address and announcement records, the old domain's forms, and
the malformed records it must refuse."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import route_decode as rd  # noqa: E402


def sin(a):
    return bytes([16, 2, 0, 0]) + bytes(a) + bytes(8)


def sdl(index, name, addr):
    body = struct.pack("<BBHBBBB", 8 + len(name) + len(addr), 18, index, 24, len(name), len(addr), 0)
    return body + name + addr


def pad(sa, align=8):
    n = sa[0]
    room = (n + align - 1) // align * align if n else align
    return sa + bytes(room - len(sa))


def route_msg(mtype, addrs, sas, version=4, old=False, errno=0, mtu=0):
    body = b"".join(pad(s, 4 if old else 8) for s in sas)
    if old:
        hdr = struct.pack("<HBBHHiiiiiII10I", 76 + len(body), version, mtype, 3, 0, 0x41, addrs, 9, 5, errno, 0, 0,
                          0, mtu, 0, 0, 0, 0, 0, 0, 0, 0)
    else:
        hdr = struct.pack("<HBBHHiiiiiIII10Q", 120 + len(body), version, mtype, 3, 0, 0x41, addrs, 9, 5, errno, 0, 0,
                          0, 0, mtu, 0, 0, 0, 0, 0, 0, 0, 0)
    return hdr + body


class Decode(unittest.TestCase):
    def test_get_reply(self):
        mask = bytes([5, 2, 0, 0, 255])
        m = route_msg(4, 0x17, [sin([192, 0, 2, 0]), sdl(1, b"lo0", b""), mask, sdl(1, b"lo0", b"")], mtu=1280)
        (d,) = rd.decode(m)
        self.assertEqual(d["len"], 120 + 16 + 16 + 8 + 16)
        self.assertEqual(d["dst"], "inet:192.0.2.0")
        self.assertEqual(d["netmask"], "inet:255.0.0.0")
        self.assertEqual(d["gateway"], "link:1,24,lo0,-")
        self.assertEqual(d["ifp"], "link:1,24,lo0,-")
        self.assertEqual((d["mtu"], d["index"], d["seq"], d["flags"]), (1280, 3, 5, 0x41))

    def test_old_route_header(self):
        m = route_msg(4, 0x1, [sin([198, 51, 100, 0])], version=3, old=True, mtu=1500)
        (d,) = rd.decode(m, compat=True)
        self.assertEqual((d["len"], d["mtu"], d["dst"]), (92, 1500, "inet:198.51.100.0"))
        with self.assertRaises(rd.DecodeError):
            rd.decode(m)  # version 3 is not the current layout

    def test_records_back_to_back(self):
        ifm = struct.pack("<HBBiiHH", 152, 4, 20, 0, -32767, 2, 0) + bytes([24, 0, 0, 0]) + struct.pack(
            "<i", 2) + struct.pack("<QqQ", 33184, 0, 0) + bytes(88) + struct.pack("<qii", 7, 5, 0)
        self.assertEqual(len(ifm), 152)
        a = sin([192, 0, 2, 1])
        ifam = struct.pack("<HBBiiiHHI", 24 + 16, 4, 12, 0x20, 1, 0, 2, 0, 0) + a
        ann = struct.pack("<HBBH", 24, 4, 16, 2) + b"lo1".ljust(16, b"\0") + struct.pack("<H", 1)
        out = rd.decode(ifm + ifam + ann)
        self.assertEqual([d["type"] for d in out], [20, 12, 16])
        self.assertEqual((out[0]["mtu"], out[0]["link_state"], out[0]["lastchange"]), (33184, 2, "7.000000005"))
        self.assertEqual(out[1]["ifa"], "inet:192.0.2.1")
        self.assertEqual((out[2]["name"], out[2]["what"]), ("lo1", 1))

    def test_old_interface_records(self):
        m14 = struct.pack("<HBBiiHH", 84, 3, 14, 0, 1, 2, 0) + bytes([24, 0, 0, 0]) + struct.pack(
            "<IiI", 1500, 0, 0) + bytes(44) + struct.pack("<iI", 9, 250)
        m15 = struct.pack("<HBBiiHH", 144, 3, 15, 0, 1, 2, 0) + bytes([24, 0, 0, 0]) + struct.pack(
            "<i", 0) + struct.pack("<QqQ", 1500, 0, 0) + bytes(88) + struct.pack("<iI", 9, 250)
        out = rd.decode(m14 + m15, compat=True)
        self.assertEqual([(d["type"], d["mtu"], d["lastchange"]) for d in out],
                         [(14, 1500, "9.000250"), (15, 1500, "9.000250")])
        with self.assertRaises(rd.DecodeError):
            rd.decode(m14.replace(b"\x03\x0e", b"\x04\x0e", 1))  # type 14 has no current layout

    def test_malformed(self):
        good = route_msg(1, 0x3, [sin([192, 0, 2, 0]), sdl(1, b"lo0", b"")])
        bad_pad = bytearray(good)
        bad_pad[-1] = 1
        cases = {
            "padding not zero": bytes(bad_pad),
            "length past the buffer": good[:-8],
            "address bit without an address": route_msg(1, 0x7, [sin([192, 0, 2, 0]), sdl(1, b"lo0", b"")]),
            "bits above 8": route_msg(1, 0x201, [sin([192, 0, 2, 0])]),
            "trailing bytes": route_msg(1, 0x1, [sin([192, 0, 2, 0])])[:2] + bytes([4, 1])
            + route_msg(1, 0x1, [sin([192, 0, 2, 0])])[4:] + bytes(8),
        }
        for what, m in cases.items():
            with self.subTest(what), self.assertRaises(rd.DecodeError):
                rd.decode(m)


if __name__ == "__main__":
    unittest.main()
