#!/usr/bin/env python3
"""Makes the ISO 9660 root of the root boot: a Rock Ridge volume with an
init program, the console device and a file to read back.

  mkisoroot.py -o IMG --init PROGRAM --console MAJOR,MINOR --tree TREE

The device node is made in a host directory and recorded by the image
maker, so this must run as root; anything else fails.  TREE gets the
listing the volume should give ("PATH TYPE SIZE SHA256", sorted).
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

MOTD = b"An ISO 9660 root.\n"


def rows(top):
    out = []
    for d, dirs, files in os.walk(top):
        rel = "/" if d == top else "/" + os.path.relpath(d, top)
        out.append("%s d * -" % rel)
        for f in files:
            p = os.path.join(d, f)
            path = rel.rstrip("/") + "/" + f
            st = os.lstat(p)
            if os.path.isfile(p):
                with open(p, "rb") as fh:
                    out.append("%s f %d %s" % (path, st.st_size, hashlib.sha256(fh.read()).hexdigest()))
            else:
                out.append("%s c 0 %d,%d" % (path, os.major(st.st_rdev), os.minor(st.st_rdev)))
    return sorted(out, key=lambda r: r.split(" ")[0].encode())


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("-o", required=True)
    ap.add_argument("--init", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--tree", required=True)
    a = ap.parse_args(argv)
    major, minor = (int(x) for x in a.console.split(","))
    work = tempfile.mkdtemp(prefix="mkisoroot-")
    try:
        top = os.path.join(work, "root")
        for d in ("sbin", "dev", "etc", "tmp"):
            os.makedirs(os.path.join(top, d))
        shutil.copyfile(a.init, os.path.join(top, "sbin", "init"))
        os.chmod(os.path.join(top, "sbin", "init"), 0o755)
        with open(os.path.join(top, "etc", "motd"), "wb") as fh:
            fh.write(MOTD)
        os.mknod(os.path.join(top, "dev", "console"), 0o020600, os.makedev(major, minor))
        env = dict(os.environ, TZ="UTC", SOURCE_DATE_EPOCH="1700000000")
        p = subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", a.o, top], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            raise SystemExit("mkisoroot: xorriso failed (%d): %s" % (p.returncode, p.stdout.decode(errors="replace")))
        with open(a.tree, "w") as fh:
            fh.write("\n".join(rows(top)) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
