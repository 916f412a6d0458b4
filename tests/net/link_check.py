#!/usr/bin/env python3
"""An Ethernet card on the board against Linux on the other end of the wire.

One suite per card configuration (SUITES in tests/net/link_suites.py): the
test image boots in the emulator with the caches modelled (--cache strict)
and the card on a tap of a network namespace of its own
(tests/net/netns_peer.py), configures the machine so the driver attaches,
and runs tests/user/link_frames.c on the interface with the suite's
commands (tests/net/link_board_test.cpp).  Each boot groups several cases;
a case gives the board its commands, does Linux's part when the board says
it is ready (sending with AF_PACKET and scapy, joining nothing, setting the
tap down and up) and judges the board's lines, the kernel's console and
tcpdump's capture of the tap:

  up         the link active before anything is sent, as a user waits
  exchange   seeded frames of 14-1514 bytes (type 0x88b5) both ways: the
             capture holds the board's frames exactly (short ones padded to
             60 with zeros), the board read Linux's frames exactly (padded)
  media      a media word set, the active word and status after the link
             settles as the emulated PHY and partner resolve it, and frames
             pass
  multicast  frames to joined, unjoined-but-colliding (the chip's hash,
             from zlib.crc32), unjoined, broadcast and foreign addresses;
             the kernel's capture sees exactly the predicted set, all of
             them when promiscuous
  errors     the emulator's faults and floods; the driver's console lines,
             then frames pass again
  link       the tap down and up: routing messages with the link state,
             frames written while it was down sent once it is up
  misfits    giants and runts among good frames: only the good ones read
  starve     every mbuf cluster taken away while frames arrive: the frames
             after it are read whole

Any missing tool, namespace, tap or line is a failure, never a skip.
"""
import argparse
import os
import queue
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import netns_peer  # noqa: E402
from netns_peer import BOARD_MAC, PEER_MAC, padded, frame_hash, seeded_frames  # noqa: E402
import link_suites  # noqa: E402

BCAST = b"\xff" * 6
USER = "# user: "  # the test kernel's marking of a user program's output


class CheckError(Exception):
    pass


def mac_hex(m):
    return m.hex()


def mend_user_mark(first, second):
    """(kernel line, user line) when first is a user line's mark cut short
    by a kernel message and second the rest of that user line; else None."""
    for k in range(len(USER) - 1, 1, -1):
        if first.startswith(USER[:k]) and second.startswith(USER[k:]) and len(first) > k:
            return first[k:], USER + second[len(USER) - k:]
    return None


def end_frame(tag, src=PEER_MAC):
    return padded(BCAST + src + b"\x88\xb5" + b"END!" + tag.encode())


class Board:
    """The emulator running the test image; its console read line by line
    as it comes, and the board's readiness handed to the case waiting for
    it."""

    def __init__(self, peer, argv, log_path, timeout):
        self.lines = []
        self.ready = {}
        self.rx_counts = {}
        self.cond = threading.Condition()
        self.log = open(log_path, "w")
        self.proc = (peer.spawn if peer else subprocess.Popen)(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.argv = argv
        self.deadline = time.monotonic() + timeout
        self.stderr = []
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._err.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode(errors="replace"))

    def pump(self, handlers):
        """Reads the console until the emulator ends; on "lfready TAG" runs
        handlers[TAG] in a thread of its own."""
        workers = []
        errors = queue.Queue()
        buf = b""
        fd = self.proc.stdout.fileno()

        def take(line):
            self.lines.append(line)
            text = line[len(USER):] if line.startswith(USER) else line
            w = text.split()
            if len(w) >= 2 and w[0] == "lfrx":
                with self.cond:
                    self.rx_counts[w[1]] = self.rx_counts.get(w[1], 0) + 1
                    self.cond.notify_all()
            if len(w) == 2 and w[0] == "lfready":
                tag = w[1]
                with self.cond:
                    self.ready[tag] = True
                    self.cond.notify_all()
                h = handlers.get(tag)
                if h is None:
                    errors.put("the board is ready for %s, which no case handles" % tag)
                    return

                def run(h=h, tag=tag):
                    try:
                        h(self)
                    except Exception as e:  # noqa: BLE001 - reported as the case's failure
                        errors.put("%s: %s" % (tag, e))
                        # The board would only wait for what never comes.
                        self.proc.kill()
                t = threading.Thread(target=run, daemon=True)
                t.start()
                workers.append(t)

        # A kernel message written while a user line was on its way may
        # split that line's mark: "# us" + message, then "er: ..." next.
        # Such a line waits for the next one, which mends it.
        pending = None
        while True:
            left = self.deadline - time.monotonic()
            if left <= 0:
                self.proc.kill()
                raise CheckError("the board did not finish in time")
            r, _, _ = select.select([fd], [], [], min(left, 1.0))
            if not r:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\n" in buf:
                raw, buf = buf.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                self.log.write(line + "\n")
                if pending is not None:
                    mended = mend_user_mark(pending, line)
                    if mended:
                        take(mended[0])
                        line = mended[1]
                    else:
                        take(pending)
                    pending = None
                if not line.startswith(USER) and any(line.startswith(USER[:k]) for k in range(2, len(USER))):
                    pending = line
                else:
                    take(line)
        if pending is not None:
            take(pending)
        self.proc.wait()
        self.log.close()
        for t in workers:
            t.join(30)
        self.status = self.proc.returncode
        problems = []
        while not errors.empty():
            problems.append(errors.get())
        return problems

    def wait_rx(self, tag, count, timeout=60):
        """Waits until the board has printed `count` lfrx lines for tag."""
        end = time.monotonic() + timeout
        with self.cond:
            while self.rx_counts.get(tag, 0) < count:
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.5))
        return True

    def user_lines(self, word, tag=None):
        out = []
        for line in self.lines:
            text = line[len(USER):] if line.startswith(USER) else line
            w = text.split()
            if w and w[0] == word and (tag is None or (len(w) > 1 and w[1] == tag)):
                out.append(w)
        return out

    def console(self):
        return "\n".join(self.lines)


def send_paced(peer, board, tag, frames, window=8, gap=0.0):
    """Sends frames to the board, alternating AF_PACKET and scapy, with at
    most `window` not yet printed by the board (every frame is printed),
    then the end frame."""
    for i, f in enumerate(frames):
        if i >= window and not board.wait_rx(tag, i - window + 1):
            raise CheckError("the board printed %d of the first %d frames" % (board.rx_counts.get(tag, 0), i - window + 1))
        (peer.send_raw if i % 2 == 0 else peer.send_scapy)(f)
        if gap:
            time.sleep(gap)
    board.wait_rx(tag, len(frames), timeout=30)
    peer.send_raw(end_frame(tag))


