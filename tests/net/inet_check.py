#!/usr/bin/env python3
"""IPv4 on the board against Linux's own stack on the other end of the wire.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py), where Linux holds 192.0.2.1/24; the board gives
its interface 192.0.2.2/24 and runs tests/user/inet_peer.c with each boot's
commands (tests/net/link_board_test.cpp).  When the board says it is ready
for a case, Linux's programs do their part (ping, arping, UDP sockets);
then the case judges their output, the board's lines and tshark's reading
of tcpdump's capture of the tap: no bad IP, ICMP or UDP checksum and no
malformed packet anywhere.

The board's commands after its address come from Linux in one datagram
(the boot line holds only a few words).  Boots:

  basic    ping (also -s 4000: Linux's fragments reassembled, the reply in
           three fragments), arping, Linux's neighbour entry, the board's
           gratuitous request, UDP echo up to 3000 bytes, the board's own
           4000-byte pings from a raw socket
  icmp     ping -R and -T tsonly, hping3 timestamp and mask requests (the
           latter only with net.inet.icmp.maskrepl), ping -b with and
           without bmcastecho, 300 datagrams to a closed port bringing 100
           errors (the emulator paced to the host's clock), error quotes
           of 28, 180 and 532 bytes and of a reassembled datagram, scapy's
           bad options bringing parameter problems at the faulty byte
  crafted  scapy's fragments (reversed, overlapping, tiny, options in the
           first), a flood of one datagram's fragments with heartbeats, odd ARP (zero sender, the board's own or the broadcast
           link address, another host's address) and odd UDP (behind
           options, checksum 0, shorter than its payload)
  udpsock  ncat and socat: unicast both ways, broadcast with and without
           SO_BROADCAST, Linux's broadcasts, group datagrams both ways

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
import netns_peer  # noqa: E402
import link_check  # noqa: E402
from link_check import CheckError  # noqa: E402

LINUX = "192.0.2.1"
BOARD = "192.0.2.2"
PREFIX = 24
NIC = "tulip,chip=21143,phy=ukphy"
RTC_TIME = 1700000000


def run(argv, timeout=60):
    """A peer program in the namespace; its exit status and output."""
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout))
    return r.returncode, r.stdout + r.stderr


CMD_PORT = 4999


def send_commands(words):
    """The board's commands after its address, as its `n` command reads
    them."""
    text = ",".join(words).encode()
    if len(text) > 8000:
        raise CheckError("%d bytes of commands, more than the board reads" % len(text))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text, (BOARD, CMD_PORT))


def run_split(argv, timeout=60):
    """A peer program; its exit status and standard output alone (its
    standard error when it fails)."""
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout))
    return r.returncode, r.stdout if r.returncode == 0 else r.stdout + r.stderr


def end_wait(port):
    """Ends the board's `w` command on port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"END", (BOARD, port))


# ---- the capture, read back (scapy) ----

def frames(board):
    """The capture's frames, as scapy reads them (read once)."""
    if getattr(board, "_frames", None) is None:
        from scapy.all import rdpcap, conf
        conf.verb = 0
        board._frames = list(rdpcap(board.pcap))
    return board._frames


def ipv4s(board, src=None, dst=None, proto=None):
    """(frame, IP header bytes, payload bytes) of the capture's IPv4 frames;
    the header parsed here, from RFC 791's layout."""
    out = []
    for f in frames(board):
        raw = bytes(f)
        if len(raw) < 34 or raw[12:14] != b"\x08\x00":
            continue
        ip = raw[14:]
        hl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        hdr = ip[:hl]
        if src and socket.inet_ntoa(hdr[12:16]) != src:
            continue
        if dst and socket.inet_ntoa(hdr[16:20]) != dst:
            continue
        if proto is not None and hdr[9] != proto:
            continue
        out.append((f, hdr, ip[hl:total]))
    return out


def ip_id(hdr):
    return struct.unpack(">H", hdr[4:6])[0]


def ip_frag(hdr):
    """(byte offset, more fragments) of a header."""
    v = struct.unpack(">H", hdr[6:8])[0]
    return (v & 0x1FFF) * 8, bool(v & 0x2000)


def ip_options(hdr):
    """The options of a header as (type, bytes of the whole option)."""
    out, i, opts = [], 0, hdr[20:]
    while i < len(opts):
        t = opts[i]
        if t == 0:
            break
        if t == 1:
            i += 1
            continue
        n = opts[i + 1] if i + 1 < len(opts) else 0
        if n < 2:
            out.append((t, opts[i:]))
            break
        out.append((t, opts[i:i + n]))
        i += n
    return out


