// Host test support for the kernel library: what the kernel has and the
// host stand-in machine does not.
#include <stdarg.h>
#include <stdio.h>

#include "sys/systm.h"

// The C name of vpanic exists only in the kernel build.  Weak, so that a
// host stand-in defined elsewhere takes precedence.
extern "C" __attribute__((weak)) void vpanic(const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    panic("%s", buf);
}
