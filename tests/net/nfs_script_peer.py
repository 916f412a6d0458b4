#!/usr/bin/env python3
"""A scripted NFS server for the board's client: versions 2 and 3 of NFS
(RFC 1094, RFC 1813) and MOUNT versions 1 and 3 over UDP and TCP, on an
in-memory tree, with a port mapper of its own (tests/net/pmap_responder.py)
that lists it.  A scenario, chosen by name, bends one answer the way a
real server may, so the client's handling of it shows on the wire:

  plain               no bending
  jukebox             LOOKUP of "jukebox": JUKEBOX (10008) three times, then the answer
  create-notsupp      exclusive and guarded CREATE: NOTSUPP (10004); unchecked works
  readdirplus-notsupp READDIRPLUS: NOTSUPP, always
  short-write         the first WRITE of 8192 bytes to a file "short" takes 3000
  verifier-change     the second WRITE to a file "verf" answers a new write verifier
  commit-verifier     the first COMMIT of a file "cverf" answers a new write verifier
  high-cookies        the cookies of a directory "hc" in the high 32 bits only
  lookup-dir-handle   LOOKUP of "self" answers the directory's own handle
  bad-handles         LOOKUP of "h0" answers a handle of 0 bytes, of "h65" one of 65
  record-mark         the first READ over TCP is answered by a record mark of 65941
  drop-first          the first reply to REMOVE and to LINK of a name "drop..." is lost (the call
                      is done)
  v2                  version 3 of NFS and MOUNT refused: version 2 (MOUNT 1) only

Scenarios combine (--scenario a,b,...): each bends only its own names.
Every call is logged, one JSON object a line: time, protocol, xid,
program, version, procedure (number and name), uid, gid, groups, the name
argument where there is one, and what was done with it ("answered",
"bent", "dropped").

    python3 nfs_script_peer.py --scenario NAME[,NAME...] --log FILE [--ready FILE]

serves on 0.0.0.0 (port mapper 111, NFS 2049, MOUNT 20048) until killed;
--ready is written once it listens.  --self-check NAME... runs each named
scenario in a network namespace of tests/net/netns_peer.py against a small
client of this side and checks that the bent answers come as described.
"""
import argparse
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rpc_wire  # noqa: E402
import pmap_responder  # noqa: E402
from rpc_wire import Packer, XdrError  # noqa: E402

NFS_PROG, MOUNT_PROG = 100003, 100005
NFS_PORT, MOUNT_PORT = 2049, 20048
SCENARIOS = ("plain", "jukebox", "create-notsupp", "readdirplus-notsupp", "short-write", "verifier-change",
             "commit-verifier", "high-cookies", "lookup-dir-handle", "bad-handles", "record-mark", "drop-first", "v2")
V3_PROCS = ("NULL", "GETATTR", "SETATTR", "LOOKUP", "ACCESS", "READLINK", "READ", "WRITE", "CREATE", "MKDIR",
            "SYMLINK", "MKNOD", "REMOVE", "RMDIR", "RENAME", "LINK", "READDIR", "READDIRPLUS", "FSSTAT", "FSINFO",
            "PATHCONF", "COMMIT")
V2_PROCS = ("NULL", "GETATTR", "SETATTR", "ROOT", "LOOKUP", "READLINK", "READ", "WRITECACHE", "WRITE", "CREATE",
            "REMOVE", "RENAME", "LINK", "SYMLINK", "MKDIR", "RMDIR", "READDIR", "STATFS")
OK, PERM, NOENT, IO, ACCES, EXIST, NOTDIR, ISDIR, INVAL, NAMETOOLONG, NOTEMPTY, STALE = (
    0, 1, 2, 5, 13, 17, 20, 21, 22, 63, 66, 70)
BADHANDLE, BAD_COOKIE, NOTSUPP, JUKEBOX = 10001, 10003, 10004, 10008
REG, DIR, BLK, CHR, LNK, SOCK, FIFO = 1, 2, 3, 4, 5, 6, 7
# The file-type bits version 2 carries in the mode.
V2_IFMT = {REG: 0o100000, DIR: 0o040000, BLK: 0o060000, CHR: 0o020000, LNK: 0o120000, SOCK: 0o140000,
           FIFO: 0o010000}
V2_TYPE = {REG: 1, DIR: 2, BLK: 3, CHR: 4, LNK: 5, SOCK: 6, FIFO: 8}
FH_SIZE = 32
UNSTABLE, DATA_SYNC, FILE_SYNC = 0, 1, 2
# Error results of version 3 past the status: how many words of empty
# post-operation attributes or weak cache data each carries.
V3_ERROR_WORDS = dict(GETATTR=0, SETATTR=2, LOOKUP=1, ACCESS=1, READLINK=1, READ=1, WRITE=2, CREATE=2, MKDIR=2,
                      SYMLINK=2, MKNOD=2, REMOVE=2, RMDIR=2, RENAME=4, LINK=3, READDIR=1, READDIRPLUS=1, FSSTAT=1,
                      FSINFO=1, PATHCONF=1, COMMIT=2)
RECORD_MARK_BAD = 65941


class NfsError(Exception):
    def __init__(self, status):
        super().__init__("status %d" % status)
        self.status = status


