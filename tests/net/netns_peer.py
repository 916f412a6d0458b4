#!/usr/bin/env python3
"""Linux's side of a board network test: a network namespace of its own with
a tap device, the emulator started inside it on the tap (net=tap:NAME), and
tcpdump writing everything the tap carries to a pcap file.

    with netns_peer.Peer(tap="np0", mtu=1500, pcap="out.pcap") as peer:
        emu = peer.spawn([emulator, ..., "--nic", "tulip,...,net=tap:np0"])
        peer.send_raw(frame)          # AF_PACKET, as if from the wire
        peer.send_scapy(frame)        # scapy's sendp
        ...
    frames = netns_peer.read_pcap("out.pcap")

The process enters the namespace itself, so its sockets, its children and
tcpdump all see only the tap.  The namespace is named (ip netns add) when
that works; where it cannot be (a chroot without a shared /run) it is an
unnamed one of the process's own (unshare), which ends with the process.
Either way the tap, tcpdump and every spawned program are removed on the
way out, and a named namespace left by a killed run is removed by the next.

Only documentation addresses: the board is 00:00:5e:00:53:01 (the
emulator's default), the peer 00:00:5e:00:53:fe, groups 01:00:5e:90:10:xx.

Run directly it is its own check: the tap's far end is opened here in the
emulator's place and frames cross both ways.
"""
import ctypes
import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

BOARD_MAC = bytes.fromhex("00005e005301")
PEER_MAC = bytes.fromhex("00005e0053fe")
ETHERTYPE = 0x88B5  # IEEE 802 local experimental
CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
NS_PREFIX = "sorvik-np-"
# The frame that marks the end of a capture (stop_capture), taken out of
# the file again: to the link-local group no bridge forwards and no card
# takes unasked, of the second local experimental type, from an address
# nobody holds.
MARK_DST = bytes.fromhex("0180c200000e")
MARK_SRC = bytes.fromhex("00005e0053fc")
MARK_ETHERTYPE = 0x88B6
MARK_HEAD = MARK_DST + MARK_SRC + struct.pack(">H", MARK_ETHERTYPE) + b"end of capture "
MARK_TAIL = 8
SBIN = ":/usr/sbin:/sbin"
# Source ports come from these ranges on Linux and on the board, and some of
# them are claimed by a dissector (54328, 34962-34964, ...); what the checks
# send from them is their own bytes, so tshark reads it as data.
TSHARK_EPHEMERAL_DATA = ["-d", "udp.port==32768-65535,data", "-d", "tcp.port==32768-65535,data"]


# Decoders read a finished capture and never wait on the board: their time
# limit only stops a hung one, and on a loaded machine a large capture takes
# minutes.
DECODER_TIMEOUT = 900


def peer_timeout(argv, timeout):
    """timeout for a peer program, or the decoders' own limit."""
    return max(timeout, DECODER_TIMEOUT) if os.path.basename(argv[0]) in ("tshark", "tcpdump") else timeout


class PeerError(Exception):
    pass


