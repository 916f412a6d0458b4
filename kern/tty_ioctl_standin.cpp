// Stand-ins for services the terminal control code calls before their
// owners exist.  Weak, so the real ones replace them.

#include "sys/termios.h"
#include "sys/tty.h"

extern "C" {

// stand-in: binary compatibility.  No old request is known, so every one
// is passed on (-4).
__attribute__((weak)) int compat_60_ttioctl(struct tty*, unsigned long, void*, int, struct lwp*) {
    return TTY_PASSTHROUGH;
}

// stand-in: terminal input.  What is queued: the completed lines, and the
// raw input as well when not canonical (no minimum-count rule, no pending
// reprocessing).  tty_lock held.
__attribute__((weak)) int ttnread(struct tty* tp) {
    int n = tp->can_queue.cl_count;
    if ((tp->termios.c_lflag & ICANON) == 0) n += tp->raw_queue.cl_count;
    return n;
}

}  // extern "C"
