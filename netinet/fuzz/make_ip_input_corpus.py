#!/usr/bin/python3
"""Writes the seed corpus of the IPv4 input fuzzer
(netinet/fuzz/ip_input_fuzz.cpp): one file per case, a switch byte (bit 0
forwarding, bit 1 UDP output checksums off, bit 2 a run of frames each
after its 2-byte length) and then the Ethernet frame or frames,
built with scapy.  The fuzzer's interface is 192.0.2.2/24 at
02:00:00:00:00:02, a UDP socket is bound to port 5000 with 233.252.0.1
joined, and raw ICMP and IGMP sockets are open.

    make_ip_input_corpus.py DIR
"""
import os
import sys

from scapy.layers.inet import ICMP, IP, UDP, IPOption, IPOption_RR, IPOption_LSRR, fragment
from scapy.layers.l2 import Ether
from scapy.contrib.igmp import IGMP
from scapy.packet import Raw

ME, MYMAC = "192.0.2.2", "02:00:00:00:00:02"
PEER, PEERMAC = "192.0.2.1", "02:00:00:00:00:01"
GROUP, GROUPMAC = "233.252.0.1", "01:00:5e:7c:00:01"
ALLHOSTS, ALLHOSTSMAC = "224.0.0.1", "01:00:5e:00:00:01"


def to_me(ip, dst=MYMAC):
    return bytes(Ether(src=PEERMAC, dst=dst) / ip)


def udp(payload=b"x" * 36, **kw):
    return IP(src=PEER, dst=kw.pop("dst", ME), **kw) / UDP(sport=4000, dport=5000) / Raw(payload)


def with_len(frame, ip_len):
    """The frame with the IPv4 total length rewritten (checksum fixed)."""
    ip = IP(frame[14:])
    ip.len = ip_len
    del ip.chksum
    return frame[:14] + bytes(ip)


