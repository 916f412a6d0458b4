#!/usr/bin/python3
"""Boots the kernel with com0 and com1 joined by the emulator's null-modem
cable (--cache strict) and judges what the test init (tests/user/
com_link.c) reports: flow control into a slow reader, a speed mismatch
as framing errors, breaks both ways, carrier loss hanging up the session;
and, from --stats, that neither receiver overran."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

STEPS = ["com-link: flow ok, 16384 bytes", "com-link: mismatch ok", "com-link: break 0 to 1 ok",
         "com-link: break 1 to 0 ok", "com-link: session has carrier", "com-link: hangup ok",
         "com-link: done, 0 failed"]
STATS = re.compile(r"^sorvik-emu: (com[01]): .*, (\d+) overruns,", re.M)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.copyfile(a.image, a.work)
    emu_args = ["--cache", "strict", "--stats", "--budget", "20G", "--timeout", "240", "--rtc-time", "0",
                "--ide", "m5229", "--disk", a.work + ",channel=0,drive=0", "--com", "0,link=1", "--com", "1,link=0"]
    p = subprocess.run([a.emu, *emu_args, a.kernel, "root=wd0a", "console=fcom"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    out = p.stdout.decode("latin-1")
    err = p.stderr.decode("latin-1")
    problems = [] if p.returncode == 0 else [f"the emulator exited with status {p.returncode}"]
    problems += [f"missing: {s}" for s in STEPS if s not in out]
    problems += [l for l in out.splitlines() if "FAILED" in l or "panic" in l]
    overruns = dict(STATS.findall(err))
    if set(overruns) != {"com0", "com1"}:
        problems.append("no --stats lines for com0 and com1")
    problems += [f"{u}: {n} overruns" for u, n in overruns.items() if n != "0"]
    problems += strict_caches.problems(emu_args, err)
    if problems:
        sys.stderr.write("FAIL:\n  %s\n--- console ---\n%s\n--- emulator ---\n%s" % ("\n  ".join(problems), out, err))
        sys.exit(1)
    print("com_link: flow, mismatch, breaks and hang-up as expected")


if __name__ == "__main__":
    main()
