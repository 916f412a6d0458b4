#!/usr/bin/env python3
"""The emulated packet devices' IDENTIFY PACKET DEVICE data as Debian's
hdparm decodes it: sorvik-emu --ide-identify prints the block of a
type=cd or type=tape disk, and hdparm --Istdin, an independent decoder,
must find the device type, removable medium, packet-request type, packet
size, identity and modes the options asked for.  Fails when hdparm
is not installed: the check cannot run without it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CASES = [
    # (disk options, expected lines (regexes), lines that must not appear)
    ("type=cd",
     [r"^ATAPI CD-ROM, with removable media$", r"Model Number:\s+SORVIK EMULATED CD-ROM\s*$",
      r"DRQ response: <=10ms with INTRQ", r"Packet size: 12 bytes", r"DMA: mdma0 mdma1 mdma2 udma0 udma1 udma2",
      r"PIO: pio0 pio1 pio2 pio3 pio4"],
     []),
    ("type=cd,drq=ready,udma=none,mwdma=1,pio=3,model=DRIVE 7,serial=S-9,firmware=2.5",
     [r"^ATAPI CD-ROM, with removable media$", r"Model Number:\s+DRIVE 7\s*$", r"Serial Number:\s+S-9\s*$",
      r"Firmware Revision:\s+2\.5\s*$", r"DRQ response: 3ms", r"DMA: mdma0 mdma1( \(\?\))?\s*$", r"PIO: pio0 pio1 pio2 pio3\s*$"],
     [r"udma", r"with INTRQ"]),
    # A slow drive names its own mode and its own cycle times.
    ("type=cd,pio=1",
     [r"PIO: pio0 pio1\s*$", r"no flow control=383ns\s+IORDY flow control=383ns"],
     [r"pio2"]),
    ("type=tape,udma=none,mwdma=none",
     [r"^ATAPI Sequential-access device, with removable media$", r"Model Number:\s+SORVIK EMULATED TAPE\s*$",
      r"DMA: not supported"],
     [r"CD-ROM"]),
]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    args = ap.parse_args()
    hdparm = shutil.which("hdparm")
    if hdparm is None:
        print("atapi-hdparm: FAIL: hdparm is not installed, so the check cannot run (tools/setup.sh installs it)")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "cd.iso")
        with open(image, "wb") as f:
            f.truncate(64 * 2048)
        for opts, want, absent in CASES:
            block = subprocess.run([args.emu, "--disk", f"{image},{opts}", "--ide-identify", "0"], check=True,
                                   capture_output=True, text=True).stdout
            text = subprocess.run([hdparm, "--Istdin"], input=block, capture_output=True, text=True).stdout
            lines = text.splitlines()
            for w in want:
                if not any(re.search(w, l) for l in lines):
                    print(f"atapi-hdparm: {opts}: no line matching {w!r}\n{text}")
                    failed += 1
            for a in absent + [r"Integrity word not set", r"Checksum: (?!correct)"]:
                if any(re.search(a, l) for l in lines):
                    print(f"atapi-hdparm: {opts}: a line matching {a!r}\n{text}")
                    failed += 1
    print(f"atapi-hdparm: {len(CASES)} devices, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
