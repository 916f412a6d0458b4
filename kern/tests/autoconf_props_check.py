#!/usr/bin/env python3
"""The property dictionaries of attached devices, read back with plistlib:
every device has its driver's name and its unit; a driver offering
interface attributes lists them in order, each with its locators' names
and, where a locator has one, its default text."""
import argparse
import plistlib
import subprocess
import sys

WANT = {
    "pbus3": {
        "device-driver": "pbus",
        "device-unit": 3,
        "interface-attributes": [
            {"attribute-name": "wide",
             "locators": [{"loc-name": "port", "default": "-1"}, {"loc-name": "irq"},
                          {"loc-name": "size", "default": "0"}]},
            {"attribute-name": "narrow", "locators": [{"loc-name": "slot"}]},
            {"attribute-name": "bare"},
        ],
    },
    "pleaf0": {"device-driver": "pleaf", "device-unit": 0},
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    out = subprocess.run([args.tool], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        print(out.stdout, out.stderr, f"FAIL: the tool exited with {out.returncode}", sep="\n")
        return 1
    got = {}
    for chunk in out.stdout.split("=== ")[1:]:
        name, _, text = chunk.partition("\n")
        got[name] = plistlib.loads(text.encode("utf-8"))
    failed = 0
    for name, want in WANT.items():
        if got.get(name) != want:
            print(f"FAIL: {name}: got {got.get(name)!r}, want {want!r}")
            failed += 1
        # The unit is a number, not a string or a boolean.
        elif type(got[name]["device-unit"]) is not int:
            print(f"FAIL: {name}: device-unit is {type(got[name]['device-unit']).__name__}")
            failed += 1
    if set(got) != set(WANT):
        print(f"FAIL: devices {sorted(got)}, want {sorted(WANT)}")
        failed += 1
    print(f"{len(WANT) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
