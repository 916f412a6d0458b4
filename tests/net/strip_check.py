#!/usr/bin/python3
"""The STRIP line boot under strict caches: com0's host end a pty with a
record file, tests/net/serial_peer.py's modem double on it in a network
namespace with a tun, tests/user/strip_testd.c as the board's init.

The double first stays deaf (the board resets the radio every 5 s), then
answers; Linux pings the board at 192.0.2.2 through radio 0000-0001 (and
with 1000-byte payloads); the double sends the modem's error texts and an
"OK", answers probes for a while and then leaves one unanswered.  The
record file shows the resets 5 s apart, no probe earlier than 10 s after
an answer, and a reset 2 to 5 s after the unanswered probe; every frame
the board sent decodes to IPv4 and holds no carriage return; the console
shows the board's reports of each text; tcpdump reads strip0's capture."""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import serial_peer as sp  # noqa: E402
import strict_caches  # noqa: E402
from ppp_check import Boot, captures, ping, run_bg, udp  # noqa: E402,F401

PTY = re.compile(r"on (/dev/pts/\d+)")

# The modem's texts and what the board says to each.
TEXTS = [
    (b"*0000-0001*ERR_001\r", "strip0: Radio 0000-0001 is not in StarMode"),
    (b"ERR_002\r", "radio error message:"),
    (b"*0000-0001*ERR_003\r", "strip0: Destination radio name is unknown"),
    (b"ERR_005\r", "radio error message:"),
    (b"ERR_006\r", "radio error message:"),
    (b"*0000-0001*ERR_008\r", "strip0: Radio name contains illegal character"),
    (b"ERR_009\r", "radio error message:"),
    (b"ERR_077\r", "failed to parse ]077["),
    (b"*0000-0001*XXXXnot a frame\r", "No SRIP key"),
    (b"*0000-0001*ERR_007\r", "strip0: Error! Packet size too big for radio."),
    (b"OK\r\n", "strip0: Radio is back in AT command mode: will reset"),
]


def byte_times(records):
    """The board's sent stream and the time (tenths) of each byte; the same
    for what it received."""
    out = {}
    for kind in (sp.REC_SENT, sp.REC_RECV):
        data, times = bytearray(), []
        for k, when, b in records:
            if k == kind:
                data += b
                times += [when] * len(b)
        out[kind] = (bytes(data), times)
    return out


def timing_problems(record):
    """Problems with the radio's timings in the record."""
    problems = []
    st = byte_times(sp.read_record(record))
    sent, stimes = st[sp.REC_SENT]
    recv, rtimes = st[sp.REC_RECV]
    ev = sp.strip_events(sent)
    resets = [stimes[e[1]] for e in ev if e[0] == "reset"]
    probes = [stimes[e[1]] for e in ev if e[0] == "probe"]
    frames = [e for e in ev if e[0] == "frame"]
    answers = [rtimes[m.start()] for m in re.finditer(rb"ERR_004\r", recv)]
    heard = [rtimes[i] for i in range(len(recv))]
    print("strip_check: record: %d resets, %d probes, %d frames sent; %d probe answers received" % (
        len(resets), len(probes), len(frames), len(answers)))
    # Resets the radio did not answer (nothing came back between them) come
    # at the watchdog's runs: 5 s apart, or 10 when a run fell just short of
    # the deadline.
    gaps = [b - a for a, b in zip(resets, resets[1:]) if not any(a < t < b for t in heard)]
    print("strip_check: unanswered resets, gaps in tenths: %s" % gaps)
    if len(gaps) < 2 or any(not (45 <= g <= 56 or 95 <= g <= 106) for g in gaps):
        problems.append("resets of an unanswering radio not 5 s apart: %s tenths" % gaps)
    if gaps and min(gaps) > 56:
        problems.append("no two unanswered resets 5 s apart: %s tenths" % gaps)
    # No probe sooner than 10 s after an answer, and the first after an
    # answer within the watchdog's period of the 10 s.
    late = []
    for p in probes:
        before = [a for a in answers if a <= p]
        if before:
            late.append(p - before[-1])
    early = [t for t in late if t < 98]
    if early:
        problems.append("probes %s tenths after an answer" % early)
    if not late or min(late) > 156:
        problems.append("no probe 10 to 15 s after an answer: %s" % late)
    # A probe not answered within 2 s: the next reset 2 to 5 s after it.
    unanswered = [p for p in probes if not any(p < a <= p + 20 for a in answers)]
    after = [min([r - p for r in resets if r > p] or [None]) for p in unanswered]
    print("strip_check: unanswered probes at %s, the next resets %s tenths later" % (unanswered, after))
    if not unanswered:
        problems.append("no probe went unanswered")
    if any(d is None or not 20 <= d <= 56 for d in after):
        problems.append("resets after unanswered probes not 2 to 5 s later: %s" % after)
    # Every frame: the radio's name, an IPv4 packet, no carriage return.
    bad = 0
    for _, _, name, rest in frames:
        pkt = sp.strip_unstuff(rest[4:]) if rest.startswith(b"SIP0") else None
        if name != b"0000-0001" or pkt is None or pkt[0] >> 4 != 4 or int.from_bytes(pkt[2:4], "big") != len(pkt):
            bad += 1
    if not frames or bad:
        problems.append("%d of %d frames sent are not IPv4 to radio 0000-0001" % (bad, len(frames)))
    return problems


def ping_row(loop, argv):
    """A ping row, once more when the first lost an echo: the line is a
    serial one, and the board's receive FIFO may overrun."""
    first = ping(loop, argv)
    if not first:
        return []
    print("strip_check: ping %s again after: %s" % (" ".join(argv), first))
    return ping(loop, argv)


