"""The verdict the boot checks end with: each problem on a FAIL line, then
"N passed, N failed", where problems with nothing counted failed count as
one failure."""
import re

PANIC = re.compile(r"(^|[^\w])panic\b", re.IGNORECASE)


def find_panic(problems, lines):
    """Adds the first line of panic text in lines to problems."""
    hit = next((l for l in lines if PANIC.search(l)), None)
    if hit is not None:
        problems.append(f"panic text: {hit}")


def finish(problems, passed, failed):
    """Prints the verdict; returns the exit status (1 on any problem)."""
    for p in problems:
        print(f"FAIL: {p}")
    if problems and failed == 0:
        failed = 1
    print(f"{passed} passed, {failed} failed")
    return 1 if problems else 0


class Checks:
    """A board checker's tally; each failed check prints "NAME: FAIL: what"."""

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = 0

    def check(self, ok: bool, what: str):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"{self.name}: FAIL: {what}")
