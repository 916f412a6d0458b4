#!/usr/bin/env python3
"""IPv6 multicast routing on the board between two Tulips, driven by the
in-guest daemon (tests/user/mroute6d.c) and checked from Linux.

The topology and machinery are tests/net/inet6_check.py's `route` boot:
the board between this namespace (2001:db8::/64) and a far one
(2001:db8:1::/64), static neighbours, forwarding on.  The daemon takes mifs
0 and 1 on the two Tulips and mif 2 as the register mif, answers each
missing-cache message with an entry from the arrival mif to the other
interface mifs, and answers requests (counters, delays, silence) on an IPv4
port.  Boot `route`:

  flow    socat's datagrams to a global group reach a listener in the far
          namespace (socat ipv6-join-group) with their hop limit lowered by
          one, after one missing-cache message and one entry; a burst while
          the daemon takes its time: the first five held and forwarded in
          order, the rest dropped; a message left unanswered: the held
          datagram expires and the next one asks again; the board's own
          datagram to a group leaves its interface with its own hop limit,
          the forwarded copy one less; Linux's fragments forwarded as they
          came; hop limit 1 and link scope neither forwarded nor asked
          about, site scope forwarded; the far host's group datagram
          routed the other way; the source-group and mif counters against
          the wire
  pim     PIM registers made with scapy, one at a time against
          net.inet6.pim6.stats: null (seen by the daemon's PIM socket, not
          forwarded), unicast inner (bad), multicast inner (decapsulated,
          forwarded to the far group with one hop less), a bad checksum, a
          wrong version, a short one, an inner packet too big for the
          links (in Linux's fragments: dropped, then with mcast_pmtu
          answered with packet too big); then a native datagram of the
          registered flow counted as arriving on the wrong mif and reported
  again   routing after MRT6_DONE and after the daemon's socket closes
          without it; an entry forwarding to the register mif hands the
          daemon the whole packet

tshark reads both captures: no bad checksum and nothing malformed but the
frames made so on purpose.  Any missing tool, namespace, tap or line is a
failure, never a skip.
"""
import ipaddress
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
from inet_check import BOARD, LINUX, NIC, Case, end_wait, send_commands  # noqa: E402
from inet6_check import (BOARD6, BOARD_LL, BOARD_MAC, BOARD_MAC2, FAR_BOARD6, FAR_HOST_MAC, FAR_LINUX6,  # noqa: E402
                         LINUX6, PEER_MAC, FarSide, deltas, ether6, ip6, ipv6_frames, linux_ipv6, sh,
                         fragments_of, start_board, tshark, tshark_problems, udp6)
from link_check import CheckError  # noqa: E402

DAEMON_PORT = 4998
G_FLOW, G_BURST, G_SILENT, G_OWN, G_REG, G_NULL, G_HOP1 = ("ff0e::db8:%d" % i for i in range(1, 8))
G_LINK = "ff02::db8:7"
G_AGAIN = "ff0e::db8:9"
G_BIG = "ff0e::db8:a"
G_SITE, G_BACK = "ff05::db8:b", "ff0e::db8:c"
G_FULL = ["ff0e::db8:1%02x" % k for k in range(8)]
G_DEL = "ff0e::db8:d"
# Linux's fragments of an oversized register
FRAG_SIZE = 1400
BIG = b"F" * 3000 + b"\n"
# mifs the daemon makes, in order
NEAR_MIF, FAR_MIF, REG_MIF = 0, 1, 2
HOPS = 16
# PIM counters (net.inet6.pim6.stats)
PIM_RCV, PIM_TOOSHORT, PIM_BADSUM, PIM_BADVERSION, PIM_REGISTERS, PIM_BADREGISTERS = range(6)
# Upcall types
NOCACHE, WRONGMIF = 1, 2


def norm(a):
    return str(ipaddress.IPv6Address(a))


