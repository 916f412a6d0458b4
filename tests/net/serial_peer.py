#!/usr/bin/python3
"""Linux's end of a serial line to the board: PPP in asynchronous HDLC
framing (RFC 1662) or SLIP (RFC 1055), with the negotiations of RFCs 1661
(LCP), 1334 (PAP), 1994 (CHAP with MD5), 1332 (IPCP with Van Jacobson
compression, RFC 1144), 5072 (IPv6CP), 1962 (CCP) with Deflate (RFC 1979,
python3's zlib) and BSD-Compress (RFC 1977); IP relayed into a Linux tun.

Importable: Link speaks on one descriptor, Loop serves links, tuns and
timers in one thread, Tun makes the Linux end, read_record() decodes the
emulator's `record=` files and record_frames() splits them into frames with
their FCS checked.

Run as a program it takes pppd-style arguments, so that a server that
spawns its daemon that way (for PPPoE, `pty "COMMAND"`) can start it:

    serial_peer.py [DEVICE] [LOCAL:REMOTE] [pty COMMAND] [slip] [noauth]
        [require-pap|require-chap] [user NAME] [password SECRET]
        [asyncmap HEX] [mru N] [mtu N] [novj] [noccp] [nodeflate]
        [nobsdcomp] [deflate W] [bsdcomp BITS] [noipv6] [file OPTIONS] ...

and, for the checks, `--self-check` (two instances against each other over
a pty pair) and `--decode RECORD [--pcap OUT]`."""
import errno
import fcntl
import hashlib
import os
import random
import select
import shlex
import signal
import struct
import subprocess
import sys
import termios
import time
import tty
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "ref"))
import bsdcomp  # noqa: E402
import vj  # noqa: E402

from scapy.layers.ppp import PPP_CHAP, PPP_CHAP_ChallengeResponse, PPP_PAP, PPP_PAP_Request, \
    PPP_PAP_Response  # noqa: E402

# ---------------------------------------------------------------- framing

def _fcs_table():
    t = []
    for b in range(256):
        v = b
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        t.append(v)
    return t


FCS_TABLE = _fcs_table()
FCS_INIT, FCS_GOOD = 0xffff, 0xf0b8
FLAG, ESC = 0x7e, 0x7d


def fcs16(data, fcs=FCS_INIT):
    for b in data:
        fcs = (fcs >> 8) ^ FCS_TABLE[(fcs ^ b) & 0xff]
    return fcs


def with_fcs(frame):
    f = fcs16(frame) ^ 0xffff
    return bytes(frame) + bytes([f & 0xff, f >> 8])


def fcs_good(frame_and_fcs):
    return len(frame_and_fcs) >= 2 and fcs16(frame_and_fcs) == FCS_GOOD


def hdlc_escape(data, accm):
    out = bytearray()
    for b in data:
        if b in (FLAG, ESC) or (b < 0x20 and accm >> b & 1):
            out += bytes([ESC, b ^ 0x20])
        else:
            out.append(b)
    return bytes(out)


class AsyncHdlc:
    """RFC 1662 section 4: flags, the control escape, FCS-16."""

    def __init__(self):
        self.tx_accm = 0xffffffff
        self.rx_accm = 0xffffffff
        self.buf = bytearray()
        self.esc = False
        self.bad_fcs = self.aborts = self.runts = 0

    def encode(self, frame, accm=None):
        return bytes([FLAG]) + hdlc_escape(with_fcs(frame), self.tx_accm if accm is None else accm) + bytes([FLAG])

    def feed(self, data):
        """Whole frames (FCS stripped) and None for each frame lost to a bad
        FCS or an abort, so that VJ can toss what follows."""
        out = []
        for b in data:
            if b == FLAG:
                if self.esc:  # 7d 7e: the sender aborted the frame
                    self.aborts += 1
                    out.append(None)
                elif len(self.buf) >= 4 and fcs_good(self.buf):
                    out.append(bytes(self.buf[:-2]))
                elif self.buf:
                    if len(self.buf) < 4:
                        self.runts += 1
                    else:
                        self.bad_fcs += 1
                    out.append(None)
                self.buf.clear()
                self.esc = False
            elif self.esc:
                self.buf.append(b ^ 0x20)
                self.esc = False
            elif b == ESC:
                self.esc = True
            elif b < 0x20 and self.rx_accm >> b & 1:
                pass  # a flagged character inserted by the line (RFC 1662 7.1)
            else:
                self.buf.append(b)
        return out


SLIP_END, SLIP_ESC, SLIP_ESC_END, SLIP_ESC_ESC = 0xc0, 0xdb, 0xdc, 0xdd


class Slip:
    """RFC 1055 framing; VJ's packet type rides in the first byte."""

    def __init__(self):
        self.buf = bytearray()
        self.esc = False

    @staticmethod
    def encode(pkt):
        out = bytearray([SLIP_END])
        for b in pkt:
            if b == SLIP_END:
                out += bytes([SLIP_ESC, SLIP_ESC_END])
            elif b == SLIP_ESC:
                out += bytes([SLIP_ESC, SLIP_ESC_ESC])
            else:
                out.append(b)
        out.append(SLIP_END)
        return bytes(out)

    def feed(self, data):
        out = []
        for b in data:
            if b == SLIP_END:
                if self.buf:
                    out.append(bytes(self.buf))
                self.buf.clear()
                self.esc = False
            elif self.esc:
                self.buf.append({SLIP_ESC_END: SLIP_END, SLIP_ESC_ESC: SLIP_ESC}.get(b, b))
                self.esc = False
            elif b == SLIP_ESC:
                self.esc = True
            else:
                self.buf.append(b)
        return out


# ---------------------------------------------------------------- protocols

PROTO_IP, PROTO_VJC, PROTO_VJUC, PROTO_IPV6 = 0x21, 0x2d, 0x2f, 0x57
PROTO_COMP = 0xfd
PROTO_IPCP, PROTO_IPV6CP, PROTO_CCP = 0x8021, 0x8057, 0x80fd
PROTO_LCP, PROTO_PAP, PROTO_CHAP = 0xc021, 0xc023, 0xc223
NCP_OF = {PROTO_IP: PROTO_IPCP, PROTO_VJC: PROTO_IPCP, PROTO_VJUC: PROTO_IPCP, PROTO_IPV6: PROTO_IPV6CP}

CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ = range(1, 8)
PROTO_REJ, ECHO_REQ, ECHO_REP, DISC_REQ = 8, 9, 10, 11
RESET_REQ, RESET_ACK = 14, 15

INITIAL, STARTING, CLOSED, STOPPED, CLOSING, STOPPING, REQSENT, ACKRCVD, ACKSENT, OPENED = range(10)
STATE_NAMES = "initial starting closed stopped closing stopping req-sent ack-rcvd ack-sent opened".split()


def parse_options(data):
    """(type, value) pairs, or None when a length runs short or past the end
    (a length below 2 would never advance)."""
    opts, i = [], 0
    while i < len(data):
        if i + 2 > len(data) or data[i + 1] < 2 or i + data[i + 1] > len(data):
            return None
        opts.append((data[i], bytes(data[i + 2:i + data[i + 1]])))
        i += data[i + 1]
    return opts


def build_options(opts):
    return b"".join(bytes([t, len(v) + 2]) + v for t, v in opts)


