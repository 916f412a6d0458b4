#!/usr/bin/env python3
"""Writes the seed corpus of the PIM fuzzer (netinet6/fuzz/pim6_fuzz.cpp):
PIM registers (whole, null, with a unicast inner destination), a hello,
multicast packets received and sent, and socket-option records."""
import os
import struct
import sys

PEER = bytes.fromhex("20010db8000000000000000000000002")
OTHER = bytes.fromhex("20010db8000000000000000000000003")
GROUP = bytes.fromhex("ff0e00000000000000000000") + bytes.fromhex("0db80001")


def ip6(src, dst, nxt, payload, hlim=64):
    return struct.pack("!IHBB", 0x60000000, len(payload), nxt, hlim) + src + dst + payload


def register(flags, inner):
    return bytes([0x21, 0, 0, 0]) + struct.pack("!I", flags) + inner


def main(out):
    os.makedirs(out, exist_ok=True)
    udp = ip6(OTHER, GROUP, 17, bytes(8))
    seeds = {
        "register": bytes([0x04]) + register(0, udp),
        "null_register": bytes([0x04]) + register(0x40000000, udp),
        "unicast_inner": bytes([0x04]) + register(0, ip6(OTHER, PEER, 17, bytes(8))),
        "hello": bytes([0x04, 0x20, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 105]),
        "received": bytes([0x09]) + ip6(PEER, GROUP, 17, bytes(16)),
        "sent": bytes([0x05]) + ip6(PEER, GROUP, 17, bytes(16)),
        "wrong_if_pim": bytes([0x09]) + ip6(OTHER, GROUP, 17, bytes(16)),
        "add_mif": bytes([0x02, 1]) + struct.pack("<HBBH", 5, 0, 0, 2),
        "del_mfc": bytes([0x02, 4]) + struct.pack("<BBHI", 28, 24, 0, 0) + PEER + b"\0" * 4
        + struct.pack("<BBHI", 28, 24, 0, 0) + GROUP + b"\0" * 4 + b"\0" * 36,
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "pim6"))
