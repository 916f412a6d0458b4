#!/usr/bin/env python3
"""Model of the aggregation's frame hash.

Each input line is a frame in hex ("-" for an empty one) and the value of
its VLAN packet tag (-1 for none); each output line is the hash.
"""
import sys

MASK = 0xFFFFFFFF


def fold(data, h):
    for b in data:
        h = (h * 257 + b) & MASK
    return (h * 257) & MASK


def frame_hash(frame, vlan_tag):
    h = 5381
    if len(frame) < 14:
        return h
    h = fold(frame[0:6], h)
    h = fold(frame[6:12], h)
    if frame[12:14] == b"\x81\x00":
        if len(frame) < 18:
            return h
        tag = frame[14:16]
        etype = frame[16:18]
        off = 18
    else:
        tag = b"\x00\x00" if vlan_tag < 0 else bytes([vlan_tag & 0xFF, (vlan_tag >> 8) & 0xFF])
        etype = frame[12:14]
        off = 14
    h = fold(tag, h)
    if etype == b"\x08\x00":
        if len(frame) < off + 20:
            return h
        ip = frame[off:off + 20]
        h = fold(ip[12:16], h)
        h = fold(ip[16:20], h)
        h = fold(ip[9:10], h)
    elif etype == b"\x86\xdd":
        if len(frame) < off + 40:
            return h
        ip6 = frame[off:off + 40]
        h = fold(ip6[8:24], h)
        h = fold(ip6[24:40], h)
        flow = int.from_bytes(ip6[0:4], "big") & 0x000FFFFF
        h = fold(flow.to_bytes(4, "big"), h)
    return h


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        frame = b"" if parts[0] == "-" else bytes.fromhex(parts[0])
        print(frame_hash(frame, int(parts[1])))


if __name__ == "__main__":
    main()
