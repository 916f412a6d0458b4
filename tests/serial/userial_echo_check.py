#!/usr/bin/python3
"""Sends 256 KiB each way through every port of USB serial adapters.

Boots the kernel under strict caches with an OHCI controller, the given
adapters on its root ports and each port's far end on a pseudo-terminal;
the image's init (tests/user/userial_echo.c) opens every /dev/ttyU* raw
at 115200 bit/s with RTS/CTS and echoes.  The peers are python3-serial on
the ptys, all ports at once.  Passes when, for every port, the SHA-256 of
what came back equals that of what was sent, the guest reports the full
count, the boot shows each adapter's attach lines, and the emulator's
statistics show the port at 9600 7E2, where the guest leaves it (within
3 %, with rtscts where the adapter programs it), and no overrun.  With
--pcap, tshark reads the bus capture: no malformed packet but descriptor
reads cut to their length (or to the 8-byte first packet of a default
pipe that small), and for FTDI adapters but the SIO each port's speed,
format and flow requests are, decoded from the data sheet's divisor form,
115200 bit/s and 8N1 for the echo, then 9600 7E2, with RTS/CTS.  A run
whose caches were not on fails.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import serial

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "dev", "usb", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "ktest"))
sys.path.insert(0, HERE)
import ohci_pcap_check  # noqa: E402
import pty_echo  # noqa: E402
import strict_caches  # noqa: E402

SIZE = 256 * 1024


def ftdi_rate(value, index):
    # A divisor of 3 MHz: 14 bits, eighths in bits 14-15 (and index bit 8).
    eighths = [0, 4, 2, 1, 3, 5, 6, 7][(value >> 14) | ((index >> 8) & 1) << 2]
    d8 = (value & 0x3fff) * 8 + eighths
    return 3000000 if d8 == 0 else 24000000 / d8


def check_capture(pcap, ftdi_devices, fail):
    tshark = shutil.which("tshark")
    if tshark is None:
        fail("tshark is not installed")
    bad = ohci_pcap_check.malformed_failures(tshark, pcap, ohci_pcap_check.tshark_rows(tshark, pcap), first_packet=8)
    if bad:
        fail("; ".join(bad[:10]))
    if not ftdi_devices:
        return
    r = subprocess.run(["tshark", "-r", pcap, "-Y", "ftdi-ft.bRequest", "-T", "fields", "-e", "usb.device_address",
                        "-e", "ftdi-ft.bRequest", "-e", "ftdi-ft.lValue", "-e", "ftdi-ft.hValue", "-e",
                        "ftdi-ft.lIndex", "-e", "ftdi-ft.hIndex"],
                       capture_output=True, text=True)
    # By device: several adapters number their ports from 1.
    seen = {}
    for line in r.stdout.splitlines():
        f = line.split("\t")
        if len(f) < 6 or not all(f):
            continue
        addr, req, lv, hv, li, hi = (int(x, 0) for x in f[:6])
        seen.setdefault(addr, {}).setdefault((req, li), []).append((lv | hv << 8, li | hi << 8))
    counts = sorted(max(li for _, li in reqs) for reqs in seen.values())
    if counts != sorted(ftdi_devices):
        fail("tshark shows FTDI devices of %s ports, expected %s" % (counts, sorted(ftdi_devices)))
    for addr, reqs in sorted(seen.items()):
        for port in range(1, max(li for _, li in reqs) + 1):
            check_ftdi_port(reqs, addr, port, fail)


def check_ftdi_port(seen, addr, port, fail):
    speeds = seen.get((3, port), [])
    fmts = seen.get((4, port), [])
    flows = seen.get((2, port), [])
    what = "FTDI device %d port %d" % (addr, port)
    if not speeds or not fmts or not flows:
        fail("tshark shows no speed, format or flow request for %s: %s" % (what, seen))
    rates = [ftdi_rate(*s) for s in speeds]
    # The echo ran at 115200 8N1, and the guest left the port at 9600 7E2.
    if not any(abs(x / 115200 - 1) <= 0.03 for x in rates) or abs(rates[-1] / 9600 - 1) > 0.03:
        fail("%s: the divisors ask %s bit/s" % (what, ["%.0f" % x for x in rates]))
    if 8 not in [v for v, _ in fmts] or fmts[-1][0] != 0x1207:
        fail("%s: data formats %s (8N1 for the echo, then 7E2 0x1207)" % (what, fmts))
    if (flows[-1][1] >> 8) != 1:
        fail("%s: flow index 0x%04x is not RTS/CTS" % (what, flows[-1][1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    # KIND[,KEY=VALUE...]:PORTS:ATTACH-LINES:FLOW, one per adapter (the
    # attach lines regular expressions joined by '&').
    ap.add_argument("--device", action="append", required=True)
    ap.add_argument("--pcap")
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0",
           "--usb", "ohci,ports=%d" % max(2, len(a.device)) + (",pcap=" + a.pcap if a.pcap else "")]
    labels, attach_lines, flows = [], [], []
    ftdi_devices = []
    for at, d in enumerate(a.device, 1):
        kind, ports, line, flow = d.split(":")
        keys = ["host=pty", "wait"]
        for k in range(2, int(ports) + 1):
            keys += ["p%d.host=pty" % k, "p%d.wait" % k]
        cmd += ["--usb-device", "%s,at=%d,%s" % (kind, at, ",".join(keys))]
        name = kind.split(",")[0]
        if int(ports) > 1:
            labels += ["%s at %d port %d" % (name, at, k) for k in range(1, int(ports) + 1)]
        else:
            labels.append("%s at %d" % (name, at))
        flows += [flow == "rtscts"] * int(ports)
        attach_lines.append(line)
        # tshark knows the divisor chips by their ids; the SIO takes codes.
        if name == "ftdi" and "chip=sio" not in kind:
            ftdi_devices.append(int(ports))
    cmd += [a.kernel, "root=wd0a", "console=fcom"]
    boot = pty_echo.EchoBoot(cmd, r"sorvik-emu: (.+) on (/dev/pts/\d+)", "userial-echo: ready")
    fail = boot.fail

    def wait_for(what, ok, seconds):
        deadline = time.monotonic() + seconds
        while not ok() and time.monotonic() < deadline and boot.emu.poll() is None:
            time.sleep(0.1)
        if not ok():
            fail(what)

    def ptys():
        found = (re.search(r"sorvik-emu: (.+) on (/dev/pts/\d+)", line) for line in list(boot.err))
        return {m.group(1): m.group(2) for m in found if m}

    wait_for("the emulator named no pseudo-terminal for some of %s" % labels,
             lambda: all(lb in ptys() for lb in labels), 30)
    names = ptys()
    ports = []
    for lb in labels:
        subprocess.run(["stty", "-F", names[lb], "raw", "-echo"], check=True)
        ports.append(serial.Serial(names[lb], 115200, timeout=0.5))
    wait_for("the guest did not open its ports", lambda: "userial-echo: ready" in "".join(boot.out), 90)
    if "userial-echo: ready, %d ports" % len(labels) not in "".join(boot.out):
        fail("the guest found another number of ports than %d" % len(labels))

    results = [None] * len(labels)

    def run(i):
        data = os.urandom(SIZE)

        def writer():
            for off in range(0, SIZE, 4096):
                ports[i].write(data[off:off + 4096])

        threading.Thread(target=writer, daemon=True).start()
        got = bytearray()
        deadline = time.monotonic() + a.timeout
        while len(got) < SIZE and time.monotonic() < deadline and boot.emu.poll() is None:
            got += ports[i].read(65536)
        results[i] = (hashlib.sha256(data).hexdigest(), hashlib.sha256(bytes(got)).hexdigest(), len(got))

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(labels))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for lb, (sent, back, n) in zip(labels, results):
        if n != SIZE:
            fail("%s: %d of %d bytes came back" % (lb, n, SIZE))
        if sent != back:
            fail("%s: the echo differs" % lb)
    text, stats = boot.halt_and_stop()
    caches = strict_caches.problems(cmd, stats)
    if caches:
        fail("; ".join(caches))
    lines = text.replace("\r", "")
    for want in attach_lines:
        for part in want.split("&"):
            if not re.search("^" + part + "$", lines, re.M):
                fail("no attach line '%s'" % part)
    for i, lb in enumerate(labels):
        if "userial-echo: ttyU%d echoed %d bytes" % (i, SIZE) not in text:
            fail("the guest's count for ttyU%d" % i)
        # The guest leaves the port at 9600 7E2; a divisor's rate may miss by a little.
        m = re.search(re.escape(lb) + r": (\d+) 7E2( rtscts)?, dtr on, rts on, (\d+) bytes sent, (\d+) received, "
                      r"(\d+) overruns", stats)
        if not m or abs(int(m.group(1)) / 9600 - 1) > 0.03:
            fail("no statistics for %s at 9600 7E2 with DTR and RTS on" % lb)
        if bool(m.group(2)) != flows[i]:
            fail("%s: flow control %s, expected %s" % (lb, m.group(2) or "none", "rtscts" if flows[i] else "none"))
        if int(m.group(3)) != SIZE or int(m.group(4)) != SIZE or int(m.group(5)) != 0:
            fail("%s: %s sent, %s received, %s overruns" % (lb, m.group(3), m.group(4), m.group(5)))
    if a.pcap:
        check_capture(a.pcap, ftdi_devices, fail)
    print("userial_echo: %d ports, %d bytes each way, no overrun" % (len(labels), SIZE))


if __name__ == "__main__":
    main()
