#!/usr/bin/env python3
"""tools/tulip-srom.py images checked against zlib's CRC-32 and the
layouts the tulip driver reads."""

import os
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tools", "tulip-srom.py")
MAC = bytes([0x00, 0x00, 0x5E, 0x00, 0x53, 0x01])


def word(b, at):
    return b[at] | b[at + 1] << 8


class SromImages(unittest.TestCase):
    def make(self, *args):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "rom.bin")
            subprocess.run([sys.executable, TOOL, *args, "-o", out], check=True)
            with open(out, "rb") as f:
                return f.read()

    def check_rc(self, data):
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "rom.bin")
            with open(p, "wb") as f:
                f.write(data)
            return subprocess.run([sys.executable, TOOL, "check", p], capture_output=True).returncode

    def test_isv_checksum_at_126(self):
        b = self.make("isv")
        self.assertEqual(len(b), 128)
        self.assertEqual(word(b, 126), zlib.crc32(b[:126]) & 0xFFFF)
        self.assertEqual(b[20:26], MAC)
        self.assertEqual((b[18], b[19], b[26]), (1, 1, 8))
        leaf = word(b, 27)
        self.assertEqual(b[leaf + 2], 1, "one block")
        self.assertEqual((b[leaf + 3] & 0x80, b[leaf + 4], b[leaf + 5]), (0x80, 3, 0), "MII on SIA, the first PHY found")
        self.assertEqual(self.check_rc(b), 0)

    def test_isv_checksum_at_94_only(self):
        b = self.make("isv", "--crc", "94")
        self.assertEqual(word(b, 94), zlib.crc32(b[:94]) & 0xFFFF)
        self.assertEqual(word(b, 126), 0xFFFF)

    def test_two_controllers_share_the_leaf(self):
        b = self.make("isv", "--devices", "9,10", "--chip", "21140", "--gpdir", "0x3f")
        self.assertEqual((b[19], b[26], b[29]), (2, 9, 10))
        leaf = word(b, 27)
        self.assertEqual(word(b, 30), leaf)
        self.assertEqual(b[leaf + 2], 0x3F, "the 21140 leaf has the GPIO direction")
        self.assertEqual(b[leaf + 5], 1, "MII on the GPIO port")
        self.assertEqual(word(b, 126), zlib.crc32(b[:126]) & 0xFFFF)

    def test_93c66_image(self):
        b = self.make("isv", "--size", "512")
        self.assertEqual(len(b), 512)
        self.assertEqual(word(b, 126), zlib.crc32(b[:126]) & 0xFFFF)

    def test_broken_images_fail_both_checks(self):
        b = self.make("broken")
        self.assertNotEqual(word(b, 126), zlib.crc32(b[:126]) & 0xFFFF)
        self.assertNotEqual(word(b, 94), zlib.crc32(b[:94]) & 0xFFFF)
        self.assertNotIn(word(b, 126), (0, 0xFFFF), "so the no-checksum rules do not apply either")
        self.assertEqual(self.check_rc(b), 1)
        v = self.make("broken", "--why", "version")
        self.assertEqual((word(v, 126), v[18]), (0xFFFF, 2))
        self.assertEqual(v[:18], bytes(18))

    def test_dec_address_rom(self):
        b = self.make("old", "--form", "dec")
        self.assertEqual(b[0:6], MAC)
        self.assertEqual(b[0:8], b[16:24])
        self.assertEqual(b[8:16], bytes(reversed(b[0:8])))
        self.assertEqual(b[24:32], bytes([0xFF, 0x00, 0x55, 0xAA] * 2))
        # The folded sums are arithmetic modulo 0xffff.
        a = [MAC[0] | MAC[1] << 8, MAC[2] | MAC[3] << 8, MAC[4] | MAC[5] << 8]
        c = (a[0] * 4 + a[1] * 2 + a[2]) % 0xFFFF
        self.assertEqual(word(b, 6), c)

    def test_other_old_forms(self):
        p = self.make("old", "--form", "phobos", "--mac", "00:60:f5:01:02:03")
        self.assertEqual(p[0:6], bytes([0x60, 0x00, 0x01, 0xF5, 0x03, 0x02]))
        self.assertEqual(p[0:6], p[20:26])
        c = self.make("old", "--form", "cobalt", "--mac", "00:10:e0:01:02:03")
        self.assertEqual(c[0:3], bytes([0x00, 0x10, 0xE0]))
        q = self.make("old", "--form", "plain", "--mac", "00:00:5e:00:53:07")
        self.assertEqual(q[0:6], bytes([0, 0, 0x5E, 0, 0x53, 7]))
        self.assertTrue(all(x in (0, 0xFF) for x in q[8:32]))


if __name__ == "__main__":
    unittest.main()
