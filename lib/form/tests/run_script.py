#!/usr/bin/env python3
"""Runs one keystroke script through form-script and compares its output,
with the trace of calls, to the expected one beside the script."""
import argparse
import difflib
import pathlib
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--tool", required=True)
ap.add_argument("--script", required=True, help="scripts/NAME: NAME.form, NAME.keys, NAME.out")
args = ap.parse_args()

base = pathlib.Path(args.script)
keys = base.with_suffix(".keys").read_text().rstrip("\n")
want = base.with_suffix(".out").read_text()
run = subprocess.run([args.tool, "-v", "-f", str(base.with_suffix(".form")), "-k", keys],
                     capture_output=True, text=True, timeout=60)
if run.returncode != 0 or run.stderr:
    sys.stderr.write(run.stderr)
    sys.exit(f"form-script exited with {run.returncode}")
if run.stdout != want:
    sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), run.stdout.splitlines(True),
                                               "expected", "form-script"))
    sys.exit(1)
print(f"{base.name}: {len(want.splitlines())} lines as expected")
