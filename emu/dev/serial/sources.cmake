# The NS16x50 UART.
list(APPEND EMU_DEV_SOURCES dev/serial/ns16x50.cpp)