class Node:
    def __init__(self, fileid, ftype, mode, uid, gid):
        self.fileid, self.type, self.mode, self.uid, self.gid = fileid, ftype, mode & 0o7777, uid, gid
        self.nlink = 2 if ftype == DIR else 1
        self.data = bytearray()
        self.children = {} if ftype == DIR else None
        self.target = b""
        self.rdev = (0, 0)
        self.parent = None
        self.name = ""
        now = time.time()
        self.atime = self.mtime = self.ctime = now

    def size(self):
        if self.type == DIR:
            return 512 * (1 + len(self.children) // 16)
        return len(self.target) if self.type == LNK else len(self.data)

    def touch(self, data=True):
        now = time.time()
        if data:
            self.mtime = now
        self.ctime = now


def nfstime(p, t, v2=False):
    sec = int(t)
    frac = int((t - sec) * (1e6 if v2 else 1e9))
    return p.uint(sec).uint(frac)


class Tree:
    def __init__(self):
        self.lock = threading.RLock()
        self.nodes = {}
        self.next_id = 2
        self.root = self._new(DIR, 0o777, 0, 0)
        self.root.parent = self.root

    def _new(self, ftype, mode, uid, gid):
        n = Node(self.next_id, ftype, mode, uid, gid)
        self.nodes[n.fileid] = n
        self.next_id += 1
        return n

    def handle(self, n):
        return (b"SVKH" + struct.pack(">QI", n.fileid, 0x5EED)).ljust(FH_SIZE, b"\0")

    def node(self, fh):
        if len(fh) != FH_SIZE or fh[:4] != b"SVKH":
            raise NfsError(BADHANDLE)
        fileid, _ = struct.unpack(">QI", fh[4:16])
        n = self.nodes.get(fileid)
        if n is None:
            raise NfsError(STALE)
        return n

    def dir(self, fh):
        d = self.node(fh)
        if d.type != DIR:
            raise NfsError(NOTDIR)
        return d

    def lookup(self, d, name):
        if name == ".":
            return d
        if name == "..":
            return d.parent
        n = d.children.get(name)
        if n is None:
            raise NfsError(NOENT)
        return n

    def add(self, d, name, ftype, mode, uid, gid):
        if len(name) > 255:
            raise NfsError(NAMETOOLONG)
        if name in d.children or name in (".", ".."):
            raise NfsError(EXIST)
        n = self._new(ftype, mode, uid, gid)
        d.children[name] = n
        n.parent = d
        n.name = name
        if ftype == DIR:
            d.nlink += 1
        d.touch()
        return n

    def unlink(self, d, name, want_dir):
        n = self.lookup(d, name) if name not in (".", "..") else None
        if n is None:
            raise NfsError(INVAL)
        if want_dir and n.type != DIR:
            raise NfsError(NOTDIR)
        if not want_dir and n.type == DIR:
            raise NfsError(ISDIR)
        if want_dir and n.children:
            raise NfsError(NOTEMPTY)
        del d.children[name]
        n.nlink -= 2 if want_dir else 1
        if want_dir:
            d.nlink -= 1
        if n.nlink <= 0:
            self.nodes.pop(n.fileid, None)
        n.touch(False)
        d.touch()

    def rename(self, fd, fname, td, tname):
        n = self.lookup(fd, fname)
        old = td.children.get(tname)
        if old is n:
            return
        if old is not None:
            if old.type == DIR and (n.type != DIR or old.children):
                raise NfsError(EXIST if n.type != DIR else NOTEMPTY)
            if n.type == DIR and old.type != DIR:
                raise NfsError(NOTDIR)
            self.unlink(td, tname, old.type == DIR)
        del fd.children[fname]
        td.children[tname] = n
        n.name = tname
        if n.type == DIR and fd is not td:
            fd.nlink -= 1
            td.nlink += 1
        n.parent = td
        fd.touch()
        td.touch()
        n.touch(False)


class Server:
    def __init__(self, scenario, log_path=None, host="0.0.0.0"):
        self.scenarios = set(scenario.split(","))
        unknown = self.scenarios - set(SCENARIOS)
        if unknown:
            raise ValueError("no scenario %s" % sorted(unknown))
        self.tree = Tree()
        self.counts = {}
        self.verf = os.urandom(8)
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", buffering=1) if log_path else None
        self.calls = []
        self.pmap = pmap_responder.Responder(111, host=host)
        for prog, vers, port in ((NFS_PROG, 2, NFS_PORT), (NFS_PROG, 3, NFS_PORT), (MOUNT_PROG, 1, MOUNT_PORT),
                                 (MOUNT_PROG, 3, MOUNT_PORT)):
            if self.on("v2") and vers == 3:
                continue
            for netid in ("udp", "tcp"):
                self.pmap.registry.set(prog, vers, netid, pmap_responder.uaddr_of("0.0.0.0", port), "superuser")
        binds = [(socket.AF_INET, host, p, proto) for p in (NFS_PORT, MOUNT_PORT) for proto in ("udp", "tcp")]
        self.rpc = rpc_wire.Server(self.dispatch, binds)

    def load_files(self, path):
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), "rb") as f:
                n = self.tree.add(self.tree.root, name, REG, 0o644, 0, 0)
                n.data = bytearray(f.read())

    def save_files(self, path):
        with self.tree.lock:
            for name, n in self.tree.root.children.items():
                if n.type == REG:
                    with open(os.path.join(path, name), "wb") as f:
                        f.write(bytes(n.data))

    def on(self, scenario):
        return scenario in self.scenarios

    def start(self):
        self.pmap.start()
        self.rpc.start()
        return self

    def stop(self):
        self.rpc.stop()
        self.pmap.stop()

    def once(self, key, limit=1):
        """Whether the bend named key has been used fewer than limit times
        (and counts this one)."""
        n = self.counts.get(key, 0)
        if n >= limit:
            return False
        self.counts[key] = n + 1
        return True

    def record(self, call, proto, procname, name, outcome):
        u = call.unix or {}
        entry = {"t": round(time.time(), 6), "proto": proto, "xid": call.xid, "prog": call.prog, "vers": call.vers,
                 "proc": call.proc, "procname": procname, "uid": u.get("uid"), "gid": u.get("gid"),
                 "gids": u.get("gids"), "flavor": call.cred_flavor, "name": name, "outcome": outcome}
        with self.log_lock:
            self.calls.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry) + "\n")

    def dispatch(self, call, peer, proto):
        if call.prog not in (NFS_PROG, MOUNT_PROG):
            return rpc_wire.accepted(call.xid, rpc_wire.PROG_UNAVAIL)
        versions = {NFS_PROG: (2, 3), MOUNT_PROG: (1, 3)}[call.prog]
        if self.on("v2"):
            versions = versions[:1]
        if call.vers not in versions:
            self.record(call, proto, None, None, "version refused")
            return rpc_wire.accepted(call.xid, rpc_wire.PROG_MISMATCH, low=versions[0], high=versions[-1])
        if call.cred_flavor != rpc_wire.AUTH_UNIX and call.proc != 0:
            self.record(call, proto, None, None, "weak credential")
            return rpc_wire.denied_auth(call.xid, rpc_wire.AUTH_TOOWEAK)
        ctx = Context(self, call, proto)
        with self.tree.lock:
            try:
                body = ctx.run()
            except XdrError:
                self.record(call, proto, ctx.procname, ctx.name, "garbage")
                return rpc_wire.accepted(call.xid, rpc_wire.GARBAGE_ARGS)
        self.record(call, proto, ctx.procname, ctx.name, ctx.outcome)
        if ctx.outcome == "dropped":
            return None
        if ctx.stream is not None:
            return [rpc_wire.StreamBytes(ctx.stream), rpc_wire.CloseStream()]
        if body is None:
            return rpc_wire.accepted(call.xid, rpc_wire.PROC_UNAVAIL)
        return rpc_wire.accepted(call.xid, body=body)


