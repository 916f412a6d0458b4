# The keyboard controller, its PC keyboard and PS/2 mouse.
list(APPEND EMU_DEV_SOURCES dev/input/i8042.cpp dev/input/ps2_keys.cpp)
