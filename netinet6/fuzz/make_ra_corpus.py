#!/usr/bin/env python3
"""Writes the seed corpus of the router-advertisement fuzzer (corpus/ra).

Each seed: the control byte, then the ICMPv6 message (RFC 4861 4.1, 4.2,
4.6; RFC 4191 preferences)."""
import os
import struct

P1 = bytes.fromhex("20010db8000100000000000000000000")
P2 = bytes.fromhex("20010db8000200000000000000000000")


def ra(lifetime=1800, flags=0, hop=64, reach=0, retrans=0):
    return struct.pack("!BBHBBHII", 134, 0, 0, hop, flags, lifetime, reach, retrans)


def pio(prefix, plen=64, flags=0xC0, vl=7200, pl=3600):
    return struct.pack("!BBBBIII", 3, 4, plen, flags, vl, pl, 0) + prefix


MTU = struct.pack("!BBHI", 5, 1, 0, 1400)
SLLA = bytes([1, 1, 2, 0, 0, 0, 0, 1])
RS = struct.pack("!BBHI", 133, 0, 0, 0) + SLLA

SEEDS = {
    "ra_full": bytes([0x20]) + ra() + pio(P1) + MTU + SLLA,
    "ra_temp": bytes([0x21]) + ra() + pio(P1, flags=0x40, vl=0xFFFFFFFF, pl=0xFFFFFFFF),
    "ra_two_prefixes_limit": bytes([0x02]) + ra(flags=0x08) + pio(P1) + pio(P2, flags=0x80) + pio(P1, 48),
    "ra_zero_lifetime": bytes([0x04]) + ra(lifetime=0) + pio(P2, vl=600, pl=600),
    "ra_bad_mtu": bytes([0x08]) + ra(reach=3600001) + struct.pack("!BBHI", 5, 1, 0, 1279),
    "ra_pl_over_vl": bytes([0x20]) + ra(flags=0x18) + pio(P1, vl=100, pl=200),
    "rs": bytes([0x40]) + RS,
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "ra")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
