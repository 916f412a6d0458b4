# libFuzzer targets of the PPP compressors, built with clang (the host test
# build uses g++) over host doubles of the mbufs and the allocator, and run
# as CTest tests for a bounded time with a fixed seed from their seed corpora
# (made by make_*_corpus.py); new inputs go to work directories in the build
# tree.
#   bsd_decomp: BSD-Compress's receiver on arbitrary packets and round trips
#               through a second sender and receiver.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "net fuzzers: no clang++, not built")
  return()
endif()

set(NET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/net/fuzz)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
set(NET_FUZZ_TIME 20 CACHE STRING "Seconds each net fuzzer runs under ctest")
file(GLOB NET_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

function(net_fuzzer name)
  set(exe ${NET_FUZZ_OUT}/${name})
  set(srcs ${NET_FUZZ_DIR}/${name}_fuzz.cpp)
  foreach(s ${ARGN})
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
  endforeach()
  file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/${name}.work)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
            ${srcs} -o ${exe}
    DEPENDS ${srcs} ${NET_FUZZ_HEADERS}
    COMMENT "Building net fuzzer ${name}"
    VERBATIM)
  add_custom_target(net_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME net.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NET_FUZZ_OUT}/${name}.work ${NET_FUZZ_DIR}/corpus/${name})
  set_tests_properties(net.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

net_fuzzer(bsd_decomp net/bsd-comp.cpp)

# libFuzzer target of header compression over the kernel objects the
# netinet fuzzers build (netinet/fuzz/fuzz.cmake, included first), run as
# a CTest test for a bounded time from corpus/vj (make_vj_corpus.py).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  message(STATUS "net fuzzers: no clang++ or no netinet fuzzer objects, not built")
  return()
endif()
set(NET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/net/fuzz)
set(NET_FUZZ_OUT ${CMAKE_BINARY_DIR}/net-fuzz)
file(MAKE_DIRECTORY ${NET_FUZZ_OUT}/vj.work)
set(vj_exe ${NET_FUZZ_OUT}/vj)
set(vj_srcs ${NET_FUZZ_DIR}/vj_fuzz.cpp ${CMAKE_SOURCE_DIR}/net/slcompress.cpp)
add_custom_command(OUTPUT ${vj_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${vj_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${vj_exe}
  DEPENDS ${vj_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building the header compression fuzzer"
  VERBATIM)
add_custom_target(net_fuzz_vj ALL DEPENDS ${vj_exe})
add_test(NAME net.fuzz.vj
  COMMAND ${vj_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NET_FUZZ_OUT}/vj.work ${NET_FUZZ_DIR}/corpus/vj)
set_tests_properties(net.fuzz.vj PROPERTIES LABELS fuzz TIMEOUT 120)
