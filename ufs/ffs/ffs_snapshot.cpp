// File-system snapshots: a regular file whose logical block i stands for
// block i of the file system as it was when the snapshot was taken.  A hole
// means "unchanged, read the file system's own block"; BLK_NOCOPY and
// BLK_SNAP mean "reads as zeros"; an address holds the saved old contents.
//
// Taking a snapshot (ffs_snapshot) preallocates the file's metadata while
// the file system is live, suspends writing, copies the group headers,
// the superblock and the summary, removes unlinked-but-open files from the
// snapshot's view and registers ffs_copyonwrite.  From then on every block
// about to be overwritten is first copied into each snapshot still reading
// it from the file system, and every block about to be freed is taken over
// by the oldest snapshot that still needs it (ffs_snapblkfree).
//
// Locks, outermost first: sl_snaplock (serialises copies, claims and
// snapshot reads of one mount), sl_lock (the list, sl_blocklist, sl_gen),
// then the mount's ms_lock.  sl_lock is never held across I/O, allocation
// or vrele; a walk that dropped it restarts when sl_gen changed.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

// The per-mount list of active snapshots.
struct ffs_snapshot_list {
    kmutex_t sl_lock;      // sl_snapshots, sl_blocklist, sl_gen
    kmutex_t sl_snaplock;  // copy-on-write, block claims, snapshot reads
    struct lwp* sl_owner;  // holder of sl_snaplock for a copy or claim, or null
    struct {
        struct inode* tqh_first;
        struct inode** tqh_last;
    } sl_snapshots GUARDED_BY(sl_lock);         // oldest first
    int64_t* sl_blocklist GUARDED_BY(sl_lock);  // the newest snapshot's block list, or null
    uint32_t sl_gen GUARDED_BY(sl_lock);        // bumped at every change of the list
};

namespace {

using acct_fn = int (*)(struct vnode* snapvp, const int64_t* ptrs, int first, int last, struct fs* fs,
                        int64_t lblkno, int type);

constexpr int kDinode1 = 128;
constexpr int kDinode2 = 256;

// ---- small helpers

inline struct ffs_snapshot_list* snapinfo(const struct inode* ip) { return ip->i_mstate->ms_snapinfo; }

inline struct lwp* self() { return curlwp; }

inline kauth_cred_t kcred() { return NOCRED; }

// Number of file-system blocks a snapshot maps: its block list follows them.
inline int64_t fs_numblks(const struct fs* fs) { return howmany64(fs->fs_size, fs->fs_frag); }

inline int64_t ind_get(const struct inode* ip, const void* blk, int64_t i) {
    return I_IS_UFS1(ip) ? static_cast<const int32_t*>(blk)[i] : static_cast<const int64_t*>(blk)[i];
}
inline void ind_set(const struct inode* ip, void* blk, int64_t i, int64_t v) {
    if (I_IS_UFS1(ip))
        static_cast<int32_t*>(blk)[i] = static_cast<int32_t>(v);
    else
        static_cast<int64_t*>(blk)[i] = v;
}

inline bool is_marker(int64_t p) { return p == BLK_NOCOPY || p == BLK_SNAP; }

// Block lists live in memory with their capacity in a hidden word before
// word 0, so that any holder can free one.
int64_t* blist_alloc(int64_t words) {
    auto* p = static_cast<int64_t*>(kmem_zalloc(static_cast<size_t>(words + 1) * sizeof(int64_t), KM_SLEEPOK));
    p[0] = words;
    return p + 1;
}
void blist_free(int64_t* list) {
    if (list == nullptr) return;
    int64_t* base = list - 1;
    kmem_free(base, static_cast<size_t>(base[0] + 1) * sizeof(int64_t));
}

// Whether lbn is one of words 1 .. word0 - 1 of a sorted list.
bool blist_contains(const int64_t* list, int64_t lbn) {
    int64_t lo = 1, hi = list[0] - 1;
    while (lo <= hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (list[mid] == lbn) return true;
        if (list[mid] < lbn)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return false;
}

using snap_queue = itailq<&inode::i_snaplink>;

snap_queue snapshots(struct ffs_snapshot_list* si) REQUIRES(si->sl_lock) { return snap_queue(si->sl_snapshots); }
void list_append(struct ffs_snapshot_list* si, struct inode* ip) REQUIRES(si->sl_lock) { snapshots(si).insert_tail(ip); }
// An inode off the list keeps null links, as a new one has.
void list_remove(struct ffs_snapshot_list* si, struct inode* ip) REQUIRES(si->sl_lock) {
    snapshots(si).remove(ip);
    snap_queue::init_entry(ip);
}
inline bool on_list(struct inode* ip) { return snap_queue::linked(ip); }
struct inode* list_last(struct ffs_snapshot_list* si) REQUIRES(si->sl_lock) { return snapshots(si).last(); }

inline int64_t btodb(int64_t bytes) { return bytes / DEV_BSIZE; }

// Removes entry slot of the superblock's list; later entries move down.
void snapinum_remove(struct fs* fs, int slot) {
    for (int i = slot; i < FSMAXSNAP - 1; i++) fs->fs_snapinum[i] = fs->fs_snapinum[i + 1];
    fs->fs_snapinum[FSMAXSNAP - 1] = 0;
}

// Journal size in blocks: the recommit interval of long preparations is
// an eighth of it (0: never recommit).
int64_t blocks_in_journal(const struct fs* fs) {
    if (fs->fs_journal_version != 1) return 1;
    if (fs->fs_journal_location != 1 && fs->fs_journal_location != 2) return 1;
    const int64_t n = static_cast<int64_t>(fs->fs_journallocs[1] * fs->fs_journallocs[2]) / fs->fs_bsize;
    return n < 1 ? 1 : n;
}
int64_t wbreak_of(struct mount* mp, const struct fs* fs) {
    return journaled(mp) ? blocks_in_journal(fs) / 8 : 0;
}

// Commits and reopens the journal transaction every wbreak calls.
[[nodiscard]] int maybe_recommit(struct mount* mp, int64_t wbreak, int64_t* count) {
    if (wbreak <= 0 || ++*count % wbreak != 0) return 0;
    UFS_WAPBL_END(mp);
    return UFS_WAPBL_BEGIN(mp);
}

// ---- direct device I/O

// Reads (B_READ) or writes (0) file-system block lbn straight on the
// device of vp, bypassing the buffer cache and copy-on-write.  May sleep.
[[nodiscard]] int rwfsblk(struct vnode* vp, int flags, void* data, int64_t lbn) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    if (lbn < 0 || lbn >= fs_numblks(fs)) return EIO;
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = static_cast<unsigned>(flags) | B_COWDONE;
    bp->b_cflags |= BC_BUSY;
    bp->b_data = data;
    bp->b_bcount = bp->b_bufsize = fs->fs_bsize;
    bp->b_resid = 0;
    bp->b_blkno = bp->b_rawblkno = fsbtodb(fs, blkstofrags(fs, lbn));
    bp->b_dev = spec_node_getrdev(ip->i_devvp);
    bp->b_proc = nullptr;
    if ((flags & B_READ) == 0) {
        bp->b_vp = nullptr;
    }
    bdev_strategy(bp);
    const int error = biowait(bp);
    putiobuf(bp);
    return error;
}

// Allocates logical block lbn of snapshot vp and writes data into it:
// synchronously when the snapshot has links, else asynchronously.
[[nodiscard]] int wrsnapblk(struct vnode* vp, const void* data, int64_t lbn) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    const bool linked = ip->i_nlink > 0;
    struct buf* bp;
    int error = ffs_balloc(vp, lblktosize(fs, lbn), fs->fs_bsize, kcred(), linked ? B_SYNC : 0, &bp);
    if (error != 0) return error;
    memcpy(bp->b_data, data, static_cast<size_t>(fs->fs_bsize));
    if (linked) return bwrite(bp);
    bawrite(bp);
    return 0;
}

// Writes every delayed-write block of snapshot vp straight to its disk
// address and drops the buffers, so that a copy is on disk before the
// journal lets the file system's block change.
[[nodiscard]] int syncsnap(struct vnode* vp) {
    struct fs* fs = VTOI(vp)->i_fs;
    mutex_enter(&bufcache_lock);
restart:
    for (struct buf* bp = vp->v_dirtyblkhd.lh_first; bp != nullptr; bp = buf_vnode_next(bp)) {
        if ((bp->b_oflags & BO_DELWRI) == 0 || bp->b_bcount != fs->fs_bsize || bp->b_blkno < 0) continue;
        const int e = bbusy(bp, false, 0, nullptr);
        if (e != 0) goto restart;
        bremfree(bp);
        mutex_exit(&bufcache_lock);
        const int error = rwfsblk(vp, 0, bp->b_data, fragstoblks(fs, dbtofsb(fs, bp->b_blkno)));
        brelse(bp, BC_INVAL | BC_VFLUSH);
        if (error != 0) return error;
        mutex_enter(&bufcache_lock);
        goto restart;
    }
    mutex_exit(&bufcache_lock);
    return 0;
}

