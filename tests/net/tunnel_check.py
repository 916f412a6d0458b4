#!/usr/bin/env python3
"""The board's IP tunnels against Linux at the far end of the wire.

The test image boots with the caches modelled and a Tulip on a tap of a
network namespace of its own where Linux holds 192.0.2.1/24; the board
gives its interface 192.0.2.2/24 and runs tests/user/inet_peer.c, whose
commands make gif0 from 192.0.2.2 to 192.0.2.1 with 10.47.0.2 inside
(peer 10.47.0.1).  Linux's end is tests/net/tunnel_relay.py: the outer
packets taken from raw sockets, the inner ones handed to a Linux tun that
holds 10.47.0.1, so that Linux's own ping runs through the tunnel.  Then
tshark reads tcpdump's capture of the tap: the board's outer packets are
protocol 4 with TTL 30 and DF clear, and nothing anywhere is malformed or
has a bad checksum.

Boots:

  gif      UDP datagrams echoed (SHA-256 of both directions) and ping over
           gif0 (IPv4 in IPv4, RFC 2003)
  gif6     ping over gif1 (IPv4 in IPv6, RFC 4213's framing), hop limit 30,
           flow label 0; then scapy's Packet Too Big about gif1's outer
           packet sets the MTU of the board's route to the far end
  gifecn   scapy's ECN marks on the outer header with link1: the inner
           mark after decapsulation, read from the board's echo replies
  giftcp   ncat's 64 KiB through gif0 to the board's TCP echo, hashed
  stf      UDP datagrams echoed (SHA-256 compared) and ping -6 over stf0
           between 2002:c000:201::/48 and 2002:c000:202::/48 (RFC 3056)
  gifnest  gif0 inside gif1 inside gif2 inside gif3: ping and ncat's
           hashed 64 KiB through all four, each level TTL 30, DF clear
  stftcp   the board's 64 KiB over TCP through stf0 to ncat on Linux,
           hashed

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import inet_check  # noqa: E402
import link_check  # noqa: E402
import netns_peer  # noqa: E402
import tunnel_relay  # noqa: E402

LINUX, BOARD, PREFIX = inet_check.LINUX, inet_check.BOARD, inet_check.PREFIX
INNER_LINUX = "10.47.0.1"
INNER_BOARD = "10.47.0.2"


class GifPing(inet_check.Case):
    """Through gif0 from Linux's tun to the board's inner address: UDP
    datagrams echoed by the board, compared by their SHA-256, then ping."""

    tag = "gif"
    port = 7
    udp_port = 5001
    datagrams = 8
    size = 1200

    def __init__(self):
        self.results = {}
        self.relay = None

    def commands(self):
        return ["tif", "gif0", "tun", "gif0", BOARD, LINUX, "p2p", "gif0", INNER_BOARD, INNER_LINUX,
                "u", "gifu", str(self.udp_port), str(self.datagrams), "w", self.tag, str(self.port)]

    def handlers(self):
        return {"gifu": self.udp_part, self.tag: self.peer_part}

    def udp_part(self, board):
        import hashlib
        import random
        import socket
        tun = "tg%d" % (os.getpid() % 100000)
        self.relay = tunnel_relay.Relay(tun, tunnel_relay.Ipip4(LINUX, BOARD))
        for argv in (["ip", "addr", "add", INNER_LINUX, "peer", INNER_BOARD, "dev", tun],
                     ["ip", "link", "set", tun, "up"]):
            rc, out = inet_check.run(argv)
            if rc != 0:
                self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                return
        self.relay.start()
        rng = random.Random(47)
        sent, back = hashlib.sha256(), hashlib.sha256()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            for _ in range(self.datagrams):
                data = bytes(rng.getrandbits(8) for _ in range(self.size))
                sent.update(data)
                s.sendto(data, (INNER_BOARD, self.udp_port))
                try:
                    back.update(s.recvfrom(65535)[0])
                except socket.timeout:
                    break
        self.results["udp"] = (sent.hexdigest(), back.hexdigest())

    def peer_part(self, board):
        try:
            if self.relay is not None and "setup" not in self.results:
                self.results["ping"] = inet_check.run(["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5",
                                                       INNER_BOARD])
        finally:
            if self.relay is not None:
                self.relay.stop()
            inet_check.end_wait(self.port)

    def check(self, board):
        problems = []
        if "setup" in self.results:
            return ["the tun: %s %s" % self.results["setup"]]
        for word in ("intif", "intun", "inp2p"):
            lines = board.user_lines(word, "gif0")
            if not lines or lines[0][2] != "0":
                problems.append("the board's %s: %s" % (word, lines))
        rc, out = self.results.get("ping", (None, "did not run"))
        if rc != 0 or "3 received" not in out:
            problems.append("ping through the tunnel: status %s:\n%s" % (rc, out))
        sent, back = self.results.get("udp", ("sent", "nothing"))
        if sent != back:
            problems.append("the datagrams echoed through the tunnel hash %s, sent %s" % (back, sent))
        if len(board.user_lines("inudp", "gifu")) != self.datagrams:
            problems.append("the board echoed %d datagrams" % len(board.user_lines("inudp", "gifu")))
        if self.relay is not None and (self.relay.to_tun < 3 or self.relay.from_tun < 3):
            problems.append("the relay moved %d packets to Linux and %d to the board" % (
                self.relay.to_tun, self.relay.from_tun))
        # The board's outer packets as tshark reads them.
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ip.src == %s && ip.proto == 4" % BOARD, "-T", "fields",
                                        "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "ip.dst"])
        # The outer header's value first where the inner header has one too.
        rows = [[f.split(",")[0] for f in line.split("\t")] for line in out.splitlines() if line.strip()]
        if rc != 0 or len(rows) < 3:
            problems.append("tshark found %d outer packets from the board (%s): %s" % (len(rows), rc, out))
        bad = [r for r in rows if r[0] != "30" or r[1] != "0" or r[2] != LINUX]
        if bad:
            problems.append("outer packets not TTL 30, DF clear, to %s: %s" % (LINUX, bad))
        return problems


class StfPing(inet_check.Case):
    """Between 2002:c000:201::1 on Linux's tun and the board's stf0 at
    2002:c000:202::1, IPv6 in IPv4 to the embedded addresses both ways: UDP
    datagrams echoed by the board (SHA-256 compared), then ping -6."""

    tag = "stf"
    port = 7
    udp_port = 5002
    datagrams = 8
    size = 1200
    board6 = "2002:c000:202::1"
    linux6 = "2002:c000:201::1"

    def __init__(self):
        self.results = {}
        self.relay = None

    def commands(self):
        return ["tif", "stf0", "i", "stf0", "a6", self.board6 + "/16",
                "u6", "stfu", str(self.udp_port), str(self.datagrams), "w", self.tag, str(self.port)]

    def handlers(self):
        return {"stfu": self.udp_part, self.tag: self.peer_part}

    def udp_part(self, board):
        import hashlib
        import random
        import socket
        tun = "ts%d" % (os.getpid() % 100000)
        self.relay = tunnel_relay.Relay(tun, tunnel_relay.SixTo4(LINUX))
        for argv in (["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=0" % tun],
                     ["ip", "-6", "addr", "add", self.linux6 + "/16", "dev", tun, "nodad"],
                     ["ip", "link", "set", tun, "up"]):
            rc, out = inet_check.run(argv)
            if rc != 0:
                self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                return
        self.relay.start()
        rng = random.Random(3056)
        sent, back = hashlib.sha256(), hashlib.sha256()
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            for _ in range(self.datagrams):
                data = bytes(rng.getrandbits(8) for _ in range(self.size))
                sent.update(data)
                s.sendto(data, (self.board6, self.udp_port))
                try:
                    back.update(s.recvfrom(65535)[0])
                except socket.timeout:
                    break
        self.results["udp"] = (sent.hexdigest(), back.hexdigest())

    def peer_part(self, board):
        try:
            if self.relay is not None and "setup" not in self.results:
                self.results["ping"] = inet_check.run(["ping", "-6", "-n", "-c", "3", "-i", "0.5", "-W", "5",
                                                       self.board6])
        finally:
            if self.relay is not None:
                self.relay.stop()
            inet_check.end_wait(self.port)

    def check(self, board):
        problems = []
        if "setup" in self.results:
            return ["the tun: %s %s" % self.results["setup"]]
        if not board.user_lines("intif", "stf0") or board.user_lines("intif", "stf0")[0][2] != "0":
            problems.append("the board's stf0: %s" % board.user_lines("intif", "stf0"))
        rc, out = self.results.get("ping", (None, "did not run"))
        if rc != 0 or "3 received" not in out:
            problems.append("ping -6 over 6to4: status %s:\n%s" % (rc, out))
        sent, back = self.results.get("udp", ("sent", "nothing"))
        if sent != back:
            problems.append("the datagrams echoed over 6to4 hash %s, sent %s" % (back, sent))
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ip.src == %s && ip.proto == 41" % BOARD, "-T", "fields",
                                        "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "ip.dst", "-e", "ipv6.src"])
        rows = [line.split("\t") for line in out.splitlines() if line.strip()]
        if rc != 0 or len(rows) < 3:
            problems.append("tshark found %d 6to4 packets from the board (%s): %s" % (len(rows), rc, out))
        bad = [r for r in rows if r[:3] != ["30", "0", LINUX] or r[3] != self.board6]
        if bad:
            problems.append("6to4 packets not TTL 30, DF clear, %s to %s: %s" % (self.board6, LINUX, bad))
        return problems


class Gif6Ping(inet_check.Case):
    """ping over gif1, IPv4 inside IPv6 from 2001:db8:47::2 to
    2001:db8:47::1: the outer hop limit 30 and flow label 0."""

    tag = "gif6"
    port = 7
    board6 = "2001:db8:47::2"
    linux6 = "2001:db8:47::1"
    inner_board = "10.48.0.2"
    inner_linux = "10.48.0.1"

    def __init__(self):
        self.results = {}
        self.relay = None

    def commands(self):
        return ["a6", self.board6 + "/64", "tif", "gif1", "tun6", "gif1", self.board6, self.linux6,
                "p2p", "gif1", self.inner_board, self.inner_linux, "w", self.tag, str(self.port)]

    def peer_part(self, board):
        tun = "t6%d" % (os.getpid() % 100000)
        try:
            for argv in (["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=0" % board.tap],
                         ["ip", "-6", "addr", "add", self.linux6 + "/64", "dev", board.tap, "nodad"]):
                rc, out = inet_check.run(argv)
                if rc != 0:
                    self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                    return
            self.relay = tunnel_relay.Relay(tun, tunnel_relay.Ipip6(self.linux6, self.board6))
            for argv in (["ip", "addr", "add", self.inner_linux, "peer", self.inner_board, "dev", tun],
                         ["ip", "link", "set", tun, "up"]):
                rc, out = inet_check.run(argv)
                if rc != 0:
                    self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                    return
            self.relay.start()
            # The first echo waits on both sides' neighbour discovery (and
            # the board's address check): not judged.
            inet_check.run(["ping", "-n", "-c", "1", "-W", "5", self.inner_board])
            self.results["ping"] = inet_check.run(["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5",
                                                   self.inner_board])
        finally:
            if self.relay is not None:
                self.relay.stop()
            inet_check.end_wait(self.port)

    def check(self, board):
        problems = []
        if "setup" in self.results:
            return ["the peer: %s %s" % self.results["setup"]]
        lines = board.user_lines("intun6", "gif1")
        if not lines or lines[0][2] != "0":
            problems.append("the board's intun6: %s" % lines)
        rc, out = self.results.get("ping", (None, "did not run"))
        if rc != 0 or "3 received" not in out:
            problems.append("ping over gif1: status %s:\n%s" % (rc, out))
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ipv6.src == %s && ipv6.nxt == 4 && !(icmpv6.type == 2)" % self.board6,
                                        "-T", "fields",
                                        "-e", "ipv6.hlim", "-e", "ipv6.flow", "-e", "ipv6.tclass"])
        rows = [line.split("\t") for line in out.splitlines() if line.strip()]
        if rc != 0 or len(rows) < 3:
            problems.append("tshark found %d outer IPv6 packets from the board (%s): %s" % (len(rows), rc, out))
        bad = [r for r in rows if r[0] != "30" or int(r[1], 16) != 0]
        if bad:
            problems.append("outer IPv6 packets not hop limit 30 with flow label 0: %s" % bad)
        return problems


class Gif6Ptb(inet_check.Case):
    """After gif1's pings, scapy sends the board a Packet Too Big (MTU
    1400) quoting one of gif1's outer packets: the board's route to the
    tunnel's far end takes the MTU, which it did not have before."""

    tag = "gif6ptb"
    port = 7
    mtu = 1400

    def commands(self):
        return ["rtm6", "ptbpre", Gif6Ping.linux6, "w", self.tag, str(self.port), "sleep", "300",
                "rtm6", "ptbpost", Gif6Ping.linux6]

    def peer_part(self, board):
        from scapy.all import Ether, ICMP, ICMPv6PacketTooBig, IP, IPv6, raw
        try:
            quoted = (IPv6(src=Gif6Ping.board6, dst=Gif6Ping.linux6, nh=4, hlim=30) /
                      IP(src=Gif6Ping.inner_board, dst=Gif6Ping.inner_linux) / ICMP(type=0) / (b"q" * 1400))
            frame = (Ether(dst=netns_peer.BOARD_MAC, src=netns_peer.PEER_MAC) /
                     IPv6(src=Gif6Ping.linux6, dst=Gif6Ping.board6) /
                     ICMPv6PacketTooBig(mtu=self.mtu) / raw(quoted)[:1232])
            board.peer.send_scapy(raw(frame))
        finally:
            inet_check.end_wait(self.port)

    def check(self, board):
        problems = []
        pre = board.user_lines("in6rtm", "ptbpre")
        post = board.user_lines("in6rtm", "ptbpost")
        # "in6rtm TAG ADDR FLAGS GATEWAY MTU"
        if not pre or (len(pre[0]) >= 6 and pre[0][5] == str(self.mtu)):
            problems.append("the route before the Packet Too Big: %s" % pre)
        if not post or len(post[0]) < 6 or post[0][5] != str(self.mtu):
            problems.append("the route after the Packet Too Big for gif1's path, MTU %d wanted: %s" % (
                self.mtu, post))
        return problems


