# Registered beside the code; included from cmake/kernel-sources.cmake.

# -- mbufs, clusters, packet tags
list(APPEND KERNEL_MI_SOURCES net/uipc_mbuf.cpp net/uipc_mbuf2.cpp)

# -- sockets: domains, the socket layer, socket buffers, options
list(APPEND KERNEL_MI_SOURCES
  net/uipc_domain.cpp
  net/uipc_socket.cpp
  net/uipc_socket2.cpp
  net/uipc_socket_cred.cpp
  net/uipc_sockopt.cpp
  net/uipc_usrreq.cpp
  net/sys_socket.cpp
  net/uipc_syscalls.cpp)

# -- network interfaces: attach, detach, addresses, queues, ioctls and
# cloners; filter hooks and packet queues; the link domain
list(APPEND KERNEL_MI_SOURCES
  net/if.cpp
  net/if_ioctl.cpp
  net/link_proto.cpp
  net/pfil.cpp
  net/pktqueue.cpp)

# -- routing: radix trees, the routing table, route caches and timers; the
# IPv4 domain's table hooks held by a stand-in until IPv4 lands
list(APPEND KERNEL_MI_SOURCES net/radix.cpp net/route.cpp net/rtcache.cpp)

# -- raw sockets and the routing socket, with the release-5.0 routing
# domain compiled from the same source
list(APPEND KERNEL_MI_SOURCES net/raw_cb.cpp net/raw_usrreq.cpp net/rtsock.cpp net/rtsock_50.cpp)

# -- Ethernet framing, the loopback interfaces and interface media
list(APPEND KERNEL_MI_SOURCES net/if_ethersubr.cpp net/if_loop.cpp net/if_media.cpp)

# -- serial-line PPP: the "ppp" interfaces with the compressor registry,
# the "ppp" line discipline (asynchronous HDLC framing on terminals),
# TCP/IP header compression (shared with SLIP), and the packet compressors
# of the built-in modules "ppp_bsdcomp" and "ppp_deflate"; Deflate builds
# over zlib with the kernel's other zlib users (opencrypto/sources.cmake)
list(APPEND KERNEL_MI_SOURCES net/if_ppp.cpp net/ppp_tty.cpp net/slcompress.cpp net/bsd-comp.cpp)
include(${CMAKE_SOURCE_DIR}/cmake/zlib.cmake)
list(APPEND KERNEL_ZLIB_SOURCES net/ppp-deflate.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/net/ppp-deflate.cpp PROPERTIES
  COMPILE_DEFINITIONS Z_SOLO INCLUDE_DIRECTORIES ${SORVIK_ZLIB_DIR})

# -- synchronous PPP: the engine (core and automaton, LCP and phases, IPCP
# and IPv6CP, PAP and CHAP, parameter ioctls, keepalives) and its lower
# driver PPP over Ethernet, whose queues and soft interrupt Ethernet input
# feeds (pppoeattach at start-up)
list(APPEND KERNEL_MI_SOURCES
  net/if_spppsubr.cpp
  net/if_sppp_lcp.cpp
  net/if_sppp_ipcp.cpp
  net/if_sppp_auth.cpp
  net/if_sppp_ioctl.cpp
  net/if_sppp_keepalive.cpp
  net/if_pppoe.cpp)

# -- the bridge's spanning tree (IEEE 802.1D) on its STP members
list(APPEND KERNEL_MI_SOURCES net/bridgestp.cpp)

# -- accept filters: the registry and the built-in modules "accf_dataready"
# and "accf_httpready"
list(APPEND KERNEL_MI_SOURCES net/uipc_accf.cpp net/accf_data.cpp net/accf_http.cpp)

# -- packet capture: the filter machine, the capture-hook switch and its
# stub, and the capture device (the built-in module "bpf")
list(APPEND KERNEL_MI_SOURCES net/bpf_filter.cpp net/bpf_stub.cpp net/bpf.cpp)

# Test cases checked on the board only.
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/mbuf_board_test.cpp)
# -- PPPoE on the board's Ethernet for pppoe-server in a namespace
# (tests/net/pppoe_server_check.py --board)
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/pppoe_board_test.cpp)
# -- networking from the board: the routing socket from a user program; the
# test image's Ethernet cloner "etest" and the cloner rows
# (tests/user/if_clone_calls.c); the capture device's records over etest0
# for the host's peer check (tests/user/bpf_capture.c,
# tests/peers/bpf_board_check.py), from a user program on etest
# (tests/user/bpf_calls.c) and on lo0, read back by tshark
# (tests/peers/bpf_loop_check.py); link addresses from a user program on
# etest (tests/user/link_addr_calls.c)
list(APPEND KERNEL_TARGET_TEST_SOURCES
  net/tests/rtsock_user_board_test.cpp
  net/tests/if_etest.cpp
  net/tests/if_clone_board_test.cpp
  net/tests/bpf_capture_board_test.cpp
  net/tests/bpf_user_board_test.cpp
  net/tests/bpf_loop_board_test.cpp
  net/tests/link_addr_board_test.cpp)

