# The test image carries the old-convention program of the signal, context,
# thread, time, limit and wait checks (tests/user32/sigtime32.c), which
# sorvik32_sig_board_test.cpp writes into a file and runs.
set(user32_sigtime ${CMAKE_BINARY_DIR}/tests/user32/user32-sigtime)
file(WRITE ${KERNEL_GEN_DIR}/sorvik32_sig_programs.S.new
  "    .section .rodata\n    .balign 4\n    .global user32_sigtime\n    .global user32_sigtime_end\n"
  "user32_sigtime:\n    .incbin \"${user32_sigtime}\"\nuser32_sigtime_end:\n")
file(COPY_FILE ${KERNEL_GEN_DIR}/sorvik32_sig_programs.S.new ${KERNEL_GEN_DIR}/sorvik32_sig_programs.S
  ONLY_IF_DIFFERENT)
set_source_files_properties(${KERNEL_GEN_DIR}/sorvik32_sig_programs.S PROPERTIES OBJECT_DEPENDS ${user32_sigtime})
target_sources(sorvik-test PRIVATE ${KERNEL_GEN_DIR}/sorvik32_sig_programs.S)
add_dependencies(sorvik-test user32-sigtime)
