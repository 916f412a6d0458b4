#!/usr/bin/env python3
"""Neighbour discovery on the board against Linux's own stack and tools.

The machinery is tests/net/inet6_check.py's (the test image in the
emulator, --cache strict, a Tulip on a tap of a namespace of its own, the
board program tests/user/inet_peer.c taking its commands over IPv4, its
IPv6 commands in tests/user/inet6_peer.c and tests/user/nd6_peer.c), but
no neighbour is static: both sides resolve each other with solicitations
and Linux makes its link-local address and runs duplicate detection.
Boots:

  ping     2001:db8::2/64 on the board, 2001:db8::1/64 on Linux: ping -6
           to the board's global and link-local addresses, -s 3000 (the
           board's reply in three fragments), the board's own echo requests
           from a raw ICMPv6 socket (3000 bytes too, and to Linux's
           link-local address); ping -N name answered with the board's host
           name, -N ipv6-all only once net.inet6.icmp6.nodeinfo has the
           address bit; ndisc6 answered with S and O set, R clear on a host
           and set once the board forwards; rdisc6 unanswered (a host
           ignores solicitations); duplicate detection both ways: an
           address Linux holds becomes duplicated on the board, and one the
           board holds ends "dadfailed" on Linux
  radvd    radvd on Linux advertising 2001:db8:1::/64: the board forms its
           EUI-64 address, takes Linux's link-local address as its default
           router and answers ping -6 there; then radvd, given lifetimes of
           0, ends the router (and the default route) while the address,
           by the two-hour rule, keeps 2 hours of its valid lifetime and is
           no longer preferred
  routers  two radvd routers in namespaces of their own on a bridge with
           the tap, of high and low preference (the low one first): the
           board lists the high one first and sends through it, and through
           the low one once the high one has gone

tshark reads every capture: each side's ICMPv6 messages of the boot's
expected types and code 0, no bad checksum, nothing malformed.  Any missing tool,
namespace, tap or line is a failure, never a skip.
"""
import ipaddress
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from inet6_check import (start_board, BOARD6, BOARD_LL, BOARD_MAC, LINUX6, PEER_MAC, eui64_link_local,  # noqa: E402
                         fragments_of, ipv6_frames, sh, tshark, tshark_problems)
from inet_check import LINUX, NIC, Case, end_wait, send_commands  # noqa: E402
from link_check import CheckError  # noqa: E402

LINUX_LL = eui64_link_local(PEER_MAC)
HOSTNAME = "board6"
PREFIX = "2001:db8:1::"
BOARD_SLAAC = str(ipaddress.IPv6Address(PREFIX + BOARD_LL[len("fe80::"):]))
OFF_LINK = "2001:db8:9::1"
# Both sides' addresses of the duplicate-detection cases.
LINUX_FIRST, BOARD_FIRST = "2001:db8::5", "2001:db8::6"
IN6_IFF_TENTATIVE, IN6_IFF_DUPLICATED, IN6_IFF_DEPRECATED, IN6_IFF_AUTOCONF = 0x02, 0x04, 0x10, 0x40
RTF_GATEWAY = 0x2
# Router preference bits of an advertisement's flags (RFC 4191).
PREF_HIGH, PREF_LOW = 0x08, 0x18
# The ICMPv6 types the board may send: echo request and reply, MLDv1
# report and done, neighbour solicitation and advertisement, node
# information reply.
BOARD_ICMP6 = {128, 129, 131, 132, 135, 136, 140}
# Linux's, by boot: a host's router solicitations and node information
# queries, the routers' advertisements and the unreachable answer to the
# board's echo off the link; MLDv2 reports everywhere.
LINUX_ICMP6 = {"ping": {128, 129, 133, 135, 136, 139, 143}, "radvd": {128, 129, 134, 135, 136, 143},
               "routers": {1, 128, 129, 134, 135, 136, 143}}