class GifEcn(inet_check.Case):
    """scapy's echo requests inside IPv4-in-IPv4 with ECN marks, gif0 with
    link1: only an outer CE reaches the inner packet, and only when the
    inner one is ECN-capable; the board's replies (which keep the request's
    type of service) show the result inside, and their outer headers carry
    no ECN mark."""

    tag = "gifecn"
    port = 7
    # (ICMP sequence, outer ECN, inner ECN, inner ECN after decapsulation)
    probes = ((1, 3, 2, 3), (2, 1, 2, 2), (3, 3, 0, 0), (4, 2, 1, 1))

    def commands(self):
        return ["tif", "gif0", "tun", "gif0", BOARD, LINUX, "p2p", "gif0", INNER_BOARD, INNER_LINUX,
                "flags", "gif0", "2000", "w", self.tag, str(self.port)]

    def peer_part(self, board):
        from scapy.all import Ether, IP, ICMP, raw
        try:
            for seq, outer, inner, _ in self.probes:
                frame = (Ether(dst=netns_peer.BOARD_MAC, src=netns_peer.PEER_MAC) /
                         IP(src=LINUX, dst=BOARD, proto=4, tos=outer, ttl=30) /
                         IP(src=INNER_LINUX, dst=INNER_BOARD, tos=0xb8 | inner) /
                         ICMP(type=8, id=0x4747, seq=seq) / (b"ecn" * 8))
                board.peer.send_scapy(raw(frame))
                time.sleep(0.3)
        finally:
            inet_check.end_wait(self.port)

    def check(self, board):
        problems = []
        lines = board.user_lines("inflags", "gif0")
        if not lines or lines[0][2] != "0":
            problems.append("the board's inflags: %s" % lines)
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ip.src == %s && ip.proto == 4 && icmp.type == 0 && !(icmp.type == 3)" % BOARD,
                                        "-T", "fields", "-e", "icmp.seq", "-e", "ip.dsfield.ecn"])
        got = {}
        for line in out.splitlines():
            f = line.split("\t")
            if len(f) == 2:
                got[int(f[0])] = f[1]
        for seq, outer, inner, want in self.probes:
            # Outer then inner ECN field of the reply.
            if got.get(seq) != "0,%d" % want:
                problems.append("reply %d (outer %d, inner %d): ECN fields %s, wanted 0,%d" % (
                    seq, outer, inner, got.get(seq), want))
        return problems


