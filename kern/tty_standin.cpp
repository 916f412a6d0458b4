// Stand-ins for the terminal routines the base of the terminal code calls
// before their owners exist.  Weak, so the real ones replace them.

#include "sys/errno.h"
#include "sys/tty.h"

extern "C" {

// stand-in: terminal control.  No status line, nothing is ever ready,
// and no old-interface converter is installed.
__attribute__((weak)) void ttygetinfo(struct tty*, int, char* buf, size_t bufsz) {
    if (bufsz != 0) buf[0] = '\0';
}
__attribute__((weak)) void ttyputinfo(struct tty*, char*) {}
__attribute__((weak)) int ttpoll(struct tty*, int, struct lwp*) { return 0; }
__attribute__((weak)) krwlock_t ttcompat_lock;

}  // extern "C"