def linux_nd(dev, inside=(), router=False):
    """IPv6 on dev as Linux does it by itself: an EUI-64 link-local
    address, duplicate detection, no static neighbours; forwarding on for
    a router, advertisements ignored."""
    settings = [("addr_gen_mode", "0"), ("accept_ra", "0"), ("accept_dad", "1"), ("dad_transmits", "1"),
                ("accept_redirects", "0"), ("forwarding", "1" if router else "0"), ("disable_ipv6", "0")]
    if router:
        sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1")
    for key, value in settings:
        sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.%s.%s=%s" % (dev, key, value))


def linux_addresses(dev, inside=()):
    return sh(*inside, "ip", "-6", "addr", "show", "dev", dev)


def wait_linux_ready(dev, inside=(), timeout=20):
    """Until Linux's addresses on dev, its link-local one among them, have
    passed duplicate detection."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        text = linux_addresses(dev, inside)
        if "fe80::" in text and "tentative" not in text:
            return
        time.sleep(0.2)
    raise CheckError("Linux's addresses on %s not ready: %s" % (dev, linux_addresses(dev, inside)))


def run6(argv, inside=(), timeout=60):
    """A Linux program (in the namespace inside names); status and output."""
    pre = [netns_peer.tool(inside[0])] + list(inside[1:]) if inside else []
    r = subprocess.run(pre + [netns_peer.tool(argv[0])] + argv[1:], capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout))
    return r.returncode, r.stdout + r.stderr


def flag(v):
    return v in ("1", "True")


def board_lines(board, word, tag):
    return [w[2:] for w in board.user_lines(word, tag)]


def address_state(board, tag, addr):
    """(flags, valid, preferred, valid left, preferred left) of the board's
    af6 line."""
    lines = [w for w in board_lines(board, "nd6af", tag) if w[0] == addr]
    if len(lines) != 1 or lines[0][1] == "none":
        raise CheckError("the board's address %s at %s: %s" % (addr, tag, lines))
    w = lines[0]
    return int(w[1], 16), int(w[2]), int(w[3]), int(w[4]), int(w[5])


def routers(board, tag):
    """The board's default-router list [(address, flags, lifetime)]."""
    ends = board.user_lines("nd6drend", tag)
    if len(ends) != 1:
        raise CheckError("no router list %s" % tag)
    return [(w[0], int(w[1], 16), int(w[2])) for w in board_lines(board, "nd6dr", tag)]


def route_line(board, addr):
    return [w[1:] for w in board.user_lines("in6rt") if w[1] == addr]


def echo_requests_to(board, dst):
    """The Ethernet destinations of the board's echo requests to dst, in
    order."""
    return [eth.hex(":") for eth, h, pl in ipv6_frames(board.pcap, BOARD_SLAAC, dst)
            if h[6] == 58 and pl[:1] == b"\x80"]


# ---- ping

class Ping6(Case):
    """ping -6 to the board's global address (also of 3000 bytes) and to
    its link-local one, answered; the board's own echo requests from a raw
    socket (56 and 3000 bytes to Linux's global address, 56 to its
    link-local one) answered with their data.  On the wire the board's
    replies go in fragments for the minimum MTU (1232, 1232 and 544 bytes),
    its requests and Linux's messages in fragments for the link's (1448,
    1448 and 112)."""

    tag = "ping6"

    def __init__(self):
        self.results = []

    def commands(self):
        return ["w", self.tag, "7", "ping6", "b56", LINUX6, "56", "2", "ping6", "b3000", LINUX6, "3000", "2",
                "ping6", "bll", LINUX_LL, "56", "1"]

    def peer_part(self, board):
        try:
            for what, argv in (("global", [BOARD6]), ("link-local", [BOARD_LL + "%" + board.tap]),
                               ("3000 bytes", ["-s", "3000", BOARD6])):
                rc, out = run6(["ping", "-6", "-n", "-c", "2", "-i", "0.3", "-W", "5"] + argv)
                self.results.append((what, rc, out))
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        for what, rc, out in self.results:
            if rc != 0 or " 0% packet loss" not in out:
                problems.append("ping -6 to the board's %s address: status %d: %s" % (what, rc, out.strip()))
        for tag, size, n in (("b56", 56, 2), ("b3000", 3000, 2), ("bll", 56, 1)):
            got = board_lines(board, "in6ping", tag)
            want = [[str(i), str(size), "ok"] for i in range(1, n + 1)]
            if got != want:
                problems.append("the board's echo requests %s: %s, wanted %s" % (tag, got, want))
        link = [(0, 1448, True), (1448, 1448, True), (2896, 112, False)]
        minimum = [(0, 1232, True), (1232, 1232, True), (2464, 544, False)]
        # Linux's two requests, then the board's two.
        for who, src, dst, want in (("the board's", BOARD6, LINUX6, [minimum] * 2 + [link] * 2),
                                    ("Linux's", LINUX6, BOARD6, [link] * 4)):
            groups = list(fragments_of(board.pcap, src, dst).values())
            if groups != want:
                problems.append("%s fragments %s, wanted %s" % (who, groups, want))
        return problems


