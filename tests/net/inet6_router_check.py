#!/usr/bin/env python3
"""The board as an IPv6 host behind Linux routers, on one bridged link.

The machinery is tests/net/inet6_check.py's (the test image with a Tulip on
a tap, the board program tests/user/inet_peer.c taking its commands over
IPv4, 192.0.2.2, Linux 192.0.2.1), but the tap is a port of a Linux bridge
and neighbour discovery is real both ways: no static neighbours.  Boots:

  router  the bridge is R1 (2001:db8::1/64, forwarding on); R2 is a
          namespace on the bridge (2001:db8::3/64) forwarding to a far host
          (2001:db8:2::2) over a link whose router end is 1280 bytes.  The
          board (2001:db8::2/64) has its default route via R1's link-local
          address.
          redirect: the board's datagram to the far host goes to R1, which
            forwards it to R2 and sends a redirect; later ones go to R2's
            MAC directly; the board's route to the far host is a dynamic
            host route via R2's link-local address; one redirect counted
          bad redirects: hand-made ones from R1 (no longer the first hop),
            with hop limit 254, and to a global target not the destination:
            each counted bad, the route and the board's next datagram still
            via R2
          toobig: the board's 1500-byte datagram draws R2's packet too big
            (1280); the host route's MTU is then 1280, later datagrams
            leave in fragments of at most 1280 bytes (1232 bytes of data
            each, the last the rest) and reach the far host whole
          tcp: the board sends 40000 bytes of a pattern over TCP6 to socat on
            the far host: no segment above 1280 bytes, full-sized ones at
            the lowered size, the far file the pattern
  mld     the bridge is an MLDv1 querier (queries every 4 s, maximum
          response delay 2 s) and a listener through socat on a group the
          board joins too; virtual time paced to the host's clock.  The
          board's reports: to the group, hop limit 1, router alert, within
          the maximum delay of their query, none after Linux's report in the
          same round; a leave after a round Linux answered sends no done,
          and a leave of a group only the board reported sends one, to
          ff02::2.

tshark reads every capture: ICMPv6 types and codes as the cases want, no
bad checksum, nothing malformed.  Any missing tool, namespace, tap or line
is a failure, never a skip.
"""
import os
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
from inet_check import LINUX, NIC, Case, cksum, end_wait, send_commands  # noqa: E402
from inet6_check import start_board, BOARD_LL, PEER_MAC, counters, ether6, eui64_link_local, fragments_of, ip6, \
    ipv6_frames, multicast_mac, sh, tshark  # noqa: E402
from link_check import CheckError  # noqa: E402

BOARD6 = "2001:db8::2"
R1_6 = "2001:db8::1"
R2_6 = "2001:db8::3"
R2_FAR6 = "2001:db8:2::1"
FAR6 = "2001:db8:2::2"
R1_MAC = PEER_MAC
R2_MAC = "00:00:5e:00:53:f0"
R2_FAR_MAC = "00:00:5e:00:53:f1"
FAR_MAC = "00:00:5e:00:53:f2"
R1_LL, R2_LL = eui64_link_local(R1_MAC), eui64_link_local(R2_MAC)
FAR_MTU = 1280
FAR_PORT, TCP_PORT = 7000, 5040
# Route flags
RTF_UP, RTF_GATEWAY, RTF_HOST, RTF_DYNAMIC, RTF_MODIFIED = 0x1, 0x2, 0x4, 0x10, 0x20
# ICMPv6 counters (net.inet6.icmp6.stats): received by type, path MTUs
# lowered, bad redirects
ICMP6_IN = 264
ICMP6_PMTU_LOWERED, ICMP6_BADREDIRECT = 534, 540
# MLD
GROUP, GROUP2 = "ff02::db8:1:1", "ff02::db8:1:2"
QUERY_S, MAXDELAY_S = 4, 2
MLD_QUERY, MLD_REPORT, MLD_DONE = 130, 131, 132


def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", ""))


def ns_exec(ns):
    return ("ip", "netns", "exec", ns)


def linux_ipv6_dev(dev, inside=(), forwarding=False):
    """IPv6 on dev with its modified EUI-64 link-local address, no router
    advertisements taken, real neighbour discovery."""
    for key, value in (("disable_ipv6", "0"), ("addr_gen_mode", "0"), ("accept_ra", "0"),
                       ("accept_redirects", "0"), ("forwarding", "1" if forwarding else "0")):
        sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.%s.%s=%s" % (dev, key, value))


