#!/usr/bin/env python3
"""Linux's end of the board's IP tunnels, written from the encapsulation
standards alone: outer packets from the board arrive on raw sockets of the
peer's namespace, the relay takes the inner packet out and writes it to a
Linux tun device, and what Linux routes into the tun goes back to the board
inside a fresh outer header.  Linux's own ping, ping -6 and ncat then run
over the tun as over any link.

    with netns_peer.Peer(tap="tr0", addr=...) as peer:
        relay = Relay(tun="trtun0", encap=Ipip4(local, remote))
        relay.start()
        ...
        relay.stop()

One class per encapsulation, each in its own section below and each
registered in ENCAPS under the name the checks use:

    ipip4    IPv4 or IPv6 inside IPv4 (RFC 2003 protocol 4, RFC 4213
             protocol 41): gif over an IPv4 outer path
    ipip6    IPv4 or IPv6 inside IPv6 (protocols 4 and 41): gif over IPv6
    sixto4   IPv6 inside IPv4 to the address embedded in 2002::/16
             (RFC 3056): stf
    nested4  IPv4 in IPv4 several times over, one header per tunnel
             carried inside the next: gif inside gif

An encapsulation answers three questions: which raw sockets carry its
outer packets (`sockets`), what the inner packet of one received outer
packet is, or None when it is not the tunnel's (`decap`), and how one
inner packet is sent (`encap`).  A new one (GRE, GRE in UDP) adds its own
section and an ENCAPS entry; the relay loop does not change.

Run directly it is its own check: each encapsulation's decap of its encap
gives the inner packet back, and the outer headers are the standards'
(checked with scapy, which knows the formats independently).
"""
import os
import select
import socket
import struct
import sys
import threading

# Linux tun: IFF_TUN without packet information, so reads and writes are
# bare IP packets.
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

PROTO_IPV4 = 4
PROTO_IPV6 = 41


def inner_proto(inner):
    """The outer protocol number for an inner packet: 4 or 41."""
    version = inner[0] >> 4
    if version == 4:
        return PROTO_IPV4
    if version == 6:
        return PROTO_IPV6
    raise ValueError("inner packet of version %d" % version)


def ipv4_header(src, dst, proto, payload_len, ttl=30, tos=0, ident=0):
    """A 20-byte IPv4 header with a true checksum and DF clear."""
    h = struct.pack(">BBHHHBBH4s4s", 0x45, tos, 20 + payload_len, ident, 0, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    s = sum(struct.unpack(">10H", h))
    s = (s & 0xFFFF) + (s >> 16)
    s = (s & 0xFFFF) + (s >> 16)
    return h[:10] + struct.pack(">H", ~s & 0xFFFF) + h[12:]


def ipv4_fields(pkt):
    """(header length, tos, ttl, DF set, protocol, source, destination)."""
    hl = (pkt[0] & 0x0F) * 4
    frag = struct.unpack(">H", pkt[6:8])[0]
    return (hl, pkt[1], pkt[8], bool(frag & 0x4000), pkt[9], socket.inet_ntoa(pkt[12:16]),
            socket.inet_ntoa(pkt[16:20]))


class Encap:
    """What every encapsulation provides (see the module text)."""
    name = None

    def sockets(self):
        raise NotImplementedError

    def decap(self, sock, data, peer):
        raise NotImplementedError

    def encap(self, inner):
        raise NotImplementedError


# ---- ipip4: IPv4 outer header, protocol 4 or 41 (RFC 2003, RFC 4213) ----

class Ipip4(Encap):
    name = "ipip4"

    def __init__(self, local, remote, ttl=30):
        self.local, self.remote, self.ttl = local, remote, ttl
        self.out = None

    def sockets(self):
        # A raw IPv4 socket delivers the whole packet, outer header first.
        socks = [socket.socket(socket.AF_INET, socket.SOCK_RAW, p) for p in (PROTO_IPV4, PROTO_IPV6)]
        self.out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        return socks

    def decap(self, sock, data, peer):
        hl, _tos, _ttl, _df, proto, src, dst = ipv4_fields(data)
        if src != self.remote or dst != self.local or proto not in (PROTO_IPV4, PROTO_IPV6):
            return None
        return data[hl:]

    def outer(self, inner):
        return ipv4_header(self.local, self.remote, inner_proto(inner), len(inner), self.ttl) + inner

    def encap(self, inner):
        self.out.sendto(self.outer(inner), (self.remote, 0))


# ---- ipip6: IPv6 outer header, next header 4 or 41 (RFC 2473 framing) ----

class Ipip6(Encap):
    name = "ipip6"

    def __init__(self, local, remote, hlim=30):
        self.local, self.remote, self.hlim = local, remote, hlim
        self.out = {}

    def sockets(self):
        # A raw IPv6 socket delivers the payload only: the outer source is
        # the peer address, the destination is checked by the bind.
        socks = []
        for p in (PROTO_IPV4, PROTO_IPV6):
            s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, p)
            s.bind((self.local, 0))
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, self.hlim)
            self.out[p] = s
            socks.append(s)
        return socks

    def decap(self, sock, data, peer):
        if peer[0].split("%")[0] != self.remote:
            return None
        return data

    def encap(self, inner):
        self.out[inner_proto(inner)].sendto(inner, (self.remote, 0))


