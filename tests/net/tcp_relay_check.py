#!/usr/bin/env python3
"""TCP's loss recovery on the board against Linux over a wire with delay and
loss: the emulator's card on the socket: backend, tests/net/lossy_relay.py
carrying its frames to and from the tap of a namespace of its own
(tests/net/netns_peer.py) where Linux holds 192.0.2.1/24, 20 ms each way,
5 % of the TCP segments lost each way from a fixed seed.

Boots:

  lossy    the board sends 512 KiB of its pattern to Linux, then echoes
           256 KiB Linux sends it.  Both arrive whole, and the board's own
           counters show the losses were mended from SACK information
           without a stall: its retransmit timeouts (counter 10) stay
           within a bound, far below one per loss.

With --bench it reports instead (not a test): the board sending 2 MiB over
the relay, and Linux sending the same from a second namespace over the
same relay, seed and delay: wall seconds, timeouts and retransmissions of
each (tools/bench-kernel.sh prints it).  Linux's sender names its
congestion control, once "reno" (the board's family) and once "cubic":
the host's default may ignore loss altogether (BBR), which would measure
nothing of recovery.

The emulator runs with --realtime: the relay holds its delay in wall time,
and a guest that is busy between idle spells otherwise runs its clock
ahead of the wall, so the board measured a round trip of 0.5-2 s where the
wire has 40 ms and its retransmit timeouts grew to match.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import ctypes
import os
import random
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import link_check  # noqa: E402
import lossy_relay  # noqa: E402
import netns_peer  # noqa: E402
import tcp_check  # noqa: E402
from link_check import CheckError  # noqa: E402
from tcp_check import BOARD, LINUX, PREFIX  # noqa: E402

DELAY = 0.020
LOSS = 0.05
SEED = 5
PUSH_BYTES = 512 * 1024
ECHO_BYTES = 256 * 1024
BENCH_BYTES = 2 * 1024 * 1024
# Retransmit timeouts the board may take per transfer.  A lost
# retransmission, a lost last ACK of a recovery with nothing sent after
# it, or a loss in a window too small for three duplicates leaves the
# timer alone to mend it: about 30 segments are lost each way in the push,
# and 2 such timeouts come of them (1 in the echo).  With duplicates in
# recovery and ACKs telling of newly SACKed data not counted, the push
# took 5-8 and the echo 2-3.  The bounds leave room for chance, not for
# that in the push.
MAX_TIMEOUTS = {"push": 4, "echo": 3}


class LossyPush(tcp_check.Case):
    """The board sends its pattern to Linux over the lossy wire."""

    tag = "lpush"
    port = 5030

    def __init__(self, outdir, count=PUSH_BYTES):
        self.count = count
        self.got = os.path.join(outdir, "lpush.got")
        self.sink = None

    def commands(self):
        return ["stat", "ppre", "net.inet.tcp.stats", "c", self.tag, LINUX, str(self.port), str(self.count),
                "stat", "ppost", "net.inet.tcp.stats"]

    def handlers(self):
        return {}

    def before_commands(self, board):
        self.sink = tcp_check.Sink(self.got)
        self.sink.start(self.port)

    def result(self, board):
        problems = tcp_check.pushed_problems(board, self.sink, self.tag, self.count)
        d = tcp_check.counter_deltas(board, "ppre", "ppost") if board.user_lines("instat", "ppost") else {}
        return problems, d

    def check(self, board):
        problems, d = self.result(board)
        if d.get(10, 0) > MAX_TIMEOUTS["push"]:
            problems.append("the board's push took %d retransmit timeouts (counter 10), %d retransmitted "
                            "packets (21); at most %d" % (d.get(10, 0), d.get(21, 0), MAX_TIMEOUTS["push"]))
        print("push: %d bytes, %s s, timeouts %d, retransmitted packets %d" % (
            self.count, "%.1f" % self.sink.seconds if self.sink.seconds else "?", d.get(10, 0), d.get(21, 0)))
        return problems


class LossyEcho(tcp_check.LossyEcho):
    """Linux sends to the board's echo and reads it back over the lossy
    wire: each side's ACKs ride on its data, so the board learns of its
    losses from SACK blocks on data segments."""

    tag = "lecho"
    port = 5031
    count = ECHO_BYTES

    def commands(self):
        return (["stat", "epre", "net.inet.tcp.stats"] + super().commands() +
                ["stat", "epost", "net.inet.tcp.stats"])

    def transfer(self):
        data = random.Random(SEED).randbytes(self.count)
        with open(self.sent, "wb") as f:
            f.write(data)
        self.echo(data)

    def check(self, board):
        problems = self.echoed_problems(board)
        if not board.user_lines("instat", "epost"):
            return problems + ["the board's counters after the echo are missing"]
        d = tcp_check.counter_deltas(board, "epre", "epost")
        if d.get(10, 0) > MAX_TIMEOUTS["echo"]:
            problems.append("the board's echo took %d retransmit timeouts (counter 10), %d retransmitted "
                            "packets (21); at most %d" % (d.get(10, 0), d.get(21, 0), MAX_TIMEOUTS["echo"]))
        print("echo: %d bytes, timeouts %d, retransmitted packets %d" % (self.count, d.get(10, 0), d.get(21, 0)))
        return problems


def run_board(args, outdir, cases, name):
    """Boots the board on the relay with the cases; (problems, board)."""
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "tr%d" % (os.getpid() % 100000)
    path = os.path.join(outdir, name + ".sock")
    commands = [w for c in cases for w in c.commands()]

    def cmds(board):
        for c in cases:
            c.before_commands(board)
        tcp_check.send_commands(commands)
    handlers = {"cmds": cmds}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        relay = lossy_relay.Relay(lossy_relay.TapEnd.open(tap), lossy_relay.SocketEnd.listen(path),
                                  delay=DELAY, loss=LOSS, seed=SEED).start()
        try:
            nic, words = link_check.card(args, tcp_check.NIC)
            # --realtime: the board's clock keeps to the wall time the
            # relay's delay is held in (see the notes above).
            argv = [args.emu, "--realtime", "--budget", args.budget, "--rtc-time", str(tcp_check.RTC_TIME),
                    "--timeout", str(args.timeout), "--cache", "strict", "--stats", "--nic", nic + ",net=socket:" + path,
                    args.kernel, "ktest=link_board.*", "link_board",
                    "tpcmd=a,%s/%d,%sn,%d" % (BOARD, PREFIX, link_check.cap_words(args), tcp_check.CMD_PORT)]
            argv += words
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
            board.tap, board.pcap, board.peer = tap, pcap, peer
            problems = board.pump(handlers)
        finally:
            relay.stop()
        peer.stop_capture()
    relay.write_lost(os.path.join(outdir, name + ".lost.pcap"))
    if relay.error:
        problems.append("the relay: %s" % relay.error)
    # The relay's first end is the tap: its first direction is Linux's.
    (lin, lintcp, linlost), (brd, brdtcp, brdlost) = relay.counts
    print("relay: board to Linux %d frames, %d of %d TCP lost; Linux to board %d frames, %d of %d TCP lost" % (
        brd, brdlost, brdtcp, lin, linlost, lintcp))
    if brdlost == 0 or linlost == 0:
        problems.append("the relay lost %d and %d segments; want some each way" % (brdlost, linlost))
    problems += link_check.judge_boot(board)
    if not board.user_lines("inaddr"):
        problems.append("the board did not configure its address")
    return problems, board, pcap


def run_lossy(args, outdir):
    cases = [LossyPush(outdir), LossyEcho(outdir)]
    problems, board, pcap = run_board(args, outdir, cases, "lossy")
    problems += link_check.check_cases(board, cases)
    problems += tcp_check.tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


# ---- The bench: the board and Linux over the same relay.

CLONE_NEWNET = 0x40000000


# Linux's congestion controls the baseline is measured with.
LINUX_CONGESTION = ("reno", "cubic")


def linux_sender(host, count, port, algo):
    """Linux's sender of the baseline, run in the second namespace: count
    bytes of the pattern to host:port under the congestion control algo;
    prints its timeouts and retransmitted segments."""
    pre = tcp_check.linux_tcp_counters()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, algo.encode())
        got = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, 16).rstrip(b"\0").decode()
        if got != algo:
            raise SystemExit("the sender's congestion control is %s, not %s" % (got, algo))
        s.settimeout(300)
        s.connect((host, port))
        s.sendall(tcp_check.pattern(count))
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
    post = tcp_check.linux_tcp_counters()
    print("%d %d" % (post["TcpExtTCPTimeouts"] - pre["TcpExtTCPTimeouts"],
                     post["TcpRetransSegs"] - pre["TcpRetransSegs"]))


def linux_baseline(count, outdir, algo):
    """Linux sends count bytes of the pattern from a second namespace to
    Linux in this one over the relay, under the congestion control algo:
    (seconds, timeouts, retransmitted segments, relay counts)."""
    ip = netns_peer.tool("ip")
    libc = ctypes.CDLL(None, use_errno=True)
    tap_a, tap_b = "lba%d" % (os.getpid() % 10000), "lbb%d" % (os.getpid() % 10000)
    ns2 = "sorvik-lr-%d" % os.getpid()
    with netns_peer.Peer(tap=tap_a, addr="%s/%d" % (LINUX, PREFIX)):
        here = os.open("/proc/self/ns/net", os.O_RDONLY)
        subprocess.run([ip, "netns", "add", ns2], check=True)
        try:
            for cmd in (["link", "set", "lo", "up"], ["tuntap", "add", "dev", tap_b, "mode", "tap"],
                        ["link", "set", "dev", tap_b, "address", "00:00:5e:00:53:01"],
                        ["addr", "add", "%s/%d" % (BOARD, PREFIX), "dev", tap_b], ["link", "set", tap_b, "up"]):
                subprocess.run([ip, "-n", ns2] + cmd, check=True)
            fd = os.open("/run/netns/" + ns2, os.O_RDONLY)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    raise CheckError("setns %s: %s" % (ns2, os.strerror(ctypes.get_errno())))
                end_b = lossy_relay.TapEnd.open(tap_b)
            finally:
                os.close(fd)
                libc.setns(here, CLONE_NEWNET)
                os.close(here)
            relay = lossy_relay.Relay(end_b, lossy_relay.TapEnd.open(tap_a), delay=DELAY, loss=LOSS,
                                      seed=SEED).start()
            sink = tcp_check.Sink(os.path.join(outdir, "linux.got"))
            sink.start(5040)
            try:
                r = subprocess.run([ip, "netns", "exec", ns2, sys.executable, os.path.abspath(__file__),
                                    "--linux-sender", LINUX, str(count), "5040", algo],
                                   capture_output=True, text=True, timeout=600)
            finally:
                relay.stop()
            problems = sink.finish()
            got = open(sink.path, "rb").read() if os.path.exists(sink.path) else b""
            if r.returncode != 0 or problems or got != tcp_check.pattern(count):
                raise CheckError("Linux's transfer over the relay failed: %s %s" % (problems, r.stderr.strip()))
            timeouts, rexmit = (int(x) for x in r.stdout.split())
            return sink.seconds, timeouts, rexmit, relay.counts
        finally:
            subprocess.run([ip, "netns", "del", ns2], capture_output=True)


def run_bench(args, outdir):
    push = LossyPush(outdir, BENCH_BYTES)
    problems, board, _ = run_board(args, outdir, [push], "bench")
    p, d = push.result(board)
    problems += p
    if problems:
        link_check.show_tail(board, problems)
        return problems
    print("bench: loss %.0f %% each way, %d ms each way, seed %d, %d bytes" % (LOSS * 100, DELAY * 1000, SEED,
                                                                            BENCH_BYTES))
    print("bench: board sending         %6.1f s wall, %d retransmit timeouts, %d retransmitted packets" % (
        push.sink.seconds or -1, d.get(10, 0), d.get(21, 0)))
    # The baseline in a process of its own: this one is in the board's
    # namespace still.
    for algo in LINUX_CONGESTION:
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--linux-baseline", str(BENCH_BYTES),
                            outdir, algo], capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            return ["the Linux baseline (%s) failed: %s" % (algo, (r.stdout + r.stderr).strip()[-2000:])]
        print(r.stdout.strip())
    return []


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--linux-sender":
        linux_sender(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "--linux-baseline":
        algo = sys.argv[4]
        try:
            seconds, timeouts, rexmit, _ = linux_baseline(int(sys.argv[2]), sys.argv[3], algo)
        except (CheckError, netns_peer.PeerError, OSError, subprocess.SubprocessError) as e:
            print("FAIL: %s" % e)
            return 1
        print("bench: Linux (%-5s) sending %6.1f s wall, %d retransmit timeouts, %d retransmitted segments" % (
            algo, seconds, timeouts, rexmit))
        return 0
    if "--bench" in sys.argv:
        sys.argv.remove("--bench")
        sys.argv += ["--only", "bench"]
        return link_check.boots_main(__doc__, {"bench": run_bench}, "200G", 900)
    return link_check.boots_main(__doc__, {"lossy": run_lossy}, "80G", 600)


if __name__ == "__main__":
    sys.exit(main())
