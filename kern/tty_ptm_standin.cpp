// Stand-in for the old-interface pty multiplexer requests, until the
// binary compatibility code that answers them exists.

#include "sys/tty.h"

// stand-in: binary compatibility.  No old request is known, so every one
// is passed on (-4).
__attribute__((weak)) int compat_60_ptmioctl(dev_t, unsigned long, void*, int, struct lwp*) {
    return TTY_PASSTHROUGH;
}