def send_all(peer, tag, frames, gap=0.05):
    """Frames the board may or may not take: one at a time, then the end
    frame."""
    for i, f in enumerate(frames):
        (peer.send_raw if i % 2 == 0 else peer.send_scapy)(f)
        time.sleep(gap)
    time.sleep(0.5)
    peer.send_raw(end_frame(tag))


RX_RECORD = re.compile(r"(\d+) ([0-9a-f]{8})")


def rx_record(text, tail):
    """(length, crc) of an lfrx line's "LENGTH CRC" part, or None.  A kernel
    message written while the line was on its way lands inside it whole, and
    the line's rest ends up on the next console line (tail): the record is
    the one way of cutting the message out that leaves a whole record.  The
    message's first characters may be hex digits ("ex0: ..."), so the part
    alone must not be read as a record where it is not one."""
    m = RX_RECORD.fullmatch(text)
    if m is None:
        cuts = [text[:p] + tail for p in range(len(text)) if RX_RECORD.fullmatch(text[:p] + tail)]
        if len(cuts) != 1:
            return None
        m = RX_RECORD.fullmatch(cuts[0])
    return int(m.group(1)), int(m.group(2), 16)


def rx_hashes(board, tag, torn_ok=False):
    """The board's lines for the frames it read (rx_record mends those a
    kernel message cut); a broken record is an error, or with torn_ok (for
    floods, where frames may be missing anyway) a frame left out."""
    got = []
    head = "lfrx %s " % tag
    for i, line in enumerate(board.lines):
        text = line[len(USER):] if line.startswith(USER) else line
        if not text.startswith(head):
            continue
        tail = board.lines[i + 1] if i + 1 < len(board.lines) else ""
        r = rx_record(text[len(head):], tail)
        if r is not None:
            got.append(r)
        elif not torn_ok:
            raise CheckError("rx %s: a torn line %r" % (tag, text))
    ends = board.user_lines("lfend", tag)
    if len(ends) != 1:
        raise CheckError("rx %s did not end (no end frame read)" % tag)
    return got


def compare_rx(tag, got, want, names=None):
    if got == want:
        return []
    bad = ["rx %s: the board read %d frames, Linux sent %d that it must read" % (tag, len(got), len(want))]
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else None
        w = want[i] if i < len(want) else None
        if g != w:
            what = names[i] if names and i < len(names) else "frame %d" % i
            bad.append("  %s: board %s, want %s" % (what, g, w))
            if len(bad) > 12:
                break
    return bad


def board_frames(captured, src=BOARD_MAC):
    return [f for _, _, f, _ in captured if f[6:12] == src and f[12:14] == b"\x88\xb5"]


def compare_tx(what, got, want):
    if got == want:
        return []
    bad = ["%s: the capture holds %d of the board's frames, it wrote %d" % (what, len(got), len(want))]
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else None
        w = want[i] if i < len(want) else None
        if g != w:
            bad.append("  frame %d: captured %s, want %s" % (
                i, "none" if g is None else "%d bytes crc %08x" % frame_hash(g),
                "none" if w is None else "%d bytes crc %08x" % frame_hash(w)))
            if len(bad) > 12:
                break
    return bad


# ---- the cases ------------------------------------------------------------

class Case:
    """commands(): the board's words; handlers(): {tag: fn(board)} for the
    host's part; check(board, captured, suite): problems."""
    tx_frames = ()  # the board's frames, in order, as the capture must hold them

    def handlers(self, peer):
        return {}

    def boot_args(self):
        """Boot words beyond the frame program's commands."""
        return []


class Exchange(Case):
    def __init__(self, tag, tx_seed, ntx, rx_seed, nrx):
        self.tag, self.ntx, self.nrx = tag, ntx, nrx
        self.tx_seed, self.rx_seed = tx_seed, rx_seed
        self.tx = seeded_frames(tx_seed, ntx, PEER_MAC, BOARD_MAC) if ntx else []
        self.rx = seeded_frames(rx_seed, nrx, BOARD_MAC, PEER_MAC) if nrx else []
        self.tx_frames = [padded(f) for f in self.tx]

    def commands(self):
        c = []
        if self.ntx:
            c += ["tx", str(self.tx_seed), str(self.ntx)]
        if self.nrx:
            c += ["rx", self.tag]
        return c

    def handlers(self, peer):
        return {self.tag: lambda b: send_paced(peer, b, self.tag, self.rx)} if self.nrx else {}

    def check(self, board, captured, suite):
        bad = []
        if self.ntx:
            written = board.user_lines("lftx")
            if not any(w[1] == str(self.ntx) for w in written):
                bad.append("%s: the board did not write its %d frames" % (self.tag, self.ntx))
        if self.nrx:
            bad += compare_rx(self.tag, rx_hashes(board, self.tag), [frame_hash(padded(f)) for f in self.rx])
        return bad


# Media words (the interface layer's): Ethernet, subtypes, full duplex.
IFM_ETHER, IFM_AUTO, IFM_10_T, IFM_100_TX, IFM_100_T4, IFM_NONE = 0x20, 0, 3, 6, 8, 2
IFM_10_2, IFM_10_5 = 4, 5
IFM_FDX, IFM_HDX = 0x00100000, 0x00200000
IFM_AVALID, IFM_ACTIVE = 1, 2
MEDIA = {"auto": IFM_ETHER | IFM_AUTO, "10baseT": IFM_ETHER | IFM_10_T,
         "10baseT-FDX": IFM_ETHER | IFM_10_T | IFM_FDX, "100baseTX": IFM_ETHER | IFM_100_TX,
         "100baseTX-FDX": IFM_ETHER | IFM_100_TX | IFM_FDX, "100baseT4": IFM_ETHER | IFM_100_T4,
         "10base2": IFM_ETHER | IFM_10_2, "10base5": IFM_ETHER | IFM_10_5}
IFM_100_FX = 7
# Annex 28B's priority, highest first, with the partner ability bits.
PRIORITY = [("100baseTX-FDX", 0x0100), ("100baseT4", 0x0200), ("100baseTX", 0x0080),
            ("10baseT-FDX", 0x0040), ("10baseT", 0x0020)]
ABILITY = {name: bit for name, bit in PRIORITY}


def partner_bits(partner):
    return sum(ABILITY[p] for p in partner.split("+"))


def resolve(ours, partner, aneg=True):
    """What the link comes up as: the best ability both offer (both
    negotiate), or the partner's speed at half duplex (parallel detection
    when it does not)."""
    bits = partner_bits(partner)
    if not aneg:
        for name in ("100baseTX", "10baseT"):
            if bits & (ABILITY[name] | ABILITY[name + "-FDX"]) and name in ours:
                return name
        return None
    for name, bit in PRIORITY:
        if bits & bit and name in ours:
            return name
    return None


