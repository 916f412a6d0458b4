// The in-core inode: one per vnode of a mount served by the UFS layer.
//
// Dinode fields are reached through DIP(ip, field) and changed through
// DIP_ASSIGN(ip, field, value) / DIP_ADD(ip, field, delta), which pick the
// UFS1 or UFS2 layout from the mount's ms_fstype.  A routine that changes
// i_mode, i_nlink, i_size, i_flags, i_gen, i_uid or i_gid stores the new
// value into the dinode as well, so that both always agree.
//
// i_flag, the times and the dinode copy change under the vnode lock.
#pragma once

#include <stdint.h>

#include "sys/vnode.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct fs;
struct ext2fs_state;
struct ext2fs_dinode;
struct dquot;
struct lockf;

// Result of the last lookup in a directory (offsets and sizes in bytes).
struct dirlookup_result {
    int32_t lr_count;   // free slot size for a create, distance from the previous entry for a delete
    int32_t lr_endoff;  // end of the useful part, raised to a directory block, or 0
    int32_t lr_diroff;  // block of the last plain lookup's entry; the next one starts there
    int32_t lr_offset;  // the entry found, or the free slot
    int32_t lr_reclen;  // record length of the entry found
};

// Link in the mount's list of snapshot inodes; both null for other files.
struct inode_snaplink {
    struct inode* tqe_next;
    struct inode** tqe_prev;
};

// Per-file-system extension area.
struct inode_ext {
    int64_t* i_snapblocks;          // a snapshot's own block list, else null
    int64_t i_ffs_first_data_blk;   // contiguous layout: fragment of logical block 0
    int64_t i_ffs_first_indir_blk;  // contiguous layout: where the next indirect block goes
    int64_t e2fs_last_lblk;         // ext2: logical block of the last allocation
    int64_t e2fs_last_blk;          // ext2: the disk block it got
    uint16_t e2fs_free_on_reclaim;  // ext2: 1 = free the on-disk inode at reclaim
};

union inode_din {
    struct ufs1_dinode* ffs1_din;
    struct ufs2_dinode* ffs2_din;
    struct ext2fs_dinode* e2fs_din;  // ext2: the first 128 bytes of the slot
};

#define UFS_USRQUOTA 0
#define UFS_GRPQUOTA 1
#define UFS_MAXQUOTAS 2

struct inode {
    struct genfs_node i_genfs;  // first: v_data is also the genfs node
    struct inode_snaplink i_snaplink;
    struct vnode* i_vnode;
    struct ufs_mount_state* i_mstate;
    struct vnode* i_devvp;  // one reference, dropped at reclaim
    uint32_t i_flag;
    uint64_t i_dev;
    ino_t i_number;  // the vnode cache key (8 bytes)
    union {
        struct fs* i_fs;
        struct ext2fs_state* i_e2fs;  // ms_fstype EXT2FS
    };
    struct dquot* i_dquot[UFS_MAXQUOTAS];
    uint64_t i_modrev;
    struct lockf* i_lockf;
    struct dirlookup_result i_lookup;
    uint32_t i_lookupgen;
    struct inode_ext i_ext;
    uint16_t i_mode;
    int16_t i_nlink;
    uint64_t i_size;
    uint32_t i_flags;
    int32_t i_gen;
    uint32_t i_uid;
    uint32_t i_gid;
    uint16_t i_savedmode;
    union inode_din i_din;
};

// i_flag
#define IN_ACCESS 0x0001
#define IN_CHANGE 0x0002
#define IN_UPDATE 0x0004
#define IN_MODIFIED 0x0008
#define IN_ACCESSED 0x0010
#define IN_SPACECOUNTED 0x0400
#define IN_MODIFY 0x2000
#define IN_TIMES_PENDING (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFY)  // 0x2007
#define IN_NEEDS_WRITE (IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_MODIFY)  // 0x201f
static_assert(IN_TIMES_PENDING == 0x2007 && IN_NEEDS_WRITE == 0x201f);

// Update flags of the update slot.
#define UPDATE_WAIT 0x1
#define UPDATE_DIROP 0x2
#define UPDATE_CLOSE 0x4

// One level of an indirect chain; arrays of UFS_NIADDR + 1 entries.
struct indir {
    int64_t in_lbn;  // logical number of the indirect block (negative)
    int in_off;      // index of the pointer to follow at this level
    int in_exists;   // the block was fetched
};

inline struct inode* VTOI(const struct vnode* vp) { return static_cast<struct inode*>(vp->v_data); }
inline struct vnode* ITOV(const struct inode* ip) { return ip->i_vnode; }

// ms_fstype.  An ext2 inode keeps its fields in its own dinode copy
// (i_din.e2fs_din): DIP() and the shared i_mode, i_nlink, i_size, ... are
// not used for it and stay zero, except i_uid and i_gid.
enum : unsigned long { UFS1 = 1, UFS2 = 2, EXT2FS = 3 };

inline bool I_IS_UFS1(const struct inode* ip) { return ip->i_mstate->ms_fstype == UFS1; }
inline bool I_IS_UFS2(const struct inode* ip) { return ip->i_mstate->ms_fstype == UFS2; }
inline bool I_IS_EXT2FS(const struct inode* ip) { return ip->i_mstate->ms_fstype == EXT2FS; }

// The value has the common type of the two layouts' fields: unsigned
// 64-bit for sizes and block counts, signed 64-bit for block pointers and
// seconds, the field's own type where both agree.
#define DIP(ip, field) (I_IS_UFS1(ip) ? (ip)->i_din.ffs1_din->di_##field : (ip)->i_din.ffs2_din->di_##field)

#define DIP_ASSIGN(ip, field, value)                     \
    do {                                                 \
        if (I_IS_UFS1(ip)) (ip)->i_din.ffs1_din->di_##field = (value); \
        else (ip)->i_din.ffs2_din->di_##field = (value); \
    } while (0)

#define DIP_ADD(ip, field, value)                         \
    do {                                                  \
        if (I_IS_UFS1(ip)) (ip)->i_din.ffs1_din->di_##field += (value); \
        else (ip)->i_din.ffs2_din->di_##field += (value); \
    } while (0)

// The device number of a special file, kept in the first direct slot.
inline uint64_t ufs_rdev(const struct inode* ip) {
    return I_IS_UFS1(ip) ? (uint64_t)(uint32_t)ip->i_din.ffs1_din->di_db[0] : (uint64_t)ip->i_din.ffs2_din->di_db[0];
}
// Block pointers of the in-core inode.
inline int64_t ufs_db(const struct inode* ip, int i) { return DIP(ip, db[i]); }
inline int64_t ufs_ib(const struct inode* ip, int i) { return DIP(ip, ib[i]); }

// The mount's superblock as seen from an inode.
#define ITOFS(ip) ((ip)->i_fs)
#define ITOUMP(ip) ((ip)->i_mstate)

// Directory entries of the old layout, without a type byte.
inline bool oldfmt(const struct inode* ip) { return ip->i_mstate->ms_maxsymlinklen <= 0; }