def wait_addresses(devs, timeout=15):
    """Until no address of devs [(inside, dev)] is tentative."""
    end = time.monotonic() + timeout
    while True:
        pending = [(inside, dev) for inside, dev in devs
                   if "tentative" in sh(*inside, "ip", "-6", "addr", "show", "dev", dev)]
        if not pending:
            return
        if time.monotonic() > end:
            raise CheckError("addresses still tentative: %s" % pending)
        time.sleep(0.2)


def capture(inside, dev, pcap):
    p = subprocess.Popen([netns_peer.tool(inside[0]), *inside[1:], netns_peer.tool("tcpdump"), "--immediate-mode", "-U",
                          "-n", "-s", "0", "-i", dev, "-w", pcap] if inside else
                         [netns_peer.tool("tcpdump"), "--immediate-mode", "-U", "-n", "-s", "0", "-i", dev, "-w", pcap],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if b"listening on" not in p.stderr.readline():
        p.kill()
        raise CheckError("tcpdump on %s did not start" % dev)
    return p


def stop(p, signal_number=2):
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal_number)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def pattern(n):
    return bytes((i * 7 + n) & 0xFF for i in range(n))


def tcp_pattern(n):
    return bytes((i * 7 + 13) & 0xFF for i in range(n))


def icmp6_counts(board, before, after, indexes):
    b, a = counters(board, before, "net.inet6.icmp6.stats"), counters(board, after, "net.inet6.icmp6.stats")
    return {i: a.get(i, 0) - b.get(i, 0) for i in indexes}


# ---- router