def cksum(data):
    """RFC 1071's Internet checksum."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4_packet(src, dst, proto, payload, ident, options=b"", off=0, mf=False, ttl=64, total=None):
    """An IPv4 header (with options, padded with zeros to whole words) and
    payload, from RFC 791's layout, with its header checksum."""
    options += bytes(-len(options) % 4)
    hl = 20 + len(options)
    frag = (off // 8) | (0x2000 if mf else 0)
    hdr = struct.pack(">BBHHHBBH4s4s", 0x40 | (hl // 4), 0, total if total is not None else hl + len(payload), ident,
                      frag, ttl, proto, 0, socket.inet_aton(src), socket.inet_aton(dst)) + options
    hdr = hdr[:10] + struct.pack(">H", cksum(hdr)) + hdr[12:]
    return hdr + payload


def icmp_echo(ident, seq, data, typ=8):
    body = struct.pack(">BBHHH", typ, 0, 0, ident, seq) + data
    return body[:2] + struct.pack(">H", cksum(body)) + body[4:]


def ether(payload, ethertype=0x0800, dst=None, src=None):
    return ((dst or netns_peer.BOARD_MAC) + (src or netns_peer.PEER_MAC) + struct.pack(">H", ethertype) + payload)


def echo_replies(board, ident):
    """The board's whole (unfragmented) echo replies with an identifier:
    {sequence: data}."""
    out = {}
    for _, hdr, pl in ipv4s(board, src=BOARD, proto=1):
        if ip_frag(hdr) != (0, False) or len(pl) < 8 or pl[0] != 0:
            continue
        if struct.unpack(">H", pl[4:6])[0] == ident:
            out[struct.unpack(">H", pl[6:8])[0]] = pl[8:]
    return out


def fragment_groups(board, icmp_type, src=BOARD):
    """The ICMP messages of a type that src sent in fragments, by IP
    identification: [(offset, payload length, more fragments)] sorted."""
    groups, types = {}, {}
    for _, hdr, pl in ipv4s(board, src=src, proto=1):
        off, mf = ip_frag(hdr)
        if off or mf:
            groups.setdefault(ip_id(hdr), []).append((off, len(pl), mf))
            if off == 0:
                types[ip_id(hdr)] = pl[:1]
    return {i: sorted(g) for i, g in groups.items() if types.get(i) == bytes([icmp_type])}


def iptime_ok(ms):
    """A board timestamp: milliseconds since midnight UTC, within the first
    ten minutes of the boot: from the boot's clock (--rtc-time), or from
    0 where the test image leaves the time of day at its start."""
    start = (RTC_TIME % 86400) * 1000
    return start <= ms < start + 600000 or ms < 600000


class Case:
    tag = None

    def commands(self):
        return []

    def handlers(self):
        return {self.tag: self.peer_part}

    def peer_part(self, board):
        pass

    def check(self, board):
        return []


class Echo(Case):
    """ping answered, small and fragmented both ways (the board reassembles
    Linux's fragments and fragments its reply); arping answered from the
    board's MAC and the entry seen in Linux's neighbour table."""

    tag = "echo"
    port = 7

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["w", self.tag, str(self.port)]

    def peer_part(self, board):
        try:
            # The board learns Linux's address from the first request.
            self.results["ping"] = run(["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5", BOARD])
            self.results["ping4000"] = run(["ping", "-n", "-c", "2", "-i", "0.5", "-W", "5", "-s", "4000", BOARD])
            self.results["arping"] = run(["arping", "-c", "3", "-w", "10", "-I", board.tap, BOARD])
            self.results["neigh"] = run(["ip", "neigh", "show", "dev", board.tap])
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        for name, want in (("ping", 3), ("ping4000", 2)):
            rc, out = self.results.get(name, (None, "did not run"))
            m = re.search(r"(\d+) received", out)
            if rc != 0 or not m or int(m.group(1)) != want:
                problems.append("%s: status %s, wanted %d replies:\n%s" % (name, rc, want, out))
        rc, out = self.results.get("arping", (None, "did not run"))
        mac = ":".join("%02X" % b for b in netns_peer.BOARD_MAC)
        replies = re.findall(r"reply from %s \[%s\]" % (re.escape(BOARD), mac), out, re.I)
        if rc != 0 or len(replies) < 3:
            problems.append("arping: status %s, %d replies from %s:\n%s" % (rc, len(replies), mac, out))
        rc, out = self.results.get("neigh", (None, ""))
        if not re.search(r"%s .*lladdr %s" % (re.escape(BOARD), mac.lower()), out):
            problems.append("Linux's neighbour table has no entry for the board:\n%s" % out)
        if not board.user_lines("inend", self.tag):
            problems.append("the board never saw the end datagram")
        # Its address announced when it was configured: a request for
        # itself from itself, to the broadcast address.
        grat = [f for f in frames(board) if bytes(f)[:6] == b"\xff" * 6 and bytes(f)[6:12] == netns_peer.BOARD_MAC
                and bytes(f)[12:14] == b"\x08\x06" and bytes(f)[20:22] == b"\x00\x01"
                and bytes(f)[28:32] == socket.inet_aton(BOARD) and bytes(f)[38:42] == socket.inet_aton(BOARD)]
        if len(grat) != 1:
            problems.append("%d gratuitous requests from the board, wanted 1" % len(grat))
        # Each 4008-byte reply in three fragments of 1480, 1480 and 1048
        # bytes at 0, 1480 and 2960.
        groups = fragment_groups(board, 0)
        want = [(0, 1480, True), (1480, 1480, True), (2960, 1048, False)]
        if len(groups) != 2 or any(g != want for g in groups.values()):
            problems.append("the board's fragmented replies: %s, wanted two of %s" % (groups, want))
        return problems


class BoardPing(Case):
    """The board's own 4000-byte echo requests from a raw socket: sent in
    three fragments, Linux's fragmented replies reassembled and read whole
    with the data sent."""

    tag = "boardping"

    def commands(self):
        return ["ping", self.tag, LINUX, "4000", "2"]

    def check(self, board):
        problems = []
        lines = [w[2:] for w in board.user_lines("inping", self.tag)]
        if lines != [["1", "4000", "ok"], ["2", "4000", "ok"]]:
            problems.append("the board's pings: %s" % lines)
        want = [(0, 1480, True), (1480, 1480, True), (2960, 1048, False)]
        groups = fragment_groups(board, 8)
        if len(groups) != 2 or any(g != want for g in groups.values()):
            problems.append("the board's fragmented requests: %s, wanted two of %s" % (groups, want))
        groups = fragment_groups(board, 0, src=LINUX)
        if len(groups) != 2 or any(g != want for g in groups.values()):
            problems.append("Linux's fragmented replies: %s, wanted two of %s" % (groups, want))
        return problems



class UdpEcho(Case):
    """Datagrams of several sizes to the board's echo socket and back,
    byte for byte; the board sees Linux's address and port."""

    tag = "udp"
    port = 5000
    sizes = (1, 100, 1472, 3000)

    def __init__(self):
        self.got = []
        self.src_port = None

    def commands(self):
        return ["u", self.tag, str(self.port), str(len(self.sizes))]

    def peer_part(self, board):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((LINUX, 0))
            self.src_port = s.getsockname()[1]
            s.settimeout(10)
            for n in self.sizes:
                data = bytes((i * 7 + n) & 0xFF for i in range(n))
                s.sendto(data, (BOARD, self.port))
                try:
                    back, frm = s.recvfrom(65536)
                except socket.timeout:
                    back, frm = None, None
                self.got.append((data, back, frm))

    def check(self, board):
        problems = []
        for data, back, frm in self.got:
            if back != data or frm != (BOARD, self.port):
                problems.append("udp %d bytes: came back %s from %s" % (len(data), None if back is None else len(back), frm))
        lines = board.user_lines("inudp", self.tag)
        want = [[str(n), LINUX, str(self.src_port)] for n in self.sizes]
        if [w[2:] for w in lines] != want:
            problems.append("the board's lines %s, wanted %s" % (lines, want))
        return problems


class PingOptions(Case):
    """ping -R and -T tsonly: each reply carries the request's Record Route
    or Timestamp option with the board's entry added at the pointer, which
    moved on by 4 (the board's address; its clock's milliseconds since
    midnight UTC)."""

    tag = "pingopt"
    port = 7

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["w", self.tag, str(self.port)]

    def peer_part(self, board):
        try:
            self.results["R"] = run(["ping", "-n", "-c", "2", "-i", "0.5", "-W", "5", "-R", BOARD])
            self.results["T"] = run(["ping", "-n", "-c", "2", "-i", "0.5", "-W", "5", "-T", "tsonly", BOARD])
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        for name in ("R", "T"):
            rc, out = self.results.get(name, (None, "did not run"))
            if rc != 0 or not re.search(r"\b2 received", out):
                problems.append("ping -%s: status %s, wanted 2 replies:\n%s" % (name, rc, out))
        # Requests and replies by sequence number.
        seen = {"R": 0, "T": 0}
        # (Both pings may have the same identifier.)
        requests = {}
        for _, hdr, pl in ipv4s(board, src=LINUX, dst=BOARD, proto=1):
            if len(pl) >= 8 and pl[0] == 8 and pl[4:6] != struct.pack(">H", BadOptions.ident):
                opts = dict(ip_options(hdr))
                requests[pl[4:8], tuple(sorted(opts))] = opts
        for _, hdr, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1):
            got = dict(ip_options(hdr))
            key = (pl[4:8], tuple(sorted(got)))
            if len(pl) < 8 or pl[0] != 0 or key not in requests:
                continue
            sent = requests[key]
            for t, name in ((7, "R"), (68, "T")):
                if t not in sent:
                    continue
                seen[name] += 1
                q, r = sent[t], got.get(t)
                if r is None or len(r) != len(q):
                    problems.append("ping -%s: reply option %s for request option %s" % (name, r and r.hex(), q.hex()))
                    continue
                ptr = q[2]
                entry = r[ptr - 1:ptr + 3]
                if r[2] != ptr + 4 or r[:2] != q[:2] or r[3:ptr - 1] != q[3:ptr - 1] or r[ptr + 3:] != q[ptr + 3:]:
                    problems.append("ping -%s: reply option %s, request %s: only the entry at %d may change"
                                    % (name, r.hex(), q.hex(), ptr))
                elif t == 7 and entry != socket.inet_aton(BOARD):
                    problems.append("ping -R: the board recorded %s" % socket.inet_ntoa(entry))
                elif t == 68 and not iptime_ok(struct.unpack(">I", entry)[0]):
                    problems.append("ping -T: the board's timestamp %d is not its clock's"
                                    % struct.unpack(">I", entry)[0])
        if seen != {"R": 2, "T": 2}:
            problems.append("replies to optioned requests in the capture: %s, wanted 2 of each" % seen)
        return problems


class IcmpQueries(Case):
    """hping3's timestamp request answered (type 14, the originate time
    kept, receive and transmit the board's clock); its address-mask
    request ignored until net.inet.icmp.maskrepl is set, then answered
    with the interface's mask."""

    tag = "tstamp"
    port = 7

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["w", "tstamp", "7", "w", "mask0", "7", "sysctl", "net.inet.icmp.maskrepl", "1", "w", "mask1", "7"]

    def handlers(self):
        return {"tstamp": self.tstamp, "mask0": lambda b: self.mask(b, "mask0"),
                "mask1": lambda b: self.mask(b, "mask1")}

    def tstamp(self, board):
        try:
            self.results["tstamp"] = run(["hping3", "-n", "-1", "-C", "13", "-c", "2", "-i", "u300000", BOARD])
        finally:
            end_wait(self.port)

    def mask(self, board, name):
        try:
            self.results[name] = run(["hping3", "-n", "-1", "-C", "17", "-c", "2", "-i", "u300000", BOARD])
            time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        rc, out = self.results.get("tstamp", (None, "did not run"))
        if len(re.findall(r"ICMP timestamp: Originate=", out)) != 2:
            problems.append("hping3 timestamp: status %s, wanted 2 timestamps:\n%s" % (rc, out))
        reqs = {pl[4:8]: pl for _, _, pl in ipv4s(board, src=LINUX, dst=BOARD, proto=1) if pl and pl[0] in (13, 17)}
        replies = [(reqs.get(pl[4:8]), pl) for _, _, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1)
                   if pl and pl[0] in (14, 18)]
        ts = [(q, r) for q, r in replies if r[0] == 14]
        if len(ts) != 2 or len([q for q in reqs.values() if q[0] == 13]) != 2:
            problems.append("%d timestamp replies in the capture, wanted 2" % len(ts))
        for q, r in ts:
            o, rt, tt = struct.unpack(">III", r[8:20])
            if q is None or len(r) != len(q) or r[8:12] != q[8:12] or rt != tt or not iptime_ok(rt):
                problems.append("timestamp reply %s to %s" % (r.hex(), q and q.hex()))
        for name, want in (("mask0", 0), ("mask1", 2)):
            rc, out = self.results.get(name, (None, "did not run"))
            got = re.findall(r"icmpam=(\S+)", out)
            if got != ["255.255.255.0"] * want:
                problems.append("hping3 mask request (%s): status %s, masks %s, wanted %d:\n%s"
                                % (name, rc, got, want, out))
        masks = [(q, r) for q, r in replies if r[0] == 18]
        if len(masks) != 2 or any(q is None or r[8:12] != socket.inet_aton("255.255.255.0") for q, r in masks):
            problems.append("mask replies in the capture: %s, wanted 2 with 255.255.255.0" %
                            [r.hex() for _, r in masks])
        lines = [w for w in board.user_lines("insysctl") if w[1] == "net.inet.icmp.maskrepl"]
        if lines != [["insysctl", "net.inet.icmp.maskrepl", "0", "1", "0"]]:
            problems.append("setting maskrepl: %s" % lines)
        return problems


