# libFuzzer target of the IPv6 packet options: user control buffers into
# ip6_setpktopts and ip6_pcbopt (netinet6/fuzz/pktopts_fuzz.cpp) over the
# netinet fuzzers' shared kernel objects (netinet/fuzz/fuzz.cmake, which
# includes this file); seed corpus in corpus/pktopts, made by
# make_pktopts_corpus.py.
set(NETINET6_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet6/fuzz)
set(pktopts_exe ${NETINET_FUZZ_OUT}/pktopts6)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/pktopts6.work)
file(GLOB NETINET6_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netinet6/*.h)
add_custom_command(OUTPUT ${pktopts_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${NETINET6_FUZZ_DIR}/pktopts_fuzz.cpp
          ${inet_fuzz_objs} -Wl,--gc-sections -lgtest -lpthread -o ${pktopts_exe}
  DEPENDS ${NETINET6_FUZZ_DIR}/pktopts_fuzz.cpp ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${NETINET6_FUZZ_HEADERS}
  COMMENT "Building the IPv6 packet options fuzzer"
  VERBATIM)
add_custom_target(netinet6_fuzz_pktopts ALL DEPENDS ${pktopts_exe})
add_test(NAME netinet6.fuzz.pktopts
  COMMAND ${pktopts_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/pktopts6.work ${NETINET6_FUZZ_DIR}/corpus/pktopts)
set_tests_properties(netinet6.fuzz.pktopts PROPERTIES LABELS fuzz TIMEOUT 120)
