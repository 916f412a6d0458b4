#!/usr/bin/python3
"""Writes the seed corpus of the filter check fuzzer (corpus/filter_check/):
a byte of module answers, a rule count and 12-byte rules (see
filter_check_fuzz.cpp), then an IPv4 or IPv6 packet: UDP and TCP under
port rules, skips, groups, keep-state and log rules, match arrays, ICMP,
fragments for the identification rewrite, and IP-in-IP, UDP and GRE
carriers under a decapsulating rule.  Run from anywhere; rewrites the
files."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "filter_check")
BLOCK, PASS, SKIP, DECAP = 1, 2, 6, 8
LOG, QUICK, KEEP, LOGORBLOCK = 0x10, 0x20, 0x40, 0x80
HEAD, INGROUP = 0x40, 0x80


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(proto, payload, ident=1, off=0, src=b"\x0a\0\0\x01", dst=b"\x0a\0\0\x02"):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, off, 64, proto, 0, src, dst)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload


def ipv6(nxt, payload):
    return struct.pack("!IHBB", 0x60000000, len(payload), nxt, 64) + b"\xfe\x80" + b"\0" * 13 + b"\x01" + \
        b"\xfe\x80" + b"\0" * 13 + b"\x02" + payload


def udp(sport, dport, data=b"hello"):
    return struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data


def tcp(sport, dport, flags):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 0x50, flags, 8192, 0, 0)


def rule(action, bits=0, rtype=0, proto=0, sop=0, sport=0, dop=0, dport=0, hi=0, tcpf=0):
    return bytes([action, bits, rtype, proto, sop]) + struct.pack("!H", sport) + bytes([dop]) + \
        struct.pack("!H", dport) + bytes([hi, tcpf])


def seed(cfg, rules, pkt):
    return bytes([cfg, len(rules)]) + b"".join(rules) + pkt


SEEDS = {
    "udp_port_block": seed(0, [rule(BLOCK | QUICK, proto=17, dop=1, dport=53)], ipv4(17, udp(1000, 53))),
    "tcp_range_pass": seed(0, [rule(BLOCK), rule(PASS | QUICK, proto=6, dop=9, dport=20, hi=1, tcpf=0x12)],
                           ipv4(6, tcp(1234, 80, 0x02))),
    "skip_two": seed(0, [rule(SKIP, hi=2), rule(BLOCK), rule(BLOCK), rule(PASS)], ipv4(17, udp(1, 2))),
    "group": seed(0, [rule(PASS, HEAD), rule(BLOCK | QUICK, INGROUP, proto=17), rule(PASS, INGROUP)],
                  ipv4(17, udp(5, 6))),
    "keep_state_log": seed(0x03, [rule(PASS | QUICK | KEEP | LOG | LOGORBLOCK)], ipv4(6, tcp(1, 22, 0x02))),
    "expr": seed(0, [rule(BLOCK | QUICK, rtype=1, proto=17, dport=53)], ipv4(17, udp(53, 53))),
    "icmp_reply": seed(0, [rule(BLOCK | QUICK, bits=0x02, rtype=4, proto=8)], ipv4(1, b"\x08\0\0\0\0\x01\0\x01")),
    "return_rst": seed(0, [rule(BLOCK | QUICK, bits=0x01)], ipv4(6, tcp(9, 25, 0x02))),
    "frag_ipid_out": seed(0x30, [rule(PASS | QUICK, bits=0x08)], ipv4(17, udp(1, 2, b"x" * 24), 7, 0x2000)),
    "frag_later_out": seed(0x30, [rule(PASS | QUICK)], ipv4(17, b"y" * 16, 7, 3)),
    "auth": seed(0x04, [rule(3 | QUICK)], ipv4(17, udp(1, 2))),
    "ipip": seed(0, [rule(DECAP | QUICK, HEAD), rule(BLOCK | QUICK, INGROUP, proto=6, dop=1, dport=25)],
                 ipv4(4, ipv4(6, tcp(1, 25, 0x02)))),
    "udp_carrier": seed(0, [rule(DECAP | QUICK, HEAD), rule(PASS | QUICK, INGROUP)],
                        ipv4(17, udp(4789, 4789, ipv4(17, udp(1, 2))))),
    "gre_key": seed(0, [rule(DECAP | QUICK, HEAD), rule(BLOCK | QUICK, INGROUP)],
                    ipv4(47, struct.pack("!BBHI", 0x20, 0, 0x0800, 7) + ipv4(17, udp(3, 4)))),
    "ipv6_udp": seed(0, [rule(BLOCK | QUICK, proto=17)], ipv6(17, udp(7, 8))),
    "ipv6_jumbo": seed(0, [], ipv6(17, b"")),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