class BroadcastEcho(Case):
    """ping -b to 192.0.2.255: unanswered (and counted) until
    net.inet.icmp.bmcastecho is set, then answered from the board's
    address; a UDP datagram to the broadcast address's closed port brings
    no error at all."""

    tag = "bping0"
    port = 7
    patterns = {"bping0": "a0", "bping1": "b1"}

    def __init__(self):
        self.results = {}

    def commands(self):
        return ["stat", "bping0a", "net.inet.icmp.stats", "w", "bping0", "7", "stat", "bping0b", "net.inet.icmp.stats",
                "sysctl", "net.inet.icmp.bmcastecho", "1", "w", "bping1", "7"]

    def handlers(self):
        return {name: (lambda b, name=name: self.ping(b, name)) for name in self.patterns}

    def ping(self, board, name):
        try:
            self.results[name] = run(["ping", "-n", "-b", "-c", "2", "-i", "0.5", "-W", "2", "-p", self.patterns[name],
                                      "192.0.2.255"])
            if name == "bping0":
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                    s.bind((LINUX, 0))
                    s.sendto(b"to-the-broadcast-port-9", ("192.0.2.255", 9))
                    self.bcast_port = s.getsockname()[1]
                time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        for name, want in (("bping0", 0), ("bping1", 2)):
            pat = bytes.fromhex(self.patterns[name])
            got = [pl for _, hdr, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1)
                   if pl[:1] == b"\x00" and len(pl) > 24 and pl[-8:] == pat * 8]
            if len(got) != want:
                problems.append("ping -b (%s): %d replies from the board, wanted %d:\n%s"
                                % (name, len(got), want, self.results.get(name)))
        moved = counter_deltas(board, "bping0a", "bping0b", [9])
        if moved != {9: 2}:
            problems.append("unanswered broadcast echoes counted %s, wanted 2" % moved)
        errors = [pl for _, _, pl in ipv4s(board, src=BOARD, proto=1)
                  if pl[:1] == b"\x03" and len(pl) >= 36 and pl[8 + 20 + 2:8 + 20 + 4] == b"\x00\x09"
                  and pl[8 + 20:8 + 22] == struct.pack(">H", getattr(self, "bcast_port", 0))]
        if errors:
            problems.append("the board sent %d errors about a broadcast datagram" % len(errors))
        return problems



