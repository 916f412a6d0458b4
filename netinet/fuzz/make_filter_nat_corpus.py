#!/usr/bin/python3
"""Writes the seed corpus of the filter NAT fuzzer (corpus/filter_nat/): a
control byte (bit 0 outbound, bit 1 checksum left to the interface, bit 2
NAT lock) and an IPv4 packet built with scapy: segments of the flows the
target's sessions know and new ones for its map, rdr and split rdr rules,
an MSS option to clamp, replies, ICMP errors quoting the translated flows
(whole and cut to 8 bytes), an echo and a header with options.  Run from
anywhere; rewrites the files."""

import os

from scapy.all import ICMP, IP, TCP, UDP, IPOption_NOP, raw

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "filter_nat")
INSIDE, REMOTE, PUBLIC = "10.0.0.1", "192.0.2.9", "203.0.113.5"


def seeds():
    out_tcp = IP(src=INSIDE, dst=REMOTE) / TCP(sport=1000, dport=80, flags="S", options=[("MSS", 1460)])
    yield "tcp_out_mss", 1, out_tcp
    yield "tcp_new_out", 1, IP(src="10.0.0.7", dst=REMOTE) / TCP(sport=2000, dport=443, flags="S")
    yield "tcp_reply", 0, IP(src=REMOTE, dst=PUBLIC) / TCP(sport=80, dport=5000, flags="SA")
    yield "udp_out_partial", 3, IP(src=INSIDE, dst=REMOTE) / UDP(sport=1001, dport=53) / b"query"
    yield "udp_reply", 0, IP(src=REMOTE, dst=PUBLIC) / UDP(sport=53, dport=5000) / b"answer"
    yield "rdr_range", 0, IP(src=REMOTE, dst=PUBLIC) / TCP(sport=40000, dport=8005, flags="S")
    yield "rdr_split", 0, IP(src=REMOTE, dst="203.0.113.6") / TCP(sport=40001, dport=80, flags="S")
    yield "echo_out", 1, IP(src=INSIDE, dst=REMOTE) / ICMP(type=8, id=77, seq=2)
    yield "echo_reply", 0, IP(src=REMOTE, dst=PUBLIC) / ICMP(type=0, id=5000, seq=1)
    quoted = raw(IP(src=PUBLIC, dst=REMOTE) / UDP(sport=5000, dport=53) / b"query")
    yield "unreach_udp", 0, IP(src=REMOTE, dst=PUBLIC) / ICMP(type=3, code=3) / quoted
    quoted_tcp = raw(IP(src=PUBLIC, dst=REMOTE) / TCP(sport=5000, dport=80, flags="S"))[:28]
    yield "unreach_tcp8", 0, IP(src=REMOTE, dst=PUBLIC) / ICMP(type=3, code=1) / quoted_tcp
    yield "options_locked", 4, IP(src=INSIDE, dst=REMOTE, options=[IPOption_NOP()] * 4) / TCP(sport=1000, dport=80)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.unlink(os.path.join(OUT, name))
    for name, ctl, pkt in seeds():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(bytes([ctl]) + raw(pkt))


if __name__ == "__main__":
    main()
