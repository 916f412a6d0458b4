// The block-mapped test file system (vfs/tests/blkfs.h).

#include "vfs/tests/blkfs.h"

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/tests/ramdev.h"

namespace blkfs {

// Serves a few files from RAM device blocks, with st holding the sizes, block maps, free map and
// call counters. format() opens the device and resets st, mount() builds vnodes from it, and
// unmount() writes their pages out and destroys them. Generic page I/O enters through the vnode
// table and comes back here: bmap() turns file blocks into device addresses, and gops supplies the
// rounding, allocation and write hooks. allocate(), truncate() and disk_byte() use the maps
// directly.
state st;

namespace {

struct vnode* devvp;
struct mount mnt;
struct vnode vnodes[kFiles];
node nodes[kFiles];
int (*ops[VNODE_OPS_COUNT])(void*);
template <class T>
constexpr T min_of(T a, T b) {
    return a < b ? a : b;
}
int run_limit = 15;  // blocks after the first that one VOP_BMAP answer may cover

int64_t bsize() { return static_cast<int64_t>(1) << st.bshift; }

int id_of(struct vnode* vp) { return reinterpret_cast<node*>(vp->v_data)->id; }

// Addresses are in DEV_BSIZE units and a run counts the blocks after the first. With 4096-byte
// blocks and a map starting 5, 6, 7, -1, block 0 gives address 40 (5 * 8) and run 2. A hole gives
// -1 and a run over the holes after it.
int bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    st.bmaps++;
    const file& f = st.files[id_of(ap->a_vp)];
    if (ap->a_vpp != nullptr) *ap->a_vpp = devvp;
    const int64_t lbn = ap->a_bn;
    if (lbn == st.bmap_fail_lbn) return EIO;
    if (lbn < 0 || lbn >= kMaxBlocks) return EFBIG;
    const int64_t per = bsize() / DEV_BSIZE;
    int run = 0;
    if (f.map[lbn] < 0) {
        *ap->a_bnp = -1;
        while (lbn + run + 1 < kMaxBlocks && run < run_limit && f.map[lbn + run + 1] < 0) run++;
    } else {
        *ap->a_bnp = f.map[lbn] * per;
        while (lbn + run + 1 < kMaxBlocks && run < run_limit && f.map[lbn + run + 1] == f.map[lbn] + run + 1) run++;
    }
    if (ap->a_runp != nullptr) *ap->a_runp = run;
    return 0;
}

void zero_disk(int64_t dblk, int64_t from, int64_t to) {
    memset(disk_block(dblk) + from, 0, static_cast<size_t>(to - from));
}

// Zeroes a busy page from `from` to its end, through a pager mapping.
void zero_page_from(struct vm_page* pg, size_t from) {
    // This may sleep, so the caller holds the page busy and not the vnode interlock.
    const vaddr_t kva = uvm_pagermapin(&pg, 1, UVMPAGER_MAPIN_READ | UVMPAGER_MAPIN_WAITOK);
    memset(reinterpret_cast<void*>(kva + from), 0, PAGE_SIZE - from);
    uvm_pagermapout(kva, 1);
}

// Both units are powers of two, so the mask rounds up: size 1000 with 4096-byte blocks gives 4096
// in memory and 1024 on disk.
void size(struct vnode*, off_t sz, off_t* eobp, int flags) {
    // The page cache holds whole blocks; the disk holds the last block
    // only up to its last 512-byte fragment.
    const off_t b = (flags & GOP_SIZE_MEM) ? bsize() : DEV_BSIZE;
    *eobp = (sz + b - 1) & ~(b - 1);
}

int alloc(struct vnode* vp, off_t off, off_t len, int, kauth_cred_t) {
    st.allocs++;
    st.alloc_off = off;
    st.alloc_len = len;
    file& f = st.files[id_of(vp)];
    // The last byte decides the bound: offset 4096, length 4096 with 4096-byte blocks touches
    // block 1 only. Blocks taken before an error stay mapped.
    for (int64_t lbn = off >> st.bshift; lbn <= (off + len - 1) >> st.bshift; lbn++) {
        if (lbn >= kMaxBlocks) return EFBIG;
        if (f.map[lbn] >= 0) continue;
        int64_t pick = -1;
        // Continuing the previous block's device run lets bmap() answer longer runs; otherwise the
        // lowest free block is taken.
        if (lbn > 0 && f.map[lbn - 1] >= 0 && f.map[lbn - 1] + 1 < st.nblocks && !st.used[f.map[lbn - 1] + 1])
            pick = f.map[lbn - 1] + 1;
        for (int b = 0; pick < 0 && b < st.nblocks; b++)
            if (!st.used[b]) pick = b;
        if (pick < 0) return ENOSPC;
        st.used[pick] = true;
        f.map[lbn] = pick;
        // A new block never shows what an earlier file left there.
        zero_disk(pick, 0, bsize());
    }
    return 0;
}

int write(struct vnode* vp, struct vm_page** pgs, int npages, int flags) {
    st.writes++;
    st.write_pages_last = npages;
    st.write_pages_total += npages;
    return genfs_gop_write(vp, pgs, npages, flags);
}

void markupdate(struct vnode*, int flags) {
    st.markupdates++;
    st.markupdate_flags = flags;
}

const struct genfsops gops = {size, alloc, write, markupdate};

// Suspension: new transactions wait while every file's pages are written,
// then the mount is suspended until resumed.  The test mount takes no part
// in transactions unless a test gives it a record: then only the writing
// is done.
int set_state(struct mount* mp, int state) { return mp->mnt_transinfo != nullptr ? fstrans_setstate(mp, state) : 0; }

// A failure after the suspending state is entered sets the mount back to normal, so that waiting
// transactions are not left blocked.
int suspendctl(struct mount* mp, int cmd) {
    st.suspendctls++;
    switch (cmd) {
        case SUSPEND_SUSPEND: {
            if (int error = set_state(mp, FSTRANS_SUSPENDING); error != 0) return error;
            for (struct vnode& vn : vnodes) {
                // VOP_PUTPAGES is entered with the interlock held and releases it, so no
                // mutex_exit follows.
                mutex_enter(vn.v_interlock);
                if (int error = VOP_PUTPAGES(&vn, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO); error != 0) {
                    (void)set_state(mp, FSTRANS_NORMAL);
                    return error;
                }
            }
            if (int error = set_state(mp, FSTRANS_SUSPENDED); error != 0) {
                (void)set_state(mp, FSTRANS_NORMAL);
                return error;
            }
            return 0;
        }
        case SUSPEND_RESUME:
            return set_state(mp, FSTRANS_NORMAL);
        default:
            return EINVAL;
    }
}

struct vfsops ops_vfs = {};

// Wipes the vnode without tearing down what it held, so an earlier mount has to be unmounted
// first.
void make_vnode(int id) {
    struct vnode* vp = &vnodes[id];
    memset(vp, 0, sizeof *vp);
    memset(&nodes[id], 0, sizeof nodes[id]);
    nodes[id].id = id;
    uvm_obj_init(&vp->v_uobj, nullptr, true, 1);
    cv_init(&vp->v_cv, "vnode");
    vp->v_type = VREG;
    vp->v_op = ops;
    vp->v_mount = &mnt;
    vp->v_data = &nodes[id];
    vp->v_size = vp->v_writesize = st.files[id].size;
    genfs_node_init(vp, &gops);
}

}  // namespace

