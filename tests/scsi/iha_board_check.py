#!/usr/bin/env python3
"""Boots the kernel on the emulator with an Initio INIC-940/950 (--scsi iha)
under strict caches and a disk at target 2, for one scenario of EEPROM
image and product, and checks the boot: iha0 on PCI with its interrupt
line, what the EEPROM settings give (or the defaults after a bad one),
scsibus0 and sd0 with the disk's size as READ CAPACITY brought it.  The
EEPROM pins the driver clocked are decoded by sigrok-cli's microwire and
eeprom93xx decoders and must be the image's words 0-31, each read once."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import importlib.util  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

SCENARIOS = {
    # name: (iha-eeprom.py write arguments or None for the model's own image, product, expected ID, targets, bad)
    "defaults": (None, None, 7, 16, False),
    "settings": (["--id", "5", "--targets", "8", "--target", "2=0x30"], "0x9500", 5, 8, False),
    "inic940": (["--id", "6"], "0x9400", 6, 16, False),
    "bad_signature": (["--id", "3", "--bad-signature"], None, 7, 16, True),
    "bad_sum": (["--id", "3", "--bad-sum"], None, 7, 16, True),
}


def load_tool(path):
    spec = importlib.util.spec_from_file_location("iha_eeprom", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def sigrok_words(vcd):
    out = subprocess.run(["sigrok-cli", "-I", "vcd:compress=2000", "-i", vcd, "-P",
                          "microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize=6", "-A", "eeprom93xx"],
                         capture_output=True, text=True, check=True).stdout
    reads, addr = [], None
    for line in out.splitlines():
        m = re.match(r"eeprom93xx-1: Address: (0x[0-9a-f]+)", line)
        if m:
            addr = int(m.group(1), 16)
        m = re.match(r"eeprom93xx-1: Data: (0x[0-9a-f]+)", line)
        if m:
            reads.append((addr, int(m.group(1), 16)))
    return reads


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--emu", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    a = ap.parse_args()
    if shutil.which("sigrok-cli") is None:
        print("FAIL: sigrok-cli is needed (tools/setup.sh installs it)")
        return 1
    tool = load_tool(a.tool)
    args, product, want_id, want_targets, bad = SCENARIOS[a.scenario]
    bad_lines = []
    with tempfile.TemporaryDirectory() as d:
        disk = os.path.join(d, "disk.img")
        sectors = 6144
        with open(disk, "wb") as f:
            f.write(os.urandom(sectors * 512))
        vcd = os.path.join(d, "ee.vcd")
        # The bus's initiator is the adapter's own ID, as its EEPROM sets it.
        spec = "iha,vcd=" + vcd + ",id=%d" % want_id
        if product:
            spec += ",product=" + product
        if args is not None:
            img = os.path.join(d, "ee.bin")
            subprocess.run([sys.executable, a.tool, "write", img, *args], check=True)
            spec += ",eeprom=" + img
            words = [int(l, 16) for l in subprocess.run([sys.executable, a.tool, "words", img], capture_output=True,
                                                        text=True, check=True).stdout.split()]
        else:
            words = tool.image()[:32]
        cmd = [a.emu, "--budget", "400M", "--cache", "strict", "--stats", "--scsi", spec, "--disk",
               disk + ",scsi=0,target=2", a.kernel]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
        out = r.stdout + r.stderr
        bad_lines += strict_caches.problems(cmd, r.stderr)
        prod = product or "0x9500"
        need = [
            r"iha0 at pci0 dev \d+ function 0: vendor 0x1101 product %s" % prod,
            r"iha0: interrupting at irq \d+",
            r"scsibus0 at iha0: %d targets, 8 luns per target" % want_targets,
            r"sd0 at scsibus0 target 2 lun 0: <SORVIK, EMULATED DISK, [^>]*> disk fixed",
            r"sd0: .* 512 bytes/sect x %d sectors" % sectors,
        ]
        if bad:
            need += [r"iha0: cannot read EEPROM", r"iha0: using defaults, SCSI ID 7"]
        for n in need:
            if not re.search(n, out):
                bad_lines.append("missing: " + n)
        if not bad and "cannot read EEPROM" in out:
            bad_lines.append("a good EEPROM was refused")
        if re.search(r"panic|timed out|request sense failed|Parity error", out):
            bad_lines.append("trouble on the console")
        reads = sigrok_words(vcd)
        if reads != [(i, words[i]) for i in range(32)]:
            bad_lines.append("sigrok read %s, the image holds %s" % (reads, words))
        if want_id != 7 and not bad and re.search(r"target %d lun" % want_id, out):
            bad_lines.append("the adapter's own ID %d was probed" % want_id)
    if bad_lines:
        print(out)
        for b in bad_lines:
            print("FAIL:", b)
        return 1
    print("ok: %s" % a.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
