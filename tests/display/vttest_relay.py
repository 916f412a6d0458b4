#!/usr/bin/python3
"""vttest against the vt100 emulation.

vttest runs on a pseudo-terminal; everything it writes goes through the
host build of the emulation (vt100_dump --serve), whose answers go back
as the terminal's input.  The script walks the menus of cursor movements
(1), screen features (2), character sets (3), the VT102 features (8), the
terminal reports (6) and the VT220/VT320 reports (11), records every
screen it stops at into --out (NNN.txt, with NNN.out the bytes vttest
wrote since the screen before and index.txt each screen's menu, for the
peer check to replay), and checks the answers the emulation gave
and what vttest made of them, the pages whose content is plain to judge,
that no drawing reached outside the screen, and that every menu came
back.  A missing vttest fails.
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time

IDLE = 0.5     # seconds of silence that end a screen
LIMIT = 20.0   # longest wait for one screen

MAIN = "Enter choice number (0 - 12)"
# The prompt for RETURN; the VT102 pages insert spaces into it themselves.
RETURN = re.compile(r"P ?u ?s ?h +< ?R ?E ?T ?U ?R ?N ?>")


class Relay:
    def __init__(self, dump, out):
        self._begin(out)
        self.emul = subprocess.Popen([dump, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._start_vttest()

    def _begin(self, out):
        self.out = out
        self.pages = 0
        self.section = "start"  # the main menu's choice being walked
        self.written = bytearray()  # what vttest wrote since the last record
        self.answers = []
        self.failures = []

    def _start_vttest(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ["TERM"] = "vt100"
            os.execvp("vttest", ["vttest", "24x80"])

    def _stop_vttest(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)

    def _feed(self, data):
        self.emul.stdin.write("feed " + data.hex() + "\n")
        self.emul.stdin.flush()
        field = self.emul.stdout.readline().split()[1]
        return b"" if field == "-" else bytes.fromhex(field)

    def _watched(self):
        """The descriptors pump waits on besides vttest's."""
        return []

    def _ready(self, r):
        """Takes what the watched descriptors in r have for us."""

    def _relay(self, data):
        """Passes on what vttest wrote."""
        answer = self._feed(data)
        if answer:
            os.write(self.fd, answer)
            self.answers.append(answer)

    def pump(self):
        """Relays until vttest has been silent for IDLE seconds; returns
        whether it wrote anything."""
        end = time.time() + LIMIT
        last = time.time()
        wrote = False
        while time.time() < end and time.time() - last < IDLE:
            r, _, _ = select.select([self.fd] + self._watched(), [], [], 0.05)
            self._ready(r)
            if self.fd not in r:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                return wrote
            last = time.time()
            wrote = True
            self.written += data
            self._relay(data)
        return wrote

    def screen(self):
        self.emul.stdin.write("screen\n")
        self.emul.stdin.flush()
        rows, oob = [], 0
        while True:
            line = self.emul.stdout.readline()
            if not line or line.rstrip("\n") == "end":
                break
            line = line.rstrip("\n")
            if line.startswith("text "):
                rows.append(line.split(" ", 2)[2])
            elif line.startswith("oob "):
                oob = int(line.split()[1])
        if oob:
            self.fail(f"{oob} drawing operations outside the screen")
        return rows

    def send(self, keys):
        """Types keys and returns the screen vttest then settles on: one
        that asks for something (a menu choice or RETURN), so that a pause
        of vttest's in the middle of a page, on a loaded machine, is not
        taken for its end."""
        os.write(self.fd, keys.encode("latin-1"))
        end = time.time() + LIMIT
        self.pump()
        while time.time() < end:
            text = "\n".join(self.screen())
            if "Enter choice number" in text or RETURN.search(text):
                break
            self.pump()
        return self.record()

    def record(self):
        rows = self.screen()
        self.pages += 1
        with open(os.path.join(self.out, f"{self.pages:03d}.txt"), "w") as f:
            f.write("\n".join(r.rstrip() for r in rows) + "\n")
        with open(os.path.join(self.out, f"{self.pages:03d}.out"), "wb") as f:
            f.write(self.written)
        with open(os.path.join(self.out, "index.txt"), "a") as f:
            f.write(f"{self.pages:03d} {self.section}\n")
        self.written = bytearray()
        return rows

    def fail(self, why):
        self.failures.append(f"page {self.pages}: {why}")

    def pages_until(self, prompt, first):
        """Returns every screen from first on, pushing RETURN while one
        asks for it, up to the screen that shows prompt."""
        seen = [first]
        rows = first
        for _ in range(40):
            text = "\n".join(rows)
            if prompt in text:
                return seen
            if not RETURN.search(text):
                self.fail(f"neither {prompt!r} nor a RETURN prompt: {text.strip()[:200]!r}")
                return seen
            rows = self.send("\r")
            seen.append(rows)
        self.fail(f"no way back to {prompt!r}")
        return seen

    def close(self):
        self._stop_vttest()
        self.emul.stdin.close()
        self.emul.wait()


def has(rows, text):
    return any(text in r for r in rows)


