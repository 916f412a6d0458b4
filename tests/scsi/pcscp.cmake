# The Am53c974 on the board (--scsi pcscp) under strict caches: the disk at
# target 1 attaches as sd0 behind scsibus0, the SCSI disk's board cases run
# over it and the host reads back what they wrote, and a power cut keeps
# what was flushed (dev/scsipi/tests/sd_board_check.py).
foreach(pcscp_case "label;" "powercut;--powercut")
  list(GET pcscp_case 0 pcscp_name)
  list(GET pcscp_case 1 pcscp_flag)
  add_test(NAME kernel.pcscp.sd_${pcscp_name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/dev/scsipi/tests/sd_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/pcscp-board/${pcscp_name}
            --adapter pcscp ${pcscp_flag}
            "--expect=pcscp0: AM53C974, 40MHz, SCSI ID 7"
            "--expect=scsibus0 at pcscp0: 8 targets, 8 luns per target"
            "--expect=sd0 at scsibus0 target 1 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed")
  set_tests_properties(kernel.pcscp.sd_${pcscp_name} PROPERTIES LABELS kernel TIMEOUT 300)
endforeach()
