// Where new data and inodes go, and how space comes back.
//
// Locking.  ms_lock (the per-mount mutex) guards the superblock copy's
// counters (fs_cstotal, the group summaries fs_csp, fs_fmod, fs_active,
// fs_contigdirs, fs_maxcluster).  A group header's own maps and counts are
// guarded by holding its buffer busy.  ms_lock is never held across a
// disk read or a quota call: the group allocators drop it to read the
// header and retake it to commit, so their callers see it held on entry
// and, when the allocator found nothing, on return; a successful
// allocation returns with it released.
//
// Group headers come from the disk: every header is checked (magic, its
// own index, and that its maps lie inside the header block) before its
// offsets are followed, and one that fails counts as unreadable.

#include <stdint.h>

#include "lib/libkern/random.h"
#include "lib/libkern/strutil.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/workqueue.h"
#include "ufs/ffs/ffs_alloc.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// The top four bits of an inode mode hold the file type, so a mode is masked with kIFMT before it
// is compared: mode 0x41ed gives 0x4000, a directory, whatever its permission bits say.
constexpr int kIFMT = 0xf000;
constexpr int kIFDIR = 0x4000;
constexpr int kIFREG = 0x8000;

// T is deduced from both arguments, so they must have one type; a caller with mixed types names
// it, as min_of<long> does in ffs_blkfree_td.
template <typename T>
constexpr T min_of(T a, T b) {
    return b < a ? b : a;
}
template <typename T>
constexpr T max_of(T a, T b) {
    return a < b ? b : a;
}

// Returns a reference, so callers change the in-core summary through it. The index is not checked
// and must be below fs_ncg. A count changed here is changed by the same amount in the group header
// and in fs_cstotal; the three must stay in step.
inline struct csum& cgsum(struct fs* fs, uint32_t cg) { return fs->fs_csp.get()[cg]; }

// Callers hold ms_lock and have the group's header buffer busy. The fs_active map is optional, and
// without one there is nothing to clear.
inline void active_clear(struct fs* fs, uint32_t cg) {
    uint8_t* active = fs->fs_active.get();
    if (active != nullptr) clrbit(active, cg);
}

// The header is changed in memory only; the caller holds its buffer busy and decides whether it is
// written. The wide time field is left alone on an old UFS1 file system, where only the 32-bit
// time is stamped.
void stamp_cg(struct fs* fs, struct cg* cgp) {
    const time_t now = time_second;
    cgp->cg_old_time = static_cast<int32_t>(now);
    if (!fs_is_old_ufs1(fs)) cgp->cg_time = now;
}

// On success the buffer comes back busy, which is what guards the header's maps and counts until
// it is written or released. Nothing is checked here: callers run ffs_cg_sound before they use the
// contents, and pass B_MODIFY when they mean to change them.
[[nodiscard]] int read_cg(struct vnode* devvp, struct fs* fs, uint32_t cg, int flags, struct buf** bpp) {
    return bread(devvp, fsbtodb(fs, cgtod(fs, cg)), fs->fs_cgsize, nullptr, flags, bpp);
}

// Marks where a group allocator has given ms_lock back with the block or
// inode it found: the analysis cannot follow a release that depends on the
// result.  It does nothing.
inline void ms_lock_given_back(struct inode* ip) RELEASE(ip->i_mstate->ms_lock) NO_THREAD_SAFETY_ANALYSIS {}

}  // namespace

// May run without a current thread or process; the message then shows pid -1 and command "?".
void ffs_fserr(struct fs* fs, uid_t uid, const char* cp) {
    struct proc* p = curlwp != nullptr ? curlwp->l_proc : nullptr;
    log(LOG_ERR, "uid %d, pid %d, command %s, on %s: %s\n", static_cast<int>(uid), p != nullptr ? static_cast<int>(p->p_pid) : -1,
        p != nullptr ? p->p_comm : "?", fs->fs_fsmnt, cp);
}

// ---------------------------------------------------------------------------
// Preference

namespace {

// Only suggests an address: nothing is reserved, and the allocators cope with a suggestion that is
// taken or out of range. indx is the slot in bap, the pointer array being filled, and lbn the
// block's place in the file.
template <typename Ptr>
ufs_daddr_t blkpref(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, const Ptr* bap) {
    struct fs* fs = ip->i_fs;
    // A contiguous file has its place fixed in advance, so the address follows from lbn alone:
    // with 8 fragments to a block, block 5 lies 40 fragments after the first data block.
    if (flags & B_CONTIG) {
        if (flags & B_METAONLY) return ip->i_ext.i_ffs_first_indir_blk;
        return ip->i_ext.i_ffs_first_data_blk + blkstofrags(fs, lbn);
    }
    // The usual case is the block right after the previous one: previous address 1000 and fs_frag
    // 8 give 1008. Every fs_maxbpg slots the chain is broken so that a large file moves on to
    // another group. Slot 0 fails the first test, which keeps bap[-1] from being read.
    if (indx % fs->fs_maxbpg != 0 && bap[indx - 1] != 0) return static_cast<ufs_daddr_t>(bap[indx - 1]) + fs->fs_frag;

    const uint32_t ncg = fs->fs_ncg;
    // The direct blocks and those under the first indirect block start out in the inode's own
    // group, one block past the group's base.
    if (lbn < UFS_NDADDR + fs->fs_nindir) return cgbase(fs, ino_to_cg(fs, ip->i_number)) + fs->fs_frag;
    uint64_t startcg;
    // Past that range the search starts at the group of the previous block or, without one, at a
    // group that moves on with the file offset: with fs_maxbpg 2048, block 10000 starts 4 groups
    // after the inode's.
    if (indx != 0 && bap[indx - 1] != 0)
        startcg = dtog(fs, static_cast<ufs_daddr_t>(bap[indx - 1]) + 1);
    else
        startcg = ino_to_cg(fs, ip->i_number) + static_cast<uint64_t>(lbn) / static_cast<uint64_t>(fs->fs_maxbpg);
    // The sum can pass the last group, so it is wrapped before it serves as an index.
    startcg %= ncg;
    // The division rounds down, so while the summaries add up to the total at least one group
    // reaches the average. The two loops cover startcg to the end and then the groups before it.
    const int64_t avgbfree = fs->fs_cstotal.cs_nbfree / ncg;
    for (uint32_t cg = startcg; cg < ncg; cg++)
        if (cgsum(fs, cg).cs_nbfree >= avgbfree) return cgbase(fs, cg) + fs->fs_frag;
    for (uint32_t cg = 0; cg < startcg; cg++)
        if (cgsum(fs, cg).cs_nbfree >= avgbfree) return cgbase(fs, cg) + fs->fs_frag;
    // Zero means no preference; ffs_alloc then falls back to the inode's group.
    return 0;
}

}  // namespace

// UFS1 block pointers are 32 bits wide and UFS2 ones 64; the template gives both the same policy
// and widens the pointer before adding to it.
ufs_daddr_t ffs_blkpref_ufs1(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int32_t* bap) {
    return blkpref(ip, lbn, indx, flags, bap);
}

ufs_daddr_t ffs_blkpref_ufs2(struct inode* ip, ufs_daddr_t lbn, int indx, int flags, int64_t* bap) {
    return blkpref(ip, lbn, indx, flags, bap);
}

// ---------------------------------------------------------------------------
// The group search

ufs_daddr_t ffs_hashalloc(struct inode* ip, uint32_t cg, ufs_daddr_t pref, int size, int flags, ffs_allocator_t allocator) {
    // The allocator's result also tells who has ms_lock. Nonzero means found and released, so it
    // is returned at once; zero means still held, so the next group can be tried directly. The
    // size argument is only passed through: bytes for ffs_alloccg, a file mode for
    // ffs_nodealloccg.
    struct fs* fs = ip->i_fs;
    const uint32_t ncg = fs->fs_ncg;
    ufs_daddr_t result = allocator(ip, cg, pref, size, flags);
    if (result != 0) return result;
    // A contiguous request is bound to its place, so no other group can serve it.
    if (flags & B_CONTIG) return 0;
    const uint32_t icg = cg;
    // Quadratic rehash: groups far apart first, so a full area of the
    // disk is left quickly.
    for (uint32_t i = 1; i < ncg; i *= 2) {
        // The steps add up: from group 0 of 10 they visit 1, 3, 7 and then 15 - 10 = 5. Both cg
        // and i are below ncg, so one subtraction is enough to wrap.
        cg += i;
        if (cg >= ncg) cg -= ncg;
        // The preference named a place in the first group and means nothing in the others, so they
        // get 0 and use their own rotors.
        result = allocator(ip, cg, 0, size, flags);
        if (result != 0) return result;
    }
    // Then every group in turn, so that no free space is missed.
    cg = (icg + 2) % ncg;
    // The starting group and the one after it have been tried, hence the start at 2. Others from
    // the first pass may be tried again, which is harmless. With one or two groups the loop does
    // not run.
    for (uint32_t i = 2; i < ncg; i++) {
        result = allocator(ip, cg, 0, size, flags);
        if (result != 0) return result;
        if (++cg == ncg) cg = 0;
    }
    return 0;
}

