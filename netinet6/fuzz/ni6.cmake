# libFuzzer target netinet6.fuzz.ni6: node-information queries through
# the responder, and arbitrary names through the encoder and the matcher,
# over the netinet fuzzers' shared kernel objects (corpus/ni6, written by
# make_ni6_corpus.py).
if(NOT COMMAND inet_fuzzer)
  return()
endif()
set(ni6_exe ${NETINET_FUZZ_OUT}/ni6)
set(ni6_src ${CMAKE_SOURCE_DIR}/netinet6/fuzz/ni6_fuzz.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/ni6.work)
add_custom_command(OUTPUT ${ni6_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${ni6_src} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${ni6_exe}
  DEPENDS ${ni6_src} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${CMAKE_SOURCE_DIR}/netinet6/nodeinfo.h
  COMMENT "Building the node-information fuzzer"
  VERBATIM)
add_custom_target(netinet6_fuzz_ni6 ALL DEPENDS ${ni6_exe})
add_test(NAME netinet6.fuzz.ni6
  COMMAND ${ni6_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/ni6.work ${CMAKE_SOURCE_DIR}/netinet6/fuzz/corpus/ni6)
set_tests_properties(netinet6.fuzz.ni6 PROPERTIES LABELS fuzz TIMEOUT 120)
