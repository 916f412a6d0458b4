# Registered beside the code; included from cmake/kernel-sources.cmake.

# -- the Internet domain and IPv4 input and forwarding
list(APPEND KERNEL_MI_SOURCES netinet/in_proto.cpp netinet/ip_input.cpp)

# -- Internet protocol control blocks: the pcb tables, bind, connect and
# the lookups; ephemeral port selection; the connection-list and
# port-range sysctl handlers
list(APPEND KERNEL_MI_SOURCES netinet/in_pcb.cpp netinet/portalgo.cpp netinet/in_pcb_sysctl.cpp)

# -- UDP over IPv4 and raw IPv4 sockets
list(APPEND KERNEL_MI_SOURCES netinet/udp_usrreq.cpp netinet/raw_ip.cpp)

# -- TCP: connection blocks and control input, segment sizes and initial
# sequence numbers, the clock and timers, options and the RTT estimator,
# input and the connection state machine, the reassembly queue, the SACK
# scoreboard, the SYN cache, output and congestion control, user requests
# and socket options, the net.inet.tcp and net.inet6.tcp6 trees, and the
# vestigial TIME_WAIT store
list(APPEND KERNEL_MI_SOURCES
  netinet/tcp_subr.cpp
  netinet/tcp_mss.cpp
  netinet/tcp_timer.cpp
  netinet/tcp_options.cpp
  netinet/tcp_input.cpp
  netinet/tcp_input_state.cpp
  netinet/tcp_reass.cpp
  netinet/tcp_sack.cpp
  netinet/tcp_syncache.cpp
  netinet/tcp_output.cpp
  netinet/tcp_congctl.cpp
  netinet/tcp_usrreq.cpp
  netinet/tcp_sysctl.cpp
  netinet/tcp_vtw.cpp)

# -- ICMP and the IGMP host
list(APPEND KERNEL_MI_SOURCES netinet/ip_icmp.cpp netinet/igmp.cpp)

# -- ARP and reverse ARP for IPv4, and the arp domain
list(APPEND KERNEL_MI_SOURCES netinet/if_arp.cpp)

# -- IPv4 output and fragmentation, fragment reassembly, random
# identifications, the Internet checksums and the offload emulation
list(APPEND KERNEL_MI_SOURCES
  netinet/ip_output.cpp
  netinet/ip_reass.cpp
  netinet/ip_id.cpp
  netinet/in_cksum.cpp
  netinet/in4_cksum.cpp
  netinet/in_offload.cpp)

# -- IPv4 interface addresses, their ioctls and routes, the group records;
# the IP-level socket options
list(APPEND KERNEL_MI_SOURCES netinet/in.cpp netinet/ip_sockopt.cpp)
# -- IPv4, ARP, IGMP and AppleTalk over etest with the clock running, and
# UDP and raw sockets over lo0
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/inet_board_test.cpp)
# -- TCP's board cases over etest1 through the segment-script harness
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/tcp_script.cpp netinet/tests/tcp_board_test.cpp)
# -- TCP between kernel sockets over lo0 with the clock running
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/tcp_lo0_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/inet_bench.cpp netinet/tests/tcp_bench.cpp)
list(APPEND HOST_ONLY_TESTS
  netinet/tests/in_cksum_host_test.cpp
  netinet/tests/ip_reass_host_test.cpp
  netinet/tests/ip_output_host_test.cpp)
# -- IP filter control: the object transport and iteration tokens, the
# control commands and rule loading, the filter device with its hooks and
# timer, and the packets the filter makes or routes itself.  They join
# the kernel together with the filter's instance and rule code, which they
# call (until then the filter's host tests and fuzzer build them).
set(IPF_CONTROL_SOURCES
  netinet/ip_fil_obj.cpp
  netinet/ip_fil_ioctl.cpp
  netinet/ip_fil_kern.cpp
  netinet/ip_fil_send.cpp)

