#!/usr/bin/env python3
"""The SCSI disk board case (dev/scsipi/tests/sd_board_test.cpp) with sd0 on
the Initio adapter (--scsi iha, the disk at target 2) under strict caches:
the seeded image read through sd0, patterns and a new label written, then
checked on the host with sfdisk and partx (dev/scsipi/tests/sd_board_check.py
does the checking)."""
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "sd_board_check", os.path.join(here, "..", "..", "dev", "scsipi", "tests", "sd_board_check.py"))
sd = importlib.util.module_from_spec(spec)
sys.path.insert(0, os.path.dirname(spec.origin))
spec.loader.exec_module(sd)


def iha_options(image):
    return ["--cache", "strict", "--scsi", "iha", "--disk", f"{image},scsi=0,target=2"]


sd.emu_options = iha_options
sd.BOOT_WORDS = ["sd_board", "sd_on_scsi"]

if __name__ == "__main__":
    if "--powercut" in sys.argv:
        sys.exit("FAIL: the power-cut case runs on the IDE drive only")
    sys.exit(sd.main())