class NodeInfo(Case):
    """ping -N name answered with the board's host name; ping -N ipv6-all
    unanswered with the default nodeinfo of 1 and answered with the
    board's addresses once it is 3."""

    tag = "ni"

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["w", "ni", "7", "sysctl", "net.inet6.icmp6.nodeinfo", "3", "w", "ni3", "7"]

    def handlers(self):
        return {"ni": self.default_bits, "ni3": self.address_bit}

    def query(self, what):
        return run6(["ping", "-6", "-n", "-N", what, "-c", "1", "-W", "3", BOARD6])

    def default_bits(self, board):
        try:
            self.results["name"] = self.query("name")
            self.results["addresses, default"] = self.query("ipv6-all")
        finally:
            end_wait(7)

    def address_bit(self, board):
        try:
            self.results["addresses, bit set"] = self.query("ipv6-all")
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        for what, (rc, out), answered, text in (
                ("name", self.results.get("name", (-1, "")), True, HOSTNAME),
                ("addresses, default", self.results.get("addresses, default", (-1, "")), False, None),
                ("addresses, bit set", self.results.get("addresses, bit set", (-1, "")), True, BOARD6)):
            if answered and (rc != 0 or text not in out):
                problems.append("ping -N (%s): status %d, wanted an answer with %s: %s" % (what, rc, text, out.strip()))
            if not answered and (rc == 0 or " 1 received" in out):
                problems.append("ping -N (%s) answered: %s" % (what, out.strip()))
        setting = [w for w in board.user_lines("insysctl") if w[1] == "net.inet6.icmp6.nodeinfo"]
        if setting != [["insysctl", "net.inet6.icmp6.nodeinfo", "1", "3", "0"]]:
            problems.append("the board's nodeinfo setting: %s" % setting)
        replies = tshark(board.pcap, "icmpv6.type == 140 && ipv6.src == %s" % BOARD6, ["icmpv6.code"])
        if replies != [["0"], ["0"]]:
            problems.append("the board's node information replies (codes): %s, wanted two successes" % replies)
        return problems


