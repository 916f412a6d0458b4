# libFuzzer targets of the IPv6 input paths, over the kernel objects the
# netinet fuzzers share (netinet/fuzz/fuzz.cmake) and the world of the
# IPv6 input host tests, with the same recorders linked in (--wrap):
#   ip6_input: packets through IPv6 input, options, routing headers and
#          reassembly into UDP6 and raw IPv6 input (corpus/ip6_input);
#   frag6: fragment sequences, timer ticks, limits and drains through
#          reassembly (corpus/frag6).
# The seed corpora are written by make_ip6_corpus.py.
if(NOT DEFINED inet_fuzz_objs)
  return()
endif()

set(NETINET6_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet6/fuzz)
file(GLOB NETINET6_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netinet6/*.h
  ${CMAKE_SOURCE_DIR}/netinet6/tests/*.h)
set(IP6IN_FUZZ_WRAPS
  -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_input -Wl,--wrap=pim6_input -Wl,--wrap=ip6_forward
  -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_ifawithifp -Wl,--wrap=ND_IFINFO -Wl,--wrap=ip6_mforward
  -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope)

function(inet6_fuzzer name)
  set(exe ${NETINET_FUZZ_OUT}/${name})
  set(srcs ${NETINET6_FUZZ_DIR}/${name}_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet6/tests/ip6in_world.cpp)
  file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/${name}.work)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${srcs} ${inet_fuzz_objs}
            -Wl,--gc-sections ${IP6IN_FUZZ_WRAPS} -lgtest -lpthread -o ${exe}
    DEPENDS ${srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS} ${NETINET6_FUZZ_HEADERS}
    COMMENT "Building the IPv6 fuzzer ${name}"
    VERBATIM)
  add_custom_target(netinet6_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME netinet6.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NETINET_FUZZ_OUT}/${name}.work ${NETINET6_FUZZ_DIR}/corpus/${name})
  set_tests_properties(netinet6.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
inet6_fuzzer(ip6_input)
inet6_fuzzer(frag6)
