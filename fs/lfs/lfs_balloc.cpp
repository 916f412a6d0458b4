// Block allocation.  A block gets its disk address only when the segment
// writer writes it, so allocating one charges room (free_frags and the
// file's effective fragment count) and marks the pointer, and every
// missing indirect block above it, unwritten (-2).  Every test that can
// fail for lack of space runs before the charge, so a failed allocation
// leaves the counts as they were.

#include <stdint.h>

#include "fs/lfs/lfs_alloc_int.h"
#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"

namespace lfs_alloc {

namespace {

// The kernel's own requests come without a credential (or with one of the
// reserved ones) and may use the reserve.
bool kernel_cred(kauth_cred_t cred) {
    return cred == nullptr || cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL;
}

}  // namespace

// The effective free space leaves out the metadata the clean segments will
// carry; the reserve is min_free_pct of the space that is not metadata.
// The right to the reserve is the authorisation framework's decision, not
// a user id's.
bool space_ok(const struct lfs_fs* fs, kauth_cred_t cred, int64_t n) {
    const struct lfs_superblock* sb = &fs->sb;
    const int64_t seg_count = sb->seg_count != 0 ? sb->seg_count : 1;
    const int64_t meta_share = static_cast<int64_t>(sb->dirty_meta) * sb->clean_segs / seg_count;
    int64_t avail = static_cast<int64_t>(sb->free_frags) - meta_share;
    if (avail < 0) avail = 0;
    const int64_t reserve =
        static_cast<int64_t>(sb->min_free_pct) * (static_cast<int64_t>(sb->disk_size) - sb->dirty_meta - meta_share) / 100;
    if (avail >= n + reserve) return true;
    if (avail < n) return false;
    return kernel_cred(cred) ||
           kauth_authorize_system(cred, KAUTH_SYSTEM_FS_RESERVEDSPACE, 0, nullptr, nullptr, nullptr) == 0;
}

uint32_t blksize(const struct lfs_fs* fs, uint64_t size, int64_t lbn) {
    const uint64_t bsize = fs->sb.block_size;
    if (lbn >= ULFS_NDADDR || static_cast<uint64_t>(lbn + 1) * bsize <= size) return static_cast<uint32_t>(bsize);
    if (static_cast<uint64_t>(lbn) * bsize >= size) return 0;
    return static_cast<uint32_t>(fragroundup(fs, size & fs->sb.block_mask));
}

// Top-down splay on the signed 32-bit difference of the block numbers.
namespace {

int cmp(int64_t a, int64_t b) {
    const int32_t d = static_cast<int32_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

struct lfs_lbnentry* splay(struct lfs_lbnentry* t, int64_t lbn) {
    if (t == nullptr) return nullptr;
    struct lfs_lbnentry n = {nullptr, nullptr, 0};
    struct lfs_lbnentry* l = &n;
    struct lfs_lbnentry* r = &n;
    for (;;) {
        const int c = cmp(lbn, t->lbn);
        if (c < 0) {
            if (t->left == nullptr) break;
            if (cmp(lbn, t->left->lbn) < 0) {
                struct lfs_lbnentry* y = t->left;
                t->left = y->right;
                y->right = t;
                t = y;
                if (t->left == nullptr) break;
            }
            r->left = t;
            r = t;
            t = t->left;
        } else if (c > 0) {
            if (t->right == nullptr) break;
            if (cmp(lbn, t->right->lbn) > 0) {
                struct lfs_lbnentry* y = t->right;
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == nullptr) break;
            }
            l->right = t;
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    l->right = t->left;
    r->left = t->right;
    t->left = n.right;
    t->right = n.left;
    return t;
}

}  // namespace

struct lfs_lbnentry* splay_find(struct lfs_inode_ext* ext, int64_t lbn) {
    ext->lfs_lbtree = splay(ext->lfs_lbtree, lbn);
    struct lfs_lbnentry* t = ext->lfs_lbtree;
    return t != nullptr && cmp(t->lbn, lbn) == 0 ? t : nullptr;
}

struct lfs_lbnentry* splay_insert(struct lfs_inode_ext* ext, struct lfs_lbnentry* node) {
    struct lfs_lbnentry* t = splay(ext->lfs_lbtree, node->lbn);
    if (t == nullptr) {
        node->left = node->right = nullptr;
    } else {
        const int c = cmp(node->lbn, t->lbn);
        if (c == 0) {
            ext->lfs_lbtree = t;
            return t;
        }
        if (c < 0) {
            node->left = t->left;
            node->right = t;
            t->left = nullptr;
        } else {
            node->right = t->right;
            node->left = t;
            t->right = nullptr;
        }
    }
    ext->lfs_lbtree = node;
    return nullptr;
}

// node must be in the tree.
void splay_remove(struct lfs_inode_ext* ext, struct lfs_lbnentry* node) {
    struct lfs_lbnentry* t = splay(ext->lfs_lbtree, node->lbn);
    if (t != node) panic("lfs_splay_SPLAY_REMOVE: node not in the tree");
    if (t->left == nullptr) {
        ext->lfs_lbtree = t->right;
    } else {
        struct lfs_lbnentry* l = splay(t->left, node->lbn);
        l->right = t->right;
        ext->lfs_lbtree = l;
    }
    node->left = node->right = nullptr;
}

struct lfs_lbnentry* splay_min(struct lfs_inode_ext* ext) {
    struct lfs_lbnentry* t = ext->lfs_lbtree;
    if (t == nullptr) return nullptr;
    while (t->left != nullptr) t = t->left;
    ext->lfs_lbtree = splay(ext->lfs_lbtree, t->lbn);
    return ext->lfs_lbtree;
}

}  // namespace lfs_alloc

using namespace lfs_alloc;

namespace {

inline struct lfs_fs* vfs_of(struct vnode* vp) { return LFS_VTOI(vp)->i_lfs; }

void clear_buf(struct buf* bp) { memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount)); }

// Reads bp (busy, not valid) from sector dbn through the vnode's strategy.
int read_at(struct vnode* vp, struct buf* bp, int64_t dbn) {
    if (curlwp != nullptr) curlwp->l_ru.ru_inblock++;
    bp->b_flags |= B_READ;
    bp->b_blkno = dbn;
    bp->b_prio = BPRIO_TIMECRITICAL;
    VOP_STRATEGY(vp, bp);
    if (const int error = biowait(bp); error != 0) {
        brelse(bp, 0);
        return error;
    }
    return 0;
}

void charge(struct lfs_fs* fs, struct lfs_inode* ip, int32_t n) {
    {
        mutex_guard g(&lfs_lock);
        fs->sb.free_frags -= n;
    }
    ip->inode_ext->lfs_effnblocks += static_cast<uint32_t>(n);
}

void set_size(struct vnode* vp, struct lfs_inode* ip, uint64_t size) {
    ip->i_size = size;
    ip->i_din->di_size = size;
    uvm_vnp_setsize(vp, static_cast<int64_t>(size));
}

// Grows the last direct block to a full one before a write lands past it,
// so that only the last block of a file is ever a fragment block.
int extend_last(struct vnode* vp, struct lfs_inode* ip, int64_t lbn, kauth_cred_t cred, bool want_buf) {
    struct lfs_fs* fs = ip->i_lfs;
    const int64_t lb = static_cast<int64_t>(ip->i_size >> fs->sb.block_shift);
    if (lb >= ULFS_NDADDR || lb >= lbn) return 0;
    const uint32_t osize = blksize(fs, ip->i_size, lb);
    if (osize == 0 || osize >= fs->sb.block_size) return 0;
    struct buf* bp = nullptr;
    int error = lfs_fragextend(vp, static_cast<int>(osize), static_cast<int>(fs->sb.block_size), lb,
                               want_buf ? &bp : nullptr, cred);
    if (error != 0) return error;
    set_size(vp, ip, static_cast<uint64_t>(lb + 1) * fs->sb.block_size);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    if (bp != nullptr) error = VOP_BWRITE(bp->b_vp, bp);
    return error;
}

// A direct block at or past the end of the file: a new fragment block or
// a grown one.
int alloc_tail(struct vnode* vp, struct lfs_inode* ip, int64_t lbn, uint64_t off, int iosize, kauth_cred_t cred,
               int flags, struct buf** bpp) {
    struct lfs_fs* fs = ip->i_lfs;
    const uint32_t osize = blksize(fs, ip->i_size, lbn);
    const uint32_t nsize = static_cast<uint32_t>(fragroundup(fs, off + static_cast<uint64_t>(iosize)));
    if (static_cast<uint64_t>(lbn) * fs->sb.block_size >= ip->i_size) {
        const int32_t n = frags(fs, nsize);
        if (!space_ok(fs, cred, n)) return ENOSPC;
        if (bpp != nullptr) {
            struct buf* bp = getblk(vp, lbn, static_cast<int>(nsize), 0, 0);
            if (bp == nullptr) return ENOMEM;
            if (flags & LFS_B_CLRBUF) clear_buf(bp);
            bp->b_blkno = LFS_UNWRITTEN;
            *bpp = bp;
        }
        charge(fs, ip, n);
        ip->i_din->di_db[lbn] = LFS_UNWRITTEN;
        return 0;
    }
    if (nsize <= osize) return bpp != nullptr ? bread(vp, lbn, static_cast<int>(osize), nullptr, 0, bpp) : 0;
    return lfs_fragextend(vp, static_cast<int>(osize), static_cast<int>(nsize), lbn, bpp, cred);
}

struct path {
    struct ulfs_indir in[ULFS_NIADDR + 2];
    int num;
};

// Gives every step of the path below the dinode a block, marking new ones
// and the pointers between them unwritten.
int fill_path(struct vnode* vp, struct lfs_inode* ip, const path& p) {
    struct lfs_fs* fs = ip->i_lfs;
    if (p.num == 0) return 0;
    int32_t* top = &ip->i_din->di_ib[p.in[0].in_off];
    if (*top == 0) *top = LFS_UNWRITTEN;
    int32_t parent = *top;
    for (int i = 1; i < p.num; i++) {
        struct buf* bp = getblk(vp, p.in[i].in_lbn, static_cast<int>(fs->sb.block_size), 0, 0);
        if (bp == nullptr) return ENOMEM;
        if (!p.in[i].in_exists) {
            clear_buf(bp);
            bp->b_blkno = LFS_UNWRITTEN;
        } else if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) == 0) {
            if (const int error = read_at(vp, bp, lfs_fsbtodb(&fs->sb, parent)); error != 0) return error;
        }
        auto* bap = static_cast<int32_t*>(bp->b_data);
        if (bap[p.in[i].in_off] == 0) bap[p.in[i].in_off] = LFS_UNWRITTEN;
        parent = bap[p.in[i].in_off];
        if (const int error = VOP_BWRITE(vp, bp); error != 0) return error;
    }
    return 0;
}

