#!/usr/bin/env python3
"""Runs subr_clock_dates and checks every line against Python's calendar:
seconds to a date with datetime (year, month, day, weekday, time), a date
to seconds with calendar.timegm.  Dates that do not exist (30 February,
29 February of a common year) are skipped.  Prints the seed first."""
import argparse
import calendar
import datetime
import subprocess
import sys

EPOCH = datetime.datetime(1970, 1, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--seed")
    ap.add_argument("--count", default="20000")
    args = ap.parse_args()
    cmd = [args.program] + ([args.seed] if args.seed else []) + ([args.count] if args.seed else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()
    print(out[0])
    failures = checked = 0
    for line in out[1:]:
        f = line.split()
        if f[0] == "S":
            secs, y, mo, d, wd, h, mi, s = map(int, f[1:])
            t = EPOCH + datetime.timedelta(seconds=secs)
            want = (t.year, t.month, t.day, (t.weekday() + 1) % 7, t.hour, t.minute, t.second)
            got = (y, mo, d, wd, h, mi, s)
        elif f[0] == "D":
            y, mo, d, h, mi, s, secs = map(int, f[1:])
            if d > calendar.monthrange(y, mo)[1]:
                continue
            want = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
            got = secs
        else:
            want, got = "a date", line
        checked += 1
        if want != got:
            failures += 1
            if failures <= 10:
                print(f"mismatch: {line!r}: want {want}")
    print(f"{checked - failures} passed, {failures} failed")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
