#!/usr/bin/python3
"""Writes the packets the filter's packet-description tests read: one raw-IP
pcap (link type 101) per case, into the directory given (default: beside
this script, ipf_pcap/), and the same packets as the seed corpus of the
filter_pkt fuzzer (netinet/fuzz/corpus/filter_pkt: a cut byte and a
conditions byte, then the packet).  Run it again after changing a case and
commit the files."""
import os
import socket
import struct
import sys
import warnings

from scapy.all import (AH, GRE, ICMP, IP, TCP, UDP, IPOption, IPv6, ICMPv6DestUnreach, ICMPv6EchoRequest,
                       IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, Jumbo, Raw, wrpcap)

SRC, DST, OTHER = "192.0.2.1", "198.51.100.2", "203.0.113.9"
SRC6, DST6, OTHER6 = "2001:db8::1", "2001:db8::2", "2001:db8::99"


def v4(*opts, **kw):
    return IP(src=SRC, dst=DST, options=list(opts), **kw)


def v6(**kw):
    return IPv6(src=SRC6, dst=DST6, **kw)


def opt(*b):
    return IPOption(bytes(b))


CASES = {
    "tcp_syn_push": v4() / TCP(sport=1234, dport=80, flags="SP"),
    "tcp_syn_rst": v4() / TCP(sport=1234, dport=80, flags="SR"),
    "tcp_rst": v4() / TCP(sport=1234, dport=80, flags="R", ack=0),
    "tcp_syn": v4() / TCP(sport=1234, dport=80, flags="S", options=[("MSS", 1460)]),
    "tcp_synack_push": v4() / TCP(sport=80, dport=1234, flags="SAP"),
    "tcp_urg0": v4() / TCP(sport=1234, dport=80, flags="AU", urgptr=0),
    "tcp_fin_noack": v4() / TCP(sport=1234, dport=80, flags="F"),
    "tcp_ackpsh": v4() / TCP(sport=1234, dport=80, flags="PA") / Raw(b"GET / HTTP/1.0\r\n\r\n"),
    "tcp_badsum": v4() / TCP(sport=1234, dport=80, flags="S", chksum=0x1234),
    "frag_8184": v4(frag=8184, proto=17) / Raw(b"x" * 1400),
    "frag_mid": v4(frag=100, flags="MF", proto=17) / Raw(b"y" * 64),
    "cipso_len5": v4(opt(134, 5, 0, 0, 0, 0, 0, 0)) / UDP(sport=1, dport=2),
    # Domain bytes 01 02 03 04; a tag of type 1, level 5.
    "cipso_good": v4(opt(134, 14, 1, 2, 3, 4, 1, 8, 0, 5, 0xff, 0, 0, 0, 0, 0)) / UDP(sport=1, dport=2),
    "cipso_badtag": v4(opt(134, 14, 1, 2, 3, 4, 2, 8, 0, 5, 0xff, 0, 0, 0, 0, 0)) / UDP(sport=1, dport=2),
    "rfc1108": v4(opt(130, 5, 0x5a, 0x03, 0x07, 0, 0, 0)) / UDP(sport=1, dport=2),
    "rr3": v4(opt(7, 3, 4, 0)) / UDP(sport=1, dport=2),
    "rr7": v4(opt(7, 7, 4, 0, 0, 0, 0, 0)) / UDP(sport=1, dport=2),
    "udp_cksum0": v4() / UDP(sport=53, dport=1053, chksum=0) / Raw(b"abc"),
    "udp_good": v4() / UDP(sport=53, dport=1053) / Raw(b"hello"),
    "udp_bad": v4() / UDP(sport=53, dport=1053, chksum=0x4242) / Raw(b"hello"),
    "icmp_echo": v4() / ICMP(type=8, id=0x1234, seq=1) / Raw(b"ping"),
    "icmp_needfrag_other": v4() / ICMP(type=3, code=4, nexthopmtu=1400) / IP(src=OTHER, dst=SRC) / UDP(sport=7, dport=9),
    "icmp_needfrag_ours": v4() / ICMP(type=3, code=4, nexthopmtu=1400) / IP(src=DST, dst=SRC) / UDP(sport=7, dport=9),
    "icmp_needfrag_mtu": v4() / ICMP(type=3, code=4, nexthopmtu=60) / IP(src=DST, dst=SRC) / UDP(sport=7, dport=9),
    "ah_tcp": v4() / AH(nh=6, payloadlen=4, spi=1, seq=1, icv=b"\0" * 12) / TCP(sport=1234, dport=80, flags="S"),
    "gre_key": v4() / GRE(key_present=1, key=0x0001BEEF, proto=0x880B) / Raw(b"\0" * 8),
    "v6_jumbo": v6(plen=0) / IPv6ExtHdrHopByHop(options=[Jumbo(jumboplen=100000)]) / UDP(sport=1, dport=2),
    "v6_hbh_ah": v6() / IPv6ExtHdrHopByHop() / AH(nh=58, payloadlen=4, spi=1, seq=1, icv=b"\0" * 12) / ICMPv6EchoRequest(id=7),
    "v6_frag_short": v6() / IPv6ExtHdrFragment(nh=6, offset=0, m=1, id=0x11223344) / Raw(b"\x04\xd2\x00\x50"),
    "v6_tcp_syn": v6() / TCP(sport=1234, dport=80, flags="S"),
    "v6_rh0": v6() / IPv6ExtHdrRouting(type=0, segleft=3, addresses=[OTHER6]) / UDP(sport=1, dport=2),
    "v6_icmp_err_other": v6() / ICMPv6DestUnreach(code=1) / IPv6(src=OTHER6, dst=SRC6) / UDP(sport=7, dport=9),
}


def icmp6_sum(raw, off):
    """The ICMPv6 checksum of the message at `off` of an IPv6 packet (scapy
    misses it when an authentication header comes between)."""
    body = bytearray(raw[off:])
    body[2:4] = b"\0\0"
    pseudo = raw[8:40] + struct.pack("!I", len(body)) + b"\0\0\0" + bytes([58])
    data = pseudo + bytes(body) + (b"\0" if len(body) % 2 else b"")
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return raw[:off + 2] + struct.pack("!H", ~s & 0xffff) + raw[off + 4:]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "ipf_pcap")
    os.makedirs(out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "..", "fuzz", "corpus", "filter_pkt")
    os.makedirs(corpus, exist_ok=True)
    warnings.filterwarnings("ignore")
    for name, pkt in CASES.items():
        raw = bytes(pkt)
        if name == "v6_jumbo":  # scapy fills in the payload length; a jumbogram carries 0
            raw = raw[:4] + b"\0\0" + raw[6:]
        if name == "v6_hbh_ah":
            raw = icmp6_sum(raw, 40 + 8 + 24)
        rec = Raw(raw)
        rec.time = 0  # the same bytes on every run
        wrpcap(os.path.join(out, name + ".pcap"), [rec], linktype=101)
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(bytes([len(name) % 61, 0]) + raw)


if __name__ == "__main__":
    main()
