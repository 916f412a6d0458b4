# The board, the loader hand-off, run control, tracing, the console and the
# debugger stub.
set(EMU_BOARD_SOURCES
    board/block_store.cpp board/cats.cpp board/cats_wiring.cpp board/irq_at.cpp board/loader.cpp board/machine.cpp board/options.cpp board/profile.cpp board/registry.cpp board/trace.cpp
    console/console.cpp gdb/gdb_stub.cpp)
# The --nic models and their construction: each card's glue between its
# chip model, the NIC's port and the board (PCI or ISA Plug-and-Play).
list(APPEND EMU_BOARD_SOURCES board/nic/nic_models.cpp board/nic/tulip_nic.cpp board/nic/elink3_nic.cpp
     board/nic/elink3_isa.cpp board/nic/i8255x_nic.cpp board/nic/epic_nic.cpp board/nic/rtl81x9_nic.cpp
     board/nic/xl3c90x_nic.cpp board/nic/ne2000_nic.cpp board/nic/rhine_nic.cpp board/nic/fmv_isa.cpp
     board/nic/sip_nic.cpp)
# The VGA adapter's device row, monitor command, snapshots and live view.
list(APPEND EMU_BOARD_SOURCES board/vga_board.cpp)
# The serial ports' far ends (--com).
list(APPEND EMU_BOARD_SOURCES board/serial_far_end.cpp board/com_port.cpp)
# Keyboard and mouse input scripts (--input).
list(APPEND EMU_BOARD_SOURCES board/input_script.cpp)
# The crypto accelerators' --device rows.
list(APPEND EMU_BOARD_SOURCES board/crypto_models.cpp)
# The USB host controllers (--usb) and devices (--usb-device).
list(APPEND EMU_BOARD_SOURCES board/usb_models.cpp)
# --usb-device kue and upl with their network ports.
list(APPEND EMU_BOARD_SOURCES board/usb_kueupl_models.cpp)
# The USB network adapters (--usb-device udav, url and the other chips).
list(APPEND EMU_BOARD_SOURCES board/usb_ether_models.cpp)
list(APPEND EMU_BOARD_SOURCES board/usb_hid_models.cpp board/usb_cypress.cpp)
# --usb-device audio and its data path.
list(APPEND EMU_BOARD_SOURCES board/usb_audio_models.cpp board/usb_audio_stream_models.cpp)
# The USB serial base (a far end per port) and its CDC and handheld models.
list(APPEND EMU_BOARD_SOURCES board/usb_serial.cpp board/usb_serial_models.cpp)
# The USB serial adapters programmed with vendor requests (ftdi, pl2303, mct).
list(APPEND EMU_BOARD_SOURCES board/usb_userial_models.cpp)
list(APPEND EMU_BOARD_SOURCES board/usb_input_models.cpp)  # kbd, mouse
# --usb-device msc: USB mass storage over --disk images.
list(APPEND EMU_BOARD_SOURCES board/usb_storage_models.cpp)
# --usb-device usscanner and isd-ata: the SCSI-over-USB scanner and the
# USB-to-IDE adapter over --disk images.
list(APPEND EMU_BOARD_SOURCES board/usb_uisd_models.cpp)
# --usb-device midi: the USB-MIDI function.
list(APPEND EMU_BOARD_SOURCES board/usb_midi_models.cpp)
# The parallel SCSI adapters (--scsi) and their buses' units.
list(APPEND EMU_BOARD_SOURCES board/scsi_models.cpp)
# The aic7xxx adapter's --scsi row.
list(APPEND EMU_BOARD_SOURCES board/ahc_model.cpp)
# The 53c8xx adapter's --scsi row.
list(APPEND EMU_BOARD_SOURCES board/sym_model.cpp)
# The Am53c974 adapter's --scsi row (--scsi pcscp).
list(APPEND EMU_BOARD_SOURCES board/scsi_pcscp.cpp)
# --scsi iha: the Initio adapter's keys and construction.
list(APPEND EMU_BOARD_SOURCES board/scsi_iha.cpp)
# --usb-device axe: the ASIX USB Ethernet adapters.
list(APPEND EMU_BOARD_SOURCES board/usb_axe_models.cpp)
# The ADMtek and CATC USB Ethernet adapters (--usb-device aue, cue).
list(APPEND EMU_BOARD_SOURCES board/usb_auecue_models.cpp)
# --usb-device printer, scanner and rio.
list(APPEND EMU_BOARD_SOURCES board/usb_printer_models.cpp)
