#!/usr/bin/env python3
"""An IEEE 802.1Q switch between the emulator's socket: ports and Linux taps,
for a Linux kernel without 802.1Q of its own: frames the board sends tagged
go, untagged, to the tap of their VLAN identifier, and what Linux sends on
that tap reaches the board tagged with it (priority 0).

    relay = L2Relay([SocketEnd.listen(path)],
                    {5: TapEnd.open("vl5"), 4095: TapEnd.open("vl4095")},
                    capture="wire.pcap").start()
    ...                        # the emulator on --nic ...,net=socket:PATH
    relay.stop()               # relay.counts, relay.error

The ends are those of tests/net/lossy_relay.py: a tap's far end opened in
the caller's network namespace, and the listening end of a Unix
sequenced-packet socket the emulator connects to.  An untagged frame from a
port goes to the `native` tap when there is one and is counted as such
otherwise; a tagged frame of an identifier without a tap is counted and
dropped.  Everything the ports carry is written to `capture` as the wire
holds it (tagged, no check sequence), for tshark's `vlan.id` and frame
lengths.

Ports and partners.  Frames from a tap go to the port `choose_port(frame)`
names (the first by default), so several ports can be merged into one tap.
A per-port protocol partner plugs in through `slow`: a factory called once
per port as `slow(index, send)`, where send(frame) puts a frame on that
port (into the capture too); it returns the handler every slow-protocol
frame (type 0x8809) from that port is given instead of a tap.  `watch(i,
frame)`, when given, sees every frame from port i before it is carried,
for a check that must know which port a frame left by.  `link(i, up)`
pulls port i's cable or puts it back (the socket backend's control
record).  An LACP partner on two ports merged into one tap is

    relay = L2Relay([a, b], {}, native=tap, slow=lambda i, send: Partner(i, send).input,
                    choose_port=lambda frame: 0)

(tests/net/lacp_partner.py is such a partner.)

Run directly it checks itself: a socket pair in the emulator's place and
two taps in a namespace of its own (root needed).
"""
import os
import select
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from lossy_relay import SocketEnd, TapEnd  # noqa: E402,F401 - the ends callers build relays from

TPID = 0x8100
SLOW_PROTOCOLS = 0x8809
LINK_CONTROL = 0x40000000  # flag word of a socket: message that sets the link, not a frame


def tag_of(frame):
    """(identifier, priority, untagged frame) of an 802.1Q frame, or None."""
    if len(frame) < 18 or struct.unpack_from(">H", frame, 12)[0] != TPID:
        return None
    tci = struct.unpack_from(">H", frame, 14)[0]
    return tci & 0x0FFF, tci >> 13, frame[:12] + frame[16:]


def tagged(frame, vid, pcp=0):
    """The frame with an 802.1Q tag of vid inserted after its addresses."""
    return frame[:12] + struct.pack(">HH", TPID, (pcp << 13) | vid) + frame[12:]


def ether_type(frame):
    return struct.unpack_from(">H", frame, 12)[0] if len(frame) >= 14 else None


