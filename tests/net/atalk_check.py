#!/usr/bin/env python3
"""AppleTalk on the board against a fixture on the other end of the wire.

No independent AppleTalk stack is to be had, so the far side is a small
one written here from the packet formats: AARP (probe, request, response;
phase 1 in Ethernet II frames of type 0x80f3, phase 2 in 802.2 SNAP with
organisation 00-00-00) and DDP (the long header, the phase 1 link header
with the short header, the DDP checksum; phase 1 type 0x809b, phase 2
SNAP 08-00-07).  Layers are scapy packets (Ether, Dot3, LLC, SNAP are
scapy's; the AppleTalk ones are defined below).

boot "wire": the test image boots with a Tulip on a tap of a namespace of
its own (tests/net/netns_peer.py) and runs tests/user/atalk_peer.c
(tests/net/link_board_test.cpp).  A thread on the tap answers AARP for the
fixture's nodes and defends the nodes a case claims; the cases:

  probes     10 probes 200 ms apart for the node acquired, nothing for it
             after; a candidate the fixture answers is left for
             (node + step) mod 256, step the clock's seconds | 1
  aarp       the board answers requests and probes for its address, asks
             for the fixture's nodes and sends the waiting datagram
  ddp        long and short headers, no checksum and the fixture's own
             checksums, bad checksums, lengths past the frame and below
             the header: echoed or dropped; the echoes' checksums right

tshark reads the capture: every AARP/DDP frame of both phases decoded,
none malformed (the fixture's deliberately broken frames, sent from
another address, aside).

boot "pair": two emulators joined by the socket backend probe one range
for one node; the second moves off the first's node and talks to it.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
from link_check import CheckError  # noqa: E402
from netns_peer import BOARD_MAC, PEER_MAC, padded  # noqa: E402

from scapy.all import Dot3, Ether, LLC, SNAP, Packet, conf  # noqa: E402
from scapy.fields import BitField, ByteField, MACField, ShortEnumField, ShortField, XByteField, XShortField  # noqa: E402

conf.verb = 0

# The deliberately broken frames come from here, so tshark's verdict on
# them (malformed, as they are) is kept apart.
BAD_MAC = bytes.fromhex("00005e0053fd")
AT_MULTICAST = bytes.fromhex("090007ffffff")
BCAST = b"\xff" * 6
NIC = "tulip,chip=21143,phy=ukphy"

ETHERTYPE_ATALK = 0x809B
ETHERTYPE_AARP = 0x80F3
AARP_REQUEST, AARP_RESPONSE, AARP_PROBE = 1, 2, 3
LLAP_SHORT, LLAP_LONG = 1, 2
DDP_LONG_HDR, DDP_SHORT_HDR = 12, 4  # the type byte is the data's first
DDP_TYPE = 0xDD  # a DDP type no dissector claims: the rest is plain data


# ---- the AppleTalk layers ----

class Aarp(Packet):
    """The 28-byte AARP packet; an AppleTalk address is a pad byte, the
    network and the node."""
    name = "AARP"
    fields_desc = [ShortField("hrd", 1), XShortField("pro", ETHERTYPE_ATALK), ByteField("hln", 6),
                   ByteField("pln", 4),
                   ShortEnumField("op", AARP_REQUEST, {1: "request", 2: "response", 3: "probe"}),
                   MACField("sha", "00:00:00:00:00:00"), XByteField("spad", 0), ShortField("snet", 0),
                   ByteField("snode", 0),
                   MACField("tha", "00:00:00:00:00:00"), XByteField("tpad", 0), ShortField("tnet", 0),
                   ByteField("tnode", 0)]


class Llap(Packet):
    """The phase 1 link header: destination and source node, and whether a
    long (2) or short (1) DDP header follows."""
    name = "LLAP"
    fields_desc = [ByteField("dnode", 0), ByteField("snode", 0), ByteField("type", LLAP_LONG)]


def ddp_cksum(data):
    """The DDP checksum of the bytes from the destination network on: add
    each byte, rotate the 16 bits left by one; 0 is sent as 0xffff."""
    s = 0
    for b in data:
        s = (s + b) & 0xFFFF
        s = ((s << 1) | (s >> 15)) & 0xFFFF
    return s or 0xFFFF


class DdpLong(Packet):
    """The long header: two zero bits, hops, the length (header
    included), the checksum over the rest (0: none), networks, nodes,
    sockets.  length None: the real one; cksum None: computed."""
    name = "DDP"
    fields_desc = [BitField("pad", 0, 2), BitField("hops", 0, 4), BitField("length", None, 10),
                   XShortField("cksum", 0), ShortField("dnet", 0), ShortField("snet", 0), ByteField("dnode", 0),
                   ByteField("snode", 0), ByteField("dport", 0), ByteField("sport", 0)]

    def post_build(self, p, pay):
        p += pay
        if self.length is None:
            v = (p[0] & 0xFC) << 8 | (len(p) & 0x3FF)
            p = struct.pack(">H", v) + p[2:]
        if self.cksum is None:
            p = p[:2] + struct.pack(">H", ddp_cksum(p[4:])) + p[4:]
        return p


class DdpShort(Packet):
    """The short header of phase 1: six zero bits, the length, sockets."""
    name = "DDP short"
    fields_desc = [BitField("pad", 0, 6), BitField("length", None, 10), ByteField("dport", 0),
                   ByteField("sport", 0)]

    def post_build(self, p, pay):
        p += pay
        if self.length is None:
            p = struct.pack(">H", len(p) & 0x3FF) + p[2:]
        return p


def mac_text(m):
    return ":".join("%02x" % b for b in m)


def phase1_frame(dst, src, body, ethertype):
    return bytes(Ether(dst=mac_text(dst), src=mac_text(src), type=ethertype) / body)


def phase2_frame(dst, src, body, oui, code):
    return bytes(Dot3(dst=mac_text(dst), src=mac_text(src)) / LLC(dsap=0xAA, ssap=0xAA, ctrl=3) /
                 SNAP(OUI=oui, code=code) / body)


def aarp_frame(phase, dst, src, op, snet, snode, tnet, tnode, tha=b"\0" * 6):
    a = Aarp(op=op, sha=mac_text(src), snet=snet, snode=snode, tha=mac_text(tha), tnet=tnet, tnode=tnode)
    if phase == 1:
        return padded(phase1_frame(dst, src, a, ETHERTYPE_AARP))
    return padded(phase2_frame(dst, src, a, 0x000000, ETHERTYPE_AARP))


def ddp_frame(phase, dst_mac, src_mac, ddp, llap=None):
    if phase == 1:
        return padded(phase1_frame(dst_mac, src_mac, llap / ddp, ETHERTYPE_ATALK))
    return padded(phase2_frame(dst_mac, src_mac, ddp, 0x080007, ETHERTYPE_ATALK))


def parse(frame):
    """An AppleTalk frame as (kind, phase, dst, src, fields) or None.
    kind "aarp": fields are the Aarp packet; kind "ddp": a dict of the
    header (llap, long, length, cksum, nets, nodes, ports) and the data."""
    if len(frame) < 14:
        return None
    dst, src = frame[:6], frame[6:12]
    etype = struct.unpack(">H", frame[12:14])[0]
    if etype == ETHERTYPE_AARP:
        return ("aarp", 1, dst, src, Aarp(frame[14:42])) if len(frame) >= 42 else None
    if etype <= 1500 and len(frame) >= 22 and frame[14:17] == b"\xaa\xaa\x03":
        body = frame[22:14 + etype]
        if frame[17:22] == b"\x00\x00\x00\x80\xf3" and len(body) >= 28:
            return ("aarp", 2, dst, src, Aarp(body[:28]), etype)
        if frame[17:22] == b"\x08\x00\x07\x80\x9b":
            return ("ddp", 2, dst, src, ddp_fields(body, None), etype)
        return None
    if etype == ETHERTYPE_ATALK and len(frame) >= 17:
        return ("ddp", 1, dst, src, ddp_fields(frame[17:], Llap(frame[14:17])))
    return None


def ddp_fields(b, llap):
    f = {"llap": llap, "raw": b}
    if llap is not None and llap.type == LLAP_SHORT:
        if len(b) < DDP_SHORT_HDR:
            return f
        h = DdpShort(b[:DDP_SHORT_HDR])
        f.update(long=False, length=h.length, dport=h.dport, sport=h.sport, data=b[DDP_SHORT_HDR:h.length])
        return f
    if len(b) < DDP_LONG_HDR:
        return f
    h = DdpLong(b[:DDP_LONG_HDR])
    f.update(long=True, hops=h.hops, length=h.length, cksum=h.cksum, dnet=h.dnet, snet=h.snet, dnode=h.dnode,
             snode=h.snode, dport=h.dport, sport=h.sport, data=b[DDP_LONG_HDR:h.length],
             sum_ok=h.cksum == 0 or h.cksum == ddp_cksum(b[4:h.length]))
    return f


# ---- the fixture's side of the wire ----

class Wire:
    """Reads the tap in a thread: records the board's AppleTalk frames,
    answers AARP for the fixture's own nodes and for the candidates a case
    defends, and echoes DDP sent to the fixture's nodes' port ECHO_PORT."""

    ECHO_PORT = 140

    def __init__(self, peer):
        self.peer = peer
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind((peer.tap, 0))
        self.sock.settimeout(0.2)
        self.lock = threading.Condition()
        self.seen = []  # (time, parsed) of the board's frames
        self.mine = {}  # (phase, net, node) the fixture holds -> True
        self.echoing = {}  # those of them that echo DDP
        self.bcast_echo = {}  # phase -> the node that answers DDP broadcasts
        self.defend = {}  # phase -> how many more first candidates to answer
        self.defended = []  # (phase, net, node) answered while probing
        self.stop = False
        self.errors = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()

    def send(self, frame):
        self.peer.send_raw(frame)

    def _run(self):
        while not self.stop:
            try:
                frame = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if frame[6:12] != BOARD_MAC:
                continue
            p = parse(frame)
            if p is None:
                continue
            with self.lock:
                self.seen.append((time.monotonic(), p, frame))
                self.lock.notify_all()
            try:
                if p[0] == "aarp":
                    self._aarp(p)
                else:
                    self._ddp(p)
            except Exception as e:  # noqa: BLE001 - reported with the case
                self.errors.append("fixture: %s" % e)

    def _aarp(self, p):
        phase, a = p[1], p[4]
        # Phase 1 AARP carries network 0: the cable is the network.
        key = (phase, a.tnet, a.tnode)
        if a.op == AARP_PROBE:
            if self.defend.get(phase, 0) > 0 and (phase, a.tnet, a.tnode) not in self.defended:
                self.defend[phase] -= 1
                self.defended.append(key)
            elif key not in self.defended and key not in self.mine:
                return
        elif a.op != AARP_REQUEST or key not in self.mine:
            return
        self.send(aarp_frame(phase, BOARD_MAC, PEER_MAC, AARP_RESPONSE, a.tnet, a.tnode, a.snet, a.snode,
                             tha=BOARD_MAC))

    def _ddp(self, p):
        phase, f = p[1], p[4]
        if not f.get("long") or f["dport"] != self.ECHO_PORT:
            return
        net = 0 if phase == 1 else f["dnet"]
        me = f["dnode"]
        if f["dnode"] == 255 and phase in self.bcast_echo:
            me = self.bcast_echo[phase]
        elif (phase, net, f["dnode"]) not in self.echoing:
            return
        # From the board's own network: a broadcast may name network 0.
        back = DdpLong(cksum=None, dnet=f["snet"], snet=f["snet"], dnode=f["snode"], snode=me,
                       dport=f["sport"], sport=f["dport"]) / f["data"]
        llap = Llap(dnode=f["snode"], snode=me, type=LLAP_LONG) if phase == 1 else None
        self.send(ddp_frame(phase, BOARD_MAC, PEER_MAC, back, llap))

    def frames(self, kind=None, phase=None, since=0.0):
        with self.lock:
            return [(t, p) for t, p, _ in self.seen
                    if t >= since and (kind is None or p[0] == kind) and (phase is None or p[1] == phase)]

    def wait_for(self, pred, timeout=10.0, since=0.0):
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for t, p, _ in self.seen:
                    if t >= since and pred(p):
                        return p
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(min(left, 0.5))


# ---- the cases of the wire boot ----

class Phase:
    """One phase's address: the board adds it while the fixture defends its
    first candidate, then the AARP and DDP exchanges, then it is deleted.

    phase 1: network 7 (7-7), node 40 asked for;
    phase 2: range 100-103, network 101, node left to the board."""

    def __init__(self, phase, first, last, net, node, port, fixture_node, asked_node):
        self.phase, self.first, self.last, self.net, self.node = phase, first, last, net, node
        self.port = port
        self.fnode = fixture_node  # the fixture's node the board's datagrams come from
        self.asked_node = asked_node  # the fixture's node the board asks for
        self.tag = "p%d" % phase
        self.problems = []
        self.sent = []  # the data the board must echo, in order
        self.t_ready = None

    @property
    def wire_net(self):
        return 0 if self.phase == 1 else self.net

    def commands(self):
        return ["a", str(self.phase), str(self.first), str(self.last), str(self.net), str(self.node),
                "e", self.tag, str(self.port), str(len(self.good_cases())),
                "x", self.tag + "x", str(self.net), str(self.asked_node), str(Wire.ECHO_PORT), "hello" + self.tag,
                "x", self.tag + "b", "0", "255", str(Wire.ECHO_PORT), "all" + self.tag,
                "d", str(self.phase)]

    def prepare(self, wire):
        wire.defend[self.phase] = 1
        wire.mine[(self.phase, self.wire_net, self.fnode)] = True
        wire.mine[(self.phase, self.wire_net, self.asked_node)] = True
        wire.echoing[(self.phase, self.wire_net, self.asked_node)] = True
        wire.bcast_echo[self.phase] = self.asked_node

    def board_addr(self, board):
        lines = [w for w in board.user_lines("ataddr") if w[1] == str(self.phase)]
        if not lines:
            raise CheckError("phase %d: no address line" % self.phase)
        w = lines[0]
        return int(w[2]), int(w[3]), int(w[4])  # errno, net, node

    # The datagrams: (name, good, builder(board_net, board_node) -> frame)
    def cases(self):
        ph, fn, port = self.phase, self.fnode, self.port

        def data(name):
            return bytes([DDP_TYPE]) + name.encode()

        def long_(name, mac=PEER_MAC, cksum=None, length=None, dnet=None, dnode=None, extra=b"", dst=BOARD_MAC,
                  hops=0):
            def build(bnet, bnode):
                d = DdpLong(hops=hops, cksum=cksum, length=length, dnet=self.net if dnet is None else dnet,
                            snet=self.net, dnode=bnode if dnode is None else dnode, snode=fn, dport=port,
                            sport=Wire.ECHO_PORT) / (data(name) + extra)
                llap = Llap(dnode=d.dnode, snode=fn, type=LLAP_LONG) if ph == 1 else None
                return ddp_frame(ph, dst, mac, d, llap)
            return build

        def wrong_sum(name):
            def build(bnet, bnode):
                good = bytes(DdpLong(cksum=None, dnet=self.net, snet=self.net, dnode=bnode, snode=fn, dport=port,
                                     sport=Wire.ECHO_PORT) / data(name))
                s = struct.unpack(">H", good[2:4])[0]
                return long_(name, mac=BAD_MAC, cksum=(s % 0xFFFE) + 1)(bnet, bnode)
            return build

        def short(name, mac=PEER_MAC, length=None, bcast=False):
            def build(bnet, bnode):
                d = DdpShort(length=length, dport=port, sport=Wire.ECHO_PORT) / data(name)
                return ddp_frame(1, BCAST if bcast else BOARD_MAC, mac, d,
                                 Llap(dnode=255 if bcast else bnode, snode=fn, type=LLAP_SHORT))
            return build

        out = [
            # dropped: the checksum wrong, the length past the frame, the
            # length below the header
            ("badsum", False, wrong_sum("badsum")),
            ("toolong", False, long_("toolong", mac=BAD_MAC, length=DDP_LONG_HDR + 8 + 60)),
            ("belowhdr", False, long_("belowhdr", mac=BAD_MAC, length=DDP_LONG_HDR - 1)),
            # taken: the fixture's own checksum, none, a big one, padding
            # past the length trimmed
            ("sum", True, long_("sum")),
            ("nosum", True, long_("nosum", cksum=0)),
            ("big", True, long_("big", extra=bytes(range(256)) * 2)),
            # the hop count matters only to routers
            ("hops", True, long_("hops", hops=5)),
        ]
        if ph == 1:
            out += [("shortbelow", False, short("shortbelow", mac=BAD_MAC, length=DDP_SHORT_HDR - 1)),
                    ("short", True, short("short")),
                    # node 255 on the broadcast address: every node
                    ("sbcast", True, short("sbcast", bcast=True))]
        else:
            # network 0 is this cable; node 255 every node, to the
            # AppleTalk multicast address
            out += [("net0", True, long_("net0", dnet=0)),
                    ("bcast", True, long_("bcast", dnet=0, dnode=255, dst=AT_MULTICAST))]
        return out

    def good_cases(self):
        return [c for c in self.cases() if c[1]]

    def peer_part(self, board, wire):
        self.t_ready = time.monotonic()
        err, bnet, bnode = self.board_addr(board)
        if err != 0:
            raise CheckError("phase %d: the address request failed: errno %d" % (self.phase, err))
        ph, wnet = self.phase, self.wire_net
        dst = BCAST if ph == 1 else AT_MULTICAST
        # A request for the board's node, then a probe for it: both answered
        # by the board, which holds the address.
        for op in (AARP_REQUEST, AARP_PROBE):
            since = time.monotonic()
            wire.send(aarp_frame(ph, dst, PEER_MAC, op, wnet, self.fnode if op == AARP_REQUEST else bnode,
                                 wnet, bnode))
            r = wire.wait_for(lambda p: p[0] == "aarp" and p[1] == ph and p[4].op == AARP_RESPONSE, 5, since)
            name = "request" if op == AARP_REQUEST else "probe"
            if r is None:
                self.problems.append("phase %d: no answer to an AARP %s for the board's node %d" % (ph, name, bnode))
                continue
            a = r[4]
            want = (mac_text(BOARD_MAC), wnet, bnode, mac_text(PEER_MAC), r[2])
            got = (a.sha, a.snet, a.snode, a.tha, PEER_MAC)
            if got != want or a.hrd != 1 or a.pro != ETHERTYPE_ATALK or a.hln != 6 or a.pln != 4:
                self.problems.append("phase %d: the answer to the %s: %s" % (ph, name, a.summary()))
        # Requests for the board's node that are not AARP for AppleTalk on
        # Ethernet: another hardware type, another protocol, address
        # lengths past the packet.  None is answered.
        for name, fields in (("hardware 6", {"hrd": 6}), ("protocol 0x0800", {"pro": 0x0800}),
                             ("lengths 255", {"hln": 255, "pln": 255})):
            since = time.monotonic()
            a = Aarp(op=AARP_REQUEST, sha=mac_text(BAD_MAC), snet=wnet, snode=self.fnode + 2, tnet=wnet,
                     tnode=bnode, **fields)
            f = phase1_frame(dst, BAD_MAC, a, ETHERTYPE_AARP) if ph == 1 else \
                phase2_frame(dst, BAD_MAC, a, 0x000000, ETHERTYPE_AARP)
            wire.send(padded(f))
            if wire.wait_for(lambda p: p[0] == "aarp" and p[4].op == AARP_RESPONSE, 1.0, since) is not None:
                self.problems.append("phase %d: the board answered an AARP request with %s" % (ph, name))
        # A request for a node the board does not hold goes unanswered.
        since = time.monotonic()
        wire.send(aarp_frame(ph, dst, PEER_MAC, AARP_REQUEST, wnet, self.fnode, wnet, (bnode + 1) % 254 or 1))
        if wire.wait_for(lambda p: p[0] == "aarp" and p[4].op == AARP_RESPONSE, 1.5, since) is not None:
            self.problems.append("phase %d: the board answered a request for another node" % ph)
        # The datagrams, the broken ones first: an echo of one of them would
        # come before the good ones' echoes.
        for name, good, build in self.cases():
            wire.send(build(bnet, bnode))
            if good:
                self.sent.append(name)
            time.sleep(0.05)
        end = time.monotonic() + 15
        while time.monotonic() < end and len(board.user_lines("atddp", self.tag)) < len(self.sent):
            time.sleep(0.2)
        got = len(board.user_lines("atddp", self.tag))
        if got < len(self.sent):
            self.problems.append("phase %d: the board echoed %d of %d datagrams" % (ph, got, len(self.sent)))
            # The board still waits for the rest.
            for _ in range(len(self.sent) - got):
                wire.send(self.cases()[3][2](bnet, bnode))
                time.sleep(0.1)

    def check(self, board, wire):
        problems = list(self.problems)
        ph = self.phase
        err, bnet, bnode = self.board_addr(board)
        attimes = [int(w[1]) for w in board.user_lines("attime")]
        t0 = attimes[ph - 1] if len(attimes) >= ph else None
        # Probes: the defended candidate, then 10 for the node taken.
        probes = [(t, p[4]) for t, p in wire.frames("aarp", ph) if p[4].op == AARP_PROBE]
        nodes = []
        for t, a in probes:
            if not nodes or nodes[-1][0] != a.tnode:
                nodes.append([a.tnode, []])
            nodes[-1][1].append(t)
            if a.snet != a.tnet or a.snode != a.tnode or a.sha != mac_text(BOARD_MAC) or a.tnet != self.wire_net:
                problems.append("phase %d: a probe for %d/%d from %d/%d" % (ph, a.tnet, a.tnode, a.snet, a.snode))
        if len(nodes) != 2:
            problems.append("phase %d: probes for nodes %s, wanted the defended one and one more" %
                            (ph, [(n, len(ts)) for n, ts in nodes]))
        else:
            (first, t_first), (taken, t_taken) = nodes
            if self.node != 0 and first != self.node:
                problems.append("phase %d: first candidate %d, asked for %d" % (ph, first, self.node))
            if self.node == 0 and t0 is not None and first not in [(t0 + k) & 0xFF for k in range(3)]:
                problems.append("phase %d: first candidate %d, not the clock's %d" % (ph, first, t0 & 0xFF))
            if len(t_first) > 3:
                problems.append("phase %d: %d probes for the defended node %d" % (ph, len(t_first), first))
            if taken != bnode:
                problems.append("phase %d: probed %d, took %d" % (ph, taken, bnode))
            if len(t_taken) != 10:
                problems.append("phase %d: %d probes for node %d, wanted 10" % (ph, len(t_taken), taken))
            # 200 ms apart: nine gaps.  The emulator hands frames to the tap
            # as its idle guest catches up with the host's clock, so single
            # gaps vary; their sum does not, short of a loaded host.
            span = t_taken[-1] - t_taken[0] if t_taken else 0
            if not 1.5 <= span <= 6.0:
                problems.append("phase %d: 10 probes over %.2f s, wanted 1.8" % (ph, span))
            if t0 is not None:
                steps = set()
                for k in range(3):
                    step, n = ((t0 + k) | 1) & 0xFF, first
                    while True:
                        n = (n + step) % 256
                        if 1 <= n <= 253 or n == first:
                            break
                    steps.add(n)
                if taken not in steps:
                    problems.append("phase %d: moved from %d to %d, wanted one of %s ((node + step) mod 256)" %
                                    (ph, first, taken, sorted(steps)))
            # Nothing probes the node once it is taken.
            if self.t_ready is not None and any(t > self.t_ready for t in t_taken):
                problems.append("phase %d: probes after the address was taken" % ph)
        if err != 0 or bnet != self.net:
            problems.append("phase %d: address errno %d network %d, wanted network %d" % (ph, err, bnet, self.net))
        # The echoes: exactly the good datagrams, in order, from the
        # fixture's node, as long headers with right checksums.
        echoes = [p[4] for _, p in wire.frames("ddp", ph) if p[4].get("dport") == Wire.ECHO_PORT and
                  p[4].get("dnode") == self.fnode]
        names = [e["data"][1:].split(b"\0")[0].decode(errors="replace")[:10] for e in echoes if e.get("data")]
        want = [n for n in self.sent]
        got_names = [n if not n.startswith("big") else "big" for n in names]
        if got_names != want:
            problems.append("phase %d: echoes %s, wanted %s" % (ph, got_names, want))
        for e in echoes:
            if not e.get("long") or e["cksum"] == 0 or not e["sum_ok"]:
                problems.append("phase %d: echo with header %s" % (ph, {k: v for k, v in e.items() if k != "raw"}))
            # The answer to a short header goes to network 0, this cable.
            if e["snet"] != self.net or e["snode"] != bnode or e["sport"] != self.port or \
                    e["dnet"] not in (self.net, 0):
                problems.append("phase %d: echo addressed %d/%d:%d -> %d/%d" %
                                (ph, e["snet"], e["snode"], e["sport"], e["dnet"], e["dnode"]))
            if ph == 1 and (e["llap"].type != LLAP_LONG or e["llap"].dnode != self.fnode or e["llap"].snode != bnode):
                problems.append("phase 1: echo's link header %s" % e["llap"].summary())
        lines = board.user_lines("atddp", self.tag)
        lens = [int(w[2]) for w in lines]
        want_lens = [self._data_len(c[0]) for c in self.good_cases()]
        if lens != want_lens:
            problems.append("phase %d: the board read lengths %s, wanted %s" % (ph, lens, want_lens))
        for w in lines:
            if int(w[4]) != self.fnode or int(w[5]) != Wire.ECHO_PORT or int(w[3]) not in (0, self.net):
                problems.append("phase %d: the board read a datagram from %s" % (ph, w[3:]))
        # The board asked for the fixture's other node (once), then sent.
        asks = [p[4] for _, p in wire.frames("aarp", ph) if p[4].op == AARP_REQUEST]
        if not any(a.tnode == self.asked_node and a.tnet == self.wire_net and a.snode == bnode for a in asks):
            problems.append("phase %d: no AARP request for node %d" % (ph, self.asked_node))
        dests = {p[2] for _, p in wire.frames("aarp", ph) if p[4].op in (AARP_REQUEST, AARP_PROBE)}
        if dests - {BCAST if ph == 1 else AT_MULTICAST}:
            problems.append("phase %d: AARP broadcasts to %s" % (ph, [d.hex() for d in dests]))
        reply = board.user_lines("atreply", self.tag + "x")
        if not reply or reply[0][2] == "none" or reply[0][4:6] != [str(self.asked_node), str(Wire.ECHO_PORT)] or \
                reply[0][6] != "hello" + self.tag:
            problems.append("phase %d: the board's exchange with the fixture: %s" % (ph, reply))
        # A broadcast to node 255 of this cable: to the broadcast address in
        # phase 1, the AppleTalk multicast address in phase 2.
        casts = [p for _, p in wire.frames("ddp", ph) if p[4].get("dnode") == 255 and p[4].get("long")]
        want_dst = BCAST if ph == 1 else AT_MULTICAST
        if not casts or any(p[2] != want_dst or p[4]["dnet"] not in (0, self.net) or p[4]["snode"] != bnode or
                            not p[4]["sum_ok"] or (ph == 1 and p[4]["llap"].dnode != 255) for p in casts):
            problems.append("phase %d: the board's broadcasts %s" % (ph, [(p[2].hex(), p[4].get("dnet"))
                                                                         for p in casts]))
        reply = board.user_lines("atreply", self.tag + "b")
        if not reply or reply[0][2] == "none" or reply[0][4:7] != [str(self.asked_node), str(Wire.ECHO_PORT),
                                                                   "all" + self.tag]:
            problems.append("phase %d: the board's broadcast exchange: %s" % (ph, reply))
        dels = [w for w in board.user_lines("atdel") if w[1] == str(ph)]
        if dels != [["atdel", str(ph), "0"]]:
            problems.append("phase %d: delete %s" % (ph, dels))
        return problems

    def _data_len(self, name):
        return 1 + len(name) + (512 if name == "big" else 0)


def tshark_problems(pcap):
    """Every AppleTalk frame decoded (as many as this side parsed), none of
    the board's or the fixture's well-formed ones malformed."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    problems = []
    frames = netns_peer.read_pcap(pcap)
    ours = sum(1 for f in frames if parse(f[2]) is not None and f[2][6:12] != BAD_MAC)
    tshark = netns_peer.tool("tshark")
    bad = "eth.src == %s" % mac_text(BAD_MAC)
    r = subprocess.run([tshark, "-n", "-r", pcap, "-Y", "(aarp || ddp) && !(%s)" % bad, "-T", "fields",
                        "-e", "frame.number"], capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        return ["tshark failed (%d): %s" % (r.returncode, r.stderr)]
    decoded = len(r.stdout.split())
    if decoded != ours or ours == 0:
        problems.append("tshark decoded %d AARP/DDP frames, the capture has %d" % (decoded, ours))
    r = subprocess.run([tshark, "-n", "-r", pcap, "-Y", "(aarp || ddp || llap) && !(%s) && "
                        "(_ws.malformed || _ws.expert.severity == error)" % bad], capture_output=True, text=True,
                       timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0 or r.stdout.strip():
        problems.append("tshark flags:\n" + r.stdout + r.stderr)
    for phase, proto in ((1, "aarp && eth.type == 0x80f3"), (1, "ddp && llap"), (2, "aarp && llc"),
                         (2, "ddp && llc")):
        r = subprocess.run([tshark, "-n", "-r", pcap, "-Y", proto + " && eth.src == " + mac_text(BOARD_MAC)],
                           capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
        if not r.stdout.strip():
            problems.append("tshark found no phase %d frame of the board for %s" % (phase, proto))
    return problems


def emu_argv(args, nic, commands):
    return [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", "--nic", nic, args.kernel, "ktest=link_board.*", "link_board",
            "atcmd=" + ",".join(commands)]


def boot_wire(args, outdir):
    phases = [Phase(1, 7, 7, 7, 40, 130, fixture_node=60, asked_node=61),
              Phase(2, 100, 103, 101, 0, 131, fixture_node=70, asked_node=71)]
    commands = [w for p in phases for w in p.commands()]
    pcap = os.path.join(outdir, "wire.pcap")
    tap = "at%d" % (os.getpid() % 100000)
    with netns_peer.Peer(tap=tap, pcap=pcap) as peer:
        wire = Wire(peer)
        try:
            for p in phases:
                p.prepare(wire)
            handlers = {}
            for p in phases:
                # The second phase's defence waits for its own turn.
                def h(board, p=p):
                    p.peer_part(board, wire)
                handlers[p.tag] = h
            argv = emu_argv(args, NIC + ",net=tap:" + tap, commands)
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, "wire.console"), args.timeout + 30)
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            wire.close()
    problems += wire.errors
    problems += link_check.judge_boot(board)
    for p in phases:
        try:
            problems += p.check(board, wire)
        except CheckError as e:
            problems.append(str(e))
    problems += tshark_problems(pcap)
    if problems:
        sys.stdout.write("\n".join(board.lines[-60:]) + "\n")
        sys.stdout.write("".join(board.stderr[-20:]))
    return problems


def boot_pair(args, outdir):
    """Two boards on one wire: the first takes node 50 of network 101, the
    second asks for the same and must move; it then reaches the first."""
    path = os.path.join(tempfile.mkdtemp(prefix="atpair"), "wire")
    first_cmds = ["a", "2", "100", "103", "101", "50", "e", "pair", "131", "1", "d", "2"]
    # The second starts later on its own clock: another step.
    second_cmds = ["sleep", "3000", "a", "2", "100", "103", "101", "50", "x", "pairx", "101", "50", "131", "hi", "d", "2"]
    problems = []
    a = link_check.Board(None, emu_argv(args, NIC + ",net=socket:" + path, first_cmds),
                         os.path.join(outdir, "first.console"), args.timeout + 30)
    ready = threading.Event()
    result = {}

    def pump_first():
        try:
            result["a"] = a.pump({"pair": lambda board: ready.set()})
        except CheckError as e:
            result["a"] = [str(e)]
    ta = threading.Thread(target=pump_first, daemon=True)
    ta.start()
    if not ready.wait(args.timeout):
        a.proc.kill()
        ta.join(30)
        return ["the first board never took its address"] + result.get("a", [])
    mac2 = "00:00:5e:00:53:02"
    b = link_check.Board(None, emu_argv(args, NIC + ",mac=" + mac2 + ",net=socket:" + path, second_cmds),
                         os.path.join(outdir, "second.console"), args.timeout + 30)
    try:
        problems += b.pump({})
    except CheckError as e:
        problems.append("second: " + str(e))
        a.proc.kill()
    # The first waits for the second's datagram; none comes when the
    # second took the first's node.
    ta.join(30)
    if ta.is_alive():
        a.proc.kill()
        ta.join(30)
    problems += result.get("a", ["the first board did not finish"])
    for name, board in (("first", a), ("second", b)):
        problems += ["%s: %s" % (name, p) for p in link_check.judge_boot(board)]
    la = [w for w in a.user_lines("ataddr")]
    lb = [w for w in b.user_lines("ataddr")]
    if not la or not lb:
        return problems + ["no address lines: %s %s" % (la, lb)]
    if la[0][2:4] != ["0", "101"] or la[0][4] != "50":
        problems.append("the first board took %s, wanted 101.50" % la[0][2:])
    t = [int(w[1]) for w in b.user_lines("attime")]
    node = int(lb[0][4])
    if lb[0][2] != "0" or node == 50:
        problems.append("the second board took %s beside the first's 101.50" % lb[0][2:])
    elif t:
        want = {(50 + (((t[0] + k) | 1) & 0xFF)) % 256 for k in range(3)}
        if node not in want:
            problems.append("the second board moved from 50 to %d, wanted one of %s" % (node, sorted(want)))
    echo = a.user_lines("atddp", "pair")
    if not echo or echo[0][3:5] != ["101", str(node)]:
        problems.append("the first board heard %s, wanted the second's 101.%d" % (echo, node))
    reply = b.user_lines("atreply", "pairx")
    if not reply or reply[0][3:7] != ["101", "50", "131", "hi"]:
        problems.append("the second board's exchange with the first: %s" % reply)
    if problems:
        for name, board in (("first", a), ("second", b)):
            sys.stdout.write("--- %s\n" % name + "\n".join(board.lines[-40:]) + "\n")
    return problems


BOOTS = {"wire": boot_wire, "pair": boot_pair}


def main():
    return link_check.boots_main(__doc__, BOOTS, "40G", 240)


if __name__ == "__main__":
    sys.exit(main())
