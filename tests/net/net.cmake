# The board's network cards against Linux on the other end of the wire
# (tests/net/link_check.py): a network namespace with a tap
# (tests/net/netns_peer.py), the emulator on it, tcpdump, scapy and
# AF_PACKET.  The checks need root, iproute2, tcpdump, tshark, Debian's
# scapy and sigrok-cli, and fail when any is missing.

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

# The serial-line peer against itself over a pty pair (PPP with each
# compressor, VJ, PAP and CHAP, a corrupted frame and the Reset; SLIP), its
# frames decoded by tshark, and Linux pinging through its tun relay.
add_test(NAME net.serial_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/serial_peer.py --self-check --tun-check)
set_tests_properties(net.serial_peer PROPERTIES LABELS net TIMEOUT 300)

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
list(APPEND NET_LINK_SUITES ep_tcm5090 ep_tcm5051)
list(APPEND NET_LINK_SUITES ep_3c590)
list(APPEND NET_LINK_SUITES epic_83c170 epic_83c170_bnc epic_83c170_fibre)
list(APPEND NET_LINK_SUITES epic_83c175_bnc)
list(APPEND NET_LINK_SUITES rtk_8139 rtk_8129_icsphy)
# The VIA Rhine rows.
list(APPEND NET_LINK_SUITES vr_vt6102 vr_rev40)
# The FMV-18x ISA Plug-and-Play board.
list(APPEND NET_LINK_SUITES fmv_181)
list(APPEND NET_LINK_SUITES ex_3c905c_bmtphy ex_3c905b_phy24 ex_3c900_combo ex_3c556b)
# The NE2000-compatible rows.
list(APPEND NET_LINK_SUITES ne_rtl8029 ne_rtl8019 ne_ne1000 ne_winbond)
# The i8255x rows.
list(APPEND NET_LINK_SUITES fxp_i82557_inphy fxp_i82559 fxp_i82550 fxp_80c24)
# The sip rows: SiS 900 revision 0x91, SiS 7016, DP83815, DP83820 on the
# ten-bit interface and with a copper PHY.
list(APPEND NET_LINK_SUITES sip_sis900_r91 sip_sis7016 sip_dp83815 sip_dp83820_tbi sip_dp83820_copper)
# The USB adapters udav and url on an OHCI root port.
list(APPEND NET_LINK_SUITES usb_udav usb_url)
# The ASIX USB adapters on the OHCI controller's root port.
list(APPEND NET_LINK_SUITES axe_172 axe_178 axe_772)
# The Kawasaki LSI adapter (no media, a perfect filter).
list(APPEND NET_LINK_SUITES usb_kue)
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
# A ping of Linux and the seeded MiB echo over the EtherLink III 3c590.
foreach(check inet_check.py:ep_3c590_ping:basic tcp_check.py:ep_3c590_tcp:mib)
  string(REPLACE ":" ";" parts ${check})
  list(GET parts 0 script)
  list(GET parts 1 name)
  list(GET parts 2 boot)
  add_test(NAME net.${name}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${script} --only ${boot}
            --nic 3c59x,product=0x5900 --ifname ep0
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set_tests_properties(net.${name} PROPERTIES LABELS net TIMEOUT 1200)
endforeach()

# A ping of Linux (with the echo and UDP cases of the basic boot) over the
# USB adapters udav (also the QF9700 row without a PHY) and url, and the
# seeded MiB echo over udav: the card on
# an OHCI root port (--nic usb:KIND, tests/net/link_check.py nic_options).
foreach(check inet_check.py:udav_ping:basic:udav:udav0 inet_check.py:url_ping:basic:url:url0
        inet_check.py:udav_nophy_ping:basic:udav,nophy:udav0 tcp_check.py:udav_tcp:mib:udav:udav0)
  string(REPLACE ":" ";" parts ${check})
  list(GET parts 0 script)
  list(GET parts 1 name)
  list(GET parts 2 boot)
  list(GET parts 3 kind)
  list(GET parts 4 ifname)
  add_test(NAME net.${name}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${script} --only ${boot}
            --nic usb:${kind} --ifname ${ifname}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set_tests_properties(net.${name} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# The same checks on other cards: net.PREFIXBOOTSUFFIX runs BOOT of the
# script with the card's --nic text, the board's name for its interface
# and the offloads it turns on (CAPS, capability bits in hexadecimal, or
# "none").
function(net_card_boots script prefix suffix card ifname caps timeout)
  set(capargs)
  if(NOT caps STREQUAL "none")
    set(capargs --caps ${caps})
  endif()
  foreach(boot ${ARGN})
    add_test(NAME net.${prefix}${boot}${suffix}
      COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} --only ${boot}
              --nic ${card} --ifname ${ifname} ${capargs}
              --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
              --dir ${CMAKE_CURRENT_BINARY_DIR}/${prefix}${boot}${suffix})
    set_tests_properties(net.${prefix}${boot}${suffix} PROPERTIES LABELS net TIMEOUT ${timeout})
  endforeach()
endfunction()
# The i8255x: ping, ARP and a TCP transfer of 8 MiB each way checked by
# hash, with tshark finding no bad checksum on the tap.
net_card_boots(inet_check.py fxp_i82559_inet_ "" i8255x,rev=8 fxp0 none 600 basic icmp)
net_card_boots(tcp_check.py fxp_i82559_tcp_ "" i8255x,rev=8 fxp0 none 1200 bulk)
net_card_boots(tcp_check.py fxp_i82557_tcp_ "" i8255x,rev=1,phy=i82555 fxp0 none 1200 bulk)
net_card_boots(tcp_check.py fxp_80c24_tcp_ "" i8255x,rev=8,serial fxp0 none 1200 bulk)
net_card_boots(inet_check.py fxp_i82550_inet_ "" i8255x,rev=12 fxp0 none 600 basic icmp)
net_card_boots(tcp_check.py fxp_i82550_tcp_ "" i8255x,rev=12 fxp0 none 1200 bulk)
# The same transfer with the checksum offloads on: the i82550 computes and
# checks IPv4, TCP and UDP sums (capabilities 0x3f00), the i82559 hands up
# its receive sum (0x1400); tshark checks what the chip put on the wire.
net_card_boots(tcp_check.py fxp_i82550_tcp_ _offload i8255x,rev=12 fxp0 3f00 1200 bulk)
net_card_boots(tcp_check.py fxp_i82559_tcp_ _offload i8255x,rev=8 fxp0 1400 1200 bulk)
# The DP83820 (test image, gsip) on its ten-bit interface: the same transfer
# with its IPv4, TCP and UDP checksum offloads off, then on (0x3f00).
net_card_boots(tcp_check.py sip_dp83820_tcp_ "" dp83820,tbi sip0 none 1200 bulk)
net_card_boots(tcp_check.py sip_dp83820_tcp_ _offload dp83820,tbi sip0 3f00 1200 bulk)

# TCP's loss recovery over a relay between the card's socket: backend and
# the tap, 20 ms each way and seeded loss (tests/net/tcp_relay_check.py):
# a push and an echo arrive whole within a bound on retransmit timeouts.
# The relay delays in wall time against a --realtime board, so the row runs
# alone: the other rows' load slowed the board against the relay.
net_boots(tcp_relay_check.py tcp_relay_ 600 lossy)
set_tests_properties(net.tcp_relay_lossy PROPERTIES RUN_SERIAL TRUE)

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
# ipv6toolkit's probes, thc-ipv6's, and the header chains' errors decoded;
# floods of advertisements crafted at 500 a second under Linux's ping, and
# router advertisements' longest retransmit timers.
net_boots(icmp6_tools_check.py icmp6_tools_ 600 nd attack fragments chains flood)
# thc-ipv6's probe tools wait for answers in zero-timeout polls; preloaded,
# tests/net/poll_wait.c makes those waits sleep (the tools' system time was
# most of these tests').
add_library(net_poll_wait MODULE ${CMAKE_CURRENT_LIST_DIR}/poll_wait.c)
target_link_libraries(net_poll_wait PRIVATE ${CMAKE_DL_LIBS})
set_tests_properties(net.icmp6_tools_attack net.icmp6_tools_fragments PROPERTIES
  ENVIRONMENT SORVIK_POLL_WAIT=$<TARGET_FILE:net_poll_wait>)
# The 3c90x rows of the card table with IPv4 and TCP over them: Linux's
# pings and the board's ping of 192.0.2.1 with UDP echoes (inet_check's
# basic), then 8 MiB echoed and 8 MiB pushed, hashed, no bad checksum on
# the tap (tcp_check's bulk); with and without the checksum offloads.
foreach(card "3c905c_bmtphy=3c90x,product=0x9200,phy=bcm3c905c@24"
             "3c905b_phy24=3c90x,product=0x9055,phy=ukphy@1+bcm3c905b@24"
             "3c900_combo=3c90x,product=0x9001"
             "3c556b=3c90x,product=0x6056")
  string(REGEX REPLACE "^([^=]*)=.*" "\\1" cname "${card}")
  string(REGEX REPLACE "^[^=]*=(.*)" "\\1" cnic "${card}")
  net_card_boots(inet_check.py ex_${cname}_ "" ${cnic} ex0 none 900 basic)
  net_card_boots(tcp_check.py ex_${cname}_ "" ${cnic} ex0 none 900 bulk)
  # Once more with the chip's IPv4, TCP and UDP checksums turned on (not
  # the 3c900, which has none).
  if(NOT cname STREQUAL "3c900_combo")
    net_card_boots(inet_check.py ex_${cname}_ _offload ${cnic} ex0 3f00 900 basic)
    net_card_boots(tcp_check.py ex_${cname}_ _offload ${cnic} ex0 3f00 900 bulk)
  endif()
endforeach()

# The README's network recipe as written: make boot with an address on the
# Tulip, Linux's ping and TCP echo, the key that halts.
add_test(NAME net.readme_recipe
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/readme_recipe_check.py --source ${CMAKE_SOURCE_DIR}
          --build ${CMAKE_BINARY_DIR} --dir ${CMAKE_CURRENT_BINARY_DIR}/readme_recipe)
set_tests_properties(net.readme_recipe PROPERTIES LABELS net TIMEOUT 300)

# An idle board under --realtime on a tap sleeps until its next timer event
# or the host's input, not looking at the tap every millisecond; a ping
# still wakes it (tests/net/realtime_idle_check.py).
add_test(NAME net.realtime_idle
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/realtime_idle_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/realtime_idle)
set_tests_properties(net.realtime_idle PROPERTIES LABELS net TIMEOUT 180)

# The ADMtek and CATC USB Ethernet adapters on the board's OHCI against
# Linux (tests/net/usb_auecue_check.py): every boot of a kind in one test.
foreach(kind aue cue)
  add_test(NAME net.usb_${kind}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/usb_auecue_check.py --kind ${kind}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/usb_${kind})
  set_tests_properties(net.usb_${kind} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# The NFS client's peers: Ganesha with the project's port mapper, proven by
# a small client of this side (tests/net/nfs_peer.py).
add_test(NAME net.nfs_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/nfs_peer.py --self-check)
set_tests_properties(net.nfs_peer PROPERTIES LABELS net TIMEOUT 180)
# The scripted NFS server's scenarios, each bending its answer as described
# to a client of this side, the rest well formed to tshark.
add_test(NAME net.nfs_script_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/nfs_script_peer.py --self-check)
set_tests_properties(net.nfs_script_peer PROPERTIES LABELS net TIMEOUT 180)
# The board's NFS client against those servers (tests/net/nfs_check.py).
# Boots move from the waiting list to the registered one once the client
# mounts and passes them.
set(NET_NFS_BOOTS ganesha_udp ganesha_udp_rows ganesha_tcp ganesha_kq script_v3 script_tcp script_v2 timeline_soft
    timeline_hard timeline_intr)
# Waiting, for a fault not yet found: none.
set(NET_NFS_BOOTS_WAITING)
net_boots(nfs_check.py nfs_ 1500 ${NET_NFS_BOOTS})

# The board's NFS server against libnfs-utils, a scripted client of this
# side and the board's own client over lo0 (tests/net/nfsd_check.py); the
# fast file system it exports besides tmpfs is on wd0, copy-on-write.
ffs_image(nfsdffs.img ufs2 ${CMAKE_CURRENT_LIST_DIR}/nfsd_ffs.manifest --size 8M --bsize 8192 --fsize 1024 --seed 90
  --fsmnt /)
set(NET_NFSD_BOOTS libnfs script lo0 flood)
net_boots(nfsd_check.py nfsd_ 1500 ${NET_NFSD_BOOTS})
foreach(boot ${NET_NFSD_BOOTS})
  set_tests_properties(net.nfsd_${boot} PROPERTIES ENVIRONMENT NFSD_FFS_IMAGE=${FFS_IMAGE_DIR}/nfsdffs.img)
endforeach()

# The diskless boot's servers: dnsmasq, ISC dhcpd, udhcpd and a BOOTP-only
# responder answering the kernel's DHCP and BOOTP requests, and Ganesha
# serving the boot's calls on a tree laid out from a manifest, each proven
# by a client of this side (tests/net/boot_peers.py); the tree builder's
# own check (tools/export-tree.py).
add_test(NAME net.boot_peers COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/boot_peers.py --self-check
         --dir ${CMAKE_CURRENT_BINARY_DIR}/boot_peers)
set_tests_properties(net.boot_peers PROPERTIES LABELS net TIMEOUT 240)
add_test(NAME tools.export_tree COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_SOURCE_DIR}/tools/export-tree.py
         --devsw ${CMAKE_SOURCE_DIR}/kern/subr_devsw.cpp --self-check)
# The kernel booting diskless from those servers (tests/net/nfsroot_check.py):
# kernel.boot.nfsroot_BOOT, one per boot.  A boot waits until the kernel
# passes it.
set(NFSROOT_BOOTS dnsmasq dhcpd udhcpd bootp failures silent)
# Waiting: none.
set(NFSROOT_BOOTS_WAITING)
foreach(boot ${NFSROOT_BOOTS})
  add_test(NAME kernel.boot.nfsroot_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/nfsroot_check.py --only ${boot}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik
            --init ${SORVIK_ARM_BINARY_DIR}/tests/user/user-nfsroot-init --dir ${CMAKE_CURRENT_BINARY_DIR}/nfsroot)
  set_tests_properties(kernel.boot.nfsroot_${boot} PROPERTIES LABELS kernel TIMEOUT 400)
endforeach()

# PPPoE discovery against Debian's pppoe-server in a namespace
# (tests/net/pppoe_server_check.py): the kernel's client, built for the host
# (net/tests/pppoe_peer_tool.cpp), on the tap's far end; tshark reads the
# capture.
add_test(NAME net.pppoe_server
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pppoe_server_check.py
          --tool $<TARGET_FILE:pppoe_peer_tool> --dir ${CMAKE_CURRENT_BINARY_DIR}/pppoe_server)
set_tests_properties(net.pppoe_server PROPERTIES LABELS net TIMEOUT 120)
# The session leg: the real engine core and LCP in the client
# (pppoe_session_tool), tests/net/serial_peer.py as pppoe-server's daemon.
add_test(NAME net.pppoe_server_session
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pppoe_server_check.py --session
          --tool $<TARGET_FILE:pppoe_session_tool> --dir ${CMAKE_CURRENT_BINARY_DIR}/pppoe_server_session)
set_tests_properties(net.pppoe_server_session PROPERTIES LABELS net TIMEOUT 120)
# The board's discovery: the test image on the emulator's Tulip on the
# namespace's tap (net/tests/pppoe_board_test.cpp), pppoe-server's PADT
# ending the session.
add_test(NAME net.pppoe_board
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pppoe_server_check.py --board
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/pppoe_board)
set_tests_properties(net.pppoe_board PROPERTIES LABELS net TIMEOUT 240)
# The board's session leg with tests/net/serial_peer.py as pppoe-server's
# daemon: no authentication, PAP, CHAP; LCP and IPCP open, Linux pings
# pppoe0, then pppoe0 down: Terminate, then the PADT.
foreach(auth none pap chap)
  add_test(NAME net.pppoe_board_session_${auth}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/pppoe_server_check.py --session --board --auth ${auth}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/pppoe_board_session_${auth})
  set_tests_properties(net.pppoe_board_session_${auth} PROPERTIES LABELS net TIMEOUT 240)
endforeach()

# VLAN interfaces on a Tulip (tags in software) and a DP83820 (tags by the
# chip) against Linux pinging vlan5 and vlan4095 through the 802.1Q relay
# (tests/net/vlan_check.py, tests/net/l2relay.py), and the relay by itself.
net_boots(vlan_check.py vlan_ 600 tulip dp83820)
add_test(NAME net.l2relay
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/l2relay.py --self-check)
set_tests_properties(net.l2relay PROPERTIES LABELS net TIMEOUT 60)
# ---- IP tunnels: Linux's end of gif and stf (tests/net/tunnel_relay.py),
# its encapsulations read back by scapy.
add_test(NAME net.tunnel_relay_self COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tunnel_relay.py)
set_tests_properties(net.tunnel_relay_self PROPERTIES LABELS net TIMEOUT 120)

# ---- GRE: Linux's end of gre0 (tests/net/gre_relay.py) against scapy's
# reading of GRE, key and sequence numbers included.
add_test(NAME net.gre_relay_self COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gre_relay.py)
set_tests_properties(net.gre_relay_self PROPERTIES LABELS net TIMEOUT 60)
# gre0 on the board's card against Linux through that relay: raw GRE (Linux
# sending key and sequence numbers), GRE in UDP and a handed-over socket,
# each with ping and a hashed ncat transfer; tshark reads GRE both ways.
add_test(NAME net.gre_peer
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gre_peer_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/gre_peer)
set_tests_properties(net.gre_peer PROPERTIES LABELS net TIMEOUT 900)
# The same phases between two boards on one wire (two emulators on the
# socket backend, virtual time).
add_test(NAME net.gre_pair
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/gre_peer_check.py --pair
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/gre_pair)
set_tests_properties(net.gre_pair PROPERTIES LABELS net TIMEOUT 900)
# The board's spanning tree against Linux's bridge on the taps of tlp0 and
# tlp1 (tests/net/bridge_stp_check.py): one blocking port, the root by
# priority either way, a third namespace's ping across the board's bridge,
# a downed tap reconverging, tshark's reading of the board's BPDUs.
foreach(root linux board)
  add_test(NAME net.bridge_stp_${root}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bridge_stp_check.py --root ${root}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/bridge_stp_${root})
  set_tests_properties(net.bridge_stp_${root} PROPERTIES LABELS net TIMEOUT 600)
endforeach()

# The board's bridge between two Linux namespaces on the taps of tlp0 and
# tlp1 (tests/net/bridge_check.py): a ping across, the ARP broadcast
# flooded to tlp2's tap and the learned unicast frames kept from it, the
# board's address table listing both hosts.
add_test(NAME net.bridge_relay
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bridge_check.py
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/bridge_relay)
set_tests_properties(net.bridge_relay PROPERTIES LABELS net TIMEOUT 400)
# Two of the board's bridges cabled pairwise through the emulator's socket
# backend, caches modelled: root, root port, one blocking port, 30 s to
# forwarding, a lost cable given up after max age.
add_test(NAME net.bridge_stp_pair
  COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/bridge_stp_check.py --pair
          --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
          --dir ${CMAKE_CURRENT_BINARY_DIR}/bridge_stp_pair)
set_tests_properties(net.bridge_stp_pair PROPERTIES LABELS net TIMEOUT 600)
# Link aggregation: the board's two Tulips on socket: backends against the
# LACP partner of tests/net/lacp_partner.py on the relay of
# tests/net/l2relay.py, merged into one Linux tap
# (net/tests/agr_board_test.cpp): one partner system, a second system on
# port 2, and port 2 at 10baseT half duplex; and two boards cabled port by
# port, LACP between their aggregations (no Linux).
foreach(case pair second individual guests)
  add_test(NAME net.lacp_partner_${case}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/lacp_partner.py --case ${case}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/lacp_partner_${case})
  set_tests_properties(net.lacp_partner_${case} PROPERTIES LABELS net TIMEOUT 360)
endforeach()
# Linux's ping answered through the board's tun0 by a program on the
# device, and by a host on a cloned tap's cable, routed and bridged with
# tlp0 (tests/net/tuntap_check.py).
foreach(mode tun tap tapbridge)
  add_test(NAME net.tuntap_${mode}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tuntap_check.py --mode ${mode}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/tuntap_${mode})
  set_tests_properties(net.tuntap_${mode} PROPERTIES LABELS net TIMEOUT 600)
endforeach()
# The board's tunnels against Linux through that relay
# (tests/net/tunnel_check.py): ping over gif0 and gif1 (IPv6 outside), ping -6
# over stf0, scapy's ECN marks through gif0 with link1, ncat's hashed TCP echo
# over gif0, tshark on the outer packets; ping and ncat through gif0 nested
# four deep (each level TTL 30, DF clear), the board's TCP over stf0 to ncat.
net_boots(tunnel_check.py tunnel_ 600 gif gif6 gifecn giftcp stf gifnest stftcp)
# gif and stf between two boards on one wire (two emulators on the socket
# backend, virtual time, tests/net/tunnel_pair_check.py): pings and
# datagrams through gif0, datagrams of a pattern over stf0.
foreach(case gif stf)
  add_test(NAME net.tunnel_pair_${case}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tunnel_pair_check.py --case ${case}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik-test
            --dir ${CMAKE_CURRENT_BINARY_DIR}/tunnel_pair_${case})
  set_tests_properties(net.tunnel_pair_${case} PROPERTIES LABELS net TIMEOUT 600)
endforeach()
# The board as a filtering router between two namespaces
# (tests/net/fw_router_check.py): the kernel proper on a root of the
# script's own with the filter's device nodes and request files.  A row
# is BOOT:CASE,CASE...; only the cases that pass on the filter as built
# are listed (the script keeps the others).  sync boots two boards on the
# same two bridges.
set(FW_ROUTER_ROWS filter:load,tune,readonly,user,rst,rst6,icmp,ports,log,logpad,fastroute,cksum nat:map,syncout,rdr,bimap,mapblock,map6,inside,cksum auth:auth,auth6,authflood
    ex:map,cksum natloss:lossy,cksum natflood:flood,inside sync:handover stsync:statemove)
foreach(row ${FW_ROUTER_ROWS})
  string(REPLACE ":" ";" parts ${row})
  list(GET parts 0 boot)
  list(GET parts 1 cases)
  string(REPLACE "," ";" cases ${cases})
  add_test(NAME net.fw_router_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/fw_router_check.py --only ${boot} --cases ${cases}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --mkffsimage $<TARGET_FILE:mkffsimage>
            --progs ${SORVIK_ARM_BINARY_DIR}/tests/user --dir ${CMAKE_CURRENT_BINARY_DIR}/fw_router_${boot})
  set_tests_properties(net.fw_router_${boot} PROPERTIES LABELS net TIMEOUT 900)
endforeach()
# The stateful router (fw_state_check.py) and the proxies with their real
# peers (fw_proxy_check.py): one row a boot, its cases.
set(FW_STATE_ROWS keep:load,flows,unsolicited,window,traceroute,frags,cksum lookup:load,pool,groupmap,routeto,cksum
    save:load,save,cksum oldver:load,read,cksum)
set(FW_PROXY_ROWS proxy:load,ftp,ftprdr,tftp,tftpport,irc,dns,rpcb,rcmd,netbios,raudio,pptp,ipsec,cksum)
foreach(row ${FW_STATE_ROWS} ${FW_PROXY_ROWS})
  string(REPLACE ":" ";" parts ${row})
  list(GET parts 0 boot)
  list(GET parts 1 cases)
  string(REPLACE "," ";" cases ${cases})
  set(script fw_state_check.py)
  if(row IN_LIST FW_PROXY_ROWS)
    set(script fw_proxy_check.py)
  endif()
  add_test(NAME net.fw_${boot}
    COMMAND ${NET_DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${script} --only ${boot} --cases ${cases}
            --emu $<TARGET_FILE:sorvik-emu> --kernel ${SORVIK_ARM_BINARY_DIR}/sorvik --mkffsimage $<TARGET_FILE:mkffsimage>
            --progs ${SORVIK_ARM_BINARY_DIR}/tests/user --dir ${CMAKE_CURRENT_BINARY_DIR}/fw_${boot})
  set_tests_properties(net.fw_${boot} PROPERTIES LABELS net TIMEOUT 900)
endforeach()
