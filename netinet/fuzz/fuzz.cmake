# libFuzzer target of ARP input, built with clang over the kernel's host
# sources and the host stand-in machine (unused sections dropped at the
# link; the routing socket left out, its announcements dropped by the
# target), and run as a CTest test for a bounded time with a fixed seed
# from the seed corpus in corpus/ (made by make_arp_corpus.py with scapy).
# New inputs go to a work directory in the build tree.
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "ARP fuzzer: no clang++, not built")
  return()
endif()

set(NETINET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet/fuzz)
set(NETINET_FUZZ_OUT ${CMAKE_BINARY_DIR}/netinet-fuzz)
set(NETINET_FUZZ_TIME 20 CACHE STRING "Seconds the ARP fuzzer runs under ctest")
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/arp.work)
file(GLOB NETINET_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/netinet/*.h ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/net/tests/*.h
  ${CMAKE_SOURCE_DIR}/lib/libkern/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/*.h
  ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

set(arp_fuzz_kernel ${HOST_KERNEL_SOURCES})
list(FILTER arp_fuzz_kernel EXCLUDE REGEX "/arch/(arm/undefined|cats/fcom)[^/]*\\.cpp$")
list(FILTER arp_fuzz_kernel EXCLUDE REGEX "/net/rtsock\\.cpp$")
list(FILTER arp_fuzz_kernel EXCLUDE REGEX "\\.h$")
set(arp_fuzz_srcs ${arp_fuzz_kernel}
  ${NETINET_FUZZ_DIR}/arp_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
set(exe ${NETINET_FUZZ_OUT}/arp)
add_custom_command(OUTPUT ${exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing -DKERNEL_ALLOC_CHECK -fconstexpr-steps=100000000
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -ffunction-sections -fdata-sections
          -Wno-everything -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE} -I${CMAKE_SOURCE_DIR}/tests/host
          ${arp_fuzz_srcs} -Wl,--gc-sections -lgtest -lpthread -o ${exe}
  DEPENDS ${arp_fuzz_srcs} ${NETINET_FUZZ_HEADERS} ${HOST_SYSCALLS}
  COMMENT "Building the ARP fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_arp ALL DEPENDS ${exe})
add_test(NAME netinet.fuzz.arp
  COMMAND ${exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/arp.work ${NETINET_FUZZ_DIR}/corpus/arp)
set_tests_properties(netinet.fuzz.arp PROPERTIES LABELS fuzz TIMEOUT 120)
