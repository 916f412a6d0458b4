// Declarations of the services mounting and the vnode utilities call
// before their owners exist (vfs/vfs_mount_standin.cpp); each owner's
// header takes its part over when it lands.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/vnode.h"
#include "vfs/miscfs/specfs/specdev.h"

struct mount;

extern "C" {
// Syncer: its lock (taken before mnt_unmounting), its set-up, and the
// per-mount syncer vnode.
extern kmutex_t syncer_mutex;
void vn_initialize_syncerd(void);
int vfs_allocate_syncvnode(struct mount* mp);
void vfs_deallocate_syncvnode(struct mount* mp);
// VFS hooks: the unmount hooks.
void vfs_hooks_unmount(struct mount* mp);
// VM system: the page cache's idea of the file size.
void uvm_vnp_setsize(struct vnode* vp, int64_t newsize);
}