def tool(name):
    path = shutil.which(name, path=os.environ.get("PATH", "") + SBIN)
    if not path:
        raise PeerError("%s is not installed (tools/setup.sh installs it)" % name)
    return path


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _remove_stale(ip):
    """Named namespaces of earlier runs whose process is gone."""
    r = subprocess.run([ip, "netns", "list"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NS_PREFIX):
            continue
        pid = name[len(NS_PREFIX):]
        if pid.isdigit() and not os.path.exists("/proc/%s" % pid):
            subprocess.run([ip, "netns", "del", name], capture_output=True)


def enter_namespace(how=None):
    """Moves this process into a new network namespace, before any thread
    is started.  how: "netns" (named, ip netns add), "unshare" (unnamed),
    or None (named when possible).  Returns (how, name or None)."""
    ip = tool("ip")
    libc = _libc()
    if how in (None, "netns"):
        _remove_stale(ip)
        name = NS_PREFIX + str(os.getpid())
        r = subprocess.run([ip, "netns", "add", name], capture_output=True, text=True)
        if r.returncode == 0:
            fd = os.open("/run/netns/" + name, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    e = ctypes.get_errno()
                    subprocess.run([ip, "netns", "del", name], capture_output=True)
                    raise PeerError("setns %s: %s" % (name, os.strerror(e)))
            finally:
                os.close(fd)
            return "netns", name
        # Whatever it left half made.
        subprocess.run([ip, "netns", "del", name], capture_output=True)
        if how == "netns":
            raise PeerError("ip netns add: %s" % r.stderr.strip())
    if libc.unshare(CLONE_NEWNET) != 0:
        raise PeerError("unshare(CLONE_NEWNET): %s" % os.strerror(ctypes.get_errno()))
    return "unshare", None


def _sysctl(path, value):
    with open("/proc/sys/" + path, "w") as f:
        f.write(value + "\n")


class Peer:
    """The namespace, its tap and the capture on it; a context manager that
    always cleans up.  pcap=None: no capture."""

    def __init__(self, tap="np0", mtu=1500, pcap=None, how=None, up=True, addr=None):
        self.tap, self.mtu, self.pcap_path, self.addr = tap, mtu, pcap, addr
        self.ip = tool("ip")
        self.tcpdump = tool("tcpdump") if pcap else None
        self.how, self.name = enter_namespace(how)
        self.children = []
        self.capture = None
        self._raw = None
        self._old_term = signal.signal(signal.SIGTERM, self._on_term)
        try:
            self._setup(up)
        except BaseException:
            self.close()
            raise

    def _on_term(self, signum, frame):
        self.close()
        sys.exit(128 + signum)

    def _setup(self, up):
        # No IPv6: nothing but the test's own frames on the tap.
        _sysctl("net/ipv6/conf/all/disable_ipv6", "1")
        _sysctl("net/ipv6/conf/default/disable_ipv6", "1")
        subprocess.run([self.ip, "link", "set", "lo", "up"], check=True)
        subprocess.run([self.ip, "tuntap", "add", "dev", self.tap, "mode", "tap"], check=True)
        subprocess.run([self.ip, "link", "set", "dev", self.tap, "address",
                        ":".join("%02x" % b for b in PEER_MAC), "mtu", str(self.mtu)], check=True)
        if self.addr:
            # Linux's own IPv4 on the tap, as the board's peer.
            subprocess.run([self.ip, "addr", "add", self.addr, "dev", self.tap], check=True)
        if up:
            self.link(True)
        if self.pcap_path:
            self.start_capture()

    def link(self, up):
        subprocess.run([self.ip, "link", "set", "dev", self.tap, "up" if up else "down"], check=True)

    def start_capture(self):
        if os.path.exists(self.pcap_path):
            os.unlink(self.pcap_path)
        # Immediate mode: each packet is handed over as it arrives, not in
        # blocks a timer retires (a block still open when tcpdump is told
        # to stop would be lost); -U: and written to the file at once;
        # -s 0: whole frames.
        self.capture = subprocess.Popen(
            [self.tcpdump, "--immediate-mode", "-U", "-n", "-s", "0", "-B", "8192", "-i", self.tap,
             "-w", self.pcap_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says so on standard error once its socket is bound.
        deadline = time.monotonic() + 20
        line = b""
        while time.monotonic() < deadline:
            if not select.select([self.capture.stderr], [], [], 0.5)[0]:
                if self.capture.poll() is not None:
                    break
                continue
            line = self.capture.stderr.readline()
            if b"listening on" in line or not line:
                break
        if b"listening on" not in line:
            raise PeerError("tcpdump did not start on %s: %s" % (self.tap, line.decode(errors="replace").strip()))

    def stop_capture(self):
        """Ends the capture, with every frame the tap carried before the
        call written; returns the frames."""
        if self.capture is None:
            return []
        # tcpdump writes frames in the order the tap hands them over, so a
        # mark handed in after the last frame is in the file only once all
        # of them are; a quiet file says nothing while tcpdump lags behind
        # (held by a loaded host), and what it still holds when told to
        # stop is lost.  A mark that finds tcpdump's buffer full is lost
        # too: another follows each second.
        marks = []
        deadline = time.monotonic() + 60
        seen, pos, next_mark = False, 0, 0.0
        while not seen and self.capture.poll() is None and time.monotonic() < deadline:
            if time.monotonic() >= next_mark:
                mark = self._put_mark()
                if mark is None and not marks:
                    break
                if mark is not None:
                    marks.append(mark)
                next_mark = time.monotonic() + 1.0
            time.sleep(0.05)
            try:
                with open(self.pcap_path, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except FileNotFoundError:
                data = b""
            # A mark's random tail: no other frame holds its bytes.
            seen = any(m in data for m in marks)
            pos += max(0, len(data) - len(marks[0]))
        ended = self.capture.poll() is not None
        if not marks:
            # No way to mark the end (the tap down): the file still growing
            # is all there is to wait on.
            self._wait_quiet()
        self.capture.send_signal(signal.SIGINT)
        try:
            self.capture.wait(20)
        except subprocess.TimeoutExpired:
            self.capture.kill()
            self.capture.wait()
        self.capture.stderr.close()
        self.capture = None
        if marks:
            if not seen:
                raise PeerError("tcpdump %s before it wrote every frame on %s" % (
                    "ended" if ended else "did not catch up in 60 s", self.tap))
            strip_pcap_marks(self.pcap_path)
        return read_pcap(self.pcap_path)

    def _put_mark(self):
        """A frame of the capture's own at the tap's far end, after every
        frame the tap carried until now: written in from the far end when
        nothing holds it (the tap keeps no carrier for a frame sent out),
        else sent out, which the holder takes as one more stray frame.
        None when neither works."""
        mark = padded(MARK_HEAD + os.urandom(MARK_TAIL))
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR)
        except OSError:
            fd = -1
        if fd >= 0:
            try:
                fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", self.tap.encode(), IFF_TAP | IFF_NO_PI))
                os.write(fd, mark)
                return mark
            except OSError:
                pass
            finally:
                os.close(fd)
        try:
            self.send_raw(mark)
            return mark
        except OSError:
            return None

    def _wait_quiet(self):
        size, still = -1, 0
        for _ in range(100):
            now = os.path.getsize(self.pcap_path) if os.path.exists(self.pcap_path) else 0
            still = still + 1 if now == size else 0
            if still >= 3:
                break
            size = now
            time.sleep(0.1)

    def spawn(self, argv, **kw):
        """A program inside the namespace, ended on the way out."""
        p = subprocess.Popen(argv, start_new_session=True, **kw)
        self.children.append(p)
        return p

    def raw_socket(self):
        if self._raw is None:
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            s.bind((self.tap, 0))
            self._raw = s
        return self._raw

    def send_raw(self, frame):
        n = self.raw_socket().send(frame)
        if n != len(frame):
            raise PeerError("short AF_PACKET send: %d of %d" % (n, len(frame)))

    def send_scapy(self, frame):
        from scapy.all import Ether, conf, sendp
        conf.verb = 0
        sendp(Ether(frame), iface=self.tap, verbose=False)

    def close(self):
        for p in self.children:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.children = []
        if self.capture is not None:
            try:
                self.stop_capture()
            except Exception:
                pass
        if self._raw is not None:
            self._raw.close()
            self._raw = None
        if self.tap:
            subprocess.run([self.ip, "link", "del", "dev", self.tap], capture_output=True)
        if self.name:
            subprocess.run([self.ip, "netns", "del", self.name], capture_output=True)
            self.name = None
        if self._old_term is not None:
            signal.signal(signal.SIGTERM, self._old_term)
            self._old_term = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _pcap_parse(path, data):
    """The byte order of pcap data and its records as (offset, seconds,
    fraction, bytes, wire length); the last may be cut short."""
    if len(data) < 24:
        raise PeerError("%s: no pcap header" % path)
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic in (0xA1B2C3D4, 0xA1B23C4D):
        e = "<"
    elif magic in (0xD4C3B2A1, 0x4D3CB2A1):
        e = ">"
    else:
        raise PeerError("%s: not a pcap file" % path)
    linktype = struct.unpack_from(e + "I", data, 20)[0]
    if linktype != 1:
        raise PeerError("%s: link type %d, not Ethernet" % (path, linktype))
    out, off = [], 24
    while off + 16 <= len(data):
        sec, frac, incl, orig = struct.unpack_from(e + "IIII", data, off)
        out.append((off, sec, frac, data[off + 16:off + 16 + incl], orig))
        off += 16 + incl
    return e, out


def read_pcap(path):
    """The frames of a pcap file (either byte order, microsecond or
    nanosecond stamps), as (seconds, fraction, bytes, wire length)."""
    with open(path, "rb") as f:
        data = f.read()
    return [r[1:] for r in _pcap_parse(path, data)[1]]


def strip_pcap_marks(path):
    """Rewrites a pcap file without stop_capture's marks."""
    with open(path, "rb") as f:
        data = f.read()
    _, records = _pcap_parse(path, data)
    kept = [data[:24]]
    for off, _, _, f, _ in records:
        if not f.startswith(MARK_HEAD):
            kept.append(data[off:off + 16 + len(f)])
    with open(path + ".tmp", "wb") as out:
        out.write(b"".join(kept))
    os.replace(path + ".tmp", path)


# The seeded frames both sides make: tests/user/link_frames.c makes the same
# ones on the board.  Frame i of a run: the edge lengths first, then
# 14 + x mod 1501; bytes after the header from a 32-bit xorshift stream.
EDGE_LENGTHS = (14, 15, 59, 60, 61, 64, 1513, 1514)


class Xorshift:
    def __init__(self, seed):
        self.x = (seed ^ 0x9E3779B9) & 0xFFFFFFFF or 1

    def next(self):
        x = self.x
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.x = x
        return x


def seeded_frames(seed, count, dst, src):
    rng = Xorshift(seed)
    frames = []
    for i in range(count):
        n = EDGE_LENGTHS[i] if i < len(EDGE_LENGTHS) else 14 + rng.next() % 1501
        body = bytes(rng.next() & 0xFF for _ in range(n - 14))
        frames.append(dst + src + struct.pack(">H", ETHERTYPE) + body)
    return frames


def padded(frame):
    return frame + bytes(max(0, 60 - len(frame)))


def frame_hash(frame):
    """What the board prints for a frame it read: length and CRC-32."""
    return (len(frame), zlib.crc32(frame) & 0xFFFFFFFF)


def self_check(how):
    """The tap's far end opened here, where the emulator opens it: frames
    written there reach the capture and a packet socket; frames sent by
    both senders come out there, in order."""
    import tempfile
    out = tempfile.mkdtemp(prefix="netns_peer.")
    pcap = os.path.join(out, "tap.pcap")
    frames = seeded_frames(7, 24, PEER_MAC, BOARD_MAC)
    back = seeded_frames(8, 12, BOARD_MAC, PEER_MAC)
    late = seeded_frames(9, 12, PEER_MAC, BOARD_MAC)
    with Peer(tap="npself0", pcap=pcap, how=how) as peer:
        print("namespace: %s %s" % (peer.how, peer.name or "(unnamed)"))
        fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", peer.tap.encode(), IFF_TAP | IFF_NO_PI))
        time.sleep(0.2)
        sock = peer.raw_socket()
        for f in frames:
            os.write(fd, f)
        got = []
        deadline = time.monotonic() + 10
        while len(got) < len(frames) and time.monotonic() < deadline:
            if select.select([sock], [], [], 0.5)[0]:
                pkt, addr = sock.recvfrom(65536)
                if addr[2] != PACKET_OUTGOING and pkt[12:14] == b"\x88\xb5":
                    got.append(pkt)
        if got != frames:
            raise PeerError("the packet socket read %d of %d frames as written" % (len(got), len(frames)))
        for i, f in enumerate(back):
            (peer.send_raw if i % 2 == 0 else peer.send_scapy)(f)
        came = []
        deadline = time.monotonic() + 10
        while len(came) < len(back) and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                pkt = os.read(fd, 65536)
                if pkt[12:14] == b"\x88\xb5":
                    came.append(pkt)
        if came != back:
            raise PeerError("the tap's far end read %d of %d sent frames as sent" % (len(came), len(back)))
        # The last frames come while tcpdump is held, as a loaded host
        # holds it, until a second after the capture is told to end: the
        # file still holds them.
        os.kill(peer.capture.pid, signal.SIGSTOP)
        for f in late:
            os.write(fd, f)
        os.close(fd)
        resume = threading.Timer(1.0, os.kill, (peer.capture.pid, signal.SIGCONT))
        resume.start()
        try:
            every = peer.stop_capture()
        finally:
            resume.join()
        captured = [f for _, _, f, _ in every if f[12:14] == b"\x88\xb5"]
        marks = sum(f[12:14] == struct.pack(">H", MARK_ETHERTYPE) for _, _, f, _ in every)
        name = peer.name
    if captured != frames + back + late:
        raise PeerError("tcpdump wrote %d frames, want the %d written and sent" % (
            len(captured), len(frames) + len(back) + len(late)))
    if marks:
        raise PeerError("the capture's end mark is left in the file")
    if name and os.path.exists("/run/netns/" + name):
        raise PeerError("namespace %s left behind" % name)
    shutil.rmtree(out)
    print("PASS: %s: %d frames in, %d out, all captured" % (how or "auto", len(frames) + len(late), len(back)))


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--self-check", choices=["auto", "netns", "unshare"], action="append", default=[],
                    help="auto: named where ip netns add works (not in a chroot), else unnamed")
    args = ap.parse_args()
    if not args.self_check:
        sys.exit("nothing to do: --self-check auto|netns|unshare")
    # Each check in a child of its own: a process enters one namespace.
    if len(args.self_check) > 1:
        bad = 0
        for how in args.self_check:
            bad |= subprocess.run([sys.executable, os.path.abspath(__file__), "--self-check", how]).returncode
        sys.exit(1 if bad else 0)
    try:
        self_check(None if args.self_check[0] == "auto" else args.self_check[0])
    except (PeerError, OSError, subprocess.CalledProcessError) as e:
        print("FAIL: %s" % e)
        sys.exit(1)


if __name__ == "__main__":
    main()
