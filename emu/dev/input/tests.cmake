# The keyboard controller, its keyboard and mouse.
emu_test(emu_i8042_tests dev/input/tests/i8042_test.cpp)
