# Registered beside the code; included from tests/ktest/tests.cmake.
# The PCI buses of the configured machine with two bridges added, one
# numbered by the firmware with a function behind it, one left unnumbered
# (dev/pci/tests/pci_board_test.cpp).
add_test(NAME ktest.pci_board
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pci_board.*"
          --emu-option=--device --emu-option=ppb,dev=9,behind=2
          --emu-option=--device --emu-option=ppb,dev=16,unnumbered pci_board)
set_tests_properties(ktest.pci_board PROPERTIES LABELS ktest TIMEOUT 120)
# A bus master's registers mapped through its BAR, copying by DMA.
add_test(NAME ktest.pci_dma
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pci_dma.*"
          --emu-option=--device --emu-option=pcidma,dev=10 pci_dma)
set_tests_properties(ktest.pci_dma PROPERTIES LABELS ktest TIMEOUT 120)
# M5229 revisions: 0xC4 moves 48-bit transfers by PIO, 0xC5 by DMA.
ide_board_test(m5229_c4_lba48_by_pio --emu-option=--ide --emu-option=m5229,rev=0xc4
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK}
  --expect "aceride0 at pci0 dev 16 function 0: Acer Labs M5229 UDMA IDE Controller (rev. 0xc4)"
  -- ${IDE_MOVES} ide_lba48 ide_dma48=0)
ide_board_test(m5229_c5_lba48_by_dma --emu-option=--ide --emu-option=m5229,rev=0xc5
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK} -- ${IDE_MOVES} ide_lba48 ide_dma48=1)
ide_board_test(m5229_c5_lba48_by_mwdma --emu-option=--ide --emu-option=m5229,rev=0xc5
  --disk-opts udma=none,mwdma=2,lba28=4096 ${IDE_MOVES48_CHECK} -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_xfer=1)
ide_board_test(lba48_by_pio_multiple --disk-opts udma=none,mwdma=none,multiple=16,lba28=4096 ${IDE_MOVES48_CHECK}
  -- ${IDE_MOVES} ide_lba48 ide_xfer=0 ide_multi=16)
# A 40-wire cable holds Ultra-DMA at mode 2.
ide_board_test(m5229_40_wire_cable --emu-option=--ide --emu-option=m5229,rev=0xc5,cable=40
  --disk-opts udma=5 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_udma=2)
# Revision 0xC1 in another slot stays native, on its own interrupt.
ide_board_test(m5229_c1_native --emu-option=--ide --emu-option=m5229,rev=0xc1,dev=12,progif=0x8f
  --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "aceride0: using irq 18 for native-PCI interrupt" --called acer_pci_intr
  -- ${IDE_MOVES} ide_udma=2 ide_native)
