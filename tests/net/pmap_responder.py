#!/usr/bin/env python3
"""The port mapper the NFS peers register with, written from RFC 1833 and
RFC 1057: program 100000, version 2 (port mapper) and versions 3 and 4
(rpcbind), on UDP and TCP port 111 of every address, IPv4 and IPv6.

Served: NULL, SET, UNSET, GETPORT (version 2), GETADDR (versions 3 and 4),
DUMP (both forms) and GETTIME; anything else is PROC_UNAVAIL.  SET and
UNSET are taken only from the loopback, as a registry others may read but
only the host's own servers may change.

    python3 pmap_responder.py [--port 111] [--log FILE]

runs until killed; tests/net/nfs_peer.py starts it in its namespace.
Imported, Responder(...).start() serves from threads.
"""
import argparse
import ipaddress
import signal
import socket
import sys
import threading
import time
import os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rpc_wire  # noqa: E402
from rpc_wire import Packer, XdrError  # noqa: E402

PMAP_PROG = 100000
NULL, SET, UNSET, GETPORT_GETADDR, DUMP, CALLIT, GETTIME = 0, 1, 2, 3, 4, 5, 6
IPPROTO_TCP, IPPROTO_UDP = 6, 17
NETID_OF_PROT = {IPPROTO_TCP: ("tcp", "tcp6"), IPPROTO_UDP: ("udp", "udp6")}
PROT_OF_NETID = {"tcp": IPPROTO_TCP, "tcp6": IPPROTO_TCP, "udp": IPPROTO_UDP, "udp6": IPPROTO_UDP}


def port_of_uaddr(uaddr):
    """The port of a universal address (h1.h2.h3.h4.p1.p2 or an IPv6
    address followed by .p1.p2), 0 when it has none."""
    parts = uaddr.rsplit(".", 2)
    if len(parts) != 3 or not parts[1].isdigit() or not parts[2].isdigit():
        return 0
    hi, lo = int(parts[1]), int(parts[2])
    return (hi << 8 | lo) if hi < 256 and lo < 256 else 0


def uaddr_of(host, port):
    return "%s.%d.%d" % (host, port >> 8, port & 0xFF)


def is_loopback(peer):
    if peer is None:
        return True
    try:
        a = ipaddress.ip_address(peer[0].split("%")[0])
    except ValueError:
        return False
    if getattr(a, "ipv4_mapped", None):
        a = a.ipv4_mapped
    return a.is_loopback


