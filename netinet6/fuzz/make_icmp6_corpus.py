#!/usr/bin/env python3
"""Seed corpora of the netinet6 fuzzers (netinet6/fuzz/icmp6.cmake), in the
input formats their targets describe; python3 standard library only."""
import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))


def ip6(nxt, payload, src=b"\x20\x01\x0d\xb8" + bytes(11) + b"\x01", dst=b"\x20\x01\x0d\xb8\x00\x05" + bytes(9) + b"\x09"):
    return struct.pack("!IHBB", 0x60000000, len(payload), nxt, 64) + src + dst + payload


def udp(n=8):
    return struct.pack("!HHHH", 12345, 53, 8 + n, 0) + bytes(n)


def write(name, seeds):
    d = os.path.join(here, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for i, s in enumerate(seeds):
        with open(os.path.join(d, "seed%02d" % i), "wb") as f:
            f.write(s)


rh0 = bytes([44, 4, 0, 1, 0, 0, 0, 0]) + bytes(16) + b"\x20\x01\x0d\xb8\x00\x07" + bytes(9) + b"\x07"
frag = bytes([17, 0, 0, 0, 0, 0, 0, 1])
dstopt = bytes([17, 0, 1, 4, 0, 0, 0, 0])
icmp6 = [
    bytes([0]) + bytes([128, 0]) + b"\x00\x01\x00\x01ping",                        # echo request
    bytes([0]) + bytes([128, 1]) + b"\x00\x01\x00\x01",                            # bad code
    bytes([4]) + bytes([135, 0]) + bytes(4) + b"\xfe\x80" + bytes(13) + b"\x01",   # NS
    bytes([4]) + bytes([137, 0]) + bytes(36) + bytes([2, 1, 0, 1, 2, 3, 4, 5]),    # redirect
    bytes([8]) + bytes([1, 4]) + ip6(17, udp()),                                   # unreachable
    bytes([8]) + bytes([2, 0]) + ip6(43, rh0 + frag + udp()),                      # too big, RH0
    bytes([8]) + bytes([4, 1]) + ip6(60, dstopt + udp()),                          # parameter problem
    bytes([1, 1, 4]) + ip6(17, udp(1960)),                                         # a long offender
    bytes([1, 4, 2]) + ip6(58, bytes([129, 0, 0, 0, 0, 1, 0, 1])),                 # about an echo reply
    bytes([1, 1, 0]) + ip6(58, bytes([1, 0, 0, 0, 0, 0, 0, 0])),                   # about an error
]
group = b"\xff\x02" + bytes(9) + b"\x01\xff\x00\x00\x01"
mld = [
    bytes([0x0c, 0]) + struct.pack("!HH", 1000, 0) + bytes(16),                    # general query
    bytes([0x0c, 0]) + struct.pack("!HH", 0, 0) + group,                           # specific, now
    bytes([0x00, 1]) + struct.pack("!HH", 0, 0) + group,                           # a report
    bytes([0x01, 1]) + struct.pack("!HH", 0, 0) + group,                           # looped report
    bytes([0x10, 2]) + struct.pack("!HH", 0, 0) + group,                           # done
]
write("icmp6_input", icmp6)
write("mld", mld)
sys.exit(0)
