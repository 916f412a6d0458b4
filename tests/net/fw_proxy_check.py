#!/usr/bin/env python3
"""The board as a translating router whose NAT rules carry application
proxies, with real servers and clients in the two namespaces of
tests/net/fw_router_check.py (inside 198.51.100.1 behind tlp0, outside
203.0.113.1 behind tlp1; the board 203.0.113.2 outside, --cache strict).

Inbound on the outside card is blocked unless a state entry (or a proxy's
back channel) says otherwise; everything from inside leaves translated to
203.0.113.2.  Cases of the proxy boot (a missing tool or line fails):
- ftp: vsftpd outside, lftp inside fetching in active (PORT rewritten, the
  server connecting back), passive (227) and extended passive (229) mode;
  every file SHA-256 equal; the PORT lines on the outside wire name the
  board, none the inside host.
- ftprdr: vsftpd inside behind an rdr of the board's port 21, lftp
  outside in passive mode: the 227 reply leaves naming the board.
- tftp: atftpd outside, atftp inside: a read goes through; a write's
  answers stay out while "tftp_read_only" is 1 and come in once it is 0.
- tftpport: atftpd outside on port 6969 behind a map rule that also
  moves the client's port into 41000-41999: a read goes through, and the
  request leaves the board from a port of that range.
- irc: ngircd outside relaying a DCC offer of an inside client to an
  outside one, which connects back to the address and port the offer
  names after the proxy: the file arrives whole; the offer outside names
  the board (3405803778), not the inside host.
- dns: dnsmasq outside, dig inside; a pattern loaded by proxy control
  drops the queries it names while others are answered.
- rpcb: the project's port mapper inside behind an rdr of the board's UDP
  port 111 with a UDP service at 2049 registered; a GETPORT from outside
  answers 2049 and the datagrams that follow to the board's port 2049
  reach the service (no rule opens it: the proxy's session does).
- rcmd: a remote-shell style client inside announces its port 1023 as
  the first data to a server outside on port 514, which connects back to
  that port on the address it sees: the connection reaches the client.
- netbios: a NetBIOS datagram of 11 bytes or more leaves carrying the
  translated source address and port at payload offsets 4-9; one of 10
  bytes leaves unchanged.
- raudio: a RealAudio client inside starts a control connection to a
  server outside on port 7070 offering UDP port 6970 and the robust
  channel 6971; the server's reply names its robust port 7000.  Datagrams
  the server sends to the board's 6970 (from any port) and from 7000 to
  its 6971 reach the client; one sent before the reply, and one to a port
  never offered, do not.
- pptp: a PPTP client inside (RFC 2637 control connection on TCP 1723:
  Start-Control-Connection and Outgoing-Call request and reply with call
  ids) and a server outside; enhanced GRE from the server carrying the
  client's call id reaches the client after the call reply and not before
  it; the client's GRE leaves from the board.
- ipsec: IKE (ISAKMP over UDP 500) from a client inside: the responder's
  answer with its new cookie comes back, a second answer with a third
  responder cookie does not; ESP from the responder reaches the client
  after the exchange started and not before; the client's ESP leaves from
  the board.
- cksum: no bad checksum on either wire.
"""
import hashlib
import ipaddress
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fw_peers  # noqa: E402
import fw_router_check as fr  # noqa: E402
from fw_router_check import IN_LINUX, OUT_LINUX, OUT_BOARD, fwrec, rule, tshark  # noqa: E402

IN_NET = "198.51.100.0/24"
RA_PORT, RA_MEDIA, RA_ROBUST, RA_STRAY, RA_SERVER_ROBUST, RA_SERVER_MEDIA = 7070, 6970, 6971, 6972, 7000, 5004
PPTP_PORT, PPTP_CLIENT_CALL, PPTP_SERVER_CALL = 1723, 0x4a11, 0x5b22
IKE_PORT = 500
ESP_EARLY, ESP_IN, ESP_OUT = 0x2000, 0x2002, 0x1001
# The NetBIOS fixtures are payloads of 10 to 40 bytes, not whole datagram
# service packets, and the RealAudio channels carry words, not media
# packets: read as data, never as malformed datagrams.
NETBIOS_AS_DATA = ("-d", "udp.port==138,data")
FIXTURES_AS_DATA = NETBIOS_AS_DATA + ("-d", "udp.port==%d-%d,data" % (RA_MEDIA, RA_STRAY))
RPC_SERVICE_PORT = 2049
TFTP_MOVED_PORT, TFTP_MOVED_RANGE = 6969, (41000, 41999)

UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    d, peer = s.recvfrom(65535)
    s.sendto(b"svc:" + d, peer)
