#!/usr/bin/env python3
"""The emulated drives' IDENTIFY data as Debian's hdparm decodes it.

sorvik-emu --ide-identify prints a drive's IDENTIFY block; hdparm --Istdin,
an independent decoder of that format, must find in it the identity
strings, capacities, modes, cache and TRIM the drive options asked for.
Fails when hdparm is not installed: the check cannot run without it.

With --kernel, the kernel is booted on each drive too, and the model and
capacity that wd prints when it attaches must be what hdparm decoded.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CASES = [
    # (drive options, image sectors, expected lines (regexes), lines that must not appear)
    ("model=SORVIK TEST DISK,serial=SN-0042,firmware=F1.2", 131072,
     [r"Model Number:\s+SORVIK TEST DISK\s*$", r"Serial Number:\s+SN-0042\s*$", r"Firmware Revision:\s+F1\.2\s*$",
      r"LBA    user addressable sectors:\s+131072$", r"LBA48  user addressable sectors:\s+131072$",
      r"R/W multiple sector transfer: Max = 16", r"DMA: mdma0 mdma1 mdma2 udma0 udma1 udma2 udma3 udma4 udma5",
      r"PIO: pio0 pio1 pio2 pio3 pio4", r"\*\s+Write cache", r"\*\s+48-bit Address feature set",
      r"\*\s+FLUSH_CACHE_EXT", r"Data Set Management TRIM supported", r"Supported: 7 6 5 4",
      r"Checksum: correct"],
     []),
    ("lba48=off,trim=off,wcache=off,multiple=8,udma=2,mwdma=1,pio=3,lba28=100000", 131072,
     [r"LBA    user addressable sectors:\s+100000$", r"R/W multiple sector transfer: Max = 8",
      r"DMA: mdma0 mdma1 udma0 udma1 udma2 ", r"PIO: pio0 pio1 pio2 pio3 ", r"^\s+Write cache",
      r"no flow control=240ns\s+IORDY flow control=180ns", r"Checksum: correct"],
     [r"LBA48", r"TRIM", r"udma3", r"pio4", r"\*\s+Write cache"]),
    ("chs,udma=none,mwdma=none", 20160,
     [r"cylinders\s+20\s+20", r"heads\s+16\s+16", r"sectors/track\s+63\s+63", r"Checksum: correct"],
     [r"LBA    user", r"udma", r"mdma"]),
    # A drive without LBA has no TRIM; the slow PIO modes name only themselves.
    # The cycle times are the fastest mode's own.
    ("chs,pio=1", 20160,
     [r"PIO: pio0 pio1 $", r"no flow control=383ns\s+IORDY flow control=383ns", r"Checksum: correct"],
     [r"TRIM", r"pio2"]),
    # 200 GB (a sparse image): the current CHS words stop at the ATA ceiling.
    ("pio=0", 390625000,
     [r"cylinders\s+16383\s+16383$", r"heads\s+16\s+16$", r"sectors/track\s+63\s+63$",
      r"CHS current addressable sectors:\s+16514064$", r"LBA48  user addressable sectors:\s+390625000$",
      r"PIO: pio0 $", r"no flow control=600ns\s+IORDY flow control=600ns", r"Checksum: correct"],
     [r"pio1"]),
]


def attach_disagreements(emu, kernel, disk, hdparm_out):
    """What wd0's attach lines say that hdparm's decoding does not."""
    boot = subprocess.run([emu, "--budget", "2G", "--timeout", "120", "--disk", disk, kernel],
                          capture_output=True, text=True).stdout
    model = re.search(r"^wd0: <(.*)>$", boot, re.M)
    size = re.search(r"^wd0: \d+ [KMG]B, (\d+) cyl, (\d+) head, (\d+) sec, 512 bytes/sect x (\d+) sectors$", boot, re.M)
    if not model or not size:
        return [f"no wd0 attach lines in the boot:\n{boot}"]
    wrong = []
    hd_model = re.search(r"Model Number:\s+(.*?)\s*$", hdparm_out, re.M)
    if not hd_model or hd_model.group(1) != model.group(1):
        wrong.append(f"wd0 model <{model.group(1)}>, hdparm {hd_model.group(1) if hd_model else None!r}")
    counts = re.findall(r"LBA(?:48)?\s+user addressable sectors:\s+(\d+)$", hdparm_out, re.M)
    if counts:
        if size.group(4) != max(counts, key=int):
            wrong.append(f"wd0 {size.group(4)} sectors, hdparm {counts}")
    else:
        chs = [re.search(rf"^\s+{k}\s+\d+\s+(\d+)$", hdparm_out, re.M) for k in ("cylinders", "heads", "sectors/track")]
        got = tuple(m.group(1) if m else None for m in chs)
        if got != size.group(1, 2, 3):
            wrong.append(f"wd0 geometry {size.group(1, 2, 3)}, hdparm {got}")
    return wrong


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", help="also boot this kernel on each drive and compare wd's attach lines")
    args = ap.parse_args()
    hdparm = shutil.which("hdparm") or ("/sbin/hdparm" if os.path.exists("/sbin/hdparm") else None)
    if not hdparm:
        print("ide-hdparm: FAIL: hdparm is not installed, so the check cannot run (tools/setup.sh installs it)")
        return 1
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for opts, sectors, want, unwanted in CASES:
            img = os.path.join(tmp, "d.img")
            with open(img, "wb") as f:
                f.truncate(sectors * 512)
            dump = subprocess.run([args.emu, "--disk", img + "," + opts, "--ide-identify", "0"],
                                  capture_output=True, text=True, check=True).stdout
            if len(dump.split()) != 256:
                print(f"{opts}: {len(dump.split())} words, not 256")
                failures += 1
                continue
            out = subprocess.run([hdparm, "--Istdin"], input=dump, capture_output=True, text=True).stdout
            for pat in want:
                if not re.search(pat, out, re.M):
                    print(f"{opts}: hdparm output lacks /{pat}/")
                    failures += 1
            for pat in unwanted:
                if re.search(pat, out, re.M):
                    print(f"{opts}: hdparm output has /{pat}/")
                    failures += 1
            if args.kernel:
                for line in attach_disagreements(args.emu, args.kernel, img + "," + opts, out):
                    print(f"{opts}: {line}")
                    failures += 1
            if failures:
                print(out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
