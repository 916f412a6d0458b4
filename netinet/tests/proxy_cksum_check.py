#!/usr/bin/env python3
"""Checks IPv4 packets given as hex lines on stdin: header checksum, total
length, and the TCP or UDP checksum over the pseudo-header, computed from
scratch.  Prints one line per packet: "ok" or what is wrong."""
import struct
import sys


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def sum16(b):
    if len(b) % 2:
        b += b"\0"
    return sum(struct.unpack("!%dH" % (len(b) // 2), b))


def check(pkt):
    if len(pkt) < 20 or pkt[0] >> 4 != 4:
        return "not ipv4"
    hl = (pkt[0] & 15) * 4
    total = struct.unpack("!H", pkt[2:4])[0]
    if total != len(pkt):
        return "length %d != %d" % (total, len(pkt))
    if fold(sum16(pkt[:hl])) != 0xFFFF:
        return "ip checksum"
    proto = pkt[9]
    l4 = pkt[hl:]
    pseudo = pkt[12:20] + struct.pack("!BBH", 0, proto, len(l4))
    if proto == 17:
        if struct.unpack("!H", l4[4:6])[0] != len(l4):
            return "udp length"
        if l4[6:8] == b"\0\0":
            return "ok"
    if proto in (6, 17) and fold(sum16(pseudo + l4)) != 0xFFFF:
        return "l4 checksum"
    return "ok"


for line in sys.stdin:
    line = line.strip()
    if line:
        print(check(bytes.fromhex(line)))
