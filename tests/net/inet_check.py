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

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import argparse
import os
import re
import socket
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


def run(argv, timeout=60):
    """A peer program in the namespace; its exit status and output."""
    argv = [netns_peer.tool(argv[0])] + argv[1:]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def end_wait(port):
    """Ends the board's `w` command on port."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"END", (BOARD, port))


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


BOOTS = {"basic": [Echo, UdpEcho]}


def tshark_problems(pcap):
    """tshark's verdict on every frame of the capture."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    rc, out = run(["tshark", "-n", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                   "-Y", 'ip.checksum.status == "Bad" || udp.checksum.status == "Bad" || '
                   'icmp.checksum.status == "Bad" || _ws.malformed || _ws.expert.severity == error'])
    if rc != 0:
        return ["tshark failed (%d): %s" % (rc, out)]
    return ["tshark flags:\n" + out] if out.strip() else []


def run_boot(args, name, outdir):
    cases = [c() for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "in%d" % (os.getpid() % 100000)
    commands = ["a", "%s/%d" % (BOARD, PREFIX)] + [w for c in cases for w in c.commands()]
    handlers = {}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        argv = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", "--nic", NIC + ",net=tap:" + tap,
                args.kernel, "ktest=link_board.*", "link_board", "incmd=" + ",".join(commands)]
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        board.tap = tap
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
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=int, default=240)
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
