#!/usr/bin/env python3
"""Puts an ISO 9660 volume into a labelled disk.

  mklabelled.py OUT ISO

The volume goes to sector 64 of OUT, partition d of type ISO 9660 covers
it, and the partition's entry names the session in ISO.session (the
second session's start block, as tools/iso/mkisoimage.py --append writes
it) as the one to read.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MKDISKIMAGE = os.path.join(HERE, "..", "..", "..", "tools", "mkdiskimage.py")
START = 64


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out, iso = argv
    with open(os.path.splitext(iso)[0] + ".session") as fh:
        session = int(fh.read())
    sectors = (os.path.getsize(iso) + 511) // 512
    return subprocess.call([sys.executable, MKDISKIMAGE, out, "--sectors", str(START + sectors + 64), "--label",
                            "--part", "d:%d:%d:cd9660:%d:0:0" % (START, sectors, session),
                            "--data", "%d:%s" % (START, iso)])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