// *res = snapshot vp's pointer for logical block lbn.  The page-out daemon
// never reads: it uses an indirect block only when cached and valid.
[[nodiscard]] int snapblkaddr(struct vnode* vp, int64_t lbn, int64_t* res) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    if (lbn < UFS_NDADDR) {
        *res = ufs_db(ip, static_cast<int>(lbn));
        return 0;
    }
    struct indir indirs[UFS_NIADDR + 2];
    int num = 0;
    int error = ufs_getlbns(vp, lbn, indirs, &num);
    if (error != 0) return error;
    if (num < 2) return EIO;
    const int64_t ilbn = indirs[num - 1].in_lbn;
    const int off = indirs[num - 1].in_off;
    struct buf* bp = nullptr;
    if (curlwp == uvm.pagedaemon_lwp) {
        mutex_enter(&bufcache_lock);
        bp = incore(vp, ilbn);
        if (bp != nullptr && (bp->b_cflags & BC_BUSY) == 0 && (bp->b_oflags & (BO_DONE | BO_DELWRI)) != 0 &&
            bbusy(bp, false, 0, nullptr) == 0) {
            bremfree(bp);
        } else {
            bp = nullptr;
        }
        mutex_exit(&bufcache_lock);
        if (bp == nullptr) return ENOMEM;
    } else {
        error = bread(vp, ilbn, fs->fs_bsize, kcred(), 0, &bp);
        if (error != 0) return error;
    }
    *res = ind_get(ip, bp->b_data, off);
    brelse(bp, 0);
    return 0;
}

// ---- creation: accounting

// While a snapshot is built (the file system suspended, one creation at a
// time because suspensions are serialised) its block list is appended to
// here, never past this limit.
int64_t* g_list_limit;

int snapacct(struct vnode* snapvp, const int64_t* ptrs, int first, int last, struct fs* fs, int64_t, int type) {
    struct inode* ip = VTOI(snapvp);
    struct mount* mp = snapvp->v_mount;
    const int64_t wbreak = wbreak_of(mp, fs);
    int64_t count = 0;
    const int64_t numblks = fs_numblks(fs);
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    for (int i = first; i < last; i++) {
        const int64_t blkno = ptrs[i];
        if (blkno == 0 || is_marker(blkno)) continue;
        const int64_t lbn = fragstoblks(fs, blkno);
        if (blkno < 0 || lbn >= numblks) {
            kern::printf("snapacct: block %lld out of range\n", static_cast<long long>(blkno));
            error = EIO;
            break;
        }
        struct buf* ibp = nullptr;
        int64_t cur;
        int64_t idx = 0;
        if (lbn < UFS_NDADDR) {
            cur = ufs_db(ip, static_cast<int>(lbn));
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
        } else {
            error = ffs_balloc(snapvp, lblktosize(fs, lbn), fs->fs_bsize, kcred(), B_METAONLY, &ibp);
            if (error != 0) break;
            idx = (lbn - UFS_NDADDR) % NINDIR(fs);
            cur = ind_get(ip, ibp->b_data, idx);
        }
        if (type == BLK_SNAP && cur == BLK_NOCOPY) {
            if (ibp != nullptr) brelse(ibp, 0);
            continue;
        }
        if (cur != 0) {
            // Two files claim one block: the image is damaged.
            if (ibp != nullptr) brelse(ibp, 0);
            kern::printf("snapacct: bad block %lld (lbn %lld holds %lld)\n", static_cast<long long>(blkno),
                         static_cast<long long>(lbn), static_cast<long long>(cur));
            error = EIO;
            break;
        }
        if (ibp == nullptr) {
            DIP_ASSIGN(ip, db[lbn], type);
        } else {
            ind_set(ip, ibp->b_data, idx, type);
            bdwrite(ibp);
        }
        error = maybe_recommit(mp, wbreak, &count);
        if (error != 0) return error;
    }
    UFS_WAPBL_END(mp);
    return error;
}

int mapacct(struct vnode* snapvp, const int64_t* ptrs, int first, int last, struct fs* fs, int64_t lblkno, int type) {
    struct inode* ip = VTOI(snapvp);
    struct mount* mp = snapvp->v_mount;
    const int64_t wbreak = wbreak_of(mp, fs);
    int64_t count = 0;
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    for (int i = first; i < last; i++) {
        int64_t blkno = ptrs[i];
        const int64_t l = lblkno == -1 ? -1 : lblkno + (i - first);
        if (blkno == 0 || blkno == BLK_NOCOPY) continue;
        // The list names file-system blocks only, not the block holding it.
        if (l != -1 && l < fs_numblks(fs) && type == BLK_SNAP && blkno != BLK_SNAP &&
            ip->i_ext.i_snapblocks != nullptr) {
            if (ip->i_ext.i_snapblocks >= g_list_limit) panic("ffs_snapshot: list too small");
            *ip->i_ext.i_snapblocks++ = l;
        }
        if (blkno == BLK_SNAP) {
            if (l == -1) continue;
            blkno = blkstofrags(fs, l);
        }
        ffs_blkfree_snap(fs, snapvp, blkno, fs->fs_bsize, ip->i_number);
        error = maybe_recommit(mp, wbreak, &count);
        if (error != 0) return error;
    }
    UFS_WAPBL_END(mp);
    return 0;
}

int fullacct(struct vnode* snapvp, const int64_t* ptrs, int first, int last, struct fs* fs, int64_t lblkno, int type) {
    const int error = snapacct(snapvp, ptrs, first, last, fs, lblkno, type);
    if (error != 0) return error;
    return mapacct(snapvp, ptrs, first, last, fs, lblkno, type);
}

// Walks one indirect tree of cancelvp's file for expunge.
int indiracct(struct vnode* snapvp, struct vnode* cancelvp, int level, int64_t blkno, int64_t lbn, int64_t rlbn,
              int64_t remblks, int64_t blksperindir, struct fs* fs, acct_fn acct, int type) {
    if (blkno == 0) {
        if (type == BLK_NOCOPY) return 0;
        kern::printf("indiracct: missing indir\n");
        return EIO;
    }
    if (blkno < 0 || blkno >= fs->fs_size || is_marker(blkno)) {
        kern::printf("indiracct: indirect block %lld out of range\n", static_cast<long long>(blkno));
        return EIO;
    }
    struct indir indirs[UFS_NIADDR + 2];
    int num = 0;
    int error = ufs_getlbns(cancelvp, rlbn, indirs, &num);
    if (error != 0) return error;
    if (num < 2 || indirs[num - 1 - level].in_lbn != lbn) panic("indiracct: botched params");

    const uint32_t nindir = NINDIR(fs);
    struct inode* cip = VTOI(cancelvp);
    auto* raw = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(fs->fs_bsize), KM_SLEEPOK));
    struct buf* bp;
    error = ffs_getblk(cancelvp, lbn, fsbtodb(fs, blkno), fs->fs_bsize, false, &bp);
    if (error != 0) {
        kmem_free(raw, static_cast<size_t>(fs->fs_bsize));
        return error;
    }
    if (bp->b_oflags & (BO_DONE | BO_DELWRI)) {
        memcpy(raw, bp->b_data, static_cast<size_t>(fs->fs_bsize));
        brelse(bp, 0);
    } else {
        brelse(bp, BC_INVAL);
        error = rwfsblk(cancelvp, B_READ, raw, fragstoblks(fs, blkno));
        if (error != 0) {
            kmem_free(raw, static_cast<size_t>(fs->fs_bsize));
            return error;
        }
    }
    auto* bap = static_cast<int64_t*>(kmem_alloc(sizeof(int64_t) * nindir, KM_SLEEPOK));
    for (uint32_t i = 0; i < nindir; i++) bap[i] = ind_get(cip, raw, i);
    kmem_free(raw, static_cast<size_t>(fs->fs_bsize));

    int64_t last = howmany64(remblks, blksperindir);
    if (last > nindir) last = nindir;
    if (level == 0) {
        error = acct(snapvp, bap, 0, static_cast<int>(last), fs, rlbn, type);
    } else {
        error = acct(snapvp, bap, 0, static_cast<int>(last), fs, -1, type);
        const int64_t sub = blksperindir / nindir;
        for (int64_t i = 0; error == 0 && i < last; i++) {
            error = indiracct(snapvp, cancelvp, level - 1, bap[i], lbn + 1 - i * blksperindir,
                              rlbn + i * blksperindir, remblks - i * blksperindir, sub, fs, acct, type);
        }
    }
    kmem_free(bap, sizeof(int64_t) * nindir);
    return error;
}

