#!/usr/bin/env python3
"""Writes the seed corpus of the ddp_aarp fuzzer from the wire formats:
AARP packets (28 bytes: hardware 1, protocol 0x809b, lengths 6 and 4,
opcode, sender and target hardware and AppleTalk addresses), long DDP
headers (hop count and length, checksum, networks, nodes, sockets),
short DDP headers behind the 3-byte phase 1 link header, and whole
Ethernet II and IEEE 802.3 SNAP frames.

Each seed is one selector byte (path in bits 0-1: 0 AARP input, 1 the
phase 1 queue, 2 the phase 2 queue, 3 Ethernet input; bit 2 turns DDP
checksums off, bit 3 the forwarding firewall on) and the bytes.

The fuzzer's interface has the phase 2 address 150.7 (range 100-200),
the phase 1 address 5.12, and Ethernet address 00:1b:21:3a:4c:5d; lo0
has 300.1.  DDP sockets are bound to 150.7 port 200 and to port 128.

    gen_corpus.py OUTDIR
"""
import os
import struct
import sys

OWN = bytes.fromhex("001b213a4c5d")
PEER = bytes.fromhex("001b21998877")
ATMCAST = bytes.fromhex("090007ffffff")
BCAST = b"\xff" * 6


def aarp(op, sha, snet, snode, tha, tnet, tnode):
    return struct.pack(">HHBBH6sBHB6sBHB", 1, 0x809B, 6, 4, op, sha, 0, snet, snode, tha, 0, tnet, tnode)


def at_cksum(data):
    s = 0
    for b in data:
        s = (s + b) & 0xFFFF
        s = ((s << 1) | (s >> 15)) & 0xFFFF
    return s or 0xFFFF


def ddp_long(dnet, dnode, dport, snet, snode, sport, payload, hops=0, cksum=True, length=None):
    n = 12 + len(payload) if length is None else length
    rest = struct.pack(">HHBBBB", dnet, snet, dnode, snode, dport, sport) + payload
    s = at_cksum(rest) if cksum else 0
    return struct.pack(">HH", (hops << 10) | (n & 0x3FF), s) + rest


def ddp_short(dport, sport, payload, length=None):
    n = 4 + len(payload) if length is None else length
    return struct.pack(">HBB", n & 0x3FF, dport, sport) + payload


def snap(org, etype, body):
    return bytes([0xAA, 0xAA, 0x03]) + org + struct.pack(">H", etype) + body


def ether(dst, etype, body):
    return dst + PEER + struct.pack(">H", etype) + body


def ieee8023(dst, body):
    return dst + PEER + struct.pack(">H", len(body)) + body


def seeds():
    dgram = b"\x02hello"
    yield "aarp_request", 0, aarp(1, PEER, 150, 42, b"\0" * 6, 150, 7)
    yield "aarp_response", 0, aarp(2, PEER, 150, 42, OWN, 150, 7)
    yield "aarp_probe_own", 0, aarp(3, PEER, 150, 7, b"\0" * 6, 150, 7)
    yield "aarp_dup", 0, aarp(1, PEER, 150, 7, b"\0" * 6, 150, 7)
    yield "aarp_phase1", 0, aarp(1, PEER, 0, 33, b"\0" * 6, 0, 12)
    yield "aarp_short", 0, aarp(1, PEER, 150, 42, b"\0" * 6, 150, 7)[:27]
    yield "ddp2_deliver", 2, ddp_long(150, 7, 200, 120, 9, 130, dgram)
    yield "ddp2_nosum", 6, ddp_long(150, 7, 200, 120, 9, 130, dgram, cksum=False)
    yield "ddp2_bcast", 2, ddp_long(0, 255, 128, 120, 9, 130, dgram)
    yield "ddp2_trim", 2, ddp_long(150, 7, 200, 120, 9, 130, b"x" * 18, length=20)
    yield "ddp2_long", 2, ddp_long(150, 7, 200, 120, 9, 130, b"x" * 18, length=40)
    yield "ddp2_forward", 2, ddp_long(160, 44, 200, 120, 9, 130, dgram, hops=3)
    yield "ddp2_hop15", 10, ddp_long(160, 44, 200, 120, 9, 130, dgram, hops=15)
    yield "ddp2_startup", 2, ddp_long(0xFF05, 7, 200, 120, 9, 130, dgram)
    yield "ddp2_self", 2, ddp_long(300, 1, 200, 150, 7, 200, dgram)
    yield "ddp1_short", 1, bytes([12, 33, 1]) + ddp_short(200, 130, dgram)
    yield "ddp1_long", 1, bytes([12, 33, 2]) + ddp_long(5, 12, 200, 5, 33, 130, dgram)
    yield "ether_aarp1", 3, ether(BCAST, 0x80F3, aarp(1, PEER, 0, 33, b"\0" * 6, 0, 12))
    yield "ether_aarp2", 3, ieee8023(ATMCAST, snap(b"\0\0\0", 0x80F3, aarp(1, PEER, 150, 42, b"\0" * 6, 150, 7)))
    yield "ether_ddp1", 3, ether(OWN, 0x809B, bytes([12, 33, 1]) + ddp_short(200, 130, dgram))
    yield "ether_ddp2", 3, ieee8023(OWN, snap(b"\x08\x00\x07", 0x809B, ddp_long(150, 7, 200, 120, 9, 130, dgram)))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, sel, body in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([sel]) + body)


if __name__ == "__main__":
    main()
