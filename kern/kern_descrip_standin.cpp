// Stand-ins for the descriptor, IPC and terminal limits
// (kern/kern_descrip_standin.h).  Weak, so the owners' definitions replace
// them.

#include "kern/kern_descrip_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: terminals.  No pseudo-terminal exists, so any limit that is
// not negative can be made.
__attribute__((weak)) int pty_standin_maxptys = 992;
__attribute__((weak)) int pty_maxptys(int n, bool set) {
    if (set && n >= 0) pty_standin_maxptys = n;
    return pty_standin_maxptys;
}

}  // extern "C"
