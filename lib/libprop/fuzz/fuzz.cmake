# libFuzzer target of the property-list readers, built with clang over the
# kernel's host sources and the host stand-in machine (unused sections
# dropped at the link), and run as a CTest test for a bounded time with a
# fixed seed from the seed corpus in corpus/.  New inputs go to a work
# directory in the build tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "property-list fuzzer: no clang++, not built")
  return()
endif()

set(PROP_FUZZ_DIR ${CMAKE_SOURCE_DIR}/lib/libprop/fuzz)
set(PROP_FUZZ_OUT ${CMAKE_BINARY_DIR}/libprop-fuzz)
set(PROP_FUZZ_TIME 20 CACHE STRING "Seconds the property-list fuzzer runs under ctest")
file(MAKE_DIRECTORY ${PROP_FUZZ_OUT}/prop_internalize.work)
file(GLOB PROP_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/lib/libprop/*.h ${CMAKE_SOURCE_DIR}/lib/libprop/tests/*.h ${CMAKE_SOURCE_DIR}/lib/libkern/*.h
  ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

# HOST_KERNEL_SOURCES: the kernel's sources as the host tests build them
# (tests/host/tests.cmake), less the machine code the readers never reach
# (the fuzzer's coverage tables keep every function alive, so the link
# cannot drop it); the pools reach the physical map.
set(prop_fuzz_kernel ${HOST_KERNEL_SOURCES})
list(FILTER prop_fuzz_kernel EXCLUDE REGEX "/arch/(arm/undefined|cats/fcom)[^/]*\\.cpp$")
# The generated headers are made first but not compiled.
list(FILTER prop_fuzz_kernel EXCLUDE REGEX "\\.h$")
set(prop_fuzz_srcs ${prop_fuzz_kernel}
  ${PROP_FUZZ_DIR}/prop_internalize_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
set(exe ${PROP_FUZZ_OUT}/prop_internalize)
add_custom_command(OUTPUT ${exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing -DKERNEL_ALLOC_CHECK -fconstexpr-steps=100000000
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -ffunction-sections -fdata-sections
          -Wno-everything -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -I${CMAKE_SOURCE_DIR}/tests/host
          ${prop_fuzz_srcs} -Wl,--gc-sections -lgtest -lpthread -o ${exe}
  DEPENDS ${prop_fuzz_srcs} ${PROP_FUZZ_HEADERS} ${HOST_SYSCALLS}
  COMMENT "Building the property-list fuzzer"
  VERBATIM)
add_custom_target(prop_fuzz_internalize ALL DEPENDS ${exe})
add_test(NAME prop.fuzz.internalize
  COMMAND ${exe} -max_total_time=${PROP_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${PROP_FUZZ_OUT}/prop_internalize.work ${PROP_FUZZ_DIR}/corpus/prop_internalize)
set_tests_properties(prop.fuzz.internalize PROPERTIES LABELS fuzz TIMEOUT 120)
