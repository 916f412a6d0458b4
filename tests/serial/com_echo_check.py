#!/usr/bin/python3
"""Sends a mebibyte through com0 at 115200 bit/s and checks it comes back.

Boots the kernel with com0's host end on a pseudo-terminal; the image's
init (tests/user/com_echo.c) opens the port raw with RTS/CTS flow
control and echoes.  The peer is python3-serial on the pty (after stty
raw -echo).  Passes when the SHA-256 of what came back equals that of
what was sent, the guest reports the full count and the emulator's
statistics show no receiver overrun on com0.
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

SIZE = 1024 * 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--chip", default="16550a")
    ap.add_argument("--timeout", type=float, default=240)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    cmd = [a.emu, "--stats", "--timeout", str(a.timeout), "--rtc-time", "1700000000", "--ide", "m5229",
           "--disk", a.work + ",channel=0,drive=0", "--com", "0,host=pty,wait,chip=" + a.chip,
           a.kernel, "root=wd0a", "console=fcom"]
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
        m = re.search(r"console on (/dev/\S+)", line)
        if m:
            names.append(m.group(1))
            pty_name.set()

    def watch_out(line):
        if "com-echo: ready" in line:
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
    port = serial.Serial(pty, 115200, timeout=0.5)
    if not ready.wait(60):
        fail("the guest did not open the port")

    data = os.urandom(SIZE)
    sent = hashlib.sha256(data).hexdigest()

    def writer():
        for off in range(0, SIZE, 4096):
            port.write(data[off:off + 4096])

    threading.Thread(target=writer, daemon=True).start()
    got = bytearray()
    deadline = time.monotonic() + a.timeout
    while len(got) < SIZE and time.monotonic() < deadline and emu.poll() is None:
        got += port.read(65536)
    if len(got) != SIZE:
        fail("%d of %d bytes came back" % (len(got), SIZE))
    if hashlib.sha256(bytes(got)).hexdigest() != sent:
        first = next(i for i in range(SIZE) if got[i] != data[i])
        fail("the echo differs from byte %d" % first)
    halted = time.monotonic() + 60
    while "The operating system has halted." not in "".join(out) and time.monotonic() < halted:
        time.sleep(0.2)
    if "The operating system has halted." not in "".join(out):
        fail("the guest did not halt")
    # The halted machine waits for a key on its console: stop it, which
    # prints the statistics.
    emu.send_signal(signal.SIGINT)
    try:
        emu.wait(30)
    except subprocess.TimeoutExpired:
        fail("the emulator did not stop")
    time.sleep(0.2)
    text = "".join(out)
    stats = "".join(err)
    if "com-echo: echoed %d bytes" % SIZE not in text:
        fail("the guest's count")
    m = re.search(r"com0: \S+ at 115200 8N1, (\d+) bytes sent, (\d+) received, (\d+) overruns", stats)
    if not m:
        fail("no com0 statistics at 115200 8N1")
    if int(m.group(3)) != 0:
        fail("%s overruns under RTS/CTS" % m.group(3))
    print("com_echo: %d bytes each way, sha256 %s, no overrun" % (SIZE, sent[:16]))


if __name__ == "__main__":
    main()
