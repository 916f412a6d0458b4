// The C names of the kernel printf functions that a host C library also
// has, as entry points into namespace kern (sys/systm.h), and panic, which
// assembly calls.  Kernel build only: the host tests keep the host
// library's functions and the host stand-in's panic under these names.

#include <stdarg.h>

#include "sys/systm.h"

extern "C" {

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int vprintf(const char* fmt, va_list ap) { return kern::vprintf(fmt, ap); }

int snprintf(char* buf, size_t size, const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    int n = kern::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) noexcept {
    return kern::vsnprintf(buf, size, fmt, ap);
}

void vpanic(const char* fmt, va_list ap) { kern::vpanic(fmt, ap); }

void panic(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    kern::vpanic(fmt, ap);
}

}  // extern "C"