// Removes file cancelip from the snapshot's view: its inode in the
// snapshot's copy of the inode block is emptied and acct runs over its
// blocks.
int expunge(struct vnode* snapvp, struct inode* cancelip, struct fs* fs, acct_fn acct, int type) {
    struct inode* sip = VTOI(snapvp);
    struct mount* mp = snapvp->v_mount;
    const int64_t lbn = fragstoblks(fs, ino_to_fsba(fs, cancelip->i_number));
    int64_t blkno = 0;
    int error = snapblkaddr(snapvp, lbn, &blkno);
    if (error != 0) return error;
    if (is_marker(blkno)) return EIO;
    error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    struct buf* bp;
    if (blkno != 0) {
        error = bread(snapvp, lbn, fs->fs_bsize, kcred(), B_MODIFY, &bp);
    } else {
        error = ffs_balloc(snapvp, lblktosize(fs, lbn), fs->fs_bsize, kcred(), 0, &bp);
        if (error == 0) {
            error = rwfsblk(snapvp, B_READ, bp->b_data, lbn);
            if (error != 0) brelse(bp, 0);
        }
    }
    if (error != 0) {
        UFS_WAPBL_END(mp);
        return error;
    }
    const uint32_t slot = ino_to_fsbo(fs, cancelip->i_number);
    const bool nolinks = cancelip->i_nlink == 0;
    if (I_IS_UFS1(sip)) {
        auto* d = reinterpret_cast<struct ufs1_dinode*>(static_cast<uint8_t*>(bp->b_data) + slot * kDinode1);
        if (cancelip->i_flags & SF_SNAPSHOT) d->di_flags |= SF_SNAPINVAL;
        if (type == BLK_NOCOPY || nolinks) d->di_mode = 0;
        d->di_size = 0;
        d->di_blocks = 0;
        memset(d->di_db, 0, sizeof d->di_db);
        memset(d->di_ib, 0, sizeof d->di_ib);
    } else {
        auto* d = reinterpret_cast<struct ufs2_dinode*>(static_cast<uint8_t*>(bp->b_data) + slot * kDinode2);
        if (cancelip->i_flags & SF_SNAPSHOT) d->di_flags |= SF_SNAPINVAL;
        if (type == BLK_NOCOPY || nolinks) d->di_mode = 0;
        d->di_size = 0;
        d->di_blocks = 0;
        memset(d->di_db, 0, sizeof d->di_db);
        memset(d->di_ib, 0, sizeof d->di_ib);
    }
    bdwrite(bp);
    UFS_WAPBL_END(mp);

    int64_t direct[UFS_NDADDR];
    int64_t indirect[UFS_NIADDR];
    for (int i = 0; i < UFS_NDADDR; i++) direct[i] = ufs_db(cancelip, i);
    for (int i = 0; i < UFS_NIADDR; i++) indirect[i] = ufs_ib(cancelip, i);
    error = acct(snapvp, direct, 0, UFS_NDADDR, fs, 0, type);
    if (error != 0) return error;
    error = acct(snapvp, indirect, 0, UFS_NIADDR, fs, -1, type);
    if (error != 0) return error;

    const int64_t nindir = NINDIR(fs);
    int64_t remaining = howmany64(static_cast<int64_t>(cancelip->i_size), fs->fs_bsize) - UFS_NDADDR;
    int64_t rlbn = UFS_NDADDR, ilbn = -UFS_NDADDR, blksperindir = 1;
    for (int i = 0; remaining > 0 && i < UFS_NIADDR; i++) {
        error = indiracct(snapvp, ITOV(cancelip), i, indirect[i], ilbn, rlbn, remaining, blksperindir, fs, acct,
                          type);
        if (error != 0) return error;
        blksperindir *= nindir;
        ilbn -= blksperindir + 1;
        remaining -= blksperindir;
        rlbn += blksperindir;
    }
    return 0;
}

// Copies the group headers into snapshot vp and marks their free blocks
// BLK_NOCOPY.  Pass 1 copies every group; pass 2 only those changed since
// (their fs_active bit was cleared by an allocation or free).
int cgaccount(struct vnode* vp, int pass, int* redo) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    struct mount* mp = vp->v_mount;
    const int64_t numblks = fs_numblks(fs);
    const uint32_t nindir = NINDIR(fs);
    if (redo != nullptr) *redo = 0;
    if (pass == 1) {
        auto* active = static_cast<uint8_t*>(kmem_zalloc(howmany64(fs->fs_ncg, 8), KM_SLEEPOK));
        fs->fs_active = active;
    }
    uint8_t* active = fs->fs_active.get();
    uint8_t* copy = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(fs->fs_cgsize), KM_SLEEPOK));
    int error = 0;
    for (uint32_t cg = 0; cg < fs->fs_ncg; cg++) {
        if (pass == 2 && isset(active, cg)) continue;
        if (redo != nullptr) ++*redo;
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) break;
        struct buf* nbp;
        error = ffs_balloc(vp, lblktosize(fs, fragstoblks(fs, cgtod(fs, cg))), fs->fs_bsize, kcred(), 0, &nbp);
        if (error != 0) {
            UFS_WAPBL_END(mp);
            break;
        }
        struct buf* bp;
        error = bread(ip->i_devvp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cgsize, kcred(), 0, &bp);
        if (error != 0) {
            brelse(nbp, 0);
            UFS_WAPBL_END(mp);
            break;
        }
        if (!ffs_cg_sound(fs, static_cast<const struct cg*>(bp->b_data), cg)) {
            brelse(bp, 0);
            brelse(nbp, 0);
            UFS_WAPBL_END(mp);
            error = EIO;
            break;
        }
        // The bit is set before the copy: a change after it clears it again.
        setbit(active, cg);
        memcpy(copy, bp->b_data, static_cast<size_t>(fs->fs_cgsize));
        brelse(bp, 0);
        memcpy(nbp->b_data, copy, static_cast<size_t>(fs->fs_cgsize));
        if (fs->fs_bsize > fs->fs_cgsize)
            memset(static_cast<uint8_t*>(nbp->b_data) + fs->fs_cgsize, 0,
                   static_cast<size_t>(fs->fs_bsize - fs->fs_cgsize));
        bawrite(nbp);

        const uint8_t* map = cg_blksfree(reinterpret_cast<struct cg*>(copy));
        const int64_t base = static_cast<int64_t>(cg) * fs->fs_fpg / fs->fs_frag;
        int64_t len = howmany64(fs->fs_fpg, fs->fs_frag);
        if (base + len >= numblks) len = numblks - base - 1;
        struct buf* ibp = nullptr;
        for (int64_t loc = 0; loc < len; loc++) {
            const int64_t lbn = base + loc;
            const bool free = ffs_isblock(fs, map, static_cast<int32_t>(loc));
            if (lbn < UFS_NDADDR) {
                const int64_t cur = ufs_db(ip, static_cast<int>(lbn));
                if (free) {
                    if (cur == 0) DIP_ASSIGN(ip, db[lbn], BLK_NOCOPY);
                } else if (cur == BLK_NOCOPY) {
                    if (pass == 1) panic("ffs_snapshot: lost direct block");
                    DIP_ASSIGN(ip, db[lbn], 0);
                }
                ip->i_flag |= IN_CHANGE | IN_UPDATE;
                continue;
            }
            const int64_t idx = (lbn - UFS_NDADDR) % nindir;
            if (ibp == nullptr || idx == 0) {
                if (ibp != nullptr) bawrite(ibp);
                ibp = nullptr;
                error = ffs_balloc(vp, lblktosize(fs, lbn), fs->fs_bsize, kcred(), B_METAONLY, &ibp);
                if (error != 0) break;
            }
            const int64_t cur = ind_get(ip, ibp->b_data, idx);
            if (free) {
                if (cur == 0) ind_set(ip, ibp->b_data, idx, BLK_NOCOPY);
            } else if (cur == BLK_NOCOPY) {
                if (pass == 1) panic("ffs_snapshot: lost indirect block");
                ind_set(ip, ibp->b_data, idx, 0);
            }
        }
        if (ibp != nullptr) bdwrite(ibp);
        UFS_WAPBL_END(mp);
        if (error != 0) break;
    }
    kmem_free(copy, static_cast<size_t>(fs->fs_cgsize));
    return error;
}

// ---- creation: the unlinked files

struct expunge_ctx {
    struct vnode* journalvp;
};

// Runs under the mount's vnode-list lock and the vnode's interlock: it may
// not sleep, so the inode-map test of the snapshot's copy comes after.
bool snapshot_expunge_selector(void* arg, struct vnode* xvp) {
    const auto* ctx = static_cast<const expunge_ctx*>(arg);
    if (xvp->v_type == VNON || xvp->v_data == nullptr) return false;
    const struct inode* xp = VTOI(xvp);
    if (xp->i_flags & SF_SNAPSHOT) return false;
    if (xvp == ctx->journalvp) return true;
    return xp->i_nlink == 0;
}

// Takes ip off the mount's list (copy-on-write ends with the last one)
// and frees its block list.
// sl_snaplock is taken unless this thread already holds it (sl_owner).
void snaplist_detach(struct inode* ip) NO_THREAD_SAFETY_ANALYSIS {
    struct ffs_snapshot_list* si = ip->i_mstate->ms_snapinfo;
    if (si == nullptr) return;
    const bool mine = si->sl_owner == self();
    if (!mine) mutex_enter(&si->sl_snaplock);
    mutex_enter(&si->sl_lock);
    bool disestablish = false;
    if (on_list(ip)) {
        list_remove(si, ip);
        struct inode* last = list_last(si);
        si->sl_blocklist = last != nullptr ? last->i_ext.i_snapblocks : nullptr;
        disestablish = last == nullptr;
        si->sl_gen++;
    }
    mutex_exit(&si->sl_lock);
    if (!mine) mutex_exit(&si->sl_snaplock);
    if (disestablish) (void)fscow_disestablish(ITOV(ip)->v_mount, ffs_copyonwrite, ip->i_devvp);
    blist_free(ip->i_ext.i_snapblocks);
    ip->i_ext.i_snapblocks = nullptr;
}

}  // namespace

