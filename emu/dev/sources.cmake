# The device models, one folder per class; the model interface
# (device.h, context.h) and the PCI bus they plug into stay here.
set(EMU_DEV_SOURCES dev/pci.cpp)
include(dev/chipset/sources.cmake)
include(dev/ide/sources.cmake)
include(dev/net/sources.cmake)
include(dev/display/sources.cmake)
include(dev/parallel/sources.cmake)
include(dev/serial/sources.cmake)
include(dev/input/sources.cmake)
include(dev/crypto/sources.cmake)
include(dev/scsi/sources.cmake)
include(dev/usb/sources.cmake)
# The OPL FM chip that the sound cards carry.
list(APPEND EMU_DEV_SOURCES dev/opl.cpp)
include(dev/audio/sources.cmake)
list(APPEND EMU_DEV_SOURCES dev/i8254.cpp)  # interval timer, port B and the speaker
list(APPEND EMU_DEV_SOURCES dev/gameport.cpp)  # the analog game port card
