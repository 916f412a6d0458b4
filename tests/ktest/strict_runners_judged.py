#!/usr/bin/env python3
"""Every runner of a --cache strict board run judges its cache figures.

  strict_runners_judged.py --source DIR --build DIR

A strict run proves nothing with the caches off, so each one must go
through tests/ktest/strict_caches.py (directly, through a module that
applies it, or through the debugger scripts' `caches_on`).  Two kinds of
strict run are looked for: the tests of the build (CTestTestfile.cmake)
whose command asks for strict caches, judged when one of the scripts on
their command line is; and the scripts of the tree that ask for strict
caches themselves, judged when they are or when they hand the run to
run_ktest.py.  Prints one line per unjudged runner, then "N passed, N
failed"; a build without tests fails too.
"""
import argparse
import pathlib
import re
import sys

SCRIPT_SUFFIXES = (".py", ".exp", ".tcl", ".sh")
# What applies the check (strict_caches.py itself, the debugger scripts'
# procedure).
JUDGES = re.compile(r"\bstrict_caches\b|\bcaches_on\b")
IMPORT = re.compile(r"^\s*(?:import\s+(\w+)|from\s+(\w+)\s+import)|\bsource\b[^\n]*?(\w+)\.tcl", re.M)
STRICT_LITERAL = re.compile(r'"--cache",\s*"strict"|--cache[ =]strict\b|"--emu-option=strict"')
# Scripts that ask for strict caches without booting a kernel that turns
# them on, each for its reason.
NOT_BOARD_RUNS = {
    "tests/ktest/strict_caches.py": "the check itself",
    "tests/ktest/test_strict_runners.py": "the check's own test, against a stand-in emulator",
    "tests/ktest/test_run_ktest.py": "the runner's own test, against a stand-in emulator",
    "tests/ktest/strict_runners_judged.py": "this audit",
    "emu/board/tests/run_emu.py": "the emulator's own tests: a bare program that never enables a cache",
}
ADD_TEST = re.compile(r"^add_test\(\[=\[(.*?)\]=\]\s+(.*)\)\s*$")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def tree_scripts(source):
    for p in sorted(source.rglob("*")):
        rel = p.relative_to(source)
        if rel.parts and rel.parts[0] in ("build", ".git") or not p.is_file() or p.suffix not in SCRIPT_SUFFIXES:
            continue
        yield p


class Tree:
    def __init__(self, source):
        self.source = source
        self.by_name = {}
        for p in tree_scripts(source):
            self.by_name.setdefault(p.name, []).append(p)
        self.memo = {}

    def judged(self, path, depth=0):
        """Whether the script at path applies the check, itself or through
        what it imports or sources (modules of the tree, by name)."""
        path = pathlib.Path(path).resolve()
        if path in self.memo:
            return self.memo[path]
        self.memo[path] = False
        try:
            text = path.read_text(errors="replace")
        except OSError:
            return False
        ok = bool(JUDGES.search(text))
        if not ok and depth < 4:
            for m in IMPORT.finditer(text):
                name = m.group(1) or m.group(2)
                name = name + ".py" if name else m.group(3) + ".tcl"
                if any(self.judged(p, depth + 1) for p in self.by_name.get(name, ())):
                    ok = True
                    break
        self.memo[path] = ok
        return ok

    def runs_judged(self, path):
        """Judged itself, or handing its run to run_ktest.py, which is."""
        if self.judged(path):
            return True
        try:
            return "run_ktest" in pathlib.Path(path).read_text(errors="replace")
        except OSError:
            return False


def build_tests(build):
    """(name, args) of every test of the build."""
    for f in sorted(build.rglob("CTestTestfile.cmake")):
        if "arm" in f.relative_to(build).parts[:1]:
            continue
        for line in f.read_text(errors="replace").splitlines():
            m = ADD_TEST.match(line)
            if m:
                yield m.group(1), [a.replace('\\"', '"') for a in QUOTED.findall(m.group(2))]


def asks_strict(args):
    for i, a in enumerate(args):
        if a in ("--cache=strict", "--emu-option=--cache=strict"):
            return True
        if a in ("--cache", "--emu-option=--cache") and i + 1 < len(args) and args[i + 1] in (
                "strict", "--emu-option=strict"):
            return True
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--source", required=True, type=pathlib.Path)
    ap.add_argument("--build", required=True, type=pathlib.Path)
    a = ap.parse_args()
    source = a.source.resolve()
    tree = Tree(source)
    faults, passed = [], 0

    tests = list(build_tests(a.build))
    if not tests:
        faults.append(f"no tests in {a.build}: nothing was audited")
    for name, args in tests:
        if not asks_strict(args):
            continue
        scripts = [s for s in args if s.endswith(SCRIPT_SUFFIXES) and pathlib.Path(s).is_file()]
        if any(tree.runs_judged(s) for s in scripts):
            passed += 1
        else:
            faults.append(f"{name}: a strict-cache run whose runner ({', '.join(scripts) or args[0]}) never "
                          f"judges the cache figures")

    # The scripts on each test's command line, by script.
    run_by = {}
    for _, args in tests:
        scripts = {pathlib.Path(x).resolve() for x in args if x.endswith(SCRIPT_SUFFIXES) and pathlib.Path(x).is_file()}
        for x in scripts:
            run_by.setdefault(x, []).append(scripts)
    for p in tree_scripts(source):
        rel = str(p.relative_to(source))
        if rel in NOT_BOARD_RUNS:
            continue
        text = p.read_text(errors="replace")
        if not STRICT_LITERAL.search(text):
            continue
        # Or the tests that run it hand it a runner that judges.
        runs = run_by.get(p.resolve(), [])
        handed = runs and all(any(x != p.resolve() and tree.runs_judged(x) for x in scripts) for scripts in runs)
        if tree.runs_judged(p) or handed:
            passed += 1
        else:
            faults.append(f"{rel}: starts strict-cache runs but never judges the cache figures")

    for f in faults:
        print(f"FAIL: {f}")
    print(f"{passed} passed, {len(faults)} failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
