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
