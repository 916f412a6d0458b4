#!/usr/bin/env python3
"""tools/check-dir-lists.py on small trees: a clean one, then one fault each."""
import argparse
import os
import subprocess
import sys
import tempfile

TOP = "# Registered beside the code; included from cmake/top.cmake.\n"
ROW = "| `kern/` | The kernel core (`kern/README.md`) |\n"


def tree(root, files):
    for rel, text in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)


def clean():
    return {
        "cmake/top.cmake": "include(${CMAKE_SOURCE_DIR}/kern/sources.cmake)\n",
        "kern/sources.cmake": TOP + "list(APPEND KERNEL_MI_SOURCES kern/a.cpp)\n",
        "kern/README.md": "# kern\n",
        "docs/ARCHITECTURE.md": "# Map\n\n## The parts\n\n| Directory | What it is |\n|---|---|\n" + ROW
                                + "\n## Building\n",
    }


MAP = "docs/ARCHITECTURE.md"
CASES = [
    # (name, check, files, fault expected in the output or None for clean)
    ("clean lists", "lists", clean(), None),
    ("clean map", "map", clean(), None),
    ("a list nobody includes", "lists",
     dict(clean(), **{"net/sources.cmake": TOP + "list(APPEND KERNEL_MI_SOURCES net/b.cpp)\n"}),
     "net/sources.cmake: not included from cmake/top.cmake"),
    ("an include of a list that is gone", "lists",
     dict(clean(), **{"cmake/top.cmake": "include(${CMAKE_SOURCE_DIR}/kern/sources.cmake)\n"
                                         "include(${CMAKE_SOURCE_DIR}/uvm/sources.cmake)\n"}),
     "includes uvm/sources.cmake, which does not exist"),
    ("a list naming a top that is gone", "lists",
     {k: v for k, v in clean().items() if k != "cmake/top.cmake"},
     "the including file cmake/top.cmake does not exist"),
    ("a long row", "map",
     dict(clean(), **{MAP: clean()[MAP].replace("The kernel core", "The kernel core" + ", and more" * 20)}),
     "the row of kern/ is"),
    ("a row of two sentences", "map",
     dict(clean(), **{MAP: clean()[MAP].replace("The kernel core", "The kernel core.  It boots")}),
     "more than one sentence"),
    ("a row naming no README", "map",
     dict(clean(), **{MAP: clean()[MAP].replace(" (`kern/README.md`)", "")}),
     "names no README.md"),
    ("a row naming a README that is gone", "map",
     dict(clean(), **{MAP: clean()[MAP].replace("kern/README.md", "kernel/README.md")}),
     "names kernel/README.md, which does not exist"),
    ("a directory with lists and no README", "map",
     {k: v for k, v in clean().items() if k != "kern/README.md"} | {
         MAP: clean()[MAP].replace("kern/README.md", "docs/ARCHITECTURE.md")},
     "kern/: lists its sources or tests but has no README.md"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checker", required=True)
    a = ap.parse_args()
    bad = 0
    for name, check, files, want in CASES:
        with tempfile.TemporaryDirectory() as root:
            tree(root, files)
            p = subprocess.run([sys.executable, a.checker, "--source", root, check],
                               capture_output=True, text=True)
            out = p.stdout + p.stderr
            ok = (p.returncode == 0 and not out.strip()) if want is None else (p.returncode == 1 and want in out)
            print("%s: %s" % ("ok" if ok else "FAIL", name))
            if not ok:
                print("  exit %d, output:\n%s" % (p.returncode, out))
                bad += 1
    print("%d passed, %d failed" % (len(CASES) - bad, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
