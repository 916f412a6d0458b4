// Per-mount state of a file system served by the UFS layer, and the table
// through which the UFS layer calls back into the file system below it.
#pragma once

#include <stdint.h>

#include <machine/timespec.h>

#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/mutex.h"

struct fs;
struct ext2fs_state;
struct vnode;
struct inode;
struct buf;
struct ffs_snapshot_list;
struct ffs_discard_queue;

typedef uint64_t ino_t;

// Operations of the file system below the UFS layer; slot order fixed.
struct ufs_ops {
    // Stamps pending times; a null pointer means "now".
    void (*uo_itimes)(struct inode* ip, const struct timespec* acc, const struct timespec* mod,
                      const struct timespec* cre);
    int (*uo_update)(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags);
    int (*uo_truncate)(struct vnode* vp, off_t length, int ioflag, kauth_cred_t cred);
    // The new inode's vnode comes back locked and referenced.
    int (*uo_valloc)(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp);
    int (*uo_vfree)(struct vnode* vp, ino_t ino, int mode);
    int (*uo_balloc)(struct vnode* vp, off_t off, int size, kauth_cred_t cred, int flags, struct buf** bpp);
    void (*uo_snapgone)(struct vnode* vp);
};

struct ufs_extattr_entry;

// Extended-attribute state of a mount (backing files).  ea_lock is taken
// recursively through ufs_extattr_uepm_lock, counting in ea_lockdepth.
struct ufs_extattr_per_mount {
    kmutex_t ea_lock;
    struct {
        struct ufs_extattr_entry* lh_first;
    } ea_list;  // enabled attributes
    kauth_cred_t ea_cred;  // for all backing-file I/O; referenced while started
    long ea_lockdepth;
    int ea_flags;
};
#define EA_INITIALIZED 0x1
#define EA_STARTED 0x2

// Quota-version data.
union ufs_quota_state {
    struct {
        int64_t q1_block_grace[2];  // seconds, per id type
        int64_t q1_file_grace[2];
        uint8_t q1_state[2];  // Q1_OPENING, Q1_CLOSING
    };
    struct {
        uint64_t q2_block_size;  // the file system's block size
        uint64_t q2_block_mask;  // q2_block_size - 1
    };
};
#define Q1_OPENING 0x1
#define Q1_CLOSING 0x2

#define MS_APPLEUFS 0x2
#define MS_QUOTA_V1 0x4
#define MS_QUOTA_V2 0x8

// One per mount, zero-filled at mount, freed at unmount.  ms_lock guards
// the superblock summary counters and ms_maxfilesize.
struct ufs_mount_state {
    struct mount* ms_mount;
    uint64_t ms_dev;
    struct vnode* ms_devvp;
    unsigned long ms_fstype;  // 1 UFS1, 2 UFS2, 3 EXT2FS
    uint32_t ms_flags;
    union {
        struct fs* ms_fs;
        struct ext2fs_state* ms_e2fs;  // ms_fstype EXT2FS
    };
    struct ufs_extattr_per_mount ms_extattr;
    struct vnode* ms_quotavp[2];
    kauth_cred_t ms_quotacred[2];
    unsigned long ms_nindir;
    unsigned long ms_lognindir;
    unsigned long ms_fsbtodb;  // fs_fshift - 9
    unsigned long ms_seqinc;   // fragments per block
    kmutex_t ms_lock;
    union ufs_quota_state ms_quota;
    uint8_t* ms_oldfscompat;  // FS_OLDFSCOMPAT_SIZE bytes, or null
    int32_t ms_maxsymlinklen;
    int32_t ms_dirblksiz;
    uint64_t ms_maxfilesize;
    struct ffs_snapshot_list* ms_snapinfo;
    const struct ufs_ops* ms_ops;
    struct ffs_discard_queue* ms_discard;
};

inline struct ufs_mount_state* VFSTOUFS(const struct mount* mp) {
    return static_cast<struct ufs_mount_state*>(mp->mnt_data);
}

// Calls through the mount's table.
#define UFS_ITIMES(ip, acc, mod, cre) ((ip)->i_mstate->ms_ops->uo_itimes((ip), (acc), (mod), (cre)))
#define UFS_UPDATE(vp, acc, mod, flags) (VTOI(vp)->i_mstate->ms_ops->uo_update((vp), (acc), (mod), (flags)))
#define UFS_TRUNCATE(vp, off, flags, cr) (VTOI(vp)->i_mstate->ms_ops->uo_truncate((vp), (off), (flags), (cr)))
#define UFS_VALLOC(vp, mode, cr, vpp) (VTOI(vp)->i_mstate->ms_ops->uo_valloc((vp), (mode), (cr), (vpp)))
#define UFS_VFREE(vp, ino, mode) (VTOI(vp)->i_mstate->ms_ops->uo_vfree((vp), (ino), (mode)))
#define UFS_BALLOC(vp, off, size, cr, flags, bpp) \
    (VTOI(vp)->i_mstate->ms_ops->uo_balloc((vp), (off), (size), (cr), (flags), (bpp)))
#define UFS_SNAPGONE(vp) (VTOI(vp)->i_mstate->ms_ops->uo_snapgone((vp)))
