#!/usr/bin/env python3
"""Checks the virtual slots of the application class and its usage error,
as the compiler lays them out (its class dump), against their documented
order: that order is what tools built against an older copy of the class
call through."""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

# A tool overriding every virtual operation, so that the pure slot and the
# destructors show under names of their own.
PROBE = """#include "%s"
namespace probe {
struct tool : quv::application::app {
    tool() : app("", "") {}
    std::string specific_args() const override { return ""; }
    quv::application::options_set specific_options() const override { return {}; }
    void process_option(int, const char*) override {}
    int program_body() override { return 0; }
    ~tool() override {}
};
}
"""

EXPECTED = {
    "quv::application::app": ["quv::application::app::specific_args", "quv::application::app::specific_options",
                              "quv::application::app::process_option", "__cxa_pure_virtual", None, None],
    "probe::tool": ["probe::tool::specific_args", "probe::tool::specific_options", "probe::tool::process_option",
                    "probe::tool::program_body", "probe::tool::~tool", "probe::tool::~tool"],
    "quv::application::usage_error": ["quv::application::usage_error::~usage_error",
                                      "quv::application::usage_error::~usage_error",
                                      "quv::application::usage_error::what"],
}


def vtables(dump):
    """Maps each class to the function entries of its primary vtable."""
    tables = {}
    for block in dump.split("\n\n"):
        lines = block.strip().splitlines()
        if not lines or not lines[0].startswith("Vtable for "):
            continue
        name = lines[0][len("Vtable for "):].strip()
        slots = []
        for line in lines[2:]:
            m = re.match(r"\s*\d+\s+(.*)$", line)
            if not m:
                break
            entry = m.group(1).strip()
            f = re.match(r"\(int \(\*\)\(\.\.\.\)\)(.*)$", entry)
            slots.append(f.group(1) if f else entry)
        # The first two entries are the offset to top and the type information.
        tables[name] = slots[2:]
    return tables


def dump_of(cxx, source, workdir, tag):
    out = os.path.join(workdir, tag + ".o")
    subprocess.run([cxx, "-std=c++20", "-fdump-lang-class", "-x", "c++", "-c", source, "-o", out],
                   cwd=workdir, check=True)
    found = glob.glob(os.path.join(workdir, tag + "*.class"))
    if len(found) != 1:
        sys.exit("no single class dump for %s: %s" % (source, found))
    with open(found[0]) as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--header", required=True)
    args = ap.parse_args()
    args.header = os.path.abspath(args.header)
    with tempfile.TemporaryDirectory() as work:
        tables = vtables(dump_of(args.cxx, args.header, work, "header"))
        probe = os.path.join(work, "probe.cpp")
        with open(probe, "w") as f:
            f.write(PROBE % os.path.abspath(args.header))
        tables.update({k: v for k, v in vtables(dump_of(args.cxx, probe, work, "probe")).items()
                       if k == "probe::tool"})
    bad = 0
    for cls, want in EXPECTED.items():
        got = tables.get(cls)
        if got is None:
            print("FAIL %s: no vtable in the dump" % cls)
            bad += 1
            continue
        ok = len(got) == len(want) and all(w is None or w == g for w, g in zip(want, got))
        print("%s %s: %s" % ("ok" if ok else "FAIL", cls, ", ".join(got)))
        if not ok:
            print("     expected: %s" % ", ".join(w or "(destructor)" for w in want))
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
