// Stand-ins for the services the console, the message buffer and the
// serial console driver call, until the code that owns them exists.  Each
// one is weak and behaves as "the service is absent"; the real one
// replaces it.

#include "kern/cons_standin.h"

#include "sys/cons.h"
#include "sys/msgbuf.h"

__attribute__((weak)) unsigned cn_magic_entries;

// stand-in: debugger.  Not configured, so the magic sequence enters
// nothing; the entries are counted for the tests.
__attribute__((weak)) void cn_magic_enter(void) { ++cn_magic_entries; }

extern "C" {
// stand-in: debugger.  Off: a break on the console line is no way in
// until the debugger decides otherwise.
__attribute__((weak)) int db_fromconsole = 0;
// stand-in: debugger.  Never active: the console magic is always fed.
__attribute__((weak)) int db_active = 0;
}