extern "C" {

// Not analysed: a new record, which no other thread can see yet.
int ffs_snapshot_init(struct ufs_mount_state* ump) NO_THREAD_SAFETY_ANALYSIS {
    auto* si = static_cast<struct ffs_snapshot_list*>(kmem_zalloc(sizeof(struct ffs_snapshot_list), KM_SLEEPOK));
    if (si == nullptr) return ENOMEM;
    mutex_init(&si->sl_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&si->sl_snaplock, MUTEX_DEFAULT, SPL_NONE);
    si->sl_owner = nullptr;
    snapshots(si).init();
    si->sl_blocklist = nullptr;
    si->sl_gen = 0;
    ump->ms_snapinfo = si;
    return 0;
}

// Not analysed: the mount is going, and no other thread can see the record.
void ffs_snapshot_fini(struct ufs_mount_state* ump) NO_THREAD_SAFETY_ANALYSIS {
    struct ffs_snapshot_list* si = ump->ms_snapinfo;
    if (si == nullptr) return;
    KASSERT(snapshots(si).empty());
    mutex_destroy(&si->sl_lock);
    mutex_destroy(&si->sl_snaplock);
    kmem_free(si, sizeof *si);
    ump->ms_snapinfo = nullptr;
}

}  // extern "C"

namespace {

// What the stages of one snapshot's creation share, and what the last
// stage releases whatever happened.
struct snap_build {
    struct mount* mp;
    struct vnode* vp;
    struct inode* ip;
    struct fs* fs;
    struct ffs_snapshot_list* si;
    struct vnode* devvp;
    kauth_cred_t cred;
    struct lwp* l;
    int slot;
    int64_t numblks;
    int64_t wbreak;
    int bsize;
    bool suspended = false;
    struct timespec starttime = {0, 0};
    uint8_t* sbbuf = nullptr;  // the superblock's block as the snapshot holds it
    uint8_t* space = nullptr;  // the summary copy
    size_t spacelen = 0;
    struct fs* copy_fs = nullptr;
    int64_t* prelist = nullptr;  // preliminary block list
    int64_t* finallist = nullptr;
    int64_t snaplistsize = 0;
    int64_t count = 0;
    int redo = 0;
    bool recorded = false;
};

// 3. Mark it a snapshot under construction (in the transaction begun).
int snap_mark(snap_build& b) {
    struct inode* ip = b.ip;
    (void)chkiq(ip, -1, b.cred, 0);
    ip->i_flags |= SF_SNAPSHOT | SF_SNAPINVAL;
    DIP_ASSIGN(ip, flags, ip->i_flags);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    const int error = ffs_update(b.vp, nullptr, nullptr, UPDATE_WAIT);
    UFS_WAPBL_END(b.mp);
    return error;
}

// 4. The file covers the whole file system and an empty block list.
int snap_extend(snap_build& b) {
    int64_t one = 1;
    return vn_rdwr(UIO_WRITE, b.vp, &one, sizeof one, lblktosize(b.fs, b.numblks), UIO_SYSSPACE,
                   IO_NODELOCKED | IO_UNIT, b.cred, nullptr, b.l);
}

// 5. Preallocate everything the creation will need.
int snap_preallocate(snap_build& b) {
    struct mount* mp = b.mp;
    struct vnode* vp = b.vp;
    struct fs* fs = b.fs;
    const int bsize = b.bsize;
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    for (int64_t blkno = UFS_NDADDR; blkno < b.numblks; blkno += NINDIR(fs)) {
        struct buf* ibp;
        error = ffs_balloc(vp, lblktosize(fs, blkno), bsize, kcred(), B_METAONLY, &ibp);
        if (error != 0) break;
        brelse(ibp, 0);
        error = maybe_recommit(mp, b.wbreak, &b.count);
        if (error != 0) return error;
    }
    if (error == 0) {
        struct buf* nbp;
        error = ffs_balloc(vp, fs->fs_sblockloc, fs->fs_sbsize, kcred(), 0, &nbp);
        if (error == 0) bawrite(nbp);
    }
    for (int64_t i = 0; error == 0 && i < howmany64(fs->fs_cssize, bsize); i++) {
        struct buf* nbp;
        error = ffs_balloc(vp, lblktosize(fs, fragstoblks(fs, fs->fs_csaddr) + i), bsize, kcred(), 0, &nbp);
        if (error != 0) break;
        bawrite(nbp);
        error = maybe_recommit(mp, b.wbreak, &b.count);
        if (error != 0) return error;
    }
    for (uint32_t cg = 0; error == 0 && cg < fs->fs_ncg; cg++) {
        struct buf* nbp;
        error = ffs_balloc(vp, lblktosize(fs, fragstoblks(fs, cgtod(fs, cg))), bsize, kcred(), 0, &nbp);
        if (error != 0) break;
        bawrite(nbp);
        error = maybe_recommit(mp, b.wbreak, &b.count);
        if (error != 0) return error;
    }
    UFS_WAPBL_END(mp);
    return error;
}

// 7. Valid from here; suspend.
int snap_suspend(snap_build& b) {
    struct inode* ip = b.ip;
    struct vnode* vp = b.vp;
    ip->i_flags &= ~SF_SNAPINVAL;
    DIP_ASSIGN(ip, flags, ip->i_flags);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    int error = VOP_FSYNC(vp, kcred(), FSYNC_WAIT, 0, 0);
    if (error != 0) return error;
    VOP_UNLOCK(vp);
    error = vfs_suspend(b.mp, 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) return error;
    b.suspended = true;
    struct timeval tv;
    getmicrotime(&tv);
    b.starttime.tv_sec = tv.tv_sec;
    b.starttime.tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
    return 0;
}

// 9. The superblock and summary as the snapshot will hold them.
int snap_copy_super(snap_build& b) {
    struct fs* fs = b.fs;
    const int bsize = b.bsize;
    b.sbbuf = static_cast<uint8_t*>(kmem_zalloc(static_cast<size_t>(bsize), KM_SLEEPOK));
    const int64_t sboff = blkoff(fs, fs->fs_sblockloc);
    memcpy(b.sbbuf + sboff, fs, static_cast<size_t>(fs->fs_sbsize));
    struct fs* copy_fs = b.copy_fs = reinterpret_cast<struct fs*>(b.sbbuf + sboff);
    b.spacelen = static_cast<size_t>(blkroundup(fs, fs->fs_cssize));
    if (fs->fs_contigsumsize > 0) b.spacelen += sizeof(int32_t) * fs->fs_ncg;
    uint8_t* space = b.space = static_cast<uint8_t*>(kmem_zalloc(b.spacelen, KM_SLEEPOK));
    memcpy(space, fs->fs_csp.get(), static_cast<size_t>(fs->fs_cssize));
    const int64_t loc = howmany64(fs->fs_cssize, fs->fs_fsize);
    const int64_t rest = fs->fs_frag - loc % fs->fs_frag;
    if (rest != fs->fs_frag) {
        // Straight from the device: the fragments after the summary belong
        // to files whose buffers the device's cache does not see.
        const int64_t last = fs->fs_csaddr + loc - fragnum(fs, fs->fs_csaddr + loc);
        auto* blk = static_cast<uint8_t*>(kmem_alloc(static_cast<size_t>(bsize), KM_SLEEPOK));
        const int error = rwfsblk(b.vp, B_READ, blk, fragstoblks(fs, last));
        if (error == 0) {
            const int64_t from = fragnum(fs, fs->fs_csaddr + loc) * fs->fs_fsize;
            memcpy(space + loc * fs->fs_fsize, blk + from, static_cast<size_t>(rest * fs->fs_fsize));
        }
        kmem_free(blk, static_cast<size_t>(bsize));
        if (error != 0) return error;
    }
    copy_fs->fs_csp = reinterpret_cast<struct csum*>(space);
    if (fs->fs_contigsumsize > 0) {
        auto* lp = reinterpret_cast<int32_t*>(space + blkroundup(fs, fs->fs_cssize));
        copy_fs->fs_maxcluster = lp;
        for (uint32_t i = 0; i < fs->fs_ncg; i++) lp[i] = fs->fs_contigsumsize;
    } else {
        copy_fs->fs_maxcluster = nullptr;
    }
    if (journaled(b.mp)) copy_fs->fs_flags &= ~FS_DOWAPBL;
    return 0;
}

// 10, one file: an unlinked file's blocks and inode leave the snapshot's
// view (its last fragment first, which the block walk does not free).
int snap_expunge_file(snap_build& b, struct inode* xp) {
    struct mount* mp = b.mp;
    struct fs* fs = b.fs;
    int error = 0;
    b.snaplistsize++;
    int loc = -1;
    int64_t saved = 0;
    if (xp->i_size < static_cast<uint64_t>(lblktosize(fs, UFS_NDADDR))) {
        const int64_t len = fragroundup(fs, blkoff(fs, static_cast<int64_t>(xp->i_size)));
        const int64_t lb = lblkno(fs, static_cast<int64_t>(xp->i_size));
        if (len != 0 && len < b.bsize && ufs_db(xp, static_cast<int>(lb)) != 0) {
            loc = static_cast<int>(lb);
            saved = ufs_db(xp, loc);
            error = UFS_WAPBL_BEGIN(mp);
            if (error == 0) {
                ffs_blkfree_snap(b.copy_fs, b.vp, saved, len, xp->i_number);
                UFS_WAPBL_END(mp);
                DIP_ASSIGN(xp, db[loc], 0);
            } else {
                loc = -1;
            }
        }
    }
    if (error == 0) error = expunge(b.vp, xp, b.copy_fs, fullacct, BLK_NOCOPY);
    if (loc >= 0) DIP_ASSIGN(xp, db[loc], saved);
    if (error == 0) {
        error = UFS_WAPBL_BEGIN(mp);
        if (error == 0) {
            error = ffs_freefile_snap(b.copy_fs, b.vp, xp->i_number, xp->i_mode);
            UFS_WAPBL_END(mp);
        }
    }
    return error;
}

// 10, the list: the preliminary block list copy-on-write uses until the
// final one is made, in ascending order.
void snap_prelist(snap_build& b) {
    struct fs* fs = b.fs;
    const int64_t snaplistsize = b.snaplistsize;
    int64_t* prelist = b.prelist = blist_alloc(snaplistsize);
    int64_t n = 1;
    prelist[n++] = lblkno(fs, fs->fs_sblockloc);
    const int64_t csblk = fragstoblks(fs, fs->fs_csaddr);
    uint32_t cg = 0;
    for (; cg < fs->fs_ncg && n < snaplistsize; cg++) {
        if (fragstoblks(fs, cgtod(fs, cg)) > csblk) break;
        prelist[n++] = fragstoblks(fs, cgtod(fs, cg));
    }
    for (int64_t i = 0; i < howmany64(fs->fs_cssize, b.bsize) && n < snaplistsize; i++) prelist[n++] = csblk + i;
    for (; cg < fs->fs_ncg && n < snaplistsize; cg++) prelist[n++] = fragstoblks(fs, cgtod(fs, cg));
    // Bisection needs ascending order, whatever the layout.
    for (int64_t i = 2; i < n; i++)
        for (int64_t j = i; j > 1 && prelist[j - 1] > prelist[j]; j--) {
            const int64_t t = prelist[j];
            prelist[j] = prelist[j - 1];
            prelist[j - 1] = t;
        }
    prelist[0] = n;
}

// 10. Remove unlinked files (and the journal's file) from the view.
int snap_expunge_unlinked(snap_build& b) {
    struct mount* mp = b.mp;
    struct fs* fs = b.fs;
    int error = 0;
    expunge_ctx ctx{nullptr};
    if ((fs->fs_flags & FS_DOWAPBL) && fs->fs_journal_location == 2) {
        const uint64_t jino = fs->fs_journallocs[3];
        if (jino >= UFS_ROOTINO && jino < static_cast<uint64_t>(fs->fs_ipg) * fs->fs_ncg) {
            ino_t key = jino;
            if (vcache_get(mp, &key, sizeof key, &ctx.journalvp) != 0) ctx.journalvp = nullptr;
        }
    }
    b.snaplistsize = fs->fs_ncg + howmany64(fs->fs_cssize, b.bsize) + 23;
    struct vnode_iterator* vni;
    vfs_vnode_iterator_init(mp, &vni);
    struct vnode* xvp;
    while ((xvp = vfs_vnode_iterator_next(vni, snapshot_expunge_selector, &ctx)) != nullptr) {
        struct inode* xp = VTOI(xvp);
        if (xvp != ctx.journalvp && ffs_checkfreefile(b.copy_fs, b.vp, xp->i_number)) {
            vrele(xvp);
            continue;
        }
        error = snap_expunge_file(b, xp);
        vrele(xvp);
        if (error != 0) break;
    }
    vfs_vnode_iterator_destroy(vni);
    if (error == 0) snap_prelist(b);
    if (ctx.journalvp != nullptr) vrele(ctx.journalvp);
    return error;
}

// 11. Record it; copy-on-write starts with the first snapshot.  The slot
// seen at the start may have been taken by a snapshot made while this one
// was prepared (only the suspended part is serialised).
int snap_record(snap_build& b) {
    struct fs* fs = b.fs;
    struct inode* ip = b.ip;
    struct ffs_snapshot_list* si = b.si;
    b.slot = 0;
    while (b.slot < FSMAXSNAP && fs->fs_snapinum[b.slot] != 0) b.slot++;
    if (b.slot == FSMAXSNAP) return ENOSPC;
    if (ip->i_nlink > 0) {
        fs->fs_snapinum[b.slot] = static_cast<uint32_t>(ip->i_number);
        b.recorded = true;
    }
    bool establish = false;
    mutex_enter(&si->sl_lock);
    if (on_list(ip)) panic("ffs_snapshot: %llu already on list", static_cast<unsigned long long>(ip->i_number));
    list_append(si, ip);
    if (snapshots(si).first() == ip) {
        si->sl_blocklist = b.prelist;
        establish = true;
    }
    si->sl_gen++;
    mutex_exit(&si->sl_lock);
    if (establish) return fscow_establish(b.mp, ffs_copyonwrite, b.devvp);
    return 0;
}

// 12. A system vnode, stamped with the suspension time.
// 13. Older snapshots' blocks read as zeros here; the final list.  Not
// analysed: the walk of the snapshot list reads it without sl_lock (never
// held across the expunge I/O), relying on the suspension to keep it still.
int snap_final_list(snap_build& b, struct timespec* ctime) NO_THREAD_SAFETY_ANALYSIS {
    struct mount* mp = b.mp;
    struct vnode* vp = b.vp;
    struct inode* ip = b.ip;
    struct fs* fs = b.fs;
    vp->v_vflag |= VV_SYSTEM;
    DIP_ASSIGN(ip, mtime, b.starttime.tv_sec);
    DIP_ASSIGN(ip, mtimensec, static_cast<int32_t>(b.starttime.tv_nsec));
    if (ctime != nullptr) *ctime = b.starttime;
    ip->i_flag |= IN_CHANGE | IN_UPDATE;

    int error = 0;
    for (struct inode* xp : snapshots(b.si)) {
        if (xp == ip) break;
        error = expunge(vp, xp, fs, snapacct, BLK_SNAP);
        if (error == 0 && xp->i_nlink == 0) {
            error = UFS_WAPBL_BEGIN(mp);
            if (error == 0) {
                error = ffs_freefile_snap(b.copy_fs, vp, xp->i_number, xp->i_mode);
                UFS_WAPBL_END(mp);
            }
        }
        if (error != 0) return error;
    }
    int64_t* finallist = b.finallist = blist_alloc(b.snaplistsize);
    ip->i_ext.i_snapblocks = finallist + 1;
    g_list_limit = finallist + b.snaplistsize;
    error = expunge(vp, ip, b.copy_fs, mapacct, BLK_SNAP);
    const int64_t used = ip->i_ext.i_snapblocks - finallist;
    ip->i_ext.i_snapblocks = finallist;
    g_list_limit = nullptr;
    finallist[0] = used;
    if (error != 0) return error;
    return vn_rdwr(UIO_WRITE, vp, finallist, static_cast<int>(used * sizeof(int64_t)), lblktosize(fs, b.numblks),
                   UIO_SYSSPACE, IO_NODELOCKED | IO_UNIT, b.cred, nullptr, b.l);
}

// 14. Write the copies.
int snap_write_copies(snap_build& b) {
    struct vnode* vp = b.vp;
    struct inode* ip = b.ip;
    struct fs* fs = b.fs;
    const int bsize = b.bsize;
    int error = UFS_WAPBL_BEGIN(b.mp);
    if (error != 0) return error;
    // In-core words of the superblock copy mean nothing on disk.
    struct fs* copy_fs = b.copy_fs;
    copy_fs->fs_csp = nullptr;
    copy_fs->fs_maxcluster = nullptr;
    copy_fs->fs_contigdirs = nullptr;
    copy_fs->fs_active = nullptr;
    for (int64_t i = 0; error == 0 && i < howmany64(fs->fs_cssize, bsize); i++) {
        struct buf* nbp;
        error = bread(vp, fragstoblks(fs, fs->fs_csaddr) + i, bsize, kcred(), B_MODIFY, &nbp);
        if (error != 0) break;
        memcpy(nbp->b_data, b.space + i * bsize, static_cast<size_t>(bsize));
        bawrite(nbp);
    }
    if (error == 0) {
        struct buf* nbp;
        error = bread(vp, lblkno(fs, fs->fs_sblockloc), bsize, kcred(), B_MODIFY, &nbp);
        if (error == 0) {
            memcpy(nbp->b_data, b.sbbuf, static_cast<size_t>(bsize));
            bawrite(nbp);
        }
    }
    for (int i = 0; error == 0 && i < UFS_NDADDR; i++) {
        if (ufs_db(ip, i) != 0) continue;
        struct buf* ibp;
        error = ffs_balloc(vp, lblktosize(fs, i), bsize, kcred(), 0, &ibp);
        if (error != 0) break;
        error = rwfsblk(vp, B_READ, ibp->b_data, i);
        if (error != 0) {
            brelse(ibp, 0);
            break;
        }
        bawrite(ibp);
    }
    UFS_WAPBL_END(b.mp);
    return error;
}

// 15. Flush, and keep only whole-block buffers of the file cached.
int snap_flush(snap_build& b) {
    struct vnode* vp = b.vp;
    int error = VOP_FSYNC(vp, kcred(), FSYNC_WAIT, 0, 0);
    if (error != 0) return error;
    mutex_enter(vp->v_interlock);
    error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | PGO_SYNCIO | PGO_FREE);
    if (error != 0) return error;
    mutex_enter(&bufcache_lock);
restart:
    for (struct buf* bp = vp->v_cleanblkhd.lh_first; bp != nullptr; bp = buf_vnode_next(bp)) {
        if (bp->b_bcount == b.bsize) continue;
        if (bbusy(bp, false, 0, nullptr) != 0) goto restart;
        bremfree(bp);
        brelsel(bp, BC_INVAL);
        goto restart;
    }
    mutex_exit(&bufcache_lock);
    return 0;
}

