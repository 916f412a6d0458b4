#!/usr/bin/env python3
"""Boots the AdvanSys board cases and checks the console and the image.

  adv_board_check.py --runner run_ktest.py --emu EMU --kernel KERNEL --work DIR --case NAME

The disk image (4 MiB) is seeded here: sectors 100-163 and 1000 with the
pattern of seed 1.  The emulator carries it as target 0 on --scsi adv with
the case's keys, strict caches on.  Every case must show the adapter's
model line, scsibus0 at adv0 and sd0 at scsibus0, the queue and tag counts
the library settled on, and leave the kernel's patterns on the image where
it wrote them.  The eeprom case starts with an EEPROM image whose checksum
is wrong: the first boot warns and rewrites it (the file changes to an image
whose checksum holds), the second boot with the same file is clean and
leaves it alone.  The silent case has the chip leave a read unanswered
twice: the console must show the time-out, then the second one resetting
the bus.
"""
import argparse
import os
import struct
import subprocess
import sys

SECTORS = 8192
SECTOR = 512

# Disks that answer INQUIRY with synchronous transfers and command queueing
# (byte 7 = 0x12) get tagged commands after an SDTR of ours.
SYNC_TAGS = "inq7=0x12"

CASES = {
    # name: (adv keys, model line, queues, tags, boot words)
    "asc1200a_small": ("product=0x1100,rev=1,lram=small", "AdvanSys ASC1200A SCSI adapter", 20, 16, []),
    "asc1200b_large": ("product=0x1200,rev=1,lram=large", "AdvanSys ASC1200B SCSI adapter", 240, 32, []),
    "abp9xxua_small": ("product=0x1300,rev=3,chipver=10,lram=small", "AdvanSys ABP-9xxUA SCSI adapter", 16, 8, []),
    "abp9xxu_large": ("product=0x1300,rev=2,chipver=10,lram=large", "AdvanSys ABP-9xxU SCSI adapter", 240, 32, []),
    "eeprom": ("product=0x1200,rev=1,eeprom=@EEPROM@,rw", "AdvanSys ASC1200B SCSI adapter", 64, 12, []),
    "silent": ("product=0x1300,rev=3,silent-lba=1000,silent-count=2", "AdvanSys ABP-9xxUA SCSI adapter", 240, 32,
               ["adv_silent"]),
    # Adapters that fail their bring-up: the message, no bus, the boot goes on.
    "no_signature": ("product=0x1300,rev=3,bad-signature", "AdvanSys ABP-9xxUA SCSI adapter", 0, 0, []),
    "bad_microcode": ("product=0x1300,rev=3,bad-lram=0x200", "AdvanSys ABP-9xxUA SCSI adapter", 0, 0, []),
}

FAILED_BRINGUP = {
    "no_signature": ["adv_init: failed to find signature", "adv0: adv_pci_attach: adv_init failed"],
    "bad_microcode": ["adv0: unable to load MicroCode"],
}


def pattern(sector, count, seed):
    out = bytearray()
    for s in range(sector, sector + count):
        out += bytes(((s * 37 + i * 7 + seed + (i >> 9)) & 0xff) for i in range(SECTOR))
    return bytes(out)


def make_image(path):
    with open(path, "wb") as f:
        f.truncate(SECTORS * SECTOR)
        f.seek(100 * SECTOR)
        f.write(pattern(100, 64, 1))
        f.seek(1000 * SECTOR)
        f.write(pattern(1000, 1, 1))


def read(image, sector, count):
    with open(image, "rb") as f:
        f.seek(sector * SECTOR)
        return f.read(count * SECTOR)


# The EEPROM: 64 little-endian words; configuration block at word 32, its
# checksum at word 45 (the 16-bit sum of words 0, 1 and 32-44, 0xaa55 for a
# sum of 0).
def eeprom_words(path):
    with open(path, "rb") as f:
        data = f.read()
    return list(struct.unpack("<64H", data[:128]))


def checksum_holds(w):
    s = (w[0] + w[1] + sum(w[32:45])) & 0xffff
    return w[45] == (0xaa55 if s == 0 else s)


def make_bad_eeprom(path):
    cfg = bytearray(26)
    cfg[0:6] = bytes([0x0f, 0xff, 0x03, 0xff, 64, 12])
    cfg[9] = 0x47
    cfg[24:26] = b"\xff\xff"
    w = [0] * 64
    w[32:45] = list(struct.unpack("<13H", bytes(cfg)))
    w[45] = ((w[0] + w[1] + sum(w[32:45])) + 1) & 0xffff  # off by one
    with open(path, "wb") as f:
        f.write(struct.pack("<64H", *w))


def failed_bringup(a, image, keys):
    """The boot goes on without the adapter's bus."""
    opts = ["--cache", "strict", "--scsi", f"adv,dev=13,{keys}", "--disk", f"{image},scsi=0,target=0"]
    cmd = [sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "adv_board.*",
           "--budget", "4G", "--timeout", "120", "--verbose", *[f"--emu-option={o}" for o in opts], "adv_board",
           "adv_nobus"]
    print("running:", " ".join(cmd))
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    print(run.stdout, end="")
    return run.returncode, run.stdout.splitlines()


