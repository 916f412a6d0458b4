// Stand-ins for services the terminal control code calls before their
// owners exist.  Weak, so the real ones replace them.

#include "sys/tty.h"

extern "C" {

// stand-in: binary compatibility.  No old request is known, so every one
// is passed on (-4).
__attribute__((weak)) int compat_60_ttioctl(struct tty*, unsigned long, void*, int, struct lwp*) {
    return TTY_PASSTHROUGH;
}

}  // extern "C"
