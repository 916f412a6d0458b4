#!/usr/bin/env python3
"""The board's NFS client against servers on Linux's side of the wire.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py), where Linux holds 192.0.2.1/24; the board gives
its interface 192.0.2.2/24 and runs tests/user/nfs_mount.c with the boot's
commands (tests/net/link_board_test.cpp, boot option "nfcmd", more
commands by datagram).  The servers: Ganesha with the project's port mapper
(tests/net/nfs_peer.py) or the scripted server (tests/net/nfs_script_peer.py).
tshark reads the capture of the tap in every boot: call xids non-zero and
each used by one call only (a retransmission repeats its call's bytes), no
malformed frame, and each boot's own counts.

Boots:

  ganesha_udp  a soft UDP mount at rsize 8192: a file of 20 KiB Linux put
               in the export read in three READs, one of 1 MiB in 128; a
               MiB written and fsynced in at most 128 WRITEs and 2 COMMITs,
               the export's copy the pattern; nothing on the wire for a
               256-byte name, a read past the size, ".", a name the
               negative cache knows (looked up once, then created), a
               COMMIT before any verifier; vfs.nfs.iothreads set to 200
               reads back 128, to 0 reads back 0; then as uid 1000 a file made,
               written and read: every call after the switch carries uid
               1000, those before it uid 0.
  ganesha_tcp  a TCP mount: the rows programs fs1 and fs2 in directories of
               the mount (failing only the rows NFS_ROWS lists, with the
               server's answers); a removed open file keeps a hidden name in the
               export until its close; unmount refused with 16 while the
               root is held open; the seeded two-process stress, then every
               file's mode and hash the client reads equal to the export's
               seen from Linux's side.
  ganesha_udp_rows  a hard UDP mount: the rows programs, the stress and
               the tree as over TCP.
  ganesha_kq   a soft UDP mount: a file watched with a kqueue while Linux
               grows it, moves its mtime, changes its mode and adds a link:
               write and extend, write, attrib and link events; after the
               watch the poller thread "nfskqpoll" is gone.
  script_v3    the scripted server's version 3 scenarios over UDP, each on
               its own names: three JUKEBOX answers waited out at 1, 2 and 4
               s (to the uptime's whole seconds) with new xids, in the
               server's log and in the capture; CREATE exclusive and guarded refused, then
               unchecked; READDIRPLUS refused, READDIR from then on; a short
               WRITE's rest sent again; a new verifier on the second WRITE or
               on COMMIT writes the data again; high-32-bit cookies read
               through; a LOOKUP answered with the directory's own handle and
               handles of 0 and 65 bytes refused; lost replies to REMOVE and
               LINK taken as done when the resend meets ENOENT and EEXIST.
  script_tcp   over TCP, the first READ answered with a record mark of 65941
               bytes: the client reconnects and sends the call again.
  script_v2    version 2 only (MOUNT 1): a file made, written, read back.

Server-less timelines (net=pcap:, virtual time running ahead while the
board waits; the server's ARP answers replayed from a made-up capture; a
made-up root handle, so no MOUNT call):

  timeline_soft  a soft mount, time-out 1 s, 3 retransmissions: the first
                 call sent four times under one xid at the timer's waits
                 (its class's from the fresh 3 s estimate, or the time-out
                 for class 0, then twice and four times that, to a tick),
                 then the call fails with EINTR (4), the soft mount's
                 give-up.
  timeline_hard  a hard mount: the call resent without end at the timer's
                 waits up to the 60 s cap, and "not responding" once in the
                 kernel log (read by another process).
  timeline_intr  an interruptible hard mount: SIGINT to the waiting
                 process ends its call with EINTR (4).

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
import nfs_peer  # noqa: E402
from link_check import CheckError  # noqa: E402

LINUX = "192.0.2.1"
BOARD = "192.0.2.2"
PREFIX = 24
NIC = "tulip,chip=21143,phy=ukphy"
RTC_TIME = 1700000000
CMD_PORT = 4999
HOLD_PORT = 4998
MIB = 1024 * 1024


def pattern(seed, n):
    """tests/user/nfs_mount.c's pattern_byte for bytes 0..n-1."""
    return bytes(((seed * 31 + i * 7 + i // 251) & 0xFF) for i in range(n))


def fnv1a(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def send_commands(words):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(",".join(words).encode(), (BOARD, CMD_PORT))


def release_hold():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"go", (BOARD, HOLD_PORT))


def tshark_rows(pcap, fields, filt="rpc"):
    """tshark's fields of the frames filt selects, one list each (a field
    given several times joined by commas)."""
    argv = [netns_peer.tool("tshark"), "-n", "-r", pcap, "-Y", filt, "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    for f in ["frame.time_relative"] + fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark %s: %s" % (filt, r.stderr.strip()))
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def calls(pcap):
    """The board's NFS calls, in order: dicts of time, xid, procedure (v3 or
    v2 number), uid, name and frame bytes' hash."""
    out = []
    for row in tshark_rows(pcap, ["rpc.xid", "rpc.program", "rpc.version", "rpc.procedure", "rpc.auth.uid",
                                  "nfs.name", "frame.len", "data.data", "nfs.fh.hash"],
                           'rpc.msgtyp == 0 && ip.src == %s' % BOARD):
        row += [""] * (10 - len(row))
        t, length = row[0], row[7]
        # A stream segment may carry several calls: their fields come in
        # order, one occurrence each (names and handles only where a call
        # has one, so those pair up only for a frame of one call).
        cols = [f.split(",") for f in row[1:7]] + [row[9].split(",")]
        n = len(cols[0])
        for k in range(n):
            xid, prog, vers, proc, uid, name, fh = [c[k] if len(c) == n else (c[0] if n == 1 else "")
                                                    for c in cols]
            out.append({"t": float(t), "xid": int(xid, 16) if xid.startswith("0x") else int(xid or 0),
                        "prog": int(prog or 0), "vers": int(vers or 0), "proc": int(proc or -1),
                        "uid": int(uid) if uid else None, "name": name, "len": int(length or 0) if n == 1 else 0,
                        "fh": fh})
    return out


def nfs_calls(pcap, proc=None, name=None):
    return [c for c in calls(pcap) if c["prog"] == nfs_peer.NFS_PROG and (proc is None or c["proc"] == proc)
            and (name is None or c["name"] == name)]


def wire_problems(pcap):
    """What every boot's capture must hold: xids non-zero, one call each
    (a resend repeats its procedure and length), and nothing malformed."""
    problems = []
    if not os.path.exists(pcap):
        return ["no capture %s" % pcap]
    seen = {}
    for c in calls(pcap):
        if c["xid"] == 0:
            problems.append("a call with xid 0 at %.3f s" % c["t"])
        # (a frame of several calls has no length of one: 0, left out)
        key = (c["prog"], c["vers"], c["proc"], c["name"], c["len"])
        old = seen.setdefault(c["xid"], key)
        if old[:4] != key[:4] or (old[4] and key[4] and old[4] != key[4]):
            problems.append("xid %#x carries two calls: %s and %s" % (c["xid"], old, key))
    bad = tshark_rows(pcap, ["frame.number"], "_ws.malformed || _ws.expert.severity == error")
    if bad:
        problems.append("tshark finds malformed or erroneous frames %s" % [r[1] for r in bad][:10])
    return problems


class Case:
    handlers = {}
    preload = {}
    # The board's clock chip at the host's time instead of RTC_TIME, and
    # the kernel's time read from it ("nfclock"): the client's attribute
    # time-out grows with a file's age, and a time far from the server's
    # gives every file the longest one.
    host_clock = False
    # Ganesha's attribute cache time-out (None: its default).
    ganesha_attr_expiration = None

    def __init__(self, outdir):
        self.outdir = outdir

    def commands(self):
        return []

    def before(self, env):
        pass

    def check(self, board, env):
        return []


def line(board, word, tag):
    lines = board.user_lines(word, tag)
    return lines[-1] if lines else None


def expect(board, word, tag, want, what):
    """A problem unless the last line WORD TAG holds want after the tag."""
    w = line(board, word, tag)
    got = w[2:2 + len(want)] if w else None
    return [] if got == [str(x) for x in want] else ["%s: %s %s is %s, want %s" % (what, word, tag, w, want)]


# --- the Ganesha boots ---

# The vnode events the client's poller posts (from its attribute calls)
# for each change the host makes to a watched file in the export: (bits
# that must be there, bits that must not).
NOTE_WRITE, NOTE_EXTEND, NOTE_ATTRIB, NOTE_LINK = 0x2, 0x4, 0x8, 0x10
KQ_STEPS = [
    ("grow", NOTE_WRITE | NOTE_EXTEND, 0),
    ("touch the mtime", NOTE_WRITE, NOTE_EXTEND),
    ("change the mode", NOTE_ATTRIB, NOTE_WRITE | NOTE_EXTEND),
    ("add a link", NOTE_LINK, NOTE_WRITE | NOTE_EXTEND),
]


class GaneshaUdp(Case):
    R20K, R1M = 20 * 1024, MIB

    def before(self, env):
        for name, seed, size in (("r20k", 3, self.R20K), ("r1m", 4, self.R1M)):
            with open(env.export_path(name), "wb") as f:
                f.write(pattern(seed, size))

    def commands(self):
        long_name = "n" * 256
        return ["m", "mu", LINUX, "soft", "rsize=8192", "wsize=8192",
                "r", "r20k", "r20k", "0", str(self.R20K),
                "r", "r1m", "r1m", "0", str(self.R1M),
                "ws", "w1m", "w1m", str(MIB), "9",
                "st", "long", long_name,
                "r", "past", "r20k", str(self.R20K + 100), "100",
                "st", "dot", ".",
                "st", "neg1", "negname", "op", "neg2", "create", "negname",
                "sysctl", "vfs.nfs.iothreads", "200", "sysctl", "vfs.nfs.iothreads", "0",
                "sysctl", "vfs.nfs.iothreads", "4",
                "u", "1000", "100",
                "ws", "u1000", "u1000-file", "5000", "5", "r", "u1000r", "u1000-file", "0", "5000"]

    def check(self, board, env):
        p = []
        p += expect(board, "nfsmount", "mu", [0], "the soft UDP mount")
        p += expect(board, "nfsr", "r20k", [0, self.R20K, "%08x" % fnv1a(pattern(3, self.R20K))], "20 KiB read")
        p += expect(board, "nfsr", "r1m", [0, self.R1M, "%08x" % fnv1a(pattern(4, self.R1M))], "1 MiB read")
        p += expect(board, "nfsw", "w1m", [0, MIB], "1 MiB write")
        p += expect(board, "nfsst", "long", [63], "stat of a 256-byte name")
        p += expect(board, "nfsr", "past", [0, 0], "read past the end")
        p += expect(board, "nfsst", "neg1", [2], "lookup of a missing name")
        p += expect(board, "nfsop", "neg2", [0], "create of that name")
        io = [w[2:] for w in board.user_lines("insysctl", "vfs.nfs.iothreads")]
        if [w[0] for w in io[1:]] != ["128", "0"] or any(w[2] != "0" for w in io):
            p.append("vfs.nfs.iothreads set to 200, 0, 4: %s; want 200 taken as 128 and 0 as none" % io)
        try:
            with open(env.export_path("w1m"), "rb") as f:
                if f.read() != pattern(9, MIB):
                    p.append("the export's w1m is not the pattern the board wrote")
        except OSError as e:
            p.append("the export's w1m: %s" % e)
        pcap = board.pcap
        by_name = {}
        for c in nfs_calls(pcap):
            by_name.setdefault(c["name"], []).append(c)
        reads = nfs_calls(pcap, 6)
        writes, commits = nfs_calls(pcap, 7), nfs_calls(pcap, 21)
        lookups = lambda n: [c for c in by_name.get(n, []) if c["proc"] == 3]  # noqa: E731
        # The reads are told apart by their files' handles; the read past
        # the end sends nothing, so it makes no third file.
        switch = next((c["t"] for c in nfs_calls(pcap) if c["uid"] == 1000), float("inf"))
        counts = read_runs([c for c in reads if c["t"] < switch])
        if counts != [3, 128]:
            p.append("READ calls per file %s; want 3 for 20 KiB and 128 for 1 MiB, cold, at rsize 8192, "
                     "and none past the end" % counts)
        mib_writes = {c["xid"] for c in writes if c["t"] < switch}
        mib_commits = {c["xid"] for c in commits if c["t"] < switch}
        if len(mib_writes) > 128 or len(mib_commits) > 2:
            p.append("1 MiB written and fsynced: %d WRITEs and %d COMMITs; want at most 128 and 2" %
                     (len(mib_writes), len(mib_commits)))
        if "n" * 256 in by_name:
            p.append("a LOOKUP of the 256-byte name went out")
        if "." in by_name:
            p.append("a call for \".\" went out")
        if len(lookups("negname")) != 1:
            p.append("LOOKUPs of the negatively cached name: %d, want 1" % len(lookups("negname")))
        p += commit_order_problems(pcap)
        p += uid_problems(pcap)
        return p


def read_runs(reads):
    """The number of READ calls of each file, in the order the files were
    first read; counted without resends."""
    runs = {}
    for c in reads:
        runs.setdefault(c["fh"], set()).add(c["xid"])
    return [len(r) for r in runs.values()]


def commit_order_problems(pcap):
    """No COMMIT before a WRITE answered with a verifier, and none for a
    file with nothing written."""
    rows = tshark_rows(pcap, ["rpc.msgtyp", "nfs.procedure_v3", "nfs.verifier"],
                       "nfs && (nfs.procedure_v3 == 7 || nfs.procedure_v3 == 21)")
    verifier_seen = False
    for r in rows:
        r += [""] * (4 - len(r))
        if r[1] == "1" and r[2] == "7" and r[3]:
            verifier_seen = True
        if r[1] == "0" and r[2] == "21" and not verifier_seen:
            return ["a COMMIT went out at %s s before any WRITE reply carried a verifier" % r[0]]
    return []


def uid_problems(pcap):
    """The calls before the switch to uid 1000 carry uid 0, all after it
    1000: the caller's identity, the I/O threads' too."""
    nfs = nfs_calls(pcap)
    first = next((i for i, c in enumerate(nfs) if c["uid"] == 1000), None)
    if first is None:
        return ["no call carried uid 1000"]
    before = sorted({c["uid"] for c in nfs[:first]})
    after = sorted({c["uid"] for c in nfs[first:]})
    p = []
    if before not in ([0], []):
        p.append("calls before the switch carry uids %s" % before)
    if after != [1000]:
        p.append("calls after the switch to uid 1000 carry uids %s" % after)
    return p


# The rows whose answer on an NFS mount is the server's, not the local
# file systems' the rows expect: (program, row) -> (result, error name).
NFS_ROWS = {
    # PATHCONF's name maximum is the server's (Ganesha: 1024).
    ("fs1", 30): ("1024", "0"),
    # Renaming a name onto another link of its file is done by the server,
    # which leaves both names.
    ("fs2", 22): ("0", "0"),
    # The sticky bit on a FIFO: the server takes it.
    ("fs2", 25): ("0", "0"),
    # No file flags over NFS: the directory cannot be made append-only.
    ("fs2", 26): ("-1", "EOPNOTSUPP"),
}


def rows_by_program(board):
    """The failed rows of each rows program, {index: (result, error)}: the
    "row" lines before its "nfsrows NAME" status line."""
    out, pending = {}, {}
    for line in board.lines:
        w = (line[len(link_check.USER):] if line.startswith(link_check.USER) else line).split()
        if len(w) > 5 and w[0] == "row" and w[5] == "FAIL":
            pending[int(w[1])] = (w[3], w[4])
        elif len(w) >= 2 and w[0] == "nfsrows":
            out[w[1]], pending = pending, {}
    return out


def rows_problems(board):
    """Each rows program's failures are exactly the NFS_ROWS ones, with the
    server's answers; its exit status counts them."""
    p = []
    failed = rows_by_program(board)
    for name in ("fs1", "fs2"):
        status = board.user_lines("nfsrows", name)
        want = {k[1]: v for k, v in NFS_ROWS.items() if k[0] == name}
        if len(status) != 1:
            p.append("rows-%s on the mount: no status %s" % (name, status))
            continue
        if failed.get(name) != want:
            p.append("rows-%s on the mount: failed rows %s, want exactly %s" % (name, failed.get(name), want))
        if status[0][2:] != [str(256 * len(want)), "0"]:
            p.append("rows-%s on the mount: status %s, want %d failures and the privileged rows passing" %
                     (name, status[0][2:], len(want)))
    return p


class GaneshaKq(Case):
    """A file of the export watched for vnode events while the host changes
    it: grown, its mtime moved, its mode changed, a link added."""
    handlers = {"kq%d" % (k + 1): "kq_change" for k in range(len(KQ_STEPS))}
    # The poller asks only once the cached attributes expire, and must be
    # told the host's changes, not Ganesha's cached attributes.
    host_clock = True
    ganesha_attr_expiration = 0

    def commands(self):
        return ["m", "mk", LINUX, "soft", "w", "kqw", "kqfile", "100", "6",
                "kq", "kq", "kqfile", str(HOLD_PORT), str(len(KQ_STEPS))]

    def kq_change(self, board, env):
        done = len(board.user_lines("nfskq"))
        path = env.export_path("kqfile")
        if done == 0:
            with open(path, "ab") as f:
                f.write(b"x" * 50)
        elif done == 1:
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 100 * 10**9))
        elif done == 2:
            os.chmod(path, 0o600)
        else:
            os.link(path, env.export_path("kqfile-link"))
        release_hold()

    def kq_problems(self, board):
        p = expect(board, "nfskqadd", "kq", [0], "a vnode watch on the mount")
        for k, (what, must, mustnot) in enumerate(KQ_STEPS):
            got = board.user_lines("nfskq", "kq%d" % (k + 1))
            bits = int(got[0][2], 16) if got else None
            if bits is None or bits & must != must or bits & mustnot:
                p.append("kqueue: the host's %s gave events %s; want %#x without %#x" %
                         (what, hex(bits) if bits is not None else None, must, mustnot))
        if not any("nfskqpoll threads left 0" in x for x in board.lines):
            p.append("the poller thread \"nfskqpoll\" outlived the last watch")
        return p

    def check(self, board, env):
        return expect(board, "nfsmount", "mk", [0], "the soft UDP mount") + self.kq_problems(board)


class GaneshaRows(Case):
    """The rows programs fs1 and fs2 in directories of a mount of MODE, the
    seeded two-process stress, then the tree the client reads against the
    export seen from Linux's side."""
    tag, mode = "mh", "hard"

    def middle(self):
        return []

    def middle_problems(self, board, env):
        return []

    def commands(self):
        return (["m", self.tag, LINUX, self.mode,
                 "rows", "fs1", "fs1", "rows-fs1", "rows", "fs2", "fs2", "rows-fs2"] + self.middle() +
                ["stress", "s", "77", "150", "ws", "sync", "syncmark", "1", "1", "tree", "t", "."])

    def check(self, board, env):
        p = []
        p += expect(board, "nfsmount", self.tag, [0], "the %s mount" % self.mode)
        p += rows_problems(board)
        p += self.middle_problems(board, env)
        for w in board.user_lines("nfsstress", "s"):
            if w[3] != "0":
                p.append("stress process %s: %s errors against its model" % (w[2], w[3]))
        if len(board.user_lines("nfsstress", "s")) != 2:
            p.append("the stress's lines: %s" % board.user_lines("nfsstress", "s"))
        p += tree_problems(board, env)
        return p


class GaneshaTcp(GaneshaRows):
    tag, mode = "mt", "tcp"
    handlers = {"hidden": "look_hidden"}

    def __init__(self, outdir):
        super().__init__(outdir)
        self.hidden = None

    def middle(self):
        return ["w", "hf", "hidden", "3000", "2", "op", "ho", "open", "hidden", "op", "hrm", "rm", "hidden",
                "hold", "hidden", str(HOLD_PORT), "op", "hc", "close", "ho",
                "op", "busy", "open", ".", "umount", "busy"]

    def look_hidden(self, board, env):
        names = os.listdir(env.export_root())
        self.hidden = [n for n in names if n.startswith(".nfs")]
        release_hold()

    def middle_problems(self, board, env):
        p = expect(board, "nfsop", "hc", [0], "the last close of the removed file")
        if not self.hidden:
            p.append("no hidden name in the export while the removed file was open: %s" % self.hidden)
        after = [n for n in os.listdir(env.export_root()) if n.startswith(".nfs")]
        if after:
            p.append("hidden names left after the last close: %s" % after)
        p += expect(board, "nfsumount", "busy", [16], "unmount with the root open")
        return p


def export_tree(root):
    """mode, size and FNV-1a of every entry under root, as nfs_mount's tree
    command prints them."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in sorted(dirs + files):
            full = os.path.join(dirpath, n)
            rel = "./" + os.path.relpath(full, root)
            st = os.lstat(full)
            if os.path.islink(full):
                h = fnv1a(os.readlink(full).encode())
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    h = fnv1a(f.read())
            else:
                h = fnv1a(b"")
            out[rel] = ("%x" % st.st_mode, str(st.st_size) if not os.path.isdir(full) else None, "%08x" % h)
    return out


def tree_problems(board, env):
    board_tree = {}
    for w in board.user_lines("nfsfile", "t"):
        if len(w) >= 6 and w[3] != "error":
            board_tree[w[2]] = (w[3], None if int(w[3], 16) & 0o170000 == 0o040000 else w[4], w[5])
    if not board.user_lines("nfstree", "t"):
        return ["the board's listing of the mount did not finish"]
    host = {k: v for k, v in export_tree(env.export_root()).items() if not os.path.basename(k).startswith(".nfs")}
    p = []
    for k in sorted(set(host) | set(board_tree)):
        if host.get(k) != board_tree.get(k):
            p.append("%s: the export has %s, the board reads %s" % (k, host.get(k), board_tree.get(k)))
    return p[:20]


# --- the scripted server's boots ---

class ScriptV3(Case):
    scenarios = ("jukebox,create-notsupp,readdirplus-notsupp,short-write,verifier-change,commit-verifier,"
                 "high-cookies,lookup-dir-handle,bad-handles,drop-first")

    def commands(self):
        return ["m", "ms", LINUX, "soft", "st", "juke", "jukebox",
                "op", "cr", "create", "excl",
                "ls", "root", ".",
                "ws", "short", "short", "8192", "6",
                "ws", "verf", "verf", "16384", "7",
                "ws", "cverf", "cverf", "8192", "8",
                "op", "hcmk", "mkdir", "hc", "op", "hc1", "create", "hc/a", "op", "hc2", "create", "hc/b",
                "ls", "hc", "hc",
                "st", "self", "self", "st", "h0", "h0", "st", "h65", "h65",
                "op", "dr", "create", "drop1", "op", "drrm", "rm", "drop1",
                "op", "dl", "create", "lsrc", "op", "dlln", "ln", "lsrc", "drop2"]

    def check(self, board, env):
        p = []
        p += expect(board, "nfsmount", "ms", [0], "the scripted server's mount")
        log = env.log()
        juke = [c for c in log if c["procname"] == "LOOKUP" and c["name"] == "jukebox"]
        times = [c["t"] for c in juke]
        gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
        if len(juke) != 4 or len({c["xid"] for c in juke}) != 4 or not trylater_waits(gaps):
            p.append("JUKEBOX: LOOKUPs at gaps %s s with %d xids; want four, 1, 2, 4 s apart, each a new xid" %
                     (gaps, len({c["xid"] for c in juke})))
        p += jukebox_wire_problems(board.pcap)
        creates = [c for c in log if c["procname"] == "CREATE" and c["name"] == "excl"]
        if len(creates) < 2 or creates[-1]["outcome"] != "answered":
            p.append("CREATE after NOTSUPP: %s" % [c["outcome"] for c in creates])
        p += expect(board, "nfsop", "cr", [0], "exclusive create with the fall-back")
        plus = [c for c in log if c["procname"] == "READDIRPLUS"]
        if len(plus) > 1:
            p.append("READDIRPLUS sent %d times after NOTSUPP" % len(plus))
        p += expect(board, "nfsls", "hc", [0, 4], "listing the high-cookie directory")
        p += write_problems(log, env)
        for tag in ("self", "h0", "h65"):
            w = line(board, "nfsst", tag)
            if w is None or w[2] == "0":
                p.append("LOOKUP of %s with a bad handle: %s, want an error" % (tag, w))
        p += expect(board, "nfsop", "drrm", [0], "REMOVE with its reply lost")
        p += expect(board, "nfsop", "dlln", [0], "LINK with its reply lost")
        return p


def trylater_waits(gaps):
    """The client sleeps until the uptime's whole seconds reach the second
    it was at plus the delay (1, 2, then 4 s): a wait of more than
    delay - 1 s, and not above the delay (with 0.1 s for the way out)."""
    return len(gaps) == 3 and all(d - 1 < g <= d + 0.1 for g, d in zip(gaps, (1, 2, 4)))


def jukebox_wire_problems(pcap):
    """The capture's side of the JUKEBOX row: four LOOKUPs of the name, each
    under a new non-zero xid, each of the first three answered with 10008
    before the next is sent, at the try-later waits."""
    rows = tshark_rows(pcap, ["rpc.xid", "rpc.msgtyp", "nfs.name", "nfs.status"],
                       'nfs.procedure_v3 == 3 && (nfs.name == "jukebox" || rpc.msgtyp == 1)')
    calls, status = [], {}
    for r in rows:
        r += [""] * (5 - len(r))
        t, xid, typ, name, st = r[:5]
        if typ == "0" and name == "jukebox":
            calls.append((float(t), xid))
        elif typ == "1":
            status.setdefault(xid, (float(t), st))
    xids = [x for _, x in calls]
    p = []
    if len(calls) != 4 or len(set(xids)) != 4 or "0x00000000" in xids:
        p.append("JUKEBOX on the wire: LOOKUP xids %s; want four distinct, non-zero" % xids)
        return p
    answers = [status.get(x) for x in xids]
    if [a and a[1] for a in answers[:3]] != ["10008"] * 3:
        p.append("JUKEBOX on the wire: answers %s; want 10008 to each of the first three" % answers)
        return p
    waits = [round(calls[k + 1][0] - answers[k][0], 2) for k in range(3)]
    if not trylater_waits(waits):
        p.append("JUKEBOX on the wire: waits %s s from each 10008 to the next call; want 1, 2, 4 s" % waits)
    return p


def write_problems(log, env):
    """The files the write scenarios bent hold the whole pattern in the
    end: the short WRITE's rest and the writes a new verifier lost were
    written again."""
    p = []
    for name, size, seed in (("short", 8192, 6), ("verf", 16384, 7), ("cverf", 8192, 8)):
        data = env.script_file(name)
        if data != pattern(seed, size):
            p.append("the scripted server's %s holds %s bytes, not the pattern" % (
                name, None if data is None else len(data)))
    return p


class ScriptTcp(Case):
    scenarios = "record-mark"
    preload = {"rm": pattern(11, 5000)}

    def commands(self):
        return ["m", "mt", LINUX, "tcp", "r", "rm", "rm", "0", "5000"]

    def check(self, board, env):
        p = expect(board, "nfsmount", "mt", [0], "the TCP mount")
        p += expect(board, "nfsr", "rm", [0, 5000, "%08x" % fnv1a(pattern(11, 5000))], "READ after the bad mark")
        reads = [c for c in env.log() if c["procname"] == "READ"]
        if len(reads) < 2:
            p.append("READ calls: %d; want the bent one and its resend" % len(reads))
        return p


class ScriptV2(Case):
    scenarios = "v2"

    def commands(self):
        return ["m", "m2", LINUX, "v2", "ws", "f", "f2", "3000", "12", "r", "f", "f2", "0", "3000"]

    def check(self, board, env):
        p = expect(board, "nfsmount", "m2", [0], "the version 2 mount")
        p += expect(board, "nfsr", "f", [0, 3000, "%08x" % fnv1a(pattern(12, 3000))], "version 2 read back")
        if any(c["vers"] == 3 and c["prog"] == nfs_peer.NFS_PROG and c["outcome"] != "version refused"
               for c in env.log()):
            p.append("a version 3 call was answered on a version 2 server")
        return p


# --- the server-less timelines ---

MADE_UP_FH = "5356" * 16  # 32 bytes no server gave
NFS_HOSTNAME = "nfs-server"  # the name tests/user/nfs_mount.c mounts under
TIMELINE_TIMEO = 10
TIMELINE_MOUNT = ["192.0.2.1", "timeo=%d" % TIMELINE_TIMEO, "port=2049", "fh=" + MADE_UP_FH]


def arp_replies(path):
    """A nanosecond pcap of the server's ARP answers to the board, densely
    (every 20 ms) through the boot and the mount's first call, whenever the
    boot ends, then every half second for ten minutes of virtual time."""
    import struct
    peer, board = netns_peer.PEER_MAC, netns_peer.BOARD_MAC
    arp = struct.pack(">HHBBH", 1, 0x0800, 6, 4, 2) + peer + socket.inet_aton(LINUX) + board + socket.inet_aton(
        BOARD)
    frame = netns_peer.padded(board + peer + struct.pack(">H", 0x0806) + arp)
    times = [0.5 + 0.02 * k for k in range(1000)] + [20.5 + 0.5 * k for k in range(1160)]
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        for t in times:
            sec = int(t)
            f.write(struct.pack("<IIII", sec, int((t - sec) * 1e9), len(frame), len(frame)) + frame)


TIMELINES = {
    "timeline_soft": (["m", "s"] + TIMELINE_MOUNT[:1] + ["soft", "retrans=3"] + TIMELINE_MOUNT[1:] +
                      ["st", "s2", "sub"], "4G"),
    "timeline_hard": (["log", "h", "600000", "m", "h"] + TIMELINE_MOUNT[:1] + ["hard"] + TIMELINE_MOUNT[1:] +
                      ["st", "h2", "sub"], "3G"),
    "timeline_intr": (["intr", "i", "20000", "m", "i"] + TIMELINE_MOUNT[:1] + ["intr"] + TIMELINE_MOUNT[1:] +
                      ["st", "i2", "sub"], "4G"),
}


def first_call_sends(pcap):
    """The times of the board's sends of its first NFS call (its xid), and
    its procedure."""
    nfs = [c for c in calls(pcap) if c["prog"] == nfs_peer.NFS_PROG]
    if not nfs:
        return [], None
    return [c["t"] for c in nfs if c["xid"] == nfs[0]["xid"]], nfs[0]["proc"]


# The client's retransmit timer: T ticks a second, the waits of classes
# 1-4 from round-trip estimators that start at 3 s (scaled by 8, deviation
# 0), class 0 from the mount's time-out (timeo, tenths of a second); each
# consecutive time-out multiplies the wait by the next back-off, up to 60 s.
TICKS = 100
TIMER_CLASS = {1: 1, 3: 2, 4: 1, 6: 3, 7: 4, 16: 3, 17: 3}  # version 3 procedure -> class
BACKOFF = [2, 4, 8, 16, 32, 64, 128, 256]


def first_wait_ticks(proc, timeo_tenths):
    cls = TIMER_CLASS.get(proc, 0)
    if cls == 0:
        return timeo_tenths * TICKS // 10
    srtt, sdrtt = 3 * TICKS * 8, 0
    return ((srtt + 3) // 4 + sdrtt + 1) // 2 if cls <= 2 else (srtt + 7) // 8 + sdrtt + 1


def expected_gaps(proc, timeo_tenths, n):
    """The n waits between a lone call's sends on a fresh mount: a resend
    goes at the tick after its wait has passed."""
    base = first_wait_ticks(proc, timeo_tenths)
    factors = [1] + BACKOFF  # the count of consecutive time-outs stops at 8
    return [(min(base * factors[min(k, 8)], 60 * TICKS) + 1) / TICKS for k in range(n)]


def spacing_problem(sends, proc, timeo_tenths):
    """The first call's waits against the timer's: the later ones within 5
    ticks (the board's other work may hold a tick's callout back a little);
    the first may be shorter by the call's way to the wire (the address
    resolution), never longer."""
    gaps = [round(b - a, 3) for a, b in zip(sends, sends[1:])]
    want = expected_gaps(proc, timeo_tenths, len(gaps))
    ok = bool(gaps) and want[0] - 0.1 <= gaps[0] <= want[0] + 0.05 and all(
        abs(g - w) <= 0.05 for g, w in zip(gaps[1:], want[1:]))
    return None if ok else "gaps %s s, want %s" % (gaps, want)


def timeline_problems(name, board, pcap):
    sends, proc = first_call_sends(pcap)
    gaps = [round(b - a, 2) for a, b in zip(sends, sends[1:])]
    p = []
    if name == "timeline_soft":
        spacing = spacing_problem(sends, proc, TIMELINE_TIMEO)
        if len(sends) != 4 or spacing:
            p.append("soft mount: %d sends of procedure %s, want four; %s" % (len(sends), proc, spacing))
        results = board.user_lines("nfsmount", "s") + board.user_lines("nfsst", "s2")
        if not any(w[2] == "4" for w in results):
            p.append("soft mount: no call given up with EINTR (4): %s" % results)
    elif name == "timeline_hard":
        # The kernel log as a process read it ten minutes on (the console
        # shows it too while nobody reads the log).
        # (the log's lines begin with their priority, <6> for information)
        logged = [" ".join(w[2:]) for w in board.user_lines("nfslog", "h")]
        lines = [x for x in logged if x.endswith("not responding")]
        if lines != ["<6>nfs server %s: not responding" % NFS_HOSTNAME]:
            p.append("hard mount: %d \"not responding\" lines in the kernel log; want one: %s" % (len(lines), logged))
        spacing = spacing_problem(sends, proc, TIMELINE_TIMEO)
        if len(sends) < 8 or spacing:
            p.append("hard mount: %d sends of procedure %s; want the waits to double to the 60 s cap; %s" %
                     (len(sends), proc, spacing))
    else:
        results = board.user_lines("nfsmount", "i") + board.user_lines("nfsst", "i2")
        if not any(w[2] == "4" for w in results):
            p.append("interruptible mount: no call ended with EINTR (4) after SIGINT: %s" % results)
        if not board.user_lines("nfsintr", "i"):
            p.append("the interrupted process's parent did not report")
    return p


def run_timeline(args, name, outdir):
    words, budget = TIMELINES[name]
    rx = os.path.join(outdir, name + ".rx.pcap")
    pcap = os.path.join(outdir, name + ".pcap")
    arp_replies(rx)
    text = ",".join(["a", "%s/%d" % (BOARD, PREFIX)] + words)
    if len(text) > 250:
        raise CheckError("%s: the commands do not fit the boot option: %s" % (name, text))
    argv = [args.emu, "--budget", budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", *link_check.nic_options(NIC + ",net=pcap:%s,rx=%s" % (pcap, rx)),
            args.kernel, "ktest=link_board.*", "link_board", "nfcmd=" + text]
    print("$ " + " ".join(argv))
    board = link_check.Board(None, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
    problems = board.pump({})
    # The hard mount never ends: its boot ends with the budget (124).
    if name == "timeline_hard":
        if board.status not in (0, 124):
            problems.append("the emulator ended with status %s" % board.status)
    else:
        problems += link_check.judge_boot(board)
    problems += timeline_problems(name, board, pcap)
    problems += wire_problems(pcap)
    link_check.show_tail(board, problems)
    return problems


BOOTS = {"ganesha_udp": ("ganesha", [GaneshaUdp]), "ganesha_tcp": ("ganesha", [GaneshaTcp]),
         "ganesha_udp_rows": ("ganesha", [GaneshaRows]),
         "ganesha_kq": ("ganesha", [GaneshaKq]),
         "script_v3": ("script", [ScriptV3]), "script_tcp": ("script", [ScriptTcp]),
         "script_v2": ("script", [ScriptV2])}


class ScriptEnv:
    """The scripted server in the namespace, run as a process of its own."""

    def __init__(self, peer, outdir, scenarios, preload):
        self.log_path = os.path.join(outdir, "script.log")
        self.dump = os.path.join(outdir, "script.files")
        ready = os.path.join(outdir, "script.ready")
        for f in (self.log_path, ready):
            if os.path.exists(f):
                os.unlink(f)
        shutil.rmtree(self.dump, ignore_errors=True)
        os.makedirs(self.dump)
        for name, data in preload.items():
            with open(os.path.join(self.dump, name), "wb") as f:
                f.write(data)
        self.proc = peer.spawn([sys.executable, os.path.join(HERE, "nfs_script_peer.py"), "--scenario", scenarios,
                                "--log", self.log_path, "--ready", ready, "--files", self.dump])
        self.closed = False
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise CheckError("the scripted server did not start")
            time.sleep(0.1)

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(x) for x in f if x.strip()]

    def script_file(self, name):
        """A file of the server's root, as it wrote them out on ending."""
        self.close()
        try:
            with open(os.path.join(self.dump, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def close(self):
        if not self.closed:
            self.closed = True
            self.proc.terminate()
            self.proc.wait(10)


def run_boot(args, name, outdir):
    if name in TIMELINES:
        return run_timeline(args, name, outdir)
    kind, case_types = BOOTS[name]
    cases = [c(outdir) for c in case_types]
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "nf%d" % (os.getpid() % 100000)
    commands = [w for c in cases for w in c.commands()]
    problems = []
    board = None
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        if kind == "ganesha":
            expiry = [c.ganesha_attr_expiration for c in cases if c.ganesha_attr_expiration is not None]
            env = nfs_peer.NfsPeer(peer, os.path.join(outdir, "ganesha"),
                                   attr_expiration=min(expiry) if expiry else None)
        else:
            scen = ",".join(c.scenarios for c in cases)
            env = ScriptEnv(peer, outdir, scen, {k: v for c in cases for k, v in c.preload.items()})
        try:
            for c in cases:
                c.before(env)
            handlers = {"cmds": lambda board: send_commands(commands)}
            for c in cases:
                for tag, method in c.handlers.items():
                    handlers[tag] = lambda board, m=getattr(c, method): m(board, env)
            host_clock = any(c.host_clock for c in cases)
            rtc = int(time.time()) if host_clock else RTC_TIME
            argv = [args.emu, "--budget", args.budget, "--rtc-time", str(rtc), "--timeout", str(args.timeout),
                    "--cache", "strict", "--stats", *link_check.nic_options(NIC + ",net=tap:" + tap),
                    args.kernel, "ktest=link_board.*", "link_board", *(["nfclock"] if host_clock else []),
                    "nfcmd=a,%s/%d,n,%d" % (BOARD, PREFIX, CMD_PORT)]
            print("$ " + " ".join(argv))
            board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
            board.pcap = pcap
            problems += board.pump(handlers)
            peer.stop_capture()
            problems += link_check.judge_boot(board)
            if not board.user_lines("nfsdone"):
                problems.append("the board's program did not finish")
            for c in cases:
                try:
                    problems += c.check(board, env)
                except (CheckError, OSError, ValueError) as e:
                    problems.append("%s: %s" % (type(c).__name__, e))
            problems += wire_problems(pcap)
        finally:
            env.close()
    if board is not None:
        link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(list(BOOTS) + list(TIMELINES), run_boot), "80G",
                                 1200)


if __name__ == "__main__":
    sys.exit(main())