def boot(a, image, keys, words, disk_keys):
    opts = ["--cache", "strict", "--scsi", f"adv,dev=13,{keys}", "--disk", f"{image},scsi=0,target=0{disk_keys}"]
    cmd = [sys.executable, a.runner, "--emu", a.emu, "--kernel", a.kernel, "--pattern", "adv_board.*",
           "--budget", "12G", "--timeout", "280", "--verbose", *[f"--emu-option={o}" for o in opts], "adv_board",
           *words]
    print("running:", " ".join(cmd))
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    print(run.stdout, end="")
    return run.returncode, run.stdout.splitlines()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for opt in ("--runner", "--emu", "--kernel", "--work", "--case"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    keys, model, queues, tags, words = CASES[a.case]
    os.makedirs(a.work, exist_ok=True)
    image = os.path.join(a.work, f"{a.case}.img")
    make_image(image)
    eeprom = os.path.join(a.work, f"{a.case}.eeprom")
    if "@EEPROM@" in keys:
        make_bad_eeprom(eeprom)
        keys = keys.replace("@EEPROM@", eeprom)
    failed = False

    def expect(what, ok):
        nonlocal failed
        print(("ok" if ok else "FAIL") + f": {what}")
        failed |= not ok

    if a.case in FAILED_BRINGUP:
        rc, lines = failed_bringup(a, image, keys)
        expect(f"the boot goes on (status {rc})", rc == 0)
        expect(f"model line '{model}'", any(l.startswith("adv0 at pci0") and l.endswith(": " + model) for l in lines))
        for m in FAILED_BRINGUP[a.case]:
            expect(f"'{m}'", any(l.strip() == m for l in lines))
        expect("no bus on adv0", not any(l.startswith("scsibus0 at adv0") for l in lines))
        expect("no sd0", not any(l.startswith("sd0 at") for l in lines))
        expect("the kernel saw no bus", "adv-board: no bus" in lines)
        return 1 if failed else 0
    # The first product runs untagged and asynchronous, the others negotiate.
    negotiate = a.case != "asc1200a_small"
    disk_keys = "," + SYNC_TAGS if negotiate else ""
    rc, lines = boot(a, image, keys, words, disk_keys)
    expect(f"the board cases pass (status {rc})", rc == 0)
    mode = [l for l in lines if l.startswith("sd0: ") and "transfers" in l]
    if negotiate:
        expect("sd0 runs synchronous with tags", bool(mode) and mode[0].startswith("sd0: sync (")
               and mode[0].endswith("tagged queueing"))
    else:
        expect("sd0 runs asynchronous", bool(mode) and mode[0].startswith("sd0: async"))
    expect(f"model line '{model}'", any(l.startswith("adv0 at pci0") and l.endswith(": " + model) for l in lines))
    expect("scsibus0 at adv0", any(l.startswith("scsibus0 at adv0") for l in lines))
    expect("sd0 at scsibus0 target 0", any(l.startswith("sd0 at scsibus0 target 0 lun 0") for l in lines))
    if a.case == "silent":
        text = "\n".join(lines)
        first = text.find("timed out\n")
        again = text.find("timed out AGAIN. Resetting Bus")
        expect("the time-out aborts first", first >= 0)
        expect("the second one resets the bus", again > first >= 0)
        expect("the read comes back after the reset", "adv-board: silent read done" in text)
    else:
        expect(f"{queues} queues, {tags} tags, ID 7",
               any(l.startswith(f"adv-board: queues {queues} tags {tags} id 7 ccbs 32") for l in lines))
        expect("adv-board: done", "adv-board: done" in lines)
        expect("adv-board: tags checked", "adv-board: tags checked" in lines)
        expect("seed kept", read(image, 100, 64) == pattern(100, 64, 1))
        for sector, count in ((3000, 1), (3010, 8), (3100, 128)):
            expect(f"pattern at {sector}+{count}", read(image, sector, count) == pattern(sector, count, 2))
        for i in range(8):
            expect(f"concurrent write {i}", read(image, 5000 + 128 * i, 128) == pattern(5000 + 128 * i, 128, 3))
        waits = [int(l.split()[-1]) for l in lines if l.startswith("adv-board: waits for room ")]
        if a.case == "abp9xxua_small":
            # 16 queues, eight tags: eight lists of 16 entries (4 queues each)
            # do not fit, the pump waits for room.
            expect(f"the chip ran out of room and the pump waited ({waits})", bool(waits) and waits[0] > 0)
    if a.case == "eeprom":
        expect("the first boot warns", any("-get: EEPROM checksum error" in l for l in lines))
        w = eeprom_words(eeprom)
        expect("the EEPROM file was rewritten with a checksum that holds", checksum_holds(w))
        before = open(eeprom, "rb").read()
        make_image(image)
        rc, lines = boot(a, image, keys, words, disk_keys)
        expect(f"the second boot passes (status {rc})", rc == 0)
        expect("the second boot is clean", not any("-get:" in l for l in lines))
        expect("the second boot keeps the stored values",
               any(l.startswith(f"adv-board: queues {queues} tags {tags} id 7") for l in lines))
        expect("the second boot leaves the EEPROM alone", open(eeprom, "rb").read() == before)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
