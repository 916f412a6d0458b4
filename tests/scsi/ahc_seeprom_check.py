#!/usr/bin/env python3
"""The aic7xxx settings EEPROM as the booting kernel reads it, on the wire.

  ahc_seeprom_check.py --emu EMU --kernel KERNEL --tool ahc-seeprom.py --work DIR

Images from tools/ahc-seeprom.py go to the model (seeprom=FILE) with a pin
dump (vcd=FILE); sigrok-cli's microwire and eeprom93xx decoders, a reader
apart from ours, list every word the kernel clocked out, and the last
settings block read must be the image's words at the channel's place.
Cases: a 93C46; a 93C56 on a board that does not say so (read first with
93C46 addressing, then again with 8 address bits); a dual aic7896 whose
second function reads channel B's block at word 32.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

CASES = [
    # name, part, blocks, adapters (keys, block start, address bits to decode with)
    ("93c46", "93c46", ["id=7,flags=0x38"], [("product=0x8178,wide=on", 0, 6)]),
    ("93c56_retry", "93c56", ["id=7,flags=0x18"], [("product=0x8178,wide=on", 0, 8)]),
    ("dual_channel_b", "93c56", ["id=7,flags=0x18", "at=32,id=6,flags=0x38"],
     [("product=0x0050,dev=10,fn=0", 0, 8), ("product=0x0050,dev=10,fn=1", 32, 8)]),
]


def decode(vcd, bits):
    out = subprocess.run(["sigrok-cli", "-I", "vcd:compress=2000", "-i", vcd, "-P",
                          f"microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize={bits}:wordsize=16",
                          "-A", "eeprom93xx"], capture_output=True, text=True, check=True).stdout
    words, addr, reads = [], None, 0
    for line in out.splitlines():
        reads += line.startswith("eeprom93xx-1: Read word")
        m = re.match(r"eeprom93xx-1: Address: 0x([0-9a-fA-F]+)", line)
        if m:
            addr = int(m.group(1), 16)
            continue
        m = re.match(r"eeprom93xx-1: Data: 0x([0-9a-fA-F]+)", line)
        if m and addr is not None:
            words.append((addr, int(m.group(1), 16)))
            addr = None
    return words, reads


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for opt in ("--emu", "--kernel", "--tool", "--work"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    if not shutil.which("sigrok-cli"):
        print("FAIL: sigrok-cli is needed (tools/setup.sh installs it)")
        return 1
    os.makedirs(a.work, exist_ok=True)
    ok = True
    for name, part, blocks, adapters in CASES:
        rom = os.path.join(a.work, name + ".rom")
        cmd = [sys.executable, a.tool, "--part", part, "-o", rom]
        for b in blocks:
            cmd += ["--block", b]
        subprocess.run(cmd, check=True)
        data = open(rom, "rb").read()
        image = struct.unpack(f"<{len(data) // 2}H", data)
        emu = [a.emu, "--budget", "60M", "--rtc-time", "0"]
        vcds = []
        for i, (keys, _, _) in enumerate(adapters):
            vcd = os.path.join(a.work, f"{name}-{i}.vcd")
            vcds.append(vcd)
            emu += ["--scsi", f"ahc,{keys},seeprom={rom},vcd={vcd}"]
        run = subprocess.run(emu + [a.kernel, "-v"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=120)
        for i, ((keys, start, bits), vcd) in enumerate(zip(adapters, vcds)):
            line = f"ahc{i}: Reading SEEPROM...done."
            if line not in run.stdout:
                print(f"FAIL {name}: console lacks {line!r}")
                ok = False
            words, reads = decode(vcd, bits)
            last = words[-32:]
            want = [(start + k, image[start + k]) for k in range(32)]
            good = last == want
            print(("ok" if good else "FAIL") + f" {name} ahc{i}: {reads} reads on the wire, the last block "
                  f"{'is' if good else 'is not'} words {start}-{start + 31} of the image")
            if not good:
                print("  got ", last)
                print("  want", want)
            ok = ok and good
            if name == "93c56_retry" and reads < 64:
                print(f"FAIL {name}: {reads} reads: the 93C46 try and the retry should both be there")
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
