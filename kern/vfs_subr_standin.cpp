// Stand-ins for the file-system services the kern nodes use
// (kern/vfs_subr_standin.h).  Weak, so the file-system layer's
// definitions replace them.

#include "kern/vfs_subr_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: file systems (the vnode table listing): there is no table yet.
__attribute__((weak)) int sysctl_kern_vnode(SYSCTLFN_ARGS) { return EOPNOTSUPP; }

}  // extern "C"
