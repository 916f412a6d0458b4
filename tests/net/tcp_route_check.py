#!/usr/bin/env python3
"""TCP's limits and controls on the board against Linux: the reset rate
limit, keepalive, path MTU through a Linux router and the drop request.

The machinery is tests/net/tcp_check.py's: the test image boots with the
caches modelled, a Tulip on a tap of a namespace of its own where Linux
holds 192.0.2.1/24 (tests/net/netns_peer.py), and the board program
tests/user/tcp_peer.c runs the boot's commands.  Here Linux also forwards
to a far host, 198.51.100.2 and .3 in a namespace of its own behind a
veth whose MTU is 1500 until the first path-MTU case lowers Linux's end
to 1280.  Virtual
time is kept to the host's clock (--realtime): the rate limit and the
keepalive timeline are judged by the capture's.

One boot, "control", its cases in order:

  rst   hping3 sends 300 SYNs within a second to a closed port of the
        board: the capture holds at most 100 resets from the board (and at
        least 50: the limit, not a lost burst).
  drop  Linux connects to the board and sends 4 bytes; the board drops
        the connection through net.inet.tcp.drop with the 256-byte
        request (foreign then local address): one reset on the wire,
        ECONNRESET on Linux's socket, ECONNABORTED on the board's.
  pmtuheld
        The board sends 1 MiB of its pattern to socat on .3; a quarter of
        the way the far link shrinks to 1280 and Linux answers the board's
        1500-byte don't-fragment datagrams with fragmentation needed, MTU
        1280.  That is below what the path already carried: the board
        holds the report until its retransmission timeout (its first
        retransmission 0.5 s or more after the report).
  pmtu  The same to .2 over the shrunk link: the first report is believed
        at once.
        In both, from the board's first retransmission on no segment
        carries more than 1228 bytes (1280 less 40 bytes of headers and 12
        of timestamps), and the far file's sha256sum is the pattern's.
  keep  keepidle 6, keepintvl 2 and keepcnt 4 slow ticks (500 ms each);
        the board connects to Linux with SO_KEEPALIVE, then Linux's
        namespace drops every IPv4 datagram in and out (nftables): the
        board sends 4 keepalive probes (a fifth at 7 s when its 500 ms
        clock and the timer fall due in one tick), the first 3 s after
        the last segment it had, the others 1 s apart, then gives up
        with ETIMEDOUT and a reset.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import link_check  # noqa: E402
import netns_peer  # noqa: E402
from link_check import CheckError  # noqa: E402
from tcp_check import BOARD, CMD_PORT, LINUX, NIC, PREFIX, RTC_TIME, Case, pattern, run_split, send_commands, \
    sha256sum  # noqa: E402

FAR_LINUX = "198.51.100.1"  # the router's end of the far link
FAR_HOST = "198.51.100.2"
FAR_HOST2 = "198.51.100.3"  # its own path-MTU host route
FAR_MTU = 1280
HOLD_PORT = 4998
ETIMEDOUT, ECONNABORTED = 60, 53
SLOW_TICK = 0.5
# The emulator keeps virtual time to the host's clock (--realtime), but a
# busy guest falls behind and an idle one then catches up at speed: cases
# judged by the capture's clock start after an idle spell.
CATCH_UP_MS = 3000


def tshark_fields(pcap, filt, fields):
    argv = ["tshark", "-n", "-r", pcap, "-Y", filt, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    rc, out = run_split(argv, timeout=120)
    if rc != 0:
        raise CheckError("tshark -Y %s failed (%d): %s" % (filt, rc, out))
    return [line.split("\t") for line in out.splitlines() if line.strip()]


def tshark_problems(pcap):
    """tshark's verdict on every frame: checksums, malformed frames, expert
    errors; but the TCP checksum of a segment quoted in part by an ICMP
    error cannot come out right, and Linux's forwarding may pass on a TCP
    checksum of 0xffff (the other form of zero)."""
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    rc, out = run_split(["tshark", "-n", "-r", pcap, "-d", "tcp.port==5000-5099,data"] +
                        netns_peer.TSHARK_EPHEMERAL_DATA + [
                         "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                         "-Y", '(ip.checksum.status == "Bad" || icmp.checksum.status == "Bad" || _ws.malformed || '
                         '(!icmp && ((tcp.checksum.status == "Bad" && !(tcp.checksum.ffff && ip.src != %s)) || '
                         '_ws.expert.severity == error)))' % BOARD], timeout=120)
    if rc != 0:
        return ["tshark failed (%d): %s" % (rc, out)]
    return ["tshark flags:\n" + out[:4000]] if out.strip() else []


def release(tag):
    """Ends the board's hold for tag."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(tag.encode(), (BOARD, HOLD_PORT))


