set(EMU_DEV_SOURCES)
# ISA side: interrupt and DMA controllers, real-time clock, south-bridge
# configuration ports, Plug-and-Play bus.
list(APPEND EMU_DEV_SOURCES dev/i8259.cpp dev/i8237.cpp dev/ds1687.cpp dev/cy82c693.cpp
     dev/isapnp.cpp dev/isapnp_card.cpp)
# Test cards that exist only in the emulator.
list(APPEND EMU_DEV_SOURCES dev/isa_dma_tester.cpp)
# Host bridge, PCI buses and the PCI-ISA bridge function.
list(APPEND EMU_DEV_SOURCES dev/dc21285.cpp dev/pci.cpp dev/ali_m1533.cpp)
# PCI functions --device adds for the kernel's PCI tests.
list(APPEND EMU_DEV_SOURCES dev/pci_models.cpp)
# The IDE controllers (--ide) and their ATA drives.
list(APPEND EMU_DEV_SOURCES dev/ata_drive.cpp dev/pciide_bm.cpp dev/ide_channel.cpp dev/ide_m5229.cpp
     dev/ide_cypress.cpp dev/ide_opti.cpp)
# The packet (ATAPI) devices on the IDE channels.
list(APPEND EMU_DEV_SOURCES dev/atapi_drive.cpp)
