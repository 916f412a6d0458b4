// Interim: the journal-transaction wrappers the UFS vnode operations use,
// until the mount code's own header with them is on the integration
// branch; every definition gives way to one made before it.
#pragma once

#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"

struct wapbl;

// Weak until the journal engine and the mount code's caches are linked in:
// the journal calls are reached only with a journal attached, the caches
// only once a mount has made vnodes.
extern "C" {
__attribute__((weak)) int wapbl_begin(struct wapbl* wl, const char* file, int line);
__attribute__((weak)) void wapbl_end(struct wapbl* wl);
__attribute__((weak)) int wapbl_flush(struct wapbl* wl, int wait);
extern __attribute__((weak)) struct pool_cache* ffs_inode_cache;
extern __attribute__((weak)) struct pool_cache* ffs_dinode1_cache;
extern __attribute__((weak)) struct pool_cache* ffs_dinode2_cache;
extern __attribute__((weak)) struct pool_cache* ufs_direct_cache;
}

#ifndef UFS_WAPBL_BEGIN
#define UFS_WAPBL_BEGIN(mp) ((mp)->mnt_wapbl != nullptr ? wapbl_begin((mp)->mnt_wapbl, __FILE__, __LINE__) : 0)
#endif
#ifndef UFS_WAPBL_END
#define UFS_WAPBL_END(mp)                                           \
    do {                                                            \
        if ((mp)->mnt_wapbl != nullptr) wapbl_end((mp)->mnt_wapbl); \
    } while (0)
#endif
#ifndef UFS_WAPBL_UPDATE
#define UFS_WAPBL_UPDATE(vp, acc, mod, flags)                                                   \
    do {                                                                                        \
        if ((vp)->v_mount->mnt_wapbl != nullptr) (void)UFS_UPDATE((vp), (acc), (mod), (flags)); \
    } while (0)
#endif
