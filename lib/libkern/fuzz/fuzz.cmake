# libFuzzer targets of the kernel library: the constant-database reader
# and the address and option-string parsers, built with clang (the host
# test build uses g++, so they are compiled here by custom commands), and
# run as CTest tests for a bounded time from the seed corpus in corpus/.
# New inputs a run finds go to a work directory in the build tree, never
# into the source tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "libkern fuzzers: no clang++, not built")
  return()
endif()

set(LIBKERN_FUZZ_DIR ${CMAKE_SOURCE_DIR}/lib/libkern/fuzz)
set(LIBKERN_FUZZ_OUT ${CMAKE_BINARY_DIR}/libkern-fuzz)
set(LIBKERN_FUZZ_TIME 20 CACHE STRING "Seconds each libkern fuzzer runs under ctest")
file(MAKE_DIRECTORY ${LIBKERN_FUZZ_OUT})
# The headers they may include, for rebuilding (one command compiles and
# links each fuzzer, so there is no per-file dependency scan).
file(GLOB LIBKERN_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/lib/libkern/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

function(libkern_fuzzer name)
  set(exe ${LIBKERN_FUZZ_OUT}/${name})
  set(srcs ${LIBKERN_FUZZ_DIR}/${name}_fuzz.cpp)
  foreach(s ${ARGN})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/lib/libkern/${s})
  endforeach()
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
            ${srcs} -o ${exe}
    DEPENDS ${srcs} ${LIBKERN_FUZZ_HEADERS}
    COMMENT "Building libkern fuzzer ${name}"
    VERBATIM)
  add_custom_target(libkern_fuzz_${name} ALL DEPENDS ${exe})
  file(MAKE_DIRECTORY ${LIBKERN_FUZZ_OUT}/${name}.work)
  add_test(NAME libkern.fuzz.${name}
    COMMAND ${exe} -max_total_time=${LIBKERN_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${LIBKERN_FUZZ_OUT}/${name}.work ${LIBKERN_FUZZ_DIR}/corpus/${name})
  set_tests_properties(libkern.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

libkern_fuzzer(cdbr cdbr.cpp hash.cpp)
libkern_fuzzer(inet_aton inet.cpp)
libkern_fuzzer(optstr strutil.cpp)
