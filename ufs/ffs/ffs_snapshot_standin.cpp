// Stand-ins until snapshots exist: each refuses what it cannot do rather
// than pretending to do it.  Like the other file-system stand-ins this file
// links before the file system's assembly placeholders
// (cmake/kernel-sources.cmake).

#include "ufs/ffs/ffs_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {

// stand-in: snapshots

__attribute__((weak)) int ffs_snapshot_init(struct ufs_mount_state* ump) {
    ump->ms_snapinfo = nullptr;
    return 0;
}
__attribute__((weak)) void ffs_snapshot_fini(struct ufs_mount_state*) {}
__attribute__((weak)) void ffs_snapshot_mount(struct mount*) {}
__attribute__((weak)) void ffs_snapshot_unmount(struct mount*) {}
__attribute__((weak)) int ffs_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_snapblkfree(struct fs*, struct vnode*, ufs_daddr_t, long, ino_t) { return 0; }
__attribute__((weak)) int ffs_copyonwrite(void*, struct buf*, bool) { return 0; }
__attribute__((weak)) int ffs_snapshot_read(struct vnode*, struct uio*, int) { return EOPNOTSUPP; }

}