def cases():
    c = {
        "udp": (0, to_me(udp())),
        "udp_no_cksum_out": (2, to_me(udp())),
        "udp_zero_cksum": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=4000, dport=5000, chksum=0) / b"abc")),
        "udp_bad_cksum": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=4000, dport=5000, chksum=0x1234) / b"abc")),
        "udp_closed_port": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=4000, dport=5001) / b"abc")),
        "udp_broadcast": (0, to_me(udp(dst="192.0.2.255"), dst="ff:ff:ff:ff:ff:ff")),
        "udp_group": (0, to_me(udp(dst=GROUP), dst=GROUPMAC)),
        "udp_short_ulen": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=4000, dport=5000, len=4) / b"abcd")),
        "udp_long_ulen": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=4000, dport=5000, len=200) / b"abcd")),
        "icmp_echo": (0, to_me(IP(src=PEER, dst=ME) / ICMP(type=8, id=1, seq=1) / (b"p" * 56))),
        "icmp_echo_broadcast": (0, to_me(IP(src=PEER, dst="192.0.2.255") / ICMP(type=8) / b"p",
                                         dst="ff:ff:ff:ff:ff:ff")),
        "icmp_timestamp": (0, to_me(IP(src=PEER, dst=ME) / ICMP(type=13) / bytes(12))),
        "icmp_mask_request": (0, to_me(IP(src=PEER, dst=ME) / ICMP(type=17) / bytes(4))),
        "icmp_unreach_udp": (0, to_me(IP(src=PEER, dst=ME) / ICMP(type=3, code=3) /
                                      IP(src=ME, dst=PEER) / UDP(sport=5000, dport=4000))),
        "icmp_redirect": (0, to_me(IP(src=PEER, dst=ME) / ICMP(type=5, code=1, gw="192.0.2.9") /
                                   IP(src=ME, dst="198.51.100.1") / UDP(sport=5000, dport=53))),
        "icmp_short": (0, to_me(IP(src=PEER, dst=ME, proto=1) / b"\x08\x00")),
        "igmp_query": (0, to_me(IP(src=PEER, dst=ALLHOSTS, ttl=1) / IGMP(type=0x11, mrcode=100, gaddr="0.0.0.0"),
                               dst=ALLHOSTSMAC)),
        "igmp_group_query": (0, to_me(IP(src=PEER, dst=GROUP, ttl=1) / IGMP(type=0x11, mrcode=10, gaddr=GROUP),
                                     dst=GROUPMAC)),
        "igmp_report": (0, to_me(IP(src=PEER, dst=GROUP, ttl=1) / IGMP(type=0x16, gaddr=GROUP), dst=GROUPMAC)),
        "igmp_v1_query": (0, to_me(IP(src=PEER, dst=ALLHOSTS, ttl=1) / IGMP(type=0x11, mrcode=0, gaddr="0.0.0.0"),
                                  dst=ALLHOSTSMAC)),
        "opt_rr": (0, to_me(udp(options=[IPOption_RR(routers=["0.0.0.0"] * 3)]))),
        "opt_timestamp": (0, to_me(udp(options=[IPOption(b"\x44\x0c\x05\x00" + bytes(8))]))),
        "opt_lsrr": (0, to_me(udp(options=[IPOption_LSRR(routers=["198.51.100.1", "203.0.113.1"])]))),
        "opt_lsrr_forwarding": (1, to_me(udp(options=[IPOption_LSRR(routers=["198.51.100.1"])]))),
        "opt_bad_length": (0, to_me(IP(src=PEER, dst=ME, ihl=6, options=b"\x07\x09\x04\x00") / UDP(dport=5000))),
        "forward": (1, to_me(IP(src=PEER, dst="192.0.2.7", ttl=5) / UDP(dport=9) / b"f")),
        "forward_ttl_1": (1, to_me(IP(src=PEER, dst="192.0.2.7", ttl=1) / UDP(dport=9) / b"f")),
        "not_for_me": (0, to_me(IP(src=PEER, dst="192.0.2.7") / UDP(dport=9) / b"f")),
        "raw_unknown_proto": (0, to_me(IP(src=PEER, dst=ME, proto=253) / b"raw")),
        "bad_version": (0, to_me(IP(src=PEER, dst=ME, version=6) / UDP(dport=5000))),
        "ihl_below_5": (0, to_me(IP(src=PEER, dst=ME, ihl=4) / UDP(dport=5000))),
        "bad_hdr_cksum": (0, to_me(IP(src=PEER, dst=ME, chksum=0x4242) / UDP(dport=5000))),
        "truncated_header": (0, to_me(udp())[:14 + 12]),
        "ether_padded": (0, to_me(IP(src=PEER, dst=ME) / UDP(sport=1, dport=5000) / b"a") + bytes(20)),
        "source_broadcast": (0, to_me(IP(src="192.0.2.255", dst=ME) / UDP(dport=5000) / b"a")),
        "source_multicast": (0, to_me(IP(src=GROUP, dst=ME) / UDP(dport=5000) / b"a")),
    }
    u = to_me(udp())
    c["total_len_short"] = (0, with_len(u, 24))
    c["total_len_below_header"] = (0, with_len(u, 12))
    c["total_len_past_frame"] = (0, with_len(u, 1000))
    big = udp(payload=bytes(range(256)) * 6, id=0x4242)
    frags = fragment(big, fragsize=512)
    for i, f in enumerate(frags):
        c["frag_%d" % i] = (0, to_me(f))
    c["frag_overlap"] = (0, to_me(IP(src=PEER, dst=ME, id=7, flags="MF", frag=1, proto=17) / bytes(24)))
    c["frag_last_short"] = (0, to_me(IP(src=PEER, dst=ME, id=7, frag=2, proto=17) / bytes(3)))
    c["frag_odd_length"] = (0, to_me(IP(src=PEER, dst=ME, id=8, flags="MF", proto=17) / bytes(13)))
    c["frag_past_64k"] = (0, to_me(IP(src=PEER, dst=ME, id=9, frag=8190, proto=17) / bytes(64)))
    run = lambda fs: b"".join(len(f).to_bytes(2, "big") + f for f in fs)
    c["frags_whole"] = (4, run(to_me(f) for f in frags))
    c["frags_reversed"] = (4, run(to_me(f) for f in reversed(frags)))
    c["frags_duplicate"] = (4, run([to_me(frags[0]), to_me(frags[0])] + [to_me(f) for f in frags[1:]]))
    c["frags_icmp_echo"] = (4, run(to_me(f) for f in fragment(
        IP(src=PEER, dst=ME, id=0x77) / ICMP(type=8) / (b"e" * 1000), fragsize=400)))
    return c


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (ctl, frame) in cases().items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([ctl]) + frame)


if __name__ == "__main__":
    main()
