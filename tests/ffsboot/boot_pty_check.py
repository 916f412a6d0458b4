#!/usr/bin/python3
"""`make boot` as a person runs it: on a terminal (the emulator on a
pseudo-terminal, a key typed once the system has halted), and with the
console on com0.

- The boot reaches init and the reset on a terminal, and the emulator
  holds it to real time only where the board waits for the outside (a
  key, a timer sleep), not while it spins in a delay loop: a boot once
  paused here for seconds while the ISA Plug-and-Play search waited on
  every empty read port.
- With the console on com0 (--com 0,host=stdio,out=FILE console=com) the
  bytes the port sent are those the kernel wrote, to the last line before
  the reset: each line ends in CR LF, none is cut short by a bare CR.
"""
import argparse
import os
import pty
import re
import select
import subprocess
import sys
import time

# The last lines the kernel prints, as the console sends them (its own
# CR before every LF).
TAIL = (b"unmounting done\r\n"
        b"The operating system has halted.\r\r\n"
        b"Please press any key to reboot.\r\r\n"
        b"rebooting...\r\r\n")


def run_on_pty(cmd, wall_limit):
    """Runs CMD with a pseudo-terminal as its stdin/stdout/stderr, typing a
    key every tenth of a second once the halt asks for one; answers
    (exit status, everything it printed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(cmd[0], cmd)
    out = b""
    halted = False
    deadline = time.monotonic() + wall_limit
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if halted:
            os.write(fd, b"x")
        if not r:
            continue
        try:
            data = os.read(fd, 65536)
        except OSError:  # the emulator has gone: the pty's far end hangs up
            break
        if not data:
            break
        out += data
        halted = halted or b"Please press any key" in out
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode("latin-1")


# Of the terminal boot's 9 s of virtual time, the waits for the outside
# come to about 1.6 s; the delay loops it must not wait out are about 7 s.
MAX_REAL_TIME_WAIT_S = 3.0


def virtual_seconds(text, what="virtual time"):
    m = re.search(r"([0-9.]+) s " + what, text)
    return float(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True, help="scratch directory")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    boot = [a.emu, "--stats", "--budget", "2G", "--timeout", "100", "--ide", "m5229",
            "--disk", f"{a.image},channel=0,drive=0,cow"]
    faults = []

    rc, out = run_on_pty(boot + [a.kernel, "root=wd0a"], 120)
    secs = virtual_seconds(out)
    if rc != 0 or "init: started as init" not in out:
        faults.append(f"the boot on a terminal did not reach init and reset (status {rc})")
    waited = virtual_seconds(out, "of virtual time waited at real time")
    if waited is None or waited > MAX_REAL_TIME_WAIT_S:
        faults.append(f"the terminal boot was held to real time for {waited} s of its {secs} s "
                      f"(at most {MAX_REAL_TIME_WAIT_S})")

    sent = os.path.join(a.work, "com0.out")
    if os.path.exists(sent):
        os.unlink(sent)
    # Keys from a pipe, as `make boot` gives them without a terminal: the
    # board's timing is then the same on every run.  The port takes them at
    # line rate whether read or not, so the pipe holds more than the whole
    # boot can drop (a megabyte is minutes at 38400 baud), as `yes` would.
    p = subprocess.run(boot + ["--com", f"0,host=stdio,out={sent}", a.kernel, "root=wd0a", "console=com"],
                       input=b"x" * (1 << 20), capture_output=True, timeout=120)
    rc2, out2 = p.returncode, (p.stdout + p.stderr).decode("latin-1")
    data = open(sent, "rb").read() if os.path.exists(sent) else b""
    if rc2 != 0 or b"init: started as init" not in data:
        faults.append(f"the boot on com0 did not reach init and reset (status {rc2})")
    if not data.endswith(TAIL):
        faults.append(f"com0's last bytes are {data[-len(TAIL) - 16:]!r}, the kernel wrote ...{TAIL!r}")
    cut = re.findall(rb".{0,24}\r[^\r\n].{0,24}", data)
    if cut:
        faults.append(f"lines cut short by a bare CR (a lost LF): {cut!r}")
    if b"\n" in data.replace(b"\r\n", b""):
        faults.append("a bare LF on com0 (the console's CR missing)")

    if faults:
        sys.stderr.write("--- terminal boot ---\n%s\n--- com0 boot ---\n%s\n" % (out, out2))
        for f in faults:
            print("FAIL: " + f)
        sys.exit(1)
    print(f"boot_pty: init on a terminal after {secs} s virtual, {waited} s of it at real time; "
          "com0 sent every byte the kernel wrote")


if __name__ == "__main__":
    main()
