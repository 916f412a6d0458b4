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
# The SATA PHY of one port, shared by the SATA chip models.
list(APPEND EMU_DEV_SOURCES dev/sata_phy.cpp)
# VIA, AMD and NVIDIA IDE and SATA functions.
list(APPEND EMU_DEV_SOURCES dev/ide_via.cpp)
# CMD/Silicon Image 0680, HighPoint, Acard, SiS and 82C105 IDE chips.
list(APPEND EMU_DEV_SOURCES dev/ide_cmd.cpp dev/ide_hpt.cpp dev/ide_acard.cpp dev/ide_sis.cpp dev/ide_w83c553.cpp)
# The Promise, Silicon Image and Intel 31244 chip models.
list(APPEND EMU_DEV_SOURCES dev/ide_promise.cpp dev/ide_sii.cpp)
# The packet (ATAPI) devices on the IDE channels.
list(APPEND EMU_DEV_SOURCES dev/atapi_drive.cpp)
# Network cards' host side: backends and ports, PHYs and the MDIO slave, the pin dump.
list(APPEND EMU_DEV_SOURCES dev/net_backend.cpp dev/mii_phy.cpp dev/vcd_writer.cpp)
# The tulip Ethernet controllers and their serial ROM.
list(APPEND EMU_DEV_SOURCES dev/tulip.cpp dev/tulip_nic.cpp)
# The EtherLink III programmed-I/O controllers.
list(APPEND EMU_DEV_SOURCES dev/elink3.cpp dev/elink3_nic.cpp)
# The EtherLink III ISA Plug-and-Play cards.
list(APPEND EMU_DEV_SOURCES dev/elink3_isa.cpp)
# The Intel i8255x Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/i8255x.cpp dev/i8255x_nic.cpp)
# The EPIC/100 Ethernet controller.
list(APPEND EMU_DEV_SOURCES dev/epic.cpp dev/epic_nic.cpp)
# The Realtek RTL8139/RTL8129 Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/rtl81x9.cpp dev/rtl81x9_nic.cpp)
# The 3Com EtherLink XL controllers.
list(APPEND EMU_DEV_SOURCES dev/xl3c90x.cpp dev/xl3c90x_nic.cpp)
# The NE2000-compatible boards (DP8390 and the Realtek 80x9), PCI and ISA PnP.
list(APPEND EMU_DEV_SOURCES dev/ne2000.cpp dev/ne2000_nic.cpp)
# The VIA Rhine Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/rhine.cpp dev/rhine_nic.cpp)
# The MB86960 controller and the FMV-18x ISA Plug-and-Play boards.
list(APPEND EMU_DEV_SOURCES dev/mb86960.cpp dev/fmv_isa.cpp)
# The SiS 900/7016 and DP83815/DP83820 Ethernet controllers.
list(APPEND EMU_DEV_SOURCES dev/sip.cpp dev/sip_nic.cpp)
# The VGA display adapter; its firmware font is generated from Debian's
# psf-unifont into the build tree (tools/gen-vga-font.py).
set(EMU_VGA_FONT_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/vga_font.cpp)
set(EMU_VGA_FONT_PSF /usr/share/consolefonts/Unifont-APL8x16.psf.gz)
set(EMU_VGA_FONT_DEPENDS ${PROJECT_SOURCE_DIR}/tools/gen-vga-font.py)
# A missing font is the script's to report (it names the package).
if(EXISTS ${EMU_VGA_FONT_PSF})
  list(APPEND EMU_VGA_FONT_DEPENDS ${EMU_VGA_FONT_PSF})