// Takes one whole block from the header; ms_lock held.
ufs_daddr_t ffs_alloccgblk(struct inode* ip, struct cg* cgp, ufs_daddr_t bpref, int flags) {
    // The caller also holds the header buffer busy and writes it afterwards; this only edits the
    // map and the counts.
    struct fs* fs = ip->i_fs;
    uint8_t* blksfree = cg_blksfree(cgp);
    ufs_daddr_t bno;
    if (bpref == 0 || dtog(fs, bpref) != cgp->cg_cgx) {
        // A preference in another group is of no use here. The rotor is relative to the group and
        // remembers where the last search found a block, so searches move through the group
        // instead of starting over.
        bpref = cgp->cg_rotor;
    } else {
        // The preference may point into the middle of a block, so it is rounded down to the
        // block's first fragment before the test.
        bpref = blknum(fs, bpref);
        bno = dtogd(fs, bpref);
        if (ffs_isblock(fs, blksfree, fragstoblks(fs, bno))) goto gotit;
        // Contiguous data must get exactly the block it asked for. A contiguous request for
        // metadata may still search the group.
        if ((flags & (B_CONTIG | B_METAONLY)) == B_CONTIG) return 0;
    }
    bno = ffs_mapsearch(fs, cgp, bpref, fs->fs_frag);
    if (bno < 0) return 0;
    // Only a search moves the rotor; a preferred block that was free leaves it where it was.
    cgp->cg_rotor = static_cast<uint32_t>(bno);
gotit : {
    const int32_t blkno = static_cast<int32_t>(fragstoblks(fs, bno));
    // The map, the cluster accounting and the three block counts change together under ms_lock, so
    // nobody sees a block that is taken but still counted.
    ffs_clrblock(fs, blksfree, blkno);
    ffs_clusteracct(fs, cgp, blkno, -1);
    cgp->cg_cs.cs_nbfree--;
    fs->fs_cstotal.cs_nbfree--;
    cgsum(fs, cgp->cg_cgx).cs_nbfree--;
    ffs_old_rotblk_adjust(fs, cgp, bno, -1);
    fs->fs_fmod = 1;
    // From a group-relative to a file system address: with 20000 fragments per group, fragment
    // 4096 of group 3 becomes 64096.
    return static_cast<ufs_daddr_t>(cgp->cg_cgx) * fs->fs_fpg + bno;
}
}

// Releases ms_lock only when it returns a block, which the analysis cannot
// follow.
ufs_daddr_t ffs_alloccg(struct inode* ip, uint32_t cg, ufs_daddr_t bpref, int size, int flags) NO_THREAD_SAFETY_ANALYSIS {
    struct ufs_mount_state* ump = ip->i_mstate;
    struct fs* fs = ip->i_fs;
    struct buf* bp = nullptr;
    KASSERT(mutex_owned(&ump->ms_lock));
    // Refuses a full group without reading its header. A fragment request goes on even with no
    // whole block free, because a broken block may hold a long enough run.
    if (cgsum(fs, cg).cs_nbfree == 0 && size == fs->fs_bsize) return 0;
    // The header read can sleep, so the lock is dropped. Counts seen before this point may be out
    // of date and are tested again in the header.
    mutex_exit(&ump->ms_lock);
    // Declared here without initialisers because the jumps to fail may not pass over an
    // initialised variable.
    struct cg* cgp;
    uint8_t* blksfree;
    int frags, allocsiz;
    ufs_daddr_t bno, blkno;
    if (read_cg(ip->i_devvp, fs, cg, B_MODIFY, &bp) != 0) goto fail;
    cgp = static_cast<struct cg*>(bp->b_data);
    if (!ffs_cg_sound(fs, cgp, cg) || (cgp->cg_cs.cs_nbfree == 0 && size == fs->fs_bsize)) goto fail;
    stamp_cg(fs, cgp);
    if (size == fs->fs_bsize) {
        mutex_enter(&ump->ms_lock);
        blkno = ffs_alloccgblk(ip, cgp, bpref, flags);
        active_clear(fs, cg);
        mutex_exit(&ump->ms_lock);
        bdwrite(bp);
        // Keeps the promise ffs_hashalloc relies on: lock held again on failure, released on
        // success.
        if (blkno == 0) mutex_enter(&ump->ms_lock);
        return blkno;
    }

    blksfree = cg_blksfree(cgp);
    frags = static_cast<int>(numfrags(fs, size));
    // cg_frsum[n] counts the free runs of exactly n fragments. The smallest run that is long
    // enough is chosen, which spares the longer ones: for 3 fragments with no run of 3 but one of
    // 4, allocsiz becomes 4.
    for (allocsiz = frags; allocsiz < fs->fs_frag; allocsiz++)
        if (cgp->cg_frsum[allocsiz] != 0) break;
    if (allocsiz == fs->fs_frag) {
        // No free run is long enough: a whole block is split.
        if (cgp->cg_cs.cs_nbfree == 0) goto fail;
        mutex_enter(&ump->ms_lock);
        bno = ffs_alloccgblk(ip, cgp, bpref, flags);
        if (bno == 0) {
            // Only a contiguous-file request can be refused here.
            mutex_exit(&ump->ms_lock);
            bdwrite(bp);
            mutex_enter(&ump->ms_lock);
            return 0;
        }
        const ufs_daddr_t rel = dtogd(fs, bno);
        // ffs_alloccgblk took the whole block, so the unused tail is handed back. With 8 fragments
        // to a block and 3 wanted, bits 3 to 7 are set free, the fragment counts rise by 5 and
        // cg_frsum[5] by one.
        for (int i = frags; i < fs->fs_frag; i++) setbit(blksfree, rel + i);
        const int left = fs->fs_frag - frags;
        cgp->cg_cs.cs_nffree += left;
        fs->fs_cstotal.cs_nffree += left;
        cgsum(fs, cg).cs_nffree += left;
        fs->fs_fmod = 1;
        cgp->cg_frsum[left]++;
        active_clear(fs, cg);
        mutex_exit(&ump->ms_lock);
        bdwrite(bp);
        return bno;
    }
    // cg_frsum promised a run of this length, so the search either finds one or panics; there is
    // no failure to handle.
    bno = ffs_mapsearch(fs, cgp, bpref, allocsiz);
    // The busy buffer guards the map, so the bits can be cleared before ms_lock is taken for the
    // shared counters.
    for (int i = 0; i < frags; i++) clrbit(blksfree, bno + i);
    mutex_enter(&ump->ms_lock);
    cgp->cg_cs.cs_nffree -= frags;
    fs->fs_cstotal.cs_nffree -= frags;
    cgsum(fs, cg).cs_nffree -= frags;
    fs->fs_fmod = 1;
    // A run of allocsiz disappears and its unused end becomes a shorter run: taking 3 out of 4
    // leaves one run of 1. An exact fit leaves nothing to count.
    cgp->cg_frsum[allocsiz]--;
    if (frags != allocsiz) cgp->cg_frsum[allocsiz - frags]++;
    blkno = static_cast<ufs_daddr_t>(cg) * fs->fs_fpg + bno;
    active_clear(fs, cg);
    mutex_exit(&ump->ms_lock);
    bdwrite(bp);
    return blkno;

// The paths that come here have changed no map or count, so the buffer is released unwritten. The
// lock is retaken because a zero result means it is held.
fail:
    if (bp != nullptr) brelse(bp, 0);
    mutex_enter(&ump->ms_lock);
    return 0;
}

namespace {

// Grows the run at bprev in place when the fragments after it are free;
// the new-size address (bprev) with ms_lock released, or 0 with it held
// (a release on the result, which the analysis cannot follow).
ufs_daddr_t ffs_fragextend(struct inode* ip, uint32_t cg, ufs_daddr_t bprev, int osize, int nsize)
    REQUIRES(ip->i_mstate->ms_lock) NO_THREAD_SAFETY_ANALYSIS {
    struct ufs_mount_state* ump = ip->i_mstate;
    struct fs* fs = ip->i_fs;
    struct buf* bp = nullptr;
    KASSERT(mutex_owned(&ump->ms_lock));
    const int ofrags = static_cast<int>(numfrags(fs, osize));
    const int frags = static_cast<int>(numfrags(fs, nsize));
    // A quick refusal: if the whole group has fewer free fragments than the growth needs, the
    // header is not read.
    if (cgsum(fs, cg).cs_nffree < frags - ofrags) return 0;
    const ufs_daddr_t bbase = fragnum(fs, bprev);
    // Fragments of one run must lie in one block. With 8 to a block, a run at offset 6 grown to 4
    // would end at offset 9, which is 1 in the next block; 6 > 1 refuses it.
    if (bbase > fragnum(fs, bprev + frags - 1)) return 0;  // would cross into the next block
    mutex_exit(&ump->ms_lock);
    struct cg* cgp;
    uint8_t* blksfree;
    ufs_daddr_t bno;
    int i;
    if (read_cg(ip->i_devvp, fs, cg, B_MODIFY, &bp) != 0) goto fail;
    cgp = static_cast<struct cg*>(bp->b_data);
    if (!ffs_cg_sound(fs, cgp, cg)) goto fail;
    stamp_cg(fs, cgp);
    bno = dtogd(fs, bprev);
    blksfree = cg_blksfree(cgp);
    // All the wanted fragments are tested before the first count or bit changes, so a refusal has
    // nothing to undo.
    for (i = ofrags; i < frags; i++)
        if (isclr(blksfree, bno + i)) goto fail;
    // The free run after the old fragments shrinks by the fragments taken.
    for (i = frags; i < fs->fs_frag - bbase; i++)
        if (isclr(blksfree, bno + i)) break;
    // For example, with 2 fragments growing to 3 and offsets 2 to 5 free, the loop above stops at
    // 6. The run of 6 - 2 = 4 goes and one of 6 - 3 = 3 remains. When the growth takes the whole
    // run, only the decrement applies.
    cgp->cg_frsum[i - ofrags]--;
    if (i != frags) cgp->cg_frsum[i - frags]++;
    mutex_enter(&ump->ms_lock);
    for (i = ofrags; i < frags; i++) {
        clrbit(blksfree, bno + i);
        cgp->cg_cs.cs_nffree--;
        fs->fs_cstotal.cs_nffree--;
        cgsum(fs, cg).cs_nffree--;
    }
    fs->fs_fmod = 1;
    active_clear(fs, cg);
    mutex_exit(&ump->ms_lock);
    bdwrite(bp);
    return bprev;

fail:
    if (bp != nullptr) brelse(bp, 0);
    mutex_enter(&ump->ms_lock);
    return 0;
}

}  // namespace