// A direct block's pointer is the dinode's; fill_path has marked the
// pointer at the end of any longer path.
void mark_direct(struct lfs_inode* ip, int64_t lbn, const path& p) {
    if (p.num == 0) ip->i_din->di_db[lbn] = LFS_UNWRITTEN;
}

// The buffer of an assigned block: cached contents, a block the caller
// overwrites whole, or a read from its address.
int assigned_buf(struct vnode* vp, struct buf* bp, int64_t daddr, int iosize, struct buf** bpp) {
    *bpp = bp;
    if ((bp->b_oflags & (BO_DONE | BO_DELWRI)) != 0) return 0;
    if (static_cast<uint32_t>(iosize) == vfs_of(vp)->sb.block_size) {
        bp->b_blkno = daddr;
        return 0;
    }
    const int error = read_at(vp, bp, daddr);
    if (error != 0) *bpp = nullptr;
    return error;
}

}  // namespace

int lfs_balloc(struct vnode* vp, off_t startoffset, int iosize, kauth_cred_t cred, int flags, struct buf** bpp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const int64_t lbn = static_cast<int64_t>(static_cast<uint64_t>(startoffset) >> fs->sb.block_shift);
    const uint64_t off = static_cast<uint64_t>(startoffset) & fs->sb.block_mask;
    if (bpp != nullptr) *bpp = nullptr;

    if (int error = extend_last(vp, ip, lbn, cred, bpp != nullptr); error != 0) return error;
    if (lbn < ULFS_NDADDR && static_cast<int64_t>(ip->i_size >> fs->sb.block_shift) <= lbn)
        return alloc_tail(vp, ip, lbn, off, iosize, cred, flags, bpp);

    path p;
    int64_t daddr;
    if (int error = ulfs_bmaparray(vp, lbn, &daddr, p.in, &p.num, nullptr, nullptr); error != 0) return error;
    daddr = static_cast<int32_t>(daddr);
    const bool unassigned = daddr == LFS_UNASSIGNED;
    const int32_t fpb = static_cast<int32_t>(fs->sb.frags_per_block);
    int32_t n = unassigned ? fpb : 0;
    for (int i = 1; i < p.num; i++)
        if (!p.in[i].in_exists) n += fpb;
    if (!space_ok(fs, cred, n)) return ENOSPC;
    charge(fs, ip, n);
    if (unassigned)
        if (int error = fill_path(vp, ip, p); error != 0) return error;

    if (bpp == nullptr) {
        lfs_register_block(vp, lbn);
        if (unassigned) mark_direct(ip, lbn, p);
        return 0;
    }
    const uint32_t size = lbn < ULFS_NDADDR ? blksize(fs, ip->i_size, lbn) : fs->sb.block_size;
    struct buf* bp = getblk(vp, lbn, static_cast<int>(size), 0, 0);
    if (bp == nullptr) return ENOMEM;
    if (!unassigned) return assigned_buf(vp, bp, daddr, iosize, bpp);
    if (flags & LFS_B_CLRBUF) clear_buf(bp);
    bp->b_blkno = LFS_UNWRITTEN;
    *bpp = bp;
    mark_direct(ip, lbn, p);
    return 0;
}

