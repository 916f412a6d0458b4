#!/usr/bin/env python3
"""Runs readers_check.py on an image against the tree its manifest implies.

  readers_test.py IMG MANIFEST --devsw kern/subr_devsw.cpp
"""

import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
import manifest_tree  # noqa: E402
import readers_check  # noqa: E402


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("manifest")
    ap.add_argument("--devsw", required=True)
    a = ap.parse_args(argv)
    with tempfile.NamedTemporaryFile("w", suffix=".tree", delete=False) as fh:
        for line in manifest_tree.expected_tree(a.manifest, a.devsw):
            fh.write(line + "\n")
        tree = fh.name
    try:
        return readers_check.main([a.image, "--expect-tree", tree])
    finally:
        os.unlink(tree)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