class Ndisc(Case):
    """ndisc6 answered with the board's MAC, its advertisement with S and O
    set and R clear; R set once the board forwards; rdisc6 unanswered and
    no advertisement of a router from the board anywhere."""

    tag = "nd"

    def __init__(self):
        self.runs = {}

    def commands(self):
        return ["w", "nd", "7", "sysctl", "net.inet6.ip6.forwarding", "1", "w", "ndr", "7",
                "sysctl", "net.inet6.ip6.forwarding", "0"]

    def handlers(self):
        return {"nd": self.host, "ndr": self.router}

    def ndisc(self, board, name):
        t0 = time.time()
        # From Linux's global address: ndisc6 takes only an answer whose
        # source is the target, and the board answers from the address
        # source selection gives for the solicitation's source.
        rc, out = run6(["ndisc6", "-1", "-n", "-r", "1", "-w", "3000", "-s", LINUX6, BOARD6, board.tap])
        self.runs[name] = (t0, time.time(), rc, out)

    def host(self, board):
        try:
            self.ndisc(board, "host")
            self.runs["rdisc6"] = (0, 0) + run6(["rdisc6", "-1", "-n", "-r", "2", "-w", "1500", board.tap])
        finally:
            end_wait(7)

    def router(self, board):
        try:
            self.ndisc(board, "router")
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        # ndisc6's solicitation to the solicited-node group, and the
        # board's first advertisement after it.
        nss = tshark(board.pcap, "icmpv6.type == 135 && ipv6.src == %s && ipv6.dst == ff02::1:ff00:2" % LINUX6,
                     ["frame.number", "frame.time_epoch"])
        nas = tshark(board.pcap, "icmpv6.type == 136 && eth.src == %s && ipv6.dst == %s && "
                     "icmpv6.nd.na.target_address == %s" % (BOARD_MAC, LINUX6, BOARD6),
                     ["frame.number", "icmpv6.nd.na.flag.r", "icmpv6.nd.na.flag.s", "icmpv6.nd.na.flag.o"])
        for name, router in (("host", False), ("router", True)):
            if name not in self.runs:
                problems.append("ndisc6 as a %s did not run" % name)
                continue
            t0, t1, rc, out = self.runs[name]
            if rc != 0 or not re.search(r"Target link-layer address: %s" % BOARD_MAC, out, re.I):
                problems.append("ndisc6 (board a %s): status %d: %s" % (name, rc, out.strip()))
            asked = [int(w[0]) for w in nss if t0 - 0.5 <= float(w[1]) <= t1 + 0.5]
            got = [tuple(flag(v) for v in w[1:4]) for w in nas if asked and int(w[0]) > asked[0]][:1]
            if len(asked) != 1 or got != [(router, True, True)]:
                problems.append("the board's advertisements to ndisc6 as a %s (R, S, O): %s, wanted one %s"
                                % (name, got, (router, True, True)))
        rc, out = self.runs.get("rdisc6", (0, 0, 0, ""))[2:]
        if rc == 0 or "from %s" % BOARD_LL in out:
            problems.append("rdisc6 answered: status %d: %s" % (rc, out.strip()))
        return problems


class Duplicates(Case):
    """Duplicate detection both ways: Linux holding LINUX_FIRST, the
    board's copy of it becomes duplicated (flag and log line); the board
    holding BOARD_FIRST, Linux's copy ends "dadfailed" and the board's
    stays in use."""

    tag = "dad"

    def __init__(self):
        self.linux_after = ""

    def commands(self):
        return ["w", "dad", "7", "a6", LINUX_FIRST + "/64", "sleep", "3000", "af6", "d1", LINUX_FIRST,
                "a6", BOARD_FIRST + "/64", "sleep", "3000", "w", "dad2", "7", "af6", "d2", BOARD_FIRST]

    def handlers(self):
        return {"dad": self.linux_first, "dad2": self.board_first}

    def linux_first(self, board):
        try:
            sh("ip", "-6", "addr", "add", LINUX_FIRST + "/64", "dev", board.tap)
            wait_linux_ready(board.tap)
        finally:
            end_wait(7)

    def board_first(self, board):
        try:
            sh("ip", "-6", "addr", "add", BOARD_FIRST + "/64", "dev", board.tap)
            end = time.monotonic() + 10
            while time.monotonic() < end and "dadfailed" not in self.linux_after:
                time.sleep(0.5)
                self.linux_after = linux_addresses(board.tap)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        flags = address_state(board, "d1", LINUX_FIRST)[0]
        if flags & (IN6_IFF_DUPLICATED | IN6_IFF_TENTATIVE) != IN6_IFF_DUPLICATED:
            problems.append("the board's copy of Linux's %s has flags 0x%x, wanted duplicated" % (LINUX_FIRST, flags))
        if not re.search(r"DAD detected duplicate IPv6 address %s\b" % LINUX_FIRST, board.console()):
            problems.append("no log line of the duplicate %s" % LINUX_FIRST)
        flags = address_state(board, "d2", BOARD_FIRST)[0]
        if flags & (IN6_IFF_DUPLICATED | IN6_IFF_TENTATIVE):
            problems.append("the board's %s, first on the link, has flags 0x%x" % (BOARD_FIRST, flags))
        m = re.search(r"inet6 %s/64 .*" % re.escape(BOARD_FIRST), self.linux_after)
        if not m or "dadfailed" not in m.group(0):
            problems.append("Linux's copy of the board's %s: %s" % (BOARD_FIRST, self.linux_after.strip()))
        return problems