namespace {

// One pass of fragextend with a buffer; EAGAIN when the buffer is a
// delayed write whose growth does not fit the log: the caller waits for
// the cleaner holding nothing, then tries again.
int fragextend_buf(struct vnode* vp, struct lfs_inode* ip, int osize, int nsize, int64_t lbn, struct buf** bpp,
                   kauth_cred_t cred) {
    struct lfs_fs* fs = ip->i_lfs;
    const int32_t n = frags(fs, static_cast<uint64_t>(nsize - osize));
    rw_guard g(&fs->frag_lock, RW_READER);
    if (!space_ok(fs, cred, n)) return ENOSPC;
    struct buf* bp;
    if (int error = bread(vp, lbn, osize, nullptr, 0, &bp); error != 0) return error;
    if ((bp->b_oflags & BO_DELWRI) && !lfs_fits(fs, n)) {
        brelse(bp, 0);
        return EAGAIN;
    }
    const int obufsize = bp->b_bufsize;
    if (int error = allocbuf(bp, nsize, 1); error != 0) {
        brelse(bp, 0);
        return error;
    }
    {
        mutex_guard lg(&lfs_lock);
        if (bp->b_oflags & BO_DELWRI) fs->sb.avail_frags -= n;
        fs->sb.free_frags -= n;
        if ((bp->b_flags & B_LOCKED) && bp->b_iodone == nullptr) locked_queue_bytes += bp->b_bufsize - obufsize;
    }
    ip->inode_ext->lfs_effnblocks += static_cast<uint32_t>(n);
    ip->i_state |= IN_CHANGE | IN_UPDATE;
    memset(static_cast<char*>(bp->b_data) + osize, 0, static_cast<size_t>(nsize - osize));
    *bpp = bp;
    return 0;
}

}  // namespace

