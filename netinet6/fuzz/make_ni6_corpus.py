#!/usr/bin/env python3
"""Writes the seed corpus of the node-information fuzzer (corpus/ni6).

Each seed: nodeinfo bits, destination choice, host-name choice, then the
ICMPv6 part of a query (RFC 4620)."""
import os
import struct

GLOBAL = bytes.fromhex("20010db8000000000000000000000001")
NONCE = bytes(range(0xa0, 0xa8))


def query(qtype, code=0, flags=0, subject=b""):
    return struct.pack("!BBHHH", 139, code, 0, qtype, flags) + NONCE + subject


def dns(*labels, truncated=False):
    out = b"".join(bytes([len(l)]) + l for l in labels)
    return out + (b"\0\0" if truncated or len(labels) < 2 else b"\0")


SEEDS = {
    "noop": bytes([1, 0, 0]) + query(0, code=1),
    "suptypes": bytes([1, 0, 1]) + query(1, subject=GLOBAL),
    "name_old": bytes([1, 0, 1]) + query(2),
    "name_by_addr": bytes([1, 0, 1]) + query(2, subject=GLOBAL),
    "name_by_name": bytes([1, 1, 1]) + query(2, code=1, subject=dns(b"host", truncated=True)),
    "name_full": bytes([1, 1, 1]) + query(2, code=1, subject=dns(b"host", b"example", b"com")),
    "addrs": bytes([3, 0, 0]) + query(3, flags=0x3e, subject=GLOBAL),
    "addrs_all_ll": bytes([3, 2, 0]) + query(3, flags=0x0a, subject=bytes.fromhex("fe800000000000000000000000000001")),
    "ipv4": bytes([3, 0, 0]) + query(4, subject=GLOBAL),
    "wru": bytes([5, 0, 0]) + struct.pack("!BBHI", 139, 0, 0, 0),
    "short": bytes([7, 0, 0]) + query(2)[:14],
    "bad_labels": bytes([1, 1, 2]) + query(2, code=1, subject=b"\x40" + b"a" * 64 + b"\0"),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "ni6")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