class Resets(Case):
    """A SYN burst to a closed port: resets within the per-second limit."""

    tag = "rst"
    port = 5010
    count = 300
    limit = 100

    def __init__(self, outdir):
        self.hping = None

    def commands(self):
        return ["sleep", str(CATCH_UP_MS), "hold", self.tag, str(HOLD_PORT)]

    def peer_part(self, board):
        # 1 ms apart, so that a loaded host still puts the whole burst
        # inside the one second the limit is judged over.
        try:
            self.hping = run_split(["timeout", "60", "hping3", "-q", "-S", "-p", str(self.port), "-c", str(self.count),
                                    "-i", "u1000", BOARD], timeout=90)
            time.sleep(1.5)
        finally:
            release(self.tag)

    def check(self, board):
        syns = tshark_fields(board.pcap, "ip.src == %s && tcp.dstport == %d && tcp.flags.syn == 1 && "
                             "tcp.flags.ack == 0" % (LINUX, self.port), ["frame.time_epoch"])
        resets = tshark_fields(board.pcap, "ip.src == %s && tcp.srcport == %d && tcp.flags.reset == 1"
                               % (BOARD, self.port), ["frame.time_epoch"])
        times = [float(r[0]) for r in syns]
        if len(times) != self.count or times[-1] - times[0] >= 1.0:
            return ["hping3 put %d SYNs on the wire over %.2f s, wanted %d within a second (%s)" %
                    (len(times), times[-1] - times[0] if times else 0, self.count, self.hping)]
        if not self.limit // 2 <= len(resets) <= self.limit:
            return ["the board answered %d SYNs to its closed port with %d resets, wanted %d to %d" %
                    (len(times), len(resets), self.limit // 2, self.limit)]
        return []


class Drop(Case):
    """net.inet.tcp.drop on an established connection."""

    tag = "drop"
    port = 5020

    def __init__(self, outdir):
        self.result = None

    def commands(self):
        return ["x", self.tag, str(self.port)]

    def peer_part(self, board):
        with socket.create_connection((BOARD, self.port), timeout=30) as s:
            s.sendall(b"drop")
            try:
                got = s.recv(16)
                self.result = "read %r" % got
            except ConnectionResetError:
                self.result = "ECONNRESET"
            except OSError as e:
                self.result = str(e)

    def check(self, board):
        problems = []
        if self.result != "ECONNRESET":
            problems.append("Linux's socket after the drop: %s, wanted ECONNRESET" % self.result)
        lines = board.user_lines("tcpdrop", self.tag)
        if [w[2:] for w in lines] != [["0", str(ECONNABORTED)]]:
            problems.append("the board's drop lines %s, wanted the request taken and the read ECONNABORTED" % lines)
        resets = tshark_fields(board.pcap, "ip.src == %s && tcp.srcport == %d && tcp.flags.reset == 1"
                               % (BOARD, self.port), ["tcp.seq"])
        if len(resets) != 1:
            problems.append("%d resets from the board's port %d, wanted 1" % (len(resets), self.port))
        return problems


class PathMtu(Case):
    """Bulk data through a router whose far link is 1280 bytes: the first
    report is below anything the path carried, and believed at once."""

    tag = "pmtu"
    port = 5030
    dest = FAR_HOST
    size = 1 << 20
    most = FAR_MTU - 40 - 12

    def __init__(self, outdir):
        self.got = os.path.join(outdir, self.tag + ".got")
        self.want = os.path.join(outdir, self.tag + ".want")
        self.socat = None

    def commands(self):
        return ["c", self.tag, self.dest, str(self.port), str(self.size)]

    def handlers(self):
        return {}

    def before_commands(self, board):
        # Nothing of an earlier run's: the held case watches the file grow.
        for path in (self.got, self.want):
            if os.path.exists(path):
                os.unlink(path)
        # Unidirectional: the far side's close after the board's FIN ends
        # the board's read.
        self.socat = board.peer.spawn(
            [netns_peer.tool("ip"), "netns", "exec", board.far.ns, "timeout", "600", netns_peer.tool("socat"), "-u",
             "TCP-LISTEN:%d,bind=%s,reuseaddr" % (self.port, self.dest), "CREATE:" + self.got],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(0.5)
        if self.socat.poll() is not None:
            raise CheckError("socat on the far host ended at once: %s" % self.socat.stderr.read().decode())

    def check(self, board):
        problems = []
        try:
            self.socat.wait(30)
        except subprocess.TimeoutExpired:
            problems.append("socat on the far host still runs")
        sent = board.user_lines("tcpsent", self.tag)
        if [w[2:] for w in sent] != [[str(self.size), "0", "0"]]:
            problems.append("the board's lines %s, wanted %d bytes sent and a clean end" % (sent, self.size))
        if not os.path.exists(self.got):
            return problems + ["nothing reached the far host"]
        with open(self.want, "wb") as f:
            f.write(pattern(self.size))
        a, b = sha256sum(self.want), sha256sum(self.got)
        if a != b:
            problems.append("the far host got %d bytes, %s; the pattern is %s" % (os.path.getsize(self.got), b, a))
        needfrag = tshark_fields(board.pcap, "icmp.type == 3 && icmp.code == 4 && ip.dst == %s && tcp.dstport == %d"
                                 % (BOARD, self.port), ["frame.number", "icmp.mtu", "frame.time_epoch"])
        if not needfrag or any(r[1] != str(FAR_MTU) for r in needfrag):
            return problems + ["fragmentation needed from Linux's forwarding: %s, wanted MTU %d" % (needfrag, FAR_MTU)]
        segs = tshark_fields(board.pcap, "ip.src == %s && tcp.dstport == %d && tcp.len > 0" % (BOARD, self.port),
                             ["frame.number", "tcp.seq", "tcp.len", "ip.len", "frame.time_epoch"])
        segs = [[int(v) for v in r[:4]] + [float(r[4])] for r in segs]
        first_icmp = int(needfrag[0][0])
        full = [s for s in segs if s[0] < first_icmp and s[2] == 1448]
        if not full:
            problems.append("no 1448-byte segment tried the path before Linux's report")
        # The first segment starting below what was already sent.
        end, rexmit = 0, None
        for s in segs:
            if s[1] < end:
                rexmit = s
                break
            end = max(end, s[1] + s[2])
        if rexmit is None:
            return problems + ["the board never retransmitted"]
        big = [s[:4] for s in segs if s[0] >= rexmit[0] and (s[2] > self.most or s[3] > FAR_MTU)]
        if big:
            problems.append("%d segments from frame %d on carry more than %d bytes (frame, seq, length, IP length): %s"
                            % (len(big), rexmit[0], self.most, big[:8]))
        return problems + self.timing(rexmit[4] - float(needfrag[0][2]))

    def timing(self, wait):
        return []


class PathMtuHeld(PathMtu):
    """Bulk data over a far link of 1500 bytes that drops to 1280 under
    way: the report is below what the path already carried, so it is held
    until the retransmission timeout confirms it."""

    tag = "pmtuheld"
    port = 5031
    dest = FAR_HOST2

    def before_commands(self, board):
        super().before_commands(board)
        self.lowered = None

        def lower():
            # A quarter of the data across, the far link shrinks.
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline and self.socat.poll() is None:
                if os.path.exists(self.got) and os.path.getsize(self.got) >= self.size // 4:
                    self.lowered = subprocess.run([netns_peer.tool("ip"), "link", "set", board.far.veth, "mtu",
                                                   str(FAR_MTU)], capture_output=True, text=True, timeout=30)
                    return
                time.sleep(0.02)
        self.thread = threading.Thread(target=lower, daemon=True)
        self.thread.start()

    def check(self, board):
        self.thread.join(30)
        if self.lowered is None or self.lowered.returncode != 0:
            return ["lowering the far link's MTU: %s" % (self.lowered,)]
        return super().check(board)

    def timing(self, wait):
        # Believed at once, the report would be answered within
        # milliseconds; the shortest timeout is a second.
        if wait < 0.5:
            return ["the first retransmission came %.3f s after Linux's report, wanted a timeout's wait" % wait]
        return []


class Keepalive(Case):
    """Keepalive probes to a peer that went silent."""

    tag = "keep"
    port = 5040
    idle, intvl, cnt = 6, 2, 4
    ruleset = ("table ip tpkeep {\n"
               " chain tpin { type filter hook input priority 0; policy drop; }\n"
               " chain tpfwd { type filter hook forward priority 0; policy drop; }\n"
               " chain tpout { type filter hook output priority 0; policy drop; }\n"
               "}\n")

    def __init__(self, outdir):
        self.listener = None
        self.conn = []
        self.nft = None

    def commands(self):
        words = ["sleep", str(CATCH_UP_MS)]
        for name, v in (("keepidle", self.idle), ("keepintvl", self.intvl), ("keepcnt", self.cnt)):
            words += ["sysctl", "net.inet.tcp." + name, str(v)]
        return words + ["k", self.tag, LINUX, str(self.port), "30000"]

    def before_commands(self, board):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LINUX, self.port))
        self.listener.listen(1)
        self.listener.settimeout(600)

        def accept():
            try:
                self.conn.append(self.listener.accept()[0])
            except OSError:
                pass
        threading.Thread(target=accept, daemon=True).start()

    def peer_part(self, board):
        # The board's connect has returned: Linux falls silent.
        r = subprocess.run([netns_peer.tool("nft"), "-f", "-"], input=self.ruleset, capture_output=True, text=True,
                           timeout=30)
        self.nft = (r.returncode, r.stdout + r.stderr)

    def cleanup(self):
        subprocess.run([netns_peer.tool("nft"), "delete", "table", "ip", "tpkeep"], capture_output=True, timeout=30)
        for c in self.conn:
            c.close()
        if self.listener is not None:
            self.listener.close()

    def check(self, board):
        problems = []
        if self.nft is None or self.nft[0] != 0:
            problems.append("nft: %s" % (self.nft,))
        for name, v in (("keepidle", self.idle), ("keepintvl", self.intvl), ("keepcnt", self.cnt)):
            lines = board.user_lines("insysctl", "net.inet.tcp." + name)
            if len(lines) != 1 or lines[0][3:] != [str(v), "0"]:
                problems.append("setting net.inet.tcp.%s: %s" % (name, lines))
        keep = board.user_lines("tcpkeep", self.tag)
        if len(keep) != 1 or keep[0][2] != str(ETIMEDOUT):
            problems.append("the board's keepalive line %s, wanted ETIMEDOUT (%d)" % (keep, ETIMEDOUT))
        conn = "tcp.port == %d" % self.port
        linux = tshark_fields(board.pcap, "ip.src == %s && %s" % (LINUX, conn), ["frame.time_epoch"])
        after = tshark_fields(board.pcap, "ip.src == %s && %s && tcp.flags.syn == 0" % (BOARD, conn),
                              ["frame.time_epoch", "tcp.flags.reset", "tcp.analysis.keep_alive", "tcp.seq", "tcp.ack",
                               "tcp.len"])
        if not linux or not after:
            return problems + ["the keepalive connection is not in the capture"]
        last = float(linux[-1][0])
        after = [r for r in after if float(r[0]) > last]
        # tshark names each probe a keep-alive: one byte or none, just left
        # of the window.  Besides them only the handshake's last ACK and
        # the reset.
        probes = [float(r[0]) - last for r in after if r[1] != "1" and r[2] != ""]
        resets = [float(r[0]) - last for r in after if r[1] == "1"]
        other = [r for r in after if r[1] != "1" and r[2] == "" and r[3:] != ["1", "1", "0"]]
        gaps = [b - a for a, b in zip(probes, probes[1:])]
        when = "probes at %s s after Linux's last segment, resets at %s" % (
            ["%.2f" % t for t in probes], ["%.2f" % t for t in resets])
        # The board counts idle time on its 500 ms clock: when that clock and
        # the connection's timer fall due in one tick, the timer can run first
        # and see one tick less, so a last probe at exactly idle + cnt * intvl
        # is the count's edge, not a fault (the host tests hold the count).
        if len(probes) not in (self.cnt, self.cnt + 1) or other:
            problems.append("%d probes, wanted %d, and other segments %s: %s" % (len(probes), self.cnt, other, when))
        elif abs(probes[0] - self.idle * SLOW_TICK) > 0.75 or any(abs(g - self.intvl * SLOW_TICK) > 0.6 for g in gaps):
            problems.append("probe times wrong, wanted the first at %.1f s and %.1f s between them: %s" %
                            (self.idle * SLOW_TICK, self.intvl * SLOW_TICK, when))
        if len(resets) != 1 or (probes and resets[0] < probes[-1]):
            problems.append("the board's reset when it gave up: %s" % when)
        return problems


class Far:
    """The far namespace: host0 with FAR_HOST/24 and FAR_HOST2 on a veth
    to this namespace's FAR_LINUX, MTU 1500 at both ends at first (the
    held report's case lowers this end's to 1280)."""

    def __init__(self, tag):
        self.ns = "%s%d-far" % (netns_peer.NS_PREFIX, os.getpid())
        self.veth = tag + "r"

    def sh(self, *argv):
        r = subprocess.run([netns_peer.tool(argv[0])] + list(argv[1:]), capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise CheckError("%s: %s" % (" ".join(argv), (r.stdout + r.stderr).strip()))

    def open(self):
        try:
            inside = ["ip", "netns", "exec", self.ns]
            self.sh("ip", "netns", "add", self.ns)
            self.sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", "host0")
            self.sh("ip", "link", "set", "host0", "netns", self.ns)
            self.sh("ip", "addr", "add", FAR_LINUX + "/24", "dev", self.veth)
            self.sh("ip", "link", "set", self.veth, "up")
            self.sh(*inside, "ip", "link", "set", "lo", "up")
            self.sh(*inside, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1")
            self.sh(*inside, "ip", "addr", "add", FAR_HOST + "/24", "dev", "host0")
            self.sh(*inside, "ip", "addr", "add", FAR_HOST2 + "/24", "dev", "host0")
            self.sh(*inside, "ip", "link", "set", "host0", "up")
            self.sh(*inside, "ip", "route", "add", "default", "via", FAR_LINUX)
            with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
                f.write("1\n")
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        subprocess.run([netns_peer.tool("ip"), "link", "del", self.veth], capture_output=True, timeout=30)
        subprocess.run([netns_peer.tool("ip"), "netns", "del", self.ns], capture_output=True, timeout=30)


BOOTS = {"control": [Resets, Drop, PathMtuHeld, PathMtu, Keepalive]}


def run_boot(args, name, outdir):
    cases = [c(outdir) for c in BOOTS[name]]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "tr%d" % (os.getpid() % 100000)
    commands = ["route", "198.51.100.0/24", LINUX] + [w for c in cases for w in c.commands()]

    def cmds(board):
        for c in cases:
            c.before_commands(board)
        send_commands(commands)
    handlers = {"cmds": cmds}
    for c in cases:
        handlers.update(c.handlers())
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        far = Far(tap).open()
        try:
            argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                    "--cache", "strict", "--stats", "--realtime", "--nic", NIC + ",net=tap:" + tap,
                    args.kernel, "ktest=link_board.*", "link_board", "tpcmd=a,%s/%d,n,%d" % (BOARD, PREFIX, CMD_PORT)]
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
            board.tap, board.pcap, board.peer, board.far = tap, pcap, peer, far
            problems = board.pump(handlers)
            peer.stop_capture()
        finally:
            for c in cases:
                if hasattr(c, "cleanup"):
                    c.cleanup()
            far.close()
    problems += link_check.judge_boot(board)
    if not board.user_lines("inaddr"):
        problems.append("the board did not configure its address")
    route = board.user_lines("inroute")
    if len(route) != 1 or route[0][-1] != "0":
        problems.append("the board's route to the far link: %s" % route)
    problems += link_check.check_cases(board, cases, lambda c, p: "%s: %s" % (c.tag, p))
    problems += tshark_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(BOOTS, run_boot), "40G", 600)


if __name__ == "__main__":
    sys.exit(main())