class PcapWriter:
    """Ethernet frames with wall-clock stamps, one file (libpcap format)."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.lock = threading.Lock()

    def write(self, frame):
        t = time.time()
        with self.lock:
            self.f.write(struct.pack("<IIII", int(t), int(t * 1e6) % 1000000, len(frame), len(frame)) + frame)
            self.f.flush()

    def close(self):
        self.f.close()


class L2Relay:
    """Carries frames between board ports and VLAN taps (module notes)."""

    def __init__(self, ports, vlans, native=None, capture=None, slow=None, choose_port=None, watch=None):
        self.ports = list(ports)
        self.watch = watch
        self.vlans = dict(vlans)
        self.native = native
        self.capture = PcapWriter(capture) if capture else None
        self.choose_port = choose_port or (lambda frame: 0)
        self.slow = [slow(i, self._sender(i)) for i in range(len(self.ports))] if slow else None
        # Per port: frames from it by identifier ("native", "unmapped"), and
        # frames sent to it.
        self.counts = [{"from": {}, "to": 0} for _ in self.ports]
        self.error = None
        self._stop = threading.Event()
        self._thread = None
        self._taps = {id(end): vid for vid, end in self.vlans.items()}

    # ---- the two directions

    def _sender(self, i):
        def send(frame):
            self._to_port(i, frame)
        return send

    def _to_port(self, i, frame):
        if self.capture:
            self.capture.write(frame)
        self.counts[i]["to"] += 1
        self.ports[i].write(frame)

    def link(self, i, up):
        """Port i's cable pulled (up false) or put back; nothing before the
        emulator has connected."""
        conn = self.ports[i].conn
        if conn is not None:
            conn.send(struct.pack("<I", LINK_CONTROL) + bytes([1 if up else 0]))

    def _count(self, i, key):
        c = self.counts[i]["from"]
        c[key] = c.get(key, 0) + 1

    def from_port(self, i, frame):
        """A frame the board sent on port i."""
        if self.capture:
            self.capture.write(frame)
        if self.watch:
            self.watch(i, frame)
        if self.slow and ether_type(frame) == SLOW_PROTOCOLS:
            self._count(i, "slow")
            self.slow[i](frame)
            return
        t = tag_of(frame)
        if t is None:
            self._count(i, "native")
            if self.native is not None:
                self.native.write(frame)
            return
        vid, _, inner = t
        end = self.vlans.get(vid)
        if end is None:
            self._count(i, "unmapped")
            return
        self._count(i, vid)
        end.write(inner)

    def from_tap(self, end, frame):
        """A frame Linux sent on a tap: tagged with the tap's identifier
        (none for the native tap), to the chosen port."""
        vid = self._taps.get(id(end))
        out = frame if vid is None else tagged(frame, vid)
        self._to_port(self.choose_port(out), out)

    # ---- the thread

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
        for e in self.ports + list(self.vlans.values()) + ([self.native] if self.native else []):
            e.close()
        if self.capture:
            self.capture.close()

    def _run(self):
        taps = list(self.vlans.values()) + ([self.native] if self.native else [])
        live = set(range(len(self.ports)))
        try:
            while not self._stop.is_set() and live:
                ends = [self.ports[i] for i in live] + taps
                ready, _, _ = select.select(ends, [], [], 0.05)
                for end in ready:
                    if end in taps:
                        while True:
                            frame = end.read()
                            if frame is None:
                                break
                            self.from_tap(end, frame)
                        continue
                    i = self.ports.index(end)
                    try:
                        frame = end.read()  # one message per readiness: the socket blocks
                    except EOFError:
                        live.discard(i)  # that emulator's run is over
                        continue
                    if frame is not None:
                        self.from_port(i, frame)
        except OSError as e:
            if not self._stop.is_set():
                self.error = str(e)


class _Pair(SocketEnd):
    """A socket pair's far end in the emulator's place (self-check)."""

    def __init__(self, s):
        self.listener, self.path, self.conn = None, None, s

    def close(self):
        self.conn.close()


def _tap_up(name):
    import subprocess
    subprocess.run(["ip", "link", "set", name, "up"], check=True)


def _recv_until(sock, pred, what, problems):
    """The first message of sock that pred accepts within 5 s; a problem
    when none comes."""
    import socket
    sock.settimeout(5)
    try:
        while True:
            msg = sock.recv(70000)
            if pred(msg):
                return msg
    except socket.timeout:
        problems.append(what)
        return None


def _check_vlans(problems):
    """A tagged frame reaches its tap untagged, Linux's frame on a tap
    comes back tagged, an unmapped identifier is dropped."""
    import socket
    a, b = "l2c5", "l2c9"
    ends = {5: TapEnd.open(a), 4095: TapEnd.open(b)}
    for name in (a, b):
        _tap_up(name)
    board, far = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    path = "/tmp/l2relay-self-%d.pcap" % os.getpid()
    relay = L2Relay([_Pair(far)], ends, capture=path).start()
    src, dst = bytes.fromhex("00005e005301"), b"\xff" * 6
    body = struct.pack(">H", 0x88B5) + b"l2relay self-check".ljust(46, b".")
    probe = dst + src + body
    listen = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    listen.bind((a, 0))
    board.send(struct.pack("<I", 0) + tagged(probe, 77))
    board.send(struct.pack("<I", 0) + tagged(probe, 5))
    _recv_until(listen, lambda m: m == probe, "the tagged frame did not reach its tap untagged", problems)
    listen.close()
    # Linux's own frame on the 4095 tap (an IPv6 router solicitation or
    # the like comes by itself; send one to be sure).
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((b, 0))
    s.send(dst + src + body)

    def back_tagged(msg):
        t = tag_of(msg[4:])
        return t is not None and t[0] == 4095 and t[2][12:] == body
    _recv_until(board, back_tagged, "Linux's frame on the tap did not come back tagged 4095", problems)
    s.close()
    relay.stop()
    board.close()
    if relay.counts[0]["from"].get("unmapped") != 1:
        problems.append("unmapped identifier counts %r" % relay.counts[0]["from"])
    os.unlink(path)


def _check_ports(problems):
    """Two ports merged into one native tap with a slow-protocols handler
    on each: a slow frame goes to its port's handler and not to the tap, the
    handler's answer leaves by that port, the board's data frames reach the
    tap, Linux's frames go to the port choose_port names, watch sees every
    frame by its port, and link() sends port 0 the control record."""
    import socket
    tap = "l2cn"
    native = TapEnd.open(tap)
    _tap_up(tap)
    pairs = [socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET) for _ in range(2)]
    boards = [p[0] for p in pairs]
    handled, seen = [[], []], []

    def slow(i, send):
        def input(frame):
            handled[i].append(frame)
            send(frame[6:12] + frame[0:6] + frame[12:])  # back to its sender
        return input

    relay = L2Relay([_Pair(p[1]) for p in pairs], {}, native=native, slow=slow,
                    choose_port=lambda frame: 1, watch=lambda i, frame: seen.append((i, frame))).start()
    src = bytes.fromhex("00005e005302")
    pdu = bytes.fromhex("0180c2000002") + src + struct.pack(">HB", SLOW_PROTOCOLS, 1) + b"\x01" * 45
    data = b"\xff" * 6 + src + struct.pack(">H", 0x88B5) + b"l2relay data".ljust(46, b".")
    listen = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    listen.bind((tap, 0))
    boards[0].send(struct.pack("<I", 0) + pdu)
    answer = pdu[6:12] + pdu[0:6] + pdu[12:]
    _recv_until(boards[0], lambda m: m[4:] == answer, "the slow handler's answer did not leave by its port",
                problems)
    boards[1].send(struct.pack("<I", 0) + data)
    got = _recv_until(listen, lambda m: m[12:14] in (data[12:14], pdu[12:14]), "port 1's data frame did not "
                      "reach the native tap", problems)
    if got is not None and got != data:
        problems.append("the native tap had %s, not port 1's data frame" % got[:16].hex())
    listen.close()
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((tap, 0))
    linux = b"\xff" * 6 + src + struct.pack(">H", 0x88B6) + b"l2relay linux".ljust(46, b".")
    s.send(linux)
    _recv_until(boards[1], lambda m: m[4:] == linux, "Linux's frame did not go to the chosen port 1", problems)
    s.close()
    relay.link(0, False)
    _recv_until(boards[0], lambda m: m == struct.pack("<IB", LINK_CONTROL, 0),
                "link(0, False) sent no control record down", problems)
    relay.stop()
    for b in boards:
        b.close()
    if [f for i, f in seen if i == 0] != [pdu] or data not in [f for i, f in seen if i == 1]:
        problems.append("watch saw %r" % [(i, f[:16].hex()) for i, f in seen])
    if handled != [[pdu], []] or relay.counts[0]["from"] != {"slow": 1}:
        problems.append("slow handlers got %r, port 0 counts %r" % (handled, relay.counts[0]["from"]))


def self_check():
    """Taps in a namespace of the process's own, socket pairs in the
    emulator's place (root needed)."""
    import netns_peer
    netns_peer.enter_namespace("unshare")
    problems = []
    _check_vlans(problems)
    _check_ports(problems)
    for p in problems:
        print("l2relay: " + p)
    print("l2relay self-check: %s" % ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-check"]:
        sys.exit(self_check())
    print(__doc__)
    sys.exit(2)
