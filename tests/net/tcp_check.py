#!/usr/bin/env python3
"""TCP on the board against Linux's own TCP on the other end of the wire.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py), where Linux holds 192.0.2.1/24; the board gives
its interface 192.0.2.2/24 and runs tests/user/tcp_peer.c with the boot's
commands (tests/net/link_board_test.cpp, boot option "tpcmd").  Linux's
side is python3's sockets, ss and sha256sum; the capture of the tap is
read back with tshark.

Boots:

  bulk     Linux connects to the board's echo socket: the board's SYN-ACK
           offers MSS 1460, window scale 3, SACK permitted and timestamps
           (tshark on the capture, ss -tin on Linux's socket); 8 MiB go to
           the board and come back, sha256sum equal.  Then the board
           connects to Linux and sends 8 MiB of its pattern, sha256sum
           equal to the pattern's.  No bad TCP checksum and no malformed
           or erroneous frame (tshark's expert) anywhere.
  mib      the bulk boot's echo with a seeded MiB, for cards the rows of
           tests/net/net.cmake run it on.
  synburst hping3 sends 2000 SYNs from an address no host answers for to
           the board's listener with net.inet.tcp.syn_cache_limit at 100:
           the cache fills to the limit and evicts (counters 57 and 60),
           never holding more than 100 entries, and a connect from Linux
           afterwards still completes (counter 58) and echoes.
  recovertx the board's card drops, duplicates and holds back frames it
           sends (by frame number) while the board sends 3 MiB to Linux:
           Linux's SACK blocks above the hole, one retransmission by the
           board without a timeout (counters 10 and 21), none for the
           reordering, a D-SACK block for the duplicate.  Then Linux's
           receiver reads nothing for 45 s: the board probes the closed
           window at the persist timer's backed-off 5-60 s, each answered.
  recoverrx a drop and a duplicate on the frames the board receives while
           Linux sends 3 MiB: the board's SACK and D-SACK blocks, one
           retransmission by Linux and no timeout (its own counters).  Then
           the board reads nothing for 20 s: Linux's zero-window probes are
           each answered.  Then nftables drops one frame in 50 each way
           (numgen) while 1 MiB goes to the board's echo and back,
           sha256sum equal.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import random
import re
import socket
import subprocess
import sys
import threading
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
CMD_PORT = 4999
MIB8 = 8 * 1024 * 1024


def run_split(argv, timeout=60, stdin=None):
    """A peer program in the namespace; its exit status and standard output
    alone (its standard error too when it fails)."""
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.peer_timeout(argv, timeout), stdin=stdin)
    return r.returncode, r.stdout if r.returncode == 0 else r.stdout + r.stderr


def sha256sum(path):
    """sha256sum's digest of a file."""
    rc, out = run_split(["sha256sum", path])
    if rc != 0 or not out.split():
        raise CheckError("sha256sum %s failed: %s" % (path, out))
    return out.split()[0]