class ErrorRate(Case):
    """300 UDP datagrams of 1000 bytes to a closed port within a second:
    100 port unreachable errors come back for each second of the board's
    clock the flood touches, the rest are not sent; each
    quotes its datagram's header and first 8 bytes as they came (a
    56-byte error)."""

    tag = "flood"
    port = 7
    count = 300

    def __init__(self):
        self.result = None

    def commands(self):
        # A fresh second for the error window.
        return ["sleep", "1100", "w", self.tag, str(self.port)]

    def peer_part(self, board):
        try:
            # One source port: others might be read as some protocol's.
            self.result = run(["hping3", "-n", "-2", "-s", "40000", "-k", "-p", "9", "-d", "1000",
                               "-c", str(self.count), "-i", "u1000", BOARD])
            time.sleep(1)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        flood = [(f, hdr, pl) for f, hdr, pl in ipv4s(board, src=LINUX, dst=BOARD, proto=17)
                 if pl[:4] == b"\x9c\x40\x00\x09" and len(pl) == 1008]
        sent = [(hdr + pl)[:28] for _, hdr, pl in flood]
        errors = [(hdr, pl) for _, hdr, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1)
                  if pl[:2] == b"\x03\x03" and len(pl) >= 36 and pl[8 + 20:8 + 20 + 4] == b"\x9c\x40\x00\x09"]
        if len(sent) != self.count:
            problems.append("%d datagrams of 1000 bytes from 40000 to port 9 in the capture, wanted %d:\n%s"
                            % (len(sent), self.count, self.result))
        # The limit counts per second of the board's clock, which the flood
        # may straddle: each second it touches allows 100 more.
        span = float(flood[-1][0].time - flood[0][0].time) if flood else 0.0
        most = 100 * (int(span) + 2)
        if not 100 <= len(errors) <= most:
            problems.append("%d port unreachable errors for %d datagrams sent over %.2f s, wanted 100 to %d"
                            % (len(errors), len(sent), span, most))
        quotable = set(sent)
        bad = [pl.hex() for hdr, pl in errors if struct.unpack(">H", hdr[2:4])[0] != 56 or pl[8:] not in quotable]
        if bad:
            problems.append("%d errors not quoting 28 bytes of a datagram as sent, e.g. %s" % (len(bad), bad[0]))
        return problems


class ErrorQuotes(Case):
    """net.inet.icmp.returndatabytes 160 and 512: the error about a
    1000-byte datagram to a closed port quotes its header and that many
    bytes after it, as sent (a 180-byte quote still has its IP header in
    front of it, a 532-byte one takes a cluster)."""

    tag = "quote160"
    port = 7
    sizes = {"quote160": (160, 40160), "quote512": (512, 40512)}

    def commands(self):
        return ["sysctl", "net.inet.icmp.returndatabytes", "160", "sleep", "1100", "w", "quote160", "7",
                "sysctl", "net.inet.icmp.returndatabytes", "512", "w", "quote512", "7",
                "sysctl", "net.inet.icmp.returndatabytes", "8", "w", "quotefrag", "7"]

    def handlers(self):
        h = {name: (lambda b, name=name: self.send(b, name)) for name in self.sizes}
        h["quotefrag"] = lambda b: self.send(b, "quotefrag", 40999, 3000)
        return h

    def send(self, board, name, sport=None, size=1000):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((LINUX, sport or self.sizes[name][1]))
                s.sendto(bytes((i * 5 + 1) & 0xFF for i in range(size)), (BOARD, 9))
            time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        for name, (n, sport) in self.sizes.items():
            sent = [hdr + pl for _, hdr, pl in ipv4s(board, src=LINUX, dst=BOARD, proto=17)
                    if pl[:2] == struct.pack(">H", sport)]
            errors = [pl for _, _, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1)
                      if pl[:2] == b"\x03\x03" and pl[8 + 20:8 + 22] == struct.pack(">H", sport)]
            if len(sent) != 1 or len(errors) != 1 or errors[0][8:] != sent[0][:20 + n]:
                problems.append("returndatabytes %d: %d errors quoting %s bytes, wanted one quoting %d as sent"
                                % (n, len(errors), [len(e) - 8 for e in errors], 20 + n))
        # Linux's fragments of a 3000-byte datagram: one error, about the
        # whole datagram, quoting the first fragment's header with the
        # whole length and no fragment bits, and a checksum to match.
        first = [(hdr, pl) for _, hdr, pl in ipv4s(board, src=LINUX, dst=BOARD, proto=17)
                 if ip_frag(hdr) == (0, True) and pl[:2] == struct.pack(">H", 40999)]
        errors = [pl[8:] for _, _, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1)
                  if pl[:2] == b"\x03\x03" and pl[8 + 20:8 + 22] == struct.pack(">H", 40999)]
        if len(first) != 1:
            problems.append("%d first fragments of the 3000-byte datagram" % len(first))
        else:
            hdr, pl = first[0]
            want = hdr[:2] + struct.pack(">H", 3028) + hdr[4:6] + b"\x00\x00" + hdr[8:10] + b"\x00\x00" + hdr[12:20]
            want = want[:10] + struct.pack(">H", cksum(want)) + want[12:] + pl[:8]
            if errors != [want]:
                problems.append("errors about the fragmented datagram: %s, wanted one quoting %s"
                                % ([e.hex() for e in errors], want.hex()))
        lines = [w[2:] for w in board.user_lines("insysctl") if w[1] == "net.inet.icmp.returndatabytes"]
        if lines != [["8", "160", "0"], ["160", "512", "0"], ["512", "8", "0"]]:
            problems.append("setting returndatabytes: %s" % lines)
        return problems



