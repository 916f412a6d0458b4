# The NS16x50 UART and the serial ports' far ends.
emu_test(emu_ns16x50_tests dev/serial/tests/ns16x50_test.cpp)