# -- IP filter: the state table (creation, lookup and matching, the
# per-packet check, removal, expiry, flushes, resizing, the entry's wire
# form and what synchronisation asks of it)
list(APPEND KERNEL_MI_SOURCES netinet/ip_state.cpp)
# -- the cost of one established TCP segment hitting its state entry
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/ip_state_bench.cpp)
# -- the state table on the board: keep state against a default-block policy
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_state_board_test.cpp)
# -- IP filter: TCP tracking of state entries (window check, state machine
# and timeout queues, options, new initial sequence numbers) and ICMP
# errors matched against states
list(APPEND KERNEL_MI_SOURCES netinet/ip_state_tcp.cpp netinet/ip_state_icmp.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_state_tcp_board_test.cpp)
# -- IP filter: rules, groups and matching; the per-packet check
list(APPEND KERNEL_MI_SOURCES netinet/ip_fil_rule.cpp netinet/ip_fil_scan.cpp netinet/ip_fil_check.cpp)
# The control code joins with the rule code it calls.
list(APPEND KERNEL_MI_SOURCES ${IPF_CONTROL_SOURCES})
# -- the cost of one packet through ipf_check against type-1 rule lists
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/ip_fil_bench.cpp)

# -- IP filter instance: module life cycle, tuneables, the slow timer, the
# status record, timeout queues, netmask sets and the packet description
list(APPEND KERNEL_MI_SOURCES netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_pkt.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ipf_core_board_test.cpp)
# -- IP filter: the packet log, the authorization queue and the state and
# NAT synchronisation
set(IPF_LOGAUTH_SOURCES netinet/ip_log.cpp netinet/ip_auth.cpp netinet/ip_sync.cpp)
list(APPEND KERNEL_MI_SOURCES ${IPF_LOGAUTH_SOURCES})
# -- IP filter NAT: the NAT device's commands (rules, statistics, flushes,
# session save and restore, iteration), session ageing, flushes, interface
# changes and the NAT log, and IPv6 translation.  They join the kernel with
# the rest of NAT (until then the filter's host tests build them).
set(IPF_NAT_CTL_SOURCES
  netinet/ip_nat_ioctl.cpp
  netinet/ip_nat_age.cpp
  netinet/ip_nat6.cpp)

# -- IP filter NAT: outbound and inbound translation with the session
# lookups and the rdr allocation step, the checksum adjustment and MSS
# clamp, and ICMP errors; the cost of one outbound segment of a session
list(APPEND KERNEL_MI_SOURCES netinet/ip_nat_cksum.cpp netinet/ip_nat_out.cpp netinet/ip_nat_in.cpp
  netinet/ip_nat_icmp.cpp)
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/ip_nat_bench.cpp)
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_nat_board_test.cpp)
# -- IP filter NAT: the NAT context and its tuneables, the rule and session
# tables, session removal, references, cloning, host maps and the table
# rebuilds; session creation and address allocation; the NAT records as
# user space sees them.  They join the kernel with the rest of NAT and the
# filter's rule and control code, which they call (until then the filter's
# host tests build them).
set(IPF_NAT_CORE_SOURCES netinet/ip_nat.cpp netinet/ip_nat_add.cpp netinet/ip_nat_wire.cpp)

