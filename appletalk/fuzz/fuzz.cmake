# libFuzzer target of AppleTalk input (AARP, both DDP queues and Ethernet
# input), built with clang over the kernel's host sources and the host
# stand-in machine, and run as a CTest test for a bounded time with a
# fixed seed from the seed corpus in corpus/ (written by gen_corpus.py).
# New inputs go to a work directory in the build tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "AppleTalk fuzzer: no clang++, not built")
  return()
endif()

set(ATALK_FUZZ_DIR ${CMAKE_SOURCE_DIR}/appletalk/fuzz)
set(ATALK_FUZZ_OUT ${CMAKE_BINARY_DIR}/atalk-fuzz)
set(ATALK_FUZZ_TIME 20 CACHE STRING "Seconds the AppleTalk fuzzer runs under ctest")
file(MAKE_DIRECTORY ${ATALK_FUZZ_OUT}/ddp_aarp.work)
file(GLOB ATALK_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/appletalk/*.h ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/net/tests/*.h
  ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/kern/tests/*.h
  ${CMAKE_SOURCE_DIR}/tests/host/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

# The kernel's sources as the host tests build them, less the machine code
# the input paths never reach (tests/host/tests.cmake, as the
# property-list fuzzer takes them).
set(atalk_fuzz_kernel ${HOST_KERNEL_SOURCES})
list(FILTER atalk_fuzz_kernel EXCLUDE REGEX "/arch/(arm/undefined|cats/fcom)[^/]*\\.cpp$")
list(FILTER atalk_fuzz_kernel EXCLUDE REGEX "\\.h$")
set(atalk_fuzz_srcs ${atalk_fuzz_kernel}
  ${ATALK_FUZZ_DIR}/ddp_aarp_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
set(exe ${ATALK_FUZZ_OUT}/ddp_aarp)
add_custom_command(OUTPUT ${exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing -DKERNEL_ALLOC_CHECK -fconstexpr-steps=100000000
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -ffunction-sections -fdata-sections
          -Wno-everything -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -I${CMAKE_SOURCE_DIR}/tests/host
          ${atalk_fuzz_srcs} -Wl,--gc-sections -lgtest -lpthread -o ${exe}
  DEPENDS ${atalk_fuzz_srcs} ${ATALK_FUZZ_HEADERS} ${HOST_SYSCALLS}
  COMMENT "Building the AppleTalk fuzzer"
  VERBATIM)
add_custom_target(atalk_fuzz_ddp_aarp ALL DEPENDS ${exe})
add_test(NAME atalk.fuzz.ddp_aarp
  COMMAND ${exe} -max_total_time=${ATALK_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${ATALK_FUZZ_OUT}/ddp_aarp.work ${ATALK_FUZZ_DIR}/corpus/ddp_aarp)
set_tests_properties(atalk.fuzz.ddp_aarp PROPERTIES LABELS fuzz TIMEOUT 120)