class BadOptions(Case):
    """Echo requests with bad options (scapy sends them): each answered by
    a parameter problem pointing at the faulty byte, quoting the header;
    an overflowing timestamp that does not wrap is answered with the
    overflow count raised."""

    tag = "opts"
    port = 7
    ident = 0x5302
    crafted = range(0x7700, 0x7708)
    # (options, pointer of the problem, or None for an echo reply)
    table = [
        (b"\x07\x02", 21),                       # record route of length 2
        (b"\x07\x07\x03" + bytes(5), 22),        # record route pointer 3
        (b"\x94\x0c\x00\x00", 21),               # length past the header
        (b"\x44\x03\x05\x00", 21),               # timestamp of length 3
        (b"\x44\x0a\x05\x01" + bytes(6), 22),    # flag 1: room for the stamp, not the address
        (b"\x44\x0c\x05\x02" + bytes(8), 23),    # flag 2
        (b"\x44\x08\x09\xf0" + bytes(4), 22),    # full, overflow count wraps
        (b"\x44\x08\x09\x10" + bytes(4), None),  # full, overflow count 1 becomes 2
    ]

    def commands(self):
        return ["sleep", "1100", "stat", "opts0", "net.inet.ip.stats", "w", self.tag, str(self.port),
                "stat", "opts1", "net.inet.ip.stats"]

    def peer_part(self, board):
        try:
            for i, (opts, _) in enumerate(self.table):
                pkt = ipv4_packet(LINUX, BOARD, 1, icmp_echo(self.ident, i, b"options %d" % i), 0x7700 + i, opts)
                board.peer.send_scapy(ether(pkt))
                time.sleep(0.05)
            time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        probs = {}
        for _, hdr, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1):
            if len(pl) >= 8 + 20 and pl[0] == 12:
                q = pl[8:]
                probs[ip_id(q)] = (pl[1], pl[4], q)
        replies = echo_replies(board, self.ident)
        for i, (opts, ptr) in enumerate(self.table):
            sent = ipv4_packet(LINUX, BOARD, 1, icmp_echo(self.ident, i, b"options %d" % i), 0x7700 + i, opts)
            got = probs.get(0x7700 + i)
            if ptr is None:
                if got is not None or i not in replies:
                    problems.append("options %s: %s, wanted an echo reply" % (opts.hex(), got))
                continue
            hl = (sent[0] & 15) * 4
            if got is None or got[:2] != (0, ptr) or got[2] != sent[:hl + 8] or i in replies:
                problems.append("options %s: parameter problem %s, wanted pointer %d quoting %s"
                                % (opts.hex(), got and (got[0], got[1], got[2].hex()), ptr, sent[:hl + 8].hex()))
        # The overflowing stamp comes back with the count raised.
        for _, hdr, pl in ipv4s(board, src=BOARD, dst=LINUX, proto=1):
            if pl[:1] == b"\x00" and pl[4:8] == struct.pack(">HH", self.ident, len(self.table) - 1):
                ts = dict(ip_options(hdr)).get(68)
                if ts != b"\x44\x08\x09\x20" + bytes(4):
                    problems.append("the overflowing timestamp came back as %s" % (ts and ts.hex()))
        before = stat_values(board, "opts0")
        after = stat_values(board, "opts1")
        bad = sum(1 for _, p in self.table if p is not None)
        if after.get(21, 0) - before.get(21, 0) != bad:
            problems.append("option errors counted %d, wanted %d" % (after.get(21, 0) - before.get(21, 0), bad))
        return problems


def stat_values(board, tag):
    """The counters of the board's "instat TAG" line."""
    lines = board.user_lines("instat", tag)
    if len(lines) != 1:
        raise CheckError("no single counters line %s: %s" % (tag, lines))
    return {int(k): int(v) for k, v in (w.split("=") for w in lines[0][3:])}



def counter_deltas(board, before, after, indexes):
    b, a = stat_values(board, before), stat_values(board, after)
    return {i: a.get(i, 0) - b.get(i, 0) for i in indexes}


class Fragments(Case):
    """Echo requests in fragments that scapy sends: in reverse order; with
    overlaps (the later fragment's front cut, a queued fragment's front
    cut, one wholly covered and removed, one wholly inside dropped); in
    tiny fragments that put boundaries inside the first 68 bytes (all
    refused) and with 8-byte fragments past them (taken).  Overlapping
    bytes that lose are 0xEE, so a reply (whose checksum covers them) comes
    back only when the board kept the right ones."""

    tag = "frags"
    port = 7
    ident = 0x5303
    rr = b"\x01\x07\x0b\x04" + bytes(8)  # a NOP, record route with room for two

    def __init__(self):
        self.sets = self.fragment_sets()
        self.crafted = [ipid for _, ipid, _, _, _ in self.sets]

    @staticmethod
    def fragment_sets():
        """(name, IP id, whole ICMP message, [(offset, bytes, more)] in
        sending order, answered?)."""
        sets = []

        def message(seq, n):
            return icmp_echo(Fragments.ident, seq, bytes((i * 13 + seq) & 0xFF for i in range(n)))

        x = lambda n: b"\xee" * n  # noqa: E731
        m = message(1, 1400)
        sets.append(("reversed", [(960, m[960:], False), (480, m[480:960], True), (0, m[:480], True)], m, True))
        m = message(2, 128)
        sets.append(("front of the later cut", [(0, m[:72], True), (56, x(16) + m[72:], False)], m, True))
        m = message(3, 128)
        sets.append(("front of the queued cut", [(64, x(16) + m[80:], False), (0, m[:80], True)], m, True))
        m = message(4, 128)
        sets.append(("covered one removed", [(64, x(16), True), (80, x(16) + m[96:], False), (0, m[:96], True)],
                     m, True))
        m = message(5, 128)
        sets.append(("one inside dropped", [(0, m[:96], True), (48, x(32), True), (96, m[96:], False)], m, True))
        m = message(6, 56)
        sets.append(("tiny", [(o, m[o:o + 8], o + 8 < len(m)) for o in range(0, len(m), 8)], m, False))
        m = message(7, 128)
        sets.append(("tiny past 68 bytes", [(0, m[:48], True)] +
                     [(o, m[o:o + 8], o + 8 < len(m)) for o in range(48, len(m), 8)], m, True))
        m = message(8, 600)
        sets.append(("options in the first, last", [(304, m[304:], False), (0, m[:304], True, Fragments.rr)], m, True))
        return [(name, 0x7800 + i, msg, frags, answered) for i, (name, frags, msg, answered) in enumerate(sets)]

    def commands(self):
        return ["stat", "frag0", "net.inet.ip.stats", "w", self.tag, str(self.port),
                "stat", "frag1", "net.inet.ip.stats"]

    def peer_part(self, board):
        try:
            for _, ipid, _, frags, _ in self.sets:
                for off, data, more, *opts in frags:
                    board.peer.send_scapy(ether(ipv4_packet(LINUX, BOARD, 1, data, ipid, b"".join(opts), off=off,
                                                            mf=more)))
                    time.sleep(0.02)
                time.sleep(0.1)
            time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        replies = echo_replies(board, self.ident)
        for name, _, msg, _, answered in self.sets:
            seq = struct.unpack(">H", msg[6:8])[0]
            got = replies.get(seq)
            if answered and got != msg[8:]:
                problems.append("%s: reply %s, wanted the %d bytes sent" % (name, None if got is None else len(got),
                                                                           len(msg) - 8))
            if not answered and got is not None:
                problems.append("%s: answered" % name)
        # The first fragment's header is the datagram's: its route
        # recorded the board, and the reply carries it.
        rr = [dict(ip_options(hdr)).get(7) for _, hdr, pl in ipv4s(board, src=BOARD, proto=1)
              if pl[:1] == b"\x00" and pl[4:8] == struct.pack(">HH", self.ident, 8)]
        if rr != [b"\x07\x0b\x08" + socket.inet_aton(BOARD) + bytes(4)]:
            problems.append("the reply to the fragments with options carries %s" % [r and r.hex() for r in rr])
        # Seven reassembled; the tiny set's six fragments inside the first
        # 68 bytes malformed; the one inside dropped.
        want = {17: 7, 25: 6, 7: 1}
        got = counter_deltas(board, "frag0", "frag1", want)
        if got != want:
            problems.append("IP counters moved by %s, wanted %s" % (got, want))
        return problems