class GifTcp(inet_check.Case):
    """ncat through gif0 to the board's TCP echo (tests/user/tcp_peer.c): 64
    KiB of random bytes sent and read back, compared by their SHA-256."""

    tag = "giftcp"
    port = 5003
    size = 65536
    program = "tpcmd"

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["tif", "gif0", "tun", "gif0", BOARD, LINUX, "p2p", "gif0", INNER_BOARD, INNER_LINUX,
                "e", self.tag, str(self.port)]

    def peer_part(self, board):
        import hashlib
        import random
        import subprocess
        tun = "tt%d" % (os.getpid() % 100000)
        relay = tunnel_relay.Relay(tun, tunnel_relay.Ipip4(LINUX, BOARD))
        try:
            for argv in (["ip", "addr", "add", INNER_LINUX, "peer", INNER_BOARD, "dev", tun],
                         ["ip", "link", "set", tun, "mtu", "1280", "up"]):
                rc, out = inet_check.run(argv)
                if rc != 0:
                    self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                    return
            relay.start()
            data = random.Random(2003).randbytes(self.size)
            r = subprocess.run([netns_peer.tool("ncat"), "-w", "20", INNER_BOARD, str(self.port)], input=data,
                               capture_output=True, timeout=120)
            self.results["ncat"] = (r.returncode, hashlib.sha256(data).hexdigest(),
                                    hashlib.sha256(r.stdout).hexdigest(), len(r.stdout), r.stderr.decode())
        finally:
            relay.stop()

    def check(self, board):
        if "setup" in self.results:
            return ["the tun: %s %s" % self.results["setup"]]
        problems = []
        rc, sent, back, n, err = self.results.get("ncat", (None, "sent", "nothing", 0, "did not run"))
        if rc != 0 or sent != back:
            problems.append("ncat through gif0: status %s, %d bytes back, hash %s, sent %s: %s" % (
                rc, n, back, sent, err))
        lines = board.user_lines("tcpecho", self.tag)
        if not lines or lines[0][2] != str(self.size):
            problems.append("the board's echo: %s" % lines)
        return problems


