# Layout rules of the kernel sources that no compiler checks
# (tools/check-layout.py): the processor layer does not include the board's
# headers, and every stand-in follows the one convention of docs/STARTUP.md
# (its objects in the ARM build read with nm).  The checker's own test runs
# it on small trees with one fault each.
find_program(ARM_NM arm-none-eabi-nm)
find_program(ARM_CC arm-none-eabi-gcc)
set(LAYOUT_CHECK ${CMAKE_SOURCE_DIR}/tools/check-layout.py)
add_test(NAME layout.cpu_board
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR} cpu-board)
add_test(NAME layout.standins
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR}
          --arm-build ${SORVIK_ARM_BINARY_DIR} --nm ${ARM_NM} standins)
# List links are written only by the views of sys/ilist.h and sys/icircq.h,
# outside the few exceptions the checker names.
add_test(NAME layout.list_links
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR} list-links)
# No function of the kernel or the emulator over 200 lines or complexity 80,
# outside the listed offenders, which may only shrink.
add_test(NAME layout.function_size
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR} function-size)
# The emulator's device models take what they need from emu/core, never
# from the board.
add_test(NAME layout.emu_dev_board
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR} emu-dev-board)
add_test(NAME layout.checker
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_layout_test.py
          --checker ${LAYOUT_CHECK} --cc ${ARM_CC} --nm ${ARM_NM})
add_test(NAME layout.test_hooks
  COMMAND ${Python3_EXECUTABLE} ${LAYOUT_CHECK} --source ${CMAKE_SOURCE_DIR}
          --arm-build ${SORVIK_ARM_BINARY_DIR} --nm ${ARM_NM} test-hooks)
# Spin-mutex exits read the saved level before their count can reach 0
# (tools/check-spin-exit.py), in every kernel image.
find_program(ARM_OBJDUMP arm-none-eabi-objdump)
add_test(NAME layout.spin_exit_order
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-spin-exit.py --objdump ${ARM_OBJDUMP}
          --assym ${SORVIK_ARM_BINARY_DIR}/kernel-gen/assym.h ${SORVIK_ARM_BINARY_DIR}/sorvik
          ${SORVIK_ARM_BINARY_DIR}/sorvik-test ${SORVIK_ARM_BINARY_DIR}/sorvik-bench)
# Every pseudo-device an image defines is reached from its start-up table
# (tools/check-pdevinit.py): a linkage mismatch leaves a null weak slot.
add_test(NAME layout.pseudo_devices
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-pdevinit.py --nm ${ARM_NM}
          --conf ${CMAKE_SOURCE_DIR}/arch/cats/conf/CATS ${SORVIK_ARM_BINARY_DIR}/sorvik
          ${SORVIK_ARM_BINARY_DIR}/sorvik-test ${SORVIK_ARM_BINARY_DIR}/sorvik-bench)
# The committed aic7xxx sequencer image is what its generator writes.
add_test(NAME layout.ahc_seq_image
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ahc-seq.py --check
          --header ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.h --source ${CMAKE_SOURCE_DIR}/dev/ic/aic7xxx_seq.cpp)
# A warning stops the build of the project's own code in every toolchain:
# the probes (tests/layout/warning_probes.cmake, and the host one here)
# must fail on their unused variable.
if(SORVIK_WERROR)
  add_library(warning_probe_host OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/warning_probe.cpp)
  target_compile_options(warning_probe_host PRIVATE -Wall -Wextra -Wno-unused-parameter)
  set(warning_probes ${CMAKE_BINARY_DIR}:warning_probe_host)
  foreach(probe kernel kernel_c user armprog)
    list(APPEND warning_probes ${SORVIK_ARM_BINARY_DIR}:warning_probe_${probe})
  endforeach()
  add_test(NAME layout.warnings_fail_the_build
    COMMAND ${CMAKE_COMMAND} "-DPROBES=${warning_probes}" -P ${CMAKE_CURRENT_LIST_DIR}/warning_probe_run.cmake)
endif()
# Every per-directory CMake list is included from the file its first line
# names, and the map's parts table is a row a directory, each pointing at
# its README.md (tools/check-dir-lists.py); the checker on small trees.
add_test(NAME layout.dir_lists
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-dir-lists.py --source ${CMAKE_SOURCE_DIR} lists)
add_test(NAME layout.docs_map
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-dir-lists.py --source ${CMAKE_SOURCE_DIR} map)
add_test(NAME layout.dir_lists_checker
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_dir_lists_test.py
          --checker ${CMAKE_SOURCE_DIR}/tools/check-dir-lists.py)