# PIO only.
ide_board_test(m5229_pio --disk-opts udma=none,mwdma=none ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
# The three transfer modes on 28-bit commands: PIO through the 32-bit
# data port, multiword DMA 2, Ultra-DMA 5.
ide_board_test(m5229_pio_io32 --disk-opts udma=none,mwdma=none,io32=on ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_cap32=1)
ide_board_test(m5229_mwdma --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(m5229_udma --disk-opts udma=5 ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=2 ide_udma=5)
# PIO by single-sector commands and by READ/WRITE MULTIPLE with 16- and
# 128-sector blocks (the 17-sector region ends in a short block).
ide_board_test(pio_single_sector --disk-opts udma=none,mwdma=none,multiple=0 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=1)
ide_board_test(pio_multiple_16 --disk-opts udma=none,mwdma=none,multiple=16 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=16)
ide_board_test(pio_multiple_128 --disk-opts udma=none,mwdma=none,multiple=128 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=0 ide_multi=128)
# Four drives, two on each channel, each with its own pattern.
ide_board_test(four_drives --disk-opts channel=0,drive=0,udma=5 --more-disk-opts channel=0,drive=1,udma=5
  --more-disk-opts channel=1,drive=0,udma=5 --more-disk-opts channel=1,drive=1,udma=5 --each-disk
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_drives=4 ide_xfer=2 ide_udma=5)
ide_board_test(discard_trims --disk-opts udma=5,trim=on --seed 13 --written 500:11 --zero 511:19 --written 530:34
  -- ${IDE_DISCARD})
ide_board_test(discard_without_trim --disk-opts udma=5,trim=off --seed 13 --written 500:64
  -- ${IDE_DISCARD} ide_notrim)
# Through partition a (64..563): the discard running past its end stops
# there.
ide_board_test(discard_in_a_partition --mkimage "--label --part a:64:500:ffs" --disk-opts udma=5
  --seed 13 --written 500:11 --zero 511:53 --written 564:16 -- ${IDE_DISCARD} ide_part)
ide_board_test(m5229_timings_udma5 --emu-option=--ide --emu-option=m5229,rev=0xc5 --disk-opts udma=5
  -- ${IDE_ACER} ide_udma=5)
ide_board_test(m5229_timings_40_wire --emu-option=--ide --emu-option=m5229,rev=0xc5,cable=40 --disk-opts udma=5
  -- ${IDE_ACER} ide_udma=2)
ide_board_test(m5229_timings_mwdma --emu-option=--ide --emu-option=m5229,rev=0xc5 --disk-opts udma=none,mwdma=2
  -- ${IDE_ACER} ide_udma=-1)
# Revision 0xC3: the ISA bridge's channel bit pulsed low for 1 ms.
ide_board_test(m5229_c3_reset_pulse --emu-option=--ide --emu-option=m5229,rev=0xc3 --disk-opts udma=5
  --pulse58-us 1000 --seed 5 --written 40:4
  -- ktest=ide_board.channel_reset_restores_the_bridge_state ide_board ide_reset)
# The Cypress functions (the drive on function 2, IRQ 15) and the OPTi.
ide_board_test(cypress_function_2 --emu-option=--ide --emu-option=cypress --disk-opts channel=1
  ${IDE_MOVES_CHECK} --expect "cypide1: secondary channel interrupting at irq 15" --expect "wd0 at atabus1 drive 0"
  -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(opti --emu-option=--ide --emu-option=opti ${IDE_MOVES_CHECK}
  --expect "optiide0 at pci0 dev 16 function 0: OPTi 82c621 PCI IDE controller (rev. 0x30)"
  -- ${IDE_MOVES} ide_xfer=1)
# Two drives on one OPTi channel, PIO 4 and PIO 1: the shared address
# setup slows drive 0 to PIO 1.
ide_board_test(opti_shared_setup --emu-option=--ide --emu-option=opti,speed=0
  --disk-opts pio=4,mwdma=none,udma=none --second-disk-opts channel=0,drive=1,pio=1,mwdma=none,udma=none
  --seed 11 --written 300:8 -- ktest=ide_board.opti_shared_setup_slows_the_faster_drive ide_board ide_two)
ide_board_test(media_error_once --disk-opts udma=5,fault=media@203:once ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: error reading fsbn 200 of 200-207 \\(wd0 bn 200. cn 0 tn 3 sn 11\\), retrying$"
  --expect "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=2)
ide_board_test(media_error_persistent --disk-opts udma=5,fault=media@203 ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: error reading fsbn 203 of 200-207 \\(wd0 bn 203. cn 0 tn 3 sn 14\\)$"
  --absent "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=6 ide_single=2 ide_error=5)
ide_board_test(idnf_on_write --disk-opts udma=5,fault=idnf@203 --seed 7 --may-write 200:8 --written 1000:2
  --expect-re "^wd0c: error writing fsbn 203 of 200-207 \\(wd0 bn 203. cn 0 tn 3 sn 14\\)$"
  -- ${IDE_FAULT} ide_write ide_tries=6 ide_single=2 ide_error=5)
ide_board_test(crc_downgrades_udma --disk-opts udma=5,fault=crc@cmd21 ${IDE_FAULT_CHECK}
  --expect "wd0: transfer error, downgrading to Ultra-DMA mode 4" --expect "wd0: soft error (corrected)"
  -- ${IDE_FAULT} ide_tries=2 ide_udma_after=4)
ide_board_test(lost_interrupt --disk-opts udma=5,fault=noirq@cmd21 ${IDE_FAULT_CHECK}
  --expect "aceride0:0:0: lost interrupt" --expect "wd0: soft error (corrected)" -- ${IDE_FAULT} ide_tries=2)
ide_board_test(stuck_busy --disk-opts udma=5,fault=busy@cmd21 ${IDE_FAULT_CHECK}
  --expect-re "^wd0c: device timeout reading fsbn 200 of 200-207" --expect "wd0: soft error (corrected)"
  -- ${IDE_FAULT} ide_tries=2)
ide_board_test(flush_aborted --disk-opts udma=5,fault=abrt@cmd24 ${IDE_FAULT_CHECK}
  -- ${IDE_FAULT} ide_tries=1 ide_flush_error=19)
# Power cut: a volatile write cache and a backing that keeps only the 24
# sectors the two cache syncs commit.
ide_board_test(power_cut --disk-opts udma=5,wcache=on,volatile-cache,drop-writes-after=24
  --seed 9 --written 600:16 --written 700:8 --zero 100:8
  -- ktest=ide_board.synced_writes_survive_a_power_cut ide_board ide_powercut)
# Crash dump to the label's swap partition wd0b of a 16 MiB board.
ide_board_test(crash_dump --sectors 65536 --mkimage "--label --part a:64:16000:ffs --part b:20000:40000:swap"
  --emu-option=--ram --emu-option=16 --disk-opts udma=5 --dump 20000:40000 --expect-re "succeeded$"
  -- ktest=ide_board.dump_reaches_the_swap_partition ide_board ide_dump)
foreach(chip_case "acer;1;m5229" "acer_c7;1;m5229,rev=0xc7" "acer_native;1;m5229,progif=0x8f" "cypress;2;cypress"
                  "opti;3;opti")
  list(GET chip_case 0 chip_name)
  list(GET chip_case 1 chip_number)
  list(GET chip_case 2 chip_option)
  add_test(NAME ktest.pciide_board_${chip_name}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "pciide_board.*"
            --emu-option=--ide --emu-option=${chip_option}
            --emu-option=--disk --emu-option=${PCIIDE_DISK_IMAGE},cow
            pciide_board pciide_dma pciide_chip=${chip_number})
  set_tests_properties(ktest.pciide_board_${chip_name} PROPERTIES LABELS ktest TIMEOUT 120
    FIXTURES_REQUIRED pciide_board_disk)
endforeach()
# fss: a snapshot of the file system of a copy of ufs2.img on wd0 with its
# backing store on the tmpfs root; the frozen image copied onto a scratch
# wd1 is held against the original tree by the image checker and the
# readers, and rebuilt from the store (copied onto wd2) and the live disk.
add_test(NAME ktest.fss_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/fss_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${FFS_IMAGE_DIR}/ufs2.img --work ${CMAKE_BINARY_DIR}/fss-board
          --readers ${CMAKE_SOURCE_DIR}/tools/ffs/readers_check.py --ffscheck ${CMAKE_SOURCE_DIR}/tools/ffs/ffscheck.py
          --decoder ${CMAKE_SOURCE_DIR}/tools/ffs/fss_decode.py)
set_tests_properties(ktest.fss_board PROPERTIES LABELS ktest TIMEOUT 320)
# fss persistent: the store a file of the snapshotted file system (its own
# snapshot), on ufs2.img copy-on-write.
add_test(NAME ktest.fss_persistent
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "fss.*" --budget 4G --timeout 200
          --emu-option=--ide --emu-option=m5229
          --emu-option=--disk --emu-option=${FFS_IMAGE_DIR}/ufs2.img,channel=0,drive=0,cow fss_persistent)
set_tests_properties(ktest.fss_persistent PROPERTIES LABELS ktest TIMEOUT 300)
# ---- viaide: the VIA, AMD and NVIDIA IDE and SATA functions the emulator
# offers (--ide via, amd, nvidia, via-sata, nvidia-sata, vt6421): the
# attach and mode lines, a seeded write and read-back checked on the host
# image, in the mode each chip allows.
ide_board_test(via_vt8235_udma --emu-option=--ide --emu-option=via --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 1" --expect "viaide0: VIA Technologies VT8235 ATA133 controller"
  -- ${IDE_MOVES} ide_udma=5)
# The VT82C596A bridge's revision 0x12 is the first of the ATA66 parts.
ide_board_test(via_596_rev11 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x11 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: VIA Technologies VT82C596A (Apollo Pro) ATA33 controller"
  -- ${IDE_MOVES} ide_udma=2)
ide_board_test(via_596_rev12 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x12 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: VIA Technologies VT82C596A (Apollo Pro) ATA66 controller"
  -- ${IDE_MOVES} ide_udma=4)
ide_board_test(via_no_bridge --emu-option=--ide --emu-option=via,bridge=none --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0: unknown VIA ATA controller" -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(via_native --emu-option=--ide --emu-option=via,progif=0x8f --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect-re "^viaide0: using irq [0-9]+ for native-PCI interrupt$" -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(via_mwdma --emu-option=--ide --emu-option=via --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(amd768 --emu-option=--ide --emu-option=amd --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: AMD AMD768 IDE Controller (rev. 0x06)" -- ${IDE_MOVES} ide_udma=5)
# The AMD756 before revision 4 runs a multiword-DMA drive by PIO.
ide_board_test(amd756_rev3 --emu-option=--ide --emu-option=amd,product=0x7409,rev=3 --disk-opts udma=none,mwdma=2
  ${IDE_MOVES_CHECK} --expect "viaide0:0:0: multi-word DMA disabled due to chip revision"
  -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(nvidia --emu-option=--ide --emu-option=nvidia --disk-opts udma=6 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: NVIDIA nForce2 IDE Controller (rev. 0x06)" -- ${IDE_MOVES} ide_udma=6)
ide_board_test(via_sata_300ms --emu-option=--ide --emu-option=via-sata,link-ms=300,speed=3 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0 port 0: device present, speed: 6.0Gb/s"
  --absent "viaide0 port 0: device connected, but communication not established" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(nvidia_sata --emu-option=--ide --emu-option=nvidia-sata --disk-opts udma=5 ${IDE_MOVES_CHECK}
  --expect "viaide0 at pci0 dev 16 function 0: NVIDIA nForce4 Serial ATA Controller (rev. 0x80)"
  --expect "viaide0 port 0: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(vt6421_parallel --emu-option=--ide --emu-option=vt6421 --disk-opts channel=2,udma=5 ${IDE_MOVES_CHECK}
  --expect "atabus2 at viaide0 channel 2" --expect "wd0 at atabus2 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(vt6421_sata --emu-option=--ide --emu-option=vt6421 --disk-opts channel=1,udma=5 ${IDE_MOVES_CHECK}
  --expect "wd0 at atabus1 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(via_timings_udma133 --emu-option=--ide --emu-option=via --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=6 via_regbase=0x40 via_tim=0x2000 via_utim=0xc100)
ide_board_test(via_timings_udma66 --emu-option=--ide --emu-option=via,bridge=0x0596,bridge-rev=0x12 --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=4 via_tim=0x2000 via_utim=0xc008)
ide_board_test(via_timings_udma100 --emu-option=--ide --emu-option=via,bridge=0x0686,bridge-rev=0x40 --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=5 via_tim=0x2000 via_utim=0xc000)
# Multiword DMA 1 with PIO 4: both run at mode 3.
ide_board_test(via_timings_mwdma --emu-option=--ide --emu-option=via --disk-opts pio=4,udma=none,mwdma=1
  -- ${VIA_BOARD} via_tim=0x2200 via_utim=0)
ide_board_test(amd_timings --emu-option=--ide --emu-option=amd --disk-opts udma=5
  -- ${VIA_BOARD} via_cap=5 via_regbase=0x40 via_tim=0x2000 via_utim=0xc600)
ide_board_test(nvidia_timings --emu-option=--ide --emu-option=nvidia --disk-opts udma=6
  -- ${VIA_BOARD} via_cap=6 via_regbase=0x50 via_tim=0x2000 via_utim=0xc700)
ide_board_test(via_sata_speed3 --emu-option=--ide --emu-option=via-sata,link-ms=300,speed=3 --disk-opts udma=5
  --expect "viaide0 port 0: device present, speed: 6.0Gb/s" -- ${VIA_BOARD} via_spd=3)
# DET stuck at 1: no drive attaches after the further 5 s of polling.
ide_board_test(via_sata_det_stuck --emu-option=--ide --emu-option=via-sata,stuck=0 --disk-opts udma=5
  --expect "viaide0 port 0: device connected, but communication not established"
  --absent "wd0 at atabus0 drive 0" -- ${VIA_BOARD} via_spd=0 via_drives=0)
# The IDE configuration's enable bits: the secondary channel off.
ide_board_test(via_secondary_disabled --emu-option=--ide --emu-option=via,enable=2 --disk-opts udma=5
  ${IDE_MOVES_CHECK} --expect "viaide0: secondary channel ignored (disabled)" --absent "atabus1 at viaide0 channel 1"
  -- ${IDE_MOVES} ide_udma=5)
# CMD 064x: Ultra-DMA 5 on 80 wires (0x73: enable only, PIO 4 byte 0x3F at
# 0x54); on 40 wires Ultra-DMA 2 with the 33 MHz bit (0x15); the 0643 by
# multiword DMA 2 (0x3F) on its native interrupt; the 0640 by PIO.
ide_chip_test(cmd0649_udma5 cmd DISK --disk-opts udma=5
  CHECK --expect "cmdide0 at pci0 dev 16 function 0: CMD Technology PCI0649 (rev. 0x02)"
        --expect "wd0(cmdide0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x70 cv0=0x01000000 cm0=0xff000000 cr1=0x54 cv1=0x3f
       cm1=0xff)
ide_chip_test(cmd0649_40_wire cmd,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x70 cv0=0x15000000 cm0=0xff000000)
ide_chip_test(cmd0643_native_mwdma cmd,product=0x0643,progif=0x8f DISK --disk-opts udma=5,mwdma=2
  CHECK --called cmd_pci_intr --expect "cmdide0: using irq 18 for native-PCI interrupt"
  BOOT ide_xfer=1 ide_native cr0=0x54 cv0=0x3f cm0=0xff)
ide_chip_test(cmd0646_rev4_no_udma cmd,product=0x0646,rev=4 DISK --disk-opts udma=5,mwdma=2
  BOOT ide_xfer=1 cmode=1 cr0=0x70 cv0=0 cm0=0xff000000)
ide_chip_test(cmd0640_pio cmd,product=0x0640 DISK --disk-opts udma=5,mwdma=2
  CHECK --expect "cmdide0: hardware does not support DMA"
  BOOT ide_xfer=0 cmode=0)
# Silicon Image 0680: Ultra-DMA 6 drops to 5 when the clock never switches
# (mode byte 3, byte 0x01 of the normal table), runs at 6 once it does;
# the fast clock's table for mode 5 (0x02); the initial timing bytes of
# both channels; a PIO 4 drive's word 0x10C1.
ide_chip_test(sii680_slow_clock cmd,product=0x0680,clock=slow DISK --disk-opts udma=6
  BOOT ide_xfer=2 ide_udma=5 cr0=0x80 cv0=0x03 cm0=0xff cr1=0xac cv1=0x01 cm1=0xff
       cr2=0xa4 cv2=0x328a328a cr3=0xb0 cv3=0x328a0000 cm3=0xffff0000)
ide_chip_test(sii680_switched_clock cmd,product=0x0680,clock=switch DISK --disk-opts udma=6
  CHECK --expect "wd0(cmdide0:0:0): using PIO mode 4, Ultra-DMA mode 6 (Ultra/133) (using DMA)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0xac cv0=0x01 cm0=0xff cr1=0x88 cv1=0x00110000
       cm1=0x00ff0000)
ide_chip_test(sii680_fast_udma5 cmd,product=0x0680,clock=fast DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=5 cr0=0xac cv0=0x02 cm0=0xff)
ide_chip_test(sii680_pio cmd,product=0x0680 DISK --disk-opts udma=none,mwdma=none
  BOOT ide_xfer=0 cr0=0x80 cv0=0x01 cm0=0xff cr1=0xa4 cv1=0x10c1 cm1=0xffff)
# HighPoint: the HPT370's Ultra-DMA 5 word and, on 40 wires, mode 2's
# 0x16494E31; native on its own interrupt; the HPT366's second function
# carries the secondary channel (IRQ 15) and stops at Ultra-DMA 4; the
# HPT374's Ultra-DMA 6; the HPT372A's PIO 4 word.
ide_chip_test(hpt370_udma5 hpt DISK --disk-opts udma=5
  CHECK --expect "hptide0: Triones/Highpoint HPT370 IDE Controller"
        --expect "wd0(hptide0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x1a85f442)
ide_chip_test(hpt370_40_wire hpt,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x40 cv0=0x16494e31)
ide_chip_test(hpt370_native hpt,progif=0x85 DISK --disk-opts udma=5
  CHECK --called hpt_pci_intr BOOT ide_xfer=2 ide_udma=5 ide_native cr0=0x40 cv0=0x1a85f442)
ide_chip_test(hpt366_function_1 hpt,rev=1 DISK --disk-opts udma=5,channel=1
  CHECK --expect "hptide1: secondary channel interrupting at irq 15" --expect "wd0 at atabus1 drive 0"
        --expect "wd0(hptide1:0:0): using PIO mode 3, Ultra-DMA mode 4 (Ultra/66) (using DMA)"
  BOOT ide_xfer=2 ide_udma=4 cr0=0x40 cv0=0x10c9a731)
ide_chip_test(hpt374_udma6 hpt,product=0x0008 DISK --disk-opts udma=6
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x12808242)
ide_chip_test(hpt372a_pio hpt,product=0x0005 DISK --disk-opts udma=none,mwdma=none
  BOOT ide_xfer=0 cr0=0x40 cv0=0x0c829c62 cr1=0x58 cv1=0x20000000 cm1=0xff000000)
# Acard: an ATP860 PIO-only drive on channel 1 drive 0 (byte 0x31 at bits
# 16-23 of 0x40, bit 0x40000 of 0x48, the interrupt bit cleared); the
# ATP865 at Ultra-DMA 6; the ATP850 layout at Ultra-DMA 2; an ATP860 on
# 40 wires at Ultra-DMA 2.
ide_chip_test(atp860_pio_channel_1 acard DISK --disk-opts udma=none,mwdma=none,channel=1
  CHECK --expect "acardide0 at pci0 dev 16 function 0: Acard ATP860 Ultra66 IDE Controller (rev. 0x01)"
  BOOT ide_xfer=0 cr0=0x40 cv0=0x00310000 cm0=0xffff0000 cr1=0x48 cv1=0x00040000
       cm1=0x00050000)
ide_chip_test(atp865_udma6 acard,product=0x0008 DISK --disk-opts udma=6
  CHECK --expect "wd0(acardide0:0:0): using PIO mode 4, Ultra-DMA mode 6 (Ultra/133) (using DMA)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x44 cv0=0x07 cm0=0xff cr1=0x40 cv1=0x31 cm1=0xff)
ide_chip_test(atp850_udma2 acard,product=0x0005 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x54 cv0=0x03 cm0=0x0f cr1=0x40 cv1=0x0301
       cm1=0xffff)
ide_chip_test(atp860_40_wire acard,cable=40 DISK --disk-opts udma=5
  BOOT ide_xfer=2 ide_udma=2 cr0=0x44 cv0=0x03 cm0=0xff)
# SiS: host bridge 630 at revision 0x30 is the "630S" (new Ultra-DMA 100
# layout: 0x81 in bits 8-15), at 0x2F the "630" (Ultra-DMA 66 layout);
# a 746 announces 6 but its layout stops at 5; a 645 with the south bridge
# times Ultra-DMA 6 in the old 133 layout; with the function showing
# 0x5518 it is the 96x layout, one word per drive (at 0x70 when asked);
# the 0x0008 bridge that shows 0x0964 selects the 96x layout by itself;
# no bridge at all is a 5597/5598.
ide_chip_test(sis_630s sis,bridge=0x0630,bridge-rev=0x30 DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 630S IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x8131 cm0=0xffff cr1=0x48 cv1=0x0100
       cm1=0x0100)
ide_chip_test(sis_630 sis,bridge=0x0630,bridge-rev=0x2f DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 630 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=4 cr0=0x40 cv0=0x9301 cm0=0xffff cr1=0x50 cv1=0x000d0000
       cm1=0x000d0000)
ide_chip_test(sis_746_capped sis,bridge=0x0746 DISK --disk-opts udma=6
  CHECK --expect "wd0(siside0:0:0): using PIO mode 4, Ultra-DMA mode 5 (Ultra/100) (using DMA)"
  BOOT ide_xfer=2 ide_udma=5 cr0=0x40 cv0=0x8131 cm0=0xffff)
ide_chip_test(sis_645_south sis,bridge=0x0645,south=0x10 DISK --disk-opts udma=6
  CHECK --expect "siside0: Silicon Integrated Systems 645 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x8131 cm0=0xffff)
ide_chip_test(sis_96x_two_drives sis,bridge=0x0645,id5518=on,base70=on
  DISK --disk-opts udma=6 --second-disk-opts channel=0,drive=1,udma=none,mwdma=none
  CHECK --expect "siside0: Silicon Integrated Systems 96X UDMA6 645 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x70 cv0=0x0509321c cr1=0x74 cv1=0x05093008
       cr2=0x54 cv2=0x00000000 cm2=0x80000000)
ide_chip_test(sis_south_shows_964 sis,south=0x10,south-shows=0x0964 DISK --disk-opts udma=6
  CHECK --expect "siside0: Silicon Integrated Systems 964 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=6 cr0=0x40 cv0=0x0509321c)
ide_chip_test(sis_5597 sis DISK --disk-opts udma=5
  CHECK --expect "siside0: Silicon Integrated Systems 5597/5598 IDE controller (rev. 0xd0)"
  BOOT ide_xfer=2 ide_udma=2 cr0=0x40 cv0=0xb301 cm0=0xffff)
# 82C105: multiword DMA 2 at {2, 0}; a PIO 3 drive holds multiword DMA at
# 1, {2, 1}; a Winbond bridge at revision 5 leaves the core
# without DMA, revision 6 with it.
ide_chip_test(sl82c105_mwdma2 sl82c105 DISK --disk-opts udma=none,mwdma=2
  CHECK --expect "slide0 at pci0 dev 16 function 0: Symphony Labs 82C105 IDE controller (rev. 0x05)"
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0200 cm0=0x1fff)
ide_chip_test(sl82c105_pio3 sl82c105 DISK --disk-opts udma=none,mwdma=2,pio=3
  CHECK --expect "wd0(slide0:0:0): using PIO mode 3, DMA mode 1 (using DMA)"
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0201 cm0=0x1fff)
ide_chip_test(w83c553_rev5_no_dma sl82c105,vendor=winbond,bridge=5 DISK --disk-opts udma=none,mwdma=2
  CHECK --expect "slide0 at pci0 dev 16 function 0: Winbond W83C553F IDE controller (rev. 0x05)"
        --expect "slide0: bus-master DMA support present but disabled due to 83c553 rev. <= 0x05"
  BOOT ide_xfer=0 cr0=0x44 cv0=0x0200 cm0=0x1fff)
ide_chip_test(w83c553_rev6_dma sl82c105,vendor=winbond,bridge=6 DISK --disk-opts udma=none,mwdma=2
  BOOT ide_xfer=1 cr0=0x44 cv0=0x0200 cm0=0x1fff)
add_custom_command(OUTPUT ${VND_BOARD_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py --make-image ${VND_BOARD_IMAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py
  COMMENT "Partitioning the vnd board test disk")
add_test(NAME ktest.vnd_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/vnd_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --image ${VND_BOARD_IMAGE} --work ${CMAKE_BINARY_DIR}/vnd-board)
set_tests_properties(ktest.vnd_board PROPERTIES LABELS ktest TIMEOUT 300)
# ccd: ccd0 interleaved over two zeroed disks of different sizes, a seeded
# pattern written through it; the host holds both images against its own
# model of the layout.
add_test(NAME ktest.ccd_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/ccd_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE}
          --work ${CMAKE_BINARY_DIR}/ccd-board)
set_tests_properties(ktest.ccd_board PROPERTIES LABELS ktest TIMEOUT 320)
ide_board_test(promise_ultra66 --emu-option=--ide --emu-option=promise ${IDE_MOVES_CHECK} --expect "${PDC_ULTRA66}"
  --called pdc202xx_pci_intr -- ${IDE_MOVES} ide_udma=4 ide_native)
ide_board_test(promise_ultra66_40_wire --emu-option=--ide --emu-option=promise,cable=40 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_udma=2)
ide_board_test(promise_ultra66_lba48 --emu-option=--ide --emu-option=promise --disk-opts udma=5,lba28=4096
  ${IDE_MOVES48_CHECK} --called pdc20262_dma_start -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=4)
ide_board_test(promise_ultra33_pio --emu-option=--ide --emu-option=promise,product=0x4d33
  --disk-opts udma=none,mwdma=none ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(promise_ultra100_mwdma --emu-option=--ide --emu-option=promise,product=0x4d30
  --disk-opts udma=none,mwdma=2 ${IDE_MOVES_CHECK} --called pdc20265_pci_intr -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(promise_tx2_40_wire --emu-option=--ide --emu-option=promise,product=0x4d68,cable=40
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_udma=2)
ide_board_test(promise_ultra133_two_drives --emu-option=--ide --emu-option=promise,product=0x4d69
  --disk-opts channel=0,drive=0,udma=5 --more-disk-opts channel=0,drive=1,udma=5 --each-disk ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_drives=2 ide_udma=5)
ide_board_test(pdcsata --emu-option=--ide --emu-option=pdcsata ${IDE_MOVES_CHECK}
  --expect "pdcsata0 at pci0 dev 16 function 0: Promise PDC20318 SATA150 controller (rev. 0x00)"
  --called pdcsata_pci_intr --called pdc203xx_dma_start -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(pdcsata_port_3 --emu-option=--ide --emu-option=pdcsata,product=0x3d17 --disk-opts channel=3,udma=5
  ${IDE_MOVES_CHECK} --expect "wd0 at atabus3 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsata_combo_parallel_port --emu-option=--ide --emu-option=pdcsata,product=0x3371
  --disk-opts channel=2,drive=0,udma=5 ${IDE_MOVES_CHECK} --expect "wd0 at atabus2 drive 0" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsata_ultra133_lba48 --emu-option=--ide --emu-option=pdcsata,product=0x6617,pata=3
  --disk-opts udma=5,lba28=4096 ${IDE_MOVES48_CHECK} --expect "atabus3 at pdcsata0 channel 3"
  -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=5)
ide_board_test(sii3112 --emu-option=--ide --emu-option=sii3112 ${IDE_MOVES_CHECK}
  --expect "satalink0 at pci0 dev 16 function 0: Silicon Image SATALink 3112 (rev. 0x02)"
  --expect "satalink0: port 0: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5 ide_native)
ide_board_test(sii3112_indirect_ba5 --emu-option=--ide --emu-option=sii3112,ba5=off --disk-opts channel=1,udma=5
  ${IDE_MOVES_CHECK} --expect "satalink0: port 1: device present, speed: 3.0Gb/s" --called ba5_read_4_ind
  -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3112_rev1_8k_segments --emu-option=--ide --emu-option=sii3112,rev=1 ${IDE_MOVES_CHECK}
  -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3114_port_2 --emu-option=--ide --emu-option=sii3114 --disk-opts channel=2,udma=5
  ${IDE_MOVES_CHECK} --expect "satalink0: port 2: device present, speed: 3.0Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(sii3114_port_3_mwdma --emu-option=--ide --emu-option=sii3114 --disk-opts channel=3,udma=none,mwdma=2
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=1)
ide_board_test(i31244_dpa_lba48 --emu-option=--ide --emu-option=i31244 --disk-opts udma=5,lba28=4096
  ${IDE_MOVES48_CHECK} --expect "artsata0: interface wired in DPA mode" -- ${IDE_MOVES} ide_lba48 ide_dma48=1 ide_udma=5)
ide_board_test(i31244_dpa_pio --emu-option=--ide --emu-option=i31244,cls=0 --disk-opts channel=1,udma=5
  ${IDE_MOVES_CHECK} -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(i31244_ide_mode --emu-option=--ide --emu-option=i31244,mode=ide ${IDE_MOVES_CHECK}
  --absent "artsata0: interface wired in DPA mode" -- ${IDE_MOVES} ide_udma=5)
# Ultra33, PIO 4 only: 0x00056401 | 0xc0 | 0x10 | 0x20 | 0x400000.
ide_board_test(pdcsii_ultra33_pio --emu-option=--ide --emu-option=promise,product=0x4d33,raid=on
  --disk-opts udma=none,mwdma=none -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004564f1 pdc_scr=0x01130001)
# Ultra66, Ultra-DMA 4 (MB 1, MC 1) on 80 wires, and on 40 wires held at
# Ultra-DMA 2 (the same fields) with the Ultra-66 bit clear.
ide_board_test(pdcsii_ultra66_udma4 --emu-option=--ide --emu-option=promise --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004124f1 pdc_scr=0x01130020 pdc_u66=1 pdc_udma=4)
ide_board_test(pdcsii_ultra66_40_wire --emu-option=--ide --emu-option=promise,cable=40 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004124f1 pdc_scr=0x01130020 pdc_u66=0 pdc_udma=2)
# Ultra100, multiword DMA 2 (MB 3, MC 3).
ide_board_test(pdcsii_ultra100_mwdma --emu-option=--ide --emu-option=promise,product=0x4d30
  --disk-opts udma=none,mwdma=2 -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004364f1 pdc_scr=0x01130003 pdc_u66=0)
ide_board_test(pdcsii_ultra66_lba48 --emu-option=--ide --emu-option=promise --disk-opts udma=5,lba28=4096
  --may-write 5000:128 -- ${PDCSII} pdcsii=pdclba48)
ide_board_test(pdcsii_ultra133_index --emu-option=--ide --emu-option=promise,product=0x4d69 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcnew pdc_udma=5)
ide_board_test(pdcsii_tx2_40_wire --emu-option=--ide --emu-option=promise,product=0x4d68,cable=40 --disk-opts udma=5
  -- ${PDCSII} pdcsii=pdcnew pdc_udma=2)
ide_board_test(pdcsii_pdcsata_s1 --emu-option=--ide --emu-option=pdcsata
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=4 pdc_setup_off=0x6c pdc_setup=0x00ff0033)
ide_board_test(pdcsii_pdcsata_c2 --emu-option=--ide --emu-option=pdcsata,product=0x3571
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=3 pdc_setup_off=0x60 pdc_setup=0x00ff00ff)
ide_board_test(pdcsii_pdcsata_ultra133 --emu-option=--ide --emu-option=pdcsata,product=0x6626,pata=1
  -- ${PDCSII} pdcsii=pdcsata pdc_channels=3)
ide_board_test(pdcsii_sii3112 --emu-option=--ide --emu-option=sii3112 -- ${PDCSII} pdcsii=sii)
ide_board_test(pdcsii_sii3112_indirect --emu-option=--ide --emu-option=sii3112,ba5=off
  -- ${PDCSII} pdcsii=sii sii_ba5=0)
ide_board_test(pdcsii_sii3114_port_2 --emu-option=--ide --emu-option=sii3114 --disk-opts channel=2,udma=5
  -- ${PDCSII} pdcsii=sii)
ide_board_test(pdcsii_i31244_dpa --emu-option=--ide --emu-option=i31244 -- ${PDCSII} pdcsii=artisea art_dpa)
ide_board_test(pdcsii_i31244_dpa_no_cache_line --emu-option=--ide --emu-option=i31244,cls=0
  --expect "artsata0: bus-master DMA support present, but unused (cacheline size not set in PCI conf)"
  -- ${PDCSII} pdcsii=artisea art_dpa art_dma=0 -v)
ide_board_test(pdcsii_i31244_ide --emu-option=--ide --emu-option=i31244,mode=ide -- ${PDCSII} pdcsii=artisea)
ide_board_test(pdcsii_i31244_spread_spectrum --emu-option=--ide --emu-option=i31244,ssc=on
  --expect "artsata0: Spread-specturm clocking not supported by device"
  -- ${PDCSII} pdcsii=artisea_ssc pdc_nodisk)
# An Ultra66 whose bus-master block is missing: PIO, the timing words, and
# interrupts through every native channel's handler.
ide_board_test(pdcsii_ultra66_without_bus_master --emu-option=--ide --emu-option=promise,bmbar=off
  --disk-opts udma=5 -- ${PDCSII} pdcsii=pdcold pdc_timing=0x004564f1 pdc_nobm)
ide_board_test(promise_ultra66_without_bus_master --emu-option=--ide --emu-option=promise,bmbar=off
  ${IDE_MOVES_CHECK} --called pdc202xx_pci_intr -- ${IDE_MOVES} ide_xfer=0)
ide_board_test(pdcsii_sii3112_rev1 --emu-option=--ide --emu-option=sii3112,rev=1 -- ${PDCSII} pdcsii=sii sii_seg=8192)
ide_board_test(pdcsii_sii3512_rev1 --emu-option=--ide --emu-option=sii3112,product=0x3512,rev=1 -- ${PDCSII} pdcsii=sii)
# The SATALink probe by SStatus: 0x113 (generation 1) attaches the drive;
# a link that never finishes negotiation attaches none.
ide_board_test(sii3112_first_generation_link --emu-option=--ide --emu-option=sii3112,speed=1 ${IDE_MOVES_CHECK}
  --expect "satalink0: port 0: device present, speed: 1.5Gb/s" -- ${IDE_MOVES} ide_udma=5)
ide_board_test(pdcsii_sii3112_stuck_link --emu-option=--ide --emu-option=sii3112,stuck=on
  --expect "satalink0: port 0: device connected, but communication not established" --absent "wd0 at atabus0 drive 0"
  -- ktest=pdcsii_board.* ide_board ide_other pdcsii=sii_nodrive pdc_nodisk)
# By DMA on the M5229 (Ultra-DMA), the caches modelled.
atapi_board_test(dma --hash --emu-option=--cache --emu-option=strict
  --absent-re "wdc_atapi_intr: warning" --absent-re "rejected"
  -- ktest=atapi_board.* atapi_dma=1)
# By PIO, with a drive that refuses PIO mode 4 and asks more on writes, and
# a tape beside it whose seek-complete bit never sets (the unknown-device
# driver's: tapes are st's on SCSI buses only).
atapi_board_test(pio --hash --cd-opts udma=none,mwdma=none,refuse-pio4,ask-more=16
  --more-disk @ISO@,type=tape,ro,dsc=never,channel=0,drive=1,udma=none,mwdma=none
  --expect "wdc_atapi_intr: warning: write only 100 of 116 requested bytes"
  --expect-re "^[a-z]+[0-9]+:0:0: PIO mode 4 rejected, falling back to PIO mode 3$"
  --expect-times "2:^[a-z]+[0-9]+:0:1: wait_for_dsc failed$"
  --expect-re "^uk[0-9]+ at atapibus0 drive 1: <SORVIK EMULATED TAPE, [^>]*> tape removable$"
  --absent-re "^st[0-9]+ at atapibus"
  -- ktest=atapi_board.* atapi_dma=0 atapi_ask_more atapi_refuse_pio4 atapi_tape)
# Without the tests' own driver: the drives of the second channel as the
# ATAPI bus prints them, a drive no driver takes "not configured".
atapi_board_test(unclaimed --cd-opts channel=1
  --more-disk @ISO@,type=unknown,ro,channel=1,drive=1
  --expect "atapibus0 at atabus1: 2 targets"
  --expect-re "^((cd|uk)[0-9]+ at )?atapibus0 drive 0: <SORVIK EMULATED CD-ROM, EMUCD0000001, 1\\.0> cdrom removable( not configured)?$"
  --expect-re "^([a-z]+[0-9]+ at )?atapibus0 drive 1: <[^>]*> processor fixed( not configured)?$"
  -- ktest=atapi_board.a_drive_no_driver_takes_is_forgotten atapi_nokeep)
# A drive offering 2352-byte blocks and asking for the packet by DRQ alone.
atapi_board_test(raw --cd-opts udma=none,mwdma=none,raw,drq=ready
  --expect "wdc_atapi_intr: warning: reading only 2048 of 2352 bytes"
  -- ktest=atapi_board.* atapi_raw atapi_drq_ready)
# The board's own CY82C693: by multiword DMA, and by PIO with its bus-master
# interface switched off.
atapi_board_test(cypress_dma --hash --emu-option=--ide --emu-option=cypress
  -- ktest=atapi_board.* atapi_dma=1)
atapi_board_test(cypress_no_dma --hash --emu-option=--ide --emu-option=cypress,progif=0
  -- ktest=atapi_board.* atapi_dma=0)
# A Promise SATA chip without its bus-master block: no channel, interrupt removed.
ide_board_test(pdcsii_pdcsata_without_bus_master --emu-option=--ide --emu-option=pdcsata,bmbar=off
  --expect "pdcsata0: couldn't map bus-master DMA registers" --absent "atabus0 at pdcsata0"
  -- ${PDCSII} pdcsii=pdcsata_nobm pdc_nodisk)
# ---- ubsec: the uBsec driver on the emulator's chips with the caches
# modelled (dev/pci/tests/ubsec_board_test.cpp): the BCM5805 (short
# contexts, key unit without normalisation or big keys), the BCM5820 (long
# contexts, normalisation, big keys) and the BCM5860 (AES, 17 packets an
# MCR); then the BCM5820 whose second MCR fails with a DMA error.
foreach(model 5805 5820 5860)
  add_test(NAME ktest.ubsec_board_${model}
    COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
            --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.*"
            --emu-option=--device --emu-option=ubsec,model=${model}
            --emu-option=--cache --emu-option=strict --budget 4G --timeout 110
            ubsec_board ubsec_model=${model})
  set_tests_properties(ktest.ubsec_board_${model} PROPERTIES LABELS ktest TIMEOUT 120)
endforeach()
add_test(NAME ktest.ubsec_board_dma_error
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.a_dma_error*"
          --emu-option=--device --emu-option=ubsec,model=5820,dma-error-after=2,delay-us=1000
          --emu-option=--cache --emu-option=strict --budget 4G --timeout 110
          ubsec_dmaerr)
set_tests_properties(ktest.ubsec_board_dma_error PROPERTIES LABELS ktest TIMEOUT 120)
# A slow BCM5820 (1 ms a packet): an MCR looked at before the chip is done
# with it is looked at afresh later; then the detach.
add_test(NAME ktest.ubsec_board_slow
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "ubsec_board.an_mcr_read*,ubsec_board.detach*"
          --emu-option=--device --emu-option=ubsec,model=5820,delay-us=1000
          --emu-option=--cache --emu-option=strict ubsec_slow)
set_tests_properties(ktest.ubsec_board_slow PROPERTIES LABELS ktest TIMEOUT 120)
# The MIDI device over the test image's MIDI cable: input comes back,
# sensing silence ends a read, in the kernel and from a user program.
add_test(NAME ktest.midi_loop
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "midi_loop.*")
set_tests_properties(ktest.midi_loop PROPERTIES LABELS ktest TIMEOUT 300)
# ---- wss at isapnp: Windows Sound System cards found by isolation, their
# codec named by its registers (mode 1 AD1848K; CS4231A on two DMA
# channels; the CS4236B in mode 3; the Aztech card switched into WSS mode
# with its codec at the third region and an FM region), under strict caches.
pnp_boot_test(wss_ad1848k
  --emu-option=--device --emu-option=wss,codec=ad1848k --emu-option=--cache --emu-option=strict
  --expect "wss0 at isapnp0 port 0x530/4 irq 5 drq 1"
  --expect "wss0: Crystal audio WSS/SB: AD1848K"
  --expect "audio0 at wss0: half duplex, playback, capture, mmap"
  --absent "wss0: ad1848_probe failed"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(wss_cs4231a_two_channels
  --emu-option=--device --emu-option=wss,codec=cs4231a,dma=1,dma2=0 --emu-option=--cache --emu-option=strict
  --expect "wss0 at isapnp0 port 0x530/4 irq 5 drq 1,0"
  --expect "wss0: Crystal audio WSS/SB: CS4231A"
  --expect "audio0 at wss0: full duplex, playback, capture, mmap"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(wss_cs4236b
  --emu-option=--device --emu-option=wss,codec=cs4236b --emu-option=--cache --emu-option=strict
  --expect "wss0 at isapnp0 port 0x530/4 irq 5 drq 1"
  --expect "wss0: Crystal audio WSS/SB: CS4236B"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(wss_aztech
  --emu-option=--device --emu-option=wss,codec=cs4231,id=AZT0001,irq=7,dma=3 --emu-option=--cache --emu-option=strict
  --expect "wss0 at isapnp0 port 0x220/16,0x388/4,0x530/4 irq 7 drq 3"
  --expect "wss0: Aztech sound card WSS/SB: CS4231"
  --expect "${KERNEL_BOOT_END}")
# ---- wss playback: the card's audio entries play a ring on the board
# under strict caches (dev/isa/tests/wss_board_test.cpp); the card's out=
# file held to sox (dev/isa/tests/wss_play_check.py).
add_test(NAME ktest.wss_play
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/wss_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.wss_play PROPERTIES LABELS ktest TIMEOUT 300)
# ---- sb: the SoundBlaster models attached on the emulator's card under
# strict caches: the SB16 with its 16-bit channel and the FM chip, the SB
# Pro, the SB 2.0 and the SB 1.x; an SB16 whose DMA set-up register reads
# back wrong is refused.
pnp_boot_test(sb16
  --emu-option=--device --emu-option=sb,model=16,id=CTL0031,irq=5,dma=1,dma16=5,opl=opl3
  --emu-option=--cache --emu-option=strict
  --expect "sb0 at isapnp0 port 0x220/16 irq 5 drq 1,5"
  --expect "sb0: Creative SB PnP Audio: dsp v4.05"
  --expect "audio0 at sb0: full duplex, playback, capture, mmap, independent"
  --expect "opl0 at sb0: model OPL3"
  --expect "midi1 at opl0: SB Yamaha OPL3"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(sb_pro
  --emu-option=--device --emu-option=sb,model=pro,id=CTL0001,irq=7,dma=3 --emu-option=--cache --emu-option=strict
  --expect "sb0 at isapnp0 port 0x220/16 irq 7 drq 3"
  --expect "sb0: Creative SB PnP Audio: dsp v3.02"
  --expect "audio0 at sb0: half duplex, playback, capture, mmap, independent"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(sb_20
  --emu-option=--device --emu-option=sb,model=2.0,id=CTL0001,irq=5,dma=1 --emu-option=--cache --emu-option=strict
  --expect "sb0: Creative SB PnP Audio: dsp v2.00"
  --expect "audio0 at sb0: half duplex, playback, capture, mmap, independent"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(sb_1
  --emu-option=--device --emu-option=sb,model=1,id=CTL0001,irq=9,dma=1,opl=none --emu-option=--cache --emu-option=strict
  --expect "sb0 at isapnp0 port 0x220/16 irq 9 drq 1"
  --expect "sb0: Creative SB PnP Audio: dsp v1.05"
  --expect "audio0 at sb0: half duplex, playback, capture, mmap, independent"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(sb16_bad_dma_setup
  --emu-option=--device --emu-option=sb,model=16,bad-81 --emu-option=--cache --emu-option=strict
  --expect "sb0: setting drq mask 22 failed, got 2a"
  --expect "sb0: sbmatch failed"
  --absent "audio0 at sb0"
  --expect "${KERNEL_BOOT_END}")
# ---- ess: the ESS AudioDrive chips on the emulator's card under strict
# caches: an ES1869 interrupting with its FM chip, an ES1888 with Audio 2
# on the second channel (polled: the card offers one interrupt), an ES1788
# polled and without an FM chip.
pnp_boot_test(ess_1869
  --emu-option=--device --emu-option=ess,chip=1869,id=ESS1869,irq=5,dma=1 --emu-option=--cache --emu-option=strict
  --expect "ess0 at isapnp0 port 0x220/16 irq 5 drq 1"
  --expect "ess0: ESS Technology ES1869 [version 0x6889]"
  --expect "ess0: audio1 interrupting at irq 5"
  --expect "audio0 at ess0: half duplex, playback, capture, mmap, independent"
  --expect "opl0 at ess0: model OPL3"
  --expect "midi1 at opl0: ESS Yamaha OPL3"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(ess_1888
  --emu-option=--device --emu-option=ess,chip=1888,id=ESS1879,irq=7,dma=1,dma2=0 --emu-option=--cache --emu-option=strict
  --expect "ess0 at isapnp0 port 0x220/16 irq 7 drq 1,0"
  --expect "ess0: ESS Technology ES1888 [version 0x6889]"
  --expect "ess0: audio1 interrupting at irq 7"
  --expect "ess0: audio2 polled"
  --expect "audio0 at ess0: full duplex, playback, capture, mmap, independent"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(ess_1788_polled
  --emu-option=--device --emu-option=ess,chip=1788,id=ESS1868,irq=none,dma=3,opl=none
  --emu-option=--cache --emu-option=strict
  --expect "ess0 at isapnp0 port 0x220/16 drq 3"
  --expect "ess0: ESS Technology ES1788 [version 0x6889]"
  --expect "ess0: audio1 polled"
  --expect "audio0 at ess0: half duplex, playback, capture, mmap, independent"
  --absent "opl0 at ess0"
  --expect "${KERNEL_BOOT_END}")
pnp_boot_test(ess_bad_drq
  --emu-option=--device --emu-option=ess,chip=1869,id=ESS1869,irq=5,dma=2 --emu-option=--cache --emu-option=strict
  --expect "ess: record drq 2 invalid"
  --expect "ess0: essmatch failed"
  --absent "audio0 at ess0"
  --expect "${KERNEL_BOOT_END}")
# ---- ess playback: the driver's entries play a ring on the board under
# strict caches (dev/isa/tests/ess_board_test.cpp): Audio 1 interrupting on
# an ES1869, Audio 2 polled on an ES1888, Audio 1 polled on an ES1788; the
# card's out= file held to sox (dev/isa/tests/ess_play_check.py).
add_test(NAME ktest.ess_play_1869
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/ess_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --card chip=1869,id=ESS1869,irq=5,dma=1 --rate 22050)
add_test(NAME ktest.ess_play_1888_audio2
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/ess_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --card chip=1888,id=ESS1879,irq=7,dma=1,dma2=0 --rate 22094)
add_test(NAME ktest.ess_play_1788_polled
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/ess_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --card chip=1788,id=ESS1868,irq=none,dma=3 --rate 22094)
set_tests_properties(ktest.ess_play_1869 ktest.ess_play_1888_audio2 ktest.ess_play_1788_polled
  PROPERTIES LABELS ktest TIMEOUT 300)
# ---- sb playback: the driver's audio entries play a ring on the board
# under strict caches (dev/isa/tests/sb_board_test.cpp), auto-initialising
# 16-bit stereo on the SB16 and single-cycle 8-bit on the SB 1.x; the
# card's out= file held to sox (dev/isa/tests/sb_play_check.py).
add_test(NAME ktest.sb16_play
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/sb_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --model 16)
add_test(NAME ktest.sb1_play
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/sb_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --model 1)
set_tests_properties(ktest.sb16_play ktest.sb1_play PROPERTIES LABELS ktest TIMEOUT 300)
# ---- sb through /dev/audio: a user program plays a pattern through the
# audio device onto an SB16 under strict caches; the card's out= file held
# to sox (dev/isa/tests/sb_audio_check.py).
set(SB_RUN_DIR ${CMAKE_BINARY_DIR}/ufs-images)
configure_file(${CMAKE_SOURCE_DIR}/dev/isa/tests/sb_audio.manifest.in ${SB_RUN_DIR}/sb-audio.manifest @ONLY)
root_image(${SB_RUN_DIR}/sb-audio.img ${SB_RUN_DIR}/sb-audio.manifest
           --format ufs2 --label --size 4M --bsize 8192 --fsize 1024 --seed 23 --fsmnt /)
add_custom_target(sb-audio-image ALL DEPENDS ${SB_RUN_DIR}/sb-audio.img)
add_test(NAME kernel.audio_board.sb16_dev_audio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/sb_audio_check.py --emu ${KTEST_EMU}
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SB_RUN_DIR}/sb-audio.img
          --work ${SB_RUN_DIR}/sb-audio-run.img)
set_tests_properties(kernel.audio_board.sb16_dev_audio PROPERTIES LABELS kernel TIMEOUT 300)
# ---- ess through /dev/audio: the play root of the SoundBlaster run (its
# init writes a pattern and drains) on an ES1869 (Audio 1, interrupts) and
# an ES1888 (Audio 2, polled) under strict caches; the card's out= file
# held to sox (dev/isa/tests/ess_audio_check.py).
add_test(NAME kernel.audio_board.ess1869_dev_audio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/ess_audio_check.py --emu ${KTEST_EMU}
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SB_RUN_DIR}/sb-audio.img
          --work ${SB_RUN_DIR}/ess1869-audio-run.img --card chip=1869,id=ESS1869,irq=5,dma=1 --rate 22050 --chip 1869)
add_test(NAME kernel.audio_board.ess1888_dev_audio
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/ess_audio_check.py --emu ${KTEST_EMU}
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --image ${SB_RUN_DIR}/sb-audio.img
          --work ${SB_RUN_DIR}/ess1888-audio-run.img --card chip=1888,id=ESS1879,irq=7,dma=1,dma2=0 --rate 22094
          --chip 1888)
set_tests_properties(kernel.audio_board.ess1869_dev_audio kernel.audio_board.ess1888_dev_audio
  PROPERTIES LABELS kernel TIMEOUT 300)
# ---- audio: the audio device above the emulator's USB audio function,
# strict caches: its attach line, the minors through major 36, the mixer
# restored on resume (dev/tests/audio_board_check.py).
add_test(NAME ktest.audio_core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/tests/audio_board_check.py
          --runner ${KTEST_DIR}/run_ktest.py --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.audio_core PROPERTIES LABELS ktest TIMEOUT 300)
# ---- audio format conversion on the board: G.711 codes, the rate
# converter's ramp and 24-bit average, a byte-swap selection, as the ARM
# kernel compiles them (dev/tests/auconv_board_test.cpp).
add_test(NAME ktest.auconv
  COMMAND ${Python3_EXECUTABLE} ${KTEST_DIR}/run_ktest.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --pattern "auconv_board.*")
set_tests_properties(ktest.auconv PROPERTIES LABELS ktest TIMEOUT 120)
# tests/user/wss_play.c writing to the audio device above the card, the
# bytes found in the card's out= file by sox.
add_test(NAME ktest.wss_user_play
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/wss_play_check.py --user
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE})
set_tests_properties(ktest.wss_user_play PROPERTIES LABELS ktest TIMEOUT 300)
# ---- sb recording: the SB16 records 16-bit stereo from a sox-made in=
# file into a ring on the board under strict caches; the ring holds the
# file's bytes (dev/isa/tests/sb_board_test.cpp, sb_play_check.py --record).
add_test(NAME ktest.sb16_record
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/isa/tests/sb_play_check.py
          --emu ${KTEST_EMU} --kernel ${KTEST_IMAGE} --record)
set_tests_properties(ktest.sb16_record PROPERTIES LABELS ktest TIMEOUT 300)