int lfs_fragextend(struct vnode* vp, int osize, int nsize, int64_t lbn, struct buf** bpp, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const int32_t n = frags(fs, static_cast<uint64_t>(nsize - osize));
    if (bpp == nullptr) {
        if (!space_ok(fs, cred, n)) return ENOSPC;
        charge(fs, ip, n);
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        return 0;
    }
    *bpp = nullptr;
    for (;;) {
        const int error = fragextend_buf(vp, ip, osize, nsize, lbn, bpp, cred);
        if (error != EAGAIN) return error;
        if (const int werror = lfs_availwait(fs, n); werror != 0) return werror;
    }
}

namespace {

bool registrable(struct vnode* vp, int64_t lbn) {
    return lbn >= 0 && vp->v_type == VREG && LFS_VTOI(vp)->i_number != LFS_IFILE_INUM;
}

// Takes node out of ip's tree and its counts off the file system's; the
// caller returns it to the pool after dropping lfs_lock.
void unlink_node(struct lfs_fs* fs, struct lfs_inode* ip, struct lfs_lbnentry* node) REQUIRES(lfs_lock) {
    const int32_t fpb = static_cast<int32_t>(fs->sb.frags_per_block);
    const int pages = static_cast<int>(fs->sb.block_size / 4096);
    ip->inode_ext->lfs_nbtree--;
    splay_remove(ip->inode_ext, node);
    // At or above one block, so that the last block's worth goes too.
    if (fs->reserved_frags >= fpb) fs->reserved_frags -= fpb;
    fs->pages -= pages;
    lfs_subsys_pages -= pages;
    if (locked_fakequeue_count != 0) locked_fakequeue_count--;
}

}  // namespace

