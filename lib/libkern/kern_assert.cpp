// kern_assert (declared in kassert.h).

#include "lib/libkern/kassert.h"

#include <stdarg.h>

#include "sys/systm.h"

extern "C" void kern_assert(const char* fmt, ...) {
    // Code that runs during a panic may trip over the state the panic left;
    // a second panic would hide the first.
    if (panicstr != nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vpanic(fmt, ap);
}