def daemon(request, timeout=10):
    """The daemon's answer to one request: its lines, split in words."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(request.encode(), (BOARD, DAEMON_PORT))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            raise CheckError("the daemon did not answer %r" % request)
    return [line.split() for line in data.decode().splitlines()]


def group_sender(hops=HOPS):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, hops)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(group_sender.tap))
    return s


def socat_to_group(tap, group, port, text, hops=HOPS, inside=()):
    # Linux's IPV6_MULTICAST_HOPS is 18 at level 41.
    argv = ["socat", "-u", "-", "UDP6-SENDTO:[%s]:%d,so-bindtodevice=%s,setsockopt-int=41:18:%d"
            % (group, port, tap, hops)]
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    if inside:
        argv = [netns_peer.tool("ip"), "netns", "exec", inside] + argv
    r = subprocess.run(argv, input=text, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise CheckError("socat to %s: status %d: %s" % (group, r.returncode, r.stderr.decode(errors="replace")))


class Listener:
    """socat in the far namespace, joined to a group on its interface,
    writing what it reads."""

    def __init__(self, far, group, port):
        self.proc = subprocess.Popen(
            [netns_peer.tool("ip"), "netns", "exec", far.ns, netns_peer.tool("socat"), "-u",
             "UDP6-RECV:%d,ipv6-join-group=[%s]:host0" % (port, group), "STDOUT"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def close(self):
        time.sleep(0.5)
        self.proc.kill()
        out, err = self.proc.communicate(10)
        return out.decode(errors="replace").split()


def far_texts(board, group):
    """(UDP payload, hop limit) of the far capture's datagrams to group, in
    order."""
    return [(pl[8:].decode(errors="replace").strip(), h[7]) for _, h, pl in ipv6_frames(board.far_pcap, dst=group)
            if h[6] == 17 and len(pl) > 8]


def upcalls(board, group):
    """The daemon's (type, mif, source, hop limit) messages for group."""
    return [(int(w[2]), int(w[3]), w[4], int(w[6])) for w in board.user_lines("mrdup", "mr")
            if len(w) == 8 and w[5] == group]


def entries(board, group):
    return [w[2:] for w in board.user_lines("mrdmfc", "mr") if len(w) >= 8 and w[3] == group]


