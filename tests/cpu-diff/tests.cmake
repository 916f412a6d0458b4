# Differential CPU tests: each ARM program of tests/cpu-arm runs under
# qemu-arm -cpu sa1110 and under sorvik-emu-user; stdout and the way the run
# ends must match.  The programs come from the `arm` ExternalProject, which
# `make test` builds before running anything.
include(${CMAKE_SOURCE_DIR}/tests/cpu-arm/programs.cmake)
set(CPU_DIFF_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cpu-diff)
set(CPU_ARM_DIR ${SORVIK_ARM_BINARY_DIR}/tests/cpu-arm)

# The ARMv4 instruction checker, on objects it assembles itself.
find_program(ARM_AS arm-none-eabi-as)
find_program(ARM_LD arm-none-eabi-ld)
find_program(ARM_OBJDUMP arm-none-eabi-objdump)
add_test(NAME check-armv4
  COMMAND ${Python3_EXECUTABLE} ${CPU_DIFF_DIR}/check_armv4_test.py
          --checker ${CMAKE_SOURCE_DIR}/tools/check-armv4.py
          --as ${ARM_AS} --ld ${ARM_LD} --objdump ${ARM_OBJDUMP})

if(NOT TARGET sorvik-emu-user)
  return()
endif()

find_program(QEMU_ARM qemu-arm)
if(NOT QEMU_ARM)
  set(QEMU_ARM qemu-arm)  # the runner then says it cannot run it
endif()

set(cpu_diff_programs)
foreach(group ${CPU_ARM_GROUPS})
  list(APPEND cpu_diff_programs ${group})
endforeach()
foreach(seed ${CPU_ARM_RANDOM_SEEDS})
  list(APPEND cpu_diff_programs random-${seed})
endforeach()
list(APPEND cpu_diff_programs ${CPU_ARM_EXIT_PROGRAMS})

foreach(p ${cpu_diff_programs})
  add_test(NAME cpu-diff-${p}
    COMMAND ${Python3_EXECUTABLE} ${CPU_DIFF_DIR}/run_diff.py
            --emu $<TARGET_FILE:sorvik-emu-user> --ref ${QEMU_ARM} --cpu sa1110
            --budget 2000000000 ${CPU_ARM_DIR}/cpu-${p})
  set_tests_properties(cpu-diff-${p} PROPERTIES
    REQUIRED_FILES ${CPU_ARM_DIR}/cpu-${p} TIMEOUT 300 LABELS emu)
endforeach()

add_test(NAME emu-user-cli
  COMMAND ${Python3_EXECUTABLE} ${CPU_DIFF_DIR}/emu_user_cli_test.py
          --emu $<TARGET_FILE:sorvik-emu-user> --arm-dir ${CPU_ARM_DIR})
set_tests_properties(emu-user-cli PROPERTIES
  REQUIRED_FILES "${CPU_ARM_DIR}/cpu-sys;${CPU_ARM_DIR}/cpu-bench" LABELS emu)

# The hottest handlers stay leaves (no frame, no call on the fast path); only
# an optimised build says anything about that.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  find_program(HOST_OBJDUMP objdump)
  add_test(NAME emu-user-leaf-handlers
    COMMAND ${Python3_EXECUTABLE} ${CPU_DIFF_DIR}/leaf_handlers_check.py
            --objdump ${HOST_OBJDUMP} $<TARGET_FILE:sorvik-emu-user>)
  set_tests_properties(emu-user-leaf-handlers PROPERTIES LABELS emu)
endif()
