# ISA side: interrupt and DMA controllers, real-time clock, south-bridge
# configuration ports, Plug-and-Play bus.
list(APPEND EMU_DEV_SOURCES dev/chipset/i8259.cpp dev/chipset/i8237.cpp dev/chipset/ds1687.cpp
     dev/chipset/cy82c693.cpp dev/chipset/isapnp.cpp dev/chipset/isapnp_card.cpp)
# Test cards that exist only in the emulator.
list(APPEND EMU_DEV_SOURCES dev/chipset/isa_dma_tester.cpp)
# Host bridge and the PCI-ISA bridge function.
list(APPEND EMU_DEV_SOURCES dev/chipset/dc21285.cpp dev/chipset/ali_m1533.cpp)
# PCI functions --device adds for the kernel's PCI tests.
list(APPEND EMU_DEV_SOURCES dev/chipset/pci_models.cpp)
