#!/usr/bin/env python3
"""IPv4 on the board against Linux where a case needs more than one link or
a daemon: forwarding between two namespaces, reverse ARP from rarpd, IGMP
against a Linux bridge's querier.  The machinery is tests/net/inet_check.py's
(the board program tests/user/inet_peer.c with each boot's commands,
link_check.Board's console pump, tshark's verdict on the capture).

- route: the board with two Tulips, forwarding on.  Each link is a bridge
  of a tap and a veth whose far end is a namespace of its own: on the
  first Linux 192.0.2.1 (this namespace, on the bridge) and a gateway
  192.0.2.3, on the second Linux 198.51.100.1, that link's MTU 1280 at
  both ends.  The board's net.inet.ip.stats are read around the cases.
- rarp: rarpd, with an ethers file of its own in a mount namespace,
  answers the kernel's reverse request (ktest
  link_board.reverse_arp_on_the_interface); rarpnone: its file knows
  another station, and the board gives up after twenty requests.
- igmp: the tap in a bridge with snooping and the IGMPv2 querier; Linux
  (192.0.2.1 on the bridge, IGMPv2 forced) a member of the board's group
  too; queries of both versions crafted with scapy.  The emulator runs at
  real time here: report delays are judged by the capture's clock.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from inet_check import BOARD, LINUX, NIC, Case, end_wait, run  # noqa: E402
from link_check import CheckError  # noqa: E402

FAR_LINUX = "198.51.100.1"
FAR_BOARD = "198.51.100.2"
GATE = "192.0.2.3"  # a host of its own on the first link
REMOTE = "203.0.113.5"  # reached through GATE
FAR_MAC = "00:00:5e:00:53:fd"  # the far link's tap
FAR_HOST_MAC = "00:00:5e:00:53:fc"
GATE_MAC = "00:00:5e:00:53:fb"
BOARD_MAC = ":".join("%02x" % b for b in netns_peer.BOARD_MAC)
GROUP1 = "233.252.0.1"
GROUP2 = "233.252.0.2"
FAR_MTU = 1280
IP_STAT_FORWARD, IP_STAT_CANTFORWARD, IP_STAT_REDIRECTSENT = 9, 11, 12
IP_STAT_FRAGMENTED, IP_STAT_OFRAGMENTS, IP_STAT_CANTFRAG = 18, 19, 20


def sh(*argv, check=True):
    r = subprocess.run([netns_peer.tool(argv[0])] + list(argv[1:]), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise CheckError("%s: %s" % (" ".join(argv), (r.stdout + r.stderr).strip()))
    return r.stdout


def tshark(pcap, filt, fields):
    argv = (["tshark", "-n", "-r", pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
            ["-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-Y", filt, "-T", "fields"])
    for f in fields:
        argv += ["-e", f]
    argv[0] = netns_peer.tool("tshark")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark -Y %s failed: %s" % (filt, r.stderr))
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def tshark_problems(pcap):
    """inet_check's verdict on every frame, tshark's notes on standard
    error aside."""
    bad = tshark(pcap, 'ip.checksum.status == "Bad" || udp.checksum.status == "Bad" || '
                 'icmp.checksum.status == "Bad" || igmp.checksum.status == "Bad" || _ws.malformed || '
                 '_ws.expert.severity == error', ["frame.number", "_ws.col.Info"])
    return ["tshark flags frames: %s" % bad] if bad else []


def stats(board, tag):
    lines = board.user_lines("instats", tag)
    if len(lines) != 1:
        raise CheckError("the board printed %d stats lines for %s" % (len(lines), tag))
    return [int(v) for v in lines[0][2:]]


# ---- route


class Through(Case):
    """traceroute across the board (TTL 1 answered by the board's ICMP
    11/0 quoting TTL 1, the far host next); pings through it: plain, too
    big for the far link (fragmented there) and with record route (the
    board's outgoing address each way); a ping towards a route whose
    gateway is on the link it came in by, answered with a host redirect
    naming that gateway, which Linux takes."""

    tag = "route"

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["w", self.tag, "7", "st", "before"]

    def peer_part(self, board):
        try:
            self.results["trace"] = run(["traceroute", "-n", "-N", "1", "-q", "1", "-w", "3", "-m", "4", FAR_LINUX])
            self.results["ping"] = run(["ping", "-n", "-c", "2", "-i", "0.5", "-W", "5", FAR_LINUX])
            # Too big for the far link, without DF: the board fragments it.
            self.results["frag"] = run(["ping", "-n", "-c", "1", "-W", "5", "-M", "dont", "-s", "1400", FAR_LINUX])
            self.results["rr"] = run(["ping", "-n", "-R", "-c", "1", "-W", "5", FAR_LINUX])
            # Linux takes a redirect only to a neighbour it knows.
            self.results["gate"] = run(["ping", "-n", "-c", "1", "-W", "3", GATE])
            self.results["redirect"] = run(["ping", "-n", "-c", "1", "-W", "3", REMOTE])
            self.results["learnt"] = run(["ip", "route", "get", REMOTE])
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        rc, out = self.results.get("trace", (None, "did not run"))
        hops = re.findall(r"^\s*(\d+)\s+(\S+)", out, re.M)
        if rc != 0 or hops[:2] != [("1", BOARD), ("2", FAR_LINUX)]:
            problems.append("traceroute: status %s, hops %s:\n%s" % (rc, hops, out))
        rc, out = self.results.get("ping", (None, "did not run"))
        if rc != 0 or not re.search(r"\b2 received", out):
            problems.append("ping through the board: status %s:\n%s" % (rc, out))
        rc, out = self.results.get("frag", (None, "did not run"))
        if rc != 0 or not re.search(r"\b1 received", out):
            problems.append("ping -s 1400 through the board: status %s:\n%s" % (rc, out))
        # Record route: the board adds the address it leaves by, each way.
        rc, out = self.results.get("rr", (None, "did not run"))
        rr = re.search(r"RR:((?:\s+\d+\.\d+\.\d+\.\d+)+)", out)
        hops = rr.group(1).split() if rr else []
        want = [LINUX, FAR_BOARD, FAR_LINUX, FAR_LINUX, BOARD, LINUX]
        if rc != 0 or hops != want:
            problems.append("ping -R: status %s, route %s, wanted %s:\n%s" % (rc, hops, want, out))
        pcap = board.pcap
        # Time exceeded in transit, quoting the datagram as received: TTL 1.
        quoted = tshark(pcap, "icmp.type == 11 && ip.src == %s" % BOARD, ["icmp.code", "ip.ttl"])
        if not quoted or any(q[0] != "0" or q[1].split(",")[-1] != "1" for q in quoted):
            problems.append("time exceeded from the board (code, TTLs): %s, wanted code 0 quoting TTL 1" % quoted)
        redirects = tshark(pcap, "icmp.type == 5 && ip.src == %s" % BOARD, ["icmp.code", "icmp.redir_gw", "ip.dst"])
        # The outer message's fields come first.
        redirects = [[f.split(",")[0] for f in r] for r in redirects]
        if not redirects or any(r != ["1", GATE, LINUX] for r in redirects):
            problems.append("redirects from the board %s, wanted code 1 to gateway %s" % (redirects, GATE))
        # The redirected datagram still went on, to the gateway.
        on = tshark(pcap, "icmp.type == 8 && ip.dst == %s && eth.src == %s && eth.dst == %s"
                    % (REMOTE, BOARD_MAC, GATE_MAC), ["ip.ttl"])
        if not on:
            problems.append("the board did not forward the redirected datagram to %s" % GATE)
        # Linux checked the redirect and took it.
        rc, out = self.results.get("learnt", (None, "did not run"))
        if rc != 0 or not re.search(r"via %s .*\n?.*redirected" % re.escape(GATE), out):
            problems.append("Linux's route to %s after the redirect:\n%s" % (REMOTE, out))
        s = stats(board, "before")
        if s[IP_STAT_FORWARD] < 4 or s[IP_STAT_REDIRECTSENT] < 1:
            problems.append("forwarded %d (wanted 4 or more), redirects %d"
                            % (s[IP_STAT_FORWARD], s[IP_STAT_REDIRECTSENT]))
        # The 1428-byte datagram in two pieces for the 1280-byte link (the
        # count is of the pieces after the first), as the far link saw them
        # (offsets in 8-byte units).
        if s[IP_STAT_FRAGMENTED] != 1 or s[IP_STAT_OFRAGMENTS] != 1:
            problems.append("fragmented %d, fragments after the first %d, wanted 1 and 1" %
                            (s[IP_STAT_FRAGMENTED], s[IP_STAT_OFRAGMENTS]))
        far = board.pcap[:-len(".pcap")] + "-far.pcap"
        pieces = tshark(far, "ip.src == %s && ip.dst == %s && (ip.flags.mf == 1 || ip.frag_offset > 0)"
                        % (LINUX, FAR_LINUX), ["ip.len", "ip.frag_offset", "ip.flags.mf", "ip.ttl"])
        if pieces != [["1276", "0", "1", "63"], ["172", "157", "0", "63"]]:
            problems.append("the board's fragments on the far link %s" % pieces)
        return problems


class TooBig(Case):
    """One Don't-Fragment datagram too big for the far link's 1280 bytes:
    the board answers fragmentation needed with MTU 1280, counts index 20
    twice and index 11 once, and forwards nothing."""

    tag = "df"

    def __init__(self):
        self.result = None

    def commands(self):
        return ["w", self.tag, "7", "st", "after"]

    def peer_part(self, board):
        try:
            self.result = run(["ping", "-n", "-c", "1", "-W", "3", "-M", "do", "-s", "1400", FAR_LINUX])
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        rc, out = self.result or (None, "did not run")
        if "1280" not in out:
            problems.append("ping -M do: status %s, no MTU 1280 in:\n%s" % (rc, out))
        needfrag = tshark(board.pcap, "icmp.type == 3 && icmp.code == 4 && ip.src == %s" % BOARD,
                          ["icmp.mtu", "ip.ttl", "ip.flags.df"])
        # Sent with TTL 255; the quote is the datagram as received: TTL 64
        # still, DF set.
        if needfrag != [[str(FAR_MTU), "255,64", "0,1"]]:
            problems.append("fragmentation needed from the board: %s, wanted one with MTU %d quoting TTL 64 and DF"
                            % (needfrag, FAR_MTU))
        before, after = stats(board, "before"), stats(board, "after")
        delta = [a - b for a, b in zip(after, before)]
        want = {IP_STAT_CANTFRAG: 2, IP_STAT_CANTFORWARD: 1, IP_STAT_FORWARD: 0}
        got = {i: delta[i] for i in want}
        if got != want:
            problems.append("counter changes %s, wanted %s" % (got, want))
        return problems


class Side:
    """A bridge holding a tap (made here, or the peer's) and a veth whose
    far end is a host in a namespace of its own: ADDR/24, MAC, a default
    route via GW."""

    def __init__(self, name, tap, addr, mac, gw=None, make_tap=True, pcap=None, mtu=1500):
        self.ns = "%s%d-%s" % (netns_peer.NS_PREFIX, os.getpid(), name)
        self.tap, self.br, self.veth = tap, tap + "br", tap + "v"
        self.addr, self.mac, self.gw, self.make_tap = addr, mac, gw, make_tap
        self.pcap, self.capture, self.mtu = pcap, None, mtu

    def open(self):
        try:
            sh("ip", "netns", "add", self.ns)
            if self.make_tap:
                sh("ip", "tuntap", "add", "dev", self.tap, "mode", "tap")
                sh("ip", "link", "set", "dev", self.tap, "address", FAR_MAC)
            sh("ip", "link", "add", self.br, "type", "bridge")
            sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", "host0")
            sh("ip", "link", "set", "host0", "netns", self.ns)
            for dev in (self.tap, self.veth):
                sh("ip", "link", "set", dev, "master", self.br)
                sh("ip", "link", "set", dev, "up")
            sh("ip", "link", "set", self.br, "up")
            inside = ["ip", "netns", "exec", self.ns]
            sh(*inside, "ip", "link", "set", "lo", "up")
            sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            sh(*inside, "ip", "link", "set", "host0", "address", self.mac, "mtu", str(self.mtu))
            sh(*inside, "ip", "link", "set", "host0", "up")
            sh(*inside, "ip", "addr", "add", self.addr + "/24", "dev", "host0")
            if self.gw:
                sh(*inside, "ip", "route", "add", "default", "via", self.gw)
            if self.pcap:
                self.capture = subprocess.Popen(
                    [netns_peer.tool("tcpdump"), "--immediate-mode", "-U", "-n", "-s", "0", "-i", self.tap,
                     "-w", self.pcap], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                line = self.capture.stderr.readline()
                if b"listening on" not in line:
                    raise CheckError("tcpdump on %s: %s" % (self.tap, line.decode(errors="replace")))
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        if self.capture is not None:
            time.sleep(0.5)
            self.capture.send_signal(2)
            self.capture.wait(20)
            self.capture.stderr.close()
            self.capture = None
        for dev in (self.veth, self.br) + ((self.tap,) if self.make_tap else ()):
            sh("ip", "link", "del", dev, check=False)
        sh("ip", "netns", "del", self.ns, check=False)


class Sides:
    def __init__(self, *sides):
        self.sides = list(sides)

    def close(self):
        for side in self.sides:
            side.close()


def route_boot(args, outdir):
    cases = [Through(), TooBig()]
    tag = "rt%d" % (os.getpid() % 100000)
    commands = ["i", "tlp1", "a", "%s/24" % FAR_BOARD, "mtu", str(FAR_MTU), "fwd", "1",
                "route", "203.0.113.0/24", GATE, "i", "tlp0"]

    def setup(peer):
        # The first link a bridge too, Linux's address on it; the gateway a
        # host of its own there.
        near = Side("gate", peer.tap, GATE, GATE_MAC, make_tap=False)
        sides = Sides(near.open())
        try:
            sh("ip", "addr", "add", LINUX + "/24", "dev", near.br)
            for net in ("198.51.100.0/24", "203.0.113.0/24"):
                sh("ip", "route", "add", net, "via", BOARD)
            sides.sides.append(Side("far", tag + "b", FAR_LINUX, FAR_HOST_MAC, gw=FAR_BOARD,
                                    pcap=os.path.join(outdir, "route-far.pcap"), mtu=FAR_MTU).open())
        except BaseException:
            sides.close()
            raise
        return sides

    def board_lines(board):
        problems = []
        for w, want in (("inmtu", [["inmtu", "tlp1", str(FAR_MTU), "0", "0"]]),
                        ("infwd", [["infwd", "0", "1", "0"]]),
                        ("inroute", [["inroute", "203.0.113.0/24", GATE, "168", "0"]])):
            if board.user_lines(w) != want:
                problems.append("the board's %s lines %s, wanted %s" % (w, board.user_lines(w), want))
        return problems
    nics = [NIC + ",net=tap:" + tag + "a", NIC + ",net=tap:" + tag + "b"]
    return boot(args, outdir, "route", tag + "a", cases, commands, nics, setup=setup, extra=board_lines,
                address_on_tap=False)


# ---- rarp


def rarp_boot(args, outdir, known=True):
    """known=False: rarpd's file maps another station, and the board's
    twenty requests go unanswered."""
    state = {}
    name = "rarp" if known else "rarpnone"
    other = "00:00:5e:00:53:09"

    def setup(peer):
        # The ethers file rarpd reads, over /etc in a mount namespace of its
        # own only.
        work = tempfile.mkdtemp(prefix="rarp", dir=outdir)
        upper, scratch = os.path.join(work, "upper"), os.path.join(work, "work")
        os.makedirs(upper)
        os.makedirs(scratch)
        with open(os.path.join(upper, "ethers"), "w") as f:
            f.write("%s %s\n" % (BOARD_MAC if known else other, BOARD))
        script = ("mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc "
                  "&& exec %s -d -e %s" % (upper, scratch, netns_peer.tool("rarpd"), peer.tap))
        state["log"] = open(os.path.join(outdir, name + "-rarpd.log"), "w")
        state["rarpd"] = peer.spawn([netns_peer.tool("unshare"), "-m", "sh", "-c", script],
                                    stdout=state["log"], stderr=subprocess.STDOUT)
        time.sleep(1)
        if state["rarpd"].poll() is not None:
            raise CheckError("rarpd ended at once (status %s)" % state["rarpd"].returncode)
        return None

    def judge(board):
        problems = []
        got = board.user_lines("inrarp")
        want = ["0", LINUX, BOARD] if known else ["51", "0.0.0.0", "0.0.0.0"]
        if got != [["inrarp"] + want]:
            problems.append("the board's reverse ARP %s, wanted %s" % (got, want))
        # The request asks for the board's own station address; rarpd's reply
        # goes to it.
        req = tshark(board.pcap, "arp.opcode == 3", ["eth.src", "arp.src.hw_mac", "arp.dst.hw_mac"])
        if not req or any(r != [BOARD_MAC] * 3 for r in req) or (not known and len(req) != 20):
            problems.append("reverse requests %s, wanted the board's address %s throughout%s" %
                            (req, BOARD_MAC, "" if known else ", 20 of them"))
        rep = tshark(board.pcap, "arp.opcode == 4", ["arp.dst.hw_mac", "arp.dst.proto_ipv4", "arp.src.proto_ipv4"])
        if (not rep or rep[0] != [BOARD_MAC, BOARD, LINUX]) if known else rep:
            problems.append("rarpd's replies %s" % rep)
        return problems

    tap = "ra%d" % (os.getpid() % 100000)
    return boot(args, outdir, name, tap, [], [], [NIC + ",net=tap:" + tap], setup=setup, extra=judge,
                boot_words=["inrarp"] + ([] if known else ["rarpnone"]), address=False)


# ---- igmp


def igmp_query(max_resp, group="0.0.0.0"):
    """An IGMP query from Linux's address to all hosts, with the router
    alert option, as a frame."""
    from scapy.all import IP, Ether, IPOption_Router_Alert, Raw
    body = bytearray(struct.pack("!BBH4s", 0x11, max_resp, 0, socket.inet_aton(group)))
    csum = inet_cksum(bytes(body))
    body[2:4] = struct.pack("!H", csum)
    pkt = (Ether(src=":".join("%02x" % b for b in netns_peer.PEER_MAC), dst="01:00:5e:00:00:01") /
           IP(src=LINUX, dst="224.0.0.1", ttl=1, proto=2, options=[IPOption_Router_Alert()]) / Raw(bytes(body)))
    return bytes(pkt)


def inet_cksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def igmp_seen(pcap, since=0.0):
    """(time, source, type, group) of every IGMP message on the tap."""
    rows = tshark(pcap, "igmp", ["frame.time_epoch", "ip.src", "igmp.type", "igmp.maddr", "igmp.max_resp"])
    out = []
    for r in rows:
        t = float(r[0])
        if t >= since:
            out.append((t, r[1], int(r[2], 0), r[3] if len(r) > 3 else "", r[4] if len(r) > 4 else ""))
    return out


class Groups(Case):
    """The bridge's queries answered by the board's v2 reports; a query
    with a long response time, then Linux's report for the group, which
    suppresses the board's; IGMPv1 queries answered by v1 reports, the
    board staying in v1 for a later v2 query and its next join."""

    tag = "igmp"

    def __init__(self):
        self.marks = {}
        self.member = None

    def commands(self):
        return ["j", GROUP1, BOARD, "w", self.tag, "7", "j", GROUP2, BOARD, "w", "igmp1", "7"]

    def handlers(self):
        return {self.tag: self.v2_part, "igmp1": self.v1_part}

    def now(self, board):
        return time.time()

    def v2_part(self, board):
        try:
            # The querier starts with the bridge: two queries a second apart,
            # then none for 30 s.
            sh("ip", "link", "set", board.br, "up")
            time.sleep(4)
            self.marks["suppress"] = self.now(board)
            board.peer.send_raw(igmp_query(100))
            # Linux joins now: its report goes out within 200 ms, by the
            # router port; the board's timer runs up to 10 s.
            self.member = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            mreq = socket.inet_aton(GROUP1) + socket.inet_aton(LINUX)
            self.member.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            time.sleep(11)
            self.marks["left"] = self.now(board)
            self.member.close()
            time.sleep(3)
            self.marks["v1"] = self.now(board)
            board.peer.send_raw(igmp_query(0))
            time.sleep(11)
        finally:
            end_wait(7)

    def v1_part(self, board):
        try:
            time.sleep(3)
            self.marks["v2again"] = self.now(board)
            board.peer.send_raw(igmp_query(20))
            time.sleep(4)
            self.marks["end"] = self.now(board)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        if [w[2] for w in board.user_lines("injoin")] != ["0", "0"]:
            problems.append("the board's joins: %s" % board.user_lines("injoin"))
        if len(self.marks) != 5:
            return problems + ["the Linux side did not finish: %s" % self.marks]
        seen = igmp_seen(board.pcap)
        m = self.marks
        mine = [(t, ty, g) for t, src, ty, g, _ in seen if src == BOARD]
        queries = [t for t, src, ty, g, _ in seen if ty == 0x11 and src == LINUX and t < m["suppress"]]
        answered = [t for t, ty, g in mine if ty == 0x16 and g == GROUP1 and queries and queries[0] < t < m["suppress"]]
        if not queries or not answered:
            problems.append("bridge queries %s, the board's v2 reports after the first %s" % (queries, answered))
        # One answer to the long query: Linux's, the board's own suppressed
        # (or, when the board's timer ran out first, the board's alone).
        window = [(t, src) for t, src, ty, g, _ in seen
                  if ty == 0x16 and g == GROUP1 and m["suppress"] < t < m["left"]]
        linux = [t for t, src in window if src == LINUX]
        board_ts = [t for t, src in window if src == BOARD]
        if not window:
            problems.append("nobody answered the long query for %s" % GROUP1)
        elif window[0][1] == LINUX and board_ts:
            problems.append("the board reported %s s after the long query, Linux already at %.2f s" %
                            (["%.2f" % (t - m["suppress"]) for t in board_ts], linux[0] - m["suppress"]))
        elif len(board_ts) > 1:
            problems.append("the board answered the long query %d times" % len(board_ts))
        v1 = [(t, ty) for t, ty, g in mine if g == GROUP1 and m["v1"] < t < m["v2again"]]
        if not v1 or any(ty != 0x12 for _, ty in v1) or v1[0][0] - m["v1"] > 10.5:
            problems.append("the board's reports after the v1 query %s, wanted v1 within 10 s" % v1)
        joined = [ty for t, ty, g in mine if g == GROUP2]
        if not joined or any(ty != 0x12 for ty in joined):
            problems.append("reports of the group joined in v1 mode: %s, wanted type 0x12" % joined)
        after = [ty for t, ty, g in mine if t > m["v2again"]]
        if not after or any(ty != 0x12 for ty in after):
            problems.append("reports after the later v2 query: %s, wanted v1 only" % after)
        # Reports go to their group, on this link only.
        stray = tshark(board.pcap, "igmp && ip.src == %s && (ip.ttl != 1 || ip.dst != igmp.maddr)" % BOARD,
                       ["ip.dst", "ip.ttl", "igmp.maddr"])
        if stray:
            problems.append("reports not to their group with TTL 1: %s" % stray)
        if any(ty == 0x17 for t, ty, g in mine):
            problems.append("the board sent a leave while a v1 router was present")
        return problems


def igmp_boot(args, outdir):
    tag = "ig%d" % (os.getpid() % 100000)
    br = tag + "br"

    def setup(peer):
        sh("ip", "link", "add", br, "type", "bridge", "mcast_snooping", "1", "mcast_querier", "1",
           "mcast_igmp_version", "2", "mcast_query_interval", "3000", "mcast_query_response_interval", "100",
           "mcast_startup_query_interval", "100", "mcast_startup_query_count", "2", "mcast_query_use_ifaddr", "1")
        sh("ip", "link", "set", peer.tap, "master", br)
        # Linux's own reports reach the board: its port is a router port.
        sh("bridge", "link", "set", "dev", peer.tap, "mcast_router", "2")
        sh("ip", "addr", "add", LINUX + "/24", "dev", br)
        for conf in ("all", "default", br):
            with open("/proc/sys/net/ipv4/conf/%s/force_igmp_version" % conf, "w") as f:
                f.write("2\n")
        # Up when the board has joined: the querier starts then.

        class Gone:
            def close(self):
                sh("ip", "link", "del", br, check=False)
        return Gone()

    return boot(args, outdir, "igmp", tag, [Groups()], [], [NIC + ",net=tap:" + tag], setup=setup,
                address_on_tap=False, br=br,
                # Report delays are judged by the capture's clock: virtual
                # time kept to it.
                emu_extra=["--realtime"])


# ---- the boots


def boot(args, outdir, name, tap, cases, commands, nics, setup=None, extra=None, boot_words=(), address=True,
         address_on_tap=True, br=None, emu_extra=()):
    pcap = os.path.join(outdir, name + ".pcap")
    if address:
        commands = ["a", "%s/24" % BOARD] + commands
    commands = commands + [w for c in cases for w in c.commands()]
    handlers = {}
    for c in cases:
        handlers.update(c.handlers())
    more = None
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX if address_on_tap else None) as peer:
        capture_t0 = time.monotonic()
        try:
            more = setup(peer) if setup else None
            argv = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
                    "--cache", "strict", "--stats"] + list(emu_extra)
            for nic in nics:
                argv += ["--nic", nic]
            argv += [args.kernel, "ktest=link_board.*", "link_board"] + list(boot_words)
            if commands:
                argv.append("incmd=" + ",".join(commands))
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
            board.tap, board.pcap, board.peer, board.br = tap, pcap, peer, br
            board.t0 = time.monotonic()
            board.capture_t0 = capture_t0
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            if more is not None:
                more.close()
    problems += link_check.judge_boot(board)
    # What the peers' programs said, for a failure's reader.
    with open(os.path.join(outdir, name + ".peers"), "w") as f:
        for c in cases:
            for what, (rc, out) in sorted(getattr(c, "results", {}).items()):
                f.write("== %s %s: status %s\n%s\n" % (c.tag, what, rc, out))
    if address and not board.user_lines("inaddr"):
        problems.append("the board did not configure its address")
    problems += link_check.check_cases(board, cases)
    if extra:
        try:
            problems += extra(board)
        except CheckError as e:
            problems.append(str(e))
    problems += tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


BOOTS = {"route": route_boot, "rarp": rarp_boot, "rarpnone": lambda args, outdir: rarp_boot(args, outdir, False),
         "igmp": igmp_boot}


def main():
    return link_check.boots_main(__doc__, BOOTS, "40G", 240)


if __name__ == "__main__":
    sys.exit(main())
