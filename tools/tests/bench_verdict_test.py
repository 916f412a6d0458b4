#!/usr/bin/env python3
"""The bench scripts' verdicts (tools/bench-verdict.sh) on fixture scripts,
without booting: each fixture judges rows the way tools/bench-kernel.sh
does, through the shell's `target`, the awk function and `missed`; the
summary's counts and the exit status must follow the verdicts."""
import os
import subprocess
import sys
import tempfile

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench-verdict.sh")

PRELUDE = f"""set -euo pipefail
HELPER="{HELPER}"
scratch=$(mktemp -d)
echo "$scratch" >"$1"
. "{HELPER}"
bench_verdicts_begin fixture 'rm -rf "$scratch"'
"""

# (name, body, exit status 0 or not, summary line, lines the output must hold)
CASES = [
    ("all met through the shell and awk",
     'echo "row a: $(target "row a" 99 "<=" 100)"\n'
     'awk "$bench_awk"\'BEGIN { print "row b: " target("row b", 1.25, "<=", 1.5) }\'\n',
     True, "fixture: 2 targets, 2 met, 0 not met", ["row a: met", "row b: met"]),
    ("a row over its target in awk",
     'echo "row a: $(target "row a" 99 "<=" 100)"\n'
     'awk -v r=127 "$bench_awk"\'BEGIN { print "swi: " target("swi", r, "<=", 100) }\'\n',
     False, "fixture: 2 targets, 1 met, 1 not met", ["swi: NOT met", "NOT met: swi: 127 (target <= 100)"]),
    ("a row over its target in the shell",
     'echo "pty: $(target "pty" 20.58 "<=" 10)"\n',
     False, "fixture: 1 targets, 0 met, 1 not met", ["pty: NOT met"]),
    ("a value that is not a number is a miss",
     'echo "a: $(target "never ran" "" "<=" 10)"\n'
     'echo "b: $(target "nan" "nan" "<=" 10)"\n'
     'awk "$bench_awk"\'BEGIN { print "c: " target("none", "none", ">=", 0) }\'\n',
     False, "fixture: 3 targets, 0 met, 3 not met", ["NOT met: never ran: not measured", "a: NOT met", "c: NOT met"]),
    ("a run that could not be measured",
     'echo "a: $(target "row a" 1 "<" 2)"\nmissed "row b" "the run failed"\n',
     False, "fixture: 2 targets, 1 met, 1 not met", ["NOT met: row b: the run failed"]),
    ("a script that stops before its end",
     'echo "a: $(target "row a" 1 "<" 2)"\nfalse\necho "b: $(target "row b" 1 "<" 2)"\n',
     False, "fixture: 1 targets, 1 met, 0 not met", ["stopped before the end"]),
    ("a bench that judges nothing",
     'echo nothing\n',
     False, "fixture: 0 targets, 0 met, 0 not met", []),
    ("a bench script run by another hands its verdicts on",
     'printf \'. "%s"\\nbench_verdicts_begin child\\necho "c: $(target c 5 "<" 1)"\\nfalse\\n\' "$HELPER" >"$scratch/child.sh"\n'
     'bash "$scratch/child.sh" || true\n'
     'echo "p: $(target p 1 "<" 5)"\n',
     False, "fixture: 3 targets, 1 met, 2 not met",
     ["child: 1 targets, 0 met, 1 not met", "NOT met: c: 5", "NOT met: child: stopped before the end"]),
    ("bounds and operators",
     'for c in "100 <= 100" "100 < 100" "1 >= 1" "0.999 >= 1" "0 == 0" "3e2 < 301" "5 ~ 5"; do\n'
     '  set -- $c; echo "$c: $(target "$c" "$1" "$2" "$3")"; done\n',
     False, "fixture: 7 targets, 4 met, 3 not met",
     ["100 <= 100: met", "100 < 100: NOT met", "1 >= 1: met", "0.999 >= 1: NOT met", "0 == 0: met",
      "3e2 < 301: met", "5 ~ 5: NOT met"]),
]


def hand_made_verdicts():
    """Lines of the bench scripts that print a verdict of their own, past
    the ledger."""
    tools = os.path.dirname(HELPER)
    found = []
    for script in ("bench-kernel.sh", "bench-cpu.sh", "bench-vga-lf.sh"):
        with open(os.path.join(tools, script)) as f:
            for n, line in enumerate(f, 1):
                if '"met"' in line or '"NOT met"' in line:
                    found.append(f"{script}:{n}: {line.strip()}")
    return found


def main():
    failures = 0
    for line in hand_made_verdicts():
        failures += 1
        print(f"FAIL a verdict printed past the ledger: {line}")
    for name, body, ok, summary, want in CASES:
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "fixture.sh")
            note = os.path.join(d, "scratch")
            with open(script, "w") as f:
                f.write(PRELUDE + body)
            r = subprocess.run(["bash", script, note], capture_output=True, text=True, timeout=60)
            out = r.stdout
            problems = []
            if (r.returncode == 0) != ok:
                problems.append(f"exit status {r.returncode}")
            if summary not in out.splitlines():
                problems.append(f"no summary line {summary!r}")
            problems += [f"no line {w!r}" for w in want if not any(w in line for line in out.splitlines())]
            with open(note) as f:
                if os.path.exists(f.read().strip()):
                    problems.append("the script's own exit commands did not run")
            if problems:
                failures += 1
                print(f"FAIL {name}: {'; '.join(problems)}\n--- stdout\n{out}--- stderr\n{r.stderr}")
            else:
                print(f"ok {name}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