// Finds a free run of allocsiz fragments within one block and returns its group-relative position;
// allocsiz equal to fs_frag asks for a whole block. It changes cg_frotor but no map bits, so the
// caller must hold the header busy and take the run itself. It is called only when the counts say
// such a run exists, and a map without one panics.
int32_t ffs_mapsearch(struct fs* fs, struct cg* cgp, ufs_daddr_t bpref, int allocsiz) {
    const int32_t maplen = static_cast<int32_t>(howmany64(fs->fs_fpg, 8));
    int32_t start = bpref != 0 ? static_cast<int32_t>(dtogd(fs, bpref) / 8) : static_cast<int32_t>(cgp->cg_frotor / 8);
    // The rotor comes from the disk; one past the map starts over.
    if (start < 0 || start >= maplen) start = 0;
    uint8_t* blksfree = cg_blksfree(cgp);
    int32_t len = maplen - start;
    const int32_t ostart = start, olen = len;
    // The table for this fs_frag gives, for each map byte, a set of bits saying which run lengths
    // it contains; the mask picks the bit for allocsiz. scanc can then pass over a byte at a time.
    const int mask = 1 << (allocsiz - 1 + (fs->fs_frag % 8));
    int loc = scanc(static_cast<size_t>(len), &blksfree[start], fragtbl[fs->fs_frag], mask);
    if (loc == 0) {
        // Wraps round to the bytes before the start and includes the starting byte itself once
        // more.
        len = start + 1;
        if (len > maplen) len = maplen;
        start = 0;
        loc = scanc(static_cast<size_t>(len), &blksfree[0], fragtbl[fs->fs_frag], mask);
        if (loc == 0) {
            kern::printf("start = %d, len = %d, fs = %s\n", static_cast<int>(ostart), static_cast<int>(olen), fs->fs_fsmnt);
            kern::printf("offset=%d %ld\n", static_cast<int>(cgp->cg_freeoff), static_cast<long>(blksfree - reinterpret_cast<uint8_t*>(cgp)));
            kern::printf("cg %d\n", static_cast<int>(cgp->cg_cgx));
            panic("ffs_alloccg: map corrupted");
        }
    }
    // scanc returns how many bytes were left, counting the match: start 10, len 90 and loc 88 give
    // byte 12, so fragment 96.
    int32_t bno = (start + len - loc) * 8;
    cgp->cg_frotor = static_cast<uint32_t>(bno);
    // A map byte covers several blocks when fs_frag is below 8, so each block in the byte is tried
    // in turn.
    for (const int32_t end = bno + 8; bno < end; bno += fs->fs_frag) {
        // The map is shifted up one place so that a clear bit lies below the block's first
        // fragment. The field pattern covers the run and one neighbour on each side, so only a run
        // of exactly allocsiz matches. Both patterns then slide one fragment at a time: a run of 2
        // at offset 3 occupies shifted bits 4 and 5 and matches at pos 3.
        const int blk = static_cast<int>(ffs_mapbyte(fs, blksfree, static_cast<uint32_t>(bno))) << 1;
        int field = around[allocsiz];
        int subfield = inside[allocsiz];
        for (int pos = 0; pos <= fs->fs_frag - allocsiz; pos++) {
            if ((blk & field) == subfield) return bno + pos;
            field <<= 1;
            subfield <<= 1;
        }
    }
    kern::printf("bno = %d, fs = %s\n", static_cast<int>(bno), fs->fs_fsmnt);
    panic("ffs_alloccg: block not in map");
}

// ---------------------------------------------------------------------------
// Block and fragment allocation

namespace {

// The kernel's own requests come without a credential (or with one of the
// reserved ones): they act as the system, never as a user.
bool kernel_cred(kauth_cred_t cred) {
    return cred == nullptr || cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL;
}

// The kernel's own requests are logged as uid 0, since they have no credential to ask.
uid_t cred_uid(kauth_cred_t cred) { return kernel_cred(cred) ? 0 : kauth_cred_geteuid(cred); }

// True when the space beyond the fs_minfree reserve is used up and the caller may not dip into it.
// The order matters: kernel_cred must be tested before the credential is handed to kauth, because
// it may be null or a reserved value.
bool reserve_refused(struct fs* fs, kauth_cred_t cred) {
    return freespace(fs, fs->fs_minfree) <= 0 && !kernel_cred(cred) &&
           kauth_authorize_system(cred, KAUTH_SYSTEM_FS_RESERVEDSPACE, 0, nullptr, nullptr, nullptr) != 0;
}

// Does no locking itself; its callers release ms_lock before they call it.
int report_full(struct fs* fs, kauth_cred_t cred) {
    ffs_fserr(fs, cred_uid(cred), "file system full");
    uprintf("\n%s: write failed, file system is full\n", fs->fs_fsmnt);
    return ENOSPC;
}

// i_din holds a differently laid out inode for each format, so the mount's type must choose the
// member. The count is in DEV_BSIZE units, not in file system blocks.
inline int64_t dip_blocks(struct inode* ip) {
    return ip->i_mstate->ms_fstype == UFS1 ? ip->i_din.ffs1_din->di_blocks : ip->i_din.ffs2_din->di_blocks;
}
inline void dip_add_blocks(struct inode* ip, int64_t n) {
    if (ip->i_mstate->ms_fstype == UFS1)
        ip->i_din.ffs1_din->di_blocks += static_cast<int32_t>(n);
    else
        ip->i_din.ffs2_din->di_blocks += n;
}
// Valid only for direct blocks; lbn must lie between 0 and UFS_NDADDR - 1, which ffs_realloccg
// asserts.
inline ufs_daddr_t dip_db(struct inode* ip, ufs_daddr_t lbn) {
    return ip->i_mstate->ms_fstype == UFS1 ? ip->i_din.ffs1_din->di_db[lbn] : ip->i_din.ffs2_din->di_db[lbn];
}

// The old run of a moved fragment block goes back through the journal for
// metadata, so it cannot be reused before the move itself is committed.
void free_moved(struct inode* ip, ufs_daddr_t bno, long size) {
    struct fs* fs = ip->i_fs;
    struct mount* mp = ip->i_mstate->ms_mount;
    // The journal takes a device block address, while ffs_blkfree takes a fragment address; both
    // take the size in bytes.
    if (journaled(mp) && (ip->i_mode & kIFMT) != kIFREG) {
        (void)wapbl_register_deallocation(mp->mnt_wapbl, fsbtodb(fs, bno), size);
        return;
    }
    ffs_blkfree(fs, ip->i_devvp, bno, size, ip->i_number);
}

}  // namespace

int ffs_alloc(struct inode* ip, ufs_daddr_t lbn, ufs_daddr_t bpref, int size, int flags, kauth_cred_t cred, ufs_daddr_t* bnp) {
    struct fs* fs = ip->i_fs;
    KASSERT(mutex_owned(&ip->i_mstate->ms_lock));
    KASSERT(size > 0 && size <= fs->fs_bsize && fragoff(fs, size) == 0);
    *bnp = 0;
    // Only a whole-block request can be refused on this count; a smaller one may still fit in a
    // broken block.
    if (size == fs->fs_bsize && fs->fs_cstotal.cs_nbfree == 0) goto nospace;
    if (reserve_refused(fs, cred)) goto nospace;
    mutex_exit(&ip->i_mstate->ms_lock);
    {
        // The quota is charged before the space is found, with the lock dropped as the quota code
        // may sleep. Every later failure must give the charge back. When the charge itself fails
        // nothing has been taken, and the lock is already released as on every return.
        const int error = chkdq(ip, size / DEV_BSIZE, cred, 0);
        if (error != 0) return error;
    }
    mutex_enter(&ip->i_mstate->ms_lock);
    {
        // A preference comes from a neighbouring pointer, which may be
        // damaged: one outside the file system names no group.
        if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
        // Without a preference the search begins in the inode's own group, which keeps a file's
        // data near its inode.
        const uint32_t cg = bpref != 0 ? dtog(fs, bpref) : ino_to_cg(fs, ip->i_number);
        const ufs_daddr_t bno = ffs_hashalloc(ip, cg, bpref, size, flags, ffs_alloccg);
        if (bno > 0) {
            ms_lock_given_back(ip);
            // Only the inode's block count is updated here; storing the new address in a block
            // pointer is left to the caller through bnp.
            dip_add_blocks(ip, size / DEV_BSIZE);
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
            *bnp = bno;
            return 0;
        }
    }
    // The give-back may read or lock quota records: not under the lock.
    mutex_exit(&ip->i_mstate->ms_lock);
    (void)chkdq(ip, -(size / DEV_BSIZE), cred, FORCE);
    // A contiguous request can fail while there is plenty of space elsewhere, so the "file system
    // full" message would be misleading.
    if (flags & B_CONTIG) return ENOSPC;
    return report_full(fs, cred);
// Reached before the quota is charged, so there is nothing to give back.
nospace:
    mutex_exit(&ip->i_mstate->ms_lock);
    return report_full(fs, cred);
}

