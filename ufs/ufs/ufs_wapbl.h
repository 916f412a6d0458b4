// The journal's transaction wrappers as the file system calls them.  Only
// a journaled mount (mnt_wapbl set) reaches the engine.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/wapbl.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"


// Whether metadata changes on this mount go through the journal.
inline bool journaled(const struct mount* mp) { return mp != nullptr && mp->mnt_wapbl != nullptr; }
inline bool journaled(const struct vnode* vp) { return journaled(vp->v_mount); }
inline bool journaled(const struct inode* ip) { return journaled(ip->i_mstate->ms_mount); }

// On a journaled mount UFS_WAPBL_BEGIN opens a transaction (0 or the
// error) and UFS_WAPBL_END closes it; on other mounts both do nothing.
#define UFS_WAPBL_BEGIN(mp) ((mp)->mnt_wapbl != nullptr ? wapbl_begin((mp)->mnt_wapbl, __FILE__, __LINE__) : 0)
#define UFS_WAPBL_END(mp)                                           \
    do {                                                            \
        if ((mp)->mnt_wapbl != nullptr) wapbl_end((mp)->mnt_wapbl); \
    } while (0)

// Writes the inode on a journaled mount, where the journal makes the
// change durable; elsewhere the update waits for the next sync.
#define UFS_WAPBL_UPDATE(vp, acc, mod, flags)                                                   \
    do {                                                                                        \
        if ((vp)->v_mount->mnt_wapbl != nullptr) (void)UFS_UPDATE((vp), (acc), (mod), (flags)); \
    } while (0)
