#!/usr/bin/env python3
"""The mirror the set-up scripts use comes from apt's own configuration:
apt_mirror (tools/apt-mirror.sh) against a stand-in apt-get printing given
index targets, and neither script names a mirror host of its own."""
import os
import re
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = ["tools/setup.sh", ".ci/fresh-debian.sh"]

# (what, the index targets apt lists, the suite asked, the site wanted or None for a refusal)
CASES = [
    ("the suite's binary index", "deb bookworm http://mirror.example/debian\n", "bookworm",
     "http://mirror.example/debian"),
    ("the first of several", "deb-src bookworm http://src.example/debian\ndeb bookworm http://a.example/d\n"
     "deb bookworm http://b.example/d\n", "bookworm", "http://a.example/d"),
    ("only another suite", "deb trixie http://mirror.example/debian\n", "bookworm", None),
    ("only a source index", "deb-src bookworm http://mirror.example/debian\n", "bookworm", None),
    ("nothing configured", "", "bookworm", None),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "apt-get")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf "%s" "$FAKE_TARGETS"\n')
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        for what, targets, suite, want in CASES:
            r = subprocess.run(["bash", "-c", f'. "{ROOT}/tools/apt-mirror.sh"; apt_mirror {suite}'],
                               env=dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"], FAKE_TARGETS=targets),
                               capture_output=True, text=True)
            ok = (r.returncode == 0 and r.stdout.strip() == want) if want else \
                (r.returncode != 0 and r.stdout == "" and "no binary index" in r.stderr)
            print(f"{'ok' if ok else 'FAIL'} {what}" + ("" if ok else f": rc {r.returncode}, {r.stdout!r} {r.stderr!r}"))
            failed += not ok
    for script in SCRIPTS:
        with open(os.path.join(ROOT, script)) as f:
            hosts = re.findall(r"https?://[^\s\"'}]+", f.read())
        ok = not hosts
        print(f"{'ok' if ok else 'FAIL'} {script} names no mirror" + ("" if ok else f": {hosts}"))
        failed += not ok
    print(f"{len(CASES) + len(SCRIPTS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