// 16. Always: the buffers go, the block list in force is settled, the file
// system resumes; on an error the file is an empty ordinary file again.
int snap_finish(snap_build& b, int error) {
    struct vnode* vp = b.vp;
    struct inode* ip = b.ip;
    struct fs* fs = b.fs;
    struct ffs_snapshot_list* si = b.si;
    if (fs->fs_active != nullptr) {
        kmem_free(fs->fs_active.get(), howmany64(fs->fs_ncg, 8));
        fs->fs_active = nullptr;
    }
    if (b.sbbuf != nullptr) kmem_free(b.sbbuf, static_cast<size_t>(b.bsize));
    if (b.space != nullptr) kmem_free(b.space, b.spacelen);
    mutex_enter(&si->sl_lock);
    if (b.prelist != nullptr) {
        if (si->sl_blocklist == b.prelist) si->sl_blocklist = nullptr;
    }
    if (error == 0) {
        si->sl_blocklist = b.finallist;
    } else {
        // Only this snapshot's own entry: it is the last one, as nothing
        // else records a snapshot while the file system is suspended.
        if (b.recorded && fs->fs_snapinum[b.slot] == ip->i_number) fs->fs_snapinum[b.slot] = 0;
        if (b.finallist != nullptr && on_list(ip) && list_last(si) == ip && si->sl_blocklist == nullptr)
            si->sl_blocklist = b.finallist;
    }
    si->sl_gen++;
    mutex_exit(&si->sl_lock);
    blist_free(b.prelist);
    if (b.suspended) {
        VOP_UNLOCK(vp);
        vfs_resume(b.mp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    }
    if (error != 0) {
        // Back to an empty ordinary file.
        if (UFS_WAPBL_BEGIN(b.mp) == 0) {
            if (ip->i_flags & SF_SNAPSHOT) ffs_snapremove(vp);
            (void)ffs_truncate(vp, 0, 0, NOCRED);
            UFS_WAPBL_END(b.mp);
        } else {
            // No transaction for the truncation: the list at least must not
            // keep the snapshot whose block list goes below, and the file
            // stays an invalid snapshot until it is truncated.
            snaplist_detach(ip);
            ip->i_flags |= SF_SNAPINVAL;
            DIP_ASSIGN(ip, flags, ip->i_flags);
            ip->i_flag |= IN_CHANGE;
        }
        if (b.finallist != nullptr && ip->i_ext.i_snapblocks == b.finallist) {
            blist_free(b.finallist);
            ip->i_ext.i_snapblocks = nullptr;
        }
        vp->v_vflag &= ~VV_SYSTEM;
    } else if (ip->i_nlink > 0) {
        vref(vp);
    }
    return error;
}

}  // namespace

