# NIC host side: the --nic parser, backends and ports (captures read back by
# tcpdump), the PHY model and the MDIO slave (pin dumps decoded by sigrok-cli).
emu_test(emu_net_tests dev/net/tests/net_backend_test.cpp dev/net/tests/mii_phy_test.cpp)
emu_test(emu_tulip_tests dev/net/tests/tulip_test.cpp dev/net/tests/eeprom93cx6_test.cpp)
emu_test(emu_xl_tests dev/net/tests/xl3c90x_test.cpp)
# Serial ROM images of tools/tulip-srom.py against zlib's CRC-32.
add_test(NAME emu_tulip_srom_images COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/net/tests/tulip_srom_test.py)
set_tests_properties(emu_tulip_srom_images PROPERTIES LABELS emu)
emu_test(emu_elink3_tests dev/net/tests/elink3_test.cpp dev/net/tests/elink3_nic_test.cpp)
# The EtherLink III Plug-and-Play cards on the ISA bus.
emu_test(emu_elink3_isa_tests dev/net/tests/elink3_isa_test.cpp)
emu_test(emu_i8255x_tests dev/net/tests/i8255x_test.cpp)
emu_test(emu_i8255x_nic_tests dev/net/tests/i8255x_nic_test.cpp)
emu_test(emu_epic_tests dev/net/tests/epic_test.cpp)
# The NE2000-compatible board model.
emu_test(emu_ne2000_tests dev/net/tests/ne2000_test.cpp)
emu_test(emu_rtl81x9_tests dev/net/tests/rtl81x9_test.cpp)
# The VIA Rhine model through its registers and rings.
emu_test(emu_rhine_tests dev/net/tests/rhine_test.cpp)
# The MB86960 and the FMV-18x boards on the ISA bus.
emu_test(emu_fmv_tests dev/net/tests/fmv_test.cpp)
emu_test(emu_sip_tests dev/net/tests/sip_test.cpp)