int ffs_realloccg(struct inode* ip, ufs_daddr_t lbprev, ufs_daddr_t bpref, int osize, int nsize, kauth_cred_t cred,
                  struct buf** bpp, ufs_daddr_t* blknop) {
    struct fs* fs = ip->i_fs;
    struct buf* bp = nullptr;
    KASSERT(mutex_owned(&ip->i_mstate->ms_lock));
    KASSERT(osize > 0 && osize <= fs->fs_bsize && fragoff(fs, osize) == 0);
    KASSERT(nsize > osize && nsize <= fs->fs_bsize && fragoff(fs, nsize) == 0);
    KASSERT(lbprev >= 0 && lbprev < UFS_NDADDR);
    // Cleared first so that no error return leaves a stale buffer in the caller's hands.
    if (bpp != nullptr) *bpp = nullptr;
    if (reserve_refused(fs, cred)) {
        mutex_exit(&ip->i_mstate->ms_lock);
        return report_full(fs, cred);
    }
    // Read under ms_lock, before it is dropped for the buffer and quota work below. Only a block
    // that already has an address can grow; zero is treated as corruption.
    const ufs_daddr_t bprev = dip_db(ip, lbprev);
    if (bprev < 0 || bprev >= fs->fs_size) {
        // A pointer from the disk that leads outside the file system.
        mutex_exit(&ip->i_mstate->ms_lock);
        return EIO;
    }
    if (bprev == 0) {
        kern::printf("dev = 0x%llx, bsize = %d, bprev = %lld, fs = %s\n", static_cast<unsigned long long>(ip->i_dev),
               static_cast<int>(fs->fs_bsize), static_cast<long long>(bprev), fs->fs_fsmnt);
        panic("ffs_realloccg: bad bprev");
    }
    mutex_exit(&ip->i_mstate->ms_lock);

    if (bpp != nullptr) {
        // The old contents are read before anything is allocated, so a read error leaves neither
        // quota nor space to undo. A caller that passes no bpp gets no buffer, and nothing is
        // read.
        const int error = bread(ip->i_vnode, lbprev, osize, nullptr, 0, &bp);
        if (error != 0) return error;
    }
    // Only the growth is charged: from 2048 to 6144 bytes with a DEV_BSIZE of 512 is 8 units. From
    // here on the buffer must be released on every failure.
    if (const int error = chkdq(ip, (nsize - osize) / DEV_BSIZE, cred, 0); error != 0) {
        if (bp != nullptr) brelse(bp, 0);
        return error;
    }

    // Hands back the grown buffer: the old bytes kept, the new tail zero.
    auto finish = [&](ufs_daddr_t bno) -> int {
        // Adds the growth alone, because the old fragments were counted when they were allocated.
        // That holds for a run that moved as well as for one extended in place.
        dip_add_blocks(ip, (nsize - osize) / DEV_BSIZE);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        if (bp != nullptr) {
            if (allocbuf(bp, nsize, 1) != 0) panic("ffs_realloccg: no memory to grow a buffer");
            // The grown part of the buffer holds whatever was in memory, so it is cleared before
            // it can reach the file or the disk.
            memset(static_cast<char*>(bp->b_data) + osize, 0, static_cast<size_t>(nsize - osize));
            mutex_enter(bp->b_objlock);
            bp->b_oflags |= BO_DONE;
            mutex_exit(bp->b_objlock);
            *bpp = bp;
        }
        if (blknop != nullptr) *blknop = bno;
        return 0;
    };

    const uint32_t cg = dtog(fs, bprev);
    mutex_enter(&ip->i_mstate->ms_lock);
    // Extending in place comes first: it copies nothing and frees nothing. A zero result leaves
    // the lock held, which the search below needs.
    if (const ufs_daddr_t bno = ffs_fragextend(ip, cg, bprev, osize, nsize); bno != 0) {
        ms_lock_given_back(ip);
        // An extended run keeps its address, so a buffer that maps to another one means the inode
        // and the buffer disagree.
        if (bp != nullptr && bp->b_blkno != fsbtodb(fs, bno)) panic("bad blockno");
        return finish(bno);
    }

    // Moving.  In time mode the file gets a whole block so that its next
    // growth extends in place; space mode takes exactly what is asked.
    if (bpref < 0 || bpref >= fs->fs_size) bpref = 0;
    int request;
    switch (fs->fs_optim) {
    case FS_OPTSPACE:
        request = nsize;
        // With fs_dsize 1000000 and fs_minfree 5, space mode ends when no more than 25000
        // fragments lie in broken blocks, and time mode ends at 30000. The gap keeps the mode from
        // flipping to and fro. A change takes effect at the next call, as request is already set.
        if (fs->fs_minfree >= 5 && fs->fs_cstotal.cs_nffree <= fs->fs_dsize * fs->fs_minfree / 200) {
            fs->fs_optim = FS_OPTTIME;
            if (ffs_log_changeopt)
                log(LOG_NOTICE, "%s: optimization changed from SPACE to TIME\n", fs->fs_fsmnt);
        }
        break;
    case FS_OPTTIME:
        request = fs->fs_bsize;
        if (fs->fs_cstotal.cs_nffree >= fs->fs_dsize * (fs->fs_minfree - 2) / 100) {
            fs->fs_optim = FS_OPTSPACE;
            if (ffs_log_changeopt)
                log(LOG_NOTICE, "%s: optimization changed from TIME to SPACE\n", fs->fs_fsmnt);
        }
        break;
    default:
        kern::printf("dev = 0x%llx, optim = %d, fs = %s\n", static_cast<unsigned long long>(ip->i_dev), static_cast<int>(fs->fs_optim),
               fs->fs_fsmnt);
        panic("ffs_realloccg: bad optim");
    }
    // cg is the group of the old run, but ffs_alloccg still checks whether bpref lies in it and
    // otherwise uses that group's rotor.
    const ufs_daddr_t bno = ffs_hashalloc(ip, cg, bpref, request, 0, ffs_alloccg);
    if (bno > 0) {
        ms_lock_given_back(ip);
        // The old run is given back only once the new one has been found; until then the file's
        // data has no other home.
        free_moved(ip, bprev, osize);
        // In time mode the unused end of the block is freed again: with 8 fragments allocated and
        // 3 needed, 5 are freed starting at bno + 3. Those stay free behind the run for the next
        // ffs_fragextend unless someone else takes them.
        if (nsize < request) free_moved(ip, bno + numfrags(fs, nsize), request - nsize);
        // Points the buffer at the new address, so that the data is written there and not over the
        // old run.
        if (bp != nullptr) bp->b_blkno = fsbtodb(fs, bno);
        return finish(bno);
    }
    // The search failed with the lock held. The old run is untouched, so returning the quota and
    // the buffer restores the earlier state.
    mutex_exit(&ip->i_mstate->ms_lock);
    (void)chkdq(ip, -((nsize - osize) / DEV_BSIZE), cred, FORCE);
    if (bp != nullptr) brelse(bp, 0);
    return report_full(fs, cred);
}

// ---------------------------------------------------------------------------
// Freeing

int ffs_check_bad_allocation(const char* func, struct fs* fs, ufs_daddr_t bno, long size, uint64_t dev, ino_t inum) {
    // The casts make a negative size very large, so it fails the first test. The last one rejects
    // a range that leaves its block: offset 6 with 3 fragments gives 9, more than a block of 8. A
    // bad shape panics, while a bad address is reported and returned as an error.
    if (static_cast<unsigned long>(size) > static_cast<unsigned long>(fs->fs_bsize) || fragoff(fs, size) != 0 ||
        fragnum(fs, bno) + numfrags(fs, size) > fs->fs_frag) {
        kern::printf("dev = 0x%llx, bno = %lld bsize = %d, size = %ld, fs = %s\n", static_cast<unsigned long long>(dev),
               static_cast<long long>(bno), static_cast<int>(fs->fs_bsize), size, fs->fs_fsmnt);
        panic("%s: bad size", func);
    }
    if (bno < 0 || bno >= fs->fs_size) {
        kern::printf("bad block %lld, ino %llu\n", static_cast<long long>(bno), static_cast<unsigned long long>(inum));
        ffs_fserr(fs, static_cast<uid_t>(inum), "bad block");
        return EINVAL;
    }
    return 0;
}

namespace {

// The mount state behind a device vnode, or behind a snapshot file.
struct ufs_mount_state* devvp_ump(struct vnode* devvp) {
    // A block device leads to whatever is mounted from it, which may be nothing, so callers must
    // be ready for null. Any other vnode is taken to be a snapshot file, whose inode knows its
    // mount.
    if (devvp->v_type == VBLK) {
        struct mount* mp = spec_node_getmountedfs(devvp);
        return mp != nullptr ? VFSTOUFS(mp) : nullptr;
    }
    return VTOI(devvp)->i_mstate;
}

dev_t devvp_dev(struct vnode* devvp) {
    if (devvp->v_type == VBLK) return spec_node_getrdev(devvp);
    return VTOI(devvp)->i_dev;
}

}  // namespace

void ffs_blkfree_common(struct ufs_mount_state* ump, struct fs* fs, uint64_t dev, struct buf* bp, ufs_daddr_t bno, long size,
                        bool devvp_is_snapshot) {
    // bp holds a header that the caller has checked and that belongs to the group of bno. The
    // caller keeps the buffer and writes it afterwards, also when nothing was freed. The range
    // must not leave its block.
    struct cg* cgp = static_cast<struct cg*>(bp->b_data);
    stamp_cg(fs, cgp);
    const uint32_t cg = dtog(fs, bno);
    const ufs_daddr_t cgbno = dtogd(fs, bno);
    uint8_t* blksfree = cg_blksfree(cgp);
    mutex_enter(&ump->ms_lock);
    if (size == fs->fs_bsize) {
        const int32_t fragno = static_cast<int32_t>(fragstoblks(fs, cgbno));
        // A block with even one free fragment cannot be freed whole, since that would count the
        // fragment twice.
        if (!ffs_isfreeblock(fs, blksfree, fragno)) {
            if (devvp_is_snapshot) {
                // A snapshot may free a block it never held; leave it.
                mutex_exit(&ump->ms_lock);
                return;
            }
            kern::printf("dev = 0x%llx, block = %lld, fs = %s\n", static_cast<unsigned long long>(dev),
                   static_cast<long long>(bno), fs->fs_fsmnt);
            panic("blkfree: freeing free block");
        }
        ffs_setblock(fs, blksfree, fragno);
        ffs_clusteracct(fs, cgp, fragno, 1);
        cgp->cg_cs.cs_nbfree++;
        fs->fs_cstotal.cs_nbfree++;
        cgsum(fs, cg).cs_nbfree++;
        ffs_old_rotblk_adjust(fs, cgp, cgbno, 1);
    } else {
        const ufs_daddr_t bbase = cgbno - fragnum(fs, cgbno);
        // The block's free runs are taken out of cg_frsum before the map changes and its new runs
        // are added afterwards, which handles joins with either neighbour. With fragments 4 and 5
        // free, freeing 6 removes a run of 2 and adds a run of 3.
        ffs_fragacct(fs, static_cast<int>(ffs_mapbyte(fs, blksfree, static_cast<uint32_t>(bbase))), cgp->cg_frsum, -1);
        const int frags = static_cast<int>(numfrags(fs, size));
        for (int i = 0; i < frags; i++) {
            if (isset(blksfree, cgbno + i)) {
                kern::printf("dev = 0x%llx, block = %lld, fs = %s\n", static_cast<unsigned long long>(dev),
                       static_cast<long long>(bno + i), fs->fs_fsmnt);
                panic("blkfree: freeing free frag");
            }
            setbit(blksfree, cgbno + i);
        }
        cgp->cg_cs.cs_nffree += frags;
        fs->fs_cstotal.cs_nffree += frags;
        cgsum(fs, cg).cs_nffree += frags;
        ffs_fragacct(fs, static_cast<int>(ffs_mapbyte(fs, blksfree, static_cast<uint32_t>(bbase))), cgp->cg_frsum, 1);
        const int32_t fragno = static_cast<int32_t>(fragstoblks(fs, bbase));
        // The last fragments to come back turn the block into a free block, and the fragment
        // counts move over to the block counts. With 5 of 8 already free, freeing 3 adds 3,
        // subtracts 8 and adds one block. Without this the space would never count as a whole
        // block again.
        if (ffs_isblock(fs, blksfree, fragno)) {
            cgp->cg_cs.cs_nffree -= fs->fs_frag;
            fs->fs_cstotal.cs_nffree -= fs->fs_frag;
            cgsum(fs, cg).cs_nffree -= fs->fs_frag;
            ffs_clusteracct(fs, cgp, fragno, 1);
            cgp->cg_cs.cs_nbfree++;
            fs->fs_cstotal.cs_nbfree++;
            cgsum(fs, cg).cs_nbfree++;
            ffs_old_rotblk_adjust(fs, cgp, bbase, 1);
        }
    }
    fs->fs_fmod = 1;
    active_clear(fs, cg);
    mutex_exit(&ump->ms_lock);
}

