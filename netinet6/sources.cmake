# Registered beside the code; included from cmake/kernel-sources.cmake.

# -- IPv6 source and route selection with the address-selection policy
# table, IPv6 pcbs, UDP over IPv6
list(APPEND KERNEL_MI_SOURCES netinet6/in6_src.cpp netinet6/in6_pcb.cpp netinet6/udp6_usrreq.cpp)
# -- IPv6 routers, prefixes and address autoconfiguration; the
# neighbour-discovery requests and lists; the node-information responder
list(APPEND KERNEL_MI_SOURCES netinet6/nd6_rtr.cpp netinet6/nd6_ctl.cpp netinet6/icmp6_ni.cpp)

# -- ICMPv6: input, errors, replies, redirects and path MTU; the IPv6 group
# records and the MLD host
list(APPEND KERNEL_MI_SOURCES netinet6/icmp6.cpp netinet6/mld6.cpp)
# -- raw IPv6 sockets and IPv6 multicast routing with PIM input
list(APPEND KERNEL_MI_SOURCES netinet6/raw_ip6.cpp netinet6/ip6_mroute.cpp)
# -- the Internet6 domain, IPv6 input with its extension headers,
# fragment reassembly and the net.inet6.ip6 tree
list(APPEND KERNEL_MI_SOURCES
  netinet6/in6_proto.cpp
  netinet6/in6_addr.cpp
  netinet6/ip6_input.cpp
  netinet6/dest6.cpp
  netinet6/route6.cpp
  netinet6/frag6.cpp
  netinet6/ip6_sysctl.cpp)
# -- IPv6 neighbour discovery: the neighbour cache, address resolution and
# the option parser; solicitations, advertisements and duplicate address
# detection
list(APPEND KERNEL_MI_SOURCES netinet6/nd6.cpp netinet6/nd6_nbr.cpp)

# -- IPv6 output and fragmentation, packet and socket options, forwarding
# and the standalone flow cache, identifiers and flow labels, the
# checksum and the offload emulation
list(APPEND KERNEL_MI_SOURCES
  netinet6/ip6_output.cpp
  netinet6/ip6_pktopts.cpp
  netinet6/ip6_forward.cpp
  netinet6/ip6_flow.cpp
  netinet6/ip6_id.cpp
  netinet6/in6_cksum.cpp
  netinet6/in6_offload.cpp)

# -- IPv6 interface addresses, their ioctls and routes, scope zones,
# interface attach with identifiers and temporary identifiers
list(APPEND KERNEL_MI_SOURCES
  netinet6/in6.cpp
  netinet6/scope6.cpp
  netinet6/in6_ifattach.cpp
  netinet6/in6_control.cpp)
# -- IPv6 addresses over etest0 and etest1 with the clock running: zones,
# link events, temporary identifiers
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/in6_board_test.cpp)
# -- neighbour discovery, detection, advertisements and MLD over etest6
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/nd6_board_test.cpp)
# -- ICMPv6 replies over etest8 and etest9 as the peer's route moves
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/icmp6_reflect_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES netinet6/tests/nd6_bench.cpp netinet6/tests/icmp6_bench.cpp)
list(APPEND KERNEL_BENCH_SOURCES netinet6/tests/ip6_bench.cpp)
# -- UDP, TCP and raw IPv6 sockets over lo0 with the clock running
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/inet6_board_test.cpp)
# -- IPv6 addresses on the emulator's Tulip as its cable is pulled and put
# back (runs only when named)
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet6/tests/in6link_board_test.cpp)
