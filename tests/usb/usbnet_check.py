#!/usr/bin/env python3
"""USB network adapters on the board against Linux's own stack.

The production image boots from the FFS root with strict caches and an OHCI
controller; init gives the adapter's interface its address (inet=) and the
kernel answers pings.  Modes:

  kue      a Kawasaki LSI adapter (cold: the firmware goes first) on a tap
           in a network namespace of its own; Linux pings the board, the
           capture of the tap read by tshark holds no malformed packet
  kuehang  the same adapter taking no bulk-out transfer from the second
           on: the board reports an output error (the transfer's 5-second
           time-out comes before the 6-second watchdog)
  upltun   a Prolific cable whose far end is a tun interface in the
           namespace (bare IPv4); the board pings Linux and Linux the
           board; the cable's own capture (pcap=, raw IP) and the board's
           capture device on upl0 (type 12, raw IP, rebuilt as a pcap file)
           read by tshark hold the echoes and no malformed packet
  uplfault the cable on the tun peer, its second bulk-in transfer halting
           the endpoint (rx-stall@2) and its fourth unanswered (rx-error@4):
           each fault prints one receive-error line (a second apart, past
           the 0.25 s that silence a repeat), and pings are all answered after
           both
  unplug   a udav, then an axe (AX88178) adapter on a tap, Linux pinging
           the board five times a second; from 14 s of virtual time the
           PHY answers no more (the link tick's PHY accesses fail) and at
           16 s the adapter is pulled out: the PHY, the adapter and the
           device leave the console in that order, nothing of the adapter
           follows, no wait for users runs out, the board halts cleanly
  uplpair  two boards whose cables are joined by a socket (net=socket:,
           the first emulator listening, the second calling): each pings
           the other (init's ping= word) and has three replies

Any missing tool, namespace or line is a failure, never a skip.
"""
import argparse
import os
import queue
import re
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import strict_caches  # noqa: E402

LINUX, BOARD, BOARD2 = "192.0.2.1", "192.0.2.2", "192.0.2.3"


