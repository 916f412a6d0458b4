#!/usr/bin/env python3
"""An IEEE 802.3ad partner (scapy's LACP and marker layers) for the board's
aggregation (net/tests/agr_board_test.cpp): the emulator's two Tulips on
the socket: backend, ports of the relay of tests/net/l2relay.py with this
partner as its slow-protocols handler on each; their data frames are merged
into one Linux tap in a network namespace (tests/net/netns_peer.py) and
Linux's frames handed to the first port.

    lacp_partner.py --emu build/emu/sorvik-emu --kernel build/arm/sorvik-test \\
        --case pair --dir DIR

Cases:
  pair        one partner system on both ports: both ports sync, collect
              and distribute; Linux pings agr0 (192.0.2.2) from four
              addresses chosen so that the board's replies hash to both
              ports, and every data frame the board sends must leave on the
              port its hash (tests/net/agr_hash_model.py's model) names; a
              Marker Information PDU on each port comes back as a response
              from that port's own pre-aggregation address.
  second      a second partner system on port 2: the ports go to two
              aggregators, and the board's data frames all leave on one.
  guests      no Linux: two boards, port by port on the same sockets, run
              LACP between their aggregations; every port of each must
              distribute with the other board as its partner.
  individual  port 2 runs at 10baseT (half duplex, partner=10baseT): it
              takes an individual key (0x8000 | index) without the
              aggregation bit and sends no LACPDU, while the board's frames
              leave by port 1.

Needs root (a network namespace), iproute2, ping and Debian's scapy; fails
when any is missing.
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net", "tests"))
import l2relay  # noqa: E402
import netns_peer  # noqa: E402

SLOW = bytes.fromhex("0180c2000002")
PORT_MAC = [bytes.fromhex("00005e005301"), bytes.fromhex("00005e005302")]
PEER_SYS = [bytes.fromhex("00005e0053a1"), bytes.fromhex("00005e0053a2")]
PEER_PORT_MAC = [bytes.fromhex("00005e0053b1"), bytes.fromhex("00005e0053b2")]
BOARD_IP = "192.0.2.2"
ACT, TMO, AGG, SYNC, COL, DIST, DEF, EXP = (1 << i for i in range(8))


class CheckError(Exception):
    pass


def fail(msg):
    sys.stderr.write("lacp_partner: FAIL: %s\n" % msg)
    sys.exit(1)


class Partner:
    """The LACP partner and the marker requester on the board's two ports,
    and the record of what the board sent.  The wire is tests/net/l2relay.py:
    the emulator's sockets are its ports, this partner its slow-protocols
    handler on each, the ports' data frames merged into one tap and Linux's
    frames handed to the first port, which collects."""

    def __init__(self, paths, tap_name, systems, capture=None):
        self.systems = systems
        self.board_actor = [None, None]    # 18 bytes of the board's last actor information per port
        self.lacpdus = [[], []]             # (time, actor bytes) the board sent
        self.markers = [[], []]             # marker PDUs the board sent
        self.data = [[], []]                # the board's data frames per port
        self.lock = threading.Lock()
        self.send = [None, None]
        self.last_tx = [0.0, 0.0]
        self.relay = l2relay.L2Relay([l2relay.SocketEnd.listen(p) for p in paths], {},
                                     native=l2relay.TapEnd.open(tap_name), capture=capture,
                                     slow=self._port, choose_port=lambda frame: 0, watch=self._seen)
        self.stop = threading.Event()
        self.relay.start()
        # LACPDUs once a second on each port, besides the answers to changes.
        self.thread = threading.Thread(target=self._periodic, daemon=True)
        self.thread.start()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.relay.stop()
        if self.relay.error:
            fail("the relay failed: %s" % self.relay.error)

    def connected(self, i):
        return self.relay.ports[i].conn is not None

    def send_port(self, i, frame):
        if self.connected(i):
            self.send[i](frame)

    def link(self, i, up):
        """Port i's cable pulled or put back."""
        self.relay.link(i, up)

    def lacpdu(self, i):
        from scapy.contrib.lacp import LACP, SlowProtocol
        from scapy.layers.l2 import Ether
        partner = self.board_actor[i]
        pkt = Ether(dst=SLOW, src=PEER_PORT_MAC[i], type=0x8809) / SlowProtocol(subtype=1) / LACP(
            actor_system_priority=0x8000, actor_system=self.systems[i], actor_key=0x0101,
            actor_port_priority=0x8000, actor_port_number=i + 1,
            actor_state=ACT | AGG | SYNC | COL | DIST)
        if partner is not None:
            prio, mac, key, pprio, pno, state = struct.unpack(">H6sHHHB", partner[:15])
            pkt[LACP].partner_system_priority = prio
            pkt[LACP].partner_system = mac
            pkt[LACP].partner_key = key
            pkt[LACP].partner_port_priority = pprio
            pkt[LACP].partner_port_number = pno
            pkt[LACP].partner_state = state
        return bytes(pkt)

    def marker(self, i, xid):
        from scapy.contrib.lacp import MarkerProtocol, SlowProtocol
        from scapy.layers.l2 import Ether
        return bytes(Ether(dst=SLOW, src=PEER_PORT_MAC[i], type=0x8809) / SlowProtocol(subtype=2) /
                     MarkerProtocol(marker_type=1, requester_port=i + 1, requester_system=self.systems[i],
                                    requester_transaction_id=xid))

    def _port(self, i, send):
        """The relay's slow-protocols handler of port i."""
        self.send[i] = send
        return lambda frame: self._slow(i, frame)

    def _seen(self, i, frame):
        if l2relay.ether_type(frame) != l2relay.SLOW_PROTOCOLS:
            with self.lock:
                self.data[i].append(frame)

    def _slow(self, i, frame):
        if len(frame) < 15:
            return
        with self.lock:
            if frame[14] == 1 and len(frame) >= 36:
                actor = frame[18:36]
                changed = actor != self.board_actor[i]
                self.board_actor[i] = actor
                self.lacpdus[i].append((time.monotonic(), frame))
            else:
                changed = False
                if frame[14] == 2:
                    self.markers[i].append(frame)
        if changed:
            self.send_port(i, self.lacpdu(i))
            self.last_tx[i] = time.monotonic()

    def _periodic(self):
        while not self.stop.wait(0.1):
            now = time.monotonic()
            for i in range(2):
                if self.connected(i) and now - self.last_tx[i] >= 1.0:
                    self.send_port(i, self.lacpdu(i))
                    self.last_tx[i] = now


