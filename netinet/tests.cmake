# Registered beside the code; included from tests/host/tests.cmake.
# ---- inpcb: Internet pcbs and ephemeral port selection over a protocol of
# the tests' own, with IPv4 addresses on interfaces of the tests' own.
kernel_host_program(inpcb_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/inpcb_setup.cpp
  netinet/tests/in_pcb_host_test.cpp
  netinet/tests/portalgo_host_test.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(ipin_host_tests kernel "${IPIN_HOST_KERNEL_SOURCES}"
  netinet/in_proto.cpp netinet/ip_input.cpp netinet/tests/tcp_row_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  netinet/in_offload.cpp netinet/in4_cksum.cpp
  netinet/tests/ip_input_host_test.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(tcpin_host_tests kernel "${TCPIN_HOST_KERNEL_SOURCES}"
  netinet/tcp_input.cpp netinet/tcp_input_state.cpp
  netinet/tests/tcpin_world.cpp netinet/tests/tcp_input_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpin_host_tests)
# ---- inaddr: IPv4 interface addresses, their routes and group records
# over interfaces of the tests' own; the IP-level socket options on pcbs
# of the tests' own.
kernel_host_program(inaddr_host_tests kernel.inaddr "${HOST_KERNEL_SOURCES}"
  netinet/tests/in_host_test.cpp netinet/tests/ip_sockopt_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests inaddr_host_tests)
kernel_host_program(udpraw_host_tests kernel.udpraw "${UDPRAW_HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_row_doubles.cpp netinet/tests/inet4_doubles.cpp netinet/tests/udp_host_test.cpp netinet/tests/raw_ip_host_test.cpp
  netinet6/tests/inet6_absent_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests udpraw_host_tests)
# ---- tcpcb: TCP connection blocks, replies, control input, segment
# sizes and initial sequence numbers over the real IPv4 layer, with an
# interface and a stream protocol of the tests' own; what TCP asks of
# IPv6's pcbs and ICMPv6 goes to the tests' recorders (--wrap).
kernel_host_program(tcpcb_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_subr_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcpcb_host_tests PRIVATE
  -Wl,--wrap=in6_pcbnotify -Wl,--wrap=icmp6_mtudisc_update -Wl,--wrap=in6_pcblookup_connect
  -Wl,--wrap=in6_pcbdetach)
add_dependencies(kernel_host_tests tcpcb_host_tests)
# ---- tcpreass: TCP's reassembly queue and SACK scoreboard over connection
# blocks and sockets of the tests' own; the statistics calls are linked to
# the tests' counters (--wrap), whoever defines them.
kernel_host_program(tcpreass_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_host_stats.cpp netinet/tests/tcp_reass_host_test.cpp netinet/tests/tcp_sack_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcpreass_host_tests PRIVATE -Wl,--wrap=tcp_statinc -Wl,--wrap=tcp_statadd)
add_dependencies(kernel_host_tests tcpreass_host_tests)
kernel_host_program(tcpsyn_host_tests kernel "${TCPSYN_HOST_KERNEL_SOURCES}"
  netinet/tcp_syncache.cpp
  netinet/tests/inet4_doubles.cpp netinet/tests/tcp_syncache_doubles.cpp netinet/tests/tcp_syncache_host_test.cpp
  netinet6/tests/inet6_absent_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpsyn_host_tests)
# ---- tcpout: TCP output over the real IPv4 output to a fake interface,
# on connection blocks and pcbs of the tests' own; congestion control.
kernel_host_program(tcpout_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_output_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpout_host_tests)
kernel_host_program(tcpusr_host_tests kernel "${TCPUSR_HOST_KERNEL_SOURCES}"
  netinet/tcp_usrreq.cpp netinet/tcp_sysctl.cpp
  netinet/tests/tcp_usrreq_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpusr_host_tests)
kernel_host_program(tcpvtw_host_tests kernel "${TCPVTW_HOST_KERNEL_SOURCES}"
  netinet/tcp_vtw.cpp
  netinet/tests/tcp_vtw_host_test.cpp
  netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpvtw_host_tests)
# ---- tcptimer: TCP's clock and timers on blocks of the tests' own, fired
# by the callout wheel in virtual time, and option parsing and RTT
# estimation; the routines they call in the rest of TCP, ICMP and the pcb
# layer are linked to the tests' recorders (--wrap), whoever defines them.
kernel_host_program(tcptimer_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_host_record.cpp
  netinet/tests/tcp_timer_host_test.cpp
  netinet/tests/tcp_options_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tcptimer_host_tests PRIVATE
  -Wl,--wrap=tcp_output -Wl,--wrap=tcp_setpersist -Wl,--wrap=tcp_drop -Wl,--wrap=tcp_close
  -Wl,--wrap=tcp_respond -Wl,--wrap=tcp_free_sackholes -Wl,--wrap=tcp_sack_option -Wl,--wrap=tcp_statinc
  -Wl,--wrap=in_losing -Wl,--wrap=in6_losing -Wl,--wrap=icmp_mtudisc -Wl,--wrap=in_pcbnotifyall)
add_dependencies(kernel_host_tests tcptimer_host_tests)
kernel_host_program(arp_host_tests kernel "${ARP_HOST_SOURCES}"
  netinet/tests/if_arp_host_test.cpp
  ${IPC_HOST_SUPPORT})
# Every case in one process too, twice over: state a case leaves behind (a
# soft interrupt's handle, a log line's rate limit) must not trip a later one.
add_test(NAME kernel.arp.one_process COMMAND arp_host_tests --gtest_repeat=2)
# ---- icmp: ICMP and the IGMP host over an interface and addresses of the
# test's own and the routing table, with what they hand to IPv4 output,
# raw sockets and the address layer's choices recorded: those routines
# are linked to the test's doubles (--wrap), whoever defines them, and the
# checksum is always the platform's.
kernel_host_program(icmp_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/icmp_host_world.cpp
  netinet/tests/ip_icmp_host_test.cpp
  netinet/tests/igmp_host_test.cpp
  arch/arm/cpu_in_cksum.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(icmp_host_tests PRIVATE
  -Wl,--wrap=ip_output -Wl,--wrap=rip_input -Wl,--wrap=rip_ctlinput -Wl,--wrap=ip_srcroute
  -Wl,--wrap=in_canforward -Wl,--wrap=in_selectsrc
  -Wl,--wrap=in_first_multi -Wl,--wrap=in_next_multi -Wl,--wrap=in_lookup_multi -Wl,--wrap=in_cksum)
# ---- tcpusr_real: the user requests over the whole of TCP, IPv4 and lo0,
# nothing doubled: connections made through the socket layer.
kernel_host_program(tcpusr_real_host_tests kernel "${HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_usrreq_real_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests tcpusr_real_host_tests)
# ---- filter core: the instance, tuneables, timeout queues and the packet
# description, the other filter modules doubled; the packets come from
# netinet/tests/ipf_pcap (written by ipf_pcap_gen.py).
set(IPF_CORE_HOST_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER IPF_CORE_HOST_SOURCES EXCLUDE REGEX "/netinet/ip_(fil|nat|log|auth|sync|state|frag|lookup|proxy|pool|htable|dstlist|[a-z0-9]+_pxy)[^/]*\\.cpp$")
kernel_host_program(ipf_core_host_tests kernel.filter "${IPF_CORE_HOST_SOURCES}"
  netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_pkt.cpp
  netinet/tests/ipf_core_doubles.cpp netinet/tests/ipf_core_host_test.cpp netinet/tests/ipf_pkt_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(ipf_core_host_tests PRIVATE IPF_PCAP_DIR="${CMAKE_SOURCE_DIR}/netinet/tests/ipf_pcap")
add_dependencies(kernel_host_tests ipf_core_host_tests)
# ---- filter: rules, groups and matching, and the per-packet check, over
# real rule records and mbufs; the modules around the check (packet
# description, NAT, authorization, log, state, fragments, lookups, replies
# and routing) are the tests' recorders (--wrap), whoever defines them.
include(${CMAKE_SOURCE_DIR}/netinet/tests/ip_fil_wraps.cmake)
kernel_host_program(filter_rules_host_tests kernel.filter "${HOST_KERNEL_SOURCES}"
  ${FILTER_RULES_SOURCES}
  netinet/tests/ip_fil_test_world.cpp
  netinet/tests/ip_fil_rule_host_test.cpp
  netinet/tests/ip_fil_check_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(filter_rules_host_tests PRIVATE ${FILTER_RULES_WRAP_OPTIONS})
add_dependencies(kernel_host_tests filter_rules_host_tests)
# ---- IP filter control: the object transport for every record type,
# tokens, the rules device's write checks under the production security
# model, rule loading and iteration, enable/disable on the packet hooks,
# and generated resets, ICMP errors and fragments checked byte by byte.
kernel_host_program(ipf_ctl_host_tests kernel.filter "${HOST_KERNEL_SOURCES}"
  ${IPF_CONTROL_SOURCES} ${IPF_NAT_CTL_SOURCES} netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_rule.cpp
  netinet/ip_fil_scan.cpp netinet/ip_fil_check.cpp
  netinet/tests/ip_fil_ctl_doubles.cpp netinet/tests/ip_fil_ctl_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ipf_ctl_host_tests PRIVATE -Wl,--wrap=rtalloc1 -Wl,--wrap=rtfree -Wl,--wrap=nd6_output
  -Wl,--wrap=nd6_linkmtu_of -Wl,--wrap=nd6_maxmtu_of -Wl,--wrap=icmp6_error)
# ---- filter log, authorization queue and synchronisation, over a filter
# instance of the tests' own; re-injection and the firewall authorization
# go to the tests' recorders (--wrap).
set(FILTER_LOGAUTH_PEERS netinet/ip_fil.cpp netinet/ip_fil_pkt.cpp netinet/ip_fil_queue.cpp
  netinet/ip_fil_rule.cpp netinet/ip_fil_scan.cpp)
# Re-injection is recorded (--wrap below), so the generated packets
# code (ip_fil_send.cpp, which the check and NAT call) stays linked.
set(FILTER_LOGAUTH_PEERS ${IPF_LOGAUTH_SOURCES} ${IPF_CONTROL_SOURCES} netinet/ip_fil.cpp netinet/ip_fil_pkt.cpp
  netinet/ip_fil_queue.cpp netinet/ip_fil_rule.cpp netinet/ip_fil_scan.cpp)
list(REMOVE_ITEM FILTER_LOGAUTH_PEERS netinet/ip_fil_send.cpp)
# The generated packets (ip_fil_send.cpp) stay out: re-injection is recorded.
set(FILTER_LOGAUTH_KERNEL ${HOST_KERNEL_SOURCES})
kernel_host_program(filter_logauth_host_tests kernel.filter "${FILTER_LOGAUTH_KERNEL}"
  ${FILTER_LOGAUTH_PEERS}
  netinet/tests/ip_logauth_world.cpp
  netinet/tests/ip_log_host_test.cpp
  netinet/tests/ip_auth_host_test.cpp
  netinet/tests/ip_sync_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(filter_logauth_host_tests PRIVATE
  -Wl,--wrap=_Z10ipf_injectP11ipf_pktinfoP4mbuf
  -Wl,--wrap=_Z14ipf_priv_checkP3lwp
  -Wl,--wrap=_Z14ipf_nat_insertP13ipf_main_softP12ipf_nat_softP15ipf_nat_session
  -Wl,--wrap=_Z16ipf_nat_setqueueP13ipf_main_softP12ipf_nat_softP15ipf_nat_session
  -Wl,--wrap=_Z19ipf_state_sync_makeP13ipf_main_softPKhP8ipf_rule
  -Wl,--wrap=_Z16ipf_state_insertP13ipf_main_softP15ipf_state_entryi
  -Wl,--wrap=_Z15ipf_state_derefP13ipf_main_softPP15ipf_state_entry
  -Wl,--wrap=_Z22ipf_state_sync_setlinkP15ipf_state_entryP13ipf_sync_list
  -Wl,--wrap=_Z18ipf_state_setqueueP13ipf_main_softP15ipf_state_entryi
  -Wl,--wrap=_Z18ipf_state_sync_tcpP15ipf_state_entryP16ipf_sync_updbodyb)
add_dependencies(kernel_host_tests filter_logauth_host_tests)
# ---- filter NAT tables and session creation: ip_nat.cpp, ip_nat_add.cpp and
# the record conversions over doubles of the filter core, the rule and
# control code, synchronisation and the other NAT modules.
set(FILTER_NAT_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER FILTER_NAT_HOST_KERNEL_SOURCES EXCLUDE REGEX "${IP_FILTER_SOURCE_REGEX}$")
list(APPEND FILTER_NAT_HOST_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/netinet/tests/ip_frag_none.cpp)
kernel_host_program(filter_nat_host_tests kernel.filter "${FILTER_NAT_HOST_KERNEL_SOURCES}"
  netinet/ip_nat.cpp netinet/ip_nat_add.cpp netinet/ip_nat_wire.cpp
  netinet/tests/ip_nat_host_doubles.cpp netinet/tests/ip_nat_host_test.cpp
  netinet/tests/ip_proxy_absent.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests filter_nat_host_tests)

# ---- natx: NAT translation of packets in and out and of ICMP errors, over
# a NAT context of the tests' own (the rest of NAT doubled); the quoted
# checksums of the errors are recomputed by scapy (nat_icmp_check.py), run
# by an interpreter that has it.
set(NATX_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
# The other filter modules stay out (their own tests link them): only the
# stand-ins remain, and the doubles take the place of the rest.
list(FILTER NATX_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/ip_(nat|fil|log|auth|sync|state|frag|lookup|proxy|[a-z0-9]+_pxy)[^/]*\\.cpp$")
list(FILTER NATX_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(ip_pool|radix_ipf|ip_htable|ip_dstlist)[^/]*\\.cpp$")
list(APPEND NATX_HOST_KERNEL_SOURCES ${CMAKE_SOURCE_DIR}/netinet/tests/ip_frag_none.cpp)
set(NATX_PYTHON ${Python3_EXECUTABLE})
foreach(py ${Python3_EXECUTABLE} /usr/bin/python3)
  execute_process(COMMAND ${py} -c "import scapy.all" RESULT_VARIABLE natx_rc OUTPUT_QUIET ERROR_QUIET)
  if(natx_rc EQUAL 0)
    set(NATX_PYTHON ${py})
    break()
  endif()
endforeach()
kernel_host_program(natx_host_tests kernel.filter.natx "${NATX_HOST_KERNEL_SOURCES}"
  netinet/ip_nat_cksum.cpp netinet/ip_nat_out.cpp netinet/ip_nat_in.cpp netinet/ip_nat_icmp.cpp
  netinet/tests/ip_nat_xlate_world.cpp netinet/tests/ip_nat_xlate_doubles.cpp
  netinet/tests/ip_nat_xlate_host_test.cpp
  netinet/tests/ip_proxy_absent.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(natx_host_tests PRIVATE NATX_PYTHON="${NATX_PYTHON}"
  NATX_CHECKER="${CMAKE_SOURCE_DIR}/netinet/tests/nat_icmp_check.py")
add_dependencies(kernel_host_tests natx_host_tests)
# ---- natctl: the NAT device's commands, session ageing and flushes, the
# NAT log record and IPv6 translation, over a whole filter instance under
# the production superuser model; the NAT log records are seen on their way
# to the log (--wrap).
set(NATCTL_FILTER_SOURCES ${IPF_CONTROL_SOURCES} ${IPF_NAT_CTL_SOURCES}
  netinet/ip_fil_rule.cpp netinet/ip_fil_scan.cpp netinet/ip_fil_check.cpp
  netinet/ip_nat.cpp netinet/ip_nat_add.cpp netinet/ip_nat_wire.cpp
  netinet/ip_nat_cksum.cpp netinet/ip_nat_out.cpp netinet/ip_nat_in.cpp netinet/ip_nat_icmp.cpp)
kernel_host_program(natctl_host_tests kernel.filter.natctl "${HOST_KERNEL_SOURCES}"
  ${NATCTL_FILTER_SOURCES}
  netinet/tests/ip_nat_ctl_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(natctl_host_tests PRIVATE
  -Wl,--wrap=_Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii)
add_dependencies(kernel_host_tests natctl_host_tests)
# ---- the fragment cache over a whole filter instance: trains of
# fragments, the shared limit, lifetimes and the lock, the NAT and IP-id
# caches, iteration and the user records, allocation failures; and the
# board's case through ipf_check.
kernel_host_program(frag_host_tests kernel.filter.frag "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_frag_host_test.cpp
  netinet/tests/ip_frag_board_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests frag_host_tests)
# ---- filter test tooling: the record encoder of tools/fw against byte
# images laid out by hand from the record tables.
add_test(NAME kernel.filter.fwrec COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/fw/fwrec_test.py)
# ---- compat: control records of the 4.1 series through the object
# transport, old layouts laid out by hand from their tables; the rule and
# NAT session iterators answering a 4.1 caller over a whole instance.
kernel_host_program(filter_compat_host_tests kernel.filter.compat "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_fil_compat_host_test.cpp
  netinet/tests/ip_fil_compat_iter_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests filter_compat_host_tests)
# ---- state_ctl: the state device's commands and the state log body over a
# whole filter instance with its state table (production superuser model);
# the log bodies are seen on their way to the log (--wrap) and decoded by
# tools/fw/fwrec.py too.
kernel_host_program(state_ctl_host_tests kernel.filter.state_ctl "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_state_ctl_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(state_ctl_host_tests PRIVATE
  -Wl,--wrap=_Z13ipf_log_itemsP13ipf_main_softiP11ipf_pktinfoPPvPmPii)
target_compile_definitions(state_ctl_host_tests PRIVATE STATE_CTL_PYTHON="${Python3_EXECUTABLE}"
  STATE_CTL_FWREC="${CMAKE_SOURCE_DIR}/tools/fw/fwrec.py")
add_dependencies(kernel_host_tests state_ctl_host_tests)
# ---- pxy: the application proxies for remote shell, NetBIOS, IRC DCC,
# RealAudio, PPTP, IKE, DNS and the RPC binder over doubles of NAT and the
# state table; packets from scapy fixtures (pxy_fixtures.py), rewritten
# packets checked by scapy (pxy_check.py), run by an interpreter that has it.
set(PXY_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER PXY_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/(ip_(nat|fil|log|auth|sync|state|frag|lookup|pool|htable|dstlist|proxy)[^/]*|ip_[a-z]+_pxy|radix_ipf[^/]*)\\.cpp$")
set(PXY_PYTHON ${Python3_EXECUTABLE})
foreach(py ${Python3_EXECUTABLE} /usr/bin/python3)
  execute_process(COMMAND ${py} -c "import scapy.all" RESULT_VARIABLE pxy_rc OUTPUT_QUIET ERROR_QUIET)
  if(pxy_rc EQUAL 0)
    set(PXY_PYTHON ${py})
    break()
  endif()
endforeach()
kernel_host_program(pxy_host_tests kernel.filter.pxy "${PXY_HOST_KERNEL_SOURCES}"
  netinet/ip_fil_queue.cpp
  netinet/ip_proxy_common.cpp netinet/ip_rcmd_pxy.cpp netinet/ip_netbios_pxy.cpp netinet/ip_irc_pxy.cpp
  netinet/ip_raudio_pxy.cpp netinet/ip_pptp_pxy.cpp netinet/ip_ipsec_pxy.cpp netinet/ip_dns_pxy.cpp
  netinet/ip_rpcb_pxy.cpp
  netinet/tests/ip_pxy_world.cpp netinet/tests/ip_pxy_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(pxy_host_tests PRIVATE PXY_PYTHON="${PXY_PYTHON}"
  PXY_CHECKER="${CMAKE_SOURCE_DIR}/netinet/tests/pxy_check.py"
  PXY_FIXTURES="${CMAKE_SOURCE_DIR}/netinet/tests/pxy_fixtures.py")
add_dependencies(kernel_host_tests pxy_host_tests)
# ---- state table: entries made, found, matched, checked, removed, expired,
# flushed and resized over a whole filter instance, packets described by
# the filter's own parser; destination lists are the tests' recorders.
kernel_host_program(filter_state_host_tests kernel.filter.state "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_state_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(filter_state_host_tests PRIVATE
  -Wl,--wrap=_Z23ipf_dstlist_select_nodeP11ipf_pktinfoPvPjP8ipf_dest
  -Wl,--wrap=_Z24ipf_dstlist_node_releaseP13ipf_main_softPvPK8ipf_dest)
add_dependencies(kernel_host_tests filter_state_host_tests)
# ---- state TCP tracking and ICMP errors against states, over a state
# context of the tests' own (the state table's match, bucket and log, the
# rule scan and the ISN generator doubled); the checksums of rewritten
# segments are recomputed by tcp_isn_check.py.
set(STTCP_HOST_KERNEL_SOURCES ${HOST_KERNEL_SOURCES})
list(FILTER STTCP_HOST_KERNEL_SOURCES EXCLUDE REGEX "/netinet/ip_(fil|nat|log|auth|sync|state|frag|lookup|proxy|pool|htable|dstlist|[a-z0-9]+_pxy)[^/]*\\.cpp$")
kernel_host_program(sttcp_host_tests kernel.filter "${STTCP_HOST_KERNEL_SOURCES}"
  netinet/ip_fil.cpp netinet/ip_fil_queue.cpp netinet/ip_fil_pkt.cpp netinet/ip_nat_cksum.cpp
  netinet/ip_state_tcp.cpp netinet/ip_state_icmp.cpp
  netinet/tests/ipf_core_doubles.cpp netinet/tests/ip_state_tcp_doubles.cpp netinet/tests/ip_state_tcp_world.cpp
  netinet/tests/ip_state_tcp_host_test.cpp netinet/tests/ip_state_icmp_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(sttcp_host_tests PRIVATE STTCP_PYTHON="${Python3_EXECUTABLE}"
  STTCP_CHECKER="${CMAKE_SOURCE_DIR}/netinet/tests/tcp_isn_check.py")
add_dependencies(kernel_host_tests sttcp_host_tests)
# NAT ages its TCP sessions with the state table's TCP machine.
target_sources(filter_nat_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/netinet/ip_state_tcp.cpp)
# ---- state TCP tracking and ICMP errors through the whole state table of
# a filter instance.
kernel_host_program(sttcp_table_host_tests kernel.filter "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_state_tcp_table_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests sttcp_table_host_tests)
# ---- lookup hash tables and destination lists over a whole filter
# instance under the production superuser model, with allocations that
# fail on demand and random numbers of the tests' own (--wrap); the hash
# policies are checked against python3's hashlib.
kernel_host_program(lookup_ht_host_tests kernel.filter "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_htable_host_test.cpp netinet/tests/ip_dstlist_host_test.cpp
  netinet/tests/ip_lookup_ht_device_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(lookup_ht_host_tests PRIVATE LOOKUP_PYTHON="${Python3_EXECUTABLE}")
target_link_options(lookup_ht_host_tests PRIVATE -Wl,--wrap=_Z10ipf_randomv)
add_dependencies(kernel_host_tests lookup_ht_host_tests)
# ---- lookup framework, address pools and their radix tree: the tree
# against a brute-force longest-prefix list, pools over a filter instance
# of the tests' own, the lookup device's commands as user and as root.
kernel_host_program(lookup_host_tests kernel.filter "${HOST_KERNEL_SOURCES}"
  ${IPF_CONTROL_SOURCES} ${IPF_NAT_CTL_SOURCES} ${IPF_LOOKUP_SOURCES} netinet/ip_fil.cpp netinet/ip_fil_queue.cpp
  netinet/ip_fil_rule.cpp netinet/ip_fil_scan.cpp netinet/ip_fil_check.cpp
  netinet/tests/ip_fil_ctl_doubles.cpp netinet/tests/ip_lookup_host_test.cpp
  ${IPC_HOST_SUPPORT})
add_dependencies(kernel_host_tests lookup_host_tests)
# ---- proxy: the application proxy frame, FTP and TFTP over a whole filter
# instance, packets through real NAT rules; every packet that leaves is
# checked by an independent checksum recompute in python3.
kernel_host_program(proxy_host_tests kernel.filter.proxy "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_proxy_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(proxy_host_tests PRIVATE PROXY_PYTHON="${Python3_EXECUTABLE}"
  PROXY_CHECKER="${CMAKE_SOURCE_DIR}/netinet/tests/proxy_cksum_check.py")
add_dependencies(kernel_host_tests proxy_host_tests)
# ---- pxy_e2e: remote shell, NetBIOS, IRC DCC and DNS proxies over a whole
# filter instance with real NAT rules and the frame's packet road; every
# packet that leaves is checked by the frame tests' independent checksum
# recompute.
kernel_host_program(pxy_e2e_host_tests kernel.filter.pxy_e2e "${HOST_KERNEL_SOURCES}"
  netinet/tests/ip_pxy_e2e_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(pxy_e2e_host_tests PRIVATE PXY_E2E_PYTHON="${Python3_EXECUTABLE}"
  PXY_E2E_CHECKER="${CMAKE_SOURCE_DIR}/netinet/tests/proxy_cksum_check.py")
add_dependencies(kernel_host_tests pxy_e2e_host_tests)
