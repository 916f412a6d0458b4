#!/usr/bin/env python3
"""Ctrl+Alt+Esc on the display's keyboard enters the debugger only when
"fromconsole" allows it.

The kernel boots with the display as the console and "-d": at the first
start-up stop (still on the host bridge's UART) the session sets
$fromconsole to --fromconsole and continues.  With no disk the kernel then
asks for its root device on the display.  The emulator's input script taps
Shift there (the first key after the keyboard attached sends its LEDs, and
a command makes a keyboard drop what it had not sent yet), presses
Ctrl+Alt+Esc, types "c" and Enter, then "halt" and Enter, and a key at the
halt.  With 1 the screen must show the debugger's stop and "db> c" before
the halt; with 0 no stop, and the root prompt took the "c".  The run must
end by the reset after the halt (status 0).
"""
import argparse
import os
import re
import subprocess
import sys

SCRIPT = """\
wait output root device:
tap LShift
+200 press LCtrl
press LAlt
tap Escape
release LAlt
release LCtrl
+500 type c\\n
+500 type halt\\n
+500 tap Space
"""


def screen_rows(path):
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    if "rows" not in lines or "attributes" not in lines:
        return None
    return [r[1:-1].rstrip() for r in lines[lines.index("rows") + 1:lines.index("attributes")]]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--work", required=True, help="directory for the input script and the screen snapshot")
    ap.add_argument("--fromconsole", type=int, choices=(0, 1), required=True)
    a = ap.parse_args()

    os.makedirs(a.work, exist_ok=True)
    script = os.path.join(a.work, f"ddb_vga_magic_{a.fromconsole}.script")
    snap = os.path.join(a.work, f"ddb_vga_magic_{a.fromconsole}.screen")
    with open(script, "w") as f:
        f.write(SCRIPT)
    if os.path.exists(snap):
        os.unlink(snap)
    cmd = [a.emu, "--budget", "2G", "--timeout", "100", "--rtc-time", "1700000000", "--device", "vga",
           "--vga-snapshot", snap, "--input", "file:" + script,
           "--console-input", f"set $fromconsole {a.fromconsole}\rc\rc\r", a.kernel, "console=vga", "-d"]
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                         timeout=150)
    serial = run.stdout + run.stderr
    rows = screen_rows(snap) if os.path.exists(snap) else None

    problems = []
    if run.returncode != 0:
        problems.append(f"the emulator exited with {run.returncode}, not by the reset after the halt")
    if not re.search(r"\$fromconsole\s+0 = %d" % a.fromconsole, serial):
        problems.append(f"the start-up stop did not set $fromconsole to {a.fromconsole}")
    if rows is None:
        problems.append("no screen rows in the snapshot")
        rows = []
    stop = [i for i, r in enumerate(rows) if re.search(r"Stopped in pid \d+\.\d+ \([^)]*\) at\s+sorvik:cpu_Debugger", r)]
    halted = [i for i, r in enumerate(rows) if r == "The operating system has halted."]
    if not halted:
        problems.append("the screen shows no halt")
    if a.fromconsole:
        resumed = [i for i, r in enumerate(rows) if r == "db> c"]
        if not stop:
            problems.append("Ctrl+Alt+Esc did not stop in the debugger")
        elif not resumed or resumed[0] < stop[0] or (halted and halted[0] < resumed[0]):
            problems.append("the debugger did not take \"c\" from the keyboard before the halt")
    else:
        if stop:
            problems.append("Ctrl+Alt+Esc entered the debugger with fromconsole 0")
        if "root device: c" not in rows:
            problems.append("the root prompt did not get the \"c\"")

    if problems:
        sys.stdout.write(serial[-4000:] + "\n--- screen ---\n" + "\n".join(rows) + "\n")
        for p in problems:
            print("FAIL: " + p)
        return 1
    print(f"ddb_vga_magic: fromconsole {a.fromconsole} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
