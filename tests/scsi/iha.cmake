# The Initio INIC-940/950 on the board under strict caches, one boot per
# EEPROM scenario (tests/scsi/iha_board_check.py): iha0 and its interrupt
# line, scsibus0 and sd0 with the disk's size, the EEPROM's settings or the
# defaults after a bad image, and the EEPROM pins decoded by sigrok-cli.
foreach(scenario defaults settings inic940 bad_signature bad_sum)
  add_test(NAME kernel.iha_board.${scenario}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/iha_board_check.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --tool ${CMAKE_SOURCE_DIR}/tools/iha-eeprom.py
            --scenario ${scenario})
  set_tests_properties(kernel.iha_board.${scenario} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
# sd0 on the Initio adapter: the SCSI disk board case's seeded reads,
# patterns and new label, checked on the host with sfdisk and partx
# (dev/scsipi/tests/sd_board_check.py).
add_test(NAME ktest.iha_sd_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
          --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/iha-sd-board --adapter iha
          "--expect=scsibus0 at iha0: 16 targets, 8 luns per target" "--expect=sd0 at scsibus0 target 1 lun 0")
set_tests_properties(ktest.iha_sd_board PROPERTIES LABELS ktest TIMEOUT 300)
# sd0 on the Initio adapter read eight 4 KiB requests at a time, each
# sector's number checked (dev/pci/tests/iha_board_test.cpp).
add_test(NAME ktest.iha_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/iha_reads_check.py
          --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test)
set_tests_properties(ktest.iha_board PROPERTIES LABELS ktest TIMEOUT 300)
# The same with a reset by another initiator while the probe waits on the
# absent IDs' selections: the cut commands are retried, none is lost.
add_test(NAME ktest.iha_board_foreign_resets
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/iha_reads_check.py
          --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
          --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --reset-at-ms 12000)
set_tests_properties(ktest.iha_board_foreign_resets PROPERTIES LABELS ktest TIMEOUT 300)
# st, cd, uk (pass-through as root and as an ordinary user through a
# read-only descriptor) and the scsibus control device on the Initio's bus
# (tests/scsi/periph.cmake); the driver refuses a bus reset on request.
scsi_periph_boards(kernel.iha. iha)
