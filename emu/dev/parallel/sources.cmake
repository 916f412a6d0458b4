# The parallel ports and their printers.
list(APPEND EMU_DEV_SOURCES dev/parallel/lpt_printer.cpp)
