emu_test(emu_isa_tests dev/tests/isa_i8259_test.cpp dev/tests/isa_i8237_test.cpp
         dev/tests/isa_ds1687_test.cpp dev/tests/isa_pnp_test.cpp dev/tests/isa_misc_test.cpp)
emu_test(emu_dc21285_tests dev/tests/dc21285_test.cpp dev/tests/pci_test.cpp dev/tests/pci_models_test.cpp)
emu_test(emu_ide_tests dev/tests/ide_test.cpp)
# The drives' IDENTIFY data through an independent decoder (Debian's hdparm).
add_test(NAME emu_ide_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/tests/ide_hdparm_test.py --emu $<TARGET_FILE:sorvik-emu>)
set_tests_properties(emu_ide_hdparm PROPERTIES LABELS emu)
emu_test(emu_ide_board_tests dev/tests/ide_board_test.cpp)
emu_test(emu_sata_phy_tests dev/tests/sata_phy_test.cpp)
emu_test(emu_ide_via_tests dev/tests/ide_via_test.cpp)
emu_test(emu_ide_chip_model_tests dev/tests/ide_chip_models_test.cpp)
emu_test(emu_ide_promise_sii_tests dev/tests/ide_promise_sii_test.cpp)
emu_test(emu_atapi_tests dev/tests/atapi_drive_test.cpp)
# The packet devices' IDENTIFY PACKET DEVICE data through hdparm.
add_test(NAME emu_atapi_hdparm
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/tests/atapi_hdparm_test.py --emu $<TARGET_FILE:sorvik-emu>)
set_tests_properties(emu_atapi_hdparm PROPERTIES LABELS emu)
# NIC host side: the --nic parser, backends and ports (captures read back by
# tcpdump), the PHY model and the MDIO slave (pin dumps decoded by sigrok-cli).
emu_test(emu_net_tests dev/tests/net_backend_test.cpp dev/tests/mii_phy_test.cpp)
emu_test(emu_tulip_tests dev/tests/tulip_test.cpp dev/tests/eeprom93cx6_test.cpp)
emu_test(emu_xl_tests dev/tests/xl3c90x_test.cpp)
# Serial ROM images of tools/tulip-srom.py against zlib's CRC-32.
add_test(NAME emu_tulip_srom_images COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/dev/tests/tulip_srom_test.py)
set_tests_properties(emu_tulip_srom_images PROPERTIES LABELS emu)
emu_test(emu_elink3_tests dev/tests/elink3_test.cpp dev/tests/elink3_nic_test.cpp)
# The EtherLink III Plug-and-Play cards on the ISA bus.
emu_test(emu_elink3_isa_tests dev/tests/elink3_isa_test.cpp)
emu_test(emu_i8255x_tests dev/tests/i8255x_test.cpp)
emu_test(emu_i8255x_nic_tests dev/tests/i8255x_nic_test.cpp)
emu_test(emu_epic_tests dev/tests/epic_test.cpp)
# The NE2000-compatible board model.
emu_test(emu_ne2000_tests dev/tests/ne2000_test.cpp)
emu_test(emu_rtl81x9_tests dev/tests/rtl81x9_test.cpp)
# The VIA Rhine model through its registers and rings.
emu_test(emu_rhine_tests dev/tests/rhine_test.cpp)
# The MB86960 and the FMV-18x boards on the ISA bus.
emu_test(emu_fmv_tests dev/tests/fmv_test.cpp)
emu_test(emu_sip_tests dev/tests/sip_test.cpp)
# The parallel port and its printer.
emu_test(emu_lpt_tests dev/tests/lpt_printer_test.cpp)
# The NS16x50 UART and the serial ports' far ends.
emu_test(emu_ns16x50_tests dev/tests/ns16x50_test.cpp)
# The keyboard controller, its keyboard and mouse.
emu_test(emu_i8042_tests dev/tests/i8042_test.cpp)
# The PCI crypto accelerators, against published known answers.
emu_test(emu_crypto_accel_tests dev/tests/hifn_test.cpp dev/tests/ubsec_test.cpp)
# The SCSI target core on command-block tables, and the tape images of
# tools/tape-image.py.
emu_test(emu_scsi_target_tests dev/scsi/tests/target_test.cpp dev/scsi/tests/atapi_board_test.cpp)
target_compile_definitions(emu_scsi_target_tests PRIVATE SORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The OHCI controller and the USB devices, driven through the board's memory.
emu_test(emu_usb_tests dev/tests/ohci_test.cpp dev/tests/usb_device_test.cpp)
target_include_directories(emu_usb_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(emu_usb_tests PRIVATE USB_DESC_TOOL="${PROJECT_SOURCE_DIR}/tools/usb-desc.py"
                                                 USB_PYTHON="${Python3_EXECUTABLE}")
# The parallel SCSI bus: its target machine through the signals and through
# the command-level side, with negotiation, disconnection and faults.
emu_test(emu_scsi_bus_tests dev/scsi/tests/bus_test.cpp)
# The aic7xxx model: registers, SEEPROM and board logic, and the queue
# protocol end to end against disks on its bus.
emu_test(emu_ahc_tests dev/tests/ahc_test.cpp)
# The 53c8xx model and its SCRIPTS processor, running programs that
# tools/scripts-asm.py assembles from the same instruction table; and the
# assembler's own tests.
set(EMU_SYM_PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/sym_tests/sym_programs.h)
add_custom_command(OUTPUT ${EMU_SYM_PROGRAMS}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/scripts-asm.py
          ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/tests/sym_programs.ss -o ${EMU_SYM_PROGRAMS} --namespace symprog
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/scripts-asm.py ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/tests/sym_programs.ss
          ${CMAKE_CURRENT_SOURCE_DIR}/dev/scsi/scripts_isa.h
  COMMENT "Assembling the 53c8xx test programs")
emu_test(emu_sym_tests dev/scsi/tests/sym_test.cpp ${EMU_SYM_PROGRAMS})
target_include_directories(emu_sym_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/sym_tests)
add_test(NAME emu_scripts_asm COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/tests/scripts_asm_test.py)
set_tests_properties(emu_scripts_asm PROPERTIES LABELS emu)
# The Am53c974 model (--scsi pcscp) through its ports, its DMA engine and the SCSI bus.
emu_test(emu_pcscp_tests dev/tests/pcscp_test.cpp)
# The AdvanSys chip model (--scsi adv) through its registers and LRAM.
emu_test(emu_adv_tests dev/tests/adv_test.cpp)
# The Initio INIC-940/950 model driven register by register over a bus.
emu_test(emu_iha_tests dev/tests/iha_test.cpp)
