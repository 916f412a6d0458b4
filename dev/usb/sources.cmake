# Registered beside the code; included from cmake/kernel-sources.cmake.
# ---- usbcore: the USB core: the bus attachment with its event thread and
# the control device (the rows "usb* at usbus", major 64), pipes and
# transfers, standard requests and descriptors, enumeration and driver
# matching, the hub driver (the rows "uhub* at usbroothubif/usbdevif"), the
# task threads and the event queue, DMA memory and the quirk table, the
# EZ-USB loader and the YAP handset's driver (the row "uyap* at usbdevif").
# With the network drivers' sources,
# so the other host programs keep the hub rows weak; the USB host tests
# list them (tests/host/tests.cmake).
list(APPEND KERNEL_USB_SOURCES
  dev/usb/usb.cpp
  dev/usb/usbdi.cpp
  dev/usb/usbdi_util.cpp
  dev/usb/usb_subr.cpp
  dev/usb/uhub.cpp
  dev/usb/usb_task.cpp
  dev/usb/usb_mem.cpp
  dev/usb/usb_quirks.cpp
  dev/usb/ezload.cpp
  dev/usb/uyap.cpp
  dev/usb/uyap_firmware_standin.cpp)
# ---- hid: the HID report descriptor parser, the report multiplexer (the
# row "uhidev* at usbifif") and its children uhid and ucycom.
list(APPEND KERNEL_USB_SOURCES dev/usb/hid.cpp dev/usb/uhidev.cpp dev/usb/uhidev_descs.cpp dev/usb/uhid.cpp
  dev/usb/ucycom.cpp)
# ---- ukbd, ums: the USB keyboard with its layouts and the USB mouse (the
# rows "ukbd*" and "ums* at uhidbus", their wskbd and wsmouse children).
list(APPEND KERNEL_USB_SOURCES dev/usb/ukbd.cpp dev/usb/ukbdmap.cpp dev/usb/ums.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_USB_SOURCES})
# The names module is in the built-in module list every program links.
list(APPEND KERNEL_MI_SOURCES dev/usb/usb_verbose.cpp dev/usb/usbdevs_data.cpp)
# ---- ohcidrv: the OHCI host controller (the row "ohci* at pci", its
# emulated root hub) and its PCI front end.
list(APPEND KERNEL_OHCI_SOURCES
  dev/usb/ohci.cpp
  dev/usb/ohci_roothub.cpp
  dev/pci/ohci_pci.cpp)
list(APPEND KERNEL_NIC_SOURCES ${KERNEL_OHCI_SOURCES})
# ---- usbxfer: transfers on the emulator's OHCI and test device (ktest.usb_xfer)
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/usb/tests/usb_xfer_board_test.cpp)
# The work per 4 KiB bulk transfer on the test device (bench.usb_bulk_4k_loopback).
list(APPEND KERNEL_BENCH_SOURCES dev/usb/tests/usb_bulk_bench.cpp)
# ---- uether: the USB network adapters' shared layer (dev/usb/if_uether.*)
# and the drivers on it, with the network drivers (they need the interface
# code and the MII layer).
list(APPEND KERNEL_NIC_SOURCES
  dev/usb/if_uether.cpp
  dev/usb/if_udav.cpp
  dev/usb/if_url.cpp)
