#!/usr/bin/env python3
"""The board as a stateful filtering router between two Linux namespaces
(the set-up of tests/net/fw_router_check.py: inside 198.51.100.1 behind
tlp0, outside 203.0.113.1 behind tlp1, --cache strict).

Boots and their cases (any missing tool or line is a failure, never a
skip):
- keep: inbound blocked by default; what leaves the outside card keeps
  state (and fragments).  flows (a TCP transfer with equal SHA-256, UDP
  answers and pings from inside come back), unsolicited (from outside:
  hping3 SYNs, UDP and pings, and an nmap SYN scan of ports with inside
  listeners, see nothing open or closed and reach nothing inside), window
  (scapy segments of a live connection far outside its window are dropped
  and counted by the state table while the connection goes on), traceroute
  (the outside host's port unreachable errors pass by their states), frags
  (ping -s 4000 both ways; scapy trains from outside to an open UDP port:
  in order delivered, reversed, overlapping and tiny ones kept out), cksum.
- lookup: a second outside host (203.0.113.5) on the outside wire; both
  outside hosts answer for 192.0.2.100.  pool (an address pool of
  203.0.113.16/28 with the exception 203.0.113.24/29 blocks the pool's
  sources from outside and passes the exception's), groupmap (a group-map
  hash table sends sources in 203.0.113.128/26 to a rule group that blocks
  them; others go on and pass), routeto (TCP flows
  from inside to 192.0.2.100 routed through a round-robin destination list
  of the two outside hosts: the flows take them in turn and each keeps
  its next hop's MAC for all its segments), cksum.
- save: the keep rules with a TCP connection open from inside: the
  state log read from minor 2 holds its "new" record; fw_state saves the
  table (under "state_lock"), the filter is disabled, enabled and loaded
  again (the table then empty), the saved records are restored, and the
  outside end, silent all that time, speaks first: its segment reaches
  the inside only by the restored entry, and the connection ends cleanly.
- oldver: a caller of the 4.1 series.  load (enable, then the keep rule
  and its companions as 4.1.16 rule records, and a map rule), read (UDP
  questions from inside through the map; then, in the old versions, the
  status record, the outbound rules through the rule iterator, the state
  entries, the state statistics and the NAT sessions, each decoded by
  fwrec.py from the old layout tables and nothing written past the old
  size), cksum.
--cases limits a boot to some of its cases.
"""
import os
import re
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fw_router_check as fr  # noqa: E402
from fw_router_check import IN_LINUX, OUT_LINUX, IN_BOARD, OUT_BOARD, CheckError, fwrec, rule, sh, tshark  # noqa: E402

FRAG_PORT = 7777
TINY_PORT = 7778
WINDOW_PORT = 5003
WINDOW_CLIENT_PORT = 45678
UDP_ECHO_PORT = 5300

STATE_STATS_SIZE = 2348
# Offsets in the state statistics: out-of-window packets, TCP out of window.
ST_OUT_OF_WINDOW, ST_TCP_OOW = 1204, 2304

UDP_ECHO = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
while True:
    d, peer = s.recvfrom(65535)
    s.sendto(b"echo:" + d, peer)
"""

UDP_ASK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
got = 0
for i in range(5):
    s.sendto(b"q%d" % i, (sys.argv[1], int(sys.argv[2])))
    try:
        d, _ = s.recvfrom(100)
        got += d == b"echo:q%d" % i
    except socket.timeout:
        pass
print("answers", got)
"""

# The live connection of the window case: the client says hello, waits for
# the outside's forged segments, says bye; the server records all it got.
WINDOW_SERVER = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
c, _ = s.accept()
c.settimeout(60)
data = b""
while True:
    d = c.recv(4096)
    if not d:
        break
    data += d
    c.sendall(b"ack")
open(sys.argv[3], "wb").write(data)
"""

WINDOW_CLIENT = """
import socket, sys, time
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30, source_address=(sys.argv[3], int(sys.argv[4])))
c.sendall(b"hello;")
c.recv(10)
time.sleep(float(sys.argv[5]))
c.sendall(b"bye;")
c.recv(10)
c.close()
print("client done")
"""


FRAG_IDS = {"inorder": 0x4242, "reversed": 0x4243, "overlap": 0x4244, "tiny": 0x4343}


def frag_train(name):
    """A scapy script sending one datagram from outside to the inside host
    as the fragment train NAME: inorder and reversed (1800 bytes of UDP to
    the open port in four fragments), overlap (in order, with a fragment
    starting inside the first one's payload after it), tiny (a TCP SYN to
    the open TCP port whose first fragment holds 8 bytes of its header)."""
    return """
from scapy.all import *
conf.verb = 0
name, ident, dst, src = %r, %d, %r, %r
if name == 'tiny':
    # The TCP checksum over the pseudo-header, as the outside host's own.
    body = raw(IP(src=src, dst=dst) / TCP(sport=41000, dport=%d, flags='S') / Raw(b'T' * 40))[20:]
    frags = [IP(dst=dst, id=ident, proto=6, flags='MF', frag=0) / Raw(body[:8]),
             IP(dst=dst, id=ident, proto=6, frag=1) / Raw(body[8:])]
