#!/usr/bin/env python3
"""Diskless boots of the kernel: the root over NFS, found by DHCP or BOOTP.

The kernel boots in the emulator with the caches modelled (--cache strict)
and a 21143 Tulip on a tap of a network namespace (tests/net/netns_peer.py)
where Linux holds 198.51.100.1/24 and runs the servers of
tests/net/boot_peers.py.  No boot device is named, so the kernel asks;
the console is answered as an operator would: root device "tlp0", no dump
device, file system "nfs" (or "generic").  The root is Ganesha's export of
the tree tools/export-tree.py lays out from tests/net/nfsroot.manifest,
whose init (tests/user/nfsroot_init.c) reads a file of the export, writes
a report the server's side reads back, and halts.

Boots (each attempt is one pass of the root dialog, in order):

  dnsmasq    DHCP from dnsmasq: the kernel's configuration lines, "root on"
             the server name and path, init's report in the export
  dhcpd      the same from ISC dhcpd, file system answered "generic"
  udhcpd     the same from busybox udhcpd, whose replies are broadcast
  bootp      a BOOTP-only server: "BOOTP next-server", the same root
  failures   three attempts: an 80-byte root path (the missing-options
             failure, the interface left with its address); a port mapper
             with no mount daemon registered; the scripted server that
             speaks MOUNT 1 and NFS 2 only, reached after MOUNT 3 and 2
             are refused, whose root has no init (asked for, "halt")
  silent     no server at all (net=pcap:, time running ahead while the
             board waits): eight discovers at 0, 1, 3, 6, 10, 15, 20 and
             25 s, three "nfs_boot: timeout...", "cannot mount root,
             error = 60", the dialog again

tshark reads every capture: the board's DHCP datagrams (556 bytes, the
message types, the parameter list, vendor class, requested lease and
server), its RPC calls (from reserved ports, one transaction counter from
0xffffff01, GETPORTs, MNT versions and path, NFS procedures and names), no
malformed frame; each request the board sends is compared byte for byte
with the one boot_peers.board_request makes.  Anything missing is a
failure.
"""
import argparse
import os
import re
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import boot_peers  # noqa: E402
import netns_peer  # noqa: E402
import nfs_peer  # noqa: E402
import rpc_wire  # noqa: E402
import strict_caches  # noqa: E402
from boot_peers import SERVER, BOARD, ROUTER, MASK, SNAME, ROOT_PATH  # noqa: E402

NIC = "tulip,chip=21143"
REPORT = "var/nfsroot-report"
MOTD = "Sorvik on a root over NFS.\n"  # /etc/motd of the manifest
LONG_ROOT_PATH = "/export/" + "r" * 72  # 80 bytes
SCHEDULE = [0, 1, 3, 6, 10, 15, 20, 25]


class CheckError(Exception):
    pass


class Attempt:
    """One pass of the root dialog: the servers up for it, the file system
    answer, the lines it must print (text, or re: patterns), in order."""

    def __init__(self, dhcp, root, want, fs="nfs", root_path=ROOT_PATH, last_answer=None):
        self.dhcp, self.root, self.want, self.fs = dhcp, root, want, fs
        self.root_path, self.last_answer = root_path, last_answer


def config_lines(how):
    return ["nfs_boot: trying DHCP/BOOTP", "nfs_boot: %s next-server: %s" % (how, SERVER),
            "nfs_boot: my_addr=%s" % BOARD, "nfs_boot: my_mask=%s" % MASK, "nfs_boot: gateway=%s" % ROUTER,
            "nfs_boot: mtu=%d" % boot_peers.MTU]


def booted_lines(fs="nfs"):
    generic = ["root file system type: nfs"] if fs == "generic" else []
    return ["root on %s:%s" % (SNAME, ROOT_PATH)] + generic + [
        "init: running from the root file system", "init: / is nfs from %s:%s, read-write" % (SNAME, ROOT_PATH),
        "init: wrote /" + REPORT, "init: halting", "The operating system has halted."]


def success(dhcp, how="DHCP", fs="nfs"):
    return [Attempt(dhcp, "ganesha", config_lines(how) + booted_lines(fs), fs=fs)]


