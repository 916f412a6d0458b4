# libFuzzer targets of the IPv4 input paths, built with clang (the host
# test build uses g++) and run as CTest tests for a bounded time with a
# fixed seed from their seed corpora; new inputs go to work directories in
# the build tree.
#   reass: IPv4 reassembly, netinet/ip_reass.cpp over the doubles in
#          reass_fuzz.cpp (corpus/reass, written by gen_corpus.py);
#   arp:   ARP input over the kernel's host sources and the host stand-in
#          machine (unused sections dropped at the link; the routing socket
#          left out, its announcements dropped by the target; corpus/arp,
#          made by make_arp_corpus.py with scapy);
#   ip_input: Ethernet frames through IPv4 input to UDP, raw, ICMP and
#          IGMP sockets over the same sources (corpus/ip_input, made by
#          make_ip_input_corpus.py with scapy);
#   tcp_options: TCP option lists through the option parser and raw SACK
#          options into the SACK scoreboard of one connection block
#          (corpus/tcp_options, made by make_tcp_options_corpus.py).
#   filter_check: packets through the filter's per-packet check against
#          rule lists the input builds, the modules around it the
#          recorders of netinet/tests/ip_fil_test_world.cpp (--wrap)
#          (corpus/filter_check, made by make_filter_check_corpus.py).
#   filter_sync: the filter's synchronisation writes of arbitrary bytes
#          over doubles of its peers (corpus/filter_sync, made by
#          make_filter_sync_corpus.py); allocations return to their start.
#   filter_nat: packets through the NAT translation paths against map and
#          rdr rules and known sessions, each in a buffer of its own size
#          (corpus/filter_nat, made by make_filter_nat_corpus.py).
#   tcp_input: TCP segments into a listener, a connection and a vestige,
#          over the same sources less the other TCP parts, whose recording
#          doubles come from netinet/tests/tcpin_world.cpp (corpus/tcp_input,
#          made by make_tcp_input_corpus.py).
#   filter_pkt: the packet filter's packet description over chains cut
#          anywhere, each input described twice with different bytes past
#          the data (corpus/filter_pkt, written by
#          netinet/tests/ipf_pcap_gen.py with scapy).
#   filter_frag: trains of IPv4 and IPv6 fragments through the fragment
#          cache's three caches with the clock, the lock and the iterators
#          interleaved, the caches checked after every step
#          (corpus/filter_frag, made by make_filter_frag_corpus.py).
find_program(SORVIK_FUZZ_CXX NAMES clang++-14 clang++)
if(NOT SORVIK_FUZZ_CXX)
  message(STATUS "netinet fuzzers: no clang++, not built")
  return()
endif()

