#!/usr/bin/env python3
"""The board's ICMPv6 and neighbour discovery against crafted-packet tools.

tests/net/inet6_check.py's machinery (the test image in the emulator with a
Tulip on a tap of a namespace, the board program tests/user/inet_peer.c
taking its commands over IPv4), but neighbours found by real neighbour
discovery: Linux on the tap has 2001:db8::1/64 and fe80::1/64, the board
2001:db8::2/64 and its EUI-64 link-local address.  The tools run in the
namespace under `timeout`; each answer is read from tcpdump's capture
(tshark, scapy) and, where they move, from the board's counters.  Boots:

  nd      ipv6toolkit: ns6 (ours answered with S and the target's address,
          another's not), na6 (without and with override, solicited),
          ra6 (router and prefix lists; an advertisement with hop limit 64
          ignored and counted), rd6 (a redirect from the current router
          taken, from another router or with hop limit 64 counted and
          ignored), icmp6 (echo answered, an error about an error not),
          ni6 (name and supported types by default, addresses only with
          their bit)
  flood   crafted from the wire at 500 a second: advertisements for the
          board's address and advertisements of a lower hop limit, each
          logged once a second while Linux's ping goes on answered; a
          redirect's route moved to another router and gone with it; 3000
          redirects to routers of their own under Linux's ping; router
          advertisements' retransmit timers of 30,000,000 ms and 0xffffffff
          (duplicate detection and neighbour retries not cut short)
  attack  thc-ipv6: implementation6 (its result lines kept, its first and
          last pings answered; afterwards the board answers ping and its
          mbufs are back once reassembly has given up), toobig6 (the path
          MTU lowered to 1300, a report below 1280 not taking it lower: the
          board's 2000-byte datagrams' fragments)
  fragments  thc-ipv6: fragmentation6 (as implementation6), dos-new-ip6
          answering the duplicate detection of an address added while it
          runs (found duplicated, never used; the board answers ping)
  chains  inet6_check.py's header chains, every ICMPv6 error the board
          sends for them decoded by scapy: its type and code, at most 1280
          bytes, quoting the offending packet as it came

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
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
import inet6_check  # noqa: E402
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from inet6_check import (start_board, BOARD6, BOARD_LL, BOARD_MAC, LINUX6, PEER_MAC, deltas, ether6,  # noqa: E402
                         ip6, ipv6_frames, sh, tshark_problems)
from inet_check import LINUX, NIC, Case, end_wait, send_commands  # noqa: E402
from link_check import CheckError  # noqa: E402

LINUX_LL = "fe80::1"
OTHER_ROUTER = "fe80::2"
HOSTNAME = "board.example"
# ICMPv6 counters (net.inet6.icmp6.stats)
ICMP6_ERROR, ICMP6_CANTERROR = 0, 1
ICMP6_OUT, ICMP6_IN = 3, 264
ICMP6_BADRA, ICMP6_BADREDIRECT, ICMP6_PMTUCHG = 539, 540, 534
# States of the neighbour entries
REACHABLE, STALE, DELAY, PROBE = 1, 2, 3, 4
# Route flags
RTF_GATEWAY, RTF_HOST, RTF_DYNAMIC = 0x2, 0x4, 0x10


def waiting_env():
    """The environment for a thc-ipv6 tool: it polls its capture with a zero
    timeout until its deadline, spinning through the host kernel; with
    tests/net/poll_wait.c preloaded (SORVIK_POLL_WAIT, set by ctest) each
    such poll sleeps until a frame or a millisecond has passed."""
    lib = os.environ.get("SORVIK_POLL_WAIT")
    if not lib:
        return None
    if not os.path.isfile(lib):
        raise CheckError("SORVIK_POLL_WAIT=%s: no such library" % lib)
    env = dict(os.environ)
    env["LD_PRELOAD"] = lib
    return env


def tool(argv, timeout=30, ok=(0,), env=None):
    """A tool run in the namespace under `timeout`: (status, output)."""
    full = [netns_peer.tool("timeout"), "-k", "5", str(timeout), netns_peer.tool(argv[0])] + [str(a) for a in argv[1:]]
    r = subprocess.run(full, capture_output=True, text=True, timeout=timeout + 30, env=env)
    out = r.stdout + r.stderr
    if r.returncode not in ok:
        raise CheckError("%s: status %d: %s" % (" ".join(full), r.returncode, out.strip()[-2000:]))
    return r.returncode, out


def linux_link(dev):
    """Linux's IPv6 on the tap: the two addresses, no router solicitations,
    no duplicate detection, nothing learnt from the board's messages."""
    for key, value in (("addr_gen_mode", "1"), ("accept_ra", "0"), ("router_solicitations", "0"),
                       ("dad_transmits", "0"), ("accept_redirects", "0"), ("disable_ipv6", "0")):
        sh("sysctl", "-q", "-w", "net.ipv6.conf.%s.%s=%s" % (dev, key, value))
    sh("ip", "-6", "addr", "add", LINUX6 + "/64", "dev", dev, "nodad")
    sh("ip", "-6", "addr", "add", LINUX_LL + "/64", "dev", dev, "nodad")