class Media(Case):
    """Sets each media word in turn; after each, the active word and status
    the PHY reports, then a few frames each way over it."""

    def __init__(self, tag, words, partner, ours, aneg=True, settle=8):
        self.tag, self.words, self.partner, self.ours, self.aneg, self.settle = tag, words, partner, ours, aneg, settle
        self.exchanges = [Exchange("%s%d" % (tag, i), 90 + i, 6, 95 + i, 6) for i in range(len(words))]
        self.tx_frames = [f for e in self.exchanges for f in e.tx_frames]

    def commands(self):
        c = []
        for i, w in enumerate(self.words):
            c += ["m", "%x" % MEDIA[w], "ms", "%s%dm" % (self.tag, i), str(self.settle)]
            c += self.exchanges[i].commands()
        return c

    def handlers(self, peer):
        h = {}
        for e in self.exchanges:
            h.update(e.handlers(peer))
        return h

    def check(self, board, captured, suite):
        bad = []
        for i, w in enumerate(self.words):
            tag = "%s%dm" % (self.tag, i)
            got = board.user_lines("lfmedia", tag)
            want = resolve(self.ours, self.partner, self.aneg) if w == "auto" else w
            if len(got) != 1:
                bad.append("media %s: no status line" % w)
                continue
            cur, active, status = (int(x, 16) for x in got[0][2:5])
            want_active = MEDIA[want] if want else IFM_ETHER | IFM_NONE
            # A negotiated half-duplex result says so; a fixed medium is
            # the entry's word.
            if w == "auto" and want and not want_active & IFM_FDX:
                want_active |= IFM_HDX
            if cur != MEDIA[w]:
                bad.append("media %s: current word %#x, want %#x" % (w, cur, MEDIA[w]))
            if status != (IFM_AVALID | IFM_ACTIVE if want else IFM_AVALID):
                bad.append("media %s against %s: status %#x" % (w, self.partner, status))
            # The instance and driver option bits are the driver's.
            # The instance bits, and flow control, are the driver's.
            if active & 0x0fffffff & ~0x00400000 != want_active:
                bad.append("media %s against %s: active %#x, the model resolves %s (%#x)" % (
                    w, self.partner, active, want, want_active))
            bad += self.exchanges[i].check(board, captured, suite)
        return bad


def ether_crc32_le(addr):
    return zlib.crc32(addr) ^ 0xFFFFFFFF


def bitrev32(v):
    return int("{:032b}".format(v)[::-1], 2)


# The chips' multicast hashes: the bucket of an address, and how many.
HASHES = {
    "dec512": (lambda a: ether_crc32_le(a) & 511, 512),
    "dec128": (lambda a: ether_crc32_le(a) & 127, 128),
    "winbond": (lambda a: (zlib.crc32(a) >> 26) & 63, 64),
    "admtek": (lambda a: ether_crc32_le(a) & 63, 64),
    "asix": (lambda a: bitrev32(ether_crc32_le(a)) >> 26, 64),
    # No hash: every multicast frame comes in.
    "all": (lambda a: 0, 1),
    # The top 6 bits of the big-endian CRC: zlib's register bit-reversed.
    "epic": (lambda a: bitrev32(ether_crc32_le(a)) >> 26, 64),
    # The 3c90x's: the big-endian CRC's low byte.
    "xl256": (lambda a: bitrev32(ether_crc32_le(a)) & 0xFF, 256),
    # The MB86960's 64-bit filter: the little-endian CRC's top six bits.
    "mb86960": (lambda a: ether_crc32_le(a) >> 26, 64),
    # The sip chips': the big-endian CRC's top 7 or 8 bits (SiS), 9
    # (DP83815) or 11 (DP83820).
    "sis128": (lambda a: bitrev32(ether_crc32_le(a)) >> 25, 128),
    "sis256": (lambda a: bitrev32(ether_crc32_le(a)) >> 24, 256),
    "ns512": (lambda a: bitrev32(ether_crc32_le(a)) >> 23, 512),
    "ns2048": (lambda a: bitrev32(ether_crc32_le(a)) >> 21, 2048),
}
# Filters that hold a list of exact addresses up to a number of groups and
# take every multicast frame beyond it.
EXACT = {"exact80": 80}


def group(n):
    return bytes([0x01, 0x00, 0x5e, 0x90, 0x10, n])


class Multicast(Case):
    """Joins `njoin` groups (more than 14 puts the setup-frame chips into
    hashing), then frames to: each joined group, an unjoined group in a
    joined group's bucket, unjoined groups in free buckets, broadcast, a
    foreign station, the board itself.  Read once normally, once
    promiscuous."""

    def __init__(self, tag, filt, njoin, perfect_upto=14, hash_only=False, allmulti=False, listed=0):
        """allmulti: the filter is open to every group (the driver's rule
        for the medium), so unjoined groups pass too."""
        self.tag, self.filt, self.njoin = tag, filt, njoin
        if filt in EXACT:
            # `listed`: groups the interface holds besides these.
            self._exact(njoin + listed > EXACT[filt])
            return
        bucket, size = HASHES[filt]
        joined = [group(1 + i) for i in range(njoin)]
        # A setup-frame chip filters perfectly up to 14 groups.
        hashing = filt not in ("dec512", "dec128") or njoin > perfect_upto
        used = {bucket(g) for g in joined}
        if hashing:
            used.add(bucket(BCAST))
            if hash_only:
                used.add(bucket(BOARD_MAC))
        cands = [bytes([0x01, 0x00, 0x5e, 0x90, 0x10 + (n >> 8), n & 0xFF]) for n in range(64, 64 + 4096)]
        colliding = next(c for c in cands if bucket(c) == bucket(joined[0]) and c not in joined)
        free = [c for c in cands if bucket(c) not in used][:2]
        if filt == "all":
            free = [c for c in cands if c != colliding][:2]
        foreign = next(bytes.fromhex("00005e0053%02x" % n) for n in range(0x10, 0xf0)
                       if not hash_only or bucket(bytes.fromhex("00005e0053%02x" % n)) not in used)
        self.joined = joined
        self.targets = ([("joined %s" % mac_hex(g), g, True) for g in joined[:3]]
                        + [("colliding %s (bucket %d)" % (mac_hex(colliding), bucket(colliding)), colliding,
                            hashing or allmulti)]
                        + [("unjoined %s" % mac_hex(c), c, allmulti or filt == "all") for c in free]
                        + [("broadcast", BCAST, True),
                           ("foreign %s" % mac_hex(foreign), foreign, False),
                           ("the board", BOARD_MAC, True)])
        self.frames = []
        for i, (_, dst, _) in enumerate(self.targets):
            body = seeded_frames(700 + i, 9, dst, PEER_MAC)[8]
            self.frames.append(body)

    def _exact(self, allmulti):
        """An exact list: no group shares a slot; past its size every
        multicast frame is taken."""
        joined = [group(1 + i) for i in range(self.njoin)]
        unjoined = [bytes([0x01, 0x00, 0x5e, 0x90, 0x11, n]) for n in (1, 2, 3)]
        foreign = bytes.fromhex("00005e005310")
        self.joined = joined
        self.targets = ([("joined %s" % mac_hex(g), g, True) for g in joined[:3]]
                        + [("joined %s (the last)" % mac_hex(joined[-1]), joined[-1], True)]
                        + [("unjoined %s" % mac_hex(c), c, allmulti) for c in unjoined]
                        + [("broadcast", BCAST, True),
                           ("foreign %s" % mac_hex(foreign), foreign, False),
                           ("the board", BOARD_MAC, True)])
        self.frames = [seeded_frames(700 + i, 9, dst, PEER_MAC)[8] for i, (_, dst, _) in enumerate(self.targets)]

    def commands(self):
        # The groups are 01:00:5e:90:10:01 on (link_frames.c's j).
        return ["j", str(self.njoin), "rx", self.tag, "p", "rx", self.tag + "p", "P"]

    def handlers(self, peer):
        return {self.tag: lambda b: send_all(peer, self.tag, self.frames),
                self.tag + "p": lambda b: send_all(peer, self.tag + "p", self.frames)}

    def check(self, board, captured, suite):
        bad = []
        want = [(n, frame_hash(padded(f))) for (n, _, take), f in zip(self.targets, self.frames) if take]
        got = rx_hashes(board, self.tag)
        bad += compare_rx(self.tag, got, [h for _, h in want], [n for n, _ in want])
        names = [n for n, _, _ in self.targets]
        bad += compare_rx(self.tag + "p", rx_hashes(board, self.tag + "p"),
                          [frame_hash(padded(f)) for f in self.frames], names)
        return bad


