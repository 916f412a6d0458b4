# Board, loader, run control, console and debugger stub.
emu_test(emu_board_tests board/tests/cats_test.cpp board/tests/loader_test.cpp
         board/tests/options_test.cpp board/tests/machine_test.cpp board/tests/gdb_stub_test.cpp
         board/tests/profile_test.cpp board/tests/irq_at_test.cpp
         board/tests/device_example_test.cpp board/tests/block_store_test.cpp
         board/tests/isa_dma_tester_test.cpp
         board/tests/pci_models_board_test.cpp board/tests/nic_board_test.cpp
         board/tests/input_script_test.cpp
         board/tests/scsi_board_test.cpp board/tests/host_memory_test.cpp
         board/tests/usb_serial_test.cpp
         board/tests/usb_userial_models_test.cpp)
target_include_directories(emu_board_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# End to end through the sorvik-emu program.
set(BOARD_ARM_DIR ${SORVIK_ARM_BINARY_DIR}/tests/board-arm)
add_test(NAME emu_cli_errors
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/board/tests/run_emu.py
          --emu $<TARGET_FILE:sorvik-emu> cli)
add_test(NAME emu_board_programs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/board/tests/run_emu.py
          --emu $<TARGET_FILE:sorvik-emu> --arm ${BOARD_ARM_DIR} programs)
add_test(NAME emu_gdb_board
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/board/tests/gdb_test.py
          --emu $<TARGET_FILE:sorvik-emu> --elf ${BOARD_ARM_DIR}/board-hello --to-exit)
add_test(NAME emu_gdb_kernel
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/board/tests/gdb_test.py
          --emu $<TARGET_FILE:sorvik-emu> --elf ${SORVIK_ARM_BINARY_DIR}/sorvik)
set_tests_properties(emu_board_programs emu_gdb_board emu_gdb_kernel PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(emu_cli_errors emu_board_programs emu_gdb_board emu_gdb_kernel PROPERTIES LABELS emu)
set_tests_properties(emu_board_programs PROPERTIES TIMEOUT 300)