# ---- radvd

RADVD_CONF = """interface %(dev)s {
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    AdvDefaultLifetime %(router)d;
    AdvDefaultPreference %(pref)s;
    prefix %(prefix)s/64 {
        AdvOnLink on;
        AdvAutonomous on;
        AdvValidLifetime %(valid)d;
        AdvPreferredLifetime %(preferred)d;
    };
};
"""


class Radvd:
    """radvd in the foreground on dev (in the namespace inside names), its
    configuration and pid file under dir."""

    def __init__(self, name, dev, outdir, inside=(), pref="medium"):
        self.conf = os.path.join(outdir, name + ".conf")
        self.pid = os.path.join(outdir, name + ".pid")
        self.log = os.path.join(outdir, name + ".log")
        self.dev, self.inside, self.pref, self.proc = dev, inside, pref, None

    def configure(self, router=1800, valid=86400, preferred=14400):
        with open(self.conf, "w") as f:
            f.write(RADVD_CONF % {"dev": self.dev, "router": router, "pref": self.pref, "prefix": PREFIX,
                                  "valid": valid, "preferred": preferred})
        os.chmod(self.conf, 0o644)

    def start(self):
        self.configure()
        if os.path.exists(self.pid):
            os.unlink(self.pid)
        logf = open(self.log, "w")
        self.proc = subprocess.Popen(list(self.inside) + [netns_peer.tool("radvd"), "-n", "-C", self.conf, "-p",
                                                          self.pid, "-m", "stderr", "-d", "1"],
                                     stdout=logf, stderr=subprocess.STDOUT, start_new_session=True)
        logf.close()
        time.sleep(1)
        if self.proc.poll() is not None:
            raise CheckError("radvd ended at once: %s" % open(self.log).read())

    def reload(self, **lifetimes):
        self.configure(**lifetimes)
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        """SIGTERM: radvd's last advertisements carry a router lifetime of 0."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def wait_ping(addr, inside=(), timeout=40):
    """Pings addr until it answers; the output of the answered one, or
    None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        rc, out = run6(["ping", "-6", "-n", "-c", "1", "-W", "1", addr], inside)
        if rc == 0:
            return out
        time.sleep(0.5)
    return None