extern "C" {

// Makes the regular file vp (locked, on mp) a snapshot of mp.  Sleeps;
// suspends the file system for the second group pass and the copies.
int ffs_snapshot(struct mount* mp, struct vnode* vp, struct timespec* ctime) {
    if (vp == nullptr) return EINVAL;
    struct inode* ip = VTOI(vp);
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    kauth_cred_t cred = kauth_cred_get();

    // 1. Already a snapshot; a free slot.
    if (ip->i_flags & SF_SNAPSHOT) {
        if (ip->i_flags & SF_SNAPINVAL) return EINVAL;
        if (ctime != nullptr) {
            ctime->tv_sec = DIP(ip, mtime);
            ctime->tv_nsec = DIP(ip, mtimensec);
        }
        return 0;
    }
    if (fs->fs_ronly) return EROFS;
    int slot = 0;
    while (slot < FSMAXSNAP && fs->fs_snapinum[slot] != 0) slot++;
    if (slot == FSMAXSNAP) return ENOSPC;

    // 2. Setup.
    if (vp->v_mount != mp) return EXDEV;
    if (vp->v_type != VREG) return EINVAL;
    if (vp->v_writecount != 0) return EBUSY;
    if (kauth_authorize_system(cred, KAUTH_SYSTEM_FS_SNAPSHOT, 0, mp, vp, nullptr) != 0) return EACCES;

    snap_build b{mp, vp, ip, fs, ump->ms_snapinfo, ump->ms_devvp, cred, curlwp, slot,
                 fs_numblks(fs), wbreak_of(mp, fs), fs->fs_bsize};
    int error;
    if (ip->i_size != 0) {
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0) return error;
        error = ffs_truncate(vp, 0, 0, cred);
        UFS_WAPBL_END(mp);
        if (error != 0) return error;
    }
    error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    error = snap_mark(b);
    if (error == 0) error = snap_extend(b);
    if (error == 0) error = snap_preallocate(b);
    // 6. First pass over the groups, file system live.
    if (error == 0) error = cgaccount(vp, 1, nullptr);
    if (error == 0) error = snap_suspend(b);
    // 8. Second pass: only the groups changed meanwhile.
    if (error == 0) error = cgaccount(vp, 2, &b.redo);
    if (error == 0) error = snap_copy_super(b);
    if (error == 0) error = snap_expunge_unlinked(b);
    if (error == 0) error = snap_record(b);
    if (error == 0) error = snap_final_list(b, ctime);
    if (error == 0) error = snap_write_copies(b);
    if (error == 0) error = snap_flush(b);
    return snap_finish(b, error);
}

// The copy-on-write handler of a mount with snapshots (argument: the
// device vnode): saves the old contents of each block bp covers into every
// snapshot that still reads it from the file system.  May sleep; an error
// fails the pending write.  sl_snaplock is taken at the first block to
// copy, unless this thread already holds it (sl_owner): not analysed.
int ffs_copyonwrite(void* arg, struct buf* bp, bool data_valid) NO_THREAD_SAFETY_ANALYSIS {
    auto* devvp = static_cast<struct vnode*>(arg);
    struct mount* mp = spec_node_getmountedfs(devvp);
    if (mp == nullptr || mp->mnt_data == nullptr) return 0;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ffs_snapshot_list* si = ump->ms_snapinfo;
    struct fs* fs = ump->ms_fs;
    if (si == nullptr || bp->b_blkno < 0 || bp->b_bcount <= 0) return 0;

    // A page-cache write may cover several blocks: each is looked at.
    const int64_t firstfrag = dbtofsb(fs, bp->b_blkno);
    const int64_t first = fragstoblks(fs, firstfrag);
    const int64_t last = fragstoblks(fs, firstfrag + numfrags(fs, fragroundup(fs, bp->b_bcount)) - 1);
    const bool jfile = (fs->fs_flags & FS_DOWAPBL) && fs->fs_journal_location == 2;
    const uint64_t jstart = fs->fs_journallocs[0] * fs->fs_journallocs[2];
    const uint64_t jend = jstart + fs->fs_journallocs[1] * fs->fs_journallocs[2];
    void* saved = nullptr;
    bool allocated = false;
    bool owner = false;
    int error = 0;

    mutex_enter(&si->sl_lock);
    for (int64_t lbn = first; lbn <= last && error == 0; lbn++) {
        if (snapshots(si).empty()) break;
        if (blkstofrags(fs, lbn) >= fs->fs_size) break;
        if (jfile) {
            const uint64_t off = static_cast<uint64_t>(fsbtodb(fs, blkstofrags(fs, lbn))) * DEV_BSIZE;
            if (off >= jstart && off < jend) continue;
        }
        if (si->sl_blocklist != nullptr && blist_contains(si->sl_blocklist, lbn)) continue;
        if (!owner && si->sl_owner != self()) {
            if (!mutex_tryenter(&si->sl_snaplock)) {
                mutex_exit(&si->sl_lock);
                mutex_enter(&si->sl_snaplock);
                mutex_enter(&si->sl_lock);
            }
            si->sl_owner = self();
            owner = true;
        }
        // The buffer's own data is the old contents only for a single
        // whole block not yet changed.
        bool have = false;
        if (data_valid && first == last && bp->b_bcount == fs->fs_bsize) {
            saved = bp->b_data;
            have = true;
        }
    restart:
        const uint32_t gen = si->sl_gen;
        for (struct inode* ip : snapshots(si)) {
            struct vnode* vp = ITOV(ip);
            if (bp->b_vp == vp) continue;
            int64_t blkno = 0;
            if (lbn < UFS_NDADDR) {
                blkno = ufs_db(ip, static_cast<int>(lbn));
            } else {
                mutex_exit(&si->sl_lock);
                error = snapblkaddr(vp, lbn, &blkno);
                mutex_enter(&si->sl_lock);
                if (error != 0) break;
                if (gen != si->sl_gen) goto restart;
            }
            if (blkno != 0) continue;
            if (curlwp == uvm.pagedaemon_lwp) {
                error = ENOMEM;
                break;
            }
            mutex_exit(&si->sl_lock);
            if (!have) {
                if (saved == nullptr) {
                    saved = kmem_alloc(static_cast<size_t>(fs->fs_bsize), KM_SLEEPOK);
                    allocated = true;
                }
                error = rwfsblk(vp, B_READ, saved, lbn);
                if (error != 0) {
                    mutex_enter(&si->sl_lock);
                    break;
                }
                have = true;
            }
            error = wrsnapblk(vp, saved, lbn);
            if (error == 0 && journaled(mp) && ip->i_nlink > 0) error = syncsnap(vp);
            mutex_enter(&si->sl_lock);
            if (error != 0) break;
            if (gen != si->sl_gen) goto restart;
        }
        if (!allocated) saved = nullptr;
    }
    if (owner) {
        si->sl_owner = nullptr;
        mutex_exit(&si->sl_lock);
        mutex_exit(&si->sl_snaplock);
    } else {
        mutex_exit(&si->sl_lock);
    }
    if (allocated) kmem_free(saved, static_cast<size_t>(fs->fs_bsize));
    return error;
}

