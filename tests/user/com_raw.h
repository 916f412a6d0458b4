// com0 opened raw at 115200 bit/s with RTS/CTS flow control, for the
// serial boots' inits (tests/user/com_echo.c, com_sink.c), and any open
// terminal made raw.
#pragma once

// The port's descriptor; a port that cannot be opened halts the board
// after saying so under the name who.
int com_open_raw(const char* who);
// Makes the terminal fd raw (no input, output or local processing; reads
// of at least a byte, no timer) at speed with the control flags cflag
// (character size, parity, flow) plus receiver on and local; failures
// are said under the name who.
void tty_set_raw(const char* who, int fd, int speed, unsigned cflag);
