# Each class folder registers its own tests beside its sources.
include(dev/chipset/tests.cmake)
include(dev/ide/tests.cmake)
include(dev/net/tests.cmake)
include(dev/display/tests.cmake)
include(dev/parallel/tests.cmake)
include(dev/serial/tests.cmake)
include(dev/input/tests.cmake)
include(dev/crypto/tests.cmake)
include(dev/scsi/tests.cmake)
include(dev/usb/tests.cmake)
# The OPL FM chip: status, timers, banks, write log.
emu_test(emu_opl_tests dev/tests/opl_test.cpp)
include(dev/audio/tests.cmake)