class Board:
    """One emulator with its console read line by line."""

    def __init__(self, argv, log):
        print("$ " + " ".join(argv), flush=True)
        self.argv = argv
        self.log = open(log, "w")
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, errors="replace")
        self.lines, self.q = [], queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.log.write(line)
            self.log.flush()
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def wait_count(self, pred, n, timeout):
        """Reads the console until n of its lines satisfy pred (the
        matching lines) or the time is up (the ones so far)."""
        end = time.time() + timeout
        hits = [line for line in self.lines if pred(line)]
        while len(hits) < n and time.time() < end:
            try:
                line = self.q.get(timeout=max(0.1, end - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            if pred(line):
                hits.append(line)
        return hits

    def wait_for(self, text, timeout):
        hits = self.wait_count(lambda line: text in line, 1, timeout)
        return hits[0] if hits else None

    def stop(self):
        # A key halts the system, a later one ends the emulator: keys go on
        # until it ends, since one that comes while the halt empties the
        # console's input is dropped.
        try:
            self.p.stdin.write("x\n")
            self.p.stdin.flush()
            self.wait_for("press any key", 30)
            for _ in range(30):
                self.p.stdin.write("x\n")
                self.p.stdin.flush()
                try:
                    self.p.wait(timeout=1)
                    break
                except subprocess.TimeoutExpired:
                    pass
        except (BrokenPipeError, OSError):
            pass
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.wait_for("\0never", 2)
        self.log.close()


def board_argv(args, device, words, disk_suffix=""):
    return [args.emu, "--cache", "strict", "--stats", "--timeout", str(args.timeout),
            "--ide", "m5229", "--disk", args.disk + ",channel=0,drive=0,cow",
            "--usb", "ohci", "--usb-device", device, args.kernel, "root=wd0a"] + words


def common_problems(board):
    problems = []
    text = "\n".join(board.lines)
    problems += strict_caches.problems(board.argv, text)
    for bad in ("panic", "uvm_fault", "KASSERT"):
        if bad in text:
            problems.append("the console shows %r" % bad)
    return problems


def tshark_problems(pcap, link=None):
    argv = ["tshark", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= error", "-T", "fields",
            "-e", "frame.number"]
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        return ["tshark failed: " + r.stderr.strip()]
    if r.stdout.strip():
        return ["tshark finds malformed frames: " + r.stdout.strip().replace("\n", " ")]
    n = subprocess.run(["tshark", "-r", pcap, "-Y", "icmp"], capture_output=True, text=True).stdout
    if "Echo (ping) reply" not in n:
        return ["tshark finds no echo reply in " + os.path.basename(pcap)]
    return []


def ping_problems(count=3):
    """Linux pings the board: every request answered, or the reason."""
    r = subprocess.run([netns_peer.tool("ping"), "-n", "-c", str(count), "-W", "5", BOARD],
                       capture_output=True, text=True, timeout=120)
    return [] if r.returncode == 0 else ["ping failed:\n" + r.stdout + r.stderr]


def run_kue(args, out, hang):
    problems = []
    tap = "ku%d" % (os.getpid() % 100000)
    pcap = os.path.join(out, "kue.pcap")
    device = "kue,at=1,net=tap:" + tap + (",tx-hang@2" if hang else "")
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/24" % LINUX):
        b = Board(board_argv(args, device, ["inet=kue0,%s/24" % BOARD]), os.path.join(out, "board.console"))
        try:
            if not b.wait_for("kue0: cold boot, downloading firmware", 120):
                problems.append("no firmware download on the cold adapter")
            if not b.wait_for("init: kue0 has %s/24" % BOARD, 180) or not b.wait_for("init: up", 60):
                problems.append("init did not configure kue0")
            elif hang:
                # From the second frame out nothing is taken: the transfer's
                # own 5-second time-out ends it before the 6-second
                # watchdog, as an output error either way.
                subprocess.run([netns_peer.tool("ping"), "-n", "-c", "3", "-W", "2", BOARD], capture_output=True)
                line = b.wait_for("kue0: usb error on tx: TIMEOUT", 60) or b.wait_for("kue0: watchdog timeout", 30)
                if not line:
                    problems.append("no output error for the hung transmit")
            else:
                problems += ping_problems()
        finally:
            b.stop()
    problems += common_problems(b)
    if not hang:
        problems += tshark_problems(pcap)
    return problems


def tun_namespace(name):
    netns_peer.enter_namespace()
    for argv in (["ip", "tuntap", "add", "mode", "tun", "name", name],
                 ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"],
                 ["ip", "addr", "add", LINUX, "peer", BOARD, "dev", name],
                 ["ip", "link", "set", name, "up"]):
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("%s: %s" % (" ".join(argv), r.stderr.strip()))


def board_capture(board, ifname, pcap):
    """The board's capture device's records (init's cap= lines) as a
    pcap file of raw IP packets (type 101, what a capture of type 12 is
    stored as); the type the board reported, or the reason there is none."""
    dlt, recs = None, []
    for line in board.lines:
        w = line.split()
        if w[:3] == ["init:", "cap", ifname] and len(w) == 5 and w[3] == "dlt":
            dlt = int(w[4])
        elif w[:3] == ["init:", "caprec", ifname] and len(w) == 9:
            recs.append([int(w[4]), int(w[5]), int(w[6]), int(w[7]), b""])
        elif w[:3] == ["init:", "capdata", ifname] and len(w) == 4 and recs:
            recs[-1][4] += bytes.fromhex(w[3])
    if dlt is None:
        return ["the board's capture on %s reported no type" % ifname]
    if dlt != 12:
        return ["the board's capture on %s has type %d, not 12 (raw IP)" % (ifname, dlt)]
    if not recs or any(len(r[4]) != r[2] for r in recs):
        return ["the board's capture on %s has %d records, some cut" % (ifname, len(recs))]
    with open(pcap, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for sec, usec, caplen, wirelen, data in recs:
            f.write(struct.pack("<IIII", sec, usec, caplen, wirelen) + data)
    return []


def echo_problems(pcap):
    """The board's own echo requests and Linux's replies, both there."""
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "icmp", "-T", "fields", "-e", "ip.src", "-e", "icmp.type"],
                       capture_output=True, text=True)
    pairs = {tuple(line.split("\t")) for line in r.stdout.splitlines()}
    want = {(BOARD, "8"), (LINUX, "0")}
    return [] if want <= pairs else ["%s lacks %s" % (os.path.basename(pcap), sorted(want - pairs))]


def run_upltun(args, out):
    problems = []
    tun = "ut%d" % (os.getpid() % 100000)
    tun_namespace(tun)
    pcap = os.path.join(out, "upl.pcap")
    words = ["inet=upl0,%s/32,%s" % (BOARD, LINUX), "cap=upl0", "ping=" + LINUX]
    b = Board(board_argv(args, "upl,at=1,net=tun:%s,pcap=%s" % (tun, pcap), words),
              os.path.join(out, "board.console"))
    try:
        if not b.wait_for("init: upl0 has %s/32" % BOARD, 180) or not b.wait_for("init: up", 60):
            problems.append("init did not configure upl0")
        else:
            problems += ping_problems()
    finally:
        b.stop()
    problems += common_problems(b)
    problems += tshark_problems(pcap)
    guest = os.path.join(out, "upl0-board.pcap")
    cap = board_capture(b, "upl0", guest)
    problems += cap or tshark_problems(guest) + echo_problems(guest)
    return problems


def rx_error_lines(board):
    return [line for line in board.lines if "upl0: " in line and " usb errors on rx: " in line]


def run_uplfault(args, out):
    problems = []
    tun = "uf%d" % (os.getpid() % 100000)
    tun_namespace(tun)
    words = ["inet=upl0,%s/32,%s" % (BOARD, LINUX)]
    b = Board(board_argv(args, "upl,at=1,net=tun:%s,rx-stall@2,rx-error@4" % tun, words),
              os.path.join(out, "board.console"))
    try:
        if not b.wait_for("init: upl0 has %s/32" % BOARD, 180) or not b.wait_for("init: up", 60):
            problems.append("init did not configure upl0")
        else:
            # Half a second apart: each request is one bulk-in transfer.
            subprocess.run([netns_peer.tool("ping"), "-n", "-c", "6", "-i", "0.5", "-W", "5", BOARD],
                           capture_output=True, timeout=120)
            b.wait_count(lambda line: "upl0: " in line and " usb errors on rx: " in line, 2, 60)
            problems += ping_problems()
            # A repeat would come within a tick or two of the first.
            b.wait_for("\0never", 3)
    finally:
        b.stop()
    lines = rx_error_lines(b)
    stalls = [line for line in lines if line.endswith("upl0: 1 usb errors on rx: STALLED")]
    others = [line for line in lines if "upl0: 1 usb errors on rx: " in line and "STALLED" not in line]
    if len(stalls) != 1 or len(others) != 1 or len(lines) != 2:
        problems.append("wanted one stall and one other receive-error line, got %r" % lines)
    problems += common_problems(b)
    return problems


def unplug_problems(board, ifname):
    want = [r"^ukphy0: detached$", r"^%s: detached$" % ifname,
            r"^%s: at uhub0 port 1 \(addr 2\) disconnected$" % ifname]
    at, gone = 0, None
    for i, line in enumerate(board.lines):
        if at < len(want) and re.search(want[at], line):
            at += 1
            if at == len(want):
                gone = i
    if gone is None:
        return ["%s: no console line matching %r after the ones before it" % (ifname, want[at])]
    problems = ["%s: after the disconnect: %s" % (ifname, line) for line in board.lines[gone + 1:]
                if line.startswith(ifname + ":")]
    problems += ["%s: %s" % (ifname, line) for line in board.lines if "didn't detach" in line]
    return problems


def run_unplug(args, out):
    problems = []
    for kind, ifname, keys in (("udav", "udav0", ""), ("axe", "axe0", ",chip=178")):
        tap = "uu%d" % (os.getpid() % 100000)
        device = "%s,at=1,net=tap:%s%s,mii-stuck=14000,unplug-ms=16000" % (kind, tap, keys)
        with netns_peer.Peer(tap=tap, addr="%s/24" % LINUX):
            b = Board(board_argv(args, device, ["inet=%s,%s/24" % (ifname, BOARD)]),
                      os.path.join(out, "%s.console" % kind))
            try:
                if not b.wait_for("init: %s has %s/24" % (ifname, BOARD), 180) or not b.wait_for("init: up", 60):
                    problems.append("init did not configure " + ifname)
                else:
                    # Frames flow until the adapter goes: some answered.
                    flood = subprocess.Popen([netns_peer.tool("ping"), "-n", "-i", "0.2", "-W", "1", BOARD],
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                    b.wait_for("%s: at uhub0 port 1 (addr 2) disconnected" % ifname, 120)
                    b.wait_for("\0never", 2)
                    flood.terminate()
                    sent = flood.communicate(timeout=30)[0]
                    if "bytes from " + BOARD not in sent:
                        problems.append("%s: no echo answered before the unplug:\n%s" % (ifname, sent))
            finally:
                b.stop()
        problems += unplug_problems(b, ifname) + common_problems(b)
        if not b.wait_count(lambda line: "press any key" in line, 1, 1):
            problems.append("%s: the board did not halt after the unplug" % ifname)
    return problems


def run_uplpair(args, out):
    problems = []
    sock = os.path.join(out, "cable.sock")
    ends = [(BOARD, BOARD2), (BOARD2, BOARD)]
    boards = []
    try:
        for i, (me, far) in enumerate(ends):
            words = ["inet=upl0,%s/32,%s" % (me, far), "ping=" + far]
            boards.append(Board(board_argv(args, "upl,at=1,net=socket:" + sock, words),
                                os.path.join(out, "board%d.console" % i)))
        for b, (me, far) in zip(boards, ends):
            if not b.wait_for("init: upl0 has %s/32" % me, 180):
                problems.append("init did not configure upl0 as %s" % me)
                continue
            oks = len(b.wait_count(lambda line, far=far: line.startswith("init: ping %s " % far) and
                                   line.endswith(" ok"), 3, 180))
            if oks < 3:
                problems.append("%s had %d echo replies from %s, wanted 3" % (me, oks, far))
    finally:
        for b in boards:
            b.stop()
    for b in boards:
        problems += common_problems(b)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--disk", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", required=True, choices=["kue", "kuehang", "upltun", "uplfault", "uplpair", "unplug"])
    ap.add_argument("--timeout", type=int, default=300)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    if args.mode == "upltun":
        problems = run_upltun(args, args.dir)
    elif args.mode == "uplfault":
        problems = run_uplfault(args, args.dir)
    elif args.mode == "unplug":
        problems = run_unplug(args, args.dir)
    elif args.mode == "uplpair":
        problems = run_uplpair(args, args.dir)
    else:
        problems = run_kue(args, args.dir, args.mode == "kuehang")
    for p in problems:
        print("FAIL: " + p)
    print("%s: %s" % (args.mode, "ok" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
