// Inode allocation.  An inode number is an index into the ifile's inode
// map; the free ones are chained through the map entries' next-free
// fields, and free_bitmap mirrors the set so that a freed number finds its
// place in an ascending (version 2) list without walking it.  Every list
// change runs under the segment lock taken with SEGW_PROTECT, so the
// segment writer never writes a half-linked list.

#include <stdint.h>

#include "fs/lfs/lfs_alloc_int.h"
#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace lfs_alloc {

uint64_t map_entries(const struct lfs_fs* fs, uint64_t ifile_size) {
    const struct lfs_superblock* sb = &fs->sb;
    const uint64_t blocks = ifile_size >> sb->block_shift;
    const uint64_t table = static_cast<uint64_t>(sb->cleaner_info_blocks) + sb->seg_table_blocks;
    return blocks > table ? (blocks - table) * sb->ifile_per_block : 0;
}

namespace {

inline bool bit_isset(const uint32_t* map, uint64_t i) { return (map[i / 32] >> (i & 31)) & 1; }

}  // namespace

uint64_t free_predecessor(const struct lfs_fs* fs, uint64_t ino) {
    const uint32_t* map = fs->free_bitmap;
    if (fs->sb.free_head == 0 || map == nullptr) return 0;
    for (uint64_t j = ino - 1; j > 0 && j >= (ino & ~uint64_t{31}); j--)
        if (bit_isset(map, j)) return j;
    if (ino / 32 == 0) return 0;
    uint64_t w = ino / 32 - 1;
    while (w >= fs->sb.free_head / 32 && w > 0 && map[w] == 0) w--;
    if (map[w] == 0) return 0;
    for (uint64_t j = w * 32 + 31; j > 0 && j >= w * 32; j--)
        if (bit_isset(map, j)) return j > 1 ? j : 0;
    return 0;
}

}  // namespace lfs_alloc

using namespace lfs_alloc;

namespace {

bool is_v1(const struct lfs_fs* fs) { return fs->sb.version == 1; }

size_t bitmap_bytes(uint64_t entries) { return static_cast<size_t>((entries + 31) / 32) * sizeof(uint32_t); }

void bit_set(struct lfs_fs* fs, uint64_t i) { fs->free_bitmap[i / 32] |= 1u << (i & 31); }
void bit_clear(struct lfs_fs* fs, uint64_t i) { fs->free_bitmap[i / 32] &= ~(1u << (i & 31)); }

// Version 2 keeps the authoritative head and tail in the cleaner
// information; the superblock's free_head mirrors it.
uint32_t reload_head(struct lfs_fs* fs) {
    if (!is_v1(fs)) {
        struct buf* bp;
        const struct lfs_cleaner_info* cip = lfs_cleaner_info_get(fs, &bp);
        fs->sb.free_head = cip->free_head;
        brelse(bp, 0);
    }
    return fs->sb.free_head;
}

void set_head(struct lfs_fs* fs, uint32_t ino) {
    fs->sb.free_head = ino;
    if (is_v1(fs)) return;
    struct buf* bp;
    lfs_cleaner_info_get(fs, &bp)->free_head = ino;
    lfs_cleaner_info_put(fs, bp);
}

void set_tail(struct lfs_fs* fs, uint32_t ino) {
    struct buf* bp;
    lfs_cleaner_info_get(fs, &bp)->free_tail = ino;
    lfs_cleaner_info_put(fs, bp);
}

uint32_t get_tail(struct lfs_fs* fs) {
    struct buf* bp;
    const uint32_t tail = lfs_cleaner_info_get(fs, &bp)->free_tail;
    brelse(bp, 0);
    return tail;
}

void set_nextfree(struct lfs_fs* fs, uint64_t ino, uint32_t next) {
    struct buf* bp;
    lfs_ientry_get(fs, ino, &bp)->if_nextfree = next;
    lfs_ientry_put(fs, bp);
}

// Takes the head of the free list; growing the ifile when the list has
// run dry.  The generation of the number taken in *gen.
int take_head(struct lfs_fs* fs, kauth_cred_t cred, uint64_t* inop, int32_t* gen) {
    uint32_t ino = reload_head(fs);
    if (ino == LFS_UNUSED_INUM) {
        // A map with no free entry at all (an image filled to its last
        // inode): inode 0 must never be handed out.
        if (const int error = lfs_extend_ifile(fs, cred); error != 0) return error;
        ino = reload_head(fs);
    }
    bit_clear(fs, ino);
    struct buf* bp;
    struct lfs_ifile_entry* ife = lfs_ientry_get(fs, ino, &bp);
    if (ife->if_daddr != LFS_UNUSED_DADDR)
        panic("lfs_valloc: inuse inode %llu on the free list", static_cast<unsigned long long>(ino));
    const uint32_t next = ife->if_nextfree;
    *gen = static_cast<int32_t>(ife->if_version);
    brelse(bp, 0);
    set_head(fs, next);
    if (next == LFS_UNUSED_INUM) {
        if (const int error = lfs_extend_ifile(fs, cred); error != 0) {
            set_head(fs, ino);
            bit_set(fs, ino);
            return error;
        }
    }
    *inop = ino;
    return 0;
}

}  // namespace

