# sd0 on the aic7xxx model under strict caches, one run per chip row
# (dev/scsipi/tests/sd_board_check.py with the disk at target 1): the
# kernel's patterns and label written through the adapter and read back on
# the host (sfdisk, partx), a power cut keeping what was flushed, and the
# attach lines of each chip.
function(ahc_sd_board name adapter)
  set(expects)
  foreach(line ${ARGN})
    list(APPEND expects --expect "${line}")
  endforeach()
  add_test(NAME ktest.ahc_sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/ahc-sd-${name}
            --adapter "${adapter}" ${expects})
  set_tests_properties(ktest.ahc_sd_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
ahc_sd_board(2940uw "ahc,product=0x8178,wide=on"
  "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs" "sd0 at scsibus0 target 1 lun 0")
ahc_sd_board(2940u2w "ahc,product=0x0010,subsys=0xa1809005"
  "Adaptec 2940 Ultra2 SCSI adapter" "ahc0: aic7890/91: Ultra2 Wide Channel A, SCSI Id=7, 32/253 SCBs")
ahc_sd_board(29160 "ahc,product=0x0080,subsys=0xe2a09005"
  "Adaptec 29160 Ultra160 SCSI adapter" "ahc0: aic7892: Ultra160 Wide Channel A, SCSI Id=7, 32/253 SCBs")
ahc_sd_board(aic7870_ext "ahc,product=0x7078,ext-scbs=255"
  "ahc0: External SRAM, fast access, parity checking enabled, 32bytes/SCB"
  "ahc0: aic7870: Single Channel A, SCSI Id=7, 255 SCBs")
ahc_sd_board(2940uw_few_slots "ahc,product=0x8178,wide=on,scbs=4"
  "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 4/253 SCBs")
# The power cut, on the 2940UW.
add_test(NAME ktest.ahc_sd_powercut
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
          --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/ahc-sd-powercut
          --adapter "ahc,product=0x8178,wide=on" --powercut)
set_tests_properties(ktest.ahc_sd_powercut PROPERTIES LABELS ktest TIMEOUT 300)
# Each chip row's sequencer download, as the model's prog-dump=FILE caught
# it, recomputed apart by tools/ahc-seq-check.py from the committed image.
add_test(NAME ktest.ahc_download_by_chip
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ahc_download_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --checker ${CMAKE_SOURCE_DIR}/tools/ahc-seq-check.py --image ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.cpp
          --work ${CMAKE_BINARY_DIR}/ahc-download)
set_tests_properties(ktest.ahc_download_by_chip PROPERTIES LABELS ktest TIMEOUT 300)
# The settings EEPROM as the booting kernel reads it: images of
# tools/ahc-seeprom.py, the model's pin dump decoded by sigrok-cli (93C46,
# a 93C56 read again with 8 address bits, channel B of a dual board at
# word 32).
add_test(NAME ktest.ahc_seeprom_on_the_wire
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ahc_seeprom_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
          --tool ${CMAKE_SOURCE_DIR}/tools/ahc-seeprom.py --work ${CMAKE_BINARY_DIR}/ahc-seeprom)
set_tests_properties(ktest.ahc_seeprom_on_the_wire PROPERTIES LABELS ktest TIMEOUT 300)
# Boots judged on the console (tests/scsi/ahc_boot_check.py): the 2940UW
# with a disk claiming wide, synchronous and tagged transfers at target 0,
# the same chip narrow, a disk claiming nothing, a board without EEPROM, a
# 3940A's two functions on one interrupt line, the settings a BIOS left in
# SCB slot 2, a PCI error recovered, a hard error that shuts the chip
# down without a crash, a target refusing tags, a disk past 2^32 blocks
# and one of 2048-byte blocks, a target dropping the bus and one gone
# silent with a command, and one gone silent that ignores the bus-device
# reset too (the recovery ends in a bus reset, the reads after it work),
# one hung on the bus with a command (a BDR message, then the bus reset).
# A chip showing the twin bit stays one channel on PCI.
foreach(ahc_case 2940uw 2940u_narrow 2940uw_plain_disk no_seeprom 3940a bios_copy pci_error hard_error tag_reject
                 big_disk 2048_byte_blocks bus_free silent_target
                 silent_ignoring_bdr hung_target twin_on_pci)
  add_test(NAME ktest.ahc_boot_${ahc_case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ahc_boot_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --test-kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --tool ${CMAKE_SOURCE_DIR}/tools/ahc-seeprom.py
            --work ${CMAKE_BINARY_DIR}/ahc-boot --case ${ahc_case})
  set_tests_properties(ktest.ahc_boot_${ahc_case} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# The disk's board cases through faults the driver recovers from, each
# with the line that shows it happened; the image is still checked.
function(ahc_sd_fault name adapter disk_opts)
  set(expects)
  foreach(line ${ARGN})
    list(APPEND expects --expect "${line}")
  endforeach()
  add_test(NAME ktest.ahc_sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/ahc-sd-${name}
            --adapter "${adapter}" --disk-opts=${disk_opts} ${expects})
  set_tests_properties(ktest.ahc_sd_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
set(AHC_2940UW "ahc,product=0x8178,wide=on")
ahc_sd_fault(tagged_disconnect ${AHC_2940UW} ",disconnect=always,inq7=0x32"
  "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing")
ahc_sd_fault(target_sdtr ${AHC_2940UW} ",initiate=sdtr" "sd0: async, 8-bit transfers")
ahc_sd_fault(busy ${AHC_2940UW} ",busy@cmd12")
ahc_sd_fault(task_set_full ${AHC_2940UW} ",inq7=0x32,qfull@cmd12" "sd0(ahc0:0:1:0): QUEUE FULL resulted in 0 openings")
ahc_sd_fault(auto_sense ${AHC_2940UW} ",sense@cmd12=6/29/00:once")
ahc_sd_fault(parity ${AHC_2940UW} ",parity@cmd8:data-in"
  "ahc0:parity error detected in Data-in phase. SEQADDR(0x0) SCSIRATE(0x0)")
ahc_sd_fault(bad_msg ${AHC_2940UW} ",bad-msg@cmd8")
# A target that lets the bus go after a command block: that command is
# retried and the image still holds what was written (the 20th command
# is one of the writes: an error there fails the case).
ahc_sd_fault(bus_free ${AHC_2940UW} ",busfree@cmd20" "ahc0:Unexpected busfree in Command phase")
ahc_sd_fault(foreign_reset "${AHC_2940UW},reset-at-ms=6000" "" "ahc0: Someone reset channel A")
ahc_sd_fault(transceiver_change "ahc,product=0x0010,subsys=0xa1809005,transceiver-change@ms=6000" ""
  "ahc0: Transceiver State Has Changed to SE mode")
# sd0's cases judged from the image (tests/scsi/ahc_sd_check.py): sixteen
# tagged writes of seeded patterns handed to the adapter at once (the
# first fifteen take every opening, the pool grows for the sixteenth),
# then the sixteen read back at once, each region compared on the host;
# and a crash dump through the polled path to the label's swap partition.
# On 4 hardware slots the sixteen are paged through them.
function(ahc_sd_image name case adapter)
  add_test(NAME ktest.ahc_sd_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ahc_sd_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --work ${CMAKE_BINARY_DIR}/ahc-sd-${name} --case ${case} --adapter "${adapter}" ${ARGN})
  set_tests_properties(ktest.ahc_sd_${name} PROPERTIES LABELS ktest TIMEOUT 300)
endfunction()
ahc_sd_image(tagged16_2940uw tagged ${AHC_2940UW} --disk-opts=,inq7=0x32,disconnect=always --at-once 15,16
  --expect "sd0: sync (50.00ns offset 8), 16-bit (40.000MB/s) transfers, tagged queueing")
ahc_sd_image(tagged16_four_slots tagged "${AHC_2940UW},scbs=4" --disk-opts=,inq7=0x32,disconnect=always
  --at-once 15,16 --expect "ahc0: aic7880: Ultra Wide Channel A, SCSI Id=7, 4/253 SCBs")
ahc_sd_image(tagged16_29160 tagged "ahc,product=0x0080,subsys=0xe2a09005" --disk-opts=,inq7=0x32,disconnect=always
  --at-once 15,16)
# The same on a disk of 2048-byte blocks, and on one past 2^32 blocks
# (a sparse image) with the regions above block 2^32: sixteen 16-byte
# command blocks, which the SCB holds by pointer, in flight at once.
ahc_sd_image(tagged16_2048_byte_blocks tagged ${AHC_2940UW} --disk-opts=,inq7=0x32,disconnect=always
  --at-once 15,16 --blocksize 2048)
ahc_sd_image(tagged16_past_2_32_blocks tagged ${AHC_2940UW} --disk-opts=,inq7=0x32,disconnect=always
  --at-once 15,16 --blocks 4294975488
  --expect "sd0: 2048 GB, 4260888 cyl, 16 head, 63 sec, 512 bytes/sect x 4294975488 sectors")
ahc_sd_image(tagged16_29160_2048_byte_blocks tagged "ahc,product=0x0080,subsys=0xe2a09005"
  --disk-opts=,inq7=0x32,disconnect=always --at-once 15,16 --blocksize 2048)
ahc_sd_image(tagged16_29160_past_2_32_blocks tagged "ahc,product=0x0080,subsys=0xe2a09005"
  --disk-opts=,inq7=0x32,disconnect=always --at-once 15,16 --blocks 4294975488)
ahc_sd_image(dump_2940uw dump ${AHC_2940UW} --disk-opts=,inq7=0x32)
ahc_sd_image(dump_29160 dump "ahc,product=0x0080,subsys=0xe2a09005" --disk-opts=,inq7=0x32)
# A 3940A's two functions on one interrupt line, the disk on channel B.
ahc_sd_image(tagged16_3940a_channel_b tagged "ahc,product=0x7895,subsys=0x78929004,fn=0"
  --adapter "ahc,product=0x7895,subsys=0x78929004,dev=14,fn=1" --bus 1
  --disk-opts=,inq7=0x32,disconnect=always --at-once 15,16
  --expect "sd0 at scsibus1 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
ahc_sd_image(dump_3940a_channel_b dump "ahc,product=0x7895,subsys=0x78929004,fn=0"
  --adapter "ahc,product=0x7895,subsys=0x78929004,dev=14,fn=1" --bus 1 --disk-opts=,inq7=0x32
  --expect "sd0 at scsibus1 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
# st, cd, uk and the scsibus control device on the aic7xxx bus
# (tests/scsi/periph.cmake): the 2940UW, then with wide, synchronous and
# tagged transfers and disconnections; the driver resets its bus on request.
scsi_periph_boards(ktest.ahc_ "ahc,product=0x8178,wide=on" --reset)
scsi_periph_boards(ktest.ahc_tagged_ "ahc,product=0x8178,wide=on" --reset --disk-opts=,inq7=0x32,disconnect=always)
# The same on the Ultra2 (LVD) and Ultra160 chip rows and on the aic7870
# with external SCB RAM.
scsi_periph_boards(ktest.ahc_2940u2w_ "ahc,product=0x0010,subsys=0xa1809005" --reset
  --disk-opts=,inq7=0x32,disconnect=always)
scsi_periph_boards(ktest.ahc_29160_ "ahc,product=0x0080,subsys=0xe2a09005" --reset
  --disk-opts=,inq7=0x32,disconnect=always)
scsi_periph_boards(ktest.ahc_aic7870_ext_ "ahc,product=0x7078,ext-scbs=255" --reset)
