# Network cards' host side: backends and ports, PHYs and the MDIO slave, the pin dump.
list(APPEND EMU_DEV_SOURCES dev/net/net_backend.cpp dev/net/mii_phy.cpp dev/net/vcd_writer.cpp)
# The tulip Ethernet controllers and their serial ROM.
list(APPEND EMU_DEV_SOURCES dev/net/tulip.cpp)
# The EtherLink III programmed-I/O controllers.
list(APPEND EMU_DEV_SOURCES dev/net/elink3.cpp)
# The Intel i8255x Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/net/i8255x.cpp)
# The EPIC/100 Ethernet controller.
list(APPEND EMU_DEV_SOURCES dev/net/epic.cpp)
# The Realtek RTL8139/RTL8129 Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/net/rtl81x9.cpp)
# The 3Com EtherLink XL controllers.
list(APPEND EMU_DEV_SOURCES dev/net/xl3c90x.cpp)
# The NE2000-compatible boards' DP8390 and Realtek 80x9 core.
list(APPEND EMU_DEV_SOURCES dev/net/ne2000.cpp)
# The VIA Rhine Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/net/rhine.cpp)
# The MB86960 controller.
list(APPEND EMU_DEV_SOURCES dev/net/mb86960.cpp)
# The SiS 900/7016 and DP83815/DP83820 Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/net/sip.cpp)
