#!/usr/bin/env python3
"""Linux's end of the board's GRE tunnels, written from RFC 2784 (with the
key and sequence number fields of RFC 2890 accepted and skipped): GRE
directly over IPv4 (protocol 47) and GRE inside UDP datagrams.  These are
encapsulations for tests/net/tunnel_relay.py's Relay, which moves the
inner packets between them and a Linux tun:

    gre4     GRE over IPv4 protocol 47, a raw socket each way
    greudp   GRE as the payload of UDP datagrams between two ports

The framing itself is plain functions (gre_header, gre_parse), so that
checks can build the headers the board must accept (checksum, key and
sequence present) and the ones it must refuse (routing present).

Run directly it is its own check: each encapsulation's decap of its encap
gives the inner packet back, optional fields are skipped, routing is
refused, and scapy, which knows GRE independently, reads the headers the
same way.
"""
import socket
import struct
import sys

PROTO_GRE = 47

GRE_C = 0x8000  # checksum present
GRE_R = 0x4000  # routing present
GRE_K = 0x2000  # key present
GRE_S = 0x1000  # sequence number present

PTYPE_IPV4 = 0x0800
PTYPE_IPV6 = 0x86DD
PTYPE_ATALK = 0x809B


def gre_header(ptype, key=None, seq=None, checksum=None, routing=False):
    """A GRE header: the base 4 bytes, then the optional words present."""
    flags = 0
    tail = b""
    if checksum is not None or routing:
        flags |= GRE_C if checksum is not None else 0
        flags |= GRE_R if routing else 0
        tail += struct.pack(">HH", checksum or 0, 0)
    if key is not None:
        flags |= GRE_K
        tail += struct.pack(">I", key)
    if seq is not None:
        flags |= GRE_S
        tail += struct.pack(">I", seq)
    return struct.pack(">HH", flags, ptype) + tail


def gre_parse(data):
    """(protocol type, payload) of a GRE packet, or None when it is short
    or carries routing information, which this end does not take."""
    if len(data) < 4:
        return None
    flags, ptype = struct.unpack(">HH", data[:4])
    if flags & GRE_R:
        return None
    hlen = 4
    if flags & (GRE_C | GRE_R):
        hlen += 4
    if flags & GRE_K:
        hlen += 4
    if flags & GRE_S:
        hlen += 4
    if hlen > len(data):
        return None
    return ptype, data[hlen:]


def ptype_of(inner):
    version = inner[0] >> 4
    if version == 4:
        return PTYPE_IPV4
    if version == 6:
        return PTYPE_IPV6
    raise ValueError("inner packet of version %d" % version)


def ipv4_parts(pkt):
    """(header length, ttl, protocol, source, destination) of an IPv4 packet."""
    return ((pkt[0] & 0x0F) * 4, pkt[8], pkt[9], socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20]))


class Gre4:
    """GRE over IPv4: a raw protocol-47 socket delivers the outer header
    first; sending on one the kernel adds it."""
    name = "gre4"

    def __init__(self, local, remote, key=None, seq=None):
        self.local, self.remote = local, remote
        self.key, self.seq = key, seq
        self.out = None

    def sockets(self):
        self.out = socket.socket(socket.AF_INET, socket.SOCK_RAW, PROTO_GRE)
        self.out.bind((self.local, 0))
        return [self.out]

    def decap(self, sock, data, peer):
        hl, _ttl, proto, src, dst = ipv4_parts(data)
        if proto != PROTO_GRE or src != self.remote or dst != self.local:
            return None
        got = gre_parse(data[hl:])
        if got is None or got[0] not in (PTYPE_IPV4, PTYPE_IPV6):
            return None
        return got[1]

    def frame(self, inner):
        seq = None
        if self.seq is not None:
            seq = self.seq
            self.seq += 1
        return gre_header(ptype_of(inner), key=self.key, seq=seq) + inner

    def encap(self, inner):
        self.out.sendto(self.frame(inner), (self.remote, 0))


class GreUdp(Gre4):
    """GRE inside UDP: one socket bound to the local port, the board's
    datagrams coming from its tunnel's port."""
    name = "greudp"

    def __init__(self, local, remote, lport, rport, key=None, seq=None):
        super().__init__(local, remote, key, seq)
        self.lport, self.rport = lport, rport

    def sockets(self):
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.out.bind((self.local, self.lport))
        return [self.out]

    def decap(self, sock, data, peer):
        if peer != (self.remote, self.rport):
            return None
        got = gre_parse(data)
        if got is None or got[0] not in (PTYPE_IPV4, PTYPE_IPV6):
            return None
        return got[1]

    def encap(self, inner):
        self.out.sendto(self.frame(inner), (self.remote, self.rport))


ENCAPS = {c.name: c for c in (Gre4, GreUdp)}


def self_check():
    from scapy.all import GRE, IP, UDP, ICMP, raw
    inner = raw(IP(src="10.9.0.2", dst="10.9.0.1") / ICMP())
    # Optional words are skipped, routing refused, short headers refused.
    for kw in ({}, {"key": 7}, {"seq": 9}, {"key": 1, "seq": 2}, {"checksum": 0xBEEF}):
        h = gre_header(PTYPE_IPV4, **kw)
        assert len(h) == 4 + 4 * len(kw), kw
        assert gre_parse(h + inner) == (PTYPE_IPV4, inner), kw
        g = GRE(h + inner)
        assert g.proto == PTYPE_IPV4 and raw(g.payload) == inner, (kw, g.show(dump=True))
        assert bool(g.key_present) == ("key" in kw) and bool(g.seqnum_present) == ("seq" in kw), kw
        if "key" in kw:
            assert g.key == kw["key"]
    assert gre_parse(gre_header(PTYPE_IPV4, routing=True) + inner) is None
    assert gre_parse(gre_header(PTYPE_IPV4, key=1, seq=2)[:8]) is None
    assert gre_parse(b"\x00\x00\x08") is None
    # scapy's own GRE with key and sequence reads back here.
    sk = raw(GRE(proto=PTYPE_IPV4, key_present=1, key=0x1234, seqnum_present=1, seqence_number=5) / IP(inner))
    assert gre_parse(sk) == (PTYPE_IPV4, inner)

    t = Gre4("192.0.2.2", "192.0.2.1", key=5, seq=1)
    f = t.frame(inner)
    assert GRE(f).key == 5 and GRE(f).seqence_number == 1 and t.frame(inner)[8:12] == b"\x00\x00\x00\x02"
    back = raw(IP(src="192.0.2.1", dst="192.0.2.2", proto=PROTO_GRE, ttl=30) / GRE(proto=PTYPE_IPV4) / IP(inner))
    assert Gre4("192.0.2.2", "192.0.2.1").decap(None, back, None) == inner
    assert Gre4("192.0.2.1", "192.0.2.2").decap(None, back, None) is None  # the other direction
    u = GreUdp("192.0.2.2", "192.0.2.1", 4755, 4754)
    dgram = raw(GRE(proto=PTYPE_IPV4) / IP(inner))
    assert u.decap(None, dgram, ("192.0.2.1", 4754)) == inner
    assert u.decap(None, dgram, ("192.0.2.1", 9)) is None
    assert raw(UDP(sport=4754, dport=4755) / GRE(u.frame(inner)))[8:12] == b"\x00\x00\x08\x00"
    print("gre_relay: self-check passed (%s)" % ", ".join(sorted(ENCAPS)))
    return 0


if __name__ == "__main__":
    sys.exit(self_check())
