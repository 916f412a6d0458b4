#!/usr/bin/env python3
"""The board's spanning tree against Linux's bridge.

The test image boots in the emulator with three Tulips on taps of a
network namespace of its own (tests/net/netns_peer.py).  Linux bridges the
taps of tlp0 and tlp1 (br0: stp_state 1, forward delay 4 s, hello 1 s, max
age 6 s, 192.0.2.1/24); the board bridges tlp0, tlp1 (both with the
spanning tree, same times) and tlp2, whose tap is moved into a third
namespace holding 192.0.2.3/24 (net/tests/bridgestp_board_test.cpp,
tests/user/stp_bridge.c).  The two bridges form a loop, so:

  - one port of the four ends blocking and the rest forwarding, as
    `bridge link` on Linux and the board's member command (2) report;
    the root is chosen by priority: with --root linux Linux's bridge has
    priority 4096 and the board 32768, with --root board the reverse
    (Linux's bridge then holds the lower address, so only the priority
    makes the board root);
  - the third namespace pings 192.0.2.1 across the board's bridge;
  - the tap of a forwarding port taken down, the tree reconverges: again
    one port blocking, and the ping goes through; the tap back up, again
    exactly one blocking port;
  - tshark decodes the board's BPDUs on the first tap: protocol 0, version
    0, configuration or TCN; the bridge fields carry the board's own
    identifier, the root fields the root's (message age 0 only when the
    board is root itself), the times are the root's.

    bridge_stp_check.py --emu EMU --kernel sorvik-test --dir DIR --root linux|board

With --pair there is no Linux: the board runs two bridges, bridge0
(tlp0, tlp1; priority 4096) and bridge1 (tlp2, tlp3; the default times),
their ports cabled pairwise by the emulator's socket backend (tlp0 with
tlp2, tlp1 with tlp3).  bridge0 is root, bridge1's tlp2 its root port
(bridge0's lower port identifier) and tlp3 blocks; every port reaches
forwarding 30 s (2 x forward delay) after it starts listening.  Then
tlp0's cable goes down (link-toggle): bridge0 disables tlp0 at once,
bridge1 hears nothing more on tlp2, gives its information up after max
age (20 s), and tlp3 forwards 2 x 15 s later.

Needs root (network namespaces), iproute2 (ip, bridge), ping, tcpdump and
tshark; fails when any is missing.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402

TAPS = ("stpt0", "stpt1", "stpt2")
TAP_MACS = ("00:00:5e:00:53:fe", "00:00:5e:00:53:fd", "00:00:5e:00:53:fc")
BR_MAC = "00:00:5e:00:53:00"  # below every board address
BOARD_MACS = ("00:00:5e:00:53:01", "00:00:5e:00:53:02", "00:00:5e:00:53:03")
LINUX_ADDR = "192.0.2.1"
THIRD_ADDR = "192.0.2.3"
STATES = {0: "disabled", 1: "listening", 2: "learning", 3: "forwarding", 4: "blocking"}
REPORT_SECS = 150
CONVERGE = 45  # seconds allowed for the tree to settle (2 x 4 s forward delay, 6 s max age, margin)


class CheckError(Exception):
    pass


def fail(msg):
    print("bridge_stp_check: FAIL: " + msg)
    sys.exit(1)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def must(argv):
    r = run(argv)
    if r.returncode != 0:
        raise CheckError("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r.stdout


class Tree:
    """What both sides say about their ports."""

    def __init__(self, ip, bridge, third):
        self.ip, self.bridge, self.third = ip, bridge, third
        self.board = {}  # tlpN -> state number, from the board's lines
        self.lock = threading.Lock()

    def take(self, line):
        w = line.split()
        # "stp_bridge: tlp0 state 3 at 1500 ms"
        if len(w) >= 4 and w[0] == "stp_bridge:" and w[2] == "state":
            with self.lock:
                self.board[w[1]] = int(w[3])

    def linux(self):
        out = must([self.bridge, "-j", "link", "show"])
        ports = {}
        for p in json.loads(out or "[]"):
            if p.get("master") == "br0":
                ports[p["ifname"]] = p.get("state", "?")
        return ports

    def picture(self):
        with self.lock:
            board = {k: STATES.get(v, str(v)) for k, v in self.board.items() if k in ("tlp0", "tlp1")}
        return self.linux(), board

    def settled(self, expect_blocking_side):
        """Waits for exactly one blocking port of the four and the rest
        forwarding; returns (linux, board, blocked port)."""
        deadline = time.monotonic() + CONVERGE
        last = None
        while time.monotonic() < deadline:
            linux, board = self.picture()
            last = (linux, board)
            states = list(linux.values()) + list(board.values())
            if (len(linux) == 2 and len(board) == 2 and states.count("blocking") == 1
                    and states.count("forwarding") == 3):
                blocked = [k for k, v in list(linux.items()) + list(board.items()) if v == "blocking"][0]
                side = "board" if blocked.startswith("tlp") else "linux"
                if expect_blocking_side is None or side == expect_blocking_side:
                    return linux, board, blocked
            time.sleep(0.5)
        raise CheckError("the tree did not settle with one blocking port on the %s side: Linux %s, board %s" % (
            expect_blocking_side or "either", last[0], last[1]))

    def settled_after_loss(self, down_tap, down_port):
        """With a tap down the loop is broken: its ports disabled (the
        board's) or gone from the bridge's view (Linux's), and every other
        port forwarding."""
        deadline = time.monotonic() + CONVERGE
        last = None
        while time.monotonic() < deadline:
            linux, board = self.picture()
            last = (linux, board)
            others = [v for k, v in list(linux.items()) + list(board.items()) if k not in (down_tap, down_port)]
            if (board.get(down_port) == "disabled" and linux.get(down_tap) in ("disabled", None)
                    and len(others) == 2 and all(v == "forwarding" for v in others)):
                return linux, board
            time.sleep(0.5)
        raise CheckError("no reconvergence with %s down: Linux %s, board %s" % (down_tap, last[0], last[1]))

    def ping(self, what):
        r = run([self.ip, "netns", "exec", self.third, "ping", "-c", "3", "-i", "0.5", "-W", "2", LINUX_ADDR])
        if r.returncode != 0:
            raise CheckError("%s: the third namespace's ping of %s across the board failed:\n%s" % (
                what, LINUX_ADDR, r.stdout + r.stderr))
        print("ping %s: %s" % (what, [l for l in r.stdout.splitlines() if "packets transmitted" in l][0]))


def bpdu_problems(pcap, root, board_id, times):
    """tshark's reading of the board's BPDUs on the first tap."""
    fields = ["eth.src", "llc.dsap", "llc.ssap", "stp.protocol", "stp.version", "stp.type", "stp.flags",
              "stp.root.prio", "stp.root.hw", "stp.root.cost", "stp.bridge.prio", "stp.bridge.hw", "stp.port",
              "stp.msg_age", "stp.max_age", "stp.hello", "stp.forward"]
    argv = ["tshark", "-r", pcap, "-Y", "stp", "-T", "fields", "-E", "separator=|"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    problems = []
    board_cfg = board_tcn = 0
    via_root = 0
    for line in out.splitlines():
        row = dict(zip(fields, line.split("|")))
        if row["eth.src"] != BOARD_MACS[0]:
            continue
        if int(row["llc.dsap"], 0) != 0x42 or int(row["llc.ssap"], 0) != 0x42:
            problems.append("LLC SAPs %s/%s" % (row["llc.dsap"], row["llc.ssap"]))
        if int(row["stp.protocol"], 0) != 0 or int(row["stp.version"], 0) != 0:
            problems.append("protocol %s version %s" % (row["stp.protocol"], row["stp.version"]))
        kind = int(row["stp.type"], 0)
        if kind == 0x80:
            board_tcn += 1
            continue
        if kind != 0:
            problems.append("BPDU type 0x%02x" % kind)
            continue
        board_cfg += 1
        own = (int(row["stp.bridge.prio"]), row["stp.bridge.hw"])
        if own != board_id:
            problems.append("bridge fields %s, not the board's %s" % (own, board_id))
        rid = (int(row["stp.root.prio"]), row["stp.root.hw"])
        age = float(row["stp.msg_age"])
        if rid == board_id:
            if age != 0 or int(row["stp.root.cost"]) != 0:
                problems.append("the board as root with age %s cost %s" % (age, row["stp.root.cost"]))
        elif rid == root:
            via_root += 1
            if age < 1:
                problems.append("a relayed root with message age %s" % age)
            got = (float(row["stp.max_age"]), float(row["stp.hello"]), float(row["stp.forward"]))
            if got != times:
                problems.append("times %s, not the root's %s" % (got, times))
        else:
            problems.append("root fields %s: neither the board nor the root %s" % (rid, root))
    print("tshark: %d configuration and %d TCN BPDUs from the board on %s, %d naming Linux's root" % (
        board_cfg, board_tcn, TAPS[0], via_root))
    if board_cfg == 0:
        problems.append("no configuration BPDU of the board on %s" % TAPS[0])
    return sorted(set(problems))


PAIR_SECS = 150
PAIR_TOGGLE_MS = 80000  # virtual time of tlp0's cable going down


def pair_timeline(lines):
    """{port: [(ms, state)]} from the board's lines."""
    t = {}
    for line in lines:
        text = line[len(link_check.USER):] if line.startswith(link_check.USER) else line
        w = text.split()
        if len(w) == 7 and w[0] == "stp_bridge:" and w[2] == "state" and w[4] == "at":
            t.setdefault(w[1], []).append((int(w[5]), int(w[3])))
    return t


def pair_problems(t):
    problems = []

    def first(port, state, after=0):
        for ms, s in t.get(port, []):
            if s == state and ms >= after:
                return ms
        return None

    def state_at(port, at):
        cur = None
        for ms, s in t.get(port, []):
            if ms <= at:
                cur = s
        return cur

    for port in ("tlp0", "tlp1", "tlp2", "tlp3"):
        print("%s: %s" % (port, " ".join("%s@%d" % (STATES.get(s, s), ms) for ms, s in t.get(port, []))))
    settled = 40000
    want = {"tlp0": 3, "tlp1": 3, "tlp2": 3, "tlp3": 4}
    for port, s in want.items():
        if state_at(port, settled) != s:
            problems.append("%s is %s at %d ms, not %s" % (port, STATES.get(state_at(port, settled)), settled,
                                                          STATES[s]))
    for port in ("tlp0", "tlp1", "tlp2"):
        lis, fwd = first(port, 1), first(port, 3)
        if lis is None or fwd is None or not 29000 <= fwd - lis <= 31500:
            problems.append("%s: listening at %s, forwarding at %s ms (30 s apart expected)" % (port, lis, fwd))
    lost = first("tlp0", 0, settled)
    if lost is None:
        problems.append("tlp0 was never disabled after its cable went down")
        return problems
    took = first("tlp3", 3, lost)
    lis = first("tlp3", 1, lost)
    # Max age counts from the last BPDU heard, up to a hello time before
    # the cable went, which tlp0 notices at the next tick; listening and
    # learning then take 2 x 15 s, less the tick that starts them.
    if lis is None or not 16000 <= lis - lost <= 21000:
        problems.append("tlp3 listening %s ms after tlp0 was disabled (max age 20 s expected)" % (
            None if lis is None else lis - lost))
    if took is None or not 45000 <= took - lost <= 51500:
        problems.append("tlp3 forwarding %s ms after tlp0 was disabled (50 s expected)" % (
            None if took is None else took - lost))
    if state_at("tlp1", took or lost) != 3:
        problems.append("tlp1 stopped forwarding")
    return problems


def run_pair(a):
    os.makedirs(a.dir, exist_ok=True)
    socks = [os.path.join(a.dir, "cable%d" % i) for i in range(2)]
    for p in socks:
        if os.path.exists(p):
            os.unlink(p)
    cmd = ("br:bridge0,prio:4096,stp:tlp0,stp:tlp1,br:bridge1,stp:tlp2,stp:tlp3,secs:%d" % PAIR_SECS)
    argv = [a.emu, "--budget", a.budget, "--rtc-time", "1700000000", "--timeout", str(PAIR_SECS + 120),
            "--cache", "strict", "--stats"]
    nics = ["net=socket:%s,link-toggle=%d" % (socks[0], PAIR_TOGGLE_MS), "net=socket:%s" % socks[1],
            "net=socket:%s" % socks[0], "net=socket:%s" % socks[1]]
    for i, n in enumerate(nics):
        argv += ["--nic", "tulip,chip=21143,phy=ukphy,mac=00:00:5e:00:53:%02x,%s" % (0x11 + i, n)]
    argv += [a.kernel, "ktest=bridgestp_board.*", "bridgestp_board", "stpcmd=" + cmd]
    print("$ " + " ".join(argv))
    board = link_check.Board(None, argv, os.path.join(a.dir, "board.console"), PAIR_SECS + 240)
    problems = []
    try:
        problems += board.pump({"stp": lambda b: None})
    except link_check.CheckError as e:
        problems.append(str(e))
    problems += link_check.judge_boot(board)
    if not any("stp_bridge: done" in l for l in board.lines):
        problems.append("the board's bridges did not report to the end")
    problems += pair_problems(pair_timeline(board.lines))
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
        fail("; ".join(problems))
    print("bridge_stp_check: pair ok")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--root", choices=("linux", "board"))
    ap.add_argument("--pair", action="store_true", help="two bridges of the board, no Linux")
    ap.add_argument("--budget", default="400G")
    a = ap.parse_args()
    if a.pair:
        return run_pair(a)
    if a.root is None:
        fail("--root or --pair")
    if os.geteuid() != 0:
        fail("needs root for network namespaces")
    try:
        ip, bridge = netns_peer.tool("ip"), netns_peer.tool("bridge")
        for t in ("tcpdump", "tshark", "ping"):
            netns_peer.tool(t)
    except netns_peer.PeerError as e:
        fail(str(e))
    os.makedirs(a.dir, exist_ok=True)
    pcap = os.path.join(a.dir, "stpt0.pcap")
    linux_prio, board_prio = (4096, 32768) if a.root == "linux" else (32768, 4096)
    board_id = (board_prio, BOARD_MACS[0])
    linux_id = (linux_prio, BR_MAC)
    root = linux_id if a.root == "linux" else board_id
    cmd = "stp:tlp0,stp:tlp1,plain:tlp2,prio:%d,hello:1,fwd:4,maxage:6,secs:%d" % (board_prio, REPORT_SECS)
    argv = [a.emu, "--budget", a.budget, "--rtc-time", "1700000000", "--timeout", str(REPORT_SECS + 120),
            "--realtime", "--cache", "strict", "--stats"]
    for tap, mac in zip(TAPS, BOARD_MACS):
        argv += ["--nic", "tulip,chip=21143,phy=ukphy,mac=%s,net=tap:%s" % (mac, tap)]
    argv += [a.kernel, "ktest=bridgestp_board.*", "bridgestp_board", "stpcmd=" + cmd]
    third = None
    problems = []
    with netns_peer.Peer(tap=TAPS[0], mtu=1500, pcap=pcap) as peer:
        third = "sorvik-stp-%d" % os.getpid()
        try:
            for tap, mac in zip(TAPS[1:], TAP_MACS[1:]):
                must([ip, "tuntap", "add", "dev", tap, "mode", "tap"])
                must([ip, "link", "set", "dev", tap, "address", mac, "up"])
            must([ip, "link", "set", "dev", TAPS[0], "address", TAP_MACS[0]])
            must([ip, "link", "add", "br0", "address", BR_MAC, "type", "bridge", "stp_state", "1",
                  "forward_delay", "400", "hello_time", "100", "max_age", "600", "priority", str(linux_prio)])
            for tap in TAPS[:2]:
                must([ip, "link", "set", "dev", tap, "master", "br0"])
            must([ip, "addr", "add", LINUX_ADDR + "/24", "dev", "br0"])
            must([ip, "link", "set", "br0", "up"])
            must([ip, "netns", "add", third])
            tree = Tree(ip, bridge, third)
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(a.dir, "board.console"), REPORT_SECS + 180)

            def case(b):
                # The taps are the emulator's now: the third moves to its
                # namespace with its address.
                must([ip, "link", "set", "dev", TAPS[2], "netns", third])
                must([ip, "netns", "exec", third, "ip", "link", "set", "lo", "up"])
                must([ip, "netns", "exec", third, "ip", "addr", "add", THIRD_ADDR + "/24", "dev", TAPS[2]])
                must([ip, "netns", "exec", third, "ip", "link", "set", TAPS[2], "up"])
                side = "board" if a.root == "linux" else "linux"
                linux, brd, blocked = tree.settled(side)
                print("settled: Linux %s, board %s; %s blocks" % (linux, brd, blocked))
                tree.ping("settled")
                # Down goes the tap of a forwarding port of the blocking
                # side's loop: the blocked port must take over.
                port_of = {TAPS[0]: "tlp0", TAPS[1]: "tlp1"}
                if blocked.startswith("tlp"):
                    down_port = "tlp1" if blocked == "tlp0" else "tlp0"
                    down_tap = TAPS[0] if down_port == "tlp0" else TAPS[1]
                else:
                    down_tap = TAPS[1] if blocked == TAPS[0] else TAPS[0]
                    down_port = port_of[down_tap]
                must([ip, "link", "set", "dev", down_tap, "down"])
                linux, brd = tree.settled_after_loss(down_tap, down_port)
                print("%s down: Linux %s, board %s" % (down_tap, linux, brd))
                tree.ping("with %s down" % down_tap)
                must([ip, "link", "set", "dev", down_tap, "up"])
                linux, brd, blocked = tree.settled(None)
                print("%s up again: Linux %s, board %s; %s blocks" % (down_tap, linux, brd, blocked))
                tree.ping("with %s up again" % down_tap)

            # The board's state lines go to the tree as they come.
            class Watch(list):
                def append(self, line):
                    text = line[len(link_check.USER):] if line.startswith(link_check.USER) else line
                    tree.take(text)
                    super().append(line)

            board.lines = Watch()
            try:
                problems += board.pump({"stp": case})
            except link_check.CheckError as e:
                problems.append(str(e))
            peer.stop_capture()
        except CheckError as e:
            problems.append(str(e))
        finally:
            if third:
                run([ip, "netns", "del", third])
            run([ip, "link", "del", "br0"])
            for tap in TAPS[1:]:
                run([ip, "link", "del", "dev", tap])
    if not problems:
        problems += link_check.judge_boot(board)
        problems += bpdu_problems(pcap, root, board_id, (6.0, 1.0, 4.0))
        if not any("stp_bridge: done" in l for l in board.lines):
            problems.append("the board's bridge did not report to the end")
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
        fail("; ".join(problems))
    print("bridge_stp_check: %s root ok" % a.root)


if __name__ == "__main__":
    main()
