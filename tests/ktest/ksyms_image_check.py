#!/usr/bin/env python3
"""Reads the symbol-table device's image out of the board and checks it
with the binutils' own ELF readers: the test image prints the image as hex
lines (ksyms.device_image_for_the_host); `readelf -h -S -s` must decode its
header, its six sections and every symbol, and `nm` of the image must list
exactly the symbols of the table's source file that the kernel keeps (not
file or undefined symbols, not a nameless one, not "*ABS*" at 0 or
"gcc2_compiled."), with the same values and bindings.  Ends with
"N passed, N failed"."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_verdict  # noqa: E402
import run_ktest  # noqa: E402


def nm_symbols(nm, path):
    # nm leaves out section and file symbols unless asked (-a): the kernel
    # drops both kinds too.
    out = subprocess.run([nm, "--defined-only", path], capture_output=True, text=True, check=True).stdout
    syms = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue  # undefined symbols have no value
        value, letter, name = parts
        binding = "weak" if letter in "wWvV" else "global" if letter.isupper() else "local"
        syms.add((name, int(value, 16), binding, letter))
    return syms


def readelf_symbols(readelf, path):
    """(name, value, type, bind, ndx) of every symbol table entry but the null one."""
    out = subprocess.run([readelf, "-W", "-s", path], capture_output=True, text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 7 or not parts[0].endswith(":") or not parts[0][:-1].isdigit():
            continue
        num, value, _size, typ, bind, _vis, ndx = parts[:7]
        name = parts[7] if len(parts) > 7 else ""
        if num == "0:":
            continue
        syms.append((name, int(value, 16), typ, bind, ndx))
    return syms


def table_keeps(sym):
    """The kernel's rules for the symbols of a loaded table."""
    name, value, typ, _bind, ndx = sym
    # readelf names a section symbol after its section; its own name is empty.
    if name == "" or typ == "SECTION" or ndx == "UND" or typ == "FILE":
        return False
    if typ == "NOTYPE" and ((value == 0 and name == "*ABS*") or name == "gcc2_compiled."):
        return False
    return True


def kept(sym):
    name, value, _, letter = sym
    if letter == "a" and value == 0 and name == "*ABS*":
        return False
    return name != "gcc2_compiled."


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True, help="the test image")
    ap.add_argument("--source", required=True, help="the ELF file whose table the test image carries")
    ap.add_argument("--readelf", default="arm-none-eabi-readelf")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    args = ap.parse_args()

    cmd = [args.emu, "--budget", "2G", "--rtc-time", "1700000000", "--timeout", "60", args.kernel,
           "ktest=ksyms.device_image_for_the_host"]
    console, diagnostics, status = run_ktest.run_once(cmd, 60)
    problems, _, _, _ = run_ktest.judge(console, diagnostics, status, False)
    size, data = None, bytearray()
    for line in console.splitlines():
        line = line.rstrip("\r")
        if line.startswith("# ksyms-image "):
            size = int(line.split()[2])
        elif line.startswith("# ksyms-hex "):
            data += bytes.fromhex(line.split()[2])
    if size is None or len(data) != size:
        problems.append(f"image not read off the console (size {size}, {len(data)} bytes)")

    passed = failed = 0

    def check(ok, what):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            problems.append(what)

    if not problems:
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "ksyms.img")
            with open(image, "wb") as f:
                f.write(data)
            re_ = subprocess.run([args.readelf, "-W", "-h", "-S", "-s", image], capture_output=True, text=True)
            check(re_.returncode == 0 and not re_.stderr.strip(), f"readelf complains: {re_.stderr.strip()}")
            check("ELF32" in re_.stdout and "ARM" in re_.stdout, "readelf: not a 32-bit ARM ELF header")
            check(re.search(r"Number of section headers:\s+6\b", re_.stdout) is not None, "readelf: not six sections")
            check(len(re.findall(r"^\s+\[\s*\d+\]", re_.stdout, re.M)) == 6, "readelf: not six section rows")
            got = nm_symbols(args.nm, image)
            want = {s for s in nm_symbols(args.nm, args.source) if kept(s)}
            strip = lambda ss: {(n, v, b) for n, v, b, _ in ss}  # noqa: E731
            missing, extra = strip(want) - strip(got), strip(got) - strip(want)
            check(not missing, f"symbols of the file missing from the image: {sorted(missing)[:10]}")
            check(not extra, f"symbols in the image the file does not keep: {sorted(extra)[:10]}")
            check(len(got) > 10, f"only {len(got)} symbols in the image")
            # Every entry, also those nm leaves out (file and section symbols).
            img = {(n, v, b) for n, v, _, b, _ in readelf_symbols(args.readelf, image)}
            src = {(n, v, b) for n, v, _, b, _ in filter(table_keeps, readelf_symbols(args.readelf, args.source))}
            check(img == src, f"symbol entries differ: image only {sorted(img - src)[:5]}, file only "
                              f"{sorted(src - img)[:5]}")
    return check_verdict.finish(problems, passed, failed)


if __name__ == "__main__":
    sys.exit(main())
