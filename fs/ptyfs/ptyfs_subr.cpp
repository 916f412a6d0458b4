// ptyfs nodes (the hash shared by all mounts), vnodes through the vnode
// cache, node times, and each mount's in-use bitmap (fs/ptyfs/ptyfs.h).

#include "fs/ptyfs/ptyfs.h"

#include "lib/libkern/hash.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

kmutex_t ptyfs_hashlock;
struct ptyfs_node** ptyfs_node_tbl GUARDED_BY(ptyfs_hashlock);
u_long ptyfs_node_mask;

constexpr u_int kBuckets = 16;
constexpr size_t kBitmapStep = 64;  // bytes

struct ptyfs_node** bucket_of(enum ptyfstype type, int pty) REQUIRES(ptyfs_hashlock) {
    return &ptyfs_node_tbl[PTYFS_FILENO(type, pty) & ptyfs_node_mask];
}

struct ptyfs_node* find_node(enum ptyfstype type, int pty) REQUIRES(ptyfs_hashlock) {
    for (struct ptyfs_node* p = *bucket_of(type, pty); p != nullptr; p = p->ptyfs_hash) {
        if (p->ptyfs_type == type && p->ptyfs_pty == pty) return p;
    }
    return nullptr;
}

struct ptyfs_node* make_node(enum ptyfstype type, int pty) {
    auto* ptyfs = static_cast<struct ptyfs_node*>(kern_malloc(sizeof(struct ptyfs_node), M_ZEROFILL));
    ptyfs->ptyfs_type = type;
    ptyfs->ptyfs_pty = pty;
    ptyfs->ptyfs_fileno = PTYFS_FILENO(type, pty);
    ptyfs->ptyfs_mode = type == PTYFSroot ? 0555 : 0666;
    ptyfs->ptyfs_status = PTYFS_CHANGE;
    ptyfs_itimes(ptyfs, nullptr, nullptr, nullptr);
    ptyfs->ptyfs_birthtime = ptyfs->ptyfs_mtime = ptyfs->ptyfs_atime = ptyfs->ptyfs_ctime;
    return ptyfs;
}

}  // namespace

extern "C" {

void ptyfs_hashinit(void) {
    mutex_init(&ptyfs_hashlock, MUTEX_DEFAULT, SPL_NONE);
    mutex_guard g(&ptyfs_hashlock);
    ptyfs_node_tbl = static_cast<struct ptyfs_node**>(hashinit(kBuckets, HT_SLIST, true, &ptyfs_node_mask));
}

// The nodes themselves stay: a later init starts over with an empty hash.
void ptyfs_hashdone(void) {
    {
        mutex_guard g(&ptyfs_hashlock);
        hashdone(ptyfs_node_tbl, HT_SLIST, ptyfs_node_mask);
        ptyfs_node_tbl = nullptr;
    }
    mutex_destroy(&ptyfs_hashlock);
}

// The vnode cache loads one vnode per key and mount at a time, but the
// hash is shared by every mount: two mounts loading the same pair look
// again after the allocation, and the later one takes the node already in.
struct ptyfs_node* ptyfs_get_node(enum ptyfstype type, int pty) {
    {
        mutex_guard g(&ptyfs_hashlock);
        if (struct ptyfs_node* p = find_node(type, pty); p != nullptr) return p;
    }
    struct ptyfs_node* ptyfs = make_node(type, pty);
    mutex_guard g(&ptyfs_hashlock);
    if (struct ptyfs_node* p = find_node(type, pty); p != nullptr) {
        kern_free(ptyfs);
        return p;
    }
    struct ptyfs_node** bucket = bucket_of(type, pty);
    ptyfs->ptyfs_hash = *bucket;
    *bucket = ptyfs;
    return ptyfs;
}

int ptyfs_allocvp(struct mount* mp, struct vnode** vpp, enum ptyfstype type, int pty) {
    const struct ptyfskey key = {type, pty};
    return vcache_get(mp, &key, sizeof key, vpp);
}

void ptyfs_itimes(struct ptyfs_node* ptyfs, const struct timespec* acc, const struct timespec* mod,
                  const struct timespec* cre) {
    if ((ptyfs->ptyfs_status & (PTYFS_ACCESS | PTYFS_MODIFY | PTYFS_CHANGE)) == 0) return;
    struct timespec now;
    getnanotime(&now);
    if (ptyfs->ptyfs_status & PTYFS_ACCESS) ptyfs->ptyfs_atime = acc != nullptr ? *acc : now;
    if (ptyfs->ptyfs_status & PTYFS_MODIFY) ptyfs->ptyfs_mtime = mod != nullptr ? *mod : now;
    if (ptyfs->ptyfs_status & PTYFS_CHANGE) ptyfs->ptyfs_ctime = cre != nullptr ? *cre : now;
    ptyfs->ptyfs_status &= ~(PTYFS_ACCESS | PTYFS_MODIFY | PTYFS_CHANGE);
}

// The map grows in 64-byte steps with memory taken outside the lock; a
// grower that lost the race gives its buffer back and looks again.
void ptyfs_set_active(struct mount* mp, int pty) {
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);
    KASSERT(pty >= 0);
    const size_t want = static_cast<size_t>(pty) / 8 + 1;
    mutex_enter(&pmnt->pmnt_lock);
    while (want > pmnt->pmnt_bitmap_size) {
        const size_t oldsize = pmnt->pmnt_bitmap_size;
        const size_t newsize = (want + kBitmapStep - 1) / kBitmapStep * kBitmapStep;
        mutex_exit(&pmnt->pmnt_lock);
        auto* map = static_cast<uint8_t*>(kmem_alloc(newsize, KM_SLEEPOK));
        mutex_enter(&pmnt->pmnt_lock);
        if (pmnt->pmnt_bitmap_size != oldsize) {
            kmem_free(map, newsize);
            continue;
        }
        if (oldsize != 0) memcpy(map, pmnt->pmnt_bitmap, oldsize);
        memset(map + oldsize, 0, newsize - oldsize);
        if (oldsize != 0) kmem_free(pmnt->pmnt_bitmap, oldsize);
        pmnt->pmnt_bitmap = map;
        pmnt->pmnt_bitmap_size = newsize;
    }
    pmnt->pmnt_bitmap[pty / 8] |= static_cast<uint8_t>(1u << (pty % 8));
    mutex_exit(&pmnt->pmnt_lock);
}

void ptyfs_clr_active(struct mount* mp, int pty) {
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);
    mutex_guard g(&pmnt->pmnt_lock);
    if (pty >= 0 && static_cast<size_t>(pty) < pmnt->pmnt_bitmap_size * 8)
        pmnt->pmnt_bitmap[pty / 8] &= static_cast<uint8_t>(~(1u << (pty % 8)));
}

int ptyfs_next_active(struct mount* mp, int pty) {
    struct ptyfs_mount* pmnt = VFSTOPTY(mp);
    mutex_guard g(&pmnt->pmnt_lock);
    const size_t bits = pmnt->pmnt_bitmap_size * 8;
    for (size_t i = pty < 0 ? 0 : static_cast<size_t>(pty); i < bits; i++) {
        if (pmnt->pmnt_bitmap[i / 8] & (1u << (i % 8))) return static_cast<int>(i);
    }
    return -1;
}

}  // extern "C"