class ConsoleLines(Case):
    """A fault the emulator injects or a flood: the driver's lines on the
    console (each a regular expression, in order), then an exchange."""

    # The source of frames sent into the fault, which the exact comparison
    # of the board's frames leaves out: some of them may be lost to it.
    FAULT_SRC = bytes.fromhex("00005e00530a")

    def __init__(self, tag, lines, flood=0, flood_len=1514, exchange=True, into_fault=0, lost_ok=2, flood_lost=True,
                 whole=False, settle=0, flood_read=True):
        self.tag, self.lines, self.flood, self.flood_len = tag, lines, flood, flood_len
        # flood_read: the board reads some of the flood (a chip that starts
        # its ring afresh on an overwrite may lose all of a burst).
        self.flood_read = flood_read
        # settle: milliseconds the board waits after sending into the fault,
        # for a recovery that comes only from its watchdog.
        self.settle = settle
        # flood_lost: the flood must lose frames (else it may lose some).
        self.flood_lost = flood_lost
        # whole: a fault the chip recovers from by itself loses nothing,
        # repeats nothing and keeps the order.
        self.into_fault, self.lost_ok, self.whole = into_fault, lost_ok, whole
        self.after = Exchange(tag + "x", 31, 20, 32, 20) if exchange else None
        self.tx_frames = self.after.tx_frames if self.after else []
        if flood:
            self.flood_frames = [BOARD_MAC + PEER_MAC + b"\x88\xb5" + bytes([i & 0xFF]) * (flood_len - 14)
                                 for i in range(flood)]

    def commands(self):
        c = []
        if self.into_fault:
            c += ["src", mac_hex(self.FAULT_SRC), "tx", "61", str(self.into_fault), "src", mac_hex(BOARD_MAC)]
        if self.settle:
            c += ["sleep", str(self.settle)]
        if self.flood:
            c += ["rx", self.tag]
        if self.after:
            c += self.after.commands()
        return c

    def handlers(self, peer):
        h = self.after.handlers(peer) if self.after else {}
        if self.flood:
            def flood(board):
                s = peer.raw_socket()
                for f in self.flood_frames:
                    s.send(f)
                time.sleep(1.0)
                peer.send_raw(end_frame(self.tag))
            h[self.tag] = flood
        return h

    def check(self, board, captured, suite):
        bad = []
        text = board.console()
        pos = 0
        for pattern in self.lines:
            m = re.compile(pattern).search(text, pos)
            if not m:
                bad.append("%s: no console line matching %r" % (self.tag, pattern))
                break
            pos = m.end()
        if self.into_fault:
            sent = board_frames(captured, self.FAULT_SRC)
            want = [padded(f) for f in seeded_frames(61, self.into_fault, PEER_MAC, self.FAULT_SRC)]
            if self.whole:
                if sent != want:
                    bad.append("%s: %d frames captured of the %d sent into the fault, %d of them in their place" % (
                        self.tag, len(sent), self.into_fault, sum(a == b for a, b in zip(sent, want))))
            elif len(sent) < self.into_fault - self.lost_ok or any(f not in want for f in sent):
                bad.append("%s: %d of the %d frames sent into the fault captured whole" % (
                    self.tag, sum(f in want for f in sent), self.into_fault))
        if self.flood:
            got = rx_hashes(board, self.tag, torn_ok=True)
            # A flood overruns the ring: some frames, not all.  A single
            # frame longer than a buffer spills: none.
            limit = self.flood if self.flood_lost else self.flood + 1
            least = 1 if self.flood_read else 0
            if not (least <= len(got) < limit if self.flood > 1 else not got):
                bad.append("%s: the board read %d of %d flooded frames" % (self.tag, len(got), self.flood))
            # What it read is some of the flood, whole and in order.
            hashes = [frame_hash(f) for f in self.flood_frames]
            it = iter(hashes)
            if not all(any(g == h for h in it) for g in got):
                bad.append("%s: frames read that are not the flood's, or out of order" % self.tag)
        if self.after:
            bad += self.after.check(board, captured, suite)
        return bad


class Packed(ConsoleLines):
    """Small frames arriving back to back on a chip that packs what waits
    into one bulk-in transfer: the driver walks every frame of a transfer,
    so all are read, whole and in order, in fewer transfers than frames."""

    def __init__(self, tag, n=40):
        super().__init__(tag, [], flood=n, flood_len=60, exchange=False, flood_lost=False)

    def check(self, board, captured, suite):
        bad = super().check(board, captured, suite)
        got = rx_hashes(board, self.tag, torn_ok=True)
        if len(got) != self.flood:
            bad.append("%s: the board read %d of %d small frames" % (self.tag, len(got), self.flood))
        m = re.search(r"bulk-in (\d+) frames in (\d+) transfers", "".join(board.stderr))
        if not m:
            bad.append("%s: the emulator gave no bulk-in count" % self.tag)
        elif int(m.group(2)) >= int(m.group(1)):
            bad.append("%s: %s frames went in %s bulk-in transfers: none shared one" % (
                self.tag, m.group(1), m.group(2)))
        return bad


