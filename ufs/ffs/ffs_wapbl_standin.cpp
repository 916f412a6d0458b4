// Stand-ins until the journal glue exists: each refuses what it cannot do rather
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

// stand-in: journal

__attribute__((weak)) int ffs_wapbl_start(struct mount* mp) {
    if (mp->mnt_flag & MNT_LOG) return EOPNOTSUPP;
    // Nothing is logged: the next mount must not look for a journal.
    struct fs* fs = VFSTOUFS(mp)->ms_fs;
    if (fs->fs_ronly == 0 && (fs->fs_flags & FS_DOWAPBL)) {
        fs->fs_flags &= ~FS_DOWAPBL;
        fs->fs_fmod = 1;
    }
    return 0;
}

__attribute__((weak)) int ffs_wapbl_stop(struct mount*, int) { return 0; }

__attribute__((weak)) int ffs_wapbl_replay_start(struct mount*, struct fs* fs, struct vnode*) {
    kern::printf("%s: journal replay is not available\n", fs->fs_fsmnt);
    return EOPNOTSUPP;
}

__attribute__((weak)) void ffs_wapbl_replay_finish(struct mount*) {}

__attribute__((weak)) int ffs_wapbl_sync_metadata(struct mount*, int64_t*, int*, int) { return 0; }
__attribute__((weak)) int ffs_wapbl_abort_sync_metadata(struct mount*, int64_t*, int*, int) { return 0; }

}