class Slaac(Case):
    """radvd's prefix gives the board its EUI-64 address (autoconfigured,
    86400 s valid, 14400 s preferred, probed once for duplicates),
    answering ping -6 and ndisc6; Linux's link-local address its default
    router (the route off the link through a gateway).  radvd's lifetimes
    of 0 then end the router and the default route; the address keeps 2
    hours of validity (two-hour rule) and is deprecated, and the prefix,
    held by the address, stays with lifetimes of 0 and no router."""

    tag = "ra"

    def __init__(self):
        self.pinged, self.ndisc = None, (-1, "")

    def commands(self):
        return ["w", "ra", "7", "nd6rtr", "r1", "nd6pfx", "r1", "af6", "r1", BOARD_SLAAC, "rt6", OFF_LINK,
                "w", "ra0", "7", "sleep", "2000", "nd6rtr", "r2", "nd6pfx", "r2", "af6", "r2", BOARD_SLAAC,
                "rt6", OFF_LINK]

    def handlers(self):
        return {"ra": self.advertise, "ra0": self.withdraw}

    def advertise(self, board):
        try:
            board.radvd.start()
            self.pinged = wait_ping(BOARD_SLAAC)
            self.ndisc = run6(["ndisc6", "-1", "-n", "-r", "2", "-w", "2000", "-s", PREFIX + "1", BOARD_SLAAC,
                               board.tap])
        finally:
            end_wait(7)

    def withdraw(self, board):
        try:
            board.radvd.reload(router=0, valid=0, preferred=0)
            # One advertisement at least (3 to 4 s apart).
            time.sleep(6)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        answered = self.pinged and re.search(r"bytes from ([0-9a-f:]+):", self.pinged)
        if not answered or ipaddress.IPv6Address(answered.group(1)) != ipaddress.IPv6Address(BOARD_SLAAC):
            problems.append("ping -6 to the board's %s never answered: %s" % (BOARD_SLAAC, self.pinged))
        rc, out = self.ndisc
        if rc != 0 or not re.search(r"Target link-layer address: %s" % BOARD_MAC, out, re.I):
            problems.append("ndisc6 for the board's %s: status %d: %s" % (BOARD_SLAAC, rc, out.strip()))
        probes = tshark(board.pcap, "icmpv6.type == 135 && ipv6.src == :: && icmpv6.nd.ns.target_address == %s"
                        % BOARD_SLAAC, ["frame.number"])
        if len(probes) != 1:
            problems.append("the board's duplicate-detection probes for %s: %d, wanted 1" % (BOARD_SLAAC, len(probes)))
        got = routers(board, "r1")
        if [(a, lt) for a, _, lt in got] != [(LINUX_LL, 1800)]:
            problems.append("the board's routers after radvd: %s, wanted %s for 1800 s" % (got, LINUX_LL))
        # On-link, advertised by the one router.
        pfx = [w[0:5] for w in board_lines(board, "nd6pr", "r1")]
        if [PREFIX + "/64", "86400", "14400", "0x1", "1"] not in pfx:
            problems.append("the board's prefixes after radvd: %s" % pfx)
        flags, valid, preferred, vleft, pleft = address_state(board, "r1", BOARD_SLAAC)
        if flags != IN6_IFF_AUTOCONF or (valid, preferred) != (86400, 14400) or not 86300 < vleft <= 86400:
            problems.append("the board's %s: flags 0x%x, lifetimes %d/%d, %d s left; wanted autoconfigured 86400/14400"
                            % (BOARD_SLAAC, flags, valid, preferred, vleft))
        rt = route_line(board, OFF_LINK)
        if len(rt) != 2 or rt[0][1] == "none" or not int(rt[0][1], 16) & RTF_GATEWAY:
            problems.append("the board's route off the link with radvd: %s" % rt[:1])
        got = routers(board, "r2")
        if got:
            problems.append("the board's routers after a router lifetime of 0: %s" % got)
        if len(rt) == 2 and rt[1][1] != "none":
            problems.append("the board's route off the link after a router lifetime of 0: %s" % rt[1])
        # The first advertisement of 0 leaves 2 hours; later ones, with
        # less than that remaining, leave the remaining time as it is.
        flags, valid, preferred, vleft, pleft = address_state(board, "r2", BOARD_SLAAC)
        if not 7100 < vleft <= valid <= 7200 or preferred != 0 or pleft > 0 or \
                flags != IN6_IFF_AUTOCONF | IN6_IFF_DEPRECATED:
            problems.append("the board's %s after lifetimes of 0: flags 0x%x, lifetimes %d/%d, %d/%d s left; "
                            "wanted 2 hours valid (the two-hour rule), deprecated"
                            % (BOARD_SLAAC, flags, valid, preferred, vleft, pleft))
        # Kept while the address refers to it, with no router.
        pfx = [w[0:3] + w[4:5] for w in board_lines(board, "nd6pr", "r2") if w[0] == PREFIX + "/64"]
        if pfx != [[PREFIX + "/64", "0", "0", "0"]]:
            problems.append("the board's prefix after lifetimes of 0: %s" % pfx)
        zero = tshark(board.pcap, "icmpv6.type == 134 && icmpv6.nd.ra.router_lifetime == 0 && "
                      "icmpv6.opt.prefix.valid_lifetime == 0", ["frame.number"])
        if not zero:
            problems.append("radvd sent no advertisement with lifetimes of 0")
        return problems


