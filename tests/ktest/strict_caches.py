"""The check every runner applies to a run with the caches modelled.

A `--cache strict` run catches a missing clean or invalidate only while the
guest has its caches on: with them off the model is coherent and the run
proves nothing.  The emulator's `--stats` reports, for the D-cache, the
write buffer and the I-cache, how many instructions ran with it enabled of
those since it was first enabled (the loader and the boot before the first
test run with them off).  A strict run in which one was never enabled, or
was off for more than half of the instructions after that, fails.
"""
import re

STATS = re.compile(r"^sorvik-emu: strict caches: D-cache on (\d+) of (\d+), write buffer on (\d+) of (\d+), "
                   r"I-cache on (\d+) of (\d+) instructions since each was first enabled$", re.M)


def is_strict(emu_args) -> bool:
    """Whether the emulator options ask for the caches modelled."""
    args = list(emu_args)
    for i, a in enumerate(args):
        if a == "--cache=strict" or (a == "--cache" and i + 1 < len(args) and args[i + 1] == "strict"):
            return True
    return False


def stats_option(emu_args):
    """The options to add so that a strict run reports its cache figures."""
    return ["--stats"] if is_strict(emu_args) and "--stats" not in emu_args else []


def problems(emu_args, diagnostics: str):
    """What is wrong with a run's cache figures (empty when it is not strict
    or its caches were on)."""
    if not is_strict(emu_args):
        return []
    m = STATS.search(diagnostics)
    if m is None:
        return ["a strict-cache run without the emulator's cache figures (--stats)"]
    n = [int(x) for x in m.groups()]
    out = []
    for name, on, since in (("D-cache", n[0], n[1]), ("write buffer", n[2], n[3]), ("I-cache", n[4], n[5])):
        if since == 0:
            out.append(f"strict caches: the {name} was never enabled")
        elif 2 * on < since:
            out.append(f"strict caches: the {name} was on for only {on} of {since} instructions")
    return out


if __name__ == "__main__":
    # strict_caches.py FILE: FILE holds the emulator's messages of a --cache
    # strict --stats run (for shell scripts); exits 1 when its caches were off.
    import sys
    with open(sys.argv[1], errors="replace") as f:
        found = problems(["--cache", "strict"], f.read())
    for p in found:
        print(f"{sys.argv[1]}: {p}", file=sys.stderr)
    sys.exit(1 if found else 0)