class Routers:
    """The bridge (R1, this namespace), R2's and the far host's
    namespaces, their links and captures."""

    def __init__(self, tag, tap, outdir):
        self.tap, self.br, self.veth = tap, tag + "br", tag + "v"
        self.r2 = "%s%d-r2" % (netns_peer.NS_PREFIX, os.getpid())
        self.far = "%s%d-far" % (netns_peer.NS_PREFIX, os.getpid())
        self.far_pcap = os.path.join(outdir, "router-far.pcap")
        self.got = os.path.join(outdir, "tcp.got")
        self.procs = []

    def open(self):
        try:
            self._open()
        except BaseException:
            self.close()
            raise
        return self

    def _open(self):
        r2, far = ns_exec(self.r2), ns_exec(self.far)
        sh("ip", "link", "add", self.br, "type", "bridge")
        sh("ip", "link", "set", self.br, "address", R1_MAC)
        linux_ipv6_dev(self.br, forwarding=True)
        sh("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1")
        sh("ip", "link", "set", self.tap, "master", self.br)
        sh("ip", "addr", "add", "%s/24" % LINUX, "dev", self.br)
        for ns in (self.r2, self.far):
            sh("ip", "netns", "add", ns)
            sh(*ns_exec(ns), "ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", "r2a", "netns", self.r2)
        sh("ip", "link", "set", self.veth, "master", self.br)
        sh(*r2, "ip", "link", "add", "r2b", "type", "veth", "peer", "name", "far0", "netns", self.far)
        for inside, dev, mac, mtu in ((r2, "r2a", R2_MAC, 1500), (r2, "r2b", R2_FAR_MAC, FAR_MTU),
                                      (far, "far0", FAR_MAC, 1500)):
            sh(*inside, "ip", "link", "set", dev, "address", mac, "mtu", str(mtu))
            linux_ipv6_dev(dev, inside, forwarding=inside == r2)
        sh(*r2, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1")
        for dev in (self.veth, self.tap, self.br):
            sh("ip", "link", "set", dev, "up")
        for inside, dev in ((r2, "r2a"), (r2, "r2b"), (far, "far0")):
            sh(*inside, "ip", "link", "set", dev, "up")
        sh("ip", "-6", "addr", "add", R1_6 + "/64", "dev", self.br)
        sh(*r2, "ip", "-6", "addr", "add", R2_6 + "/64", "dev", "r2a")
        sh(*r2, "ip", "-6", "addr", "add", R2_FAR6 + "/64", "dev", "r2b")
        sh(*far, "ip", "-6", "addr", "add", FAR6 + "/64", "dev", "far0")
        wait_addresses([((), self.br), (r2, "r2a"), (r2, "r2b"), (far, "far0")])
        # R1 reaches the far link through R2 on the board's own link: what it
        # forwards there draws a redirect to R2.
        sh("ip", "-6", "route", "add", "2001:db8:2::/64", "via", R2_LL, "dev", self.br)
        sh(*far, "ip", "-6", "route", "add", "default", "via", R2_FAR6, "dev", "far0")
        self.procs.append(capture(far, "far0", self.far_pcap))
        # Readers on the cases' ports: no port unreachable comes back.
        for argv in (["socat", "-u", "UDP6-RECV:%d" % FAR_PORT, "/dev/null"],
                     ["socat", "-u", "TCP6-LISTEN:%d,bind=[%s],reuseaddr" % (TCP_PORT, FAR6), "CREATE:" + self.got]):
            self.procs.append(subprocess.Popen([netns_peer.tool("ip"), *far[1:], netns_peer.tool(argv[0])] + argv[1:],
                                               stderr=subprocess.PIPE))
        time.sleep(0.5)
        for p in self.procs[1:]:
            if p.poll() is not None:
                raise CheckError("socat on the far host ended at once: %s" % p.stderr.read().decode())

    def close(self, wait_tcp=0):
        if wait_tcp and len(self.procs) > 2:
            try:
                self.procs[2].wait(wait_tcp)
            except subprocess.TimeoutExpired:
                pass
        time.sleep(0.5)
        for p in self.procs:
            stop(p)
            if p.stderr:
                p.stderr.close()
        self.procs = []
        for dev in (self.veth, self.br):
            sh("ip", "link", "del", dev, check=False)
        for ns in (self.r2, self.far):
            sh("ip", "netns", "del", ns, check=False)


def icmp6_of(pcap, src=None, dst=None):
    """(ethernet destination, IPv6 header, ICMPv6 message) of a capture's
    ICMPv6 frames with no extension header."""
    return [(d, h, pl) for d, h, pl in ipv6_frames(pcap, src, dst) if h[6] == 58 and len(pl) >= 8]


def udp_frames_to(pcap, dst, src=BOARD6):
    """(ethernet destination, data) of the unfragmented UDP datagrams from
    src to dst."""
    return [(d, pl[8:]) for d, h, pl in ipv6_frames(pcap, src, dst) if h[6] == 17 and len(pl) >= 8]


class Redirect(Case):
    """The first datagram to the far host goes to R1's MAC; R1 forwards it
    and redirects the board to R2 (from its link-local address, hop limit
    255, target R2's link-local address, destination the far host); the two
    after it go to R2's MAC.  All three reach the far host.  The board's
    route to the far host is then an up, dynamic host route via R2's
    link-local address (not modified: it is new), its redirect counted
    received and none counted bad."""

    tag = "redirect"
    texts = (b"via-r1", b"via-r2-a", b"via-r2-b")

    def commands(self):
        c = ["stat6", "r0", "net.inet6.icmp6.stats", "s6", FAR6, str(FAR_PORT), self.texts[0].decode(), "sleep", "1500"]
        for t in self.texts[1:]:
            c += ["s6", FAR6, str(FAR_PORT), t.decode(), "sleep", "300"]
        return c + ["rtm6", "redirect", FAR6, "stat6", "r1", "net.inet6.icmp6.stats"]

    def handlers(self):
        return {}

    def check(self, board):
        problems = []
        sent = {data: d for d, data in udp_frames_to(board.pcap, FAR6) if data in self.texts}
        want = {self.texts[0]: mac_bytes(R1_MAC), self.texts[1]: mac_bytes(R2_MAC),
                self.texts[2]: mac_bytes(R2_MAC)}
        if sent != want:
            problems.append("the board's datagrams to the far host went to %s, wanted %s"
                            % ({k: v.hex() for k, v in sent.items()}, {k: v.hex() for k, v in want.items()}))
        heard = [data for _, data in udp_frames_to(board.far_pcap, FAR6) if data in self.texts]
        if heard != list(self.texts):
            problems.append("the far host heard %s, wanted %s" % (heard, list(self.texts)))
        redirects = [(h[7], socket.inet_ntop(socket.AF_INET6, m[8:24]), socket.inet_ntop(socket.AF_INET6, m[24:40]))
                     for _, h, m in icmp6_of(board.pcap, R1_LL, BOARD6) if m[0] == 137 and m[1] == 0]
        # Less those BadRedirects makes.
        redirects = [r for r in redirects if r[1] != "fe80::99"]
        if redirects != [(255, R2_LL, FAR6)]:
            problems.append("R1's redirects (hop limit, target, destination): %s" % redirects)
        rt = [w[3:] for w in board.user_lines("in6rtm", "redirect")]
        if len(rt) != 1 or len(rt[0]) != 3 or rt[0][1] != R2_LL or \
                int(rt[0][0], 16) & (RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC | RTF_MODIFIED) != \
                RTF_UP | RTF_GATEWAY | RTF_HOST | RTF_DYNAMIC:
            problems.append("the board's route to %s: %s, wanted an up dynamic host route via %s"
                            % (FAR6, rt, R2_LL))
        got = icmp6_counts(board, "r0", "r1", (ICMP6_IN + 137, ICMP6_BADREDIRECT))
        if got != {ICMP6_IN + 137: 1, ICMP6_BADREDIRECT: 0}:
            problems.append("ICMPv6 counters (redirects received, bad) moved by %s" % got)
        return problems


def redirect_message(src, target, dest):
    """A redirect to the board from src, RFC 4861's layout, no options."""
    body = struct.pack(">BBHI16s16s", 137, 0, 0, 0, socket.inet_pton(socket.AF_INET6, target),
                       socket.inet_pton(socket.AF_INET6, dest))
    pseudo = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, BOARD6) + \
        struct.pack(">IxxxB", len(body), 58)
    c = cksum(pseudo + body)
    return body[:2] + struct.pack(">H", c) + body[4:]


