# The board's network cards against Linux on the other end of the wire
# (tests/net/link_check.py): a network namespace with a tap
# (tests/net/netns_peer.py), the emulator on it, tcpdump, scapy and
# AF_PACKET.  The checks need root, iproute2, tcpdump, tshark, Debian's
# scapy and sigrok-cli, and fail when any is missing.
find_program(NET_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# One test per boot of a check script: net.PREFIXBOOT, run with --only BOOT
# in a directory of its own.
function(net_boots script prefix timeout)
  foreach(boot ${ARGN})
    add_test(NAME net.${prefix}${boot}
      COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} --only ${boot}
              --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
              --dir ${CMAKE_CURRENT_BINARY_DIR}/${prefix}${boot})
    set_tests_properties(net.${prefix}${boot} PROPERTIES LABELS net TIMEOUT ${timeout})
  endforeach()
endfunction()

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
# The i8255x rows.
list(APPEND NET_LINK_SUITES fxp_i82557_inphy fxp_i82559 fxp_i82550 fxp_80c24)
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
net_boots(inet_check.py inet_ 600 basic icmp crafted udpsock)

# TCP against Linux's own TCP on the tap (tests/net/tcp_check.py): the
# handshake and bulk both ways, a SYN burst, and recovery and flow control
# with frame faults each way, random loss and zero windows.
net_boots(tcp_check.py tcp_ 1200 bulk synburst recovertx recoverrx)

# The same checks on other cards: net.PREFIXBOOT runs BOOT of the script
# with the card's --nic text and the board's name for its interface.
function(net_card_boots script prefix card ifname timeout)
  foreach(boot ${ARGN})
    add_test(NAME net.${prefix}${boot}
      COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} --only ${boot}
              --card ${card} --ifname ${ifname}
              --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
              --dir ${CMAKE_CURRENT_BINARY_DIR}/${prefix}${boot})
    set_tests_properties(net.${prefix}${boot} PROPERTIES LABELS net TIMEOUT ${timeout})
  endforeach()
endfunction()
# The i8255x: ping, ARP and a TCP transfer of 8 MiB each way checked by
# hash, with tshark finding no bad checksum on the tap.
net_card_boots(inet_check.py fxp_i82559_inet_ i8255x,rev=8 fxp0 600 basic icmp)
net_card_boots(tcp_check.py fxp_i82559_tcp_ i8255x,rev=8 fxp0 1200 bulk)
net_card_boots(tcp_check.py fxp_i82557_tcp_ i8255x,rev=1,phy=i82555 fxp0 1200 bulk)
net_card_boots(tcp_check.py fxp_80c24_tcp_ i8255x,rev=8,serial fxp0 1200 bulk)
net_card_boots(inet_check.py fxp_i82550_inet_ i8255x,rev=12 fxp0 600 basic icmp)
net_card_boots(tcp_check.py fxp_i82550_tcp_ i8255x,rev=12 fxp0 1200 bulk)
# The same transfer with the checksum offloads on: the i82550 computes and
# checks IPv4, TCP and UDP sums (capabilities 0x3f00), the i82559 hands up
# its receive sum (0x1400); tshark checks what the chip put on the wire.
foreach(row "i82550|i8255x,rev=12|16128" "i82559|i8255x,rev=8|5120")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 chip)
  list(GET row 1 card)
  list(GET row 2 caps)
  add_test(NAME net.fxp_${chip}_tcp_bulk_offload
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tcp_check.py --only bulk
            --card ${card} --ifname fxp0 --caps ${caps}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/fxp_${chip}_tcp_bulk_offload)
  set_tests_properties(net.fxp_${chip}_tcp_bulk_offload PROPERTIES LABELS net TIMEOUT 1200)
endforeach()

# TCP's reset limit, keepalive, path MTU through a Linux router and the drop
# request against Linux (tests/net/tcp_route_check.py).
net_boots(tcp_route_check.py tcp_ 900 control)

# The cost of bulk TCP receive in emulated instructions per payload byte,
# Linux sending (tests/net/tcp_rate.py).
add_test(NAME net.tcp_rate
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tcp_rate.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/tcp_rate)
set_tests_properties(net.tcp_rate PROPERTIES LABELS net TIMEOUT 1800)

# IPv4 cases needing two links or a daemon (tests/net/inet_route_check.py).
net_boots(inet_route_check.py inet_ 600 route rarp rarpnone igmp)

# AppleTalk against a fixture written from the packet formats on the tap,
# and two boards on one wire (tests/net/atalk_check.py).
net_boots(atalk_check.py atalk_ 600 wire pair)

# IPv6 against Linux's own stack on the tap, static neighbours both ways
# (tests/net/inet6_check.py): UDP6 sockets and fragments, crafted header
# chains against the counters, and forwarding between two namespaces.
net_boots(inet6_check.py inet6_ 600 udp chains route)

# Neighbour discovery against Linux with no static neighbours
# (tests/net/nd6_check.py): ping -6, node information, ndisc6, rdisc6 and
# duplicate detection both ways; radvd's prefix and router, then lifetimes
# of 0; two radvd routers of high and low preference on a bridge.
net_boots(nd6_check.py nd6_ 600 ping radvd routers)

# The board as an IPv6 host behind Linux routers, real neighbour discovery
# (tests/net/inet6_router_check.py): a redirect to the better router, a
# packet too big lowering the path MTU for UDP6 and TCP6, and MLDv1 against
# a Linux bridge as querier with a Linux listener.
net_boots(inet6_router_check.py inet6_router_ 600 router mld)
# IPv6 multicast routing between the two Tulips, driven by the in-guest
# daemon (tests/net/mroute6_check.py): group flows, held and expired
# packets, the board's own datagrams and PIM registers.
net_boots(mroute6_check.py mroute6_ 600 route)
# ICMPv6 and neighbour discovery against crafted-packet tools in the
# namespace, real neighbour discovery (tests/net/icmp6_tools_check.py):
# ipv6toolkit's probes, thc-ipv6's, and the header chains' errors decoded.
net_boots(icmp6_tools_check.py icmp6_tools_ 600 nd attack fragments chains)
