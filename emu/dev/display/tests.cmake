# The VGA adapter through the CPU's view of the board: configuration, the
# legacy ports and windows, the planes and the font.
emu_test(emu_vga_tests dev/display/tests/vga_test.cpp)