def board_frames(board, kind=None, dst=None):
    """The board's ICMPv6 messages: [(destination, type, code, message)]."""
    out = []
    for edst, h, pl in ipv6_frames(board.pcap):
        if h[8:24] not in (socket.inet_pton(socket.AF_INET6, BOARD6), socket.inet_pton(socket.AF_INET6, BOARD_LL)):
            continue
        if h[6] != 58 or len(pl) < 4:
            continue
        d = socket.inet_ntop(socket.AF_INET6, h[24:40])
        if (kind is None or pl[0] == kind) and (dst is None or d == dst):
            out.append((d, pl[0], pl[1], pl))
    return out


def nbi(board, addr, n):
    """The n-th "nbi6" line for addr: (rc, state, router, lladdr)."""
    lines = [w for w in board.user_lines("in6nbi", addr)]
    if len(lines) <= n:
        return None
    w = lines[n]
    return int(w[2]), int(w[4]), int(w[5]), w[6]


# ---- nd

class Solicit(Case):
    """ns6's solicitation for the board's address (source 2001:db8::5 with
    its link address 00:00:5e:00:53:51) answered by one advertisement to
    that source with S and O, not R, the target the address and its option
    the board's MAC; the board's entry for the source made STALE with the
    option's address and then DELAY (or, 5 seconds on, PROBE) by the
    answer sent through it.  One for
    an address not the board's answered by nothing."""

    tag = "ns"
    src, src_mac, other_src = "2001:db8::5", "00:00:5e:00:53:51", "2001:db8::6"

    def commands(self):
        return ["w", self.tag, "7", "nbi6", self.src]

    def peer_part(self, board):
        try:
            for src, target, mac in ((self.src, BOARD6, self.src_mac),
                                     (self.other_src, "2001:db8::99", "00:00:5e:00:53:50")):
                sol = "ff02::1:ff" + "%02x:%02x%02x" % tuple(socket.inet_pton(socket.AF_INET6, target)[13:])
                tool(["ns6", "-i", board.tap, "-s", src, "-d", sol, "-t", target, "-E", mac])
                time.sleep(1)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        got = [(d, pl) for d, _, _, pl in board_frames(board, 136) if d in (self.src, self.other_src)]
        if len(got) != 1 or got[0][0] != self.src:
            return ["advertisements to the solicitors: %s" % [(d, pl.hex()) for d, pl in got]]
        pl = got[0][1]
        flags, target, opts = pl[4], socket.inet_ntop(socket.AF_INET6, pl[8:24]), pl[24:]
        if flags & 0xe0 != 0x60 or target != BOARD6 or opts[:2] != b"\x02\x01" or opts[2:8] != netns_peer.BOARD_MAC:
            problems.append("the advertisement: flags 0x%02x target %s options %s" % (flags, target, opts.hex()))
        entry = nbi(board, self.src, 0)
        if entry not in [(0, s, 0, self.src_mac) for s in (DELAY, PROBE)]:
            problems.append("the board's entry for %s (rc, state, router, lladdr): %s" % (self.src, entry))
        return problems


class Advertise(Case):
    """na6's unsolicited advertisements for the entry Solicit made: a new
    link address without override leaves it as it was (the old address,
    DELAY or, its 5 seconds over, PROBE); with override it takes the new
    address, STALE; solicited with override it is REACHABLE."""

    tag = "na"
    rows = ((["-E", "00:00:5e:00:53:52"], [(0, s, 0, Solicit.src_mac) for s in (DELAY, PROBE)]),
            (["-o", "-E", "00:00:5e:00:53:53"], [(0, STALE, 0, "00:00:5e:00:53:53")]),
            (["-o", "-c", "-E", "00:00:5e:00:53:53"], [(0, REACHABLE, 0, "00:00:5e:00:53:53")]))

    def commands(self):
        out = []
        for n in range(len(self.rows)):
            out += ["w", "%s%d" % (self.tag, n), "7", "nbi6", Solicit.src]
        return out

    def handlers(self):
        return {"%s%d" % (self.tag, n): (lambda board, n=n: self.send(board, n)) for n in range(len(self.rows))}

    def send(self, board, n):
        try:
            tool(["na6", "-i", board.tap, "-s", Solicit.src, "-d", BOARD6, "-D", BOARD_MAC, "-t", Solicit.src]
                 + self.rows[n][0])
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        for n, (argv, want) in enumerate(self.rows):
            got = nbi(board, Solicit.src, n + 1)
            if got not in want:
                problems.append("after na6 %s the entry is %s, wanted %s" % (" ".join(argv), got, want))
        return problems


def ra_frame(src, hlim, prefix):
    """A router advertisement (lifetime 1800) with a prefix option (on-link,
    autonomous, 3600/1800) and the source's link address."""
    pi = struct.pack(">BBBBIII16s", 3, 4, 64, 0xc0, 3600, 1800, 0, socket.inet_pton(socket.AF_INET6, prefix))
    sll = b"\x01\x01" + netns_peer.PEER_MAC
    body = struct.pack(">BBHBBHII", 134, 0, 0, 64, 0, 1800, 0, 0) + sll + pi
    return ether6(ip6(src, "ff02::1", 58, icmp6_sum(src, "ff02::1", body), hlim=hlim),
                  dst=inet6_check.multicast_mac("ff02::1"))


