# The USB host controller (--usb) and the USB device core with its devices (--usb-device).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_device.cpp dev/usb/usb_hub.cpp dev/usb/usb_test_device.cpp dev/usb/ezusb.cpp
     dev/usb/usb_pcap.cpp dev/usb/ohci.cpp dev/usb/usb_tree.cpp)
# The Kawasaki LSI adapter and the Prolific host-to-host cable, on the
# adapters' shared part.
list(APPEND EMU_DEV_SOURCES dev/usb/usb_kue.cpp dev/usb/usb_upl.cpp)
# The USB network adapters' shared function and the udav and url chips.
list(APPEND EMU_DEV_SOURCES dev/usb/usb_ether.cpp dev/usb/usb_ether_chips.cpp)
list(APPEND EMU_DEV_SOURCES dev/usb/usb_hid.cpp)
# The USB-MIDI function (--usb-device midi).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_midi.cpp)
# The ASIX USB Ethernet chips' command set and framing (--usb-device axe).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_axe.cpp dev/usb/usb_axe_device.cpp)
# The ADMtek and CATC USB Ethernet chips.
list(APPEND EMU_DEV_SOURCES dev/usb/usb_aue_cue.cpp)
# The USB keyboard's and mouse's reports.
list(APPEND EMU_DEV_SOURCES dev/usb/hid_input.cpp)
# The printer class, the scanner's bulk pair and the Rio player (--usb-device printer, scanner, rio).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_printer.cpp dev/usb/usb_scanner.cpp)
# USB mass storage over the SCSI target core (--usb-device msc).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_msc.cpp)
# The SCSI-over-USB scanner over the SCSI target core (--usb-device usscanner).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_usscanner.cpp)
# The USB-to-IDE adapter over the mass-storage device and an ATA disk (--usb-device isd-ata).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_isd_ata.cpp)
# The audio function's isochronous streams (WAV out and in).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_audio_stream.cpp)
# The USB audio function (--usb-device audio).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_audio.cpp)
