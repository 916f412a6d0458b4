#!/usr/bin/env python3
"""`make boot BOOTARGS=...` hands its arguments to the kernel, after the
image and its root, on a terminal and through a pipe alike (read from
make's dry run, which builds and boots nothing)."""
import os
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def main():
    build = "/nonexistent-build"
    r = subprocess.run(["make", "-n", "-C", ROOT, "boot", f"BUILD={build}", "BOOTARGS=console=vga x=1"],
                       capture_output=True, text=True)
    tail = f"{build}/arm/sorvik root=wd0a console=vga x=1;"
    boots = [line for line in r.stdout.splitlines() if "sorvik-emu" in line]
    ok = r.returncode == 0 and len(boots) == 1 and boots[0].count(tail) == 2
    print(f"{'ok' if ok else 'FAIL'} boot arguments reach the kernel" +
          ("" if ok else f": rc {r.returncode}\n{r.stdout}{r.stderr}"))
    print(f"{int(ok)} passed, {int(not ok)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