# ---- sixto4: IPv6 in IPv4 to the embedded address (RFC 3056) ----

def embedded_v4(addr6):
    """The IPv4 address in bits 16-47 of a 2002::/16 address, or None."""
    b = socket.inet_pton(socket.AF_INET6, addr6)
    if b[:2] != b"\x20\x02":
        return None
    return socket.inet_ntoa(b[2:6])


class SixTo4(Encap):
    name = "sixto4"

    def __init__(self, local, ttl=30):
        self.local, self.ttl = local, ttl
        self.out = None

    def sockets(self):
        self.out = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        return [socket.socket(socket.AF_INET, socket.SOCK_RAW, PROTO_IPV6)]

    def decap(self, sock, data, peer):
        hl, _tos, _ttl, _df, proto, src, dst = ipv4_fields(data)
        inner = data[hl:]
        if proto != PROTO_IPV6 or dst != self.local or len(inner) < 40 or inner[0] >> 4 != 6:
            return None
        # The inner source must be the 6to4 address of the outer source.
        if embedded_v4(socket.inet_ntop(socket.AF_INET6, inner[8:24])) != src:
            return None
        return inner

    def outer(self, inner):
        dst = embedded_v4(socket.inet_ntop(socket.AF_INET6, inner[24:40]))
        if dst is None:
            return None, None
        return dst, ipv4_header(self.local, dst, PROTO_IPV6, len(inner), self.ttl) + inner

    def encap(self, inner):
        dst, pkt = self.outer(inner)
        if pkt is not None:
            self.out.sendto(pkt, (dst, 0))


# ---- nested4: IPv4 in IPv4 in IPv4 ... (RFC 2003 applied per level) ----

class Nested4(Ipip4):
    """The outermost tunnel is an Ipip4 between local and remote; `levels`
    lists the inner tunnels from the outside in, each as (local, remote)
    of Linux's end.  Every header taken off is recorded in `headers` as
    (level, ttl, DF set) so that a check can judge each one."""
    name = "nested4"

    def __init__(self, local, remote, levels, ttl=30):
        super().__init__(local, remote, ttl)
        self.levels = list(levels)
        self.headers = []
        self.ipv6 = 0  # IPv6 a level carries (the interfaces' own), refused
        self.odd = []  # (level, protocol, source, destination, fragment) of each refused

    def decap(self, sock, data, peer):
        inner = super().decap(sock, data, peer)
        if inner is None:
            return None
        seen = [(0, data[8], ipv4_fields(data)[3])]
        for n, (local, remote) in enumerate(self.levels, 1):
            if len(inner) >= 40 and inner[0] >> 4 == 6:
                self.ipv6 += 1
                return None
            if len(inner) < 20 or inner[0] >> 4 != 4:
                self.odd.append((n, inner[:1].hex()))
                return None
            hl, _tos, ttl, df, proto, src, dst = ipv4_fields(inner)
            frag = struct.unpack(">H", inner[6:8])[0] & 0x3FFF
            if proto not in (PROTO_IPV4, PROTO_IPV6) or src != remote or dst != local or frag:
                self.odd.append((n, proto, src, dst, frag))
                return None
            seen.append((n, ttl, df))
            inner = inner[hl:]
        self.headers.extend(seen)
        return inner

    def outer(self, inner):
        for local, remote in reversed(self.levels):
            inner = ipv4_header(local, remote, inner_proto(inner), len(inner), self.ttl) + inner
        return super().outer(inner)


ENCAPS = {c.name: c for c in (Ipip4, Ipip6, SixTo4, Nested4)}


# ---- gre4, greudp: GRE over IPv4 protocol 47 and inside UDP (RFC 2784,
# key and sequence accepted), framed in tests/net/gre_relay.py ----

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gre_relay  # noqa: E402

