#!/usr/bin/env python3
"""The board as a filtering router between two Linux namespaces.

The kernel proper boots from a root made here (tests/user/fw_router_init.c
as init, the filter clients fw_ctl, fw_log, fw_auth, fw_sync, fw_state, the filter
device nodes of major 46 minors 0-6, and request files that
tools/fw/fwrec.py makes from this script's cases) with two Tulips, each
tap bridged to a veth whose far end is a namespace of its own
(tests/net/inet_route_check.py's Side): inside 198.51.100.1/24 and
2001:db8:1::1/64 behind the board's tlp0, outside 203.0.113.1/24 and
2001:db8:2::1/64 behind tlp1.  The init turns forwarding on and runs the
commands this script types on the console; everything runs with the
caches modelled (--cache strict) and must have had them on.

Boots and their cases (each case a check of its own; any missing tool,
namespace, tap or line is a failure, never a skip):
- filter: load (rules loaded by fw_ctl, the status record and the rule
  iterator showing them), tune (tuneables by name and cookie), readonly
  (changes and answers refused on descriptors opened for reading), user
  (fw_ctl as uid 1000: the nodes of mode 0600 refuse it; through /dev/u,
  nodes anyone may open, every change is refused with EPERM and the
  records carry no kernel address, which root's do), rst (return-rst: ack = seq + 1 after a SYN,
  seq = ack after an ACK), rst6 (the same for an IPv6 SYN), icmp (return-icmp with the rule's code quoting
  header + 8 bytes; none for an echo reply), ports (hping3 and nmap from
  outside see exactly the ports the rules open), log (the log records'
  packets through text2pcap equal the frames seen; logpad: a 40-byte
  packet in a padded frame), fastroute (1500 bytes
  fast-routed onto MTU 576 leave at offsets 0, 552, 1104; with DF an
  ICMP 3/4), cksum (tshark finds no bad checksum on either wire).
- nat: map (TCP and UDP transfers by socat with equal SHA-256, ping,
  traceroute, MSS 1460 -> 1400 outside, no inside address outside), rdr,
  bimap, mapblock, map6 (the same over IPv6), cksum, syncout (fw_sync
  relays the board's synchronisation record of a new NAT session to a UDP
  listener).
- auth: held SYNs passed or blocked by fw_auth, the passed ones leaving
  byte-identical but for TTL and checksum (IPv4 and IPv6); authflood (300
  SYNs to be held for fw_auth, many more than the queue's 32 slots hold,
  while a ping from outside goes on).
- natloss: the map rules with 3 in 100 frames lost each way on the
  outside card (--nic tx-loss=, rx-loss=): 400 KB through the translation
  with retransmissions.
- natflood: flood (the map rules with a table of 128 sessions set through
  the tuneables, 6000 new flows from inside at 1500 a second while a ping
  through the translation goes on and the console reads the statistics:
  never more sessions than the limit, the table-full count raised, the
  ping answered), inside.
- ex: the outside card a 3c905C with its receive checksum offload on,
  the map case and the checksum verdict over it.
- sync: two boards (the second 198.51.100.3 and 203.0.113.3, its taps on
  the same bridges) with the same map rule, A's fw_sync relaying its
  synchronisation records to B's, which writes them into B's device:
  handover (a TCP transfer through A, paused halfway and moved to B by the
  inside host's route and the outside host's neighbour entry of the
  translated address, completes with equal SHA-256 and leaves B as the
  same address and port; B's NAT table holds the session before it saw
  a packet of it).
- stsync: the two boards of sync with keep-state rules of the sync flag
  and no translation, B forwarding no segment of the connection but by a
  state: statemove (the same move; B's state table holds the entry, with
  the first half's progress and both sides established, before it saw a
  packet of it).
--cases limits a boot to some of its cases (names apart or joined by
commas; a name the boot lacks fails it).
"""
import argparse
import hashlib
import ipaddress
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, os.path.join(ROOT, "tools", "fw"))
import fwrec  # noqa: E402
import netns_peer  # noqa: E402
import strict_caches  # noqa: E402
from inet_route_check import Side, Sides, sh  # noqa: E402
from link_check import CheckError  # noqa: E402
from readme_recipe_check import Console  # noqa: E402

IN_LINUX, IN_BOARD, OUT_LINUX, OUT_BOARD = "198.51.100.1", "198.51.100.2", "203.0.113.1", "203.0.113.2"
IN6_LINUX, IN6_BOARD, OUT6_LINUX, OUT6_BOARD = "2001:db8:1::1", "2001:db8:1::2", "2001:db8:2::1", "2001:db8:2::2"
BIMAP_OUT = "203.0.113.10"
QUIET_SRC = "203.0.113.99"
BLOCK_NET = "203.0.113.64/26"
BOARD_MAC = ("00:00:5e:00:53:01", "00:00:5e:00:53:02")
# The second board of the sync boot, on the same two wires.
IN_BOARD_B, OUT_BOARD_B = "198.51.100.3", "203.0.113.3"
BOARD_B_MAC = ("00:00:5e:00:53:03", "00:00:5e:00:53:04")
BOARD_ADDRS = ((IN_BOARD, OUT_BOARD, IN6_BOARD, OUT6_BOARD),
               (IN_BOARD_B, OUT_BOARD_B, "2001:db8:1::3", "2001:db8:2::3"))
IN_HOST_MAC, OUT_HOST_MAC = "00:00:5e:00:53:a1", "00:00:5e:00:53:b1"
TULIP = "tulip,chip=21143"
EX = "3c90x,product=0x9200,phy=bcm3c905c@24"
READY = "fwinit: ready %d"
DDB = "\ndb> "
TSHARK_CHECKS = ["-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE"]


