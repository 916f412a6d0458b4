#!/usr/bin/python3
"""The serial-line boots under strict caches, their init the PPP negotiator
tests/user/ppp_testd.c.

--rig: two SLIP units, then two PPP units on pseudo-terminals joined by a
relay on the board; judged from the console (frames each way per
compressor, VJ, a corrupted byte, Reset, PPPIOCXFERUNIT).

--line: com0's host end a pty with a record file, and tests/net/serial_peer.py
on it in a network namespace with a tun: Linux pings the board at
192.0.2.2 over ppp0 (Deflate and VJ; then BSD-Compress from the board,
then no compressor), `ping -s 1400`, `ping -6`, hashed `ncat` transfers
through its TCP echo; then SLIP on the same line (203.0.113.2) with ping
and a hashed transfer.  The record's PPP frames all have a good FCS, hold
each control frame of the kernel's capture, and tshark decodes lcp, ipcp,
ipv6cp, ccp and vjc in them with nothing malformed; tcpdump reads sl0's
link-type-8 capture."""
import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
import serial_peer as sp  # noqa: E402
import strict_caches  # noqa: E402

PTY = re.compile(r"on (/dev/pts/\d+)")
CAPREC = re.compile(r"^(pppcap|slcap)rec (\S+) \d+ (\d+) (\d+) (\d+) (\d+) \d+$")
CAPDATA = re.compile(r"^(pppcap|slcap)data (\S+) ([0-9a-f]+)$")