def line(a, emu_args):
    import netns_peer
    netns_peer.enter_namespace()
    record = os.path.join(a.work_dir, "line.rec")
    emu_args = emu_args + ["--com", "0,host=pty,record=" + record]
    boot = Boot([a.emu, *emu_args, a.kernel, "root=wd0a", "console=fcom"], os.path.join(a.work_dir, "console.log"))
    problems = []
    end = time.monotonic() + 60
    while time.monotonic() < end and not PTY.search(boot.errtext()) and boot.emu.poll() is None:
        time.sleep(0.1)
    m = PTY.search(boot.errtext())
    if not m:
        return ["the emulator named no pty"], boot.text(), boot.errtext(), {}
    fd = sp.open_line(m.group(1))
    loop = sp.Loop()
    modem = sp.StripModem(fd, verbose=a.verbose)
    modem.deaf = True
    loop.add_link(modem)
    tun = sp.Tun("stpeer0", "192.0.2.1", "192.0.2.2", mtu=1100)
    sp.relay(modem, tun, loop)
    phases = {}

    def ask(cmd, until, tries=6):
        # A command over the radio, again until the board shows it done: a
        # frame may be lost on the line.
        for _ in range(tries):
            udp("192.0.2.2", cmd)
            if loop.run(until, 10):
                return True
        return False

    try:
        if not loop.run(lambda: modem.stats["resets"] >= 3, 120):
            return ["the board sent %d resets, not 3, to a deaf radio" % modem.stats["resets"]], \
                boot.text(), boot.errtext(), phases
        modem.deaf = False
        if not loop.run(lambda: modem.stats["answered"] >= 1 and boot.has("strip-testd: line up"), 60):
            return ["the radio was never probed after answering: %s" % modem.stats], boot.text(), \
                boot.errtext(), phases
        problems += ping_row(loop, ["192.0.2.2"])
        problems += ping_row(loop, ["-s", "1000", "192.0.2.2"])
        for text, _ in TEXTS:
            modem.say(text)
            loop.run(None, 0.5)
        # Back to starmode at the next reset; then probes answered.
        answered = modem.stats["answered"]
        if not loop.run(lambda: modem.stats["answered"] >= answered + 2, 90):
            problems.append("probes after the texts: %s" % modem.stats)
        problems += ping_row(loop, ["192.0.2.2"])
        # A probe left unanswered.
        modem.answer_probes = False
        probes, resets = modem.stats["probes"], modem.stats["resets"]
        loop.run(lambda: modem.stats["probes"] > probes and modem.stats["resets"] > resets, 60)
        modem.answer_probes = True
        loop.run(lambda: modem.stats["answered"] > answered + 2, 30)
        if not ask(b"cap", lambda: boot.has("stcapend")):
            problems.append("the board did not print its capture")
        if not ask(b"end", lambda: boot.emu.poll() is not None):
            problems.append("the board did not finish")
    finally:
        if boot.emu.poll() is None:
            boot.emu.kill()
        boot.emu.wait()
        time.sleep(0.3)
    print("strip_check: the double: %s" % modem.stats)
    if modem.stats["bad"]:
        problems.append("%d frames from the board the double could not decode" % modem.stats["bad"])
    return problems, boot.text(), boot.errtext(), phases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    for tool in ("ip", "ping", "tcpdump"):
        if shutil.which(tool) is None:
            sys.exit("strip_check: %s is missing" % tool)
    os.makedirs(a.work_dir, exist_ok=True)
    work = os.path.join(a.work_dir, "root.img")
    shutil.copyfile(a.image, work)
    emu_args = ["--cache", "strict", "--stats", "--budget", "400G", "--timeout", str(a.timeout), "--rtc-time", "0",
                "--ide", "m5229", "--disk", work + ",channel=0,drive=0"]
    problems, out, err, phases = line(a, emu_args)
    problems += strict_caches.problems(emu_args, err)
    if "strip-testd: done, 0 failed" not in out:
        problems.append("missing: strip-testd: done, 0 failed")
    problems += [ln for ln in out.splitlines() if "FAILED" in ln or "panic" in ln]
    for _, said in TEXTS:
        if said not in out:
            problems.append("the board did not report: %s" % said)
    record = os.path.join(a.work_dir, "line.rec")
    if os.path.exists(record):
        problems += timing_problems(record)
    else:
        problems.append("no record file")
    # strip0's capture: link type 8, 16-byte header, read by tcpdump.
    cap = captures(out.replace("stcaprec", "slcaprec").replace("stcapdata", "slcapdata"), "slcap")
    recs = [(s * 10 + u // 100000, f) for t in cap.values() for s, u, f in t]
    pcap = os.path.join(a.work_dir, "strip0.pcap")
    sp.write_pcap(pcap, recs, linktype=8)
    r = subprocess.run(["tcpdump", "-n", "-r", pcap], capture_output=True, text=True, timeout=300)
    icmp = [ln for ln in r.stdout.splitlines() if "ICMP echo" in ln and "192.0.2" in ln]
    print("strip_check: tcpdump read %d records of strip0's capture, %d ICMP echoes" % (
        len(r.stdout.splitlines()), len(icmp)))
    if r.returncode != 0 or len(icmp) < 12:
        problems.append("tcpdump on strip0's capture: rc %d, %d ICMP echoes: %s" % (r.returncode, len(icmp),
                                                                                 r.stderr.strip()[-200:]))
    if problems:
        sys.stderr.write("FAIL:\n  %s\n--- console ---\n%s\n--- emulator ---\n%s" % ("\n  ".join(problems),
                                                                                    out[-20000:], err[-5000:]))
        sys.exit(1)
    print("strip_check: all rows as expected")


if __name__ == "__main__":
    main()
