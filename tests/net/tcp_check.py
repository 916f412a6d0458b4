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
  synburst hping3 sends 2000 SYNs from an address no host answers for to
           the board's listener with net.inet.tcp.syn_cache_limit at 100:
           the cache fills to the limit and evicts (counters 57 and 60),
           never holding more than 100 entries, and a connect from Linux
           afterwards still completes (counter 58) and echoes.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import argparse
import os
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
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=stdin)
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
            f.write(os.urandom(MIB8))
        with open(self.sent, "rb") as f:
            data = f.read()
        self.reference = reference_ss()
        s = socket.create_connection((BOARD, self.port), timeout=120)
        self.local_port = s.getsockname()[1]
        self.ss = run_split(["ss", "-tin", "dst", BOARD])
        got = bytearray()

        def reader():
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got.extend(b)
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
        if a != b or os.path.getsize(self.back) != MIB8:
            problems.append("echo: sent %s, %d bytes came back %s" % (a, os.path.getsize(self.back), b))
        lines = board.user_lines("tcpecho", self.tag)
        if [w[2:5] for w in lines] != [[str(MIB8), "0", LINUX]]:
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
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    got.extend(b)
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
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    got.extend(b)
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
    errors."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    rc, out = run_split(["tshark", "-n", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                         "-Y", '(ip.checksum.status == "Bad" || tcp.checksum.status == "Bad" || '
                         '_ws.malformed || _ws.expert.severity == error)'])
    if rc != 0:
        return ["tshark failed (%d): %s" % (rc, out)]
    return ["tshark flags:\n" + out[:4000]] if out.strip() else []


BOOTS = {"bulk": [Echo, Push], "synburst": [SynBurst]}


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
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", "--nic", NIC + ",net=tap:" + tap,
                args.kernel, "ktest=link_board.*", "link_board", "tpcmd=a,%s/%d,n,%d" % (BOARD, PREFIX, CMD_PORT)]
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        board.tap, board.pcap, board.peer = tap, pcap, peer
        problems = board.pump(handlers)
        peer.stop_capture()
    problems += link_check.judge_boot(board)
    if not board.user_lines("inaddr"):
        problems.append("the board did not configure its address")
    for c in cases:
        try:
            problems += c.check(board)
        except CheckError as e:
            problems.append(str(e))
    problems += tshark_problems(pcap)
    if problems:
        sys.stdout.write("\n".join(board.lines[-80:]) + "\n")
        sys.stdout.write("".join(board.stderr[-20:]))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="80G")
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--only", help="only the boot of this name")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    failed = []
    for name in BOOTS:
        if args.only and name != args.only:
            continue
        t0 = time.monotonic()
        try:
            problems = run_boot(args, name, args.dir)
        except (netns_peer.PeerError, CheckError, subprocess.SubprocessError, OSError) as e:
            problems = [str(e)]
        print("%s %s (%.0f s)" % ("FAIL" if problems else "ok", name, time.monotonic() - t0))
        for p in problems:
            print("  " + p)
        if problems:
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