endif()
add_custom_command(OUTPUT ${EMU_VGA_FONT_SOURCE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/gen-vga-font.py --font ${EMU_VGA_FONT_PSF}
          ${EMU_VGA_FONT_SOURCE}
  DEPENDS ${EMU_VGA_FONT_DEPENDS}
  COMMENT "Generating the emulated VGA font" VERBATIM)
list(APPEND EMU_DEV_SOURCES dev/vga.cpp dev/vga_text.cpp ${EMU_VGA_FONT_SOURCE})
# The parallel ports and their printers.
list(APPEND EMU_DEV_SOURCES dev/lpt_printer.cpp)
# The NS16x50 UART.
list(APPEND EMU_DEV_SOURCES dev/ns16x50.cpp)
# The keyboard controller, its PC keyboard and PS/2 mouse.
list(APPEND EMU_DEV_SOURCES dev/i8042.cpp dev/ps2_keys.cpp)
# The crypto accelerators (--device hifn, --device ubsec) and their libcrypto engine.
list(APPEND EMU_DEV_SOURCES dev/crypto_engine.cpp dev/hifn.cpp dev/ubsec.cpp)
# The SCSI target core: logical units (disk, tape, CD-ROM, other types)
# behind one command decoder, for every transport that carries SCSI commands.
set(EMU_SCSI_TARGET_SOURCES dev/scsi/target.cpp dev/scsi/disk.cpp dev/scsi/tape.cpp dev/scsi/tape_image.cpp
    dev/scsi/cdrom.cpp dev/scsi/options.cpp)
list(APPEND EMU_DEV_SOURCES ${EMU_SCSI_TARGET_SOURCES})
# The parallel SCSI bus the adapter models sit on (--scsi), its targets over the core.
list(APPEND EMU_DEV_SOURCES dev/scsi/bus.cpp)
# The 53c8xx controllers (--scsi sym) and their SCRIPTS processor, whose
# instruction table tools/scripts-asm.py shares.
list(APPEND EMU_DEV_SOURCES dev/scsi/sym.cpp dev/scsi/scripts_isa.cpp)
# The core alone (no board, no clock), sanitized, for host-side adapters in
# the kernel's tests to link.
add_library(emu_scsi_target_san STATIC EXCLUDE_FROM_ALL ${EMU_SCSI_TARGET_SOURCES})
target_include_directories(emu_scsi_target_san PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(emu_scsi_target_san PRIVATE -Wall -Wextra -Wno-unused-parameter -O1 -g)
sorvik_sanitize(emu_scsi_target_san)
# The USB host controller (--usb) and the USB device core with its devices (--usb-device).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_device.cpp dev/usb/usb_hub.cpp dev/usb/usb_test_device.cpp dev/usb/ezusb.cpp
     dev/usb/usb_pcap.cpp dev/usb/ohci.cpp dev/usb/usb_tree.cpp)
# The aic7xxx SCSI adapters (--scsi ahc) with their behavioural sequencer.
list(APPEND EMU_DEV_SOURCES dev/ahc.cpp)
# The Am53c974 SCSI controller (--scsi pcscp): a 53C9x core on the SCSI bus and its MDL DMA engine.
list(APPEND EMU_DEV_SOURCES dev/pcscp.cpp)
# The AdvanSys narrow SCSI chip (--scsi adv): registers, LRAM, EEPROM and
# the queue protocol on the SCSI bus.
list(APPEND EMU_DEV_SOURCES dev/advansys.cpp dev/advansys_pci.cpp)
# The AdvanSys chip with its bus, sanitized, for the kernel's host tests of
# the chip library to drive.
add_library(emu_adv_san STATIC EXCLUDE_FROM_ALL dev/advansys.cpp dev/scsi/bus.cpp core/clock.cpp)
target_include_directories(emu_adv_san PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(emu_adv_san PRIVATE -Wall -Wextra -Wno-unused-parameter -O1 -g)
target_link_libraries(emu_adv_san PUBLIC emu_scsi_target_san)
sorvik_sanitize(emu_adv_san)
# The Initio INIC-940/950 SCSI adapter (--scsi iha) on the bus's signal side.
list(APPEND EMU_DEV_SOURCES dev/iha.cpp)
