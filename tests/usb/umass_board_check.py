#!/usr/bin/env python3
"""Boots the kernel under strict caches with an OHCI controller and nine
USB mass-storage devices (--usb-device msc), its root the disk program as
init (tests/user/umass_disk.c), and judges the run:

- the attach lines: scsibus0 at umass0, sd0 at scsibus0 target 0 lun 0,
  two LUNs (a disk and a CD drive) behind one Bulk-Only device that
  answers Get Max LUN with 1, an ATAPI CD drive over CBI, a UFI floppy
  over CBI with the command interrupt (2 heads, 18 sectors, 80 cylinders
  from the adapter, the drive giving no geometry page);
- the patterns the program wrote through /dev/rsd0c (512 bytes to 128 KiB)
  and /dev/sd0c (1 byte to 64 KiB at odd offsets) are on the image where
  it wrote them; what it read back equalled what it wrote; the hash of the
  region the host seeded, the MBR entries (as `sfdisk -d` lists them), the
  second LUN's and the floppy's first sectors and each ISO's volume name (as xorriso made
  it) are the host's;
- the quirk rows' devices (vendor:product 0781:7433, 0951:1625, 08ec:0010)
  get no SYNCHRONIZE CACHE, no PREVENT ALLOW MEDIUM REMOVAL, no MODE
  SENSE(10) respectively (each disk's command log), while the plain disk
  gets all three;
- the sense data a disk gave (its command log) decodes with
  `sg_decode_sense` as the unit attention it is;
- a write made just before the halt, its node left open, reaches the
  medium of a disk whose write cache is volatile (the flush when the
  halt's unmount closes the node);
- a tar archive written through st0 on a tape LUN, listed by
  tools/tape-image.py and tar;
- a disk pulled out during a loop of 64 KiB reads fails the read with EIO
  or ENXIO, and the kernel does not panic;
- the bus capture (pcap=) read by tshark's usbms dissector: Bulk-Only
  command and status wrappers, SCSI commands in them, LUN 1 addressed, no
  transfer over 64 KiB, no malformed frame (but MODE SENSE answers cut at
  their allocation length, which keep the whole page's length).

  umass_board_check.py --emu EMU --kernel KERNEL --image IMG --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ffsboot"))
import boot_console  # noqa: E402

SECTOR = 512
TAPE_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "tape-image.py")
RECORD = 10240


def pattern(off, n, seed):
    """The bytes tests/user/umass_disk.c writes from a disk offset."""
    return bytes(((o * 131 + (o >> 9) * 7 + seed * 29) & 0xff) for o in range(off, off + n))


def fnv(b):
    h = 2166136261
    for x in b:
        h = ((h ^ x) * 16777619) & 0xffffffff
    return "%08x" % h


def tool(name):
    for d in ("", "/usr/sbin/", "/sbin/"):
        found = shutil.which(d + name) if d else shutil.which(name)
        if found:
            return found
    sys.exit(f"FAIL: {name} is not installed")


def make_disk(path, mib, seed):
    with open(path, "wb") as f:
        f.write(bytes(((i * 17 + seed) & 0xff) for i in range(65536)) * (mib * 16))


def make_iso(work, name, volid):
    src = os.path.join(work, name + ".d")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "README.TXT"), "w") as f:
        f.write("USB CD %s\n" % volid)
    iso = os.path.join(work, name + ".iso")
    subprocess.run([tool("xorriso"), "-as", "mkisofs", "-quiet", "-V", volid, "-o", iso, src], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return iso


def sfdisk_entries(image):
    out = subprocess.run([tool("sfdisk"), "-d", image], capture_output=True, text=True, check=True).stdout
    entries = []
    for line in out.splitlines():
        if not line.startswith(image):
            continue
        nr = int(line.split(":")[0][len(image):])
        f = dict(kv.strip().split("=") for kv in line.split(":", 1)[1].split(","))
        entries.append("umass: mbr %d type %02x start %d size %d" % (nr, int(f["type"], 16), int(f["start"]),
                                                                      int(f["size"])))
    return entries


def log_opcodes(path):
    """The first command bytes of a disk's command log, and its sense data."""
    ops, senses = [], []
    if not os.path.exists(path):
        return None, []
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) > 2 and w[1] == "cdb":
                ops.append(int(w[2], 16))
            if "sense" in w:
                senses.append(w[w.index("sense") + 1:])
    return ops, senses