def sattr_v3(u):
    s = {}
    for k in ("mode", "uid", "gid"):
        if u.bool():
            s[k] = u.uint()
    if u.bool():
        s["size"] = u.uhyper()
    for k in ("atime", "mtime"):
        how = u.uint()
        if how == 2:
            s[k] = u.uint() + u.uint() / 1e9
        elif how == 1:
            s[k] = time.time()
        elif how != 0:
            raise XdrError("time_how %d" % how)
    return s


def sattr_v2(u):
    s = {}
    for k in ("mode", "uid", "gid", "size"):
        v = u.uint()
        if v != 0xFFFFFFFF:
            s[k] = v
    for k in ("atime", "mtime"):
        sec, usec = u.uint(), u.uint()
        if sec != 0xFFFFFFFF:
            s[k] = sec + (usec % 1000000) / 1e6
    return s


class Context:
    """One call being answered."""

    def __init__(self, server, call, proto):
        self.s, self.tree, self.call, self.proto = server, server.tree, call, proto
        self.u = call.args
        self.v2 = call.prog == NFS_PROG and call.vers == 2
        self.name = None
        self.high_cookies = False
        self.outcome = "answered"
        self.stream = None
        uni = call.unix or {}
        self.uid, self.gid = uni.get("uid", 65534), uni.get("gid", 65534)
        if call.prog == MOUNT_PROG:
            self.procname = {0: "NULL", 1: "MNT", 2: "DUMP", 3: "UMNT", 4: "UMNTALL", 5: "EXPORT"}.get(call.proc)
        else:
            procs = V2_PROCS if self.v2 else V3_PROCS
            self.procname = procs[call.proc] if call.proc < len(procs) else None

    def bend(self, outcome="bent"):
        self.outcome = outcome

    def run(self):
        if self.procname is None:
            return None
        if self.call.prog == MOUNT_PROG:
            return self.mount()
        fn = getattr(self, ("v2_" if self.v2 else "v3_") + self.procname.lower(), None)
        if fn is None:
            return None
        try:
            return fn()
        except NfsError as e:
            status = e.status
            if self.v2 and status > 10000:
                status = {BADHANDLE: STALE, NOTSUPP: IO, JUKEBOX: IO}.get(status, IO)
            p = Packer().uint(status)
            if not self.v2:
                for _ in range(V3_ERROR_WORDS.get(self.procname, 0)):
                    p.uint(0)
            return p.get()

    # --- MOUNT ---
    def mount(self):
        if self.procname == "NULL":
            return b""
        if self.procname == "MNT":
            path = self.u.string(1024)
            self.name = path
            if path not in ("/", "/export"):
                return Packer().uint(NOENT).get()
            fh = self.tree.handle(self.tree.root)
            if self.call.vers == 1:
                return Packer().uint(0).fopaque(fh).get()
            return Packer().uint(0).opaque(fh).uint(1).uint(rpc_wire.AUTH_UNIX).get()
        if self.procname in ("UMNT", "UMNTALL"):
            return b""
        if self.procname in ("DUMP", "EXPORT"):
            return Packer().bool(True).string("/export").bool(False).bool(False).get() \
                if self.procname == "EXPORT" else Packer().bool(False).get()
        return None

    # --- shared helpers ---
    def fh(self):
        return self.u.fopaque(FH_SIZE) if self.v2 else self.u.opaque(64)

    def dirop(self):
        d = self.tree.dir(self.fh())
        self.name = self.u.string(1024)
        if len(self.name) > 255:
            raise NfsError(NAMETOOLONG)
        return d

    def fattr3(self, p, n):
        p.uint(n.type).uint(n.mode).uint(n.nlink).uint(n.uid).uint(n.gid).uhyper(n.size())
        p.uhyper((n.size() + 511) // 512 * 512).uint(n.rdev[0]).uint(n.rdev[1]).uhyper(0x5EED).uhyper(n.fileid)
        for t in (n.atime, n.mtime, n.ctime):
            nfstime(p, t)
        return p

    def post_op(self, p, n):
        return self.fattr3(p.bool(True), n) if n is not None else p.bool(False)

    def wcc(self, p, n):
        return self.post_op(p.bool(False), n)

    def fattr2(self, p, n):
        mode = n.mode | V2_IFMT[n.type]
        rdev = n.rdev[0] << 8 | n.rdev[1]
        ftype = V2_TYPE[n.type]
        if n.type == FIFO:
            # Version 2 has no FIFO type of its own on the wire.
            ftype, rdev = V2_TYPE[CHR], 0xFFFFFFFF
        p.uint(ftype).uint(mode).uint(n.nlink).uint(n.uid).uint(n.gid).uint(n.size() & 0xFFFFFFFF).uint(8192)
        p.uint(rdev).uint((n.size() + 511) // 512).uint(0x5EED).uint(n.fileid & 0xFFFFFFFF)
        for t in (n.atime, n.mtime, n.ctime):
            nfstime(p, t, v2=True)
        return p

    def apply_sattr(self, n, s):
        if "size" in s:
            if n.type == DIR:
                raise NfsError(ISDIR)
            size = s["size"]
            n.data = n.data[:size] + bytes(max(0, size - len(n.data)))
            n.touch()
        if "mode" in s:
            n.mode = s["mode"] & 0o7777
        if "uid" in s:
            n.uid = s["uid"]
        if "gid" in s:
            n.gid = s["gid"]
        if "atime" in s:
            n.atime = s["atime"]
        if "mtime" in s:
            n.mtime = s["mtime"]
        n.touch(False)

    def lookup_bent(self, d):
        """The LOOKUP scenarios' answers, or None for the plain one."""
        on = self.s.on
        if on("jukebox") and self.name == "jukebox" and self.s.once("jukebox", 3):
            self.bend()
            raise NfsError(JUKEBOX)
        if on("lookup-dir-handle") and self.name == "self":
            self.bend()
            return self.tree.handle(d), d
        if on("bad-handles") and self.name in ("h0", "h65"):
            self.bend()
            return bytes(0 if self.name == "h0" else 65), d
        return None

    def write_data(self, n, offset, data):
        if n.type != REG:
            raise NfsError(ISDIR if n.type == DIR else INVAL)
        if len(n.data) < offset:
            n.data.extend(bytes(offset - len(n.data)))
        n.data[offset:offset + len(data)] = data
        n.touch()

    def entries(self, d):
        names = [(".", d), ("..", d.parent)] + sorted(d.children.items())
        return names

    def cookie(self, i):
        return (i + 1) << 32 if self.high_cookies else i + 1

    def cookie_index(self, c):
        if c == 0:
            return 0
        if self.high_cookies:
            if c & 0xFFFFFFFF:
                raise NfsError(BAD_COOKIE)
            return c >> 32
        return c

    # --- version 3 ---
    def v3_null(self):
        return b""

    def v3_getattr(self):
        return self.fattr3(Packer().uint(OK), self.tree.node(self.fh())).get()

    def v3_setattr(self):
        n = self.tree.node(self.fh())
        s = sattr_v3(self.u)
        if self.u.bool():
            sec, nsec = self.u.uint(), self.u.uint()
            if (sec, nsec) != (int(n.ctime), int((n.ctime - int(n.ctime)) * 1e9)):
                raise NfsError(10002)
        self.apply_sattr(n, s)
        return self.wcc(Packer().uint(OK), n).get()

    def v3_lookup(self):
        d = self.dirop()
        bent = self.lookup_bent(d)
        fh, n = bent if bent else (None, self.tree.lookup(d, self.name))
        p = Packer().uint(OK).opaque(fh if fh is not None else self.tree.handle(n))
        return self.post_op(self.post_op(p, n), d).get()

    def v3_access(self):
        n = self.tree.node(self.fh())
        want = self.u.uint()
        return self.post_op(Packer().uint(OK), n).uint(want & 0x3F).get()

    def v3_readlink(self):
        n = self.tree.node(self.fh())
        if n.type != LNK:
            raise NfsError(INVAL)
        return self.post_op(Packer().uint(OK), n).opaque(n.target).get()

    def v3_read(self):
        n = self.tree.node(self.fh())
        offset, count = self.u.uhyper(), self.u.uint()
        if self.s.on("record-mark") and self.proto == "tcp" and self.s.once("record-mark"):
            self.bend()
            self.stream = struct.pack(">I", rpc_wire.LAST_FRAG | RECORD_MARK_BAD) + bytes(RECORD_MARK_BAD)
            return b""
        if n.type != REG:
            raise NfsError(ISDIR if n.type == DIR else INVAL)
        data = bytes(n.data[offset:offset + count])
        eof = offset + len(data) >= len(n.data)
        return self.post_op(Packer().uint(OK), n).uint(len(data)).bool(eof).opaque(data).get()

    def v3_write(self):
        n = self.tree.node(self.fh())
        offset, count, stable = self.u.uhyper(), self.u.uint(), self.u.uint()
        data = self.u.opaque()
        if len(data) != count:
            raise XdrError("WRITE count %d with %d bytes" % (count, len(data)))
        on = self.s.on
        if on("short-write") and n.name == "short" and count == 8192 and self.s.once("short-write"):
            self.bend()
            data = data[:3000]
        if on("verifier-change") and n.name == "verf" and not self.s.once("verifier-first"):
            if self.s.once("verifier-change"):
                self.bend()
                self.s.verf = os.urandom(8)
        self.write_data(n, offset, data)
        committed = FILE_SYNC if stable == FILE_SYNC else stable
        return self.wcc(Packer().uint(OK), n).uint(len(data)).uint(committed).fopaque(self.s.verf).get()

    def v3_commit(self):
        n = self.tree.node(self.fh())
        self.u.uhyper()
        self.u.uint()
        if self.s.on("commit-verifier") and n.name == "cverf" and self.s.once("commit-verifier"):
            self.bend()
            self.s.verf = os.urandom(8)
        return self.wcc(Packer().uint(OK), n).fopaque(self.s.verf).get()

    def made(self, d, n):
        p = Packer().uint(OK).bool(True).opaque(self.tree.handle(n))
        return self.wcc(self.post_op(p, n), d).get()

    def v3_create(self):
        d = self.dirop()
        how = self.u.uint()
        if how in (0, 1):
            s = sattr_v3(self.u)
        elif how == 2:
            self.u.fopaque(8)
            s = {}
        else:
            raise XdrError("createmode %d" % how)
        if self.s.on("create-notsupp") and how in (1, 2):
            self.bend()
            raise NfsError(NOTSUPP)
        old = d.children.get(self.name)
        if old is not None:
            if how != 0:
                raise NfsError(EXIST)
            if "size" in s:
                self.apply_sattr(old, {"size": s["size"]})
            return self.made(d, old)
        n = self.tree.add(d, self.name, REG, s.get("mode", 0o644), self.uid, self.gid)
        s.pop("mode", None)
        self.apply_sattr(n, s)
        return self.made(d, n)

    def v3_mkdir(self):
        d = self.dirop()
        s = sattr_v3(self.u)
        n = self.tree.add(d, self.name, DIR, s.pop("mode", 0o755), self.uid, self.gid)
        self.apply_sattr(n, s)
        return self.made(d, n)

    def v3_symlink(self):
        d = self.dirop()
        s = sattr_v3(self.u)
        target = self.u.opaque(1024)
        n = self.tree.add(d, self.name, LNK, s.pop("mode", 0o777), self.uid, self.gid)
        n.target = target
        return self.made(d, n)

    def v3_mknod(self):
        d = self.dirop()
        ftype = self.u.uint()
        if ftype not in (BLK, CHR, SOCK, FIFO):
            raise NfsError(10007)
        s = sattr_v3(self.u)
        rdev = (self.u.uint(), self.u.uint()) if ftype in (BLK, CHR) else (0, 0)
        n = self.tree.add(d, self.name, ftype, s.pop("mode", 0o644), self.uid, self.gid)
        n.rdev = rdev
        return self.made(d, n)

    def dropped_first(self):
        if self.s.on("drop-first") and self.name.startswith("drop") and self.s.once("drop-" + self.procname):
            self.bend("dropped")

    def v3_remove(self):
        d = self.dirop()
        self.tree.unlink(d, self.name, False)
        self.dropped_first()
        return self.wcc(Packer().uint(OK), d).get()

    def v3_rmdir(self):
        d = self.dirop()
        self.tree.unlink(d, self.name, True)
        return self.wcc(Packer().uint(OK), d).get()

    def v3_rename(self):
        fd = self.dirop()
        fname = self.name
        td = self.dirop()
        tname = self.name
        self.name = "%s>%s" % (fname, tname)
        self.tree.rename(fd, fname, td, tname)
        return self.wcc(self.wcc(Packer().uint(OK), fd), td).get()

    def v3_link(self):
        n = self.tree.node(self.fh())
        d = self.dirop()
        if n.type == DIR:
            raise NfsError(ISDIR)
        if self.name in d.children:
            raise NfsError(EXIST)
        d.children[self.name] = n
        n.nlink += 1
        n.touch(False)
        d.touch()
        self.dropped_first()
        return self.wcc(self.post_op(Packer().uint(OK), n), d).get()

    def readdir_common(self, plus):
        d = self.tree.dir(self.fh())
        cookie = self.u.uhyper()
        self.u.fopaque(8)
        count = self.u.uint()
        if plus:
            count = self.u.uint()
            if self.s.on("readdirplus-notsupp"):
                self.bend()
                raise NfsError(NOTSUPP)
        self.high_cookies = self.s.on("high-cookies") and d.name == "hc"
        start = self.cookie_index(cookie)
        if self.high_cookies:
            self.bend()
        entries = self.entries(d)
        p = self.post_op(Packer().uint(OK), d).fopaque(b"SVKVERF0")
        used, i = 128, start
        while i < len(entries):
            name, n = entries[i]
            e = Packer().bool(True).uhyper(n.fileid).string(name).uhyper(self.cookie(i))
            if plus:
                self.post_op(e, n).bool(True).opaque(self.tree.handle(n))
            e = e.get()
            if used + len(e) > count:
                break
            p.raw(e)
            used += len(e)
            i += 1
        if i == start and i < len(entries):
            raise NfsError(10005)
        return p.bool(False).bool(i >= len(entries)).get()

    def v3_readdir(self):
        return self.readdir_common(False)

    def v3_readdirplus(self):
        return self.readdir_common(True)

    def v3_fsstat(self):
        n = self.tree.node(self.fh())
        p = self.post_op(Packer().uint(OK), n)
        for v in (64 << 20, 48 << 20, 48 << 20, 100000, 90000, 90000):
            p.uhyper(v)
        return p.uint(0).get()

    def v3_fsinfo(self):
        n = self.tree.node(self.fh())
        p = self.post_op(Packer().uint(OK), n)
        p.uint(32768).uint(8192).uint(4096).uint(32768).uint(8192).uint(4096).uint(8192)
        return p.uhyper((1 << 63) - 1).uint(0).uint(1).uint(0x1B).get()

    def v3_pathconf(self):
        n = self.tree.node(self.fh())
        p = self.post_op(Packer().uint(OK), n)
        return p.uint(32767).uint(255).bool(True).bool(True).bool(False).bool(True).get()

    # --- version 2 ---
    def v2_null(self):
        return b""

    def v2_getattr(self):
        return self.fattr2(Packer().uint(OK), self.tree.node(self.fh())).get()

    def v2_setattr(self):
        n = self.tree.node(self.fh())
        self.apply_sattr(n, sattr_v2(self.u))
        return self.fattr2(Packer().uint(OK), n).get()

    def v2_root(self):
        return None

    def v2_lookup(self):
        d = self.dirop()
        n = self.tree.lookup(d, self.name)
        return self.fattr2(Packer().uint(OK).fopaque(self.tree.handle(n)), n).get()

    def v2_readlink(self):
        n = self.tree.node(self.fh())
        if n.type != LNK:
            raise NfsError(INVAL)
        return Packer().uint(OK).opaque(n.target).get()

    def v2_read(self):
        n = self.tree.node(self.fh())
        offset, count, _ = self.u.uint(), self.u.uint(), self.u.uint()
        if n.type != REG:
            raise NfsError(ISDIR if n.type == DIR else INVAL)
        return self.fattr2(Packer().uint(OK), n).opaque(bytes(n.data[offset:offset + min(count, 8192)])).get()

    def v2_write(self):
        n = self.tree.node(self.fh())
        self.u.uint()
        offset = self.u.uint()
        self.u.uint()
        data = self.u.opaque(8192)
        self.write_data(n, offset, data)
        return self.fattr2(Packer().uint(OK), n).get()

    def v2_made(self, ftype):
        d = self.dirop()
        s = sattr_v2(self.u)
        mode = s.pop("mode", 0o644)
        if ftype == REG and mode & 0o170000 and (mode & 0o170000) != V2_IFMT[REG]:
            ftype = {v: k for k, v in V2_IFMT.items()}.get(mode & 0o170000, REG)
        old = d.children.get(self.name) if ftype == REG else None
        n = old or self.tree.add(d, self.name, ftype, mode, self.uid, self.gid)
        if ftype in (CHR, BLK) and "size" in s:
            n.rdev = (s.pop("size") >> 8 & 0xFF, 0)
        self.apply_sattr(n, s)
        return self.fattr2(Packer().uint(OK).fopaque(self.tree.handle(n)), n).get()

    def v2_create(self):
        return self.v2_made(REG)

    def v2_mkdir(self):
        return self.v2_made(DIR)

    def v2_remove(self):
        d = self.dirop()
        self.tree.unlink(d, self.name, False)
        self.dropped_first()
        return Packer().uint(OK).get()

    def v2_rmdir(self):
        d = self.dirop()
        self.tree.unlink(d, self.name, True)
        return Packer().uint(OK).get()

    def v2_rename(self):
        fd = self.dirop()
        fname = self.name
        td = self.dirop()
        self.tree.rename(fd, fname, td, self.name)
        self.name = "%s>%s" % (fname, self.name)
        return Packer().uint(OK).get()

    def v2_link(self):
        n = self.tree.node(self.fh())
        d = self.dirop()
        if self.name in d.children:
            raise NfsError(EXIST)
        d.children[self.name] = n
        n.nlink += 1
        self.dropped_first()
        return Packer().uint(OK).get()

    def v2_symlink(self):
        d = self.dirop()
        target = self.u.opaque(1024)
        sattr_v2(self.u)
        n = self.tree.add(d, self.name, LNK, 0o777, self.uid, self.gid)
        n.target = target
        return Packer().uint(OK).get()

    def v2_readdir(self):
        d = self.tree.dir(self.fh())
        start = struct.unpack(">I", self.u.fopaque(4))[0]
        count = self.u.uint()
        entries = self.entries(d)
        p, used, i = Packer().uint(OK), 16, start
        while i < len(entries):
            name, n = entries[i]
            e = Packer().bool(True).uint(n.fileid).string(name).fopaque(struct.pack(">I", i + 1)).get()
            if used + len(e) > count:
                break
            p.raw(e)
            used += len(e)
            i += 1
        return p.bool(False).bool(i >= len(entries)).get()

    def v2_statfs(self):
        self.tree.node(self.fh())
        return Packer().uint(OK).uint(8192).uint(8192).uint(8192).uint(6000).uint(6000).get()


# --- the self-check ---

def _client(proto, vers=3, prog=NFS_PROG, uid=0):
    port = NFS_PORT if prog == NFS_PROG else MOUNT_PORT
    return rpc_wire.Client("127.0.0.1", port, prog, vers, proto, uid=uid, gid=uid, timeout=1, tries=2)


def _status(u):
    return u.uint()


def _root(vers=3, proto="udp"):
    with _client(proto, 3 if vers == 3 else 1, MOUNT_PROG) as c:
        u = c.call(1, Packer().string("/export").get())
        if u.uint() != 0:
            raise AssertionError("MNT refused")
        return u.opaque(64) if vers == 3 else u.fopaque(FH_SIZE)


def sattr3_mode(mode):
    return Packer().bool(True).uint(mode).bool(False).bool(False).bool(False).uint(0).uint(0).get()


def _create(c, dfh, name, how=0):
    p = Packer().opaque(dfh).string(name).uint(how)
    p.raw(Packer().bool(True).uint(0o644).bool(False).bool(False).bool(False).uint(0).uint(0).get()
          if how != 2 else b"12345678")
    u = c.call(8, p.get())
    st = u.uint()
    fh = u.opaque(64) if st == 0 and u.bool() else None
    return st, fh


def _write(c, fh, off, data, stable=UNSTABLE):
    u = c.call(7, Packer().opaque(fh).uhyper(off).uint(len(data)).uint(stable).opaque(data).get())
    st = u.uint()
    if u.bool():
        u.fopaque(24)
    if u.bool():
        u.fopaque(84)
    return st, u.uint(), u.uint(), u.fopaque(8)


def _lookup(c, dfh, name):
    u = c.call(3, Packer().opaque(dfh).string(name).get())
    st = u.uint()
    return st, (u.opaque() if st == 0 else None)


def check_scenario(name, server):
    """Problems with one scenario's bent answers, through a client of this
    side; server is the running Server."""
    problems = []
    root = _root(2 if name == "v2" else 3)

    def want(what, got, expect):
        if got != expect:
            problems.append("%s: %s: %r, want %r" % (name, what, got, expect))
    if name == "v2":
        with _client("udp", 3) as c:
            try:
                c.call(0)
                problems.append("v2: NFS version 3 answered")
            except rpc_wire.RpcError as e:
                want("NFS 3 NULL", "status 2" in str(e), True)
        with _client("udp", 2, uid=1000) as c:
            p = Packer().fopaque(root).string("f2").raw(struct.pack(">8I", 0o100644, *([0xFFFFFFFF] * 7)))
            u = c.call(9, p.get())
            want("v2 CREATE", u.uint(), 0)
            fh = u.fopaque(FH_SIZE)
            want("v2 CREATE owner", struct.unpack(">5I", u.fopaque(20))[3], 1000)
            u = c.call(8, Packer().fopaque(fh).uint(0).uint(0).uint(0).opaque(b"v2data").get())
            want("v2 WRITE", u.uint(), 0)
            u = c.call(6, Packer().fopaque(fh).uint(0).uint(100).uint(0).get())
            want("v2 READ", u.uint(), 0)
            u.fopaque(68)
            want("v2 READ data", u.opaque(), b"v2data")
        return problems
    with _client("tcp" if name == "record-mark" else "udp") as c:
        if name == "plain":
            st, fh = _create(c, root, "f")
            want("CREATE", st, 0)
            want("WRITE", _write(c, fh, 0, b"x" * 100, FILE_SYNC)[:3], (0, 100, FILE_SYNC))
            want("LOOKUP", _lookup(c, root, "f"), (0, fh))
            want("LOOKUP missing", _lookup(c, root, "g")[0], NOENT)
            problems += _every_procedure(c, root, fh)
        elif name == "jukebox":
            want("LOOKUP jukebox", [_lookup(c, root, "jukebox")[0] for _ in range(4)],
                 [JUKEBOX] * 3 + [NOENT])
        elif name == "create-notsupp":
            want("CREATE exclusive, guarded, unchecked", [_create(c, root, "c", how)[0] for how in (2, 1, 0)],
                 [NOTSUPP, NOTSUPP, 0])
        elif name == "readdirplus-notsupp":
            u = c.call(17, Packer().opaque(root).uhyper(0).fopaque(bytes(8)).uint(1024).uint(8192).get())
            want("READDIRPLUS", u.uint(), NOTSUPP)
            u = c.call(16, Packer().opaque(root).uhyper(0).fopaque(bytes(8)).uint(1024).get())
            want("READDIR", u.uint(), 0)
        elif name in ("short-write", "verifier-change"):
            st, fh = _create(c, root, "short" if name == "short-write" else "verf")
            first = _write(c, fh, 0, bytes(8192))
            second = _write(c, fh, 8192, bytes(8192))
            if name == "short-write":
                want("WRITE counts", (first[1], second[1]), (3000, 8192))
            else:
                want("verifiers differ", first[3] != second[3], True)
        elif name == "commit-verifier":
            st, fh = _create(c, root, "cverf")
            verf = _write(c, fh, 0, bytes(100))[3]
            u = c.call(21, Packer().opaque(fh).uhyper(0).uint(0).get())
            want("COMMIT", u.uint(), 0)
            u.fopaque(8) if u.bool() else None
            u.fopaque(84) if u.bool() else None
            want("COMMIT verifier differs", u.fopaque(8) != verf, True)
        elif name == "high-cookies":
            u = c.call(9, Packer().opaque(root).string("hc").raw(sattr3_mode(0o755)).get())
            want("MKDIR hc", u.uint(), 0)
            hc = u.opaque(64) if u.bool() else b""
            u = c.call(16, Packer().opaque(hc).uhyper(0).fopaque(bytes(8)).uint(4096).get())
            want("READDIR", u.uint(), 0)
            u.fopaque(84) if u.bool() else None
            u.fopaque(8)
            cookies = []
            while u.bool():
                u.uhyper()
                u.string()
                cookies.append(u.uhyper())
            want("cookies", cookies, [1 << 32, 2 << 32])
        elif name == "lookup-dir-handle":
            want("LOOKUP self", _lookup(c, root, "self"), (0, root))
        elif name == "bad-handles":
            want("LOOKUP h0", _lookup(c, root, "h0"), (0, b""))
            raw = c.raw_call(3, Packer().opaque(root).string("h65").get())
            want("LOOKUP h65 handle length", struct.unpack(">I", raw[28:32])[0], 65)
        elif name == "record-mark":
            c.sock.sendall(rpc_wire.frame_record(rpc_wire.call_message(7, NFS_PROG, 3, 6, Packer().opaque(
                root).uhyper(0).uint(10).get(), c.cred)))
            want("record mark", rpc_wire._recv_exact(c.sock, 4), struct.pack(">I", 0x80000000 | RECORD_MARK_BAD))
        elif name == "drop-first":
            st, fh = _create(c, root, "drop1")
            # The first REMOVE is done, its reply lost: the client's resend
            # finds the name gone.
            want("REMOVE", [_status(_call_once(c, 12, Packer().opaque(root).string("drop1").get())) for _ in (0, 1)],
                 [None, NOENT])
            st, fh = _create(c, root, "e")
            args = Packer().opaque(fh).opaque(root).string("drop2").get()
            want("LINK", [_status(_call_once(c, 15, args)) for _ in (0, 1)], [None, EXIST])
    return problems


def _every_procedure(c, root, fh):
    """Each other procedure once, answered with status 0 (their results'
    layout is for tshark to judge on the capture)."""
    sattr = Packer().bool(True).uint(0o755).bool(False).bool(False).bool(False).uint(0).uint(0).get()
    calls = [
        ("GETATTR", 1, Packer().opaque(fh).get()),
        ("SETATTR", 2, Packer().opaque(fh).raw(sattr).bool(False).get()),
        ("ACCESS", 4, Packer().opaque(fh).uint(0x3F).get()),
        ("READ", 6, Packer().opaque(fh).uhyper(0).uint(4096).get()),
        ("MKDIR", 9, Packer().opaque(root).string("sub").raw(sattr).get()),
        ("SYMLINK", 10, Packer().opaque(root).string("sl").raw(sattr).string("f").get()),
        ("MKNOD", 11, Packer().opaque(root).string("fifo").uint(FIFO).raw(sattr).get()),
        ("RENAME", 14, Packer().opaque(root).string("sl").opaque(root).string("sl2").get()),
        ("LINK", 15, Packer().opaque(fh).opaque(root).string("f2").get()),
        ("READDIR", 16, Packer().opaque(root).uhyper(0).fopaque(bytes(8)).uint(4096).get()),
        ("READDIRPLUS", 17, Packer().opaque(root).uhyper(0).fopaque(bytes(8)).uint(4096).uint(32768).get()),
        ("FSSTAT", 18, Packer().opaque(root).get()),
        ("FSINFO", 19, Packer().opaque(root).get()),
        ("PATHCONF", 20, Packer().opaque(root).get()),
        ("COMMIT", 21, Packer().opaque(fh).uhyper(0).uint(0).get()),
        ("REMOVE", 12, Packer().opaque(root).string("f2").get()),
        ("RMDIR", 13, Packer().opaque(root).string("sub").get()),
    ]
    problems = []
    for name, proc, args in calls:
        st = c.call(proc, args).uint()
        if st != 0:
            problems.append("plain: %s: status %d" % (name, st))
    st, lfh = _lookup(c, root, "sl2")
    u = c.call(5, Packer().opaque(lfh).get()) if st == 0 else None
    if u is None or u.uint() != 0 or (u.fopaque(84) if u.bool() else None) is None or u.string() != "f":
        problems.append("plain: READLINK of the renamed link")
    return problems


class _Lost:
    def uint(self):
        return None


def _call_once(c, proc, args):
    old = c.tries
    c.tries = 1
    try:
        return c.call(proc, args)
    except rpc_wire.RpcError:
        return _Lost()
    finally:
        c.tries = old


def self_check(names, out):
    import netns_peer
    import nfs_peer
    problems = []
    pcap = os.path.join(out, "script_peer.pcap")
    with netns_peer.Peer(tap="nfsscr0", addr="192.0.2.1/24") as peer:
        dump = nfs_peer.capture_loopback(peer, pcap)
        for name in names:
            server = Server(name).start()
            try:
                problems += check_scenario(name, server)
            except (rpc_wire.RpcError, XdrError, OSError, EOFError, AssertionError) as e:
                problems.append("%s: %s: %s" % (name, type(e).__name__, e))
            finally:
                server.stop()
            bad = [c for c in server.calls if c["outcome"] == "garbage"]
            if bad:
                problems.append("%s: calls taken as garbage: %s" % (name, bad))
            if not any(c["outcome"] in ("bent", "dropped", "version refused") for c in server.calls) \
                    and name != "plain":
                problems.append("%s: nothing was bent" % name)
            time.sleep(0.2)
        problems += combined_problems([n for n in names if n in COMBINED])
        nfs_peer.stop_loopback(dump)
    return problems + tshark_problems(pcap, names)


# The scenarios that bend only their own names (or a procedure the others'
# checks do not call), run together on one server as a boot runs them.
COMBINED = ("jukebox", "create-notsupp", "readdirplus-notsupp", "short-write", "verifier-change", "commit-verifier",
            "high-cookies", "lookup-dir-handle", "bad-handles", "drop-first")


def combined_problems(names):
    if len(names) < 2:
        return []
    server = Server(",".join(names)).start()
    problems = []
    try:
        for name in names:
            problems += ["together: " + x for x in check_scenario(name, server)]
    except (rpc_wire.RpcError, XdrError, OSError, EOFError, AssertionError) as e:
        problems.append("together: %s: %s" % (type(e).__name__, e))
    finally:
        server.stop()
    return problems


def tshark_problems(pcap, names):
    """Every answer well formed to tshark, but for the deliberately bad
    ones (the 65-byte handle, the oversized record), and each plain call
    answered with status 0."""
    import netns_peer
    tshark = netns_peer.tool("tshark")
    r = subprocess.run([tshark, "-r", pcap, "-Y", "_ws.malformed", "-T", "fields", "-e", "frame.number", "-e",
                        "nfs.name"], capture_output=True, text=True, timeout=netns_peer.DECODER_TIMEOUT)
    if r.returncode != 0:
        return ["tshark: %s" % r.stderr.strip()]
    bad = [line for line in r.stdout.splitlines() if line.strip()]
    allowed = 2 if {"bad-handles", "record-mark"} <= set(names) else 0
    if len(bad) > allowed:
        return ["tshark finds %d malformed frames (at most %d bent ones): %s" % (len(bad), allowed, bad[:8])]
    return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenario", help="names, commas between: " + " ".join(SCENARIOS))
    ap.add_argument("--log")
    ap.add_argument("--ready")
    ap.add_argument("--files", help="a directory whose files the root starts with, and where the root's "
                    "files are written when the server ends")
    ap.add_argument("--self-check", nargs="*")
    args = ap.parse_args()
    if args.self_check is not None:
        names = args.self_check or list(SCENARIOS)
        import tempfile
        out = tempfile.mkdtemp(prefix="nfs_script_peer.")
        problems = self_check(names, out)
        for p in problems:
            print("FAIL: " + p)
        if problems:
            sys.exit(1)
        import shutil
        shutil.rmtree(out)
        print("PASS: %d scenarios bent as described" % len(names))
        return
    if not args.scenario:
        sys.exit("--scenario NAME or --self-check")
    server = Server(args.scenario, args.log)
    if args.files:
        server.load_files(args.files)
    server.start()
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("%d\n" % os.getpid())
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(1):
        pass
    server.stop()
    if args.files:
        server.save_files(args.files)


if __name__ == "__main__":
    main()