def pattern(n):
    """The board's pattern of n bytes (tests/user/tcp_peer.c's c command)."""
    return bytes(((k * 7 + k // 251) & 0xFF) for k in range(n))


def recv_into(s, got):
    """Reads s to the peer's FIN onto got, which keeps what came if a read
    fails."""
    while True:
        b = s.recv(65536)
        if not b:
            return got
        got.extend(b)


def send_commands(words):
    text = ",".join(words).encode()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(text, (BOARD, CMD_PORT))


class Case:
    tag = None

    def commands(self):
        return []

    def handlers(self):
        return {self.tag: self.peer_part}

    def before_commands(self, board):
        pass

    def peer_part(self, board):
        pass

    def check(self, board):
        return []


class Echo(Case):
    """Linux connects to the board's echo socket and sends 8 MiB while it
    reads them back; the handshake's options are read from the capture and
    from ss -tin while the connection stands."""

    tag = "echo"
    port = 5001
    count = MIB8
    seed = None  # a seeded stream instead of random bytes

    def __init__(self, outdir):
        self.sent = os.path.join(outdir, "echo.sent")
        self.back = os.path.join(outdir, "echo.back")
        self.ss = None
        self.reference = None
        self.error = None
        self.local_port = None

    def commands(self):
        return ["e", self.tag, str(self.port)]

    def peer_part(self, board):
        with open(self.sent, "wb") as f:
            f.write(os.urandom(self.count) if self.seed is None else random.Random(self.seed).randbytes(self.count))
        with open(self.sent, "rb") as f:
            data = f.read()
        self.reference = reference_ss()
        s = socket.create_connection((BOARD, self.port), timeout=120)
        self.local_port = s.getsockname()[1]
        self.ss = run_split(["ss", "-tin", "dst", BOARD])
        got = bytearray()

        def reader():
            try:
                recv_into(s, got)
            except OSError as e:
                self.error = "reading the echo: %s" % e
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            self.error = "sending: %s" % e
        t.join(600)
        s.close()
        with open(self.back, "wb") as f:
            f.write(bytes(got))

    def check(self, board):
        problems = []
        if self.error:
            problems.append(self.error)
        if not os.path.exists(self.back):
            return problems + ["the echo never ran"]
        a, b = sha256sum(self.sent), sha256sum(self.back)
        if a != b or os.path.getsize(self.back) != self.count:
            problems.append("echo: sent %s, %d bytes came back %s" % (a, os.path.getsize(self.back), b))
        lines = board.user_lines("tcpecho", self.tag)
        if [w[2:5] for w in lines] != [[str(self.count), "0", LINUX]]:
            problems.append("the board's echo lines: %s" % lines)
        rc, out = self.ss or (None, "did not run")
        # wscale:<the board's shift>,<Linux's>; 1448 is 1460 less the
        # timestamp option's 12 bytes.  The words ts and sack are asked
        # for only where this kernel reports them for its own connections.
        want = [r"\bwscale:3,\d+", r"\bmss:1448\b"]
        want += [w for w in (r"\bts\b", r"\bsack\b") if re.search(w, self.reference or "")]
        missing = [w for w in want if not re.search(w, out)]
        if rc != 0 or missing:
            problems.append("ss -tin (status %s) lacks %s:\n%s" % (rc, missing, out))
        problems += synack_problems(board, self.port)
        return problems


class SeededEcho(Echo):
    """The echo with a seeded MiB: for the slower cards' rows."""

    count = 1024 * 1024
    seed = 57


class Push(Case):
    """The board connects to Linux and sends 8 MiB of its pattern; Linux's
    listener, up before the board has its commands, keeps what came."""

    tag = "push"
    port = 5002

    def __init__(self, outdir):
        self.got = os.path.join(outdir, "push.got")
        self.want = os.path.join(outdir, "push.want")
        self.error = None
        self.listener = None
        self.thread = None

    def commands(self):
        return ["c", self.tag, LINUX, str(self.port), str(MIB8)]

    def handlers(self):
        return {}

    def before_commands(self, board):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LINUX, self.port))
        self.listener.listen(1)
        self.listener.settimeout(600)

        def serve():
            try:
                c, _ = self.listener.accept()
                c.settimeout(120)
                got = bytearray()
                recv_into(c, got)
                c.close()
                with open(self.got, "wb") as f:
                    f.write(bytes(got))
            except OSError as e:
                self.error = "receiving the board's data: %s" % e
        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def check(self, board):
        problems = []
        if self.thread is not None:
            self.thread.join(30)
        if self.listener is not None:
            self.listener.close()
        if self.error:
            problems.append(self.error)
        if not os.path.exists(self.got):
            return problems + ["nothing came from the board"]
        with open(self.want, "wb") as f:
            f.write(pattern(MIB8))
        a, b = sha256sum(self.want), sha256sum(self.got)
        if a != b:
            problems.append("push: %d bytes came, %s, the pattern is %s" % (os.path.getsize(self.got), b, a))
        lines = board.user_lines("tcpsent", self.tag)
        if [w[2:] for w in lines] != [[str(MIB8), "0", "0"]]:
            problems.append("the board's push lines: %s" % lines)
        return problems


def stat_values(board, tag):
    """The board's "instat TAG NAME I=V..." line as {I: V}."""
    lines = board.user_lines("instat", tag)
    if len(lines) != 1:
        raise CheckError("the board's %s counters: %s" % (tag, lines))
    return {int(k): int(v) for k, v in (w.split("=") for w in lines[0][3:])}


class SynBurst(Case):
    """A bounded SYN flood from an address nobody holds (its SYN-ACKs go
    nowhere and draw no reset) fills the cache to its lowered limit; each
    later SYN evicts one entry; a real connection still completes."""

    tag = "burst"
    port = 5003
    limit = 100
    count = 2000
    spoofed = "192.0.2.50"

    def __init__(self, outdir):
        self.hping = None
        self.echoed = None
        self.error = None

    def commands(self):
        return ["sysctl", "net.inet.tcp.syn_cache_limit", str(self.limit), "stat", "pre", "net.inet.tcp.stats",
                "e", self.tag, str(self.port), "stat", "post", "net.inet.tcp.stats"]

    def peer_part(self, board):
        self.hping = run_split(["hping3", "-q", "-S", "-p", str(self.port), "-a", self.spoofed, "-c", str(self.count),
                                "-i", "u500", BOARD], timeout=120)
        time.sleep(2)
        data = bytes(range(256)) * 4
        try:
            with socket.create_connection((BOARD, self.port), timeout=60) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                got = bytearray()
                recv_into(s, got)
            self.echoed = bytes(got) == data
        except OSError as e:
            self.error = "connecting after the burst: %s" % e

    def check(self, board):
        problems = []
        if self.error:
            problems.append(self.error)
        if self.echoed is not True:
            problems.append("the connection after the burst did not echo (%s)" % self.echoed)
        sysctl = board.user_lines("insysctl", "net.inet.tcp.syn_cache_limit")
        if [w[2:] for w in sysctl] != [["10255", str(self.limit), "0"]]:
            problems.append("setting the limit: %s" % sysctl)
        pre, post = stat_values(board, "pre"), stat_values(board, "post")
        d = {i: post.get(i, 0) - pre.get(i, 0) for i in range(57, 70)}
        # What is left in the cache: every entry added less every one that
        # left it (completed, timed out, evicted, reset, unreachable,
        # bucket full, aborted).  It never exceeds the limit, and the
        # limit was reached.  SYN-ACKs to the absent address that could
        # not go out discard their entries first (66, never added).
        left = d[57] - sum(d[i] for i in (58, 59, 60, 61, 62, 63, 64))
        if d[60] == 0 or not 0 <= left <= self.limit or d[58] != 1:
            problems.append("SYN-cache counters %s leave %d entries (hping3: %s)" % (d, left, self.hping))
        return problems


def synack_problems(board, port):
    """The board's SYN-ACKs from port, as tshark dissects them: each with
    MSS 1460, window scale 3, SACK permitted and timestamps."""
    synack = "ip.src == %s && tcp.srcport == %d && tcp.flags.syn == 1 && tcp.flags.ack == 1" % (BOARD, port)
    good = (synack + " && tcp.options.mss_val == 1460 && tcp.options.wscale.shift == 3 && tcp.options.sack_perm"
            " && tcp.options.timestamp.tsval")
    counts = []
    for f in (synack, good):
        rc, out = run_split(["tshark", "-n", "-r", board.pcap, "-Y", f])
        if rc != 0:
            return ["tshark failed (%d): %s" % (rc, out)]
        counts.append(len([r for r in out.splitlines() if r.strip()]))
    if counts[0] == 0:
        return ["no SYN-ACK from the board's port %d in the capture" % port]
    if counts[1] != counts[0]:
        _, out = run_split(["tshark", "-n", "-r", board.pcap, "-Y", synack, "-O", "tcp"])
        return ["%d of the board's %d SYN-ACKs lack MSS 1460, window scale 3, SACK permitted or timestamps:\n%s" %
                (counts[0] - counts[1], counts[0], out[:3000])]
    return []


def reference_ss():
    """ss -tin of a connection of Linux's to itself: which option words
    this kernel reports at all (some report no timestamps or SACK)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as l:
        l.bind((LINUX, 0))
        l.listen(1)
        with socket.create_connection(l.getsockname(), timeout=10) as c:
            a, _ = l.accept()
            rc, out = run_split(["ss", "-tin", "dst", "%s:%d" % l.getsockname()])
            a.close()
    if rc != 0:
        raise CheckError("ss -tin failed (%d): %s" % (rc, out))
    return out


def tshark_problems(pcap):
    """tshark's verdict on every frame: checksums, malformed frames, expert
    errors; Linux's own segments may carry a TCP checksum of 0xffff (the
    other form of zero), which tshark calls bad."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    # The checks' ports carry raw bytes (random ones too), never a protocol
    # a heuristic dissector might take them for.
    rc, out = run_split(["tshark", "-n", "-r", pcap, "-d", "tcp.port==5000-5099,data"] +
                        netns_peer.TSHARK_EPHEMERAL_DATA + [
                         "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                         "-Y", '(ip.checksum.status == "Bad" || '
                         '(tcp.checksum.status == "Bad" && !(tcp.checksum.ffff && ip.src != %s)) || '
                         '_ws.malformed || _ws.expert.severity == error)' % BOARD])
    if rc != 0:
        return ["tshark failed (%d): %s" % (rc, out)]
    return ["tshark flags:\n" + out[:4000]] if out.strip() else []


