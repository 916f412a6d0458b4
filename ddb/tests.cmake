# Registered beside the code; included from tests/host/tests.cmake.
# ---- ddb: the debugger's lexer, expressions, line editor and output over
# a scripted console (keys in, every character out recorded).
kernel_host_program(ddb_host_tests kernel.ddb "${HOST_KERNEL_SOURCES}"
  ddb/tests/db_lex_host_test.cpp
  ddb/tests/db_output_host_test.cpp
  ddb/tests/db_zero_memory_host.cpp
  lib/libkern/tests/host_support.cpp tests/host/host_cpufunc.cpp tests/host/host_pmap_env.cpp
  arch/arm/tests/trap_host_env.cpp)
# "*" in the lexer's expressions reads zeroes, never host memory.
target_link_options(ddb_host_tests PRIVATE -Wl,--wrap=_Z13db_read_bytesmmPc)
add_dependencies(kernel_host_tests ddb_host_tests)
add_executable(ddb_disasm_host_tests
  ${CMAKE_SOURCE_DIR}/ddb/db_disasm.cpp
  ${CMAKE_SOURCE_DIR}/ddb/tests/db_disasm_host_test.cpp)
target_include_directories(ddb_disasm_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host)
target_compile_definitions(ddb_disasm_host_tests PRIVATE
  SORVIK_OBJDUMP="${SORVIK_ARM_OBJDUMP}"
  SORVIK_ARM_IMAGE="${SORVIK_ARM_BINARY_DIR}/sorvik"
  SORVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(ddb_disasm_host_tests PRIVATE
  -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -funsigned-char -fno-strict-aliasing
  -O1 -g -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(ddb_disasm_host_tests PRIVATE GTest::gtest GTest::gtest_main)
sorvik_sanitize(ddb_disasm_host_tests)
gtest_discover_tests(ddb_disasm_host_tests TEST_PREFIX kernel. DISCOVERY_MODE PRE_TEST)
add_dependencies(kernel_host_tests ddb_disasm_host_tests)