BOOTS = {
    "dnsmasq": success("dnsmasq"),
    "dhcpd": success("dhcpd", fs="generic"),
    "udhcpd": success("udhcpd"),
    "bootp": success("bootp", how="BOOTP"),
    "failures": [
        Attempt("dnsmasq", None, ["nfs_boot: trying DHCP/BOOTP", "nfs_boot: rootpath >= 80 bytes",
                                  "nfs_boot: missing options (need IP, netmask, gateway, next-server, root-path)",
                                  "cannot mount root, error = 49"],
                root_path=LONG_ROOT_PATH),
        Attempt("dnsmasq", "pmap", ["nfs_boot: trying DHCP/BOOTP", "re:nfs_boot: mountd error=[0-9]+",
                                    "re:cannot mount root, error = [0-9]+"]),
        Attempt("dnsmasq", "script-v1", ["nfs_boot: trying DHCP/BOOTP", "root on %s:%s" % (SNAME, ROOT_PATH),
                                         "re:exec /sbin/init: error [0-9]+", "The operating system has halted."],
                last_answer="halt"),
    ],
    "silent": [Attempt(None, None, ["nfs_boot: trying DHCP/BOOTP"] + ["nfs_boot: timeout..."] * 3 +
                       ["cannot mount root, error = 60", "root device (default tlp0): halt",
                        "The operating system has halted."], last_answer="halt")],
}

ROOT_MANIFEST = os.path.join(HERE, "nfsroot.manifest")


