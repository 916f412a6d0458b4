#!/usr/bin/env python3
"""The serial-capture decoder of ppp_record.py on hand-made files: times
added up over steps, both directions joined, frames split at a flag with
SLIP's escapes undone, and damaged files refused rather than half read."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ppp_record  # noqa: E402


def rec(kind, body):
    return bytes([kind, len(body) >> 8, len(body) & 0xff]) + body


class Decoder(unittest.TestCase):
    def test_records_times_and_directions(self):
        data = (bytes([7, 0, 0, 1, 2]) + rec(2, b"ab") + bytes([6, 255, 6, 45]) + rec(1, b"\xc0x\xdb\xdc\xc0") +
                bytes([6, 1]) + rec(1, b"\xdb\xddy\xc0"))
        records, start = ppp_record.read(data, with_start=True)
        self.assertEqual(start, 258)
        self.assertEqual(records, [(0, "received", b"ab"), (300, "sent", b"\xc0x\xdb\xdc\xc0"),
                                   (301, "sent", b"\xdb\xddy\xc0")])
        s = ppp_record.streams(data)
        self.assertEqual(s["received"], b"ab")
        self.assertEqual([ppp_record.slip_unescape(f) for f in ppp_record.frames(s["sent"], 0xc0)],
                         [b"x\xc0", b"\xdby"])

    def test_an_unclosed_frame_is_not_a_frame(self):
        self.assertEqual(ppp_record.frames(b"\x7eab\x7e\x7ecd", 0x7e), [b"ab"])
        self.assertEqual(ppp_record.slip_unescape(b"\xdbA\xdb"), b"A")

    def test_long_record(self):
        body = bytes(range(256)) * 256
        body = body[:65535]
        self.assertEqual(ppp_record.read(rec(1, body)), [(0, "sent", body)])

    def test_damaged_files_are_refused(self):
        for name, data in [("unknown type", b"\x03"), ("length cut", b"\x01\x00"),
                           ("bytes cut", rec(2, b"abc")[:-1]), ("step cut", b"\x06"),
                           ("start cut", b"\x07\x00\x00")]:
            with self.subTest(name), self.assertRaises(ppp_record.RecordError):
                ppp_record.read(data)


if __name__ == "__main__":
    unittest.main()
