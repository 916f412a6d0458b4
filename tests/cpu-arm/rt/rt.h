// The test programs' runtime: system calls, buffered output, a small
// printf.  No libc: the programs must behave identically under any runner.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define SYS_exit 1
#define SYS_write 4
#define SYS_exit_group 248

long rt_syscall(long a, long b, long c, long nr);

// Output to fd 1 is buffered; rt_flush() (and rt_exit) write it out.
void rt_putc(char c);
void rt_puts(const char* s);
void rt_flush(void);
// %c %s %d %u %x with optional '0' flag and width; %% literal.
// Conversions take 32-bit values (int, long and uint32_t are all 32 bits here).
void rt_printf(const char* fmt, ...);
void rt_vprintf(const char* fmt, va_list ap);
// Unbuffered write to fd 2.
void rt_err(const char* s);

void rt_exit(int status) __attribute__((noreturn));

void* memcpy(void* d, const void* s, unsigned n);
void* memset(void* d, int c, unsigned n);
