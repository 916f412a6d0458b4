// The two dinode layouts as one type parameter: the block-mapping,
// allocation and truncation code is written once over the width of a
// block pointer (int32_t for UFS1, int64_t for UFS2).
#pragma once

#include <stdint.h>

#include <machine/param.h>

#include "sys/buf.h"
#include "sys/stat.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "sys/vnode.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

template <class P>
struct ufs_fmt;

template <>
struct ufs_fmt<int32_t> {
    using dinode = struct ufs1_dinode;
    static dinode* din(struct inode* ip) { return ip->i_din.ffs1_din; }
};

template <>
struct ufs_fmt<int64_t> {
    using dinode = struct ufs2_dinode;
    static dinode* din(struct inode* ip) { return ip->i_din.ffs2_din; }
};

// Block addresses at or beyond this are damage.
inline int64_t ufs_fs_size(const struct inode* ip) { return ip->i_fs->fs_size; }

// Page and sector arithmetic on 64-bit file offsets.
inline int64_t ufs_trunc_page(int64_t off) { return off & ~static_cast<int64_t>(PAGE_MASK); }
inline int64_t ufs_round_page(int64_t off) { return (off + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK); }
inline int64_t ufs_btodb(int64_t bytes) { return bytes / DEV_BSIZE; }

#ifndef BLK_NOCOPY
#define BLK_NOCOPY 1  // snapshot pointer: the block need not be copied
#define BLK_SNAP 2    // snapshot pointer: the block belongs to a snapshot
#endif