# ---- routers

R_HIGH_MAC, R_LOW_MAC = "00:00:5e:00:53:a1", "00:00:5e:00:53:a2"
R_HIGH_LL, R_LOW_LL = eui64_link_local(R_HIGH_MAC), eui64_link_local(R_LOW_MAC)


class RouterNs:
    """A Linux router in a namespace of its own, on the bridge through a
    veth, advertising PREFIX with radvd."""

    def __init__(self, tag, name, mac, addr, pref, bridge, outdir):
        self.ns = "%s%d-%s" % (netns_peer.NS_PREFIX, os.getpid(), name)
        self.veth, self.mac, self.addr, self.bridge = tag + name, mac, addr, bridge
        self.inside = ("ip", "netns", "exec", self.ns)
        self.radvd = Radvd(name, "eth0", outdir, [netns_peer.tool("ip"), "netns", "exec", self.ns], pref)

    def open(self):
        sh("ip", "netns", "add", self.ns)
        sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", "eth0", "netns", self.ns)
        sh("ip", "link", "set", self.veth, "master", self.bridge)
        sh("ip", "link", "set", self.veth, "up")
        sh(*self.inside, "ip", "link", "set", "lo", "up")
        sh(*self.inside, "ip", "link", "set", "eth0", "address", self.mac)
        linux_nd("eth0", self.inside, router=True)
        sh(*self.inside, "ip", "link", "set", "eth0", "up")
        sh(*self.inside, "ip", "-6", "addr", "add", self.addr + "/64", "dev", "eth0")
        return self

    def close(self):
        self.radvd.stop()
        sh("ip", "link", "del", self.veth, check=False)
        sh("ip", "netns", "del", self.ns, check=False)


def wait_advertisements(pcap, mac, count, ended=False, timeout=30):
    """Until the capture holds count router advertisements from mac (of
    router lifetime 0 when ended)."""
    src = bytes.fromhex(mac.replace(":", ""))
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        n = sum(1 for _, _, f, _ in netns_peer.read_pcap(pcap)
                if len(f) >= 62 and f[6:12] == src and f[12:14] == b"\x86\xdd" and f[20] == 58 and f[54] == 134 and
                (not ended or f[60:62] == b"\0\0"))
        if n >= count:
            return True
        time.sleep(0.3)
    return False


class Preference(Case):
    """Two routers, the low-preference one advertising first: the board
    lists the high one first and sends off the link through it; once the
    high one has gone (radvd's last advertisement, router lifetime 0), only
    the low one is listed and used."""

    tag = "pref"

    def commands(self):
        return ["w", "pref", "7", "nd6rtr", "p1", "ping6", "p1", OFF_LINK, "8", "1",
                "w", "pref2", "7", "nd6rtr", "p2", "ping6", "p2", OFF_LINK, "8", "1"]

    def handlers(self):
        return {"pref": self.both, "pref2": self.high_gone}

    def both(self, board):
        try:
            low, high = board.routers
            low.radvd.start()
            if wait_ping(BOARD_SLAAC, low.inside) is None:
                raise CheckError("the board's %s never answered the low router" % BOARD_SLAAC)
            high.radvd.start()
            if not wait_advertisements(board.pcap, R_HIGH_MAC, 2):
                raise CheckError("the high router sent no two advertisements")
            time.sleep(0.5)
        finally:
            end_wait(7)

    def high_gone(self, board):
        try:
            board.routers[1].radvd.stop()
            if not wait_advertisements(board.pcap, R_HIGH_MAC, 1, ended=True):
                raise CheckError("the high router did not end with a router lifetime of 0")
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        got = routers(board, "p1")
        if [(a, f & 0x18) for a, f, _ in got] != [(R_HIGH_LL, PREF_HIGH), (R_LOW_LL, PREF_LOW)]:
            problems.append("the board's routers: %s, wanted the high one %s then the low one %s"
                            % (got, R_HIGH_LL, R_LOW_LL))
        got = routers(board, "p2")
        if [a for a, _, _ in got] != [R_LOW_LL]:
            problems.append("the board's routers after the high one went: %s, wanted %s" % (got, R_LOW_LL))
        sent = echo_requests_to(board, OFF_LINK)
        if sent != [R_HIGH_MAC, R_LOW_MAC]:
            problems.append("the board's echo requests off the link went to %s, wanted %s then %s"
                            % (sent, R_HIGH_MAC, R_LOW_MAC))
        return problems