int lfs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp) {
    struct lfs_fs* fs = LFS_VTOI(pvp)->i_lfs;
    if (fs->read_only) return EROFS;
    (void)lfs_seglock(fs, SEGW_PROTECT);
    uint64_t ino = 0;
    int32_t gen = 0;
    if (const int error = take_head(fs, cred, &ino, &gen); error != 0) {
        lfs_segunlock(fs);
        return error;
    }
    {
        mutex_guard g(&lfs_lock);
        fs->sb_modified = 1;
    }
    fs->sb.file_count++;
    lfs_segunlock(fs);
    return lfs_ialloc(fs, pvp, ino, gen, vpp);
}

int lfs_ialloc(struct lfs_fs* fs, struct vnode* pvp, uint64_t new_ino, int new_gen, struct vnode** vpp) {
    struct vnode* vp = *vpp;
    struct lfs_inode* ip;
    {
        mutex_guard hg(&ulfs_hashlock);
        lfs_vcreate(pvp->v_mount, new_ino, vp);
        ip = LFS_VTOI(vp);
        {
            mutex_guard g(&lfs_lock);
            ip->i_state |= IN_CHANGE;
        }
        ip->i_din->di_inumber = static_cast<uint32_t>(new_ino);
        ip->inode_ext->lfs_hiblk = -1;
        if (new_gen != 0) {
            ip->i_gen = new_gen;
            ip->i_din->di_gen = new_gen;
        }
        ulfs_ihashins(ip);
    }
    (void)ulfs_vinit(vp->v_mount, lfs_specop_p, lfs_fifoop_p, vpp);
    vp = *vpp;
    ip = LFS_VTOI(vp);
    memset(ip->inode_ext->lfs_fragsize, 0, sizeof(ip->inode_ext->lfs_fragsize));
    uvm_vnp_setsize(vp, 0);
    lfs_mark_vnode(vp);
    genfs_node_init(vp, &lfs_genfsops);
    vref(ip->i_devvp);
    return 0;
}