void ffs_blkfree_cg(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size) {
    struct ufs_mount_state* ump = devvp_ump(devvp);
    // Nothing is returned to the caller: with no mount, an address out of range, an unreadable
    // header or an unsound one, the range simply stays allocated.
    if (ump == nullptr || bno < 0 || bno >= fs->fs_size) return;
    const uint32_t cg = dtog(fs, bno);
    struct buf* bp;
    if (read_cg(devvp, fs, cg, B_MODIFY, &bp) != 0) return;
    if (!ffs_cg_sound(fs, static_cast<struct cg*>(bp->b_data), cg)) {
        brelse(bp, 0);
        return;
    }
    // Only a block device counts as the real file system here; on any other vnode, freeing a free
    // block is tolerated.
    ffs_blkfree_common(ump, fs, devvp_dev(devvp), bp, bno, size, devvp->v_type != VBLK);
    bdwrite(bp);
}

void ffs_blkfree_snap(struct fs* fs, struct vnode* snapvp, ufs_daddr_t bno, long size, ino_t inum) {
    struct inode* sip = VTOI(snapvp);
    struct ufs_mount_state* ump = sip->i_mstate;
    const dev_t dev = sip->i_dev;
    if (ffs_check_bad_allocation("ffs_blkfree_snap", fs, bno, size, dev, inum) != 0) return;
    const uint32_t cg = dtog(fs, bno);
    struct buf* bp;
    // The header is read through the snapshot file, where the disk address becomes a logical block
    // number of the file. The change therefore lands in the snapshot's copy of the group and not
    // in the live one.
    if (bread(snapvp, fragstoblks(fs, cgtod(fs, cg)), fs->fs_cgsize, nullptr, B_MODIFY, &bp) != 0) return;
    if (!ffs_cg_sound(fs, static_cast<struct cg*>(bp->b_data), cg)) {
        brelse(bp, 0);
        return;
    }
    ffs_blkfree_common(ump, fs, dev, bp, bno, size, true);
    bdwrite(bp);
}

// ---------------------------------------------------------------------------
// The discard queue.  A freed range stays allocated in the maps until the
// device has been told to discard it, so nothing can reuse it (and write
// to it) while the discard is in flight.

namespace {

void discard_enqueue(struct ffs_discard_queue* ts, struct ffs_discard_range* tp) {
    // The count goes up before the work is queued. The other way round, ffs_discardcb could finish
    // first and lower a count that was never raised, and a drain could miss the range.
    mutex_enter(&ts->dq_countlock);
    ts->dq_count++;
    mutex_exit(&ts->dq_countlock);
    workqueue_enqueue(ts->dq_wq, &tp->dr_work, nullptr);
}

}  // namespace

void ffs_blkfree_td(struct fs* fs, struct ffs_discard_range* tp) {
    ufs_daddr_t bno = tp->dr_bno;
    long todo = tp->dr_size;
    struct mount* mp = spec_node_getmountedfs(tp->dr_devvp);
    while (todo > 0) {
        // A merged range can span many blocks, but ffs_blkfree_cg takes at most one, so it is cut
        // at block boundaries. With 8 fragments to a block, 11 fragments starting at offset 5 go
        // back as 3 and then 8.
        const long chunk = min_of<long>(todo, (fs->fs_frag - fragnum(fs, bno)) * fs->fs_fsize);
        if (journaled(mp)) {
            // Each chunk gets a transaction of its own, which bounds the journal space a long
            // range needs. If one cannot begin, the rest of the range stays allocated.
            const int error = wapbl_begin(mp->mnt_wapbl, "ffs_blkfree_td", __LINE__);
            if (error != 0) {
                kern::printf("ffs: failed to begin wapbl transaction for discard: %d\n", error);
                return;
            }
        }
        ffs_blkfree_cg(fs, tp->dr_devvp, bno, chunk);
        if (journaled(mp)) wapbl_end(mp->mnt_wapbl);
        bno += numfrags(fs, chunk);
        todo -= chunk;
    }
}

void ffs_discardcb(struct work* wk, void* arg) {
    // The worker gets a pointer to dr_work and casts it to the range, so dr_work must stay the
    // first member.
    auto* tp = reinterpret_cast<struct ffs_discard_range*>(wk);
    auto* ts = static_cast<struct ffs_discard_queue*>(arg);
    struct fs* fs = ts->dq_fs;
    (void)VOP_FDISCARD(tp->dr_devvp, static_cast<int64_t>(tp->dr_bno) << fs->fs_fshift, tp->dr_size);
    // The discard is only a hint to the device; its result is ignored and the range is freed
    // either way. The shift above turns a fragment number into a byte offset: 100 with a shift of
    // 11 is 204800.
    ffs_blkfree_td(fs, tp);
    kmem_free(tp, sizeof *tp);
    mutex_enter(&ts->dq_countlock);
    ts->dq_count--;
    // Signalled under the lock that ffs_discard_finish holds while it checks the count, so the
    // wakeup cannot fall between its check and its sleep.
    if (ts->dq_draining && ts->dq_count == 0) cv_signal(&ts->dq_drained);
    mutex_exit(&ts->dq_countlock);
}

struct ffs_discard_queue* ffs_discard_init(struct vnode* devvp, struct fs* fs) {
    (void)devvp;
    auto* ts = static_cast<struct ffs_discard_queue*>(kmem_zalloc(sizeof(struct ffs_discard_queue), KM_SLEEPOK));
    if (ts == nullptr) return nullptr;
    if (workqueue_create(&ts->dq_wq, "trimwq", ffs_discardcb, ts, 0, 0, 0) != 0) {
        kmem_free(ts, sizeof *ts);
        return nullptr;
    }
    // The locks can be set up after the work queue because nothing is queued before the record is
    // returned.
    mutex_init(&ts->dq_pendinglock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&ts->dq_countlock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&ts->dq_drained, "trimwqcv");
    ts->dq_maxsize = FFS_DISCARD_MAXSIZE;
    ts->dq_fs = fs;
    return ts;
}

void ffs_discard_finish(struct ffs_discard_queue* ts, int flags) {
    (void)flags;
    mutex_enter(&ts->dq_countlock);
    if (ts->dq_count != 0) {
        ts->dq_draining = 1;
        // The wait releases dq_countlock, which lets the workers lower the count. Running out of
        // time only prints a message; destroying the queue below still waits for them.
        const int error = cv_timedwait(&ts->dq_drained, &ts->dq_countlock, mstohz(5000));
        if (error == EWOULDBLOCK) kern::printf("ffs_discarddata drain timeout\n");
    }
    mutex_exit(&ts->dq_countlock);

    // The pending range was never queued or counted, so the drain did not cover it. It is detached
    // under its lock and goes back to the maps without a discard.
    mutex_enter(&ts->dq_pendinglock);
    struct ffs_discard_range* td = ts->dq_pending;
    ts->dq_pending = nullptr;
    mutex_exit(&ts->dq_pendinglock);
    if (td != nullptr) {
        ffs_blkfree_td(ts->dq_fs, td);
        kmem_free(td, sizeof *td);
    }

    // Destroying the queue waits for ranges still being worked on, so none
    // outlives the record.
    workqueue_destroy(ts->dq_wq);
    cv_destroy(&ts->dq_drained);
    mutex_destroy(&ts->dq_pendinglock);
    mutex_destroy(&ts->dq_countlock);
    kmem_free(ts, sizeof *ts);
}

void ffs_blkfree(struct fs* fs, struct vnode* devvp, ufs_daddr_t bno, long size, ino_t inum) {
    // Snapshots are asked first, because one of them may take over the block; a nonzero answer
    // ends the free with the live maps unchanged.
    if (ffs_snapblkfree(fs, devvp, bno, size, inum) != 0) return;
    if (ffs_check_bad_allocation("ffs_blkfree", fs, bno, size, devvp_dev(devvp), inum) != 0) return;
    struct ufs_mount_state* ump = devvp_ump(devvp);
    struct ffs_discard_queue* ts = ump != nullptr ? ump->ms_discard : nullptr;
    // Without a discard queue the range goes back to the maps at once.
    if (ts == nullptr) {
        ffs_blkfree_cg(fs, devvp, bno, size);
        return;
    }

    // Files are truncated from the end, so a new range usually ends where
    // the pending one begins: only that direction is merged.
    mutex_enter(&ts->dq_pendinglock);
    if (struct ffs_discard_range* tp = ts->dq_pending; tp != nullptr) {
        // With a range at 108 pending, freeing 8 fragments at 100 makes one that starts at 100 and
        // is 8 longer. The limit is tested first, so a merged range never exceeds dq_maxsize.
        if (tp->dr_bno == bno + numfrags(fs, size) && tp->dr_size + size <= ts->dq_maxsize) {
            tp->dr_bno = bno;
            tp->dr_size += size;
            if (tp->dr_size < ts->dq_maxsize) {
                mutex_exit(&ts->dq_pendinglock);
                return;
            }
            // The merge reached the limit exactly. The range is queued below, and the zero size
            // says that nothing of the new one is left over.
            size = 0;
        }
        // Whoever clears dq_pending under the lock owns the range, so it can be queued after the
        // lock is dropped without being queued twice.
        ts->dq_pending = nullptr;
        mutex_exit(&ts->dq_pendinglock);
        discard_enqueue(ts, tp);
    } else {
        mutex_exit(&ts->dq_pendinglock);
    }
    if (size == 0) return;

    auto* tp = static_cast<struct ffs_discard_range*>(kmem_zalloc(sizeof(struct ffs_discard_range), KM_SLEEPOK));
    // The range may wait in dq_pending or in the queue long after this call, so the device vnode
    // must outlive it; ffs_discard_finish is where the last ranges are worked off.
    tp->dr_devvp = devvp;
    tp->dr_bno = bno;
    tp->dr_size = size;
    if (size < ts->dq_maxsize) {
        mutex_enter(&ts->dq_pendinglock);
        // The slot was left empty above, but another thread may have filled it while the lock was
        // dropped. In that case this range is queued by itself.
        if (ts->dq_pending == nullptr) {
            ts->dq_pending = tp;
            mutex_exit(&ts->dq_pendinglock);
            return;
        }
        mutex_exit(&ts->dq_pendinglock);
    }
    discard_enqueue(ts, tp);
}

