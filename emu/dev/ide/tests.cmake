emu_test(emu_ide_tests dev/ide/tests/ide_test.cpp)
# The drives' IDENTIFY data through an independent decoder (Debian's hdparm).
add_test(NAME emu_ide_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/ide/tests/ide_hdparm_test.py --emu $<TARGET_FILE:sorvik-emu>)
set_tests_properties(emu_ide_hdparm PROPERTIES LABELS emu)
emu_test(emu_ide_board_tests dev/ide/tests/ide_board_test.cpp)
emu_test(emu_sata_phy_tests dev/ide/tests/sata_phy_test.cpp)
emu_test(emu_ide_via_tests dev/ide/tests/ide_via_test.cpp)
emu_test(emu_ide_chip_model_tests dev/ide/tests/ide_chip_models_test.cpp)
emu_test(emu_ide_promise_sii_tests dev/ide/tests/ide_promise_sii_test.cpp)
emu_test(emu_atapi_tests dev/ide/tests/atapi_drive_test.cpp)
# The packet devices' IDENTIFY PACKET DEVICE data through hdparm.
add_test(NAME emu_atapi_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/ide/tests/atapi_hdparm_test.py --emu $<TARGET_FILE:sorvik-emu>)
set_tests_properties(emu_atapi_hdparm PROPERTIES LABELS emu)
