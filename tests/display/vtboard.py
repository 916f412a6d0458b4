"""A boot of the terminal peer image: the kernel on the emulator with a VGA
adapter, its init (tests/user/vt_board.c) relaying between the serial
console, which is this object's pipe pair, and screen 1 of the display.

Bytes written go to the screen; 0xff 's' asks the init for a snapshot,
taken once everything before it is on the screen, answered 0xff 'k' after
the screen's answers.  Anything that goes wrong raises BoardError, which
the checks report as a failure.
"""
import os
import re
import select
import shutil
import subprocess
import time

SNAP = b"\xffs"
ACK = b"\xffk"
QUIT = b"\xffq"


def add_board_args(ap):
    """The options that say which board to boot, for Board's arguments."""
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--init", required=True, help="the init program, for its snapshot point")
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)


class BoardError(Exception):
    pass


def symbol(binary, name):
    """The address of name in binary, from arm-none-eabi-nm."""
    nm = shutil.which("arm-none-eabi-nm")
    if nm is None:
        raise BoardError("arm-none-eabi-nm is not installed")
    out = subprocess.run([nm, binary], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] == name:
            return int(f[0], 16)
    raise BoardError(f"{binary} has no symbol {name}")


def parse_snapshot(path):
    """A snapshot file as {rows: [str], attrs: [[int]], cursor: (row, col) or None,
    geometry: (cols, rows), screen: bool}."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if not lines or lines[0] != "vga snapshot":
        raise BoardError(f"{path} is not a snapshot")
    snap = {"rows": [], "cursor": None}
    i = 1
    while i < len(lines) and lines[i] != "rows":
        key, _, rest = lines[i].partition(" ")
        if key == "geometry":
            cols, rows = rest.split()[0].split("x")
            snap["geometry"] = (int(cols), int(rows))
        elif key == "cursor" and rest != "off":
            r, c = rest.split(",")
            snap["cursor"] = (int(r), int(c))
        elif key == "screen":
            snap["screen"] = rest == "on"
        i += 1
    cols, nrows = snap.get("geometry", (0, 0))
    if not cols:
        raise BoardError(f"{path} has no geometry")
    i += 1
    for _ in range(nrows):
        row = lines[i]
        if not (row.startswith("|") and row.endswith("|")):
            raise BoardError(f"{path}: bad row {row!r}")
        snap["rows"].append(row[1:-1])
        i += 1
    if lines[i] != "attributes":
        raise BoardError(f"{path}: no attributes after the rows")
    i += 1
    attrs = [[None] * cols for _ in range(nrows)]
    while i < len(lines) and lines[i] not in ("font-b", "end"):
        row, *runs = lines[i].split()
        for run in runs:
            span, _, value = run.partition(":")
            first, _, last = span.partition("-")
            for c in range(int(first), int(last or first) + 1):
                attrs[int(row)][c] = int(value, 16)
        i += 1
    if any(a is None for r in attrs for a in r):
        raise BoardError(f"{path}: cells without an attribute")
    snap["attrs"] = attrs
    return snap


class Board:
    def __init__(self, emu, kernel, init, image, work, out, budget="200G", timeout=280):
        shutil.copyfile(image, work)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        self.out = out
        self.snapfile = os.path.join(out, "snapshot")
        self.snaps = 0
        self.log = b""  # what came before the init's announcement
        self.errfile = open(os.path.join(out, "emulator.err"), "wb")
        at = symbol(init, "vt_board_snap")
        cmd = [emu, "--budget", budget, "--timeout", str(timeout), "--rtc-time", "1700000000", "--ide", "m5229",
               "--disk", f"{work},channel=0,drive=0", "--console", "stdio", "--device", "vga",
               "--vga-snapshot", self.snapfile, "--vga-snapshot-at", f"0x{at:x}", kernel, "root=wd0a"]
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errfile,
                                  bufsize=0)
        self.fd = self.p.stdout.fileno()
        self.pending = b""

    def _read(self, wait):
        """What the console sent within wait seconds (b"" for nothing)."""
        r, _, _ = select.select([self.fd], [], [], wait)
        if not r:
            return b""
        data = os.read(self.fd, 4096)
        if not data:
            raise BoardError(f"the emulator ended (status {self.p.wait()}): {self.tail()}")
        return data

    def tail(self):
        self.errfile.flush()
        with open(self.errfile.name, "rb") as f:
            err = f.read().decode("latin-1").strip().splitlines()
        return err[-1] if err else "no message"

    def wait_ready(self, limit=120.0):
        end = time.time() + limit
        while b"vtboard: ready\n" not in self.log.replace(b"\r\n", b"\n"):
            if time.time() > end:
                raise BoardError(f"no 'vtboard: ready' within {limit} s: {self.log[-300:]!r}")
            self.log += self._read(0.2)
        # Nothing but answers follows the announcement.
        self.log, _, self.pending = self.log.partition(b"vtboard: ready\r\n")

    def write(self, data):
        try:
            self.p.stdin.write(data)
        except (BrokenPipeError, OSError) as e:
            raise BoardError(f"the console's input is gone: {e}")

    def read(self, wait):
        """Console bytes (the screen's answers) within wait seconds."""
        data, self.pending = self.pending + self._read(wait), b""
        if ACK in data:
            raise BoardError("an acknowledgement nobody asked for")
        # An answer may end in half of an acknowledgement: keep it back.
        if data.endswith(b"\xff"):
            data, self.pending = data[:-1], b"\xff"
        return data

    def snapshot(self, limit=60.0):
        """(the answers relayed before it, the parsed snapshot) once what
        was written so far is on the screen."""
        self.write(SNAP)
        end = time.time() + limit
        data = self.pending
        self.pending = b""
        while ACK not in data:
            if time.time() > end:
                raise BoardError(f"no snapshot within {limit} s")
            data += self._read(0.2)
        answers, _, self.pending = data.partition(ACK)
        self.snaps += 1
        path = f"{self.snapfile}.{self.snaps}"
        if not os.path.exists(path):
            raise BoardError(f"the emulator wrote no {path}")
        return answers, parse_snapshot(path)

    def close(self):
        """Halts the machine; answers the emulator's exit status."""
        if self.p.poll() is None:
            try:
                self.write(QUIT)
                # The halt prompt waits for a key.
                for _ in range(100):
                    if self.p.poll() is not None:
                        break
                    time.sleep(0.2)
                    self.write(b"x")
            except BoardError:
                pass
        if self.p.poll() is None:
            self.p.kill()
        status = self.p.wait()
        self.errfile.close()
        return status


def split_answers(data):
    """The terminal's answers one sequence an item, as the emulation sent
    them (the serial line joins and splits them at will)."""
    return [m.group(0) for m in re.finditer(rb"\x1b\[[0-9;?>]*[ -/]*[@-~]|\x1bP.*?\x1b\\|[\x00-\xff]", data, re.S)]
