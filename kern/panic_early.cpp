// A minimal panic for the early kernel: prints "panic: " and the message
// on the early console and resets the machine.  The real one (message
// buffer, debugger, dump, reboot) replaces this file.

#include <stdarg.h>

#include <machine/cpu.h>

#include "sys/early_cons.h"
#include "sys/systm.h"

namespace {
bool panicking;
}

void panic(const char* fmt, ...) {
    // A panic inside the panic path must not loop: the first message is the
    // one that matters.
    if (!panicking) {
        panicking = true;
        va_list ap;
        va_start(ap, fmt);
        early_puts("panic: ");
        early_vprintf(fmt, ap);
        early_putchar('\n');
        va_end(ap);
    }
    cpu_reset();
}