// ---------------------------------------------------------------------------
// Re-marking a range allocated (undoing a deallocation)

int ffs_blkalloc(struct inode* ip, ufs_daddr_t bno, long size) {
    struct fs* fs = ip->i_fs;
    const int error = ffs_check_bad_allocation("ffs_blkalloc", fs, bno, size, ip->i_dev, ip->i_number);
    if (error != 0) return error;
    return ffs_blkalloc_ump(ip->i_mstate, bno, size);
}

// The reverse of ffs_blkfree_common, for space that is expected to be free. EBUSY means that part
// of it is in use, and then no map or count has changed.
int ffs_blkalloc_ump(struct ufs_mount_state* ump, ufs_daddr_t bno, long size) {
    struct fs* fs = ump->ms_fs;
    KASSERT(static_cast<unsigned long>(size) <= static_cast<unsigned long>(fs->fs_bsize) && fragoff(fs, size) == 0 &&
            fragnum(fs, bno) + numfrags(fs, size) <= fs->fs_frag);
    if (bno < 0 || bno >= fs->fs_size) return EIO;
    const uint32_t cg = dtog(fs, bno);
    struct buf* bp;
    if (const int error = read_cg(ump->ms_devvp, fs, cg, B_MODIFY, &bp); error != 0) return error;
    struct cg* cgp = static_cast<struct cg*>(bp->b_data);
    if (!ffs_cg_sound(fs, cgp, cg)) {
        brelse(bp, 0);
        return EIO;
    }
    cgp->cg_old_time = static_cast<int32_t>(time_second);
    cgp->cg_time = time_second;
    const ufs_daddr_t cgbno = dtogd(fs, bno);
    uint8_t* blksfree = cg_blksfree(cgp);

    mutex_enter(&ump->ms_lock);
    if (size == fs->fs_bsize) {
        const int32_t fragno = static_cast<int32_t>(fragstoblks(fs, cgbno));
        // The whole block must be free; a single allocated fragment refuses the request.
        if (!ffs_isblock(fs, blksfree, fragno)) {
            mutex_exit(&ump->ms_lock);
            brelse(bp, 0);
            return EBUSY;
        }
        ffs_clrblock(fs, blksfree, fragno);
        ffs_clusteracct(fs, cgp, fragno, -1);
        cgp->cg_cs.cs_nbfree--;
        fs->fs_cstotal.cs_nbfree--;
        cgsum(fs, cg).cs_nbfree--;
        ffs_old_rotblk_adjust(fs, cgp, cgbno, -1);
    } else {
        const int frags = static_cast<int>(numfrags(fs, size));
        // Every fragment is tested before any is taken, so a refusal halfway leaves nothing to put
        // back.
        for (int i = 0; i < frags; i++) {
            if (isclr(blksfree, cgbno + i)) {
                mutex_exit(&ump->ms_lock);
                brelse(bp, 0);
                return EBUSY;
            }
        }
        const ufs_daddr_t bbase = cgbno - fragnum(fs, cgbno);
        const int32_t fragno = static_cast<int32_t>(fragstoblks(fs, bbase));
        // The fragment accounting below works on a broken block only. Taking 3 fragments of a free
        // block of 8 first adds 8 and then subtracts 3, so one block less and 5 fragments more are
        // counted.
        if (ffs_isblock(fs, blksfree, fragno)) {
            // The whole block was free: it becomes fs_frag free fragments first.
            cgp->cg_cs.cs_nffree += fs->fs_frag;
            fs->fs_cstotal.cs_nffree += fs->fs_frag;
            cgsum(fs, cg).cs_nffree += fs->fs_frag;
            ffs_clusteracct(fs, cgp, fragno, -1);
            cgp->cg_cs.cs_nbfree--;
            fs->fs_cstotal.cs_nbfree--;
            cgsum(fs, cg).cs_nbfree--;
            ffs_old_rotblk_adjust(fs, cgp, bbase, -1);
        }
        // As when freeing, the block's old runs leave cg_frsum before the bits change and its new
        // runs enter it afterwards.
        ffs_fragacct(fs, static_cast<int>(ffs_mapbyte(fs, blksfree, static_cast<uint32_t>(bbase))), cgp->cg_frsum, -1);
        for (int i = 0; i < frags; i++) clrbit(blksfree, cgbno + i);
        cgp->cg_cs.cs_nffree -= frags;
        fs->fs_cstotal.cs_nffree -= frags;
        cgsum(fs, cg).cs_nffree -= frags;
        ffs_fragacct(fs, static_cast<int>(ffs_mapbyte(fs, blksfree, static_cast<uint32_t>(bbase))), cgp->cg_frsum, 1);
    }
    fs->fs_fmod = 1;
    active_clear(fs, cg);
    mutex_exit(&ump->ms_lock);
    bdwrite(bp);
    return 0;
}

// ---------------------------------------------------------------------------
// Inodes

namespace {

// The first inode of the group a new directory should go to; ms_lock held.
ino_t ffs_dirpref(struct inode* pip) REQUIRES(pip->i_mstate->ms_lock) {
    struct fs* fs = pip->i_fs;
    const uint32_t ncg = fs->fs_ncg;
    // The averages over all groups are rounded down and are the yardstick for every choice below.
    const int64_t avgifree = fs->fs_cstotal.cs_nifree / ncg;
    const int64_t avgbfree = fs->fs_cstotal.cs_nbfree / ncg;
    const int64_t avgndir = fs->fs_cstotal.cs_ndir / ncg;

    // First-level directories are spread: the emptiest group that still
    // has average room, searched from a random start.
    if (pip->i_vnode->v_vflag & VV_ROOT) {
        // The search accepts only a strictly smaller directory count, so among equal groups the
        // first one met wins. The random start keeps that from always being the lowest group; if
        // no group qualifies, the random one is used.
        const uint32_t prefcg = static_cast<uint32_t>(libkern::random() % ncg);
        uint32_t mincg = prefcg;
        int64_t minndir = fs->fs_ipg;
        auto consider = [&](uint32_t cg) {
            const struct csum& cs = cgsum(fs, cg);
            if (cs.cs_ndir < minndir && cs.cs_nifree >= avgifree && cs.cs_nbfree >= avgbfree) {
                mincg = cg;
                minndir = cs.cs_ndir;
            }
        };
        for (uint32_t cg = prefcg; cg < ncg; cg++) consider(cg);
        for (uint32_t cg = 0; cg < prefcg; cg++) consider(cg);
        return static_cast<ino_t>(fs->fs_ipg) * mincg;
    }

    // Deeper directories stay near their parent unless that group already
    // took many directories in a row or runs short of space.
    const int64_t maxndir = min_of<int64_t>(avgndir + fs->fs_ipg / 16, fs->fs_ipg);
    const int64_t minifree = max_of<int64_t>(avgifree - avgifree / 4, 1);
    const int64_t minbfree = max_of<int64_t>(avgbfree - avgbfree / 4, 1);
    const int64_t cgsize = static_cast<int64_t>(fs->fs_fsize) * fs->fs_fpg;
    // The expected size of a directory with its files. If the space in use per existing directory
    // is larger than the configured guess, that figure is taken instead.
    int64_t dirsize = static_cast<int64_t>(fs->fs_avgfilesize) * fs->fs_avgfpdir;
    if (avgndir != 0) {
        const int64_t curdirsize = (cgsize - avgbfree * fs->fs_bsize) / avgndir;
        if (dirsize < curdirsize) dirsize = curdirsize;
    }
    int64_t maxcontigdirs;
    // How many directories in a row a group may take before their files would fill it: 1000 free
    // blocks of 16384 bytes and 1 MiB per directory allow 15. The cap of 255 is also where
    // ffs_valloc stops its one-byte counters.
    if (cgsize < dirsize * 255)
        maxcontigdirs = dirsize > 0 ? avgbfree * fs->fs_bsize / dirsize : 255;
    else
        maxcontigdirs = 255;
    // A group must also have inodes enough for the files expected in those directories. The result
    // is at least 1, as with 0 no group could ever fit.
    if (fs->fs_avgfpdir > 0) maxcontigdirs = min_of<int64_t>(maxcontigdirs, fs->fs_ipg / fs->fs_avgfpdir);
    if (maxcontigdirs == 0) maxcontigdirs = 1;

    const uint32_t prefcg = ino_to_cg(fs, pip->i_number) % ncg;
    const uint8_t* contigdirs = fs->fs_contigdirs.get();
    auto fits = [&](uint32_t cg) {
        const struct csum& cs = cgsum(fs, cg);
        return cs.cs_ndir < maxndir && cs.cs_nifree >= minifree && cs.cs_nbfree >= minbfree &&
               contigdirs[cg] < maxcontigdirs;
    };
    for (uint32_t cg = prefcg; cg < ncg; cg++)
        if (fits(cg)) return static_cast<ino_t>(fs->fs_ipg) * cg;
    for (uint32_t cg = 0; cg < prefcg; cg++)
        if (fits(cg)) return static_cast<ino_t>(fs->fs_ipg) * cg;
    // No group met all the limits, so an average number of free inodes is enough, still starting
    // from the parent's group.
    for (uint32_t cg = prefcg; cg < ncg; cg++)
        if (cgsum(fs, cg).cs_nifree >= avgifree) return static_cast<ino_t>(fs->fs_ipg) * cg;
    for (uint32_t cg = 0; cg < prefcg; cg++)
        if (cgsum(fs, cg).cs_nifree >= avgifree) return static_cast<ino_t>(fs->fs_ipg) * cg;
    // Reached only when the summaries and the total disagree; the parent's group is then as good
    // as any.
    return static_cast<ino_t>(fs->fs_ipg) * prefcg;
}

}  // namespace