class FragmentFlood(Case):
    """1200 8-byte fragments of one datagram that never completes, more
    than twice the board's fragment limit, paced to what the emulated board
    takes in, with an unfragmented echo request every 100 fragments (a
    heartbeat: each is answered) and, after them, an
    echo request in reversed fragments that is answered too: each time the
    fragments reach the board's limit the older half of its queues goes
    (counted as timeouts), so the flood can hold neither the limit nor the
    board."""

    tag = "fragflood"
    port = 7
    ident = 0x5304
    count = 1200
    flood_id = 0x7900
    whole_id = 0x7901

    def __init__(self):
        self.crafted = [self.flood_id, self.whole_id]
        self.whole = icmp_echo(self.ident, 1000, bytes((i * 7) & 0xFF for i in range(1400)))

    def commands(self):
        return ["stat", "flood0", "net.inet.ip.stats", "w", self.tag, str(self.port),
                "stat", "flood1", "net.inet.ip.stats"]

    def peer_part(self, board):
        try:
            beats = 0
            for k in range(self.count):
                board.peer.send_raw(ether(ipv4_packet(LINUX, BOARD, 1, bytes(8), self.flood_id, off=48 + 8 * k,
                                                      mf=True)))
                time.sleep(0.002)
                if k % 100 == 0:
                    board.peer.send_raw(ether(ipv4_packet(LINUX, BOARD, 1, icmp_echo(self.ident, beats, b"beat"),
                                                          0x7a00 + beats)))
                    beats += 1
            m = self.whole
            for off, data, more in ((960, m[960:], False), (480, m[480:960], True), (0, m[:480], True)):
                board.peer.send_raw(ether(ipv4_packet(LINUX, BOARD, 1, data, self.whole_id, off=off, mf=more)))
            time.sleep(1)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        replies = echo_replies(board, self.ident)
        beats = (self.count + 99) // 100
        missing = [i for i in range(beats) if replies.get(i) != b"beat"]
        if missing:
            problems.append("heartbeats %s of %d not answered during the fragment flood" % (missing, beats))
        if replies.get(1000) != self.whole[8:]:
            problems.append("the reversed fragments after the flood: reply %s" % (replies.get(1000) is not None))
        got = counter_deltas(board, "flood0", "flood1", [6, 7, 8, 17])
        if got[6] != self.count + 3:
            problems.append("%d fragments counted, wanted %d" % (got[6], self.count + 3))
        if got[8] < 1 or got[17] != 1:
            problems.append("IP counters moved by %s: wanted queues freed at the limit (8) and one reassembled (17)"
                            % got)
        return problems


