#!/usr/bin/env python3
"""The board's NFS server against clients on Linux's side of the wire.

The test image boots in the emulator with the caches modelled (--cache
strict) and a Tulip on a tap of a network namespace of its own
(tests/net/netns_peer.py, IPv6 off), where Linux holds 198.51.100.1/24; the
board gives its interface 198.51.100.2/24 and runs tests/user/nfs_exports.c
(tests/net/link_board_test.cpp, boot option "nscmd", the rest of the
commands by datagram): two tmpfs file systems filled with known files,
/export exported read-write and /ro read-only to 198.51.100.0/24, and the
directory /ffs/data of a fast file system on wd0 (the image
NFSD_FFS_IMAGE names, copy-on-write) read-write, all mapping user 0 to
uid and gid 32767; the MOUNT service and a port mapper, and
tests/user/nfs_serve.c with four server threads.  tshark reads the
capture of the tap in every boot: no malformed frame, and each boot's own
fields.

Boots:

  libnfs  libnfs-utils as root (reserved ports), NFS version 3 over TCP,
          the ports from the board's port mapper: nfs-ls of the export and
          nfs-ls -R down to a file two directories deep; nfs-cat of a
          5000-byte file and nfs-cp of a MiB from the board, both byte for
          byte the pattern the board wrote; nfs-cp of a MiB and 123 bytes to the
          board, the board's copy hashed the same and read back by nfs-cat;
          a file written with uid=1000&gid=1000 in the URL owned by 1000:1000
          on the board, one written as root owned by 32767 (user 0 mapped);
          the read-only export read, and nfs-cp into it refused with nothing
          made; the fast file system's file read, one written and listed.  On the wire: every NFS call over TCP, version 3, from a
          port below 1024, the uid 1000 calls present, the MOUNT and port
          mapper calls answered.
  script  a scripted client of this side (tests/net/rpc_wire.py, RFC 1057,
          RFC 1094, RFC 1813) over UDP and TCP: the port mapper (GETPORT,
          DUMP, a SET from Linux refused), MOUNT versions 1 and 3 (MNT, an
          unexported path and the directory above an export refused with
          13, EXPORT, UMNT); NFS version 3
          NULL, GETATTR, LOOKUP, READ and version 2 GETATTR, LOOKUP, READ,
          CREATE, WRITE; a table of refusals (a missing or 256-byte name,
          LOOKUP in a file, CREATE in the read-only export, MKDIR of an
          existing and RMDIR of a full directory, MKNOD of a regular file,
          a SETATTR guard off, version 2's missing name and stale handle)
          each with its status; a REMOVE sent twice under one xid answered twice
          alike from one removal (a third under a new xid finds nothing);
          garbage arguments (handles of 27, 65 and 0xfffffffb bytes)
          answered GARBAGE_ARGS, a call cut inside its handle dropped; handles of no export or no file refused
          with an error of the procedure's own list; a call from port 1024
          or above denied as too weak; procedure 22 and 30, version 4 and
          another program refused; a runt datagram ignored; a READ of 65536
          bytes cut to 61440 over UDP and whole over TCP; READDIRPLUS (TCP,
          UDP) and READDIR (UDP) of a directory of 900 entries on the fast
          file system with counts of 0xffffffff, each reply cut to fit, the
          listing whole through the cookies; READDIRPLUS of tmpfs NOTSUPP;
          two version 2
          WRITEs sent together gathered (both replies carry the size after
          both) and both in the file; a TCP
          record in three fragments answered, two records in one segment
          both, one marked 65941 bytes dropped with the connection; an export-list call of two entries refused (45).
  lo0     the board's own NFS client (tests/user/nfs_mount.c) against the
          board's server over lo0 (a non-independent extra): a TCP mount
          of 198.51.100.2:/export, its two-process seeded stress, the tree
          walked, unmounted; each regular file as the client read it
          hashed alike by the server's side; then a hard UDP mount and its
          stress.

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import os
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
    words += ["sl", "small", "/export/dir/link",
              "x", "rw", "/export", NET, "0", str(ANON), "x", "ro", "/ro", NET, "80", str(ANON),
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
    argv = [netns_peer.tool("tshark"), "-n", "-r", pcap, "-Y", filt, "-T", "fields", "-E", "occurrence=a",
            "-E", "aggregator=,", "-d", "tcp.port==%d,rpc" % MOUNT_PORT, "-d", "udp.port==%d,rpc" % MOUNT_PORT]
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
        if rc != 0 or "deep" not in text or "link" not in text:
            p.append("nfs-ls -R of /export: status %d, no dir/sub/deep or dir/link in %r %s" % (rc, text[-600:],
                                                                                          err.strip()))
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
V3_READDIR, V3_READDIRPLUS = 16, 17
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
        steps = [self.portmapper, self.mount, self.nfs3, self.transfer_sizes, self.big_directory, self.nfs2, self.gathered_writes,
                 self.error_table, self.replayed_remove, self.garbage,
                 self.bad_handles, self.weak_port, self.refusals, self.stream_records]
        for step in steps:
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
            c.call(3, Packer().string(b"/ro").get())
        if self.root3 is None or self.root2 is None:
            raise CheckError("no root handles: the NFS rows cannot run")

    def nfs3_call(self, c, proc, args):
        u = c.call(proc, args)
        return u.uint(), u

    def lookup3(self, c, dfh, name):
        status, u = self.nfs3_call(c, V3_LOOKUP, Packer().opaque(dfh).string(name.encode()).get())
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
        well inside the 10 ms a version 2 WRITE waits for others: one
        write of both, so each reply carries the file's size after both;
        the file holds both."""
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
            # Gathered into one write, both replies carry the size after it.
            self.want("the sizes the two v2 WRITEs answer", sizes, [16384, 16384])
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
                    ("SETATTR guarded by a wrong ctime", V3_SETATTR, small + mode + Packer().uint(1).uint(1).uint(2).get(),
                     10002)):
                self.want("v3 %s" % what, c.call(proc, args).uint(), want)
        with self.client(NFS_PROG, 2) as c:
            self.want("v2 LOOKUP of a missing name", c.call(V2_LOOKUP, self.root2 + name("missing")).uint(), 2)
            stale = self.root2[:8] + bytes(b ^ 0x5A for b in self.root2[8:])
            self.want("v2 GETATTR of a handle of no file", c.call(V2_GETATTR, stale).uint(), 70)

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

    def wire(self, pcap):
        p = []
        rows = tshark_rows(pcap, ["rpc.xid", "nfs.status"],
                           "rpc.msgtyp == 1 && rpc.program == %d && rpc.procedure == %d && rpc.xid == %#x" % (
                               NFS_PROG, V3_REMOVE, getattr(self, "remove_xid", 0)))
        if [r[1] for r in rows] != ["0", "0"]:
            p.append("the replayed REMOVE on the wire: replies %s, want two of status 0" % rows)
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


CASES = {"libnfs": Libnfs, "script": Script, "lo0": Loopback}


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