struct mount* mountp() { return &mnt; }
struct vnode* device_vnode() { return devvp; }
struct vnode* vnode_of(int id) { return &vnodes[id]; }
uint8_t* disk_block(int64_t dblk) { return ramdev::dev.data + dblk * bsize(); }

void format(size_t bytes, int bshift) {
    // Filling every slot first means no operation outside the three below calls through a null
    // pointer.
    for (auto& op : ops) op = vn_default_error;
    ops[VOP_BMAP_OFFSET] = bmap;
    ops[VOP_GETPAGES_OFFSET] = genfs_getpages;
    ops[VOP_PUTPAGES_OFFSET] = genfs_putpages;
    devvp = ramdev::open(bytes);
    memset(&st, 0, sizeof st);
    st.bshift = bshift;
    // A 1 MiB device with bshift 12 has 256 blocks; a larger one is capped at the length of the
    // used array.
    st.nblocks = static_cast<int>(min_of(static_cast<size_t>(kMaxBlocks), bytes >> bshift));
    // Zero is a valid block number, so after the memset both "no failure" and the holes in the
    // maps need -1.
    st.bmap_fail_lbn = -1;
    for (file& f : st.files)
        for (int64_t& b : f.map) b = -1;
    mount();
}

void mount() {
    // This also clears mnt_transinfo, so a test that wants transactions must set its record after
    // each mount.
    memset(&mnt, 0, sizeof mnt);
    ops_vfs.vfs_name = "blkfs";
    ops_vfs.vfs_suspendctl = suspendctl;
    mnt.mnt_op = &ops_vfs;
    mnt.mnt_fs_bshift = st.bshift;
    mnt.mnt_dev_bshift = 9;  // DEV_BSIZE
    for (int id = 0; id < kFiles; id++) make_vnode(id);
    st.mounted = true;
}

