// Declarations of the file-system services the kern nodes use
// (kern/vfs_subr_standin.cpp) until the file-system layer exists.
#pragma once

#include "sys/sysctl.h"

struct pool_cache;

#define PNBUF_SIZE 1024

extern "C" {
// The vnode limit (kern.maxvnodes).
extern int desiredvnodes;
// 0, or EBUSY when the vnodes cannot be brought down to target.
int vfs_drainvnodes(int target);
// Re-size the file systems and the name cache to desiredvnodes.
void vfs_reinit(void);
void nchreinit(void);
// Path-name buffers of PNBUF_SIZE bytes; take one waiting, always put it
// back.  Made by vfsinit.
extern struct pool_cache* pnbuf_cache;
void vfsinit(void);
// The handler of kern.vnode.
int sysctl_kern_vnode(SYSCTLFN_ARGS);

// Stand-in controls for tests: the error vfs_drainvnodes gives, and the
// re-initialisations done so far.
extern int vfs_standin_drain_error;
extern int vfs_standin_reinits;
extern int nch_standin_reinits;
}
