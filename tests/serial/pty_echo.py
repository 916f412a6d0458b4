"""A serial echo through a port whose far end is an emulator pty.

Shared by the serial boots' checks (com_echo_check.py, ucom_check.py):
boots the emulator, finds the pty it names on stderr, puts python3-serial
on it (after stty raw -echo), waits for the guest's ready line, sends
`size` random bytes and reads back as many, then waits for the guest to
halt and stops the emulator, which prints its statistics.
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import threading
import time

import serial


class EchoBoot:
    def __init__(self, cmd, pty_pattern, ready_text):
        self.emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self._pty = threading.Event()
        self._ready = threading.Event()
        self._names = []

        def pump(stream, sink, watch):
            for raw in iter(stream.readline, b""):
                line = raw.decode("latin-1")
                sink.append(line)
                watch(line)

        def watch_err(line):
            m = re.search(pty_pattern, line)
            if m:
                self._names.append(m.group(1))
                self._pty.set()

        def watch_out(line):
            if ready_text in line:
                self._ready.set()

        threading.Thread(target=pump, args=(self.emu.stdout, self.out, watch_out), daemon=True).start()
        threading.Thread(target=pump, args=(self.emu.stderr, self.err, watch_err), daemon=True).start()

    def fail(self, why):
        self.emu.kill()
        self.emu.wait()
        sys.stderr.write("FAIL: %s\n--- console ---\n%s--- emulator ---\n%s" % (why, "".join(self.out), "".join(self.err)))
        sys.exit(1)

    def echo(self, size, timeout, ready_wait=60):
        """Sends size bytes and checks they come back; the SHA-256 sent."""
        if not self._pty.wait(30):
            self.fail("the emulator named no pseudo-terminal")
        pty = self._names[0]
        subprocess.run(["stty", "-F", pty, "raw", "-echo"], check=True)
        port = serial.Serial(pty, 115200, timeout=0.5)
        if not self._ready.wait(ready_wait):
            self.fail("the guest did not open the port")
        data = os.urandom(size)
        sent = hashlib.sha256(data).hexdigest()

        def writer():
            for off in range(0, size, 4096):
                port.write(data[off:off + 4096])

        threading.Thread(target=writer, daemon=True).start()
        got = bytearray()
        deadline = time.monotonic() + timeout
        while len(got) < size and time.monotonic() < deadline and self.emu.poll() is None:
            got += port.read(65536)
        if len(got) != size:
            self.fail("%d of %d bytes came back" % (len(got), size))
        if hashlib.sha256(bytes(got)).hexdigest() != sent:
            first = next(i for i in range(size) if got[i] != data[i])
            self.fail("the echo differs from byte %d" % first)
        return sent

    def halt_and_stop(self):
        """Waits for the halt, stops the emulator; (console, stderr)."""
        halted = time.monotonic() + 60
        while "The operating system has halted." not in "".join(self.out) and time.monotonic() < halted:
            time.sleep(0.2)
        if "The operating system has halted." not in "".join(self.out):
            self.fail("the guest did not halt")
        # The halted machine waits for a key on its console: stop it, which
        # prints the statistics.
        self.emu.send_signal(signal.SIGINT)
        try:
            self.emu.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("the emulator did not stop")
        time.sleep(0.2)
        return "".join(self.out), "".join(self.err)