def tshark(pcap, filt, fields, extra=(), ephemeral=True):
    """Rows of FIELDS of the frames FILT selects.  Ephemeral ports are read
    as plain data unless EPHEMERAL is false: checks of an application
    protocol whose client port is ephemeral need its dissector."""
    argv = ([netns_peer.tool("tshark"), "-n", "-r", pcap] + (netns_peer.TSHARK_EPHEMERAL_DATA if ephemeral else []) +
            TSHARK_CHECKS + list(extra) + ["-Y", filt, "-T", "fields"])
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark -Y %s on %s: %s" % (filt, os.path.basename(pcap), r.stderr.strip()))
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def ip_packets(pcap):
    """(Ethernet source, IP bytes) of each IPv4/IPv6 frame of a capture."""
    out = []
    for frame in netns_peer.read_pcap(pcap):
        data = frame[2]
        if len(data) < 14:
            continue
        etype = struct.unpack(">H", data[12:14])[0]
        if etype == 0x0800 and len(data) >= 34:
            n = struct.unpack(">H", data[16:18])[0]
            out.append((data[6:12], data[14:14 + n]))
        elif etype == 0x86dd and len(data) >= 54:
            n = struct.unpack(">H", data[18:20])[0]
            out.append((data[6:12], data[14:14 + 40 + n]))
    return out


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def ipv4_forwarded(pkt):
    """pkt as a router forwards it: TTL one less, header checksum anew."""
    b = bytearray(pkt)
    b[8] -= 1
    b[10:12] = b"\0\0"
    hl = (b[0] & 15) * 4
    s = sum(struct.unpack(">%dH" % (hl // 2), bytes(b[:hl])))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    b[10:12] = struct.pack(">H", ~s & 0xffff)
    return bytes(b)


# A flood sender, run in a namespace: N frames from SRC to DST, each from a
# source port of its own, of the kinds given (tcp:PORT a SYN, udp:PORT a
# datagram) in turn, sent from host0 paced to RATE a second.  "START t" and
# "END t sent" give the host's clock around the sending.
FLOOD_SENDER = """
import random, socket, sys, time
from scapy.all import Ether, IP, TCP, UDP, raw
src, dst, smac, dmac = sys.argv[1:5]
n, rate = int(sys.argv[5]), int(sys.argv[6])
kinds = [(k, int(p)) for k, p in (w.split(":") for w in sys.argv[7].split(","))]
rnd = random.Random(11)
frames = []
for i in range(n):
    kind, port = kinds[i % len(kinds)]
    sport = rnd.randrange(1024, 65536)
    l4 = TCP(sport=sport, dport=port, flags="S", seq=rnd.randrange(1 << 32)) if kind == "tcp" else \\
        UDP(sport=sport, dport=port) / b"flood"
    frames.append(raw(Ether(src=smac, dst=dmac) / IP(src=src, dst=dst) / l4))
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("host0", 0))
print("START %.3f" % time.time(), flush=True)
t0, sent = time.monotonic(), 0
for i, f in enumerate(frames):
    if i % 15 == 0:
        lag = t0 + i / rate - time.monotonic()
        if lag > 0:
            time.sleep(lag)
    try:
        s.send(f)
        sent += 1
    except OSError:
        pass
print("END %.3f %d" % (time.time(), sent), flush=True)
"""
PING_GAP = 0.2


class Flood:
    """A ping started before a flood and going on after it (the heartbeat),
    the flood sent by FLOOD_SENDER; the console is the caller's to use
    meanwhile."""

    def __init__(self, router, name, ping_side, ping_dst, ping_count):
        self.r, self.name, self.count = router, name, ping_count
        self.ping_log = os.path.join(router.work, name + "-ping.txt")
        self.flood_log = os.path.join(router.work, name + "-sender.txt")
        with open(self.ping_log, "w") as f:
            self.ping = router.peer.spawn(["ip", "netns", "exec", ping_side.ns, "ping", "-n", "-D", "-i", str(PING_GAP),
                                           "-c", str(ping_count), "-W", "2", ping_dst],
                                          stdout=f, stderr=subprocess.STDOUT)
        time.sleep(3)

    def send(self, side, src, dst, smac, dmac, count, rate, kinds):
        self.wanted = count
        with open(self.flood_log, "w") as f:
            self.sender = self.r.peer.spawn(["ip", "netns", "exec", side.ns, sys.executable, "-c", FLOOD_SENDER, src,
                                             dst, smac, dmac, str(count), str(rate), kinds],
                                            stdout=f, stderr=subprocess.STDOUT)

    def sending(self):
        """Once the frames are made (a minute at most): whether they are
        still going out."""
        end = time.monotonic() + 60
        while self.sender.poll() is None and time.monotonic() < end:
            with open(self.flood_log) as f:
                if "START" in f.read():
                    break
            time.sleep(0.1)
        return self.sender.poll() is None

    def wait(self):
        """Problems of the two ending."""
        try:
            self.sender.wait(60)
            self.ping.wait(self.count * PING_GAP + 60)
        except subprocess.TimeoutExpired:
            return ["%s: the flood or the ping did not end (sender %s, ping %s)" %
                    (self.name, self.sender.poll(), self.ping.poll())]
        self.ping_out, self.flood_out = open(self.ping_log).read(), open(self.flood_log).read()
        start = re.search(r"^START ([\d.]+)$", self.flood_out, re.M)
        end = re.search(r"^END ([\d.]+) (\d+)$", self.flood_out, re.M)
        if not start or not end:
            return ["%s: the flood sender: %s" % (self.name, self.flood_out[-1500:])]
        self.start, self.end, sent = float(start.group(1)), float(end.group(1)), int(end.group(2))
        if sent < self.wanted * 9 // 10:
            return ["%s: the flood sent %d of %d frames" % (self.name, sent, self.wanted)]
        return []

    def heartbeat(self):
        """The ping's echoes by the time they left (ping -D stamps each
        answer; an echo left one gap after the one before): all answered
        before the flood but one, half while it went on (and a few seconds
        after: what the board still had queued), all after."""
        replies = {int(seq): float(ts) - float(rtt) / 1000 for ts, seq, rtt in
                   re.findall(r"^\[([\d.]+)\] \d+ bytes from \S+ icmp_seq=(\d+) ttl=\d+ time=([\d.]+) ms",
                              self.ping_out, re.M)}
        if not replies:
            return ["%s: the heartbeat ping got no answer:\n%s" % (self.name, self.ping_out[-1500:])]
        t0 = min(t - (seq - 1) * PING_GAP for seq, t in replies.items())
        groups = {"before": [], "during": [], "after": []}
        for seq in range(1, self.count + 1):
            t = t0 + (seq - 1) * PING_GAP
            g = "before" if t < self.start else "during" if t < self.end + 3 else "after"
            groups[g].append(seq in replies)
        if not groups["during"] or not groups["after"]:
            return ["%s: the ping did not outlast the flood (%s)" % (self.name, {g: len(v) for g, v in groups.items()})]
        if (groups["before"].count(False) > 1 or groups["after"].count(False) > 0 or
                groups["during"].count(True) * 2 < len(groups["during"])):
            return ["%s: ping answers before/during/after the flood %s, wanted all but one, half, all" %
                    (self.name, {g: "%d of %d" % (v.count(True), len(v)) for g, v in groups.items()})]
        return []


# ---- the board and its two links


class Router:
    """One boot: the root image, the namespaces, the emulator on a pty."""

    def __init__(self, args, outdir, name, files, nics=(TULIP, TULIP), ifs=("tlp0", "tlp1"), out_routes=(), board=0):
        self.args, self.outdir, self.name, self.ifs = args, outdir, name, ifs
        self.macs, self.addrs = (BOARD_MAC, BOARD_B_MAC)[board], BOARD_ADDRS[board]
        self.work = tempfile.mkdtemp(prefix=name + "-", dir=outdir)
        self.image = os.path.join(outdir, name + ".img")
        self.files = files
        self.nics = nics
        self.out_routes = out_routes
        tag = "fw%d%s" % (os.getpid() % 100000, "b" * board)
        self.tap_in, self.tap_out = tag + "i", tag + "o"
        self.pcap_in = os.path.join(outdir, name + "-in.pcap")
        self.pcap_out = os.path.join(outdir, name + "-out.pcap")
        self.peer = self.sides = self.console = self.partner = None
        self.joined = []
        self.marks = {}
        self.transfers = 0

    # -- the root

    def make_image(self):
        lines = ["dir / mode=0755", "dir /sbin mode=0755", "dir /dev mode=0755", "dir /etc mode=0755",
                 "dir /etc/fw mode=0755", "dir /tmp mode=01777",
                 "file /sbin/init mode=0755 src=%s" % os.path.join(self.args.progs, "user-fw-router-init")]
        for prog in ("ctl", "log", "auth", "sync", "state"):
            lines.append("file /sbin/fw_%s mode=0755 src=%s" % (prog, os.path.join(self.args.progs, "user-fw-" + prog)))
        lines += ["cdev /dev/console driver=cons minor=0 mode=0600", "cdev /dev/null driver=mem minor=2 mode=0666",
                  "cdev /dev/tty driver=ctty minor=0 mode=0666"]
        # /dev/u: the same devices open to anyone, so that what refuses an
        # ordinary user there is the filter itself and not the node's mode.
        lines.append("dir /dev/u mode=0755")
        for minor, node in enumerate(("ipl", "ipnat", "ipstate", "ipauth", "ipsync", "ipscan", "iplookup")):
            lines.append("cdev /dev/%s driver=ipl minor=%d mode=0600" % (node, minor))
            lines.append("cdev /dev/u/%s driver=ipl minor=%d mode=0666" % (node, minor))
        for fname, data in sorted(self.files.items()):
            path = os.path.join(self.work, fname)
            with open(path, "wb") as f:
                f.write(data)
            lines.append("file /etc/fw/%s mode=0644 src=%s" % (fname, path))
        manifest = os.path.join(self.work, "root.manifest")
        with open(manifest, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = subprocess.run([self.args.mkffsimage, "-o", self.image, "--format", "ufs2", "--devsw",
                            os.path.join(ROOT, "kern", "subr_devsw.cpp"), "--label", "--size", "8M", "--bsize", "8192",
                            "--fsize", "1024", "--seed", "23", "--fsmnt", "/", manifest],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise CheckError("mkffsimage: %s" % (r.stdout + r.stderr).strip())

    # -- the links

    def open(self, join=None):
        self.make_image()
        if join is not None:
            # A second board: its taps on the first one's bridges.
            self.inside, self.outside = join.inside, join.outside
            for tap, side in ((self.tap_in, join.inside), (self.tap_out, join.outside)):
                sh("ip", "tuntap", "add", "dev", tap, "mode", "tap")
                self.joined.append(tap)
                sh("ip", "link", "set", tap, "master", side.br)
                sh("ip", "link", "set", tap, "up")
            return
        self.peer = netns_peer.Peer(tap=self.tap_in, pcap=self.pcap_in)
        try:
            inside = Side("in", self.tap_in, IN_LINUX, IN_HOST_MAC, gw=IN_BOARD, make_tap=False)
            self.sides = Sides(inside.open())
            outside = Side("out", self.tap_out, OUT_LINUX, OUT_HOST_MAC, pcap=self.pcap_out)
            self.sides.sides.append(outside.open())
            self.inside, self.outside = inside, outside
            for side, addr6, gw6 in ((inside, IN6_LINUX, IN6_BOARD), (outside, OUT6_LINUX, None)):
                ns = ["ip", "netns", "exec", side.ns]
                sh(*ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=0")
                sh(*ns, "sysctl", "-q", "-w", "net.ipv6.conf.host0.disable_ipv6=0")
                sh(*ns, "ip", "-6", "addr", "add", addr6 + "/64", "dev", "host0", "nodad")
                if gw6:
                    sh(*ns, "ip", "-6", "route", "add", "default", "via", gw6)
            for route in self.out_routes:
                sh("ip", "netns", "exec", outside.ns, "ip", *route)
        except BaseException:
            self.close()
            raise

    def boot(self):
        nics = ["%s,mac=%s,net=tap:%s" % (self.nics[0], self.macs[0], self.tap_in),
                "%s,mac=%s,net=tap:%s" % (self.nics[1], self.macs[1], self.tap_out)]
        in4, out4, in6, out6 = self.addrs
        argv = [self.args.emu, "--budget", self.args.budget, "--timeout", str(self.args.timeout), "--rtc-time",
                "1700000000", "--cache", "strict", "--stats", "--ide", "m5229", "--disk",
                self.image + ",channel=0,drive=0,cow"]
        for n in nics:
            argv += ["--nic", n]
        argv += [self.args.kernel, "root=wd0a", "inet=%s,%s/24" % (self.ifs[0], in4),
                 "inet=%s,%s/24" % (self.ifs[1], out4), "inet6=%s,%s/64" % (self.ifs[0], in6),
                 "inet6=%s,%s/64" % (self.ifs[1], out6)]
        self.argv = argv
        print("$ " + " ".join(argv))
        script = "exec " + " ".join("'%s'" % a for a in argv) + " 2>%s" % os.path.join(self.outdir, self.name + ".emu")
        self.console = Console(script, dict(os.environ), os.path.join(self.outdir, self.name + ".console"))
        self.seq = 0
        self.stopped = False
        if not self.console.pump(READY % 0 + "\n", self.args.boot_timeout):
            raise CheckError("init did not come up (no %r); the console ends:\n%s" %
                             (READY % 0, self.console.text[-3000:]))

    def cmd(self, line, seconds=120):
        """Types a command; the console text it produced (up to init's next
        ready line)."""
        start = len(self.console.text)
        self.seq += 1
        self.console.key((line + "\n").encode())
        mark = READY % self.seq + "\n"
        if self.stopped:
            raise CheckError("%r: not typed, the kernel is stopped in its debugger" % line)
        self.console.pump((mark, DDB), seconds)
        if DDB in self.console.text[start:]:
            self.stopped = True
            # Its stack, for the report.
            self.console.key(b"bt\n")
            self.console.pump("\0", 5)
            raise CheckError("%r: the kernel stopped in its debugger:\n%s" %
                             (line, self.console.text[start:][-2500:]))
        if mark not in self.console.text[start:]:
            raise CheckError("%r: no %r within %d s; the console ends:\n%s" %
                             (line, mark.strip(), seconds, self.console.text[-2000:]))
        return self.console.text[start:]

    def fw(self, request_file, seconds=120):
        """fw_ctl on one request file: fwrec's reading of its lines."""
        text = self.cmd("run fw_ctl /etc/fw/%s" % request_file, seconds)
        return text, fwrec.parse_output(text)

    def ns(self, side, argv, timeout=120, **kw):
        r = subprocess.run(["ip", "netns", "exec", side.ns] + list(argv), capture_output=True, timeout=timeout, **kw)
        return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")

    def ns_bg(self, side, argv):
        return self.peer.spawn(["ip", "netns", "exec", side.ns] + list(argv), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def halt(self):
        problems = []
        if self.console is None:
            return ["the board never booted"]
        if self.stopped:
            return []
        self.console.key(b"halt\n")
        if not self.console.pump("Please press any key to reboot.", 120):
            problems.append("the board did not halt")
        self.console.key(b"x")
        rc = self.console.wait(60)
        self.console.kill()
        if rc not in (0, None):
            problems.append("the emulator ended with status %s" % rc)
        with open(os.path.join(self.outdir, self.name + ".emu"), errors="replace") as f:
            diag = f.read()
        problems += strict_caches.problems(self.argv, diag)
        return problems

    def close(self):
        if self.console is not None:
            self.console.kill()
        for tap in self.joined:
            sh("ip", "link", "del", tap, check=False)
        self.joined = []
        if self.peer is not None:
            try:
                self.peer.stop_capture()
            except netns_peer.PeerError:
                pass
        if self.sides is not None:
            self.sides.close()
            self.sides = None
        if self.peer is not None:
            self.peer.close()
            self.peer = None


def fw_problems(what, parsed, text):
    done = parsed["done"]
    if done is None:
        return ["%s: fw_ctl did not finish:\n%s" % (what, text[-2000:])]
    bad = [r for r in parsed["results"] if "MISMATCH" in str(r)]
    lines = [l for l in text.splitlines() if "MISMATCH" in l or "wanted errno" in l]
    if done.get("mismatch") != "0" or done.get("file") == "bad":
        more = " (and %d more lines)" % (len(lines) - 6) if len(lines) > 6 else ""
        return ["%s: fw_ctl %s: %s%s" % (what, done, lines[:6] or bad[:3], more)]
    return []


def result_data(parsed, n):
    for r in parsed["results"]:
        if r["n"] == n:
            return r.get("data", b"")
    return b""


def state_entries(text, what="entry"):
    """fw_state's hex lines of WHAT (entry or saved) joined per record."""
    recs = {}
    for n, off, hexs in re.findall(r"^fw_state: %s (\d+) \+(\d+) ([0-9a-f]+)" % what, text, re.M):
        recs.setdefault(int(n), {})[int(off)] = bytes.fromhex(hexs)
    return [b"".join(parts[o] for o in sorted(parts)) for _, parts in sorted(recs.items())]


# ---- request files of the cases

def rule(flags, ifs=None, **kw):
    r = {"flags": flags}
    if ifs:
        r["ifs"] = [ifs]
    r.update(kw)
    return r


def filter_rules(ifin, ifout):
    """The filter boot's rule set: from outside only ports 22 and 80 to the
    inside host, 23 and 25 refused with a reset, UDP 9 with port
    unreachable, echo replies blocked with return-icmp; logged bodies."""
    tcp = lambda port: {"proto": 6, "dst": IN_LINUX + "/32", "dport": ["eq", port]}  # noqa: E731
    return [
        rule("pass in quick log logbody", ifout, match=tcp(22)),
        rule("pass in quick", ifout, match=tcp(80)),
        rule("block in quick return_rst", ifout, match=tcp(23)),
        rule("block in quick return_rst", ifout, match=tcp(25)),
        rule("block in quick return_icmp", ifout, icode=3,
             match={"proto": 17, "dst": IN_LINUX + "/32", "dport": ["eq", 9]}),
        rule("block in quick return_rst", ifout, family="inet6",
             match={"proto": 6, "dst": IN6_LINUX + "/128", "dport": ["eq", 23]}),
        rule("block in quick return_icmp", ifout, icode=3, match={"proto": 1, "icmp": [0]}),
        # Fast route: the inside host's ICMP to the outside host, sent by the
        # filter out of the outside card.
        rule("pass in quick fastroute", ifin, to={"if": ifout, "addr": OUT_LINUX},
             match={"proto": 1, "dst": OUT_LINUX + "/32"}),
        rule("pass in quick", ifout, match={"proto": 6, "src": IN_LINUX + "/32"}),
        rule("block in log logbody", ifout, match={"dst": "198.51.100.0/24"}),
        rule("pass in", ifin),
        rule("pass out"),
    ]


def enable_requests():
    return [{"cmd": "enable", "int": 1}, {"cmd": "status", "object": "status"}]


def rule_requests(rules):
    reqs = [{"cmd": "flush", "int": 0xc000}]
    for r in rules:
        reqs.append({"cmd": "rule_add", "rule": r})
    # The same rule twice: refused.
    reqs.append({"cmd": "rule_add", "rule": rules[0], "expect": "EEXIST"})
    return reqs


def iter_requests(count):
    reqs = []
    for lst in (0, 1):
        for _ in range(count + 1):
            reqs.append({"cmd": "rule_next", "mode": "r", "rule_iter": {"list": lst, "set": 0, "count": 1}})
        reqs.append({"cmd": "token_del", "int": 0})
    return reqs


def status_file():
    return fwrec.build_file({"requests": [{"cmd": "status", "object": "status", "mode": "r"}]})


def decode_status(parsed, n=0):
    data = result_data(parsed, n)
    if len(data) < 52 + 820:
        raise CheckError("no status record in fw_ctl's output (%d bytes)" % len(data))
    return fwrec.decode_status(data[52:52 + 820])


# ---- the filter boot


class FilterBoot:
    def __init__(self, router):
        self.r = router

    # load
    def load(self):
        rules = filter_rules(*self.r.ifs)
        text, parsed = self.r.fw("filter.req", 300)
        problems = fw_problems("load", parsed, text)
        try:
            st = decode_status(parsed, 1)
            if st["running"] != 1:
                problems.append("status after enable: running %d" % st["running"])
        except CheckError as e:
            problems.append(str(e))
        # The iterator's rules: each returned rule record is at 52 + 36 of
        # the request's data (the header, the iterator, then the room).
        base = 2 + 1 + len(rules) + 1
        got = {0: [], 1: []}
        n = base
        for lst in (0, 1):
            ended = False
            for _ in range(len(rules) + 1):
                data = result_data(parsed, n)
                n += 1
                rec = data[52 + 36:52 + 36 + 408]
                # Up to the all-zero rule that ends the list (a token that
                # expires while the console is slow starts it again).
                if ended or len(rec) != 408 or not any(rec):
                    ended = True
                    continue
                d = fwrec.decode_rule(rec)
                got[lst].append((d["flags"] & 0xc00f, d["ifs"][0]))
            n += 1
        want = {0: [], 1: []}
        for r in rules:
            v = fwrec.verdict(r["flags"])
            want[0 if v & 0x8000 else 1].append((v & 0xc00f, r.get("ifs", [None])[0]))
        if got != want:
            problems.append("the rule iterator returned %s, wanted %s" % (got, want))
        return problems

    def tune(self):
        """Tuneables through the rules device: a get by name, the first row
        by cookie 0, a set out of range and one in range read back."""
        text, parsed = self.r.fw("tune.req")
        problems = fw_problems("tune", parsed, text)
        rows = [fwrec.decode_tuneable(result_data(parsed, n)[52:52 + 104]) for n in range(len(parsed["results"]))]
        if len(rows) != 6:
            return problems + ["tune: %d results" % len(rows)]
        # A set returns the caller's record with the value it replaced.
        want = [("log_size", 32768, 4), ("ipf_flags", 0, 4), ("tcp_timeout", 480, 4), None, ("log_all", 0, 0),
                ("log_all", 1, 4)]
        for row, w in zip(rows, want):
            if w is None:
                continue
            name, value, size = w
            if (row["name"], row["value"], row["size"]) != (name, value, size):
                problems.append("tuneable %s: %s, wanted value %d size %d" % (name, row, value, size))
        if rows[1]["cookie"] == 0:
            problems.append("the first row's get-next gave no cookie for the next: %s" % rows[1])
        return problems

    def readonly(self):
        """Commands that change the filter or decide a held packet, from
        descriptors opened for reading only: refused with EPERM, the filter
        unchanged (the status read after them still running)."""
        text, parsed = self.r.fw("readonly.req")
        problems = fw_problems("readonly", parsed, text)
        # The last errors the text gives (the last three commands are refused
        # by the write rule the filter adds to its own).
        got = [r.get("lasterr") for r in parsed["results"][:8]]
        want = [94, 100, 105, 96, 60012]
        if got[:5] != want or any(not isinstance(e, int) or e == 0 for e in got[5:]):
            problems.append("last errors of the refused commands %s, wanted %s then non-zero ones" % (got, want))
        try:
            if decode_status(parsed, len(parsed["results"]) - 1)["running"] != 1:
                problems.append("the filter stopped running after refused commands")
        except CheckError as e:
            problems.append(str(e))
        return problems

    # user
    USER = 1000

    @staticmethod
    def user_requests(user):
        """Harmless changes on descriptors opened for writing (the current TCP
        timeout set again, empty tables flushed), for an ordinary user two
        more on descriptors opened for reading, then the records a reader
        gets: the status, the NAT statistics and the first rule in."""
        want = "EPERM" if user else None
        reqs = []
        for q in ({"cmd": "tune_set", "tuneable": {"name": "tcp_timeout", "value": 480}, "mode": "w"},
                  {"minor": 1, "cmd": "nat_flush", "int": 0, "mode": "w"},
                  {"minor": 3, "cmd": "auth_flush", "int": 0, "mode": "rw"},
                  {"minor": 4, "cmd": "sync_flush", "int": 0, "mode": "w"}):
            reqs.append(dict(q, expect=want))
            # A writer without the right cannot ask its descriptor for the
            # last error either: a reader's can.
            if user:
                reqs.append({"cmd": "last_error", "mode": "r", "raw_hex": "00000000"})
        if user:
            reqs += [{"cmd": "flush", "int": 0xc000, "mode": "r", "expect": "EPERM"},
                     {"cmd": "enable", "int": 0, "mode": "r", "expect": "EPERM"}]
        return reqs + [{"cmd": "status", "object": "status", "mode": "r"},
                       {"minor": 1, "cmd": "nat_stats", "object": "nat_stats", "mode": "r"},
                       {"cmd": "rule_next", "mode": "r", "rule_iter": {"list": 0, "set": 0, "count": 1}},
                       {"cmd": "token_del", "int": 0, "mode": "r", "expect": "any"}]

    def user(self):
        """fw_ctl as an ordinary user: the nodes of mode 0600 refuse it, and
        through nodes anyone may open every change is refused with EPERM and
        the records it reads carry no kernel address; the same as root is
        done and shows them."""
        problems = []
        text = self.r.cmd("run fw_ctl -u %d /etc/fw/userdev.req" % self.USER)
        problems += fw_problems("user on /dev", fwrec.parse_output(text), text)
        if "fw: uid %d" % self.USER not in text:
            return problems + ["fw_ctl did not give up root:\n%s" % text[-800:]]
        runs = {}
        for who, cmd in (("user", "run fw_ctl -u %d -d /dev/u /etc/fw/user.req" % self.USER),
                         ("root", "run fw_ctl -d /dev/u /etc/fw/root.req")):
            text = self.r.cmd(cmd)
            parsed = fwrec.parse_output(text)
            problems += fw_problems(who, parsed, text)
            runs[who] = parsed
        # The filter's own refusal of a writer without the firewall right,
        # then the write rule of read descriptors (flush, enable).
        res = runs["user"]["results"]
        got = [struct.unpack("<I", r.get("data", b"")[:4])[0] if len(r.get("data", b"")) >= 4 else None
               for r in res[1:8:2]] + [r.get("lasterr") for r in res[8:10]]
        if got != [130005] * 4 + [105, 94]:
            problems.append("last errors of the user's changes %s, wanted 130005 four times, 105, 94" % got)
        for who, parsed in runs.items():
            res = parsed["results"]
            base = len(res) - 4
            if base < 0:
                problems.append("%s: %d results" % (who, len(res)))
                continue
            try:
                st = decode_status(parsed, res[base]["n"])
            except CheckError as e:
                problems.append("%s: %s" % (who, e))
                continue
            nat = result_data(parsed, res[base + 1]["n"])[52:52 + 1836]
            rec = result_data(parsed, res[base + 2]["n"])[52 + 36:52 + 36 + 408]
            if len(nat) != 1836 or len(rec) != 408 or not any(rec):
                problems.append("%s: NAT statistics of %d bytes, a rule of %d" % (who, len(nat), len(rec)))
                continue
            slots = {"status": st["kaddrs"],
                     "NAT statistics": [struct.unpack_from("<I", nat, o)[0] for o in
                                        (0, 4, 8, 12, 1148, 1152, 1320, 1324, 1492, 1496, 1664, 1668)],
                     "rule": fwrec.decode_rule(rec)["ifptrs"]}
            if st["running"] != 1:
                problems.append("%s: the filter is not running after the run (%d)" % (who, st["running"]))
            if who == "user":
                # All ones marks a named interface that is absent: no address.
                shown = {k: [hex(v) for v in vs if v not in (0, 0xffffffff)] for k, vs in slots.items()}
                shown = {k: v for k, v in shown.items() if v}
                if shown:
                    problems.append("kernel addresses shown to an ordinary user: %s" % shown)
            # (The rule iterator shows root no address either: it is the
            # user's check alone.)
            elif not any(slots["status"]) or not any(slots["NAT statistics"]):
                problems.append("root was shown no kernel address: %s" % slots)
        return problems

    def files(self):
        rules = filter_rules(*self.r.ifs)
        ro = [{"cmd": "enable", "int": 0, "mode": "r", "expect": "EPERM"},
              {"cmd": "rule_add", "rule": rules[1], "mode": "r", "expect": "EPERM"},
              {"cmd": "flush", "int": 0xc000, "mode": "r", "expect": "EPERM"},
              {"cmd": "tune_set", "tuneable": {"name": "log_all", "value": 1}, "mode": "r", "expect": "EPERM"},
              {"minor": 1, "cmd": "nat_flush", "int": 1, "mode": "r", "expect": "EPERM"},
              {"minor": 3, "cmd": "auth_answer", "auth_entry": {"index": 0, "verdict": "pass in"}, "mode": "r",
               "expect": "EPERM"},
              {"minor": 3, "cmd": "auth_flush", "int": 0, "mode": "r", "expect": "EPERM"},
              {"minor": 4, "cmd": "sync_flush", "int": 0, "mode": "r", "expect": "EPERM"},
              {"cmd": "status", "object": "status", "mode": "r"}]
        return {"readonly.req": fwrec.build_file({"requests": ro}),
                "logclear.req": fwrec.build_file({"requests": [{"cmd": "log_clear", "raw_hex": "00000000"}]}),
                "tune.req": fwrec.build_file({"requests": [
                    {"cmd": "tune_get", "mode": "r", "tuneable": {"name": "log_size"}},
                    {"cmd": "tune_next", "mode": "r", "tuneable": {"cookie": 0}},
                    {"cmd": "tune_get", "mode": "r", "tuneable": {"name": "tcp_timeout"}},
                    {"cmd": "tune_set", "tuneable": {"name": "min_ttl", "value": 4}, "expect": "EINVAL"},
                    {"cmd": "tune_set", "tuneable": {"name": "log_all", "value": 1}},
                    {"cmd": "tune_get", "mode": "r", "tuneable": {"name": "log_all"}}]}),
                "filter.req": fwrec.build_file({"requests": enable_requests() + rule_requests(rules) +
                                                iter_requests(len(rules))}),
                "status.req": status_file(),
                # An ordinary user on the nodes of mode 0600, for writing then
                # for reading.
                "userdev.req": fwrec.build_file({"requests": [{"op": "open", "minor": 0, "mode": "w", "expect": "EACCES"},
                                                              {"op": "open", "minor": 1, "mode": "r", "expect": "EACCES"}]}),
                "user.req": fwrec.build_file({"requests": self.user_requests(True)}),
                "root.req": fwrec.build_file({"requests": self.user_requests(False)})}

    # rst
    def rst(self):
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "send(IP(dst='%s')/TCP(sport=40123,dport=23,flags='S',seq=1000))\n"
                  "send(IP(dst='%s')/TCP(sport=40124,dport=25,flags='A',seq=7,ack=5000))\n" % (IN_LINUX, IN_LINUX))
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        time.sleep(3)
        self.r.marks["rst"] = (rc, out)
        return [] if rc == 0 else ["scapy from outside: %s" % out]

    def rst_check(self):
        # The filter's reset leaves the board with the default TTL; one of
        # the inside host's would have been forwarded (63).
        rows = tshark(self.r.pcap_out, "tcp.flags.reset == 1 && ip.src == %s && ip.dst == %s" % (IN_LINUX, OUT_LINUX),
                      ["tcp.dstport", "tcp.seq_raw", "tcp.ack_raw", "tcp.flags", "eth.src", "ip.ttl"])
        got = {r[0]: r[1:] for r in rows}
        problems = []
        want = {"40123": ["0", "1001", "0x0014"], "40124": ["5000", "0", "0x0004"]}
        for port, w in want.items():
            g = got.get(port)
            if g is None or g[:3] != w or g[3] != BOARD_MAC[1] or g[4] != "64":
                problems.append("reset to port %s: %s, wanted seq/ack/flags %s from %s with TTL 64" %
                                (port, g, w, BOARD_MAC[1]))
        leaked = tshark(self.r.pcap_in, "tcp.dstport == 23 || tcp.dstport == 25", ["frame.number"])
        if leaked:
            problems.append("%d segments to ports 23/25 reached the inside" % len(leaked))
        return problems

    # rst6
    def rst6(self):
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "send(IPv6(dst='%s')/TCP(sport=40300,dport=23,flags='S',seq=2000))\n" % IN6_LINUX)
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        time.sleep(3)
        return [] if rc == 0 else ["scapy from outside: %s" % out]

    def rst6_check(self):
        rows = tshark(self.r.pcap_out, "ipv6 && tcp.flags.reset == 1 && tcp.dstport == 40300",
                      ["tcp.seq_raw", "tcp.ack_raw", "tcp.flags", "eth.src", "ipv6.hlim", "ipv6.src"])
        want = [["0", "2001", "0x0014", BOARD_MAC[1], "64", IN6_LINUX]]
        problems = [] if rows == want else ["IPv6 reset: %s, wanted %s" % (rows, want)]
        leaked = tshark(self.r.pcap_in, "ipv6 && tcp.dstport == 23", ["frame.number"])
        if leaked:
            problems.append("%d IPv6 segments to port 23 reached the inside" % len(leaked))
        return problems

    # icmp
    def icmp(self):
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "send(IP(dst='%s')/UDP(sport=40200,dport=9)/Raw(b'x'*20))\n"
                  "send(IP(dst='%s')/ICMP(type=0,id=77,seq=1))\n" % (IN_LINUX, IN_LINUX))
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        time.sleep(3)
        return [] if rc == 0 else ["scapy from outside: %s" % out]

    def icmp_check(self):
        rows = tshark(self.r.pcap_out, "icmp.type == 3 && ip.src == %s" % OUT_BOARD,
                      ["icmp.code", "udp.srcport", "ip.len", "icmp.type"])
        problems = []
        unreach = [r for r in rows if r[1] == "40200"]
        # 20 + 8 + the quoted header and 8 bytes.
        if len(unreach) != 1 or unreach[0][0] != "3" or unreach[0][2].split(",")[0] != "56":
            problems.append("port unreachable for UDP 9: %s, wanted one of code 3, 56 bytes" % rows)
        replies = [r for r in rows if r[3].count(",") and r[3].split(",")[1] == "0"]
        if replies:
            problems.append("ICMP errors answered an echo reply: %s" % replies)
        return problems

    # ports
    def ports(self):
        for port in (22, 23, 25, 80):
            self.r.ns_bg(self.r.inside, ["socat", "TCP-LISTEN:%d,reuseaddr,fork" % port, "SYSTEM:true"])
        time.sleep(1)
        rc, out = self.r.ns(self.r.outside, ["nmap", "-n", "-Pn", "-sS", "--max-retries", "2", "-T4",
                                              "-p", "20-26,79-81,443", IN_LINUX], timeout=300)
        self.r.marks["nmap"] = (rc, out)
        hp = {}
        for port in (22, 23, 80, 443):
            hp[port] = self.r.ns(self.r.outside, ["hping3", "-S", "-c", "1", "-p", str(port), IN_LINUX], timeout=60)
        self.r.marks["hping"] = hp
        return []

    def ports_check(self):
        problems = []
        rc, out = self.r.marks.get("nmap", (None, "did not run"))
        opened = sorted(int(p) for p, state in re.findall(r"^(\d+)/tcp\s+(\S+)", out, re.M) if state == "open")
        closed = sorted(int(p) for p, state in re.findall(r"^(\d+)/tcp\s+(\S+)", out, re.M) if state == "closed")
        if opened != [22, 80] or closed != [23, 25]:
            problems.append("nmap: open %s closed %s, wanted [22, 80] and [23, 25]:\n%s" % (opened, closed, out))
        for port, want in {22: "SA", 80: "SA", 23: "RA", 443: None}.items():
            rc, out = self.r.marks.get("hping", {}).get(port, (None, ""))
            m = re.search(r"flags=(\w+)", out)
            got = m.group(1) if m else None
            if got != want:
                problems.append("hping3 -S port %d: flags %s, wanted %s:\n%s" % (port, got, want, out))
        return problems

    # log
    def log(self):
        """Traffic of the two logging rules: a SYN to 22 with options, 60
        bytes (passed), and a datagram to the inside network (blocked)."""
        return self.log_traffic("TCP(sport=40400,dport=22,flags='S',seq=9,options=[('MSS',1460),('SAckOK',b''),"
                                "('Timestamp',(1,0)),('NOP',None),('WScale',7)])", "log")

    def logpad(self):
        """A bare 40-byte SYN, which travels in a padded frame: only its own
        bytes are logged."""
        return self.log_traffic("TCP(sport=40402,dport=22,flags='S',seq=9)", "logpad", udp=False)

    def log_traffic(self, tcp, mark, udp=True):
        # The log emptied first: only this case's packets are read.
        text, parsed = self.r.fw("logclear.req")
        problems = fw_problems("log clear", parsed, text)
        if problems:
            return problems
        # From an address nobody holds: the inside host's answer finds no
        # host to reset it, so nothing but these packets meets the log rules.
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "send(IP(src='%s',dst='%s')/%s)\n" % (QUIET_SRC, IN_LINUX, tcp))
        if udp:
            script += "send(IP(src='%s',dst='%s')/UDP(sport=40401,dport=7777)/Raw(b'logged'*30))\n" % (
                QUIET_SRC, IN_LINUX)
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        if rc != 0:
            return ["scapy from outside: %s" % out]
        time.sleep(2)
        text = self.r.cmd("run fw_log 0 4 16384 2000", 120)
        self.r.marks[mark] = text
        return [] if "fwlog: done" in text else ["fw_log did not finish:\n%s" % text[-1500:]]

    def logpad_check(self):
        return self.log_check("logpad")

    def log_check(self, mark="log"):
        text = self.r.marks.get(mark, "")
        problems = []
        if not re.search(r"fwlog: done reads=\d+ records=[1-9]\d* bytes=\d+ bad=0", text):
            return ["fw_log read no whole records:\n%s" % text[-1500:]]
        stream = bytearray()
        for off, hexs in re.findall(r"fwlog: data \d+ \+(\d+) ([0-9a-f]+)", text):
            stream += bytes.fromhex(hexs)
        recs = fwrec.split_log(bytes(stream))
        tp = os.path.join(self.r.outdir, self.r.name + "-%s.txt" % mark)
        with open(tp, "w") as f:
            f.write(fwrec.log_to_text2pcap(recs))
        pcap = os.path.join(self.r.outdir, self.r.name + "-%s.pcap" % mark)
        r = subprocess.run([netns_peer.tool("text2pcap"), "-q", "-F", "pcap", "-e", "0x800", "-t", "%s.", tp, pcap],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return ["text2pcap: %s" % r.stderr]
        # A dummy Ethernet header (-e) in front of each logged IPv4 packet,
        # the frame filled to Ethernet's minimum: each packet is cut back to
        # the bytes its record holds.
        own = [len(fwrec.decode_log_packet(body)["packet"]) for _, body in recs]
        frames = [f[2][14:] for f in netns_peer.read_pcap(pcap)]
        seen = [p for _, p in ip_packets(self.r.pcap_out)]
        if len(frames) != len(recs) or not frames:
            problems.append("text2pcap made %d packets of %d records" % (len(frames), len(recs)))
        logged = [f[:n] for f, n in zip(frames, own)]
        for i, (f, n) in enumerate(zip(frames, own)):
            if len(f) < n or any(f[n:]):
                problems.append("text2pcap packet %d is not the record's %d bytes: %s" % (i, n, f.hex()))
        if mark == "logpad":
            # The SYN is only headers: all of it is logged, and not a byte more.
            for i, pkt in enumerate(logged):
                if len(pkt) < 4 or len(pkt) != struct.unpack(">H", pkt[2:4])[0]:
                    problems.append("logged packet %d holds %d bytes, its total length is %s" %
                                    (i, len(pkt), struct.unpack(">H", pkt[2:4])[0] if len(pkt) >= 4 else "?"))
        protos = sorted(set(p[9] for p in logged if len(p) > 20))
        want = [6, 17] if mark == "log" else [6]
        if protos != want:
            problems.append("logged protocols %s, wanted %s (the passed SYN%s)" %
                            (protos, want, " and the blocked datagram" if mark == "log" else ""))
        for i, pkt in enumerate(logged):
            if not any(s[:len(pkt)] == pkt for s in seen):
                problems.append("logged packet %d (%d bytes) is no packet seen outside: %s" % (i, len(pkt), pkt[:40].hex()))
        return problems

    # fastroute
    def fastroute(self):
        before = self.r.fw("status.req")
        self.r.marks["fr_before"] = before
        self.r.cmd("mtu %s 576" % self.r.ifs[1])
        # A small ping first (fast-routed too): the board's ARP holds one
        # packet while it asks, so on a cold cache only the last fragment
        # would leave.
        self.r.ns(self.r.inside, ["ping", "-n", "-c", "1", "-W", "5", OUT_LINUX])
        self.r.marks["frag"] = self.r.ns(self.r.inside, ["ping", "-n", "-c", "1", "-W", "5", "-M", "dont", "-s", "1472",
                                                          OUT_LINUX])
        self.r.marks["df"] = self.r.ns(self.r.inside, ["ping", "-n", "-c", "1", "-W", "5", "-M", "do", "-s", "1472",
                                                        OUT_LINUX])
        self.r.marks["fr_after"] = self.r.fw("status.req")
        self.r.cmd("mtu %s 1500" % self.r.ifs[1])
        return []

    def fastroute_check(self):
        problems = []
        pieces = tshark(self.r.pcap_out, "ip.proto == 1 && ip.src == %s && ip.dst == %s && "
                        "(ip.flags.mf == 1 || ip.frag_offset > 0)" % (IN_LINUX, OUT_LINUX),
                        ["ip.frag_offset", "ip.flags.mf", "ip.len"], extra=["-o", "ip.defragment:FALSE"])
        # tshark gives the offset field itself, in units of 8 bytes.
        offsets = [int(p[0]) * 8 for p in pieces]
        if offsets != [0, 552, 1104]:
            problems.append("fragments of the 1500-byte ping outside at %s, wanted 0, 552, 1104 (%s)" % (offsets, pieces))
        needfrag = tshark(self.r.pcap_in, "icmp.type == 3 && icmp.code == 4", ["icmp.mtu", "ip.src"])
        if not needfrag or needfrag[0][0] != "576":
            problems.append("fragmentation needed for the DF ping: %s, wanted MTU 576" % needfrag)
        try:
            b = decode_status(self.r.marks["fr_before"][1])
            a = decode_status(self.r.marks["fr_after"][1])
            if a["fastroute_ok"] - b["fastroute_ok"] < 3:
                problems.append("fast-route packets sent %d -> %d" % (b["fastroute_ok"], a["fastroute_ok"]))
        except (CheckError, KeyError) as e:
            problems.append("status around the fast route: %s" % e)
        return problems


def cksum_check(router, extra=()):
    """No bad checksum or malformed frame on either wire; EXTRA are tshark
    options (a boot whose fixtures are deliberately short of a protocol's
    form has them read as data)."""
    problems = []
    # Linux's software checksum writes 0xFFFF where the sum comes out 0x0000
    # (the two are one number in one's complement, RFC 1624); only the
    # board is held to the standard form.
    linux_ffff = 'tcp.checksum.ffff && !(eth.src in {%s})' % ",".join(BOARD_MAC + BOARD_B_MAC)
    for pcap in (router.pcap_in, router.pcap_out):
        bad = tshark(pcap, 'ip.checksum.status == "Bad" || (tcp.checksum.status == "Bad" && !(%s)) || '
                     'udp.checksum.status == "Bad" || icmp.checksum.status == "Bad" || _ws.malformed' % linux_ffff,
                     ["frame.number", "_ws.col.Info"], extra)
        if bad:
            problems.append("%s: bad checksums or malformed frames: %s" % (os.path.basename(pcap), bad[:10]))
    return problems


# ---- NAT


def transfer(router, client_side, server_side, listen, connect, proto="TCP", size=200000, bind=None):
    """socat moves SIZE random bytes from client to server: problems."""
    data = os.urandom(size)
    router.transfers += 1
    src = os.path.join(router.work, "send-%s-%d" % (proto, router.transfers))
    dst = src + ".got"
    with open(src, "wb") as f:
        f.write(data)
    if proto == "TCP":
        six = connect.startswith("[")
        server = router.ns_bg(server_side, ["socat", "-u", "TCP%s-LISTEN:%s,reuseaddr" % ("6" if six else "", listen),
                                            "CREATE:%s" % dst])
        time.sleep(1)
        client = ["socat", "-u", "FILE:%s" % src, "TCP:%s,connect-timeout=15%s" % (connect, ",bind=%s" % bind if bind else "")]
    else:
        server = router.ns_bg(server_side, ["socat", "-u", "UDP-RECV:%s" % listen, "CREATE:%s" % dst])
        time.sleep(1)
        client = ["socat", "-u", "FILE:%s" % src, "UDP-SENDTO:%s" % connect]
    rc, out = router.ns(client_side, client, timeout=300)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(dst) and os.path.getsize(dst) >= size:
            break
        if proto == "TCP" and server.poll() is not None:
            break
        time.sleep(0.5)
    time.sleep(0.5)
    if server.poll() is None:
        server.kill()
        server.wait()
    got = open(dst, "rb").read() if os.path.exists(dst) else b""
    if rc != 0 or hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
        return ["%s %s -> %s: client status %s, %d of %d bytes, SHA-256 %s: %s" % (
            proto, client_side.ns[-3:], connect, rc, len(got), size,
            "equal" if got == data else "differs", out.strip()[-300:])]
    return []


class NatBoot:
    def __init__(self, router):
        self.r = router

    def natfile(self, rules):
        reqs = [{"minor": 1, "cmd": "nat_flush", "int": 0}, {"minor": 1, "cmd": "nat_flush", "int": 1}]
        for nr in rules:
            reqs.append({"minor": 1, "cmd": "nat_add", "natrule": nr})
        reqs.append({"minor": 1, "cmd": "nat_add", "natrule": rules[0], "expect": "EEXIST"})
        reqs.append({"minor": 1, "cmd": "nat_stats", "object": "nat_stats", "mode": "r"})
        return fwrec.build_file({"requests": reqs})

    def files(self):
        ifout = self.r.ifs[1]
        enable = fwrec.build_file({"requests": enable_requests()})
        return {
            "enable.req": enable,
            "sessions.req": fwrec.build_file({"requests": [
                {"minor": 1, "cmd": "nat_stats", "object": "nat_stats", "mode": "r"}] +
                [{"minor": 1, "cmd": "nat_iter", "mode": "r", "iter": {"type": 1, "count": 1, "room": 440}}] * 6 +
                [{"minor": 1, "cmd": "nat_token_del", "int": 1}]}),
            "map.req": self.natfile([{"kind": "map", "ifs": [ifout], "flags": "tcpudp", "mss": 1400,
                                      "osrc": {"net": "198.51.100.0/24"}, "odst": {"net": "0.0.0.0/0"},
                                      "nsrc": {"addr": OUT_BOARD}, "nsports": [40000, 40999]},
                                     {"kind": "map", "ifs": [ifout], "osrc": {"net": "198.51.100.0/24"},
                                      "odst": {"net": "0.0.0.0/0"}, "nsrc": {"addr": OUT_BOARD}}]),
            "rdr.req": self.natfile([{"kind": "rdr", "ifs": [ifout], "flags": "tcp", "proto": 6,
                                      "odst": {"addr": OUT_BOARD}, "dport": ["eq", 8080, 8080],
                                      "ndst": {"addr": IN_LINUX}, "ndports": [5080, 5080]}]),
            "bimap.req": self.natfile([{"kind": "bimap", "ifs": [ifout], "osrc": {"addr": IN_LINUX},
                                        "nsrc": {"addr": BIMAP_OUT}}]),
            "mapblock.req": self.natfile([{"kind": "map_block", "ifs": [ifout], "flags": "tcpudp",
                                           "osrc": {"net": "198.51.100.0/24"}, "odst": {"net": "0.0.0.0/0"},
                                           "nsrc": {"net": BLOCK_NET}, "ports_per_addr": 256, "addrs_per_addr": 4,
                                           "nsports": [1024, 65535]}]),
            "floodtune.req": fwrec.build_file({"requests": [
                {"cmd": "tune_set", "tuneable": {"name": n, "value": v}} for n, v in self.FLOOD_TUNE] + [
                {"cmd": "tune_get", "mode": "r", "tuneable": {"name": n}} for n, _ in self.FLOOD_TUNE]}),
            "natstats.req": fwrec.build_file({"requests": [
                {"minor": 1, "cmd": "nat_stats", "object": "nat_stats", "mode": "r"}]}),
            "map6.req": self.natfile([{"kind": "map", "v": 6, "ifs": [ifout], "flags": "tcpudp",
                                       "osrc": {"net": "2001:db8:1::/64"}, "odst": {"net": "::/0"},
                                       "nsrc": {"addr": OUT6_BOARD}, "nsports": [40000, 40999]},
                                      {"kind": "map", "v": 6, "ifs": [ifout], "osrc": {"net": "2001:db8:1::/64"},
                                       "odst": {"net": "::/0"}, "nsrc": {"addr": OUT6_BOARD}}]),
        }

    def load(self, name):
        text, parsed = self.r.fw(name)
        return fw_problems(name, parsed, text)

    def map(self):
        problems = self.load("enable.req") + self.load("map.req")
        self.r.marks["map_start"] = time.time()
        problems += transfer(self.r, self.r.inside, self.r.outside, 5001, "%s:5001" % OUT_LINUX)
        problems += transfer(self.r, self.r.inside, self.r.outside, 5002, "%s:5002" % OUT_LINUX, proto="UDP",
                             size=1000)
        problems += self.sessions()
        rc, out = self.r.ns(self.r.inside, ["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5", OUT_LINUX])
        if rc != 0 or not re.search(r"\b3 received", out):
            problems.append("ping through map: %s" % out)
        rc, out = self.r.ns(self.r.inside, ["traceroute", "-n", "-q", "1", "-w", "3", "-m", "4", OUT_LINUX])
        hops = re.findall(r"^\s*(\d+)\s+(\S+)", out, re.M)
        if hops[:2] != [("1", IN_BOARD), ("2", OUT_LINUX)]:
            problems.append("traceroute through map: hops %s:\n%s" % (hops, out))
        return problems

    def sessions(self):
        """The statistics and the sessions the transfers made, read back
        through the iterator: the TCP one from the inside host to port 5001
        on the rule's address and a port of its range."""
        text, parsed = self.r.fw("sessions.req")
        problems = fw_problems("sessions", parsed, text)
        stats = result_data(parsed, 0)[52:52 + 1836]
        active = struct.unpack_from("<I", stats, 16)[0] if len(stats) == 1836 else None
        if not active:
            problems.append("NAT statistics: %s active sessions" % active)
        seen = []
        for r in parsed["results"][1:-1]:
            rec = r.get("data", b"")[52 + 12:52 + 12 + 440]
            if len(rec) == 440 and any(rec):
                d = fwrec.decode_nat_session(rec)
                seen.append((d["osrc"], d["nsrc"], d["odst"], d["odport"], d["nsport"], d["protos"][0], d["dir"]))
        tcp = [x for x in seen if x[5] == 6 and x[3] == 5001]
        if not tcp or tcp[0][:3] != (IN_LINUX, OUT_BOARD, OUT_LINUX) or not 40000 <= tcp[0][4] <= 40999 or tcp[0][6] != 1:
            problems.append("NAT sessions read back %s, wanted an outbound TCP one %s -> %s to %s:5001 from a port "
                            "of 40000-40999" % (seen, IN_LINUX, OUT_BOARD, OUT_LINUX))
        return problems

    def syncout(self):
        """fw_sync relays the board's synchronisation records to a UDP
        listener on the inside: a new NAT session after a transfer."""
        dump = os.path.join(self.r.work, "sync.hex")
        listener = ("import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                    "s.bind(('%s',7001)); s.settimeout(1)\nf=open('%s','w'); end=time.time()+40\n"
                    "while time.time()<end:\n  try: d=s.recv(4096)\n  except OSError: continue\n"
                    "  f.write(d.hex()+'\\n'); f.flush()\n" % (IN_LINUX, dump))
        self.r.ns_bg(self.r.inside, [sys.executable, "-c", listener])
        problems = self.load("enable.req") + self.load("map.req")
        self.r.cmd("bg fw_sync 7000 %s 7001 12" % IN_LINUX)
        time.sleep(1)
        problems += transfer(self.r, self.r.inside, self.r.outside, 5008, "%s:5008" % OUT_LINUX, size=20000)
        text = self.r.cmd("reap", 60)
        if not re.search(r"fwinit: reaped \d+ status 0", text):
            problems.append("fw_sync: %s" % "\n".join(l for l in self.r.console.text.splitlines() if "fwsync" in l)[-800:])
        time.sleep(1)
        self.r.marks["sync"] = open(dump).read().split() if os.path.exists(dump) else []
        return problems

    def syncout_check(self):
        new = []
        # One record a datagram: its header and body.
        for h in self.r.marks.get("sync", []):
            d = bytes.fromhex(h)
            head = fwrec.decode_sync_header(d[:24])
            if head["magic"] == fwrec.SYNC_MAGIC and head["cmd"] == 0 and head["table"] == 0 and len(d) >= 24 + 440:
                s = fwrec.decode_nat_session(d[24:24 + 440])
                new.append((head["len"], s["osrc"], s["nsrc"], s["odst"], s["odport"]))
        want = [(440, IN_LINUX, OUT_BOARD, OUT_LINUX, 5008)]
        if not any(n in want for n in new):
            return ["sync records of new NAT sessions %s, wanted one of %s (datagrams: %d)" %
                    (new, want, len(self.r.marks.get("sync", [])))]
        return []

    def lossy(self):
        """The map rules with frames lost both ways on the outside card: TCP
        recovers through the translation."""
        problems = self.load("enable.req") + self.load("map.req")
        problems += transfer(self.r, self.r.inside, self.r.outside, 5007, "%s:5007" % OUT_LINUX, size=400000)
        return problems

    def lossy_check(self):
        again = tshark(self.r.pcap_out, "tcp.port == 5007 && tcp.analysis.retransmission", ["ip.src", "tcp.srcport"])
        problems = [] if again else ["no retransmission through the lossy card: the faults did not bite"]
        return problems + self.inside_check()

    def map_check(self):
        problems = []
        syn = tshark(self.r.pcap_out, "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == 5001",
                     ["ip.src", "tcp.srcport", "tcp.options.mss_val"])
        syn_in = tshark(self.r.pcap_in, "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport == 5001",
                        ["tcp.options.mss_val"])
        if not syn or syn[0][0] != OUT_BOARD or not 40000 <= int(syn[0][1]) <= 40999 or syn[0][2] != "1400":
            problems.append("the mapped SYN outside: %s, wanted from %s, a port of 40000-40999, MSS 1400" %
                            (syn, OUT_BOARD))
        if not syn_in or syn_in[0][0] != "1460":
            problems.append("the inside SYN's MSS %s, wanted 1460" % syn_in)
        return problems

    def rdr(self):
        problems = self.load("rdr.req")
        problems += transfer(self.r, self.r.outside, self.r.inside, 5080, "%s:8080" % OUT_BOARD)
        return problems

    def bimap(self):
        problems = self.load("bimap.req")
        problems += transfer(self.r, self.r.outside, self.r.inside, 5003, "%s:5003" % BIMAP_OUT)
        problems += transfer(self.r, self.r.inside, self.r.outside, 5004, "%s:5004" % OUT_LINUX)
        seen = tshark(self.r.pcap_out, "tcp.port == 5004 && tcp.flags.syn == 1 && tcp.flags.ack == 0", ["ip.src"])
        if [s[0] for s in seen] != [BIMAP_OUT]:
            problems.append("bimap: the inside host's SYN left from %s, wanted %s" % (seen, BIMAP_OUT))
        return problems

    def mapblock(self):
        problems = self.load("mapblock.req")
        problems += transfer(self.r, self.r.inside, self.r.outside, 5006, "%s:5006" % OUT_LINUX)
        seen = tshark(self.r.pcap_out, "tcp.dstport == 5006 && tcp.flags.syn == 1 && tcp.flags.ack == 0",
                      ["ip.src", "tcp.srcport"])
        if not seen or ipaddress.ip_address(seen[0][0]) not in ipaddress.ip_network(BLOCK_NET):
            problems.append("map-block: the SYN left as %s, wanted an address of %s" % (seen, BLOCK_NET))
        return problems

    def map6(self):
        problems = self.load("map6.req")
        problems += transfer(self.r, self.r.inside, self.r.outside, 5005, "[%s]:5005" % OUT6_LINUX)
        rc, out = self.r.ns(self.r.inside, ["ping", "-6", "-n", "-c", "3", "-i", "0.5", "-W", "5", OUT6_LINUX])
        if rc != 0 or not re.search(r"\b3 received", out):
            problems.append("ping -6 through map: %s" % out)
        seen = tshark(self.r.pcap_out, "ipv6 && tcp.dstport == 5005", ["ipv6.src"])
        if not seen or any(s[0] != OUT6_BOARD for s in seen):
            problems.append("IPv6 map: sources outside %s, wanted only %s" % (sorted(set(map(tuple, seen))), OUT6_BOARD))
        return problems

    # flood: new sessions past a small table while a ping goes on
    FLOOD_LIMIT = 128
    # The low mark first: it stays under the high one all along.
    FLOOD_TUNE = (("nat_table_max", FLOOD_LIMIT), ("nat_table_wm_low", 50), ("nat_table_wm_high", 90))
    FLOOD_PACKETS = 6000
    FLOOD_RATE = 1500
    PING_COUNT = 125
    # Half SYNs to closed ports (reset by the outside host, so the early
    # flush has closed sessions to take), half datagrams to port 9 (no
    # flush takes those).
    FLOOD_KINDS = "udp:9,tcp:81,udp:9,tcp:82,udp:9,tcp:83"

    def nat_stats(self, when):
        """(when, typed at, seconds, active, limit, table-full count) of one
        read of the NAT statistics."""
        at = time.time()
        text, parsed = self.r.fw("natstats.req", 60)
        took = time.time() - at
        problems = fw_problems("NAT statistics %s" % when, parsed, text)
        st = result_data(parsed, 0)[52:52 + 1836]
        if problems or len(st) != 1836:
            raise CheckError("; ".join(problems) or "NAT statistics %s: %d bytes" % (when, len(st)))
        full = sum(struct.unpack_from("<I", st, side + 34 * 4)[0] for side in (1148, 1320))
        return (when, at, took, struct.unpack_from("<I", st, 16)[0], struct.unpack_from("<I", st, 84)[0], full)

    def flood(self):
        """The map rules with a table of FLOOD_LIMIT sessions (set through the
        tuneables); a ping through the translation started before a few
        thousand new flows from inside and going on after them.  The
        statistics are read on the console while the flood goes on."""
        problems = self.load("enable.req") + self.load("map.req")
        text, parsed = self.r.fw("floodtune.req")
        problems += fw_problems("NAT tuneables", parsed, text)
        k = len(self.FLOOD_TUNE)
        got = [fwrec.decode_tuneable(result_data(parsed, n)[52:52 + 104]) for n in range(k, 2 * k)]
        got = [(row["name"], row["value"]) for row in got]
        if got != list(self.FLOOD_TUNE):
            problems.append("NAT tuneables read back %s, wanted %s" % (got, list(self.FLOOD_TUNE)))
        if problems:
            return problems
        stats = [self.nat_stats("before")]
        fl = Flood(self.r, "natflood", self.r.inside, OUT_LINUX, self.PING_COUNT)
        fl.send(self.r.inside, IN_LINUX, OUT_LINUX, IN_HOST_MAC, BOARD_MAC[0], self.FLOOD_PACKETS, self.FLOOD_RATE,
                self.FLOOD_KINDS)
        # The console meanwhile (each read within a minute, or the case fails).
        end = time.monotonic() + 120
        while fl.sending() and time.monotonic() < end:
            stats.append(self.nat_stats("during"))
        problems += fl.wait()
        stats.append(self.nat_stats("after"))
        self.r.marks["flood"] = (stats, fl)
        return problems

    def flood_check(self):
        stats, fl = self.r.marks["flood"]
        problems = []
        # The console: a read typed while the flood went on, each answered.
        if not [s for s in stats if fl.start <= s[1] <= fl.end]:
            problems.append("no statistics read while the flood went on (%.1f s; reads at %s)" %
                            (fl.end - fl.start, ["%.1f" % (s[1] - fl.start) for s in stats]))
        for when, at, took, active, limit, _full in stats:
            if active > self.FLOOD_LIMIT or limit != self.FLOOD_LIMIT:
                problems.append("NAT statistics %s (%.1f s into the flood): %d active, limit %d; wanted at most %d" %
                                (when, at - fl.start, active, limit, self.FLOOD_LIMIT))
        if stats[-1][5] <= stats[0][5]:
            problems.append("the table-full count did not rise: %d -> %d" % (stats[0][5], stats[-1][5]))
        if max(s[3] for s in stats) < self.FLOOD_LIMIT * 9 // 10:
            problems.append("the table never filled: at most %d active of %d" %
                            (max(s[3] for s in stats), self.FLOOD_LIMIT))
        return problems + fl.heartbeat()

    def inside_check(self):
        leaked = tshark(self.r.pcap_out, "ip.addr == 198.51.100.0/24 || ipv6.addr == 2001:db8:1::/64",
                        ["frame.number", "_ws.col.Info"])
        return ["inside addresses outside: %s" % leaked[:10]] if leaked else []


# ---- two boards, one NAT session


def capture(dev, pcap):
    """tcpdump on a device of this namespace, once it listens."""
    p = subprocess.Popen([netns_peer.tool("tcpdump"), "--immediate-mode", "-U", "-n", "-s", "0", "-i", dev,
                          "-w", pcap], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = p.stderr.readline()
    if b"listening on" not in line:
        p.kill()
        p.wait()
        raise CheckError("tcpdump on %s: %s" % (dev, line.decode(errors="replace")))
    return p


def end_capture(p):
    time.sleep(0.5)
    p.send_signal(2)
    p.wait(20)
    p.stderr.close()


class SyncBoot(NatBoot):
    """Board A and board B both route the two wires with the same map rule;
    A's fw_sync relays its synchronisation records to B's, which writes
    them into B's device.  A TCP transfer starts through A and, paused
    halfway, is moved to B: the inside host's default route to B, the
    outside host's neighbour entry of the translated address to B's card.
    B's table is read before B sees a packet of the connection: a session
    B made itself could come out with the same port, the allocator being
    in the same state on both."""

    PORT = 5009
    SIZE = 300000

    def handover(self, requests=("enable.req", "map.req")):
        a, b = self.r, self.r.partner
        problems = []
        for board in (a, b):
            for req in requests:
                text, parsed = board.fw(req)
                problems += fw_problems("%s: %s" % (board.name, req), parsed, text)
        if problems:
            return problems
        # Both boards' frames, at the outside host.
        self.pcap = os.path.join(a.outdir, a.name + "-host-out.pcap")
        cap = capture(a.outside.veth, self.pcap)
        try:
            # Each board learns the other's card first: a board holds one
            # packet for an address it is still resolving, so the new record
            # would be lost behind the updates that follow it at once.
            self.introduce(a)
            # B relays its own records to a port of A's where nobody listens.
            b.cmd("bg fw_sync 7000 %s 7002 100" % IN_BOARD)
            a.cmd("bg fw_sync 7000 %s 7000 100" % IN_BOARD_B)
            time.sleep(1)
            problems += self.moved_transfer(a, b)
            for board in (a, b):
                text = board.cmd("reap", 150)
                if not re.search(r"fwinit: reaped \d+ status 0", text):
                    problems.append("%s: fw_sync: %s" % (board.name, "\n".join(
                        l for l in board.console.text.splitlines() if "fwsync" in l)[-800:]))
        finally:
            end_capture(cap)
        return problems

    def introduce(self, a):
        """ARP requests from the inside host naming each board as the other's
        sender (in the payload only: the bridge goes on learning the host's
        own address)."""
        def arp(sha, spa, tpa):
            mac = lambda m: bytes.fromhex(m.replace(":", ""))  # noqa: E731
            ip4 = ipaddress.IPv4Address
            return (b"\xff" * 6 + mac(IN_HOST_MAC) + b"\x08\x06" + struct.pack(">HHBBH", 1, 0x0800, 6, 4, 1) +
                    mac(sha) + ip4(spa).packed + bytes(6) + ip4(tpa).packed)
        frames = [arp(BOARD_B_MAC[0], IN_BOARD_B, IN_BOARD), arp(BOARD_MAC[0], IN_BOARD, IN_BOARD_B)]
        code = ("import socket,sys\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('host0',0))\n"
                "for f in sys.argv[1:]: s.send(bytes.fromhex(f))\n")
        rc, out = a.ns(a.inside, [sys.executable, "-c", code] + [f.hex() for f in frames])
        if rc != 0:
            raise CheckError("ARP requests from the inside host: %s" % out.strip())
        time.sleep(1)

    def before_move(self, b):
        self.b_sessions = b.fw("sessions.req")

    def moved_transfer(self, a, b):
        data = os.urandom(self.SIZE)
        half = self.SIZE // 2
        src = os.path.join(a.work, "send-moved")
        dst = src + ".got"
        with open(src, "wb") as f:
            f.write(data)
        server = a.ns_bg(a.outside, ["socat", "-u", "TCP-LISTEN:%d,reuseaddr" % self.PORT, "CREATE:%s" % dst])
        time.sleep(1)
        # The second half waits for the move (for two minutes at most).
        moved = src + ".moved"
        feed = "head -c %d %s; for i in $(seq 600); do [ -e %s ] && break; sleep 0.2; done; tail -c +%d %s" % (
            half, src, moved, half + 1, src)
        client = a.ns_bg(a.inside, ["socat", "-u", "SYSTEM:%s" % feed,
                                    "TCP:%s:%d,connect-timeout=15" % (OUT_LINUX, self.PORT)])
        problems = []
        try:
            end = time.monotonic() + 60
            while time.monotonic() < end and not (os.path.exists(dst) and os.path.getsize(dst) >= half):
                time.sleep(0.2)
            if not os.path.exists(dst) or os.path.getsize(dst) < half:
                return ["the first half did not arrive through %s" % a.name]
            if not b.console.pump("fwsync: in ", 15):
                problems.append("%s's fw_sync wrote no record: %s" % (b.name, "\n".join(
                    l for l in (a.console.text + b.console.text).splitlines() if "fwsync" in l)[-800:]))
            # What B's table holds from the records, before it sees a packet.
            self.before_move(b)
            sh("ip", "netns", "exec", a.inside.ns, "ip", "route", "replace", "default", "via", IN_BOARD_B)
            sh("ip", "netns", "exec", a.outside.ns, "ip", "neigh", "replace", OUT_BOARD, "lladdr", BOARD_B_MAC[1],
               "dev", "host0", "nud", "permanent")
            self.moved_at = len(netns_peer.read_pcap(self.pcap))
            open(moved, "w").close()
            try:
                rc = client.wait(120)
            except subprocess.TimeoutExpired:
                rc = "still running after 120 s"
            end = time.monotonic() + 20
            while time.monotonic() < end and server.poll() is None:
                time.sleep(0.5)
        finally:
            for p in (client, server):
                if p.poll() is None:
                    p.kill()
                    p.wait()
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        if rc != 0 or hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
            problems.append("TCP moved from %s to %s: client status %s, %d of %d bytes, SHA-256 %s" % (
                a.name, b.name, rc, len(got), self.SIZE, "equal" if got == data else "differs"))
        return problems

    def handover_check(self):
        problems = []
        f = "tcp.port == %d" % self.PORT
        syn = tshark(self.pcap, f + " && tcp.flags.syn == 1 && tcp.flags.ack == 0", ["eth.src", "ip.src", "tcp.srcport"])
        if len(syn) != 1 or syn[0][:2] != [BOARD_MAC[1], OUT_BOARD] or not 40000 <= int(syn[0][2]) <= 40999:
            return ["the SYN outside: %s, wanted one from %s as %s and a port of 40000-40999" %
                    (syn, BOARD_MAC[1], OUT_BOARD)]
        port = syn[0][2]
        rows = tshark(self.pcap, f + " && tcp.dstport == %d" % self.PORT, ["frame.number", "eth.src", "ip.src",
                                                                          "tcp.srcport", "tcp.len"])
        by_b = [r for r in rows if r[1] == BOARD_B_MAC[1]]
        if not any(int(r[0]) > self.moved_at and int(r[4]) > 0 for r in by_b):
            problems.append("no data left %s after the move (%d segments from it)" % (BOARD_B_MAC[1], len(by_b)))
        other = sorted(set((r[1], r[2], r[3]) for r in rows if (r[2], r[3]) != (OUT_BOARD, port)))
        if other:
            problems.append("segments outside not from %s:%s: %s" % (OUT_BOARD, port, other))
        text, parsed = getattr(self, "b_sessions", ("", {"done": None}))
        problems += fw_problems("%s: sessions" % self.r.partner.name, parsed, text)
        seen = []
        for r in parsed.get("results", [])[1:-1]:
            rec = r.get("data", b"")[52 + 12:52 + 12 + 440]
            if len(rec) == 440 and any(rec):
                d = fwrec.decode_nat_session(rec)
                seen.append((d["osrc"], d["nsrc"], d["odst"], d["odport"], d["nsport"], d["protos"][0]))
        want = (IN_LINUX, OUT_BOARD, OUT_LINUX, self.PORT, int(port), 6)
        if want not in seen:
            problems.append("%s's NAT sessions from the records %s, wanted %s" % (self.r.partner.name, seen, want))
        return problems


class StateSyncBoot(SyncBoot):
    """The sync boot's move for a state entry instead of a NAT session: no
    translation, both boards pass the connection's SYN out of the outside
    card with a synchronised state and refuse any other segment of it (out
    of that card, and into it from outside) but by a state, so B forwards
    the second half only on the entry A's records made and kept up to date
    in B's table."""

    PORT = 5011

    def files(self):
        d = super().files()
        ifout = self.r.ifs[1]
        conn = {"proto": 6, "dst": OUT_LINUX + "/32", "dport": ["eq", self.PORT]}
        rules = [rule("pass out quick keepstate statesync", ifout, match=dict(conn, tcpflags=[0x02, 0x12])),
                 rule("block out quick", ifout, match=conn),
                 rule("block in quick", ifout, match={"proto": 6, "dst": IN_LINUX + "/32"}),
                 rule("pass in"), rule("pass out")]
        d["stsync.req"] = fwrec.build_file({"requests": enable_requests() + rule_requests(rules)})
        return d

    def statemove(self):
        return self.handover(("stsync.req",))

    def before_move(self, b):
        # The listing shares the console with the kernel's messages (the
        # synchronisation's own among them), which can cut a hex line: a
        # listing with a short record is taken again.
        for _ in range(3):
            text = b.cmd("run fw_state list")
            if not re.search(r"fwinit: end fw_state status 0", text):
                raise CheckError("%s: fw_state list: %s" % (b.name, text.strip()[-600:]))
            self.b_states = text
            if all(len(r) == fwrec.STATE_SIZE for r in state_entries(text)):
                break

    def statemove_check(self):
        b = self.r.partner
        f = "tcp.port == %d" % self.PORT
        syn = tshark(self.pcap, f + " && tcp.flags.syn == 1 && tcp.flags.ack == 0",
                     ["eth.src", "ip.src", "tcp.srcport", "tcp.seq_raw"])
        if len(syn) != 1 or syn[0][:2] != [BOARD_MAC[1], IN_LINUX]:
            return ["the SYN outside: %s, wanted one from %s, untranslated" % (syn, BOARD_MAC[1])]
        sport, isn = int(syn[0][2]), int(syn[0][3])
        rows = tshark(self.pcap, f + " && tcp.dstport == %d" % self.PORT, ["frame.number", "eth.src", "tcp.len"])
        problems = []
        by_b = [(int(n), int(ln)) for n, src, ln in rows if src == BOARD_B_MAC[1]]
        if any(n <= self.moved_at for n, _ in by_b):
            problems.append("%s forwarded segments of the connection before the move" % b.name)
        if not any(n > self.moved_at and ln > 0 for n, ln in by_b):
            problems.append("no data left %s after the move (%d segments from it)" % (BOARD_B_MAC[1], len(by_b)))
        want = (6, IN_LINUX, sport, OUT_LINUX, self.PORT)
        got = [e for e in map(fwrec.decode_state, state_entries(getattr(self, "b_states", "")))
               if (e["proto"], e["src"], e.get("sport"), e["dst"], e.get("dport")) == want]
        if len(got) != 1:
            return problems + ["%s's state entries before it saw a packet: %d of the connection %s, wanted one" %
                               (b.name, len(got), want)]
        # The new record was made at the SYN; only the updates that followed
        # carry the first half's progress and the established states.
        e = got[0]
        sent = (e["sides"][0]["end"] - isn) % (1 << 32)
        if sent < self.SIZE // 2 or e["tcp_states"] != [4, 4]:
            problems.append("%s's entry before the move: %d bytes sent, TCP states %s; wanted at least %d and "
                            "both established (4)" % (b.name, sent, e["tcp_states"], self.SIZE // 2))
        return problems


# ---- authorization


class AuthBoot:
    def __init__(self, router):
        self.r = router

    def files(self):
        ifout = self.r.ifs[1]
        syn = {"tcpflags": [0x02, 0x12], "proto": 6}
        rules = [rule("auth in quick", ifout, match=dict(syn, dst=IN_LINUX + "/32")),
                 rule("auth in quick", ifout, family="inet6", match=dict(syn, dst=IN6_LINUX + "/128"))]
        return {"auth.req": fwrec.build_file({"requests": enable_requests() + rule_requests(rules)}),
                "auth.policy": b"pass 6 22\nblock 6 23\n",
                "authstats.req": fwrec.build_file({"requests": [
                    {"minor": 3, "cmd": "auth_stats", "object": "auth_stats", "mode": "r"}]})}

    # authflood: more held SYNs than the queue's slots while fw_auth answers
    # (the ring keeps one of its 32 free, to tell full from empty).
    AUTH_HOLDS = 31
    AUTH_FLOOD = 300

    def auth_stats(self, when):
        # During the flood fw_auth writes to the same console, and a line of
        # it can land inside one of fw_ctl's data lines: a record cut short
        # is read again (twice at most); anything fw_ctl reports is final.
        for _ in range(3):
            text, parsed = self.r.fw("authstats.req", 60)
            problems = fw_problems("authorization statistics %s" % when, parsed, text)
            data = result_data(parsed, 0)[52:52 + 48]
            if problems:
                raise CheckError("; ".join(problems))
            if len(data) == 48:
                return dict(fwrec.decode_auth_stats(data), when=when, at=time.time())
        raise CheckError("authorization statistics %s: %d bytes, three times" % (when, len(data)))

    def authflood(self):
        """SYNs to 22 from outside, each held for fw_auth, many more than the
        queue holds and faster than fw_auth answers them; a ping from outside
        (passed without asking) meanwhile and after."""
        text, parsed = self.r.fw("auth.req")
        problems = fw_problems("auth rules", parsed, text)
        if problems:
            return problems
        stats = [self.auth_stats("before")]
        fl = Flood(self.r, "authflood", self.r.outside, IN_LINUX, 80)
        self.r.cmd("bg fw_auth %d /etc/fw/auth.policy" % self.AUTH_HOLDS)
        fl.send(self.r.outside, OUT_LINUX, IN_LINUX, OUT_HOST_MAC, BOARD_MAC[1], self.AUTH_FLOOD, 150, "tcp:22")
        end = time.monotonic() + 60
        while fl.sending() and time.monotonic() < end:
            stats.append(self.auth_stats("during"))
        problems += fl.wait()
        # fw_auth has its answers to give: as many packets as the queue holds
        # at once.
        text = self.r.cmd("reap", 180)
        if not re.search(r"fwinit: reaped \d+ status 0", text):
            problems.append("fw_auth did not answer %d held packets:\n%s" % (self.AUTH_HOLDS, "\n".join(
                l for l in text.splitlines() if "fwauth" in l and "data" not in l)[-1500:]))
        stats.append(self.auth_stats("after"))
        self.r.marks["authflood"] = (stats, fl)
        return problems

    def authflood_check(self):
        stats, fl = self.r.marks["authflood"]
        problems = []
        if not [s for s in stats if fl.start <= s["at"] <= fl.end + 1]:
            problems.append("no statistics read while the flood went on")
        b, a = stats[0], stats[-1]
        if a["held"] - b["held"] < self.AUTH_HOLDS or a["noroom"] <= b["noroom"]:
            problems.append("authorization statistics held %d -> %d, no room %d -> %d: wanted at least %d held and "
                            "some refused for want of room" % (b["held"], a["held"], b["noroom"], a["noroom"],
                                                               self.AUTH_HOLDS))
        return problems + fl.heartbeat()

    def auth_run(self):
        text, parsed = self.r.fw("auth.req")
        problems = fw_problems("auth rules", parsed, text)
        self.r.cmd("bg fw_auth 4 /etc/fw/auth.policy")
        self.r.ns_bg(self.r.inside, ["socat", "TCP6-LISTEN:22,reuseaddr,fork", "SYSTEM:true"])
        self.r.ns_bg(self.r.inside, ["socat", "TCP4-LISTEN:22,reuseaddr,fork", "SYSTEM:true"])
        # The frames are addressed to the board: left to itself the sender may
        # fall back to link broadcast for IPv6 when its own neighbour lookup
        # fails, and a router rightly forwards nothing received as broadcast.
        script = ("from scapy.all import *\nconf.verb=0\nimport sys\nout=[]\n"
                  "for dst, mk in (('%s', IP), ('%s', IPv6)):\n"
                  "  for port in (22, 23):\n"
                  "    p = mk(dst=dst)/TCP(sport=41000+port, dport=port, flags='S', seq=123456)\n"
                  "    b = raw(p); sendp(Ether(src='%s', dst='%s')/p, iface='host0')\n"
                  "    out.append(b.hex()); time.sleep(2)\n"
                  "print('SENT ' + ' '.join(out))\n" % (IN_LINUX, IN6_LINUX, OUT_HOST_MAC, BOARD_MAC[1]))
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script], timeout=120)
        sent = [l.split()[1:] for l in out.splitlines() if l.startswith("SENT ")]
        self.r.marks["sent"] = sent[0] if rc == 0 and sent else []
        if rc != 0:
            problems.append("scapy from outside: %s" % out)
        time.sleep(3)
        text = self.r.cmd("reap", 60)
        self.r.marks["auth"] = self.r.console.text
        if not re.search(r"fwinit: reaped \d+ status 0", text):
            problems.append("fw_auth did not answer four held packets:\n%s" %
                            "\n".join(l for l in self.r.console.text.splitlines() if "fwauth" in l)[-2000:])
        return problems

    def once(self):
        """The sending and answering, for whichever case comes first."""
        if "auth_problems" not in self.r.marks:
            self.r.marks["auth_problems"] = self.auth_run()
        return self.r.marks["auth_problems"]

    def check4(self):
        return self.check_version(4)

    def check6(self):
        return self.check_version(6)

    def check_version(self, version):
        problems = []
        sent = [bytes.fromhex(h) for h in self.r.marks.get("sent", [])]
        if len(sent) != 4:
            return ["the held SYNs were not sent"]
        inside = [p for src, p in ip_packets(self.r.pcap_in) if src == mac(BOARD_MAC[0])]
        held = re.findall(r"fwauth: held (\d+) index -?\d+ proto 6 dport (\d+)", self.r.marks.get("auth", ""))
        for i, pkt in enumerate(sent):
            v6 = pkt[0] >> 4 == 6
            if v6 != (version == 6):
                continue
            name = "IPv6" if v6 else "IPv4"
            want = pkt[:7] + bytes([pkt[7] - 1]) + pkt[8:] if v6 else ipv4_forwarded(pkt)
            port = 22 if i % 2 == 0 else 23
            if (str(i), str(port)) not in held:
                problems.append("fw_auth did not report the %s SYN to %d as held %d: %s" % (name, port, i, held))
            if port == 22 and want not in inside:
                near = [p.hex() for p in inside if len(p) == len(pkt) and p[-20:-16] == pkt[-20:-16]]
                problems.append("the %s SYN to 22 passed by fw_auth is not on the inside wire as sent "
                                "(but TTL and checksum): want %s, seen %s" % (name, want.hex(), near))
            if port == 23 and any(p[-20:] == pkt[-20:] for p in inside):
                problems.append("the %s SYN to 23 blocked by fw_auth reached the inside" % name)
        return problems


# ---- the boots


def run_boot(args, outdir, name, make_cases, nics=(TULIP, TULIP), ifs=("tlp0", "tlp1"), out_routes=(), before=(),
             pair=False):
    router = Router(args, outdir, name, {}, nics=nics, ifs=ifs, out_routes=out_routes)
    partner = router.partner = Router(args, outdir, name + "-b", {}, nics=nics, ifs=ifs, board=1) if pair else None
    cases = make_cases(router)
    # A case name this boot does not have would otherwise be skipped in
    # silence, and the boot reported as passing.
    unknown = [c for c in (args.cases or []) if c not in cases["cases"]]
    if unknown:
        return {"cases": ["no case %s in boot %s (it has %s)" % (", ".join(unknown), name, ", ".join(cases["cases"]))]}
    files = {}
    for c in cases["objects"]:
        files.update(c.files())
    router.files = files
    boards = [router] + ([partner] if partner else [])
    problems = {}
    try:
        router.open()
        if partner:
            partner.files = files
            partner.open(join=router)
            partner.boot()
        router.boot()
        for line in before:
            text = router.cmd(line)
            if not re.search(r"^fwinit: \S+ .* error 0$", text, re.M):
                problems["setup"] = ["%r: %s" % (line, text.strip()[-300:])]
        for cname, (run, _check) in cases["cases"].items():
            if args.cases and cname not in args.cases:
                continue
            try:
                problems[cname] = run()
            except (CheckError, subprocess.SubprocessError, OSError, netns_peer.PeerError) as e:
                problems[cname] = [str(e)]
        problems["halt"] = [p for b in reversed(boards) for p in b.halt()]
    finally:
        # What a boot's cases set up beside the router (more hosts on its
        # wires) goes before the wires do.
        for c in cases["objects"]:
            if hasattr(c, "close"):
                c.close()
        for b in reversed(boards):
            b.close()
    for cname, (_run, check) in cases["cases"].items():
        if args.cases and cname not in args.cases:
            continue
        if check is not None and not problems.get(cname):
            try:
                problems[cname] = check()
            except (CheckError, subprocess.SubprocessError, OSError, ValueError, KeyError, IndexError,
                    netns_peer.PeerError) as e:
                problems[cname] = ["%s: %s" % (type(e).__name__, e)]
    return problems


def filter_boot(args, outdir, nics=(TULIP, TULIP), ifs=("tlp0", "tlp1"), name="filter", before=()):
    # Every case of this boot stands on the rules the load case loads.
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        f = FilterBoot(router)
        return {"objects": [f], "cases": {
            "load": (f.load, None), "tune": (f.tune, None), "readonly": (f.readonly, None), "user": (f.user, None), "rst": (f.rst, f.rst_check), "rst6": (f.rst6, f.rst6_check), "icmp": (f.icmp, f.icmp_check),
            "ports": (f.ports, f.ports_check), "fastroute": (f.fastroute, f.fastroute_check),
            "log": (f.log, f.log_check), "logpad": (f.logpad, f.logpad_check), "cksum": (lambda: [], lambda: cksum_check(router))}}
    return run_boot(args, outdir, name, make, nics=nics, ifs=ifs,
                    out_routes=[("route", "add", "198.51.100.0/24", "via", OUT_BOARD),
                                ("-6", "route", "add", "2001:db8:1::/64", "via", OUT6_BOARD)], before=before)


def nat_boot(args, outdir, nics=(TULIP, TULIP), ifs=("tlp0", "tlp1"), name="nat", only=None, before=()):
    def make(router):
        n = NatBoot(router)
        cases = {"map": (n.map, n.map_check), "lossy": (n.lossy, n.lossy_check), "syncout": (n.syncout, n.syncout_check),
                 "rdr": (n.rdr, None),
                 "bimap": (n.bimap, None),
                 "mapblock": (n.mapblock, None), "map6": (n.map6, None),
                 "flood": (n.flood, n.flood_check),
                 "inside": (lambda: [], n.inside_check), "cksum": (lambda: [], lambda: cksum_check(router))}
        # The lossy transfer and the flood are their own boots' (natloss,
        # natflood).
        cases = {k: v for k, v in cases.items() if (k in only if only else k not in ("lossy", "flood"))}
        return {"objects": [n], "cases": cases}
    # The outside knows no inside network: only the translated addresses,
    # the bimap and map-block ones through the board.
    return run_boot(args, outdir, name, make, nics=nics, ifs=ifs,
                    out_routes=[("route", "add", BLOCK_NET, "via", OUT_BOARD),
                                ("route", "add", BIMAP_OUT + "/32", "via", OUT_BOARD)], before=before)


def auth_boot(args, outdir):
    def make(router):
        a = AuthBoot(router)
        return {"objects": [a], "cases": {"auth": (a.once, a.check4), "auth6": (a.once, a.check6),
                                         "authflood": (a.authflood, a.authflood_check)}}
    return run_boot(args, outdir, "auth", make,
                    out_routes=[("route", "add", "198.51.100.0/24", "via", OUT_BOARD),
                                ("-6", "route", "add", "2001:db8:1::/64", "via", OUT6_BOARD)])


def ex_boot(args, outdir):
    """The outside card a 3c905C with its receive checksums on (IPv4, TCP
    and UDP: capability bits 0x3f00)."""
    return nat_boot(args, outdir, nics=(TULIP, EX), ifs=("tlp0", "ex0"), name="ex", only=("map", "cksum"),
                    before=["caps ex0 3f00"])


def natloss_boot(args, outdir):
    """Frames lost at random (3 in 100, seeded) both ways on the outside
    card."""
    return nat_boot(args, outdir, nics=(TULIP, TULIP + ",tx-loss=3,rx-loss=3,loss-seed=7"), name="natloss",
                    only=("lossy", "cksum"))


def natflood_boot(args, outdir):
    """A small NAT table flooded with new sessions from inside; none of the
    flows refused a session may leave untranslated."""
    return nat_boot(args, outdir, name="natflood", only=("flood", "inside"))


def sync_boot(args, outdir):
    def make(router):
        s = SyncBoot(router)
        return {"objects": [s], "cases": {"handover": (s.handover, s.handover_check)}}
    return run_boot(args, outdir, "sync", make, pair=True)


def stsync_boot(args, outdir):
    def make(router):
        s = StateSyncBoot(router)
        return {"objects": [s], "cases": {"statemove": (s.statemove, s.statemove_check)}}
    # No translation: the outside host reaches the inside network through A
    # (and, once its neighbour entry of A's address is B's card, through B).
    return run_boot(args, outdir, "stsync", make, pair=True,
                    out_routes=[("route", "add", "198.51.100.0/24", "via", OUT_BOARD)])


BOOTS = {"filter": filter_boot, "nat": nat_boot, "auth": auth_boot, "ex": ex_boot, "natloss": natloss_boot,
         "natflood": natflood_boot, "sync": sync_boot, "stsync": stsync_boot}


def main(boots=None, doc=None, tools=()):
    """Runs BOOTS (name -> function(args, outdir) -> {case: problems}), all
    or the one --only names: the command line of every router harness.
    TOOLS are the programs its boots need beyond the common ones (a missing
    one fails before any boot)."""
    boots = BOOTS if boots is None else boots
    ap = argparse.ArgumentParser(description=(doc or __doc__).split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True, help="the kernel proper")
    ap.add_argument("--mkffsimage", required=True)
    ap.add_argument("--progs", required=True, help="the directory of the board's user programs")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="400G")
    ap.add_argument("--timeout", type=int, default=1500)
    ap.add_argument("--boot-timeout", type=float, default=300)
    ap.add_argument("--only", help="only the boot of this name")
    ap.add_argument("--cases", nargs="*", help="only these cases of the boot")
    ap.add_argument("--list", action="store_true", help="the boots and their cases")
    args = ap.parse_args()
    if args.cases:
        # Names separated by commas or given one by one.
        args.cases = [c for a in args.cases for c in a.split(",") if c]
    for a in ("emu", "kernel", "mkffsimage", "progs", "dir"):
        setattr(args, a, os.path.abspath(getattr(args, a)))
    os.makedirs(args.dir, exist_ok=True)
    for t in ("ip", "tshark", "text2pcap", "tcpdump", "socat", "hping3", "nmap", "ping", "traceroute") + tuple(tools):
        netns_peer.tool(t)
    failed = False
    if args.only and args.only not in boots:
        print("FAIL no boot %s (there are %s)" % (args.only, ", ".join(boots)))
        return 1
    for name, fn in boots.items():
        if args.only and name != args.only:
            continue
        t0 = time.monotonic()
        try:
            problems = fn(args, args.dir)
        except (netns_peer.PeerError, CheckError, subprocess.SubprocessError, OSError) as e:
            problems = {"boot": [str(e)]}
        for cname, probs in problems.items():
            print("%s %s.%s" % ("FAIL" if probs else "ok", name, cname))
            for p in probs:
                print("  " + p)
            failed = failed or bool(probs)
        print("%s %s (%.0f s)" % ("FAIL" if any(problems.values()) else "ok", name, time.monotonic() - t0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