def walk(t):
    """Walks vttest's menus through t (a Relay, or a relay of the same
    interface), judging the pages as it goes."""
    t.pump()
    rows = t.record()
    if not has(rows, MAIN):
        t.fail("no main menu")

    # 1: cursor movements.  The first page is a border of *'s with a
    # frame of +'s inside it.
    t.section = "1"
    pages = t.pages_until(MAIN, t.send("1\r"))
    p = pages[0]
    if p[0] != "*" * 80 or p[23] != "*" * 80 or p[1] != "*" + "+" * 78 + "*" or p[22] != "*" + "+" * 78 + "*":
        t.fail("cursor movements: the border is broken")
    if not all(r[0] == "*" and r[1] == "+" and r[78] == "+" and r[79] == "*" for r in p[2:22]):
        t.fail("cursor movements: the border's sides are broken")
    four = [p for p in pages if has(p, "Below should be four identical lines")]
    if not four or sum(1 for r in four[0] if r.rstrip() == "A B C D E F G H I") != 4:
        t.fail("controls inside sequences: not four identical lines")
    if not any(has(p, "This is a correct sentence") for p in pages):
        t.fail("leading zeros: no correct sentence")

    # 2: screen features, whose save and restore page leaves a 5 x 4
    # rectangle of A's at the top left and ten of each rendition;
    # 8: insert and delete of characters and lines, whose insert page
    # shows the same line twice.
    t.section = "2"
    pages = t.pages_until(MAIN, t.send("2\r"))
    sr = [p for p in pages if has(p, "Test of the SAVE/RESTORE CURSOR feature")]
    if not sr or not all(r.startswith("AAAAA ") for r in sr[0][:4]) or sr[0][4].startswith("A"):
        t.fail("save and restore cursor: no 5 x 4 rectangle of A's")
    elif not has(sr[0], "stars:     **********  **********  **********  **********  **********"):
        t.fail("save and restore cursor: not ten stars of each rendition")
    t.section = "8"
    pages = t.pages_until(MAIN, t.send("8\r"))
    ich = [p for p in pages if has(p, "Insert Character' function")]
    if not ich or sum(1 for r in ich[0] if r.rstrip() == "  A B C D E F G H I J K L M N O P Q R S T U V W X Y Z") != 2:
        t.fail("insert character: the two lines differ")

    # 3: character sets, its first test, then back.
    t.section = "3"
    rows = t.send("3\r")
    if "Enter choice number" in "\n".join(rows):
        sub = re.search(r"Enter choice number \(0 - \d+\)", "\n".join(rows)).group(0)
        t.pages_until(sub, t.send("1\r"))
        rows = t.send("0\r")
    t.pages_until(MAIN, rows)

    # 6: the reports and vttest's verdicts on them.
    t.section = "6"
    sub6 = "Enter choice number (0 - 7)"
    t.pages_until(sub6, t.send("6\r"))
    for choice, verdicts in (("3", ["TERMINAL OK", "-- OK"]), ("4", ["VT200 family"]),
                             ("5", ["Pp=24 (VT320)", "firmware version 2.0"])):
        pages = t.pages_until(sub6, t.send(choice + "\r"))
        for v in verdicts:
            if not any(has(p, v) for p in pages):
                t.fail(f"report {choice}: vttest did not see {v!r}")
    t.pages_until(MAIN, t.send("0\r"))

    # 11: the tab stop report of the VT320 presentation state reports.
    t.section = "11"
    steps = [("11", "(0 - 8)"), ("2", "(0 - 6)"), ("5", "(0 - 6)"), ("3", "(0 - 6)"), ("2", "(0 - 3)")]
    for key, prompt in steps:
        t.pages_until("Enter choice number " + prompt, t.send(key + "\r"))
    pages = t.pages_until("Enter choice number (0 - 3)", t.send("3\r"))
    if not any(has(p, "ok (valid request)") for p in pages):
        t.fail("tab stop report: vttest did not accept it")
    for key, prompt in (("0", "(0 - 6)"), ("0", "(0 - 6)"), ("0", "(0 - 6)"), ("0", "(0 - 8)"), ("0", "(0 - 12)")):
        t.pages_until("Enter choice number " + prompt, t.send(key + "\r"))


def judge_answers(t):
    """Checks the answers t relayed: each one exact, and a cursor position report."""
    expected = [b"\033[?62;6c", b"\033[0n", b"\033[>24;20;0c", b"\033P2$u1/9/17/25/33/41/49/57/65/73\033\\"]
    got = b"".join(t.answers)
    for e in expected:
        if e not in t.answers:
            t.failures.append(f"answer {e!r} never sent")
    if not re.search(rb"\033\[\d+;\d+R", got):
        t.failures.append("no cursor position report")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if shutil.which("vttest") is None:
        print("FAIL: vttest is not installed")
        return 1
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)

    t = Relay(args.dump, args.out)
    try:
        walk(t)
    finally:
        t.close()

    judge_answers(t)
    for f in t.failures:
        print("FAIL:", f)
    print(f"{t.pages} screens recorded in {args.out}; answers {t.answers!r}")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
