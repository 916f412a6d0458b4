// Bitmap and pointer helpers shared by allocation, mapping and truncation
// (private to those files).
#pragma once

#include <stdint.h>

#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "ufs/ufs/inode.h"

namespace ext2fs_blk {

inline const struct ext2fs_superblock& sb(const struct ext2fs_state* fs) { return fs->e2s_sb; }
inline struct ext2fs_group_desc& gd(const struct ext2fs_state* fs, uint32_t cg) { return *ext2fs_gd(fs, cg); }
inline int64_t btodb(int64_t bytes) { return bytes >> 9; }

// Bytes of a group's block or inode bitmap that a search may look at: the
// map's own length, never past the block holding it.
inline uint32_t maplen(const struct ext2fs_state* fs, uint32_t bits) {
    const uint32_t n = (bits + 7) / 8;
    const uint32_t bsize = static_cast<uint32_t>(fs->e2s_bsize);
    return n < bsize ? n : bsize;
}

inline bool isclr(const uint8_t* map, uint32_t i) { return (map[i / 8] & (1u << (i % 8))) == 0; }
inline void setbit(uint8_t* map, uint32_t i) { map[i / 8] = static_cast<uint8_t>(map[i / 8] | (1u << (i % 8))); }
inline void clrbit(uint8_t* map, uint32_t i) { map[i / 8] = static_cast<uint8_t>(map[i / 8] & ~(1u << (i % 8))); }

// True when a block number read from the disk (an inode's pointer, an
// indirect block's word, a block to free) cannot be a data block of this
// volume: past its end, before the first group, or its group's superblock
// copy, descriptors, bitmaps or inode table.  Such a number is damage to
// report, never an address for I/O or a bit to clear.
bool bad_daddr(const struct ext2fs_state* fs, uint64_t b);

// A block pointer as read from the disk: 0 (a hole) or a data block.  A bad
// one is reported here (ext2fs_fserr_corrupt); 0 or EIO.
[[nodiscard]] int check_ptr(struct inode* ip, uint64_t b);

}  // namespace ext2fs_blk