void unmount() {
    for (int id = 0; id < kFiles; id++) {
        struct vnode* vp = &vnodes[id];
        mutex_enter(vp->v_interlock);
        if (VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_FREE | PGO_SYNCIO) != 0)
            panic("blkfs: pages of file %d not written", id);
        // A cached page or an unfinished write would still refer to the vnode, so both counts must
        // be zero before it is destroyed.
        if (vp->v_uobj.uo_npages != 0 || vp->v_numoutput != 0) panic("blkfs: file %d still busy", id);
        vn_syncer_remove_from_worklist(vp);
        genfs_node_destroy(vp);
        cv_destroy(&vp->v_cv);
        uvm_obj_destroy(&vp->v_uobj, true);
    }
    st.mounted = false;
}

// allocate(0, 2, 3, 10) maps blocks 2 to 4 of file 0 to device blocks 10 to 12. The file's size
// stays as it was.
void allocate(int id, int64_t lbn, int n, int64_t first) {
    for (int i = 0; i < n; i++) {
        if (st.used[first + i]) panic("blkfs: block %lld in use", static_cast<long long>(first + i));
        st.used[first + i] = true;
        st.files[id].map[lbn + i] = first + i;
    }
}

// Shrinking clears the tail in both places it can live, the cached page and the last device block,
// and frees the blocks after it. Growing only records the size: no block is taken, so the new
// range stays a hole until something is allocated there.
void truncate(int id, int64_t newsize) {
    struct vnode* vp = &vnodes[id];
    file& f = st.files[id];
    genfs_node_wrlock(vp);
    if (newsize < f.size) {
        uvm_vnp_setsize(vp, newsize);
        // The cached part of the last page past the new end reads zero
        // when the file grows again.
        if (newsize & PAGE_MASK) {
            mutex_enter(vp->v_interlock);
            struct vm_page* pg = uvm_pagelookup(&vp->v_uobj, static_cast<voff_t>(newsize & ~int64_t{PAGE_MASK}));
            if (pg != nullptr) {
                while (pg->flags & PG_BUSY) {
                    pg->flags |= PG_WANTED;
                    (void)mtsleep(pg, PNORELOCK, "blkfstr", 0, vp->v_interlock);
                    // PNORELOCK returns without the interlock, so it is taken again, and the page
                    // is looked up afresh because it may have been freed during the sleep.
                    mutex_enter(vp->v_interlock);
                    pg = uvm_pagelookup(&vp->v_uobj, static_cast<voff_t>(newsize & ~int64_t{PAGE_MASK}));
                    if (pg == nullptr) break;
                }
                if (pg != nullptr) {
                    pg->flags |= PG_BUSY;
                    mutex_exit(vp->v_interlock);
                    zero_page_from(pg, static_cast<size_t>(newsize & PAGE_MASK));
                    mutex_enter(vp->v_interlock);
                    if (pg->flags & PG_WANTED) wakeup(pg);
                    // Without PG_CLEAN the page counts as modified, so the zeroed tail is written
                    // out later.
                    pg->flags &= ~(PG_BUSY | PG_WANTED | PG_CLEAN);
                    genfs_markdirty(vp);
                }
            }
            mutex_exit(vp->v_interlock);
        }
        // With 4096-byte blocks, size 5000 keeps 2 blocks and the device copy of block 1 is zeroed
        // from byte 904 on; size 0 keeps none.
        const int64_t keep = (newsize + bsize() - 1) >> st.bshift;  // blocks still holding data
        for (int64_t lbn = keep; lbn < kMaxBlocks; lbn++) {
            if (f.map[lbn] < 0) continue;
            st.used[f.map[lbn]] = false;
            f.map[lbn] = -1;
        }
        if (keep > 0 && f.map[keep - 1] >= 0) zero_disk(f.map[keep - 1], newsize - ((keep - 1) << st.bshift), bsize());
    } else {
        uvm_vnp_setsize(vp, newsize);
    }
    f.size = newsize;
    genfs_node_unlock(vp);
}

// Bypasses the page cache, so modified bytes show only once written out. With 4096-byte blocks,
// offset 5000 is byte 904 of logical block 1.
uint8_t disk_byte(int id, int64_t off) {
    const int64_t dblk = st.files[id].map[off >> st.bshift];
    return dblk < 0 ? 0 : disk_block(dblk)[off & (bsize() - 1)];
}

}  // namespace blkfs
