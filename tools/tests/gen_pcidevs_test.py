#!/usr/bin/env python3
"""Self-test of tools/gen-pcidevs.py: a small list and what its tables say
(read back from the generated C as a compiler would), then lists with one
fault each, every one refused with its report."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

GOOD = """# comment
vendor 10b7 3Com
product 10b7 9050 3c905 100BaseTX
vendor 8086 Intel
product 8086 122e 82371FB PIIX ISA
product 10b7 0001 "Quoted" back\\slash 3Com
"""

EXPECTED = {
    ("v", 0x10b7): "3Com",
    ("v", 0x8086): "Intel",
    ("p", 0x10b7, 0x9050): "3c905 100BaseTX",
    ("p", 0x8086, 0x122e): "82371FB PIIX ISA",
    ("p", 0x10b7, 0x0001): '"Quoted" back\\slash 3Com',
}

# About 1500 distinct words of 46 bytes: past 64 KiB of word table.
many_words = "\n".join(f"vendor {i:04x} " + " ".join(f"w{i:03d}x{j}{'y' * 40}" for j in range(5))
                       for i in range(300))

# (list, text the refusal must contain)
FAULTS = [
    (GOOD + "vendor 10b7 Again\n", "vendor 10b7 listed twice"),
    (GOOD + "product 8086 122e Again\n", "product 8086/122e listed twice"),
    (GOOD + "vendor 12345 Wide\n", "expected: vendor VVVV name"),
    (GOOD + "product 8086 Short\n", "expected: product VVVV PPPP name"),
    (GOOD + "device 8086 1234 X\n", "unknown line kind 'device'"),
    (GOOD + "vendor 1234 " + "x" * 254 + "\n", "name longer than 253 characters"),
    (many_words, "word table past 16-bit offsets"),
]


def c_literal(text):
    """The bytes of the adjacent C string literals in text."""
    out = bytearray()
    for lit in re.findall(r'"((?:[^"\\]|\\.)*)"', text):
        i = 0
        while i < len(lit):
            c = lit[i]
            if c != "\\":
                out.append(ord(c))
                i += 1
                continue
            m = re.match(r"[0-7]{1,3}", lit[i + 1:])
            if m:
                out.append(int(m.group(0), 8))
                i += 1 + len(m.group(0))
            else:
                out.append(ord(lit[i + 1]))
                i += 2
    return bytes(out)


def table(body, name):
    m = re.search(rf"const uint16_t {name}\[\] = \{{(.*?)\}};", body, re.S)
    return [int(v, 16) for v in re.findall(r"0x([0-9a-f]{4})", m.group(1))]


def names(body):
    words = c_literal(re.search(r"const char pci_words\[\d+\] =(.*?);", body, re.S).group(1))
    def word(tok):
        return words[tok:words.index(0, tok)].decode()
    found = {}
    for kind, ids in (("v", 1), ("p", 2)):
        t = table(body, "pci_vendors" if kind == "v" else "pci_products")
        i = 0
        while i < len(t):
            key = (kind,) + tuple(t[i:i + ids])
            i += ids
            toks = []
            while t[i] != 0:
                toks.append(t[i])
                i += 1
            i += 1
            found[key] = " ".join(word(x) for x in toks)
    return words, found


def run(gen, text, tmp):
    src = os.path.join(tmp, "list.txt")
    out = os.path.join(tmp, "pcidevs_data.cpp")
    with open(src, "w") as f:
        f.write(text)
    if os.path.exists(out):
        os.unlink(out)
    p = subprocess.run([sys.executable, gen, src, "-o", out], capture_output=True, text=True)
    body = open(out).read() if p.returncode == 0 else ""
    return p.returncode, p.stderr, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--generator", required=True)
    args = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        rc, err, body = run(args.generator, GOOD, tmp)
        if rc != 0:
            print(f"FAIL the good list was refused: {err}")
            return 1
        words, found = names(body)
        if words[:1] != b"." or found != EXPECTED:
            print(f"FAIL tables read back as {found}, words {words[:40]!r}")
            failures += 1
        if not re.search(r"const int pci_nwords = 9;", body):
            print("FAIL pci_nwords is not the count of distinct words (9)")
            failures += 1
        for text, report in FAULTS:
            rc, err, _ = run(args.generator, text, tmp)
            if rc == 0 or report not in err:
                print(f"FAIL expected a refusal with {report!r}, got rc {rc}: {err.strip()}")
                failures += 1
    print("ok" if failures == 0 else f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