class Flow(Case):
    """The daemon's forwarding of Linux's group datagrams and of the
    board's own (see the module's text)."""

    tag = "flow"
    burst = 7

    def __init__(self):
        self.heard, self.stats = [], []

    def commands(self):
        return ["w", self.tag, "7", "s6h", G_OWN, "7004", "9", "board-own", "sleep", "1500"]

    def peer_part(self, board):
        listener = Listener(board.far, G_FLOW, 7001)
        try:
            time.sleep(1)
            for k in range(3):
                socat_to_group(board.tap, G_FLOW, 7001, b"g1-%d\n" % k)
                time.sleep(0.3)
            # In Linux's fragments, each forwarded as it comes.
            socat_to_group(board.tap, G_FLOW, 7001, BIG)
            # Neither forwarded nor asked about.
            socat_to_group(board.tap, G_HOP1, 7001, b"hop-limit-1\n", hops=1)
            socat_to_group(board.tap, G_LINK, 7001, b"link-scope\n")
            # Both links in the one site zone there is.
            socat_to_group(board.tap, G_SITE, 7001, b"site-scope\n")
            socat_to_group("host0", G_BACK, 7001, b"from-far\n", inside=board.far.ns)
            time.sleep(0.3)
            daemon("delay 700")
            with group_sender() as s:
                for k in range(self.burst):
                    s.sendto(b"g2-%d" % k, (G_BURST, 7002))
                    time.sleep(0.02)
            time.sleep(1.5)
            daemon("delay 0")
            daemon("ignore 1")
            with group_sender() as s:
                s.sendto(b"g3-unanswered", (G_SILENT, 7003))
                # Held for six quarter-second ticks at most.
                time.sleep(3.5)
                s.sendto(b"g3-answered", (G_SILENT, 7003))
            time.sleep(1)
            self.stats = daemon("stats flow")
        finally:
            self.heard = listener.close()
            end_wait(7)

    def check(self, board):
        problems = []
        if self.heard != ["g1-0", "g1-1", "g1-2", BIG.decode().strip()]:
            problems.append("the far listener read %s" % [h[:20] for h in self.heard])
        want = [("g1-%d" % k, HOPS - 1) for k in range(3)]
        if far_texts(board, G_FLOW) != want:
            problems.append("%s on the far link: %s, wanted %s" % (G_FLOW, far_texts(board, G_FLOW), want))
        near, beyond = fragments_of(board.pcap, LINUX6, G_FLOW), fragments_of(board.far_pcap, LINUX6, G_FLOW)
        if len(near) != 1 or beyond != near:
            problems.append("Linux's fragments to %s: %s, on the far link %s" % (G_FLOW, near, beyond))
        hops = {h[7] for _, h, _ in ipv6_frames(board.far_pcap, dst=G_FLOW)}
        if hops != {HOPS - 1}:
            problems.append("hop limits on the far link to %s: %s" % (G_FLOW, hops))
        if far_texts(board, G_SITE) != [("site-scope", HOPS - 1)]:
            problems.append("%s on the far link: %s" % (G_SITE, far_texts(board, G_SITE)))
        back = [(pl[8:].strip(), h[7]) for _, h, pl in ipv6_frames(board.pcap, FAR_LINUX6, G_BACK) if h[6] == 17]
        if back != [(b"from-far", HOPS - 1)]:
            problems.append("the far host's group datagram on the near link: %s" % back)
        want = ([(NOCACHE, FAR_MIF, FAR_LINUX6, HOPS - 1)], [[FAR_LINUX6, G_BACK, str(FAR_MIF), "1", "0", "0"]])
        if (upcalls(board, G_BACK), entries(board, G_BACK)) != want:
            problems.append("the daemon's messages and entries for %s: %s %s, wanted %s"
                            % (G_BACK, upcalls(board, G_BACK), entries(board, G_BACK), want))
        for group in (G_HOP1, G_LINK):
            if ipv6_frames(board.far_pcap, dst=group) or upcalls(board, group):
                problems.append("%s forwarded or asked about: %s" % (group, upcalls(board, group)))
        # One message per new flow, with the held packet's lowered hop limit.
        for group, msgs in ((G_FLOW, 1), (G_BURST, 1), (G_SILENT, 2)):
            want = [(NOCACHE, NEAR_MIF, LINUX6, HOPS - 1)] * msgs
            if upcalls(board, group) != want:
                problems.append("the daemon's messages for %s: %s, wanted %s" % (group, upcalls(board, group), want))
            want = [[LINUX6, group, str(NEAR_MIF), "2", "0", "0"]]
            if entries(board, group) != want:
                problems.append("the daemon's entries for %s: %s, wanted %s" % (group, entries(board, group), want))
        # The message comes before its entry.
        lines = [w for w in (line[len(link_check.USER):].split() for line in board.lines
                             if line.startswith(link_check.USER))
                 if w and w[0] in ("mrdup", "mrdmfc") and len(w) > 5 and G_FLOW in w]
        if [w[0] for w in lines] != ["mrdup", "mrdmfc"]:
            problems.append("the daemon's lines for %s: %s" % (G_FLOW, lines))
        want = [("g2-%d" % k, HOPS - 1) for k in range(5)]
        if far_texts(board, G_BURST) != want:
            problems.append("the burst on the far link: %s, wanted the first five held %s"
                            % (far_texts(board, G_BURST), want))
        if far_texts(board, G_SILENT) != [("g3-answered", HOPS - 1)]:
            problems.append("the unanswered flow on the far link: %s" % far_texts(board, G_SILENT))
        # Counted as they arrived on the near link, less the dropped.
        sg = {(w[2], w[3]): w[4:] for w in self.stats if w[0] == "mrdsg"}
        for group, kept in ((G_FLOW, slice(None)), (G_BURST, slice(5)), (G_SILENT, slice(1, None))):
            sizes = [40 + len(pl) for _, h, pl in ipv6_frames(board.pcap, LINUX6, group)
                     if b"after-done" not in pl][kept]
            want = [str(len(sizes)), str(sum(sizes)), "0", "0", "0"]
            if sg.get((LINUX6, group)) != want:
                problems.append("counters of %s (packets, bytes, wrong mif, rc, errno): %s, wanted %s"
                                % (group, sg.get((LINUX6, group)), want))
        mifs = {w[2]: w[3:] for w in self.stats if w[0] == "mrdcnt"}
        arrived = 3 + sum(len(f) for f in near.values()) + 1 + 5 + 1
        want = {str(NEAR_MIF): [str(arrived), "1"], str(FAR_MIF): ["1", str(arrived)], str(REG_MIF): ["0", "0"]}
        got = {k: v[:2] for k, v in mifs.items() if k in want}
        if got != want:
            problems.append("mif packets in and out %s, wanted %s" % (got, want))
        if mifs.get("3", [])[-2:] != ["-1", "22"]:
            problems.append("the counters of mif 3 (one past the last): %s, wanted EINVAL" % mifs.get("3"))
        # The board's own datagram: its hop limit on its own link, one less
        # beyond (held until the daemon's entry, then forwarded).
        own = [h[7] for _, h, pl in ipv6_frames(board.pcap, src=BOARD6, dst=G_OWN) if h[6] == 17]
        if own != [9]:
            problems.append("the board's own datagram on its link with hop limits %s, wanted [9]" % own)
        if far_texts(board, G_OWN) != [("board-own", 8)]:
            problems.append("the board's own datagram on the far link: %s, wanted hop limit 8"
                            % far_texts(board, G_OWN))
        want = [(NOCACHE, NEAR_MIF, BOARD6, 9)]
        if upcalls(board, G_OWN) != want:
            problems.append("the daemon's messages for the board's own group: %s, wanted %s"
                            % (upcalls(board, G_OWN), want))
        return problems


