// Link counts as the namespace operations and rename keep them: the
// 16-bit count of the dinode copy, changed only under the vnode lock.
#pragma once

#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "ufs/ufs/inode.h"

// A count at or above this refuses one more link or subdirectory.
constexpr unsigned EXT2FS_LINK_MAX = 32767;

inline unsigned ext2fs_nlink(const struct inode* ip) { return ITOE2DI(ip)->i_links_count; }

// Stores n and marks the change time due.
inline void ext2fs_set_nlink(struct inode* ip, unsigned n) {
    ITOE2DI(ip)->i_links_count = uint16_t(n);
    ip->i_flag |= IN_CHANGE;
}
