# libFuzzer target of IPv4 reassembly, built with clang (the host test
# build uses g++) by one custom command over netinet/ip_reass.cpp and the
# doubles in reass_fuzz.cpp, and run as a CTest test for a bounded time
# from the seed corpus in corpus/reass (written by gen_corpus.py).  New
# inputs go to a work directory in the build tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "netinet fuzzers: no clang++, not built")
  return()
endif()

set(NETINET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet/fuzz)
set(NETINET_FUZZ_OUT ${CMAKE_BINARY_DIR}/netinet-fuzz)
set(NETINET_FUZZ_TIME 20 CACHE STRING "Seconds each netinet fuzzer runs under ctest")
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT} ${NETINET_FUZZ_OUT}/reass.work)
file(GLOB NETINET_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/netinet/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

set(reass_exe ${NETINET_FUZZ_OUT}/reass)
set(reass_srcs ${NETINET_FUZZ_DIR}/reass_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/ip_reass.cpp)
add_custom_command(OUTPUT ${reass_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${reass_srcs} -o ${reass_exe}
  DEPENDS ${reass_srcs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building netinet fuzzer reass"
  VERBATIM)
add_custom_target(netinet_fuzz_reass ALL DEPENDS ${reass_exe})
add_test(NAME netinet.fuzz.reass
  COMMAND ${reass_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/reass.work ${NETINET_FUZZ_DIR}/corpus/reass)
set_tests_properties(netinet.fuzz.reass PROPERTIES LABELS fuzz TIMEOUT 120)