def pim_register(inner, null=False, version=2, badsum=False, tag=b""):
    """A PIM register (RFC 7761 4.9.3) from Linux to the board, its
    checksum over the PIM header and flags word with the IPv6
    pseudo-header, as scapy computes it."""
    from scapy.layers.inet6 import IPv6, in6_chksum
    head = struct.pack(">BBHI", (version << 4) | 1, 0, 0, 0x40000000 if null else 0)
    outer = IPv6(src=LINUX6, dst=BOARD6, nh=103, hlim=64)
    c = in6_chksum(103, outer, head)
    if badsum:
        c ^= 0x5555
    head = head[:2] + struct.pack(">H", c) + head[4:]
    return ether6(bytes(outer / (head + inner + tag)))


def inner6(dst, text, hlim=20, src=LINUX6):
    return ip6(src, dst, 17, udp6(src, dst, 41005, 7005, text), hlim=hlim)


def fragmented(frame):
    """Linux's way with a datagram above the link MTU: the frame's IPv6
    packet in fragments (scapy's)."""
    from scapy.layers.inet6 import IPv6, IPv6ExtHdrFragment, fragment6
    packet = IPv6(frame[14:])
    packet = IPv6(bytes(packet)[:40]) / IPv6ExtHdrFragment(id=0x6d72, nh=packet.nh) / bytes(packet)[40:]
    packet[IPv6].nh = 44
    return [frame[:14] + bytes(f) for f in fragment6(packet, FRAG_SIZE)]


def pim_rows():
    """(name, frames, PIM counters moved, the daemon's PIM socket reads
    it, the board's commands before it)."""
    big = inner6(G_BIG, b"reg-big" + bytes(1600 - 48 - 7))
    rows = [
        ("null register", pim_register(ip6(LINUX6, G_NULL, 59, b"", hlim=20), null=True),
         {PIM_RCV: 1, PIM_REGISTERS: 1}, True, []),
        ("unicast inner packet", pim_register(inner6(FAR_LINUX6, b"reg-unicast")),
         {PIM_RCV: 1, PIM_REGISTERS: 1, PIM_BADREGISTERS: 1}, False, []),
        ("multicast inner packet", pim_register(inner6(G_REG, b"reg-multicast")),
         {PIM_RCV: 1, PIM_REGISTERS: 1}, True, []),
        ("bad checksum", pim_register(inner6(G_REG, b"reg-badsum"), badsum=True, tag=b"pim-badsum"),
         {PIM_RCV: 1, PIM_BADSUM: 1}, False, []),
        ("version 1", pim_register(inner6(G_REG, b"reg-version"), version=1, tag=b"pim-version"),
         {PIM_RCV: 1, PIM_BADVERSION: 1}, False, []),
        ("register shorter than an IPv6 header", pim_register(b"\x60" + bytes(19), tag=b"pim-short"),
         {PIM_RCV: 1, PIM_REGISTERS: 1, PIM_TOOSHORT: 1, PIM_BADREGISTERS: 1}, False, []),
        # Reassembled, decapsulated, then above the far link's MTU: dropped,
        # and with mcast_pmtu answered with a packet too big.
        ("oversized inner packet", fragmented(pim_register(big)), {PIM_RCV: 1, PIM_REGISTERS: 1}, True, []),
        ("oversized inner packet, mcast_pmtu on", fragmented(pim_register(big)), {PIM_RCV: 1, PIM_REGISTERS: 1},
         True, ["sysctl", "net.inet6.ip6.mcast_pmtu", "1"]),
    ]
    return [(n, f if isinstance(f, list) else [f], m, r, b) for n, f, m, r, b in rows]