namespace {

// Waits until no write of vp is in flight and its dirty buffers belong to
// an inode the writer will visit, so that nothing lands in the freed
// number's name.
void drain_writes(struct vnode* vp, struct lfs_inode* ip) {
    mutex_guard g(vp->v_interlock);
    while (vp->v_numoutput > 0 || (vp->v_dirtyblkhd.lh_first != nullptr &&
                                   (ip->i_state & (IN_MODIFIED | IN_ACCESSED | IN_CLEANING)) == 0))
        cv_wait(&vp->v_cv, vp->v_interlock);
}

// A freed inode's pending corrections wait for the end of its directory
// operation when it took part in one: until then the directory entry that
// named it may still be on the disk.
void leave_dirop(struct lfs_fs* fs, struct vnode* vp, struct lfs_inode* ip) {
    mutex_enter(&lfs_lock);
    if ((vp->v_uflag & VU_DIROP) == 0) {
        mutex_exit(&lfs_lock);
        lfs_finalize_ino_seguse(fs, ip);
        return;
    }
    vp->v_uflag &= ~VU_DIROP;
    fs->dirop_vnodes--;
    lfs_dirvcount--;
    lfs_dirop_queue(fs->dirop_chain).remove(ip);
    wakeup(&fs->dirop_vnodes);
    wakeup(&lfs_dirvcount);
    mutex_exit(&lfs_lock);
    lfs_vunref(vp);
    struct lfs_seguse_delta** tailp = &fs->seguse_deltas;
    while (*tailp != nullptr) tailp = &(*tailp)->next;
    *tailp = ip->inode_ext->lfs_segdhd;
    ip->inode_ext->lfs_segdhd = nullptr;
}

void clear_counted(struct lfs_fs* fs, struct lfs_inode* ip) {
    mutex_guard g(&lfs_lock);
    constexpr uint32_t counted[] = {IN_ACCESSED, IN_CLEANING, IN_MODIFIED};
    for (uint32_t f : counted)
        if (ip->i_state & f) fs->sb.uncommitted_inodes--;
    if (fs->sb.uncommitted_inodes < 0) panic("lfs_uinodes < 0");
    ip->i_state &= ~(IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_CLEANING | IN_MODIFY);
    ip->inode_ext->lfs_iflags |= LFSI_DELETED;
}

// Version 2: links ino after its free predecessor, or makes it the head.
void insert_sorted(struct lfs_fs* fs, uint64_t ino) {
    const uint64_t pred = free_predecessor(fs, ino);
    if (pred == 0) {
        const uint32_t head = reload_head(fs);
        set_nextfree(fs, ino, head);
        set_head(fs, static_cast<uint32_t>(ino));
        if (get_tail(fs) == LFS_UNUSED_INUM) set_tail(fs, static_cast<uint32_t>(ino));
        return;
    }
    struct buf* bp;
    struct lfs_ifile_entry* pe = lfs_ientry_get(fs, pred, &bp);
    const uint32_t next = pe->if_nextfree;
    pe->if_nextfree = static_cast<uint32_t>(ino);
    lfs_ientry_put(fs, bp);
    set_nextfree(fs, ino, next);
    if (next == LFS_UNUSED_INUM) set_tail(fs, static_cast<uint32_t>(ino));
}

}  // namespace

int lfs_vfree(struct vnode* vp, uint64_t ino, int mode) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    if (!is_v1(fs)) drain_writes(vp, ip);
    (void)lfs_seglock(fs, SEGW_PROTECT);
    lfs_unmark_vnode(vp);
    leave_dirop(fs, vp, ip);
    clear_counted(fs, ip);

    struct buf* bp;
    struct lfs_ifile_entry* ife = lfs_ientry_get(fs, ino, &bp);
    const lfs_daddr_t old_daddr = ife->if_daddr;
    ife->if_daddr = LFS_UNUSED_DADDR;
    ife->if_version++;
    if (is_v1(fs)) {
        ife->if_nextfree = fs->sb.free_head;
        lfs_ientry_put(fs, bp);
        fs->sb.free_head = static_cast<uint32_t>(ino);
    } else {
        ife->if_nextfree = LFS_UNUSED_INUM;
        lfs_ientry_put(fs, bp);
        insert_sorted(fs, ino);
    }
    bit_set(fs, ino);

    if (old_daddr != LFS_UNUSED_DADDR) {
        const uint32_t sn = lfs_dtosn(&fs->sb, old_daddr);
        struct buf* sbp;
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &sbp);
        su->su_nbytes -= LFS_DINODE_SIZE;
        lfs_seguse_put(fs, sn, su, sbp);
    }
    {
        mutex_guard g(&lfs_lock);
        fs->sb_modified = 1;
    }
    fs->sb.file_count--;
    lfs_segunlock(fs);
    return 0;
}

namespace {

// Makes room in free_bitmap for entries map entries; the bits of the
// existing entries stay.
void grow_bitmap(struct lfs_fs* fs, uint64_t old_entries, uint64_t entries) {
    const size_t obytes = bitmap_bytes(old_entries);
    const size_t nbytes = bitmap_bytes(entries);
    auto* map = static_cast<uint32_t*>(kern_malloc(nbytes, M_ZEROFILL));
    if (fs->free_bitmap != nullptr) {
        memcpy(map, fs->free_bitmap, obytes < nbytes ? obytes : nbytes);
        kern_free(fs->free_bitmap);
    }
    fs->free_bitmap = map;
}

}  // namespace