class ControlProtocol:
    """The option negotiation automaton of RFC 1661 section 4, one per
    protocol.  Subclasses say what to ask for and what to accept."""
    name = "cp"
    proto = 0
    extra_codes = ()

    def __init__(self, link):
        self.link = link
        self.state = INITIAL
        self.id = random.randrange(256)
        self.req_id = None
        self.counter = 0
        self.failures = 0
        self.deadline = None
        self.restart = link.restart
        self.max_configure, self.max_terminate, self.max_failure = 10, 2, 5
        self.opened_count = 0
        self.log = link.log

    # hooks
    def request_options(self):
        return []

    def check_request(self, opts):
        """(code, options): CONF_ACK with them all, CONF_NAK or CONF_REJ."""
        return CONF_ACK, opts

    def got_ack(self, opts):
        pass

    def got_nak(self, opts):
        pass

    def got_reject(self, opts):
        pass

    def this_layer_up(self):
        pass

    def this_layer_down(self):
        pass

    def this_layer_started(self):
        pass

    def this_layer_finished(self):
        pass

    def extra(self, code, ident, data):
        return False

    # actions
    def _set(self, s):
        if s != self.state:
            self.log("%s %s -> %s" % (self.name, STATE_NAMES[self.state], STATE_NAMES[s]))
            self.state = s

    def send(self, code, ident, data=b""):
        self.link.send_control(self.proto, bytes([code, ident]) + struct.pack(">H", len(data) + 4) + data)

    def irc(self, configure):
        self.counter = self.max_configure if configure else self.max_terminate

    def start_timer(self):
        self.deadline = time.monotonic() + self.restart

    def stop_timer(self):
        self.deadline = None

    def scr(self):
        self.id = (self.id + 1) & 0xff
        self.req_id = self.id
        self.my_opts = self.request_options()
        self.send(CONF_REQ, self.id, build_options(self.my_opts))
        self.counter -= 1
        self.start_timer()

    def str_(self):
        self.id = (self.id + 1) & 0xff
        self.send(TERM_REQ, self.id)
        self.counter -= 1
        self.start_timer()

    def _tlu(self):
        self.opened_count += 1
        self.this_layer_up()

    # events
    def up(self):
        if self.state == INITIAL:
            self._set(CLOSED)
        elif self.state == STARTING:
            self.irc(True)
            self.scr()
            self._set(REQSENT)

    def down(self):
        s = self.state
        if s == CLOSED:
            self._set(INITIAL)
        elif s == STOPPED:
            self._set(STARTING)
            self.this_layer_started()
        elif s in (CLOSING,):
            self._set(INITIAL)
        elif s in (STOPPING, REQSENT, ACKRCVD, ACKSENT):
            self._set(STARTING)
        elif s == OPENED:
            self.this_layer_down()
            self._set(STARTING)
        self.stop_timer()

    def open(self):
        s = self.state
        if s == INITIAL:
            self._set(STARTING)
            self.this_layer_started()
        elif s == CLOSED:
            self.irc(True)
            self.scr()
            self._set(REQSENT)
        elif s == CLOSING:
            self._set(STOPPING)

    def close(self):
        s = self.state
        if s == STARTING:
            self._set(INITIAL)
            self.this_layer_finished()
        elif s == STOPPED:
            self._set(CLOSED)
        elif s == STOPPING:
            self._set(CLOSING)
        elif s in (REQSENT, ACKRCVD, ACKSENT, OPENED):
            if s == OPENED:
                self.this_layer_down()
            self.irc(False)
            self.str_()
            self._set(CLOSING)

    def timeout(self):
        self.deadline = None
        s = self.state
        if self.counter > 0:
            if s in (CLOSING, STOPPING):
                self.str_()
            elif s in (REQSENT, ACKRCVD, ACKSENT):
                self.scr()
                if s == ACKRCVD:
                    self._set(REQSENT)
        else:
            if s == CLOSING:
                self._set(CLOSED)
                self.this_layer_finished()
            elif s in (STOPPING, REQSENT, ACKRCVD, ACKSENT):
                self._set(STOPPED)
                self.this_layer_finished()

    def input(self, data):
        if len(data) < 4:
            return
        code, ident, length = data[0], data[1], struct.unpack(">H", data[2:4])[0]
        if length < 4 or length > len(data):
            return
        body = bytes(data[4:length])
        s = self.state
        if s in (INITIAL, STARTING):
            self.log("%s: packet in %s" % (self.name, STATE_NAMES[s]))
            return
        if code == CONF_REQ:
            self.rcr(ident, body)
        elif code in (CONF_ACK, CONF_NAK, CONF_REJ):
            if ident != self.req_id:
                return  # a stale answer (RFC 1661 5.2)
            opts = parse_options(body)
            if opts is None:
                return
            if code == CONF_ACK:
                if build_options(opts) != build_options(self.my_opts):
                    return
                self.got_ack(opts)
                self.rca()
            else:
                (self.got_nak if code == CONF_NAK else self.got_reject)(opts)
                self.rcn()
        elif code == TERM_REQ:
            if s == OPENED:
                self.this_layer_down()
                self.counter = 0
                self.start_timer()
                self._set(STOPPING)
            elif s in (ACKRCVD, ACKSENT):
                self._set(REQSENT)
            self.send(TERM_ACK, ident)
        elif code == TERM_ACK:
            if s == CLOSING:
                self.stop_timer()
                self._set(CLOSED)
                self.this_layer_finished()
            elif s == STOPPING:
                self.stop_timer()
                self._set(STOPPED)
                self.this_layer_finished()
            elif s == ACKRCVD:
                self._set(REQSENT)
            elif s == OPENED:
                self.this_layer_down()
                self.scr()
                self._set(REQSENT)
        elif code == CODE_REJ:
            pass  # RXJ+: nothing we send is optional enough to matter
        elif code in self.extra_codes:
            if s == OPENED or code in (RESET_REQ, RESET_ACK):
                self.extra(code, ident, body)
        else:
            self.id = (self.id + 1) & 0xff
            self.send(CODE_REJ, self.id, bytes(data[:length])[:self.link.peer_mru - 4])

    def rcr(self, ident, body):
        opts = parse_options(body)
        if opts is None:
            return
        code, answer = self.check_request(opts)
        if code == CONF_NAK:
            self.failures += 1
            if self.failures > self.max_failure:
                code, answer = CONF_REJ, answer
        good = code == CONF_ACK
        if good:
            self.failures = 0
        s = self.state
        if s == CLOSED:
            self.send(TERM_ACK, ident)
            return
        if s == STOPPED:
            self.irc(True)
            self.scr()
        if s == OPENED:
            self.this_layer_down()
            self.scr()
        self.send(code, ident, build_options(answer))
        if good:
            self.accepted = opts
            if s == ACKRCVD:
                self.stop_timer()
                self._set(OPENED)
                self._tlu()
            elif s in (STOPPED, REQSENT, ACKSENT, OPENED):
                self._set(ACKSENT)
        else:
            if s in (STOPPED, ACKSENT, OPENED):
                self._set(REQSENT)

    def rca(self):
        s = self.state
        if s == REQSENT:
            self.irc(True)
            self.stop_timer()
            self._set(ACKRCVD)
        elif s == ACKRCVD:
            self.scr()
            self._set(REQSENT)
        elif s == ACKSENT:
            self.irc(True)
            self.stop_timer()
            self._set(OPENED)
            self._tlu()
        elif s == OPENED:
            self.this_layer_down()
            self.scr()
            self._set(REQSENT)
        elif s in (CLOSED, STOPPED):
            self.send(TERM_ACK, self.req_id)

    def rcn(self):
        s = self.state
        if s in (REQSENT, ACKSENT):
            self.irc(True)
            self.scr()
        elif s == ACKRCVD:
            self.scr()
            self._set(REQSENT)
        elif s == OPENED:
            self.this_layer_down()
            self.scr()
            self._set(REQSENT)

    def rxj_minus(self):
        """The peer rejected the protocol itself."""
        s = self.state
        self.stop_timer()
        if s in (CLOSING, CLOSED):
            self._set(CLOSED)
        elif s in (STOPPING, REQSENT, ACKRCVD, ACKSENT, STOPPED):
            self._set(STOPPED)
        elif s == OPENED:
            self.this_layer_down()
            self._set(STOPPED)
            return
        else:
            return
        self.this_layer_finished()


class Lcp(ControlProtocol):
    name = "lcp"
    proto = PROTO_LCP
    extra_codes = (PROTO_REJ, ECHO_REQ, ECHO_REP, DISC_REQ)

    def __init__(self, link):
        super().__init__(link)
        self.magic = random.randrange(1, 1 << 32)
        self.want_auth = link.cfg["require"]      # what we ask the peer to do: None, "pap", "chap"
        self.want_mru = link.cfg["mru"]
        self.want_accm = link.cfg["asyncmap"]
        self.want_pfc = self.want_acfc = link.cfg["compress_headers"]
        self.peer_auth = None                     # what the peer asked of us
        self.echo_replies = 0

    def request_options(self):
        o = []
        if self.want_mru is not None and self.want_mru != 1500:
            o.append((1, struct.pack(">H", self.want_mru)))
        if self.want_accm is not None:
            o.append((2, struct.pack(">I", self.want_accm)))
        if self.want_auth == "pap":
            o.append((3, struct.pack(">H", PROTO_PAP)))
        elif self.want_auth == "chap":
            o.append((3, struct.pack(">HB", PROTO_CHAP, 5)))
        o.append((5, struct.pack(">I", self.magic)))
        if self.want_pfc:
            o.append((7, b""))
        if self.want_acfc:
            o.append((8, b""))
        return o

    def check_request(self, opts):
        rej, nak = [], []
        cfg = self.link.cfg
        for t, v in opts:
            if t == 1 and len(v) == 2:
                if struct.unpack(">H", v)[0] < 128:
                    nak.append((1, struct.pack(">H", 1500)))
            elif t == 2 and len(v) == 4:
                pass
            elif t == 3 and len(v) >= 2:
                p = struct.unpack(">H", v[:2])[0]
                ok = (p == PROTO_PAP and len(v) == 2 and "pap" in cfg["accept"]) or \
                     (p == PROTO_CHAP and v[2:] == b"\x05" and "chap" in cfg["accept"])
                if not ok:
                    if "chap" in cfg["accept"]:
                        nak.append((3, struct.pack(">HB", PROTO_CHAP, 5)))
                    elif "pap" in cfg["accept"]:
                        nak.append((3, struct.pack(">H", PROTO_PAP)))
                    else:
                        rej.append((t, v))
            elif t == 5 and len(v) == 4:
                if struct.unpack(">I", v)[0] == self.magic:
                    self.magic = random.randrange(1, 1 << 32)
                    nak.append((5, struct.pack(">I", random.randrange(1, 1 << 32))))
            elif t in (7, 8) and not v:
                pass
            else:
                rej.append((t, v))
        if rej:
            return CONF_REJ, rej
        if nak:
            return CONF_NAK, nak
        return CONF_ACK, opts

    def got_nak(self, opts):
        for t, v in opts:
            if t == 1 and len(v) == 2:
                self.want_mru = struct.unpack(">H", v)[0]
            elif t == 2 and len(v) == 4:
                self.want_accm = struct.unpack(">I", v)[0]
            elif t == 5:
                self.magic = random.randrange(1, 1 << 32)

    def got_reject(self, opts):
        for t, _ in opts:
            if t == 1:
                self.want_mru = None
            elif t == 2:
                self.want_accm = None
            elif t == 3:
                self.want_auth = None
            elif t == 7:
                self.want_pfc = False
            elif t == 8:
                self.want_acfc = False

    def this_layer_up(self):
        link, got = self.link, dict(self.accepted)
        link.peer_mru = struct.unpack(">H", got[1])[0] if 1 in got else 1500
        link.hdlc.tx_accm = struct.unpack(">I", got[2])[0] if 2 in got else 0xffffffff
        link.hdlc.rx_accm = self.want_accm if self.want_accm is not None else 0xffffffff
        link.tx_pfc, link.tx_acfc = 7 in got, 8 in got
        self.peer_auth = None
        if 3 in got:
            self.peer_auth = "pap" if got[3][:2] == struct.pack(">H", PROTO_PAP) else "chap"
        link.lcp_up()

    def this_layer_down(self):
        self.link.lcp_down()

    def this_layer_started(self):
        pass

    def this_layer_finished(self):
        self.link.lcp_finished()

    def extra(self, code, ident, data):
        if code == ECHO_REQ and self.state == OPENED:
            self.send(ECHO_REP, ident, struct.pack(">I", self.magic) + data[4:])
        elif code == ECHO_REP:
            self.echo_replies += 1
        elif code == PROTO_REJ and len(data) >= 2:
            self.link.protocol_rejected(struct.unpack(">H", data[:2])[0])


class Ipcp(ControlProtocol):
    name = "ipcp"
    proto = PROTO_IPCP

    def __init__(self, link):
        super().__init__(link)
        self.local = link.cfg["local"]
        self.remote = link.cfg["remote"]
        self.want_vj = link.cfg["vj"]

    def request_options(self):
        o = [(3, bytes(self.local))]
        if self.want_vj:
            o.insert(0, (2, struct.pack(">HBB", PROTO_VJC, vj.SLOTS - 1, 1)))
        return o

    def check_request(self, opts):
        rej, nak = [], []
        for t, v in opts:
            if t == 3 and len(v) == 4:
                if v == bytes(4) or (self.remote != bytes(4) and v != self.remote):
                    if self.remote == bytes(4):
                        rej.append((t, v))
                    else:
                        nak.append((3, self.remote))
            elif t == 2 and len(v) >= 2 and v[:2] == struct.pack(">H", PROTO_VJC):
                if len(v) != 4 or not self.link.cfg["vj"]:
                    rej.append((t, v))
                elif v[2] > vj.SLOTS - 1:
                    nak.append((2, struct.pack(">HBB", PROTO_VJC, vj.SLOTS - 1, v[3])))
            else:
                rej.append((t, v))
        if rej:
            return CONF_REJ, rej
        if nak:
            return CONF_NAK, nak
        return CONF_ACK, opts

    def got_nak(self, opts):
        for t, v in opts:
            if t == 3 and len(v) == 4:
                self.local = v
            elif t == 2:
                self.want_vj = len(v) == 4 and v[:2] == struct.pack(">H", PROTO_VJC)

    def got_reject(self, opts):
        for t, _ in opts:
            if t == 2:
                self.want_vj = False

    def got_ack(self, opts):
        self.rx_vj = any(t == 2 for t, _ in opts)

    def this_layer_up(self):
        got = dict(self.accepted)
        self.peer_addr = got.get(3, self.remote)
        link = self.link
        link.vj_tx = vj.Link() if 2 in got else None
        link.vj_tx_cid = bool(got[2][3]) if 2 in got else False
        link.vj_rx = vj.Link() if getattr(self, "rx_vj", False) else None
        link.log("ipcp up: local %s remote %s vj tx %s rx %s" % (
            ip4(self.local), ip4(self.peer_addr), link.vj_tx is not None, link.vj_rx is not None))


