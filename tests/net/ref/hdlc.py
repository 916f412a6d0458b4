#!/usr/bin/env python3
"""Asynchronous HDLC-like framing of PPP, written from RFC 1662 alone.

Reads lines "MAP FRAME" (MAP: 64 hexadecimal digits, the 256-bit transmit
map as eight 32-bit words, word 0 first; FRAME: the frame's bytes in
hexadecimal, address and control included) and prints for each the frame
as it goes on the line: the bytes escaped per section 7.1, the FCS-16 of
section C.2 complemented and sent low byte first, and a closing flag.  The
opening flag is the caller's.
"""
import sys

def fcs16(data, fcs=0xFFFF):
    # Section C.2, bit by bit rather than by table: x^0 + x^5 + x^12 + x^16.
    for b in data:
        fcs ^= b
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs

def escaped(b, words):
    return (words[b // 32] >> (b % 32)) & 1

def encode(words, frame):
    fcs = fcs16(frame) ^ 0xFFFF
    out = bytearray()
    for b in bytes(frame) + bytes([fcs & 0xFF, fcs >> 8]):
        if escaped(b, words):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return out

for line in sys.stdin:
    line = line.split()
    if not line:
        continue
    m = bytes.fromhex(line[0])
    words = [int.from_bytes(m[4 * i:4 * i + 4], 'big') for i in range(8)]
    frame = bytes.fromhex(line[1]) if len(line) > 1 else b''
    print(encode(words, frame).hex())
