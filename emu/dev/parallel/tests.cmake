# The parallel port and its printer.
emu_test(emu_lpt_tests dev/parallel/tests/lpt_printer_test.cpp)