class Debug(Case):
    """Sets the interface's debug flag, under which a driver prints the
    faults it recovers from."""

    def commands(self):
        return ["dbg"]

    def check(self, board, captured, suite):
        return []


class MediaAs(Case):
    """Media words set in turn, each with the active word and status the
    driver must report (None: any active word), then frames each way: for
    media beside the PHY's (a coaxial port) and media the PHY reports as
    another (fibre through a copper PHY's status)."""

    def __init__(self, tag, entries, settle=8):
        self.tag, self.entries, self.settle = tag, entries, settle
        self.exchanges = [Exchange("%s%d" % (tag, i), 80 + i, 6, 85 + i, 6) for i in range(len(entries))]
        self.tx_frames = [f for e in self.exchanges for f in e.tx_frames]

    def commands(self):
        c = []
        for i, (word, _, _) in enumerate(self.entries):
            c += ["m", "%x" % word, "ms", "%s%dm" % (self.tag, i), str(self.settle)]
            c += self.exchanges[i].commands()
        return c

    def handlers(self, peer):
        h = {}
        for e in self.exchanges:
            h.update(e.handlers(peer))
        return h

    def check(self, board, captured, suite):
        bad = []
        for i, (word, want_active, want_status) in enumerate(self.entries):
            got = board.user_lines("lfmedia", "%s%dm" % (self.tag, i))
            if len(got) != 1:
                bad.append("media %#x: no status line" % word)
                continue
            cur, active, status = (int(x, 16) for x in got[0][2:5])
            if cur != word:
                bad.append("media %#x: current word %#x" % (word, cur))
            if status != want_status:
                bad.append("media %#x: status %#x, want %#x" % (word, status, want_status))
            if want_active is not None and active & 0x0fffffff & ~0x00400000 != want_active:
                bad.append("media %#x: active %#x, want %#x" % (word, active, want_active))
            bad += self.exchanges[i].check(board, captured, suite)
        return bad


class InetEcho(Case):
    """IPv4 and TCP over the card: the board pings Linux, then Linux sends a
    seeded mebibyte through the board's TCP echo and reads it back, equal
    by SHA-256; tshark finds no bad IP or TCP checksum in the capture.
    The boot's peer holds LINUX_ADDR (its "addr")."""

    LINUX, BOARD, PORT = "192.0.2.1", "192.0.2.2", 5001

    def __init__(self, tag, seed=57, size=1 << 20, pings=3):
        import random
        self.tag, self.size, self.pings = tag, size, pings
        self.data = random.Random(seed).randbytes(size)
        self.back = None
        self.error = None

    def commands(self):
        return []

    def boot_args(self):
        # The ping program adds the address; the echo runs after it.
        return ["incmd=a,%s/24,ping,%sp,%s,56,%d" % (self.BOARD, self.tag, self.LINUX, self.pings),
                "tpcmd=e,%s,%d" % (self.tag, self.PORT)]

    def handlers(self, peer):
        def transfer(board):
            import socket
            got = bytearray()
            try:
                with socket.create_connection((self.BOARD, self.PORT), timeout=120) as s:
                    def reader():
                        while True:
                            b = s.recv(65536)
                            if not b:
                                return
                            got.extend(b)
                    t = threading.Thread(target=reader, daemon=True)
                    t.start()
                    s.sendall(self.data)
                    s.shutdown(socket.SHUT_WR)
                    t.join(300)
            except OSError as e:
                self.error = "the echo: %s" % e
            self.back = bytes(got)
        return {self.tag: transfer}

    def check(self, board, captured, suite):
        import hashlib
        import tcp_check
        bad = [self.error] if self.error else []
        pings = [w[2:] for w in board.user_lines("inping", self.tag + "p")]
        if len(pings) != self.pings or any(w[-1] != "ok" for w in pings):
            bad.append("ping %s: %s" % (self.LINUX, pings))
        if self.back is None:
            return bad + ["the echo never ran"]
        a, b = hashlib.sha256(self.data).hexdigest(), hashlib.sha256(self.back).hexdigest()
        if a != b:
            bad.append("echo: sent %d bytes (sha256 %s), %d came back (%s)" % (self.size, a, len(self.back), b))
        lines = board.user_lines("tcpecho", self.tag)
        if [w[2:5] for w in lines] != [[str(self.size), "0", self.LINUX]]:
            bad.append("the board's echo lines: %s" % lines)
        bad += tcp_check.tshark_problems(board.pcap)
        return bad


class JumboEcho(Case):
    """UDP datagrams filling a jumbo MTU from Linux to the board's echo
    socket and back byte for byte: the board's replies are the 9000-byte
    IP packets it sends to the tap, one frame each.  The boot's peer holds
    InetEcho.LINUX and the jumbo "mtu"; the board sets its own."""

    PORT = 5002

    def __init__(self, tag, mtu=9000, sizes=(8972, 4000, 8972)):
        self.tag, self.mtu, self.sizes = tag, mtu, sizes
        self.got = []
        self.src_port = None

    def commands(self):
        return []

    def boot_args(self):
        return ["incmd=mtu,%d,a,%s/24,u,%s,%d,%d" % (self.mtu, InetEcho.BOARD, self.tag, self.PORT, len(self.sizes))]

    def handlers(self, peer):
        def exchange(board):
            import socket
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((InetEcho.LINUX, 0))
                self.src_port = s.getsockname()[1]
                s.settimeout(20)
                for n in self.sizes:
                    data = bytes((i * 7 + n) & 0xFF for i in range(n))
                    s.sendto(data, (InetEcho.BOARD, self.PORT))
                    try:
                        back = s.recvfrom(65536)[0]
                    except socket.timeout:
                        back = None
                    self.got.append((data, back))
        return {self.tag: exchange}

    def check(self, board, captured, suite):
        import tcp_check
        bad = []
        if len(self.got) != len(self.sizes):
            bad.append("%s: %d of the %d datagrams sent" % (self.tag, len(self.got), len(self.sizes)))
        for data, back in self.got:
            if back != data:
                bad.append("%s: %d bytes came back as %s" % (self.tag, len(data), None if back is None else len(back)))
        lines = [w[2:] for w in board.user_lines("inudp", self.tag)]
        if lines != [[str(n), InetEcho.LINUX, str(self.src_port)] for n in self.sizes]:
            bad.append("%s: the board's lines %s" % (self.tag, lines))
        full = 14 + self.mtu
        sent = [f for _, _, f, _ in captured if f[6:12] == BOARD_MAC and len(f) == full]
        want = sum(1 for n in self.sizes if n + 28 == self.mtu)
        if len(sent) != want:
            bad.append("%s: %d frames of %d bytes from the board captured, want %d" % (self.tag, len(sent), full, want))
        return bad + tcp_check.tshark_problems(board.pcap)