class Registers(Case):
    """The table of PIM registers, one per board wait with the PIM
    counters read around it; then a native datagram of the flow the
    multicast register made, on the wrong mif."""

    tag = "pim"
    crafted = ["pim-badsum", "pim-version", "pim-short"]

    def __init__(self):
        self.rows = pim_rows()
        self.heard, self.stats = [], []

    def commands(self):
        out = ["stat6", "p0", "net.inet6.pim6.stats"]
        for k in range(len(self.rows)):
            out += self.rows[k][4] + ["w", "pim%d" % k, "8", "stat6", "p%d" % (k + 1), "net.inet6.pim6.stats"]
        return out + ["w", "wrongif", "9"]

    def handlers(self):
        out = {"pim%d" % k: (lambda board, k=k: self.send(board, k)) for k in range(len(self.rows))}
        out["wrongif"] = self.wrong_mif
        return out

    def send(self, board, k):
        try:
            if k == 0:
                board.reg_listener = Listener(board.far, G_REG, 7005)
                time.sleep(1)
            for f in self.rows[k][1]:
                board.peer.send_raw(f)
            time.sleep(1)
        finally:
            end_wait(8)

    def wrong_mif(self, board):
        try:
            socat_to_group(board.tap, G_REG, 7005, b"native-to-registered\n")
            time.sleep(1)
            self.stats = daemon("stats pim")
            self.heard = board.reg_listener.close()
            daemon("done")
            # Routing stops with the daemon's end.
            socat_to_group(board.tap, G_FLOW, 7001, b"after-done\n")
            time.sleep(0.5)
        finally:
            end_wait(9)

    def check(self, board):
        problems = []
        reads = board.user_lines("mrdpim", "mr")
        want_reads = []
        for k, (name, _, moved, read, _) in enumerate(self.rows):
            got = deltas(board, "p%d" % k, "p%d" % (k + 1), "net.inet6.pim6.stats", range(6))
            want = {i: moved.get(i, 0) for i in range(6)}
            if got != want:
                problems.append("%s: PIM counters moved by %s, wanted %s" % (name, got, want))
            if read:
                want_reads.append(["mrdpim", "mr", "48", LINUX6, "21", "40000000" if "null" in name else "00000000"])
        if reads != want_reads:
            problems.append("the daemon's PIM socket read %s, wanted %s" % (reads, want_reads))
        # Decapsulated on the register mif: one message, one entry to both
        # interface mifs; the native datagram on the wrong mif only counted
        # and reported.
        want = [(NOCACHE, REG_MIF, LINUX6, 19), (WRONGMIF, NEAR_MIF, LINUX6, HOPS - 1)]
        if upcalls(board, G_REG) != want:
            problems.append("the daemon's messages for %s: %s, wanted %s" % (G_REG, upcalls(board, G_REG), want))
        want = [[LINUX6, G_REG, str(REG_MIF), "3", "0", "0"]]
        if entries(board, G_REG) != want:
            problems.append("the daemon's entries for %s: %s, wanted %s" % (G_REG, entries(board, G_REG), want))
        if far_texts(board, G_REG) != [("reg-multicast", 19)]:
            problems.append("%s on the far link: %s, wanted only the decapsulated datagram with hop limit 19"
                            % (G_REG, far_texts(board, G_REG)))
        if self.heard != ["reg-multicast"]:
            problems.append("the far listener of %s read %s" % (G_REG, self.heard))
        if ipv6_frames(board.far_pcap, dst=G_NULL):
            problems.append("the null register's dummy header forwarded")
        if any(b"reg-unicast" in pl for _, h, pl in ipv6_frames(board.far_pcap, dst=FAR_LINUX6)):
            problems.append("the unicast inner packet forwarded")
        sg = {(w[2], w[3]): w[4:] for w in self.stats if w[0] == "mrdsg"}
        want = ["1", str(40 + 8 + len("reg-multicast")), "1", "0", "0"]
        if sg.get((LINUX6, G_REG)) != want:
            problems.append("counters of %s (packets, bytes, wrong mif, rc, errno): %s, wanted %s"
                            % (G_REG, sg.get((LINUX6, G_REG)), want))
        mifs = {w[2]: w[3:5] for w in self.stats if w[0] == "mrdcnt"}
        # The decapsulated: one multicast, two oversized.
        if mifs.get(str(REG_MIF)) != ["3", "0"]:
            problems.append("register mif packets in and out %s, wanted 3 in" % mifs.get(str(REG_MIF)))
        # The daemon's PIM socket takes what no protocol claims: no error
        # comes back but the oversized packet's, one for each interface mif
        # it was too big for, once mcast_pmtu is on.
        errs = tshark(board.pcap, "icmpv6.type < 128 && ipv6.src == %s" % BOARD6,
                      ["icmpv6.type", "icmpv6.code", "icmpv6.mtu", "ipv6.dst"])
        want = [["2", "0", "1500", "%s,%s" % (LINUX6, G_BIG)]] * 2
        if errs != want:
            problems.append("ICMPv6 errors from the board: %s, wanted %s" % (errs, want))
        want = [(NOCACHE, REG_MIF, LINUX6, 19)]
        if upcalls(board, G_BIG) != want or ipv6_frames(board.far_pcap, dst=G_BIG):
            problems.append("the oversized packet: messages %s (wanted %s), %d on the far link"
                            % (upcalls(board, G_BIG), want, len(ipv6_frames(board.far_pcap, dst=G_BIG))))
        wire = tshark(board.pcap, "pim.type == 1 && !(frame contains \"pim-\")",
                      ["pim.register_flag.null_register", "pim.cksum.status"])
        if wire != [["1", "1"]] + [["0", "1"]] * 4:
            problems.append("tshark's registers (null bit, checksum status): %s" % wire)
        if ["mrddone", "mr", "0", "0"] not in board.user_lines("mrddone", "mr"):
            problems.append("the daemon's end: %s" % board.user_lines("mrddone"))
        return problems


