#!/usr/bin/env python3
"""Runs user.rnd_urandom on the test kernel and puts the 26 000 bytes the
program read from the urandom device through rng-tools5's rngtest.  A good
generator fails a FIPS 140-2 block about once in a thousand, and the board is
deterministic, so a kernel that changes the stream may land on such a block
for good: one failed block of the ten is allowed, two are not (a chance of
about 1 in 20 000), and a broken generator fails them all."""
import argparse
import re
import shutil
import subprocess
import sys

LINE = re.compile(r"^(?:# \S+: )?urandom ([0-9a-f]+)$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    run = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                          "--pattern", "user.rnd_urandom"], capture_output=True, text=True)
    print(run.stdout[-2000:], end="")
    if run.returncode != 0:
        print("rnd_urandom_check: the board run failed")
        return 1
    data = b"".join(bytes.fromhex(m.group(1)) for l in run.stdout.splitlines() if (m := LINE.match(l.rstrip("\r"))))
    if len(data) != 26000:
        print(f"rnd_urandom_check: {len(data)} bytes printed, not 26000")
        return 1
    exe = shutil.which("rngtest") or "/usr/bin/rngtest"
    r = subprocess.run([exe], input=data, capture_output=True)
    out = r.stderr.decode()
    ok = re.search(r"FIPS 140-2 successes: (\d+)", out)
    bad = re.search(r"FIPS 140-2 failures: (\d+)", out)
    print(out)
    if not ok or not bad or int(bad.group(1)) > 1 or int(ok.group(1)) + int(bad.group(1)) < 10:
        print("rnd_urandom_check: rngtest failed more than one block")
        return 1
    print(f"rnd_urandom_check: {ok.group(1)} blocks pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