// Releases ms_lock only when it returns an inode, which the analysis
// cannot follow.
ufs_daddr_t ffs_nodealloccg(struct inode* ip, uint32_t cg, ufs_daddr_t ipref, int mode, int flags) NO_THREAD_SAFETY_ANALYSIS {
    (void)flags;
    struct ufs_mount_state* ump = ip->i_mstate;
    struct fs* fs = ip->i_fs;
    struct mount* mp = ump->ms_mount;
    const bool ufs2 = fs->fs_magic == FS_UFS2_MAGIC;
    const uint32_t ipg = static_cast<uint32_t>(fs->fs_ipg);
    struct buf* bp = nullptr;
    struct buf* ibp = nullptr;
    struct cg* cgp;
    uint8_t* inosused;
    // The inodes below `limit` have initialised blocks; with ibp held the
    // block starting at `seen` is being initialised in this call.
    uint32_t seen = 0;
    uint32_t limit = ipg;
    uint32_t i;

    KASSERT(mutex_owned(&ump->ms_lock));
    // A full group is refused without reading its header. The count is tested again once the
    // header is in, as the lock is dropped in between.
    if (cgsum(fs, cg).cs_nifree == 0) return 0;
    mutex_exit(&ump->ms_lock);

retry:
    if (read_cg(ip->i_devvp, fs, cg, B_MODIFY, &bp) != 0) goto fail;
    cgp = static_cast<struct cg*>(bp->b_data);
    if (!ffs_cg_sound(fs, cgp, cg) || cgp->cg_cs.cs_nifree == 0) goto fail;
    // On the second pass ibp holds the next uninitialised inode block. It may be used only if
    // cg_initediblk has not moved since it was chosen; otherwise that block may already hold live
    // inodes, and clearing it would destroy them.
    if (ibp != nullptr && cgp->cg_initediblk != seen) {
        // Someone initialised blocks of this group meanwhile.
        brelse(ibp, 0);
        ibp = nullptr;
    }
    // UFS2 inode blocks are initialised as they are needed. On UFS1 limit stays at the whole
    // group.
    if (ufs2 && ibp == nullptr) {
        seen = cgp->cg_initediblk;
        // A header may claim more than the group holds; never follow it
        // into the next group's inodes.
        const uint32_t inited = min_of(seen, ipg);
        const uint32_t niblk = min_of(cgp->cg_niblk, ipg);
        limit = inited;
        // Another block is prepared when fewer than one block's worth of initialised inodes is
        // left. With 64 inodes to a block and 128 initialised, 70 in use give 134 > 128 and the
        // next 64 are set up, while 60 give 124 and are not.
        if ((ipg - static_cast<uint32_t>(cgp->cg_cs.cs_nifree)) + INOPB(fs) > inited && inited < niblk &&
            inited + INOPB(fs) <= ipg) {
            // Reading the inode block may run a snapshot copy-on-write that
            // needs this header, so the header goes first.
            brelse(bp, 0);
            bp = nullptr;
            const ino_t first = static_cast<ino_t>(cg) * ipg + inited;
            if (ffs_getblk(ip->i_devvp, fsbtodb(fs, ino_to_fsba(fs, first)), FFS_NOBLK, fs->fs_bsize, false, &ibp) != 0)
                goto fail;
            // The new block's inodes count as usable in the second pass, which keeps this limit
            // because ibp is set.
            limit = inited + INOPB(fs);
            goto retry;
        }
    }
    stamp_cg(fs, cgp);
    inosused = cg_inosused(cgp);
    // Zero means no preference. The remainder is taken because ipref is a file system wide number
    // while the map is relative to the group.
    if (ipref != 0) {
        i = static_cast<uint32_t>(ipref % ipg);
        if (i < limit && isclr(inosused, i)) goto gotit;
    }
    {
        uint32_t irotor = cgp->cg_irotor;
        // The rotor comes from the disk and may also lie past the initialised inodes; it then
        // starts over.
        if (irotor >= limit) irotor = 0;
        uint32_t start = irotor / 8;
        uint32_t len = static_cast<uint32_t>(howmany64(limit - irotor, 8));
        // Skips the bytes whose eight inodes are all in use. The result is the number of bytes
        // left, counting the one that stopped it, and 0 when all are full.
        int loc = len > 0 ? skpc(0xff, len, &inosused[start]) : 0;
        if (loc == 0) {
            // Wraps round to the start of the map; the starting byte is included again.
            len = start + 1;
            start = 0;
            loc = skpc(0xff, len, &inosused[0]);
            if (loc == 0) {
                kern::printf("cg = %d, irotor = %d, fs = %s\n", static_cast<int>(cg), static_cast<int>(cgp->cg_irotor),
                       fs->fs_fsmnt);
                panic("ffs_nodealloccg: map corrupted");
            }
        }
        const uint32_t k = start + len - static_cast<uint32_t>(loc);
        // Inverted, a free inode is a set bit, and the lowest one is chosen. Byte 5 holding 0x17
        // becomes 0xe8, whose lowest set bit is 3, so i is 5 * 8 + 3 = 43.
        const unsigned map = inosused[k] ^ 0xffu;
        if (map == 0) {
            kern::printf("fs = %s\n", fs->fs_fsmnt);
            panic("ffs_nodealloccg: block not in map");
        }
        i = k * 8 + static_cast<uint32_t>(__builtin_ctz(map));
        if (i >= limit) {
            // The only clear bit lies past the initialised inodes, where
            // the counts said there would be room.
            kern::printf("cg = %d, irotor = %d, fs = %s\n", static_cast<int>(cg), static_cast<int>(cgp->cg_irotor),
                   fs->fs_fsmnt);
            panic("ffs_nodealloccg: map corrupted");
        }
        cgp->cg_irotor = i;
    }
gotit:
    // The journal is told about the inode before the maps show it as taken.
    if (journaled(mp)) wapbl_register_inode(mp->mnt_wapbl, static_cast<ino_t>(cg) * ipg + i, mode);
    if (ibp != nullptr) {
        // The block has never held inodes, so all of them are cleared and given a random
        // generation number between 1 and 0x40000000, never 0. cg_initediblk then moves past them,
        // which makes them valid for later calls.
        memset(ibp->b_data, 0, static_cast<size_t>(fs->fs_bsize));
        auto* dp2 = static_cast<struct ufs2_dinode*>(ibp->b_data);
        for (uint32_t n = 0; n < INOPB(fs); n++) dp2[n].di_gen = (cprng_fast32() & 0x7fffffff) / 2 + 1;
        cgp->cg_initediblk += INOPB(fs);
    }
    mutex_enter(&ump->ms_lock);
    active_clear(fs, cg);
    setbit(inosused, i);
    cgp->cg_cs.cs_nifree--;
    fs->fs_cstotal.cs_nifree--;
    cgsum(fs, cg).cs_nifree--;
    fs->fs_fmod = 1;
    // mode arrived through the size argument of ffs_hashalloc. Directories are counted separately
    // because ffs_dirpref spreads them by that count.
    if ((mode & kIFMT) == kIFDIR) {
        cgp->cg_cs.cs_ndir++;
        fs->fs_cstotal.cs_ndir++;
        cgsum(fs, cg).cs_ndir++;
    }
    mutex_exit(&ump->ms_lock);
    if (ibp != nullptr) {
        (void)bwrite(bp);
        bawrite(ibp);
    } else {
        bdwrite(bp);
    }
    return static_cast<ufs_daddr_t>(cg) * ipg + i;

fail:
    if (bp != nullptr) brelse(bp, 0);
    if (ibp != nullptr) brelse(ibp, 0);
    mutex_enter(&ump->ms_lock);
    return 0;
}

