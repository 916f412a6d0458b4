// com0 opened raw at 115200 bit/s with RTS/CTS flow control, for the
// serial boots' inits (tests/user/com_echo.c, com_sink.c).
#pragma once

// The port's descriptor; a port that cannot be opened halts the board
// after saying so under the name who.
int com_open_raw(const char* who);