# ---- the boots

BOOTS = {"ping": [Ping6, NodeInfo, Ndisc, Duplicates], "radvd": [Slaac], "routers": [Preference]}


def icmp6_problems(pcap, name):
    """Each side's ICMPv6 messages all of the expected types, code 0 (the
    first ones of a frame: an error's quote holds more)."""
    problems = []
    for who, op, types in (("the board", "==", BOARD_ICMP6), ("Linux", "!=", LINUX_ICMP6[name])):
        bad = [w for w in tshark(pcap, "icmpv6 && eth.src %s %s" % (op, BOARD_MAC), ["icmpv6.type", "icmpv6.code"])
               if int(w[0].split(",")[0]) not in types or w[1].split(",")[0] != "0"]
        if bad:
            problems.append("%s sent ICMPv6 (type, code) %s" % (who, bad))
    return problems


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tag = "n6%d" % (os.getpid() % 100000)
    commands = ["host", HOSTNAME]
    if name == "ping":
        commands += ["a6", BOARD6 + "/64", "sleep", "3000"]
    else:
        commands += ["sysctl", "net.inet6.ip6.accept_rtadv", "1"]
    commands += [w for c in cases for w in c.commands()]

    def start(board):
        # The tap has its carrier once the emulator holds it: only then
        # can Linux's own addresses pass duplicate detection.
        if name != "routers":
            wait_linux_ready(tag)
        send_commands(commands)
    handlers = {"cmds": start}
    for c in cases:
        handlers.update(c.handlers())
    bridge, routers_ns, radvd = None, [], None
    with netns_peer.Peer(tap=tag, pcap=pcap, addr=None if name == "routers" else "%s/24" % LINUX) as peer:
        try:
            if name == "routers":
                # Linux's IPv4 for the commands on the bridge, IPv6 only in
                # the routers' namespaces.
                bridge = tag + "br"
                sh("ip", "link", "add", bridge, "type", "bridge", "mcast_snooping", "0")
                sh("ip", "link", "set", tag, "master", bridge)
                sh("ip", "addr", "add", "%s/24" % LINUX, "dev", bridge)
                sh("ip", "link", "set", bridge, "up")
                for rname, mac, addr, pref in (("lo6", R_LOW_MAC, PREFIX + "3", "low"),
                                               ("hi6", R_HIGH_MAC, PREFIX + "1", "high")):
                    routers_ns.append(RouterNs(tag, rname, mac, addr, pref, bridge, outdir).open())
                for r in routers_ns:
                    wait_linux_ready("eth0", r.inside)
            else:
                linux_nd(tag, router=name == "radvd")
                sh("ip", "-6", "addr", "add", (LINUX6 if name == "ping" else PREFIX + "1") + "/64", "dev", tag)
                if name == "radvd":
                    radvd = Radvd("radvd", tag, outdir)
            board = start_board(args, peer, [NIC + ",net=tap:" + tag], outdir, name)
            board.tap, board.pcap, board.peer, board.radvd, board.routers = tag, pcap, peer, radvd, routers_ns
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            if radvd is not None:
                radvd.stop()
            for r in routers_ns:
                r.close()
            if bridge is not None:
                sh("ip", "link", "del", bridge, check=False)
    problems += link_check.judge_boot(board)
    if board.user_lines("nd6host") != [["nd6host", HOSTNAME, "0", "0"]]:
        problems.append("the board's host name: %s" % board.user_lines("nd6host"))
    problems += link_check.check_cases(board, cases)
    problems += icmp6_problems(pcap, name)
    problems += tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 300)


if __name__ == "__main__":
    sys.exit(main())
