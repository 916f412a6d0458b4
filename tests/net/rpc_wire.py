#!/usr/bin/env python3
"""The RPC messages the NFS peers exchange, written from RFC 1014 (XDR),
RFC 1831 (RPC version 2 and record marking) and RFC 1057 (AUTH_UNIX):
the packer and reader, calls and replies, record framing over TCP, a
client from a reserved port, and a server loop over UDP and TCP sockets
for the project's own port mapper and scripted NFS server.
"""
import errno
import os
import select
import socket
import struct
import threading

CALL, REPLY = 0, 1
MSG_ACCEPTED, MSG_DENIED = 0, 1
SUCCESS, PROG_UNAVAIL, PROG_MISMATCH, PROC_UNAVAIL, GARBAGE_ARGS, SYSTEM_ERR = 0, 1, 2, 3, 4, 5
RPC_MISMATCH, AUTH_ERROR = 0, 1
AUTH_NONE, AUTH_UNIX = 0, 1
AUTH_BADCRED, AUTH_REJECTEDCRED, AUTH_BADVERF, AUTH_REJECTEDVERF, AUTH_TOOWEAK = 1, 2, 3, 4, 5
LAST_FRAG = 0x80000000
# A record larger than this is not one the peers ever mean to take.
MAX_RECORD = 1 << 20


class XdrError(Exception):
    pass


class Packer:
    def __init__(self):
        self.parts = []

    def uint(self, v):
        self.parts.append(struct.pack(">I", v & 0xFFFFFFFF))
        return self

    def int(self, v):
        self.parts.append(struct.pack(">i", v))
        return self

    def uhyper(self, v):
        self.parts.append(struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF))
        return self

    def bool(self, v):
        return self.uint(1 if v else 0)

    def fopaque(self, b):
        self.parts.append(bytes(b) + bytes(-len(b) % 4))
        return self

    def opaque(self, b):
        self.uint(len(b))
        return self.fopaque(b)

    def string(self, s):
        return self.opaque(s.encode() if isinstance(s, str) else s)

    def raw(self, b):
        self.parts.append(bytes(b))
        return self

    def get(self):
        return b"".join(self.parts)