"""

# From outside: ask the board's port mapper for the service's port, then
# talk to that port on the board.
RPC_CLIENT = """
import socket, sys
sys.path.insert(0, %r)
import fw_peers
port = fw_peers.pmap_call(sys.argv[1], 111, 3, (100003, 3, 17, 0))
print("getport", port, flush=True)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
ok = 0
for i in range(3):
    s.sendto(b"r%%d" %% i, (sys.argv[1], port))
    try:
        ok += s.recvfrom(100)[0] == b"svc:r%%d" %% i
    except socket.timeout:
        pass
print("answers", ok)
""" % HERE


RCMD_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 514))
s.listen(1)
c, peer = s.accept()
c.settimeout(30)
port = int(c.recv(16).split(b"\\0")[0])
back = socket.create_connection((peer[0], port), timeout=30)
back.sendall(b"stderr-line")
back.close()
c.sendall(b"done")
print("connected back to", peer[0], port, flush=True)
"""

RCMD_CLIENT = """
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[2], 1023))
l.listen(1)
l.settimeout(30)
c = socket.create_connection((sys.argv[1], 514), timeout=30)
c.sendall(b"1023\\0")
b, _ = l.accept()
print("back:", b.recv(100).decode(), flush=True)
print("control:", c.recv(10).decode())
"""


# RealAudio ("PNA") start-up: the client's messages are (id, length, data)
# after "PNA" and a 16-bit version, id 1 the UDP port, id 7 the robust
# channel's port, id 0 the end; the server answers 19 bytes from its
# "PNA", bytes 11-12 naming the robust channel (7) and 13-14 its port.
RA_SERVER = """
import socket, struct, sys, time
me, board = sys.argv[1], sys.argv[2]
media, robust, stray, srobust, smedia, port = (int(a) for a in sys.argv[3:9])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((me, port))
l.listen(1)
c, _ = l.accept()
c.settimeout(30)
u_media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u_media.bind((me, smedia))
u_robust = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u_robust.bind((me, srobust))
# Before the reply the board knows no channel.
u_media.sendto(b"early", (board, media))
time.sleep(0.5)
got = b""
while not got.endswith(b"\\0\\0"):
    d = c.recv(512)
    if not d:
        break
    got += d
reply = bytearray(b"PNA" + bytes(16))
reply[11:13] = struct.pack(">H", 7)
reply[13:15] = struct.pack(">H", srobust)
c.sendall(bytes(reply))
time.sleep(1.5)
for _ in range(2):
    u_media.sendto(b"media", (board, media))
    u_robust.sendto(b"robust", (board, robust))
    u_media.sendto(b"stray", (board, stray))
    time.sleep(0.3)
c.recv(10)
print("served", len(got), flush=True)
"""

RA_CLIENT = """
import select, socket, struct, sys, time
me, server = sys.argv[1], sys.argv[2]
media, robust, stray, port = (int(a) for a in sys.argv[3:7])
socks = {}
for p in (media, robust, stray):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((me, p))
    socks[u] = p
c = socket.create_connection((server, port), timeout=30)
msgs = b"PNA" + struct.pack(">H", 10)
msgs += struct.pack(">HHH", 1, 2, media) + struct.pack(">HHH", 7, 2, robust) + struct.pack(">H", 0)
c.sendall(msgs)
reply = b""
while len(reply) < 19:
    d = c.recv(64)
    if not d:
        break
    reply += d
print("reply", reply.hex(), flush=True)
end = time.monotonic() + 5
while time.monotonic() < end:
    r, _, _ = select.select(list(socks), [], [], 0.5)
    for u in r:
        d, peer = u.recvfrom(100)
        print("got", socks[u], d.decode(), peer[1], flush=True)
c.sendall(b"bye")
c.close()
"""

# PPTP control connection (RFC 2637): 12-byte header (length, message type
# 1, magic cookie 0x1a2b3c4d, control message type, reserved).
PPTP_COMMON = """
import socket, struct, sys, time
def msg(ctype, body):
    return struct.pack(">HHIHH", 12 + len(body), 1, 0x1a2b3c4d, ctype, 0) + body
def read(c):
    h = b""
    while len(h) < 2:
        d = c.recv(2 - len(h))
        if not d:
            raise SystemExit("control connection closed")
        h += d
    n = struct.unpack(">H", h)[0]
    while len(h) < n:
        d = c.recv(n - len(h))
        if not d:
            raise SystemExit("control connection closed")
        h += d
    return struct.unpack(">H", h[8:10])[0], h
def name(text):
    return text.encode().ljust(64, b"\\0")
"""

PPTP_SERVER = PPTP_COMMON + """
me, port, call = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((me, port))
l.listen(1)
c, _ = l.accept()
c.settimeout(60)
t, m = read(c)
assert t == 1, t
# Start-Control-Connection-Reply: version 1.0, result 1 (established).
c.sendall(msg(2, struct.pack(">HBBIIHH", 0x100, 1, 0, 1, 1, 1, 1) + name("server") + name("peer")))
t, m = read(c)
assert t == 7, t
peer = struct.unpack(">H", m[12:14])[0]
# Outgoing-Call-Reply: this end's call id, the caller's, result 1 (connected).
c.sendall(msg(8, struct.pack(">HHBBHIHHI", call, peer, 1, 0, 0, 64000, 16, 0, 0)))
print("call", peer, call, flush=True)
c.recv(10)
"""

