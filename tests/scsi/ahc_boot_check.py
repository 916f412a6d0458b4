#!/usr/bin/env python3
"""Boots the kernel on the aic7xxx model and checks what the console shows.

  ahc_boot_check.py --emu EMU --kernel KERNEL --test-kernel KERNEL --tool ahc-seeprom.py --work DIR --case NAME

Each case is a board (one or two `--scsi ahc`, strict caches) with a 4 MiB
disk; the boot runs until the instruction budget ends at the root-device
prompt.  Every line of the case's list must be on the console, none of its
forbidden texts may be, and the kernel must have reached the prompt (a
panic or a hang never gets there).  Cases with `ktest` boot the test
kernel instead and run that board case, which must pass.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ktest"))
import strict_caches  # noqa: E402

CRASH = ["uvm_fault", "Fatal kernel mode", "panic:", "db>"]
SETTLED = "root device:"

# The disk claims what it can do in INQUIRY byte 7 (0x20 16-bit, 0x10
# synchronous, 0x02 command queueing); without, the midlayer asks for
# nothing and the driver keeps the bus asynchronous and narrow.
CAPABLE = ",inq7=0x32"

CASES = {
    # The 2940UW with a capable disk at target 0.  A wide Ultra chip holds
    # 8 bytes of offset on a 16-bit bus, 15 on an 8-bit one.
    "2940uw": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=0" + CAPABLE,
        expect=["ahc0 at pci0 dev 14 function 0: Adaptec 2940 Ultra SCSI adapter",
                "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs",
                "scsibus0 at ahc0: 16 targets, 8 luns per target",
                "sd0 at scsibus0 target 0 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed",
                "sd0: 4096 KB, 8 cyl, 16 head, 64 sec, 512 bytes/sect x 8192 sectors",
                "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing"]),
    "2940u_narrow": dict(
        scsi=["ahc,product=0x8178"], disk="scsi=0,target=0" + CAPABLE,
        expect=["ahc0: aic7880: Ultra Single Channel A, SCSI Id=7, 16/253 SCBs",
                "scsibus0 at ahc0: 8 targets, 8 luns per target",
                "sd0: sync (50.00ns offset 15), 8-bit (20.000MB/s) transfers, tagged queueing"]),
    # A disk that claims nothing stays asynchronous and narrow, untagged.
    "2940uw_plain_disk": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=0",
        expect=["sd0 at scsibus0 target 0 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed",
                "sd0: async, 8-bit transfers"], forbid=["tagged queueing"]),
    # A chip whose block control shows the twin bit: on PCI only the wide
    # bit is read, so it stays one channel (no PCI row's features are
    # twin, and the request path has no channel-B bit to address B with).
    "twin_on_pci": dict(
        scsi=["ahc,product=0x8178,twin"], disk="scsi=0,target=0" + CAPABLE,
        expect=["ahc0: aic7880: Ultra Single Channel A, SCSI Id=7, 16/253 SCBs",
                "scsibus0 at ahc0: 8 targets, 8 luns per target",
                "sd0 at scsibus0 target 0 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed",
                "sd0: sync (50.00ns offset 15), 8-bit (20.000MB/s) transfers, tagged queueing"],
        forbid=["scsibus1", "Twin Channel", "Unsupported adapter type"]),
    # No EEPROM on the board (the data line floats high): the defaults.
    "no_seeprom": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=0" + CAPABLE, verbose=True,
        expect=["ahc0: Reading SEEPROM...checksum error", "ahc0: No SEEPROM available.",
                "ahc0: Host Adapter BIOS disabled. Using default SCSI host and target device parameters",
                "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs",
                "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing"]),
    # A 3940A: one chip, two functions sharing the interrupt line, the disk
    # on the second channel.
    "3940a": dict(
        scsi=["ahc,product=0x7895,subsys=0x78929004,fn=0", "ahc,product=0x7895,subsys=0x78929004,dev=14,fn=1"],
        disk="scsi=1,target=2" + CAPABLE,
        expect=["ahc0 at pci0 dev 14 function 0: Adaptec 3940A Ultra SCSI adapter",
                "ahc0: aic7895: Ultra Single Channel A, SCSI Id=7, 16/253 SCBs",
                "scsibus0 at ahc0: 8 targets, 8 luns per target",
                "ahc1 at pci0 dev 14 function 1: Adaptec 3940A Ultra SCSI adapter",
                "ahc1: aic7895: Ultra Single Channel B, SCSI Id=7, 16/253 SCBs",
                "scsibus1 at ahc1: 8 targets, 8 luns per target",
                "sd0 at scsibus1 target 2 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed",
                "sd0: 4096 KB, 8 cyl, 16 head, 64 sec, 512 bytes/sect x 8192 sectors",
                "sd0: sync (50.00ns offset 15), 8-bit (20.000MB/s) transfers, tagged queueing"]),
    # The settings a BIOS left in SCB slot 2 (our ID 3), no EEPROM.
    "bios_copy": dict(
        scsi=["ahc,product=0x8178,wide=on,bios-copy=@COPY@"], disk="scsi=0,target=0" + CAPABLE,
        copy="id=3", verbose=True,
        expect=["ahc0: Reading SEEPROM...checksum error",
                "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=3, 16/253 SCBs",
                "sd0 at scsibus0 target 0 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed"],
        forbid=["No SEEPROM available"]),
    # A PCI error on an SCB fetch: reported, cleared, and the fetch made
    # again; the boot goes on with the disk.
    "pci_error": dict(
        scsi=["ahc,product=0x8178,wide=on,pci-error@cmd3"], disk="scsi=0,target=0" + CAPABLE,
        expect=["ahc0: PCI error Interrupt at seqaddr = 0x0", "ahc0: Received a Master Abort",
                "sd0: 4096 KB, 8 cyl, 16 head, 64 sec, 512 bytes/sect x 8192 sectors",
                "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing"],
        forbid=["brkadrint", "timed out"]),
    # A target refusing tags: the command goes on untagged and the midlayer
    # is told the mode without tags, so later commands are not refused too.
    "tag_reject": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=1,reject=tag" + CAPABLE,
        ktest=["ktest=sd_board.bench_reads_of_4k_depth_8", "sd_board", "sd_scsi", "sd_bench"],
        expect=["sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing",
                "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers"],
        forbid=["greater than available openings"], settled="ok 1 sd_board.bench_reads_of_4k_depth_8"),
    # A disk past 2^32 blocks (READ CAPACITY (16): a 16-byte command block,
    # past the twelve an SCB holds inline) and one of 2048-byte blocks,
    # each read through the adapter.
    "big_disk": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=1,blocks=4294967301" + CAPABLE,
        ktest=["ktest=sd_board.bench_reads_of_4k_depth_8", "sd_board", "sd_scsi", "sd_bench"],
        expect=["sd0: 2048 GB, 4260880 cyl, 16 head, 63 sec, 512 bytes/sect x 4294967301 sectors"],
        settled="ok 1 sd_board.bench_reads_of_4k_depth_8"),
    "2048_byte_blocks": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=1,blocksize=2048" + CAPABLE,
        ktest=["ktest=sd_board.bench_reads_of_4k_depth_8", "sd_board", "sd_scsi", "sd_bench"],
        expect=["sd0: 4096 KB, 2 cyl, 16 head, 64 sec, 2048 bytes/sect x 2048 sectors"],
        settled="ok 1 sd_board.bench_reads_of_4k_depth_8"),
    # A target that drops the bus after a command block: that command is
    # retried, the boot goes on.
    "bus_free": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=0,busfree@cmd6",
        expect=["ahc0:Unexpected busfree in Command phase"],
        forbid=["timed out", "generic HBA error"]),
    # A target gone silent with a command: the time-out finds it
    # disconnected and queues a bus-device-reset SCB, whose selection times
    # out; the command ends and nothing hangs.
    "silent_target": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=0,silent@cmd6",
        expect=["ahc0:SCB 0xe - timed out", "ahc0:Queuing a BDR SCB",
                "sd0(ahc0:0:0:0): ahc0: no longer in timeout, status = 0"], budget="2500M"),
    # A target gone silent that also ignores a bus-device reset: it takes
    # the BDR SCB's message and hangs on the bus, so its second time-out
    # resets the bus; the command is retried and the reads after it work.
    "silent_ignoring_bdr": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=1,silent@cmd12,bdr=ignore",
        ktest=["ktest=sd_board.bench_reads_of_4k_depth_8", "sd_board", "sd_scsi", "sd_bench"],
        expect=["ahc0:SCB 0xe - timed out", "ahc0:Queuing a BDR SCB", "ahc0:Bus Device Reset Message Sent",
                "ahc0: Issued Channel A Bus Reset. 1 SCBs aborted"],
        settled="ok 1 sd_board.bench_reads_of_4k_depth_8"),
    # A target hung on the bus with a command (BSY held, no REQ): the
    # time-out finds it connected and raises ATN for a bus-device-reset
    # message, which it never asks for; the second time-out resets the bus
    # and the command is retried.
    "hung_target": dict(
        scsi=["ahc,product=0x8178,wide=on"], disk="scsi=0,target=1,hang@cmd12",
        ktest=["ktest=sd_board.bench_reads_of_4k_depth_8", "sd_board", "sd_scsi", "sd_bench"],
        expect=["ahc0:SCB 0xe - timed out", "ahc0:BDR message in message buffer",
                "ahc0: Issued Channel A Bus Reset. 1 SCBs aborted"],
        forbid=["Queuing a BDR SCB"], settled="ok 1 sd_board.bench_reads_of_4k_depth_8"),
    # A hard error no clearing ends: every command fails, the chip is shut
    # down and later commands fail at once; no time-outs, no crash.
    "hard_error": dict(
        scsi=["ahc,product=0x8178,wide=on,seq-parity@cmd6"], disk="scsi=0,target=0" + CAPABLE,
        expect=["ahc0: brkadrint, Sequencer Parity Error at seqaddr = 0x0",
                "sd0(ahc0:0:0:0): generic HBA error"],
        forbid=["timed out"]),
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for opt in ("--emu", "--kernel", "--test-kernel", "--tool", "--work", "--case"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    case = CASES[a.case]
    work = os.path.join(a.work, a.case)
    os.makedirs(work, exist_ok=True)
    disk = os.path.join(work, "d.img")
    with open(disk, "wb") as f:
        f.truncate(4 << 20)
    copy = os.path.join(work, "bios-copy.bin")
    if "copy" in case:
        subprocess.run([sys.executable, a.tool, "--bios-copy", "--block", case["copy"], "-o", copy], check=True)
    budget = "4G" if "ktest" in case else "600M"
    budget = case.get("budget", budget)
    emu = [a.emu, "--cache", "strict", "--stats", "--budget", budget, "--rtc-time", "0"]
    for s in case["scsi"]:
        emu += ["--scsi", s.replace("@COPY@", copy)]
    emu += ["--disk", f"{disk},{case['disk']}"]
    emu += [a.test_kernel] + case["ktest"] if "ktest" in case else [a.kernel]
    emu += ["-v"] if case.get("verbose") else []
    run = subprocess.run(emu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=250)
    out = run.stdout
    lines = out.splitlines()
    ok = True
    for p in strict_caches.problems(emu, out):
        print(f"FAIL: {p}")
        ok = False
    for want in case["expect"]:
        seen = want in lines
        print(("ok" if seen else "FAIL") + f": console shows {want!r}")
        ok &= seen
    # A board case's failure line holds its success line ("not ok 1 ...").
    failed_case = ["not ok"] if "ktest" in case else []
    for bad in case.get("forbid", []) + CRASH + failed_case:
        seen = bad in out
        if seen:
            print(f"FAIL: console shows {bad!r}")
        ok &= not seen
    settled = case.get("settled", SETTLED)
    if settled not in out:
        print(f"FAIL: the boot never reached {settled!r}")
        ok = False
    if not ok:
        print("---- console ----")
        print(out)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