int lfs_extend_ifile(struct lfs_fs* fs, kauth_cred_t cred) {
    struct vnode* vp = fs->ifile_vnode;
    struct lfs_inode* ip = LFS_VTOI(vp);
    const struct lfs_superblock* sb = &fs->sb;
    const uint64_t osize = ip->i_size;
    const int64_t b = static_cast<int64_t>(osize >> sb->block_shift);
    struct buf* bp;
    if (const int error = lfs_balloc(vp, static_cast<off_t>(osize), static_cast<int>(sb->block_size), cred, 0, &bp);
        error != 0)
        return error;
    ip->i_size = osize + sb->block_size;
    ip->i_din->di_size = ip->i_size;
    uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
    grow_bitmap(fs, map_entries(fs, osize), map_entries(fs, ip->i_size));

    const uint64_t first = static_cast<uint64_t>(b - sb->seg_table_blocks - sb->cleaner_info_blocks) *
                           sb->ifile_per_block;
    const uint32_t old_head = reload_head(fs);
    set_head(fs, static_cast<uint32_t>(first));

    const size_t esize = lfs_ifile_entry_size(sb);
    memset(bp->b_data, 0, sb->block_size);
    auto* base = static_cast<uint8_t*>(bp->b_data);
    for (uint32_t k = 0; k < sb->ifile_per_block; k++) {
        auto* ife = reinterpret_cast<struct lfs_ifile_entry*>(base + k * esize);
        const uint64_t ino = first + k;
        bit_set(fs, ino);
        ife->if_version = 1;
        ife->if_daddr = LFS_UNUSED_DADDR;
        ife->if_nextfree = k + 1 < sb->ifile_per_block ? static_cast<uint32_t>(ino + 1) : old_head;
    }
    set_tail(fs, static_cast<uint32_t>(first + sb->ifile_per_block - 1));
    return lfs_bwrite_ext(bp, 0);
}

namespace {

struct map_walk {
    struct lfs_fs* fs;
    struct buf* bp = nullptr;
    bool dirty = false;

    void release() {
        if (bp == nullptr) return;
        if (dirty)
            (void)lfs_bwrite_ext(bp, 0);
        else
            brelse(bp, 0);
        bp = nullptr;
        dirty = false;
    }
    struct lfs_ifile_entry* entry(uint64_t ino) {
        int64_t lbn;
        uint32_t idx;
        lfs_ifile_where(&fs->sb, ino, &lbn, &idx);
        if (bp != nullptr && bp->b_lblkno != lbn) release();
        if (bp == nullptr && lfs_ifile_bread(fs, lbn, &bp) != 0) panic("lfs: ifile read");
        return reinterpret_cast<struct lfs_ifile_entry*>(static_cast<uint8_t*>(bp->b_data) +
                                                         idx * lfs_ifile_entry_size(&fs->sb));
    }
};

}  // namespace

// One pass over the map in ascending order links every free entry to the
// next; the last one ends the list, whatever its next-free said on disk.
void lfs_order_freelist(struct lfs_fs* fs) {
    (void)lfs_seglock(fs, SEGW_PROTECT);
    const uint64_t entries = map_entries(fs, LFS_VTOI(fs->ifile_vnode)->i_size);
    if (fs->free_bitmap != nullptr) kern_free(fs->free_bitmap);
    fs->free_bitmap = nullptr;
    grow_bitmap(fs, 0, entries);
    map_walk w{fs};
    uint64_t first = 0;
    uint64_t last = 0;
    for (uint64_t j = 2; j < entries; j++) {
        if (w.entry(j)->if_daddr != LFS_UNUSED_DADDR) continue;
        if (first == 0) first = j;
        else {
            w.entry(last)->if_nextfree = static_cast<uint32_t>(j);
            w.dirty = true;
        }
        last = j;
        bit_set(fs, j);
    }
    if (last != 0 && w.entry(last)->if_nextfree != LFS_UNUSED_INUM) {
        w.entry(last)->if_nextfree = LFS_UNUSED_INUM;
        w.dirty = true;
    }
    w.release();
    set_head(fs, static_cast<uint32_t>(first));
    set_tail(fs, static_cast<uint32_t>(last));
    lfs_segunlock(fs);
}

void lfs_orphan(struct lfs_fs* fs, uint64_t ino) { set_nextfree(fs, ino, LFS_ORPHAN_NEXTFREE); }
