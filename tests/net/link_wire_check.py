#!/usr/bin/env python3
"""The first Ethernet card's wire without Linux on it: what the emulator's
other backends and its pin dump show, read by independent tools.

  --mode socket   two emulators on one Unix socket (net=socket:PATH): each
                  board's seeded frames reach the other exactly, padded to
                  60; then this side as the socket's peer sends frames
                  flagged with CRC errors among good ones: the board reads
                  only the good ones and counts the others as input errors
  --mode pcap     net=pcap:OUT,rx=IN.pcap (IN written by scapy), twice: the
                  two OUT files are equal byte for byte and the boards'
                  lines too; OUT holds the board's frames exactly, and
                  tshark reads the same lengths, addresses and type from it;
                  the board read IN's frames exactly
  --mode sigrok   vcd=FILE with a ROM image from tools/tulip-srom.py:
                  sigrok-cli's eeprom93xx decoder shows every ROM word the
                  kernel read equal to the image, the whole ROM read; its
                  mdio decoder shows the PHY probe at every address, the
                  identity the kernel printed, and the control words of the
                  media the board set, in order
  --mode capture  tests/user/bpf_capture.c over tlp0 (net=pcap:OUT): its
                  records checked as tests/peers/bpf_board_check.py checks
                  them over the test interface, and OUT holds the corpus
                  frames the writer sent, padded

Any missing tool or line is a failure, never a skip.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import link_check  # noqa: E402
from link_check import Board, CheckError, compare_rx, compare_tx, judge_boot, rx_hashes  # noqa: E402
from netns_peer import BOARD_MAC, PEER_MAC, frame_hash, padded, read_pcap, seeded_frames  # noqa: E402

MAC2 = bytes.fromhex("00005e005302")


def emu_argv(args, nic, commands, extra=()):
    return [args.emu, "--budget", args.budget, "--rtc-time", "1700000000", "--timeout", str(args.timeout),
            "--cache", "strict", "--stats", "--nic", nic, args.kernel, "ktest=link_board.*", "link_board",
            "lfcmd=" + ",".join(commands)] + list(extra)


def boot(args, name, nic, commands, handlers=None, peer_thread=None):
    argv = emu_argv(args, nic, commands)
    print("$ " + " ".join(argv))
    b = Board(None, argv, os.path.join(args.dir, name + ".console"), args.timeout + 30)
    problems = b.pump(handlers or {})
    problems += judge_boot(b)
    return b, ["%s: %s" % (name, p) for p in problems]


def noop(board):
    pass


# ---- two emulators, and this side as the socket's peer ---------------------

def mode_socket(args):
    path = os.path.join(args.dir, "wire.sock")
    if os.path.exists(path):
        os.unlink(path)
    a_frames = seeded_frames(11, 30, MAC2, BOARD_MAC)
    b_frames = seeded_frames(12, 30, BOARD_MAC, MAC2)
    result = {}

    def start_a(board):
        # B reads now: A boots, connects and sends.
        a, probs = boot(args, "socket-a", "tulip,chip=21143,net=socket:" + path,
                        ["open", "dst", MAC2.hex(), "tx", "11", "30", "end", "ab", "rx", "ba"], {"ba": noop})
        result["a"] = (a, probs)

    b, problems = boot(args, "socket-b", "tulip,chip=21143,mac=00:00:5e:00:53:02,net=socket:" + path,
                       ["open", "rx", "ab", "src", MAC2.hex(), "dst", BOARD_MAC.hex(), "tx", "12", "30", "end", "ba"],
                       {"ab": start_a})
    if "a" not in result:
        return problems + ["the second emulator never ran"]
    a, aprobs = result["a"]
    problems += aprobs
    try:
        problems += compare_rx("ab", rx_hashes(b, "ab"), [frame_hash(padded(f)) for f in a_frames])
        problems += compare_rx("ba", rx_hashes(a, "ba"), [frame_hash(padded(f)) for f in b_frames])
    except CheckError as e:
        problems.append(str(e))
    return problems + socket_flags(args)


def socket_flags(args):
    """This side listens; the board connects and reads 20 frames, every
    fourth flagged with a CRC error."""
    path = os.path.join(args.dir, "flags.sock")
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    srv.bind(path)
    srv.listen(1)
    frames = seeded_frames(13, 20, BOARD_MAC, PEER_MAC)
    good = [f for i, f in enumerate(frames) if i % 4 != 3]
    conn = {}

    def accept():
        srv.settimeout(args.timeout)
        try:
            conn["s"], _ = srv.accept()
        except OSError as e:
            conn["error"] = str(e)
    t = threading.Thread(target=accept, daemon=True)
    t.start()

    def send(board):
        t.join(30)
        s = conn.get("s")
        if s is None:
            raise CheckError("the board never connected: %s" % conn.get("error", "no connection"))
        for i, f in enumerate(frames):
            s.send(struct.pack("<I", 1 if i % 4 == 3 else 0) + f)
            time.sleep(0.02)
        time.sleep(0.3)
        s.send(struct.pack("<I", 0) + link_check.end_frame("fl"))

    b, problems = boot(args, "socket-flags", "tulip,chip=21143,net=socket:" + path, ["rx", "fl"], {"fl": send})
    if "s" in conn:
        conn["s"].close()
    srv.close()
    try:
        problems += compare_rx("fl", rx_hashes(b, "fl"), [frame_hash(padded(f)) for f in good])
    except CheckError as e:
        problems.append(str(e))
    m = re.search(r"link_board: tlp0 \S+ up, (\d+) in, (\d+) out, (\d+) input errors", b.console())
    if not m:
        problems.append("socket-flags: no interface counts")
    elif int(m.group(3)) != len(frames) - len(good):
        problems.append("socket-flags: %s input errors, %d frames had CRC errors" % (m.group(3), len(frames) - len(good)))
    return problems


# ---- pcap runs ------------------------------------------------------------

T0 = 30.0  # virtual seconds since power-on: the board's reader is open by then


def write_input(path, frames):
    from scapy.all import Ether, PcapWriter, conf
    conf.verb = 0
    w = PcapWriter(path, linktype=1, sync=True)
    for i, f in enumerate(frames):
        p = Ether(f)
        p.time = T0 + 0.005 * i
        w.write(p)
    p = Ether(link_check.end_frame("r"))
    p.time = T0 + 0.005 * len(frames) + 1.0
    w.write(p)
    w.close()


def tshark_fields(path):
    tshark = shutil.which("tshark")
    if not tshark:
        raise CheckError("tshark is not installed (tools/setup.sh installs it)")
    r = subprocess.run([tshark, "-r", path, "-T", "fields", "-e", "frame.len", "-e", "eth.dst", "-e", "eth.src",
                        "-e", "eth.type"], capture_output=True, text=True)
    if r.returncode != 0:
        raise CheckError("tshark -r %s: %s" % (path, r.stderr.strip()))
    return [tuple(line.split("\t")) for line in r.stdout.splitlines() if line.strip()]


def colons(mac):
    return ":".join("%02x" % b for b in mac)


def mode_pcap(args):
    inp = os.path.join(args.dir, "in.pcap")
    rx = seeded_frames(22, 30, BOARD_MAC, PEER_MAC)
    write_input(inp, rx)
    tx = [padded(f) for f in seeded_frames(21, 30, PEER_MAC, BOARD_MAC)]
    problems, outs, lines = [], [], []
    for run in (1, 2):
        out = os.path.join(args.dir, "out%d.pcap" % run)
        if os.path.exists(out):
            os.unlink(out)
        b, probs = boot(args, "pcap%d" % run, "tulip,chip=21143,net=pcap:%s,rx=%s" % (out, inp),
                        ["tx", "21", "30", "rx", "r"], {"r": noop})
        problems += probs
        outs.append(out)
        lines.append([" ".join(w) for w in b.user_lines("lfrx")])
        try:
            problems += compare_rx("r (run %d)" % run, rx_hashes(b, "r"), [frame_hash(padded(f)) for f in rx])
        except CheckError as e:
            problems.append(str(e))
    if not all(os.path.exists(o) for o in outs):
        return problems + ["a run wrote no pcap file"]
    with open(outs[0], "rb") as f1, open(outs[1], "rb") as f2:
        if f1.read() != f2.read():
            problems.append("the two runs' pcap files differ")
    if lines[0] != lines[1]:
        problems.append("the two runs' boards read different frames")
    sent = [f for _, _, f, _ in read_pcap(outs[0])]
    problems += compare_tx("pcap", [f for f in sent if f[12:14] == b"\x88\xb5"], tx)
    try:
        fields = [x for x in tshark_fields(outs[0]) if x[3] in ("0x88b5", "0x000088b5")]
        want = [(str(len(f)), colons(PEER_MAC), colons(BOARD_MAC)) for f in tx]
        if [x[:3] for x in fields] != want:
            problems.append("tshark reads %d frames of type 0x88b5 (first %s), want %d (first %s)" % (
                len(fields), fields[:1], len(want), want[:1]))
    except CheckError as e:
        problems.append(str(e))
    return problems


# ---- the pin dump ---------------------------------------------------------

def sigrok(vcd, decoder_args, annotation):
    cli = shutil.which("sigrok-cli")
    if not cli:
        raise CheckError("sigrok-cli is not installed (tools/setup.sh installs it)")
    # The dump is in nanoseconds: idle stretches squeezed to 100 samples
    # (the decoders go by edges), or the input expands to one sample a
    # nanosecond of the whole run.
    r = subprocess.run([cli, "-I", "vcd:compress=100", "-i", vcd, "-P", decoder_args, "-A", annotation],
                       capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise CheckError("sigrok-cli -P %s: %s" % (decoder_args, r.stderr.strip()))
    return r.stdout.splitlines()


# The decoder prints the addresses in decimal, and " ERROR" after a read no
# PHY answered (the turnaround bit not driven low).
MDIO_LINE = re.compile(r"^mdio-1: (READ|WRITE):\s+([0-9A-Fa-f]{4}) PHYAD: (\d+) REGAD: (\d+)( ERROR)?$")


def mdio_frames(vcd):
    out = []
    for line in sigrok(vcd, "mdio:mdc=MDC:mdio=MDIO", "mdio=decode"):
        m = MDIO_LINE.match(line.strip())
        if m:
            out.append((m.group(1), int(m.group(3)), int(m.group(4)), int(m.group(2), 16)))
    return out


def rom_words(vcd, addrbits):
    words, addr = [], None
    for line in sigrok(vcd, "microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize=%d:wordsize=16" % addrbits,
                       "eeprom93xx"):
        m = re.match(r"^eeprom93xx-1: Address: 0x([0-9a-fA-F]+)$", line.strip())
        if m:
            addr = int(m.group(1), 16)
        m = re.match(r"^eeprom93xx-1: Data: 0x([0-9a-fA-F]+)$", line.strip())
        if m and addr is not None:
            words.append((addr, int(m.group(1), 16)))
            addr = None
    return words


def ieee_oui(id1, id2):
    """The OUI of the identifier registers (IEEE 802.3 22.2.4.3.1): bits 3-24
    of the OUI in id1's 16 and id2's top 6 bits, so each byte of the
    22-bit value read is the OUI's byte in transmission (bit-reversed)
    order."""
    c = (id1 << 6) | (id2 >> 10)
    rev = lambda b: int("{:08b}".format(b)[::-1], 2)
    return (rev((c >> 16) & 0xFF) << 16) | (rev((c >> 8) & 0xFF) << 8) | rev(c & 0xFF)


# The media the board sets in turn; for the fixed ones the control word
# written (speed 0x2000, negotiation 0x1000, full duplex 0x0100), in order.
# Auto writes nothing when negotiation is on already.
MEDIA_SET = ["auto", "10baseT", "100baseTX-FDX"]
MEDIA_BMCR = [("10baseT", 0x3100, 0x0000), ("100baseTX-FDX", 0x3100, 0x2100)]
# Annex 28B's priority over the common abilities, and the media word.
ANEG_PRIORITY = [(0x0100, 0x00100026), (0x0200, 0x00200028), (0x0080, 0x00200026), (0x0040, 0x00100023),
                 (0x0020, 0x00200023)]


def mode_sigrok(args):
    problems = []
    rom = os.path.join(args.dir, "srom.bin")
    # One MII block naming the first PHY found (index 0).
    link_check.make_srom(args, ["isv", "--chip", "21143", "--mac", "00:00:5e:00:53:01", "--block", "mii-sia:0"], rom)
    with open(rom, "rb") as f:
        image = f.read()
    vcd = os.path.join(args.dir, "pins.vcd")
    words = {"auto": "20", "10baseT": "23", "100baseTX-FDX": "100026"}
    commands = []
    for name in MEDIA_SET:
        commands += ["m", words[name], "ms", "s" + words[name], "5"]
    b, problems = boot(args, "sigrok", "tulip,chip=21143,phy=ukphy@1,srom=%s,vcd=%s,net=none" % (rom, vcd), commands)
    if not os.path.exists(vcd):
        return problems + ["no pin dump written"]
    try:
        # The ROM: every word read is the image's (little-endian words),
        # and every word of it was read.
        bits = 6 if len(image) == 128 else 8
        got = rom_words(vcd, bits)
        img = [image[2 * i] | image[2 * i + 1] << 8 for i in range(len(image) // 2)]
        wrong = [(a, d) for a, d in got if a >= len(img) or img[a] != d]
        if not got:
            problems.append("the decoder found no ROM reads")
        if wrong:
            problems.append("ROM words read that are not the image's: %s" % wrong[:8])
        missing = sorted(set(range(len(img))) - {a for a, _ in got})
        if missing:
            problems.append("ROM words never read: %s" % missing[:16])
        # The management bus.
        frames = mdio_frames(vcd)
        if not frames:
            problems.append("the decoder found no management frames")
        probed = {p for op, p, r, _ in frames if op == "READ" and r == 1}
        if not set(range(32)) <= probed:
            problems.append("status register read at addresses %s only, not at every address" % sorted(probed))
        absent = [(p, r, v) for op, p, r, v in frames if op == "READ" and p != 1 and v != 0xFFFF]
        if absent:
            problems.append("reads at addresses without a PHY that did not float high: %s" % absent[:4])
        id1 = [v for op, p, r, v in frames if op == "READ" and p == 1 and r == 2]
        id2 = [v for op, p, r, v in frames if op == "READ" and p == 1 and r == 3]
        m = re.search(r"ukphy0 at tlp0 phy 1: OUI 0x([0-9a-f]+), model 0x([0-9a-f]+), rev\. (\d+)", b.console())
        if not id1 or not id2 or not m:
            problems.append("identity: reads of registers 2/3 %s/%s, console line %s" % (id1[:1], id2[:1], bool(m)))
        else:
            oui = ieee_oui(id1[-1], id2[-1])
            model, rev = (id2[-1] >> 4) & 0x3F, id2[-1] & 0xF
            if (oui, model, rev) != (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))):
                problems.append("identity on the wire OUI %#x model %#x rev %d, the kernel printed %s" % (
                    oui, model, rev, m.group(0)))
        # Auto: what the kernel made of the advertisement and the
        # partner's abilities it read, against the best both offer.
        first_forced = next((i for i, (op, p, r, v) in enumerate(frames)
                             if op == "WRITE" and p == 1 and r == 0 and not v & 0x9000), len(frames))
        anar = [v for op, p, r, v in frames[:first_forced] if op == "READ" and p == 1 and r == 4]
        anlpar = [v for op, p, r, v in frames[:first_forced] if op == "READ" and p == 1 and r == 5]
        auto = b.user_lines("lfmedia", "s20")
        if not anar or not anlpar or len(auto) != 1:
            problems.append("auto: advertisement reads %s, partner reads %s, status line %s" % (anar[:1], anlpar[:1], auto))
        else:
            common = anar[-1] & anlpar[-1]
            want = next((w for bit, w in ANEG_PRIORITY if common & bit), 0x22)
            got = int(auto[0][3], 16) & 0x0fffffff & ~0x00400000
            if got != 0x20 | want & ~0x20:
                problems.append("auto: the wire shows %#06x & %#06x, best %#x, the kernel's active word %#x" % (
                    anar[-1], anlpar[-1], 0x20 | want, got))
        bmcr = [v for op, p, r, v in frames if op == "WRITE" and p == 1 and r == 0]
        i = 0
        for v in bmcr:
            if i < len(MEDIA_BMCR) and v & MEDIA_BMCR[i][1] == MEDIA_BMCR[i][2] and not v & 0x8000:
                i += 1
        if i < len(MEDIA_BMCR):
            problems.append("control writes %s lack %s's, in order" % (["%#06x" % v for v in bmcr], MEDIA_BMCR[i][0]))
    except CheckError as e:
        problems.append(str(e))
    return problems


# ---- the capture device's test programs over tlp0 ---------------------------

def mode_capture(args):
    import bpf_board_check as bbc
    out = os.path.join(args.dir, "capture.pcap")
    if os.path.exists(out):
        os.unlink(out)
    cmd = [sys.executable, os.path.join(HERE, "..", "ktest", "run_ktest.py"), "--emu", args.emu,
           "--kernel", args.kernel, "--pattern", "link_board.capture*", "--verbose", "--timeout", str(args.timeout),
           "--budget", args.budget, "--emu-option=--cache", "--emu-option=strict",
           "--emu-option=--nic", "--emu-option=tulip,chip=21143,net=pcap:" + out, "link_board", "lfcap"]
    print("$ " + " ".join(cmd))
    run = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        print(run.stdout[-6000:])
        return ["the board run failed"]
    frames = bbc.read_pcap(args.corpus)
    readers = bbc.parse(run.stdout)
    if sorted(readers) != [1, 2]:
        print(run.stdout[-6000:])
        return ["the board printed readers %s, want 1 and 2" % sorted(readers)]
    bad = []
    tshark = shutil.which("tshark")
    if not tshark:
        return ["tshark is not installed (tools/setup.sh installs it)"]
    for r in (1, 2):
        reader = readers[r]
        if reader.get("count") != len(reader["prog"]) or not reader["prog"]:
            bad.append("reader %d: program printed incompletely" % r)
            continue
        expected = bbc.host_answers(args.driver, reader["prog"], args.corpus, args.dir)
        want = bbc.check_reader(r, reader, frames, expected, bad)
        pcap = os.path.join(args.dir, "reader%d.pcap" % r)
        bbc.write_pcap(pcap, reader["recs"])
        seen = bbc.tshark_frames(tshark, pcap)
        wanted = [(len(frames[n - 1]), min(expected[n], len(frames[n - 1])),
                   frames[n - 1][:min(expected[n], len(frames[n - 1]))].hex()) for n in want]
        if seen != wanted:
            bad.append("reader %d: tshark reads %s, the host wants %s" % (
                r, [(a, b) for a, b, _ in seen], [(a, b) for a, b, _ in wanted]))
    if not os.path.exists(out):
        bad.append("no pcap of the wire written")
    else:
        # What the writer sent went out on the wire as well, padded; a
        # frame that carries an 802.1Q tag goes as it is.  IPv6 frames the
        # writer did not send are the board's own (address checks, group
        # reports).
        wanted = [padded(f) for f in frames]
        sent = [f for _, _, f, _ in read_pcap(out) if f[12:14] != b"\x86\xdd" or f in wanted]
        bad += compare_tx("capture", sent, wanted)
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--mode", required=True, choices=["socket", "pcap", "sigrok", "capture"])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--corpus", help="capture: the corpus pcap the capture program was built from")
    ap.add_argument("--driver", help="capture: the kernel's filter built for the host")
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    if args.mode == "capture" and not (args.corpus and args.driver):
        ap.error("--mode capture needs --corpus and --driver")
    try:
        problems = {"socket": mode_socket, "pcap": mode_pcap, "sigrok": mode_sigrok, "capture": mode_capture}[args.mode](args)
    except (CheckError, OSError, subprocess.SubprocessError) as e:
        problems = [str(e)]
    for p in problems:
        print("FAIL: " + p)
    print("%d passed, %d failed" % (0 if problems else 1, 1 if problems else 0))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