else:
    frags = fragment(IP(dst=dst, id=ident) / UDP(sport=41000, dport=%d) / Raw(b'F' * 1800), fragsize=512)
if name == 'reversed':
    frags.reverse()
if name == 'overlap':
    frags.insert(1, IP(dst=dst, id=ident, proto=17, flags='MF', frag=8) / Raw(b'X' * 64))
send(frags)
""" % (name, FRAG_IDS[name], IN_LINUX, OUT_LINUX, TINY_PORT, FRAG_PORT)


def keep_rules(ifin, ifout):
    """Inbound on the outside card blocked unless a state or a fragment
    entry says otherwise; pings and one UDP port open from outside, and
    one TCP port (whose tiny fragments the short rule keeps out)."""
    return [
        # A fragment too short to hold its transport header (the short
        # condition, 0x8) is refused whatever ports it shows.
        rule("block in quick", ifout, match={"cond": (0x8, 0x8)}),
        rule("pass out quick keepstate keepfrags", ifout),
        rule("pass in quick keepstate keepfrags", ifout, match={"proto": 1, "dst": IN_LINUX + "/32", "icmp": [8]}),
        rule("pass in quick keepfrags", ifout, match={"proto": 17, "dst": IN_LINUX + "/32", "dport": ["eq", FRAG_PORT]}),
        rule("pass in quick keepfrags", ifout, match={"proto": 6, "dst": IN_LINUX + "/32", "dport": ["eq", TINY_PORT]}),
        rule("block in", ifout),
        rule("pass in", ifin),
        rule("pass out", ifin),
    ]


def state_stats_request():
    return {"minor": 2, "cmd": "state_stats", "object": "state_stats", "mode": "r"}


class KeepBoot:
    def __init__(self, router):
        self.r = router

    def files(self):
        rules = keep_rules(*self.r.ifs)
        return {"keep.req": fwrec.build_file({"requests": fr.enable_requests() + fr.rule_requests(rules)}),
                "ststats.req": fwrec.build_file({"requests": [state_stats_request()]})}

    def load(self):
        text, parsed = self.r.fw("keep.req", 300)
        return fr.fw_problems("keep", parsed, text)

    def state_stats(self):
        text, parsed = self.r.fw("ststats.req")
        data = fr.result_data(parsed, 0)
        if fr.fw_problems("state statistics", parsed, text) or len(data) < 52 + STATE_STATS_SIZE:
            raise CheckError("no state statistics record (%d bytes): %s" % (len(data), text[-500:]))
        rec = data[52:52 + STATE_STATS_SIZE]
        return {"oow": struct.unpack_from("<I", rec, ST_OUT_OF_WINDOW)[0],
                "tcp_oow": struct.unpack_from("<I", rec, ST_TCP_OOW)[0]}

    # flows
    def flows(self):
        problems = fr.transfer(self.r, self.r.inside, self.r.outside, 5001, "%s:5001" % OUT_LINUX)
        self.r.ns_bg(self.r.outside, [sys.executable, "-c", UDP_ECHO, OUT_LINUX, str(UDP_ECHO_PORT)])
        time.sleep(1)
        rc, out = self.r.ns(self.r.inside, [sys.executable, "-c", UDP_ASK, OUT_LINUX, str(UDP_ECHO_PORT)])
        if "answers 5" not in out:
            problems.append("UDP questions from inside: %s" % out.strip())
        rc, out = self.r.ns(self.r.inside, ["ping", "-n", "-c", "3", "-i", "0.5", "-W", "5", OUT_LINUX])
        if rc != 0 or not re.search(r"\b3 received", out):
            problems.append("ping from inside: %s" % out)
        return problems

    # unsolicited
    def unsolicited(self):
        for port in (22, 80):
            self.r.ns_bg(self.r.inside, ["socat", "TCP-LISTEN:%d,reuseaddr,fork" % port, "SYSTEM:true"])
        time.sleep(1)
        rc, out = self.r.ns(self.r.outside, ["nmap", "-n", "-Pn", "-sS", "--max-retries", "1", "-T4",
                                              "-p", "21-23,80,443", IN_LINUX], timeout=300)
        self.r.marks["nmap"] = out
        self.r.marks["hping"] = [self.r.ns(self.r.outside, ["hping3", "-S", "-c", "1", "-p", "22", IN_LINUX], 60),
                                 self.r.ns(self.r.outside, ["hping3", "-2", "-c", "1", "-p", "53", IN_LINUX], 60)]
        rc, out = self.r.ns(self.r.outside, ["ping", "-n", "-c", "2", "-W", "2", "-s", "56", "-p", "ab", IN_BOARD])
        return []

    def unsolicited_check(self):
        problems = []
        out = self.r.marks.get("nmap", "")
        states = re.findall(r"^(\d+)/tcp\s+(\S+)", out, re.M)
        seen = [(p, s) for p, s in states if s in ("open", "closed")]
        if not re.search(r"(All 5 scanned ports|5 filtered)", out) and (seen or len(states) != 5):
            problems.append("nmap from outside saw %s, wanted every port filtered:\n%s" % (seen or states, out))
        for rc_out in self.r.marks.get("hping", []):
            if re.search(r"flags=", rc_out[1]):
                problems.append("hping3 from outside got an answer: %s" % rc_out[1].strip()[-300:])
        # Nothing the outside started reached the inside wire: no SYN from
        # outside to an inside port, no UDP to port 53.
        leaked = tshark(self.r.pcap_in, "ip.src == %s && ((tcp.flags.syn == 1 && tcp.flags.ack == 0) || udp.dstport == 53)"
                        % OUT_LINUX, ["frame.number", "_ws.col.Info"])
        if leaked:
            problems.append("%d unsolicited packets reached the inside: %s" % (len(leaked), leaked[:5]))
        return problems

    # window
    def window(self):
        before = self.state_stats()
        server_out = os.path.join(self.r.work, "window.got")
        server = self.r.ns_bg(self.r.outside, [sys.executable, "-c", WINDOW_SERVER, OUT_LINUX, str(WINDOW_PORT),
                                               server_out])
        time.sleep(1)
        client = self.r.peer.spawn(["ip", "netns", "exec", self.r.inside.ns, sys.executable, "-c", WINDOW_CLIENT,
                                    OUT_LINUX, str(WINDOW_PORT), IN_LINUX, str(WINDOW_CLIENT_PORT), "8"],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(3)
        rows = tshark(self.r.pcap_out, "tcp.srcport == %d && tcp.flags.syn == 1 && tcp.flags.ack == 1" % WINDOW_PORT,
                      ["tcp.seq_raw", "tcp.ack_raw"])
        if not rows:
            client.kill()
            return ["window: no SYN-ACK of the live connection on the outside wire"]
        isn, ack = int(rows[-1][0]), int(rows[-1][1])
        far = (isn + 1 + 0x40000000) & 0xffffffff
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "send(IP(src=%r, dst=%r)/TCP(sport=%d, dport=%d, flags='PA', seq=%d, ack=%d, window=8192)"
                  "/Raw(b'EVILSEQ'))\n"
                  "send(IP(src=%r, dst=%r)/TCP(sport=%d, dport=%d, flags='PA', seq=%d, ack=%d, window=8192)"
                  "/Raw(b'EVILACK'))\n" %
                  (OUT_LINUX, IN_LINUX, WINDOW_PORT, WINDOW_CLIENT_PORT, far, ack,
                   OUT_LINUX, IN_LINUX, WINDOW_PORT, WINDOW_CLIENT_PORT, (isn + 1) & 0xffffffff,
                   (ack + 0x40000000) & 0xffffffff))
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        problems = [] if rc == 0 else ["scapy: %s" % out]
        try:
            cout, _ = client.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            client.kill()
            cout = b"(timed out)"
        server.wait(30) if server.poll() is None else None
        got = open(server_out, "rb").read() if os.path.exists(server_out) else b""
        if b"client done" not in cout or got != b"hello;bye;":
            problems.append("the live connection: client %r, server got %r" % (cout.decode(errors="replace"), got))
        after = self.state_stats()
        if after["oow"] - before["oow"] < 2 or after["tcp_oow"] - before["tcp_oow"] < 2:
            problems.append("out-of-window counts %s -> %s, wanted both 2 more" % (before, after))
        self.r.marks["window"] = True
        return problems

    def window_check(self):
        leaked = tshark(self.r.pcap_in, "tcp.payload contains \"EVIL\"", ["frame.number"])
        return ["%d forged segments reached the inside" % len(leaked)] if leaked else []

    # traceroute
    def traceroute(self):
        rc, out = self.r.ns(self.r.inside, ["traceroute", "-n", "-q", "1", "-w", "3", "-m", "4", OUT_LINUX])
        hops = re.findall(r"^\s*(\d+)\s+(\S+)", out, re.M)
        if hops[:2] != [("1", IN_BOARD), ("2", OUT_LINUX)]:
            return ["traceroute from inside: hops %s:\n%s" % (hops, out)]
        return []

    # frags
    def frags(self):
        problems = []
        # The board holds one packet a destination while it resolves the
        # address: a first datagram of three fragments would lose two.
        self.r.ns(self.r.inside, ["ping", "-n", "-c", "1", "-W", "2", OUT_LINUX])
        for who, side, dst in (("inside", self.r.inside, OUT_LINUX), ("outside", self.r.outside, IN_LINUX)):
            rc, out = self.r.ns(side, ["ping", "-n", "-c", "2", "-i", "0.5", "-W", "5", "-s", "4000", dst])
            if rc != 0 or not re.search(r"\b2 received", out):
                problems.append("ping -s 4000 from %s: %s" % (who, out.strip()[-300:]))
        got = os.path.join(self.r.work, "frag.got")
        recv = self.r.ns_bg(self.r.inside, ["socat", "-u", "UDP-RECV:%d" % FRAG_PORT, "OPEN:%s,creat,append" % got])
        time.sleep(1)
        for name in FRAG_IDS:
            rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", frag_train(name)])
            if rc != 0:
                problems.append("scapy %s: %s" % (name, out))
            time.sleep(1.5)
        time.sleep(2)
        recv.kill()
        data = open(got, "rb").read() if os.path.exists(got) else b""
        # In order: delivered whole.  Reversed: the later fragments come
        # before any entry exists and are blocked.  Overlap: the fragment
        # inside the first one's payload is blocked, the rest delivered.
        if data.count(b"F" * 1800) != 2:
            problems.append("UDP datagrams delivered from the fragment trains: %d of 1800 bytes (wanted 2: in order "
                            "and overlap without its overlapping piece)" % data.count(b"F" * 1800))
        return problems

    def frags_check(self):
        problems = []
        rows = tshark(self.r.pcap_in, "ip.src == %s && ip.flags.mf == 1 || ip.frag_offset > 0" % OUT_LINUX,
                      ["ip.id", "ip.frag_offset", "ip.len"])
        ids = {}
        for i, off, ln in rows:
            ids.setdefault(int(i, 16) if i.startswith("0x") else int(i), []).append(int(off))
        rev = ids.get(FRAG_IDS["reversed"], [])
        if rev and rev != [0]:
            problems.append("the reversed train's later fragments reached the inside: offsets %s" % rev)
        if 8 in ids.get(FRAG_IDS["overlap"], []):
            problems.append("the overlapping fragment (offset 8) reached the inside")
        if ids.get(FRAG_IDS["tiny"]):
            problems.append("the tiny TCP fragments reached the inside: %s" % ids[FRAG_IDS["tiny"]])
        return problems


def keep_boot(args, outdir):
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        k = KeepBoot(router)
        return {"objects": [k], "cases": {
            "load": (k.load, None), "flows": (k.flows, None), "unsolicited": (k.unsolicited, k.unsolicited_check),
            "window": (k.window, k.window_check), "traceroute": (k.traceroute, None),
            "frags": (k.frags, k.frags_check), "cksum": (lambda: [], lambda: fr.cksum_check(router))}}
    return fr.run_boot(args, outdir, "keep", make,
                       out_routes=[("route", "add", "198.51.100.0/24", "via", fr.OUT_BOARD)])


SAVE_PORT, SAVE_CLIENT_PORT = 5006, 45999

# The connection carried across the save: the client says hello and then
# only answers; the server waits for the go file before it speaks again.
SAVE_SERVER = """
import os, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
c, _ = s.accept()
c.settimeout(300)
assert c.recv(16) == b"hello"
c.sendall(b"ack")
end = time.monotonic() + 240
while not os.path.exists(sys.argv[3]) and time.monotonic() < end:
    time.sleep(0.2)