class Registry:
    """The mappings, as rpcbind's records (program, version, netid,
    universal address, owner)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def set(self, prog, vers, netid, uaddr, owner):
        with self.lock:
            if any(e[:3] == (prog, vers, netid) for e in self.entries):
                return False
            self.entries.append((prog, vers, netid, uaddr, owner))
            return True

    def unset(self, prog, vers, netid=None):
        with self.lock:
            keep = [e for e in self.entries if not (e[0] == prog and e[1] == vers and netid in (None, "", e[2]))]
            gone = len(self.entries) - len(keep)
            self.entries = keep
            return gone > 0

    def find(self, prog, vers, netids):
        with self.lock:
            for netid in netids:
                for e in self.entries:
                    if e[0] == prog and e[1] == vers and e[2] == netid:
                        return e
            return None

    def all(self):
        with self.lock:
            return list(self.entries)


class Responder:
    def __init__(self, port=111, log=None, host="::"):
        self.registry = Registry()
        self.log = log or (lambda s: None)
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.server = rpc_wire.Server(self.dispatch, [(fam, host, port, "udp"), (fam, host, port, "tcp")], self.log)
        self.registry.set(PMAP_PROG, 2, "udp", uaddr_of("0.0.0.0", port), "superuser")
        self.registry.set(PMAP_PROG, 2, "tcp", uaddr_of("0.0.0.0", port), "superuser")
        for v in (3, 4):
            for netid in ("udp", "tcp", "udp6", "tcp6"):
                host6 = "::" if netid.endswith("6") else "0.0.0.0"
                self.registry.set(PMAP_PROG, v, netid, uaddr_of(host6, port), "superuser")

    def start(self):
        self.server.start()
        return self

    def stop(self):
        self.server.stop()

    def dispatch(self, call, peer, proto):
        if call.prog != PMAP_PROG:
            return rpc_wire.accepted(call.xid, rpc_wire.PROG_UNAVAIL)
        if call.vers not in (2, 3, 4):
            return rpc_wire.accepted(call.xid, rpc_wire.PROG_MISMATCH, low=2, high=4)
        try:
            body = (self.v2 if call.vers == 2 else self.v34)(call, peer)
        except XdrError as e:
            self.log("garbage from %s: %s" % (peer, e))
            return rpc_wire.accepted(call.xid, rpc_wire.GARBAGE_ARGS)
        if body is None:
            return rpc_wire.accepted(call.xid, rpc_wire.PROC_UNAVAIL)
        self.log("%s v%d proc %d from %s: done" % (proto, call.vers, call.proc, peer[0] if peer else "local"))
        return rpc_wire.accepted(call.xid, body=body)

    def v2(self, call, peer):
        a = call.args
        if call.proc == NULL:
            a.done()
            return b""
        if call.proc in (SET, UNSET, GETPORT_GETADDR):
            prog, vers, prot, port = a.uint(), a.uint(), a.uint(), a.uint()
            a.done()
            netids = NETID_OF_PROT.get(prot)
            if call.proc == GETPORT_GETADDR:
                e = self.registry.find(prog, vers, netids) if netids else None
                return Packer().uint(port_of_uaddr(e[3]) if e else 0).get()
            if not is_loopback(peer) or netids is None:
                return Packer().bool(False).get()
            if call.proc == SET:
                ok = self.registry.set(prog, vers, netids[0], uaddr_of("0.0.0.0", port), "superuser")
            else:
                ok = self.registry.unset(prog, vers)
            return Packer().bool(ok).get()
        if call.proc == DUMP:
            a.done()
            p = Packer()
            for prog, vers, netid, uaddr, _ in self.registry.all():
                if netid in PROT_OF_NETID:
                    p.bool(True).uint(prog).uint(vers).uint(PROT_OF_NETID[netid]).uint(port_of_uaddr(uaddr))
            return p.bool(False).get()
        return None

    def v34(self, call, peer):
        a = call.args
        if call.proc == NULL:
            a.done()
            return b""
        if call.proc == GETTIME:
            a.done()
            return Packer().uint(int(time.time())).get()
        if call.proc in (SET, UNSET, GETPORT_GETADDR):
            prog, vers = a.uint(), a.uint()
            netid, uaddr, owner = a.string(255), a.string(255), a.string(255)
            a.done()
            if call.proc == GETPORT_GETADDR:
                e = self.registry.find(prog, vers, [netid] if netid else ["udp", "tcp", "udp6", "tcp6"])
                return Packer().string(e[3] if e else "").get()
            if not is_loopback(peer):
                return Packer().bool(False).get()
            if call.proc == SET:
                return Packer().bool(self.registry.set(prog, vers, netid, uaddr, owner)).get()
            return Packer().bool(self.registry.unset(prog, vers, netid)).get()
        if call.proc == DUMP:
            a.done()
            p = Packer()
            for prog, vers, netid, uaddr, owner in self.registry.all():
                p.bool(True).uint(prog).uint(vers).string(netid).string(uaddr).string(owner)
            return p.bool(False).get()
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=111)
    ap.add_argument("--host", default="::")
    ap.add_argument("--log")
    args = ap.parse_args()
    out = open(args.log, "a", buffering=1) if args.log else sys.stderr
    r = Responder(args.port, log=lambda s: print("pmap: " + s, file=out), host=args.host).start()
    print("pmap: serving on port %d" % args.port, file=out)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    while not done.wait(1):
        pass
    r.stop()


if __name__ == "__main__":
    main()
