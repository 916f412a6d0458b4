#!/usr/bin/env python3
"""Boots a kernel image in the emulator and checks its console: every
--expect line (or --expect-re pattern, matched against a whole line) must
appear in the given order, no --absent line anywhere, and each --count
line exactly as often as it says (over all boots); the exit
status must be --status; panic text fails the run unless --panic-ok.
With --last-boot the expectations are looked for only after the last
"Sorvik/cats booting" line (warm reboots).  Each --calls SPEC=N profiles
SPEC (the emulator's --profile: a function, or START:END) and wants it
entered exactly N times.  --piped TEXT makes standard input a pipe that
sends TEXT over and over (as `yes` does); each --screen row must be on the
VGA screen when the run ends.  Ends with the line "N passed, N failed"
over the expectations."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_verdict  # noqa: E402
import strict_caches  # noqa: E402


def unescape(text):
    """TEXT with the emulator's input escapes (\\n \\r \\t \\\\ \\xNN) made bytes."""
    named = {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1:i + 2] in named:
            out += named[text[i + 1]]
            i += 2
        elif text[i] == "\\" and re.fullmatch(r"x[0-9a-fA-F]{2}", text[i + 1:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode("latin-1")
            i += 1
    return bytes(out)


def run_emulator(cmd, piped, timeout):
    """Runs CMD with its output captured; stdin is empty, or with PIPED a
    pipe that a thread keeps full of that text until the emulator exits."""
    if piped is None:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=timeout)
    chunk = unescape(piped) * max(1, 4096 // max(1, len(unescape(piped))))
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = {}

    def feed():
        try:
            while p.poll() is None:
                p.stdin.write(chunk)
                p.stdin.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass

    def collect(name, stream):
        got[name] = stream.read().decode("utf-8", "replace")

    threads = [threading.Thread(target=feed, daemon=True),
               threading.Thread(target=collect, args=("out", p.stdout), daemon=True),
               threading.Thread(target=collect, args=("err", p.stderr), daemon=True)]
    for t in threads:
        t.start()
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise
    for t in threads[1:]:
        t.join()
    return subprocess.CompletedProcess(cmd, p.returncode, got["out"], got["err"])


def screen_rows(snapshot):
    """The rows of the emulator's VGA snapshot file SNAPSHOT (removed), trimmed; [] when none."""
    if snapshot is None:
        return []
    try:
        with open(snapshot, errors="replace") as f:
            lines = f.read().splitlines()
    finally:
        os.unlink(snapshot)
    if "rows" not in lines or "attributes" not in lines:
        return []
    return [r.strip("|").rstrip() for r in lines[lines.index("rows") + 1:lines.index("attributes")]]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--emu-option", action="append", default=[], help="option passed to the emulator")
    ap.add_argument("--expect", dest="expect", action="append", default=[], type=lambda t: ("line", t),
                    help="a console line, in order")
    ap.add_argument("--expect-re", dest="expect", action="append", type=lambda t: ("re", t),
                    help="a regular expression a whole console line matches, in order")
    ap.add_argument("--absent", action="append", default=[], help="a console line that must not appear")
    ap.add_argument("--count", action="append", default=[], metavar="LINE=N",
                    help="a console line that appears exactly N times")
    ap.add_argument("--calls", action="append", default=[], metavar="SPEC=N",
                    help="the profiled SPEC is entered exactly N times")
    ap.add_argument("--status", type=int, default=0, help="expected exit status (default 0)")
    ap.add_argument("--panic-ok", action="store_true")
    ap.add_argument("--last-boot", action="store_true", help="judge only the last boot's lines")
    ap.add_argument("--console-input", help="bytes typed at boot (the emulator's escapes)")
    ap.add_argument("--piped", metavar="TEXT",
                    help="standard input is a pipe that sends TEXT over and over, as `yes` does (escapes "
                         "as for --console-input), until the run ends")
    ap.add_argument("--screen", action="append", default=[], metavar="TEXT",
                    help="a row the VGA screen shows at the end of the run (needs --device vga)")
    ap.add_argument("--budget", default="200M")
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("boot_args", nargs="*")
    args = ap.parse_args()

    calls = []
    for c in args.calls:
        spec, _, n = c.rpartition("=")
        if not spec or not n.isdigit():
            ap.error(f"--calls {c!r}: want SPEC=N")
        calls.append((spec, int(n)))
    counts = []
    for c in args.count:
        line, _, n = c.rpartition("=")
        if not line or not n.isdigit():
            ap.error(f"--count {c!r}: want LINE=N")
        counts.append((line, int(n)))

    cmd = [args.emu, "--budget", args.budget, "--timeout", str(args.timeout), "--rtc-time", "1700000000",
           *args.emu_option, *strict_caches.stats_option(args.emu_option)]
    profile_file = None
    if calls:
        fd, profile_file = tempfile.mkstemp(prefix="boot_check_profile.")
        os.close(fd)
        for spec, _ in calls:
            cmd += ["--profile", spec]
        cmd += ["--profile-file", profile_file]
    if args.console_input is not None:
        cmd.append(f"--console-input={args.console_input}")
    snapshot = None
    if args.screen:
        fd, snapshot = tempfile.mkstemp(prefix="boot_check_screen.")
        os.close(fd)
        cmd.append(f"--vga-snapshot={snapshot}")
    cmd += [args.kernel, *args.boot_args]
    print("$ " + " ".join(cmd))
    try:
        run = run_emulator(cmd, args.piped, args.timeout + 30)
        profiled = {}
        if profile_file is not None:
            with open(profile_file, errors="replace") as f:
                for l in f:
                    m = re.match(r"profile (.*): calls=(\d+)", l)
                    if m:
                        profiled[m.group(1)] = int(m.group(2))
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"FAIL: {e}")
        print(f"0 passed, {max(1, len(args.expect) + len(calls))} failed")
        return 1
    finally:
        if profile_file is not None:
            os.unlink(profile_file)
    rows = screen_rows(snapshot)
    lines = [l.rstrip("\r") for l in run.stdout.splitlines()]
    sys.stdout.write("\n".join(lines) + "\n")
    if run.stderr:
        sys.stdout.write("--- emulator messages ---\n" + run.stderr)

    problems = []
    passed = failed = 0
    pos = 0
    if args.last_boot:
        starts = [i for i, l in enumerate(lines) if l.startswith("Sorvik/cats booting")]
        pos = starts[-1] if starts else 0
    for kind, want in args.expect:
        found = next((i for i in range(pos, len(lines))
                      if (lines[i] == want if kind == "line" else re.fullmatch(want, lines[i]))), None)
        if found is None:
            problems.append(f"missing (in this order): {want!r}")
            failed += 1
        else:
            pos = found + 1
            passed += 1
    for want in args.screen:
        if want in rows:
            passed += 1
        else:
            problems.append(f"not on the screen at the end: {want!r}")
            failed += 1
    if args.screen:
        sys.stdout.write("--- the screen at the end ---\n" + "\n".join(rows) + "\n")
    for unwanted in args.absent:
        if unwanted in lines:
            problems.append(f"present: {unwanted!r}")
            failed += 1
        else:
            passed += 1
    for line, n in counts:
        got = lines.count(line)
        if got == n:
            passed += 1
        else:
            problems.append(f"{line!r} appears {got} times, expected {n}")
            failed += 1
    for spec, n in calls:
        got = profiled.get(spec)
        if got == n:
            passed += 1
        else:
            problems.append(f"{spec}: no profile line" if got is None else f"{spec} entered {got} times, expected {n}")
            failed += 1
    if run.returncode != args.status:
        problems.append(f"exit status {run.returncode}, expected {args.status}")
    problems += strict_caches.problems(args.emu_option, run.stderr)
    if not args.panic_ok:
        check_verdict.find_panic(problems, lines)
    return check_verdict.finish(problems, passed, failed)


if __name__ == "__main__":
    sys.exit(main())
