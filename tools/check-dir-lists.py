#!/usr/bin/env python3
"""The lists and the map per directory stay wired up.

lists: every per-directory CMake list (a file whose first line reads
  "# Registered beside the code; included from FILE.") is included from
  FILE, and every include of a per-directory list there names a file that
  exists.  A list nobody includes is silently dropped: its sources never
  build and its tests never run.
map:   every row of the parts table in docs/ARCHITECTURE.md is one sentence
  of at most 200 characters naming a README.md that exists, and every
  directory with a per-directory list has a README.md (its own or a parent
  directory's).

Exit status 0 when clean, 1 with one line per fault.
"""
import argparse
import os
import re
import sys

HEADER = re.compile(r"# Registered beside the code; included from (\S+)\.$")
INCLUDE = re.compile(r"^\s*include\(\$\{CMAKE_SOURCE_DIR\}/(\S+?/(?:sources|tests|ktests)\.cmake)\)", re.M)
SKIP = {"build", ".git"}


def per_dir_lists(src):
    for dp, dn, fn in os.walk(src):
        dn[:] = [d for d in dn if d not in SKIP and not d.startswith("build")]
        for f in fn:
            if f.endswith(".cmake"):
                p = os.path.join(dp, f)
                with open(p, errors="replace") as fh:
                    m = HEADER.match(fh.readline().rstrip("\n"))
                if m:
                    yield os.path.relpath(p, src), m.group(1)


def check_lists(src):
    faults = []
    tops = {}
    for rel, top in sorted(per_dir_lists(src)):
        tops.setdefault(top, set()).add(rel)
    for top, lists in sorted(tops.items()):
        path = os.path.join(src, top)
        if not os.path.exists(path):
            faults.append("%s: the including file %s does not exist" % (sorted(lists)[0], top))
            continue
        with open(path) as fh:
            included = set(INCLUDE.findall(fh.read()))
        for rel in sorted(lists - included):
            faults.append("%s: not included from %s" % (rel, top))
        for inc in sorted(included):
            if not os.path.exists(os.path.join(src, inc)):
                faults.append("%s: includes %s, which does not exist" % (top, inc))
    return faults, {os.path.dirname(r) for ls in tops.values() for r in ls}


def check_map(src, list_dirs):
    faults = []
    path = os.path.join(src, "docs/ARCHITECTURE.md")
    with open(path) as fh:
        text = fh.read()
    m = re.search(r"^## The parts\n(.*?)^## ", text, re.M | re.S)
    if not m:
        return ["docs/ARCHITECTURE.md: no \"The parts\" section"]
    rows = re.findall(r"^\| `([^`]+)` \| (.*) \|$", m.group(1), re.M)
    if not rows:
        faults.append("docs/ARCHITECTURE.md: the parts table has no rows")
    for d, cell in rows:
        if len(cell) > 200:
            faults.append("docs/ARCHITECTURE.md: the row of %s is %d characters" % (d, len(cell)))
        if re.search(r"[.;]\s+[A-Z`]", cell):
            faults.append("docs/ARCHITECTURE.md: the row of %s is more than one sentence" % d)
        readmes = re.findall(r"`([\w./-]*README\.md)`", cell)
        if not readmes:
            faults.append("docs/ARCHITECTURE.md: the row of %s names no README.md" % d)
        for r in readmes:
            if not os.path.exists(os.path.join(src, r)):
                faults.append("docs/ARCHITECTURE.md: the row of %s names %s, which does not exist" % (d, r))
    for d in sorted(list_dirs):
        up = d
        while up and not os.path.exists(os.path.join(src, up, "README.md")):
            up = os.path.dirname(up)
        if not up:
            faults.append("%s/: lists its sources or tests but has no README.md" % d)
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("check", choices=["lists", "map"])
    a = ap.parse_args()
    faults, list_dirs = check_lists(a.source)
    if a.check == "map":
        faults = check_map(a.source, list_dirs)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