class LongFrames(Case):
    """Frames of the given lengths from the peer, each read by the board
    whole: jumbo frames over a chip's chained receive buffers, with the
    board's MTU raised to take them (the boot's peer needs an "mtu" for
    them too)."""

    def __init__(self, tag, lengths, seed=88):
        import random
        rng = random.Random(seed)
        self.tag = tag
        self.rx = [BOARD_MAC + PEER_MAC + b"\x88\xb5" + rng.randbytes(n - 14) for n in lengths]
        # The board's interface takes frames that long: a longer one is a
        # giant it must drop.
        self.mtu = max(lengths) - 14

    def commands(self):
        return (["mtu", str(self.mtu)] if self.mtu > 1500 else []) + ["rx", self.tag]

    def handlers(self, peer):
        return {self.tag: lambda b: send_paced(peer, b, self.tag, self.rx, window=2)}

    def check(self, board, captured, suite):
        return compare_rx(self.tag, rx_hashes(board, self.tag), [frame_hash(f) for f in self.rx])


def send_when_up(peer, frame, wait=10.0):
    """Sends a raw frame, waiting while the tap is still coming up (a
    link case before may just have set it up again)."""
    end = time.monotonic() + wait
    while True:
        try:
            return peer.send_raw(frame)
        except OSError as e:
            if e.errno != 100 or time.monotonic() > end:  # ENETDOWN
                raise
            time.sleep(0.1)


class Misfits(Case):
    """Giants and runts among good frames: the board reads exactly the good
    ones, in order.  Runts come as frames of RUNT_FROM bytes that the
    emulator cuts to RUNT_TO (a tap cannot carry a runt); giants need a tap
    MTU above their length."""

    RUNT_FROM, RUNT_TO = 1700, 40
    nic_keys = ["rx-cut=%d@%d" % (RUNT_FROM, RUNT_TO)]

    def __init__(self, tag, giants=(1600, 2100), seed=71):
        self.tag = tag
        self.mtu = max(giants) + 100
        self.good = seeded_frames(seed, 2 * len(giants) + 3, BOARD_MAC, PEER_MAC)
        payload = lambda n, b: BOARD_MAC + PEER_MAC + b"\x88\xb5" + bytes([b]) * (n - 14)  # noqa: E731
        self.bad = [payload(n, 0xa0 + i) for i, n in enumerate(giants)] + \
                   [payload(self.RUNT_FROM, 0xb0), payload(self.RUNT_FROM, 0xb1)]

    def commands(self):
        return ["rx", self.tag]

    def handlers(self, peer):
        def send(board):
            order = []
            good = iter(self.good)
            for f in self.bad:
                order += [next(good), f]
            order += list(good)
            for f in order:
                send_when_up(peer, f)
                time.sleep(0.05)
            board.wait_rx(self.tag, len(self.good), timeout=30)
            peer.send_raw(end_frame(self.tag))
        return {self.tag: send}

    def check(self, board, captured, suite):
        return compare_rx(self.tag, rx_hashes(board, self.tag), [frame_hash(padded(f)) for f in self.good])


class Starve(Case):
    """Every mbuf cluster taken away on the board for `ms` while frames
    arrive, then given back: the driver survives, its rings recycle, and
    the frames after it are read whole and in order (frames of the starved
    burst may be lost, or read after it)."""

    SRC = bytes.fromhex("00005e00530b")

    def __init__(self, tag, ms=3000, n=16):
        self.tag, self.ms = tag, ms
        self.burst = [BOARD_MAC + self.SRC + b"\x88\xb5" + bytes([i]) * 1500 for i in range(n)]
        self.after = seeded_frames(73, 8, BOARD_MAC, PEER_MAC)

    def commands(self):
        return ["sv", self.tag, str(self.ms), "rx", self.tag + "a"]

    def handlers(self, peer):
        def burst(board):
            for f in self.burst:
                send_when_up(peer, f)
                time.sleep(0.05)

        def after(board):
            for f in self.after:
                peer.send_raw(f)
                time.sleep(0.05)
            board.wait_rx(self.tag + "a", len(self.after), timeout=30)
            peer.send_raw(end_frame(self.tag + "a"))
        return {self.tag: burst, self.tag + "a": after}

    def check(self, board, captured, suite):
        bad = []
        if not any(w[1:] == [self.tag, "0"] for w in board.user_lines("lfstarve")):
            bad.append("%s: the board did not take its clusters away" % self.tag)
        m = re.search(r"link_board: (\d+) clusters held for %d ms" % self.ms, board.console())
        if not m or int(m.group(1)) == 0:
            bad.append("%s: no clusters were held" % self.tag)
        got = rx_hashes(board, self.tag + "a", torn_ok=True)
        burst = set(frame_hash(f) for f in self.burst)
        want = [frame_hash(padded(f)) for f in self.after]
        bad += compare_rx(self.tag + "a", [g for g in got if g not in burst], want)
        # The starvation met the burst: frames of it were lost, not all
        # held back until the clusters returned.
        if sum(g in burst for g in got) >= len(self.burst):
            bad.append("%s: every frame of the burst was read: none met the starvation" % self.tag)
        return bad


class PauseHold(Case):
    """An 802.3x pause frame from the peer (scapy) holds the board's
    transmitter: the chip takes it instead of receiving it, and the frames
    the board writes next wait for the pause to end, then all reach the
    wire.  The emulator's time runs ahead of the wall clock while the guest
    waits, so the capture's stamps cannot show the hold; the model's exit
    line says, in its time, how long the pause held and when the next frame
    left after it came."""

    PAUSE_DST = bytes.fromhex("0180c2000001")

    def __init__(self, tag, chip, seed=77, n=7, quanta=0xFFFF):
        self.tag, self.chip, self.seed, self.n = tag, chip, seed, n
        self.pause = self.PAUSE_DST + PEER_MAC + b"\x88\x08\x00\x01" + struct.pack(">H", quanta) + bytes(42)
        self.tx_frames = [padded(f) for f in seeded_frames(seed, n, PEER_MAC, BOARD_MAC)]

    def commands(self):
        return ["rx", self.tag, "tx", str(self.seed), str(self.n)]

    def handlers(self, peer):
        def pause(board):
            peer.send_scapy(self.pause)
            peer.send_raw(end_frame(self.tag))
        return {self.tag: pause}

    def check(self, board, captured, suite):
        bad = []
        if board.user_lines("lfrx", self.tag):
            bad.append("%s: the board received the pause frame" % self.tag)
        m = re.search(r"sorvik-emu: %s: (\d+) pause frames taken; the last held (\d+) us, the next frame left "
                      r"(\d+) us after it came" % self.chip, "".join(board.stderr))
        if not m or int(m.group(1)) < 1:
            bad.append("%s: the chip took no pause frame" % self.tag)
        elif int(m.group(3)) < int(m.group(2)):
            bad.append("%s: a frame left %s us after the pause frame, which holds %s us" % (
                self.tag, m.group(3), m.group(2)))
        return bad