class Ipv6cp(ControlProtocol):
    name = "ipv6cp"
    proto = PROTO_IPV6CP

    def __init__(self, link):
        super().__init__(link)
        self.iid = random.randrange(1, 1 << 64).to_bytes(8, "big")

    def request_options(self):
        return [(1, self.iid)]

    def check_request(self, opts):
        rej, nak = [], []
        for t, v in opts:
            if t == 1 and len(v) == 8:
                if v == self.iid or v == bytes(8):
                    other = self.iid
                    while other == self.iid:
                        other = random.randrange(1, 1 << 64).to_bytes(8, "big")
                    nak.append((1, other))
            else:
                rej.append((t, v))
        if rej:
            return CONF_REJ, rej
        if nak:
            return CONF_NAK, nak
        return CONF_ACK, opts

    def got_nak(self, opts):
        for t, v in opts:
            if t == 1 and len(v) == 8 and v != bytes(8):
                self.iid = v

    def this_layer_up(self):
        self.peer_iid = dict(self.accepted)[1]
        self.link.log("ipv6cp up: local %s remote %s" % (self.iid.hex(), self.peer_iid.hex()))


CCP_BSD, CCP_DEFLATE_DRAFT, CCP_DEFLATE = 21, 24, 26
DEFLATE_TAIL = b"\x00\x00\xff\xff"


class DeflateTx:
    def __init__(self, window):
        self.window = window
        self.reset()

    def reset(self):
        # raw deflate refuses 8; 9 keeps every distance below 256
        self.z = zlib.compressobj(6, zlib.DEFLATED, -max(self.window, 9), 8, zlib.Z_DEFAULT_STRATEGY)
        self.seq = 0

    def compress(self, proto, data):
        """The packet as sent: (PROTO_COMP, seq + data) or (proto, data) when
        compressing would not make it shorter (the history has it anyway)."""
        if proto >= 0x4000 or proto in (PROTO_COMP, 0xfb):
            return proto, data
        head = bytes([proto]) if proto < 0x100 else struct.pack(">H", proto)
        z = self.z.compress(head + data) + self.z.flush(zlib.Z_SYNC_FLUSH)
        assert z.endswith(DEFLATE_TAIL)
        seq = self.seq
        self.seq = (self.seq + 1) & 0xffff
        z = z[:-4]
        if len(z) + 2 >= len(data) + len(head):
            return proto, data
        return PROTO_COMP, struct.pack(">H", seq) + z


class DeflateRx:
    def __init__(self, window):
        self.window = window
        self.reset()

    def reset(self):
        self.z = zlib.decompressobj(-self.window)
        self.seq = 0

    def decompress(self, data, mru):
        """(proto, data); raises ValueError on a fault (then Reset)."""
        if len(data) < 3:
            raise ValueError("short compressed packet")
        seq = struct.unpack(">H", data[:2])[0]
        if seq != self.seq:
            raise ValueError("sequence %d, expected %d" % (seq, self.seq))
        self.seq = (seq + 1) & 0xffff
        try:
            out = self.z.decompress(data[2:] + DEFLATE_TAIL, mru + 4)
        except zlib.error as e:
            raise ValueError(str(e))
        if self.z.unconsumed_tail or self.z.eof:
            raise ValueError("packet longer than the MRU or the stream ended")
        return split_proto(out)

    def incomp(self, proto, data):
        if proto >= 0x4000 or proto in (PROTO_COMP, 0xfb):
            return
        self.seq = (self.seq + 1) & 0xffff
        msg = (bytes([proto]) if proto < 0x100 else struct.pack(">H", proto)) + data
        for i in range(0, max(len(msg), 1), 65535):
            part = msg[i:i + 65535]
            self.z.decompress(b"\x00" + struct.pack("<HH", len(part), len(part) ^ 0xffff) + part)


class BsdTx:
    def __init__(self, bits):
        self.bits = bits
        self.reset()

    def reset(self):
        self.d = bsdcomp.Dictionary(self.bits)

    def compress(self, proto, data):
        if not 0x21 <= proto <= 0xf9:
            return proto, data
        _, pkt = bsdcomp.compress(self.d, proto, data, len(data) + 4)
        if pkt is None:
            return proto, data
        return PROTO_COMP, pkt[4:]


class BsdRx:
    def __init__(self, bits):
        self.bits = bits
        self.reset()

    def reset(self):
        self.d = bsdcomp.Dictionary(self.bits)

    def decompress(self, data, mru):
        out = bsdcomp.decompress(self.d, b"\xff\x03\x00\xfd" + data)
        if len(out) > mru + 1:
            raise ValueError("longer than the MRU")
        return split_proto(out)

    def incomp(self, proto, data):
        bsdcomp.incomp(self.d, proto, data)


def split_proto(msg):
    if not msg:
        raise ValueError("empty")
    if msg[0] & 1:
        return msg[0], msg[1:]
    if len(msg) < 2:
        raise ValueError("short protocol field")
    return msg[0] << 8 | msg[1], msg[2:]


class Ccp(ControlProtocol):
    """RFC 1962: a request names what its sender will decompress."""
    name = "ccp"
    proto = PROTO_CCP
    extra_codes = (RESET_REQ, RESET_ACK)

    def __init__(self, link):
        super().__init__(link)
        cfg = link.cfg
        self.offer = []   # what we will decompress, in order of preference
        if cfg["deflate"]:
            self.offer.append((CCP_DEFLATE, cfg["deflate"]))
        if cfg["bsdcomp"]:
            self.offer.append((CCP_BSD, cfg["bsdcomp"]))
        self.resets_sent = self.resets_acked = self.resets_got = 0
        self.reset_id = 0

    @staticmethod
    def encode(method, size):
        if method == CCP_BSD:
            return (CCP_BSD, bytes([0x20 | size]))
        return (method, bytes([(size - 8) << 4 | 8, 0]))

    @staticmethod
    def decode(t, v):
        """(method, size) of an option we know, or None."""
        if t == CCP_BSD and len(v) == 1 and v[0] >> 5 == 1 and 9 <= v[0] & 0x1f <= 15:
            return CCP_BSD, v[0] & 0x1f
        if t in (CCP_DEFLATE, CCP_DEFLATE_DRAFT) and len(v) == 2 and v[0] & 0x0f == 8 and v[1] == 0 \
                and 8 <= (v[0] >> 4) + 8 <= 15:
            return t, (v[0] >> 4) + 8
        return None

    def request_options(self):
        return [self.encode(m, s) for m, s in self.offer[:1]]

    def check_request(self, opts):
        cfg = self.link.cfg
        rej, nak, chosen = [], [], None
        for t, v in opts:
            d = self.decode(t, v)
            mine = {CCP_BSD: cfg["bsdcomp"], CCP_DEFLATE: cfg["deflate"],
                    CCP_DEFLATE_DRAFT: cfg["deflate"]}.get(d[0]) if d else None
            if not mine or chosen is not None:
                rej.append((t, v))
            elif d[1] > mine:
                nak.append(self.encode(t, mine))
                chosen = d
            else:
                chosen = d
        if rej:
            return CONF_REJ, rej
        if nak:
            return CONF_NAK, nak
        return CONF_ACK, opts

    def got_nak(self, opts):
        for t, v in opts:
            d = self.decode(t, v)
            if d and self.offer and self.offer[0][0] in (t, CCP_DEFLATE if t == CCP_DEFLATE_DRAFT else t) \
                    and d[1] <= self.offer[0][1]:
                self.offer[0] = (self.offer[0][0], d[1])

    def got_reject(self, opts):
        for t, _ in opts:
            self.offer = [o for o in self.offer if o[0] != t]

    def this_layer_up(self):
        link = self.link
        link.comp_tx = link.comp_rx = None
        for t, v in self.accepted:
            d = self.decode(t, v)
            if d:
                link.comp_tx = BsdTx(d[1]) if d[0] == CCP_BSD else DeflateTx(d[1])
        for t, v in self.my_opts:
            d = self.decode(t, v)
            if d:
                link.comp_rx = BsdRx(d[1]) if d[0] == CCP_BSD else DeflateRx(d[1])
        link.rx_resetting = False
        link.log("ccp up: tx %s rx %s" % (describe(link.comp_tx), describe(link.comp_rx)))

    def this_layer_down(self):
        self.link.comp_tx = self.link.comp_rx = None

    def send_reset_request(self):
        self.reset_id = (self.reset_id + 1) & 0xff
        self.resets_sent += 1
        self.send(RESET_REQ, self.reset_id)

    def extra(self, code, ident, data):
        link = self.link
        if self.state != OPENED:
            return
        if code == RESET_REQ:
            self.resets_got += 1
            if link.comp_tx:
                link.comp_tx.reset()
            self.send(RESET_ACK, ident)
        elif code == RESET_ACK and link.rx_resetting:
            self.resets_acked += 1
            if link.comp_rx:
                link.comp_rx.reset()
            link.rx_resetting = False


def describe(c):
    if c is None:
        return "none"
    return ("bsd-%d" % c.bits) if isinstance(c, (BsdTx, BsdRx)) else ("deflate-%d" % c.window)


def ip4(b):
    return ".".join(str(x) for x in b)


def ip4_bytes(s):
    return bytes(int(x) for x in s.split("."))


# ---------------------------------------------------------------- the link

DEFAULTS = dict(mode="ppp", require=None, accept=("pap", "chap"), user="peer", secret="sorvik-secret",
                name="peer", mru=None, asyncmap=0, compress_headers=True, local="192.0.2.1",
                remote="192.0.2.2", vj=True, deflate=15, bsdcomp=15, ccp=True, ipv6=True,
                restart=1.0, users=None)