def hash_port_residue(frame):
    import agr_hash_model
    return agr_hash_model.frame_hash(frame, -1) % 2


def reply_frame(linux_mac, board_mac, src_ip, dst_ip):
    """The Ethernet and IPv4 header bytes of the board's echo reply the hash
    reads."""
    ip = bytes([0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1, 0, 0]) + socket.inet_aton(src_ip) + socket.inet_aton(dst_ip)
    return linux_mac + board_mac + b"\x08\x00" + ip


def board_argv(a, words, nic2):
    return [a.emu, "--budget", "60G", "--rtc-time", "1700000000", "--timeout", "150",
            "--cache", "strict", "--stats",
            "--nic", "tulip,chip=21143,phy=ukphy,net=socket:%s" % a.sock[0],
            "--nic", "tulip,chip=21143,phy=ukphy,net=socket:%s%s" % (a.sock[1], nic2),
            a.kernel, "ktest=agr_board.*", "agr_board"] + words


def check_pair(a, partner, peer, board, problems):
    """Both ports distributing: markers, pings from four addresses, hash."""
    linux_mac = netns_peer.PEER_MAC
    board_mac = PORT_MAC[0]
    # Four Linux addresses, two whose replies hash to each residue.
    chosen = {0: [], 1: []}
    for last in range(1, 250):
        if last == 2:
            continue
        ip = "192.0.2.%d" % last
        r = hash_port_residue(reply_frame(linux_mac, board_mac, BOARD_IP, ip))
        if len(chosen[r]) < 2:
            chosen[r].append(ip)
        if len(chosen[0]) == 2 and len(chosen[1]) == 2:
            break
    ips = chosen[0] + chosen[1]
    for ip in ips[1:]:
        subprocess.run([peer.ip, "addr", "add", ip + "/24", "dev", peer.tap], check=True)
    # Markers on both ports.
    for i in range(2):
        partner.send_port(i, partner.marker(i, 0x1000 + i))
    ping = shutil.which("ping") or "/bin/ping"
    for ip in ips:
        r = subprocess.run([ping, "-c", "3", "-i", "0.3", "-W", "3", "-I", ip, BOARD_IP],
                           capture_output=True, text=True)
        if r.returncode != 0:
            problems.append("ping from %s to agr0 unanswered: %s" % (ip, r.stdout.strip().splitlines()[-1:]))
    time.sleep(1)
    with partner.lock:
        markers = [list(m) for m in partner.markers]
        data = [list(d) for d in partner.data]
    for i in range(2):
        want = partner.marker(i, 0x1000 + i)
        got = [m for m in markers[i] if len(m) >= 18 and m[16] == 2]
        if not got:
            problems.append("no marker response on port %d" % (i + 1))
            continue
        m = got[0]
        if m[6:12] != PORT_MAC[i]:
            problems.append("port %d's marker response came from %s, not its own address" %
                            (i + 1, m[6:12].hex()))
        if m[18:32] != want[18:32] or m[0:6] != SLOW:
            problems.append("port %d's marker response changed the information or destination" % (i + 1))
    residues = [set(), set()]
    for i in range(2):
        for f in data[i]:
            residues[i].add(hash_port_residue(f))
    print("lacp_partner: data frames per port %d, %d; residues %s, %s" %
          (len(data[0]), len(data[1]), sorted(residues[0]), sorted(residues[1])))
    if not data[0] or not data[1]:
        problems.append("the board's frames did not use both ports (%d, %d)" % (len(data[0]), len(data[1])))
    if len(residues[0]) > 1 or len(residues[1]) > 1 or (residues[0] & residues[1]):
        problems.append("the board's frames do not follow the hash: residues %s on port 1, %s on port 2" %
                        (sorted(residues[0]), sorted(residues[1])))
    # Port 2's cable pulled: it stops collecting and distributing; put
    # back, it distributes again.
    mark = len(board.lines)
    partner.link(1, False)
    k = wait_line(board, mark, lambda l: "agr_board: tlp1 flags 0 " in l, 15)
    if k is None:
        problems.append("port 2 kept distributing with its link down")
        partner.link(1, True)
        return
    partner.link(1, True)
    if wait_line(board, k + 1, lambda l: "agr_board: tlp1 flags 3 " in l, 20) is None:
        problems.append("port 2 did not distribute again once its link came back")


