#!/usr/bin/env python3
"""Writes the seed corpus of the filter_tcp fuzzer (corpus/filter_tcp):
TCP segments against an entry in each state, and ICMP and ICMPv6 errors
quoting the flows of the fuzzer's table.  Layouts as filter_tcp_fuzz.cpp
describes them; checksums are right."""
import os
import struct
import sys

IN4, OUT4, ROUTER4 = bytes([10, 0, 0, 1]), bytes([192, 0, 2, 9]), bytes([198, 51, 100, 1])
IN6 = bytes.fromhex("20010db8000000000000000000000001")
OUT6 = bytes.fromhex("20010db8000100000000000000000009")
ROUTER6 = bytes.fromhex("20010db80002000000000000000000fe")


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(src, dst, proto, body):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0, src, dst)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + body


def tcp(src, dst, sp, dp, seq, ack, flags, win=65535, opts=b"", payload=b"", v6=False):
    opts += b"\0" * (-len(opts) % 4)
    hl = 20 + len(opts)
    t = struct.pack("!HHIIBBHHH", sp, dp, seq, ack, (hl // 4) << 4, flags, win, 0, 0) + opts + payload
    pseudo = src + dst + (struct.pack("!IxxxB", len(t), 6) if v6 else struct.pack("!xBH", 6, len(t)))
    return t[:16] + struct.pack("!H", csum(pseudo + t)) + t[18:]


def udp(sp, dp, payload):
    return struct.pack("!HHHH", sp, dp, 8 + len(payload), 0) + payload


def icmp(t, c, word, data):
    m = struct.pack("!BBHI", t, c, 0, word) + data
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


def ip6(src, dst, nxt, body):
    if nxt == 58:
        pseudo = src + dst + struct.pack("!I3xB", len(body), 58)
        body = body[:2] + struct.pack("!H", csum(pseudo + body[:2] + b"\0\0" + body[4:])) + body[4:]
    return struct.pack("!IHBB", 0x60000000, len(body), nxt, 64) + src + dst + body


def side(end, maxend, maxwin, scale, mss, flags):
    return struct.pack("<6I", end, maxend, maxwin, scale, mss, flags)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "filter_tcp")
    os.makedirs(out, exist_ok=True)
    seeds = {}
    est = side(1000, 1000 + 65535, 65535, 0, 0, 0) + side(5000, 5000 + 65535, 65535, 0, 0, 0)
    syn = side(1000, 1000, 65535, 0, 0, 0) + side(0, 0, 1, 0, 0, 0)
    opts = bytes([2, 4, 5, 0xB4, 4, 2, 1, 3, 3, 7])
    seeds["tcp_synack"] = bytes([0x02, 1, 0, 1]) + syn + tcp(OUT4, IN4, 80, 1025, 4999, 1000, 0x12, opts=opts)
    seeds["tcp_ack"] = bytes([0x00, 4, 4, 1]) + est + tcp(IN4, OUT4, 1025, 80, 1000, 5000, 0x10, payload=b"x" * 40)
    seeds["tcp_fin"] = bytes([0x00, 4, 4, 1]) + est + tcp(IN4, OUT4, 1025, 80, 1000, 5000, 0x11)
    seeds["tcp_rst0"] = bytes([0x02, 4, 4, 1]) + est + tcp(OUT4, IN4, 80, 1025, 0, 1001, 0x14)
    seeds["tcp_syn_late"] = bytes([0x00, 10, 8, 1]) + est + tcp(IN4, OUT4, 1025, 80, 9000, 0, 0x02, opts=opts)
    seeds["tcp_newisn_out"] = bytes([0x04, 1, 0, 9]) + syn + tcp(IN4, OUT4, 1025, 80, 999, 0, 0x02)
    seeds["tcp_midflight"] = bytes([0x00, 3, 0, 0]) + est + tcp(IN4, OUT4, 1025, 80, 900, 5000, 0x18, payload=b"y")
    seg = ip4(IN4, OUT4, 6, tcp(IN4, OUT4, 1025, 80, 1000, 0, 0x02))
    dgram = ip4(IN4, OUT4, 17, udp(1000, 53, b"q" * 12))
    echo = ip4(IN4, OUT4, 1, icmp(8, 0, 0x12340001, b"p" * 16))
    seeds["icmp_udp"] = b"\x01" + ip4(OUT4, IN4, 1, icmp(3, 3, 0, dgram))
    seeds["icmp_tcp"] = b"\x01" + ip4(ROUTER4, IN4, 1, icmp(3, 1, 0, seg[:28]))
    seeds["icmp_echo"] = b"\x01" + ip4(ROUTER4, IN4, 1, icmp(11, 0, 0, echo[:28]))
    inner = ip4(OUT4, IN4, 1, icmp(3, 3, 0, dgram))
    seeds["icmp_of_icmp"] = b"\x01" + ip4(ROUTER4, IN4, 1, icmp(3, 3, 0, inner))
    # An error behind an AH header, its quote ending inside the ports.
    ah = bytes([1, 1, 0, 0]) + bytes(8)
    seeds["icmp_behind_ah"] = b"\x01" + ip4(ROUTER4, IN4, 51, ah + icmp(3, 3, 0, dgram[:22]))
    seg6 = ip6(IN6, OUT6, 6, tcp(IN6, OUT6, 1025, 80, 1, 0, 0x02, v6=True))
    ping6 = ip6(IN6, OUT6, 58, icmp(128, 0, 0x12340003, b"z" * 8))
    seeds["icmp6_tcp"] = b"\x01" + ip6(ROUTER6, IN6, 58, icmp(1, 0, 0, seg6))
    seeds["icmp6_echo"] = b"\x01" + ip6(ROUTER6, IN6, 58, icmp(3, 0, 0, ping6))
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