class Restart(Case):
    """Routing starts again after MRT6_DONE (the tables empty: the first
    datagram of a flow asks again, then goes through, its entry forwarding
    to the register mif too: the daemon gets the whole packet, counted as
    a register sent) and after the daemon's socket closes without it (a
    third daemon's MRT6_INIT succeeds), the register mif made anew each
    time; then a mif and an entry deleted and added back."""

    tag = "again"

    def __init__(self):
        self.stats, self.deleted = [], []

    def commands(self):
        return ["mrdwait", "mr", "mrd", "mr2", str(DAEMON_PORT), "3", "tlp0", "tlp1", "register",
                "stat6", "a0", "net.inet6.pim6.stats", "w", self.tag, "10", "stat6", "a1", "net.inet6.pim6.stats",
                "mrdwait", "mr2",
                "mrd", "mr3", str(DAEMON_PORT), "3", "tlp0", "tlp1", "register",
                "w", "third", "11", "mrdwait", "mr3"]

    def handlers(self):
        return {self.tag: self.second, "third": self.third}

    def second(self, board):
        try:
            daemon("register 1")
            socat_to_group(board.tap, G_AGAIN, 7001, b"restarted\n")
            time.sleep(0.5)
            self.stats = daemon("stats again")
            self.fill(board)
            daemon("quit")
        finally:
            end_wait(10)

    def fill(self, board):
        """New flows while the daemon reads nothing and its socket is all
        but full: those whose message found no room get no entry, their
        datagram is dropped, and their next datagram asks again."""
        daemon("register 0")
        daemon("rcvbuf 200")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.sendto(b"pause 600", (BOARD, DAEMON_PORT))
            time.sleep(0.05)
            with group_sender() as g:
                for k, group in enumerate(G_FULL):
                    g.sendto(b"a%d\n" % k, (group, 7001))
                    time.sleep(0.02)
            try:
                s.recvfrom(65536)
            except socket.timeout:
                raise CheckError("the daemon did not end its pause")
        # Before a held entry would expire: none may wait unasked.
        daemon("rcvbuf 8192")
        with group_sender() as g:
            for k, group in enumerate(G_FULL):
                g.sendto(b"second-%d\n" % k, (group, 7001))
                time.sleep(0.02)
        time.sleep(1)

    def third(self, board):
        """The third daemon deletes and adds back the far mif and deletes
        its entry: forwarded, not (its mif gone), again (the entry kept
        its set), asked about anew once the entry is gone."""
        try:
            steps = [None, "delmif %d" % FAR_MIF, "delmif %d" % FAR_MIF, None, "addmif %d tlp1" % FAR_MIF, None,
                     "delmfc %s" % G_DEL, "delmfc %s" % G_DEL, None]
            for k, step in enumerate(steps):
                if step is None:
                    socat_to_group(board.tap, G_DEL, 7001, b"del-%d\n" % k)
                    time.sleep(0.5)
                else:
                    self.deleted += daemon(step)
            daemon("done")
        finally:
            end_wait(11)

    def check(self, board):
        problems = []
        for t in ("mr2", "mr3"):
            want = [["mrdinit", t, "0", "0"]] + [["mrdmif", t, str(i), n, "0", "0"]
                                                 for i, n in enumerate(("tlp0", "tlp1", "register"))]
            got = board.user_lines("mrdinit", t) + board.user_lines("mrdmif", t)[:3]
            if got != want:
                problems.append("daemon %s's start: %s, wanted %s" % (t, got, want))
            if board.user_lines("mrdexit", t) != [["mrdexit", t, "0"]]:
                problems.append("daemon %s's exit: %s" % (t, board.user_lines("mrdexit", t)))
        ups = [w[2:7] for w in board.user_lines("mrdup", "mr2") if w[5] in (G_AGAIN, "::")]
        if ups != [["1", str(NEAR_MIF), LINUX6, G_AGAIN, str(HOPS - 1)], ["3", str(REG_MIF), "::", "::", "0"]]:
            problems.append("the second daemon's messages: %s" % ups)
        whole = [w[2:] for w in board.user_lines("mrdwhole", "mr2")]
        if whole != [[str(40 + 8 + len("restarted\n")), LINUX6, G_AGAIN, str(HOPS - 1)]]:
            problems.append("the whole packets the second daemon got: %s" % whole)
        got = deltas(board, "a0", "a1", "net.inet6.pim6.stats", range(7))
        if got != {i: 1 if i == 6 else 0 for i in range(7)}:
            problems.append("PIM counters moved by %s, wanted one register sent" % got)
        if far_texts(board, G_AGAIN) != [("restarted", HOPS - 1)]:
            problems.append("%s on the far link: %s" % (G_AGAIN, far_texts(board, G_AGAIN)))
        # Of the flows that found the socket full: each asked once, with
        # its first datagram (3 bytes) when there was room, else with its
        # second (9).
        kinds = []
        for k, group in enumerate(G_FULL):
            ups = [(w[2], w[7]) for w in board.user_lines("mrdup", "mr2") if w[5] == group]
            first, second = ("a%d" % k, HOPS - 1), ("second-%d" % k, HOPS - 1)
            want = {("1", "11"): [first, second], ("1", "17"): [second]}.get(tuple(ups[0]) if len(ups) == 1 else None)
            if want is None or far_texts(board, group) != want:
                problems.append("flow %s: messages (type, payload length) %s, on the far link %s"
                                % (group, ups, far_texts(board, group)))
            kinds.append(ups[:1] == [("1", "11")])
        if all(kinds) or not any(kinds):
            problems.append("the daemon's socket full for %s of the flows %s, wanted some"
                            % (kinds.count(False), G_FULL))
        want = [["mrddel", "mr3", "mif", str(FAR_MIF), "0", "0"], ["mrddel", "mr3", "mif", str(FAR_MIF), "-1", "22"],
                ["mrdmif", "mr3", str(FAR_MIF), "tlp1", "0", "0"], ["mrddel", "mr3", "mfc", G_DEL, "0", "0"],
                ["mrddel", "mr3", "mfc", G_DEL, "-1", "49"]]
        if self.deleted != want:
            problems.append("the third daemon's deletions: %s, wanted %s" % (self.deleted, want))
        if far_texts(board, G_DEL) != [("del-0", HOPS - 1), ("del-5", HOPS - 1), ("del-8", HOPS - 1)]:
            problems.append("%s on the far link: %s, wanted del-0, del-5 and del-8" % (G_DEL, far_texts(board, G_DEL)))
        ups = [w[2:4] for w in board.user_lines("mrdup", "mr3") if w[5] == G_DEL]
        if ups != [["1", str(NEAR_MIF)]] * 2:
            problems.append("the third daemon's messages for %s: %s, wanted two" % (G_DEL, ups))
        sg = [w[2:] for w in self.stats if w[0] == "mrdsg"]
        reg = [w[3:5] for w in self.stats if w[0] == "mrdcnt" and w[2] == str(REG_MIF)]
        if [w[:3] for w in sg] != [[LINUX6, G_AGAIN, "1"]] or reg != [["0", "1"]]:
            problems.append("the second daemon's entries and counters: %s, register mif %s" % (sg, reg))
        return problems


