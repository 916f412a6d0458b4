// Stand-ins until the journal/snapshot/quota/extended-attribute code
// exists.  Every routine here is one: each keeps the file system safe by
// refusing what it cannot do (no journal is started or replayed, no
// snapshot is taken or listed, no quota is charged, no extended attribute
// is stored) rather than pretending to do it.  This file links before the
// file system's assembly placeholders (cmake/kernel-sources.cmake): of two
// weak definitions the first is kept, and the real code's strong one
// replaces both.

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

// stand-in: file systems (the vnode layer's force switch); forcing is allowed.
__attribute__((weak)) int doforce = 1;

// stand-in: snapshots, quotas.  Writing would change blocks a listed
// snapshot must keep, or usage an in-file-system quota must count, with
// neither kept.
__attribute__((weak)) int ffs_standin_rw_allowed(struct fs* fs) {
    if (fs->fs_snapinum[0] != 0) {
        kern::printf("%s: snapshots are listed; only read-only mounts are supported\n", fs->fs_fsmnt);
        return EROFS;
    }
    if (fs->fs_flags & FS_DOQUOTA2) {
        kern::printf("%s: in-file-system quotas are on; only read-only mounts are supported\n", fs->fs_fsmnt);
        return EROFS;
    }
    return 0;
}

// ---- Journal: stand-ins until the journal/snapshot/quota/extended-attribute code exists.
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

__attribute__((weak)) int wapbl_begin(struct wapbl*, const char*, int) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_end(struct wapbl*) {}
__attribute__((weak)) int wapbl_register_deallocation(struct wapbl*, int64_t, int) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_register_inode(struct wapbl*, uint64_t, int) {}
__attribute__((weak)) void wapbl_unregister_inode(struct wapbl*, uint64_t, int) {}
__attribute__((weak)) int wapbl_replay_write(struct wapbl_replay*, struct vnode*) { return EOPNOTSUPP; }
__attribute__((weak)) void wapbl_replay_stop(struct wapbl_replay*) {}
__attribute__((weak)) void wapbl_replay_free(struct wapbl_replay*) {}
__attribute__((weak)) int wapbl_flush(struct wapbl*, int) { return 0; }

// ---- Snapshots: stand-ins until the journal/snapshot/quota/extended-attribute code exists.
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

// ---- Quotas: stand-ins until the journal/snapshot/quota/extended-attribute code exists.
// stand-in: quotas

__attribute__((weak)) void dqinit(void) {}
__attribute__((weak)) void dqreinit(void) {}
__attribute__((weak)) void dqdone(void) {}
__attribute__((weak)) int quota1_umount(struct mount*, int) { return 0; }
__attribute__((weak)) int quota2_umount(struct mount*, int) { return 0; }
__attribute__((weak)) int ffs_quota2_mount(struct mount*) { return 0; }
__attribute__((weak)) int qsync(struct mount*) { return 0; }
__attribute__((weak)) int quota_handle_cmd(struct mount*, struct lwp*, struct quotactl_args*) { return EOPNOTSUPP; }
__attribute__((weak)) void ufsquota_init(struct inode* ip) {
    ip->i_dquot[UFS_USRQUOTA] = nullptr;
    ip->i_dquot[UFS_GRPQUOTA] = nullptr;
}
__attribute__((weak)) void ufsquota_free(struct inode* ip) {
    ip->i_dquot[UFS_USRQUOTA] = nullptr;
    ip->i_dquot[UFS_GRPQUOTA] = nullptr;
}
__attribute__((weak)) int getinoquota(struct inode*) { return 0; }
__attribute__((weak)) int chkdq(struct inode*, int64_t, kauth_cred_t, int) { return 0; }
__attribute__((weak)) int chkiq(struct inode*, int32_t, kauth_cred_t, int) { return 0; }

// ---- Extended attributes: stand-ins until the journal/snapshot/quota/extended-attribute code exists.
// stand-in: extended attributes

__attribute__((weak)) void ufs_extattr_init(void) {}
__attribute__((weak)) void ufs_extattr_done(void) {}
__attribute__((weak)) int ufs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) {
    return vfs_stdextattrctl(mp, cmd, vp, attrnamespace, attrname);
}
__attribute__((weak)) int ufs_extattr_stop(struct mount*, struct lwp*) { return 0; }
__attribute__((weak)) int ufs_extattr_autostart(struct mount*, struct lwp*) { return 0; }
__attribute__((weak)) void ufs_extattr_uepm_init(struct ufs_extattr_per_mount*) {}
__attribute__((weak)) void ufs_extattr_uepm_destroy(struct ufs_extattr_per_mount*) {}
__attribute__((weak)) void ufs_extattr_vnode_inactive(struct vnode*, struct lwp*) {}
__attribute__((weak)) int ufs_getextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_setextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_listextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ufs_deleteextattr(void*) { return EOPNOTSUPP; }

// The six extended-attribute vnode operations.
__attribute__((weak)) int ffs_openextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_closeextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_getextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_setextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_listextattr(void*) { return EOPNOTSUPP; }
__attribute__((weak)) int ffs_deleteextattr(void*) { return EOPNOTSUPP; }

}