int ffs_valloc(struct vnode* pvp, int mode, kauth_cred_t cred, struct vnode** vpp) {
    struct inode* pip = VTOI(pvp);
    struct ufs_mount_state* ump = pip->i_mstate;
    struct fs* fs = pip->i_fs;
    struct mount* mp = pvp->v_mount;
    *vpp = nullptr;
    // The transaction covers the allocation only. It ends before the vnode is loaded, and the undo
    // of a failed load begins one of its own.
    if (journaled(mp)) {
        if (const int error = wapbl_begin(mp->mnt_wapbl, "ffs_valloc", __LINE__); error != 0) return error;
    }
    mutex_enter(&pip->i_mstate->ms_lock);
    ino_t ino;
    ino_t ipref = 0;
    if (fs->fs_cstotal.cs_nifree == 0) goto noinodes;
    {
        // A directory goes to the group ffs_dirpref picks, anything else as near as possible to
        // the directory it is made in. For group 0 ffs_dirpref returns 0, which names no inode but
        // still leads to group 0.
        ipref = (mode & kIFMT) == kIFDIR ? ffs_dirpref(pip) : pip->i_number;
        if (ipref >= static_cast<ino_t>(fs->fs_ncg) * static_cast<ino_t>(fs->fs_ipg)) ipref = 0;
        const uint32_t cg = ino_to_cg(fs, ipref);
        // Counts directories made in a row in a group, so that placement
        // moves on before one group fills with directories.
        uint8_t* contigdirs = fs->fs_contigdirs.get();
        // The counter stays between 0 and 255, so the one-byte value cannot wrap. Other files
        // lower it again, as they show that the group's directories are being filled.
        if ((mode & kIFMT) == kIFDIR) {
            if (contigdirs[cg] < 255) contigdirs[cg]++;
        } else {
            if (contigdirs[cg] > 0) contigdirs[cg]--;
        }
        // ffs_hashalloc has no parameter for a mode, so it travels in the size argument.
        ino = static_cast<ino_t>(ffs_hashalloc(pip, cg, static_cast<ufs_daddr_t>(ipref), mode, 0, ffs_nodealloccg));
        if (ino == 0) goto noinodes;
        ms_lock_given_back(pip);
    }
    if (journaled(mp)) wapbl_end(mp->mnt_wapbl);

    // A damaged map can offer the directory's own inode while our caller
    // holds its vnode locked: loading it would wait forever.
    if (ino == pip->i_number && rw_lock_held(&pvp->v_lock)) {
        kern::printf("ino %llu ipref %llu\n", static_cast<unsigned long long>(ino),
                     static_cast<unsigned long long>(ipref));
        panic("ffs_valloc: dup alloc");
    }
    {
        struct vnode* vp;
        // The inode is already marked as used at this point, so if its vnode cannot be loaded it
        // must be freed again.
        if (const int error = mp->mnt_op->vfs_vget(mp, ino, &vp); error != 0) {
            if (journaled(mp)) {
                if (wapbl_begin(mp->mnt_wapbl, "ffs_valloc", __LINE__) == 0) {
                    (void)ffs_freefile(mp, ino, mode);
                    wapbl_end(mp->mnt_wapbl);
                }
            } else {
                (void)ffs_freefile(mp, ino, mode);
            }
            return error;
        }
        struct inode* ip = VTOI(vp);
        const bool ufs1 = ump->ms_fstype == UFS1;
        // A free inode has mode 0. Any other value means the map offered an inode that is in use,
        // and going on would give two files one inode.
        if (ip->i_mode != 0) {
            if (ufs1)
                kern::printf("dmode %x mode %x dgen %x gen %x\n", ip->i_din.ffs1_din->di_mode, ip->i_mode,
                       static_cast<unsigned>(ip->i_din.ffs1_din->di_gen), static_cast<unsigned>(ip->i_gen));
            else
                kern::printf("dmode %x mode %x dgen %x gen %x\n", ip->i_din.ffs2_din->di_mode, ip->i_mode,
                       static_cast<unsigned>(ip->i_din.ffs2_din->di_gen), static_cast<unsigned>(ip->i_gen));
            kern::printf("size %llx blocks %llx\n", static_cast<unsigned long long>(ip->i_size),
                   static_cast<unsigned long long>(dip_blocks(ip)));
            kern::printf("ino %llu ipref %llu\n", static_cast<unsigned long long>(ino),
                   static_cast<unsigned long long>(ipref));
            panic("ffs_valloc: dup alloc");
        }
        // Blocks still counted on a free inode would be carried over to the new file, so the count
        // is reported and brought back to 0.
        if (const int64_t blocks = dip_blocks(ip); blocks != 0) {
            kern::printf("free inode %llu on %s had %lld blocks\n", static_cast<unsigned long long>(ino), fs->fs_fsmnt,
                   static_cast<long long>(blocks));
            dip_add_blocks(ip, -blocks);
        }
        ip->i_flag &= ~IN_SPACECOUNTED;
        ip->i_flags = 0;
        // The new generation number lets a file handle from the inode's earlier life be told apart
        // from the new file.
        ip->i_gen++;
        if (ufs1) {
            ip->i_din.ffs1_din->di_flags = 0;
            ip->i_din.ffs1_din->di_gen = ip->i_gen;
        } else {
            ip->i_din.ffs2_din->di_flags = 0;
            ip->i_din.ffs2_din->di_gen = ip->i_gen;
            struct timespec ts;
            vfs_timestamp(&ts);
            ip->i_din.ffs2_din->di_birthtime = ts.tv_sec;
            ip->i_din.ffs2_din->di_birthnsec = static_cast<int32_t>(ts.tv_nsec);
        }
        *vpp = vp;
        return 0;
    }

// The jumps here come with ms_lock held and the journal transaction still open; both must be
// released before the messages and the return.
noinodes:
    mutex_exit(&pip->i_mstate->ms_lock);
    if (journaled(mp)) wapbl_end(mp->mnt_wapbl);
    ffs_fserr(fs, cred_uid(cred), "out of inodes");
    uprintf("\n%s: create/symlink failed, no inodes free\n", fs->fs_fsmnt);
    return ENOSPC;
}

namespace {

// Clears inode ino in the header bp holds.  An inode already free is
// reported and, on a writable mount, stops the system; read-only, nothing
// changes.
void ffs_freefile_common(struct ufs_mount_state* ump, struct fs* fs, dev_t dev, struct buf* bp, ino_t ino, int mode,
                         bool devvp_is_snapshot) {
    struct cg* cgp = static_cast<struct cg*>(bp->b_data);
    struct mount* mp = ump->ms_mount;
    stamp_cg(fs, cgp);
    const uint32_t cg = ino_to_cg(fs, ino);
    // The map is indexed within the group: with 1024 inodes per group, inode 3100 is bit 28 of
    // group 3.
    const uint32_t i = static_cast<uint32_t>(ino % static_cast<ino_t>(fs->fs_ipg));
    uint8_t* inosused = cg_inosused(cgp);
    if (isclr(inosused, i)) {
        kern::printf("ifree: dev = 0x%llx, ino = %llu, fs = %s\n", static_cast<unsigned long long>(dev),
               static_cast<unsigned long long>(ino), fs->fs_fsmnt);
        if (fs->fs_ronly == 0) panic("ifree: freeing free inode");
        // Counting it free a second time would leave the counts above
        // the map.
        return;
    }
    clrbit(inosused, i);
    // Undoes the registration made in ffs_nodealloccg. A snapshot's copy of the map has no part in
    // the live journal and is left out.
    if (!devvp_is_snapshot && journaled(mp)) wapbl_unregister_inode(mp->mnt_wapbl, ino, mode);
    // The rotor only moves back, so that the next search meets the inode just freed.
    if (i < cgp->cg_irotor) cgp->cg_irotor = i;
    // The header's own count is guarded by the busy buffer; the totals and summaries need ms_lock.
    cgp->cg_cs.cs_nifree++;
    mutex_enter(&ump->ms_lock);
    fs->fs_cstotal.cs_nifree++;
    cgsum(fs, cg).cs_nifree++;
    if ((mode & kIFMT) == kIFDIR) {
        cgp->cg_cs.cs_ndir--;
        fs->fs_cstotal.cs_ndir--;
        cgsum(fs, cg).cs_ndir--;
    }
    fs->fs_fmod = 1;
    active_clear(fs, cg);
    mutex_exit(&ump->ms_lock);
}

// Inode numbers run from 0 to fs_ipg * fs_ncg - 1. One beyond that would index past the group
// summaries, so it stops the system before a header is read.
void check_ino_range(struct fs* fs, dev_t dev, ino_t ino) {
    if (ino >= static_cast<ino_t>(fs->fs_ipg) * static_cast<ino_t>(fs->fs_ncg))
        panic("ifree: range: dev = 0x%llx, ino = %llu, fs = %s", static_cast<unsigned long long>(dev),
              static_cast<unsigned long long>(ino), fs->fs_fsmnt);
}

}  // namespace

// The vnode serves only to find the mount; the inode to free is the one given by number.
int ffs_vfree(struct vnode* vp, ino_t ino, int mode) { return ffs_freefile(vp->v_mount, ino, mode); }

int ffs_freefile(struct mount* mp, ino_t ino, int mode) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    check_ino_range(fs, ump->ms_dev, ino);
    const uint32_t cg = ino_to_cg(fs, ino);
    struct buf* bp;
    if (const int error = read_cg(ump->ms_devvp, fs, cg, B_MODIFY, &bp); error != 0) return error;
    if (!ffs_cg_sound(fs, static_cast<struct cg*>(bp->b_data), cg)) {
        brelse(bp, 0);
        return 0;
    }
    ffs_freefile_common(ump, fs, ump->ms_dev, bp, ino, mode, false);
    bdwrite(bp);
    return 0;
}

// Frees the inode in the snapshot's copy of the map. The header is read through the snapshot file
// by logical block number, as ffs_blkfree_snap does.
int ffs_freefile_snap(struct fs* fs, struct vnode* snapvp, ino_t ino, int mode) {
    struct inode* sip = VTOI(snapvp);
    struct ufs_mount_state* ump = sip->i_mstate;
    check_ino_range(fs, sip->i_dev, ino);
    const uint32_t cg = ino_to_cg(fs, ino);
    struct buf* bp;
    if (const int error = bread(snapvp, fragstoblks(fs, cgtod(fs, cg)), fs->fs_cgsize, nullptr, B_MODIFY, &bp);
        error != 0)
        return error;
    if (!ffs_cg_sound(fs, static_cast<struct cg*>(bp->b_data), cg)) {
        brelse(bp, 0);
        return 0;
    }
    ffs_freefile_common(ump, fs, sip->i_dev, bp, ino, mode, true);
    bdwrite(bp);
    return 0;
}

// A query that changes nothing, so the header is read without B_MODIFY and released again. It
// answers true also when it cannot tell: number out of range, header unreadable or unsound.
bool ffs_checkfreefile(struct fs* fs, struct vnode* devvp, ino_t ino) {
    if (ino >= static_cast<ino_t>(fs->fs_ipg) * static_cast<ino_t>(fs->fs_ncg)) return true;
    const uint32_t cg = ino_to_cg(fs, ino);
    // A device is read by disk address and a snapshot file by logical block number, so the vnode's
    // type decides how the header's address is converted.
    const ufs_daddr_t cgbno = devvp->v_type == VBLK ? fsbtodb(fs, cgtod(fs, cg)) : fragstoblks(fs, cgtod(fs, cg));
    struct buf* bp;
    if (bread(devvp, cgbno, fs->fs_cgsize, nullptr, 0, &bp) != 0) return true;
    const struct cg* cgp = static_cast<const struct cg*>(bp->b_data);
    if (!ffs_cg_sound(fs, cgp, cg)) {
        brelse(bp, 0);
        return true;
    }
    // The answer is worked out before brelse, because the header may not be touched once its
    // buffer has been released.
    const bool ret = isclr(cg_inosused(cgp), ino % static_cast<ino_t>(fs->fs_ipg));
    brelse(bp, 0);
    return ret;
}
