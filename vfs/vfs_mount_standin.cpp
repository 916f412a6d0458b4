// Stand-ins for the services mounting and the vnode utilities call
// (vfs/vfs_mount_standin.h, sys/namei.h, sys/filedesc.h).  Weak, so each
// owner's code replaces them.

#include "vfs/vfs_mount_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {

// stand-in: syncer (its lock only; no mount gets a syncer vnode).
__attribute__((weak)) kmutex_t syncer_mutex;
__attribute__((weak)) void vn_initialize_syncerd(void) { mutex_init(&syncer_mutex, MUTEX_DEFAULT, SPL_NONE); }
__attribute__((weak)) int vfs_allocate_syncvnode(struct mount*) { return 0; }
__attribute__((weak)) void vfs_deallocate_syncvnode(struct mount*) {}

// stand-in: VFS hooks (none registered).
__attribute__((weak)) void vfs_hooks_unmount(struct mount*) {}

}  // extern "C"