PPTP_CLIENT = PPTP_COMMON + """
server, port, call, hold = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
c = socket.create_connection((server, port), timeout=30)
c.sendall(msg(1, struct.pack(">HHIIHH", 0x100, 0, 1, 1, 1, 1) + name("client") + name("peer")))
t, m = read(c)
assert t == 2, t
# Outgoing-Call-Request: call id, serial, bps range, bearer, framing,
# window, delay, phone number length, reserved, phone number, subaddress.
c.sendall(msg(7, struct.pack(">HHIIIIHHHH", call, 1, 300, 64000, 3, 3, 16, 0, 0, 0) + bytes(128)))
t, m = read(c)
assert t == 8, t
print("call", struct.unpack(">H", m[14:16])[0], struct.unpack(">H", m[12:14])[0], flush=True)
time.sleep(hold)
c.close()
"""

# Enhanced GRE of a PPTP call (RFC 2637 4.1): key and sequence present,
# version 1, protocol 0x880b, payload length and the peer's call id as the
# key, then a PPP frame.
GRE_SEND = """
import struct, sys
from scapy.all import IP, Raw, send, conf
conf.verb = 0
dst, call, seq0, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ppp = bytes.fromhex("ff03c021010100040000")
for i in range(n):
    gre = struct.pack(">BBHHHI", 0x30, 0x01, 0x880b, len(ppp), call, seq0 + i)
    send(IP(dst=dst, proto=47) / Raw(gre + ppp))
"""

# ISAKMP (RFC 2408): initiator cookie, responder cookie, next payload 0,
# version 1.0, exchange 2 (identity protection), flags, message id, length.
IKE_COMMON = """
import socket, struct, sys
def ike(icookie, rcookie):
    return icookie + rcookie + struct.pack(">BBBBII", 0, 0x10, 2, 0, 0, 28)
"""

IKE_RESPONDER = IKE_COMMON + """
me, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, port))
d, peer = s.recvfrom(2048)
icookie = d[:8]
s.sendto(ike(icookie, bytes.fromhex("5151515151515151")), peer)
s.sendto(ike(icookie, bytes.fromhex("3333333333333333")), peer)
print("answered", peer[0], peer[1], icookie.hex(), flush=True)
"""

IKE_INITIATOR = IKE_COMMON + """
import select
me, server, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((me, port))
s.sendto(ike(bytes.fromhex("1c1c1c1c1c1c1c1c"), bytes(8)), (server, port))
while select.select([s], [], [], 4)[0]:
    d, _ = s.recvfrom(2048)
    print("answer", d[:8].hex(), d[8:16].hex(), flush=True)
"""

ESP_SEND = """
import sys
from scapy.all import ESP, IP, Raw, send, conf
conf.verb = 0
dst, spi, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    send(IP(dst=dst) / ESP(spi=spi, seq=i + 1) / Raw(b"\\x5a" * 32))
"""


def proxy_map(ifout, label, proto, port):
    return {"kind": "map", "ifs": [ifout], "flags": {6: "tcp", 17: "udp"}[proto], "proto": proto,
            "osrc": {"net": IN_NET}, "odst": {"net": "0.0.0.0/0"}, "nsrc": {"addr": OUT_BOARD},
            "dport": ["eq", port, port], "proxy": label}


def proxy_rules(ifout):
    rules = [proxy_map(ifout, "ftp", 6, 21), proxy_map(ifout, "tftp", 17, 69), proxy_map(ifout, "irc", 6, 6667),
             proxy_map(ifout, "dns", 17, 53), proxy_map(ifout, "rcmd", 6, 514), proxy_map(ifout, "netbios", 17, 138),
             proxy_map(ifout, "raudio", 6, RA_PORT), proxy_map(ifout, "pptp", 6, PPTP_PORT),
             proxy_map(ifout, "ipsec", 17, IKE_PORT),
             dict(proxy_map(ifout, "tftp", 17, TFTP_MOVED_PORT), nsports=list(TFTP_MOVED_RANGE)),
             {"kind": "rdr", "ifs": [ifout], "flags": "tcp", "proto": 6, "odst": {"addr": OUT_BOARD},
              "dport": ["eq", 21, 21], "ndst": {"addr": IN_LINUX}, "ndports": [21, 21], "proxy": "ftp"},
             {"kind": "rdr", "ifs": [ifout], "flags": "udp", "proto": 17, "odst": {"addr": OUT_BOARD},
              "dport": ["eq", 111, 111], "ndst": {"addr": IN_LINUX}, "ndports": [111, 111], "proxy": "rpcbu"},
             {"kind": "map", "ifs": [ifout], "flags": "tcpudp", "osrc": {"net": IN_NET}, "odst": {"net": "0.0.0.0/0"},
              "nsrc": {"addr": OUT_BOARD}, "nsports": [40000, 40999]},
             {"kind": "map", "ifs": [ifout], "osrc": {"net": IN_NET}, "odst": {"net": "0.0.0.0/0"},
              "nsrc": {"addr": OUT_BOARD}}]
    return rules


