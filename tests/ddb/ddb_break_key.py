#!/usr/bin/python3
"""The debugger as a person at a terminal reaches it: `make boot`'s image
with "-d" and the console on com0 (--com 0,host=stdio), the emulator on a
pseudo-terminal.

- "-d" stops twice in start-up, at the end of the common start-up and
  before the console is chosen (on the host bridge's UART, answered by
  the typed-at-boot input: the console's break may enter the debugger,
  which it may not by default, then "c" at each stop).
- At the halt's "press any key", Ctrl-] b sends a break on com0, which
  enters the debugger.
- "trace" there names the functions as a reader knows them (no mangled
  names) and places each frame where its function is: the innermost at
  the stopped pc, every other at a return address inside its function
  (after a bl, or a "mov lr, pc" and its jump), so no frame shows
  its prologue's fixed offset.
- "c" leaves the debugger and a key reboots.

  ddb_break_key.py --emu EMU --kernel KERNEL --image BOOT_IMG --nm NM
"""
import argparse
import os
import pty
import re
import select
import struct
import subprocess
import sys
import time


class Session:
    def __init__(self, cmd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(cmd[0], cmd)
        self.text = ""
        self.pos = 0  # how far the expectations have read

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return None
        if not data:
            return None
        self.text += data.decode("latin-1")
        return True

    def expect(self, pattern, what, timeout=60, fail_on=None):
        """The text after the last match up to PATTERN's match; fails when
        FAIL_ON matches first."""
        deadline = time.monotonic() + timeout
        while True:
            rest = self.text[self.pos:]
            m = re.search(pattern, rest)
            bad = re.search(fail_on, rest) if fail_on else None
            if bad and (not m or bad.start() < m.start()):
                self.fail(f"{what}: {bad.group(0)!r} came first")
            if m:
                self.pos += m.end()
                return rest[:m.end()]
            left = deadline - time.monotonic()
            if left <= 0 or self.read(left) is None and not re.search(pattern, self.text[self.pos:]):
                self.fail(f"{what}: no {pattern!r}")

    def send(self, data):
        os.write(self.fd, data)

    def fail(self, msg):
        sys.stderr.write("--- terminal ---\n" + self.text + "\n")
        print("FAIL: " + msg)
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        sys.exit(1)


def load_segments(path):
    """The ELF file's loaded segments: (virtual address, bytes)."""
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segs = []
    for i in range(phnum):
        p_type, off, vaddr, _, filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type == 1:
            segs.append((vaddr, data[off:off + filesz]))
    return segs


def word_at(segs, va):
    for base, blob in segs:
        if base <= va and va + 4 <= base + len(blob):
            return struct.unpack_from("<I", blob, va - base)[0]
    return None


def without_parameters(name):
    """nm -C's "ns::f(int) const" as "ns::f"."""
    name = re.sub(r"(\s*\[clone [^]]*\])+$", "", name)
    name = re.sub(r"\s*const$", "", name)
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def functions(nm, kernel):
    """Readable function name -> start addresses, as the toolchain reads the image."""
    out = subprocess.run([nm, "-C", kernel], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTW":
            table.setdefault(without_parameters(parts[2]), set()).add(int(parts[0], 16))
    return table


def after_call(segs, ret):
    """RET follows a call: a bl, or "mov lr, pc" and the jump after it."""
    word = word_at(segs, ret - 4)
    return word is not None and ((word & 0x0F000000) == 0x0B000000 or word_at(segs, ret - 8) == 0xE1A0E00F)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--nm"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    s = Session([a.emu, "--stats", "--budget", "4G", "--timeout", "100", "--ide", "m5229",
                 "--disk", f"{a.image},channel=0,drive=0,cow", "--com", "0,host=stdio",
                 "--console-input", "set $fromconsole = 1\\rc\\rc\\r", a.kernel, "root=wd0a", "-d", "console=com"])

    for n in ("first", "second"):
        s.expect(r"Stopped in pid [^\n]* at\s+sorvik:cpu_Debugger", f"the {n} -d stop")
        s.expect(r"db> c\s*\n", f"the {n} -d stop left")
    s.expect(r"init: started as init", "init after the two start-up stops", fail_on=r"Stopped in|db> ")
    s.expect(r"Please press any key to reboot\.", "the halt")
    s.send(b"\x1db")
    stop = s.expect(r"Stopped in pid [^\n]*\n", "the break's stop")
    at = re.search(r"at\s+sorvik:(.+?)\+0x([0-9a-f]+):", stop)
    if not at:
        s.fail(f"the break's stop names no place: {stop!r}")
    s.expect(r"db> ", "the break's prompt")
    s.send(b"trace\r")
    s.expect(r"trace\s*\n", "trace's echo")
    out = s.expect(r"db> ", "trace's output")

    frames = re.findall(r"^0x[0-9a-f]+: sorvik:(.+?)\+0x([0-9a-f]+)\s*$", out.replace("\r", ""), re.M)
    if len(frames) < 3:
        s.fail(f"trace: fewer than three frames:\n{out}")
    if "_Z" in out:
        s.fail(f"trace: a mangled name:\n{out}")
    if not any("::" in name for name, _ in frames):
        s.fail(f"trace: no C++ function named by its scope:\n{out}")
    table = functions(a.nm, a.kernel)
    segs = load_segments(a.kernel)
    if frames[0] != at.groups():
        s.fail(f"trace: the innermost frame is not where the debugger stopped ({at.group(0)}):\n{out}")
    for name, off in frames[1:]:
        starts = table.get(name)
        if not starts:
            s.fail(f"trace: {name} is no function the toolchain names:\n{out}")
        if not any(after_call(segs, start + int(off, 16)) for start in starts):
            s.fail(f"trace: {name}+0x{off} is not after a call in {name}:\n{out}")
    if len({off for _, off in frames}) < 2:
        s.fail(f"trace: every frame at the same offset:\n{out}")

    s.send(b"c\r")
    time.sleep(0.5)
    while True:
        s.send(b"x")
        got = s.read(0.2)
        if "rebooting..." in s.text[s.pos:]:
            break
        if got is None:
            s.fail("the run ended before rebooting")
    while s.read(5) is not None:
        pass
    _, status = os.waitpid(s.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        s.fail(f"the emulator exited with {os.waitstatus_to_exitcode(status)}")
    print(f"ddb_break_key: two -d stops, the break entered the debugger, {len(frames)} frames traced")


if __name__ == "__main__":
    main()
