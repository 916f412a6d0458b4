#!/usr/bin/env python3
"""The board's NFS server against clients on Linux's side of the wire.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py, IPv6 off), where Linux holds 198.51.100.1/24; the
board gives its interface 198.51.100.2/24 and runs tests/user/nfs_exports.c
(tests/net/link_board_test.cpp, boot option "nscmd", the rest of the
commands by datagram): two tmpfs file systems filled with known files,
/export exported read-write and /ro read-only and public to
198.51.100.0/24, and the directory /ffs/data of a fast file system on wd0
(the image NFSD_FFS_IMAGE names, copy-on-write) read-write, all mapping
user 0 to uid and gid 32767; the MOUNT service and a port mapper, and
tests/user/nfs_serve.c with four server threads.  tshark reads the
capture of the tap in every boot: no malformed frame, and each boot's own
fields.

Boots:

  libnfs  libnfs-utils as root (reserved ports), NFS version 3 over TCP, the
          ports from the board's port mapper: nfs-ls of the export and nfs-ls
          -R of its tree (modes, links, owners, sizes); nfs-cat of a 5000-byte
          file and nfs-cp of a MiB from the board, both byte for byte the
          pattern the board wrote; nfs-cp of a MiB and 123 bytes to the board,
          the board's copy hashed the same and read back by nfs-cat; a file
          written with uid=1000&gid=1000 in the URL owned by 1000:1000 on the
          board, one written as root owned by 32767 (user 0 mapped); the read-
          only export read, and nfs-cp into it refused with nothing made; the
          fast file system's file read, one written and listed; three copies
          from the board and one to it at once, each whole. On the wire: every
          NFS call over TCP, version 3, from a port below 1024, the uid 1000
          calls present, the MOUNT and port mapper calls answered.
  script  a scripted client of this side (tests/net/rpc_wire.py, RFC 1057, RFC
          1094, RFC 1813) over UDP and TCP: the port mapper (GETPORT, DUMP, a
          SET from Linux refused), MOUNT versions 1 and 3 (MNT, an unexported
          path and the directory above an export refused with 13, EXPORT, DUMP
          before and after UMNT); NFS version 3 NULL, GETATTR, LOOKUP, READ
          and version 2 GETATTR, LOOKUP, READ, CREATE, WRITE; a table of
          refusals (a missing or 256-byte name, LOOKUP in a file, CREATE in
          the read-only export, MKDIR of an existing and RMDIR of a full
          directory, MKNOD of a regular file, a SETATTR guard off, WRITEs of
          65537 bytes and of less data than claimed (EIO, nothing written),
          version 2's missing name and stale handle) each with its status; a
          version 2 READ of 10000 bytes cut to 8192; LOOKUPs through the
          public handle of /ro (paths, escapes, links, ".." at its root
          staying there, absolute links starting there, escaped '/' and NUL
          refused with 13) and a path through an ordinary handle refused; a
          REMOVE sent twice under one xid answered twice alike from one
          removal (a third under a new xid finds nothing); the daemon ended
          and started again (the server restarting with its last thread): that
          REMOVE resent runs again, the cache emptied, and the old handles
          serve over UDP and TCP; garbage arguments (handles of 27, 65 and
          0xfffffffb bytes) answered GARBAGE_ARGS, a call cut inside its
          handle dropped, as are calls of 17 groups, a 256-byte machine name,
          a 401-byte credential or verifier (16 groups served, NULL whatever
          its credential); handles of no export or no file refused with an
          error of the procedure's own list; a call from port 1024 or above
          denied as too weak; procedure 22 and 30, version 4 and another
          program refused; a runt datagram ignored; a READ of 65536 bytes cut
          to 61440 over UDP and whole over TCP; READDIRPLUS (TCP, UDP) and
          READDIR (UDP) of a directory of 900 entries on the fast file system
          with counts of 0xffffffff, each reply cut to fit, the listing whole
          through the cookies; READDIRPLUS of tmpfs NOTSUPP; two version 2
          WRITEs sent together both answered and both in the file; a TCP
          record in three fragments answered, two records in one segment both,
          one of 65940 bytes answered, one marked 65941 bytes dropped with the
          connection, a client gone before its READ is answered; an export-
          list call of two entries refused (45); last, 300 calls of most
          procedures bent at seeded places over UDP, the server answering
          after them.
  flood   the port mapper and MOUNT as in script, then ten seconds of flood
          (UDP calls and garbage at 2000 a second, TCP records that never
          end) under a ping that loses at most 20% of its echoes, nfs-cat
          whole after it and the mbufs in use back within 32 of their count.
  lo0     the board's own NFS client (tests/user/nfs_mount.c) against the
          board's server over lo0 (a non-independent extra): a TCP mount
          of 198.51.100.2:/export, its two-process seeded stress, the tree
          walked, unmounted; each regular file as the client read it
          hashed alike by the server's side; then a hard UDP mount and its
          stress.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
import link_check  # noqa: E402
import rpc_wire  # noqa: E402
from link_check import CheckError  # noqa: E402
from rpc_wire import Packer, Unpacker  # noqa: E402

LINUX = "198.51.100.1"
BOARD = "198.51.100.2"
NET = "198.51.100.0/24"
PREFIX = 24
NIC = "tulip,chip=21143,phy=ukphy"
RTC_TIME = 1700000000
CMD_PORT = 4999
CTL_PORT = 4998
ANON = 32767
MIB = 1024 * 1024
PMAP_PROG, NFS_PROG, MOUNT_PROG = 100000, 100003, 100005
MOUNT_PORT = 20048
NFS_PORT = 2049

# The files the board makes before it serves: path, size, pattern seed.
FILES = [("/export/small", 5000, 5), ("/export/r1m", MIB, 4), ("/export/dir/sub/deep", 3000, 6),
         ("/ro/file", 4000, 7), ("/ffs/data/disk", 70000, 11)]
# nfs-ls -R of /export before any client wrote there, sorted: mode, links,
# uid, gid, the size of what is not a directory, and path (a new entry
# takes its directory's group).
TREE = sorted([("-rw-r--r--", "1", "0", "0", "1048576", "r1m"), ("-rw-r--r--", "1", "0", "0", "5000", "small"),
               ("drwxrwxr-x", "2", "1000", "1000", "g1000"), ("drwxr-xr-x", "2", "1000", "1000", "u1000"),
               ("drwxr-xr-x", "3", "1000", "1000", "dir"), ("lrwxr-xr-x", "1", "0", "1000", "5", "dir/link"),
               ("drwxr-xr-x", "2", "1000", "1000", "dir/sub"),
               ("-rw-r--r--", "1", "0", "1000", "3000", "dir/sub/deep")])
# What the flood may cost: ping echoes lost (percent) and mbufs left in use.
FLOOD_PING_LOSS = 20
FLOOD_MBUF_SLACK = 32
FLOOD_MBUF_ASKS = 8
# The entries of /ffs/data/big, more than one reply of either listing holds.
BIG_DIR = 900
DIRS = [("/export/dir", "755"), ("/export/dir/sub", "755"), ("/export/u1000", "755"), ("/export/g1000", "775")]


def pattern(seed, n):
    """tests/user/nfs_mount.c's pattern_byte for bytes 0..n-1."""
    return bytes(((seed * 31 + i * 7 + i // 251) & 0xFF) for i in range(n))


def fnv1a(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def board_commands():
    words = ["tmpfs", "/export", "tmpfs", "/ro", "ffs", "/ffs", "/wd0d"]
    for d, mode in DIRS:
        words += ["mkdir", d, mode, "chown", d, "1000", "1000"]
    for path, size, seed in FILES:
        words += ["f", path, str(size), str(seed)]
    words += ["sl", "small", "/export/dir/link", "sl", "../export", "/ro/up", "sl", "/export/small", "/ro/out",
              "mkdir", "/ro/sub", "755", "sl", "../file", "/ro/sub/back",
              "x", "rw", "/export", NET, "0", str(ANON), "x", "ro", "/ro", NET, "10000080", str(ANON),
              "x", "ffs", "/ffs/data", NET, "0", str(ANON),
              "xraw", "two", "/export", "2", "many", "/ffs/data/big", str(BIG_DIR), "serve", "4", "run", str(CTL_PORT)]
    return words


def send_datagram(port, words):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(",".join(words).encode(), (BOARD, port))


def wait_line(board, word, tag, timeout=120):
    """The board's line WORD TAG ..., waited for."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = board.user_lines(word, tag)
        if lines:
            return lines[-1]
        if board.proc.poll() is not None:
            break
        time.sleep(0.2)
    raise CheckError("no line \"%s %s\" from the board" % (word, tag))


def board_ask(board, words, word, tag, timeout=120):
    send_datagram(CTL_PORT, words)
    return wait_line(board, word, tag, timeout)


def run(argv, timeout=300, data=None):
    r = subprocess.run(argv, capture_output=True, timeout=timeout, input=data)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def tshark_rows(pcap, fields, filt):
    # The clients' reserved ports are RPC too, whatever protocol a port
    # below 1024 is registered to (libnfs picks them at random).
    argv = [netns_peer.tool("tshark"), "-n", "-r", pcap, "-Y", filt, "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=,", "-d", "tcp.port==%d,rpc" % MOUNT_PORT, "-d", "udp.port==%d,rpc" % MOUNT_PORT,
            "-d", "tcp.port==512-1023,rpc", "-d", "udp.port==512-1023,rpc"]
    for f in fields:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        raise CheckError("tshark %s: %s" % (filt, r.stderr.strip()))
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def malformed_problems(pcap):
    """The board's frames well formed (the scripted client sends some
    malformed calls on purpose)."""
    bad = tshark_rows(pcap, ["frame.number", "_ws.col.Info"],
                      "ip.src == %s && (_ws.malformed || _ws.expert.severity == error)" % BOARD)
    return ["tshark finds malformed or erroneous frames from the board: %s" % bad[:8]] if bad else []


# --- the libnfs boot ---

def url(path, **q):
    query = "&".join("%s=%s" % kv for kv in sorted(q.items()))
    return "nfs://%s%s%s" % (BOARD, path, "?" + query if query else "")


class Libnfs:
    def __init__(self, outdir):
        self.outdir = outdir
        self.tmp = tempfile.mkdtemp(dir=outdir)

    def local(self, name, data=None):
        path = os.path.join(self.tmp, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def script(self, board):
        p = []
        p += self.listing()
        p += self.reads()
        p += self.writes(board)
        p += self.identities(board)
        p += self.read_only(board)
        p += self.fast_file_system(board)
        p += self.side_by_side()
        return p

    def side_by_side(self):
        """Three copies from the board and one to it at once, each over a
        connection of its own (the server threads share them)."""
        jobs = [([url("/export/r1m", version=3), self.local("par%d" % k)], "par%d" % k, pattern(4, MIB))
                for k in range(3)]
        up = pattern(15, 400000)
        jobs.append(([self.local("parup", up), url("/export/parup", version=3)], None, None))
        procs = [subprocess.Popen([netns_peer.tool("nfs-cp")] + argv, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE) for argv, _, _ in jobs]
        p = []
        for proc, (argv, name, want) in zip(procs, jobs):
            try:
                _, err = proc.communicate(timeout=600)
            except subprocess.TimeoutExpired:
                proc.kill()
                err = b"timed out"
            got = open(self.local(name), "rb").read() if name and os.path.exists(self.local(name)) else None
            if proc.returncode != 0 or (name and got != want):
                p.append("nfs-cp %s side by side: status %s, %s %s" % (
                    " ".join(argv), proc.returncode, "the copy differs" if name and got != want else "",
                    err.decode(errors="replace").strip()))
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/export/parup", version=3)])
        if rc != 0 or out != up:
            p.append("nfs-cat of the file written side by side: status %d, %d bytes %s" % (rc, len(out), err.strip()))
        return p

    def fast_file_system(self, board):
        """The export of a directory of the fast file system on wd0."""
        p = []
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/ffs/data/disk", version=3)])
        if rc != 0 or out != pattern(11, 70000):
            p.append("nfs-cat of the fast file system's disk: status %d, %d bytes %s" % (rc, len(out), err.strip()))
        data = pattern(12, 200000)
        rc, _, err = run([netns_peer.tool("nfs-cp"), self.local("fup", data), url("/ffs/data/up", version=3)])
        w = board_ask(board, ["hash", "fup", "/ffs/data/up"], "nshash", "fup")
        want = ["0", str(len(data)), "%08x" % fnv1a(data)]
        if rc != 0 or w[2:5] != want:
            p.append("nfs-cp to the fast file system: status %d, the board's copy %s, want %s %s" % (
                rc, w[2:], want, err.strip()))
        rc, out, err = run([netns_peer.tool("nfs-ls"), url("/ffs/data", version=3)])
        names = {line.split()[-1] for line in out.decode(errors="replace").splitlines() if line.split()}
        if rc != 0 or not {"disk", "up"} <= names:
            p.append("nfs-ls of /ffs/data: status %d, names %s %s" % (rc, sorted(names), err.strip()))
        return p

    def listing(self):
        p = []
        rc, out, err = run([netns_peer.tool("nfs-ls"), url("/export", version=3)])
        names = {line.split()[-1] for line in out.decode(errors="replace").splitlines() if line.split()}
        if rc != 0 or not {"small", "r1m", "dir", "u1000"} <= names:
            p.append("nfs-ls of /export: status %d, names %s, %s" % (rc, sorted(names), err.strip()))
        rc, out, err = run([netns_peer.tool("nfs-ls"), "-R", url("/export", version=3)])
        text = out.decode(errors="replace")
        with open(os.path.join(self.outdir, "nfs-ls-R.txt"), "w") as f:
            f.write(text)
        # mode, links, uid, gid, size (directories' sizes are tmpfs's own), path
        got = sorted(tuple(w[:4] + ([] if w[0][0] == "d" else [w[4]]) + [w[5]])
                     for w in (line.split() for line in text.splitlines()) if len(w) == 6)
        if rc != 0 or got != TREE:
            p.append("nfs-ls -R of /export: status %d, %s, want %s %s" % (rc, got, TREE, err.strip()))
        return p

    def reads(self):
        p = []
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/export/small", version=3)])
        if rc != 0 or out != pattern(5, 5000):
            p.append("nfs-cat of small: status %d, %d bytes%s %s" % (
                rc, len(out), "" if out == pattern(5, 5000) else " not the pattern", err.strip()))
        dst = self.local("r1m")
        rc, _, err = run([netns_peer.tool("nfs-cp"), url("/export/r1m", version=3), dst])
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        if rc != 0 or got != pattern(4, MIB):
            p.append("nfs-cp of r1m from the board: status %d, %d bytes%s %s" % (
                rc, len(got), "" if got == pattern(4, MIB) else " not the pattern", err.strip()))
        return p

    def writes(self, board):
        p = []
        data = pattern(9, MIB + 123)
        rc, _, err = run([netns_peer.tool("nfs-cp"), self.local("up", data), url("/export/up", version=3)])
        if rc != 0:
            p.append("nfs-cp to the board's /export/up: status %d %s" % (rc, err.strip()))
        w = board_ask(board, ["hash", "up", "/export/up"], "nshash", "up")
        want = ["0", str(len(data)), "%08x" % fnv1a(data)]
        if w[2:5] != want:
            p.append("the board's /export/up after nfs-cp: %s, want %s" % (w[2:], want))
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/export/up", version=3)])
        if rc != 0 or out != data:
            p.append("nfs-cat of up: status %d, %d bytes, %s %s" % (rc, len(out), out == data, err.strip()))
        return p

    def identities(self, board):
        """The AUTH_UNIX identity of the URL decides: its uid owns what it
        makes, its gid opens a directory of that group (mode 775); user 0
        works as the export's anonymous user, whom that directory refuses.
        (A new file takes its directory's group, so groups show only in
        what they let through.)"""
        p = []
        for tag, path, q, owner in (
                ("u1000", "/export/u1000/byuser", {"uid": 1000, "gid": 1000}, 1000),
                ("g1000", "/export/g1000/bygroup", {"uid": 2000, "gid": 1000}, 2000),
                ("g2000", "/export/g1000/byother", {"uid": 2000, "gid": 2000}, None),
                ("root", "/export/byroot", {}, ANON),
                ("rootg", "/export/g1000/byroot", {}, None)):
            rc, _, err = run([netns_peer.tool("nfs-cp"), self.local(tag, pattern(3, 2000)), url(path, version=3, **q)])
            w = board_ask(board, ["st", tag, path], "nsst", tag)
            got = int(w[5]) if len(w) > 6 and w[2] == "0" else None
            if (rc == 0) != (owner is not None) or got != owner:
                p.append("nfs-cp to %s as %s: status %d, the board's file owned by uid %s, want %s %s" % (
                    path, q or "root", rc, got, owner if owner is not None else "a refusal", err.strip()))
        return p

    def read_only(self, board):
        p = []
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/ro/file", version=3)])
        if rc != 0 or out != pattern(7, 4000):
            p.append("nfs-cat of the read-only export's file: status %d, %d bytes %s" % (rc, len(out), err.strip()))
        rc, _, err = run([netns_peer.tool("nfs-cp"), self.local("rofile", b"x" * 100), url("/ro/new", version=3)])
        w = board_ask(board, ["st", "ronew", "/ro/new"], "nsst", "ronew")
        if rc == 0 or w[2] != "2":
            p.append("nfs-cp into the read-only export: status %d (want a failure), the board's /ro/new: %s %s" % (
                rc, w[2:], err.strip()))
        return p

    def wire(self, pcap):
        p = []
        rows = tshark_rows(pcap, ["rpc.xid", "rpc.programversion", "rpc.auth.uid", "tcp.srcport", "udp.srcport"],
                           "rpc.msgtyp == 0 && rpc.program == %d && ip.src == %s" % (NFS_PROG, LINUX))
        if not rows:
            return ["no NFS call from Linux in the capture"]
        if any(r[3] == "" for r in rows):
            p.append("an NFS call of libnfs not over TCP")
        if any(set(r[1].split(",")) != {"3"} for r in rows):
            p.append("an NFS call of libnfs not of version 3: %s" % sorted({r[1] for r in rows}))
        ports = {int(r[3].split(",")[0]) for r in rows if r[3]}
        if any(port >= 1024 for port in ports):
            p.append("libnfs as root called from ports %s, not all reserved" % sorted(ports))
        if not any("1000" in r[2].split(",") for r in rows):
            p.append("no NFS call with AUTH_UNIX uid 1000 in the capture")
        replies = tshark_rows(pcap, ["rpc.xid"], "rpc.msgtyp == 1 && rpc.program == %d" % MOUNT_PROG)
        if not replies:
            p.append("no MOUNT reply in the capture")
        return p


# --- the scripted boot ---

V3_GETATTR, V3_SETATTR, V3_LOOKUP, V3_READ, V3_CREATE, V3_MKDIR, V3_MKNOD, V3_REMOVE, V3_RMDIR = (
    1, 2, 3, 6, 8, 9, 11, 12, 13)
V3_WRITE, V3_READDIR, V3_READDIRPLUS = 7, 16, 17
V2_GETATTR, V2_LOOKUP, V2_READ, V2_WRITE, V2_CREATE = 1, 4, 6, 8, 9
# The errors RFC 1813 lists for GETATTR.
GETATTR3_ERRORS = {5, 70, 10001, 10006}


def accepted_stat(rep):
    """(reply_stat, accept or reject stat, detail) of a reply."""
    u = Unpacker(rep)
    u.uint()
    if u.uint() != rpc_wire.REPLY:
        raise CheckError("not a reply")
    stat = u.uint()
    if stat == rpc_wire.MSG_DENIED:
        return "denied", u.uint(), u.uint()
    u.uint()
    u.opaque(400)
    return "accepted", u.uint(), u


def fh3(p, fh):
    return p.opaque(fh)


def sattr3_create(mode=0o644):
    # mode, uid, gid, size, atime, mtime: only the mode set.
    return Packer().uint(1).uint(mode).uint(0).uint(0).uint(0).uint(0).uint(0).get()


def nfs3_status(u):
    return u.uint()


class Script:
    steps = ("portmapper", "mount", "nfs3", "transfer_sizes", "big_directory", "nfs2", "gathered_writes",
             "error_table", "public_lookups", "replayed_remove", "restarted", "garbage", "bad_credentials",
             "bad_handles", "weak_port", "refusals", "stream_records", "mutated_calls")

    def __init__(self, outdir):
        self.outdir = outdir
        self.p = []

    def want(self, what, got, expect):
        if got != expect:
            self.p.append("%s: %s, want %s" % (what, got, expect))

    def client(self, prog, vers, proto="udp", port=None, **kw):
        port = port or {PMAP_PROG: 111, MOUNT_PROG: MOUNT_PORT, NFS_PROG: NFS_PORT}[prog]
        return rpc_wire.Client(BOARD, port, prog, vers, proto, **kw)

    def script(self, board):
        self.board = board
        for step in [getattr(self, name) for name in self.steps]:
            try:
                step()
            except Exception as e:  # noqa: BLE001 - a step's fault is its row's failure
                self.p.append("%s: %s: %s" % (step.__name__, type(e).__name__, e))
        w = board.user_lines("nsexport", "two")
        self.want("the export-list call with two entries", w[-1][2:3] if w else None, ["45"])
        if "mountd_set_exports_list: Cannot set more than one entry at once (unimplemented)" not in board.lines:
            self.p.append("no console message for the export-list call with two entries")
        return self.p

    def portmapper(self):
        with self.client(PMAP_PROG, 2) as c:
            for prog, vers, prot, port in ((NFS_PROG, 3, 6, NFS_PORT), (NFS_PROG, 2, 17, NFS_PORT),
                                           (MOUNT_PROG, 3, 17, MOUNT_PORT), (MOUNT_PROG, 1, 6, MOUNT_PORT)):
                u = c.call(3, Packer().uint(prog).uint(vers).uint(prot).uint(0).get())
                self.want("GETPORT %d version %d protocol %d" % (prog, vers, prot), u.uint(), port)
            u = c.call(1, Packer().uint(300001).uint(1).uint(17).uint(999).get())
            self.want("SET from Linux", u.uint(), 0)
            u = c.call(3, Packer().uint(300001).uint(1).uint(17).uint(0).get())
            self.want("GETPORT of what Linux tried to SET", u.uint(), 0)
            u = c.call(4)
            listed = set()
            while u.uint():
                listed.add((u.uint(), u.uint(), u.uint(), u.uint()))
            for m in ((NFS_PROG, 3, 6, NFS_PORT), (NFS_PROG, 3, 17, NFS_PORT), (MOUNT_PROG, 3, 6, MOUNT_PORT),
                      (PMAP_PROG, 2, 17, 111)):
                if m not in listed:
                    self.p.append("DUMP lacks %s: %s" % (m, sorted(listed)))

    def mnt(self, vers, path, proto="udp"):
        with self.client(MOUNT_PROG, vers, proto) as c:
            u = c.call(1, Packer().string(path.encode()).get())
            status = u.uint()
            if status != 0:
                return status, None
            return 0, u.opaque(64) if vers == 3 else u.fopaque(32)

    def mount(self):
        status, self.root3 = self.mnt(3, "/export")
        self.want("MNT v3 of /export", status, 0)
        if self.root3 is not None and not 28 <= len(self.root3) <= 64:
            self.p.append("MNT v3 handle of %d bytes" % len(self.root3))
        status, self.root2 = self.mnt(1, "/export", "tcp")
        self.want("MNT v1 of /export over TCP", status, 0)
        status, self.ro3 = self.mnt(3, "/ro")
        self.want("MNT v3 of /ro", status, 0)
        self.want("MNT v3 of / (not exported)", self.mnt(3, "/")[0], 13)
        self.want("MNT v3 of /ffs (above the export)", self.mnt(3, "/ffs")[0], 13)
        self.want("MNT v1 of /ffs/data", self.mnt(1, "/ffs/data")[0], 0)
        status, self.ffs3 = self.mnt(3, "/ffs/data", "tcp")
        self.want("MNT v3 of /ffs/data over TCP", status, 0)
        self.want("MNT v3 of a missing path below /export", self.mnt(3, "/export/none")[0], 2)
        with self.client(MOUNT_PROG, 3) as c:
            u = c.call(5)
            found = []
            while u.uint():
                d = u.string(1024)
                groups = []
                while u.uint():
                    groups.append(u.string(255))
                found.append((d, groups))
            self.want("EXPORT", sorted(found), [("/export", [NET]), ("/ffs/data", [NET]), ("/ro", [NET])])
            dumped = []
            for umounted in (False, True):
                if umounted:
                    c.call(3, Packer().string(b"/ro").get())
                u = c.call(2)
                mounts = set()
                while u.uint():
                    mounts.add((u.string(255), u.string(1024)))
                dumped.append((LINUX, "/ro") in mounts and (LINUX, "/export") in mounts)
            self.want("DUMP lists /export and /ro before UMNT of /ro, not after", dumped, [True, False])
        if self.root3 is None or self.root2 is None:
            raise CheckError("no root handles: the NFS rows cannot run")

    def nfs3_call(self, c, proc, args):
        u = c.call(proc, args)
        return u.uint(), u

    def lookup3(self, c, dfh, name):
        status, u = self.nfs3_call(c, V3_LOOKUP, Packer().opaque(dfh).string(name.encode("latin-1")).get())
        return status, (u.opaque(64) if status == 0 else None)

    def nfs3(self):
        with self.client(NFS_PROG, 3) as c:
            c.call(0)
            status, u = self.nfs3_call(c, V3_GETATTR, Packer().opaque(self.root3).get())
            self.want("GETATTR v3 of the root", status, 0)
            if status == 0:
                self.want("the root's type", u.uint(), 2)
            status, fh = self.lookup3(c, self.root3, "small")
            self.want("LOOKUP v3 small", status, 0)
            if fh is None:
                return
            status, u = self.nfs3_call(c, V3_READ, Packer().opaque(fh).uhyper(4990).uint(100).get())
            self.want("READ v3 of small's last 10 bytes", status, 0)
            if status == 0:
                if u.uint():
                    u.fopaque(84)
                count, eof, data = u.uint(), u.bool(), u.opaque(100)
                self.want("READ v3 at 4990: count, eof, data", (count, eof, data),
                          (10, True, pattern(5, 5000)[4990:]))
            self.small3 = fh

    def transfer_sizes(self):
        """A READ of 65536 bytes is cut to the datagram limit of 61440 over
        UDP (the reply leaves the board in IP fragments) and served whole
        over TCP."""
        with self.client(NFS_PROG, 3) as c:
            status, fh = self.lookup3(c, self.root3, "r1m")
        if fh is None:
            raise CheckError("no handle of r1m: status %d" % status)
        for proto, want in (("udp", 61440), ("tcp", 65536)):
            with self.client(NFS_PROG, 3, proto) as c:
                status, u = self.nfs3_call(c, V3_READ, Packer().opaque(fh).uhyper(8192).uint(65536).get())
                if status != 0:
                    self.p.append("READ v3 of 65536 bytes over %s: status %d" % (proto, status))
                    continue
                if u.uint():
                    u.fopaque(84)
                count, eof, data = u.uint(), u.bool(), u.opaque(65536)
                self.want("READ v3 of 65536 bytes at 8192 over %s: count, eof, the pattern" % proto,
                          (count, eof, data == pattern(4, 8192 + want)[8192:]), (want, False, True))

    def big_directory(self):
        """Listings of a directory of 900 entries on the fast file system
        asked with counts of 0xffffffff: each reply cut to what one reply
        may carry, the whole listing read through the cookies.  tmpfs
        cannot find a node by its number, so READDIRPLUS of its directory
        answers NOTSUPP (clients then list with READDIR)."""
        with self.client(NFS_PROG, 3) as c:
            args = Packer().opaque(self.root3).uhyper(0).get() + b"\0" * 8 + Packer().uint(4096).uint(8192).get()
            self.want("READDIRPLUS of the tmpfs export", self.nfs3_call(c, V3_READDIRPLUS, args)[0], 10004)
            status, dfh = self.lookup3(c, self.ffs3, "big")
        if dfh is None:
            raise CheckError("no handle of big: status %d" % status)
        want = {".", ".."} | {"entry-%04d-with-a-name-long-enough-to-fill-the-reply-quickly" % k
                              for k in range(BIG_DIR)}
        for proc, proto in ((V3_READDIRPLUS, "tcp"), (V3_READDIRPLUS, "udp"), (V3_READDIR, "udp")):
            what = "%s over %s" % ("READDIRPLUS" if proc == V3_READDIRPLUS else "READDIR", proto)
            names, replies, cookie, verf, eof = [], 0, 0, b"\0" * 8, False
            with self.client(NFS_PROG, 3, proto) as c:
                while not eof and replies < 40:
                    counts = Packer().uint(0xFFFFFFFF).uint(0xFFFFFFFF) if proc == V3_READDIRPLUS else \
                        Packer().uint(0xFFFFFFFF)
                    rep = c.raw_call(proc, Packer().opaque(dfh).uhyper(cookie).get() + verf + counts.get())
                    replies += 1
                    if len(rep) > 65940:
                        self.p.append("%s: a reply of %d bytes" % (what, len(rep)))
                    st = accepted_stat(rep)
                    status = st[2].uint() if st[1] == 0 else None
                    if status != 0:
                        self.p.append("%s: reply %d answered %s, status %s" % (what, replies, st[:2], status))
                        break
                    cookie, verf, eof = self.listing_part(st[2], proc, names, cookie)
            if replies < 2 or sorted(names) != sorted(want):
                self.p.append("%s: %d replies, %d names (%d distinct), want all %d in more than one reply" % (
                    what, replies, len(names), len(set(names)), len(want)))

    def listing_part(self, u, proc, names, cookie):
        """One listing reply's entries into names: the next cookie, the
        verifier and eof."""
        if u.uint():
            u.fopaque(84)
        verf = u.fopaque(8)
        while u.uint():
            u.uhyper()
            names.append(u.string(255))
            cookie = u.uhyper()
            if proc == V3_READDIRPLUS:
                if u.uint():
                    u.fopaque(84)
                if u.uint():
                    u.opaque(64)
        return cookie, verf, u.bool()

    def gathered_writes(self):
        """Two version 2 WRITEs of 8192 bytes sent together to one file,
        through write gathering: both answered, the file holds both."""
        with self.client(NFS_PROG, 2) as c:
            sattr = Packer().uint(0o100644).uint(0xFFFFFFFF).uint(0xFFFFFFFF).uint(0xFFFFFFFF).get() + b"\xff" * 16
            u = c.call(V2_CREATE, self.root2 + Packer().string(b"gather").get() + sattr)
            if u.uint() != 0:
                raise CheckError("CREATE v2 gather refused")
            fh = u.fopaque(32)
            data = pattern(14, 16384)
            xids = [0x5E0E0300, 0x5E0E0301]
            for k, xid in enumerate(xids):
                args = fh + Packer().uint(0).uint(8192 * k).uint(0).opaque(data[8192 * k:8192 * (k + 1)]).get()
                c.sock.sendto(rpc_wire.call_message(xid, NFS_PROG, 2, V2_WRITE, args, c.cred), (BOARD, NFS_PORT))
            got = {}
            for _ in xids:
                rep = self.reply_to(c.sock, None)
                got[struct.unpack(">I", rep[:4])[0]] = rep
            sizes = []
            for xid in xids:
                st = accepted_stat(got[xid]) if xid in got else None
                self.want("v2 WRITE %#x of the pair" % xid, (st[0], st[1], st[2].uint()) if st else None,
                          ("accepted", 0, 0))
                if st and st[1] == 0:
                    st[2].fopaque(20)  # type, mode, links, uid, gid
                    sizes.append(st[2].uint())
            # The second reply carries the size after both; the first does
            # too only when the two went out as one write, which the tick
            # the deadline is counted in decides.
            self.want("the size the second v2 WRITE answers", sizes[1:], [16384])
            u = c.call(V2_READ, fh + Packer().uint(0).uint(8192).uint(0).get())
            u.uint()
            u.fopaque(68)
            first = u.opaque(8192)
            u = c.call(V2_READ, fh + Packer().uint(8192).uint(8192).uint(0).get())
            u.uint()
            u.fopaque(68)
            self.want("the gathered file read back", first + u.opaque(8192) == data, True)

    def nfs2(self):
        with self.client(NFS_PROG, 2) as c:
            u = c.call(V2_GETATTR, self.root2)
            self.want("GETATTR v2 of the root", u.uint(), 0)
            u = c.call(V2_LOOKUP, self.root2 + Packer().string(b"small").get())
            status = u.uint()
            self.want("LOOKUP v2 small", status, 0)
            if status != 0:
                return
            fh = u.fopaque(32)
            u = c.call(V2_READ, fh + Packer().uint(1000).uint(64).uint(0).get())
            self.want("READ v2 status", u.uint(), 0)
            u.fopaque(68)
            self.want("READ v2 of 64 bytes at 1000", u.opaque(8192), pattern(5, 5000)[1000:1064])
            # CREATE: name, then a sattr of mode 0644 and the rest unset.
            sattr = Packer().uint(0o100644).uint(0xFFFFFFFF).uint(0xFFFFFFFF).uint(0xFFFFFFFF).get() + \
                b"\xff" * 16
            u = c.call(V2_CREATE, self.root2 + Packer().string(b"v2file").get() + sattr)
            status = u.uint()
            self.want("CREATE v2 v2file", status, 0)
            if status != 0:
                return
            nfh = u.fopaque(32)
            data = pattern(13, 3000)
            u = c.call(V2_WRITE, nfh + Packer().uint(0).uint(0).uint(0).opaque(data).get())
            self.want("WRITE v2 of 3000 bytes", u.uint(), 0)
            u.fopaque(68 - 8)
            u = c.call(V2_READ, nfh + Packer().uint(0).uint(3000).uint(0).get())
            self.want("READ v2 back status", u.uint(), 0)
            u.fopaque(68)
            self.want("READ v2 back", u.opaque(8192) == data, True)

    def error_table(self):
        """Calls the server must refuse, each with its status (RFC 1813, RFC
        1094); tshark reads their error bodies."""
        root, ro, small = Packer().opaque(self.root3).get(), Packer().opaque(self.ro3).get(), None
        with self.client(NFS_PROG, 3) as c:
            small = Packer().opaque(self.lookup3(c, self.root3, "small")[1] or b"").get()
            unset = Packer().uint(0).uint(0).uint(0).uint(0).uint(0).uint(0).get()
            mode = Packer().uint(1).uint(0o600).uint(0).uint(0).uint(0).uint(0).uint(0).get()
            name = lambda n: Packer().string(n.encode()).get()  # noqa: E731
            for what, proc, args, want in (
                    ("LOOKUP of a missing name", V3_LOOKUP, root + name("missing"), 2),
                    ("LOOKUP of a 256-byte name", V3_LOOKUP, root + name("n" * 256), 63),
                    ("LOOKUP in a file", V3_LOOKUP, small + name("x"), 20),
                    ("CREATE in the read-only export", V3_CREATE, ro + name("new") + Packer().uint(0).get() + unset,
                     30),
                    ("MKDIR of an existing name", V3_MKDIR, root + name("dir") + unset, 17),
                    ("RMDIR of a directory with entries", V3_RMDIR, root + name("dir"), 66),
                    ("MKNOD of a regular file", V3_MKNOD, root + name("node") + Packer().uint(1).get(), 10007),
                    ("SETATTR guarded by a wrong ctime", V3_SETATTR,
                     small + mode + Packer().uint(1).uint(1).uint(2).get(), 10002)):
                self.want("v3 %s" % what, c.call(proc, args).uint(), want)
        # WRITEs of more than 65536 bytes, and of less data than they
        # claim, are answered EIO and write nothing.
        with self.client(NFS_PROG, 3, "tcp") as c:
            big = Packer().uhyper(0).uint(65537).uint(2).opaque(b"\x55" * 65537).get()
            self.want("v3 WRITE of 65537 bytes over TCP", c.call(V3_WRITE, small + big).uint(), 5)
        with self.client(NFS_PROG, 3) as c:
            short = Packer().uhyper(0).uint(4000).uint(2).uint(4000).get() + b"\x55" * 100
            self.want("v3 WRITE claiming 4000 bytes with 100", c.call(V3_WRITE, small + short).uint(), 5)
            st, u = self.nfs3_call(c, V3_READ, small + Packer().uhyper(0).uint(5000).get())
            if st == 0:
                if u.uint():
                    u.fopaque(84)
                u.uint()
                u.bool()
            self.want("small after the refused WRITEs", (st, u.opaque(5000) == pattern(5, 5000)), (0, True))
        with self.client(NFS_PROG, 2) as c:
            u = c.call(V2_LOOKUP, self.root2 + name("r1m"))
            st = u.uint()
            if st == 0:
                u = c.call(V2_READ, u.fopaque(32) + Packer().uint(0).uint(10000).uint(0).get())
                st = u.uint()
            if st == 0:
                u.fopaque(68)
            self.want("v2 READ of 10000 bytes of r1m", (st, u.opaque(10000) if st == 0 else None),
                      (0, pattern(4, 8192)))
            self.want("v2 LOOKUP of a missing name", c.call(V2_LOOKUP, self.root2 + name("missing")).uint(), 2)
            stale = self.root2[:8] + bytes(b ^ 0x5A for b in self.root2[8:])
            self.want("v2 GETATTR of a handle of no file", c.call(V2_GETATTR, stale).uint(), 70)

    def public_lookups(self):
        """The read-only export is the public one: LOOKUP through the
        public handle (empty in version 3, 32 zero bytes in version 2)
        takes a path, %-escapes and links, and never leaves that file
        system: ".." at its root stays there, absolute links start there,
        an escaped '/' or NUL is refused.  Other handles take one name."""
        with self.client(NFS_PROG, 3) as c:
            status, want = self.lookup3(c, self.ro3, "file")
            self.want("LOOKUP v3 of /ro's file", status, 0)
            for path in ("file", "%66ile", "sub/back", "sub/../file", "./sub/./back"):
                status, fh = self.lookup3(c, b"", path)
                self.want("public LOOKUP v3 of %r: status, the file's handle" % path, (status, fh == want), (0, True))
            # Resolved inside /ro, where nothing of those names is (2), or
            # refused for an escaped '/' or NUL (13).
            for path, want_status in (("../export/small", 2), ("../../export/small", 2), ("up/small", 2), ("out", 2),
                                      ("sub%2f..%2f..%2fexport", 13), ("fi%00le", 13), ("%2fexport%2fsmall", 13)):
                status, fh = self.lookup3(c, b"", path)
                self.want("public LOOKUP v3 of %r" % path, (status, fh and fh.hex()), (want_status, None))
            status, _ = self.lookup3(c, self.ro3, "sub/back")
            self.want("LOOKUP v3 of a path through /ro's own handle", status, 13)
        with self.client(NFS_PROG, 2) as c:
            u = c.call(V2_LOOKUP, b"\0" * 32 + Packer().string(b"sub/back").get())
            self.want("public LOOKUP v2 of sub/back", u.uint(), 0)

    def replayed_remove(self):
        """The same REMOVE twice under one xid: one removal, two equal
        replies (the second from the request cache); a third call of its
        own finds the name gone."""
        with self.client(NFS_PROG, 3) as c:
            how = Packer().uint(0).get() + sattr3_create()
            status, _ = self.nfs3_call(c, V3_CREATE, Packer().opaque(self.root3).string(b"victim").get() + how)
            self.want("CREATE v3 victim", status, 0)
            xid = 0x5E0E0001
            msg = rpc_wire.call_message(xid, NFS_PROG, 3, V3_REMOVE,
                                        Packer().opaque(self.root3).string(b"victim").get(), c.cred)
            replies = []
            for _ in range(2):
                c.sock.sendto(msg, (BOARD, NFS_PORT))
                replies.append(self.reply_to(c.sock, xid))
            st = [accepted_stat(r) for r in replies]
            self.want("REMOVE victim twice under one xid: answers", [(s[0], s[1]) for s in st],
                      [("accepted", 0)] * 2)
            self.want("the two REMOVE replies alike", replies[0] == replies[1], True)
            self.want("REMOVE victim status", st[0][2].uint() if st[0][1] == 0 else None, 0)
            status, _ = self.nfs3_call(c, V3_REMOVE, Packer().opaque(self.root3).string(b"victim").get())
            self.want("REMOVE victim a third time, new xid", status, 2)
            self.remove_xid = xid

    def restarted(self):
        """The daemon ended and started again: the server restarts with its
        last thread, emptying the request cache, and serves the new
        daemon's sockets; the handles stay good.  The replayed REMOVE, still
        answered from the cache before, runs again after (and finds
        nothing)."""
        with self.client(NFS_PROG, 3) as c:
            msg = rpc_wire.call_message(self.remove_xid, NFS_PROG, 3, V3_REMOVE,
                                        Packer().opaque(self.root3).string(b"victim").get(), c.cred)
            statuses = []
            for k in range(2):
                c.sock.sendto(msg, (BOARD, NFS_PORT))
                st = accepted_stat(self.reply_to(c.sock, self.remove_xid))
                statuses.append(st[2].uint() if st[1] == 0 else st[:2])
                if k == 0:
                    board_ask(self.board, ["restart", "r1"], "nsrestart", "r1", timeout=60)
            self.want("the replayed REMOVE before and after the restart", statuses, [0, 2])
        for proto in ("udp", "tcp"):
            with self.client(NFS_PROG, 3, proto) as c:
                status, _ = self.nfs3_call(c, V3_GETATTR, Packer().opaque(self.root3).get())
                self.want("GETATTR v3 over %s after the restart" % proto, status, 0)

    def reply_to(self, sock, xid, timeout=5):
        """The next reply to xid (any reply for None)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            sock.settimeout(max(0.1, end - time.monotonic()))
            try:
                rep, _ = sock.recvfrom(65536)
            except socket.timeout:
                break
            if xid is None or rep[:4] == struct.pack(">I", xid):
                return rep
        raise CheckError("no reply to xid %s" % (xid if xid is None else "%#x" % xid))

    def garbage(self):
        with self.client(NFS_PROG, 3) as c:
            for what, args in (("a handle of 27 bytes", Packer().opaque(b"\x01" * 27).get()),
                               ("a handle of 65 bytes", Packer().opaque(b"\x01" * 65).get()),
                               ("a handle length of 0xfffffffb", Packer().uint(0xFFFFFFFB).get())):
                st = accepted_stat(c.raw_call(V3_GETATTR, args))
                self.want("GETATTR v3 with %s" % what, st[:2], ("accepted", rpc_wire.GARBAGE_ARGS))
            # Arguments that end inside the handle are dropped unanswered,
            # as is a runt datagram; the server goes on serving.
            xid = 0x5E0E0200
            c.sock.sendto(rpc_wire.call_message(xid, NFS_PROG, 3, V3_GETATTR, Packer().uint(32).get() + b"\0" * 8,
                                                c.cred), (BOARD, NFS_PORT))
            try:
                self.reply_to(c.sock, xid, timeout=3)
                self.p.append("GETATTR v3 cut inside its handle was answered")
            except CheckError:
                pass
            c.sock.sendto(b"\x00\x01", (BOARD, NFS_PORT))
            c.call(0)

    def bad_credentials(self):
        """GETATTRs whose AUTH_UNIX credential or verifier passes its bounds
        are dropped unanswered (17 groups, a machine name of 256 bytes, a
        credential or verifier of 401 bytes); 16 groups are served, and so
        is NULL, whose credential is never read."""
        unix = lambda gids, machine="peer": (rpc_wire.AUTH_UNIX, rpc_wire.auth_unix(0, 0, gids, machine))  # noqa
        rows = (("17 groups", unix(range(1, 18)), (0, b"")),
                ("a 256-byte machine name", unix((), "m" * 256), (0, b"")),
                ("a 401-byte credential", (rpc_wire.AUTH_UNIX, b"\0" * 401), (0, b"")),
                ("a 401-byte verifier", unix(()), (0, b"\0" * 401)))
        with self.client(NFS_PROG, 3) as c:
            root = Packer().opaque(self.root3).get()
            for k, (what, cred, verf) in enumerate(rows):
                msg = rpc_wire.call_message(0x5E0E0400 + k, NFS_PROG, 3, V3_GETATTR, root, cred, verf)
                c.sock.sendto(msg, (BOARD, NFS_PORT))
            answered = []
            try:
                while True:
                    rep = self.reply_to(c.sock, None, timeout=3)
                    answered.append(rows[struct.unpack(">I", rep[:4])[0] - 0x5E0E0400][0])
            except (CheckError, IndexError):
                pass
            self.want("calls with credentials past their bounds answered", answered, [])
            st = accepted_stat(c.raw_call(V3_GETATTR, root, unix(range(1, 17))))
            self.want("GETATTR with 16 groups", (st[0], st[1], st[2].uint() if st[1] == 0 else None),
                      ("accepted", 0, 0))
            st = accepted_stat(c.raw_call(0, b"", unix(range(1, 18))))
            self.want("NULL with 17 groups", st[:2], ("accepted", 0))

    def bad_handles(self):
        with self.client(NFS_PROG, 3) as c:
            stranger = b"\x7f" * 8 + self.root3[8:]
            nofile = self.root3[:12] + bytes(b ^ 0x5A for b in self.root3[12:])
            for what, fh in (("a handle of no export", stranger), ("a handle of no file", nofile)):
                status, _ = self.nfs3_call(c, V3_GETATTR, Packer().opaque(fh).get())
                if status not in GETATTR3_ERRORS:
                    self.p.append("GETATTR v3 of %s: status %d, want one of %s" % (what, status,
                                                                                   sorted(GETATTR3_ERRORS)))

    def weak_port(self):
        with self.client(NFS_PROG, 3, reserved=False) as c:
            c.sock.bind(("", 0))
            c.local_port = c.sock.getsockname()[1]
            if c.local_port < 1024:
                raise CheckError("an unreserved client got port %d" % c.local_port)
            st = accepted_stat(c.raw_call(V3_GETATTR, Packer().opaque(self.root3).get()))
            self.want("GETATTR v3 from port %d" % c.local_port, st, ("denied", rpc_wire.AUTH_ERROR,
                                                                     rpc_wire.AUTH_TOOWEAK))

    def refusals(self):
        for what, prog, vers, proc, want in (
                ("procedure 22 of version 3", NFS_PROG, 3, 22, rpc_wire.PROC_UNAVAIL),
                ("procedure 30 of version 3", NFS_PROG, 3, 30, rpc_wire.PROC_UNAVAIL),
                ("procedure 18 of version 2", NFS_PROG, 2, 18, rpc_wire.PROC_UNAVAIL),
                ("version 4", NFS_PROG, 4, 0, rpc_wire.PROG_MISMATCH),
                ("another program", 100099, 1, 0, rpc_wire.PROG_UNAVAIL)):
            with rpc_wire.Client(BOARD, NFS_PORT, prog, vers) as c:
                st = accepted_stat(c.raw_call(proc))
                self.want("NFS server asked for %s" % what, st[:2], ("accepted", want))
                if want == rpc_wire.PROG_MISMATCH and st[1] == want:
                    self.want("the versions offered", (st[2].uint(), st[2].uint()), (2, 3))

    def stream_records(self):
        with self.client(NFS_PROG, 3, "tcp") as c:
            msg = rpc_wire.call_message(0x5E0E0100, NFS_PROG, 3, V3_GETATTR, Packer().opaque(self.root3).get(),
                                        c.cred)
            c.sock.sendall(rpc_wire.frame_record(msg, fragment=(len(msg) + 2) // 3))
            rep = rpc_wire.read_record(c.sock)
            st = accepted_stat(rep)
            self.want("GETATTR v3 in three fragments", (st[0], st[1], st[2].uint() if st[1] == 0 else None),
                      ("accepted", 0, 0))
            # The largest record taken: a GETATTR padded out to 65940 bytes.
            msg = rpc_wire.call_message(0x5E0E0110, NFS_PROG, 3, V3_GETATTR, Packer().opaque(self.root3).get(),
                                        c.cred)
            c.sock.sendall(rpc_wire.frame_record(msg + b"\0" * (65940 - len(msg))))
            st = accepted_stat(rpc_wire.read_record(c.sock))
            self.want("GETATTR v3 in a record of 65940 bytes",
                      (st[0], st[1], st[2].uint() if st[1] == 0 else None), ("accepted", 0, 0))
            pair = [rpc_wire.call_message(0x5E0E0101 + k, NFS_PROG, 3, 0, b"", c.cred) for k in range(2)]
            c.sock.sendall(b"".join(rpc_wire.frame_record(m) for m in pair))
            xids = sorted(struct.unpack(">I", rpc_wire.read_record(c.sock)[:4])[0] for _ in pair)
            self.want("two NULL calls in one segment: the replies' xids", xids, [0x5E0E0101, 0x5E0E0102])
            c.sock.sendall(struct.pack(">I", 0x80000000 | 65941) + b"\x00" * 1000)
            c.sock.settimeout(10)
            try:
                closed = c.sock.recv(100) == b""
            except ConnectionResetError:
                closed = True
            except socket.timeout:
                closed = False
            self.want("a record marked 65941 bytes: connection dropped", closed, True)
        # Dropped past 65940 bytes, the connection refuses what comes after
        # it: its socket is closed (a reset), not left half-open holding
        # what the client sends.
        with socket.socket() as s:
            rpc_wire.bind_reserved(s)
            s.settimeout(5)
            s.connect((BOARD, NFS_PORT))
            fin = False
            try:
                for _ in range(80):
                    s.sendall(struct.pack(">I", 1000) + b"\0" * 1000)
                end = time.monotonic() + 5
                while not fin and time.monotonic() < end:
                    fin = s.recv(100) == b""
                time.sleep(0.5)
                reset = False
                for _ in range(200):
                    s.sendall(b"\0" * 1000)
                    time.sleep(0.01)
            except (ConnectionResetError, BrokenPipeError):
                reset = True
            except socket.timeout:
                reset = False
            self.want("a connection past 65940 bytes: the board's FIN, then a reset for more data", (fin, reset),
                      (True, True))
        # A client gone before its READ of 65536 bytes is answered; the
        # server serves the next connection.
        with self.client(NFS_PROG, 3) as c:
            fh = self.lookup3(c, self.root3, "r1m")[1]
        with socket.socket() as s:
            rpc_wire.bind_reserved(s)
            s.connect((BOARD, NFS_PORT))
            s.sendall(rpc_wire.frame_record(rpc_wire.call_message(
                0x5E0E0500, NFS_PROG, 3, V3_READ, Packer().opaque(fh).uhyper(0).uint(65536).get(),
                (rpc_wire.AUTH_UNIX, rpc_wire.auth_unix(0, 0)))))
        time.sleep(1)
        with self.client(NFS_PROG, 3, "tcp") as c:
            self.want("GETATTR v3 after a client left mid-call", self.nfs3_call(
                c, V3_GETATTR, Packer().opaque(self.root3).get())[0], 0)

    def flood(self):
        """Ten seconds of flood while Linux pings the board every 0.2 s: UDP
        GETATTRs of the root mixed with garbage datagrams, 2000 a second,
        and TCP connections sending fragments of a
        record that never ends (each dropped once past 65940 bytes).  The
        ping loses at most FLOOD_PING_LOSS of its echoes; afterwards
        nfs-cat reads a file whole and the board's mbufs in use come back
        to within FLOOD_MBUF_SLACK of their count before."""
        before = board_ask(self.board, ["mbufs", "f0"], "nsmbuf", "f0")
        ping = subprocess.Popen([netns_peer.tool("ping"), "-n", "-q", "-i", "0.2", "-w", "12", BOARD],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        end = time.monotonic() + 10
        counts = {"udp sent": 0, "udp answered": 0, "tcp bytes": 0, "tcp dropped": 0, "tcp stalled": 0}

        def udp():
            with self.client(NFS_PROG, 3) as c:
                c.sock.setblocking(False)
                call = rpc_wire.call_message(0x5E100000, NFS_PROG, 3, V3_GETATTR, Packer().opaque(self.root3).get(),
                                             c.cred)
                junk = netns_peer.Xorshift(11)
                while time.monotonic() < end:
                    k = counts["udp sent"]
                    msg = call if k % 2 else bytes(junk.next() & 0xFF for _ in range(8 + k % 200))
                    try:
                        c.sock.sendto(msg, (BOARD, NFS_PORT))
                        counts["udp sent"] += 1
                    except (BlockingIOError, OSError):
                        pass
                    # Bursts of 20 at 2000 a second: what the emulated board
                    # takes in as it comes (the emulator queues every frame
                    # of the tap, however many).
                    if k % 20 == 19:
                        time.sleep(0.01)
                    try:
                        while True:
                            c.sock.recvfrom(65536)
                            counts["udp answered"] += 1
                    except (BlockingIOError, OSError):
                        pass

        def tcp():
            # Fragments of one record until the board ends the connection
            # (its FIN, past 65940 bytes); a connection that stops taking
            # them without that has stalled.
            fragment = struct.pack(">I", 1000) + b"\0" * 1000
            while time.monotonic() < end:
                with socket.socket() as s:
                    rpc_wire.bind_reserved(s)
                    s.settimeout(2)
                    try:
                        s.connect((BOARD, NFS_PORT))
                        while time.monotonic() < end:
                            s.sendall(fragment)
                            counts["tcp bytes"] += len(fragment)
                            if select.select([s], [], [], 0)[0] and s.recv(100) == b"":
                                counts["tcp dropped"] += 1
                                break
                    except socket.timeout:
                        counts["tcp stalled"] += 1
                    except OSError:
                        counts["tcp dropped"] += 1

        workers = [threading.Thread(target=f, daemon=True) for f in (udp, tcp)]
        for t in workers:
            t.start()
        for t in workers:
            t.join(30)
        out = ping.communicate(timeout=30)[0]
        stats = [line for line in out.splitlines() if "packets transmitted" in line]
        loss = float(stats[0].split("%")[0].split()[-1]) if stats else 100.0
        # The board may still be draining the requests queued when the
        # flood stopped (slowly on a loaded host): a leak stays, a backlog
        # goes, so the count is asked again until it settles.
        for k in range(1, FLOOD_MBUF_ASKS + 1):
            time.sleep(2)
            after = board_ask(self.board, ["mbufs", "f%d" % k], "nsmbuf", "f%d" % k)
            if after[2] == "0" and int(after[3]) <= int(before[3]) + FLOOD_MBUF_SLACK:
                break
        print("flood: %s; ping %s; mbufs in use before %s, after %s" % (
            counts, stats[0] if stats else out.strip(), before[3:], after[3:]))
        if loss > FLOOD_PING_LOSS:
            self.p.append("ping during the flood lost %.0f%% (at most %d%%): %s" % (loss, FLOOD_PING_LOSS, stats))
        if counts["tcp dropped"] < 2 or counts["tcp stalled"]:
            self.p.append("the never-ending TCP records were not dropped: %s" % counts)
        if before[2] != "0" or after[2] != "0" or int(after[3]) > int(before[3]) + FLOOD_MBUF_SLACK:
            self.p.append("mbufs in use: %s before the flood, %s after" % (before[2:], after[2:]))
        rc, out, err = run([netns_peer.tool("nfs-cat"), url("/export/small", version=3)])
        if rc != 0 or out != pattern(5, 5000):
            self.p.append("nfs-cat after the flood: status %d, %d bytes %s" % (rc, len(out), err.strip()))

    def mutated_calls(self):
        """Well-formed calls of most procedures, bent at seeded places (a
        byte changed, a word made huge, the message cut short) and sent
        over UDP: whatever each gets, the server stays up and answers."""
        r = netns_peer.Xorshift(90)
        fh3, fh2 = Packer().opaque(self.root3).get(), self.root2
        name = Packer().string(b"mutant").get()
        sattr = Packer().uint(1).uint(0o644).uint(0).uint(0).uint(0).uint(0).uint(0).get()
        bases = [(3, 1, fh3), (3, 3, fh3 + name), (3, 4, fh3 + Packer().uint(0x3F).get()),
                 (3, 6, fh3 + Packer().uhyper(0).uint(512).get()),
                 (3, 7, fh3 + Packer().uhyper(0).uint(8).uint(0).opaque(b"abcdefgh").get()),
                 (3, 8, fh3 + name + Packer().uint(0).get() + sattr), (3, 9, fh3 + name + sattr),
                 (3, 10, fh3 + name + sattr + Packer().string(b"target").get()),
                 (3, 14, fh3 + name + fh3 + Packer().string(b"mutant2").get()),
                 (3, 16, fh3 + Packer().uhyper(0).get() + b"\0" * 8 + Packer().uint(1024).get()),
                 (3, 17, fh3 + Packer().uhyper(0).get() + b"\0" * 8 + Packer().uint(512).uint(4096).get()),
                 (3, 2, fh3 + sattr + Packer().uint(0).get()), (3, 18, fh3),
                 (3, 21, fh3 + Packer().uhyper(0).uint(0).get()),
                 (2, 4, fh2 + name), (2, 6, fh2 + Packer().uint(0).uint(512).uint(0).get()),
                 (2, 16, fh2 + Packer().uint(0).uint(1024).get())]
        sent = 0
        with self.client(NFS_PROG, 3) as c:
            c.sock.settimeout(0.05)
            for k in range(300):
                vers, proc, args = bases[r.next() % len(bases)]
                msg = bytearray(rpc_wire.call_message(0x5E0F0000 + k, NFS_PROG, vers, proc, args, c.cred))
                how, at = r.next() % 3, 40 + r.next() % max(1, len(msg) - 40)
                if how == 0:
                    msg[at] ^= 1 + r.next() % 255
                elif how == 1:
                    at &= ~3
                    msg[at:at + 4] = struct.pack(">I", (0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 65536)[r.next() % 4])
                else:
                    del msg[at:]
                c.sock.sendto(bytes(msg), (BOARD, NFS_PORT))
                sent += 1
                try:
                    c.sock.recvfrom(65536)
                except socket.timeout:
                    pass
            c.sock.settimeout(3)
            status, _ = self.nfs3_call(c, V3_GETATTR, fh3)
            self.want("GETATTR v3 after %d bent calls" % sent, status, 0)

    def wire(self, pcap):
        p = []
        rows = tshark_rows(pcap, ["rpc.xid", "nfs.status"],
                           "rpc.msgtyp == 1 && rpc.program == %d && rpc.procedure == %d && rpc.xid == %#x" % (
                               NFS_PROG, V3_REMOVE, getattr(self, "remove_xid", 0)))
        # Twice from the removal and the cache, once more from the cache,
        # and run again after the restart.
        if [r[1] for r in rows] != ["0", "0", "0", "2"]:
            p.append("the replayed REMOVE on the wire: replies %s, want statuses 0, 0, 0, 2" % rows)
        calls = tshark_rows(pcap, ["rpc.programversion"], "rpc.msgtyp == 0 && rpc.program == %d && udp" % NFS_PROG)
        if not {"2", "3"} <= {v for r in calls for v in r[0].split(",")}:
            p.append("no NFS calls of both versions over UDP in the capture")
        return p


# --- the lo0 boot ---

class Loopback:
    def __init__(self, outdir):
        self.outdir = outdir

    def script(self, board):
        words = ["mount", "lo", "m", "lm", BOARD, "tcp", "stress", "ls", "7", "150", "tree", "lt", ".",
                 "umount", "lu", "m", "lmu", BOARD, "hard", "stress", "lsu", "8", "100", "umount", "luu"]
        w = board_ask(board, words, "nsmount", "lo", timeout=1500)
        p = []
        if w[2] != "0":
            p.append("the board's client ended with status %s" % w[2])
        m = board.user_lines("nfsmount", "lm")
        if not m or m[-1][2] != "0":
            p.append("the board's TCP mount of its own server: %s" % m)
        for tag, proto, calls in (("ls", "TCP", "150"), ("lsu", "UDP", "100")):
            stress = board.user_lines("nfsstress", tag)
            if sorted((s[2], s[3], s[4]) for s in stress) != [("0", "0", calls), ("1", "0", calls)]:
                p.append("the stress over lo0 and %s: %s, want two processes of %s calls without errors" % (
                    proto, stress, calls))
        for tag in ("lmu", "lu", "luu"):
            u = board.user_lines("nfsmount" if tag == "lmu" else "nfsumount", tag)
            if not u or u[-1][2] != "0":
                p.append("mount or unmount %s: %s" % (tag, u))
        # The tree as the client saw it against the server's own view.
        for f in board.user_lines("nfsfile", "lt"):
            if len(f) >= 6 and f[3].startswith("8"):
                path = "/export/" + f[2].lstrip("./")
                h = board_ask(board, ["hash", f[2], path], "nshash", f[2])
                if h[3:5] != [f[4], f[5]]:
                    p.append("%s: the client read %s bytes hashed %s, the server holds %s" % (
                        path, f[4], f[5], h[2:]))
        if not board.user_lines("nfsfile", "lt"):
            p.append("the tree walk over lo0 listed nothing")
        return p

    def wire(self, pcap):
        return []


class Flood(Script):
    steps = ("portmapper", "mount", "flood")

    def wire(self, pcap):
        return []


CASES = {"libnfs": Libnfs, "script": Script, "lo0": Loopback, "flood": Flood}


def run_boot(args, name, outdir):
    case = CASES[name](outdir)
    pcap = os.path.join(outdir, name + ".pcap")
    tap = "ns%d" % (os.getpid() % 100000)
    problems = []
    board = None
    result = {}

    def serve(board):
        try:
            result["p"] = case.script(board)
        finally:
            send_datagram(CTL_PORT, ["stop"])

    disk = os.environ.get("NFSD_FFS_IMAGE")
    if not disk or not os.path.exists(disk):
        return ["no fast file system image for the export (NFSD_FFS_IMAGE=%s; the build makes it)" % disk]
    with netns_peer.Peer(tap=tap, pcap=pcap, addr="%s/%d" % (LINUX, PREFIX)) as peer:
        handlers = {"cmds": lambda board: send_datagram(CMD_PORT, board_commands()), "srv": serve}
        argv = [args.emu, "--budget", args.budget, "--rtc-time", str(RTC_TIME), "--timeout", str(args.timeout),
                "--cache", "strict", "--stats", *link_check.nic_options(NIC + ",net=tap:" + tap),
                "--ide", "m5229", "--disk", disk + ",channel=0,drive=0,cow",
                args.kernel, "ktest=link_board.*", "link_board", "nsffs",
                "nscmd=a,%s/%d,n,%d" % (BOARD, PREFIX, CMD_PORT)]
        print("$ " + " ".join(argv))
        board = link_check.Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        problems += board.pump(handlers)
        peer.stop_capture()
        problems += link_check.judge_boot(board)
        if "p" not in result:
            problems.append("the clients did not finish")
        problems += result.get("p", [])
        if not board.user_lines("nsdone"):
            problems.append("the board's nfs_exports did not finish")
        end = board.user_lines("nfsd", "end")
        if not end or any(s not in ("0", "15") for s in end[-1][3:]):
            problems.append("nfs_serve's threads did not all end by the signal: %s" % end)
        for w in board.user_lines("nfsd", "thread"):
            if len(w) > 3 and w[3] == "error":
                problems.append("a server thread's call failed: %s" % w)
        try:
            problems += case.wire(pcap)
            problems += malformed_problems(pcap)
        except CheckError as e:
            problems.append(str(e))
    if board is not None:
        link_check.show_tail(board, problems)
    return problems


def main():
    return link_check.boots_main(__doc__, link_check.named_boots(list(CASES), run_boot), "60G", 1200)


if __name__ == "__main__":
    sys.exit(main())
