// The in-core inode hash: how the log-structured file system finds the
// vnode of an inode by device and number.
//
// ulfs_ihash_lock guards the table, its mask and every chain; it is held
// only for walks and chain edits, never across vget, which may sleep.
// ulfs_hashlock serialises the creators of in-core inodes around "look up,
// else make and insert", so that one inode never gets two vnodes.

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/hash.h"
#include "sys/ilist.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

kmutex_t ulfs_ihash_lock;
kmutex_t ulfs_hashlock;

namespace {

struct ihash_head {
    struct lfs_inode* lh_first;
};

struct ihash_head* ihashtbl GUARDED_BY(ulfs_ihash_lock);
u_long ihash_mask GUARDED_BY(ulfs_ihash_lock);

inline u_long bucket_of(uint64_t dev, uint64_t ino, u_long mask) {
    return (static_cast<uint32_t>(dev) + static_cast<uint32_t>(ino)) & mask;
}

using ihash_chain = ilist<&lfs_inode::i_hash>;

struct lfs_inode* chain_find(struct ihash_head* head, uint64_t dev, uint64_t ino) {
    for (struct lfs_inode* ip : ihash_chain(*head))
        if (ip->i_number == ino && ip->i_dev == dev) return ip;
    return nullptr;
}

struct ihash_head* new_table(u_long* mask) {
    return static_cast<struct ihash_head*>(hashinit(static_cast<u_int>(desiredvnodes), HT_LIST, true, mask));
}

}  // namespace


void ulfs_ihashinit(void) {
    mutex_init(&ulfs_hashlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&ulfs_ihash_lock, MUTEX_DEFAULT, SPL_NONE);
    u_long mask = 0;
    struct ihash_head* tbl = new_table(&mask);
    mutex_enter(&ulfs_ihash_lock);
    ihashtbl = tbl;
    ihash_mask = mask;
    mutex_exit(&ulfs_ihash_lock);
}

void ulfs_ihashreinit(void) {
    u_long mask = 0;
    struct ihash_head* tbl = new_table(&mask);
    mutex_enter(&ulfs_ihash_lock);
    struct ihash_head* old = ihashtbl;
    const u_long oldmask = ihash_mask;
    for (u_long i = 0; i <= oldmask; i++) {
        while (struct lfs_inode* ip = ihash_chain(old[i]).remove_head())
            ihash_chain(tbl[bucket_of(ip->i_dev, ip->i_number, mask)]).insert_head(ip);
    }
    ihashtbl = tbl;
    ihash_mask = mask;
    mutex_exit(&ulfs_ihash_lock);
    hashdone(old, HT_LIST, oldmask);
}

void ulfs_ihashdone(void) {
    mutex_enter(&ulfs_ihash_lock);
    struct ihash_head* tbl = ihashtbl;
    const u_long mask = ihash_mask;
    ihashtbl = nullptr;
    mutex_exit(&ulfs_ihash_lock);
    hashdone(tbl, HT_LIST, mask);
    mutex_destroy(&ulfs_hashlock);
    mutex_destroy(&ulfs_ihash_lock);
}

// Unlocked and unreferenced: the answer may be reclaimed at any moment,
// so callers use it only to learn whether the inode is in core.
struct vnode* ulfs_ihashlookup(uint64_t dev, uint64_t ino) NO_THREAD_SAFETY_ANALYSIS {
    const struct lfs_inode* ip = chain_find(&ihashtbl[bucket_of(dev, ino, ihash_mask)], dev, ino);
    return ip != nullptr ? LFS_ITOV(ip) : nullptr;
}

// With flags 0, a vnode without a reference (see ulfs_ihashlookup); else
// a referenced vnode locked as flags ask, never one being reclaimed.
struct vnode* ulfs_ihashget(uint64_t dev, uint64_t ino, int flags) {
    for (;;) {
        mutex_enter(&ulfs_ihash_lock);
        const struct lfs_inode* ip = chain_find(&ihashtbl[bucket_of(dev, ino, ihash_mask)], dev, ino);
        if (ip == nullptr) {
            mutex_exit(&ulfs_ihash_lock);
            return nullptr;
        }
        struct vnode* vp = LFS_ITOV(ip);
        if (flags == 0) {
            mutex_exit(&ulfs_ihash_lock);
            return vp;
        }
        mutex_enter(vp->v_interlock);
        mutex_exit(&ulfs_ihash_lock);
        if (vget(vp, flags) == 0) return vp;
    }
}

// The vnode lock comes first, so an inode is visible in the hash only
// locked: a finder waits until its creator has filled it.
void ulfs_ihashins(struct lfs_inode* ip) {
    (void)vn_lock(LFS_ITOV(ip), LK_EXCLUSIVE);
    mutex_enter(&ulfs_ihash_lock);
    ihash_chain(ihashtbl[bucket_of(ip->i_dev, ip->i_number, ihash_mask)]).insert_head(ip);
    mutex_exit(&ulfs_ihash_lock);
}

void ulfs_ihashrem(struct lfs_inode* ip) {
    mutex_enter(&ulfs_ihash_lock);
    // An inode whose load failed before it was inserted is on no chain.
    if (ihash_chain::linked(ip)) ihash_chain::remove(ip);
    mutex_exit(&ulfs_ihash_lock);
}