c.sendall(b"from-outside")
print("server got", c.recv(16).decode(), flush=True)
c.close()
"""

SAVE_CLIENT = """
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30, source_address=(sys.argv[3], int(sys.argv[4])))
c.sendall(b"hello")
assert c.recv(16) == b"ack"
print("connected", flush=True)
c.settimeout(300)
got = c.recv(64)
print("client got", got.decode(), flush=True)
c.sendall(b"reply")
c.close()
"""


class SaveBoot(KeepBoot):
    def files(self):
        d = super().files()
        d["disable.req"] = fwrec.build_file({"requests": [{"cmd": "enable", "int": 0}]})
        return d

    def flow(self, entry):
        return (entry["proto"], entry["src"], entry.get("sport"), entry["dst"], entry.get("dport"))

    def connection_in(self, text, what="entry"):
        want = (6, IN_LINUX, SAVE_CLIENT_PORT, OUT_LINUX, SAVE_PORT)
        decode = fwrec.decode_state if what == "entry" else (lambda b: fwrec.decode_state_save(b)["entry"])
        return [e for e in map(decode, fr.state_entries(text, what)) if self.flow(e) == want]

    def fw_state(self, args, problems, ok=True):
        text = self.r.cmd("run fw_state " + args)
        if ok and not re.search(r"fwinit: end fw_state status 0", text):
            problems.append("fw_state %s: %s" % (args, text.strip()[-600:]))
        return text

    def save(self):
        go = os.path.join(self.r.work, "save.go")
        server = self.r.peer.spawn(["ip", "netns", "exec", self.r.outside.ns, sys.executable, "-c", SAVE_SERVER,
                                    OUT_LINUX, str(SAVE_PORT), go], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        log = os.path.join(self.r.work, "save-client.txt")
        with open(log, "w") as f:
            client = self.r.peer.spawn(["ip", "netns", "exec", self.r.inside.ns, sys.executable, "-c", SAVE_CLIENT,
                                        OUT_LINUX, str(SAVE_PORT), IN_LINUX, str(SAVE_CLIENT_PORT)],
                                       stdout=f, stderr=subprocess.STDOUT)
        end = time.monotonic() + 30
        while "connected" not in open(log).read() and client.poll() is None and time.monotonic() < end:
            time.sleep(0.2)
        problems = []
        if "connected" not in open(log).read():
            client.kill()
            server.kill()
            return ["the connection to be saved: %s" % open(log).read()[-300:]]
        # The save goes to a file of the root (a copy of the image).
        text = self.r.cmd("rw")
        if "fwinit: rw error 0" not in text:
            problems.append("the root made writable: %s" % text.strip()[-300:])
        # The state log: the connection's entry was logged when made.
        # A read may ask for at most the log's size (log_size, 32768).
        text = self.r.cmd("run fw_log 2 1 16384 500")
        self.r.marks["statelog"] = text
        text = self.fw_state("list", problems)
        if not self.connection_in(text):
            problems.append("fw_state list before the save shows no entry of the connection:\n%s" % text[-800:])
        text = self.fw_state("save /tmp/states", problems)
        saved = self.connection_in(text, "saved")
        if not saved or not re.search(r"fw_state: lock 1 \(was 0\)", text):
            problems.append("the save under state_lock holds no record of the connection:\n%s" % text[-800:])
        for req in ("disable.req", "keep.req"):
            text, parsed = self.r.fw(req, 300)
            problems += fr.fw_problems(req, parsed, text)
        text = self.fw_state("list", problems)
        if not re.search(r"fw_state: done list n=0 ", text):
            problems.append("the table after disable, enable and load is not empty:\n%s" % text[-600:])
        text = self.fw_state("lock restore /tmp/states unlock", problems)
        rest = re.findall(r"^fw_state: restored \d+ rc=(-?\d+) errno=(\d+)", text, re.M)
        if not rest or any(rc != "0" for rc, _ in rest):
            problems.append("restore: %s" % (rest or text[-600:]))
        text = self.fw_state("list", problems)
        back = self.connection_in(text)
        if not back:
            problems.append("fw_state list after the restore shows no entry of the connection:\n%s" % text[-800:])
        elif saved and back[0]["tcp_states"] != saved[0]["tcp_states"]:
            problems.append("the restored entry's TCP states %s, saved %s" % (back[0]["tcp_states"],
                                                                              saved[0]["tcp_states"]))
        open(go, "w").close()
        try:
            client.wait(60)
            sout = server.communicate(timeout=60)[0].decode(errors="replace")
        except subprocess.TimeoutExpired:
            client.kill()
            server.kill()
            sout = "(timed out)"
        cout = open(log).read()
        if "client got from-outside" not in cout or "server got reply" not in sout:
            problems.append("after the restore: client %r, server %r" % (cout[-300:], sout[-300:]))
        return problems

    def save_check(self):
        problems = []
        # The outside end's first word after the restore reached the inside.
        rows = tshark(self.r.pcap_in, 'tcp.srcport == %d && tcp.payload contains "from-outside"' % SAVE_PORT,
                      ["frame.number"])
        if not rows:
            problems.append("the outside end's segment after the restore never reached the inside")
        text = self.r.marks.get("statelog", "")
        if not re.search(r"fwlog: done reads=\d+ records=[1-9]\d* bytes=\d+ bad=0", text):
            return problems + ["fw_log read no whole state log records:\n%s" % text[-1000:]]
        stream = b"".join(bytes.fromhex(h) for h in re.findall(r"fwlog: data \d+ \+\d+ ([0-9a-f]+)", text))
        events = []
        for h, body in fwrec.split_log(stream):
            if h["minor"] != "state":
                problems.append("a record of minor 2 carries magic %#x" % h["magic"])
                continue
            d = fwrec.decode_state_log(body)
            events.append((d["event_name"], d["proto"], d["src"], d.get("sport"), d["dst"], d.get("dport")))
        want = ("new", 6, IN_LINUX, SAVE_CLIENT_PORT, OUT_LINUX, SAVE_PORT)
        if want not in events:
            problems.append("the state log holds %s, wanted %s" % (events[:8], want))
        return problems


def save_boot(args, outdir):
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        sv = SaveBoot(router)
        return {"objects": [sv], "cases": {"load": (sv.load, None), "save": (sv.save, sv.save_check),
                                           "cksum": (lambda: [], lambda: fr.cksum_check(router))}}
    return fr.run_boot(args, outdir, "save", make,
                       out_routes=[("route", "add", "198.51.100.0/24", "via", fr.OUT_BOARD)])


OUT2_LINUX, OUT2_MAC = "203.0.113.5", "00:00:5e:00:53:b2"
FAR_ADDR = "192.0.2.100"
POOL_NET, POOL_EXCEPTION = "203.0.113.16/28", "203.0.113.24/29"
POOL_IN, POOL_OUT = "203.0.113.17", "203.0.113.25"
GROUPMAP_NET, GROUP = "203.0.113.128/26", "10"
GROUP_IN, GROUP_OUT = "203.0.113.150", "203.0.113.200"
ROUTETO_FLOWS = 4


def lookup_rules(ifin, ifout):
    return [
        rule("block in quick", ifout, match={"src_lookup": {"type": "pool", "name": "outer"}}),
        # Sources the group map names go to its group ("srcgrpmap" is the
        # first built-in rule function; the argument names the table).
        rule("call in callfunc", ifout, func=1, arg=100),
        rule("block in quick", ifout, group=GROUP),
        rule("pass in quick", ifout),
        rule("pass in quick keepstate", ifin, to={"if": "rr", "type": 1},
             match={"proto": 6, "dst": FAR_ADDR + "/32", "dport": ["eq", 5001]}),
        rule("pass in", ifin),
        rule("pass out"),
    ]


def lookup_requests():
    reqs = [{"minor": 6, "cmd": "lookup_flush", "lookup_flush": {"type": -1, "unit": -1}},
            {"minor": 6, "cmd": "lookup_add_table", "lookup": {"type": "pool", "name": "outer",
                                                               "table": {"name": "outer"}}}]
    for net, negate in ((POOL_NET, False), (POOL_EXCEPTION, True)):
        reqs.append({"minor": 6, "cmd": "lookup_add_node",
                     "lookup": {"type": "pool", "name": "outer", "node": {"net": net, "negate": negate}}})
    reqs.append({"minor": 6, "cmd": "lookup_add_table", "lookup": {"type": "hash", "name": "100", "table": {
        "name": "100", "size": 7, "groupmap": True, "flags": 0x8000}}})
    reqs.append({"minor": 6, "cmd": "lookup_add_node", "lookup": {"type": "hash", "name": "100", "node": {
        "net": GROUPMAP_NET, "group": GROUP}}})
    reqs.append({"minor": 6, "cmd": "lookup_add_table",
                 "lookup": {"type": "dstlist", "name": "rr", "table": {"name": "rr", "policy": "roundrobin"}}})
    for addr in (OUT_LINUX, OUT2_LINUX):
        reqs.append({"minor": 6, "cmd": "lookup_add_node",
                     "lookup": {"type": "dstlist", "name": "rr", "node": {"if": "tlp1", "addr": addr}}})
    # A second table of the same name is refused.
    reqs.append({"minor": 6, "cmd": "lookup_add_table", "expect": "EEXIST",
                 "lookup": {"type": "pool", "name": "outer", "table": {"name": "outer"}}})
    return reqs


class LookupBoot:
    def __init__(self, router):
        self.r = router
        self.ns2 = None

    def files(self):
        ifin, ifout = self.r.ifs
        return {"lookup.req": fwrec.build_file({"requests": fr.enable_requests() + lookup_requests() +
                                                fr.rule_requests(lookup_rules(ifin, ifout))})}

    def second_host(self):
        """203.0.113.5 on the outside bridge; both outside hosts own the far
        address and reach the inside through the board."""
        self.ns2 = self.r.outside.ns + "2"
        veth = self.r.outside.br[:9] + "v2"
        sh("ip", "netns", "add", self.ns2)
        sh("ip", "link", "add", veth, "type", "veth", "peer", "name", "host0", "netns", self.ns2)
        sh("ip", "link", "set", veth, "master", self.r.outside.br)
        sh("ip", "link", "set", veth, "up")
        ns2 = ["ip", "netns", "exec", self.ns2]
        sh(*ns2, "ip", "link", "set", "lo", "up")
        sh(*ns2, "ip", "link", "set", "host0", "address", OUT2_MAC)
        sh(*ns2, "ip", "link", "set", "host0", "up")
        sh(*ns2, "ip", "addr", "add", OUT2_LINUX + "/24", "dev", "host0")
        for ns in (ns2, ["ip", "netns", "exec", self.r.outside.ns]):
            sh(*ns, "ip", "addr", "add", FAR_ADDR + "/32", "dev", "lo")
        sh(*ns2, "ip", "route", "add", "198.51.100.0/24", "via", OUT_BOARD)
        sh("ip", "netns", "exec", self.r.inside.ns, "ip", "route", "add", FAR_ADDR + "/32", "via", IN_BOARD)

    def close(self):
        if self.ns2:
            sh("ip", "netns", "del", self.ns2, check=False)
            self.ns2 = None

    def load(self):
        self.second_host()
        text, parsed = self.r.fw("lookup.req", 300)
        return fr.fw_problems("lookup", parsed, text)

    def pings_from(self, ident, sources):
        script = ("from scapy.all import *\nconf.verb=0\n"
                  "for src in %r:\n"
                  "    send(IP(src=src, dst=%r)/ICMP(id=%d, seq=1)/Raw(b'lookup'))\n" % (sources, IN_LINUX, ident))
        rc, out = self.r.ns(self.r.outside, [sys.executable, "-c", script])
        time.sleep(2)
        return [] if rc == 0 else ["scapy from outside: %s" % out]

    def arrived(self, ident, want, what):
        rows = tshark(self.r.pcap_in, "icmp.ident == %d && icmp.type == 8" % ident, ["ip.src"])
        got = sorted(r[0] for r in rows)
        return [] if got == [want] else ["%s: pings reached the inside from %s, wanted only from %s" % (what, got, want)]

    # pool
    def pool(self):
        return self.pings_from(0x5151, (POOL_IN, POOL_OUT))

    def pool_check(self):
        return self.arrived(0x5151, POOL_OUT, "pool with an exception")

    # groupmap
    def groupmap(self):
        return self.pings_from(0x5252, (GROUP_IN, GROUP_OUT))

    def groupmap_check(self):
        return self.arrived(0x5252, GROUP_OUT, "group map")

    # routeto
    def routeto(self):
        for ns in (self.r.outside.ns, self.ns2):
            self.r.peer.spawn(["ip", "netns", "exec", ns, "socat", "-u", "TCP-LISTEN:5001,bind=%s,reuseaddr,fork" %
                               FAR_ADDR, "OPEN:/dev/null"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        problems = []
        payload = os.path.join(self.r.work, "routeto.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(30000))
        for i in range(ROUTETO_FLOWS):
            rc, out = self.r.ns(self.r.inside, ["socat", "-u", "FILE:%s" % payload,
                                                "TCP:%s:5001,connect-timeout=15,bind=%s:%d" %
                                                (FAR_ADDR, IN_LINUX, 42000 + i)], timeout=120)
            if rc != 0:
                problems.append("flow %d to %s: %s" % (i, FAR_ADDR, out.strip()[-300:]))
        return problems

    def routeto_check(self):
        rows = tshark(self.r.pcap_out, "ip.dst == %s && tcp.dstport == 5001" % FAR_ADDR, ["tcp.srcport", "eth.dst"])
        hops = {}
        for port, dst in rows:
            hops.setdefault(int(port), set()).add(dst)
        problems = []
        order = []
        for i in range(ROUTETO_FLOWS):
            macs = hops.get(42000 + i, set())
            if len(macs) != 1:
                problems.append("flow %d left towards %s, wanted one next hop" % (i, sorted(macs) or "nothing"))
            order.append(min(macs) if macs else None)
        want = [fr.OUT_HOST_MAC, OUT2_MAC]
        if order[0] in want and not problems:
            first = want.index(order[0])
            expect = [want[(first + i) % 2] for i in range(ROUTETO_FLOWS)]
            if order != expect:
                problems.append("the flows' next hops %s, wanted the two in turn %s" % (order, expect))
        elif not problems:
            problems.append("the first flow left towards %s, neither outside host" % order[0])
        return problems


def lookup_boot(args, outdir):
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        lk = LookupBoot(router)
        return {"objects": [lk], "cases": {
            "load": (lk.load, None), "pool": (lk.pool, lk.pool_check),
            "groupmap": (lk.groupmap, lk.groupmap_check), "routeto": (lk.routeto, lk.routeto_check),
            "cksum": (lambda: [], lambda: fr.cksum_check(router))}}
    return fr.run_boot(args, outdir, "lookup", make,
                       out_routes=[("route", "add", "198.51.100.0/24", "via", OUT_BOARD)])


OLD_RULES, OLD_STATE, OLD_STATS, OLD_NAT = "4.1.16", "4.1.16", "4.1.21", 4012500  # 4.1.25
OLD_RULE_SIZE, OLD_STATE_SIZE, OLD_STATUS_SIZE, OLD_STATE_STATS_SIZE, OLD_NAT_SIZE = 400, 512, 440, 96, 352
OLD_ITEMS = 4


def oldver_rules(ifin, ifout):
    """What leaves the outside card keeps state; inbound there only by it."""
    return [rule("pass out quick keepstate", ifout), rule("block in", ifout), rule("pass in", ifin),
            rule("pass out", ifin)]


class OldVerBoot:
    """A 4.1-series caller: fw_ctl sends every record in the old layouts,
    and what comes back is decoded from the old tables alone."""

    def __init__(self, router):
        self.r = router

    def files(self):
        ifin, ifout = self.r.ifs
        load = fr.enable_requests() + [{"cmd": "flush", "int": 0xc000}]
        load += [{"cmd": "rule_add", "old_rule": dict(r, version=OLD_RULES)} for r in oldver_rules(ifin, ifout)]
        load += [{"minor": 1, "cmd": "nat_flush", "int": 0}, {"minor": 1, "cmd": "nat_flush", "int": 1},
                 {"minor": 1, "cmd": "nat_add", "natrule": {
                     "kind": "map", "ifs": [ifout], "flags": "tcpudp", "osrc": {"net": "198.51.100.0/24"},
                     "odst": {"net": "0.0.0.0/0"}, "nsrc": {"addr": OUT_BOARD}, "nsports": [40000, 40999]}}]
        read = [{"cmd": "status", "mode": "r", "old_object": {"kind": "status", "version": OLD_RULES,
                                                               "size": OLD_STATUS_SIZE}}]
        read += [{"cmd": "rule_next", "mode": "r", "old_iter": {"version": OLD_RULES, "room": 1360,
                                                                 "rules": {"list": 1, "set": 0, "count": 1}}}] * OLD_ITEMS
        read += [{"cmd": "token_del", "int": 0}]
        # Past the last entry the state iterator has no token (ESRCH).
        read += [{"minor": 2, "cmd": "state_iter", "mode": "r", "expect": "any",
                  "old_iter": {"version": OLD_STATE, "type": 5, "count": 1, "room": 624}}] * OLD_ITEMS
        read += [{"minor": 2, "cmd": "state_stats", "mode": "r",
                  "old_object": {"kind": "state_stats", "version": OLD_STATS, "size": OLD_STATE_STATS_SIZE}}]
        read += [{"minor": 1, "cmd": "nat_iter", "mode": "r",
                  "old_iter": {"version": OLD_NAT, "type": 1, "count": 1, "room": 440}}] * OLD_ITEMS
        return {"oldload.req": fwrec.build_file({"requests": load}),
                "oldread.req": fwrec.build_file({"requests": read})}

    def load(self):
        text, parsed = self.r.fw("oldload.req", 300)
        return fr.fw_problems("old-version rules", parsed, text)

    def read(self):
        problems = []
        self.r.ns_bg(self.r.outside, [sys.executable, "-c", UDP_ECHO, OUT_LINUX, str(UDP_ECHO_PORT)])
        time.sleep(1)
        rc, out = self.r.ns(self.r.inside, [sys.executable, "-c", UDP_ASK, OUT_LINUX, str(UDP_ECHO_PORT)])
        if "answers 5" not in out:
            problems.append("UDP questions from inside through the old rules: %s" % out.strip())
        text, parsed = self.r.fw("oldread.req")
        problems += fr.fw_problems("old-version reads", parsed, text)
        if problems:
            return problems
        item = lambda n, rec, size: fr.result_data(parsed, n)[52 + rec:52 + rec + size]  # noqa: E731
        n = 0
        st = fwrec.decode_old_status(item(n, 0, OLD_STATUS_SIZE))
        if st["running"] != 1 or not st["version"]:
            problems.append("old status record: %s" % st)
        n += 1
        rules = []
        for i in range(OLD_ITEMS):
            raw = fr.result_data(parsed, n + i)[52 + 36:]
            rules.append(fwrec.decode_old_rule(raw[:OLD_RULE_SIZE], OLD_RULES))
            if any(raw[OLD_RULE_SIZE:]):
                problems.append("rule %d: bytes past the old record: %s" % (i, raw[OLD_RULE_SIZE:][:64].hex()))
        n += OLD_ITEMS + 1
        ifout = self.r.ifs[1]
        kept = [d for d in rules if d["if0"] == ifout]
        # pass (2), quick (0x100), keep state (0x400), outbound (0x4000),
        # and the copied mark in the old top bit.
        if len(kept) != 1 or kept[0]["flags"] != 0x40000000 | 0x4502 or not kept[0]["hits"]:
            problems.append("the outside card's keep-state rule read back in the old layout: %s" % rules)
        if [d["flags"] for d in rules[2:]] != [0, 0]:
            problems.append("the outbound list does not end in zeroed old rules: %s" % rules)
        states = [fwrec.decode_old_state(item(n + i, 12, OLD_STATE_SIZE)) for i in range(OLD_ITEMS)]
        n += OLD_ITEMS
        udp = [e for e in states if e["proto"] == 17 and e.get("dport") == UDP_ECHO_PORT and e["dst"] == OUT_LINUX]
        if len(udp) != 1 or udp[0]["src"] not in (IN_LINUX, OUT_BOARD) or ifout not in udp[0]["ifnames"]:
            problems.append("the UDP flow's state entry in the old layout: %s" % states)
        stats = fwrec.decode_old_state_stats(item(n, 0, OLD_STATE_STATS_SIZE))
        n += 1
        if stats.get("active", 0) < 1 or stats.get("udp", 0) < 1:
            problems.append("old state statistics: %s" % stats)
        sessions = []
        for i in range(OLD_ITEMS):
            raw = fr.result_data(parsed, n + i)[52 + 12:52 + 12 + 440]
            sessions.append(fwrec.decode_old_nat_session(raw[:OLD_NAT_SIZE]))
            if any(raw[OLD_NAT_SIZE:]):
                problems.append("session %d: bytes past the old record: %s" % (i, raw[OLD_NAT_SIZE:].hex()))
        mapped = [d for d in sessions if d["proto"] == 17 and d["inside"] == IN_LINUX]
        if len(mapped) != 1 or mapped[0]["outside"] != OUT_BOARD or mapped[0]["peer"] != OUT_LINUX or \
                not 40000 <= mapped[0]["outport"] <= 40999 or mapped[0]["kind"] != 1:
            problems.append("the UDP flow's NAT session in the old layout: %s" % sessions)
        return problems


def oldver_boot(args, outdir):
    if args.cases and "load" not in args.cases:
        args.cases = ["load"] + list(args.cases)

    def make(router):
        ov = OldVerBoot(router)
        return {"objects": [ov], "cases": {"load": (ov.load, None), "read": (ov.read, None),
                                           "cksum": (lambda: [], lambda: fr.cksum_check(router))}}
    return fr.run_boot(args, outdir, "oldver", make,
                       out_routes=[("route", "add", "198.51.100.0/24", "via", fr.OUT_BOARD)])


BOOTS = {"keep": keep_boot, "lookup": lookup_boot, "save": save_boot, "oldver": oldver_boot}

if __name__ == "__main__":
    sys.exit(fr.main(BOOTS, __doc__))
