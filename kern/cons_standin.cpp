// Stand-ins for the services the console, the message buffer and the
// serial console driver call, until the code that owns them exists.  Each
// one is weak and behaves as "the service is absent"; the real one
// replaces it.

#include "sys/cons.h"
#include "sys/msgbuf.h"

// stand-in: debugger.  Not configured, so the magic sequence enters
// nothing.
__attribute__((weak)) void cn_magic_enter(void) {}