// Before bno (size bytes, of file inum) is freed: the oldest snapshot that
// still needs a whole block takes it over; a fragment run is copied.
// Non-zero: the caller must not free the space.  sl_snaplock is taken
// unless this thread already holds it (sl_owner): not analysed.
int ffs_snapblkfree(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size, ino_t inum) NO_THREAD_SAFETY_ANALYSIS {
    struct mount* mp = devvp->v_type == VBLK ? spec_node_getmountedfs(devvp) : devvp->v_mount;
    if (mp == nullptr || mp->mnt_data == nullptr) return 0;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ffs_snapshot_list* si = ump->ms_snapinfo;
    if (si == nullptr) return 0;
    mutex_enter(&si->sl_lock);
    const bool none = snapshots(si).empty();
    const bool mine = si->sl_owner == self();
    mutex_exit(&si->sl_lock);
    if (none) return 0;
    if (bno < 0 || bno >= fs->fs_size) return 0;

    const int64_t lbn = fragstoblks(fs, bno);
    const uint32_t nindir = NINDIR(fs);
    if (!mine) mutex_enter(&si->sl_snaplock);
    mutex_enter(&si->sl_lock);
    si->sl_owner = self();
    bool claimed = false;
    void* saved = nullptr;
    int error = 0;
restart:
    {
        const uint32_t gen = si->sl_gen;
        for (struct inode* ip : snapshots(si)) {
            struct vnode* vp = ITOV(ip);
            struct buf* ibp = nullptr;
            int64_t idx = 0;
            int64_t blkno;
            if (lbn < UFS_NDADDR) {
                blkno = ufs_db(ip, static_cast<int>(lbn));
            } else {
                mutex_exit(&si->sl_lock);
                error = ffs_balloc(vp, lblktosize(fs, lbn), fs->fs_bsize, kcred(), B_METAONLY, &ibp);
                mutex_enter(&si->sl_lock);
                if (error != 0) break;
                if (gen != si->sl_gen) {
                    brelse(ibp, 0);
                    goto restart;
                }
                idx = (lbn - UFS_NDADDR) % nindir;
                blkno = ind_get(ip, ibp->b_data, idx);
            }
            if (blkno == BLK_SNAP) {
                if (claimed) {
                    // Two snapshots disagree about the block: keep it
                    // allocated rather than let either lose it.
                    if (ibp != nullptr) brelse(ibp, 0);
                    kern::printf("snapblkfree: inconsistent block type\n");
                    error = EIO;
                    break;
                }
                if (ibp == nullptr) {
                    DIP_ASSIGN(ip, db[lbn], BLK_NOCOPY);
                    ip->i_flag |= IN_CHANGE | IN_UPDATE;
                } else {
                    ind_set(ip, ibp->b_data, idx, BLK_NOCOPY);
                    mutex_exit(&si->sl_lock);
                    if (ip->i_nlink > 0)
                        (void)bwrite(ibp);
                    else
                        bdwrite(ibp);
                    mutex_enter(&si->sl_lock);
                    if (gen != si->sl_gen) goto restart;
                }
                continue;
            }
            if (blkno != 0) {
                if (ibp != nullptr) brelse(ibp, 0);
                continue;
            }
            claimed = true;
            if (size == fs->fs_bsize) {
                // The snapshot takes the block over.  Once the pointer is
                // stored the block is the snapshot's whatever happens to
                // the write-out: the caller must not free it.
                mutex_exit(&si->sl_lock);
                if (ibp == nullptr) {
                    DIP_ASSIGN(ip, db[lbn], bno);
                } else {
                    ind_set(ip, ibp->b_data, idx, bno);
                    if (ip->i_nlink > 0)
                        (void)bwrite(ibp);
                    else
                        bdwrite(ibp);
                }
                DIP_ADD(ip, blocks, btodb(size));
                ip->i_flag |= IN_CHANGE | IN_UPDATE;
                if (journaled(mp) && ip->i_nlink > 0) {
                    const int e = syncsnap(vp);
                    if (e != 0) kern::printf("ffs_snapblkfree: sync of snapshot %llu failed %d\n",
                                             static_cast<unsigned long long>(ip->i_number), e);
                }
                mutex_enter(&si->sl_lock);
                si->sl_owner = mine ? self() : nullptr;
                mutex_exit(&si->sl_lock);
                if (!mine) mutex_exit(&si->sl_snaplock);
                if (saved != nullptr) kmem_free(saved, static_cast<size_t>(fs->fs_bsize));
                return 1;
            }
            // A fragment run: copy the whole block instead.
            if (ibp != nullptr) brelse(ibp, 0);
            mutex_exit(&si->sl_lock);
            if (saved == nullptr) {
                saved = kmem_alloc(static_cast<size_t>(fs->fs_bsize), KM_SLEEPOK);
                error = rwfsblk(vp, B_READ, saved, lbn);
                if (error != 0) {
                    kmem_free(saved, static_cast<size_t>(fs->fs_bsize));
                    saved = nullptr;
                    mutex_enter(&si->sl_lock);
                    break;
                }
            }
            error = wrsnapblk(vp, saved, lbn);
            if (error == 0 && journaled(mp) && ip->i_nlink > 0) error = syncsnap(vp);
            mutex_enter(&si->sl_lock);
            if (error != 0) break;
            if (gen != si->sl_gen) goto restart;
        }
    }
    si->sl_owner = mine ? self() : nullptr;
    mutex_exit(&si->sl_lock);
    if (!mine) mutex_exit(&si->sl_snaplock);
    if (saved != nullptr) kmem_free(saved, static_cast<size_t>(fs->fs_bsize));
    (void)inum;
    return error;
}

// Turns snapshot vp back into an ordinary file before it is truncated.
// Called with vp locked, inside the caller's journal transaction.
void ffs_snapremove(struct vnode* vp) {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    struct mount* mp = vp->v_mount;
    struct vnode* devvp = ip->i_devvp;

    snaplist_detach(ip);

    // The markers become holes; the file system's own blocks the snapshot
    // took over are offered to the remaining snapshots.
    for (int k = 0; k < UFS_NDADDR; k++) {
        const int64_t d = ufs_db(ip, k);
        if (is_marker(d)) {
            DIP_ASSIGN(ip, db[k], 0);
        } else if (k > 0 && d == blkstofrags(fs, k)) {
            if (ffs_snapblkfree(fs, devvp, d, fs->fs_bsize, ip->i_number) != 0) {
                DIP_ADD(ip, blocks, -btodb(fs->fs_bsize));
                DIP_ASSIGN(ip, db[k], 0);
            }
        }
    }
    const int64_t numblks = howmany64(static_cast<int64_t>(ip->i_size), fs->fs_bsize);
    const int64_t nindir = NINDIR(fs);
    for (int64_t blkno = UFS_NDADDR; blkno < numblks; blkno += nindir) {
        struct buf* ibp;
        if (ffs_balloc(vp, lblktosize(fs, blkno), fs->fs_bsize, kcred(), B_METAONLY, &ibp) != 0) continue;
        int64_t last = fs->fs_size - blkno;
        if (last > nindir) last = nindir;
        for (int64_t loc = 0; loc < last; loc++) {
            const int64_t d = ind_get(ip, ibp->b_data, loc);
            if (is_marker(d)) {
                ind_set(ip, ibp->b_data, loc, 0);
            } else if (d == blkstofrags(fs, blkno + loc)) {
                if (ffs_snapblkfree(fs, devvp, d, fs->fs_bsize, ip->i_number) != 0) {
                    DIP_ADD(ip, blocks, -btodb(fs->fs_bsize));
                    ind_set(ip, ibp->b_data, loc, 0);
                }
            }
        }
        bawrite(ibp);
        if (journaled(mp)) {
            UFS_WAPBL_END(mp);
            // Truncation follows and needs a transaction; without one the
            // markers left behind would free the start of the file system.
            const int error = UFS_WAPBL_BEGIN(mp);
            if (error != 0) panic("ffs_snapremove: journal transaction cannot reopen (%d)", error);
        }
    }

    ip->i_flags &= ~(SF_SNAPSHOT | SF_SNAPINVAL);
    DIP_ASSIGN(ip, flags, ip->i_flags);
    ip->i_flag |= IN_CHANGE | IN_UPDATE;
    (void)chkdq(ip, static_cast<int64_t>(DIP(ip, blocks)), NOCRED, FORCE);
    (void)chkiq(ip, 1, NOCRED, FORCE);
}