# Benchmarks (suite "bench"), in sorvik-bench only: the production kernel
# with the test framework, measured by tools/bench-kernel.sh.
list(APPEND KERNEL_BENCH_SOURCES net/tests/mbuf_bench.cpp net/tests/route_bench.cpp net/tests/bpf_bench.cpp
  net/tests/ppp_tty_bench.cpp net/tests/pppoe_bench.cpp)
list(APPEND HOST_ONLY_TESTS net/tests/uipc_mbuf_host_test.cpp)

# -- SLIP: the "sl" interfaces and the "slip" line discipline, over the
# TCP/IP header compression that serial-line PPP shares
list(APPEND KERNEL_MI_SOURCES net/if_sl.cpp)

# -- GRE: the "gre" tunnel interfaces over a raw IP (47) or UDP socket
list(APPEND KERNEL_MI_SOURCES net/if_gre.cpp)
# Raw GRE both ways, a handed-over socket and an IPv6 path over lo0
# (suite "gre"); gre0 on the Ethernet card against Linux or a second
# board (suite "grepeer", boot words "gre_peer", "gre_pair_a" and
# "gre_pair_b"; tests/net/gre_peer_check.py).
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/gre_board_test.cpp net/tests/gre_peer_board_test.cpp)
# Two units on in-kernel terminal lines with header compression (suite
# "slip").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/if_sl_board_test.cpp)

# -- 802.1Q VLAN interfaces: the "vlan" cloner (vlanattach at start-up),
# tagging in software or by the parent's hardware
list(APPEND KERNEL_MI_SOURCES net/if_vlan.cpp)
# -- STRIP: the "strip" interfaces and line discipline for packet-radio
# modems in starmode, with the byte-stuffing code of their frames
list(APPEND KERNEL_MI_SOURCES net/if_strip.cpp)
# Two units on in-kernel terminal lines (suite "strip").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/strip_board_test.cpp)
# -- IP tunnels: the encapsulation table IPv4 and IPv6 input hand
# protocols 4 and 41 to, with the ECN rules; the "gif" interfaces with
# their IPv4 and IPv6 outer halves (gifattach); the "stf" 6to4 interface
# (stfattach)
list(APPEND KERNEL_MI_SOURCES net/ip_encap.cpp net/if_gif.cpp netinet/in_gif.cpp netinet6/in6_gif.cpp net/if_stf.cpp)
# -- the Ethernet bridge: the "bridge" cloner, the members' input hook and
# output path with the forwarding queue, the address table and the
# command interface (bridgeattach at start-up); its spanning tree is in
# net/bridgestp.cpp
list(APPEND KERNEL_MI_SOURCES net/if_bridge.cpp net/if_bridge_rtable.cpp net/if_bridge_ioctl.cpp)
# The bridge's forwarding matrix over etest members configured by a user
# program (tests/user/l2_fixture.c; suite "bridge").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/bridge_board_test.cpp)
# The bridge's known-unicast path, in sorvik-bench (tools/bench-kernel.sh).
list(APPEND KERNEL_BENCH_SOURCES net/tests/bridge_bench.cpp)
# -- the spanning tree against Linux's bridge on the board's Tulips
# (tests/user/stp_bridge.c, tests/net/bridge_stp_check.py)
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/bridgestp_board_test.cpp)
# -- link aggregation: the "agr" interfaces (agrattach at start-up) with the
# Ethernet type and its LACP and marker responder, which Ethernet input
# feeds for aggregated ports
list(APPEND KERNEL_MI_SOURCES net/if_agr.cpp net/if_agrether.cpp net/ieee8023ad_lacp.cpp)
# Two or more ports of the board's Ethernet aggregated against the LACP
# partner of tests/net/lacp_partner.py (suite "agr_board").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/agr_board_test.cpp)
# One frame through an aggregation of two ports (suite "bench").
list(APPEND KERNEL_BENCH_SOURCES net/tests/agr_bench.cpp)
# -- tun and tap: layer-3 and Ethernet interfaces whose far end is a
# character device
list(APPEND KERNEL_MI_SOURCES net/if_tun.cpp net/if_tap.cpp)
# tun and tap from a user program (tests/user/tuntap_calls.c), as the
# superuser and as an ordinary user (suite "user").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/tun_tap_board_test.cpp)
# One IPv4-in-IPv4 packet from gif_output to ip_output (suite "bench").
list(APPEND KERNEL_BENCH_SOURCES net/tests/gif_bench.cpp)
# An echo answered through an IPv4-in-IPv4 tunnel on the board (suite "gif").
list(APPEND KERNEL_TARGET_TEST_SOURCES net/tests/gif_board_test.cpp)
