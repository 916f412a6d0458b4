#!/usr/bin/env python3
"""The decoder against the kernel's own writer: ktrace-sample OUT (the host
build of the record builders and writer) writes a trace with one record of
each payload type in header versions 0, 1 and 2, and OUT.expect.json with
the fields of each record as the kernel built them; every field the
decoder reports must match, record by record, and it must report nothing
the writer did not put there."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ktrace_decode as kd  # noqa: E402

BYTES = ("payload", "data", "mask", "info")


def expected_value(k, v):
    return bytes.fromhex(v) if k in BYTES and v is not None else v


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sample", required=True, help="the ktrace-sample program")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "sample.ktr")
        subprocess.run([a.sample, out], check=True)
        with open(out, "rb") as f:
            data = f.read()
        with open(out + ".expect.json") as f:
            want = json.load(f)
    failed = 0

    def fail(what):
        nonlocal failed
        failed += 1
        print(f"ktrace-decode host writer: FAILED: {what}")

    try:
        got = kd.decode_ktrace(data)
    except ValueError as e:
        fail(f"the writer's file does not decode: {e}")
        return 1
    if len(got) != len(want):
        fail(f"{len(got)} records decoded, {len(want)} written")
    for i, (g, w) in enumerate(zip(got, want)):
        for k, v in w.items():
            if k not in g:
                fail(f"record {i} ({w.get('type_name')}): no field {k}")
            elif g[k] != expected_value(k, v):
                fail(f"record {i} ({w.get('type_name')}): {k} = {g[k]!r}, written {v!r}")
        for k in set(g) - set(w):
            fail(f"record {i} ({w.get('type_name')}): decoded {k} = {g[k]!r}, which the writer did not report")
    versions = sorted({(g["version"], g["header_len"]) for g in got})
    if versions != [(0, 44), (1, 44), (2, 56)]:
        fail(f"header versions and sizes {versions}")
    names = {g["type_name"] for g in got}
    if names != set(kd.TYPES):
        fail(f"payload types {sorted(names)}, want every one")
    print(f"ktrace-decode host writer: {len(got)} records, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
