// Internals shared by inode allocation, truncation and block allocation,
// and the seams their host tests reach.  Not for the other layers: they
// call the routines of lfs_extern.h.
#pragma once

#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "sys/condvar.h"
#include "sys/kauth.h"
#include "sys/mutex.h"

struct pool;

// One segment's pending live-byte correction: the bytes a truncation freed
// there, taken off the usage record once the inode that lost them is on
// the disk (or freed).  General kernel memory.
struct lfs_seguse_delta {
    uint32_t segnum;
    uint32_t num;  // bytes
    struct lfs_seguse_delta* next;
};

// A node of an inode's registered-block tree (pool "lfslbnpool"): a block
// written through the page cache whose space is counted until the segment
// writer gathers it.  lfs_lock guards the tree.
struct lfs_lbnentry {
    struct lfs_lbnentry* left;
    struct lfs_lbnentry* right;
    int64_t lbn;
};

// Allocation flag beside LFS_B_CLRBUF: the caller writes synchronously.
#define LFS_B_SYNC 0x2

// Removes every registered block of vp from first on.
void lfs_deregister_from(struct vnode* vp, int64_t first);

namespace lfs_alloc {

// Whether n more fragments may be charged for cred: the reserve R held
// back from callers without the reserved-space right.
[[nodiscard]] bool space_ok(const struct lfs_fs* fs, kauth_cred_t cred, int64_t n);

// The nearest free inode below ino by the bitmap, or 0.
uint64_t free_predecessor(const struct lfs_fs* fs, uint64_t ino);

// Map entries the ifile of size bytes holds.
uint64_t map_entries(const struct lfs_fs* fs, uint64_t ifile_size);

// Bytes of direct block lbn of a file of size bytes (whole fragments).
uint32_t blksize(const struct lfs_fs* fs, uint64_t size, int64_t lbn);

// Bytes n raised to whole fragments.
inline uint64_t fragroundup(const struct lfs_fs* fs, uint64_t n) { return (n + fs->sb.frag_mask) & ~fs->sb.frag_mask; }
inline int32_t frags(const struct lfs_fs* fs, uint64_t bytes) { return static_cast<int32_t>(bytes >> fs->sb.frag_shift); }

// Runs of freed space by segment: a run is recorded as a pending
// correction of ip when the next freed block lies in another segment.
void blkfree(struct lfs_fs* fs, struct lfs_inode* ip, lfs_daddr_t daddr, uint64_t size, int64_t* lastseg,
             uint64_t* num);
void update_seguse(struct lfs_inode* ip, uint32_t segnum, uint32_t num);

// Registered-block tree of one inode, keyed by logical block.
struct lfs_lbnentry* splay_find(struct lfs_inode_ext* ext, int64_t lbn);
struct lfs_lbnentry* splay_insert(struct lfs_inode_ext* ext, struct lfs_lbnentry* node);
void splay_remove(struct lfs_inode_ext* ext, struct lfs_lbnentry* node);
struct lfs_lbnentry* splay_min(struct lfs_inode_ext* ext);

}  // namespace lfs_alloc
