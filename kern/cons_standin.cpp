// Stand-ins for the services the console, the message buffer and the
// serial console driver call, until the code that owns them exists.  Each
// one is weak and behaves as "the service is absent"; the real one
// replaces it.

#include "sys/cons.h"
#include "sys/msgbuf.h"
#include "sys/tty.h"

// stand-in: debugger.  Not configured, so the magic sequence enters
// nothing.
__attribute__((weak)) void cn_magic_enter(void) {}

// stand-in: terminal control.  No generic terminal request is known (each
// is passed on) and terminals offer no event filters.
extern "C" {
__attribute__((weak)) int ttioctl(struct tty*, unsigned long, void*, int, struct lwp*) { return -4; }
__attribute__((weak)) int ttykqfilter(dev_t, struct knote*) { return ENXIO; }
}
