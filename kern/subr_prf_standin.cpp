// Stand-ins for the services the kernel printf writes to, each with the
// behaviour of "the service is absent" (see subr_prf_seam.h).  Delete a
// stand-in here when the real service arrives.

#include "kern/subr_prf_seam.h"

#include <machine/cpu.h>

// --- Terminals: none exist, so no process has a controlling terminal and
// every terminal refuses output (as one without carrier does).
int tputchar(int, int, struct tty*) { return -1; }
struct tty* prf_curproc_tty(void) { return nullptr; }
struct session* prf_session_hold(struct proc*) { return nullptr; }
void prf_session_release(struct session*) {}
struct tty* prf_session_tty(struct session*) { return nullptr; }

// --- Debugger: none.  Its output would be the console's.
int db_tee_msgbuf;

void db_putchar(int c) { cnputc(c); }
void db_panic(void) {}

// --- Autoconfiguration and network interfaces: until they exist there is
// no device or interface record whose name could be asked for.
const char* prf_device_xname(device_t) { return "?"; }
const char* prf_ifnet_xname(struct ifnet*) { return "?"; }

// --- Reboot: nothing to sync or dump yet; reset the machine.
int cpu_reboot_howto;

void cpu_reboot(int howto, char*) {
    cpu_reboot_howto = howto;
    cpu_reset();
}