class Boot:
    """The emulator with its console gathered (and copied to log as it comes)."""

    def __init__(self, argv, log):
        self.emu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.lock = threading.Lock()
        self.log = open(log, "w")
        for stream, sink in ((self.emu.stdout, self.out), (self.emu.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, sink), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self.lock:
                sink.append(raw.decode("latin-1"))
                self.log.write(sink[-1])
                self.log.flush()

    def text(self):
        with self.lock:
            return "".join(self.out)

    def errtext(self):
        with self.lock:
            return "".join(self.err)

    def has(self, s):
        return s in self.text()


def captures(console, prefix):
    """{tag: [(sec, usec, bytes)]} from the board's printed capture records."""
    recs, cur = {}, None
    for line in console.splitlines():
        m = CAPREC.match(line)
        if m and m.group(1) == prefix:
            cur = [int(m.group(3)), int(m.group(4)), int(m.group(5)), bytearray()]
            recs.setdefault(m.group(2), []).append(cur)
            continue
        m = CAPDATA.match(line)
        if m and m.group(1) == prefix and cur is not None:
            cur[3] += bytes.fromhex(m.group(3))
    return {t: [(s, u, bytes(b)) for s, u, n, b in v if len(b) == n] for t, v in recs.items()}


def rig(a, emu_args):
    p = subprocess.run([a.emu, *emu_args, a.kernel, "root=wd0a", "console=fcom"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=a.timeout + 60)
    out, err = p.stdout.decode("latin-1"), p.stderr.decode("latin-1")
    problems = [] if p.returncode == 0 else ["the emulator exited with status %d" % p.returncode]
    for want in ("ppp-testd: slip:", "ppp-testd: rig up", "ppp-testd: deflate:", "ppp-testd: bsd-compress:",
                 "ppp-testd: none:", "ppp-testd: deflate corrupted", "ppp-testd: xfer:", "ppp-testd: done, 0 failed"):
        if want not in out:
            problems.append("missing: " + want)
    problems += [ln for ln in out.splitlines() if "FAILED" in ln or "panic" in ln]
    return problems, out, err


def run_bg(argv, **kw):
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def transfer(loop, addr, size, timeout, work, name, family="-4"):
    """A hashed transfer through the board's TCP echo with ncat; problems."""
    data = b"".join(b"%08d the board echoes what ncat sends, %s\n" % (i, name.encode())
                    for i in range(size // 50 + 1))[:size]
    src, dst = os.path.join(work, name + ".in"), os.path.join(work, name + ".out")
    with open(src, "wb") as f:
        f.write(data)
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        p = subprocess.Popen(["ncat", family, "-w", "30", addr, "7"], stdin=fin, stdout=fout,
                             stderr=subprocess.PIPE)
        loop.run(lambda: p.poll() is not None, timeout)
    if p.poll() is None:
        p.kill()
        p.wait()
        return ["%s: ncat did not finish in %d s" % (name, timeout)]
    with open(dst, "rb") as f:
        got = f.read()
    if hashlib.sha256(got).hexdigest() != hashlib.sha256(data).hexdigest():
        return ["%s: %d bytes came back of %d, hashes differ (ncat: %s)" % (
            name, len(got), size, p.stderr.read().decode(errors="replace").strip())]
    print("ppp_check: %s: %d bytes echoed, sha256 %s" % (name, size, hashlib.sha256(got).hexdigest()[:16]))
    return []


def ping(loop, argv, timeout=60):
    p = run_bg(["ping", "-n", "-c", "3", "-i", "0.5", "-W", "10", *argv])
    loop.run(lambda: p.poll() is not None, timeout)
    if p.poll() is None:
        p.kill()
    out = p.communicate()[0].decode(errors="replace")
    ok = p.returncode == 0 and " 0% packet loss" in out
    print("ppp_check: ping %s: %s" % (" ".join(argv), "ok" if ok else "FAILED"))
    return [] if ok else ["ping %s: %s" % (" ".join(argv), out.strip().splitlines()[-2:] if out.strip() else "")]


def udp(addr, text):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(text, (addr, 9999))
    s.close()


def decode_record(path, work):
    """Problems with the record's PPP frames: FCS, tshark's decode; and the
    frames (without FCS, headers made whole) for the capture comparison."""
    problems, frames = [], []
    recs = sp.read_record(path)
    fr = sp.record_frames(recs)
    for d in ("sent", "received"):
        # The PPP part of each direction ends with its last LCP Terminate;
        # SLIP follows on the same line.
        lst = fr[d]
        ends = [i for i, (_, f, g) in enumerate(lst) if g and whole(f[:-2])[2:4] == b"\xc0\x21"
                and whole(f[:-2])[4] in (5, 6)]
        if not ends:
            problems.append("record: no LCP Terminate %s by the board" % d)
            continue
        ppp = lst[:ends[-1] + 1]
        bad = [i for i, (_, f, g) in enumerate(ppp) if not g]
        if bad:
            problems.append("record: %d of %d frames %s by the board have a bad FCS (first %d: %s)" % (
                len(bad), len(ppp), d, bad[0], ppp[bad[0]][1][:24].hex()))
        frames += [(d, t, whole(f[:-2])) for t, f, g in ppp if g]
    print("ppp_check: record: %d PPP frames with a good FCS" % len(frames))
    pcap = os.path.join(work, "line-record.pcap")
    sp.write_pcap(pcap, [(t, f) for _, t, f in frames])
    r = subprocess.run(["tshark", "-n", "-r", pcap, "-T", "fields", "-e", "frame.protocols", "-e", "_ws.malformed"],
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        return problems + ["tshark: " + r.stderr.strip()], frames
    lines = r.stdout.splitlines()
    seen = set(p for ln in lines for p in ln.split("\t")[0].split(":"))
    problems += ["tshark found no %s in the record" % p for p in ("lcp", "ipcp", "ipv6cp", "ccp", "vjc", "pap", "chap")
                 if p not in seen and not (p == "pap" and "chap" in seen) and not (p == "chap" and "pap" in seen)]
    mal = [i + 1 for i, ln in enumerate(lines) if ln.split("\t")[1:2] not in ([], [""])]
    if mal:
        problems.append("tshark: %d malformed frames in the record (first %d)" % (len(mal), mal[0]))
    print("ppp_check: tshark: %d frames, protocols %s" % (len(lines), ",".join(sorted(seen))))
    return problems, frames


def whole(f):
    """A frame with address, control and a two-byte protocol, as the
    kernel's capture shows it."""
    if f[:2] != b"\xff\x03":
        f = b"\xff\x03" + f
    if len(f) > 2 and f[2] & 1:
        f = f[:2] + b"\x00" + f[2:]
    return f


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
        return ["the emulator named no pty"], boot.text(), boot.errtext()
    fd = sp.open_line(m.group(1))
    loop = sp.Loop()
    # The board sends with the all-ones map we ask for and receives with the
    # empty one it asks for.
    link = sp.Link(fd, tag="peer", require="chap", users={"board": "sorvik-secret"}, local="192.0.2.1",
                   remote="192.0.2.2", restart=2.0, asyncmap=0xffffffff, verbose=a.verbose)
    loop.add_link(link)
    tun = sp.Tun("sppeer0", "192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2")
    sp.relay(link, tun, loop)
    link.start()
    try:
        if not loop.run(lambda: link.is_up("lcp", "ipcp", "ipv6cp", "ccp") and boot.has("ppp-testd: line up"), 600):
            return ["the PPP link did not come up: %s" % {n: sp.STATE_NAMES[getattr(link, n).state]
                                                         for n in ("lcp", "ipcp", "ipv6cp", "ccp")}], \
                boot.text(), boot.errtext()
        print("ppp_check: ppp up: compressors tx %s rx %s, vj %s, maps tx %08x rx %08x" % (
            sp.describe(link.comp_tx), sp.describe(link.comp_rx), link.vj_tx is not None, link.hdlc.tx_accm,
            link.hdlc.rx_accm))
        if (link.hdlc.tx_accm, link.hdlc.rx_accm) != (0, 0xffffffff):
            problems.append("escape maps tx %08x rx %08x, not 0 and ffffffff" % (link.hdlc.tx_accm,
                                                                                 link.hdlc.rx_accm))
        if sp.describe(link.comp_rx) != "deflate-15" or link.vj_rx is None:
            problems.append("the board does not send Deflate and VJ: %s" % sp.describe(link.comp_rx))
        problems += ping(loop, ["192.0.2.2"])
        problems += ping(loop, ["-s", "1400", "192.0.2.2"])
        problems += ping(loop, ["-6", "2001:db8::2"])
        udp("192.0.2.2", b"cap")
        loop.run(lambda: boot.has("pppcapend"), 120)
        problems += transfer(loop, "192.0.2.2", 1 << 20, 900, a.work_dir, "ppp-deflate")
        if link.stats["compressed_in"] < 100:
            problems.append("only %d compressed frames from the board" % link.stats["compressed_in"])
        # BSD-Compress from the board (the board still takes Deflate).
        link.ccp.offer = [(sp.CCP_BSD, 15)]
        link.cfg["deflate"] = 15
        link.ccp.irc(True)
        link.ccp.scr()
        link.ccp._set(sp.REQSENT)
        if not loop.run(lambda: link.ccp.state == sp.OPENED and link.comp_tx is not None, 60):
            problems.append("CCP did not reopen for BSD-Compress")
        else:
            print("ppp_check: ccp again: tx %s rx %s" % (sp.describe(link.comp_tx), sp.describe(link.comp_rx)))
            problems += transfer(loop, "192.0.2.2", 256 << 10, 600, a.work_dir, "ppp-bsd")
        # No compressor: VJ frames on the wire.
        link.ccp.close()
        loop.run(lambda: link.ccp.state in (sp.CLOSED, sp.STOPPED), 30)
        problems += transfer(loop, "192.0.2.2", 64 << 10, 600, a.work_dir, "ppp-vj")
        # The peer's Terminate: the board puts SLIP on the line.
        link.stop()
        loop.run(lambda: link.lcp.state == sp.CLOSED and boot.has("ppp-testd: slip up"), 60)
        if not boot.has("ppp-testd: slip up"):
            problems.append("the board did not start SLIP")
            return problems, boot.text(), boot.errtext()
        slip = sp.Link(fd, tag="slip", mode="slip", verbose=a.verbose)
        loop.links = [slip]
        loop.readers[fd] = slip.feed
        subprocess.run(["ip", "addr", "flush", "dev", "sppeer0"], check=True)
        subprocess.run(["ip", "addr", "add", "203.0.113.1", "peer", "203.0.113.2", "dev", "sppeer0"], check=True)
        subprocess.run(["ip", "link", "set", "sppeer0", "mtu", "296"], check=True)
        sp.relay(slip, tun, loop)
        problems += ping(loop, ["203.0.113.2"])
        problems += ping(loop, ["-s", "1400", "203.0.113.2"])
        udp("203.0.113.2", b"cap")
        loop.run(lambda: boot.has("slcapend"), 120)
        # Without timestamps: a changed TCP option goes out uncompressed, and
        # how often the board's timestamp ticks between two segments depends
        # on how fast this side relays (a loaded host fails the count below).
        with open("/proc/sys/net/ipv4/tcp_timestamps", "w") as f:
            f.write("0\n")
        problems += transfer(loop, "203.0.113.2", 1 << 20, 1800, a.work_dir, "slip")
        print("ppp_check: slip: %s VJ-compressed segments from the board" %
              (slip.vj_rx.n["compressedin"] if slip.vj_rx is not None else "no"))
        if slip.vj_rx is None or slip.vj_rx.n["compressedin"] < 100:
            problems.append("the board's SLIP sent no VJ-compressed TCP")
        udp("203.0.113.2", b"end")
        loop.run(lambda: boot.emu.poll() is not None, 120)
    finally:
        if boot.emu.poll() is None:
            boot.emu.kill()
        boot.emu.wait()
        time.sleep(0.3)
    out, err = boot.text(), boot.errtext()
    if "ppp-testd: done, 0 failed" not in out:
        problems.append("missing: ppp-testd: done, 0 failed")
    problems += [ln for ln in out.splitlines() if "FAILED" in ln or "panic" in ln]
    rp, frames = decode_record(record, a.work_dir)
    problems += rp
    # Each control frame of the kernel's capture is a frame of the record.
    cap = captures(out, "pppcap")
    ctl = [f for t in cap.values() for _, _, f in t if len(f) >= 4 and f[2] & 0x80]
    recorded = [f for _, _, f in frames]
    missing = [f for f in ctl if f not in recorded]
    print("ppp_check: the kernel's capture: %d control frames, %d not in the record" % (len(ctl), len(missing)))
    if not ctl:
        problems.append("no control frames in ppp0's capture")
    if missing:
        problems.append("%d captured control frames are not in the record (first %s)" % (len(missing),
                                                                                         missing[0][:16].hex()))
    # sl0's capture: link type 8, 16-byte header, read by tcpdump.
    scap = captures(out, "slcap")
    recs = [(s * 10 + u // 100000, f) for t in scap.values() for s, u, f in t]
    pcap = os.path.join(a.work_dir, "sl0.pcap")
    sp.write_pcap(pcap, recs, linktype=8)
    r = subprocess.run(["tcpdump", "-n", "-r", pcap], capture_output=True, text=True, timeout=300)
    icmp = [ln for ln in r.stdout.splitlines() if "ICMP echo" in ln and "203.0.113" in ln]
    print("ppp_check: tcpdump read %d records of sl0's capture, %d ICMP echoes" % (len(r.stdout.splitlines()),
                                                                                len(icmp)))
    if r.returncode != 0 or len(icmp) < 6:
        problems.append("tcpdump on sl0's capture: rc %d, %d ICMP echoes: %s" % (r.returncode, len(icmp),
                                                                              r.stderr.strip()[-200:]))
    return problems, out, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--mode", choices=["rig", "line"], required=True)
    ap.add_argument("--timeout", type=int, default=1500)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.work_dir, exist_ok=True)
    work = os.path.join(a.work_dir, "root.img")
    shutil.copyfile(a.image, work)
    emu_args = ["--cache", "strict", "--stats", "--budget", "400G", "--timeout", str(a.timeout), "--rtc-time", "0",
                "--ide", "m5229", "--disk", work + ",channel=0,drive=0"]
    problems, out, err = (rig if a.mode == "rig" else line)(a, emu_args)
    problems += strict_caches.problems(emu_args, err)
    if problems:
        sys.stderr.write("FAIL:\n  %s\n--- console ---\n%s\n--- emulator ---\n%s" % ("\n  ".join(problems),
                                                                                    out[-20000:], err[-5000:]))
        sys.exit(1)
    for ln in out.splitlines():
        if ln.startswith("ppp-testd:") and not re.search(r" (lcp|ipcp|ipv6cp|ccp) up", ln):
            print(ln)
    print("ppp_check %s: all rows as expected" % a.mode)


if __name__ == "__main__":
    main()
