#!/usr/bin/env python3
"""Runs user.cryptodev_calls on the test kernel with the caches modelled and
recomputes every "crand" line the program printed with python3-cryptography
(OpenSSL's ciphers) and hashlib: the board run must pass and every line
must match.

In the same boot user.cryptodev_flood floods the device as uid 1000 with a
heartbeat process beating (judge_flood).

A request: lines "crand N FIELD=HEX" for the fields k (key), mk (MAC key),
iv, in, out and mac ("-" for none), then "crand N end NAME enc|dec"."""
import argparse
import hashlib
import hmac
import re
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

FIELD = re.compile(r"^(?:# \S+: )?crand (\d+) (\w+)=([0-9a-f]+|-)\s*$")
END = re.compile(r"^(?:# \S+: )?crand (\d+) end (\S+) (enc|dec)\s*$")


def unhex(v):
    return b"" if v == "-" else bytes.fromhex(v)


def cipher(name, key, iv):
    if name.startswith("aes1") or name.startswith("aes2"):
        return Cipher(algorithms.AES(key), modes.CBC(iv))
    if name == "3des":
        return Cipher(algorithms.TripleDES(key), modes.CBC(iv))
    if name == "camellia128":
        return Cipher(algorithms.Camellia(key), modes.CBC(iv))
    if name == "aesctr":
        return Cipher(algorithms.AES(key[:-4]), modes.CTR(key[-4:] + iv + b"\x00\x00\x00\x01"))
    return None


MACS = {"hmac-sha1": ("sha1", 20), "hmac-sha256": ("sha256", 16), "hmac-sha512": ("sha512", 32),
        "hmac-sha384": ("sha384", 24), "aes128+hmac-sha1-96": ("sha1", 12)}


def check(name, way, f):
    key, mk, iv, data = unhex(f["k"]), unhex(f["mk"]), unhex(f["iv"]), unhex(f["in"])
    problems = []
    c = cipher(name.split("+")[0], key, iv)
    if c is not None:
        x = c.encryptor() if way == "enc" else c.decryptor()
        want = x.update(data) + x.finalize()
        if want != unhex(f["out"]):
            problems.append(f"out {f['out']} != {want.hex()}")
    if name in MACS:
        h, n = MACS[name]
        want = hmac.new(mk, data, h).digest()[:n]
    elif name in ("sha1", "md5"):
        want = hashlib.new(name, data).digest()
    else:
        want = b""
    if want != unhex(f["mac"]):
        problems.append(f"mac {f['mac']} != {want.hex() or '-'}")
    return problems


FLOOD_STEPS = ["start", "list", "uncollected", "sessions", "copyin"]


def judge_flood(lines):
    """The flood as uid 1000: every step reported in order with the
    heartbeat beating after it, the heartbeat printing throughout, and the
    200 failing copy-ins reported on the console at most once a second
    (the run takes far less than 3 s of board time)."""
    bad = []
    steps = [m.group(1) for l in lines if (m := re.search(r"cflood step (\S+) beats (\d+)", l))]
    if steps != FLOOD_STEPS:
        bad.append(f"steps {steps}, not {FLOOD_STEPS}")
    beats = [i for i, l in enumerate(lines) if "cflood heartbeat" in l]
    flood = next((i for i, l in enumerate(lines) if "cflood step list" in l), None)
    if len(beats) < len(FLOOD_STEPS) or flood is None or beats[-1] < flood:
        bad.append(f"{len(beats)} heartbeat lines, none after the list of 1024")
    if not any("cflood done" in l for l in lines):
        bad.append("no \"cflood done\"")
    start = next((i for i, l in enumerate(lines) if "cflood step sessions" in l), None)
    end = next((i for i, l in enumerate(lines) if "cflood step copyin" in l), None)
    if start is None or end is None:
        bad.append("the copy-in step is missing")
    else:
        reports = sum("copyin failed" in l for l in lines[start:end])
        if not 1 <= reports <= 3:
            bad.append(f"{reports} \"copyin failed\" lines for 200 failing copy-ins")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-ktest", required=True)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    a = ap.parse_args()
    run = subprocess.run([sys.executable, a.run_ktest, "--emu", a.emu, "--kernel", a.kernel, "--verbose",
                          "--timeout", "280", "--pattern", "user.cryptodev_calls,user.cryptodev_flood",
                          "--emu-option=--cache", "--emu-option=strict"], capture_output=True, text=True)
    print(run.stdout[-3000:], end="")
    if run.returncode != 0:
        print(run.stderr[-2000:])
        print("cryptodev_board_check: the board run failed")
        return 1
    lines = 0
    bad = 0
    fields = {}
    for l in run.stdout.splitlines():
        l = l.rstrip("\r")
        if m := FIELD.match(l):
            fields.setdefault(m.group(1), {})[m.group(2)] = m.group(3)
            continue
        m = END.match(l)
        if not m:
            continue
        lines += 1
        f = fields.pop(m.group(1), {})
        if set(f) != {"k", "mk", "iv", "in", "out", "mac"}:
            bad += 1
            print(f"cryptodev_board_check: request {m.group(1)} has the fields {sorted(f)}")
            continue
        problems = check(m.group(2), m.group(3), f)
        if problems:
            bad += 1
            print(f"cryptodev_board_check: {m.group(2)} {m.group(3)}: {'; '.join(problems)}")
    bad_flood = judge_flood(run.stdout.splitlines())
    if bad_flood:
        for b in bad_flood:
            print(f"cryptodev_board_check: flood: {b}")
        return 1
    if lines != 41:
        print(f"cryptodev_board_check: {lines} lines printed, not 41")
        return 1
    if bad:
        print(f"cryptodev_board_check: {bad} of {lines} requests differ")
        return 1
    print(f"cryptodev_board_check: {lines} requests match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
