#!/usr/bin/env python3
"""The kernel images' own symbol tables (tools/kernel-symtab.py) against
the binutils: the .kernel_symtab section, copied out by objcopy, must be
an ELF image that readelf reads without a complaint and whose symbols nm
lists exactly as nm lists the image's own (value, kind letter, name); the
section must lie between the image's kernel_symtab_image and
kernel_symtab_image_end; and the summary in the section's last 32 bytes,
which the boot takes instead of walking the names, must give the counts,
the longest name and the typed address range that readelf's listing of
the table gives.  Then the step itself on a small linked program:
run twice it leaves the same bytes and moves no address, and a table
larger than its room fails, naming what to raise.  A missing image or tool
fails.  Ends with "N passed, N failed"."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

TOOLS = {name: "arm-none-eabi-" + name for name in ("nm", "objcopy", "readelf", "gcc")}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def nm_lines(path):
    r = run([TOOLS["nm"], path])
    if r.returncode != 0:
        raise AssertionError(f"nm {path}: {r.stderr.strip()}")
    return r.stdout.splitlines()


def section(path, name):
    """(address, size) of a section, from readelf."""
    for line in run([TOOLS["readelf"], "-W", "-S", path]).stdout.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 5 and parts[1] == name:
            return int(parts[3], 16), int(parts[5], 16)
    return None


def check_image(image, tmp):
    if not os.path.isfile(image):
        raise AssertionError(f"{image} not built")
    blob = os.path.join(tmp, os.path.basename(image) + ".symtab")
    r = run([TOOLS["objcopy"], "-O", "binary", "--only-section=.kernel_symtab", image, blob])
    if r.returncode != 0:
        raise AssertionError(f"objcopy: {r.stderr.strip()}")
    r = run([TOOLS["readelf"], "-W", "-h", "-S", "-s", blob])
    if r.returncode != 0 or r.stderr.strip():
        raise AssertionError(f"readelf on the table of {image}: {r.stderr.strip()}")
    mine, theirs = nm_lines(blob), nm_lines(image)
    if len(theirs) < 1000:
        raise AssertionError(f"{image}: only {len(theirs)} symbols")
    if mine != theirs:
        missing = sorted(set(theirs) - set(mine))[:5]
        extra = sorted(set(mine) - set(theirs))[:5]
        raise AssertionError(f"{image}: table differs from nm: missing {missing}, extra {extra}")
    sec = section(image, ".kernel_symtab")
    values = {line.split()[2]: int(line.split()[0], 16) for line in theirs if len(line.split()) == 3}
    if sec is None or values.get("kernel_symtab_image") != sec[0] or \
            values.get("kernel_symtab_image_end") != sec[0] + sec[1]:
        raise AssertionError(f"{image}: section {sec} and its bounds disagree")
    check_summary(image, blob)
    return len(theirs)


def check_summary(image, blob):
    with open(blob, "rb") as f:
        data = f.read()
    magic, nsyms, strsize, nglob, maxlen, lo, hi = struct.unpack("<8sIIIIII", data[-32:])
    if magic != b"KSYMPRE1":
        raise AssertionError(f"{image}: no summary at the end of the table section")
    syms = []
    for line in run([TOOLS["readelf"], "-W", "-s", blob]).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0].endswith(":") and parts[0][:-1].isdigit() and parts[0] != "0:":
            syms.append((int(parts[1], 16), parts[3], parts[4], parts[7]))
    strtab = [line.split() for line in run([TOOLS["readelf"], "-W", "-S", blob]).stdout.splitlines()
              if ".strtab" in line and ".shstrtab" not in line]
    typed = [v for v, typ, _bind, name in syms if typ != "NOTYPE" and name != "*ABS*"]
    want = {"symbols": len(syms), "globals": sum(1 for s in syms if s[2] == "GLOBAL"),
            "longest name": max(len(s[3].encode()) + 1 for s in syms),
            "lowest": min(typed, default=0xFFFFFFFF), "highest": max(typed, default=0),
            "string bytes": int(strtab[0][-5], 16) if strtab else None}
    got = {"symbols": nsyms, "globals": nglob, "longest name": maxlen, "lowest": lo, "highest": hi,
           "string bytes": strsize}
    if got != want:
        raise AssertionError(f"{image}: summary {got}, the table says {want}")


SMALL_LD = """
SECTIONS {
  . = 0x8000;
  .text : { *(.text*) }
  .data : { *(.data*) }
  .kernel_symtab : ALIGN(4) { kernel_symtab_image = .; LONG(0) . = kernel_symtab_image + SIZE; kernel_symtab_image_end = .; }
  .bss : { *(.bss*) }
}
"""
SMALL_C = "int counter;\n__attribute__((noinline)) static int helper(int x) { return x + counter; }\nint entry(int x) { return helper(x) * 2; }\n"


def link_small(tmp, size):
    src, ld, out = (os.path.join(tmp, n) for n in ("small.c", f"small{size}.ld", f"small{size}"))
    with open(src, "w") as f:
        f.write(SMALL_C)
    with open(ld, "w") as f:
        f.write(SMALL_LD.replace("SIZE", str(size)))
    r = run([TOOLS["gcc"], "-nostdlib", "-O1", "-marm", "-Wl,-e,entry", "-T", ld, src, "-o", out])
    if r.returncode != 0:
        raise AssertionError(f"linking the small program: {r.stderr.strip()}")
    return out


def check_step(tool, tmp):
    prog = link_small(tmp, 4096)
    before = run([TOOLS["readelf"], "-W", "-S", "-s", prog]).stdout
    r = run([sys.executable, tool, prog])
    if r.returncode != 0:
        raise AssertionError(f"the step failed: {r.stderr.strip()}")
    with open(prog, "rb") as f:
        once = f.read()
    r = run([sys.executable, tool, prog])
    with open(prog, "rb") as f:
        twice = f.read()
    if r.returncode != 0 or once != twice:
        raise AssertionError("a second run changed the image")
    if run([TOOLS["readelf"], "-W", "-S", "-s", prog]).stdout != before:
        raise AssertionError("the step changed sections or symbols")
    blob = os.path.join(tmp, "small.symtab")
    run([TOOLS["objcopy"], "-O", "binary", "--only-section=.kernel_symtab", prog, blob])
    names = [line.split()[-1] for line in nm_lines(blob)]
    for want in ("entry", "counter", "helper", "kernel_symtab_image"):
        if want not in names:
            raise AssertionError(f"{want} missing from {names}")
    if any(n.startswith("$") for n in names):
        raise AssertionError(f"mapping symbols kept: {names}")

    tiny = link_small(tmp, 64)
    r = run([sys.executable, tool, "--size-variable", "SMALL_SIZE", tiny])
    if r.returncode == 0 or "raise SMALL_SIZE" not in r.stderr:
        raise AssertionError(f"a table past its room: status {r.returncode}, {r.stderr.strip()!r}")
    plain = os.path.join(tmp, "plain")
    r = run([TOOLS["gcc"], "-nostdlib", "-O1", "-marm", "-Wl,-e,entry", os.path.join(tmp, "small.c"), "-o", plain])
    r = run([sys.executable, tool, plain])
    if r.returncode == 0 or ".kernel_symtab" not in r.stderr:
        raise AssertionError("an image without the section was accepted")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--images", nargs="+", required=True)
    args = ap.parse_args()
    passed = failed = 0
    missing = [t for t in TOOLS.values() if shutil.which(t) is None]
    with tempfile.TemporaryDirectory() as tmp:
        checks = [(f"image {os.path.basename(i)}", lambda i=i: check_image(i, tmp)) for i in args.images]
        checks.append(("the post-link step", lambda: check_step(args.tool, tmp)))
        for name, fn in checks:
            try:
                if missing:
                    raise AssertionError(f"missing tools: {missing}")
                got = fn()
                print(f"ok {name}" + (f" ({got} symbols)" if got else ""))
                passed += 1
            except AssertionError as e:
                print(f"FAIL {name}: {e}")
                failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