void lfs_register_block(struct vnode* vp, int64_t lbn) {
    if (!registrable(vp, lbn)) return;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    const int32_t fpb = static_cast<int32_t>(fs->sb.frags_per_block);
    (void)lfs_availwait(fs, fpb);
    auto* node = static_cast<struct lfs_lbnentry*>(pool_get(&lfs_lbnpool, PR_SLEEPOK));
    node->left = node->right = nullptr;
    node->lbn = lbn;
    bool dup;
    {
        mutex_guard g(&lfs_lock);
        dup = splay_insert(ip->inode_ext, node) != nullptr;
        if (!dup) {
            const int pages = static_cast<int>(fs->sb.block_size / 4096);
            ip->inode_ext->lfs_nbtree++;
            fs->reserved_frags += fpb;
            fs->pages += pages;
            lfs_subsys_pages += pages;
            locked_fakequeue_count++;
        }
    }
    if (dup) pool_put(&lfs_lbnpool, node);
}

void lfs_deregister_block(struct vnode* vp, int64_t lbn) {
    if (!registrable(vp, lbn)) return;
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_lbnentry* node;
    {
        mutex_guard g(&lfs_lock);
        if (ip->inode_ext->lfs_lbtree == nullptr) return;
        node = splay_find(ip->inode_ext, lbn);
        if (node != nullptr) unlink_node(ip->i_lfs, ip, node);
    }
    if (node != nullptr) pool_put(&lfs_lbnpool, node);
}

void lfs_deregister_all(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    for (;;) {
        struct lfs_lbnentry* node;
        {
            mutex_guard g(&lfs_lock);
            node = splay_min(ip->inode_ext);
            if (node != nullptr) unlink_node(ip->i_lfs, ip, node);
        }
        if (node == nullptr) return;
        pool_put(&lfs_lbnpool, node);
    }
}

void lfs_deregister_from(struct vnode* vp, int64_t first) {
    if (vp->v_type != VREG) return;
    struct lfs_inode* ip = LFS_VTOI(vp);
    for (;;) {
        struct lfs_lbnentry* node = nullptr;
        {
            mutex_guard g(&lfs_lock);
            struct lfs_inode_ext* ext = ip->inode_ext;
            // The splay brings first, or a neighbour of it, to the root;
            // the next one up is then the smallest of the right subtree.
            (void)splay_find(ext, first);
            struct lfs_lbnentry* t = ext->lfs_lbtree;
            if (t != nullptr && t->lbn < first) {
                t = t->right;
                while (t != nullptr && t->left != nullptr) t = t->left;
            }
            if (t != nullptr && t->lbn >= first) {
                node = t;
                unlink_node(ip->i_lfs, ip, node);
            }
        }
        if (node == nullptr) return;
        pool_put(&lfs_lbnpool, node);
    }
}
