# libFuzzer targets of ICMPv6 and the MLD host, over the kernel objects the
# netinet fuzzers build (netinet/fuzz/fuzz.cmake, which must come first)
# less the Internet6 switch file, and the ICMPv6 host tests' world with its
# recorded IPv6 routines (--wrap, as tests/host/tests.cmake links them):
#   icmp6_input: ICMPv6 messages, errors quoting arbitrary headers, and
#          packets of any shape into icmp6_error (corpus/icmp6_input, made
#          by make_icmp6_corpus.py);
#   mld:   MLD queries, reports and done messages against joined groups,
#          their timers run out (corpus/mld, made by make_icmp6_corpus.py).
if(NOT SORVIK_FUZZ_CXX OR NOT inet_fuzz_objs)
  return()
endif()

set(icmp6_fuzz_objs)
foreach(obj ${inet_fuzz_objs})
  if(NOT obj MATCHES "/netinet6/in6_proto\\.cpp\\.o$" AND NOT obj MATCHES "${PSEUDO_IF_OBJ_REGEX}")
    list(APPEND icmp6_fuzz_objs ${obj})
  endif()
endforeach()
set(icmp6_fuzz_wraps
  ip6_output in6_cksum in6_setscope in6_clearscope sa6_recoverscope ip6_sprintf in6ifa_ifpforlinklocal
  in6_selectsrc ip6_getdstifaddr ip6_lasthdr ND_IFINFO nd6_ns_input nd6_na_input nd6_rs_input nd6_ra_input
  ni6_respond nd6_cache_lladdr nd6_is_addr_neighbor nd6_lookup nd6_option_init nd6_options sbappendaddr sorwakeup _Z7m_copymP4mbufiii
  microtime getmicrouptime)
list(TRANSFORM icmp6_fuzz_wraps PREPEND -Wl,--wrap=)

include(${CMAKE_CURRENT_LIST_DIR}/fuzzer.cmake)
foreach(name icmp6_input mld)
  netinet6_fuzzer(${name} "${CMAKE_SOURCE_DIR}/netinet6/tests/icmp6_host_world.cpp;${CMAKE_SOURCE_DIR}/net/tests/pseudo_absent.cpp"
    icmp6_fuzz_objs icmp6_fuzz_wraps
    "Building the netinet6 fuzzer ${name}")
endforeach()
