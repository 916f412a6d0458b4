#!/usr/bin/env python3
"""Seeds for the STRIP fuzzer: a flags byte (1 compression, 2 automatic
compression, 4 no ICMP, 8 debug, 0x10 up, 0x80 stalled line), an MTU byte
(MTU 100 + 16n), then records: 0x00 line bytes (0x40: one with a framing
error, 0x20: repeated), 0x01 a packet to send, its first four bytes the
radio (0x40: a two-byte address, 0x20: the packet eight times over), 0x02
the soft interrupt (0x42: and the line drained), 0x03 the clock moving on
by the length and the watchdog, 0x04 a body for the code (two bytes of
split points first).  A length above 255 sets 0x80 in the operation and
keeps the rest.  The encoder here is written from the code's block table."""
import os
import struct
import sys


def ip(proto, payload, tos=0, ident=1):
    hdr = struct.pack(">BBHHHBBH4s4s", 0x45, tos, 20 + len(payload), ident, 0, 64, proto, 0,
                      bytes([203, 0, 113, 1]), bytes([203, 0, 113, 2]))
    return hdr + payload


def stuff(data):
    """Blocks: literal (00), literal then zero (01), repeat (10), zeros (11),
    each byte XORed with 0x0d; a lone byte is a repeat of one."""
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        run = 1
        while i + run < len(data) and data[i + run] == b and run < 64:
            run += 1
        if b == 0:
            out.append(0xc0 | (run - 1))
            i += run
        elif run >= 2 or i + 1 == len(data):
            out += bytes([0x80 | (run - 1), b])
            i += run
        else:
            lit = bytearray()
            while (i < len(data) and data[i] != 0 and len(lit) < 64 and
                   not (i + 1 < len(data) and data[i + 1] == data[i])):
                lit.append(data[i])
                i += 1
            if i < len(data) and data[i] == 0 and len(lit) < 64:
                out += bytes([0x40 | (len(lit) - 1)]) + lit
                i += 1
            else:
                out += bytes([len(lit) - 1]) + lit if len(lit) > 1 else bytes([0x80, lit[0]])
    return bytes(c ^ 0x0d for c in out)


def frame(body, name=b"0001-0002"):
    return b"*" + name + b"*SIP0" + stuff(body) + b"\r"


def rec(op, body):
    n = len(body)
    if n >= 256:
        op, n = op | 0x80, n - 256
    return bytes([op, n]) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    pkts = [ip(17, bytes([0x0d, 0, 0, 7, 7, 7, 0x0d]) * i) for i in range(1, 6)]
    seeds = {
        "frames": bytes([0x10, 62]) + b"".join(rec(0, frame(p)) for p in pkts) + rec(2, b""),
        "texts": bytes([0x18, 62]) + rec(0, b"OK\r\nERR_004\r*0001-0002*ERR_001\r*x*ERR_007\rERR_\r") +
                 rec(3, b"\0" * 5) + rec(0, b"*0001-0002*XXXX\r*nostar\rhello\r") + rec(3, b"\0" * 10),
        "send": bytes([0x10, 62]) + b"".join(rec(1, b"\x01\x23\x45\x67" + p) for p in pkts) + rec(0x42, b""),
        "watchdog": bytes([0x10, 62]) + rec(3, b"\0" * 5) + rec(0, b"ERR_004\r") + rec(3, b"\0" * 10) +
                    rec(3, b"\0" * 2) + rec(0x42, b""),
        "long": bytes([0x10, 0xff]) + rec(0x21, b"\0\0\0\1" + ip(17, bytes(range(1, 250)))) + rec(2, b""),
        "bigclaim": bytes([0x10, 0xff]) + rec(0, b"*1*SIP0" + stuff(b"\x45\x00\x07\xd0" + bytes(200)) + b"\r") +
                    rec(2, b""),
        "uncompressed": bytes([0x12, 62]) + rec(0, frame(b"\x75" + ip(6, struct.pack(">HHIIBBHHH", 1, 2, 3, 4,
                        0x50, 0x18, 8192, 0, 0))[1:9] + b"\0" + ip(6, bytes(20))[10:] + bytes(20))) + rec(2, b""),
        "code": bytes([0x00, 0]) + rec(4, b"\x03\x05" + bytes(70) + b"\x0d" * 70 + bytes(range(1, 120))),
        "stalled": bytes([0x90, 62]) + b"".join(rec(1, b"\0\0\0\1" + p) for p in pkts * 8) + rec(2, b""),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "strip"))