class GifNested(inet_check.Case):
    """gif0 inside gif1 inside gif2 inside gif3, which alone runs over the
    card: Linux's ping and ncat's hashed 64 KiB reach the board's TCP echo
    through all four, and every one of the board's outer headers, at each
    level, has TTL 30 and DF clear."""

    tag = "gifnest"
    port = 5004
    size = 65536
    program = "tpcmd"
    # Per level from the outside in: (board, Linux) inside the tunnel.
    inside = (("10.50.3.2", "10.50.3.1"), ("10.50.2.2", "10.50.2.1"), ("10.50.1.2", "10.50.1.1"),
              (INNER_BOARD, INNER_LINUX))

    def __init__(self):
        self.results = {}
        self.relay = None

    def commands(self):
        words, outer = [], (BOARD, LINUX)
        for n, (board, linux) in zip((3, 2, 1, 0), self.inside):
            ifname = "gif%d" % n
            words += ["tif", ifname, "tun", ifname, outer[0], outer[1], "p2p", ifname, board, linux]
            outer = (board, linux)
        return words + ["e", self.tag, str(self.port)]

    def peer_part(self, board):
        import hashlib
        import random
        import subprocess
        tun = "tq%d" % (os.getpid() % 100000)
        encap = tunnel_relay.Nested4(LINUX, BOARD, [(linux, b) for b, linux in self.inside[:-1]])
        self.relay = tunnel_relay.Relay(tun, encap)
        try:
            # Linux's segments fit the board's 1280 bytes after four
            # headers: its MSS (1140) bounds the board's too, so no level
            # fragments.
            for argv in (["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % tun],
                         ["ip", "addr", "add", INNER_LINUX, "peer", INNER_BOARD, "dev", tun],
                         ["ip", "link", "set", tun, "mtu", "1180", "up"]):
                rc, out = inet_check.run(argv)
                if rc != 0:
                    self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                    return
            self.relay.start()
            self.results["ping"] = inet_check.run(["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5", INNER_BOARD])
            data = random.Random(2004).randbytes(self.size)
            r = subprocess.run([netns_peer.tool("ncat"), "-w", "20", INNER_BOARD, str(self.port)], input=data,
                               capture_output=True, timeout=180)
            self.results["ncat"] = (r.returncode, hashlib.sha256(data).hexdigest(),
                                    hashlib.sha256(r.stdout).hexdigest(), len(r.stdout), r.stderr.decode())
        finally:
            self.relay.stop()

    def check(self, board):
        if "setup" in self.results:
            return ["the tun: %s %s" % self.results["setup"]]
        problems = []
        for n in range(4):
            for word in ("intif", "intun", "inp2p"):
                lines = board.user_lines(word, "gif%d" % n)
                if not lines or lines[0][2] != "0":
                    problems.append("the board's %s gif%d: %s" % (word, n, lines))
        rc, out = self.results.get("ping", (None, "did not run"))
        if rc != 0 or "3 received" not in out:
            problems.append("ping through four tunnels: status %s:\n%s" % (rc, out))
        rc, sent, back, n, err = self.results.get("ncat", (None, "sent", "nothing", 0, "did not run"))
        if rc != 0 or sent != back:
            problems.append("ncat through four tunnels: status %s, %d bytes back, hash %s, sent %s: %s" % (
                rc, n, back, sent, err))
        lines = board.user_lines("tcpecho", self.tag)
        if not lines or lines[0][2] != str(self.size):
            problems.append("the board's echo: %s" % lines)
        headers = self.relay.encap.headers if self.relay is not None else []
        levels = sorted({h[0] for h in headers})
        if levels != [0, 1, 2, 3] or self.relay.to_tun < 3:
            problems.append("the relay unwrapped %d packets through levels %s" % (self.relay.to_tun, levels))
        bad = [h for h in headers if h[1:] != (30, False)]
        if bad:
            problems.append("%d of the board's headers (level, TTL, DF) not TTL 30 DF clear: %s" % (
                len(bad), bad[:8]))
        if self.relay is not None and self.relay.refused != self.relay.encap.ipv6:
            problems.append("the relay refused %d packets (a level not the tunnel's, or fragmented): %s" %
                            (self.relay.refused - self.relay.encap.ipv6, self.relay.encap.odd[:8]))
        # tshark's own reading: four protocol-4 headers, then the payload's
        # (the gif interfaces' own IPv6 left out).
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ip.src == %s && ip.proto == 4 && (tcp || icmp.type == 0)" % BOARD,
                                        "-T", "fields",
                                        "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "ip.proto"])
        rows = [[f.split(",") for f in line.split("\t")] for line in out.splitlines() if line.strip()]
        if rc != 0 or len(rows) < 3:
            problems.append("tshark found %d outer packets from the board (%s): %s" % (len(rows), rc, out))
        bad = [r for r in rows if len(r) != 3 or len(r[0]) != 5 or r[0][:4] != ["30"] * 4 or
               r[1][:4] != ["0"] * 4 or r[2][:4] != ["4"] * 4 or r[2][4] not in ("1", "6")]
        if bad:
            problems.append("tshark: outer packets without four levels of TTL 30, DF clear: %s" % bad[:4])
        return problems


class StfTcp(inet_check.Case):
    """ncat on Linux's tun at 2002:c000:201::1 receives the board's TCP
    over stf0 from 2002:c000:202::1 (IPv6 in IPv4 both ways for its
    segments and Linux's acknowledgements); what arrives hashes as the
    board's pattern."""

    tag = "stftcp"
    port = 7
    tcp_port = 5005
    size = 65536
    board6 = StfPing.board6
    linux6 = StfPing.linux6

    def __init__(self):
        self.results = {}
        self.relay = None
        self.ncat = None
        self.out = None

    def commands(self):
        return ["tif", "stf0", "i", "stf0", "a6", self.board6 + "/16", "w", self.tag, str(self.port),
                "t6", self.tag, self.linux6, str(self.tcp_port), str(self.size), "w", "stfdone", str(self.port)]

    def handlers(self):
        return {self.tag: self.listen_part, "stfdone": self.done_part}

    def listen_part(self, board):
        import subprocess
        import tempfile
        try:
            tun = "tc%d" % (os.getpid() % 100000)
            self.relay = tunnel_relay.Relay(tun, tunnel_relay.SixTo4(LINUX))
            for argv in (["sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=0" % tun],
                         ["ip", "-6", "addr", "add", self.linux6 + "/16", "dev", tun, "nodad"],
                         ["ip", "link", "set", tun, "up"]):
                rc, out = inet_check.run(argv)
                if rc != 0:
                    self.results["setup"] = (rc, " ".join(argv) + ": " + out)
                    return
            self.relay.start()
            self.out = tempfile.TemporaryFile()
            self.ncat = subprocess.Popen([netns_peer.tool("ncat"), "-6", "-l", "--recv-only", self.linux6,
                                          str(self.tcp_port)], stdin=subprocess.DEVNULL, stdout=self.out,
                                         stderr=subprocess.PIPE)
            # The board connects as soon as its wait ends.
            deadline = time.monotonic() + 10
            while not inet_check.run(["ss", "-Hltn", "sport = :%d" % self.tcp_port])[1].strip():
                if time.monotonic() > deadline:
                    self.results["setup"] = (None, "ncat never listened")
                    return
                time.sleep(0.1)
        finally:
            inet_check.end_wait(self.port)

    def done_part(self, board):
        import hashlib
        try:
            if self.ncat is not None:
                try:
                    rc = self.ncat.wait(60)
                except Exception:  # noqa: BLE001 - reported below
                    self.ncat.kill()
                    rc = "killed"
                self.out.seek(0)
                got = self.out.read()
                want = bytes((i * 7 + 13) & 0xFF for i in range(self.size))
                self.results["ncat"] = (rc, hashlib.sha256(want).hexdigest(), hashlib.sha256(got).hexdigest(),
                                        len(got), self.ncat.stderr.read().decode())
        finally:
            if self.relay is not None:
                self.relay.stop()
            inet_check.end_wait(self.port)

    def check(self, board):
        if "setup" in self.results:
            return ["the tun: %s %s" % self.results["setup"]]
        problems = []
        rc, want, got, n, err = self.results.get("ncat", (None, "sent", "nothing", 0, "did not run"))
        if rc != 0 or want != got:
            problems.append("ncat over stf0: status %s, %d bytes, hash %s, sent %s: %s" % (rc, n, got, want, err))
        lines = board.user_lines("in6tcp", self.tag)
        if not lines or lines[0][2:4] != [str(self.size), "0"]:
            problems.append("the board's TCP over stf0: %s" % lines)
        if self.relay is not None and (self.relay.to_tun < 10 or self.relay.from_tun < 10):
            problems.append("the relay moved %d packets to Linux and %d to the board" % (
                self.relay.to_tun, self.relay.from_tun))
        rc, out = inet_check.run_split(["tshark", "-n", "-r", board.pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                                       ["-Y", "ip.src == %s && ip.proto == 41 && tcp" % BOARD, "-T", "fields",
                                        "-e", "ip.ttl", "-e", "ip.flags.df", "-e", "ip.dst", "-e", "ipv6.src",
                                        "-e", "ipv6.dst"])
        rows = [line.split("\t") for line in out.splitlines() if line.strip()]
        if rc != 0 or len(rows) < 10:
            problems.append("tshark found %d 6to4 TCP packets from the board (%s): %s" % (len(rows), rc, out))
        bad = [r for r in rows if r != ["30", "0", LINUX, self.board6, self.linux6]]
        if bad:
            problems.append("6to4 TCP packets not TTL 30, DF clear, %s to %s: %s" % (
                self.board6, self.linux6, bad[:4]))
        return problems


BOOTS = {"gif": [GifPing], "stf": [StfPing], "gif6": [Gif6Ping, Gif6Ptb], "gifecn": [GifEcn], "giftcp": [GifTcp],
         "gifnest": [GifNested], "stftcp": [StfTcp]}


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "tn%d" % (os.getpid() % 100000)
    commands = [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: inet_check.send_commands(commands)}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        nic, words = link_check.card(args, inet_check.NIC)
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(inet_check.RTC_TIME), "--timeout",
                str(args.timeout), "--cache", "strict", "--stats"] + link_check.nic_options(
                    nic + ",net=tap:" + tap) + [
                args.kernel, "ktest=link_board.*", "link_board",
                "%s=a,%s/%d,%sn,%d" % (getattr(cases[0], "program", "incmd"), BOARD, PREFIX,
                                       link_check.cap_words(args), inet_check.CMD_PORT)]
        argv += words
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        board.tap, board.pcap, board.peer = tap, pcap, peer
        problems = board.pump(handlers)
        peer.stop_capture()
    problems += link_check.judge_boot(board)
    if not board.user_lines("inaddr"):
        problems.append("the board did not configure its address")
    problems += link_check.check_cases(board, cases)
    problems += inet_check.tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 240)


if __name__ == "__main__":
    sys.exit(main())
