// The journal calls of the file read, write and sync code and of the UFS
// vnode operations, beside the transaction wrappers of ufs_wapbl.h.
#pragma once

#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

struct wapbl;

extern "C" {
int wapbl_flush(struct wapbl* wl, int wait);
}

// Writes the inode on a journaled mount, where the journal makes the
// change durable; elsewhere the update waits for the next sync.
#define UFS_WAPBL_UPDATE(vp, acc, mod, flags)                                                   \
    do {                                                                                        \
        if ((vp)->v_mount->mnt_wapbl != nullptr) (void)UFS_UPDATE((vp), (acc), (mod), (flags)); \
    } while (0)