class ArpOddities(Case):
    """ARP requests scapy sends for the board's address: a probe from
    0.0.0.0 is answered and nothing is learnt; one claiming the board's own
    link address and one from the broadcast address are dropped unanswered
    and not learnt (the latter logged); one for another host is neither
    answered nor learnt; an ordinary one is answered and learnt."""

    tag = "arp"
    port = 7
    probe_mac = bytes.fromhex("00005e005310")
    bcast_mac = bytes.fromhex("00005e005311")
    plain_mac = bytes.fromhex("00005e005312")
    other_mac = bytes.fromhex("00005e005313")
    # (name, Ethernet source, sender link address, sender address, answered,
    # target address)
    table = [
        ("probe", probe_mac, probe_mac, "0.0.0.0", True, BOARD),
        ("own link address", netns_peer.BOARD_MAC, netns_peer.BOARD_MAC, "192.0.2.50", False, BOARD),
        ("broadcast link address", bcast_mac, b"\xff" * 6, "192.0.2.51", False, BOARD),
        ("plain", plain_mac, plain_mac, "192.0.2.52", True, BOARD),
        ("for another host", other_mac, other_mac, "192.0.2.53", False, "192.0.2.99"),
    ]

    def commands(self):
        return (["stat", "arp0", "net.inet.arp.stats", "w", self.tag, str(self.port),
                 "stat", "arp1", "net.inet.arp.stats"] + [w for t in self.table for w in ("arp", t[3])])

    def peer_part(self, board):
        from scapy.all import ARP, Ether
        try:
            for _, esrc, sha, spa, _, tpa in self.table:
                f = Ether(dst="ff:ff:ff:ff:ff:ff", src=mac_text(esrc)) / ARP(
                    op=1, hwsrc=mac_text(sha), psrc=spa, hwdst="00:00:00:00:00:00", pdst=tpa)
                board.peer.send_scapy(bytes(f))
                time.sleep(0.1)
            time.sleep(0.5)
        finally:
            end_wait(self.port)

    def check(self, board):
        problems = []
        replies = {}
        for f in frames(board):
            raw = bytes(f)
            if raw[6:12] == netns_peer.BOARD_MAC and raw[12:14] == b"\x08\x06" and raw[20:22] == b"\x00\x02":
                replies.setdefault(raw[0:6], []).append(raw)
        for name, esrc, sha, spa, answered, _ in self.table:
            got = replies.get(sha, []) if sha != netns_peer.BOARD_MAC else []
            # The reply: to the asker, the board's address and link
            # address as sender, the asker's as target.
            want = (sha + netns_peer.BOARD_MAC + b"\x08\x06" + b"\x00\x01\x08\x00\x06\x04\x00\x02" +
                    netns_peer.BOARD_MAC + socket.inet_aton(BOARD) + sha + socket.inet_aton(spa))
            if answered and [r[:42] for r in got] != [want]:
                problems.append("%s: replies %s, wanted %s" % (name, [r[:42].hex() for r in got], want.hex()))
            if not answered and got:
                problems.append("%s: answered %s" % (name, [r[:42].hex() for r in got]))
        arp = {w[1]: w[2:] for w in board.user_lines("inarp")}
        for name, _, sha, spa, _, _ in self.table:
            entry = arp.get(spa)
            learnt = entry is not None and entry[0] != "none" and int(entry[0], 16) & 0x4 and entry[1] != "-"
            if (spa == "192.0.2.52") != bool(learnt) or (learnt and entry[1] != mac_text(sha)):
                problems.append("%s: the board's table holds %s for %s" % (name, entry, spa))
        # Requests counted for the two answered and the one for another
        # host; one each of the zero sender, own link address and
        # broadcast link address.
        want = {1: 2, 4: 3, 10: 1, 12: 1, 13: 1}
        got = counter_deltas(board, "arp0", "arp1", want)
        if got != want:
            problems.append("ARP counters moved by %s, wanted %s" % (got, want))
        if not any("arp: link address is broadcast for IP address 192.0.2.51!" in line for line in board.lines):
            problems.append("no log line for the broadcast link address")
        return problems


