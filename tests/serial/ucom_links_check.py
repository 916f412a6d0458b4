#!/usr/bin/python3
"""The vendor USB serial adapters' modem lines across a cable to a board port.

Each --boot is one boot under strict caches: up to two adapters on the
OHCI root ports, the one on port N+1 cabled (link=N) to the board's comN;
the init (tests/user/ucom_links.c) runs the cable steps on every pair: data
both ways in 7E2, DTR and RTS arriving as DSR, carrier and CTS, RTS off, a
break arriving as a NUL with break, carrier loss hanging the USB port up,
and its flags refused to an ordinary user.  Passes when every pair's steps
are ok, the adapters' attach lines show, and --stats shows each board port
at 57600 7E2 with one break.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

STEPS = ("flags", "link-out", "link-in", "lines-up", "rts-off", "break", "hangup")


def run_boot(a, devices, n):
    """devices: [(KIND,  attach line pattern)] on ports 1, 2: the problems."""
    work = "%s.%d.img" % (a.work, n)
    shutil.copyfile(a.image, work)
    cmd = [a.emu, "--stats", "--cache", "strict", "--timeout", str(a.timeout), "--rtc-time", "1700000000",
           "--ide", "m5229", "--disk", work + ",channel=0,drive=0", "--usb", "ohci"]
    for i, (kind, _) in enumerate(devices):
        cmd += ["--usb-device", "%s,at=%d,link=%d" % (kind, i + 1, i)]
    cmd += ["--com", "0", "--com", "1", a.kernel, "root=wd0a", "console=fcom"]
    emu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = []
    reader = threading.Thread(target=lambda: err.extend(emu.stderr), daemon=True)
    reader.start()
    out = []
    for raw in emu.stdout:
        out.append(raw)
        # The halted machine waits for a key on its console: stopping it
        # prints the statistics.
        if b"The operating system has halted." in raw:
            emu.send_signal(signal.SIGINT)
    emu.wait(30)
    reader.join(10)
    text = b"".join(out).decode("latin-1").replace("\r", "")
    stats = b"".join(err).decode("latin-1")
    with open("%s.%d.console" % (a.work, n), "w") as f:
        f.write(text + "\n--- stderr\n" + stats)
    bad = ["boot %d: %s" % (n, p) for p in strict_caches.problems(cmd, stats)]
    for i, (kind, attach) in enumerate(devices):
        if not re.search(attach, text):
            bad.append("boot %d: no attach line matching %r" % (n, attach))
        for step in STEPS:
            if "ucom-links: ttyU%d %s ok\n" % (i, step) not in text:
                bad.append("boot %d: %s (ttyU%d): step %s" % (n, kind, i, step))
        if not re.search(r"com%d: \S+ at 57600 7E2, .* 1 breaks" % i, stats):
            bad.append("boot %d: com%d's statistics show no 57600 7E2 line with one break" % (n, i))
    if "The operating system has halted." not in text:
        bad.append("boot %d: the guest did not halt" % n)
    if "ucom-links: done, 0 failed\n" not in text:
        bad.append("boot %d: the init did not end with 0 failed" % n)
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=float, default=240)
    ap.add_argument("--boot", action="append", required=True,
                    help="KIND=ATTACH[;KIND=ATTACH]: the adapters on ports 1 and 2")
    a = ap.parse_args()
    bad = []
    for n, spec in enumerate(a.boot):
        devices = [tuple(d.split("=", 1)) for d in spec.split(";")]
        bad += run_boot(a, devices, n)
    for b in bad:
        print("FAIL: " + b)
    print("ucom links: %s" % ("ok" if not bad else "%d problems" % len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