# ---- ucom: the USB serial terminal layer (the rows "ucom* at ucombus", major 74).
list(APPEND KERNEL_USB_SOURCES dev/usb/ucom.cpp)
# ---- userial: the vendor-protocol serial adapters on ucom (the rows
# "uftdi/uplcom/umct* at usbdevif") and their shared request helpers.
set(USERIAL_SOURCES dev/usb/uftdi.cpp dev/usb/uplcom.cpp dev/usb/umct.cpp dev/usb/userial_subr.cpp)
list(APPEND KERNEL_USB_SOURCES ${USERIAL_SOURCES})
# The kernel's list was copied from KERNEL_USB_SOURCES above.
list(APPEND KERNEL_NIC_SOURCES ${USERIAL_SOURCES})
# ---- umodem: CDC modems and the Kyocera phone ("umodem*/ukyopon* at usbifif"), Palm handhelds ("uvisor* at usbdevif").
list(APPEND KERNEL_USB_SOURCES dev/usb/umodem.cpp dev/usb/uvisor.cpp)
# The kernel's list was copied from KERNEL_USB_SOURCES above.
list(APPEND KERNEL_NIC_SOURCES dev/usb/ucom.cpp dev/usb/umodem.cpp dev/usb/uvisor.cpp)
# ---- axe: ASIX AX88172/AX88178/AX88772 USB Ethernet (the row "axe* at usbdevif").
list(APPEND KERNEL_NIC_SOURCES dev/usb/if_axe.cpp dev/usb/if_axe_frame.cpp)
# Its built-in module record, which every program's module list names.
list(APPEND KERNEL_MI_SOURCES dev/usb/if_axe_module.cpp)
# ---- auecue: the ADMtek (rows "aue* at usbdevif") and CATC (rows "cue* at
# usbdevif") USB Ethernet adapters.
list(APPEND KERNEL_NIC_SOURCES dev/usb/if_aue.cpp dev/usb/if_cue.cpp)
# The Kawasaki LSI adapters (the row "kue* at usbdevif", their firmware a
# stand-in) and the Prolific host-to-host link ("upl* at usbdevif"), on
# the shared layer.
list(APPEND KERNEL_NIC_SOURCES dev/usb/if_kue.cpp dev/usb/kue_firmware_standin.cpp dev/usb/if_upl.cpp)
# ---- ulpt, uscanner, urio: the printer class ("ulpt* at usbifif", major 66), the scanners
# and Rio players known by their ids ("uscanner*/urio* at usbdevif", majors 76 and 75).
set(ULPT_SOURCES dev/usb/ulpt.cpp dev/usb/uscanner.cpp dev/usb/urio.cpp)
list(APPEND KERNEL_USB_SOURCES ${ULPT_SOURCES})
# The kernel's list was copied from KERNEL_USB_SOURCES above.
list(APPEND KERNEL_NIC_SOURCES ${ULPT_SOURCES})
# ---- umass: USB mass storage (the row "umass* at usbifif"): attachment and
# the Bulk-Only and CBI transports; the command-set layers build on it.
list(APPEND KERNEL_USB_SOURCES dev/usb/umass.cpp dev/usb/umass_transport.cpp dev/usb/umass_isdata.cpp)
list(APPEND KERNEL_NIC_SOURCES dev/usb/umass.cpp dev/usb/umass_transport.cpp dev/usb/umass_isdata.cpp)
# ---- umass_scsipi: USB mass storage as a SCSI and ATAPI host adapter (the
# rows "scsibus* at umass", "atapibus* at atapi") and the quirk table.
set(UMASS_SCSIPI_SOURCES dev/usb/umass_scsipi.cpp dev/usb/umass_quirks.cpp)
list(APPEND KERNEL_USB_SOURCES ${UMASS_SCSIPI_SOURCES})
list(APPEND KERNEL_NIC_SOURCES ${UMASS_SCSIPI_SOURCES})
# A raw read of a USB disk, sdstrategy to biodone (bench.umass_raw_read).
list(APPEND KERNEL_BENCH_SOURCES dev/usb/tests/umass_bench.cpp)
# ---- usscanner: the SCSI-over-USB scanner adapter (the row "usscanner* at
# usbdevif", its "scsibus* at scsi/usscanner").
list(APPEND KERNEL_NIC_SOURCES dev/usb/usscanner.cpp)
# ---- uaudio: USB audio (the row "uaudio* at usbifif"): descriptors, mixer
# and streaming, attached to the audio device by audio_attach_mi.
set(UAUDIO_SOURCES dev/usb/uaudio.cpp dev/usb/uaudio_stream.cpp)
list(APPEND KERNEL_NIC_SOURCES ${UAUDIO_SOURCES})
# ---- uaudio streams on the board through the audio double (ktest.uaudio_stream).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/usb/tests/uaudio_stream_board_test.cpp)
list(APPEND KERNEL_BENCH_SOURCES dev/usb/tests/uaudio_stream_bench.cpp)
# ---- umidi: USB MIDI streaming interfaces (the row "umidi* at usbifif",
# their MIDI devices on "midibus") and the non-compliant devices' quirk
# rows; the MIDI attachment is the audio stand-ins' above.
list(APPEND KERNEL_NIC_SOURCES dev/usb/umidi.cpp dev/usb/umidi_quirks.cpp)
# The MIDI function's in= stream echoed through the senders (ktest.umidi).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/usb/tests/umidi_board_test.cpp)
# The work per channel message queued (bench.umidi_channelmsg).
list(APPEND KERNEL_BENCH_SOURCES dev/usb/tests/umidi_bench.cpp)
# The driver's mixer on the board through the stand-in's entries (ktest.uaudio).
list(APPEND KERNEL_TARGET_TEST_SOURCES dev/usb/tests/uaudio_board_test.cpp)
# ---- ugen: the generic USB device (the row "ugen* at usbdevif", major 72).
list(APPEND KERNEL_NIC_SOURCES dev/usb/ugen.cpp)
