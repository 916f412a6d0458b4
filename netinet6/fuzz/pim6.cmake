# The PIM libFuzzer target, over the shared kernel objects of
# netinet/fuzz/fuzz.cmake (included first), run as a CTest test for a
# bounded time with a fixed seed from its seed corpus.
#   pim6: PIM messages, multicast packets and the daemon's socket options
#         into IPv6 multicast routing, in the world of the host tests
#         (netinet6/tests/mroute6_world.cpp, whose doubles the link wraps
#         in; corpus/pim6, written by make_pim6_corpus.py).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs OR NOT MROUTE6_WRAP_OPTIONS)
  return()
endif()

set(NETINET6_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet6/fuzz)
set(pim6_exe ${NETINET_FUZZ_OUT}/pim6)
set(pim6_srcs ${NETINET6_FUZZ_DIR}/pim6_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet6/tests/mroute6_world.cpp)
file(GLOB NETINET6_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netinet6/*.h ${CMAKE_SOURCE_DIR}/netinet6/tests/*.h)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/pim6.work)
add_custom_command(OUTPUT ${pim6_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${pim6_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections ${MROUTE6_WRAP_OPTIONS} -lgtest -lpthread -o ${pim6_exe}
  DEPENDS ${pim6_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${NETINET6_FUZZ_HEADERS}
  COMMENT "Building the PIM fuzzer"
  VERBATIM)
add_custom_target(netinet6_fuzz_pim6 ALL DEPENDS ${pim6_exe})
add_test(NAME netinet6.fuzz.pim6
  COMMAND ${pim6_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/pim6.work ${NETINET6_FUZZ_DIR}/corpus/pim6)
set_tests_properties(netinet6.fuzz.pim6 PROPERTIES LABELS fuzz TIMEOUT 120)
