#!/usr/bin/env python3
"""Writes the packet filter's frame corpus as a pcap file (Ethernet link type).

The output depends only on this script and scapy: fixed time stamps, fixed
identifiers, no checksums left to chance.  Every frame has its own source
MAC (02:00:00:00:01:NN, NN its 1-based number) so that a truncated copy of a
frame still names the frame it came from.  Only documentation addresses.

Usage: make_corpus.py OUT.pcap [--list]
"""
import sys

from scapy.all import (ARP, ICMP, IP, IPv6, LLC, SNAP, TCP, UDP, Dot1Q, Dot3,
                       Ether, ICMPv6EchoRequest, IPv6ExtHdrFragment, PPPoE, PPPoED, Raw,
                       PcapWriter, conf)

conf.verb = 0

BCAST = "ff:ff:ff:ff:ff:ff"
DST = "02:00:00:00:00:01"


def src(n):
    return "02:00:00:00:01:%02x" % n


def frames():
    """(description, builder(src MAC)) in corpus order."""
    big = bytes(range(256)) * 6  # 1536 bytes of known payload
    return [
        ("udp dst 53, 60 bytes",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.1", dst="198.51.100.53", id=1)
         / UDP(sport=40000, dport=53) / Raw(b"q" * 18)),
        ("udp src 53 reply, long",
         lambda s: Ether(dst=DST, src=s) / IP(src="198.51.100.53", dst="192.0.2.1", id=2)
         / UDP(sport=53, dport=40000) / Raw(big[:200])),
        ("tcp syn",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.1", dst="203.0.113.80", id=3)
         / TCP(sport=40001, dport=80, flags="S", seq=1000)),
        ("tcp ack with data",
         lambda s: Ether(dst=DST, src=s) / IP(src="203.0.113.80", dst="192.0.2.1", id=4)
         / TCP(sport=80, dport=40001, flags="PA", seq=5000, ack=1001) / Raw(big[:600])),
        ("icmp echo, 64 bytes",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.2", dst="198.51.100.7", id=5)
         / ICMP(type=8, id=7, seq=1) / Raw(b"ping" * 5 + b"!!")),
        ("ipv4 first fragment (udp)",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.3", dst="198.51.100.9", id=6, flags="MF", frag=0, proto=17)
         / Raw(bytes(UDP(sport=5000, dport=53, len=1208, chksum=0)) + big[:192])),
        ("ipv4 later fragment",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.3", dst="198.51.100.9", id=6, frag=25, proto=17)
         / Raw(big[200:1200])),
        ("arp request, 42 bytes",
         lambda s: Ether(dst=BCAST, src=s) / ARP(op=1, hwsrc=s, psrc="192.0.2.1", pdst="192.0.2.254")),
        ("arp reply, padded",
         lambda s: Ether(dst=DST, src=s) / ARP(op=2, hwsrc=s, psrc="192.0.2.254", hwdst=DST, pdst="192.0.2.1")
         / Raw(b"\0" * 18)),
        ("ipv6 udp, 100 bytes",
         lambda s: Ether(dst="33:33:00:00:00:fb", src=s) / IPv6(src="2001:db8::1", dst="2001:db8::53")
         / UDP(sport=40002, dport=53) / Raw(b"v6q" * 12 + b"!!")),
        ("ipv6 icmpv6 echo",
         lambda s: Ether(dst=DST, src=s) / IPv6(src="2001:db8::2", dst="2001:db8:1::1")
         / ICMPv6EchoRequest(id=9, seq=2) / Raw(big[:120])),
        ("802.1q vid 0, udp 53",
         lambda s: Ether(dst=DST, src=s) / Dot1Q(vlan=0, prio=3) / IP(src="192.0.2.1", dst="198.51.100.53", id=7)
         / UDP(sport=40003, dport=53) / Raw(b"t0" * 10)),
        ("802.1q vid 5, tcp",
         lambda s: Ether(dst=DST, src=s) / Dot1Q(vlan=5) / IP(src="198.51.100.20", dst="203.0.113.5", id=8)
         / TCP(sport=22, dport=40004, flags="A")),
        ("llc/snap ipv4 udp",
         lambda s: Dot3(dst=DST, src=s) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / SNAP(OUI=0, code=0x0800)
         / IP(src="192.0.2.4", dst="198.51.100.4", id=9) / UDP(sport=1000, dport=2000) / Raw(b"snap" * 5)),
        ("pppoe discovery padi",
         lambda s: Ether(dst=BCAST, src=s, type=0x8863) / PPPoED(code=0x09, sessionid=0)
         / Raw(b"\x01\x01\x00\x00")),
        ("pppoe session ipv4 udp",
         lambda s: Ether(dst=DST, src=s, type=0x8864) / PPPoE(sessionid=0x1234) / Raw(b"\x00\x21")  # PPP protocol: IPv4, not compressed
         / IP(src="192.0.2.5", dst="203.0.113.53", id=10) / UDP(sport=40005, dport=53) / Raw(b"ppp" * 6)),
        ("ipv4 udp to broadcast",
         lambda s: Ether(dst=BCAST, src=s) / IP(src="192.0.2.6", dst="192.0.2.255", id=11)
         / UDP(sport=67, dport=68) / Raw(big[:300])),
        ("ipv4 tcp syn-ack, net 198.51.100",
         lambda s: Ether(dst=DST, src=s) / IP(src="198.51.100.200", dst="203.0.113.9", id=12)
         / TCP(sport=443, dport=40006, flags="SA", seq=77, ack=1)),
        ("ipv4 with 12 option bytes, udp 53",
         lambda s: Ether(dst=DST, src=s) / IP(src="203.0.113.1", dst="192.0.2.1", id=13, options=b"\x01" * 11 + b"\x00")
         / UDP(sport=40007, dport=53) / Raw(b"opt" * 4)),
        ("ipv6 fragment header, udp 53",
         lambda s: Ether(dst=DST, src=s) / IPv6(src="2001:db8::3", dst="2001:db8::53")
         / IPv6ExtHdrFragment(offset=0, m=1, id=0x1234) / UDP(sport=40009, dport=53, len=400, chksum=0)
         / Raw(b"f6" * 20)),
        ("ipv4 with 40 option bytes, tcp syn",
         lambda s: Ether(dst=DST, src=s) / IP(src="203.0.113.2", dst="192.0.2.1", id=15, options=b"\x01" * 39 + b"\x00")
         / TCP(sport=40010, dport=25, flags="S", seq=9)),
        ("full-size tcp",
         lambda s: Ether(dst=DST, src=s) / IP(src="192.0.2.1", dst="198.51.100.1", id=14)
         / TCP(sport=40008, dport=8080, flags="A") / Raw(big[:1460])),
    ]


def build():
    out = []
    for n, (desc, make) in enumerate(frames(), 1):
        out.append((desc, bytes(make(src(n)))))
    return out


def write_pcap(path, corpus):
    w = PcapWriter(path, linktype=1, sync=True)
    for n, (_, raw) in enumerate(corpus, 1):
        pkt = Ether(raw)
        pkt.time = 1700000000 + n  # fixed, whole seconds: frame n at T0 + n
        w.write(pkt)
    w.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    corpus = build()
    write_pcap(sys.argv[1], corpus)
    if "--list" in sys.argv:
        for n, (desc, raw) in enumerate(corpus, 1):
            print("%2d %5d %s" % (n, len(raw), desc))


if __name__ == "__main__":
    main()