BOOTS = {"bulk": [Echo, Push], "synburst": [SynBurst], "mib": [SeededEcho]}


# --- Recovery and flow control: frame faults, random loss, zero windows ---
#
# The emulator's frame faults count frames from power-on, per direction:
# the frame numbers below fall inside the first transfer of their boot, in
# which that direction carries little but the transfer's data segments.
FAULT_BYTES = 3 * 1024 * 1024
FAULT_DROP, FAULT_DUP, FAULT_REORDER = 300, 900, (1500, 1800)


def fault_keys(side, reorder=True):
    keys = ",%s-drop=%d,%s-dup=%d" % (side, FAULT_DROP, side, FAULT_DUP)
    return keys + (",%s-reorder=%s" % (side, ":".join(str(n) for n in FAULT_REORDER)) if reorder else "")


def tcp_segments(pcap, port):
    """Every TCP frame to or from port in the capture, as tshark dissects
    it, absolute sequence numbers: dicts t, src, id, seq, len, ack, win,
    flags, sack ([(le, re)...])."""
    fields = ["frame.time_epoch", "ip.src", "ip.id", "tcp.seq", "tcp.len", "tcp.ack", "tcp.window_size",
              "tcp.flags", "tcp.options.sack_le", "tcp.options.sack_re"]
    argv = ["tshark", "-n", "-r", pcap, "-o", "tcp.relative_sequence_numbers:FALSE", "-Y", "tcp.port == %d" % port,
            "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        argv += ["-e", f]
    rc, out = run_split(argv, timeout=120)
    if rc != 0:
        raise CheckError("tshark failed (%d): %s" % (rc, out[:2000]))
    rows = []
    for line in out.splitlines():
        w = line.split("\t")
        if len(w) < len(fields):
            w += [""] * (len(fields) - len(w))
        le = [int(x) for x in w[8].split(",") if x]
        re_ = [int(x) for x in w[9].split(",") if x]
        rows.append({"t": float(w[0]), "src": w[1], "id": int(w[2], 0) if w[2] else None, "seq": int(w[3] or 0),
                     "len": int(w[4] or 0), "ack": int(w[5] or 0), "win": int(w[6] or 0), "flags": int(w[7] or "0", 0),
                     "sack": list(zip(le, re_))})
    return rows


def data_copies(rows, src):
    """The data segments from src: (sequence number -> frames carrying it,
    back-to-back copies of one frame (same IP identification) counted
    apart, as the duplicated frames)."""
    copies, twins, prev = {}, [], None
    for r in rows:
        if r["src"] != src or r["len"] == 0:
            continue
        if prev is not None and (r["id"], r["seq"], r["len"]) == (prev["id"], prev["seq"], prev["len"]):
            twins.append(r)
        else:
            copies.setdefault(r["seq"], []).append(r)
        prev = r
    return copies, twins


def dsacks(rows, src):
    """The D-SACK blocks src sent: a first block below its acknowledgement."""
    return [(r["sack"][0], r["ack"]) for r in rows
            if r["src"] == src and r["sack"] and r["sack"][0][1] <= r["ack"]]


def sack_after_hole(rows, src, hole):
    """ACKs from src acknowledging up to hole with SACK blocks above it."""
    return [r for r in rows if r["src"] == src and r["ack"] == hole and r["sack"] and r["sack"][0][0] > hole]


def linux_tcp_counters():
    """Linux's TCP counters of this namespace (/proc/net/snmp, netstat)."""
    out = {}
    for name in ("snmp", "netstat"):
        with open("/proc/self/net/" + name) as f:
            lines = f.read().splitlines()
        for head, vals in zip(lines[0::2], lines[1::2]):
            h, v = head.split(), vals.split()
            for k, x in zip(h[1:], v[1:]):
                out[h[0].rstrip(":") + k] = int(x)
    return out


def counter_deltas(board, pre, post):
    a, b = stat_values(board, pre), stat_values(board, post)
    return {i: b.get(i, 0) - a.get(i, 0) for i in set(a) | set(b)}


class FaultedPush(Case):
    """The board sends 3 MiB to Linux while its card drops one data frame,
    duplicates another and holds two back behind their successors.  Linux's
    ACKs carry SACK blocks above the hole and one D-SACK block for the
    duplicate; the board retransmits the lost segment once, on the SACK
    information rather than a timeout (counters 10 and 21), and nothing
    for the reordering; the data arrive whole."""

    tag = "fpush"
    port = 5010

    def __init__(self, outdir):
        self.got = os.path.join(outdir, "fpush.got")
        self.want = os.path.join(outdir, "fpush.want")
        self.sink = Sink(self.got)

    def commands(self):
        return ["stat", "fpre", "net.inet.tcp.stats", "c", self.tag, LINUX, str(self.port), str(FAULT_BYTES),
                "stat", "fpost", "net.inet.tcp.stats"]

    def handlers(self):
        return {}

    def before_commands(self, board):
        self.sink.start(self.port)

    def check(self, board):
        problems = self.sink.finish()
        lines = board.user_lines("tcpsent", self.tag)
        if [w[2:] for w in lines] != [[str(FAULT_BYTES), "0", "0"]]:
            problems.append("the board's lines: %s" % lines)
        if os.path.exists(self.got):
            with open(self.want, "wb") as f:
                f.write(pattern(FAULT_BYTES))
            if sha256sum(self.want) != sha256sum(self.got):
                problems.append("%d bytes came, not the pattern's %d" % (os.path.getsize(self.got), FAULT_BYTES))
        d = counter_deltas(board, "fpre", "fpost")
        if d.get(10, 0) != 0 or d.get(21, 0) != 1:
            problems.append("retransmit timeouts (10) +%d, retransmitted data packets (21) +%d; want +0 and +1" %
                            (d.get(10, 0), d.get(21, 0)))
        rows = tcp_segments(board.pcap, self.port)
        copies, twins = data_copies(rows, BOARD)
        again = {s: len(c) for s, c in copies.items() if len(c) > 1}
        if again:
            problems.append("segments sent more than once: %s" % again)
        # The dropped frame never reached the tap: a segment below data
        # sent before it is its retransmission, unless it came right after
        # its successor (a frame held back by one).
        data = [r for r in rows if r["src"] == BOARD and r["len"] > 0 and not any(r is t for t in twins)]
        late, held, top = [], [], None
        for i, r in enumerate(data):
            if top is not None and r["seq"] < top:
                p = data[i - 1]
                if p["seq"] == r["seq"] + r["len"] and (i < 2 or data[i - 2]["seq"] + data[i - 2]["len"] == r["seq"]):
                    held.append(r["seq"])
                else:
                    late.append(r["seq"])
            end = r["seq"] + r["len"]
            top = end if top is None or end > top else top
        if len(late) != 1:
            problems.append("segments retransmitted: %s; want the one dropped" % late)
        elif not sack_after_hole(rows, LINUX, late[0]):
            problems.append("no ACK of Linux's at %d with SACK blocks above it" % late[0])
        if len(held) != len(FAULT_REORDER):
            problems.append("segments held back by one: %s; %d made" % (held, len(FAULT_REORDER)))
        if len(twins) != 1:
            problems.append("%d duplicated frames in the capture, 1 made" % len(twins))
        else:
            t = twins[0]
            ds = dsacks(rows, LINUX)
            if [b for b, _ in ds] != [(t["seq"], t["seq"] + t["len"])]:
                problems.append("Linux's D-SACK blocks %s; want one for %d-%d" %
                                (ds, t["seq"], t["seq"] + t["len"]))
        return problems


class Sink:
    """Linux's listener, up before the board has its commands, that keeps
    what came; with hold, it reads nothing for that many seconds first, and
    with rcvbuf a small receive buffer closes its window soon.  seconds:
    the wall time from the first read to the sender's FIN."""

    def __init__(self, path, hold=0, rcvbuf=None):
        self.path, self.hold, self.rcvbuf = path, hold, rcvbuf
        self.seconds = None
        self.error = None
        self.listener = None
        self.thread = None

    def start(self, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.rcvbuf:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        self.listener.bind((LINUX, port))
        self.listener.listen(1)
        self.listener.settimeout(900)

        def serve():
            try:
                c, _ = self.listener.accept()
                c.settimeout(300)
                time.sleep(self.hold)
                t0 = time.monotonic()
                got = bytearray()
                recv_into(c, got)
                self.seconds = time.monotonic() - t0
                c.close()
                with open(self.path, "wb") as f:
                    f.write(bytes(got))
            except OSError as e:
                self.error = "receiving the board's data: %s" % e
        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def finish(self):
        if self.thread is not None:
            self.thread.join(30)
        if self.listener is not None:
            self.listener.close()
        problems = [self.error] if self.error else []
        if not os.path.exists(self.path):
            problems.append("nothing came from the board")
        return problems


def pushed_problems(board, sink, tag, count):
    """What is wrong with the board's push of count bytes of its pattern
    (its command "c TAG ...") that sink kept."""
    problems = sink.finish()
    lines = board.user_lines("tcpsent", tag)
    if [w[2:] for w in lines] != [[str(count), "0", "0"]]:
        problems.append("the board's lines: %s" % lines)
    if os.path.exists(sink.path) and open(sink.path, "rb").read() != pattern(count):
        problems.append("%d bytes came, not the pattern's %d" % (os.path.getsize(sink.path), count))
    return problems


def board_sender(port, n):
    """Linux connects to the board's receiver on port and sends n bytes of
    the pattern; Linux's TCP counters before and after, and any error."""
    data = pattern(n)
    pre = linux_tcp_counters()
    err = None
    try:
        with socket.create_connection((BOARD, port), timeout=300) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            while s.recv(65536):
                pass
    except OSError as e:
        err = "sending to the board: %s" % e
    return pre, linux_tcp_counters(), err


class FaultedRecv(Case):
    """Linux sends 3 MiB to the board while the board's card drops one of
    its data frames and duplicates another.  The board's ACKs carry SACK
    blocks above the hole and a D-SACK block for the duplicate; Linux
    retransmits the one segment, once, without a timeout."""

    tag = "frecv"
    port = 5020

    def __init__(self, outdir):
        self.pre = self.post = self.error = None

    def commands(self):
        return ["stat", "rpre", "net.inet.tcp.stats", "r", self.tag, str(self.port), "0",
                "stat", "rpost", "net.inet.tcp.stats"]

    def peer_part(self, board):
        self.pre, self.post, self.error = board_sender(self.port, FAULT_BYTES)

    def check(self, board):
        problems = [self.error] if self.error else []
        lines = board.user_lines("tcprecv", self.tag)
        if [w[2:] for w in lines] != [[str(FAULT_BYTES), "0", "0"]]:
            problems.append("the board's lines: %s" % lines)
        if self.pre is None or self.post is None:
            return problems + ["Linux's sender did not run"]
        def delta(k):
            return self.post.get(k, 0) - self.pre.get(k, 0)
        probes, rexmit, timeouts = delta("TcpExtTCPLossProbes"), delta("TcpRetransSegs"), delta("TcpExtTCPTimeouts")
        d = counter_deltas(board, "rpre", "rpost")
        if d.get(10, 0) != 0 or d.get(21, 0) != 0:
            problems.append("the board's counters 10 +%d, 21 +%d while only receiving" % (d.get(10, 0), d.get(21, 0)))
        rows = tcp_segments(board.pcap, self.port)
        copies, _ = data_copies(rows, LINUX)
        again = sorted(s for s, c in copies.items() if len(c) > 1)
        # A tail-loss probe resending the last segment, its ACK being slow
        # (a delayed ACK), is no recovery.
        tail = 1 if probes and len(again) > 1 and again[-1] == max(copies) else 0
        if tail:
            again.pop()
        if rexmit != len(again) + tail or timeouts != 0:
            problems.append("Linux counted %d retransmissions, %d in the capture (%d tail probes), %d timeouts" %
                            (rexmit, len(again), tail, timeouts))
        if len(again) != 1:
            problems.append("Linux sent %s more than once; want the one dropped segment" % again)
        elif not sack_after_hole(rows, BOARD, again[0]):
            problems.append("no ACK of the board's at %d with SACK blocks above it" % again[0])
        ds = dsacks(rows, BOARD)
        if len(ds) != 1 or not 0 < ds[0][0][1] - ds[0][0][0] <= 1448:
            problems.append("the board's D-SACK blocks (block, ack): %s; want one of a segment" % ds)
        return problems


def zero_window_stall(rows, receiver):
    """The stretch in which receiver's window stayed closed: the index of
    its first zero-window ACK of the longest run of them."""
    best, start, n, bestn = None, None, 0, 0
    for i, r in enumerate(rows):
        if r["src"] != receiver or not r["flags"] & 0x10:
            continue
        if r["win"] == 0:
            if start is None:
                start, n = i, 0
            n += 1
            if n > bestn:
                best, bestn = start, n
        else:
            start = None
    return best


class ZeroWindowLinux(Case):
    """Linux's receiver, with a small buffer, reads nothing for 45 s while
    the board sends 512 KiB: the board probes the closed window at the
    backed-off persist intervals, 5 s at least and 60 s at most, each probe
    answered; the data arrive whole once Linux reads."""

    tag = "zwlinux"
    port = 5011
    count = 512 * 1024
    hold = 45

    def __init__(self, outdir):
        self.got = os.path.join(outdir, "zwlinux.got")
        self.sink = Sink(self.got, hold=self.hold, rcvbuf=4096)

    def commands(self):
        return ["c", self.tag, LINUX, str(self.port), str(self.count)]

    def handlers(self):
        return {}

    def before_commands(self, board):
        self.sink.start(self.port)

    def check(self, board):
        problems = pushed_problems(board, self.sink, self.tag, self.count)
        rows = tcp_segments(board.pcap, self.port)
        first = zero_window_stall(rows, LINUX)
        if first is None:
            return problems + ["Linux never closed its window"]
        closed = rows[first]
        probes, answered = [], 0
        for i, r in enumerate(rows[first:], first):
            if r["src"] == LINUX and r["win"] > 0:
                break
            if r["src"] == BOARD and r["len"] == 1 and r["seq"] == closed["ack"]:
                probes.append(r["t"])
                if any(a["src"] == LINUX and a["t"] - r["t"] < 2 for a in rows[i + 1:i + 3]):
                    answered += 1
        intervals = [b - a for a, b in zip([closed["t"]] + probes, probes)]
        if len(probes) < 4 or answered != len(probes) or not persist_intervals_fit(intervals):
            problems.append("the board's window probes at intervals %s s (%d of %d answered); want at least 4, "
                            "each answered, at the persist timer's backed-off 5-60 s" %
                            (["%.1f" % x for x in intervals], answered, len(probes)))
        return problems


BACKOFF = (1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64)


def persist_intervals_fit(intervals):
    """Whether the intervals are the persist timer's: some base t of at
    least 2 slow ticks (1 s) times the backoff, clamped to 10..120 ticks
    (5..60 s), loosely, as virtual time runs with a live peer."""
    for t in range(2, 121):
        want = [min(max(t * BACKOFF[min(k, 12)], 10), 120) / 2.0 for k in range(len(intervals))]
        if all(abs(a - b) <= 0.5 + 0.1 * b for a, b in zip(intervals, want)):
            return True
    return False


class ZeroWindowBoard(Case):
    """The board's receiver reads nothing for 20 s while Linux sends
    512 KiB: the board's window closes, Linux's zero-window probes are each
    answered by an ACK, and the data arrive whole once the board reads."""

    tag = "zwboard"
    port = 5021
    count = 512 * 1024
    hold_ms = 20000

    def __init__(self, outdir):
        self.error = None

    def commands(self):
        return ["r", self.tag, str(self.port), str(self.hold_ms)]

    def peer_part(self, board):
        _, _, self.error = board_sender(self.port, self.count)

    def check(self, board):
        problems = [self.error] if self.error else []
        lines = board.user_lines("tcprecv", self.tag)
        if [w[2:] for w in lines] != [[str(self.count), "0", "0"]]:
            problems.append("the board's lines: %s" % lines)
        rows = tcp_segments(board.pcap, self.port)
        first = zero_window_stall(rows, BOARD)
        if first is None:
            return problems + ["the board never closed its window"]
        edge = rows[first]["ack"]
        probes, answered = [], 0
        for i, r in enumerate(rows[first:], first):
            if r["src"] == BOARD and r["win"] > 0:
                break
            if r["src"] == LINUX and r["len"] <= 1 and r["seq"] in (edge - 1, edge):
                probes.append(r["t"])
                nxt = [a for a in rows[i + 1:i + 4] if a["src"] == BOARD]
                if nxt and nxt[0]["ack"] == edge and nxt[0]["t"] - r["t"] < 2:
                    answered += 1
        if len(probes) < 3 or answered != len(probes):
            problems.append("Linux's zero-window probes: %d, %d answered by the board; want at least 3, all" %
                            (len(probes), answered))
        return problems


class LossyEcho(Case):
    """nftables on Linux's side drops one frame in 50 at random each way
    (numgen) while 1 MiB goes to the board's echo and back: the transfer
    completes, sha256sum equal."""

    tag = "lossy"
    port = 5022
    count = 1024 * 1024
    table = "sorvikloss"

    def __init__(self, outdir):
        self.sent = os.path.join(outdir, "lossy.sent")
        self.back = os.path.join(outdir, "lossy.back")
        self.error = None
        self.dropped = None
        self.done = threading.Event()

    def commands(self):
        # The board's echo closes with the tail still to be delivered over
        # the lossy link; its next command waits for Linux to have it all.
        return ["e", self.tag, str(self.port), "r", self.tag + "end", str(self.port + 1), "0"]

    def handlers(self):
        return {self.tag: self.peer_part, self.tag + "end": self.end_part}

    def end_part(self, board):
        self.done.wait(600)
        with socket.create_connection((BOARD, self.port + 1), timeout=60):
            pass

    def nft(self, *words):
        rc, out = run_split(["nft"] + list(words), timeout=30)
        if rc != 0:
            raise CheckError("nft %s: %s" % (" ".join(words), out))
        return out

    def peer_part(self, board):
        try:
            self.transfer()
        finally:
            self.done.set()

    def transfer(self):
        data = os.urandom(self.count)
        with open(self.sent, "wb") as f:
            f.write(data)
        self.nft("add", "table", "inet", self.table)
        for chain, hook, match in (("in", "input", "saddr"), ("out", "output", "daddr")):
            self.nft("add", "chain", "inet", self.table, chain, "{ type filter hook %s priority 0; }" % hook)
            self.nft("add", "rule", "inet", self.table, chain, "ip", match, BOARD, "numgen", "random", "mod", "50",
                     "==", "0", "counter", "drop")
        try:
            self.echo(data)
        finally:
            self.dropped = [int(x) for x in re.findall(r"packets (\d+)", self.nft("list", "table", "inet", self.table))]
            self.nft("delete", "table", "inet", self.table)

    def echo(self, data):
        """Sends data to the board's echo while reading it back into
        self.back."""
        got = bytearray()
        try:
            with socket.create_connection((BOARD, self.port), timeout=300) as s:
                t = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True)
                t.start()
                recv_into(s, got)
                t.join(60)
        except OSError as e:
            self.error = "the lossy echo: %s" % e
        with open(self.back, "wb") as f:
            f.write(bytes(got))

    def echoed_problems(self, board):
        """What is wrong with the echo: bytes and the board's line."""
        problems = [self.error] if self.error else []
        if not os.path.exists(self.back):
            return problems + ["the lossy echo never ran"]
        if sha256sum(self.sent) != sha256sum(self.back):
            problems.append("lossy echo: %d of %d bytes came back, sha256sum differs" %
                            (os.path.getsize(self.back), self.count))
        lines = board.user_lines("tcpecho", self.tag)
        if [w[2:5] for w in lines] != [[str(self.count), "0", LINUX]]:
            problems.append("the board's echo lines: %s" % lines)
        return problems

    def check(self, board):
        problems = self.echoed_problems(board)
        if not self.dropped or len(self.dropped) != 2 or 0 in self.dropped:
            problems.append("nftables dropped %s frames (in, out); want some each way" % self.dropped)
        return problems


BOOTS.update({"recovertx": [FaultedPush, ZeroWindowLinux], "recoverrx": [FaultedRecv, ZeroWindowBoard, LossyEcho]})
# Reordering only on the board's sending side: Linux as the sender, its
# window closing on a held-back segment, may resend it on the first
# duplicate ACK, which says nothing of the board.
NIC_FAULTS = {"recovertx": fault_keys("tx"), "recoverrx": fault_keys("rx", reorder=False)}
# --- end of recovery and flow control ---


def run_boot(args, name, outdir):
    cases = [c(outdir) for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "tp%d" % (os.getpid() % 100000)
    commands = [w for c in cases for w in c.commands()]

    def cmds(board):
        for c in cases:
            c.before_commands(board)
        send_commands(commands)
    handlers = {"cmds": cmds}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        nic, words = link_check.card(args, NIC)
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                "--cache", "strict", "--stats",
                *link_check.nic_options(nic + NIC_FAULTS.get(name, "") + ",net=tap:" + tap),
                args.kernel, "ktest=link_board.*", "link_board",
                "tpcmd=a,%s/%d,%sn,%d" % (BOARD, PREFIX, link_check.cap_words(args), CMD_PORT)]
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
    problems += tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "80G", 900)


if __name__ == "__main__":
    sys.exit(main())
