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

include(${CMAKE_CURRENT_LIST_DIR}/fuzzer.cmake)
netinet6_fuzzer(pim6 ${CMAKE_SOURCE_DIR}/netinet6/tests/mroute6_world.cpp inet_fuzz_objs MROUTE6_WRAP_OPTIONS
  "Building the PIM fuzzer")