def icmp6_sum(src, dst, body):
    pseudo = socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) + \
        struct.pack(">IxxxB", len(body), 58)
    from inet_check import cksum
    c = cksum(pseudo + body[:2] + b"\0\0" + body[4:]) or 0xFFFF
    return body[:2] + struct.pack(">H", c) + body[4:]


class Routers(Case):
    """With net.inet6.ip6.accept_rtadv 1, ra6's advertisement from fe80::1
    (lifetime 1800, prefix 2001:db8:1::/64 on-link and autonomous,
    3600/1800) puts fe80::1 in the router list and the prefix in the prefix
    list with that router; the same from fe80::2 with hop limit 64 changes
    neither list and counts a bad advertisement."""

    tag = "ra"

    def commands(self):
        return ["sysctl", "net.inet6.ip6.accept_rtadv", "1", "stat6", "r0", "net.inet6.icmp6.stats",
                "w", self.tag, "7", "sleep", "1500", "drl6", "r1", "prl6", "r1", "stat6", "r1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        try:
            tool(["ra6", "-i", board.tap, "-s", LINUX_LL, "-d", "ff02::1", "-t", "1800",
                  "-P", "2001:db8:1::/64#LA#3600#1800", "-e"])
            time.sleep(0.5)
            board.peer.send_raw(ra_frame(OTHER_ROUTER, 64, "2001:db8:2::"))
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        routers = [w[2:] for w in board.user_lines("in6dr", "r1")]
        if [r[0:3:2] for r in routers] != [[LINUX_LL, "1800"]]:
            problems.append("the board's routers (address, flags, lifetime): %s" % routers)
        # The board's own on-link prefixes are listed too.
        prefixes = [w[2:] for w in board.user_lines("in6pr", "r1") if w[2].startswith(("2001:db8:1:", "2001:db8:2:"))]
        if prefixes != [["2001:db8:1::/64", "0x3", "3600", "1800", "1"]]:
            problems.append("the board's prefixes (prefix, flags, valid, preferred, routers): %s" % prefixes)
        got = deltas(board, "r0", "r1", "net.inet6.icmp6.stats", (ICMP6_BADRA, ICMP6_IN + 134))
        if got != {ICMP6_BADRA: 1, ICMP6_IN + 134: 2}:
            problems.append("ICMPv6 counters moved by %s, wanted a bad advertisement of two" % got)
        return problems


class Redirect(Case):
    """rd6's redirects for destinations off the link, which the board sends
    to its router fe80::1: the one from fe80::1 with hop limit 255 makes a
    host route through its target; the ones from fe80::2 (not the router)
    and from fe80::1 with hop limit 64 are counted as bad and leave the
    destinations on the default route."""

    tag = "rd"
    rows = (("2001:db8:9::1", "fe80::77", LINUX_LL, 255, True),
            ("2001:db8:9::2", "fe80::78", OTHER_ROUTER, 255, False),
            ("2001:db8:9::3", "fe80::79", LINUX_LL, 64, False))

    def commands(self):
        return ["stat6", "d0", "net.inet6.icmp6.stats", "w", self.tag, "7"] + \
            [w for dst, _, _, _, _ in self.rows for w in ("rtg6", dst)] + ["stat6", "d1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        try:
            for dst, target, src, hlim, _ in self.rows:
                tool(["rd6", "-i", board.tap, "-s", src, "-d", BOARD6, "-D", BOARD_MAC, "-A", hlim, "-r", dst,
                      "-t", target, "-E", "00:00:5e:00:53:77", "-x", BOARD6])
                time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        for dst, target, src, hlim, taken in self.rows:
            got = [w[2:] for w in board.user_lines("in6rtg", dst)]
            if len(got) != 1 or got[0][0] == "none":
                problems.append("no route for %s: %s" % (dst, got))
                continue
            flags, gw = int(got[0][0], 16), got[0][1]
            host = flags & (RTF_HOST | RTF_DYNAMIC | RTF_GATEWAY) == RTF_HOST | RTF_DYNAMIC | RTF_GATEWAY
            if taken and (not host or gw != target):
                problems.append("redirect from %s (hop limit %d) for %s: route 0x%x via %s, wanted a host route "
                                "via %s" % (src, hlim, dst, flags, gw, target))
            if not taken and (flags & RTF_HOST or gw != LINUX_LL):
                problems.append("redirect from %s (hop limit %d) for %s taken: route 0x%x via %s"
                                % (src, hlim, dst, flags, gw))
        got = deltas(board, "d0", "d1", "net.inet6.icmp6.stats", (ICMP6_BADREDIRECT, ICMP6_IN + 137))
        if got != {ICMP6_BADREDIRECT: 2, ICMP6_IN + 137: 3}:
            problems.append("ICMPv6 counters moved by %s, wanted two bad redirects of three" % got)
        return problems


def destopt_unknown():
    """A destination options header of one option of type 0x9e (skip and
    send a parameter problem), and its next header ICMPv6."""
    return bytes([58, 0, 0x9e, 4]) + bytes(4)


class Errors(Case):
    """icmp6's echo request answered by one echo reply; its destination
    unreachable about a datagram of the board's answered by nothing.  Two
    of the same messages carrying an unknown option of the kind that asks
    for a parameter problem: the echo request's answered with one pointing
    at the option (42), the error's not (an error about an error), counted
    as such; neither reaches ICMPv6 input."""

    tag = "ic"

    def commands(self):
        return ["stat6", "e0", "net.inet6.icmp6.stats", "w", self.tag, "7", "stat6", "e1", "net.inet6.icmp6.stats"]

    def peer_part(self, board):
        try:
            tool(["icmp6", "-i", board.tap, "-s", LINUX6, "-d", BOARD6, "-D", BOARD_MAC, "-t", "128:0"])
            time.sleep(0.5)
            tool(["icmp6", "-i", board.tap, "-s", LINUX6, "-d", BOARD6, "-D", BOARD_MAC, "-e", "4",
                  "-r", BOARD6, "-x", LINUX6, "-p", "udp"])
            time.sleep(0.5)
            quoted = ip6(BOARD6, LINUX6, 17, struct.pack(">HHHH", 7000, 7001, 16, 0) + b"opt-err!")
            for body in (struct.pack(">BBHHH", 128, 0, 0, 0x6e01, 1) + b"opt-echo",
                         struct.pack(">BBHI", 1, 4, 0, 0) + quoted):
                payload = destopt_unknown() + icmp6_sum(LINUX6, BOARD6, body)
                board.peer.send_raw(ether6(ip6(LINUX6, BOARD6, 60, payload)))
                time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        replies = board_frames(board, 129, LINUX6)
        if len(replies) != 1:
            problems.append("echo replies to icmp6's request: %d" % len(replies))
        errors = [(t, c, pl) for _, t, c, pl in board_frames(board, dst=LINUX6) if t < 128]
        pp = [(t, c, struct.unpack(">I", pl[4:8])[0]) for t, c, pl in errors]
        if pp != [(4, 2, 42)] or b"opt-echo" not in errors[0][2]:
            problems.append("the board's errors (type, code, pointer): %s, wanted one parameter problem about the "
                            "echo request" % pp)
        got = deltas(board, "e0", "e1", "net.inet6.icmp6.stats",
                     (ICMP6_CANTERROR, ICMP6_ERROR, ICMP6_OUT + 129, ICMP6_OUT + 4, ICMP6_IN + 1))
        want = {ICMP6_CANTERROR: 1, ICMP6_ERROR: 2, ICMP6_OUT + 129: 1, ICMP6_OUT + 4: 1, ICMP6_IN + 1: 1}
        if got != want:
            problems.append("ICMPv6 counters moved by %s, wanted %s" % (got, want))
        return problems


def ni_address_query(flags, nonce):
    """A node-addresses query about the board's global address.  Made here:
    ni6 puts its flags on the wire in its host's byte order."""
    body = struct.pack(">BBHHH8s16s", 139, 0, 0, 3, flags, nonce, socket.inet_pton(socket.AF_INET6, BOARD6))
    return ether6(ip6(LINUX6, BOARD6, 58, icmp6_sum(LINUX6, BOARD6, body)))


class NodeInfo(Case):
    """Queries with the board's host name set: with nodeinfo 1, ni6's name
    query answered with the name in DNS form (one dot: two closing zero
    bytes), its supported-types query with 0x0000000f, a node-addresses
    query (global and link-local) not; with nodeinfo 3 that query answered
    with the board's global and link-local addresses (the one Routers'
    prefix made among them) and its flags; with nodeinfo 0 none of the
    three answered."""

    tag = "ni"

    def commands(self):
        return ["host", HOSTNAME, "w", "ni1", "7", "sysctl", "net.inet6.icmp6.nodeinfo", "3", "w", "ni3", "7",
                "sysctl", "net.inet6.icmp6.nodeinfo", "0", "w", "ni0", "7"]

    def handlers(self):
        return {"ni1": self.first, "ni3": self.second, "ni0": self.first}

    def first(self, board):
        try:
            for argv in (["-q", "2"], ["-q", "1"]):
                tool(["ni6", "-i", board.tap, "-s", LINUX6, "-d", BOARD6, "-D", BOARD_MAC, "-6", BOARD6] + argv)
                time.sleep(0.5)
            board.peer.send_raw(ni_address_query(0x0028, b"noanswer"))
            time.sleep(0.5)
        finally:
            end_wait(7)

    def second(self, board):
        try:
            board.peer.send_raw(ni_address_query(0x0028, b"answered"))
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        if board.user_lines("nd6host") != [["nd6host", HOSTNAME, "0", "0"]]:
            problems.append("setting the host name: %s" % board.user_lines("nd6host"))
        replies = [pl for _, _, _, pl in board_frames(board, 140, LINUX6)]
        got = [struct.unpack(">H", pl[4:6])[0] for pl in replies]
        if got != [2, 1, 3] or replies[2][8:16] != b"answered":
            return problems + ["node-information replies of query types %s (nonces %s), wanted name, types, then "
                               "addresses" % (got, [pl[8:16] for pl in replies])]
        name = replies[0][20:]
        want = b"".join(bytes([len(p)]) + p.encode() for p in HOSTNAME.split(".")) + b"\0\0"
        if replies[0][1] != 0 or name != want:
            problems.append("the name reply: code %d, name %s, wanted %s" % (replies[0][1], name, want))
        if replies[1][16:] != b"\0\0\0\x0f":
            problems.append("the supported types reply: %s" % replies[1][16:].hex())
        data = replies[2][16:]
        # The address Routers' prefix made lives 3600 s; the others for ever.
        ttls = {socket.inet_ntop(socket.AF_INET6, data[i + 4:i + 20]): struct.unpack(">I", data[i:i + 4])[0]
                for i in range(0, len(data) - 19, 20)}
        slaac = "2001:db8:1:0:" + BOARD_LL.split("::")[1]
        if replies[2][6:8] != b"\0\x28" or len(data) % 20 or set(ttls) != {BOARD6, BOARD_LL, slaac} or \
                {ttls[BOARD6], ttls[BOARD_LL]} != {0x7fffffff} or not 3000 < ttls[slaac] <= 3600:
            problems.append("the addresses reply: flags %s, addresses and TTLs %s" % (replies[2][6:8].hex(), ttls))
        return problems


# ---- attack

def ping_ok(count=3):
    code, out = tool(["ping", "-6", "-n", "-c", count, "-i", "0.3", "-W", "3", BOARD6], timeout=30, ok=(0, 1))
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    return m and int(m.group(2)), out


class Thc(Case):
    """A thc-ipv6 probe set against the board: the tool's own result lines
    recorded; afterwards the board still answers ping and its mbufs in use
    are back within a few of where they were."""

    argv = None
    timeout = 200

    def __init__(self):
        self.out, self.ping = "", None

    def commands(self):
        # Fragments the probes left queued go after the reassembly time.
        return ["mb6", self.tag + "0", "w", self.tag, "7", "sleep", str((inet6_check.FRAG_TTL_S + 5) * 1000),
                "mb6", self.tag + "1"]

    def peer_part(self, board):
        try:
            _, self.out = tool(self.argv(board), timeout=self.timeout, ok=(0, 1, 124), env=waiting_env())
            with open(os.path.join(board.outdir, self.tag + ".out"), "w") as f:
                f.write(self.out)
            self.ping = ping_ok()
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        lines = [ln for ln in self.out.splitlines() if re.match(self.results, ln)]
        sys.stdout.write("%s result lines:\n%s\n" % (self.tag, "\n".join(lines)))
        missing = [w for w in self.wanted if not any(re.search(w, ln) for ln in lines)]
        if not lines or missing:
            problems.append("%s's result lines lack %s: %s" % (self.tag, missing, self.out[-500:]))
        if not self.ping or self.ping[0] != 3:
            problems.append("ping after %s: %s" % (self.tag, self.ping and self.ping[1][-300:]))
        mb = {w[1]: (int(w[2]), int(w[3])) for w in board.user_lines("in6mb")}
        before, after = mb.get(self.tag + "0"), mb.get(self.tag + "1")
        if before is None or after is None or after[0] > before[0] + 16:
            problems.append("mbufs in use before and after %s (in use, drops): %s, %s" % (self.tag, before, after))
        return problems


class Implementation(Thc):
    """implementation6: its first and last plain pings answered (the probes
    whose answers come in fragments it counts as unanswered)."""

    tag = "impl"
    results = r"^Test\s+\d+:"
    wanted = (r"^Test\s+0: normal ping6\s+PASSED", r"still alive\?\)\s+PASSED")

    def argv(self, board):
        return ["atk6-implementation6", board.tap, BOARD6]


class Fragmentation(Thc):
    """fragmentation6: every attack sent to its end, the final ping
    answered."""

    tag = "frag"
    results = r"^(ATTACK|Test|.*(alive|dead|PASSED|FAILED|reply))"
    wanted = (r"^ATTACK END",)

    def argv(self, board):
        return ["atk6-fragmentation6", board.tap, BOARD6]


class TooBig(Case):
    """toobig6's packet too big of 1300 for the board's datagrams to Linux:
    the board's next 2000-byte datagram there leaves in fragments of 1248
    data bytes (1296-byte packets), the path MTU counted lowered; one of 1000
    after it leaves the fragments as they were (never below 1280)."""

    tag = "tb"

    def commands(self):
        out = ["stat6", "t0", "net.inet6.icmp6.stats"]
        for n in (0, 1):
            out += ["w", "%s%d" % (self.tag, n), "7", "s6", LINUX6, "7009", "#2000"]
        return out + ["stat6", "t1", "net.inet6.icmp6.stats"]

    def handlers(self):
        return {"tb0": lambda board: self.big(board, 1300), "tb1": lambda board: self.big(board, 1000)}

    def big(self, board, mtu):
        try:
            tool(["atk6-toobig6", board.tap, BOARD6, LINUX6, mtu], timeout=30)
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        groups = inet6_check.fragments_of(board.pcap, BOARD6, LINUX6)
        sizes = [[n for _, n, _ in g] for g in groups.values() if g[0][0] == 0 and sum(n for _, n, _ in g) == 2008]
        if sizes != [[1248, 760]] * 2:
            problems.append("fragments of the board's two 2000-byte datagrams (data bytes): %s, wanted 1248 and 760 "
                            "each" % sizes)
        got = deltas(board, "t0", "t1", "net.inet6.icmp6.stats", (ICMP6_PMTUCHG,))
        if got != {ICMP6_PMTUCHG: 1}:
            problems.append("path MTUs lowered: %s" % got)
        return problems


class NewAddress(Case):
    """dos-new-ip6 answering every duplicate detection on the link: the
    address the board adds while it runs is found duplicated and never
    used; the board survives and its first address still answers ping."""

    tag = "dad"
    addr = "2001:db8::77"

    def __init__(self):
        self.proc, self.out, self.ping = None, "", None

    def commands(self):
        return ["w", self.tag, "7", "a6", self.addr + "/64", "sleep", "3000", "w", self.tag + "e", "7"]

    def handlers(self):
        return {self.tag: self.start, self.tag + "e": self.stop}

    def start(self, board):
        try:
            self.proc = subprocess.Popen([netns_peer.tool("timeout"), "-k", "5", "60",
                                          netns_peer.tool("atk6-dos-new-ip6"), board.tap],
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                         env=waiting_env())
            time.sleep(2)
        finally:
            end_wait(7)

    def stop(self, board):
        try:
            if self.proc is not None:
                self.proc.terminate()
                self.out = self.proc.communicate(timeout=20)[0]
            self.ping = ping_ok()
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        sys.stdout.write("dos-new-ip6:\n%s\n" % self.out[-1500:])
        spoofed = [pl for edst, h, pl in ipv6_frames(board.pcap) if h[6] == 58 and pl[:1] == b"\x88" and
                   socket.inet_pton(socket.AF_INET6, self.addr) == pl[8:24] and h[8:24] != socket.inet_pton(
                       socket.AF_INET6, BOARD6)]
        if not spoofed:
            problems.append("dos-new-ip6 sent no advertisement for %s: %s" % (self.addr, self.out[-500:]))
        if not self.ping or self.ping[0] != 3:
            problems.append("ping during dos-new-ip6: %s" % (self.ping and self.ping[1][-300:]))
        if not re.search(r"DAD complete for %s - duplicate found" % re.escape(self.addr), board.console()):
            problems.append("the board did not find %s duplicated" % self.addr)
        # The board never sends from the duplicated address.
        used = [raw for _, _, raw, _ in netns_peer.read_pcap(board.pcap)
                if raw[6:12] == netns_peer.BOARD_MAC and raw[12:14] == b"\x86\xdd" and
                raw[22:38] == socket.inet_pton(socket.AF_INET6, self.addr)]
        if used:
            problems.append("the board sent %d packets from the duplicated %s" % (len(used), self.addr))
        return problems


# ---- chains

class ChainErrors(inet6_check.Chains):
    """inet6_check.py's header chains, and every ICMPv6 error the board sent
    about them decoded by scapy: a valid checksum, at most 1280 bytes, its
    type and code those of the table in order, quoting the offending packet
    as it came from its first byte, whole or up to the 1232 bytes that
    fit."""

    def check(self, board):
        problems = super().check(board)
        from scapy.all import IPv6, ICMPv6DestUnreach, ICMPv6ParamProblem, ICMPv6TimeExceeded, Ether, raw, conf
        from inet_check import cksum
        conf.verb = 0
        sent = {}
        for _, _, frame, _ in netns_peer.read_pcap(board.pcap):
            if frame[6:12] == netns_peer.PEER_MAC and frame[12:14] == b"\x86\xdd" and len(frame) >= 54:
                packet = frame[14:]
                plen = struct.unpack(">H", packet[4:6])[0]
                # A payload length of 0 leaves the length to the frame.
                sent.setdefault(packet[:40], []).append(packet[:40 + plen] if plen else packet)
        errors = []
        for _, _, frame, _ in netns_peer.read_pcap(board.pcap):
            f = Ether(frame)
            if IPv6 not in f or f[IPv6].src != BOARD6:
                continue
            for layer in (ICMPv6ParamProblem, ICMPv6TimeExceeded, ICMPv6DestUnreach):
                if layer in f:
                    errors.append((f, layer))
        want = [(4, c) for c, _ in (pp for *_, pp in self.rows if pp)] + [(3, 1)]
        got = [(f[layer].type, f[layer].code) for f, layer in errors]
        if got != want:
            problems.append("the board's errors (type, code) %s, wanted %s" % (got, want))
        for f, layer in errors:
            whole = bytes(raw(f[IPv6]))[:40 + f[IPv6].plen]
            icmp = whole[40:]
            pseudo = whole[8:40] + struct.pack(">IxxxB", len(icmp), 58)
            if len(whole) > 1280 or cksum(pseudo + icmp) not in (0, 0xFFFF):
                problems.append("error type %d code %d: %d bytes, checksum %s" % (icmp[0], icmp[1], len(whole),
                                                                                 icmp[2:4].hex()))
            quote = icmp[8:]
            if not any(quote == o[:1232] for o in sent.get(quote[:40], [])):
                problems.append("error type %d code %d quotes %d bytes %s..., not a packet sent"
                                % (icmp[0], icmp[1], len(quote), quote[:48].hex()))
        return problems


# ---- flood

FLOOD_RATE, FLOOD_SECONDS = 500, 4
HEARTBEAT_INTERVAL, HEARTBEAT_COUNT = 0.1, 2 * FLOOD_SECONDS * 10 + 10
NA_LINE, RA_LINE = "nd6_na_input: duplicate IP6 address", "nd_ra_input: lower CurHopLimit"


def na_for(target):
    """An unsolicited advertisement (override) for target from Linux's
    link-local address to all nodes."""
    body = struct.pack(">BBHI16s", 136, 0, 0, 0x20000000, socket.inet_pton(socket.AF_INET6, target))
    return ether6(ip6(LINUX_LL, "ff02::1", 58, icmp6_sum(LINUX_LL, "ff02::1", body), hlim=255),
                  dst=inet6_check.multicast_mac("ff02::1"))


def ra_params(hop_limit, retrans, lifetime=0):
    """A router advertisement from Linux's link-local address carrying only
    a current hop limit, a retransmit timer and a router lifetime (no
    options)."""
    body = struct.pack(">BBHBBHII", 134, 0, 0, hop_limit, 0, lifetime, 0, retrans)
    return ether6(ip6(LINUX_LL, "ff02::1", 58, icmp6_sum(LINUX_LL, "ff02::1", body), hlim=255),
                  dst=inet6_check.multicast_mac("ff02::1"))


def flood(peer, frames, rate):
    """frames sent rate a second, on schedule."""
    start = time.monotonic()
    for i, frame in enumerate(frames):
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        peer.send_raw(frame)


def heartbeat(count):
    """Linux's ping of the board every HEARTBEAT_INTERVAL s, count times,
    started."""
    return subprocess.Popen([netns_peer.tool("ping"), "-6", "-n", "-i", str(HEARTBEAT_INTERVAL), "-c", str(count),
                             "-W", "1", BOARD6], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def heartbeat_problems(out, count, during):
    """A problem unless the heartbeat's count pings went out and at most 5%
    went unanswered."""
    got = re.search(r"(\d+) packets transmitted, (\d+) received", out or "")
    if not got or int(got.group(1)) != count or int(got.group(2)) < count - count // 20:
        return ["Linux's ping during %s: %s" % (during, (out or "")[-300:])]
    return []


class Flood(Case):
    """From the wire at 500 a second for 4 s each: advertisements for the
    board's own address, then router advertisements with a hop limit below
    the board's (1 against 64).  Each kind reaches the console as one line
    a second at most, and Linux's ping every 0.1 s all along is answered
    (at most 5% lost)."""

    tag = "fl"

    def __init__(self):
        self.ping = None

    def commands(self):
        return ["sysctl", "net.inet6.ip6.accept_rtadv", "1", "w", self.tag, "7"]

    def peer_part(self, board):
        try:
            beat = heartbeat(HEARTBEAT_COUNT)
            time.sleep(0.5)
            for frame in (na_for(BOARD6), ra_params(1, 0)):
                flood(board.peer, [frame] * (FLOOD_RATE * FLOOD_SECONDS), FLOOD_RATE)
            self.ping = beat.communicate(timeout=60)[0]
        finally:
            end_wait(7)

    def check(self, board):
        problems = heartbeat_problems(self.ping, HEARTBEAT_COUNT, "the floods")
        console = board.console()
        for line in (NA_LINE, RA_LINE):
            n = console.count(line)
            if not 1 <= n <= FLOOD_SECONDS + 2:
                problems.append("%d console lines %r for %d s of %d a second, wanted one a second"
                                % (n, line, FLOOD_SECONDS, FLOOD_RATE))
        return problems


class MovedRedirect(Case):
    """A redirect moves a destination's host route from one router to
    another in place (rd6 from fe80::1, the default router, to fe80::77,
    then from fe80::77 to fe80::79); when fe80::79 then fails to answer
    the board's neighbour probes, its end takes the route with it and the
    destination is back on the default route."""

    tag = "mv"
    dst, first, second = "2001:db8:9::1", "fe80::77", "fe80::79"

    def commands(self):
        return ["w", self.tag, "7", "rtg6", self.dst, "ping6", self.tag, self.dst, "8", "1", "sleep", "6000",
                "rtg6", self.dst]

    def peer_part(self, board):
        try:
            board.peer.send_raw(ra_params(0, 0, 1800))
            time.sleep(1)
            for src, target, mac in ((LINUX_LL, self.first, "00:00:5e:00:53:77"),
                                     (self.first, self.second, "00:00:5e:00:53:79")):
                tool(["rd6", "-i", board.tap, "-s", src, "-d", BOARD6, "-D", BOARD_MAC, "-A", "255", "-r", self.dst,
                      "-t", target, "-E", mac, "-x", BOARD6])
                time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        got = [w[2:4] for w in board.user_lines("in6rtg", self.dst)]
        if len(got) != 2 or got[0][0] == "none" or \
                int(got[0][0], 16) & (RTF_HOST | RTF_GATEWAY) != RTF_HOST | RTF_GATEWAY or got[0][1] != self.second:
            return ["the route for %s after the redirects: %s, wanted a host route via %s" % (self.dst, got[:1],
                                                                                               self.second)]
        if got[1][0] == "none" or int(got[1][0], 16) & RTF_HOST or got[1][1] != LINUX_LL:
            return ["the route for %s after %s's end: %s, wanted the default route via %s"
                    % (self.dst, self.second, got[1], LINUX_LL)]
        return []


def redirect_frame(n):
    """The n-th redirect of a flood from the default router fe80::1: the
    destination 2001:db8:a::N to the router fe80::1:N, whose link address
    it carries."""
    dst = "2001:db8:a::%x" % n
    target = "fe80::1:%x" % n
    mac = bytes([0x02, 0x00, 0x5e, 0x10, n >> 8 & 0xff, n & 0xff])
    body = struct.pack(">BBHI", 137, 0, 0, 0) + socket.inet_pton(socket.AF_INET6, target) + \
        socket.inet_pton(socket.AF_INET6, dst) + b"\x02\x01" + mac
    return ether6(ip6(LINUX_LL, BOARD6, 58, icmp6_sum(LINUX_LL, BOARD6, body), hlim=255), dst=netns_peer.BOARD_MAC)


class RedirectFlood(Case):
    """3000 redirects from the default router at 500 a second, each to a
    router of its own: past the neighbour cache's 2048 entries every new
    router ends old ones, each end removing its routes from a table of
    some 4000.  Linux's ping every 0.1 s all along is answered (at most 5%
    lost)."""

    tag = "rf"
    seconds = 6
    count = FLOOD_RATE * seconds

    def __init__(self):
        self.ping = None

    def commands(self):
        return ["w", self.tag, "7"]

    def peer_part(self, board):
        try:
            frames = [redirect_frame(n) for n in range(1, self.count + 1)]
            beat = heartbeat(self.seconds * 10 + 10)
            time.sleep(0.5)
            flood(board.peer, frames, FLOOD_RATE)
            self.ping = beat.communicate(timeout=60)[0]
        finally:
            end_wait(7)

    def check(self, board):
        return heartbeat_problems(self.ping, self.seconds * 10 + 10, "the redirect flood")


class Timers(Case):
    """With accept_rtadv 1 (Flood's), a router advertisement's retransmit timer of
    30,000,000 ms, then of 0xffffffff, is a wait of hours (days), not one
    wrapped to nothing on the 32-bit board: an address Linux holds, added
    after it, ends duplicated (its one probe answered), and a neighbour that
    does not answer is asked once in the following 5 s, not again at once."""

    tag = "tm"
    rows = ((30000000, "2001:db8::5", "2001:db8::77"), (0xffffffff, "2001:db8::6", "2001:db8::78"))

    def commands(self):
        out = []  # advertisements accepted since Flood
        for n, (_, addr, absent) in enumerate(self.rows):
            tag = "%s%d" % (self.tag, n)
            out += ["w", tag, "7", "a6", addr + "/64", "sleep", "3000", "af6", tag, addr, "ping6", tag, absent, "8",
                    "1"]
        return out

    def handlers(self):
        return {"%s%d" % (self.tag, n): (lambda board, n=n: self.advertise(board, n)) for n in range(len(self.rows))}

    def advertise(self, board, n):
        try:
            retrans, addr, _ = self.rows[n]
            sh("ip", "-6", "addr", "add", addr + "/64", "dev", board.tap, "nodad")
            board.peer.send_raw(ra_params(0, retrans))
            time.sleep(0.5)
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        for n, (retrans, addr, absent) in enumerate(self.rows):
            tag = "%s%d" % (self.tag, n)
            lines = [w[2:] for w in board.user_lines("nd6af", tag)]
            if len(lines) != 1 or lines[0][0] != addr or lines[0][1] == "none" or int(lines[0][1], 16) != 0x04:
                problems.append("retransmit timer %d: the board's %s held by Linux: %s, wanted duplicated (0x4)"
                                % (retrans, addr, lines))
            target = socket.inet_pton(socket.AF_INET6, absent)
            asked = [pl for _, _, _, pl in board_frames(board, 135) if pl[8:24] == target]
            if len(asked) != 1:
                problems.append("retransmit timer %d: %d solicitations for %s, wanted 1"
                                % (retrans, len(asked), absent))
        return problems


# ---- the boots

BOOTS = {"nd": [Solicit, Advertise, Routers, Redirect, Errors, NodeInfo],
         "flood": [Flood, MovedRedirect, RedirectFlood, Timers],
         "attack": [Implementation, TooBig],
         "fragments": [Fragmentation, NewAddress],
         "chains": [ChainErrors]}


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "t6%d" % (os.getpid() % 100000)
    commands = ["a6", BOARD6 + "/64"]
    if name == "chains":
        commands += ["nb6", LINUX6, PEER_MAC]
    commands += ["sleep", "3000"] + [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: send_commands(commands)}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX) as peer:
        if name == "chains":
            inet6_check.linux_ipv6(tap, LINUX6 + "/64", [(BOARD6, BOARD_MAC), (BOARD_LL, BOARD_MAC)])
        else:
            linux_link(tap)
        board = start_board(args, peer, [NIC + ",net=tap:" + tap], outdir, name, realtime=name == "flood")
        board.tap, board.pcap, board.peer, board.outdir = tap, pcap, peer, outdir
        problems = board.pump(handlers)
        peer.stop_capture()
    problems += link_check.judge_boot(board)
    if not any(line[1] == BOARD6 + "/64" and line[2] == "0" for line in board.user_lines("in6addr")):
        problems.append("the board's in6addr lines: %s" % board.user_lines("in6addr"))
    problems += link_check.check_cases(board, cases)
    crafted = [t for c in cases for t in getattr(c, "crafted", ())]
    if name == "nd" or name == "chains":
        problems += tshark_problems(pcap, crafted)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "60G", 300)


if __name__ == "__main__":
    sys.exit(main())
