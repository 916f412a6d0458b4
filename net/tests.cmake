# Registered beside the code; included from tests/host/tests.cmake.
# The tunnels in the programs built over part of the IP layers: without
# either protocol switch or outer half, gif and stf are left out whole;
# without the routing table (and with it the switches), the encapsulation
# table as well.
set(PSEUDO_ETHER_IF_REGEX
  "/net/(if_vlan|if_bridge|if_bridge_rtable|if_bridge_ioctl|bridgestp|if_agr|if_agrether|ieee8023ad_lacp|if_tun|if_tap|if_gre)\\.cpp$")
set(TUNNEL_IF_SOURCES net/if_gif.cpp netinet/in_gif.cpp netinet6/in6_gif.cpp net/if_stf.cpp)
list(TRANSFORM TUNNEL_IF_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
foreach(set_name RTSOCK_HOST_KERNEL_SOURCES IPIN_HOST_KERNEL_SOURCES ICMP6_HOST_KERNEL_SOURCES
    TCPIN_HOST_KERNEL_SOURCES UDPRAW_HOST_KERNEL_SOURCES TCPSYN_HOST_KERNEL_SOURCES TCPUSR_HOST_KERNEL_SOURCES
    TCPVTW_HOST_KERNEL_SOURCES ARP_HOST_SOURCES ND6_HOST_SOURCES ROUTE_HOST_SOURCES)
  set(have_all TRUE)
  foreach(f netinet/in_proto.cpp netinet6/in6_proto.cpp netinet/in_gif.cpp netinet6/in6_gif.cpp)
    if(NOT "${CMAKE_SOURCE_DIR}/${f}" IN_LIST ${set_name})
      set(have_all FALSE)
    endif()
  endforeach()
  if(NOT have_all)
    list(REMOVE_ITEM ${set_name} ${TUNNEL_IF_SOURCES})
  endif()
  if(NOT "${CMAKE_SOURCE_DIR}/net/route.cpp" IN_LIST ${set_name})
    list(REMOVE_ITEM ${set_name} ${CMAKE_SOURCE_DIR}/net/ip_encap.cpp)
  endif()
  # Nor the Ethernet pseudo-interfaces, whose Ethernet attachment needs the
  # routing table and IPv6: their doubles stand in for what Ethernet and
  # the switches call.
  list(FILTER ${set_name} EXCLUDE REGEX "${PSEUDO_ETHER_IF_REGEX}")
  list(APPEND ${set_name} ${CMAKE_SOURCE_DIR}/net/tests/pseudo_absent.cpp)
endforeach()
# The socket layer, which some programs replace with models of their own,
# with the accept filters built on it.
set(SOCKET_LAYER_SOURCES net/uipc_domain.cpp net/uipc_socket.cpp net/uipc_socket2.cpp net/uipc_sockopt.cpp
  net/uipc_usrreq.cpp net/uipc_socket_cred.cpp net/sys_socket.cpp net/uipc_syscalls.cpp
  net/uipc_accf.cpp net/accf_data.cpp net/accf_http.cpp)
list(TRANSFORM SOCKET_LAYER_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
# ---- socket: the socket layer over a protocol of the test's own, with
# sleeping waiters on host threads and the virtual clock.
kernel_host_program(socket_host_tests socket "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_socket_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- socketcalls: the socket system calls and socket file operations
# through a test process, over a protocol of the test's own.
kernel_host_program(socketcalls_host_tests socketcalls "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_syscalls_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- unp: local-domain sockets through the socket layer on a test
# process's table, with the collector's passes run by the tests.
kernel_host_program(unp_host_tests unp "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_usrreq_host_test.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(rtsock_host_tests rtsock "${RTSOCK_HOST_KERNEL_SOURCES}"
  netinet/tests/tcp_row_doubles.cpp netinet6/tests/inet6_absent_doubles.cpp
  net/raw_cb.cpp net/raw_usrreq.cpp net/rtsock.cpp net/rtsock_50.cpp
  net/tests/rtsock_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- ether: Ethernet framing, the loopback and interface media on
# interfaces of the tests' own, their packet queues recorded.
kernel_host_program(ether_host_tests ether "${HOST_KERNEL_SOURCES}"
  net/tests/ether_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- ifnet: the interface layer over interfaces of the tests' own, with
# an ioctl in progress on a host thread; filter hooks and packet queues.
# IPv6's reactions go to the test's recorders, and a copy-out may run a
# test's action first (--wrap).
kernel_host_program(ifnet_host_tests ifnet "${HOST_KERNEL_SOURCES}"
  net/tests/if_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ifnet_host_tests PRIVATE
  -Wl,--wrap=in6_if_up -Wl,--wrap=in6_if_down -Wl,--wrap=in6_if_link_up -Wl,--wrap=in6_if_link_down
  -Wl,--wrap=nd6_setmtu -Wl,--wrap=copyout)
# ---- socket_loan: lent send pages over the host page layer and a user map.
kernel_host_program(socket_loan_host_tests socket_loan "${HOST_KERNEL_SOURCES}"
  net/tests/uipc_socket_loan_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- bpf: the filter machine over flat buffers and chains, the
# capture-hook switch, and the capture device on a test interface with
# host threads.
kernel_host_program(bpf_host_tests bpf "${HOST_KERNEL_SOURCES}"
  net/tests/bpf_filter_host_test.cpp net/tests/bpf_dev_host_test.cpp
  ${IPC_HOST_SUPPORT})
kernel_host_program(route_host_tests route "${ROUTE_HOST_SOURCES}"
  net/tests/route_host_test.cpp net/tests/route_inet_domain.cpp netinet/tests/tcp6_row_doubles.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(route_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" ROUTE_ORACLE="${CMAKE_SOURCE_DIR}/net/tests/route_oracle.py")
# ---- bsdcomp: BSD-Compress through its compressor record over a small
# registry of the test's own, against the independent peer in
# tests/net/ref/bsdcomp.py.
kernel_host_program(bsdcomp_host_tests kernel "${HOST_KERNEL_SOURCES}"
  net/bsd-comp.cpp
  net/tests/bsd_comp_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(bsdcomp_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" BSDCOMP_REF="${CMAKE_SOURCE_DIR}/tests/net/ref/bsdcomp.py")

# ---- ppp: the PPP interface through its line half's hooks, two units
# back to back for VJ and BSD-Compress; module loads recorded.
kernel_host_program(ppp_host_tests kernel.ppp "${HOST_KERNEL_SOURCES}"
  net/tests/if_ppp_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(ppp_host_tests PRIVATE -Wl,--wrap=module_autoload)

# ---- vj: TCP/IP header compression, with random header streams checked
# against the independent peer in tests/net/ref/vj.py.
kernel_host_program(vj_host_tests kernel.vj "${HOST_KERNEL_SOURCES}"
  net/slcompress.cpp net/tests/slcompress_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(vj_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" VJ_REF="${CMAKE_SOURCE_DIR}/tests/net/ref/vj.py")

# ---- deflate: PPP Deflate over the system's zlib, against python3's zlib
# as the peer on both sides of the link.
kernel_host_program(ppp_deflate_host_tests kernel.deflate "${HOST_KERNEL_SOURCES}"
  ${KERNEL_ZLIB_SOURCES} net/ppp-deflate.cpp net/tests/ppp_deflate_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(ppp_deflate_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}"
  DEFLATE_PEER="${CMAKE_SOURCE_DIR}/net/tests/ppp_deflate_peer.py")

# ---- sppp: the synchronous PPP engine (core, automaton, LCP) with its
# keepalives and ioctls over the harness's lower driver and virtual clock,
# the network and authentication protocols replaced by the stand-ins of
# sppp_proto_doubles.cpp; tshark reads the frames.
set(SPPP_HARNESS_SOURCES net/tests/sppp_harness.cpp)
kernel_host_program(sppp_host_tests kernel.sppp "${HOST_KERNEL_SOURCES}"
  net/if_spppsubr.cpp net/if_sppp_lcp.cpp net/if_sppp_keepalive.cpp net/if_sppp_ioctl.cpp
  ${SPPP_HARNESS_SOURCES} net/tests/sppp_proto_doubles.cpp
  net/tests/sppp_host_test.cpp
  ${IPC_HOST_SUPPORT})

# ---- sppp.ctl: the synchronous PPP parameter ioctls, their authorisation
# under the superuser model, and the shared keepalive timer with Cisco HDLC
# keepalives, over the engine's host lower driver and virtual clock; the
# network and authentication protocols are inert.
kernel_host_program(sppp_ctl_host_tests kernel.sppp.ctl "${HOST_KERNEL_SOURCES}"
  net/if_spppsubr.cpp net/if_sppp_lcp.cpp ${SPPP_HARNESS_SOURCES}
  net/if_sppp_ioctl.cpp net/if_sppp_keepalive.cpp net/tests/sppp_ctl_doubles.cpp
  net/tests/sppp_ctl_host_test.cpp
  ${IPC_HOST_SUPPORT})
# The parameter records as the board's user programs and kernel see them
# (32-bit pointers): the header's size checks compiled by the board's
# compiler, as C and as C++.
find_program(SORVIK_ARM_GCC NAMES arm-none-eabi-gcc)
foreach(lang c c++)
  add_test(NAME kernel.sppp.ctl.board_records_${lang}
    COMMAND ${SORVIK_ARM_GCC} -march=armv4 -marm -mfloat-abi=soft -ffreestanding -fsyntax-only
            -Wall -Wextra -Werror -x ${lang} -include ${CMAKE_SOURCE_DIR}/net/if_sppp.h /dev/null)
endforeach()

# ---- sppp.ncp: IPCP, IPv6CP, PAP and CHAP over the real core, LCP,
# ioctls and keepalives on the same lower driver, the test playing the
# peer; CHAP digests checked with python3's hashlib.
kernel_host_program(sppp_ncp_host_tests kernel.sppp.ncp "${HOST_KERNEL_SOURCES}"
  net/if_spppsubr.cpp net/if_sppp_lcp.cpp net/if_sppp_ipcp.cpp net/if_sppp_auth.cpp
  net/if_sppp_ioctl.cpp net/if_sppp_keepalive.cpp
  ${SPPP_HARNESS_SOURCES} net/tests/sppp_ncp_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(sppp_ncp_host_tests PRIVATE PYTHON3="${Python3_EXECUTABLE}")

# ---- ppp.async: the "ppp" line discipline over the loopback terminal line
# and a real unit, line bytes against the RFC 1662 encoder in
# tests/net/ref/hdlc.py.
kernel_host_program(ppp_tty_host_tests kernel.ppp.async "${HOST_KERNEL_SOURCES}"
  net/tests/ppp_tty_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(ppp_tty_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" HDLC_REF="${CMAKE_SOURCE_DIR}/tests/net/ref/hdlc.py")

# ---- slip: the SLIP interfaces and line discipline over the loopback
# terminal line, with header compression through the real compressor.
kernel_host_program(slip_host_tests kernel.slip "${HOST_KERNEL_SOURCES}"
  net/slcompress.cpp net/if_sl.cpp net/tests/if_sl_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# Allocations are watched for tty_lock being held.
target_link_options(slip_host_tests PRIVATE -Wl,--wrap=kmem_zalloc)

# ---- strip: the byte-stuffing code against fixed vectors and a model of
# its blocks, and the STRIP interfaces over loopback terminal lines with
# the radio's texts, its state machine on the virtual clock and IPv4 both ways.
kernel_host_program(strip_host_tests kernel.strip "${HOST_KERNEL_SOURCES}"
  net/slcompress.cpp net/if_strip.cpp net/tests/strip_host_test.cpp kern/tests/tty_test_support.cpp
  ${IPC_HOST_SUPPORT})
# The serial-capture decoder the serial-line peers share.
add_test(NAME net.ppp_record COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/net/ppp_record_test.py)

# ---- pppoe: PPPoE client interfaces over a test Ethernet interface and the
# real Ethernet input and output, the concentrator played by the tests, the
# engine replaced by recorders, discovery timed by the virtual clock.
set(PPPOE_ENGINE_WRAP -Wl,--wrap=sppp_attach -Wl,--wrap=sppp_detach -Wl,--wrap=sppp_input
  -Wl,--wrap=sppp_dequeue -Wl,--wrap=sppp_isempty -Wl,--wrap=sppp_flush -Wl,--wrap=sppp_ioctl)
kernel_host_program(pppoe_host_tests kernel.pppoe "${HOST_KERNEL_SOURCES}"
  net/if_pppoe.cpp net/tests/pppoe_engine_doubles.cpp net/tests/pppoe_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(pppoe_host_tests PRIVATE ${PPPOE_ENGINE_WRAP})
# The same driver on a Linux tap, the peer of tests/net/pppoe_server_check.py.
kernel_host_executable(pppoe_peer_tool "${HOST_KERNEL_SOURCES}"
  net/if_pppoe.cpp net/tests/pppoe_engine_doubles.cpp net/tests/pppoe_peer_tool.cpp ${HOST_SUPPORT_SOURCES})
target_link_options(pppoe_peer_tool PRIVATE ${PPPOE_ENGINE_WRAP})
# With the real core, LCP, ioctls and keepalives (the network and
# authentication protocols' stand-ins) for the
# session leg against pppoe-server and its daemon.
kernel_host_executable(pppoe_session_tool "${HOST_KERNEL_SOURCES}"
  net/if_pppoe.cpp net/if_spppsubr.cpp net/if_sppp_lcp.cpp net/if_sppp_ioctl.cpp net/if_sppp_keepalive.cpp
  net/tests/sppp_proto_doubles.cpp net/tests/pppoe_peer_tool.cpp ${HOST_SUPPORT_SOURCES})
target_compile_definitions(pppoe_session_tool PRIVATE PPPOE_REAL_ENGINE)

# ---- vlan: VLAN interfaces over test Ethernet parents (VLAN-sized frames,
# hardware tagging, neither) under the real Ethernet input and output.
kernel_host_program(vlan_host_tests kernel.vlan "${HOST_KERNEL_SOURCES}"
  net/tests/vlan_host_test.cpp
  ${IPC_HOST_SUPPORT})

# ---- tunnels: the encapsulation table, gif and stf over the real IPv4 and
# IPv6 layers, the outer path an interface of the test's own.
kernel_host_program(tunnel_host_tests kernel.gif "${HOST_KERNEL_SOURCES}"
  net/tests/tunnel_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(tunnel_host_tests PRIVATE -Wl,--wrap=rip_input -Wl,--wrap=icmp6_mtudisc_update
  -Wl,--wrap=softint_schedule)

# ---- gre: GRE tunnels over the IPv4 stack and lo0, the far end a raw or
# UDP socket framed by the tests; the descriptor thread on a host thread.
kernel_host_program(gre_host_tests kernel.gre "${HOST_KERNEL_SOURCES}"
  net/tests/gre_host_test.cpp
  ${IPC_HOST_SUPPORT})
# ---- bridge: the Ethernet bridge over three test Ethernet members, local
# deliveries and the spanning tree's entry points recorded, the address
# hash checked against an independent model of the mix.
kernel_host_program(bridge_host_tests kernel.bridge "${HOST_KERNEL_SOURCES}"
  net/tests/bridge_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(bridge_host_tests PRIVATE -Wl,--wrap=ether_input -Wl,--wrap=bstp_initialization
  -Wl,--wrap=bstp_stop -Wl,--wrap=bstp_input -Wl,--wrap=kmem_zalloc -Wl,--wrap=kmem_intr_zalloc)
target_compile_definitions(bridge_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" BRIDGE_HASH_MODEL="${CMAKE_SOURCE_DIR}/net/tests/bridge_hash_model.py")

# ---- bridge spanning tree: bridges of the test's own joined by fake
# segments, what the tree sends recorded (--wrap) and handed on by the
# test, the bridges' callouts on the virtual clock.
kernel_host_program(bridgestp_host_tests kernel.bridge.stp "${HOST_KERNEL_SOURCES}"
  net/tests/bridgestp_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_link_options(bridgestp_host_tests PRIVATE
  -Wl,--wrap=bridge_enqueue)
# ---- agr: link aggregation interfaces over test Ethernet ports with the
# real Ethernet input and output, LACP partners played by the tests, the
# virtual clock driving the one-second timer; the frame hash against the
# model in agr_hash_model.py.
kernel_host_program(agr_host_tests kernel.agr "${HOST_KERNEL_SOURCES}"
  net/tests/agr_host_test.cpp
  ${IPC_HOST_SUPPORT})
target_compile_definitions(agr_host_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}" AGR_HASH_MODEL="${CMAKE_SOURCE_DIR}/net/tests/agr_hash_model.py")

# ---- tun: the tun devices through their switch and interface hooks, the
# production security model, a reader asleep while its unit goes (host
# threads).
kernel_host_program(tun_host_tests kernel.tun "${HOST_KERNEL_SOURCES}"
  net/tests/tun_host_test.cpp
  ${IPC_HOST_SUPPORT})

# ---- tap: the tap devices on the host configuration's device tree, the
# cloning node's descriptors, the production security model.
kernel_host_program(tap_host_tests kernel.tap "${HOST_KERNEL_SOURCES}"
  net/tests/tap_host_test.cpp net/tests/tap_stat_probe.cpp
  ${IPC_HOST_SUPPORT})