def field(line, name):
    """The word after `name` in a board line."""
    w = line.split()
    return w[w.index(name) + 1]


def wait_line(board, start, pred, timeout):
    """The index of the first console line from `start` on that pred
    accepts, waiting up to timeout seconds; None when none comes."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = list(board.lines)
        for k in range(start, len(lines)):
            if pred(lines[k]):
                return k
        time.sleep(0.2)
    return None


def check_second(a, partner, peer, board, problems):
    """Two partner systems: two aggregators, one of them active."""
    ping = shutil.which("ping") or "/bin/ping"
    r = subprocess.run([ping, "-c", "5", "-i", "0.3", "-W", "3", BOARD_IP], capture_output=True, text=True)
    if r.returncode != 0:
        problems.append("ping to agr0 unanswered")
    time.sleep(1)
    with partner.lock:
        data = [list(d) for d in partner.data]
    print("lacp_partner: data frames per port %d, %d" % (len(data[0]), len(data[1])))
    if data[0] and data[1]:
        problems.append("the board spread frames over two aggregators (%d, %d)" % (len(data[0]), len(data[1])))


def check_individual(a, partner, peer, board, problems):
    """Port 2 at half duplex: an individual key, no aggregation bit, no
    LACPDU (an individual port's transmit machine sends none); frames go by
    port 1, whose aggregator is the faster."""
    ping = shutil.which("ping") or "/bin/ping"
    r = subprocess.run([ping, "-c", "5", "-i", "0.3", "-W", "3", BOARD_IP], capture_output=True, text=True)
    if r.returncode != 0:
        problems.append("ping to agr0 unanswered")
    time.sleep(1)
    with partner.lock:
        pdus = list(partner.lacpdus[1])
        data = [list(d) for d in partner.data]
    if pdus:
        problems.append("port 2 at half duplex sent %d LACPDUs" % len(pdus))
    if data[1] or not data[0]:
        problems.append("frames left on port 2 or not on port 1 (%d, %d)" % (len(data[0]), len(data[1])))
    # Its partner defaulted (3 s after the first media report).
    k = wait_line(board, 0, lambda l: "agr_board: tlp1 flags" in l and int(field(l, "state"), 16) & DEF, 15)
    if k is None:
        problems.append("the board never reported tlp1 with a defaulted partner")
        return
    last = board.lines[k].split("agr_board: tlp1 ", 1)[1].split()
    state, key = int(last[3], 16), int(last[5], 16)
    print("lacp_partner: port 2 actor key 0x%04x state 0x%02x" % (key, state))
    if state & AGG:
        problems.append("port 2 at half duplex claims aggregation")
    if not key & 0x8000:
        problems.append("port 2 at half duplex has key 0x%04x, not an individual one" % key)


def run_guests(a):
    """Two boards, each port of one cabled to the same port of the other by
    the socket backend: LACP between the two guests' agr0, every port in
    sync, collecting and distributing with the other board as partner."""
    import link_check  # noqa: E402
    import threading as th
    os.makedirs(a.dir, exist_ok=True)
    socks = [os.path.join(a.dir, "cable%d.sock" % i) for i in range(2)]
    macs = [["00:00:5e:00:53:01", "00:00:5e:00:53:02"], ["00:00:5e:00:53:11", "00:00:5e:00:53:12"]]
    boards, problems = [], []
    for g in range(2):
        argv = [a.emu, "--budget", "60G", "--rtc-time", "1700000000", "--timeout", "150", "--cache", "strict",
                "--stats"]
        for i in range(2):
            argv += ["--nic", "tulip,chip=21143,phy=ukphy,mac=%s,net=socket:%s" % (macs[g][i], socks[i])]
        argv += [a.kernel, "ktest=agr_board.*", "agr_board", "agrsecs=30", "agrip=%d" % (2 + g)]
        print("$ " + " ".join(argv))
        boards.append(link_check.Board(None, argv, os.path.join(a.dir, "guest%d.console" % g), 300))
        # The first listens on both cables before the second connects.
        time.sleep(1)
    results = [None, None]

    def pump(g):
        results[g] = boards[g].pump({"agr": lambda b: None})

    threads = [th.Thread(target=pump, args=(g,)) for g in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in range(2):
        problems += ["guest %d: %s" % (g, p) for p in results[g] + link_check.judge_boot(boards[g])]
        other = macs[1 - g][0]
        for port in ("tlp0", "tlp1"):
            rows = [l for l in boards[g].lines if "agr_board: %s flags" % port in l]
            for l in rows:
                print("guest %d: %s" % (g, l.split("agr_board: ", 1)[1]))
            good = [l for l in rows if field(l, "flags") == "3" and
                    (int(field(l, "state"), 16) & (SYNC | COL | DIST | DEF)) == (SYNC | COL | DIST) and
                    field(l, "partner") == other]
            if not good:
                problems.append("guest %d's %s never distributed with the other guest as partner" % (g, port))
    if problems:
        for g in range(2):
            sys.stdout.write("".join(boards[g].stderr[-10:]))
        fail("; ".join(problems))
    print("lacp_partner: guests ok")


CASES = {"pair": (check_pair, "", 2), "second": (check_second, "", 2),
         "individual": (check_individual, ",partner=10baseT", 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--case", choices=sorted(CASES) + ["guests"], required=True)
    a = ap.parse_args()
    if a.case == "guests":
        return run_guests(a)
    if os.geteuid() != 0:
        fail("needs root for a network namespace")
    try:
        import scapy.contrib.lacp  # noqa: F401
    except ImportError:
        fail("scapy with scapy.contrib.lacp is not installed (tools/setup.sh)")
    if shutil.which("ping") is None and not os.path.exists("/bin/ping"):
        fail("ping is not installed")
    import link_check  # noqa: E402
    os.makedirs(a.dir, exist_ok=True)
    a.sock = [os.path.join(a.dir, "port%d.sock" % i) for i in range(2)]
    check, nic2, want = CASES[a.case]
    systems = [PEER_SYS[0], PEER_SYS[1] if a.case == "second" else PEER_SYS[0]]
    problems = []
    tap = "nplacp" + a.case[0]  # a tap name of each case's own
    with netns_peer.Peer(tap=tap, mtu=1500, addr="192.0.2.1/24") as peer:
        partner = Partner(a.sock, tap, systems, capture=os.path.join(a.dir, "wire.pcap"))
        try:
            argv = board_argv(a, ["agrsecs=40", "agrwait=%d" % want], nic2)
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(a.dir, "board.console"), 300)

            def on_ready(b):
                check(a, partner, peer, b, problems)

            problems += board.pump({"agr": on_ready})
        finally:
            partner.close()
    problems += link_check.judge_boot(board)
    for l in board.lines:
        if "agr_board: " in l:
            print("board: " + l.split("agr_board: ", 1)[1])
    # Every LACPDU the board sent is 124 bytes from its port's own address.
    for i in range(2):
        for _, f in partner.lacpdus[i]:
            if len(f) != 124 or f[6:12] != PORT_MAC[i]:
                problems.append("port %d sent a LACPDU of %d bytes from %s" % (i + 1, len(f), f[6:12].hex()))
                break
    if a.case in ("pair", "second"):
        for i in range(2):
            states = [f[18 + 14] for _, f in partner.lacpdus[i]]
            if not any((s & (SYNC | COL | DIST)) == (SYNC | COL | DIST) for s in states):
                problems.append("port %d never reported sync, collecting and distributing" % (i + 1))
    if problems:
        sys.stdout.write("\n".join(board.lines[-40:]) + "\n" + "".join(board.stderr[-20:]))
        fail("; ".join(problems))
    print("lacp_partner: %s ok" % a.case)


if __name__ == "__main__":
    main()