class Link:
    """One end of a serial line on descriptor fd.  on_ip(version, packet)
    receives each IP packet that arrives."""

    def __init__(self, fd, on_ip=None, log=None, **cfg):
        self.cfg = dict(DEFAULTS)
        self.cfg.update(cfg)
        for k in ("local", "remote"):
            if isinstance(self.cfg[k], str):
                self.cfg[k] = ip4_bytes(self.cfg[k])
        if not self.cfg["ccp"]:
            self.cfg["deflate"] = self.cfg["bsdcomp"] = 0
        self.fd = fd
        self.on_ip = on_ip or (lambda v, p: None)
        self.tag = self.cfg.get("tag", "peer")
        self.verbose = self.cfg.get("verbose", False)
        self.restart = self.cfg["restart"]
        self.hdlc = AsyncHdlc()
        self.slip = Slip()
        self.outbuf = bytearray()
        os.set_blocking(fd, False)
        self.peer_mru = 1500
        self.tx_pfc = self.tx_acfc = False
        self.vj_tx = self.vj_rx = None
        self.vj_tx_cid = False
        self.comp_tx = self.comp_rx = None
        self.rx_resetting = False
        self.phase = "dead"
        self.stats = dict.fromkeys(["frames_in", "frames_out", "ip_in", "ip_out", "lost", "decomp_errors",
                                    "vj_tossed", "proto_rejects_sent", "compressed_in", "compressed_out"], 0)
        self.auth_tx_done = self.auth_rx_done = True
        self.auth_failed = None
        self.pap_deadline = None
        self.chap_challenge = None
        self.chap_deadline = None
        self.lcp = Lcp(self)
        self.ipcp = Ipcp(self)
        self.ipv6cp = Ipv6cp(self)
        self.ccp = Ccp(self)
        self.ncps = [self.ipcp] + ([self.ipv6cp] if self.cfg["ipv6"] else []) + \
            ([self.ccp] if self.cfg["deflate"] or self.cfg["bsdcomp"] else [])
        self.by_proto = {cp.proto: cp for cp in [self.lcp, self.ipcp, self.ipv6cp, self.ccp]}
        self.rejected_protos = set()
        self._log = log

    def log(self, msg):
        if self._log:
            self._log("%s: %s" % (self.tag, msg))
        elif self.verbose:
            sys.stderr.write("%s: %s\n" % (self.tag, msg))

    # ---- start and state
    def start(self):
        if self.cfg["mode"] == "slip":
            self.phase = "network"
            return
        self.phase = "establish"
        self.lcp.open()
        self.lcp.up()

    def stop(self):
        if self.cfg["mode"] == "ppp":
            self.lcp.close()

    def is_up(self, *names):
        if self.cfg["mode"] == "slip":
            return True
        return all(getattr(self, n).state == OPENED for n in names or ("lcp", "ipcp"))

    def timers(self):
        ds = [cp.deadline for cp in self.by_proto.values() if cp.deadline is not None]
        if self.pap_deadline is not None:
            ds.append(self.pap_deadline)
        return min(ds) if ds else None

    def tick(self, now):
        for cp in list(self.by_proto.values()):
            if cp.deadline is not None and cp.deadline <= now:
                cp.timeout()
        if self.pap_deadline is not None and self.pap_deadline <= now:
            self.pap_send()
        if self.chap_deadline is not None and self.chap_deadline <= now:
            # A lost Challenge or Response is only made good by a new
            # Challenge (RFC 1994 4.1), with a new Identifier.
            if self.auth_rx_done or self.chap_tries <= 0:
                self.chap_deadline = None
                if not self.auth_rx_done:
                    self.auth_failed = "chap: no response to our challenges"
                    self.lcp.close()
            else:
                self.chap_send_challenge()

    # ---- phases (RFC 1661 section 3)
    def lcp_up(self):
        self.phase = "authenticate"
        self.auth_rx_done = self.lcp.want_auth is None
        self.auth_tx_done = self.lcp.peer_auth is None
        if self.lcp.peer_auth == "pap":
            self.pap_id = random.randrange(256)
            self.pap_tries = 10
            self.pap_send()
        if self.lcp.want_auth == "chap":
            self.chap_tries = 10
            self.chap_send_challenge()
        self.maybe_network()

    def maybe_network(self):
        if self.phase == "authenticate" and self.auth_rx_done and self.auth_tx_done:
            self.phase = "network"
            for cp in self.ncps:
                if cp.proto not in self.rejected_protos:
                    cp.open()
                    cp.up()

    def lcp_down(self):
        self.phase = "terminate"
        self.pap_deadline = None
        self.chap_deadline = None
        for cp in self.ncps:
            cp.down()
            cp.close()

    def lcp_finished(self):
        self.phase = "dead"

    def protocol_rejected(self, proto):
        self.rejected_protos.add(proto)
        cp = self.by_proto.get(proto)
        if cp is not None and cp is not self.lcp:
            cp.rxj_minus()

    # ---- authentication
    def pap_send(self):
        if self.pap_tries <= 0:
            self.pap_deadline = None
            self.auth_failed = "pap: no answer"
            self.lcp.close()
            return
        self.pap_tries -= 1
        self.pap_id = (self.pap_id + 1) & 0xff
        self.send_control(PROTO_PAP, bytes(PPP_PAP_Request(
            id=self.pap_id, username=self.cfg["user"].encode(), password=self.cfg["secret"].encode())))
        self.pap_deadline = time.monotonic() + self.restart

    def secret_of(self, name):
        users = self.cfg["users"] or {self.cfg["user"]: self.cfg["secret"]}
        return users.get(name)

    def pap_input(self, data):
        p = PPP_PAP(data)
        if p.code == 1 and self.lcp.want_auth == "pap":
            user = bytes(p.username or b"").decode("latin-1")
            ok = self.secret_of(user) == bytes(p.password or b"").decode("latin-1")
            self.send_control(PROTO_PAP, bytes(PPP_PAP_Response(
                code=2 if ok else 3, id=p.id, message=b"Welcome" if ok else b"Refused")))
            if ok:
                self.chap_deadline = None
            if ok and not self.auth_rx_done:
                self.auth_rx_done = True
                self.log("pap: peer authenticated as %r" % user)
                self.maybe_network()
            elif not ok:
                self.auth_failed = "pap: peer %r refused" % user
                self.lcp.close()
        elif p.code in (2, 3) and self.lcp.peer_auth == "pap" and p.id == self.pap_id:
            self.pap_deadline = None
            if p.code == 2:
                if not self.auth_tx_done:
                    self.auth_tx_done = True
                    self.log("pap: we are authenticated")
                    self.maybe_network()
            else:
                self.auth_failed = "pap: we were refused"
                self.lcp.close()

    def chap_send_challenge(self):
        self.chap_id = random.randrange(256) if self.chap_challenge is None else (self.chap_id + 1) % 256
        self.chap_challenge = os.urandom(16)
        self.chap_tries -= 1
        self.chap_deadline = time.monotonic() + self.restart
        self.send_control(PROTO_CHAP, bytes(PPP_CHAP_ChallengeResponse(
            code=1, id=self.chap_id, value=self.chap_challenge, optional_name=self.cfg["name"].encode())))

    def chap_input(self, data):
        if len(data) < 4:
            return
        code = data[0]
        if code == 1 and self.lcp.peer_auth == "chap":
            p = PPP_CHAP_ChallengeResponse(data)
            secret = self.cfg["secret"].encode()
            value = hashlib.md5(bytes([p.id]) + secret + bytes(p.value)).digest()
            self.send_control(PROTO_CHAP, bytes(PPP_CHAP_ChallengeResponse(
                code=2, id=p.id, value=value, optional_name=self.cfg["user"].encode())))
        elif code == 2 and self.lcp.want_auth == "chap" and self.chap_challenge is not None:
            p = PPP_CHAP_ChallengeResponse(data)
            if p.id != self.chap_id:
                return
            name = bytes(p.optional_name or b"").decode("latin-1")
            secret = self.secret_of(name)
            ok = secret is not None and bytes(p.value) == hashlib.md5(
                bytes([p.id]) + secret.encode() + self.chap_challenge).digest()
            self.send_control(PROTO_CHAP, bytes(PPP_CHAP(code=3 if ok else 4, id=p.id,
                                                         data=b"Welcome" if ok else b"Refused")))
            if ok and not self.auth_rx_done:
                self.auth_rx_done = True
                self.log("chap: peer authenticated as %r" % name)
                self.maybe_network()
            elif not ok:
                self.auth_failed = "chap: peer %r refused" % name
                self.lcp.close()
        elif code in (3, 4) and self.lcp.peer_auth == "chap":
            if code == 3 and not self.auth_tx_done:
                self.auth_tx_done = True
                self.log("chap: we are authenticated")
                self.maybe_network()
            elif code == 4:
                self.auth_failed = "chap: we were refused"
                self.lcp.close()

    # ---- output
    def write(self, data):
        """Queued: the loop writes while it also reads, so two links in one
        thread cannot block each other on a full pty."""
        self.outbuf += data
        self.flush()

    def flush(self):
        while self.outbuf:
            try:
                n = os.write(self.fd, self.outbuf)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                if e.errno == errno.EIO:
                    self.outbuf.clear()
                    return
                raise
            del self.outbuf[:n]

    def frame(self, proto, info, control=False):
        head = b"" if self.tx_acfc and proto != PROTO_LCP else b"\xff\x03"
        if self.tx_pfc and proto < 0x100 and not control:
            head += bytes([proto])
        else:
            head += struct.pack(">H", proto)
        return head + info

    def send_control(self, proto, info):
        self.stats["frames_out"] += 1
        lcp = proto == PROTO_LCP and info[0] <= CODE_REJ
        self.write(self.hdlc.encode(self.frame(proto, info, True), 0xffffffff if lcp else None))

    def send_ip(self, pkt):
        """Send an IPv4 or IPv6 packet, compressed as negotiated."""
        self.stats["ip_out"] += 1
        if self.cfg["mode"] == "slip":
            if self.vj_tx is not None and pkt[0] >> 4 == 4 and len(pkt) > 9 and pkt[9] == 6:
                typ, out = self.vj_tx.compress(pkt, self.vj_tx_cid)
                out = bytearray(out)
                if typ == vj.TYPE_UNC:
                    out[0] = 0x70 | (out[0] & 0x0f)
                elif typ == vj.TYPE_COMP:
                    out[0] |= 0x80
                pkt = bytes(out)
            self.write(self.slip.encode(pkt))
            return
        if pkt[0] >> 4 == 6:
            proto = PROTO_IPV6
            if self.ipv6cp.state != OPENED:
                return
        else:
            proto = PROTO_IP
            if self.ipcp.state != OPENED:
                return
            if self.vj_tx is not None and len(pkt) > 9 and pkt[9] == 6:  # the compressor takes TCP only
                typ, out = self.vj_tx.compress(pkt, self.vj_tx_cid)
                proto = {vj.TYPE_IP: PROTO_IP, vj.TYPE_UNC: PROTO_VJUC, vj.TYPE_COMP: PROTO_VJC}[typ]
                pkt = bytes(out)
        self.send_data(proto, pkt)

    def send_data(self, proto, info):
        if self.comp_tx is not None and self.ccp.state == OPENED:
            proto, info = self.comp_tx.compress(proto, info)
            if proto == PROTO_COMP:
                self.stats["compressed_out"] += 1
        self.stats["frames_out"] += 1
        self.write(self.hdlc.encode(self.frame(proto, info)))

    # ---- input
    def feed(self, data):
        if self.cfg["mode"] == "slip":
            for pkt in self.slip.feed(data):
                self.slip_input(pkt)
            return
        for f in self.hdlc.feed(data):
            if f is None:
                self.stats["lost"] += 1
                if self.vj_rx is not None:
                    self.vj_rx.error()
                continue
            self.stats["frames_in"] += 1
            self.frame_input(f)

    def slip_input(self, pkt):
        t = pkt[0] & 0xf0
        if t >= 0x80 or t == 0x70:
            if self.vj_rx is None:
                if not self.cfg["vj"]:
                    return
                self.vj_rx = vj.Link()  # RFC 1144 on SLIP: compression starts on the first such packet
                self.vj_tx = self.vj_tx or vj.Link()
            if t == 0x70:
                p = bytearray(pkt)
                p[0] = 0x40 | (p[0] & 0x0f)
                pkt = self.vj_rx.decompress(vj.TYPE_UNC, bytes(p))
            else:
                p = bytearray(pkt)
                p[0] &= 0x7f
                pkt = self.vj_rx.decompress(vj.TYPE_COMP, bytes(p))
            if pkt is None:
                self.stats["vj_tossed"] += 1
                return
        self.stats["ip_in"] += 1
        self.on_ip(pkt[0] >> 4, bytes(pkt))

    def frame_input(self, f):
        i = 2 if f[:2] == b"\xff\x03" else 0
        if len(f) < i + 1:
            return
        if f[i] & 1:
            proto, info = f[i], f[i + 1:]
        else:
            if len(f) < i + 2:
                return
            proto, info = f[i] << 8 | f[i + 1], f[i + 2:]
        if proto == PROTO_COMP and self.comp_rx is not None and self.ccp.state == OPENED:
            if self.rx_resetting:
                return
            try:
                proto, info = self.comp_rx.decompress(info, self.lcp.want_mru or 1500)
                self.stats["compressed_in"] += 1
            except ValueError as e:
                self.stats["decomp_errors"] += 1
                self.log("decompression: %s; Reset-Request" % e)
                self.rx_resetting = True
                self.ccp.send_reset_request()
                if self.vj_rx is not None:
                    self.vj_rx.error()
                return
        elif self.comp_rx is not None and self.ccp.state == OPENED and not self.rx_resetting:
            self.comp_rx.incomp(proto, info)
        self.packet_input(proto, bytes(info))

    def packet_input(self, proto, info):
        cp = self.by_proto.get(proto)
        if proto == PROTO_LCP:
            self.lcp.input(info)
        elif self.lcp.state != OPENED:
            return
        elif proto == PROTO_PAP:
            self.pap_input(info)
        elif proto == PROTO_CHAP:
            self.chap_input(info)
        elif cp is not None and cp in self.ncps and self.phase == "network":
            cp.input(info)
        elif proto in NCP_OF and self.by_proto[NCP_OF[proto]].state == OPENED:
            self.ip_input(proto, info)
        elif proto in NCP_OF or cp is not None:
            pass  # data of a protocol not (yet) open: discarded
        else:
            self.stats["proto_rejects_sent"] += 1
            self.lcp.id = (self.lcp.id + 1) & 0xff
            self.lcp.send(PROTO_REJ, self.lcp.id, (struct.pack(">H", proto) + info)[:self.peer_mru - 4])

    def ip_input(self, proto, info):
        if proto in (PROTO_VJC, PROTO_VJUC):
            if self.vj_rx is None:
                return
            info = self.vj_rx.decompress(vj.TYPE_COMP if proto == PROTO_VJC else vj.TYPE_UNC, info)
            if info is None:
                self.stats["vj_tossed"] += 1
                return
        self.stats["ip_in"] += 1
        self.on_ip(6 if proto == PROTO_IPV6 else 4, bytes(info))


