// The binary-compatibility handlers of the older interface requests
// (net/if_compat_standin.cpp holds them until compatibility exists).
#pragma once

#include <machine/types.h>

struct lwp;

extern "C" {
// The current code of an older interface request code, else the code.
u_long compat_cvtcmd(u_long cmd);
// The interface list in the older layouts.
int compat_ifconf(u_long cmd, void* data);
// The interface data in the older layouts.
int compat_ifdatareq(struct lwp* l, u_long cmd, void* data);
}