class LinkUp(Case):
    """Waits for the link the card brings up once the interface is up, as
    a user does before sending: a card that negotiates by itself holds
    only a few frames until then and sends the rest into no link."""

    def __init__(self, tag, seconds=10):
        self.tag, self.seconds = tag, seconds

    def commands(self):
        return ["ms", self.tag, str(self.seconds)]

    def check(self, board, captured, suite):
        got = board.user_lines("lfmedia", self.tag)
        if len(got) != 1:
            return ["link: no status line"]
        status = int(got[0][4], 16)
        if not status & IFM_ACTIVE:
            return ["link: not active %d s after the interface came up (status %#x)" % (self.seconds, status)]
        return []


class LinkToggle(Case):
    """The tap set down, frames written meanwhile, the tap set up: the
    board sees the routing messages (down, then up) and the frames go out
    after the up, none lost."""

    def __init__(self, tag, nheld=8, lost=False):
        # lost: a chip that does not hold frames without link sends them
        # into no carrier, and none reaches the wire.
        self.tag, self.nheld, self.lost = tag, nheld, lost
        self.held = [padded(f) for f in seeded_frames(41, nheld, PEER_MAC, BOARD_MAC)]
        self.tx_frames = [] if lost else self.held
        self.up_at = None

    def commands(self):
        return ["link", self.tag + "d", "1", "tx", "41", str(self.nheld), "sleep", "500", "link", self.tag + "u", "2"]

    def handlers(self, peer):
        def down(board):
            time.sleep(0.5)
            peer.link(False)

        def up(board):
            time.sleep(0.5)
            self.up_at = time.time()
            peer.link(True)
        return {self.tag + "d": down, self.tag + "u": up}

    def check(self, board, captured, suite):
        bad = []
        if not any(w[2] == "1" for w in board.user_lines("lflink", self.tag + "d")):
            bad.append("link: no routing message with the link down")
        if not any(w[2] == "2" for w in board.user_lines("lflink", self.tag + "u")):
            bad.append("link: no routing message with the link up")
        if self.up_at is None:
            bad.append("link: the tap was never set up again")
        elif self.held and self.lost:
            # Each of them alone: a frame longer than the pad seen anywhere.
            seen = [f for _, _, f, _ in captured if f[6:12] == BOARD_MAC]
            caught = sum(f in seen for f in self.held if len(f) > 60)
            if caught:
                bad.append("link: %d frames written without link captured" % caught)
        elif self.held:
            # The held frames by their run in the board's frames: a frame
            # alone may equal another case's (every seed's 14-byte frame
            # pads to the same 60 bytes).
            sent = [(sec + usec / 1e6, f) for sec, usec, f, _ in captured
                    if f[6:12] == BOARD_MAC and f[12:14] == b"\x88\xb5"]
            n = len(self.held)
            runs = [i for i in range(len(sent) - n + 1) if [f for _, f in sent[i:i + n]] == self.held]
            if not runs:
                bad.append("link: the %d held frames are not captured one after another" % n)
            else:
                early = sum(t < self.up_at - 0.05 for t, _ in sent[runs[-1]:runs[-1] + n])
                if early:
                    bad.append("link: %d held frames captured before the tap came up" % early)
        return bad


class HeldUntilLink(Case):
    """The cable out since power-on (the card's link=down, put back later
    by link-toggle=): frames written while the interface has never had a
    link wait in its queue and go out once the link comes up, none lost
    (a driver that sent them would send them into no carrier)."""

    def __init__(self, tag, n=4):
        self.tag, self.n = tag, n
        self.tx_frames = [padded(f) for f in seeded_frames(43, n, PEER_MAC, BOARD_MAC)]

    def commands(self):
        return ["ms", self.tag + "m", "0", "tx", "43", str(self.n), "link", self.tag + "u", "2", "sleep", "500"]

    def handlers(self, peer):
        return {self.tag + "u": lambda board: None}

    def check(self, board, captured, suite):
        bad = []
        got = board.user_lines("lfmedia", self.tag + "m")
        if len(got) != 1:
            bad.append("%s: no status line before the frames" % self.tag)
        elif int(got[0][4], 16) & IFM_ACTIVE:
            bad.append("%s: the link was already up when the frames were written" % self.tag)
        if not any(w[2] == "2" for w in board.user_lines("lflink", self.tag + "u")):
            bad.append("%s: no routing message with the link up" % self.tag)
        return bad


# ---- a boot ---------------------------------------------------------------

def nic_options(nic):
    """The emulator's options for a --nic text; "usb:KIND,KEYS" is a USB
    adapter on root port 1 of an OHCI controller instead (--usb-device,
    with the board's usual address unless KEYS give one)."""
    if not nic.startswith("usb:"):
        return ["--nic", nic]
    dev = nic[4:]
    if ",mac=" not in dev:
        dev += ",mac=00:00:5e:00:53:01"
    return ["--usb", "ohci", "--usb-device", dev + ",at=1"]


def emulator_argv(args, suite, nic, boot_commands, extra_boot=()):
    argv = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", *nic_options(nic)]
    argv += suite.get("emu", [])
    argv += [args.kernel, "ktest=link_board.*", "link_board", "lfcmd=" + ",".join(boot_commands)]
    argv += suite.get("boot", [])
    argv += list(extra_boot)
    return argv


def cap_words(args):
    """The board's command turning on the offloads --caps names, as the
    words before its command port's ("cap,HEX,"), or nothing."""
    return "cap,%s," % args.caps if getattr(args, "caps", None) else ""


def judge_boot(board):
    import run_ktest
    import strict_caches
    console = "\n".join(board.lines) + "\n"
    problems, passed, failed, _ = run_ktest.judge(console, "".join(board.stderr), board.status, False)
    problems += strict_caches.problems(["--cache", "strict"], "".join(board.stderr))
    return problems