# ---------------------------------------------------------------- the loop

class Loop:
    """Links, tuns and extra descriptors in one select loop."""

    def __init__(self):
        self.readers = {}   # fd -> callback(bytes)

    def add(self, fd, cb):
        os.set_blocking(fd, False)
        self.readers[fd] = cb

    def add_link(self, link):
        self.links = getattr(self, "links", []) + [link]
        self.add(link.fd, link.feed)

    def run(self, until=None, timeout=10.0):
        """Serve until until() is true (True) or timeout seconds pass (False)."""
        end = time.monotonic() + timeout
        links = getattr(self, "links", [])
        while True:
            if until is not None and until():
                return True
            now = time.monotonic()
            if now >= end:
                return False
            wake = min([end] + [t for t in (lk.timers() for lk in links) if t is not None])
            wr = [lk.fd for lk in links if lk.outbuf]
            r, w, _ = select.select(list(self.readers), wr, [], max(0.0, min(wake - now, 0.2)))
            for lk in links:
                if lk.fd in w:
                    lk.flush()
            for fd in r:
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError as e:
                    if e.errno == errno.EIO:  # the other side of a pty closed
                        del self.readers[fd]
                        continue
                    raise
                if not data:
                    del self.readers[fd]
                    continue
                self.readers[fd](data)
            now = time.monotonic()
            for lk in links:
                lk.tick(now)


def raw_pty_pair():
    m, s = os.openpty()
    tty.setraw(s)
    attrs = termios.tcgetattr(s)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(s, termios.TCSANOW, attrs)
    return m, s


def open_line(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if os.isatty(fd):
        tty.setraw(fd)
    return fd


# ---------------------------------------------------------------- Linux's tun

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000


class Tun:
    """A tun device with addresses; packets both ways through fd."""

    def __init__(self, name, local4, remote4, local6=None, remote6=None, mtu=1500):
        self.name = name
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        ip = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "ip"
        run = lambda *a: subprocess.run([ip, *a], check=True, capture_output=True)  # noqa: E731
        run("link", "set", "lo", "up")
        run("link", "set", name, "mtu", str(mtu), "up")
        run("addr", "add", local4, "peer", remote4, "dev", name)
        if local6:
            try:
                with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % name, "w") as f:
                    f.write("0")
            except OSError:
                pass
            run("-6", "addr", "add", local6, "peer", remote6, "dev", name, "nodad")

    def write(self, pkt):
        try:
            os.write(self.fd, pkt)
        except OSError:
            pass


def relay(link, tun, loop):
    """Joins a link and a tun: IP from Linux goes out on the line."""
    link.on_ip = lambda v, p: tun.write(p)
    loop.add(tun.fd, lambda data: link.send_ip(data) if link.is_up() else None)


# ---------------------------------------------------------------- records

REC_SENT, REC_RECV, REC_SENT_START, REC_RECV_START, REC_END, REC_TIME_STEP, REC_START_TIME = 1, 2, 3, 4, 5, 6, 7


