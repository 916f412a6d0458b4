// Stand-ins for the services fork and exit call before their owners exist
// (kern/kern_fork_standin.h).  Each is weak, so the real one replaces it.
// Until they exist no process has descriptors, directories or sequences,
// so nothing is copied or released.

#include "kern/kern_fork_standin.h"

extern "C" {

// stand-in: file systems (vnodes)
__attribute__((weak)) void exit_ttyvp_release(struct vnode*, bool) {}

}  // extern "C"
