#!/usr/bin/env python3
"""A wire with delay and loss between two Ethernet ends, for TCP checks where
the host kernel has no netem: frames read at one end are written to the
other after a fixed delay, and TCP segments without SYN are lost at random
with a seeded chance.

An end is a tap's far end (TapEnd, /dev/net/tun) or the emulator's
socket: backend (SocketEnd: a Unix sequenced-packet socket, each message
a 4-byte little-endian flag word and the frame).

Loss is decided by the count of TCP frames per direction, from the seed
alone: the n-th such frame of a direction meets the same fate in every
run, whatever the timing.  The delay is held in wall time, as Linux on a
tap keeps it; an emulated board sees it in its own time only while it
idles (it then waits at real time).  Nothing else is lost: ARP, the
checks' UDP commands and connection set-up pass.

    relay = Relay(TapEnd.open("np0"), SocketEnd.listen(path), delay=0.02,
                  loss=0.05, seed=1)
    relay.start()            # a thread of its own
    ...
    relay.stop()             # relay.counts: frames and losses each way
"""
import fcntl
import heapq
import os
import random
import select
import socket
import struct
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
ETHERTYPE_IP = 0x0800
IPPROTO_TCP = 6
TH_SYN = 0x02


class TapEnd:
    """A tap's far end, opened in the caller's network namespace."""

    def __init__(self, fd):
        self.fd = fd

    @classmethod
    def open(cls, name):
        fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TAP | IFF_NO_PI))
        return cls(fd)

    def fileno(self):
        return self.fd

    def read(self):
        try:
            return os.read(self.fd, 65536)
        except BlockingIOError:
            return None

    def write(self, frame):
        try:
            os.write(self.fd, frame)
        except OSError:
            pass  # a tap that is down drops it, as a wire would

    def close(self):
        os.close(self.fd)


class SocketEnd:
    """The emulator's socket: backend; the emulator connects to the path
    this end listens at, and the first read waits for it."""

    def __init__(self, listener, path):
        self.listener, self.path, self.conn = listener, path, None

    @classmethod
    def listen(cls, path):
        if os.path.exists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(path)
        s.listen(1)
        return cls(s, path)

    def fileno(self):
        return (self.conn or self.listener).fileno()

    def read(self):
        if self.conn is None:
            self.conn, _ = self.listener.accept()
            return None
        try:
            msg = self.conn.recv(65536 + 4)
        except (BlockingIOError, InterruptedError):
            return None
        except ConnectionResetError:
            msg = b""  # the emulator ended
        if not msg:
            raise EOFError("the emulator closed its socket")
        return msg[4:]

    def write(self, frame):
        if self.conn is not None:
            try:
                self.conn.send(struct.pack("<I", 0) + frame)
            except OSError:
                pass

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                s.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


def lossy(frame):
    """Whether a frame may be lost: an IPv4 TCP segment without SYN."""
    if len(frame) < 14 + 20 + 14 or struct.unpack_from(">H", frame, 12)[0] != ETHERTYPE_IP:
        return False
    if frame[14 + 9] != IPPROTO_TCP:
        return False
    ihl = (frame[14] & 0x0F) * 4
    return not frame[14 + ihl + 13] & TH_SYN


class Relay:
    """Carries frames between ends a and b, each way after `delay` seconds,
    losing each lossy() frame with chance `loss` from a seeded stream per
    direction."""

    def __init__(self, a, b, delay=0.02, loss=0.0, seed=1):
        self.ends = (a, b)
        self.delay, self.loss = delay, loss
        self.rngs = (random.Random(seed * 2), random.Random(seed * 2 + 1))
        # Per direction (a to b, b to a): frames read, TCP frames, lost.
        self.counts = [[0, 0, 0], [0, 0, 0]]
        # The frames lost: (direction, wall time, frame), for write_lost.
        self.lost = []
        self.error = None
        self._stop = threading.Event()
        self._thread = None
        self._queue = []
        self._order = 0

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
        for e in self.ends:
            e.close()

    def write_lost(self, path):
        """The lost frames as a pcap file (microsecond stamps, wall time),
        to read beside a capture of the tap."""
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for _, t, frame in self.lost:
                f.write(struct.pack("<IIII", int(t), int(t * 1e6) % 1000000, len(frame), len(frame)) + frame)

    def _take(self, d, frame, now):
        c = self.counts[d]
        c[0] += 1
        if lossy(frame):
            c[1] += 1
            if self.rngs[d].random() < self.loss:
                c[2] += 1
                self.lost.append((d, time.time(), frame))
                return
        heapq.heappush(self._queue, (now + self.delay, self._order, d, frame))
        self._order += 1

    def _run(self):
        try:
            while not self._stop.is_set():
                now = time.monotonic()
                while self._queue and self._queue[0][0] <= now:
                    _, _, d, frame = heapq.heappop(self._queue)
                    self.ends[1 - d].write(frame)
                wait = min(0.05, self._queue[0][0] - now) if self._queue else 0.05
                ready, _, _ = select.select(list(self.ends), [], [], max(wait, 0))
                now = time.monotonic()
                for end in ready:
                    d = self.ends.index(end)
                    while True:
                        frame = end.read()
                        if frame is None:
                            break
                        self._take(d, frame, now)
                        if isinstance(end, SocketEnd):
                            break  # one message per readiness: the socket blocks
        except EOFError:
            pass  # the emulator's run is over
        except OSError as e:
            if not self._stop.is_set():
                self.error = str(e)
