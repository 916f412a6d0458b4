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
frame (type 0x8809) from that port is given instead of a tap.  An LACP
partner on two ports is

    relay = L2Relay([a, b], {}, native=tap, slow=lambda i, send: Partner(i, send).input)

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

    def __init__(self, ports, vlans, native=None, capture=None, slow=None, choose_port=None):
        self.ports = list(ports)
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

    def _count(self, i, key):
        c = self.counts[i]["from"]
        c[key] = c.get(key, 0) + 1

    def from_port(self, i, frame):
        """A frame the board sent on port i."""
        if self.capture:
            self.capture.write(frame)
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


def self_check():
    """Two taps in a namespace of the process's own, a socket pair in the
    emulator's place: a tagged frame reaches its tap untagged, Linux's
    frame on a tap comes back tagged, an unmapped identifier is dropped."""
    import socket
    import subprocess
    import netns_peer
    netns_peer.enter_namespace("unshare")
    a, b = "l2c5", "l2c9"
    ends = {5: TapEnd.open(a), 4095: TapEnd.open(b)}
    for name in (a, b):
        subprocess.run(["ip", "link", "set", name, "up"], check=True)
    board, far = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

    class Pair(SocketEnd):
        def __init__(self, s):
            self.listener, self.path, self.conn = None, None, s

        def close(self):
            self.conn.close()

    path = "/tmp/l2relay-self-%d.pcap" % os.getpid()
    relay = L2Relay([Pair(far)], ends, capture=path).start()
    src, dst = bytes.fromhex("00005e005301"), b"\xff" * 6
    body = struct.pack(">H", 0x88B5) + b"l2relay self-check".ljust(46, b".")
    probe = dst + src + body
    listen = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    listen.bind((a, 0))
    listen.settimeout(5)
    board.send(struct.pack("<I", 0) + tagged(probe, 77))
    board.send(struct.pack("<I", 0) + tagged(probe, 5))
    problems = []
    try:
        while listen.recv(70000) != probe:
            pass
    except socket.timeout:
        problems.append("the tagged frame did not reach its tap untagged")
    listen.close()
    # Linux's own frame on the 4095 tap (an IPv6 router solicitation or
    # the like comes by itself; send one to be sure).
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((b, 0))
    s.send(dst + src + body)
    board.settimeout(5)
    got = None
    try:
        while got is None:
            msg = board.recv(70000)[4:]
            t = tag_of(msg)
            if t and t[0] == 4095 and t[2][12:] == body:
                got = t
    except socket.timeout:
        problems.append("Linux's frame on the tap did not come back tagged 4095")
    relay.stop()
    board.close()
    if relay.counts[0]["from"].get("unmapped") != 1:
        problems.append("unmapped identifier counts %r" % relay.counts[0]["from"])
    os.unlink(path)
    for p in problems:
        print("l2relay: " + p)
    print("l2relay self-check: %s" % ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-check"]:
        sys.exit(self_check())
    print(__doc__)
    sys.exit(2)