ENCAPS.update(gre_relay.ENCAPS)


# ---- The relay: raw sockets <-> a Linux tun ----

def open_tun(name):
    import fcntl
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Relay:
    """Moves packets between one encapsulation's raw sockets and a tun,
    on a thread of its own; counts what it moved each way."""

    def __init__(self, tun, encap):
        self.tun_name, self.encap = tun, encap
        self.tun = open_tun(tun)
        self.socks = encap.sockets()
        self.to_tun = self.from_tun = self.refused = 0
        self.seen = []  # every outer packet received, for the header checks
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        os.write(self._stop[1], b"x")
        if self._thread.is_alive():
            self._thread.join(5)
        for s in self.socks:
            s.close()
        os.close(self.tun)

    def _run(self):
        fds = [self.tun, self._stop[0]] + self.socks
        while True:
            ready, _, _ = select.select(fds, [], [])
            if self._stop[0] in ready:
                return
            for r in ready:
                if r == self.tun:
                    inner = os.read(self.tun, 65535)
                    self.encap.encap(inner)
                    self.from_tun += 1
                else:
                    data, peer = r.recvfrom(65535)
                    self.seen.append((r.family, data))
                    inner = self.encap.decap(r, data, peer)
                    if inner is None:
                        self.refused += 1
                        continue
                    os.write(self.tun, inner)
                    self.to_tun += 1


# ---- Self-check: the encapsulations against scapy's reading ----

def self_check():
    from scapy.all import IP, IPv6, ICMP, ICMPv6EchoRequest, raw
    inner4 = raw(IP(src="192.0.2.9", dst="198.51.100.9") / ICMP())
    inner6 = raw(IPv6(src="2002:c000:0202::1", dst="2002:c000:0201::1") / ICMPv6EchoRequest())
    t = Ipip4("192.0.2.2", "192.0.2.1")
    for inner, proto in ((inner4, 4), (inner6, 41)):
        pkt = t.outer(inner)
        o = IP(pkt)
        assert o.proto == proto and o.ttl == 30 and not (o.flags & 2), o.show(dump=True)
        assert raw(o.payload) == inner
        assert IP(raw(o)).chksum == o.chksum
        assert t.decap(None, pkt, ("192.0.2.1", 0)) is None  # the tunnel's other direction
        assert Ipip4("192.0.2.1", "192.0.2.2").decap(None, pkt, None) == inner
    s = SixTo4("192.0.2.2")
    dst, pkt = s.outer(inner6)
    assert dst == "192.0.2.1" and IP(pkt).proto == 41 and raw(IP(pkt).payload) == inner6
    assert s.outer(raw(IPv6(src="2002:c000:0202::1", dst="2001:db8::1")))[1] is None
    back = raw(IPv6(src="2002:c000:0201::1", dst="2002:c000:0202::1") / ICMPv6EchoRequest())
    assert s.decap(None, raw(IP(src="192.0.2.1", dst="192.0.2.2", proto=41) / IPv6(back)), None) == back
    assert s.decap(None, raw(IP(src="192.0.2.7", dst="192.0.2.2", proto=41) / IPv6(back)), None) is None
    levels = [("10.50.3.1", "10.50.3.2"), ("10.50.2.1", "10.50.2.2"), ("10.50.1.1", "10.50.1.2")]
    n = Nested4("192.0.2.1", "192.0.2.2", levels)
    pkt = n.outer(inner4)
    o, depth = IP(pkt), 0
    while o.proto == 4:
        assert o.ttl == 30 and not (o.flags & 2) and o.frag == 0, o.show(dump=True)
        o, depth = o.payload, depth + 1
    assert depth == 4 and raw(o) == inner4
    back = Nested4("192.0.2.2", "192.0.2.1", [(r, l) for l, r in levels])
    assert back.decap(None, pkt, None) == inner4
    assert [h[0] for h in back.headers] == [0, 1, 2, 3] and all(h[1:] == (30, False) for h in back.headers)
    # A level that is not the tunnel's is refused, not unwrapped further.
    assert Nested4("192.0.2.2", "192.0.2.1", [(r, l) for l, r in reversed(levels)]).decap(None, pkt, None) is None
    assert n.decap(None, pkt, None) is None
    gre_relay.self_check()
    print("tunnel_relay: self-check passed (%s)" % ", ".join(sorted(ENCAPS)))
    return 0


if __name__ == "__main__":
    sys.exit(self_check())
