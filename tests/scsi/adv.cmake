# The AdvanSys adapter on the board under strict caches
# (dev/ic/tests/adv_board_test.cpp judged by tests/scsi/adv_board_check.py):
# each product and both LRAM sizes with sd0 at target 0, seeded data and
# the kernel's patterns checked on the image; an EEPROM with a bad
# checksum rewritten on the first boot and clean on the second; a command
# the chip never answers aborted, then the bus reset; an adapter without
# its signature or whose microcode does not load stays without a bus while
# the boot goes on.
foreach(adv_case asc1200a_small asc1200b_large abp9xxua_small abp9xxu_large eeprom silent no_signature
                 bad_microcode)
  add_test(NAME ktest.adv_board_${adv_case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/adv_board_check.py
            --runner ${CMAKE_SOURCE_DIR}/tests/ktest/run_ktest.py --emu $<TARGET_FILE:sorvik-emu>
            --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test --work ${CMAKE_BINARY_DIR}/adv-board --case ${adv_case})
  set_tests_properties(ktest.adv_board_${adv_case} PROPERTIES LABELS ktest TIMEOUT 300)
endforeach()
# st, cd, uk and the scsibus control device on the AdvanSys bus
# (tests/scsi/periph.cmake); the driver takes no bus-reset request.
scsi_periph_boards(ktest.adv_board_ adv)
scsi_periph_boards(ktest.adv_board_tagged_ adv --disk-opts=,inq7=0x12,disconnect=always)