class Unpacker:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def _take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise XdrError("%d bytes wanted at %d of %d" % (n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def uint(self):
        return struct.unpack(">I", self._take(4))[0]

    def int(self):
        return struct.unpack(">i", self._take(4))[0]

    def uhyper(self):
        return struct.unpack(">Q", self._take(8))[0]

    def bool(self):
        v = self.uint()
        if v > 1:
            raise XdrError("boolean %d" % v)
        return v == 1

    def fopaque(self, n):
        b = self._take(n)
        self._take(-n % 4)
        return b

    def opaque(self, limit=None):
        n = self.uint()
        if limit is not None and n > limit:
            raise XdrError("opaque of %d bytes, at most %d" % (n, limit))
        return self.fopaque(n)

    def string(self, limit=None):
        return self.opaque(limit).decode("latin-1")

    def left(self):
        return len(self.data) - self.pos

    def rest(self):
        return self._take(self.left())

    def done(self):
        if self.pos != len(self.data):
            raise XdrError("%d bytes left over" % (len(self.data) - self.pos))


def auth_unix(uid, gid, gids=(), machine="peer", stamp=0):
    return Packer().uint(stamp).string(machine).uint(uid).uint(gid).uint(len(gids)).raw(
        b"".join(struct.pack(">I", g) for g in gids)).get()


def parse_auth_unix(body):
    u = Unpacker(body)
    stamp = u.uint()
    machine = u.string(255)
    uid, gid = u.uint(), u.uint()
    n = u.uint()
    if n > 16:
        raise XdrError("%d groups" % n)
    gids = [u.uint() for _ in range(n)]
    u.done()
    return {"stamp": stamp, "machine": machine, "uid": uid, "gid": gid, "gids": gids}


def call_message(xid, prog, vers, proc, args=b"", cred=(AUTH_NONE, b""), verf=(AUTH_NONE, b"")):
    return Packer().uint(xid).uint(CALL).uint(2).uint(prog).uint(vers).uint(proc).uint(cred[0]).opaque(
        cred[1]).uint(verf[0]).opaque(verf[1]).raw(args).get()


class Call:
    """A call as a server reads it; args is an Unpacker at the arguments."""

    def __init__(self, data):
        u = Unpacker(data)
        self.xid = u.uint()
        if u.uint() != CALL:
            raise XdrError("not a call")
        self.rpcvers, self.prog, self.vers, self.proc = u.uint(), u.uint(), u.uint(), u.uint()
        self.cred_flavor, self.cred = u.uint(), u.opaque(400)
        self.verf_flavor, self.verf = u.uint(), u.opaque(400)
        self.args = u
        self.unix = None
        if self.cred_flavor == AUTH_UNIX:
            try:
                self.unix = parse_auth_unix(self.cred)
            except XdrError:
                self.unix = None


def accepted(xid, stat=SUCCESS, body=b"", low=0, high=0):
    p = Packer().uint(xid).uint(REPLY).uint(MSG_ACCEPTED).uint(AUTH_NONE).opaque(b"").uint(stat)
    if stat == PROG_MISMATCH:
        p.uint(low).uint(high)
    return p.raw(body).get()


def denied_auth(xid, why):
    return Packer().uint(xid).uint(REPLY).uint(MSG_DENIED).uint(AUTH_ERROR).uint(why).get()


def denied_version(xid, low=2, high=2):
    return Packer().uint(xid).uint(REPLY).uint(MSG_DENIED).uint(RPC_MISMATCH).uint(low).uint(high).get()


class RpcError(Exception):
    pass


def parse_reply(data, want_xid=None):
    """(xid, Unpacker at the results) of a successful reply; RpcError for
    anything else."""
    u = Unpacker(data)
    xid = u.uint()
    if want_xid is not None and xid != want_xid:
        raise RpcError("xid %#x, not %#x" % (xid, want_xid))
    if u.uint() != REPLY:
        raise RpcError("not a reply")
    stat = u.uint()
    if stat == MSG_DENIED:
        why = u.uint()
        raise RpcError("denied: %s %s" % ("rpc mismatch" if why == RPC_MISMATCH else "auth error", u.uint()))
    if stat != MSG_ACCEPTED:
        raise RpcError("reply status %d" % stat)
    u.uint()
    u.opaque(400)
    astat = u.uint()
    if astat != SUCCESS:
        raise RpcError("accepted with status %d" % astat)
    return xid, u


def frame_record(record, fragment=None):
    """The record in record-marked fragments (RFC 1831 section 10)."""
    fragment = fragment or max(1, len(record))
    out = []
    for off in range(0, max(1, len(record)), fragment):
        chunk = record[off:off + fragment]
        last = off + fragment >= len(record)
        out.append(struct.pack(">I", len(chunk) | (LAST_FRAG if last else 0)) + chunk)
    return b"".join(out)


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        b = sock.recv(n - len(buf))
        if not b:
            raise EOFError("connection closed with %d of %d bytes" % (len(buf), n))
        buf.extend(b)
    return bytes(buf)


def read_record(sock):
    """One whole record from a stream socket, its fragments joined."""
    parts, total = [], 0
    while True:
        mark = struct.unpack(">I", _recv_exact(sock, 4))[0]
        n = mark & ~LAST_FRAG & 0xFFFFFFFF
        total += n
        if total > MAX_RECORD:
            raise XdrError("record of more than %d bytes" % MAX_RECORD)
        parts.append(_recv_exact(sock, n))
        if mark & LAST_FRAG:
            return b"".join(parts)


RESERVED_LOW, RESERVED_HIGH = 600, 1023


def bind_reserved(sock, host=""):
    """Binds to a port below 1024, from the top down, as a client must to
    be trusted by a server that asks for reserved ports."""
    for port in range(RESERVED_HIGH, RESERVED_LOW - 1, -1):
        try:
            sock.bind((host, port))
            return port
        except OSError as e:
            if e.errno not in (errno.EADDRINUSE, errno.EACCES):
                raise
    raise OSError(errno.EADDRINUSE, "no reserved port free")


class Client:
    """Calls to one program over UDP or TCP, from a reserved port unless
    told otherwise; AUTH_UNIX as root by default."""

    def __init__(self, host, port, prog, vers, proto="udp", reserved=True, uid=0, gid=0, gids=(), timeout=3.0,
                 tries=4):
        self.host, self.port, self.prog, self.vers, self.proto = host, port, prog, vers, proto
        self.timeout, self.tries = timeout, tries
        self.cred = (AUTH_UNIX, auth_unix(uid, gid, gids))
        self.xid = int.from_bytes(os.urandom(4), "big") | 1
        kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        if reserved:
            self.local_port = bind_reserved(self.sock)
        self.sock.settimeout(timeout)
        if proto == "tcp":
            self.sock.connect((host, port))
        self.local_port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def raw_call(self, proc, args=b"", cred=None):
        """The reply's bytes to one call."""
        self.xid = (self.xid + 1) & 0xFFFFFFFF or 1
        msg = call_message(self.xid, self.prog, self.vers, proc, args, cred or self.cred)
        if self.proto == "tcp":
            self.sock.sendall(frame_record(msg))
            while True:
                rep = read_record(self.sock)
                if rep[:4] == msg[:4]:
                    return rep
        for _ in range(self.tries):
            self.sock.sendto(msg, (self.host, self.port))
            end = self.timeout
            while True:
                r, _, _ = select.select([self.sock], [], [], end)
                if not r:
                    break
                rep, _ = self.sock.recvfrom(65536)
                if rep[:4] == msg[:4]:
                    return rep
        raise RpcError("no reply from %s:%d %s to program %d procedure %d" % (
            self.host, self.port, self.proto, self.prog, proc))

    def call(self, proc, args=b"", cred=None):
        """An Unpacker at the results of a successful reply."""
        return parse_reply(self.raw_call(proc, args, cred), self.xid)[1]


class Server:
    """Serves one dispatch function on a UDP and a TCP socket each for
    the given addresses, in threads.  dispatch(call, peer, proto) returns
    the reply's bytes, None to answer nothing, or a list of byte strings
    sent one after another (TCP: each one record, framed by the server
    unless it is already bytes of the stream: StreamBytes)."""

    def __init__(self, dispatch, binds, log=None):
        self.dispatch, self.log = dispatch, log
        self.socks, self.threads, self.stopping = [], [], False
        for family, host, port, proto in binds:
            s = socket.socket(family, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind((host, port))
            if proto == "tcp":
                s.listen(16)
            self.socks.append((s, proto))

    def start(self):
        for s, proto in self.socks:
            t = threading.Thread(target=self._udp if proto == "udp" else self._accept, args=(s,), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        self.stopping = True
        for s, _ in self.socks:
            # shutdown wakes a thread blocked on the socket, which close
            # alone would leave holding the port.
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self.threads:
            t.join(5)

    def _answer(self, data, peer, proto):
        try:
            call = Call(data)
        except XdrError as e:
            if self.log:
                self.log("bad call from %s: %s" % (peer, e))
            return None
        if call.rpcvers != 2:
            return denied_version(call.xid)
        return self.dispatch(call, peer, proto)

    def _udp(self, s):
        while not self.stopping:
            try:
                data, peer = s.recvfrom(65536)
            except OSError:
                return
            for rep in _as_list(self._answer(data, peer, "udp")):
                try:
                    s.sendto(rep, peer)
                except OSError:
                    pass

    def _accept(self, s):
        while not self.stopping:
            try:
                c, peer = s.accept()
            except OSError:
                return
            threading.Thread(target=self._stream, args=(c, peer), daemon=True).start()

    def _stream(self, c, peer):
        with c:
            while not self.stopping:
                try:
                    data = read_record(c)
                except (EOFError, OSError, XdrError):
                    return
                for rep in _as_list(self._answer(data, peer, "tcp")):
                    try:
                        if isinstance(rep, StreamBytes):
                            c.sendall(bytes(rep))
                        elif isinstance(rep, CloseStream):
                            return
                        else:
                            c.sendall(frame_record(rep))
                    except OSError:
                        return


class StreamBytes(bytes):
    """Bytes a server writes to a stream as they are, marks and all."""


class CloseStream:
    """Ends the stream where it stands in a server's answer."""


def _as_list(rep):
    if rep is None:
        return []
    if isinstance(rep, (bytes, bytearray)):
        return [rep]
    return list(rep)