def read_record(path):
    """[(kind, time in tenths of a second from the start, bytes)] of a record
    file: 1 bytes the board sent and 2 bytes it received, each a 16-bit
    big-endian length and the bytes; 6 a time step (one byte, tenths of a
    second); 7 the start time (four bytes, seconds).  Raises ValueError on a
    file that stops inside a record or names an unknown kind."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        import ppp_record  # the emulator's own decoder, where it exists
    except ImportError:
        ppp_record = None
    if ppp_record is not None:
        kinds = {"sent": REC_SENT, "received": REC_RECV}
        return [(kinds[d], t, b) for t, d, b in ppp_record.read(data)]
    out, i, now = [], 0, 0
    while i < len(data):
        k = data[i]
        i += 1
        if k in (REC_SENT, REC_RECV):
            if i + 2 > len(data):
                raise ValueError("record cut in its length at %d" % i)
            n = struct.unpack(">H", data[i:i + 2])[0]
            if i + 2 + n > len(data):
                raise ValueError("record cut in its data at %d" % i)
            out.append((k, now, data[i + 2:i + 2 + n]))
            i += 2 + n
        elif k == REC_TIME_STEP:
            if i + 1 > len(data):
                raise ValueError("time step cut at %d" % i)
            now += data[i]
            i += 1
        elif k == REC_START_TIME:
            if i + 4 > len(data):
                raise ValueError("start time cut at %d" % i)
            i += 4
        else:
            raise ValueError("unknown record kind %d at %d" % (k, i - 1))
    return out


def record_frames(records):
    """Per direction ('sent' by the board or 'received'), the frames between
    flags: [(time, frame bytes with FCS, fcs good)]."""
    res = {REC_SENT: [], REC_RECV: []}
    state = {REC_SENT: [bytearray(), False], REC_RECV: [bytearray(), False]}
    for kind, when, data in records:
        buf = state[kind]
        for b in data:
            if b == FLAG:
                if buf[0] and not buf[1]:
                    res[kind].append((when, bytes(buf[0]), fcs_good(buf[0])))
                buf[0], buf[1] = bytearray(), False
            elif buf[1]:
                buf[0].append(b ^ 0x20)
                buf[1] = False
            elif b == ESC:
                buf[1] = True
            else:
                buf[0].append(b)
    return {"sent": res[REC_SENT], "received": res[REC_RECV]}


def write_pcap(path, frames, linktype=9):
    """frames: [(time in tenths, bytes)] as a pcap file (link type 9: PPP
    with its address and control bytes, no FCS)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, linktype))
        for when, fr in frames:
            f.write(struct.pack("<IIII", when // 10, when % 10 * 100000, len(fr), len(fr)) + fr)


# ---------------------------------------------------------------- STRIP: a packet-radio modem double
#
# The modem end of a STRIP line.  Frames both ways are "*NAME*SIP0", the
# packet in a byte-stuffing code, and a carriage return.  In its command
# mode the modem answers "at" lines with "OK"; the line
# "ate0q1dt**starmode" puts it in starmode (quietly).  In starmode a "**" at
# the start of a line is a probe, answered "ERR_004"; the double can be
# told to be deaf (answer nothing) or to leave probes unanswered, and can
# send the modem's other texts.  Every byte the board sends is also kept
# with its arrival time for the timing checks.

STRIP_RESET = b"\r\rat\r\r\rate0q1dt**starmode\r**\r"
STRIP_MASK = 0x0d


def strip_stuff(data):
    """The byte-stuffing code as its block table gives it: literal (00),
    literal then zero (01), repeat (10), zeros (11), a count 0-63 for 1-64
    bytes, every byte XORed with 0x0d.  A lone byte is a repeat of one (a
    literal of one would be 0x0d on the line)."""
    out = bytearray()
    i, n = 0, len(data)
    while i < n:
        b = data[i]
        run = 1
        while i + run < n and data[i + run] == b and run < 64:
            run += 1
        if b == 0:
            out.append(0xc0 | (run - 1))
            i += run
            continue
        if run >= 2:
            out += bytes([0x80 | (run - 1), b])
            i += run
            continue
        lit = bytearray()
        while i < n and data[i] != 0 and len(lit) < 64 and not (i + 1 < n and data[i + 1] == data[i]):
            lit.append(data[i])
            i += 1
        if i < n and data[i] == 0 and len(lit) < 64:
            out += bytes([0x40 | (len(lit) - 1)]) + lit
            i += 1
        elif len(lit) == 1:
            out += bytes([0x80, lit[0]])
        else:
            out += bytes([len(lit) - 1]) + lit
    return bytes(c ^ STRIP_MASK for c in out)


def strip_unstuff(enc):
    """The decoded bytes of a whole body, or None when a block runs past
    its end."""
    out = bytearray()
    i = 0
    while i < len(enc):
        c = enc[i] ^ STRIP_MASK
        kind, k = c & 0xc0, (c & 0x3f) + 1
        if kind in (0x00, 0x40):
            if i + k >= len(enc):
                return None
            out += bytes(x ^ STRIP_MASK for x in enc[i + 1:i + 1 + k])
            if kind == 0x40:
                out.append(0)
            i += 1 + k
        elif kind == 0x80:
            if i + 1 >= len(enc):
                return None
            out += bytes([enc[i + 1] ^ STRIP_MASK]) * k
            i += 2
        else:
            out += bytes(k)
            i += 1
    return bytes(out)


def strip_events(stream):
    """What the board said, in order: ("reset", at), ("probe", at), ("frame",
    at, name, body), ("line", at, text); at is the offset of its first byte."""
    ev, pos, start = [], 0, True
    while pos < len(stream):
        if stream.startswith(STRIP_RESET, pos):
            ev.append(("reset", pos))
            pos += len(STRIP_RESET)
            start = True
            continue
        if start and stream.startswith(b"**", pos):
            ev.append(("probe", pos))
            pos += 2
            continue
        end = stream.find(b"\r", pos)
        if end < 0:
            break
        ln = stream[pos:end]
        if ln.startswith(b"*") and ln.count(b"*") >= 2:
            name, rest = ln[1:].split(b"*", 1)
            ev.append(("frame", pos, name, rest))
        elif ln:
            ev.append(("line", pos, ln))
        pos, start = end + 1, True
    return ev


class StripModem:
    """The modem double on one descriptor, served by Loop like a Link."""

    def __init__(self, fd, name=b"0000-0001", verbose=False):
        self.fd, self.name, self.verbose = fd, name, verbose
        self.outbuf = bytearray()
        self.buf = bytearray()
        self.raw = bytearray()      # every byte from the board
        self.mode = "command"
        self.deaf = False           # answers nothing
        self.answer_probes = True
        self.on_ip = None
        self.stats = dict(resets=0, probes=0, answered=0, frames_in=0, frames_out=0, bad=0)

    def log(self, msg):
        if self.verbose:
            sys.stderr.write("strip-modem: %s\n" % msg)

    def is_up(self, *names):
        return self.mode == "star"

    def timers(self):
        return None

    def tick(self, now):
        pass

    def write(self, data):
        self.outbuf += data
        self.flush()

    def flush(self):
        while self.outbuf:
            try:
                n = os.write(self.fd, bytes(self.outbuf[:4096]))
            except BlockingIOError:
                return
            del self.outbuf[:n]

    def say(self, text):
        self.log("says %r" % text)
        self.write(text)

    def send_ip(self, pkt):
        self.stats["frames_out"] += 1
        self.write(b"*" + self.name + b"*SIP0" + strip_stuff(pkt) + b"\r")

    def feed(self, data):
        self.raw += data
        self.stats["resets"] = self.raw.count(b"starmode")
        for b in data:
            if b == 0x0d:
                self.line(bytes(self.buf))
                self.buf.clear()
            elif b == 0x0a and not self.buf:
                continue
            else:
                self.buf.append(b)
                # A probe has no terminator: "**" at the start of a line.
                if self.buf == b"**" and self.mode == "star":
                    self.buf.clear()
                    self.probe()

    def probe(self):
        if self.deaf:
            return
        self.stats["probes"] += 1
        if self.answer_probes:
            self.stats["answered"] += 1
            self.say(b"ERR_004\r")

    def line(self, ln):
        if self.deaf:
            return
        if self.mode == "command":
            if ln.lower().startswith(b"at"):
                if b"starmode" in ln.lower():
                    self.mode = "star"
                    self.log("starmode")
                else:
                    self.say(b"OK\r\n")
            return
        if not ln.startswith(b"*"):
            return  # the command-mode words of a reset, in starmode nothing
        parts = ln[1:].split(b"*", 1)
        if len(parts) != 2 or not parts[1].startswith(b"SIP0"):
            self.stats["bad"] += 1
            return
        pkt = strip_unstuff(parts[1][4:])
        if pkt is None or len(pkt) < 20 or pkt[0] >> 4 != 4 or struct.unpack(">H", pkt[2:4])[0] != len(pkt):
            self.stats["bad"] += 1
            self.log("bad frame to %s: %s" % (parts[0], parts[1][:32].hex()))
            return
        self.stats["frames_in"] += 1
        if self.on_ip:
            self.on_ip(4, pkt)

    def command_mode(self):
        """Falls back to its command mode, saying so."""
        self.mode = "command"
        self.say(b"OK\r\n")


def strip_self_check():
    """The double's code against fixed vectors and round trips."""
    problems = []
    vectors = [(bytes(300), "f2f2f2f2e6"), (b"\x45\x00", "4d48"), (b"\x45", "8d48"), (b"\x11\x11\x11", "8f1c"),
               (b"\x01\x02\x03\x03\x03", "0c0c0f8f0e"), (b"\x01\x02\x03\x03\x03\x03\x00", "0c0c0f8e0ecd")]
    for data, want in vectors:
        got = strip_stuff(data).hex()
        if got != want:
            problems.append("stuff %s: %s, not %s" % (data[:8].hex(), got, want))
    distinct = bytes(range(1, 70))
    e = strip_stuff(distinct)
    if (e[0], e[65]) != (0x32, 0x09):
        problems.append("69 distinct bytes: codes %02x %02x, not 32 09" % (e[0], e[65]))
    rnd = random.Random(97)
    for n in list(range(1, 200)) + [1100, 1500]:
        data = bytes(rnd.choice([0, 0x0d, 7, rnd.randrange(256)]) for _ in range(n))
        enc = strip_stuff(data)
        if 0x0d in enc or strip_unstuff(enc) != data:
            problems.append("round trip of %d bytes" % n)
    if strip_unstuff(bytes([0x05 ^ 0x0d, 0x41])) is not None:
        problems.append("an overrunning literal decoded")
    ev = strip_events(STRIP_RESET + b"**" + b"*0000-0001*SIP0" + strip_stuff(b"x" * 30) + b"\r" + b"**" + STRIP_RESET)
    kinds = [x[0] for x in ev]
    if kinds != ["reset", "probe", "frame", "probe", "reset"]:
        problems.append("events of a stream: %s" % kinds)
    # The double on a pty pair: reset, probe, a frame each way.
    m, s = raw_pty_pair()
    os.set_blocking(m, False)
    modem = StripModem(s)
    got = []
    modem.on_ip = lambda v, p: got.append(p)
    loop = Loop()
    loop.add_link(modem)
    pkt = ip_packet(ip4_bytes("192.0.2.2"), ip4_bytes("192.0.2.1"), bytes(range(200)), proto=17)
    os.write(m, STRIP_RESET + b"*0000-0001*SIP0" + strip_stuff(pkt) + b"\r")
    loop.run(lambda: got, 5)
    answer = b""
    end = time.monotonic() + 2
    while time.monotonic() < end and b"ERR_004" not in answer:
        try:
            answer += os.read(m, 4096)
        except BlockingIOError:
            time.sleep(0.05)
    if got != [pkt]:
        problems.append("the double did not pass the board's frame on")
    if not answer.startswith(b"OK\r\n") or b"ERR_004\r" not in answer or modem.mode != "star":
        problems.append("the double's answers to a reset: %r (mode %s)" % (answer, modem.mode))
    os.close(m)
    os.close(s)
    return problems


def strip_main(device, tun_name, verbose):
    """The double on DEVICE with Linux's end on a tun until interrupted."""
    fd = open_line(device)
    loop = Loop()
    modem = StripModem(fd, verbose=verbose)
    loop.add_link(modem)
    tun = Tun(tun_name, "192.0.2.1", "192.0.2.2", mtu=1100)
    relay(modem, tun, loop)
    try:
        while True:
            loop.run(None, 3600)
    except KeyboardInterrupt:
        pass
    print("strip modem: %s" % modem.stats)
    return 0


# ---------------------------------------------------------------- pppd-style entry

ONE_ARG = {"pty", "file", "user", "password", "name", "remotename", "mru", "mtu", "asyncmap", "deflate",
           "bsdcomp", "ipv6", "lcp-echo-interval", "lcp-echo-failure", "ms-dns", "ipparam", "linkname",
           "logfile", "connect", "init", "plugin", "unit", "holdoff", "maxfail", "idle", "lcp-restart",
           "ipcp-restart", "connect-delay", "tun", "record", "speed", "escape", "lcp-max-configure",
           "netmask", "pppoe-server-options"}


def parse_pppd_args(argv):
    """Options in the style of the usual PPP daemons; unknown words are
    reported on stderr and skipped (as flags)."""
    o = dict(device=None, pty=None, cfg={}, tun="sppeer0", local6="2001:db8::1", remote6="2001:db8::2",
             mtu=1500, record=None)
    cfg = o["cfg"]
    toks = list(argv)
    while toks:
        t = toks.pop(0)
        if t in ONE_ARG:
            if not toks:
                raise SystemExit("serial_peer: %s needs an argument" % t)
            v = toks.pop(0)
            if t == "file":
                try:
                    with open(v) as f:
                        toks[:0] = shlex.split(f.read(), comments=True)
                except OSError as e:
                    sys.stderr.write("serial_peer: options file %s: %s\n" % (v, e.strerror))
            elif t == "pty":
                o["pty"] = v
            elif t == "user":
                cfg["user"] = v
            elif t == "password":
                cfg["secret"] = v
            elif t == "name":
                cfg["name"] = v
            elif t == "mru":
                cfg["mru"] = int(v)
            elif t == "mtu":
                o["mtu"] = int(v)
            elif t == "asyncmap":
                cfg["asyncmap"] = int(v, 16)
            elif t == "deflate":
                cfg["deflate"] = int(v.split(",")[0])
            elif t == "bsdcomp":
                cfg["bsdcomp"] = int(v.split(",")[0])
            elif t == "ipv6":
                a, _, b = v.partition(",")
                o["local6"], o["remote6"] = a or o["local6"], b or o["remote6"]
            elif t == "tun":
                o["tun"] = v
            elif t == "record":
                o["record"] = v
            elif t == "lcp-restart":
                cfg["restart"] = float(v)
        elif t == "slip":
            cfg["mode"] = "slip"
        elif t == "noauth":
            cfg["require"] = None
        elif t in ("require-pap", "+pap"):
            cfg["require"] = "pap"
        elif t in ("require-chap", "+chap"):
            cfg["require"] = "chap"
        elif t == "refuse-pap":
            cfg["accept"] = tuple(a for a in cfg.get("accept", DEFAULTS["accept"]) if a != "pap")
        elif t == "refuse-chap":
            cfg["accept"] = tuple(a for a in cfg.get("accept", DEFAULTS["accept"]) if a != "chap")
        elif t == "novj":
            cfg["vj"] = False
        elif t == "noccp":
            cfg["ccp"] = False
        elif t == "nodeflate":
            cfg["deflate"] = 0
        elif t == "nobsdcomp":
            cfg["bsdcomp"] = 0
        elif t == "noipv6":
            cfg["ipv6"] = False
        elif t == "+ipv6":
            cfg["ipv6"] = True
        elif t in ("noaccomp", "nopcomp"):
            cfg["compress_headers"] = False
        elif t == "default-asyncmap":
            cfg["asyncmap"] = None
        elif t in ("nodetach", "local", "modem", "crtscts", "noipdefault", "persist", "lock", "passive"):
            pass  # meaningless on a pty or already how this peer behaves
        elif t == "debug":
            cfg["verbose"] = True
        elif t == "sync":
            raise SystemExit("serial_peer: synchronous framing is not supported; use asynchronous")
        elif ":" in t and all(p == "" or p.count(".") == 3 for p in t.split(":")):
            a, b = t.split(":")
            if a:
                cfg["local"] = a
            if b:
                cfg["remote"] = b
        elif t.startswith("/dev/"):
            o["device"] = t
        elif t.isdigit():
            pass  # a line speed: the pty has none
        else:
            sys.stderr.write("serial_peer: option %r ignored\n" % t)
    return o


def spawn_pty(command):
    """COMMAND on a new pty's slave as its standard input and output; the
    master is ours (how a daemon runs a relay like PPPoE's)."""
    m, s = raw_pty_pair()
    p = subprocess.Popen(command, shell=True, stdin=s, stdout=s, close_fds=True, start_new_session=True)
    os.close(s)
    return m, p


def daemon_main(argv):
    o = parse_pppd_args(argv)
    child = None
    if o["pty"]:
        fd, child = spawn_pty(o["pty"])
    elif o["device"]:
        fd = open_line(o["device"])
    else:
        fd = 0
        if os.isatty(fd):
            tty.setraw(fd)
    cfg = dict(o["cfg"])
    for key, env in (("user", "SERIAL_PEER_USER"), ("secret", "SERIAL_PEER_SECRET")):
        if env in os.environ and key not in cfg:
            cfg[key] = os.environ[env]
    cfg.setdefault("verbose", True)
    cfg.setdefault("restart", 3.0)
    link = Link(fd, **cfg)
    loop = Loop()
    loop.add_link(link)
    tun = Tun(o["tun"], ip4(link.cfg["local"]), ip4(link.cfg["remote"]),
              o["local6"] if link.cfg["ipv6"] else None, o["remote6"], o["mtu"])
    relay(link, tun, loop)
    stopping = []

    def on_term(signum, frame):
        # Terminate-Request, then out once its Ack is in, or after a moment:
        # whoever signals waits about a second before it kills.
        stopping.append(time.monotonic() + 0.8)
        link.stop()
    signal.signal(signal.SIGTERM, on_term)
    link.start()
    try:
        while (fd in loop.readers and link.phase != "dead") or (link.cfg["mode"] == "slip" and not stopping):
            loop.run(lambda: bool(stopping) and (link.lcp.state in (CLOSED, STOPPED, INITIAL)
                                                 or time.monotonic() > stopping[0]), timeout=1.0)
            if child is not None and child.poll() is not None:
                break
            if stopping and (link.lcp.state in (CLOSED, STOPPED, INITIAL) or time.monotonic() > stopping[0]
                             or fd not in loop.readers):
                break
    except KeyboardInterrupt:
        pass
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
    return 0 if link.auth_failed is None else 1


# ---------------------------------------------------------------- self-check

def ip_packet(src, dst, payload, proto=253):  # 253: experimental, data to tshark
    h = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.randrange(65536), 0, 64, proto, 0,
                    src, dst)
    c = sum(struct.unpack(">10H", h))
    c = (c >> 16) + (c & 0xffff)
    c += c >> 16
    return h[:10] + struct.pack(">H", ~c & 0xffff) + h[12:] + payload


def tcp_stream(src, dst, n, size):
    """n segments of one TCP connection: what VJ compresses."""
    out, seq, ident = [], 1000, 7
    for i in range(n):
        data = bytes((i * 7 + j) & 0xff for j in range(size))
        tcp = struct.pack(">HHIIBBHHH", 40000, 5001, seq, 77, 5 << 4, 0x18, 8192, 0, 0) + data
        h = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), ident, 0x4000, 64, 6, 0, src, dst)
        c = sum(struct.unpack(">10H", h))
        c = (c >> 16) + (c & 0xffff)
        c += c >> 16
        out.append(h[:10] + struct.pack(">H", ~c & 0xffff) + h[12:] + tcp)
        seq += size
        ident += 1
    return out


