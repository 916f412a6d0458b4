// The early console: polled output for the start-up code, usable from the
// moment the board code has mapped its serial port and before any lock,
// allocator or console driver exists.  Interrupts are masked throughout,
// so nothing here takes a lock.
//
// The board provides early_putchar; the rest is machine-independent.
// Before the board has mapped the port, characters are dropped.
#pragma once

#include <stdarg.h>

#include "sys/cdefs.h"

// Puts one character; the board turns "\n" into "\r\n" on the wire.
void early_putchar(int c);
void early_puts(const char* s);

// A small formatter: %s, %c, %d, %u, %x, %#x and %%, with an optional
// field width and '0' padding ("%08x"); 32-bit values only.  Anything else
// is printed literally, so a wrong format is visible rather than fatal.
void early_printf(const char* fmt, ...) __printflike(1, 2);
void early_vprintf(const char* fmt, va_list ap);

// The same formatting into a buffer of `size` bytes, always NUL-terminated
// when size > 0; returns the length the full text has (as snprintf does).
int early_snprintf(char* buf, unsigned size, const char* fmt, ...) __printflike(3, 4);
int early_vsnprintf(char* buf, unsigned size, const char* fmt, va_list ap);