set(NETINET_FUZZ_DIR ${CMAKE_SOURCE_DIR}/netinet/fuzz)
set(NETINET_FUZZ_OUT ${CMAKE_BINARY_DIR}/netinet-fuzz)
set(NETINET_FUZZ_TIME 20 CACHE STRING "Seconds each netinet fuzzer runs under ctest")
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT} ${NETINET_FUZZ_OUT}/reass.work)
file(GLOB REASS_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/netinet/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

set(reass_exe ${NETINET_FUZZ_OUT}/reass)
set(reass_srcs ${NETINET_FUZZ_DIR}/reass_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/ip_reass.cpp)
add_custom_command(OUTPUT ${reass_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${reass_srcs} -o ${reass_exe}
  DEPENDS ${reass_srcs} ${REASS_FUZZ_HEADERS}
  COMMENT "Building netinet fuzzer reass"
  VERBATIM)
add_custom_target(netinet_fuzz_reass ALL DEPENDS ${reass_exe})
add_test(NAME netinet.fuzz.reass
  COMMAND ${reass_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/reass.work ${NETINET_FUZZ_DIR}/corpus/reass)
set_tests_properties(netinet.fuzz.reass PROPERTIES LABELS fuzz TIMEOUT 120)

file(GLOB NETINET_FUZZ_HEADERS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/netinet/*.h ${CMAKE_SOURCE_DIR}/netinet/fuzz/*.h
  ${CMAKE_SOURCE_DIR}/net/*.h ${CMAKE_SOURCE_DIR}/net/tests/*.h
  ${CMAKE_SOURCE_DIR}/lib/libkern/*.h ${CMAKE_SOURCE_DIR}/sys/*.h ${CMAKE_SOURCE_DIR}/tests/host/*.h
  ${CMAKE_SOURCE_DIR}/tests/host/machine/*.h)

# The kernel's host sources for the fuzzers over the whole stack, less the
# machine code the input paths never reach and the routing socket (its
# announcements dropped by each target).  Compiled once, a file at a time
# so that the build runs them in parallel, and shared by the targets.
set(inet_fuzz_kernel ${HOST_KERNEL_SOURCES})
list(FILTER inet_fuzz_kernel EXCLUDE REGEX "/arch/(arm/undefined|cats/fcom)[^/]*\\.cpp$")
list(FILTER inet_fuzz_kernel EXCLUDE REGEX "/net/rtsock\\.cpp$")
list(FILTER inet_fuzz_kernel EXCLUDE REGEX "\\.h$")
list(APPEND inet_fuzz_kernel
  ${CMAKE_SOURCE_DIR}/lib/libkern/tests/host_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_cpufunc.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/host_pmap_env.cpp
  ${CMAKE_SOURCE_DIR}/arch/arm/tests/trap_host_env.cpp
  ${HOST_MACHINE_SOURCES})
set(INET_FUZZ_FLAGS -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing -DKERNEL_ALLOC_CHECK
    -fconstexpr-steps=100000000 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -ffunction-sections -fdata-sections -Wno-everything -iquote${CMAKE_SOURCE_DIR} ${HOST_GEN_QUOTE}
    -I${CMAKE_SOURCE_DIR}/tests/host)
# The pseudo-interfaces' objects, which the targets built over part of the
# IPv6 layer leave out (net/tests/pseudo_absent.cpp stands in).
set(PSEUDO_IF_OBJ_REGEX
  "/(net/(if_vlan|if_bridge|if_bridge_rtable|if_bridge_ioctl|bridgestp|if_agr|if_agrether|ieee8023ad_lacp|if_tun|if_tap|if_gre|if_gif|if_stf|ip_encap)|netinet6?/in6?_gif)\\.cpp\\.o$")
set(inet_fuzz_objs)
set(inet_fuzz_launcher ${CCACHE_PROGRAM})
foreach(src ${inet_fuzz_kernel})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${src})
    set(rel gen/${rel})
  endif()
  set(obj ${NETINET_FUZZ_OUT}/obj/${rel}.o)
  get_filename_component(objdir ${obj} DIRECTORY)
  file(MAKE_DIRECTORY ${objdir})
  add_custom_command(OUTPUT ${obj}
    COMMAND ${inet_fuzz_launcher} ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src} ${HOST_SYSCALLS}
    DEPFILE ${obj}.d
    VERBATIM)
  list(APPEND inet_fuzz_objs ${obj})
endforeach()

# inet_fuzzer NAME SOURCE COMMENT: a target over the shared kernel objects,
# run under ctest from corpus/NAME.
function(inet_fuzzer name src comment)
  set(exe ${NETINET_FUZZ_OUT}/${name})
  file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/${name}.work)
  add_custom_command(OUTPUT ${exe}
    COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${src} ${inet_fuzz_objs}
            -Wl,--gc-sections -lgtest -lpthread -o ${exe}
    DEPENDS ${src} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS}
    COMMENT ${comment}
    VERBATIM)
  add_custom_target(netinet_fuzz_${name} ALL DEPENDS ${exe})
  add_test(NAME netinet.fuzz.${name}
    COMMAND ${exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${NETINET_FUZZ_OUT}/${name}.work ${NETINET_FUZZ_DIR}/corpus/${name})
  set_tests_properties(netinet.fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
inet_fuzzer(arp ${NETINET_FUZZ_DIR}/arp_fuzz.cpp "Building the ARP fuzzer")
inet_fuzzer(ip_input ${NETINET_FUZZ_DIR}/ip_input_fuzz.cpp "Building the IPv4 input fuzzer")
inet_fuzzer(tcp_options ${NETINET_FUZZ_DIR}/tcp_options_fuzz.cpp "Building the TCP options fuzzer")
inet_fuzzer(filter_pkt ${NETINET_FUZZ_DIR}/filter_pkt_fuzz.cpp "Building the filter packet-description fuzzer")
inet_fuzzer(filter_frag ${NETINET_FUZZ_DIR}/filter_frag_fuzz.cpp "Building the filter fragment-cache fuzzer")

# tcp_input: the shared objects less the TCP parts TCP input's world
# replaces with doubles.
set(tcpin_fuzz_objs)
foreach(obj ${inet_fuzz_objs})
  if(obj MATCHES "${IP_FILTER_SOURCE_REGEX}\\.o$")
  elseif(NOT obj MATCHES "/netinet/tcp_[^/]*\\.cpp\\.o$" OR obj MATCHES "/netinet/tcp_input(_state)?\\.cpp\\.o$")
    list(APPEND tcpin_fuzz_objs ${obj})
  endif()
endforeach()
set(tcp_input_exe ${NETINET_FUZZ_OUT}/tcp_input)
set(tcp_input_srcs ${NETINET_FUZZ_DIR}/tcp_input_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/tests/tcpin_world.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/tcp6_row_doubles.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/tcp_input.work)
add_custom_command(OUTPUT ${tcp_input_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${tcp_input_srcs} ${tcpin_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${tcp_input_exe}
  DEPENDS ${tcp_input_srcs} ${tcpin_fuzz_objs} ${NETINET_FUZZ_HEADERS}
          ${CMAKE_SOURCE_DIR}/netinet/tests/tcpin_world.h
  COMMENT "Building the TCP input fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_tcp_input ALL DEPENDS ${tcp_input_exe})
add_test(NAME netinet.fuzz.tcp_input
  COMMAND ${tcp_input_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/tcp_input.work ${NETINET_FUZZ_DIR}/corpus/tcp_input)
set_tests_properties(netinet.fuzz.tcp_input PROPERTIES LABELS fuzz TIMEOUT 120)

# filter_check: the shared objects less the filter's rule code, which it
# compiles itself beside the test world.
include(${CMAKE_SOURCE_DIR}/netinet/tests/ip_fil_wraps.cmake)
set(filter_fuzz_objs ${inet_fuzz_objs})
list(FILTER filter_fuzz_objs EXCLUDE REGEX "/netinet/ip_fil_(rule|scan|check)\\.cpp\\.o$")
set(filter_check_exe ${NETINET_FUZZ_OUT}/filter_check)
set(filter_check_srcs ${NETINET_FUZZ_DIR}/filter_check_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/tests/ip_fil_test_world.cpp)
foreach(src ${FILTER_RULES_SOURCES})
  list(APPEND filter_check_srcs ${CMAKE_SOURCE_DIR}/${src})
endforeach()
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_check.work)
add_custom_command(OUTPUT ${filter_check_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${filter_check_srcs} ${filter_fuzz_objs}
          -Wl,--gc-sections ${FILTER_RULES_WRAP_OPTIONS} -lgtest -lpthread -o ${filter_check_exe}
  DEPENDS ${filter_check_srcs} ${filter_fuzz_objs} ${NETINET_FUZZ_HEADERS}
          ${CMAKE_SOURCE_DIR}/netinet/tests/ip_fil_test_world.h
  COMMENT "Building the filter check fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_check ALL DEPENDS ${filter_check_exe})
add_test(NAME netinet.fuzz.filter_check
  COMMAND ${filter_check_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_check.work ${NETINET_FUZZ_DIR}/corpus/filter_check)
set_tests_properties(netinet.fuzz.filter_check PROPERTIES LABELS fuzz TIMEOUT 120)

# filter_sync: writes of arbitrary bytes into the filter's synchronisation
# device, netinet/ip_sync.cpp over the doubles in filter_sync_fuzz.cpp
# (corpus/filter_sync, written by make_filter_sync_corpus.py).
set(filter_sync_exe ${NETINET_FUZZ_OUT}/filter_sync)
set(filter_sync_srcs ${NETINET_FUZZ_DIR}/filter_sync_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/ip_sync.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_sync.work)
add_custom_command(OUTPUT ${filter_sync_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${filter_sync_srcs} -o ${filter_sync_exe}
  DEPENDS ${filter_sync_srcs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building netinet fuzzer filter_sync"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_sync ALL DEPENDS ${filter_sync_exe})
add_test(NAME netinet.fuzz.filter_sync
  COMMAND ${filter_sync_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_sync.work ${NETINET_FUZZ_DIR}/corpus/filter_sync)
set_tests_properties(netinet.fuzz.filter_sync PROPERTIES LABELS fuzz TIMEOUT 120)
include(${CMAKE_SOURCE_DIR}/netinet6/fuzz/pktopts.cmake)
include(${CMAKE_SOURCE_DIR}/net/fuzz/fuzz.cmake)

# filter_objects: control records of every object type through the
# filter's object transport and rule records through rule loading and
# iteration, over the shared objects plus the filter's control, instance
# and rule code (those not already among them) and the doubles of the
# filter parts it does not build (corpus/filter_objects, made by
# make_filter_objects_corpus.py).
set(filter_objects_srcs ${NETINET_FUZZ_DIR}/filter_objects_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/ip_fil_ctl_doubles.cpp)
# NAT rule and save records go through the NAT device (filter_nat_intake.cpp)
# over the whole of NAT.
list(APPEND filter_objects_srcs ${NETINET_FUZZ_DIR}/filter_nat_intake.cpp)
set(filter_objects_nat ${IPF_NAT_CTL_SOURCES} netinet/ip_nat.cpp netinet/ip_nat_add.cpp netinet/ip_nat_wire.cpp
  netinet/ip_nat_cksum.cpp netinet/ip_nat_out.cpp netinet/ip_nat_in.cpp netinet/ip_nat_icmp.cpp
  netinet/ip_fil_scan.cpp netinet/ip_fil_check.cpp)
foreach(src ${IPF_CONTROL_SOURCES} netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_rule.cpp
    ${filter_objects_nat})
  if(NOT ${CMAKE_SOURCE_DIR}/${src} IN_LIST inet_fuzz_kernel AND NOT ${src} IN_LIST inet_fuzz_kernel)
    list(APPEND filter_objects_srcs ${CMAKE_SOURCE_DIR}/${src})
  endif()
endforeach()
set(filter_objects_exe ${NETINET_FUZZ_OUT}/filter_objects)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_objects.work)
add_custom_command(OUTPUT ${filter_objects_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${filter_objects_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${filter_objects_exe}
  DEPENDS ${filter_objects_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building the filter objects fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_objects ALL DEPENDS ${filter_objects_exe})
add_test(NAME netinet.fuzz.filter_objects
  COMMAND ${filter_objects_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_objects.work ${NETINET_FUZZ_DIR}/corpus/filter_objects)
set_tests_properties(netinet.fuzz.filter_objects PROPERTIES LABELS fuzz TIMEOUT 120)

# filter_nat: packets through the NAT translation paths against map, rdr
# and split rdr rules and the sessions of three flows, over the shared
# objects less the filter's own (only the stand-ins stay) and the NAT
# translation tests' world and doubles (corpus/filter_nat, made by
# make_filter_nat_corpus.py).
set(filter_nat_objs ${inet_fuzz_objs})
list(FILTER filter_nat_objs EXCLUDE REGEX "/netinet/ip_(nat|fil|log|auth|sync|state|frag|lookup|proxy|[a-z0-9]+_pxy)[^/]*\\.cpp\\.o$")
list(FILTER filter_nat_objs EXCLUDE REGEX "/netinet/(ip_pool|radix_ipf|ip_htable|ip_dstlist)[^/]*\\.cpp\\.o$")
set(filter_nat_srcs ${NETINET_FUZZ_DIR}/filter_nat_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/ip_nat_xlate_world.cpp ${CMAKE_SOURCE_DIR}/netinet/tests/ip_nat_xlate_doubles.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/ip_proxy_absent.cpp)
list(APPEND filter_nat_srcs ${CMAKE_SOURCE_DIR}/netinet/tests/ip_frag_none.cpp)
foreach(src netinet/ip_nat_cksum.cpp netinet/ip_nat_out.cpp netinet/ip_nat_in.cpp netinet/ip_nat_icmp.cpp)
  list(APPEND filter_nat_srcs ${CMAKE_SOURCE_DIR}/${src})
endforeach()
set(filter_nat_exe ${NETINET_FUZZ_OUT}/filter_nat)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_nat.work)
add_custom_command(OUTPUT ${filter_nat_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${filter_nat_srcs} ${filter_nat_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${filter_nat_exe}
  DEPENDS ${filter_nat_srcs} ${filter_nat_objs} ${NETINET_FUZZ_HEADERS}
          ${CMAKE_SOURCE_DIR}/netinet/tests/ip_nat_xlate_world.h
  COMMENT "Building the filter NAT fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_nat ALL DEPENDS ${filter_nat_exe})
add_test(NAME netinet.fuzz.filter_nat
  COMMAND ${filter_nat_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_nat.work ${NETINET_FUZZ_DIR}/corpus/filter_nat)
set_tests_properties(netinet.fuzz.filter_nat PROPERTIES LABELS fuzz TIMEOUT 120)

# filter_compat: old control records of every type and version through the
# conversions of netinet/ip_fil_compat*.cpp over the doubles in
# filter_compat_fuzz.cpp (corpus/filter_compat, written by
# make_filter_compat_corpus.py).
set(filter_compat_exe ${NETINET_FUZZ_OUT}/filter_compat)
set(filter_compat_srcs ${NETINET_FUZZ_DIR}/filter_compat_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/ip_fil_compat.cpp
  ${CMAKE_SOURCE_DIR}/netinet/ip_fil_compat_rec.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_compat.work)
add_custom_command(OUTPUT ${filter_compat_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${filter_compat_srcs} -o ${filter_compat_exe}
  DEPENDS ${filter_compat_srcs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building netinet fuzzer filter_compat"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_compat ALL DEPENDS ${filter_compat_exe})
add_test(NAME netinet.fuzz.filter_compat
  COMMAND ${filter_compat_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_compat.work ${NETINET_FUZZ_DIR}/corpus/filter_compat)
set_tests_properties(netinet.fuzz.filter_compat PROPERTIES LABELS fuzz TIMEOUT 120)
# filter_tcp: TCP segments through the state table's window and state
# check against one entry, and ICMP and ICMPv6 errors against a table of
# five, over the shared objects less the filter's own, the filter instance
# and the state TCP tests' doubles (corpus/filter_tcp, made by
# make_filter_tcp_corpus.py).
set(filter_tcp_objs ${inet_fuzz_objs})
list(FILTER filter_tcp_objs EXCLUDE REGEX "/netinet/ip_(nat|fil|log|auth|sync|state|frag|lookup|proxy|pool|htable|dstlist|[a-z0-9]+_pxy)[^/]*\\.cpp\\.o$")
set(filter_tcp_srcs ${NETINET_FUZZ_DIR}/filter_tcp_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/ipf_core_doubles.cpp ${CMAKE_SOURCE_DIR}/netinet/tests/ip_state_tcp_doubles.cpp)
foreach(src netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_pkt.cpp netinet/ip_nat_cksum.cpp
    netinet/ip_state_tcp.cpp netinet/ip_state_icmp.cpp)
  list(APPEND filter_tcp_srcs ${CMAKE_SOURCE_DIR}/${src})
endforeach()
set(filter_tcp_exe ${NETINET_FUZZ_OUT}/filter_tcp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_tcp.work)
add_custom_command(OUTPUT ${filter_tcp_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${filter_tcp_srcs} ${filter_tcp_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${filter_tcp_exe}
  DEPENDS ${filter_tcp_srcs} ${filter_tcp_objs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building the filter TCP tracking fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_tcp ALL DEPENDS ${filter_tcp_exe})
add_test(NAME netinet.fuzz.filter_tcp
  COMMAND ${filter_tcp_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_tcp.work ${NETINET_FUZZ_DIR}/corpus/filter_tcp)
set_tests_properties(netinet.fuzz.filter_tcp PROPERTIES LABELS fuzz TIMEOUT 120)
# filter_state: the state table of a whole filter instance under a random
# order of creations, checks, expiry, flushes and resizes of packets the
# input shapes (corpus/filter_state, written by make_filter_state_corpus.py).
inet_fuzzer(filter_state ${NETINET_FUZZ_DIR}/filter_state_fuzz.cpp "Building the filter state-table fuzzer")
# filter_radix: the address pools' radix tree, netinet/radix_ipf.cpp, under
# programs of inserts, deletes, matches and deleting walks checked against
# a brute-force longest-prefix list (corpus/filter_radix, written by
# make_filter_radix_corpus.py).
set(filter_radix_exe ${NETINET_FUZZ_OUT}/filter_radix)
set(filter_radix_srcs ${NETINET_FUZZ_DIR}/filter_radix_fuzz.cpp ${CMAKE_SOURCE_DIR}/netinet/radix_ipf.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_radix.work)
add_custom_command(OUTPUT ${filter_radix_exe}
  COMMAND ${SORVIK_FUZZ_CXX} -std=c++20 -O1 -g -funsigned-char -fno-strict-aliasing
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
          -iquote${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/tests/host
          ${filter_radix_srcs} -o ${filter_radix_exe}
  DEPENDS ${filter_radix_srcs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building netinet fuzzer filter_radix"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_radix ALL DEPENDS ${filter_radix_exe})
add_test(NAME netinet.fuzz.filter_radix
  COMMAND ${filter_radix_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_radix.work ${NETINET_FUZZ_DIR}/corpus/filter_radix)
set_tests_properties(netinet.fuzz.filter_radix PROPERTIES LABELS fuzz TIMEOUT 120)

# filter_proxies2: payloads of the application proxies for remote shell,
# NetBIOS, IRC DCC, RealAudio, PPTP, IKE, DNS and the RPC binder cut into
# segments and chains anywhere, over the shared objects less the filter's
# own and the proxies' test world with its NAT and state doubles
# (corpus/filter_proxies2, made by make_filter_proxies2_corpus.py).
set(filter_proxies2_objs ${inet_fuzz_objs})
list(FILTER filter_proxies2_objs EXCLUDE REGEX "/netinet/(ip_(nat|fil|log|auth|sync|state|frag|lookup|pool|htable|dstlist|proxy)[^/]*|ip_[a-z0-9]+_pxy|radix_ipf[^/]*)\\.cpp\\.o$")
set(filter_proxies2_srcs ${NETINET_FUZZ_DIR}/filter_proxies2_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/netinet/tests/ip_pxy_world.cpp)
foreach(src netinet/ip_fil_queue.cpp ${IPF_PROXIES_SOURCES})
  list(APPEND filter_proxies2_srcs ${CMAKE_SOURCE_DIR}/${src})
endforeach()
set(filter_proxies2_exe ${NETINET_FUZZ_OUT}/filter_proxies2)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_proxies2.work)
add_custom_command(OUTPUT ${filter_proxies2_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer -DPXY_PYTHON="python3" -DPXY_CHECKER="none"
          ${filter_proxies2_srcs} ${filter_proxies2_objs} -Wl,--gc-sections -lgtest -lpthread -o ${filter_proxies2_exe}
  DEPENDS ${filter_proxies2_srcs} ${filter_proxies2_objs} ${NETINET_FUZZ_HEADERS}
          ${CMAKE_SOURCE_DIR}/netinet/tests/ip_pxy_world.h
  COMMENT "Building the filter proxies fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_proxies2 ALL DEPENDS ${filter_proxies2_exe})
add_test(NAME netinet.fuzz.filter_proxies2
  COMMAND ${filter_proxies2_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_proxies2.work ${NETINET_FUZZ_DIR}/corpus/filter_proxies2)
set_tests_properties(netinet.fuzz.filter_proxies2 PROPERTIES LABELS fuzz TIMEOUT 120)
# filter_proxies: application-proxy payloads split into segments through
# the proxy frame's packet road over a whole filter instance (the shared
# objects hold the filter, NAT and the proxies); a kind byte picks the
# proxy (corpus/filter_proxies, made by make_filter_proxies_corpus.py).
set(filter_proxies_exe ${NETINET_FUZZ_OUT}/filter_proxies)
set(filter_proxies_srcs ${NETINET_FUZZ_DIR}/filter_proxies_fuzz.cpp)
file(MAKE_DIRECTORY ${NETINET_FUZZ_OUT}/filter_proxies.work)
add_custom_command(OUTPUT ${filter_proxies_exe}
  COMMAND ${SORVIK_FUZZ_CXX} ${INET_FUZZ_FLAGS} -fsanitize=fuzzer ${filter_proxies_srcs} ${inet_fuzz_objs}
          -Wl,--gc-sections -lgtest -lpthread -o ${filter_proxies_exe}
  DEPENDS ${filter_proxies_srcs} ${inet_fuzz_objs} ${NETINET_FUZZ_HEADERS}
  COMMENT "Building the filter proxies fuzzer"
  VERBATIM)
add_custom_target(netinet_fuzz_filter_proxies ALL DEPENDS ${filter_proxies_exe})
add_test(NAME netinet.fuzz.filter_proxies
  COMMAND ${filter_proxies_exe} -max_total_time=${NETINET_FUZZ_TIME} -seed=1 -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 ${NETINET_FUZZ_OUT}/filter_proxies.work ${NETINET_FUZZ_DIR}/corpus/filter_proxies)
set_tests_properties(netinet.fuzz.filter_proxies PROPERTIES LABELS fuzz TIMEOUT 120)
