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

set(IP6IN_FUZZ_WRAPS
  -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_input -Wl,--wrap=pim6_input -Wl,--wrap=ip6_forward
  -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_ifawithifp -Wl,--wrap=ND_IFINFO -Wl,--wrap=ip6_mforward
  -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope)

include(${CMAKE_CURRENT_LIST_DIR}/fuzzer.cmake)
netinet6_fuzzer(ip6_input ${CMAKE_SOURCE_DIR}/netinet6/tests/ip6in_world.cpp inet_fuzz_objs IP6IN_FUZZ_WRAPS
  "Building the IPv6 fuzzer ip6_input")
netinet6_fuzzer(frag6 ${CMAKE_SOURCE_DIR}/netinet6/tests/ip6in_world.cpp inet_fuzz_objs IP6IN_FUZZ_WRAPS
  "Building the IPv6 fuzzer frag6")
