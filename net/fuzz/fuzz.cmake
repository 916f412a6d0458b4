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