# -- The filter's modules that wait for one another join the kernel
# together, now that the rule code and the rest of NAT are there: the log,
# authorization and synchronisation (the instance calls every module's life
# cycle), the NAT core and the NAT control, once each.
list(APPEND KERNEL_MI_SOURCES ${IPF_LOGAUTH_SOURCES} ${IPF_NAT_CORE_SOURCES} ${IPF_NAT_CTL_SOURCES})
list(REMOVE_DUPLICATES KERNEL_MI_SOURCES)
# -- IP filter: the fragment cache (filter, NAT and IP-id caches); the
# cost of finding a later fragment
list(APPEND KERNEL_MI_SOURCES netinet/ip_frag.cpp)
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/ip_frag_bench.cpp)
# -- the fragment cache on the board through ipf_check
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_frag_board_test.cpp)
# -- the IP filter on the board: off until enabled, UDP over lo0 through
# its hooks, a fast-routed datagram cut to lo0's MTU
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_fil_board_test.cpp)
# The filter's own sources: programs that leave out the IPv4 or IPv6 layer
# it sits on leave it out as well ("${IP_FILTER_SOURCE_REGEX}$" for sources,
# "${IP_FILTER_SOURCE_REGEX}\\.o$" for objects).
set(IP_FILTER_SOURCE_REGEX "/netinet/(ip_(fil|nat|log|auth|sync|state|frag|lookup|pool|htable|dstlist|proxy)[^/]*|radix_ipf[^/]*|ip_[a-z0-9]+_pxy)\\.cpp")
# -- IP filter: conversion of control records of older interface versions
# (the rule and its match record, status, NAT, state and authorization
# records of the 4.1 series)
set(IPF_COMPAT_SOURCES netinet/ip_fil_compat.cpp netinet/ip_fil_compat_rec.cpp)
list(APPEND KERNEL_MI_SOURCES ${IPF_COMPAT_SOURCES})
# -- IP filter: the state device (minor 2) and the state log body; what
# they ask of the state table.
set(IPF_STATE_CTL_SOURCES netinet/ip_state_ioctl.cpp netinet/ip_state_log.cpp)
list(APPEND KERNEL_MI_SOURCES ${IPF_STATE_CTL_SOURCES})
# -- the lookup framework, address pools and their radix tree (the pool
# backend; hash tables and destination lists register beside it)
set(IPF_LOOKUP_SOURCES netinet/ip_lookup.cpp netinet/ip_pool.cpp netinet/radix_ipf.cpp)
list(APPEND KERNEL_MI_SOURCES ${IPF_LOOKUP_SOURCES})
# -- the address pool search, on the bench kernel
list(APPEND KERNEL_BENCH_SOURCES netinet/tests/ip_pool_bench.cpp)

# -- IP filter lookup objects: hash tables (address tables and group maps)
# and destination lists with their selection policies
list(APPEND KERNEL_MI_SOURCES netinet/ip_htable.cpp netinet/ip_dstlist.cpp)
# -- hash tables and destination lists on the board: records through the
# real copyin, 32-bit bucket counts, the MD5 policies
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_lookup_ht_board_test.cpp)
# -- address pools on the board: their 32-bit layouts, the radix tree
# against a list, a pool resolved by number answering searches
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_lookup_board_test.cpp)
# -- the state device's records and the older layouts on the board
list(APPEND KERNEL_TARGET_TEST_SOURCES netinet/tests/ip_state_ctl_board_test.cpp)
# -- IP filter application proxies: the frame (table, clones, sessions, the
# packet road with its sequence adjustment, control, back-channel rules),
# the FTP and TFTP proxies.
list(APPEND KERNEL_MI_SOURCES netinet/ip_proxy.cpp netinet/ip_ftp_pxy.cpp netinet/ip_tftp_pxy.cpp)
# -- application proxies beside the framework's own (remote shell, NetBIOS,
# IRC DCC, RealAudio, PPTP, IKE, DNS, RPC binder) and their shared helpers
set(IPF_PROXIES_SOURCES netinet/ip_proxy_common.cpp netinet/ip_rcmd_pxy.cpp netinet/ip_netbios_pxy.cpp
  netinet/ip_irc_pxy.cpp netinet/ip_raudio_pxy.cpp netinet/ip_pptp_pxy.cpp netinet/ip_ipsec_pxy.cpp
  netinet/ip_dns_pxy.cpp netinet/ip_rpcb_pxy.cpp)
list(APPEND KERNEL_MI_SOURCES ${IPF_PROXIES_SOURCES})