// The snapshot's last link was removed: the list's reference goes and its
// superblock slot is freed (the slots stay dense).
void ffs_snapgone(struct vnode* vp) {
    struct inode* ip = VTOI(vp);
    struct ffs_snapshot_list* si = snapinfo(ip);
    struct fs* fs = ip->i_fs;
    if (si == nullptr) return;
    mutex_enter(&si->sl_lock);
    const bool listed = on_list(ip);
    mutex_exit(&si->sl_lock);
    if (listed) vrele(vp);
    mutex_enter(&si->sl_lock);
    for (int slot = 0; slot < FSMAXSNAP && fs->fs_snapinum[slot] != 0; slot++) {
        if (fs->fs_snapinum[slot] != ip->i_number) continue;
        snapinum_remove(fs, slot);
        fs->fs_fmod = 1;
        break;
    }
    si->sl_gen++;
    mutex_exit(&si->sl_lock);
}

// Rebuilds the list from the superblock at a read-write mount.  Entries
// that are no valid snapshot are dropped, with a message.
void ffs_snapshot_mount(struct mount* mp) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    struct ffs_snapshot_list* si = ump->ms_snapinfo;
    struct lwp* l = curlwp;
    if (si == nullptr) return;
    mp->mnt_stat.f_iosize = static_cast<uint32_t>(fs->fs_bsize);
    const int64_t numblks = fs_numblks(fs);
    const off_t listoff = lblktosize(fs, numblks);
    const uint64_t ninodes = static_cast<uint64_t>(fs->fs_ipg) * fs->fs_ncg;

    for (int slot = 0; slot < FSMAXSNAP && fs->fs_snapinum[slot] != 0;) {
        const uint64_t ino = fs->fs_snapinum[slot];
        struct vnode* vp = nullptr;
        int error = ino < UFS_ROOTINO || ino >= ninodes ? EINVAL : ufs_vget(mp, ino, &vp);
        if (error != 0) {
            kern::printf("ffs_snapshot_mount: vget failed %d\n", error);
            slot++;
            continue;
        }
        struct inode* ip = VTOI(vp);
        // Without links it was removed before the superblock said so: the
        // list would hold its reference for good.
        if ((ip->i_flags & (SF_SNAPSHOT | SF_SNAPINVAL)) != SF_SNAPSHOT || vp->v_type != VREG ||
            ip->i_nlink <= 0) {
            kern::printf("ffs_snapshot_mount: non-snapshot inode %d\n", static_cast<int>(ino));
            vput(vp);
            snapinum_remove(fs, slot);
            fs->fs_fmod = 1;
            continue;
        }
        mutex_enter(&si->sl_lock);
        const bool dup = on_list(ip);
        mutex_exit(&si->sl_lock);
        if (dup) {
            // Listed twice: the first entry stands.
            kern::printf("ffs_snapshot_mount: %llu already on list\n", static_cast<unsigned long long>(ino));
            vput(vp);
            snapinum_remove(fs, slot);
            fs->fs_fmod = 1;
            continue;
        }

        // The block list, untrusted: a count that fits the file, ascending
        // logical block numbers of the file (the list's own blocks, past the
        // image, may be among them).
        int64_t* list = nullptr;
        int64_t words = 0;
        error = vn_rdwr(UIO_READ, vp, &words, sizeof words, listoff, UIO_SYSSPACE,
                        IO_NODELOCKED | IO_UNIT | IO_ALTSEMANTICS, NOCRED, nullptr, l);
        const int64_t room = (static_cast<int64_t>(ip->i_size) - listoff) / static_cast<int64_t>(sizeof(int64_t));
        const int64_t fileblks = howmany64(static_cast<int64_t>(ip->i_size), fs->fs_bsize);
        if (error == 0 && (words < 1 || words > room || words > fileblks + 1)) error = EFTYPE;
        if (error != 0) {
            kern::printf("ffs_snapshot_mount: read_1 failed %d\n", error);
            list = blist_alloc(1);
            list[0] = 1;
        } else {
            list = blist_alloc(words);
            error = vn_rdwr(UIO_READ, vp, list, static_cast<int>(words * sizeof(int64_t)), listoff, UIO_SYSSPACE,
                            IO_NODELOCKED | IO_UNIT | IO_ALTSEMANTICS, NOCRED, nullptr, l);
            if (error == 0) {
                if (list[0] != words) error = EFTYPE;
                for (int64_t i = 1; error == 0 && i < words; i++)
                    if (list[i] < 0 || list[i] >= fileblks || (i > 1 && list[i] <= list[i - 1])) error = EFTYPE;
            }
            if (error != 0) {
                kern::printf("ffs_snapshot_mount: read_2 failed %d\n", error);
                list[0] = 1;
            }
        }
        ip->i_ext.i_snapblocks = list;
        mutex_enter(&si->sl_lock);
        list_append(si, ip);
        mutex_exit(&si->sl_lock);
        vp->v_vflag |= VV_SYSTEM;
        VOP_UNLOCK(vp);
        slot++;
    }
    mutex_enter(&si->sl_lock);
    struct inode* last = list_last(si);
    bool establish = false;
    if (last != nullptr) {
        si->sl_blocklist = last->i_ext.i_snapblocks;
        establish = true;
        si->sl_gen++;
    }
    mutex_exit(&si->sl_lock);
    if (establish) (void)fscow_establish(mp, ffs_copyonwrite, ump->ms_devvp);
}

// Empties the list at unmount (or a downgrade to read-only).
void ffs_snapshot_unmount(struct mount* mp) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ffs_snapshot_list* si = ump->ms_snapinfo;
    if (si == nullptr) return;
    bool removed = false;
    mutex_enter(&si->sl_lock);
    struct inode* ip;
    while ((ip = snapshots(si).first()) != nullptr) {
        list_remove(si, ip);
        if (si->sl_blocklist == ip->i_ext.i_snapblocks) si->sl_blocklist = nullptr;
        int64_t* list = ip->i_ext.i_snapblocks;
        ip->i_ext.i_snapblocks = nullptr;
        removed = true;
        const bool linked = ip->i_nlink > 0;
        si->sl_gen++;
        mutex_exit(&si->sl_lock);
        blist_free(list);
        if (linked) vrele(ITOV(ip));
        mutex_enter(&si->sl_lock);
    }
    si->sl_gen++;
    mutex_exit(&si->sl_lock);
    if (removed) (void)fscow_disestablish(mp, ffs_copyonwrite, ump->ms_devvp);
}

// Reads a snapshot file: whole blocks through the buffer cache, never
// during a copy or claim.  Without IO_ALTSEMANTICS only the image of the
// file system is readable, not the block list after it.  sl_snaplock is
// held only when the mount has a snapshot list: not analysed.
int ffs_snapshot_read(struct vnode* vp, struct uio* uio, int ioflag) NO_THREAD_SAFETY_ANALYSIS {
    struct inode* ip = VTOI(vp);
    struct fs* fs = ip->i_fs;
    struct ffs_snapshot_list* si = snapinfo(ip);
    struct mount* mp = vp->v_mount;
    if (uio->uio_offset < 0) return EINVAL;
    (void)fstrans_start(mp, FSTRANS_SHARED);
    if (si != nullptr) mutex_enter(&si->sl_snaplock);
    const int64_t limit = (ioflag & IO_ALTSEMANTICS) ? static_cast<int64_t>(ip->i_size)
                                                      : static_cast<int64_t>(fs->fs_size) * fs->fs_fsize;
    const int64_t bsize = fs->fs_bsize;
    int error = 0;
    while (uio->uio_resid > 0 && uio->uio_offset < limit) {
        const int64_t offset = uio->uio_offset;
        const int64_t lbn = lblkno(fs, offset);
        const int64_t off = blkoff(fs, offset);
        int64_t n = bsize - off;
        if (n > static_cast<int64_t>(uio->uio_resid)) n = static_cast<int64_t>(uio->uio_resid);
        if (n > limit - offset) n = limit - offset;
        struct buf* bp;
        const int64_t start = lblktosize(fs, lbn);
        if (lblktosize(fs, lbn + 2) >= limit) {
            int64_t size = bsize;
            if (start + bsize > limit) size = fragroundup(fs, limit - start);
            error = bread(vp, lbn, static_cast<int>(size), kcred(), 0, &bp);
        } else {
            int64_t next = lbn + 1;
            int nextsize = static_cast<int>(bsize);
            error = breadn(vp, lbn, static_cast<int>(bsize), &next, &nextsize, 1, kcred(), 0, &bp);
        }
        if (error != 0) break;
        const int64_t got = bp->b_bcount - bp->b_resid;
        if (got < off + n) {
            n = got - off;
            if (n <= 0) {
                brelse(bp, BC_AGE);
                break;
            }
        }
        error = uiomove(static_cast<uint8_t*>(bp->b_data) + off, static_cast<size_t>(n), uio);
        brelse(bp, BC_AGE);
        if (error != 0) break;
    }
    if (si != nullptr) mutex_exit(&si->sl_snaplock);
    fstrans_done(mp);
    return error;
}

}  // extern "C"