class Console:
    """The emulator's console: lines kept as they come, each prompt of the
    root dialog answered by the boot's handler."""

    PROMPTS = re.compile(r"(root device( \(default [^)]*\))?|dump device( \(default [^)]*\))?|"
                         r"file system \(default [^)]*\)|init path( \(default [^)]*\))?): $")

    def __init__(self, proc, log_path, answer, timeout):
        self.proc, self.answer = proc, answer
        self.lines, self.stderr = [], []
        self.log = open(log_path, "w")
        self.deadline = time.monotonic() + timeout
        self.halted = self.traced = False
        threading.Thread(target=self._errors, daemon=True).start()

    def _errors(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def type(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def run(self):
        fd, buf = self.proc.stdout.fileno(), b""
        while True:
            left = self.deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                if self.traced:
                    break
                raise CheckError("the board did not finish in time")
            if self.halted:
                self.type("x")
            if not select.select([fd], [], [], min(left, 0.3))[0]:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                self._line(raw.decode(errors="replace").rstrip("\r"))
            tail = buf.decode(errors="replace")
            if tail.endswith("db> "):
                # A panic stopped in the debugger: its trace, then the end.
                if not self.traced:
                    self.traced = True
                    self.type("trace\r")
                    self.deadline = min(self.deadline, time.monotonic() + 10)
            elif self.PROMPTS.search(tail):
                # The question stays on its line with the answer echoed.
                self.answer(self, tail)
        if buf:
            self._line(buf.decode(errors="replace"))
        self.proc.wait()
        self.log.close()

    def _line(self, line):
        self.lines.append(line)
        self.log.write(line + "\n")
        self.log.flush()
        if line.startswith("Please press any key"):
            self.halted = True


class Boot:
    """A boot's servers, switched for each attempt, and the answers."""

    def __init__(self, args, name, outdir, peer):
        self.args, self.name, self.outdir, self.peer = args, name, outdir, peer
        self.attempts = BOOTS[name]
        self.current = -1
        self.dhcp = self.root = None
        self.dhcp_kind = self.root_kind = self.root_path = None
        self.marks = []  # the console line count at each attempt's start
        self.problems = []
        self.init_asked = 0

    def answer(self, console, prompt):
        if prompt.startswith("root device"):
            if self.current + 1 >= len(self.attempts):
                console.type((self.attempts[self.current].last_answer or "halt") + "\r")
                return
            self.current += 1
            self.marks.append(len(console.lines))
            try:
                self.switch(self.attempts[self.current])
            except (boot_peers.PeerError, nfs_peer.PeerError, netns_peer.PeerError, OSError) as e:
                self.problems.append("attempt %d: the servers: %s" % (self.current + 1, e))
                console.type("halt\r")
                return
            console.type("tlp0\r")
        elif prompt.startswith("dump device"):
            console.type("\r")
        elif prompt.startswith("file system"):
            console.type(self.attempts[self.current].fs + "\r")
        else:
            # The dialog asks for init's path too: the default first, and
            # once that failed, the attempt's last answer.
            self.init_asked += 1
            last = self.attempts[self.current].last_answer or "halt"
            console.type(("" if self.init_asked == 1 else last) + "\r")

    def switch(self, a):
        """The servers attempt a needs, the others ended."""
        if self.peer is None:
            return
        if (a.root, a.dhcp, a.root_path) != (self.root_kind, self.dhcp_kind, self.root_path):
            self.close_servers()
        if a.root != self.root_kind:
            self.root_kind = a.root
            self.root = self.start_root(a.root)
        if a.dhcp is not None and self.dhcp is None:
            self.dhcp_kind, self.root_path = a.dhcp, a.root_path
            self.dhcp = boot_peers.start_dhcp(self.peer, a.dhcp, os.path.join(self.outdir, "dhcp%d" % self.current),
                                              a.root_path)

    def start_root(self, kind):
        work = os.path.join(self.outdir, "%s%d" % (kind, self.current))
        if kind == "ganesha":
            nfs = nfs_peer.NfsPeer(self.peer, work, export=ROOT_PATH)
            boot_peers.lay_root(nfs, ROOT_MANIFEST, ["INIT=" + self.args.init])
            return nfs
        if kind == "pmap":
            os.makedirs(work, exist_ok=True)
            p = self.peer.spawn([sys.executable, os.path.join(HERE, "pmap_responder.py"), "--log",
                                 os.path.join(work, "pmap.log")])
            nfs_peer._wait_for("the port mapper answering",
                               lambda: nfs_peer.pmap_getport("127.0.0.1", 100000, 2, 17) == 111, 20)
            return p
        if kind == "script-v1":
            return ScriptV1(self.peer, work)
        return None

    def close_servers(self):
        for s in (self.dhcp, self.root):
            if s is None:
                continue
            if isinstance(s, subprocess.Popen):
                s.terminate()
                s.wait(10)
            else:
                s.close()
        self.dhcp = self.root = None
        self.dhcp_kind = self.root_kind = self.root_path = None

    def attempt_lines(self, lines, k):
        start = self.marks[k] if k < len(self.marks) else len(lines)
        end = self.marks[k + 1] if k + 1 < len(self.marks) else len(lines)
        return lines[start:end]


class ScriptV1:
    """The scripted server speaking MOUNT 1 and NFS 2 only; its port
    mapper lists MOUNT 3 and 2 as well, on the same port, so that the
    board's mount daemon refuses those versions rather than the port
    mapper not knowing them."""

    def __init__(self, peer, work):
        os.makedirs(work, exist_ok=True)
        self.log_path, ready = os.path.join(work, "script.log"), os.path.join(work, "script.ready")
        files = os.path.join(work, "files")
        os.makedirs(files, exist_ok=True)
        self.proc = peer.spawn([sys.executable, os.path.join(HERE, "nfs_script_peer.py"), "--scenario", "v2",
                                "--log", self.log_path, "--ready", ready, "--files", files])
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise boot_peers.PeerError("the scripted server did not start")
            time.sleep(0.1)
        with rpc_wire.Client("127.0.0.1", 111, 100000, 2, reserved=False) as c:
            for vers in (3, 2):
                args = rpc_wire.Packer().uint(100005).uint(vers).uint(17).uint(nfs_peer.MOUNT_PORT).get()
                if not c.call(1, args).bool():
                    raise boot_peers.PeerError("the port mapper refused MOUNT %d" % vers)

    def calls(self):
        import json
        with open(self.log_path) as f:
            return [json.loads(x) for x in f if x.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


# --- judging ---

def in_order(lines, want):
    """The wanted lines (text, or "re:" patterns) the console lacks in
    that order."""
    missing, at = [], 0
    for w in want:
        match = (lambda l, w=w: re.fullmatch(w[3:], l)) if w.startswith("re:") else (lambda l, w=w: l == w)
        k = next((i for i in range(at, len(lines)) if match(lines[i])), None)
        if k is None:
            missing.append(w)
        else:
            at = k + 1
    return missing


def tshark(pcap, filt, fields):
    argv = [netns_peer.tool("tshark"), "-n", "-r", pcap, "-Y", filt, "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=,", "-e", "frame.time_relative"]
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark %s: %s" % (filt, r.stderr.strip()))
    return [dict(zip(["t"] + fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def dhcp_wire_problems(pcap, want_types, sources=None):
    """The board's datagrams: 556 bytes each, the kernel's parameter list
    and vendor class, the message types wanted (a resend repeats one),
    the request's lease and server identifier; with sources, the source
    address of each discover."""
    rows = tshark(pcap, "dhcp.type == 1",
                  ["ip.src", "udp.length", "dhcp.option.dhcp", "dhcp.option.request_list_item", "dhcp.option.vendor_class_id",
                   "dhcp.option.ip_address_lease_time", "dhcp.option.dhcp_server_id", "dhcp.secs", "dhcp.id"])
    p = []
    types = [r["dhcp.option.dhcp"] for r in rows]
    squeezed = [t for i, t in enumerate(types) if i == 0 or t != types[i - 1]]
    if not rows or not all(t in want_types for t in squeezed) or squeezed[:len(want_types)] != want_types:
        p.append("the board's DHCP message types %s, want %s" % (types, want_types))
    for r in rows:
        if r["udp.length"] != "556" or r["dhcp.option.request_list_item"] != "1,3,12,15,17,16,26" or \
                r["dhcp.option.vendor_class_id"] != boot_peers.VENDOR_CLASS.decode():
            p.append("a board datagram as tshark reads it: %s" % r)
        if r["dhcp.option.dhcp"] == "3" and (r["dhcp.option.ip_address_lease_time"] != "300" or
                                            r["dhcp.option.dhcp_server_id"] != SERVER):
            p.append("the request's lease and server identifier: %s" % r)
    discovers = [r["ip.src"] for r in rows if r["dhcp.option.dhcp"] == "1"]
    if sources is not None and discovers != sources:
        p.append("the board's discovers come from %s, want %s" % (discovers, sources))
    # Each request repeats its discover's transaction id; the first is
    # 0xffffff01 in the board's (little-endian) order.
    last = None
    for r in rows:
        if r["dhcp.option.dhcp"] == "1":
            last = r["dhcp.id"]
        elif r["dhcp.option.dhcp"] == "3" and r["dhcp.id"] != last:
            p.append("a request's transaction id %s, its discover's %s" % (r["dhcp.id"], last))
    if rows and rows[0]["dhcp.id"] != "0x01ffffff":
        p.append("the first transaction id %s, want 0xffffff01 in the board's order" % rows[0]["dhcp.id"])
    return p


def rpc_wire_problems(pcap, mount_versions, nfs_version, mount_getports=None):
    """The board's RPC calls: all from reserved ports; GETPORTs of the
    mount daemon's versions (those MNT tried, unless given) and of NFS;
    MNT of the root path in the versions wanted; NFS calls of the version
    wanted; nothing malformed."""
    mount_getports = mount_versions if mount_getports is None else mount_getports
    rows = tshark(pcap, "rpc.msgtyp == 0 && ip.src == %s" % BOARD,
                  ["udp.srcport", "tcp.srcport", "rpc.xid", "rpc.program", "rpc.programversion", "rpc.procedure",
                   "portmap.prog", "portmap.version", "mount.path"])
    p = []
    if not rows:
        return ["no RPC call from the board"]
    ports = {int(r["udp.srcport"] or r["tcp.srcport"] or 0) for r in rows}
    if not all(512 <= x <= 1023 for x in ports):
        p.append("the board's RPC calls come from ports %s, not all reserved" % sorted(ports))
    # The boot's own calls (port mapper, mount daemon) share one counter
    # from 0xffffff00, each call the next; the first from port 1023.
    boot_xids = [int(r["rpc.xid"], 16) for r in rows if r["rpc.program"] in ("100000", "100005")]
    if boot_xids != list(range(0xFFFFFF01, 0xFFFFFF01 + len(boot_xids))) or rows[0]["udp.srcport"] != "1023":
        p.append("the boot's calls: xids %s, the first from port %s; want one each from 0xffffff01, port 1023" %
                 ([hex(x) for x in boot_xids], rows[0]["udp.srcport"]))
    getports = [(r["portmap.prog"], r["portmap.version"]) for r in rows if r["rpc.program"] == "100000"]
    mountd = [int(v) for prog, v in getports if prog == "100005"]
    if mountd != mount_getports:
        p.append("GETPORTs of the mount daemon's versions %s, want %s" % (mountd, mount_getports))
    if not any(g[0] == "100003" and g[1] == str(nfs_version) for g in getports):
        p.append("no GETPORT of NFS version %d: %s" % (nfs_version, getports))
    mnts = [(int(r["rpc.programversion"].split(",")[0]), r["mount.path"]) for r in rows if r["rpc.program"] == "100005" and
            r["rpc.procedure"] == "1"]
    versions = [v for i, (v, _) in enumerate(mnts) if i == 0 or v != mnts[i - 1][0]]
    if versions != mount_versions or any(path != ROOT_PATH for _, path in mnts):
        p.append("MNT calls %s, want versions %s of %s" % (mnts, mount_versions, ROOT_PATH))
    nfs_versions = {v for r in rows if r["rpc.program"] == "100003" for v in r["rpc.programversion"].split(",")}
    if nfs_versions != {str(nfs_version)}:
        p.append("NFS calls of versions %s, want %d" % (sorted(nfs_versions), nfs_version))
    return p


def golden_problems(pcap):
    """Each datagram the board sends to port 67 byte for byte the kernel's
    request as boot_peers.board_request makes it from the RFCs: its own
    transaction id, seconds and message type; a request's address and
    server those of the offer."""
    p = []
    for _, _, f, _ in netns_peer.read_pcap(pcap):
        if f[6:12] != netns_peer.BOARD_MAC or f[12:14] != b"\x08\x00" or f[23] != 17:
            continue
        udp = f[14 + (f[14] & 0xF) * 4:]
        if udp[2:4] != b"\x00\x43":
            continue
        got = udp[8:]
        opts = boot_peers.parse_options(got)
        kind = opts.get(53, b"\0")[0] or None
        want = bytearray(boot_peers.board_request(got[4:8], kind, opts.get(50), opts.get(54)))
        want[8:10] = got[8:10]
        if got != bytes(want):
            at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            p.append("a board request of %d bytes differs from the expected %d at byte %d: %s" % (
                len(got), len(want), at, got[max(0, at - 4):at + 12].hex()))
    return p[:3]


def malformed_problems(pcap):
    bad = tshark(pcap, "_ws.malformed || _ws.expert.severity == error", ["frame.number"])
    return ["tshark finds malformed or erroneous frames %s" % [r["frame.number"] for r in bad][:10]] if bad else []


def root_use_problems(pcap):
    """What init's run takes from the export over NFS version 3: the
    lookups of its path, its program read, its report created and
    written."""
    rows = tshark(pcap, "nfs && rpc.msgtyp == 0 && ip.src == %s" % BOARD, ["nfs.procedure_v3", "nfs.name"])
    procs = {x for r in rows for x in r["nfs.procedure_v3"].split(",")}
    names = {x for r in rows for x in r["nfs.name"].split(",")}
    p = []
    for proc, what in (("3", "LOOKUP"), ("6", "READ"), ("8", "CREATE"), ("7", "WRITE")):
        if proc not in procs:
            p.append("no NFS %s from the board" % what)
    if not {"sbin", "init", "nfsroot-report"} <= names:
        p.append("the board's NFS calls name %s; want sbin, init and nfsroot-report among them" % sorted(names))
    return p


def schedule_problems(pcap):
    """Eight discovers at the schedule's seconds (to a tenth), their
    seconds field the same, none after."""
    rows = tshark(pcap, "dhcp.type == 1", ["dhcp.secs", "dhcp.option.dhcp"])
    times = [float(r["t"]) for r in rows]
    at = [round(t - times[0], 1) for t in times] if times else []
    secs = [int(r["dhcp.secs"]) for r in rows]
    p = []
    if len(at) != 8 or any(abs(a - s) > 0.15 for a, s in zip(at, SCHEDULE)):
        p.append("discovers at %s s, want %s" % (at, SCHEDULE))
    if secs != SCHEDULE:
        p.append("the discovers' seconds fields %s, want %s" % (secs, SCHEDULE))
    if {r["dhcp.option.dhcp"] for r in rows} != {"1"}:
        p.append("message types %s, want discovers only" % [r["dhcp.option.dhcp"] for r in rows])
    return p


def report_problems(nfs):
    try:
        with open(nfs.export_path(REPORT)) as f:
            got = f.read()
    except OSError as e:
        return ["init's report in the export: %s" % e]
    want = "init ran as pid 1 from %s:%s (nfs)\nmotd: %s" % (SNAME, ROOT_PATH, MOTD)
    return [] if got == want else ["init's report reads %r, want %r" % (got, want)]


def emulator(args, net):
    return [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", "--console", "stdio", "--nic", "%s,net=%s" % (NIC, net), args.kernel]


def judge_console(boot, console):
    p = []
    for k, a in enumerate(boot.attempts):
        lines = boot.attempt_lines(console.lines, k)
        missing = in_order(lines, a.want)
        if missing:
            p.append("attempt %d: missing (in this order) %s" % (k + 1, missing))
    if any("panic" in l for l in console.lines):
        p.append("the kernel panicked")
    if len(boot.marks) != len(boot.attempts):
        p.append("%d root dialogs for %d attempts" % (len(boot.marks), len(boot.attempts)))
    return p


def run_boot(args, name):
    outdir = os.path.join(args.dir, name)
    os.makedirs(outdir, exist_ok=True)
    pcap = os.path.join(outdir, name + ".pcap")
    if name == "silent":
        boot = Boot(args, name, outdir, None)
        argv = emulator(args, "pcap:" + pcap)
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        problems = drive(boot, proc, outdir, argv)
        problems += schedule_problems(pcap) + dhcp_wire_problems(pcap, ["1"]) + golden_problems(pcap) + \
            malformed_problems(pcap)
        return problems
    tap = "nr%d" % (os.getpid() % 100000)
    with netns_peer.Peer(tap=tap, pcap=pcap, addr=SERVER + "/24") as peer:
        boot = Boot(args, name, outdir, peer)
        try:
            argv = emulator(args, "tap:" + tap)
            proc = peer.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            problems = drive(boot, proc, outdir, argv)
            peer.stop_capture()
            problems += wire_problems(boot, pcap)
        finally:
            boot.close_servers()
    return problems


def drive(boot, proc, outdir, argv):
    print("$ " + " ".join(argv))
    console = Console(proc, os.path.join(outdir, "console.log"), boot.answer, boot.args.timeout + 60)
    try:
        console.run()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    problems = list(boot.problems) + judge_console(boot, console)
    problems += strict_caches.problems(argv, "".join(console.stderr))
    if proc.returncode != 0:
        problems.append("the emulator ended with status %s" % proc.returncode)
    if problems:
        sys.stdout.write("\n".join(console.lines[-60:]) + "\n" + "".join(console.stderr[-10:]))
    if boot.root_kind == "ganesha" and boot.root is not None:
        problems += report_problems(boot.root)
    if boot.dhcp_kind == "dnsmasq" and boot_peers.VENDOR_CLASS.decode() not in boot.dhcp.log():
        problems.append("dnsmasq did not log the board's vendor class")
    return problems


def wire_problems(boot, pcap):
    a = boot.attempts
    if boot.name == "failures":
        # The missing-options failure leaves the interface its address,
        # which the next attempt's discover comes from; the mount daemon's
        # failure (no version registered: three GETPORTs, no MNT) cleans
        # up, and the last attempt starts from 0.0.0.0.
        return dhcp_wire_problems(pcap, ["1", "3"], ["0.0.0.0", BOARD, "0.0.0.0"]) + \
            rpc_wire_problems(pcap, [3, 2, 1], 2, mount_getports=[3, 2, 1, 3, 2, 1]) + golden_problems(pcap) + \
            malformed_problems(pcap)
    p = dhcp_wire_problems(pcap, ["1"] if a[0].dhcp == "bootp" else ["1", "3"]) + golden_problems(pcap)
    return p + rpc_wire_problems(pcap, [3], 3) + root_use_problems(pcap) + malformed_problems(pcap)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--init", required=True, help="the diskless init program (tests/user/nfsroot_init.c)")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="20G")
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--only", choices=sorted(BOOTS))
    args = ap.parse_args()
    args.init = os.path.abspath(args.init)
    os.makedirs(args.dir, exist_ok=True)
    failed = 0
    for name in BOOTS:
        if args.only and name != args.only:
            continue
        t0 = time.monotonic()
        try:
            problems = run_boot(args, name)
        except (CheckError, boot_peers.PeerError, nfs_peer.PeerError, netns_peer.PeerError, OSError,
                subprocess.SubprocessError) as e:
            problems = ["%s: %s" % (type(e).__name__, e)]
        print("%s %s (%.0f s)" % ("FAIL" if problems else "ok", name, time.monotonic() - t0))
        for x in problems:
            print("  " + x)
        failed += bool(problems)
    ran = 1 if args.only else len(BOOTS)
    print("%d passed, %d failed" % (ran - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
