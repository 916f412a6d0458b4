# The USB host controller (--usb) and the USB device core with its devices (--usb-device).
list(APPEND EMU_DEV_SOURCES dev/usb/usb_device.cpp dev/usb/usb_hub.cpp dev/usb/usb_test_device.cpp dev/usb/ezusb.cpp
     dev/usb/usb_pcap.cpp dev/usb/ohci.cpp dev/usb/usb_tree.cpp)
list(APPEND EMU_DEV_SOURCES dev/usb/usb_hid.cpp)
# The USB keyboard's and mouse's reports.
list(APPEND EMU_DEV_SOURCES dev/usb/hid_input.cpp)
