#!/usr/bin/env python3
"""Self-test of tools/gen-ioconf.py: a small description and what its
tables say, then descriptions with one fault each, every one refused with
its report."""
import argparse
import os
import subprocess
import sys
import tempfile

GOOD = """config TINY
attribute bus slot=-1 port
attribute leaf
driver root attrs=bus
driver kid class=disk attrs=leaf
driver pseudo attach=pseudo
row root0 root
row kid2* at bus/root? port=7
row kid0 at bus/root0 attach kid_bus slot=3 port=0x10
row kid* at leaf
root root0
pseudo onepattach 1
"""

# (description, text the refusal must contain)
FAULTS = [
    (GOOD.replace("row kid2* at bus/root?", "row kid2* at nosuch/root?"), "unknown attribute nosuch"),
    (GOOD.replace("row kid* at leaf", "row kid* at leaf/root?"), "root does not offer leaf"),
    (GOOD.replace("row kid2* at bus/root? port=7", "row kid2* at bus/root?"), "locator port must be given"),
    (GOOD.replace("port=7", "port=7 irq=1"), "bus has no locator irq"),
    (GOOD.replace("row kid* at leaf", "row other* at leaf"), "unknown driver other"),
    (GOOD.replace("root root0", "root kid0"), "no root row kid0"),
    (GOOD.replace("driver kid class=disk attrs=leaf", "driver kid class=disk"), "no driver offers leaf"),
    (GOOD.replace("class=disk", "class=floppy"), "unknown class floppy"),
    (GOOD.replace("config TINY\n", ""), "no config line"),
    (GOOD.replace("attribute leaf", "attribute leaf a b c d e f g h i"), "more than 8 locators"),
    (GOOD.replace("row kid* at leaf", "testrow kid* at leaf attach kid_t\nrow kid* at leaf"),
     "a row after a testrow"),
]

# A test row: only with --test, after every row, the others' numbers kept.
WITH_TEST = GOOD.replace("root root0", "testrow kid* at leaf attach kid_t\nroot root0")


def run(gen, text, tmp, *flags):
    desc = os.path.join(tmp, "desc")
    out = os.path.join(tmp, "ioconf.cpp")
    with open(desc, "w") as f:
        f.write(text)
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([sys.executable, gen, desc, "-o", out, *flags], capture_output=True, text=True)
    body = open(out).read() if p.returncode == 0 else ""
    return p.returncode, p.stderr, body


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--generator", required=True)
    args = ap.parse_args()
    failed = passed = 0
    with tempfile.TemporaryDirectory() as tmp:
        rc, err, body = run(args.generator, GOOD, tmp)
        want = [
            'extern "C" const char kernel_config[] = "TINY";',
            '{"root", "root", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr},  // 0',
            '{"kid", "kid", 2, CFSTATE_STAR, loc1, 0, &pspec0},  // 1',
            'static int loc1[] = {-1, 7};',
            '{"kid", "kid_bus", 0, CFSTATE_NOTFOUND, loc2, 0, &pspec1},  // 2',
            'static int loc2[] = {3, 16};',
            'static const struct cfparent pspec1 = {"bus", "root", 0};',
            '{"kid", "kid", 0, CFSTATE_STAR, nullptr, 0, &pspec2},  // 3',
            'static const struct cfparent pspec2 = {"leaf", nullptr, -1};',
            'const short cfroots[] = {0, -1};',
            'static const struct cfiattrdata bus_iattrdata = {"bus", 2, {{"slot", "-1", -1}, {"port", nullptr, 0}}};',
            'struct cfdriver kid_cd = {{}, {}, nullptr, "kid", DEVCLASS_DISK, 0, kid_attrs};',
            'extern struct cfattach pseudo_ca __attribute__((weak));',
            '{"kid", cfai_1},',
            '{onepattach, 1},',
        ]
        if rc != 0:
            print(f"FAIL: the good description was refused: {err.strip()}")
            failed += 1
        else:
            for w in want:
                if w in body:
                    passed += 1
                else:
                    print(f"FAIL: missing from the output: {w}")
                    failed += 1
        test_row = '{"kid", "kid_t", 0, CFSTATE_STAR, nullptr, 0, &pspec2},  // 4'
        for flags, present in (((), False), (("--test",), True)):
            rc, err, body = run(args.generator, WITH_TEST, tmp, *flags)
            ok = rc == 0 and (test_row in body) == present and ("kid_t_ca" in body) == present
            ok = ok and '{"kid", "kid", 0, CFSTATE_STAR, nullptr, 0, &pspec2},  // 3' in body
            if ok:
                passed += 1
            else:
                print(f"FAIL: the test row with flags {flags}: status {rc} {err.strip()}")
                failed += 1
        for text, report in FAULTS:
            rc, err, _ = run(args.generator, text, tmp)
            if rc != 0 and report in err:
                passed += 1
            else:
                print(f"FAIL: expected a refusal with '{report}', got status {rc}: {err.strip()}")
                failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