def make_srom(args, words, path):
    """A ROM image by tools/tulip-srom.py (its words after the script)."""
    tool = os.path.join(HERE, "..", "..", "tools", "tulip-srom.py")
    r = subprocess.run([sys.executable, tool] + list(words) + ["-o", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise CheckError("tulip-srom.py %s: %s" % (" ".join(words), r.stderr.strip()))
    return path


def merge_nic(base, keys):
    """The --nic text with the boot's keys added, a key given again
    replacing the suite's."""
    words = base.split(",")
    model, kv = words[0], [w for w in words[1:] if w]
    for k in keys:
        name = k.split("=", 1)[0]
        kv = [w for w in kv if w.split("=", 1)[0] != name] + [k]
    return ",".join([model] + kv)


def run_boot(args, suite, boot, outdir):
    """One boot of a suite: its cases' commands in order, the host's parts,
    then every check."""
    cases = boot["cases"]
    name = boot["name"]
    pcap = os.path.join(outdir, name + ".pcap")
    mtu = max([boot.get("mtu", 1500)] + [getattr(c, "mtu", 0) for c in cases])
    tap = "lf%d" % (os.getpid() % 100000)
    with netns_peer.Peer(tap=tap, mtu=mtu, pcap=pcap, addr=boot.get("addr")) as peer:
        keys = boot.get("nic", []) + [k for c in cases for k in getattr(c, "nic_keys", [])] + ["net=tap:" + tap]
        if "srom" in boot:
            keys.append("srom=" + make_srom(args, boot["srom"], os.path.join(outdir, name + ".srom")))
        nic = merge_nic(suite["nic"], keys)
        commands = [w for c in cases for w in c.commands()]
        handlers = {}
        for c in cases:
            handlers.update(c.handlers(peer))
        extra = suite.get("boot", []) + [a for c in cases for a in c.boot_args()]
        argv = emulator_argv(args, suite, nic, commands, extra)
        print("$ " + " ".join(argv))
        board = Board(peer, argv, os.path.join(outdir, name + ".console"), args.timeout + 30)
        problems = board.pump(handlers)
        captured = peer.stop_capture()
    board.pcap = pcap
    problems += judge_boot(board)
    tx_want = [f for c in cases for f in c.tx_frames]
    problems += compare_tx(name, board_frames(captured), tx_want)
    for c in cases:
        try:
            problems += c.check(board, captured, suite)
        except CheckError as e:
            problems.append(str(e))
    show_tail(board, problems)
    return problems


def show_tail(board, problems):
    """The end of a failed boot's console and the emulator's errors."""
    if problems:
        sys.stdout.write("\n".join(board.lines[-80:]) + "\n")
        sys.stdout.write("".join(board.stderr[-20:]))


def check_cases(board, cases, label=lambda c, p: p):
    """Each case's problems (an error it raises is one), through label."""
    problems = []
    for c in cases:
        try:
            problems += [label(c, p) for p in c.check(board)]
        except CheckError as e:
            problems.append(label(c, str(e)))
    return problems


def card(args, default):
    """The --nic text of a peer check's boots, and the boot words naming
    the card's interface."""
    return args.nic or default, (["lfif=" + args.ifname] if args.ifname else [])


def named_boots(names, run):
    """Boots for boots_main that run(args, name, outdir) runs by name."""
    return {name: lambda args, outdir, name=name: run(args, name, outdir) for name in names}


def boots_main(doc, boots, budget="40G", timeout=240):
    """The peer checks' command line: runs each boot of boots (name to
    fn(args, outdir) giving its problems), or the one --only names, and
    prints a verdict line each; the exit status."""
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default=budget)
    ap.add_argument("--timeout", type=int, default=timeout)
    ap.add_argument("--only", help="only the boot of this name")
    ap.add_argument("--nic", help="the card (--nic text without net=) instead of the script's own")
    ap.add_argument("--ifname", "--if", dest="ifname", help="the card's interface (the boot word lfif) when not tlp0")
    ap.add_argument("--caps", help="the offloads to turn on, in hexadecimal (interface capability bits)")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    failed = []
    for name, fn in boots.items():
        if args.only and name != args.only:
            continue
        t0 = time.monotonic()
        try:
            problems = fn(args, args.dir)
        except (netns_peer.PeerError, CheckError, subprocess.SubprocessError, OSError) as e:
            problems = [str(e)]
        print("%s %s (%.0f s)" % ("FAIL" if problems else "ok", name, time.monotonic() - t0))
        for p in problems:
            print("  " + p)
        if problems:
            failed.append(name)
    return 1 if failed else 0


def run_loopback(args):
    """The board program's own check, on the test image's interface with
    no wire: its seeded frames fed back to its reader must be what this
    side makes from the same seed, every one, in order."""
    n = 40
    want = [frame_hash(f) for f in seeded_frames(5, n, PEER_MAC, BOARD_MAC)]
    argv = [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", args.kernel, "ktest=link_board.*", "link_board", "lfif=etest0",
            "lfcmd=open,fb,tx,5,%d,end,x,rx,x" % n]
    print("$ " + " ".join(argv))
    os.makedirs(args.dir, exist_ok=True)
    board = Board(None, argv, os.path.join(args.dir, "etest.console"), args.timeout + 30)
    problems = board.pump({"x": lambda b: None})
    problems += judge_boot(board)
    try:
        problems += compare_rx("x", rx_hashes(board, "x"), want)
    except CheckError as e:
        problems.append(str(e))
    if problems:
        sys.stdout.write("\n".join(board.lines[-60:]) + "\n")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--suite", help="a name of SUITES (tests/net/link_suites.py)")
    ap.add_argument("--etest", action="store_true", help="the board program alone, on the test interface")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--only", help="only the boot of this name")
    args = ap.parse_args()
    if args.etest:
        problems = run_loopback(args)
        print("\n".join(["FAIL: " + p for p in problems]) or "ok etest")
        print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
        sys.exit(1 if problems else 0)
    if not args.suite:
        ap.error("--suite or --etest")
    for t in ("tcpdump", "ip"):
        netns_peer.tool(t)
    try:
        import scapy.all  # noqa: F401
    except ImportError:
        print("FAIL: %s has no scapy (Debian's python3-scapy; tools/setup.sh installs it)" % sys.executable)
        print("0 passed, 1 failed")
        sys.exit(1)
    suite = link_suites.suite(args.suite, sys.modules[__name__])
    os.makedirs(args.dir, exist_ok=True)
    passed = failed = 0
    for boot in suite["boots"]:
        if args.only and boot["name"] != args.only:
            continue
        try:
            problems = run_boot(args, suite, boot, args.dir)
        except (CheckError, netns_peer.PeerError, OSError, subprocess.CalledProcessError) as e:
            problems = [str(e)]
        if problems:
            failed += 1
            print("FAIL %s/%s:\n  %s" % (args.suite, boot["name"], "\n  ".join(problems)))
        else:
            passed += 1
            print("ok %s/%s" % (args.suite, boot["name"]))
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
