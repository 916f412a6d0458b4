#!/usr/bin/env python3
"""IPv6 on the board against Linux's own stack on the other end of the wire.

The machinery is tests/net/inet_check.py's: the test image in the emulator
(--cache strict) with a Tulip on a tap of a namespace of its own, the board
program tests/user/inet_peer.c (its IPv6 commands in tests/user/inet6_peer.c)
taking its commands over IPv4 (192.0.2.2, Linux 192.0.2.1), then Linux's
programs doing their part when the board says it is ready, and tshark
reading tcpdump's capture: no bad UDP or ICMPv6 checksum, nothing malformed
but the frames a case makes so on purpose.

Neighbours are static both ways: Linux's entry for the board made with
`ip -6 neigh replace ... nud permanent`, the board's as a link-level host
route; Linux makes no link-local address, sends no router solicitations and
does no duplicate detection.  The board's lo0 is up (the routes of its own
addresses go through it).  Boots:

  udp     2001:db8::2/64 on the board, 2001:db8::1/64 on Linux: UDP6 echo of
          1 to 3000 bytes (Linux's fragments and the board's own checked
          on the wire: offsets, lengths, one identification per datagram,
          tshark's reassembly and checksum), ncat and socat datagrams to the
          board, the board's 3000-byte and text datagrams to Linux, groups
          both ways (only the joined one read; the board's to the group
          Linux joined with hop limit 1 and its link-local source), a
          datagram to the board's link-local address
  chains  hand-made header chains and fragments, each to the board's echo
          socket or not, and the IPv6 and ICMPv6 counters they move; the
          parameter problems on the wire with their pointers
  route   the board with two Tulips, forwarding on, between this namespace
          and a far one (2001:db8:1::/64): hop limits lowered by one, a
          link-local source (destination unreachable, beyond scope) and hop
          limit 1 (time exceeded) not forwarded, counter 7 moved by the
          forwarded ones only

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import ipaddress
import os
import re
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from inet_check import BOARD, CMD_PORT, LINUX, NIC, Case, cksum, end_wait, send_commands  # noqa: E402
from link_check import CheckError  # noqa: E402

LINUX6 = "2001:db8::1"
BOARD6 = "2001:db8::2"
FAR_LINUX6 = "2001:db8:1::1"
FAR_BOARD6 = "2001:db8:1::2"
PEER_MAC = ":".join("%02x" % b for b in netns_peer.PEER_MAC)
BOARD_MAC = ":".join("%02x" % b for b in netns_peer.BOARD_MAC)
BOARD_MAC2 = "00:00:5e:00:53:02"
FAR_MAC = "00:00:5e:00:53:fd"
FAR_HOST_MAC = "00:00:5e:00:53:fc"
JOINED, OTHER, LINUX_GROUP = "ff02::db8:0:1", "ff02::db8:0:2", "ff02::db8:0:3"
RTC_TIME = 1700000000
# IPv6 counters (net.inet6.ip6.stats)
IP6_TOOSHORT, IP6_TOOSMALL, IP6_FRAGMENTS, IP6_FRAGTIMEOUT, IP6_FORWARD, IP6_CANTFORWARD = 1, 2, 3, 5, 7, 8
IP6_REASSEMBLED, IP6_FRAGMENTED, IP6_OFRAGMENTS = 13, 14, 15
IP6_BADOPTIONS, IP6_BADVERS, IP6_BADSCOPE, IP6_TOOMANYHDR = 17, 19, 21, 316
# ICMPv6 counters (net.inet6.icmp6.stats): sent by type, errors by kind
ICMP6_OUT_UNREACH, ICMP6_OUT_TIMEEXCEED, ICMP6_OUT_PARAMPROB = 3 + 1, 3 + 3, 3 + 4
ICMP6_UNREACH_BEYONDSCOPE = 523
ICMP6_TIMEEXCEED_REASS, ICMP6_PARAMPROB_HEADER, ICMP6_PARAMPROB_OPTION = 528, 529, 531
# Reassembly gives up after 120 ticks of 500 ms.
FRAG_TTL_S = 60


def eui64_link_local(mac):
    b = bytearray(bytes.fromhex(mac.replace(":", "")))
    b[0] ^= 2
    return str(ipaddress.IPv6Address(b"\xfe\x80" + bytes(6) + bytes(b[:3]) + b"\xff\xfe" + bytes(b[3:])))


BOARD_LL = eui64_link_local(BOARD_MAC)


def sh(*argv, check=True):
    r = subprocess.run([netns_peer.tool(argv[0])] + list(argv[1:]), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise CheckError("%s: %s" % (" ".join(argv), (r.stdout + r.stderr).strip()))
    return r.stdout


def linux_ipv6(dev, addr, neighbours, inside=()):
    """IPv6 on dev (in the namespace inside names, or this one) with addr
    and permanent neighbours [(address, MAC)]; no link-local address, no
    solicitations, no duplicate detection."""
    for key, value in (("addr_gen_mode", "1"), ("accept_ra", "0"), ("router_solicitations", "0"),
                       ("dad_transmits", "0"), ("accept_redirects", "0"), ("disable_ipv6", "0")):
        sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.%s.%s=%s" % (dev, key, value))
    sh(*inside, "ip", "-6", "addr", "add", addr, "dev", dev, "nodad")
    # The link's own prefix, with no link-local address of Linux's to bring it.
    sh(*inside, "ip", "-6", "route", "replace", "fe80::/64", "dev", dev)
    for a, mac in neighbours:
        sh(*inside, "ip", "-6", "neigh", "replace", a, "lladdr", mac, "dev", dev, "nud", "permanent")


# ---- packets, from RFC 8200's layouts

def udp6(src, dst, sport, dport, data, zero=False):
    ulen = 8 + len(data)
    pseudo = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + \
        struct.pack(">IxxxB", ulen, 17)
    u = struct.pack(">HHHH", sport, dport, ulen, 0) + data
    c = 0 if zero else (cksum(pseudo + u) or 0xFFFF)
    return u[:6] + struct.pack(">H", c) + u[8:]


def ip6(src, dst, nh, payload, hlim=64, plen=None, version=6):
    return struct.pack(">IHBB16s16s", (version << 28), len(payload) if plen is None else plen, nh, hlim,
                       socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)) + payload


def ext(nh, body):
    """An options-style extension header (hop-by-hop, destination options,
    routing) with body after its first two bytes, padded with PadN (or
    Pad1) to a multiple of 8."""
    pad = -(len(body) + 2) % 8
    body += b"\x00" if pad == 1 else (bytes([1, pad - 2]) + bytes(pad - 2) if pad else b"")
    return bytes([nh, (len(body) + 2) // 8 - 1]) + body


def frag(nh, off, more, ident, data):
    return struct.pack(">BxHI", nh, off | (1 if more else 0), ident) + data


def ether6(packet, dst=None, src=None):
    return (dst or netns_peer.BOARD_MAC) + (src or netns_peer.PEER_MAC) + b"\x86\xdd" + packet


def multicast_mac(group):
    return b"\x33\x33" + socket.inet_pton(socket.AF_INET6, group)[12:]


def ipv6_frames(pcap, src=None, dst=None):
    """(ethernet destination, IPv6 header, payload) of a capture's IPv6
    frames, the payload cut at the payload length."""
    out = []
    for _, _, raw, _ in netns_peer.read_pcap(pcap):
        if len(raw) < 54 or raw[12:14] != b"\x86\xdd":
            continue
        h = raw[14:54]
        if src and socket.inet_ntop(socket.AF_INET6, h[8:24]) != src:
            continue
        if dst and socket.inet_ntop(socket.AF_INET6, h[24:40]) != dst:
            continue
        plen = struct.unpack(">H", h[4:6])[0]
        out.append((raw[:6], h, raw[54:54 + plen]))
    return out


def fragments_of(pcap, src, dst):
    """The fragments src sent to dst: {identification: [(offset, data
    length, more)]} in capture order."""
    groups = {}
    for _, h, pl in ipv6_frames(pcap, src, dst):
        if h[6] != 44 or len(pl) < 8:
            continue
        offm, ident = struct.unpack(">HI", pl[2:8])
        groups.setdefault(ident, []).append((offm & 0xFFF8, len(pl) - 8, bool(offm & 1)))
    return groups


def board_errors(pcap, kind):
    """The ICMPv6 messages of type KIND the board has sent Linux so far (the
    capture is written as frames come)."""
    return [pl for _, h, pl in ipv6_frames(pcap, BOARD6, LINUX6) if h[6] == 58 and pl[:1] == bytes([kind])]


def tshark(pcap, filt, fields):
    # The peers' go-ahead datagrams to the board's port 8 leave from any
    # port Linux picks: they are data.
    argv = ([netns_peer.tool("tshark"), "-n", "-r", pcap, "-d", "udp.port==8,data"] + netns_peer.TSHARK_EPHEMERAL_DATA +
            ["-o", "udp.check_checksum:TRUE", "-Y", filt, "-T", "fields"])
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark -Y %s failed: %s" % (filt, r.stderr))
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def tshark_problems(pcap, crafted=()):
    """tshark's verdict on every frame but the ones made malformed on
    purpose (by their payload's tag bytes, crafted)."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    filt = ('(udp.checksum.status == "Bad" || icmpv6.checksum.status == "Bad" || _ws.malformed || '
            '_ws.expert.severity == error)')
    for tag in crafted:
        filt += ' && !(frame contains "%s")' % tag
    bad = tshark(pcap, filt, ["frame.number", "_ws.col.Info"])
    return ["tshark flags frames: %s" % bad] if bad else []


def counters(board, tag, name):
    lines = [w for w in board.user_lines("in6stat", tag) if len(w) > 2 and w[2] == name]
    if len(lines) != 1:
        raise CheckError("no single counters line %s %s: %s" % (tag, name, lines))
    return {int(k): int(v) for k, v in (w.split("=") for w in lines[0][3:])}


def deltas(board, before, after, name, indexes):
    b, a = counters(board, before, name), counters(board, after, name)
    return {i: a.get(i, 0) - b.get(i, 0) for i in indexes}


def pattern(n):
    return bytes((i * 7 + n) & 0xFF for i in range(n))


# ---- udp

class UdpEcho6(Case):
    """Datagrams of 1, 100, 1452 (the whole link MTU) and 3000 bytes to the
    board's echo socket and back byte for byte; the 3000-byte ones in
    fragments of 1448, 1448 and 112 bytes both ways, each datagram's
    fragments sharing one identification (the board's two 3000-byte
    datagrams, this echo and UdpSockets6's send, one each), reassembled by
    tshark with a good checksum."""

    tag = "echo6"
    port = 5000
    sizes = (1, 100, 1452, 3000)

    def __init__(self):
        self.got, self.sport = [], None

    def commands(self):
        return ["u6", self.tag, str(self.port), str(len(self.sizes))]

    def peer_part(self, board):
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind((LINUX6, 0))
            self.sport = s.getsockname()[1]
            s.settimeout(10)
            for n in self.sizes:
                s.sendto(pattern(n), (BOARD6, self.port))
                try:
                    back, frm = s.recvfrom(65536)
                except socket.timeout:
                    back, frm = None, None
                self.got.append((n, back, frm and frm[:2]))

    def check(self, board):
        problems = []
        for n, back, frm in self.got:
            if back != pattern(n) or frm != (BOARD6, self.port):
                problems.append("udp6 %d bytes: came back %s from %s" % (n, back and len(back), frm))
        lines = [w[2:] for w in board.user_lines("in6udp", self.tag)]
        want = [[str(n), LINUX6, str(self.sport)] for n in self.sizes]
        if lines != want:
            problems.append("the board's lines %s, wanted %s" % (lines, want))
        want = [(0, 1448, True), (1448, 1448, True), (2896, 112, False)]
        for who, src, dst, n in (("Linux's", LINUX6, BOARD6, 1), ("the board's", BOARD6, LINUX6, 2)):
            groups = fragments_of(board.pcap, src, dst)
            if list(groups.values()) != [want] * n:
                problems.append("%s fragments %s, wanted %d datagrams' %s" % (who, groups, n, want))
        whole = tshark(board.pcap, "udp && ipv6.src == %s && udp.length == 3008" % BOARD6,
                       ["udp.checksum.status", "ipv6.fragment.count"])
        if whole != [["1", "3"]] * 2:
            problems.append("tshark's reassembly of the board's 3000 bytes (checksum, fragments): %s" % whole)
        return problems


class LinkLocal6(Case):
    """A datagram from Linux's global address to the board's link-local one
    (made from its MAC as a modified EUI-64 when the interface attached)
    reaches the echo socket; the answer to the global address comes from
    the board's global address, the one whose scope matches."""

    tag = "ll6"
    port = 5003

    def __init__(self):
        self.got = None

    def commands(self):
        return ["u6", self.tag, str(self.port), "1"]

    def peer_part(self, board):
        index = socket.if_nametoindex(board.tap)
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind((LINUX6, 0))
            s.settimeout(5)
            s.sendto(b"to-the-link-local", (BOARD_LL, self.port, 0, index))
            try:
                data, frm = s.recvfrom(100)
                self.got = (data, frm[0])
            except socket.timeout:
                self.got = None
            if self.got is None:
                # The board's echo socket waits for one datagram.
                s.sendto(b"END", (BOARD6, self.port))

    def check(self, board):
        if self.got != (b"to-the-link-local", BOARD6):
            return ["the datagram to %s came back as %s, wanted its data from %s" % (BOARD_LL, self.got, BOARD6)]
        return []


class UdpSockets6(Case):
    """ncat's and socat's datagrams (socat's from port 40001) read by the
    board with Linux's address; of two group datagrams only the one to the
    group it joined read; the board's 3000-byte and text datagrams heard by
    Linux's socket whole, and its datagram to the group Linux's socat joined
    heard there, sent to 33:33:00:00:00:03 with hop limit 1 from the
    board's link-local address."""

    tag = "uni6"

    def __init__(self):
        self.heard, self.group_heard, self.listener, self.group_listener = [], None, None, None

    def commands(self):
        return ["r6", "uni6", "6000", "2", "r6", "grp6", "6003", "1", JOINED, "w", "bsend6", "7",
                "s6", LINUX6, "6001", "#3000", "s6", LINUX6, "6001", "board-to-linux",
                "mif6", "s6", LINUX_GROUP, "6004", "board-to-a-group", "w", "bdone6", "7"]

    def handlers(self):
        return {"uni6": self.to_board, "grp6": self.groups, "bsend6": self.listen, "bdone6": self.collect}

    def to_board(self, board):
        for argv, text in ((["ncat", "-6", "-u", "--send-only", BOARD6, "6000"], b"ncat-to-board"),
                           (["socat", "-u", "-", "UDP6-SENDTO:[%s]:6000,sourceport=40001" % BOARD6],
                            b"socat-to-board")):
            r = subprocess.run([netns_peer.tool(argv[0])] + argv[1:], input=text, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise CheckError("%s: status %d: %s" % (argv[0], r.returncode, r.stderr.decode(errors="replace")))
            time.sleep(0.3)

    def groups(self, board):
        for group, text in ((OTHER, b"to-the-other-group"), (JOINED, b"to-the-joined-group")):
            argv = ["socat", "-u", "-", "UDP6-SENDTO:[%s]:6003,so-bindtodevice=%s" % (group, board.tap)]
            r = subprocess.run([netns_peer.tool(argv[0])] + argv[1:], input=text, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise CheckError("socat to %s: status %d: %s"
                                 % (group, r.returncode, r.stderr.decode(errors="replace")))
            time.sleep(0.3)

    def listen(self, board):
        try:
            self.listener = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self.listener.bind((LINUX6, 6001))
            self.group_listener = subprocess.Popen(
                [netns_peer.tool("socat"), "-d", "-d", "-u",
                 "UDP6-RECVFROM:6004,ipv6-join-group=[%s]:%s" % (LINUX_GROUP, board.tap), "-"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.5)
        finally:
            end_wait(7)

    def collect(self, board):
        try:
            self.listener.settimeout(3)
            for _ in range(2):
                try:
                    data, frm = self.listener.recvfrom(65536)
                    self.heard.append((data, frm[0]))
                except socket.timeout:
                    break
            self.listener.close()
            try:
                out, err = self.group_listener.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                self.group_listener.kill()
                out, err = self.group_listener.communicate()
            m = re.search(r"received packet with \d+ bytes from AF=10 \[([0-9a-f:]+)\]", err.decode(errors="replace"))
            self.group_heard = (out, m and str(ipaddress.IPv6Address(m.group(1))))
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        uni = [(w[2], w[3], w[4], w[5]) for w in board.user_lines("in6recv", "uni6")]
        if len(uni) != 2 or uni[0][0::3] != ("13", "ncat-to-board") or uni[1] != ("14", LINUX6, "40001",
                                                                                  "socat-to-board") \
                or uni[0][1] != LINUX6:
            problems.append("the board read %s, wanted ncat's then socat's (from port 40001)" % uni)
        grp = [(w[2], w[3], w[5]) for w in board.user_lines("in6recv", "grp6")]
        if grp != [("19", LINUX6, "to-the-joined-group")]:
            problems.append("the board's group socket read %s, wanted the joined group's datagram only" % grp)
        if board.user_lines("in6join") != [["in6join", JOINED, "0", "0"]]:
            problems.append("the board's joins: %s" % board.user_lines("in6join"))
        sends = [w[1:] for w in board.user_lines("in6send")]
        want = [[LINUX6, "6001", "3000", "0"], [LINUX6, "6001", "14", "0"], [LINUX_GROUP, "6004", "16", "0"]]
        if sends != want:
            problems.append("the board's sends %s, wanted %s" % (sends, want))
        if self.heard != [(pattern(3000), BOARD6), (b"board-to-linux", BOARD6)]:
            problems.append("Linux's socket heard %s" % [(len(d), a) for d, a in self.heard])
        if self.group_heard != (b"board-to-a-group", BOARD_LL):
            problems.append("socat in the group heard %s, wanted the text from %s" % (self.group_heard, BOARD_LL))
        sent = [(d, h[7]) for d, h, _ in ipv6_frames(board.pcap, dst=LINUX_GROUP)]
        if sent != [(multicast_mac(LINUX_GROUP), 1)]:
            problems.append("the board's group datagrams (link address, hop limit): %s" % sent)
        return problems


# ---- chains

PADN = lambda n: bytes([1, n]) + bytes(n)  # noqa: E731


def chain_table():
    """(name, tag, frames, answered, IPv6 counters, parameter problem (code,
    pointer) or None).  Every datagram goes to the echo socket, its data
    the tag, so an answer is the echo of the tag."""
    rows = []
    L, B = LINUX6, BOARD6

    def u(tag, dst=B, src=L, zero=False):
        return udp6(src, dst, 41002, 5002, tag, zero)

    def row(name, build, answered, counts=None, pp=None, dst=B):
        tag = ("chain-%02d" % len(rows)).encode()
        rows.append((name, tag, build(tag), answered, counts or {}, pp))

    def plain(src=L, dst=B, mac=None, **kw):
        return lambda tag: [ether6(ip6(src, dst, 17, u(tag, dst, src), **kw), dst=mac)]

    def with_ext(headers, dst=B, mac=None, plen=None):
        """headers: [(next header value of this one, builder(next))] outermost first."""
        def build(tag):
            body = u(tag, dst)
            nh = 17
            for kind, make in reversed(headers):
                body, nh = make(nh) + body, kind
            return [ether6(ip6(L, dst, nh, body, plen=plen), dst=mac)]
        return build

    def opt(t, n=2):
        return bytes([t, n]) + bytes(n)

    all_nodes = multicast_mac("ff02::1")
    row("plain", plain(), True)
    row("IPv4-mapped source", plain(src="::ffff:192.0.2.1"), False, {IP6_BADSCOPE: 1})
    row("source with a zone on the wire", plain(src="fe80:1::1"), False, {IP6_BADSCOPE: 1})
    row("::1 from the wire", plain(src="::1"), False, {IP6_BADSCOPE: 1})
    row("multicast source", plain(src="ff02::1"), False, {IP6_BADSCOPE: 1})
    row("payload length 0 without a jumbo option", with_ext([(0, lambda nh: ext(nh, PADN(4)))], plen=0), False,
        {IP6_BADOPTIONS: 1}, (0, 4))
    row("jumbo option of 65535", with_ext([(0, lambda nh: ext(nh, PADN(0) + b"\xc2\x04\x00\x00\xff\xff"))], plen=0),
        False, {IP6_BADOPTIONS: 1}, (0, 46))
    row("two routing headers", with_ext([(43, lambda nh: ext(nh, bytes([0, 0]) + bytes(4))),
                                         (43, lambda nh: ext(nh, bytes([0, 0]) + bytes(4)))]),
        False, {IP6_BADOPTIONS: 1})
    row("routing header with a segment left", with_ext([(43, lambda nh: ext(nh, bytes([0, 1]) + bytes(4) +
                                                                             socket.inet_pton(socket.AF_INET6,
                                                                                              "2001:db8::9")))]),
        False, {IP6_BADOPTIONS: 1}, (0, 42))
    # The nesting limit of 50 counts the UDP header too.
    row("51 headers: 50 destination options and UDP", with_ext([(60, lambda nh: ext(nh, PADN(4)))] * 50), False,
        {IP6_TOOMANYHDR: 1})
    row("50 headers: 49 destination options and UDP", with_ext([(60, lambda nh: ext(nh, PADN(4)))] * 49), True)
    row("unknown option 00", with_ext([(60, lambda nh: ext(nh, opt(0x1e)))]), True)
    row("unknown option 01", with_ext([(60, lambda nh: ext(nh, opt(0x5e)))]), False)
    row("unknown option 10", with_ext([(60, lambda nh: ext(nh, opt(0x9e)))]), False, {IP6_BADOPTIONS: 1}, (2, 42))
    row("unknown option 11", with_ext([(60, lambda nh: ext(nh, opt(0xde)))]), False, {IP6_BADOPTIONS: 1}, (2, 42))
    row("unknown option 00 to ff02::1", with_ext([(60, lambda nh: ext(nh, opt(0x1e)))], "ff02::1", all_nodes), True)
    row("unknown option 10 to ff02::1", with_ext([(60, lambda nh: ext(nh, opt(0x9e)))], "ff02::1", all_nodes), False,
        {IP6_BADOPTIONS: 1}, (2, 42))
    row("unknown option 11 to ff02::1", with_ext([(60, lambda nh: ext(nh, opt(0xde)))], "ff02::1", all_nodes), False,
        {IP6_BADOPTIONS: 1})
    # A PadN claiming 9 bytes where 4 remain: the hop-by-hop walk ends
    # there; destination options count it too small.
    row("PadN past the hop-by-hop header", with_ext([(0, lambda nh: bytes([nh, 0, 1, 9, 0, 0, 0, 0]))]), True)
    row("PadN past the destination header", with_ext([(60, lambda nh: bytes([nh, 0, 1, 9, 0, 0, 0, 0]))]), False,
        {IP6_TOOSMALL: 1})
    row("bytes past the payload", lambda tag: [plain()(tag)[0] + b"\xee" * 12], True)
    row("payload length past the frame", plain(plen=200), False, {IP6_TOOSHORT: 1})
    row("version 4 in an IPv6 frame", plain(version=4), False, {IP6_BADVERS: 1})
    row("UDP checksum 0", lambda tag: [ether6(ip6(L, B, 17, u(tag, zero=True)))], False)

    # Fragments of one datagram, each (offset, more, bytes of the whole
    # UDP datagram), its fragment headers' identification ident.
    def frags(pieces, ident):
        def build(tag):
            whole = u(tag + b"." * 54)  # 70 bytes
            return [ether6(ip6(L, B, 44, frag(17, off, more, ident, whole[a:b]))) for off, more, a, b in pieces]
        return build

    row("one fragment holding the datagram", frags([(0, False, 0, 70)], 0x6601), True,
        {IP6_FRAGMENTS: 1, IP6_REASSEMBLED: 1})
    row("three fragments reversed", frags([(48, False, 48, 70), (24, True, 24, 48), (0, True, 0, 24)], 0x6602), True,
        {IP6_FRAGMENTS: 3, IP6_REASSEMBLED: 1})
    row("overlapping fragments", frags([(0, True, 0, 32), (24, False, 24, 70)], 0x6603), False,
        {IP6_FRAGMENTS: 2})
    # Refused before it is counted as a fragment.
    row("a fragment not a multiple of 8 with more to come", frags([(0, True, 0, 20)], 0x6604), False, {}, (0, 4))
    row("a fragment past 65535", frags([(65528, False, 0, 16)], 0x6605), False, {IP6_FRAGMENTS: 1}, (0, 42))
    return rows


class Chains(Case):
    """The table of hand-made header chains and fragments (chain_table),
    each datagram to the board's echo socket: those the board takes echoed
    exactly, the others not; the IPv6 counters moved by the table's sums,
    the parameter problems counted and on the wire with the table's codes
    and pointers, in order.  Then a lone first fragment, left for the
    reassembly time: it comes back in a time exceeded of code 1, and two
    queues time out (its own and the one the fragment past 65535 left)."""

    tag = "chains6"
    port = 5002

    def __init__(self):
        self.rows = chain_table()
        self.crafted = [t.decode() for _, t, _, _, _, _ in self.rows] + ["chain-lone"]
        self.answers = {}

    def commands(self):
        return ["stat6", "c0", "net.inet6.ip6.stats", "stat6", "c0", "net.inet6.icmp6.stats",
                "u6", self.tag, str(self.port), "100",
                "stat6", "c1", "net.inet6.ip6.stats", "stat6", "c1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        # Each row's wait ends on its answer: the echo of an answered row,
        # the parameter problem of a row that draws one; a row the board
        # drops in silence has 1.5 s.  Answers are kept by tag, so one that
        # comes late (or twice) is still seen, by a later row's wait or the
        # last read.
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind((LINUX6, 41002))
            problems_seen = 0
            try:
                for name, tag, frames, answered, _, pp in self.rows:
                    for f in frames:
                        board.peer.send_raw(f + bytes(max(0, 60 - len(f))))
                        time.sleep(0.02)
                    problems_seen += 1 if pp else 0
                    end = time.monotonic() + 1.5
                    while time.monotonic() < end:
                        if answered and self.answers.get(tag):
                            break
                        if pp and len(board_errors(board.pcap, 4)) >= problems_seen:
                            break
                        self.receive(s, min(0.05, max(0.0, end - time.monotonic())))
                whole = udp6(LINUX6, BOARD6, 41002, 5002, b"chain-lone" + bytes(40))
                board.peer.send_raw(ether6(ip6(LINUX6, BOARD6, 44, frag(17, 0, True, 0x6606, whole[:48]))))
                # Its queue is the last to time out: the time exceeded it
                # draws ends the wait.
                end = time.monotonic() + FRAG_TTL_S + 30
                while time.monotonic() < end and not board_errors(board.pcap, 3):
                    self.receive(s, 0.2)
                self.receive(s, 0.5)
            finally:
                s.sendto(b"END", (BOARD6, self.port))

    def receive(self, s, timeout):
        """The answers that come within TIMEOUT seconds of the last one."""
        s.settimeout(timeout)
        try:
            while True:
                data, _ = s.recvfrom(65536)
                self.answers.setdefault(data[:8], []).append(data)
        except (socket.timeout, BlockingIOError):
            pass

    def check(self, board):
        problems = []
        want_counts, want_pp = {}, []
        for name, tag, frame, answered, counts, pp in self.rows:
            got = self.answers.get(tag, [])
            if answered and len(got) != 1:
                problems.append("%s: %d answers, wanted 1" % (name, len(got)))
            if not answered and got:
                problems.append("%s: answered" % name)
            for k, v in counts.items():
                want_counts[k] = want_counts.get(k, 0) + v
            if pp:
                want_pp.append(pp)
        want_counts[IP6_FRAGMENTS] = want_counts.get(IP6_FRAGMENTS, 0) + 1
        want_counts[IP6_FRAGTIMEOUT] = 2
        got = deltas(board, "c0", "c1", "net.inet6.ip6.stats",
                     set(want_counts) | {IP6_BADOPTIONS, IP6_BADSCOPE, IP6_TOOSMALL, IP6_TOOSHORT, IP6_BADVERS,
                                         IP6_TOOMANYHDR})
        want = {k: want_counts.get(k, 0) for k in got}
        if got != want:
            problems.append("IPv6 counters moved by %s, wanted %s" % (got, want))
        sent = deltas(board, "c0", "c1", "net.inet6.icmp6.stats",
                      (ICMP6_OUT_PARAMPROB, ICMP6_PARAMPROB_HEADER, ICMP6_PARAMPROB_OPTION, ICMP6_OUT_TIMEEXCEED,
                       ICMP6_TIMEEXCEED_REASS))
        want = {ICMP6_OUT_PARAMPROB: len(want_pp), ICMP6_PARAMPROB_HEADER: sum(1 for c, _ in want_pp if c == 0),
                ICMP6_PARAMPROB_OPTION: sum(1 for c, _ in want_pp if c == 2), ICMP6_OUT_TIMEEXCEED: 1,
                ICMP6_TIMEEXCEED_REASS: 1}
        if sent != want:
            problems.append("ICMPv6 counters moved by %s, wanted %s" % (sent, want))
        wire = [(int(c), int(p)) for c, p in
                (r[:2] for r in tshark(board.pcap, "icmpv6.type == 4 && ipv6.src == %s" % BOARD6,
                                       ["icmpv6.code", "icmpv6.pointer"]))]
        if wire != want_pp:
            problems.append("parameter problems on the wire (code, pointer) %s, wanted %s" % (wire, want_pp))
        # The quote is the first fragment as it came, fragment header and all.
        quotes = [pl[8:] for _, h, pl in ipv6_frames(board.pcap, BOARD6, LINUX6)
                  if h[6] == 58 and pl[:2] == b"\x03\x01"]
        if len(quotes) != 1 or len(quotes[0]) < 40 + 8 + 18 or quotes[0][40] != 17 or \
                struct.unpack(">I", quotes[0][44:48])[0] != 0x6606 or b"chain-lone" not in quotes[0]:
            problems.append("reassembly time exceeded from the board: %d, quoting %s"
                            % (len(quotes), [q[:64].hex() for q in quotes]))
        return problems


# ---- route

class Forward(Case):
    """With forwarding on, Linux's datagrams to the far host through the
    board arrive there with their hop limit lowered by one (64, 5 and 2
    sent); one with hop limit 1 is answered with time exceeded, one from a
    link-local source (it would leave its zone) is counted as a scope error
    and answered with destination unreachable code 2, neither forwarded;
    counter 7 moves by the three forwarded only, counter 8 by the
    link-local one."""

    tag = "fwd6"
    sent = ((LINUX6, 64, b"through-64", True), (LINUX6, 5, b"through-5", True), (LINUX6, 2, b"through-2", True),
            ("fe80::1", 64, b"link-local-source", False), (LINUX6, 1, b"hop-limit-1", False))

    def commands(self):
        return ["stat6", "f0", "net.inet6.ip6.stats", "stat6", "f0", "net.inet6.icmp6.stats",
                "w", self.tag, "7",
                "stat6", "f1", "net.inet6.ip6.stats", "stat6", "f1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        try:
            for src, hlim, text, _ in self.sent:
                board.peer.send_raw(ether6(ip6(src, FAR_LINUX6, 17, udp6(src, FAR_LINUX6, 41003, 7000, text),
                                               hlim=hlim)))
                time.sleep(0.3)
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        far = board.far_pcap
        seen = {}
        for _, h, pl in ipv6_frames(far, dst=FAR_LINUX6):
            if h[6] == 17 and len(pl) > 8:
                seen[pl[8:]] = h[7]
        for src, hlim, text, through in self.sent:
            if through and seen.get(text) != hlim - 1:
                problems.append("%s on the far link with hop limit %s, wanted %d" % (text, seen.get(text), hlim - 1))
            if not through and text in seen:
                problems.append("%s forwarded" % text)
        got = deltas(board, "f0", "f1", "net.inet6.ip6.stats", (IP6_FORWARD, IP6_CANTFORWARD, IP6_BADSCOPE))
        want = {IP6_FORWARD: 3, IP6_CANTFORWARD: 1, IP6_BADSCOPE: 1}
        if got != want:
            problems.append("IPv6 counters moved by %s, wanted %s" % (got, want))
        got = deltas(board, "f0", "f1", "net.inet6.icmp6.stats",
                     (ICMP6_OUT_TIMEEXCEED, ICMP6_OUT_UNREACH, ICMP6_UNREACH_BEYONDSCOPE))
        want = {ICMP6_OUT_TIMEEXCEED: 1, ICMP6_OUT_UNREACH: 1, ICMP6_UNREACH_BEYONDSCOPE: 1}
        if got != want:
            problems.append("ICMPv6 counters moved by %s, wanted %s" % (got, want))
        wire = tshark(board.pcap, "icmpv6.type == 3 && ipv6.src == %s" % BOARD6, ["icmpv6.code", "ipv6.dst"])
        if [w[:1] for w in wire] != [["0"]]:
            problems.append("time exceeded on the wire: %s" % wire)
        return problems


class FarSide:
    """A bridge of the board's second tap and a veth into a namespace of its
    own holding the far host (FAR_LINUX6/64, its route to 2001:db8::/64
    through the board, the board's neighbour entry static)."""

    def __init__(self, tag, pcap):
        self.ns = "%s%d-far6" % (netns_peer.NS_PREFIX, os.getpid())
        self.tap, self.br, self.veth, self.pcap, self.capture = tag + "b", tag + "br", tag + "v", pcap, None
        self.reader = None

    def open(self):
        try:
            sh("ip", "netns", "add", self.ns)
            sh("ip", "tuntap", "add", "dev", self.tap, "mode", "tap")
            sh("ip", "link", "set", "dev", self.tap, "address", FAR_MAC)
            sh("ip", "link", "add", self.br, "type", "bridge")
            sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", "host0")
            sh("ip", "link", "set", "host0", "netns", self.ns)
            for dev in (self.tap, self.veth):
                sh("ip", "link", "set", dev, "master", self.br)
                sh("ip", "link", "set", dev, "up")
            sh("ip", "link", "set", self.br, "up")
            inside = ("ip", "netns", "exec", self.ns)
            sh(*inside, "ip", "link", "set", "lo", "up")
            sh(*inside, "ip", "link", "set", "host0", "address", FAR_HOST_MAC)
            sh(*inside, "ip", "link", "set", "host0", "up")
            linux_ipv6("host0", FAR_LINUX6 + "/64", [(FAR_BOARD6, BOARD_MAC2)], inside)
            sh(*inside, "ip", "-6", "route", "add", "2001:db8::/64", "via", FAR_BOARD6)
            # A reader on the cases' port: no port unreachable comes back
            # through the board to move its counters.
            self.reader = subprocess.Popen([netns_peer.tool("ip"), *inside[1:], netns_peer.tool("socat"), "-u",
                                            "UDP6-RECV:7000", "/dev/null"], stderr=subprocess.DEVNULL)
            self.capture = subprocess.Popen(
                [netns_peer.tool("tcpdump"), "--immediate-mode", "-U", "-n", "-s", "0", "-i", self.tap,
                 "-w", self.pcap], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if b"listening on" not in self.capture.stderr.readline():
                raise CheckError("tcpdump on %s did not start" % self.tap)
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.reader is not None:
            self.reader.kill()
            self.reader.wait()
            self.reader = None
        if self.capture is not None:
            time.sleep(0.5)
            self.capture.send_signal(2)
            self.capture.wait(20)
            self.capture.stderr.close()
            self.capture = None
        for dev in (self.veth, self.br, self.tap):
            sh("ip", "link", "del", dev, check=False)
        sh("ip", "netns", "del", self.ns, check=False)


# ---- the boots

BOOTS = {"udp": [UdpEcho6, UdpSockets6, LinkLocal6], "chains": [Chains], "route": [Forward]}


def start_board(args, peer, nics, outdir, name, realtime=False):
    """The test image in the emulator (--cache strict) on the given cards,
    taking its commands over IPv4 from Linux."""
    argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
            "--cache", "strict", "--stats"]
    if realtime:
        argv.append("--realtime")
    for nic in nics:
        argv += ["--nic", nic]
    argv += [args.kernel, "ktest=link_board.*", "link_board", "incmd=a,%s/24,n,%d" % (BOARD, CMD_PORT)]
    print("$ " + " ".join(argv))
    return link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tag = "i6%d" % (os.getpid() % 100000)
    tap = tag + "a" if name == "route" else tag
    # DAD runs out before the cases (one probe a second).
    commands = ["a6", BOARD6 + "/64", "nb6", LINUX6, PEER_MAC]
    if name == "route":
        commands += ["i", "tlp1", "a6", FAR_BOARD6 + "/64", "nb6", FAR_LINUX6, FAR_HOST_MAC,
                     "sysctl", "net.inet6.ip6.forwarding", "1", "i", "tlp0"]
    commands += ["sleep", "3000"] + [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: send_commands(commands)}
    for c in cases:
        handlers.update(c.handlers())
    far = None
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX) as peer:
        try:
            linux_ipv6(tap, LINUX6 + "/64", [(BOARD6, BOARD_MAC), (BOARD_LL, BOARD_MAC)])
            nics = [NIC + ",net=tap:" + tap]
            if name == "route":
                sh("ip", "-6", "route", "add", "2001:db8:1::/64", "via", BOARD6)
                far = FarSide(tag, os.path.join(outdir, name + "-far.pcap")).open()
                nics.append(NIC + ",mac=%s,net=tap:%s" % (BOARD_MAC2, far.tap))
            board = start_board(args, peer, nics, outdir, name)
            board.tap, board.pcap, board.peer = tap, pcap, peer
            board.far_pcap = far.pcap if far else None
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            if far is not None:
                far.close()
    problems += link_check.judge_boot(board)
    for w, tagged in (("in6addr", BOARD6), ("in6nb", LINUX6)):
        if not any(line[1].startswith(tagged) and line[2] != "-1" for line in board.user_lines(w)):
            problems.append("the board's %s lines: %s" % (w, board.user_lines(w)))
    problems += link_check.check_cases(board, cases)
    crafted = [t for c in cases for t in getattr(c, "crafted", ())]
    problems += tshark_problems(pcap, crafted)
    if far is not None:
        problems += tshark_problems(far.pcap)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 300)


if __name__ == "__main__":
    sys.exit(main())
