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
# SCB slot 2, a PCI error recovered and a hard error that shuts the chip
# down without a crash.
foreach(ahc_case 2940uw 2940u_narrow 2940uw_plain_disk no_seeprom 3940a bios_copy pci_error hard_error)
  add_test(NAME ktest.ahc_boot_${ahc_case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/ahc_boot_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --tool ${CMAKE_SOURCE_DIR}/tools/ahc-seeprom.py --work ${CMAKE_BINARY_DIR}/ahc-boot --case ${ahc_case})
  set_tests_properties(ktest.ahc_boot_${ahc_case} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
