"""Boots the kernel in the emulator on a root disk and collects its console.

The board checks share this: the emulator command line, the key typed
after the halt so the run ends with the reset, the console echoed and kept
line by line, the ordered --expect judgement and the verdict line.  A
--cache strict run reports its cache figures (--stats), and a run whose
caches were off, or that reported none, ended badly.
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402


class Console(list):
    """A run's console lines (the emulator's messages among them), and what
    its cache figures show is wrong."""
    cache_faults = ()


def command(emu, kernel, disk, budget, timeout, ide="m5229", emu_options=(), boot_args=(), root="wd0a"):
    """The emulator's command line for a boot with DISK as wd0 and the root on wd0a (or on ROOT)."""
    return [emu, "--budget", budget, "--timeout", str(timeout), "--rtc-time", "1700000000", "--ide", ide,
            "--disk", disk, "--console", "stdio", *emu_options, *strict_caches.stats_option(emu_options), kernel,
            f"root={root}", *boot_args]


def run(cmd):
    """Runs CMD, echoing its console; answers (exit status, console lines)."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = Console()
    halted = threading.Event()

    def keys():
        # The halt waits for a key; the console drops what comes earlier.
        halted.wait()
        while p.poll() is None:
            try:
                p.stdin.write(b"x")
                p.stdin.flush()
            except (BrokenPipeError, OSError):
                return
            threading.Event().wait(0.2)

    threading.Thread(target=keys, daemon=True).start()
    for raw in p.stdout:
        line = raw.decode("latin-1").rstrip("\r\n")
        lines.append(line)
        print(line)
        if line.startswith("Please press any key"):
            halted.set()
    halted.set()
    rc = p.wait()
    lines.cache_faults = strict_caches.problems(cmd, "\n".join(lines))
    return rc, lines


def boot(emu, kernel, work, budget, timeout, emu_options=()):
    """Boots on the disk image WORK (written in place); answers (exit status, console lines)."""
    return run(command(emu, kernel, f"{work},channel=0,drive=0", budget, timeout, emu_options=emu_options))


def image_run(doc, program, extra_args=()):
    """The board checks that boot a copy of a built image (--image copied to
    --work, written in place) and judge it afterwards: parses the common
    options (--emu, --kernel, --image, --work, --checker, --budget,
    --timeout) and EXTRA_ARGS ((name, keywords) pairs), boots, and answers
    (options, console lines, faults so far); PROGRAM's "PROGRAM: passed"
    line must be there."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(name, required=True)
    for name, kw in extra_args:
        ap.add_argument(name, **kw)
    ap.add_argument("--checker", required=True)
    ap.add_argument("--budget", default="4G")
    ap.add_argument("--timeout", type=int, default=240)
    args = ap.parse_args()
    shutil.copyfile(args.image, args.work)
    rc, lines = boot(args.emu, args.kernel, args.work, args.budget, args.timeout)
    bad = ended_badly(rc, lines)
    if not any(l.startswith(f"{program}: passed") for l in lines):
        bad.append(f'missing console line "{program}: passed"')
    return args, lines, bad


def ended_badly(rc, lines):
    """The faults of any boot: a failing exit status, a panic, a strict-cache
    run (LINES from run) with its caches off."""
    bad = list(getattr(lines, "cache_faults", ()))
    if rc != 0:
        bad.append(f"the emulator ended with status {rc}")
    if any("panic" in l for l in lines):
        bad.append("the kernel panicked")
    return bad


def missing_in_order(lines, expect):
    """The lines of EXPECT that the console does not show in that order."""
    bad = []
    at = 0
    for want in expect:
        try:
            at = lines.index(want, at) + 1
        except ValueError:
            bad.append(f"missing console line {want!r} (in this order)")
    return bad


def checker_faults(checker, image):
    """Runs the image checker CHECKER (a script) on IMAGE; its report if it finds faults."""
    c = subprocess.run([sys.executable, checker, image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return ["the checker found faults:\n" + c.stdout] if c.returncode != 0 else []


def verdict(bad, run):
    """Prints each of BAD and the run's verdict line ("RUN: passed" or "RUN: failed"); the exit status."""
    for b in bad:
        print("FAIL: " + b)
    print("%s: %s" % (run, "passed" if not bad else "failed"))
    return 1 if bad else 0
