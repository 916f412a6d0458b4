#!/usr/bin/env python3
"""Seeds for the PPP line fuzzer.  Four set-up bytes (flags, receive map,
receive unit, decompressor: 0 none, 1-2 BSD-Compress, 3-5 Deflate), then
records: operation, length, bytes.  Operation 0 is line characters (1: a
0xff among them is a framing error), 2 a synchronous driver's frame, 3 a
frame the daemon writes; 0x80 with bits 4-5 adds 256 times them to the
length (bits 4-5), 0x40 reads a packet for the daemon afterwards.  Frames are put in
RFC 1662 framing with the FCS-16 of its appendix C.2."""
import os
import struct
import sys
import zlib


def fcs16(data):
    fcs = 0xFFFF
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs ^ 0xFFFF


def framed(frame):
    f = fcs16(frame)
    out = bytearray()
    for b in frame + bytes([f & 0xFF, f >> 8]):
        if b < 0x20 or b in (0x7D, 0x7E):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out) + b"\x7e"


def rec(op, body):
    n = len(body)
    if n >= 256:
        op |= 0x80 | ((n // 256) << 4)
        n %= 256
    return bytes([op, n]) + body


def line(*frames):
    data = b"\x7e" + b"".join(framed(f) for f in frames)
    return b"".join(rec(0, data[i:i + 250]) for i in range(0, len(data), 250))


def tcpip(seq, ident, payload, slot=None):
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), ident, 0, 64,
                     6 if slot is None else slot, 0, bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]))
    tcp = struct.pack(">HHIIBBHHH", 1000, 23, seq, 7, 0x50, 0x18, 4096, 0x1234, 0)
    return ip + tcp + payload


def deflated(protocol, payload):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(struct.pack(">H", protocol) + payload) + c.flush(zlib.Z_SYNC_FLUSH)
    assert body.endswith(b"\x00\x00\xff\xff")
    return body[:-4]


def main(out):
    os.makedirs(out, exist_ok=True)
    lcp = bytes.fromhex("ff03c021010100040000")
    seeds = {
        "lcp": b"\x00\x00\x02\x00" + line(lcp, lcp[2:]),
        "ip_pfc": b"\x00\x00\x02\x00" + line(b"\x21" + tcpip(1, 1, b"hello")),
        "vj": b"\x00\x00\x02\x00" + line(b"\xff\x03\x00\x2f" + tcpip(1, 1, b"abc", slot=0),
                                          b"\xff\x03\x00\x2d" + b"\x00\x12\x34" + b"more"),
        "abort_badfcs": b"\x01\x01\x02\x00" + rec(0, b"\x7e\xff\x03\xc0\x7d\x7e") +
                        rec(1, framed(lcp)[:-3] + b"\xff\x7e") + line(lcp),
        "deflate": b"\x80\x00\x02\x04" + line(b"\xff\x03\x00\xfd\x00\x00" + deflated(0x21, tcpip(1, 2, bytes(300))),
                                              b"\xff\x03\x00\xfd\x00\x01" + deflated(0xc021, lcp[4:])),
        "sync_frames": b"\x40\x00\x02\x00" + rec(2, lcp) + rec(2, b"\x21\x45\x00") + rec(0x42, lcp[2:]),
        "write_send": b"\x00\x00\x02\x00" + rec(3, lcp) + rec(3, b"\xff\x03\x00\x21" + bytes(range(256)) * 3),
        "big": b"\x00\x00\x03\x00" + line(b"\xff\x03\x00\x21" + bytes(3000)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "ppp_async"))
