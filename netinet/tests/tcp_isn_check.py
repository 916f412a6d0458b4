#!/usr/bin/env python3
"""Recomputes from scratch the IPv4 header checksum and the TCP checksum
(pseudo-header included) of every packet in a file, one packet a line in
hex.  Exit status 1 lists each packet whose checksums are wrong."""
import sys


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = 0
    for i in range(0, len(data), 2):
        s += (data[i] << 8) | data[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s  # 0xffff when the data carries a right checksum


def check(pkt):
    bad = []
    hl = (pkt[0] & 0xF) * 4
    if csum(pkt[:hl]) != 0xFFFF:
        bad.append("IP header")
    total = int.from_bytes(pkt[2:4], "big")
    seg = pkt[hl:total]
    pseudo = pkt[12:20] + bytes([0, pkt[9]]) + len(seg).to_bytes(2, "big")
    if pkt[9] == 6 and csum(pseudo + seg) != 0xFFFF:
        bad.append("TCP")
    return bad


def main():
    wrong = 0
    with open(sys.argv[1]) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            bad = check(bytes.fromhex(line))
            if bad:
                wrong += 1
                print("packet %d: wrong %s" % (n, ", ".join(bad)))
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