class BadRedirects(Case):
    """Redirects the board must refuse, after R1's took effect: from R1,
    no longer the far host's first hop; from R2 with hop limit 254; from R2
    to a target neither link-local nor the destination.  Each is counted
    bad, the route to the far host stays via R2, and the board's next
    datagram there still goes to R2's MAC."""

    tag = "badredir"
    port = 7003
    rows = ((R1_LL, R1_MAC, 255, "fe80::99"), (R2_LL, R2_MAC, 254, "fe80::99"), (R2_LL, R2_MAC, 255, "2001:db8::99"))

    def commands(self):
        return ["stat6", "b0", "net.inet6.icmp6.stats", "w", self.tag, str(self.port), "rtm6", self.tag, FAR6,
                "s6", FAR6, str(FAR_PORT), "after-bad", "sleep", "300", "stat6", "b1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        try:
            for src, mac, hlim, target in self.rows:
                board.peer.send_raw(ether6(ip6(src, BOARD6, 58, redirect_message(src, target, FAR6), hlim=hlim),
                                           src=mac_bytes(mac)))
                time.sleep(0.2)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        got = icmp6_counts(board, "b0", "b1", (ICMP6_IN + 137, ICMP6_BADREDIRECT))
        if got != {ICMP6_IN + 137: len(self.rows), ICMP6_BADREDIRECT: len(self.rows)}:
            problems.append("ICMPv6 counters (redirects received, bad) moved by %s, wanted %d each"
                            % (got, len(self.rows)))
        rt = [w[3:] for w in board.user_lines("in6rtm", self.tag)]
        if len(rt) != 1 or rt[0][1:2] != [R2_LL]:
            problems.append("the board's route to %s after the refused redirects: %s" % (FAR6, rt))
        sent = [d for d, data in udp_frames_to(board.pcap, FAR6) if data == b"after-bad"]
        if sent != [mac_bytes(R2_MAC)]:
            problems.append("the board's datagram after them went to %s" % [d.hex() for d in sent])
        return problems


class TooBig(Case):
    """The board's datagram of 1452 bytes (a 1500-byte packet) cannot cross
    R2's 1280-byte link: R2's packet too big (MTU 1280, quoting it) comes
    back, one path MTU is lowered, and the host route's MTU is 1280.  The
    same 1452 bytes again, and 3000 bytes, then leave as fragments of 1232
    bytes of data and the rest (packets of at most 1280 bytes), one
    identification each, and the far host reassembles both whole with a
    good checksum."""

    tag = "toobig"

    def commands(self):
        return ["stat6", "p0", "net.inet6.icmp6.stats", "s6", FAR6, str(FAR_PORT), "#1452", "sleep", "1500",
                "rtm6", "toobig", FAR6, "s6", FAR6, str(FAR_PORT), "#1452", "s6", FAR6, str(FAR_PORT), "#3000",
                "sleep", "1000", "stat6", "p1", "net.inet6.icmp6.stats"]

    def handlers(self):
        return {}

    def check(self, board):
        problems = []
        big = [(h[7], struct.unpack(">I", m[4:8])[0], len(m)) for _, h, m in icmp6_of(board.pcap, R2_6, BOARD6)
               if m[0] == 2]
        if len(big) != 1 or big[0][1] != FAR_MTU or big[0][2] != FAR_MTU - 40:
            problems.append("R2's packets too big (hop limit, MTU, length): %s, wanted one of MTU %d quoting "
                            "%d bytes" % (big, FAR_MTU, FAR_MTU - 48))
        rt = [w[3:] for w in board.user_lines("in6rtm", "toobig")]
        if len(rt) != 1 or rt[0][1:] != [R2_LL, str(FAR_MTU)]:
            problems.append("the board's route to %s after the report: %s, wanted MTU %d via %s"
                            % (FAR6, rt, FAR_MTU, R2_LL))
        got = icmp6_counts(board, "p0", "p1", (ICMP6_IN + 2, ICMP6_PMTU_LOWERED))
        if got != {ICMP6_IN + 2: 1, ICMP6_PMTU_LOWERED: 1}:
            problems.append("ICMPv6 counters (too big received, path MTUs lowered) moved by %s" % got)
        whole = [len(data) for _, data in udp_frames_to(board.pcap, FAR6) if len(data) == 1452]
        if whole != [1452]:
            problems.append("unfragmented 1452-byte datagrams from the board: %d, wanted the first only" % len(whole))
        groups = list(fragments_of(board.pcap, BOARD6, FAR6).values())
        want = [[(0, 1232, True), (1232, 228, False)], [(0, 1232, True), (1232, 1232, True), (2464, 544, False)]]
        if groups != want:
            problems.append("the board's fragments (offset, data, more) %s, wanted %s" % (groups, want))
        reassembled = tshark(board.far_pcap, "udp && ipv6.src == %s && udp.dstport == %d && ipv6.fragment.count"
                             % (BOARD6, FAR_PORT), ["udp.length", "udp.checksum.status", "ipv6.fragment.count"])
        if reassembled != [["1460", "1", "2"], ["3008", "1", "3"]]:
            problems.append("the far host's reassembly (length, checksum, fragments): %s" % reassembled)
        return problems


class Tcp(Case):
    """40000 bytes of the pattern over TCP6 from the board to socat on the
    far host after the path MTU was lowered: no segment from the board
    above 1280 bytes, most at the lowered size, no packet too big about
    them, and the far host's file the pattern."""

    tag = "tcp"
    size = 40000

    def commands(self):
        return ["t6", self.tag, FAR6, str(TCP_PORT), str(self.size)]

    def handlers(self):
        return {}

    def check(self, board):
        problems = []
        lines = [w[2:] for w in board.user_lines("in6tcp", self.tag)]
        if lines != [[str(self.size), "0"]]:
            problems.append("the board's TCP lines %s, wanted %d bytes sent and a clean end" % (lines, self.size))
        got = open(board.routers.got, "rb").read() if os.path.exists(board.routers.got) else None
        if got != tcp_pattern(self.size):
            problems.append("the far host's file: %s bytes, not the pattern" % (None if got is None else len(got)))
        segs = [(40 + struct.unpack(">H", h[4:6])[0], len(pl) - (pl[12] >> 4) * 4)
                for _, h, pl in ipv6_frames(board.pcap, BOARD6, FAR6)
                if h[6] == 6 and len(pl) >= 20 and struct.unpack(">H", pl[2:4])[0] == TCP_PORT]
        data = [s for s in segs if s[1] > 0]
        if not data or max(p for p, _ in data) > FAR_MTU:
            problems.append("the board's TCP packets to the far host, largest %s bytes, wanted at most %d"
                            % (max((p for p, _ in data), default=None), FAR_MTU))
        elif sum(n for p, n in data if p >= FAR_MTU - 12) * 2 < self.size:
            problems.append("less than half the data in segments near %d bytes: %s" % (FAR_MTU, sorted(set(data))))
        big = [m for _, h, m in icmp6_of(board.pcap, R2_6, BOARD6) if m[0] == 2 and len(m) >= 48 and m[8 + 6] == 6]
        if big:
            problems.append("%d packets too big about the board's TCP segments" % len(big))
        return problems


# ---- mld

def mld_messages(pcap):
    """(time, source, IPv6 destination, ethernet destination, hop limit,
    router alert, type, maximum delay in ms, group) of the capture's MLD
    messages (behind a hop-by-hop header or not)."""
    out = []
    for sec, frac, raw, _ in netns_peer.read_pcap(pcap):
        if len(raw) < 54 or raw[12:14] != b"\x86\xdd":
            continue
        h, pl = raw[14:54], raw[54:]
        nh, at, alert = h[6], 0, False
        if nh == 0 and len(pl) >= 8:
            end = (pl[1] + 1) * 8
            i = 2
            while i < min(end, len(pl)):
                if pl[i] == 0:
                    i += 1
                    continue
                if i + 1 < len(pl) and pl[i] == 5 and pl[i + 1] == 2 and pl[i + 2:i + 4] == b"\x00\x00":
                    alert = True
                i += 2 + (pl[i + 1] if i + 1 < len(pl) else 0)
            nh, at = pl[0], end
        m = pl[at:]
        if nh != 58 or len(m) < 24 or m[0] not in (MLD_QUERY, MLD_REPORT, MLD_DONE):
            continue
        out.append((sec + frac / 1e6, socket.inet_ntop(socket.AF_INET6, h[8:24]),
                    socket.inet_ntop(socket.AF_INET6, h[24:40]), raw[:6], h[7], alert, m[0],
                    struct.unpack(">H", m[4:6])[0], socket.inet_ntop(socket.AF_INET6, m[8:24])))
    return out


class Mld(Case):
    """GROUP, joined by Linux's listener on the bridge and by the board:
    over the bridge's queries the board's reports come within the maximum
    delay of their query, never after Linux's report of the same round;
    once a round went to Linux, the board leaves and sends no done.
    GROUP2, joined by the board alone: after the board answered a query
    it leaves and sends a done to ff02::2.  Every report and done of the
    board comes from its link-local address with hop limit 1 and a router
    alert, to the group's 33:33 address (the done to 33:33:00:00:00:02)."""

    tag = "mld"
    rounds_least = 3
    deadline_s = 90

    def __init__(self):
        self.notes = []

    def commands(self):
        return ["stat6", "m0", "net.inet6.icmp6.stats", "r6", "mldA", "6010", "1", GROUP,
                "r6", "mldB", "6011", "1", GROUP2, "sleep", "500", "stat6", "m1", "net.inet6.icmp6.stats"]

    def handlers(self):
        return {"mldA": lambda board: self.leave_after(board, GROUP, 6010, True),
                "mldB": lambda board: self.leave_after(board, GROUP2, 6011, False)}

    def leave_after(self, board, group, port, linux_first):
        """Ends the board's membership between rounds, once the last
        completed round was answered by Linux alone (linux_first) or by the
        board."""
        joined = time.time()
        end = joined + self.deadline_s
        try:
            while time.time() < end:
                now = time.time()
                msgs = mld_messages(board.pcap)
                queries = [t for t, _, _, _, _, _, kind, _, g in msgs if kind == MLD_QUERY and g == "::" and t > joined]
                closed = [t for t in queries if MAXDELAY_S + 0.4 < now - t < QUERY_S - 0.6]
                if len(queries) >= self.rounds_least and closed:
                    q = closed[-1]
                    reports = [(t, src) for t, src, _, _, _, _, kind, _, g in msgs
                               if kind == MLD_REPORT and g == group and t > q]
                    if reports and (reports[-1][1] != BOARD_LL) == linux_first and \
                            all((src != BOARD_LL) == linux_first for _, src in reports):
                        break
                time.sleep(0.1)
            else:
                self.notes.append("no round of %s went to %s within %d s"
                                  % (group, "Linux" if linux_first else "the board", self.deadline_s))
        finally:
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                s.sendto(b"leave", (BOARD_LL, port, 0, socket.if_nametoindex(board.br)))

    def check(self, board):
        problems = list(self.notes)
        msgs = mld_messages(board.pcap)
        mine = [m for m in msgs if m[1] == BOARD_LL and m[8] in (GROUP, GROUP2)]
        for t, src, dst, edst, hlim, alert, kind, _, g in mine:
            want = "ff02::2" if kind == MLD_DONE else g
            if kind == MLD_QUERY or (dst, edst, hlim, alert) != (want, multicast_mac(want), 1, True):
                problems.append("the board's MLD message %d for %s: to %s (%s), hop limit %d, router alert %s"
                                % (kind, g, dst, edst.hex(), hlim, alert))
        queries = [m[0] for m in msgs if m[6] == MLD_QUERY and m[8] == "::"]
        delays = [m[7] for m in msgs if m[6] == MLD_QUERY and m[8] == "::"]
        if set(delays) != {MAXDELAY_S * 1000}:
            problems.append("the bridge's query delays %s, wanted %d ms" % (set(delays), MAXDELAY_S * 1000))
        # Rounds of a group start with the first query after the board's
        # join report: until then its report is an unsolicited one.
        joined = {g: min((m[0] for m in mine if m[6] == MLD_REPORT and m[8] == g), default=float("inf"))
                  for g in (GROUP, GROUP2)}
        answered, suppressed, late = [], 0, []
        for i, q in enumerate(queries):
            nxt = queries[i + 1] if i + 1 < len(queries) else float("inf")
            for g in (g for g in (GROUP, GROUP2) if joined[g] < q):
                rs = [(m[0], m[1]) for m in msgs if m[6] == MLD_REPORT and m[8] == g and q < m[0] < nxt]
                board_rs = [t for t, src in rs if src == BOARD_LL]
                linux_rs = [t for t, src in rs if src != BOARD_LL]
                answered += [t - q for t in board_rs[:1]]
                # The board's report must come before Linux's has had time to
                # reach it (the emulator's way in takes a few milliseconds).
                if board_rs and linux_rs and linux_rs[0] + 0.1 < board_rs[0]:
                    late.append((g, round(q - msgs[0][0], 3), round(linux_rs[0] - q, 3), round(board_rs[0] - q, 3)))
                if linux_rs and not board_rs:
                    suppressed += 1
        if late:
            problems.append("the board reported after Linux's report of the round (group, query, Linux's, "
                            "the board's): %s" % late)
        if not suppressed:
            problems.append("no round where Linux's report kept the board's back")
        if not answered or max(answered) > MAXDELAY_S + 0.25 or max(answered) < 0.1:
            problems.append("the board's report delays after queries %s, wanted within %d s and not all at once"
                            % ([round(d, 3) for d in answered], MAXDELAY_S))
        # The leave is the board's read of the datagram to its port: a done
        # is due when the board sent the group's last report before it.
        for g, port, linux_last in ((GROUP, 6010, True), (GROUP2, 6011, False)):
            leave = [sec + frac / 1e6 for sec, frac, raw, _ in netns_peer.read_pcap(board.pcap)
                     if len(raw) >= 62 and raw[12:14] == b"\x86\xdd" and raw[20] == 17 and
                     raw[38:54] == socket.inet_pton(socket.AF_INET6, BOARD_LL) and
                     struct.unpack(">H", raw[56:58])[0] == port]
            if len(leave) != 1:
                problems.append("%d datagrams ending the board's membership of %s" % (len(leave), g))
                continue
            last = [m[1] for m in msgs if m[6] == MLD_REPORT and m[8] == g and m[0] < leave[0]][-1:]
            if not (last and last[0] != BOARD_LL if linux_last else last == [BOARD_LL]):
                problems.append("the last report of %s before the leave came from %s, not from %s"
                                % (g, last, "Linux" if linux_last else "the board"))
                continue
            want = 0 if linux_last else 1
            dones = [m for m in mine if m[6] == MLD_DONE and m[8] == g]
            if len(dones) != want or (dones and dones[0][0] < leave[0]):
                problems.append("%d done messages for %s, wanted %d after the leave" % (len(dones), g, want))
        got = icmp6_counts(board, "m0", "m1", (3 + MLD_DONE,))
        if got != {3 + MLD_DONE: 1}:
            problems.append("done messages counted: %s, wanted 1" % got)
        return problems


def start_querier(br):
    """The bridge's queries to its ports and to its own stack come from
    timers of their own, started together only when the querier starts:
    with the board's port up, Linux's listener and the board hear each
    query at the same moment."""
    sh("ip", "link", "set", br, "type", "bridge", "mcast_querier", "1")


# ---- the boots

BOOTS = {"router": [Redirect, BadRedirects, TooBig, Tcp], "mld": [Mld]}


def tshark_problems(pcap, icmp6_wanted):
    """tshark's verdict: nothing malformed, no bad checksum, and ICMPv6 of
    the (type, code) pairs wanted only."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    problems = []
    # Linux's software checksum writes 0xFFFF for a sum of 0x0000 (RFC 1624):
    # the same number, excused from Linux only.
    bad = tshark(pcap, '(udp.checksum.status == "Bad" || icmpv6.checksum.status == "Bad" || '
                 '(tcp.checksum.status == "Bad" && !(tcp.checksum.ffff && ipv6.src != %s)) || '
                 '_ws.malformed || _ws.expert.severity == error)' % BOARD6,
                 ["frame.number", "_ws.col.Info"])
    if bad:
        problems.append("tshark flags frames in %s: %s" % (os.path.basename(pcap), bad[:20]))
    kinds = {(int(t.split(",")[0]), int(c.split(",")[0])) for t, c in
             (r[:2] for r in tshark(pcap, "icmpv6", ["icmpv6.type", "icmpv6.code"]))}
    if not kinds <= set(icmp6_wanted):
        problems.append("ICMPv6 (type, code) in %s: %s beyond %s" % (os.path.basename(pcap), sorted(kinds),
                                                                    sorted(icmp6_wanted)))
    return problems


ND = {(133, 0), (134, 0), (135, 0), (136, 0)}
MLD = {(130, 0), (131, 0), (132, 0), (143, 0)}


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tag = "r6%d" % (os.getpid() % 100000)
    commands = ["a6", BOARD6 + "/64"]
    if name == "router":
        commands += ["gw6", "::/0", R1_LL]
    # Duplicate detection runs out before the cases.
    commands += ["sleep", "3000"] + [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: send_commands(commands)}
    if name == "mld":
        handlers["cmds"] = lambda board: (start_querier(tag + "br"), send_commands(commands))
    for c in cases:
        handlers.update(c.handlers())
    routers = listener = None
    with netns_peer.Peer(tap=tag, pcap=pcap) as peer:
        try:
            if name == "router":
                routers = Routers(tag, tag, outdir).open()
            else:
                br = tag + "br"
                sh("ip", "link", "add", br, "type", "bridge", "mcast_snooping", "1", "mcast_mld_version", "1",
                   "mcast_query_interval", str(QUERY_S * 100), "mcast_startup_query_interval", "100",
                   "mcast_query_response_interval", str(MAXDELAY_S * 100))
                sh("ip", "link", "set", br, "address", R1_MAC)
                linux_ipv6_dev(br)
                sh("sysctl", "-q", "-w", "net.ipv6.conf.%s.force_mld_version=1" % br)
                sh("ip", "link", "set", tag, "master", br)
                # The board's port counts as a router port, so the bridge
                # passes Linux's own reports to it.
                sh("ip", "link", "set", tag, "type", "bridge_slave", "mcast_router", "2")
                sh("ip", "addr", "add", "%s/24" % LINUX, "dev", br)
                sh("ip", "link", "set", br, "up")
                wait_addresses([((), br)])
                listener = peer.spawn([netns_peer.tool("socat"), "-u",
                                       "UDP6-RECV:6012,ipv6-join-group=[%s]:%s" % (GROUP, br), "/dev/null"],
                                      stderr=subprocess.PIPE)
                time.sleep(0.5)
                if listener.poll() is not None:
                    raise CheckError("socat in %s ended at once: %s" % (GROUP, listener.stderr.read().decode()))
            board = start_board(args, peer, [NIC + ",net=tap:" + tag], outdir, name, realtime=name == "mld")
            board.tap, board.br, board.pcap, board.peer, board.routers = tag, tag + "br", pcap, peer, routers
            board.far_pcap = routers.far_pcap if routers else None
            problems = board.pump(handlers)
            if routers:
                routers.close(wait_tcp=10)
            peer.stop_capture()
        finally:
            if routers:
                routers.close()
            if name == "mld":
                sh("ip", "link", "del", tag + "br", check=False)
    problems += link_check.judge_boot(board)
    problems += link_check.check_cases(board, cases)
    if name == "router":
        wanted = ND | MLD | {(137, 0), (2, 0)}
        problems += tshark_problems(pcap, wanted) + tshark_problems(board.far_pcap, ND | MLD)
    else:
        problems += tshark_problems(pcap, ND | MLD)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 300)


if __name__ == "__main__":
    sys.exit(main())
