# libFuzzer targets of this directory.  netinet6.fuzz.ni6: node-information queries through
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

# netinet6.fuzz.ra: router advertisements and solicitations into the
# router and prefix lists and autoconfiguration (corpus/ra, written by
# make_ra_corpus.py); the neighbour cache, option parser and address layer
# are the target's own answers until those parts join.
set(ra_exe ${NETINET_FUZZ_OUT}/ra)
set(ra_src ${CMAKE_SOURCE_DIR}/netinet6/fuzz/ra_fuzz.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/ra.work)
add_custom_command(OUTPUT ${ra_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${ra_src} ${inet_fuzz_objs}
          -Wl,--gc-sections
          -Wl,--wrap=ND_IFINFO -Wl,--wrap=nd6_lookup -Wl,--wrap=nd6_options -Wl,--wrap=in6ifa_ifpforlinklocal
          -Wl,--wrap=in6ifa_ifpwithaddr -Wl,--wrap=in6_update_ifa -Wl,--wrap=in6_purgeaddr
          -Wl,--wrap=in6_get_tmpifid
          -lgtest -lpthread -o ${ra_exe}
  DEPENDS ${ra_src} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${CMAKE_SOURCE_DIR}/netinet6/nd6_rtr.h
  COMMENT "Building the router-advertisement fuzzer"
  VERBATIM)
add_custom_target(netinet6_fuzz_ra ALL DEPENDS ${ra_exe})
add_test(NAME netinet6.fuzz.ra
  COMMAND ${ra_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/ra.work ${CMAKE_SOURCE_DIR}/netinet6/fuzz/corpus/ra)
set_tests_properties(netinet6.fuzz.ra PROPERTIES LABELS fuzz TIMEOUT 120)
