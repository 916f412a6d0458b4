# The SCSI target core on command-block tables, and the tape images of
# tools/tape-image.py.
emu_test(emu_scsi_target_tests dev/scsi/tests/target_test.cpp dev/scsi/tests/atapi_board_test.cpp)
target_compile_definitions(emu_scsi_target_tests PRIVATE SORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The parallel SCSI bus: its target machine through the signals and through
# the command-level side, with negotiation, disconnection and faults.
emu_test(emu_scsi_bus_tests dev/scsi/tests/bus_test.cpp)
# The aic7xxx model: registers, SEEPROM and board logic, and the queue
# protocol end to end against disks on its bus.
emu_test(emu_ahc_tests dev/scsi/tests/ahc_test.cpp)
# The 53c8xx model and its SCRIPTS processor, running programs that
# tools/scripts-asm.py assembles from the same instruction table; and the
# assembler's own tests.
set(EMU_SYM_PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/sym_tests/sym_programs.h)
add_custom_command(OUTPUT ${EMU_SYM_PROGRAMS}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/scripts-asm.py
          ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/tests/sym_programs.ss -o ${EMU_SYM_PROGRAMS} --namespace symprog
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/scripts-asm.py ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/tests/sym_programs.ss
          ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/scripts_isa.h
  COMMENT "Assembling the 53c8xx test programs")
emu_test(emu_sym_tests dev/scsi/tests/sym_test.cpp ${EMU_SYM_PROGRAMS})
target_include_directories(emu_sym_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/sym_tests)
add_test(NAME emu_scripts_asm COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/tests/scripts_asm_test.py)
set_tests_properties(emu_scripts_asm PROPERTIES LABELS emu)
# The Am53c974 model (--scsi pcscp) through its ports, its DMA engine and the SCSI bus.
emu_test(emu_pcscp_tests dev/scsi/tests/pcscp_test.cpp)
# The AdvanSys chip model (--scsi adv) through its registers and LRAM.
emu_test(emu_adv_tests dev/scsi/tests/adv_test.cpp)
# The Initio INIC-940/950 model driven register by register over a bus.
emu_test(emu_iha_tests dev/scsi/tests/iha_test.cpp)