def check_tape(work, tape):
    """The program's archive, as tools/tape-image.py and tar see the tape."""
    bad = []
    listing = subprocess.run([sys.executable, TAPE_IMAGE, "list", tape], capture_output=True, text=True)
    objs = [" ".join(l.split()[1:]) for l in listing.stdout.splitlines() if l[:1].isdigit()]
    want = ["record %d" % RECORD] * 2 + ["filemark", "filemark"]
    if objs != want:
        bad.append("the tape holds %s, not %s" % (objs, want))
    archive = os.path.join(work, "tape.tar")
    subprocess.run([sys.executable, TAPE_IMAGE, "extract", tape, "0", archive], capture_output=True)
    got = subprocess.run([tool("tar"), "-tf", archive], capture_output=True, text=True).stdout.split()
    if got != ["hello.txt", "data.bin"]:
        bad.append("tar -t lists the tape's archive as %s" % got)
    data = subprocess.run([tool("tar"), "-xOf", archive, "data.bin"], capture_output=True).stdout
    if data != bytes(((i * 31 + 7) & 0xff) for i in range(12000)):
        bad.append("data.bin on the tape is not what the program wrote")
    return bad


def check_pcap(pcap):
    bad = []
    tshark = shutil.which("tshark")
    if not tshark:
        return ["no tshark to read the bus capture"]
    run = lambda *a: subprocess.run([tshark, "-r", pcap, *a], capture_output=True, text=True).stdout
    cbws = run("-Y", "usbms.dCBWSignature", "-T", "fields", "-e", "usbms.dCBWSignature").split()
    csws = run("-Y", "usbms.dCSWSignature", "-T", "fields", "-e", "usbms.dCSWStatus").split()
    scsi = run("-Y", "scsi", "-T", "fields", "-e", "frame.number").split()
    print("tshark: %d command wrappers, %d status wrappers, %d SCSI frames" % (len(cbws), len(csws), len(scsi)))
    if not cbws or not csws:
        bad.append("tshark finds no Bulk-Only wrappers in the capture")
    if any(int(s, 0) != 0x43425355 for s in cbws):
        bad.append("tshark reads a command wrapper signature that is not USBC")
    if not scsi:
        bad.append("tshark finds no SCSI command in the wrappers")
    # The wrappers as the kernel made them: the second device's LUN 1 (cd0)
    # is addressed, and no command moves more than the 64 KiB a transfer
    # is clamped to (the 128 KiB raw read goes as two).
    rows = [r.split("\t") for r in run("-Y", "usbms.dCBWSignature", "-T", "fields", "-e", "usbms.dCBWLUN", "-e",
                                       "usbms.dCBWDataTransferLength").splitlines() if r.strip()]
    luns = {int(r[0], 0) for r in rows}
    lengths = [int(r[1], 0) for r in rows]
    if 1 not in luns:
        bad.append("tshark finds no command wrapper for LUN 1")
    if not lengths or max(lengths) != 65536:
        bad.append("tshark's longest command wrapper is %s bytes, not 65536" % (max(lengths) if lengths else None))
    # A MODE SENSE answer cut at the command's allocation length keeps the
    # whole page's data length (as SPC has it), which tshark calls
    # malformed; anything else it calls so is.
    for row in run("-Y", "(usbms || scsi) && _ws.malformed", "-T", "fields", "-e", "frame.number", "-e",
                   "scsi.sbc.opcode", "-e", "scsi.spc.opcode").splitlines():
        f = row.split("\t")
        ops = [int(x, 0) for x in f[1:] if x]
        if not ops or any(op not in (0x1a, 0x5a) for op in ops):
            bad.append("tshark finds frame %s malformed" % f[0])
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for n in ("--emu", "--kernel", "--image", "--work"):
        ap.add_argument(n, required=True)
    ap.add_argument("--budget", default="40G")
    ap.add_argument("--unplug-ms", default="32000")
    args = ap.parse_args()
    w = args.work
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    root = os.path.join(w, "root.img")
    shutil.copyfile(args.image, root)

    sd0 = os.path.join(w, "sd0.img")
    with open(sd0, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run([tool("sfdisk"), "-q", sd0], input="label: dos\nstart=2048, size=14336, type=a9\n", text=True,
                   check=True, stdout=subprocess.DEVNULL)
    seed = bytes(((i * 13 + 5) & 0xff) for i in range(65536))
    with open(sd0, "r+b") as f:
        f.seek(2000 * SECTOR)
        f.write(seed)
    lun1 = os.path.join(w, "lun1.img")
    make_disk(lun1, 1, 3)
    scsi_iso = make_iso(w, "scsi", "UMASS_SCSI_CD")
    atapi_iso = make_iso(w, "atapi", "UMASS_ATAPI_CD")
    floppy = os.path.join(w, "floppy.img")
    make_disk(floppy, 1, 9)
    with open(floppy, "r+b") as f:
        f.truncate(1474560)
    quirks = [("0x0781", "0x7433", 0x35, "SYNCHRONIZE CACHE"), ("0x0951", "0x1625", 0x1e, "PREVENT ALLOW"),
              ("0x08ec", "0x0010", 0x5a, "MODE SENSE(10)")]
    qimgs = []
    for i in range(len(quirks)):
        qimgs.append(os.path.join(w, "q%d.img" % i))
        make_disk(qimgs[-1], 1, 20 + i)
    gone = os.path.join(w, "gone.img")
    make_disk(gone, 1, 30)
    tape = os.path.join(w, "tape.img")
    subprocess.run([sys.executable, TAPE_IMAGE, "create", tape], check=True)

    logs = [os.path.join(w, n + ".log") for n in ("sd0", "q0", "q1", "q2")]
    disk = lambda p, t, extra="": ["--disk", "%s,type=%s%s" % (p, t, extra)]
    pcap = os.path.join(w, "usb.pcap")
    emu = ["--cache", "strict", "--usb", "ohci,ports=9,pcap=" + pcap,
           *disk(sd0, "disk", ",removable,reset-attention,volatile-cache,cmd-log=" + logs[0]),  # 1
           *disk(lun1, "disk"), *disk(scsi_iso, "cd"),  # 2, 3
           *disk(atapi_iso, "cd"),  # 4
           *disk(floppy, "disk", ",removable,pages=8"),  # 5: no geometry pages
           *[a for i in range(3) for a in disk(qimgs[i], "disk", ",removable,cmd-log=" + logs[i + 1])],  # 6-8
           *disk(gone, "disk"),  # 9
           *disk(tape, "tape"),  # 10
           # Faults on the disk the patterns go through: a data stall, a
           # phase error in a status wrapper and a stalled
           # status read, each recovered from.
           "--usb-device", "msc,at=1,disk=1,stall-data@40,csw=phase@50,stall-csw@55",
           "--usb-device", "msc,at=2,maxlun=1,disk=2+3,csw=bad-tag@12",
           "--usb-device", "msc,at=3,proto=cbi,cmdset=atapi,disk=4",
           "--usb-device", "msc,at=4,proto=cbii,cmdset=ufi,disk=5,cbi-status=type1@12,stall-data@16",
           *[a for i, q in enumerate(quirks) for a in ("--usb-device", "msc,at=%d,vid=%s,pid=%s,disk=%d" %
                                                       (5 + i, q[0], q[1], 6 + i))],
           "--usb-device", "msc,at=8,disk=9,unplug-ms=" + args.unplug_ms,
           "--usb-device", "msc,at=9,disk=10"]
    cmd = boot_console.command(args.emu, args.kernel, f"{root},channel=0,drive=0", args.budget, 280,
                               emu_options=emu)
    print("$ " + " ".join(cmd))
    rc, lines = boot_console.run(cmd)
    bad = boot_console.ended_badly(rc, lines)
    text = "\n".join(lines)
    for want in ("scsibus0 at umass0", "sd0 at scsibus0 target 0 lun 0", "umass: passed"):
        if not any(l.startswith(want) for l in lines):
            bad.append("missing console line starting %r" % want)
    for want in (" lun 1", "atapibus0 at umass2", "cd1 at atapibus0 drive 0", "atapibus1 at umass3",
                 "sd2 at atapibus1 drive 0"):
        if want not in text:
            bad.append("the console does not show %r" % want)
    if "sd2: 1440 KB, 80 cyl, 2 head, 18 sec, 512 bytes/sect x 2880 sectors" not in lines:
        bad.append("the UFI floppy's geometry is not 80/2/18")

    # What the program wrote, where it wrote it.
    with open(sd0, "rb") as f:
        img = f.read()
    for sector, n in ((3000, 512), (3010, 4096), (3100, 65536), (3300, 131072)):
        off = sector * SECTOR
        if img[off:off + n] != pattern(off, n, 5):
            bad.append("the raw pattern of %d bytes at sector %d is not on the image" % (n, sector))
    for off, n in ((4000 * SECTOR + 3, 1), (4010 * SECTOR + 100, 100), (4020 * SECTOR + 1, 511),
                   (4030 * SECTOR + 77, 4097), (4100 * SECTOR, 65536)):
        if img[off:off + n] != pattern(off, n, 6):
            bad.append("the block pattern of %d bytes at %d is not on the image" % (n, off))
        # Its neighbours are as they were.
        if img[off - 1] != 0 or img[off + n] != 0:
            bad.append("the block write of %d bytes at %d changed its neighbours" % (n, off))
    # Written through a volatile cache just before the halt: on the medium
    # only if a SYNCHRONIZE CACHE ran to its end afterwards.
    if img[5000 * SECTOR:5000 * SECTOR + 4096] != pattern(5000 * SECTOR, 4096, 8):
        bad.append("the write left for the halt is not on the image (no flush reached the disk)")
    if any("cache synchronization failed" in l for l in lines):
        bad.append("a disk's shutdown flush failed")
    want = ["umass: raw hash 2000 128 " + fnv(seed)] + sfdisk_entries(sd0)
    with open(lun1, "rb") as f:
        want.append("umass: /dev/rsd1c hash " + fnv(f.read(16 * SECTOR)))
    with open(floppy, "rb") as f:
        want.append("umass: /dev/rsd2c hash " + fnv(f.read(16 * SECTOR)))
    want += ["umass: /dev/rcd0c volume UMASS_SCSI_CD", "umass: /dev/rcd1c volume UMASS_ATAPI_CD",
             "umass: tape 2 records of 10240 bytes"]
    bad += boot_console.missing_in_order(lines, want)
    if any(l.startswith("umass: raw") and l.endswith(" bad") or l.startswith("umass: block") and l.endswith(" bad")
           for l in lines):
        bad.append("a pattern read back differs from what was written")
    if not any(l.startswith("umass: unplugged after ") for l in lines):
        bad.append("no read met the unplugged disk")

    # The quirk rows keep those commands off their devices; the plain disk gets them.
    plain, senses = log_opcodes(logs[0])
    if plain is None:
        bad.append("no command log of the plain disk")
    else:
        for _, _, op, name in quirks:
            if op not in plain:
                bad.append("the plain disk never got %s (0x%02x)" % (name, op))
    for i, (vid, pid, op, name) in enumerate(quirks):
        ops, _ = log_opcodes(logs[i + 1])
        if ops is None or not ops:
            bad.append("no command log of %s:%s" % (vid, pid))
        elif op in ops:
            bad.append("%s:%s got %s (0x%02x) despite its quirk row" % (vid, pid, name, op))
        else:
            print("ok: %s:%s got no %s in %d commands" % (vid, pid, name, len(ops)))
    if not senses:
        bad.append("the plain disk's log has no sense data")
    else:
        hexs = " ".join(senses[0])
        dec = subprocess.run([tool("sg_decode_sense"), *senses[0]], capture_output=True, text=True).stdout
        print("sg_decode_sense %s:\n%s" % (hexs, dec))
        if "Unit Attention" not in dec:
            bad.append("sg_decode_sense does not read the first sense as a unit attention")
    bad += check_tape(w, tape)
    bad += check_pcap(pcap)
    return boot_console.verdict(bad, "umass board")


if __name__ == "__main__":
    sys.exit(main())