# ---- the boot

BOOTS = {"route": [Flow, Registers, Restart]}


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tag = "m6%d" % (os.getpid() % 100000)
    tap = tag + "a"
    group_sender.tap = tap
    # DAD runs out before the cases (one probe a second).
    commands = ["a6", BOARD6 + "/64", "nb6", LINUX6, PEER_MAC,
                "i", "tlp1", "a6", FAR_BOARD6 + "/64", "nb6", FAR_LINUX6, FAR_HOST_MAC,
                "sysctl", "net.inet6.ip6.forwarding", "1", "i", "tlp0", "sleep", "3000",
                "mrd", "mr", str(DAEMON_PORT), "3", "tlp0", "tlp1", "register"]
    commands += [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: send_commands(commands)}
    for c in cases:
        handlers.update(c.handlers())
    far = None
    board = None
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX) as peer:
        try:
            linux_ipv6(tap, LINUX6 + "/64", [(BOARD6, BOARD_MAC), (BOARD_LL, BOARD_MAC)])
            sh("ip", "-6", "route", "add", "2001:db8:1::/64", "via", BOARD6)
            far = FarSide(tag, os.path.join(outdir, name + "-far.pcap")).open()
            nics = [NIC + ",net=tap:" + tap, NIC + ",mac=%s,net=tap:%s" % (BOARD_MAC2, far.tap)]
            # Paced to the host's clock: the daemon's delays and the held
            # entries' expiry are measured against Linux's sending.
            board = start_board(args, peer, nics, outdir, name, realtime=True)
            board.tap, board.pcap, board.peer, board.far = tap, pcap, peer, far
            board.far_pcap = far.pcap
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            if board is not None and getattr(board, "reg_listener", None) is not None:
                board.reg_listener.proc.kill()
            if far is not None:
                far.close()
    problems += link_check.judge_boot(board)
    want = [["mrdinit", "mr", "0", "0"]] + [["mrdmif", "mr", str(i), n, "0", "0"]
                                           for i, n in enumerate(("tlp0", "tlp1", "register"))]
    got = board.user_lines("mrdinit", "mr") + board.user_lines("mrdmif", "mr")
    if got != want:
        problems.append("the daemon's start: %s, wanted %s" % (got, want))
    # Through the system calls: a PIM raw socket EOPNOTSUPP, value 2
    # ENOPROTOOPT, a second routing socket EADDRINUSE, another socket's
    # option EACCES; PIM on as the daemon set it.
    want = [["mrdopt", "mr", w, "-1", e] for w, e in (("init-pim-socket", "45"), ("init-value-2", "42"),
                                                       ("init-again", "48"), ("pim-other", "13"))]
    want.append(["mrdopt", "mr", "pim", "1", "0", "0"])
    if board.user_lines("mrdopt", "mr") != want:
        problems.append("the options refused: %s, wanted %s" % (board.user_lines("mrdopt", "mr"), want))
    if board.user_lines("mrdexit", "mr") != [["mrdexit", "mr", "0"]]:
        problems.append("the daemon's exit: %s" % board.user_lines("mrdexit", "mr"))
    problems += link_check.check_cases(board, cases)
    crafted = [t for c in cases for t in getattr(c, "crafted", ())]
    problems += tshark_problems(pcap, crafted)
    problems += tshark_problems(far.pcap)
    bad = tshark(pcap, 'pim.cksum.status == "Bad" && !(frame contains "pim-badsum")', ["frame.number"])
    if bad:
        problems.append("tshark finds bad PIM checksums in frames %s" % bad)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 300)


if __name__ == "__main__":
    sys.exit(main())
