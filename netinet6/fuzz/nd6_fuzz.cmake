# libFuzzer target of neighbour discovery, over the IPv4 fuzzers' shared
# kernel objects (netinet/fuzz/fuzz.cmake) less the other IPv6 code, whose
# services the target's own doubles give:
#   nd6: solicitations, advertisements, router messages and redirects with
#        options (corpus/nd6, made by make_nd6_corpus.py with scapy).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  return()
endif()
set(ND6_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet6/fuzz)
set(nd6_fuzz_objs)
foreach(obj ${inet_fuzz_objs})
  if(NOT obj MATCHES "/netinet6/[^/]*\\.cpp\\.o$" OR obj MATCHES "/netinet6/(nd6|nd6_nbr)\\.cpp\\.o$")
    if(NOT obj MATCHES "${PSEUDO_IF_OBJ_REGEX}" AND NOT obj MATCHES "${IP_FILTER_SOURCE_REGEX}\\.o$")
      list(APPEND nd6_fuzz_objs ${obj})
    endif()
  endif()
endforeach()
file(GLOB ND6_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netinet6/*.h)
set(nd6_doubles ${CMAKE_SOURCE_DIR}/netinet6/tests/nd6_host_doubles.cpp
  ${CMAKE_SOURCE_DIR}/netinet6/tests/inet6_absent_doubles.cpp ${CMAKE_SOURCE_DIR}/net/tests/pseudo_absent.cpp)
set(nd6_exe ${NETINET_FUZZ_OUT}/nd6)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/nd6.work)
add_custom_command(OUTPUT ${nd6_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${ND6_FUZZ_DIR}/nd6_fuzz.cpp ${nd6_doubles} ${nd6_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${nd6_exe}
  DEPENDS ${ND6_FUZZ_DIR}/nd6_fuzz.cpp ${nd6_doubles} ${nd6_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${ND6_FUZZ_HEADERS}
  COMMENT "Building the neighbour-discovery fuzzer"
  VERBATIM)
add_custom_target(netinet6_fuzz_nd6 ALL DEPENDS ${nd6_exe})
add_test(NAME netinet6.fuzz.nd6
  COMMAND ${nd6_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/nd6.work ${ND6_FUZZ_DIR}/corpus/nd6)
set_tests_properties(netinet6.fuzz.nd6 PROPERTIES LABELS fuzz TIMEOUT 120)
