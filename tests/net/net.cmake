# The board's network cards against Linux on the other end of the wire
# (tests/net/link_check.py): a network namespace with a tap
# (tests/net/netns_peer.py), the emulator on it, tcpdump, scapy and
# AF_PACKET.  The checks need root, iproute2, tcpdump, tshark, Debian's
# scapy and sigrok-cli, and fail when any is missing.
find_program(NET_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# The namespace harness itself, with the tap's far end opened where the
# emulator opens it: named where that works (not in a chroot), and unnamed.
add_test(NAME net.netns_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/netns_peer.py --self-check auto --self-check unshare)
set_tests_properties(net.netns_peer PROPERTIES LABELS net TIMEOUT 120)

# The board program alone, on the test image's interface with no wire: its
# seeded frames, fed back, are the ones this side makes from the seed.
add_test(NAME net.link_frames_etest
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/link_check.py --etest
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/link_frames_etest)
set_tests_properties(net.link_frames_etest PROPERTIES LABELS net TIMEOUT 300)

# One suite per row of the card table (tests/net/link_suites.py), and the
# wire checks without Linux (tests/net/link_wire_check.py).
set(NET_LINK_SUITES tlp_21143_ukphy tlp_21140a_inphy tlp_21040 tlp_21041 tlp_pnic_phy tlp_pnic_nway tlp_mx98715a
    tlp_winbond tlp_dm9102a tlp_an985 tlp_ax88140 tlp_rs7112 tlp_two_port)
set(NET_WIRE_MODES socket pcap sigrok capture)
foreach(suite ${NET_LINK_SUITES})
  add_test(NAME net.${suite}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/link_check.py
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --suite ${suite} --dir ${CMAKE_CURRENT_BINARY_DIR}/${suite})
  set_tests_properties(net.${suite} PROPERTIES LABELS net TIMEOUT 900)
endforeach()
foreach(mode ${NET_WIRE_MODES})
  add_test(NAME net.tlp_wire_${mode}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/link_wire_check.py --mode ${mode}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --corpus ${SORVIK_ARM_BINARY_DIR}/tests/user/gen/bpf_corpus.pcap --driver $<TARGET_FILE:bpf_filter_driver>
            --dir ${CMAKE_CURRENT_BINARY_DIR}/tlp_wire_${mode})
  set_tests_properties(net.tlp_wire_${mode} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# IPv4 against Linux's own stack on the tap (tests/net/inet_check.py).
foreach(boot basic icmp crafted udpsock)
  add_test(NAME net.inet_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/inet_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/inet_${boot})
  set_tests_properties(net.inet_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# TCP against Linux's own TCP on the tap (tests/net/tcp_check.py): the
# handshake and bulk both ways, a SYN burst, and recovery and flow control
# with frame faults each way, random loss and zero windows.
foreach(boot bulk synburst recovertx recoverrx)
  add_test(NAME net.tcp_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tcp_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_${boot})
  set_tests_properties(net.tcp_${boot} PROPERTIES LABELS net TIMEOUT 1200)
endforeach()

# TCP's reset limit, keepalive, path MTU through a Linux router and the drop
# request against Linux (tests/net/tcp_route_check.py).
foreach(boot control)
  add_test(NAME net.tcp_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tcp_route_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_${boot})
  set_tests_properties(net.tcp_${boot} PROPERTIES LABELS net TIMEOUT 900)
endforeach()

# The cost of bulk TCP receive in emulated instructions per payload byte,
# Linux sending (tests/net/tcp_rate.py).
add_test(NAME net.tcp_rate
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tcp_rate.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_rate)
set_tests_properties(net.tcp_rate PROPERTIES LABELS net TIMEOUT 1800)

# IPv4 cases needing two links or a daemon (tests/net/inet_route_check.py).
foreach(boot route rarp rarpnone igmp)
  add_test(NAME net.inet_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/inet_route_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/inet_${boot})
  set_tests_properties(net.inet_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# AppleTalk against a fixture written from the packet formats on the tap,
# and two boards on one wire (tests/net/atalk_check.py).
foreach(boot wire pair)
  add_test(NAME net.atalk_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/atalk_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/atalk_${boot})
  set_tests_properties(net.atalk_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# IPv6 against Linux's own stack on the tap, static neighbours both ways
# (tests/net/inet6_check.py): UDP6 sockets and fragments, crafted header
# chains against the counters, and forwarding between two namespaces.
foreach(boot udp chains route)
  add_test(NAME net.inet6_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/inet6_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/inet6_${boot})
  set_tests_properties(net.inet6_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# Neighbour discovery against Linux with no static neighbours
# (tests/net/nd6_check.py): ping -6, node information, ndisc6, rdisc6 and
# duplicate detection both ways; radvd's prefix and router, then lifetimes
# of 0; two radvd routers of high and low preference on a bridge.
foreach(boot ping radvd routers)
  add_test(NAME net.nd6_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/nd6_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/nd6_${boot})
  set_tests_properties(net.nd6_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# The board as an IPv6 host behind Linux routers, real neighbour discovery
# (tests/net/inet6_router_check.py): a redirect to the better router, a
# packet too big lowering the path MTU for UDP6 and TCP6, and MLDv1 against
# a Linux bridge as querier with a Linux listener.
foreach(boot router mld)
  add_test(NAME net.inet6_router_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/inet6_router_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/inet6_router_${boot})
  set_tests_properties(net.inet6_router_${boot} PROPERTIES LABELS net TIMEOUT 600)
# IPv6 multicast routing between the two Tulips, driven by the in-guest
# daemon (tests/net/mroute6_check.py): group flows, held and expired
# packets, the board's own datagrams and PIM registers.
foreach(boot route)
  add_test(NAME net.mroute6_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/mroute6_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/mroute6_${boot})
  set_tests_properties(net.mroute6_${boot} PROPERTIES LABELS net TIMEOUT 600)
# ICMPv6 and neighbour discovery against crafted-packet tools in the
# namespace, real neighbour discovery (tests/net/icmp6_tools_check.py):
# ipv6toolkit's probes, thc-ipv6's, and the header chains' errors decoded.
foreach(boot nd attack fragments chains)
  add_test(NAME net.icmp6_tools_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/icmp6_tools_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/icmp6_tools_${boot})
  set_tests_properties(net.icmp6_tools_${boot} PROPERTIES LABELS net TIMEOUT 600)
endforeach()