def filter_rules(ifin, ifout):
    """Inbound on the outside card: only the redirected services and what
    a state entry lets back in."""
    return [
        rule("pass out quick keepstate", ifout),
        rule("pass in quick keepstate", ifout, match={"proto": 6, "dst": IN_LINUX + "/32", "dport": ["eq", 21]}),
        rule("pass in quick keepstate", ifout, match={"proto": 17, "dst": IN_LINUX + "/32", "dport": ["eq", 111]}),
        rule("block in", ifout),
        rule("pass in", ifin),
        rule("pass out", ifin),
    ]


def board_number():
    return int(ipaddress.IPv4Address(OUT_BOARD))


class ProxyBoot:
    def __init__(self, router):
        self.r = router
        self.run_in = lambda argv, t=120: self.r.ns(self.r.inside, argv, timeout=t)
        self.run_out = lambda argv, t=120: self.r.ns(self.r.outside, argv, timeout=t)
        self.spawn_in = lambda argv: self.r.ns_bg(self.r.inside, argv)
        self.spawn_out = lambda argv: self.r.ns_bg(self.r.outside, argv)

    def files(self):
        ifin, ifout = self.r.ifs
        nat = [{"minor": 1, "cmd": "nat_flush", "int": 0}, {"minor": 1, "cmd": "nat_flush", "int": 1}]
        nat += [{"minor": 1, "cmd": "nat_add", "natrule": nr} for nr in proxy_rules(ifout)]
        tune = lambda v: fwrec.build_file({"requests": [  # noqa: E731
            {"cmd": "tune_set", "tuneable": {"name": "tftp_read_only", "value": v}},
            {"cmd": "tune_get", "mode": "r", "tuneable": {"name": "tftp_read_only"}}]})
        return {"proxy.req": fwrec.build_file({"requests": fr.enable_requests() + fr.rule_requests(
                    filter_rules(ifin, ifout)) + nat}),
                "tftprw.req": tune(0), "tftpro.req": tune(1),
                "sessions.req": fwrec.build_file({"requests": [
                    {"minor": 1, "cmd": "nat_iter", "mode": "r", "iter": {"type": 1, "count": 1, "room": 440}}] * 16 +
                    [{"minor": 1, "cmd": "nat_token_del", "int": 1}]}),
                "dnsdeny.req": fwrec.build_file({"requests": [
                    {"minor": 1, "cmd": "proxy_ctl", "proxy_ctl": {"label": "dns", "proto": 17, "cmd": 0, "arg": 1,
                                                                   "data": ".blocked.example"}},
                    {"minor": 1, "cmd": "proxy_ctl", "expect": "EEXIST",
                     "proxy_ctl": {"label": "dns", "proto": 17, "cmd": 0, "arg": 1, "data": ".blocked.example"}},
                    {"minor": 1, "cmd": "proxy_ctl", "expect": "ESRCH",
                     "proxy_ctl": {"label": "nosuch", "proto": 17, "cmd": 0, "arg": 1, "data": "x"}}]})}

    def load(self):
        text, parsed = self.r.fw("proxy.req", 300)
        return fr.fw_problems("proxy rules", parsed, text)

    def sessions(self):
        """The NAT sessions as the iterator reads them back, for the
        report of a case that failed: (proto, dir, osrc:port, nsrc:port,
        odst:port, ndst:port, flags)."""
        text, parsed = self.r.fw("sessions.req")
        seen = []
        for r in parsed["results"][:-1]:
            rec = r.get("data", b"")[52 + 12:52 + 12 + 440]
            if len(rec) == 440 and any(rec):
                d = fwrec.decode_nat_session(rec)
                seen.append("%d/%d %s:%d>%s:%d %s:%d>%s:%d %#x" % (
                    d["protos"][0], d["dir"], d["osrc"], d["osport"], d["nsrc"], d["nsport"], d["odst"],
                    d["odport"], d["ndst"], d["ndport"], d["flags"]))
        counted = sorted(set(seen), key=seen.index)
        return "NAT sessions (the first 16): " + ("; ".join(
            "%s%s" % (x, " (%d times)" % seen.count(x) if seen.count(x) > 1 else "") for x in counted) or "none")

    def fetch(self, run, server, name, data, mode, what):
        dst = os.path.join(self.r.work, "%s-%s" % (what, mode))
        rc, out = fw_peers.ftp_get(run, server, name, dst, mode)
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        if rc != 0 or hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
            return ["%s %s: lftp status %d, %d of %d bytes: %s" % (what, mode, rc, len(got), len(data),
                                                                   out.strip()[-400:])]
        return []

    # ftp
    def ftp(self):
        data = os.urandom(300000)
        work = os.path.join(self.r.work, "ftp-out")
        os.makedirs(work, exist_ok=True)
        fw_peers.ftp_server(self.spawn_out, self.run_out, work, OUT_LINUX, {"f.bin": data})
        problems = []
        for mode in fw_peers.LFTP_MODES:
            problems += self.fetch(self.run_in, OUT_LINUX, "f.bin", data, mode, "ftp")
        return problems

    def ftp_check(self):
        rows = tshark(self.r.pcap_out, 'ftp.request.command == "PORT" || ftp.request.command == "EPRT"',
                      ["ftp.request.arg"], ephemeral=False)
        problems = []
        if not rows:
            problems.append("no PORT or EPRT command on the outside wire")
        want = OUT_BOARD.replace(".", ",")
        for (arg,) in rows:
            if not (arg.startswith(want + ",") or ("|%s|" % OUT_BOARD) in arg):
                problems.append("a data port command outside names %r, not the board" % arg)
        inside = tshark(self.r.pcap_out, 'ftp contains "198,51,100" || ftp contains "198.51.100"', ["frame.number"],
                        ephemeral=False)
        if inside:
            problems.append("%d FTP lines on the outside wire name the inside network" % len(inside))
        return problems

    # ftprdr
    def ftprdr(self):
        data = os.urandom(200000)
        work = os.path.join(self.r.work, "ftp-in")
        os.makedirs(work, exist_ok=True)
        fw_peers.ftp_server(self.spawn_in, self.run_in, work, IN_LINUX, {"r.bin": data})
        return self.fetch(self.run_out, OUT_BOARD, "r.bin", data, "passive", "ftprdr")

    def ftprdr_check(self):
        # The redirected server's replies (the ftp case's outside server
        # answers passive mode on the same wire).
        rows = tshark(self.r.pcap_out, "ftp.response.code == 227 && ip.src == %s" % OUT_BOARD, ["ftp.response.arg"],
                      ephemeral=False)
        want = OUT_BOARD.replace(".", ",")
        if not rows or any(want not in r[0] for r in rows):
            return ["227 replies on the outside wire: %s, wanted the board's %s" % (rows, want)]
        return []

    # tftp
    def tftp(self):
        data = os.urandom(150000)
        work = os.path.join(self.r.work, "tftp")
        os.makedirs(work, exist_ok=True)
        # atftpd serves as nobody: the path to its root must be open to it.
        for d in (self.r.work, work):
            os.chmod(d, 0o755)
        _proc, root = fw_peers.tftp_server(self.spawn_out, self.run_out, work, OUT_LINUX, {"t.bin": data})
        problems = []
        dst = os.path.join(work, "got")
        rc, out = fw_peers.tftp_get(self.run_in, OUT_LINUX, "t.bin", dst)
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        if got != data:
            problems.append("TFTP read: status %d, %d of %d bytes: %s; %s" % (rc, len(got), len(data),
                                                                            out.strip()[-300:], self.sessions()))
        up = os.path.join(work, "up.bin")
        with open(up, "wb") as f:
            f.write(os.urandom(20000))
        for setting, name, want_ok in (("tftpro.req", "ro.bin", False), ("tftprw.req", "rw.bin", True)):
            text, parsed = self.r.fw(setting)
            problems += fr.fw_problems(setting, parsed, text)
            rc, out = fw_peers.tftp_put(self.run_in, OUT_LINUX, up, name)
            stored = os.path.join(root, name)
            ok = rc == 0 and os.path.exists(stored) and open(stored, "rb").read() == open(up, "rb").read()
            if ok != want_ok:
                problems.append("TFTP write with %s: status %d, %s: %s" % (
                    setting, rc, "stored" if ok else "not stored", out.strip()[-300:]))
        return problems

    # tftpport
    def tftpport(self):
        data = os.urandom(100000)
        work = os.path.join(self.r.work, "tftpport")
        os.makedirs(work, exist_ok=True)
        for d in (self.r.work, work):
            os.chmod(d, 0o755)
        fw_peers.tftp_server(self.spawn_out, self.run_out, work, OUT_LINUX, {"p.bin": data}, TFTP_MOVED_PORT)
        dst = os.path.join(work, "got")
        rc, out = fw_peers.tftp_get(self.run_in, OUT_LINUX, "p.bin", dst, TFTP_MOVED_PORT)
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        if got != data:
            return ["TFTP read through a port-moving map: status %d, %d of %d bytes: %s; %s" % (
                rc, len(got), len(data), out.strip()[-300:], self.sessions())]
        return []

    def tftpport_check(self):
        rows = tshark(self.r.pcap_out, "udp.dstport == %d && ip.src == %s" % (TFTP_MOVED_PORT, OUT_BOARD),
                      ["udp.srcport"])
        lo, hi = TFTP_MOVED_RANGE
        ports = sorted({int(r[0]) for r in rows})
        if not ports or any(not lo <= p <= hi for p in ports):
            return ["requests to port %d left the board from ports %s, wanted them in %d-%d" % (
                TFTP_MOVED_PORT, ports, lo, hi)]
        return []

    # irc
    def irc(self):
        work = os.path.join(self.r.work, "irc")
        os.makedirs(work, exist_ok=True)
        fw_peers.irc_server(self.spawn_out, self.run_out, work, OUT_LINUX)
        src, dst = os.path.join(work, "offer.bin"), os.path.join(work, "took.bin")
        data = os.urandom(250000)
        with open(src, "wb") as f:
            f.write(data)
        taker = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns] +
                                  fw_peers.irc_dcc_argv("accept", OUT_LINUX, "outer", out=dst),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        rc, out = self.run_in(fw_peers.irc_dcc_argv("offer", OUT_LINUX, "inner", to="outer", file=src), 120)
        try:
            tout, _ = taker.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            taker.kill()
            tout = b"(timed out)"
        tout = tout.decode(errors="replace")
        got = open(dst, "rb").read() if os.path.exists(dst) else b""
        problems = []
        m = re.search(r"offer: (\S+) (\d+)", tout)
        if not m or m.group(1) != OUT_BOARD:
            problems.append("the offer as the outside client read it: %r (wanted the board's address)" % tout)
        if got != data:
            problems.append("DCC transfer: %d of %d bytes; offering side: %s; taking side: %s; %s" % (
                len(got), len(data), out.strip()[-300:], tout.strip()[-300:], self.sessions()))
        return problems

    def irc_check(self):
        rows = tshark(self.r.pcap_out, 'irc contains "DCC SEND"', ["irc.request", "irc.response"], ephemeral=False)
        text = " ".join(" ".join(r) for r in rows)
        problems = []
        if str(board_number()) not in text:
            problems.append("no DCC offer on the outside wire names the board (%d): %s" % (board_number(), rows[:3]))
        if str(int(ipaddress.IPv4Address(IN_LINUX))) in text:
            problems.append("a DCC offer on the outside wire names the inside host")
        return problems

    # dns
    def dns(self):
        work = os.path.join(self.r.work, "dns")
        os.makedirs(work, exist_ok=True)
        fw_peers.dns_server(self.spawn_out, self.run_out, work, OUT_LINUX,
                            {"example.com": "192.0.2.80", "blocked.example": "192.0.2.81"})
        problems = []
        text, parsed = self.r.fw("dnsdeny.req")
        problems += fr.fw_problems("dns pattern", parsed, text)
        for name, want in (("www.example.com", ["192.0.2.80"]), ("blocked.example", ["192.0.2.81"]),
                           ("a.blocked.example", []), ("B.Blocked.Example", [])):
            rc, answers = fw_peers.dig(self.run_in, OUT_LINUX, name)
            if answers != want:
                problems.append("dig %s through the proxy: %s, wanted %s" % (name, answers, want or "no answer"))
        return problems

    # rpcb
    def rpcb(self):
        work = os.path.join(self.r.work, "rpcb")
        os.makedirs(work, exist_ok=True)
        fw_peers.pmap_server(self.spawn_in, self.run_in, work, IN_LINUX, [(100003, 3, "udp", RPC_SERVICE_PORT)])
        self.spawn_in([sys.executable, "-c", UDP_ECHO, IN_LINUX, str(RPC_SERVICE_PORT)])
        time.sleep(1)
        rc, out = self.run_out([sys.executable, "-c", RPC_CLIENT, OUT_BOARD], 60)
        if "getport %d" % RPC_SERVICE_PORT not in out or "answers 3" not in out:
            return ["GETPORT through the board and the service after it: %s" % out.strip()[-400:]]
        return []

    # rcmd
    def rcmd(self):
        server = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns, sys.executable, "-c", RCMD_SERVER,
                                    OUT_LINUX], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        rc, out = self.run_in([sys.executable, "-c", RCMD_CLIENT, OUT_LINUX, IN_LINUX], 60)
        try:
            sout, _ = server.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            sout = b"(timed out)"
        sout = sout.decode(errors="replace")
        if "back: stderr-line" not in out or "control: done" not in out or "connected back to %s" % OUT_BOARD not in sout:
            return ["remote-shell connection back: client %r, server %r" % (out.strip()[-300:], sout.strip()[-300:])]
        return []

    # netbios
    def netbios(self):
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "for n in (10, 11, 40):\n"
                  "    send(IP(dst=%r)/UDP(sport=138, dport=138)/Raw(bytes([0x11, 0x02, 0, n]) + b'\\xee' * (n - 4)))\n"
                  % OUT_LINUX)
        rc, out = self.run_in([sys.executable, "-c", script])
        time.sleep(2)
        return [] if rc == 0 else ["scapy from inside: %s" % out]

    def netbios_check(self):
        # Not the outside host's port unreachable errors quoting them.
        rows = tshark(self.r.pcap_out, "udp.dstport == 138 && ip.dst == %s && !icmp" % OUT_LINUX,
                      ["ip.src", "udp.srcport", "data.data"], NETBIOS_AS_DATA)
        problems = []
        if len(rows) != 3:
            return ["%d NetBIOS datagrams on the outside wire, wanted 3: %s" % (len(rows), rows)]
        for src, sport, data in rows:
            body = bytes.fromhex(data.replace(":", ""))
            if src != OUT_BOARD:
                problems.append("a NetBIOS datagram left from %s, not the board" % src)
            if len(body) == 10:
                if body[4:10] != b"\xee" * 6:
                    problems.append("the 10-byte datagram was changed: %s" % body.hex())
            elif body[4:8] != ipaddress.IPv4Address(OUT_BOARD).packed or int.from_bytes(body[8:10], "big") != int(sport):
                problems.append("a %d-byte datagram carries %s, wanted %s port %s" % (
                    len(body), body[4:10].hex(), OUT_BOARD, sport))
        return problems

    # raudio
    def raudio(self):
        server = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns, sys.executable, "-c", RA_SERVER,
                                    OUT_LINUX, OUT_BOARD] + [str(p) for p in (RA_MEDIA, RA_ROBUST, RA_STRAY,
                                                                              RA_SERVER_ROBUST, RA_SERVER_MEDIA,
                                                                              RA_PORT)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        rc, out = self.run_in([sys.executable, "-c", RA_CLIENT, IN_LINUX, OUT_LINUX] +
                              [str(p) for p in (RA_MEDIA, RA_ROBUST, RA_STRAY, RA_PORT)], 60)
        try:
            sout = server.communicate(timeout=30)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            server.kill()
            sout = "(timed out)"
        got = set(re.findall(r"^got (\d+) (\S+) (\d+)$", out, re.M))
        want = {(str(RA_MEDIA), "media", str(RA_SERVER_MEDIA)), (str(RA_ROBUST), "robust", str(RA_SERVER_ROBUST))}
        problems = []
        if "served" not in sout or not re.search(r"^reply 504e41", out, re.M):
            problems.append("the RealAudio control connection: client %r, server %r" % (out[-400:], sout[-300:]))
        if not want <= got:
            problems.append("the UDP channels brought %s, wanted %s; %s" % (sorted(got), sorted(want),
                                                                           self.sessions()))
        extra = {g for g in got if g[1] in ("early", "stray")}
        if extra:
            problems.append("datagrams the proxy never offered reached the client: %s" % sorted(extra))
        return problems

    # pptp
    def pptp(self):
        server = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns, sys.executable, "-c", PPTP_SERVER,
                                    OUT_LINUX, str(PPTP_PORT), str(PPTP_SERVER_CALL)],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        # GRE before any call: the board has nothing to send it to.
        problems = self.scapy_out(GRE_SEND, OUT_BOARD, PPTP_CLIENT_CALL, 1, 2)
        client_log = os.path.join(self.r.work, "pptp-client.txt")
        with open(client_log, "w") as f:
            client = self.r.peer.spawn(["ip", "netns", "exec", self.r.inside.ns, sys.executable, "-c", PPTP_CLIENT,
                                        OUT_LINUX, str(PPTP_PORT), str(PPTP_CLIENT_CALL), "8"],
                                       stdout=f, stderr=subprocess.STDOUT)
        want = "call %d %d" % (PPTP_CLIENT_CALL, PPTP_SERVER_CALL)
        end = time.monotonic() + 30
        while want not in open(client_log).read() and client.poll() is None and time.monotonic() < end:
            time.sleep(0.2)
        if want not in open(client_log).read():
            client.kill()
            server.kill()
            return problems + ["the PPTP call set-up: client %r" % open(client_log).read()[-400:]]
        # The server's GRE first: nothing from inside has opened a way back.
        problems += self.scapy_out(GRE_SEND, OUT_BOARD, PPTP_CLIENT_CALL, 100, 3)
        problems += self.scapy_in(GRE_SEND, OUT_LINUX, PPTP_SERVER_CALL, 200, 3)
        try:
            client.wait(30)
            sout = server.communicate(timeout=30)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            client.kill()
            server.kill()
            sout = "(timed out)"
        if want not in sout:
            problems.append("the PPTP server saw %r, wanted %r" % (sout[-300:], want))
        return problems

    def pptp_check(self):
        problems = []
        # Not the hosts' protocol unreachable errors quoting them.
        rows = tshark(self.r.pcap_in, "gre && ip.dst == %s && !icmp" % IN_LINUX,
                      ["gre.key.call_id", "gre.sequence_number"])
        seqs = sorted(int(q) for c, q in rows if c and int(c, 0) == PPTP_CLIENT_CALL)
        if seqs != [100, 101, 102]:
            problems.append("the server's GRE reached the client with sequence numbers %s, wanted 100-102 "
                            "(1-2 came before the call and must not)" % seqs)
        rows = tshark(self.r.pcap_out, "gre && ip.dst == %s && !icmp" % OUT_LINUX, ["ip.src", "gre.key.call_id"])
        srcs = sorted({src for src, c in rows if c and int(c, 0) == PPTP_SERVER_CALL})
        if srcs != [OUT_BOARD]:
            problems.append("the client's GRE left from %s, wanted the board only" % srcs)
        return problems

    # ipsec
    def ipsec(self):
        responder = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns, sys.executable, "-c", IKE_RESPONDER,
                                       OUT_LINUX, str(IKE_PORT)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        # ESP before the exchange: nothing to translate it to.
        problems = self.scapy_out(ESP_SEND, OUT_BOARD, ESP_EARLY, 2)
        rc, out = self.run_in([sys.executable, "-c", IKE_INITIATOR, IN_LINUX, OUT_LINUX, str(IKE_PORT)], 60)
        try:
            rout = responder.communicate(timeout=20)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            responder.kill()
            rout = "(timed out)"
        answers = re.findall(r"^answer (\w+) (\w+)$", out, re.M)
        if "answered %s %d" % (OUT_BOARD, IKE_PORT) not in rout:
            problems.append("the responder saw the exchange as %r, wanted it from the board's port 500" % rout[-300:])
        if answers != [("1c" * 8, "51" * 8)]:
            problems.append("the initiator got answers %s, wanted only the one with responder cookie %s" %
                            (answers, "51" * 8))
        problems += self.scapy_out(ESP_SEND, OUT_BOARD, ESP_IN, 3)
        problems += self.scapy_in(ESP_SEND, OUT_LINUX, ESP_OUT, 3)
        return problems

    def ipsec_check(self):
        problems = []
        rows = tshark(self.r.pcap_in, "esp && ip.dst == %s && !icmp" % IN_LINUX, ["esp.spi"])
        spis = sorted(int(r[0], 0) for r in rows)
        if spis != [ESP_IN] * 3:
            problems.append("ESP reached the client with SPIs %s, wanted three of %#x (none of %#x, sent before "
                            "the exchange)" % ([hex(x) for x in spis], ESP_IN, ESP_EARLY))
        rows = tshark(self.r.pcap_out, "esp && ip.dst == %s && !icmp" % OUT_LINUX, ["ip.src", "esp.spi"])
        srcs = sorted({src for src, spi in rows if int(spi, 0) == ESP_OUT})
        if srcs != [OUT_BOARD]:
            problems.append("the client's ESP left from %s, wanted the board only" % srcs)
        return problems

    def scapy_out(self, script, *argv):
        return self.scapy(self.run_out, "outside", script, argv)

    def scapy_in(self, script, *argv):
        return self.scapy(self.run_in, "inside", script, argv)

    @staticmethod
    def scapy(run, where, script, argv):
        rc, out = run([sys.executable, "-c", script] + [str(a) for a in argv])
        time.sleep(1)
        return [] if rc == 0 else ["scapy from %s: %s" % (where, out.strip()[-300:])]


def proxy_boot(args, outdir):
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        p = ProxyBoot(router)
        return {"objects": [p], "cases": {
            "load": (p.load, None), "ftp": (p.ftp, p.ftp_check), "ftprdr": (p.ftprdr, p.ftprdr_check),
            "tftp": (p.tftp, None), "tftpport": (p.tftpport, p.tftpport_check),
            "irc": (p.irc, p.irc_check), "dns": (p.dns, None), "rpcb": (p.rpcb, None),
            "rcmd": (p.rcmd, None), "netbios": (p.netbios, p.netbios_check), "raudio": (p.raudio, None),
            "pptp": (p.pptp, p.pptp_check), "ipsec": (p.ipsec, p.ipsec_check),
            "cksum": (lambda: [], lambda: fr.cksum_check(router, FIXTURES_AS_DATA))}}
    return fr.run_boot(args, outdir, "proxy", make)


BOOTS = {"proxy": proxy_boot}

if __name__ == "__main__":
    sys.exit(fr.main(BOOTS, __doc__, tools=("vsftpd", "lftp", "atftpd", "atftp", "ngircd", "dnsmasq", "dig", "ss")))
