#!/usr/bin/python3
"""Sends 16 KiB through a Cypress HID serial bridge and checks it comes back.

Boots the kernel under strict caches with an OHCI controller and
--usb-device cypress-serial (8- or 32-byte reports) whose far end is a
pseudo-terminal; the image's init (tests/user/ucycom_echo.c) opens
/dev/ucycom0 (9600 bit/s from the first open), is refused 115200, sets
57600 8N1 and echoes.  The peer is python3-serial on the pty.  Passes
when what came back equals what was sent, the guest reports the full
count and the emulator's statistics show the line at 57600 8N1.

  ucycom_board_check.py --emu EMU --kernel KERNEL --image IMG --work IMG2 --report 8|32
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

SIZE = 16384
# Bytes sent ahead of the echo: the bridge has no flow control, so the
# peer keeps no more than this in flight.
WINDOW = 256


def main():
    ap = argparse.ArgumentParser()
    for n in ("--emu", "--kernel", "--image", "--work", "--report"):
        ap.add_argument(n, required=True)
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0", "--usb", "ohci", "--usb-device",
           "cypress-serial,at=1,report=%s,host=pty,wait" % a.report, a.kernel, "root=wd0a"]
    emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = [], []
    pty_name = threading.Event()
    ready = threading.Event()
    names = []

    def pump(stream, sink, watch):
        for raw in iter(stream.readline, b""):
            line = raw.decode("latin-1")
            sink.append(line)
            watch(line)

    def watch_err(line):
        m = re.search(r"cypress-serial on (/dev/\S+)", line)
        if m:
            names.append(m.group(1))
            pty_name.set()

    def watch_out(line):
        if "ucycom-echo: ready" in line:
            ready.set()

    threading.Thread(target=pump, args=(emu.stdout, out, watch_out), daemon=True).start()
    threading.Thread(target=pump, args=(emu.stderr, err, watch_err), daemon=True).start()

    def fail(why):
        emu.kill()
        emu.wait()
        sys.stderr.write("FAIL: %s\n--- console ---\n%s--- emulator ---\n%s" % (why, "".join(out), "".join(err)))
        sys.exit(1)

    if not pty_name.wait(30):
        fail("the emulator named no pseudo-terminal")
    pty = names[0]
    subprocess.run(["stty", "-F", pty, "raw", "-echo"], check=True)
    port = serial.Serial(pty, 57600, timeout=0.5)
    if not ready.wait(120):
        fail("the guest did not open the port")
    data = os.urandom(SIZE)
    got = bytearray()
    deadline = time.monotonic() + a.timeout
    # In 64-byte pieces, each sent once the echo is within WINDOW of it.
    sent = 0
    while len(got) < SIZE and time.monotonic() < deadline and emu.poll() is None:
        while sent < SIZE and sent - len(got) + 64 <= WINDOW:
            port.write(data[sent:sent + 64])
            sent += 64
        try:
            got += port.read(min(64, sent - len(got)))
        except serial.SerialException:
            fail("the pseudo-terminal went away after %d bytes" % len(got))
    if bytes(got) != data:
        first = next((i for i in range(min(len(got), SIZE)) if got[i] != data[i]), len(got))
        fail("%d of %d bytes came back, equal up to byte %d" % (len(got), SIZE, first))
    halted = time.monotonic() + 60
    while "The operating system has halted." not in "".join(out) and time.monotonic() < halted:
        time.sleep(0.2)
    if "The operating system has halted." not in "".join(out):
        fail("the guest did not halt")
    emu.send_signal(signal.SIGINT)
    try:
        emu.wait(30)
    except subprocess.TimeoutExpired:
        fail("the emulator did not stop")
    time.sleep(0.2)
    text = "".join(out)
    stats = "".join(err)
    for want in ("ucycom0 at uhidev0", "ucycom-echo: opened at 9600", "ucycom-echo: 115200 refused 1",
                 "ucycom-echo: echoed %d bytes" % SIZE):
        if want not in text:
            fail("missing console text %r" % want)
    if not re.search(r"cypress-serial: 57600 8N1", stats):
        fail("no cypress-serial statistics at 57600 8N1")
    caches = strict_caches.problems(cmd, stats)
    if caches:
        fail("; ".join(caches))
    if "panic" in text:
        fail("the kernel panicked")
    print("ucycom_echo: report %s, %d bytes each way, sha256 %s" % (a.report, SIZE,
                                                                    hashlib.sha256(data).hexdigest()[:16]))


if __name__ == "__main__":
    main()
