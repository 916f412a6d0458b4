#!/usr/bin/env python3
"""Runs clang's thread-safety analysis over kernel sources.

Each source is compiled with clang++ -fsyntax-only and the analysis's
warnings as errors, with the host test build's defines and include paths.
An error or any thread-safety diagnostic fails the check (clang's other
warnings are the host compiler's business).  With --expect TEXT (repeatable) every source
must fail and give every TEXT: the check's own test, which shows that the
lock annotations reach the analysis.
"""
import argparse
import concurrent.futures
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("--gen", required=True, help="the host build's generated headers")
    ap.add_argument("--expect", action="append", help="a diagnostic every source must give")
    ap.add_argument("--jobs", type=int, default=1, help="compilers run at once")
    ap.add_argument("files", nargs="+", help="sources, relative to the tree")
    args = ap.parse_args()
    flags = ["-std=gnu++20", "-fsyntax-only", "-DKERNEL_ALLOC_CHECK", "-funsigned-char",
             "-I" + args.source + "/tests/host", "-iquote" + args.source, "-iquote" + args.gen,
             "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option",
             "-fno-caret-diagnostics",
             # The cipher tables are built at compile time; clang's default
             # budget for a constant expression is smaller than GCC's.
             "-fconstexpr-steps=100000000"]
    files = args.files

    def compile_one(f):
        r = subprocess.run([args.cxx, *flags, f], cwd=args.source, capture_output=True, text=True)
        return f, r

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = list(pool.map(compile_one, files))
    for f, r in results:
        out = r.stdout + r.stderr
        if args.expect is not None:
            missing = [e for e in args.expect if e not in out]
            if r.returncode == 0 or missing:
                print(f"{f}: rc {r.returncode}, missing {missing}:\n{out}")
                failed += 1
        elif r.returncode != 0 or "thread-safety" in out:
            print(f"{f}: fails\n{out}", end="")
            failed += 1
    if failed:
        print(f"thread-safety check: {failed} of {len(files)} sources failed")
        return 1
    print(f"thread-safety check: {len(files)} sources clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