class UdpSockets(Case):
    """UDP with Linux's ncat and socat: datagrams to the board's socket
    from both (socat's from a fixed port), the board's datagram to a
    socat listener, its broadcast to 192.0.2.255 refused with EACCES
    without SO_BROADCAST and sent once with it (heard by a socat
    listener), Linux's datagrams to the subnet and the limited broadcast
    addresses read, of two group datagrams only the one to the group it joined
    read by the board, and its datagram to a group Linux joined heard
    there."""

    tag = "udpsock"
    joined, other, linux_group = "233.252.0.1", "233.252.0.2", "233.252.0.3"

    def __init__(self):
        self.listeners = {}
        self.heard = {}

    def commands(self):
        return ["r", "uni", "6000", "2", "w", "bsend", "7",
                "s", LINUX, "6001", "board-to-linux", "s", "192.0.2.255", "6002", "no-broadcast-flag",
                "b", "s", "192.0.2.255", "6002", "broadcast-flag",
                "r", "bc", "6005", "2", "r", "grp", "6003", "1", self.joined,
                "mif", "s", self.linux_group, "6004", "board-to-a-group", "w", "bdone", "7"]

    def handlers(self):
        return {"uni": self.to_board, "bsend": self.listen, "bc": self.broadcasts, "grp": self.groups,
                "bdone": self.collect}

    def broadcasts(self, board):
        for dst, text in (("192.0.2.255", b"to-the-subnet-broadcast"),
                          ("255.255.255.255", b"to-the-limited-broadcast")):
            argv = ["socat", "-u", "-", "UDP-DATAGRAM:%s:6005,broadcast,so-bindtodevice=%s" % (dst, board.tap)]
            r = subprocess.run([netns_peer.tool(argv[0])] + argv[1:], input=text, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise CheckError("socat to %s: status %d: %s" % (dst, r.returncode, r.stderr.decode(errors="replace")))
            time.sleep(0.3)

    def to_board(self, board):
        for argv, text in ((["ncat", "-u", "--send-only", BOARD, "6000"], b"ncat-to-board"),
                           (["socat", "-u", "-", "UDP-SENDTO:%s:6000,sourceport=40001" % BOARD], b"socat-to-board")):
            r = subprocess.run([netns_peer.tool(argv[0])] + argv[1:], input=text, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise CheckError("%s: status %d: %s" % (argv[0], r.returncode, r.stderr.decode(errors="replace")))
            time.sleep(0.3)

    def listen(self, board):
        try:
            for port, opts in ((6001, ""), (6002, ""), (6004, ",ip-add-membership=%s:%s" % (self.linux_group, LINUX))):
                self.listeners[port] = subprocess.Popen(
                    [netns_peer.tool("socat"), "-d", "-d", "-u", "UDP-RECVFROM:%d%s" % (port, opts), "-"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.5)
        finally:
            end_wait(7)

    def groups(self, board):
        for group, text in ((self.other, b"to-the-other-group"), (self.joined, b"to-the-joined-group")):
            argv = ["socat", "-u", "-", "UDP-DATAGRAM:%s:6003,ip-multicast-if=%s" % (group, LINUX)]
            r = subprocess.run([netns_peer.tool(argv[0])] + argv[1:], input=text, capture_output=True, timeout=30)
            if r.returncode != 0:
                raise CheckError("socat to %s: status %d: %s"
                                 % (group, r.returncode, r.stderr.decode(errors="replace")))
            time.sleep(0.3)

    def collect(self, board):
        try:
            for port, p in self.listeners.items():
                try:
                    out, err = p.communicate(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    out, err = p.communicate()
                m = re.search(r"received packet with (\d+) bytes from AF=2 ([\d.]+):(\d+)",
                              err.decode(errors="replace"))
                self.heard[port] = (out, m and m.group(2))
        finally:
            end_wait(7)

    def check(self, board):
        problems = []
        got = [(w[2], w[3], w[5]) for w in board.user_lines("inrecv", "uni")]
        if (len(got) != 2 or got[0] != ("13", LINUX, "ncat-to-board") or
                got[1] != ("14", LINUX, "socat-to-board") or board.user_lines("inrecv", "uni")[1][4] != "40001"):
            problems.append("the board read %s, wanted ncat's then socat's (from port 40001)" %
                            board.user_lines("inrecv", "uni"))
        sends = [w[1:] for w in board.user_lines("insend")]
        want = [[LINUX, "6001", "14", "0"], ["192.0.2.255", "6002", "-1", "13"], ["192.0.2.255", "6002", "14", "0"],
                [self.linux_group, "6004", "16", "0"]]
        if sends != want:
            problems.append("the board's sends %s, wanted %s" % (sends, want))
        for port, text in ((6001, b"board-to-linux"), (6002, b"broadcast-flag"), (6004, b"board-to-a-group")):
            if self.heard.get(port) != (text, BOARD):
                problems.append("socat on %d heard %s, wanted %s from the board" % (port, self.heard.get(port), text))
        bcasts = [f for f, _, pl in ipv4s(board, src=BOARD, dst="192.0.2.255", proto=17)]
        if len(bcasts) != 1 or bytes(bcasts[0])[:6] != b"\xff" * 6:
            problems.append("%d broadcasts from the board in the capture, wanted 1 to ff:ff:ff:ff:ff:ff" % len(bcasts))
        # The group's datagram to the group's link address, TTL 1.
        sent = [(bytes(f)[:6], hdr[8]) for f, hdr, _ in ipv4s(board, src=BOARD, dst=self.linux_group, proto=17)]
        if sent != [(bytes.fromhex("01005e7c0003"), 1)]:
            problems.append("the board's group datagrams (link address, TTL): %s" % sent)
        bc = [[w[2], w[3], w[5]] for w in board.user_lines("inrecv", "bc")]
        if bc != [["23", LINUX, "to-the-subnet-broadcast"], ["24", LINUX, "to-the-limited-broadcast"]]:
            problems.append("the board's socket read %s from Linux's broadcasts" % bc)
        grp = board.user_lines("inrecv", "grp")
        if [[w[2], w[3], w[5]] for w in grp] != [["19", LINUX, "to-the-joined-group"]]:
            problems.append("the board's group socket read %s, wanted the joined group's datagram only" % grp)
        return problems



class UdpOddities(Case):
    """UDP datagrams scapy sends to the board's echo socket: one behind IP
    options, one with checksum 0 (not verified), one whose UDP length is
    shorter than the IP payload (the excess trimmed): each data echoed
    exactly to Linux's socket."""

    tag = "udpodd"
    port = 5001
    sport = 41001
    ipids = (0x7900, 0x7901, 0x7902)
    crafted = ipids
    # (data, IP options, checksum zero, trailing bytes past the UDP length)
    table = [(b"udp-with-options", b"\x01\x07\x0b\x04" + bytes(8), False, 0),
             (b"udp-checksum-zero", b"", True, 0),
             (b"udp-trimmed", b"", False, 6)]

    def __init__(self):
        self.got = []

    def commands(self):
        return ["u", self.tag, str(self.port), str(len(self.table))]

    @staticmethod
    def datagram(data, zero, extra, ipid, opts):
        ulen = 8 + len(data)
        udp = struct.pack(">HHHH", UdpOddities.sport, UdpOddities.port, ulen, 0) + data
        pseudo = socket.inet_aton(LINUX) + socket.inet_aton(BOARD) + struct.pack(">BBH", 0, 17, ulen)
        c = 0 if zero else (cksum(pseudo + udp) or 0xFFFF)
        udp = udp[:6] + struct.pack(">H", c) + udp[8:] + b"\xee" * extra
        return ipv4_packet(LINUX, BOARD, 17, udp, ipid, opts)

    def peer_part(self, board):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((LINUX, self.sport))
            s.settimeout(10)
            for (data, opts, zero, extra), ipid in zip(self.table, self.ipids):
                board.peer.send_scapy(ether(self.datagram(data, zero, extra, ipid, opts)))
                try:
                    self.got.append(s.recvfrom(65536))
                except socket.timeout:
                    self.got.append((None, None))

    def check(self, board):
        problems = []
        for (data, _, _, _), (back, frm) in zip(self.table, self.got):
            if back != data or frm != (BOARD, self.port):
                problems.append("%s: came back %s from %s" % (data.decode(), back, frm))
        lines = [w[2:] for w in board.user_lines("inudp", self.tag)]
        want = [[str(len(d)), LINUX, str(self.sport)] for d, _, _, _ in self.table]
        if lines != want:
            problems.append("the board's lines %s, wanted %s" % (lines, want))
        return problems



def mac_text(b):
    return ":".join("%02x" % x for x in b)


BOOTS = {"basic": [Echo, UdpEcho, BoardPing],
         "icmp": [PingOptions, IcmpQueries, BroadcastEcho, ErrorRate, ErrorQuotes, BadOptions],
         "crafted": [Fragments, FragmentFlood, ArpOddities, UdpOddities], "udpsock": [UdpSockets]}
# The error rate is per second of the board's clock: the emulator keeps it
# to the host's, not skipping ahead while the board waits for datagrams.
BOOT_EMU_OPTIONS = {"icmp": ["--realtime"]}


def tshark_problems(pcap, crafted=()):
    """tshark's verdict on every frame of the capture but the ones a case
    made malformed on purpose (Linux's, by IP identification)."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    rc, out = run_split(["tshark", "-n", "-r", pcap] + netns_peer.TSHARK_EPHEMERAL_DATA +
                        ["-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                         "-Y", '(ip.checksum.status == "Bad" || udp.checksum.status == "Bad" || '
                         'icmp.checksum.status == "Bad" || _ws.malformed || _ws.expert.severity == error)' +
                         "".join(" && !(ip.src == %s && ip.id == %d)" % (LINUX, i) for i in crafted)])
    if rc != 0:
        return ["tshark failed (%d): %s" % (rc, out)]
    return ["tshark flags:\n" + out] if out.strip() else []


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "in%d" % (os.getpid() % 100000)
    # The boot line holds only a few words: the board takes the rest from
    # a datagram once its address is up.
    commands = [w for c in cases for w in c.commands()]
    handlers = {"cmds": lambda board: send_commands(commands)}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        nic, words = link_check.card(args, NIC)
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                "--cache", "strict", "--stats"] + BOOT_EMU_OPTIONS.get(name, []) + link_check.nic_options(nic + ",net=tap:" + tap) + [
                args.kernel, "ktest=link_board.*", "link_board",
                "incmd=a,%s/%d,%sn,%d" % (BOARD, PREFIX, link_check.cap_words(args), CMD_PORT)]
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
    problems += tshark_problems(pcap, [i for c in cases for i in getattr(c, "crafted", ())])
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 240)


if __name__ == "__main__":
    sys.exit(main())
