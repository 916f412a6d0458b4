// Stand-ins for the binary-compatibility handlers of the interface layer
// (net/if_compat_standin.h).

#include "net/if_compat_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: binary compatibility.  No older request is known: every code
// stays itself, and the older list and data layouts are not served.
__attribute__((weak)) u_long compat_cvtcmd(u_long cmd) { return cmd; }
__attribute__((weak)) int compat_ifconf(u_long, void*) { return ENOTTY; }
__attribute__((weak)) int compat_ifdatareq(struct lwp*, u_long, void*) { return ENOTTY; }

}  // extern "C"