def self_check():
    """Two instances over a pty pair, by table; returns the problems."""
    problems = []
    src, dst = ip4_bytes("192.0.2.1"), ip4_bytes("192.0.2.2")
    cases = [
        dict(name="deflate, vj, pap, map 0", a=dict(require="pap"), b=dict(bsdcomp=0),
             expect="deflate-15"),
        dict(name="bsd 12, vj, chap, map ffffffff", a=dict(require="chap", deflate=0, bsdcomp=12,
                                                            asyncmap=0xffffffff),
             b=dict(deflate=0, asyncmap=0xffffffff), expect="bsd-12"),
        dict(name="deflate window nak 10, no vj, no header compression",
             a=dict(vj=False, deflate=15, bsdcomp=0, compress_headers=False),
             b=dict(deflate=10, bsdcomp=0, vj=False), expect="deflate-10"),
        dict(name="no ccp, no ipv6", a=dict(ccp=False, ipv6=False), b=dict(ccp=False, ipv6=False), expect=None),
    ]
    for case in cases:
        m, s = raw_pty_pair()
        got = {"a": [], "b": []}
        la = Link(m, lambda v, p: got["a"].append(p), tag="a", restart=0.3,
                  local="192.0.2.1", remote="192.0.2.2", **case["a"])
        lb = Link(s, lambda v, p: got["b"].append(p), tag="b", restart=0.3,
                  local="192.0.2.2", remote="0.0.0.0", **case["b"])
        lb.cfg["users"] = {"peer": "sorvik-secret"}
        loop = Loop()
        loop.add_link(la)
        loop.add_link(lb)
        wire = bytearray()
        la_write = la.write
        la.write = lambda d: (wire.extend(d), la_write(d))
        la.start()
        lb.start()
        names = ["lcp", "ipcp"] + (["ipv6cp"] if case["a"].get("ipv6", True) else []) + \
            (["ccp"] if case["expect"] else [])
        tag = case["name"]
        if not loop.run(lambda: la.is_up(*names) and lb.is_up(*names), 15):
            problems.append("%s: not up: a %s b %s" % (tag, [(n, STATE_NAMES[getattr(la, n).state]) for n in names],
                                                      [(n, STATE_NAMES[getattr(lb, n).state]) for n in names]))
            os.close(m)
            os.close(s)
            continue
        if case["expect"] and (describe(la.comp_tx) != case["expect"] or describe(lb.comp_rx) != case["expect"]):
            problems.append("%s: compressors a->b %s/%s, expected %s" % (
                tag, describe(la.comp_tx), describe(lb.comp_rx), case["expect"]))
        if lb.ipcp.local != dst or la.ipcp.peer_addr != dst:
            problems.append("%s: b's address %s" % (tag, ip4(lb.ipcp.local)))
        # packets both ways: text (compressible), random (not), a TCP stream
        pkts = [ip_packet(src, dst, bytes(random.randrange(256) for _ in range(random.randrange(1, 1400))))
                for _ in range(20)] + [ip_packet(src, dst, b"abc" * 400) for _ in range(20)]
        pkts += tcp_stream(src, dst, 60, 500)
        v6 = bytes.fromhex("6000000000083b40") + bytes.fromhex("fe80" + "00" * 13 + "01") + \
            bytes.fromhex("fe80" + "00" * 13 + "02") + b"ipv6-pkt"
        if case["a"].get("ipv6", True):
            pkts.append(v6)
        for p in pkts:
            la.send_ip(p)
            lb.send_ip(p)
        loop.run(lambda: len(got["a"]) >= len(pkts) and len(got["b"]) >= len(pkts), 20)
        for side in "ab":
            if got[side] != pkts:
                problems.append("%s: %s received %d of %d packets intact" % (
                    tag, side, sum(1 for x, y in zip(got[side], pkts) if x == y), len(pkts)))
        if case["a"].get("vj", True) and la.vj_tx.n["compressed"] < 50:
            problems.append("%s: VJ compressed %d TCP segments" % (tag, la.vj_tx.n["compressed"]))
        if case["expect"] and la.stats["compressed_out"] < 20:
            problems.append("%s: %d packets compressed" % (tag, la.stats["compressed_out"]))
        # a corrupted frame: bad FCS, VJ tosses until a connection number, CCP resets
        if case["expect"]:
            got["b"].clear()
            lost = lb.stats["lost"]
            resets = la.ccp.resets_got
            stream = tcp_stream(src, dst, 8, 300)
            la.send_ip(stream[0])
            real = la.write
            la.write = lambda d: real(d[:len(d) // 2] + bytes([d[len(d) // 2] ^ 0x55]) + d[len(d) // 2 + 1:])
            la.send_ip(stream[1])
            la.write = real
            for p in stream[2:]:
                la.send_ip(p)
            loop.run(lambda: la.ccp.resets_got > resets and not lb.rx_resetting, 10)
            if lb.stats["lost"] != lost + 1:
                problems.append("%s: %d frames lost to a bad FCS, expected 1" % (tag, lb.stats["lost"] - lost))
            if la.ccp.resets_got != resets + 1 or lb.ccp.resets_acked < 1:
                problems.append("%s: Reset-Request %d, Reset-Ack %d" % (tag, la.ccp.resets_got - resets,
                                                                        lb.ccp.resets_acked))
            after = stream[2:]
            for p in after:
                la.send_ip(p)
            loop.run(lambda: got["b"][-1:] == after[-1:], 10)
            if got["b"][-len(after):] != after:
                problems.append("%s: after the reset the stream did not come through" % tag)
        la.write = la_write
        problems += ["%s: %s" % (tag, p) for p in tshark_problems(wire, case["expect"], case["a"].get("vj", True), case["a"].get("ipv6", True))]
        # terminate: both close
        la.stop()
        loop.run(lambda: la.lcp.state == CLOSED and lb.lcp.state in (STOPPED, STARTING, CLOSED, STOPPING), 10)
        if la.lcp.state != CLOSED:
            problems.append("%s: a's LCP %s after close" % (tag, STATE_NAMES[la.lcp.state]))
        print("self-check %s: %s" % (tag, "ok" if not any(p.startswith(tag) for p in problems) else "FAILED"))
        os.close(m)
        os.close(s)
    problems += slip_self_check()
    problems += frame_self_check()
    problems += pty_self_check()
    return problems


def tshark_problems(wire, ccp, vjc, ipv6):
    """What tshark makes of the frames one end sent: every control protocol
    seen, VJ and compressed data decoded, nothing malformed."""
    import tempfile
    h = AsyncHdlc()
    h.rx_accm = 0
    frames = [f for f in h.feed(bytes(wire)) if f is not None]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "f.pcap")
        write_pcap(path, [(0, f) for f in frames])
        r = subprocess.run(["tshark", "-n", "-r", path, "-T", "fields", "-e", "frame.protocols",
                            "-e", "_ws.malformed"], capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return ["tshark: %s" % r.stderr.strip()]
    lines = r.stdout.splitlines()
    seen = set(p for ln in lines for p in ln.split("\t")[0].split(":"))
    want = {"lcp", "ipcp"} | ({"ipv6cp"} if ipv6 else set()) | ({"ccp", "comp_data"} if ccp else set()) | ({"vjc"} if vjc and not ccp else set())
    out = ["tshark decoded %d frames of %d" % (len(lines), len(frames))] if len(lines) != len(frames) else []
    out += ["tshark saw no %s" % p for p in sorted(want - seen)]
    out += ["tshark: malformed frame %d" % (i + 1) for i, ln in enumerate(lines) if ln.split("\t")[1:2] not in ([], [""])]
    return out


def slip_self_check():
    problems = []
    m, s = raw_pty_pair()
    got = {"a": [], "b": []}
    la = Link(m, lambda v, p: got["a"].append(p), tag="sa", mode="slip")
    lb = Link(s, lambda v, p: got["b"].append(p), tag="sb", mode="slip")
    la.vj_tx = vj.Link()
    loop = Loop()
    loop.add_link(la)
    loop.add_link(lb)
    src, dst = ip4_bytes("203.0.113.1"), ip4_bytes("203.0.113.2")
    pkts = [ip_packet(src, dst, bytes([0xc0, 0xdb, 0xdc, 0xdd] * 50))] + tcp_stream(src, dst, 30, 200)
    for p in pkts:
        la.send_ip(p)
    loop.run(lambda: len(got["b"]) >= len(pkts), 10)
    if got["b"] != pkts:
        problems.append("slip: %d of %d packets intact" % (sum(1 for x, y in zip(got["b"], pkts) if x == y),
                                                          len(pkts)))
    if la.vj_tx.n["compressed"] < 25:
        problems.append("slip: VJ compressed %d" % la.vj_tx.n["compressed"])
    print("self-check slip with vj: %s" % ("ok" if not problems else "FAILED"))
    os.close(m)
    os.close(s)
    return problems


def frame_self_check():
    """FCS vectors and the record decoder on a record written here."""
    problems = []
    # RFC 1662's check: a frame followed by its FCS leaves the good residue
    for data in (b"", b"\x7e\x7d\x00\x1f", b"123456789", bytes(range(256))):
        if fcs16(with_fcs(data)) != FCS_GOOD:
            problems.append("fcs residue for %r" % data[:8])
    if fcs16(b"123456789") ^ 0xffff != 0x906e:
        problems.append("fcs of 123456789 is %#x, not 0x906e" % (fcs16(b"123456789") ^ 0xffff))
    h = AsyncHdlc()
    h.rx_accm = 0
    frame = b"\xff\x03\xc0\x21\x01\x01\x00\x04"
    enc = h.encode(frame, 0)
    if h.feed(enc) != [frame] or h.feed(enc[:-1] + b"\x7d\x7e") != [None] or h.aborts != 1:
        problems.append("hdlc decode or abort")
    bad = bytearray(enc)
    bad[3] ^= 1
    if h.feed(bytes(bad)) != [None] or h.bad_fcs != 1:
        problems.append("hdlc bad fcs not seen")
    import tempfile
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(bytes([REC_START_TIME]) + struct.pack(">I", 0))
        for chunk in (enc[:5], enc[5:]):
            f.write(bytes([REC_SENT]) + struct.pack(">H", len(chunk)) + chunk)
        f.write(bytes([REC_TIME_STEP, 3]))
        f.write(bytes([REC_RECV]) + struct.pack(">H", len(bad)) + bytes(bad))
    fr = record_frames(read_record(f.name))
    os.unlink(f.name)
    if [(t, g) for t, _, g in fr["sent"]] != [(0, True)] or [(t, g) for t, _, g in fr["received"]] != [(3, False)]:
        problems.append("record frames %r" % fr)
    print("self-check fcs, hdlc and records: %s" % ("ok" if not problems else "FAILED"))
    return problems


def tun_self_check():
    """Linux pings through a tun, this peer and a second instance that
    answers ICMP echo: the relay path, in a namespace of its own."""
    import netns_peer
    netns_peer.enter_namespace()
    m, s = raw_pty_pair()
    la = Link(m, tag="a", restart=0.3, local="192.0.2.1", remote="192.0.2.2")
    lb = Link(s, tag="b", restart=0.3, local="192.0.2.2", remote="192.0.2.1")

    def answer(v, p):
        if v == 4 and p[9] == 1 and p[20] == 8:
            ihl = (p[0] & 15) * 4
            icmp = bytearray(p[ihl:])
            icmp[0] = 0
            icmp[2:4] = b"\0\0"
            c = sum(struct.unpack(">%dH" % (len(icmp) // 2), bytes(icmp[:len(icmp) // 2 * 2])))
            if len(icmp) & 1:
                c += icmp[-1] << 8
            c = (c >> 16) + (c & 0xffff)
            c += c >> 16
            icmp[2:4] = struct.pack(">H", ~c & 0xffff)
            lb.send_ip(ip_packet(p[16:20], p[12:16], bytes(icmp), 1))
    lb.on_ip = answer
    loop = Loop()
    loop.add_link(la)
    loop.add_link(lb)
    tun = Tun("sptest0", "192.0.2.1", "192.0.2.2")
    relay(la, tun, loop)
    la.start()
    lb.start()
    if not loop.run(lambda: la.is_up("lcp", "ipcp", "ccp") and lb.is_up("lcp", "ipcp", "ccp"), 15):
        return ["tun: link not up"]
    p = subprocess.Popen(["ping", "-c", "3", "-i", "0.2", "-s", "1400", "-W", "5", "192.0.2.2"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    loop.run(lambda: p.poll() is not None, 30)
    out = p.communicate()[0].decode()
    ok = p.returncode == 0 and " 0% packet loss" in out
    print("self-check tun relay, ping -s 1400: %s" % ("ok" if ok else "FAILED"))
    return [] if ok else ["tun: ping failed: %s" % out.strip()]


def answer_main():
    """The far end for the pty check: PPP on standard input (a pty), every
    IP packet sent back with its addresses swapped, out on Terminate."""
    link = Link(0, restart=0.3, local="192.0.2.2", remote="192.0.2.1")

    def back(v, p):
        if v == 4 and len(p) >= 20:
            link.send_ip(p[:12] + p[16:20] + p[12:16] + p[20:])
    link.on_ip = back
    loop = Loop()
    loop.add_link(link)
    link.start()
    loop.run(lambda: link.lcp.opened_count > 0 and link.phase == "dead", 60)
    return 0


def pty_self_check():
    """The pppd-style entry's pieces: the argument words a PPPoE server
    gives its daemon, and a command on a pty as the far end, which leaves
    on our Terminate."""
    problems = []
    o = parse_pppd_args(shlex.split(
        "pty \"/usr/sbin/pppoe -n -I np0 -e 1:00:00:5e:00:53:01 -S ''\" file /dev/null "
        "198.51.100.1:198.51.100.2 nodetach noaccomp nopcomp default-asyncmap mru 1492 mtu 1492 "
        "require-chap user board password s3"))
    want = dict(pty="/usr/sbin/pppoe -n -I np0 -e 1:00:00:5e:00:53:01 -S ''", mtu=1492)
    cfg = dict(local="198.51.100.1", remote="198.51.100.2", compress_headers=False, asyncmap=None, mru=1492,
               require="chap", user="board", secret="s3")
    problems += ["pppd words: %s is %r, not %r" % (k, o[k], v) for k, v in want.items() if o[k] != v]
    problems += ["pppd words: %s is %r, not %r" % (k, o["cfg"].get(k), v) for k, v in cfg.items()
                 if o["cfg"].get(k) != v]
    fd, child = spawn_pty("%s %s --answer" % (sys.executable, os.path.abspath(__file__)))
    got = []
    link = Link(fd, lambda v, p: got.append(p), tag="pty", restart=0.3, local="192.0.2.1", remote="192.0.2.2")
    loop = Loop()
    loop.add_link(link)
    link.start()
    if not loop.run(lambda: link.is_up("lcp", "ipcp", "ccp"), 30):
        problems.append("pty: the command's link did not come up")
    else:
        src, dst = ip4_bytes("192.0.2.1"), ip4_bytes("192.0.2.2")
        pkts = [ip_packet(src, dst, bytes([i]) * (40 * i + 1)) for i in range(10)]
        for p in pkts:
            link.send_ip(p)
        loop.run(lambda: len(got) >= len(pkts), 10)
        if [g[16:20] + g[12:16] + g[20:] for g in got] != [p[12:] for p in pkts]:
            problems.append("pty: %d of %d packets came back" % (len(got), len(pkts)))
        link.stop()
        loop.run(lambda: child.poll() is not None, 15)
        if child.poll() is None:
            problems.append("pty: the command did not leave after our Terminate")
    if child.poll() is None:
        child.kill()
    child.wait()
    os.close(fd)
    print("self-check pppd words and a pty command: %s" % ("ok" if not problems else "FAILED"))
    return problems


def tool_main(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="serial_peer.py")
    ap.add_argument("--self-check", action="store_true")
    ap.add_argument("--tun-check", action="store_true", help="also ping through a tun (needs root)")
    ap.add_argument("--decode", metavar="RECORD")
    ap.add_argument("--pcap", metavar="OUT")
    ap.add_argument("--answer", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--strip", metavar="DEVICE", help="be a STRIP modem on DEVICE, Linux's end on a tun")
    ap.add_argument("--strip-self-check", action="store_true")
    ap.add_argument("--tun", default="stpeer0")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args(argv)
    if a.answer:
        return answer_main()
    if a.strip_self_check:
        problems = strip_self_check()
        if problems:
            print("FAIL:\n  " + "\n  ".join(problems))
            return 1
        print("serial_peer strip self-check: all cases ok")
        return 0
    if a.strip:
        return strip_main(a.strip, a.tun, a.verbose)
    if a.self_check:
        problems = self_check()
        if a.tun_check:
            problems += tun_self_check()
        if problems:
            print("FAIL:\n  " + "\n  ".join(problems))
            return 1
        print("serial_peer self-check: all cases ok")
        return 0
    if a.decode:
        fr = record_frames(read_record(a.decode))
        bad = 0
        for d in ("sent", "received"):
            for when, f, good in fr[d]:
                print("%s %d.%d %s %s" % (d, when // 10, when % 10, "ok " if good else "BAD", f[:-2].hex()))
                bad += not good
        if a.pcap:
            write_pcap(a.pcap, [(w, f[:-2]) for d in ("sent", "received") for w, f, g in fr[d] if g])
        return 1 if bad else 0
    ap.print_help()
    return 2


if __name__ == "__main__":
    args = sys.argv[1:]
    sys.exit(tool_main(args) if args and args[0].startswith("--") else daemon_main(args))
