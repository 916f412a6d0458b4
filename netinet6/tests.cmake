# Registered beside the code; included from tests/host/tests.cmake.
kernel_host_program(icmp6_host_tests kernel.icmp6 "${ICMP6_HOST_KERNEL_SOURCES}"
  netinet6/tests/icmp6_host_world.cpp netinet6/tests/icmp6_host_test.cpp netinet6/tests/mld6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(icmp6_host_tests PRIVATE
  -Wl,--wrap=ip6_output -Wl,--wrap=in6_cksum -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope
  -Wl,--wrap=sa6_recoverscope -Wl,--wrap=ip6_sprintf -Wl,--wrap=in6ifa_ifpforlinklocal -Wl,--wrap=in6_selectsrc
  -Wl,--wrap=ip6_getdstifaddr -Wl,--wrap=ip6_lasthdr -Wl,--wrap=ND_IFINFO -Wl,--wrap=nd6_ns_input
  -Wl,--wrap=nd6_na_input -Wl,--wrap=nd6_rs_input -Wl,--wrap=nd6_ra_input -Wl,--wrap=ni6_respond
  -Wl,--wrap=nd6_cache_lladdr -Wl,--wrap=nd6_is_addr_neighbor -Wl,--wrap=nd6_lookup -Wl,--wrap=nd6_option_init -Wl,--wrap=nd6_options -Wl,--wrap=sbappendaddr
  -Wl,--wrap=sorwakeup -Wl,--wrap=_Z7m_copymP4mbufiii -Wl,--wrap=microtime -Wl,--wrap=getmicrouptime)
add_dependencies(kernel_host_tests icmp6_host_tests)
# ---- in6addr: IPv6 interface addresses, scope zones, interface attach
# and the address ioctls over interfaces of the tests' own and an IPv6
# routing table of the test's domain; duplicate address detection's
# starts and stops are recorded and group joins fail on demand (--wrap)
# on their way to their owners.
kernel_host_program(in6addr_host_tests kernel.in6addr "${HOST_KERNEL_SOURCES}"
  netinet6/tests/in6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(in6addr_host_tests PRIVATE -Wl,--wrap=nd6_dad_start -Wl,--wrap=nd6_dad_stop
  -Wl,--wrap=in6_joingroup)
add_dependencies(kernel_host_tests in6addr_host_tests)
# ---- in6pcb: IPv6 pcbs, source selection and UDP over IPv6 through the
# socket layer, over a family-24 domain of the tests' own; IPv6 and IPv4
# output, ICMPv6 errors, path-MTU updates and IPv4 source selection go to
# the tests' recorders (--wrap), whoever defines them.
kernel_host_program(in6pcb_host_tests kernel.in6pcb "${HOST_KERNEL_SOURCES}"
  netinet6/tests/in6pcb_setup.cpp
  netinet6/tests/in6_pcb_host_test.cpp
  netinet6/tests/in6_src_host_test.cpp
  netinet6/tests/udp6_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(in6pcb_host_tests PRIVATE
  -Wl,--wrap=ip6_output -Wl,--wrap=ip_output -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_mtudisc_update
  -Wl,--wrap=in_selectsrc -Wl,--wrap=icmp_error -Wl,--wrap=ip6_savecontrol
  -Wl,--wrap=in6_leavegroup)
add_dependencies(kernel_host_tests in6pcb_host_tests)
# ---- nd6rtr: router advertisements into the router and prefix lists,
# autoconfigured and temporary addresses, the neighbour-discovery requests
# and lists, node-information replies; over interfaces of the tests' own,
# with the routing table, the neighbour cache, the address layer, the
# option parser and ICMPv6 output linked to the tests' doubles (--wrap).
kernel_host_program(nd6rtr_host_tests kernel.nd6rtr "${HOST_KERNEL_SOURCES}"
  netinet6/tests/nd6rtr_world.cpp netinet6/tests/nd6_rtr_host_test.cpp netinet6/tests/nd6_ctl_host_test.cpp
  netinet6/tests/icmp6_ni_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(nd6rtr_host_tests PRIVATE
  -Wl,--wrap=kmem_alloc -Wl,--wrap=rtrequest -Wl,--wrap=rtalloc1 -Wl,--wrap=rt_walktree -Wl,--wrap=rt_missmsg
  -Wl,--wrap=nd6_lookup -Wl,--wrap=nd6_lookup1 -Wl,--wrap=ND_IFINFO -Wl,--wrap=nd6_linkmtu
  -Wl,--wrap=nd6_options -Wl,--wrap=icmp6_statinc -Wl,--wrap=icmp6_reflect -Wl,--wrap=in6_update_ifa
  -Wl,--wrap=in6_purgeaddr -Wl,--wrap=in6ifa_ifpwithaddr -Wl,--wrap=in6ifa_ifpforlinklocal
  -Wl,--wrap=in6_get_tmpifid -Wl,--wrap=nd6_cache_lladdr)
add_dependencies(kernel_host_tests nd6rtr_host_tests)
# ---- ip6in: the Internet6 switch, IPv6 input with its extension headers and
# reassembly, over interfaces, addresses and routes of the tests' own; what
# input hands to ICMPv6, the upper protocols, forwarding, zones, groups and
# neighbour discovery goes to the tests' recorders (--wrap), whoever
# defines them.
kernel_host_program(ip6in_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet6/tests/ip6in_world.cpp
  netinet6/tests/in6_proto_host_test.cpp
  netinet6/tests/ip6_input_host_test.cpp
  netinet6/tests/frag6_host_test.cpp
  netinet6/tests/ip6_savecontrol_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ip6in_host_tests PRIVATE
  -Wl,--wrap=icmp6_error -Wl,--wrap=udp6_input -Wl,--wrap=rip6_input -Wl,--wrap=icmp6_input
  -Wl,--wrap=pim6_input -Wl,--wrap=ip6_forward -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_ifawithifp
  -Wl,--wrap=ND_IFINFO -Wl,--wrap=ip6_mforward -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope)
add_dependencies(kernel_host_tests ip6in_host_tests)
# Every case in one process too, twice over: state a case leaves behind (a
# soft interrupt's handle, a log line's rate limit) must not trip a later one.
add_test(NAME kernel.ip6in.one_process COMMAND ip6in_host_tests --gtest_repeat=2)
# ---- ip6out: IPv6 output, fragmentation, packet and socket options,
# forwarding, the flow cache, identifiers, checksums and offload emulation
# to a fake interface with routes of the tests' own.
kernel_host_program(ip6out_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet6/tests/ip6_output_host_test.cpp
  netinet6/tests/ip6_pktopts_host_test.cpp
  netinet6/tests/ip6_forward_host_test.cpp
  netinet6/tests/in6_cksum_host_test.cpp
  netinet6/tests/ip6out_wraps.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ip6out_host_tests PRIVATE
  -Wl,--wrap=nd6_output -Wl,--wrap=icmp6_error -Wl,--wrap=icmp6_redirect_output -Wl,--wrap=nd6_is_addr_neighbor
  -Wl,--wrap=looutput -Wl,--wrap=ip6_hopopts_input -Wl,--wrap=in6_setscope -Wl,--wrap=in6_clearscope
  -Wl,--wrap=sa6_recoverscope -Wl,--wrap=in6_lookup_multi -Wl,--wrap=in6_joingroup -Wl,--wrap=in6_leavegroup
  -Wl,--wrap=in6_ifawithifp)
add_dependencies(kernel_host_tests ip6out_host_tests)
kernel_host_program(nd6_host_tests kernel "${ND6_HOST_SOURCES}"
  netinet6/nd6.cpp netinet6/nd6_nbr.cpp
  netinet6/tests/nd6_host_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  netinet6/tests/nd6_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests nd6_host_tests)
# As ip6in's: every case in one process, twice over.
add_test(NAME kernel.nd6.one_process COMMAND nd6_host_tests --gtest_repeat=2)
