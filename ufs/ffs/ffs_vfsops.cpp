// The fast file system as a mountable type: mounting and updating,
// unmounting, sync, statistics, inode loading, file handles, the root
// mount, suspension, the superblock and summary writers, and the module
// with its control nodes.
//
// A superblock is outside input: every field later used as a shift,
// divisor, loop bound or allocation size is bounded before the mount
// state is published (ffs_sbcheck), so a damaged image gives EINVAL, never
// a panic or a huge allocation.

#include <machine/atomic.h>
#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/dkio.h"
#include "sys/dkwedge.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/ffs_extern.h"
#include "sys/vnode.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

// The file-system credential.
#ifndef FSCRED
#define FSCRED NOCRED
#endif

namespace {

// fs_clean moves between these two marks. A writable mount shifts the field left by one, which
// takes the clean bit to the was-clean place, and unmount or a downgrade to read-only stores the
// clean mark again only if the was-clean bit is set at that time. A file system that was not clean
// when mounted therefore does not become clean just by being unmounted.
constexpr uint8_t kClean = FS_ISCLEAN;
constexpr uint8_t kWasClean = FS_WASCLEAN;
constexpr uint32_t kFlagSoftdep = FS_UNCLEAN_ACCEPTED;
// A superblock with a flag bit outside this mask may use a format this code does not understand,
// so mount and reload refuse it unless MNT_FORCE is given.
constexpr uint32_t kKnownFlags = FS_KNOWN_FLAGS;
// The byte offset at which an old UFS1 superblock without the updated
// fields is never accepted (it is the UFS2 location).
constexpr int64_t kUfs2Location = 65536;
// Used both to allocate and to free ms_oldfscompat, so the two sizes agree. It has to cover what
// ffs_oldfscompat_read stores there: FS_OLDFSCOMPAT_LEN bytes and three 32-bit words behind them.
constexpr size_t kOldCompatSize = FS_OLDFSCOMPAT_SIZE;
// Root-mount names are kept within this many bytes (NUL included), as
// the snapshot device's names are.
constexpr size_t kRootMntNameLen = 90;
// No file is larger, whatever a superblock claims: offsets rounded up to
// pages and blocks stay inside 64-bit arithmetic.
constexpr uint64_t kLargestFile = uint64_t{1} << 62;

// The device cache-flush request of a device fsync.
constexpr unsigned long kCacheSync = 0x80046476UL;


// Collects the nodes made by ffs_sysctl_setup so that module unload can remove them in one call.
struct sysctllog* ffs_sysctl_log;
// Stays null when the listener could not be registered; unload tests for that before
// unregistering.
kauth_listener_t ffs_snapshot_listener;

// The bounds of ffs_sbvalidate, and a file system that fits its device
// (a read past the device's end would fail later, mid-operation).
int ffs_sbcheck(const struct fs* fs, int64_t devsectors) {
    // The field checks come first because fsbtodb shifts by a superblock field, which has to be in
    // range by then. A devsectors of 0 means the device size is unknown and skips the second test;
    // reload passes 0 on purpose.
    const int error = ffs_sbvalidate(fs);
    if (error != 0) return error;
    if (devsectors > 0 && fsbtodb(fs, fs->fs_size) > devsectors) return EINVAL;
    return 0;
}

// Does nothing for UFS2 and for updated UFS1 superblocks. For the old layout it has to run before
// ffs_sbcheck, since it fills fs_size, fs_dsize, fs_csaddr and the totals that the check reads. A
// null save converts without keeping the original bytes, as the reload's trial copy needs.
void oldfscompat_read(struct fs* fs, uint8_t* save, int64_t sblockloc) {
    if (fs_is_old_ufs1(fs)) ffs_oldfscompat_read(fs, save, sblockloc);
}

// Sets the fields derived from the superblock in the mount state and
// the mount, at mount and at reload.
void ffs_publish_dirfmt(struct mount* mp, struct ufs_mount_state* ump, const struct fs* fs) {
    // The flag is set or cleared to match fs_maxsymlinklen, so a reload that finds a different
    // value also corrects a flag left by the earlier mount.
    ump->ms_maxsymlinklen = fs->fs_maxsymlinklen;
    ump->ms_dirblksiz = DIRBLKSIZ;
    if (fs->fs_maxsymlinklen > 0) mp->mnt_iflag |= IMNT_DTYPE;
    else mp->mnt_iflag &= ~IMNT_DTYPE;
}

// A device that cannot describe itself as a wedge counts as not being of this type, so the mount
// goes on.
bool wedge_is_appleufs(struct vnode* devvp) {
    struct dkwedge_record dkw;
    memset(&dkw, 0, sizeof dkw);
    if (getdiskinfo(devvp, &dkw) != 0) return false;
    return strcmp(dkw.wr_ptype, "appleufs") == 0;
}

// Bytes of the in-memory summary area with its appended arrays.
size_t summary_bytes(const struct fs* fs) {
    // The layout is the group records, then one 32-bit word per group if clusters are counted,
    // then one byte per group. With fs_cssize 64 and 4 groups that is 64 + 16 + 4 = 84 bytes, or
    // 68 without clusters. The size is worked out afresh when the area is freed, so fs_cssize,
    // fs_ncg and fs_contigsumsize must not change while mounted; ffs_reload refuses a superblock
    // where they differ.
    size_t size = static_cast<size_t>(fs->fs_cssize);
    if (fs->fs_contigsumsize > 0) size += static_cast<size_t>(fs->fs_ncg) * sizeof(int32_t);
    size += static_cast<size_t>(fs->fs_ncg) * sizeof(uint8_t);
    return size;
}

// Reads the summary area into space (fs_cssize bytes at its start), piece
// by piece, and sets the arrays behind it up.
int read_summary(struct vnode* devvp, struct fs* fs, uint8_t* space, kauth_cred_t cred) {
    // Rounds up to whole fragments, then reads a block at a time with a shorter last piece. With
    // fs_cssize 9000, 2048-byte fragments and 8 fragments per block, blks is 5, so there is one
    // read of 10240 bytes, of which 9000 are kept. The caller's area must hold at least fs_cssize
    // bytes; on an error it may be partly filled.
    const int32_t blks = static_cast<int32_t>((fs->fs_cssize + fs->fs_fsize - 1) / fs->fs_fsize);
    uint8_t* p = space;
    for (int32_t i = 0; i < blks; i += fs->fs_frag) {
        int32_t bsize = fs->fs_bsize;
        if (i + fs->fs_frag > blks) bsize = (blks - i) * fs->fs_fsize;
        struct buf* bp = nullptr;
        const int error = bread(devvp, fsbtodb(fs, fs->fs_csaddr + i), bsize, cred, 0, &bp);
        if (error != 0) return error;
        // The last piece may run past fs_cssize; only that much is kept.
        const size_t room = static_cast<size_t>(fs->fs_cssize) - static_cast<size_t>(p - space);
        const size_t n = static_cast<size_t>(bsize) < room ? static_cast<size_t>(bsize) : room;
        memcpy(p, bp->b_data, n);
        brelse(bp, 0);
        p += n;
    }
    return 0;
}

// Has to follow the same layout as summary_bytes. The 32-bit array sits directly behind the
// records, which is aligned because ffs_sbvalidate demands an fs_cssize divisible by 4; the byte
// array goes last because it needs no alignment. The cluster limits start at the largest value and
// the directory counts at zero.
void set_summary_arrays(struct fs* fs, uint8_t* space) {
    uint8_t* p = space + fs->fs_cssize;
    fs->fs_csp = reinterpret_cast<struct csum*>(space);
    if (fs->fs_contigsumsize > 0) {
        auto* lp = reinterpret_cast<int32_t*>(p);
        fs->fs_maxcluster = lp;
        for (uint32_t i = 0; i < fs->fs_ncg; i++) lp[i] = fs->fs_contigsumsize;
        p += static_cast<size_t>(fs->fs_ncg) * sizeof(int32_t);
    } else {
        fs->fs_maxcluster = nullptr;
    }
    fs->fs_contigdirs = p;
    memset(p, 0, static_cast<size_t>(fs->fs_ncg));
}

// Also takes a half-built state, in which the superblock, the summary area or the old-layout bytes
// are still null. The summary area is freed before the superblock because its size is computed
// from superblock fields. Nobody may hold ms_lock or use the state any more.
void ffs_free_mount_state(struct ufs_mount_state* ump) {
    struct fs* fs = ump->ms_fs;
    if (fs != nullptr) {
        if (fs->fs_csp != nullptr) kmem_free(fs->fs_csp.get(), summary_bytes(fs));
        kmem_free(fs, static_cast<size_t>(fs->fs_sbsize));
    }
    if (ump->ms_oldfscompat != nullptr) kmem_free(ump->ms_oldfscompat, kOldCompatSize);
    mutex_destroy(&ump->ms_lock);
    ffs_snapshot_fini(ump);
    kmem_free(ump, sizeof *ump);
}

// The attribute operations run inside a shared transaction, so that a
// suspension waits for them.
template <typename Args>
int ufs1_extattr_op(void* v, int (*op)(void*)) {
    // Args serves only to find the vnode in the untyped argument block; op gets the block
    // unchanged. A file system other than UFS1 is turned away before the transaction starts, so
    // there is nothing to end on that path.
    struct vnode* vp = static_cast<Args*>(v)->a_vp;
    struct mount* mp = vp->v_mount;
    if (VFSTOUFS(mp)->ms_fs->fs_magic != FS_UFS1_MAGIC) return EOPNOTSUPP;
    (void)fstrans_start(mp, FSTRANS_SHARED);
    const int error = op(v);
    fstrans_done(mp);
    return error;
}

}  // namespace

extern "C" {

// Counts ffs_init calls against ffs_done calls. The three caches below exist from the first init
// to the last done.
int ffs_initcount;
struct pool_cache* ffs_inode_cache;
struct pool_cache* ffs_dinode1_cache;
struct pool_cache* ffs_dinode2_cache;
// This and the next variable are exported as writable control nodes by ffs_sysctl_setup, so their
// values can change at run time.
int ffs_log_changeopt = 0;
int ufs_extattr_autocreate = 1024;

// ---- Building the mount.

int ffs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l) {
    // Builds the mount in this order: flush the device's cache, find a superblock, replay a
    // journal if there is one, convert and check the superblock, read the summaries, publish the
    // state in mp, then start journal and quotas. The caller has opened devvp and holds a
    // reference; on failure both remain the caller's to undo, and mnt_data is null again.
    kauth_cred_t cred = l != nullptr ? l->l_cred : NOCRED;
    const bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;
    struct ufs_mount_state* ump = nullptr;
    struct buf* bp = nullptr;
    struct fs* fs = nullptr;
    uint8_t* space = nullptr;
    bool trans = false;
    int64_t sblockloc = 0;
    int32_t sbsize = 0;
    uint64_t devsectors = 0;
    unsigned int secsize = 0;

    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // V_SAVE writes dirty buffers out before dropping the cache, so the reads below see what the
    // device holds and no earlier change is lost.
    int error = vinvalbuf(devvp, V_SAVE, cred, l, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    // An unknown size, or one counted in sectors of another length, cannot be compared with
    // fsbtodb results, so it becomes 0 and ffs_sbcheck leaves out the comparison.
    if (getdisksize(devvp, &devsectors, &secsize) != 0 || secsize != DEV_BSIZE) devsectors = 0;

    // Failures up to here return directly. Once this has succeeded they have to go through out,
    // which undoes it.
    error = fstrans_mount(mp);
    if (error != 0) return error;
    trans = true;
    ump = static_cast<struct ufs_mount_state*>(kmem_zalloc(sizeof *ump, KM_SLEEPOK));
    mutex_init(&ump->ms_lock, MUTEX_DEFAULT, SPL_NONE);
    error = ffs_snapshot_init(ump);
    // The state is taken apart by hand and ump set to null, because the common cleanup would call
    // ffs_snapshot_fini for a snapshot part that was never set up.
    if (error != 0) {
        mutex_destroy(&ump->ms_lock);
        kmem_free(ump, sizeof *ump);
        ump = nullptr;
        goto out;
    }
    ump->ms_ops = &ffs_ufsops;

    // Runs a second time only after a journal was opened for replay. By then mnt_wapbl_replay is
    // set, so the replay branch is not entered again and the loop ends.
    for (;;) {
        struct fs* cand = nullptr;
        // The search has no bound of its own: it ends at the -1 that closes sblock_try. A rejected
        // candidate reaches continue with its buffer still held, and the top of the next turn
        // releases it.
        for (int i = 0;; i++) {
            if (bp != nullptr) {
                brelse(bp, BC_NOCACHE);
                bp = nullptr;
            }
            if (sblock_try[i] == -1) {
                error = EINVAL;
                goto out;
            }
            // The table holds byte offsets while bread wants sectors: offset 65536 becomes sector
            // 128.
            error = bread(devvp, sblock_try[i] / DEV_BSIZE, SBLOCKSIZE, cred, 0, &bp);
            if (error != 0) goto out;
            cand = static_cast<struct fs*>(bp->b_data);
            sblockloc = sblock_try[i];
            if (cand->fs_magic == FS_UFS1_MAGIC) {
                if (cand->fs_old_flags & FS_FLAGS_UPDATED) {
                    // An updated superblock records where it lives. One found at another offset is
                    // a copy or a leftover, and accepting it would make later superblock writes go
                    // to the wrong place.
                    if (cand->fs_sblockloc != sblockloc) continue;
                } else if (sblockloc == kUfs2Location) {
                    continue;
                }
            } else if (cand->fs_magic == FS_UFS2_MAGIC) {
                if (cand->fs_sblockloc != sblockloc) continue;
            } else {
                continue;
            }
            sbsize = cand->fs_sbsize;
            // sbsize becomes an allocation size and a copy length just below, before ffs_sbcheck
            // has run, so it is bounded here; the buffer holds no more than SBLOCKSIZE bytes.
            if (sbsize < 1376 || sbsize > SBLOCKSIZE) continue;
            if (cand->fs_bsize > MAXBSIZE) {
                kern::printf("ffs_mountfs: block size (%d) > MAXBSIZE (%d)\n", static_cast<int>(cand->fs_bsize), MAXBSIZE);
                continue;
            }
            break;
        }
        fs = static_cast<struct fs*>(kmem_zalloc(static_cast<size_t>(sbsize), KM_SLEEPOK));
        memcpy(fs, bp->b_data, static_cast<size_t>(sbsize));
        // These flag bits have meaning only in memory. They are dropped on reading, and
        // ffs_sbupdate leaves them out when writing.
        fs->fs_flags &= ~FS_INTERNAL;
        // In-core words mean nothing as read.
        fs->fs_csp = nullptr;
        fs->fs_maxcluster = nullptr;
        fs->fs_contigdirs = nullptr;
        fs->fs_active = nullptr;
        // The name is printed before the mount replaces it: never past its field.
        fs->fs_fsmnt[sizeof fs->fs_fsmnt - 1] = '\0';
        ump->ms_fs = fs;

        // If the journal cannot be opened, an ordinary mount fails, while a forced one carries on
        // without a replay. A read-only mount does not write the log to the device; it keeps the
        // replay record in mnt_wapbl_replay, and a later upgrade to read-write writes it out from
        // there.
        if (mp->mnt_wapbl_replay == nullptr && (fs->fs_flags & FS_DOWAPBL)) {
            error = ffs_wapbl_replay_start(mp, fs, devvp);
            if (error != 0 && (mp->mnt_flag & MNT_FORCE) == 0) goto out;
            if (error == 0) {
                if (!ronly) {
                    kern::printf("%s: replaying log to disk\n", fs->fs_fsmnt);
                    error = wapbl_replay_write(mp->mnt_wapbl_replay, devvp);
                    if (error != 0) goto out;
                    // Stopped, not freed: its list of half-made inodes
                    // stays for the journal start to clean up.
                    wapbl_replay_stop(mp->mnt_wapbl_replay);
                    fs->fs_clean = kWasClean;
                } else {
                    kern::printf("%s: replaying log to memory\n", fs->fs_fsmnt);
                }
                // The replay changed what the device holds: search again.
                brelse(bp, BC_INVAL);
                bp = nullptr;
                kmem_free(fs, static_cast<size_t>(sbsize));
                fs = nullptr;
                ump->ms_fs = nullptr;
                continue;
            }
            error = 0;
        }
        break;
    }

    // Keeps the original bytes of the fields that the conversion overwrites, so that ffs_sbupdate
    // can put them back into the image it writes.
    if (fs_is_old_ufs1(fs)) ump->ms_oldfscompat = static_cast<uint8_t*>(kmem_alloc(kOldCompatSize, KM_SLEEPOK));
    oldfscompat_read(fs, ump->ms_oldfscompat, sblockloc);
    error = ffs_sbcheck(fs, static_cast<int64_t>(devsectors));
    if (error != 0) {
        kern::printf("ffs_mountfs: superblock at %lld is inconsistent\n", static_cast<long long>(sblockloc));
        goto out;
    }
    // ffs_loadvnode compares inode sizes with this copy, so it is taken only after the conversion
    // has capped the value and the check has passed.
    ump->ms_maxfilesize = fs->fs_maxfilesize;

    if (fs->fs_flags & ~kKnownFlags) {
        uprintf("%s: unknown ufs flags: 0x%08x%s\n", fs->fs_fsmnt, static_cast<unsigned>(fs->fs_flags),
                (mp->mnt_flag & MNT_FORCE) ? "" : ", not mounting");
        if ((mp->mnt_flag & MNT_FORCE) == 0) {
            error = EINVAL;
            goto out;
        }
    }
    // Counts left over on the device are dropped; ffs_statvfs would otherwise report them as free
    // space and free inodes.
    if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0) {
        fs->fs_pendingblocks = 0;
        fs->fs_pendinginodes = 0;
    }
    ump->ms_fstype = fs->fs_magic == FS_UFS1_MAGIC ? UFS1 : UFS2;
    // The buffer was read with SBLOCKSIZE bytes, but ffs_sbupdate asks for the same block with
    // fs_sbsize bytes. If the two differ the buffer is invalidated, so that no cached one of
    // another length stays behind.
    brelse(bp, sbsize < SBLOCKSIZE ? BC_INVAL : 0);
    bp = nullptr;

    if (wedge_is_appleufs(devvp)) {
        ump->ms_flags |= MS_APPLEUFS;
        error = EINVAL;
        goto out;
    }

    if (!ronly) {
        // Reads the last fragment, number fs_size - 1, to prove that the device really reaches the
        // end of the file system before anything is written. This also covers devices whose size
        // was unknown above.
        error = bread(devvp, fsbtodb(fs, fs->fs_size - 1), fs->fs_fsize, cred, 0, &bp);
        if (error != 0) goto out;
        brelse(bp, 0);
        bp = nullptr;
    }

    fs->fs_ronly = ronly ? 1 : 0;
    // The shift records that the file system is in use, and fs_fmod makes ffs_mount write that to
    // the device. A journaled file system already marked was-clean is left alone, because a
    // further shift would move the bit out of the place that unmount tests.
    if (!ronly && !((fs->fs_flags & FS_DOWAPBL) && (fs->fs_clean & kWasClean))) {
        fs->fs_fmod = 1;
        fs->fs_clean = static_cast<uint8_t>(fs->fs_clean << 1);
    }

    space = static_cast<uint8_t*>(kmem_zalloc(summary_bytes(fs), KM_SLEEPOK));
    error = read_summary(devvp, fs, space, cred);
    if (error != 0) {
        // Freed here because fs_csp does not point to it yet, so the common cleanup would not find
        // it. After set_summary_arrays the area belongs to the mount state.
        kmem_free(space, summary_bytes(fs));
        space = nullptr;
        goto out;
    }
    set_summary_arrays(fs, space);
    // Values that are zero, or negative when read as signed, get the same defaults as in the
    // old-layout conversion, which newer superblocks do not pass through.
    if (static_cast<int32_t>(fs->fs_avgfilesize) <= 0) fs->fs_avgfilesize = 16384;
    if (static_cast<int32_t>(fs->fs_avgfpdir) <= 0) fs->fs_avgfpdir = 64;
    fs->fs_active = nullptr;

    // From here VFSTOUFS(mp) finds the state, which the snapshot, statistics, journal and quota
    // calls below depend on.
    mp->mnt_data = ump;
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(devvp->v_specnode->sp_rdev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(ffs_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    mp->mnt_stat.f_namemax = UFS_MAXNAMLEN;
    ffs_publish_dirfmt(mp, ump, fs);
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_fs_bshift = fs->fs_bshift;
    mp->mnt_dev_bshift = 9;
    // Downgrades to read-only are handled by the update path.
    mp->mnt_iflag |= IMNT_MPSAFE | IMNT_CAN_RWTORO;
    ump->ms_dev = devvp->v_specnode->sp_rdev;
    ump->ms_mount = mp;
    ump->ms_devvp = devvp;
    ump->ms_nindir = static_cast<unsigned long>(fs->fs_nindir);
    // The lowest set bit gives the logarithm because ffs_sbvalidate ties fs_nindir to a power of
    // two. With 16384-byte blocks and 8-byte pointers, fs_nindir is 2048, __builtin_ffs gives 12
    // and the result is 11.
    ump->ms_lognindir = static_cast<unsigned long>(__builtin_ffs(fs->fs_nindir) - 1);
    // Shift from fragments to 512-byte sectors: 2048-byte fragments have fs_fshift 11, so the
    // shift is 2 and fragment 10 starts at sector 40.
    ump->ms_fsbtodb = static_cast<unsigned long>(fs->fs_fshift - 9);
    ump->ms_seqinc = static_cast<unsigned long>(fs->fs_frag);
    for (struct vnode*& qvp : ump->ms_quotavp) qvp = nullptr;
    spec_node_setmountedfs(devvp, mp);

    if (!ronly) {
        if (fs->fs_snapinum[0] != 0) ffs_snapshot_mount(mp);
        (void)ffs_statvfs(mp, &mp->mnt_stat);
        error = ffs_wapbl_start(mp);
        if (error == 0) error = ffs_quota2_mount(mp);
        if (error != 0) {
            // Placing a journal loads the root and the journal file: no
            // vnode may outlive the mount state it points into.
            (void)vflush(mp, nullptr, FORCECLOSE);
            mp->mnt_data = nullptr;
            goto out;
        }
    }
    // Comes last because nothing after it can fail, so the error exit needs no step to undo it.
    if (mp->mnt_flag & MNT_DISCARD) ump->ms_discard = ffs_discard_init(devvp, fs);
    return 0;

out:
    // Error exit for everything after fstrans_mount. The steps test what exists, so it can be
    // reached from any stage. A non-null ms_devvp tells that the device vnode may already point at
    // this mount, and the superblock is freed through ms_fs together with the state.
    if (mp->mnt_wapbl_replay != nullptr) {
        wapbl_replay_stop(mp->mnt_wapbl_replay);
        wapbl_replay_free(mp->mnt_wapbl_replay);
        mp->mnt_wapbl_replay = nullptr;
    }
    if (trans) fstrans_unmount(mp);
    if (ump != nullptr && ump->ms_devvp != nullptr) spec_node_setmountedfs(devvp, nullptr);
    if (bp != nullptr) brelse(bp, BC_INVAL);
    if (ump != nullptr) {
        ffs_free_mount_state(ump);
    } else if (fs != nullptr) {
        kmem_free(fs, static_cast<size_t>(sbsize));
    }
    mp->mnt_data = nullptr;
    return error;
}

// ---- Mount and update.

int ffs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    // Serves three requests: reporting the arguments, changing a live mount, and making a new one.
    // The device reference obtained below is kept only by a new mount that succeeds; an update
    // gives it back because the mount has held its own since the first time.
    struct lwp* l = curlwp;
    auto* args = static_cast<struct ufs_args*>(data);
    struct vnode* devvp = nullptr;
    int error = 0;

    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    struct ufs_mount_state* ump = VFSTOUFS(mp);

    if (mp->mnt_flag & MNT_GETARGS) {
        if (ump == nullptr) return EIO;
        args->fspec = nullptr;
        *data_len = sizeof *args;
        return 0;
    }

    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    if (update && ump == nullptr) return EIO;
    error = vfs_mount_device(mp, args->fspec, update ? ump->ms_devvp : nullptr, &devvp);
    if (error != 0) return error;

    int accessmode = VREAD;
    // Write access to the device is demanded for a new writable mount and for an upgrade. A
    // downgrade or a read-only mount needs read access alone.
    if ((!update && (mp->mnt_flag & MNT_RDONLY) == 0) || (update && (mp->mnt_iflag & IMNT_WANTRDWR)))
        accessmode |= VWRITE;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp, devvp,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(accessmode)));
    (void)VOP_UNLOCK(devvp);
    if (error != 0) {
        vrele(devvp);
        return error;
    }

    // A mount that is and stays read-only has no use for a journal. Clearing the flag here also
    // leads the update path below to stop a running one on a downgrade.
    if ((mp->mnt_flag & MNT_RDONLY) && (mp->mnt_iflag & IMNT_WANTRDWR) == 0) mp->mnt_flag &= ~MNT_LOG;

    struct fs* fs = nullptr;
    if (!update) {
        // The same mode is used for the close after a failed mount, so that the open and the close
        // match.
        const int xflags = FREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : FWRITE);
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        error = VOP_OPEN(devvp, xflags, FSCRED);
        (void)VOP_UNLOCK(devvp);
        if (error == 0) {
            error = ffs_mountfs(devvp, mp, l);
            if (error != 0) {
                (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
                (void)VOP_CLOSE(devvp, xflags, NOCRED);
                (void)VOP_UNLOCK(devvp);
            }
        }
        if (error != 0) {
            vrele(devvp);
            return error;
        }
        // The mount keeps the reference until it is unmounted.
        ump = VFSTOUFS(mp);
        fs = ump->ms_fs;
    } else {
        // The mount already holds the device.
        vrele(devvp);
        fs = ump->ms_fs;
        // Downgrade to read-only: files open for writing are flushed, then summaries and
        // superblock are written inside a journal transaction. The clean mark is stored only if
        // the summary write succeeded and the file system was clean when it became writable.
        if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
            int flags = WRITECLOSE;
            if (mp->mnt_flag & MNT_FORCE) flags |= FORCECLOSE;
            error = ffs_flushfiles(mp, flags, l);
            if (error == 0) error = UFS_WAPBL_BEGIN(mp);
            if (error == 0) {
                if (ffs_cgupdate(ump, MNT_WAIT) == 0 && (fs->fs_clean & kWasClean)) {
                    if (mp->mnt_flag & MNT_SOFTDEP) fs->fs_flags &= ~kFlagSoftdep;
                    fs->fs_clean = kClean;
                    (void)ffs_sbupdate(ump, MNT_WAIT);
                }
                UFS_WAPBL_END(mp);
            }
            if (error != 0) return error;
        }
        if ((mp->mnt_flag & MNT_LOG) == 0) {
            error = ffs_wapbl_stop(mp, (mp->mnt_flag & MNT_FORCE) != 0);
            if (error != 0) return error;
        }
        // Done only after the journal has stopped, so a failure in the flush or the stop returns
        // with the in-core superblock still writable. fs_fmod is cleared together with setting
        // fs_ronly because ffs_sync panics on a read-only file system that is marked modified.
        if (fs->fs_ronly == 0 && (mp->mnt_flag & MNT_RDONLY)) {
            fs->fs_fmod = 0;
            fs->fs_ronly = 1;
        }
        if (mp->mnt_flag & MNT_RELOAD) {
            error = ffs_reload(mp, l->l_cred, l);
            if (error != 0) return error;
        }
        // An upgrade that fails later leaves the superblock as it was.
        bool upgraded = false;
        const uint8_t clean_before_upgrade = fs->fs_clean;
        if (fs->fs_ronly && (mp->mnt_iflag & IMNT_WANTRDWR)) {
            // A refused upgrade leaves the superblock as read-only as the
            // mount stays.
            const uint8_t saved_clean = fs->fs_clean;
            upgraded = true;
            fs->fs_clean = static_cast<uint8_t>(fs->fs_clean << 1);
            fs->fs_ronly = 0;
            fs->fs_fmod = 1;
            // The log was replayed only to memory while the mount was read-only, so it has to
            // reach the device before the first new write. Without the record kept from that time
            // there is nothing to replay, and the upgrade is refused with EFTYPE.
            if (fs->fs_flags & FS_DOWAPBL) {
                const char* nm = mp->mnt_stat.f_mntonname;
                if (mp->mnt_wapbl_replay == nullptr) {
                    kern::printf("%s: log corrupted; replay cancelled\n", nm);
                    error = EFTYPE;
                } else {
                    kern::printf("%s: replaying log to disk\n", nm);
                    error = wapbl_replay_write(mp->mnt_wapbl_replay, devvp);
                    if (error == 0) {
                        // The journal start below cleans up its inodes.
                        wapbl_replay_stop(mp->mnt_wapbl_replay);
                        fs->fs_clean = kWasClean;
                    }
                }
                if (error != 0) {
                    fs->fs_clean = saved_clean;
                    fs->fs_ronly = 1;
                    fs->fs_fmod = 0;
                    return error;
                }
            }
            if (fs->fs_snapinum[0] != 0) ffs_snapshot_mount(mp);
        }
        error = ffs_wapbl_start(mp);
        if (error != 0) return error;
        if (fs->fs_ronly == 0) {
            error = ffs_quota2_mount(mp);
            if (error != 0) {
                if (upgraded) {
                    fs->fs_clean = clean_before_upgrade;
                    fs->fs_ronly = 1;
                    fs->fs_fmod = 0;
                }
                return error;
            }
        }
        if ((mp->mnt_flag & MNT_DISCARD) && ump->ms_discard == nullptr)
            ump->ms_discard = ffs_discard_init(devvp, fs);
        // An update that names no device changes flags only, so the mount names stay as they are.
        if (args->fspec == nullptr) return 0;
    }

    error = set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, l);
    if (error == 0) strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, sizeof fs->fs_fsmnt);
    fs->fs_flags &= ~kFlagSoftdep;
    // Set by a writable mount or an upgrade: the in-use state of fs_clean reaches the device here,
    // before ordinary work begins. If the was-clean bit is missing, the user is told to run fsck
    // and fs_time is not renewed.
    if (fs->fs_fmod != 0) {
        fs->fs_fmod = 0;
        if (fs->fs_clean & kWasClean) {
            fs->fs_time = time_second;
        } else {
            kern::printf("%s: file system not clean (fs_clean=%#x); please fsck(8)\n", mp->mnt_stat.f_mntfromname,
                         fs->fs_clean);
            kern::printf("%s: lost blocks %lld files %d\n", mp->mnt_stat.f_mntfromname,
                         static_cast<long long>(fs->fs_pendingblocks), static_cast<int>(fs->fs_pendinginodes));
        }
        if (UFS_WAPBL_BEGIN(mp) == 0) {
            (void)ffs_cgupdate(ump, MNT_WAIT);
            UFS_WAPBL_END(mp);
        }
    }
    if (mp->mnt_flag & MNT_SOFTDEP) {
        kern::printf("%s: `-o softdep' is no longer supported, consider `-o log'\n", mp->mnt_stat.f_mntfromname);
        mp->mnt_flag &= ~MNT_SOFTDEP;
    }
    return error;
}

// ---- Reload of a read-only mount.

namespace {

// Skips vnodes that carry no inode yet or no longer, as there is nothing to reload for them.
bool reload_selector(void*, struct vnode* vp) { return vp->v_data != nullptr && vp->v_type != VNON; }

}  // namespace

int ffs_reload(struct mount* mp, kauth_cred_t cred, struct lwp* l) {
    // Takes over a superblock, summaries and inodes that changed on the device under a read-only
    // mount. The in-core superblock is overwritten in place and not replaced, because loaded
    // inodes point to it through i_fs.
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EINVAL;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct vnode* devvp = ump->ms_devvp;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // Without V_SAVE cached buffers are thrown away and not written, since the device now holds
    // the newer data. A read-only mount should have nothing dirty, hence the panic on failure.
    int error = vinvalbuf(devvp, 0, cred, l, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) panic("ffs_reload: dirty1");

    struct fs* fs = ump->ms_fs;
    struct buf* bp = nullptr;
    error = bread(devvp, fs->fs_sblockloc / DEV_BSIZE, fs->fs_sbsize, NOCRED, 0, &bp);
    if (error != 0) return error;
    // The new superblock is examined in a separate copy, so a rejected one leaves the live
    // superblock untouched.
    auto* newfs = static_cast<struct fs*>(kmem_alloc(static_cast<size_t>(fs->fs_sbsize), KM_SLEEPOK));
    memcpy(newfs, bp->b_data, static_cast<size_t>(fs->fs_sbsize));
    brelse(bp, 0);
    bp = nullptr;
    // The new copy must agree with the old one on everything the mount
    // state and the in-core arrays were sized by.
    if ((newfs->fs_magic != FS_UFS1_MAGIC && newfs->fs_magic != FS_UFS2_MAGIC) || newfs->fs_bsize > MAXBSIZE ||
        newfs->fs_bsize < 1376 || newfs->fs_magic != fs->fs_magic || newfs->fs_sbsize != fs->fs_sbsize ||
        newfs->fs_ncg != fs->fs_ncg || newfs->fs_cssize != fs->fs_cssize ||
        newfs->fs_contigsumsize != fs->fs_contigsumsize || newfs->fs_bsize != fs->fs_bsize ||
        newfs->fs_fsize != fs->fs_fsize || newfs->fs_ipg != fs->fs_ipg || newfs->fs_fpg != fs->fs_fpg) {
        kmem_free(newfs, static_cast<size_t>(fs->fs_sbsize));
        return EIO;
    }
    newfs->fs_flags &= ~FS_INTERNAL;
    const int64_t sblockloc = fs->fs_sblockloc;
    {
        // Conversion and check run on a throwaway copy, so newfs keeps its bytes as read. The real
        // conversion further down can then save the original old-layout fields into
        // ms_oldfscompat.
        struct fs probe;
        memcpy(&probe, newfs, sizeof probe);
        oldfscompat_read(&probe, nullptr, sblockloc);
        if (ffs_sbcheck(&probe, 0) != 0) {
            kmem_free(newfs, static_cast<size_t>(fs->fs_sbsize));
            return EIO;
        }
    }
    // The arrays stay allocated and are used again, which is possible because the sizes were
    // compared above. Without these lines the copy below would replace the pointers with whatever
    // the device held and lose the memory.
    newfs->fs_csp = fs->fs_csp;
    newfs->fs_maxcluster = fs->fs_maxcluster;
    newfs->fs_contigdirs = fs->fs_contigdirs;
    newfs->fs_active = fs->fs_active;
    newfs->fs_ronly = fs->fs_ronly;
    memcpy(fs, newfs, static_cast<size_t>(fs->fs_sbsize));
    kmem_free(newfs, static_cast<size_t>(fs->fs_sbsize));
    fs->fs_fsmnt[sizeof fs->fs_fsmnt - 1] = '\0';

    ump->ms_flags &= ~MS_APPLEUFS;
    if (wedge_is_appleufs(devvp)) {
        ump->ms_flags |= MS_APPLEUFS;
        return EIO;
    }
    ffs_publish_dirfmt(mp, ump, fs);
    oldfscompat_read(fs, ump->ms_oldfscompat, sblockloc);
    if (static_cast<int32_t>(fs->fs_avgfilesize) <= 0) fs->fs_avgfilesize = 16384;
    if (static_cast<int32_t>(fs->fs_avgfpdir) <= 0) fs->fs_avgfpdir = 64;

    // ffs_statvfs reads the pending counts under this lock, so they are changed under it too.
    mutex_enter(&ump->ms_lock);
    ump->ms_maxfilesize = fs->fs_maxfilesize;
    if (fs->fs_flags & ~kKnownFlags) {
        uprintf("%s: unknown ufs flags: 0x%08x%s\n", fs->fs_fsmnt, static_cast<unsigned>(fs->fs_flags),
                (mp->mnt_flag & MNT_FORCE) ? "" : ", not mounting");
        if ((mp->mnt_flag & MNT_FORCE) == 0) {
            mutex_exit(&ump->ms_lock);
            return EINVAL;
        }
    }
    if (fs->fs_pendingblocks != 0 || fs->fs_pendinginodes != 0) {
        fs->fs_pendingblocks = 0;
        fs->fs_pendinginodes = 0;
    }
    mutex_exit(&ump->ms_lock);

    (void)ffs_statvfs(mp, &mp->mnt_stat);
    // Reads into the existing summary area, whose size still fits because fs_cssize was required
    // to be the same. The cluster limits go back to the largest value, as they may not match the
    // new contents.
    error = read_summary(devvp, fs, reinterpret_cast<uint8_t*>(fs->fs_csp.get()), NOCRED);
    if (error != 0) return error;
    if (fs->fs_contigsumsize > 0) {
        for (uint32_t i = 0; i < fs->fs_ncg; i++) fs->fs_maxcluster[i] = fs->fs_contigsumsize;
    }

    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, reload_selector, nullptr)) != nullptr) {
        // Unused vnodes are simply recycled and will be loaded afresh when next needed. Those
        // still in use keep their identity: their cached data is dropped and the inode is read
        // again from its block. A read error ends the loop through break, so that the iterator is
        // still destroyed.
        if (vrecycle(vp)) continue;
        if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
            vrele(vp);
            continue;
        }
        if (vinvalbuf(vp, 0, cred, l, false, 0) != 0) panic("ffs_reload: dirty2");
        struct inode* ip = VTOI(vp);
        error = bread(devvp, fsbtodb(fs, ino_to_fsba(fs, ip->i_number)), fs->fs_bsize, NOCRED, 0, &bp);
        if (error != 0) {
            vput(vp);
            break;
        }
        ffs_load_inode(bp, ip, fs, ip->i_number);
        brelse(bp, 0);
        bp = nullptr;
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    return error;
}

// ---- Unmount and flush.

int ffs_unmount(struct mount* mp, int mntflags) {
    // Steps that can fail come first: flushing the files, writing the clean mark, stopping the
    // journal. Their error returns all lie before the device is closed and the state freed, so
    // after a failed unmount mnt_data still points to valid state.
    struct lwp* l = curlwp;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    int flags = 0;

    if (ump->ms_discard != nullptr) {
        ffs_discard_finish(ump->ms_discard, 0);
        ump->ms_discard = nullptr;
    }
    if (mntflags & MNT_FORCE) flags |= FORCECLOSE;
    int error = ffs_flushfiles(mp, flags, l);
    if (error != 0) return error;
    if (UFS_WAPBL_BEGIN(mp) == 0) {
        // The clean mark goes out in a second superblock write, after the summaries were written
        // without error. Writing it earlier could leave a file system marked clean whose summaries
        // are out of date.
        if (fs->fs_ronly == 0 && ffs_cgupdate(ump, MNT_WAIT) == 0 && (fs->fs_clean & kWasClean)) {
            fs->fs_fmod = 0;
            fs->fs_clean = kClean;
            (void)ffs_sbupdate(ump, MNT_WAIT);
        }
        UFS_WAPBL_END(mp);
    }
    if (mp->mnt_wapbl_replay != nullptr) {
        wapbl_replay_stop(mp->mnt_wapbl_replay);
        wapbl_replay_free(mp->mnt_wapbl_replay);
        mp->mnt_wapbl_replay = nullptr;
    }
    error = ffs_wapbl_stop(mp, doforce && (mntflags & MNT_FORCE));
    if (error != 0) return error;

    struct vnode* devvp = ump->ms_devvp;
    // A device vnode that has been revoked has become VBAD and no longer carries the device data
    // this call would change.
    if (devvp->v_type != VBAD) spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(devvp, fs->fs_ronly ? FREAD : FREAD | FWRITE, NOCRED);
    vput(devvp);
    // Has to follow the close, which still reads fs_ronly to pick the mode the device was opened
    // with. The vput above released the device reference held since the mount.
    ffs_free_mount_state(ump);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    fstrans_unmount(mp);
    return 0;
}

int ffs_flushfiles(struct mount* mp, int flags, struct lwp* l) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    // With the global switch off, a forced request is handled like an ordinary one: busy vnodes
    // and write errors then make it fail.
    if (!doforce) flags &= ~FORCECLOSE;
    // Quotas and attribute backing files hold vnodes of this file system, so they are let go
    // first; otherwise the flushes below would find those vnodes busy.
    int error = quota1_umount(mp, flags);
    if (error != 0) return error;
    error = quota2_umount(mp, flags);
    if (error != 0) return error;
    if (ump->ms_fstype == UFS1) {
        (void)ufs_extattr_stop(mp, l);
        // Only a mount whose attributes were ever started has the record.
        if (ump->ms_extattr.ea_flags & EA_INITIALIZED) ufs_extattr_uepm_destroy(&ump->ms_extattr);
        mp->mnt_flag &= ~MNT_EXTATTR;
    }
    if (flags & WRITECLOSE) {
        error = vflush_writers(mp, flags);
        if (error != 0) return error;
        ffs_snapshot_unmount(mp);
    } else {
        // The syncer's vnode stays with the mount until the mount goes.
        error = vflush(mp, mp->mnt_syncer, SKIPSYSTEM | flags);
        if (error != 0) return error;
        ffs_snapshot_unmount(mp);
        error = vflush(mp, mp->mnt_syncer, flags);
        if (error != 0) return error;
    }
    (void)vn_lock(ump->ms_devvp, LK_EXCLUSIVE | LK_RETRY);
    // Flushing the files leaves their metadata in the device's buffers and in the journal, so both
    // are pushed out afterwards. A forced flush ignores errors from these two steps, because the
    // device may be gone.
    error = VOP_FSYNC(ump->ms_devvp, l != nullptr ? l->l_cred : NOCRED, FSYNC_WAIT, 0, 0);
    (void)VOP_UNLOCK(ump->ms_devvp);
    if (flags & FORCECLOSE) error = 0;
    if (error == 0 && mp->mnt_wapbl != nullptr) {
        error = wapbl_flush(mp->mnt_wapbl, 1);
        if (flags & FORCECLOSE) error = 0;
    }
    return error;
}

// ---- Statistics.

int ffs_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    mutex_enter(&ump->ms_lock);
    sbp->f_bsize = static_cast<uint32_t>(fs->fs_bsize);
    sbp->f_frsize = static_cast<uint32_t>(fs->fs_fsize);
    sbp->f_iosize = static_cast<uint32_t>(fs->fs_bsize);
    sbp->f_blocks = static_cast<uint64_t>(fs->fs_dsize);
    // Everything is counted in fragments. With 100 free blocks of 8 fragments, 5 loose fragments
    // and nothing pending, freefrags is 805. For an fs_dsize of 10000 and 5 percent minfree, 500
    // are reserved and 305 available; with only 400 free the available count is 0 and does not
    // wrap round.
    const int64_t freefrags = blkstofrags(fs, fs->fs_cstotal.cs_nbfree) + fs->fs_cstotal.cs_nffree +
                              dbtofsb(fs, fs->fs_pendingblocks);
    const int64_t reserved = fs->fs_dsize * fs->fs_minfree / 100;
    sbp->f_bfree = static_cast<uint64_t>(freefrags);
    sbp->f_bresvd = static_cast<uint64_t>(reserved);
    sbp->f_bavail = freefrags > reserved ? static_cast<uint64_t>(freefrags - reserved) : 0;
    // Inode numbers below the root's are never handed out as files, so they are taken off the
    // total.
    sbp->f_files = static_cast<uint64_t>(fs->fs_ncg) * static_cast<uint64_t>(fs->fs_ipg) - UFS_ROOTINO;
    sbp->f_ffree = static_cast<uint64_t>(fs->fs_cstotal.cs_nifree + fs->fs_pendinginodes);
    sbp->f_favail = sbp->f_ffree;
    sbp->f_fresvd = 0;
    mutex_exit(&ump->ms_lock);
    copy_statvfs_info(sbp, mp);
    return 0;
}

// ---- Sync.

namespace {

// What the selector needs to know about the running sync: lazy limits it to inodes with changes of
// their own to write, and suspending leaves out block device vnodes.
struct sync_ctx {
    bool lazy;
    bool suspending;
};

bool ffs_sync_selector(void* arg, struct vnode* vp) REQUIRES(*vp->v_interlock) {
    // Called with the vnode's interlock held, so it only looks and must not sleep. An inode
    // without pending changes is still chosen by a sync that is not lazy if the vnode has dirty
    // buffers or is on the syncer's work list.
    auto* c = static_cast<sync_ctx*>(arg);
    struct inode* ip = VTOI(vp);
    if (ip == nullptr || vp->v_type == VNON) return false;
    if ((ip->i_flag & IN_NEEDS_WRITE) == 0) {
        if (c->lazy) return false;
        if (vp->v_dirtyblkhd.lh_first == nullptr && (vp->v_iflag & VI_ONWORKLST) == 0) return false;
    }
    if (vp->v_type == VBLK && c->suspending) return false;
    return true;
}

}  // namespace

int ffs_sync(struct mount* mp, int waitfor, kauth_cred_t cred) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    int allerror = 0;

    // The downgrade path clears fs_fmod when it sets fs_ronly, so both being set means something
    // modified a read-only file system.
    if (fs->fs_fmod != 0 && fs->fs_ronly != 0) {
        kern::printf("fs = %s\n", fs->fs_fsmnt);
        panic("update: rofs mod");
    }
    (void)fstrans_start(mp, FSTRANS_SHARED);
    sync_ctx ctx{waitfor == MNT_LAZY, fstrans_getstate(mp) == FSTRANS_SUSPENDING};

    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, ffs_sync_selector, &ctx)) != nullptr) {
        // A vnode locked by another thread is passed over without waiting and without an error.
        if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(vp);
            continue;
        }
        int error;
        // A lazy sync writes just the inode, inside its own journal transaction. The others write
        // the file's data as well, with FSYNC_NOLOG, because the log is flushed once for all of
        // them at the end.
        if (ctx.lazy) {
            error = UFS_WAPBL_BEGIN(vp->v_mount);
            if (error == 0) {
                error = ffs_update(vp, nullptr, nullptr, UPDATE_CLOSE);
                UFS_WAPBL_END(vp->v_mount);
            }
        } else {
            error = VOP_FSYNC(vp, cred, FSYNC_NOLOG | (waitfor == MNT_WAIT ? FSYNC_WAIT : 0), 0, 0);
        }
        // An error does not stop the loop; the remaining vnodes are still written and the last
        // error seen is returned.
        if (error != 0) allerror = error;
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);

    struct vnode* devvp = ump->ms_devvp;
    if (waitfor != MNT_LAZY && (devvp->v_numoutput > 0 || devvp->v_dirtyblkhd.lh_first != nullptr)) {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        const int error =
            VOP_FSYNC(devvp, cred, FSYNC_NOLOG | (waitfor == MNT_WAIT ? FSYNC_WAIT : 0), 0, 0);
        (void)VOP_UNLOCK(devvp);
        if (error != 0) allerror = error;
    }
    {
        const int error = qsync(mp);
        if (error != 0) allerror = error;
    }
    if (fs->fs_fmod != 0) {
        // Cleared before the write, so that a change made while the write is running sets it again
        // and is picked up by the next sync.
        fs->fs_fmod = 0;
        fs->fs_time = time_second;
        int error = UFS_WAPBL_BEGIN(mp);
        if (error == 0) {
            error = ffs_cgupdate(ump, waitfor);
            UFS_WAPBL_END(mp);
        }
        if (error != 0) allerror = error;
    }
    if (mp->mnt_wapbl != nullptr) {
        const int error = wapbl_flush(mp->mnt_wapbl, 0);
        if (error != 0) allerror = error;
    }
    fstrans_done(mp);
    return allerror;
}

// ---- Inodes.

int ffs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(ino_t)) return EINVAL;
    // The key is copied out because its pointer need not be aligned for an ino_t.
    ino_t ino;
    memcpy(&ino, key, sizeof ino);
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    // Numbers outside the inode tables name nothing.
    if (ino >= static_cast<uint64_t>(fs->fs_ncg) * static_cast<uint64_t>(fs->fs_ipg)) return EINVAL;

    struct buf* bp = nullptr;
    int error = bread(ump->ms_devvp, fsbtodb(fs, ino_to_fsba(fs, ino)), fs->fs_bsize, NOCRED, 0, &bp);
    if (error != 0) return error;
    // A size beyond the largest file is damage, and the page arithmetic
    // on it would overflow.
    {
        // Checked before anything is attached to the vnode, so an error here only has to release
        // the buffer. ms_fstype selects the inode layout, as the two kinds differ in size and
        // field positions.
        const uint64_t size =
            ump->ms_fstype == UFS1
                ? static_cast<const struct ufs1_dinode*>(bp->b_data)[ino_to_fsbo(fs, ino)].di_size
                : static_cast<const struct ufs2_dinode*>(bp->b_data)[ino_to_fsbo(fs, ino)].di_size;
        if (size > ump->ms_maxfilesize || size > kLargestFile) {
            brelse(bp, 0);
            return EIO;
        }
    }

    // From here on no error is returned. The vnode and inode are linked first, then the memory for
    // the on-disk inode is allocated, and only then can ffs_load_inode fill it from the buffer.
    auto* ip = static_cast<struct inode*>(pool_cache_get(ffs_inode_cache, PR_SLEEPOK));
    memset(ip, 0, sizeof *ip);
    vp->v_tag = VT_UFS;
    vp->v_op = ffs_vnodeop_p;
    vp->v_vflag |= VV_LOCKSWORK;
    vp->v_data = ip;
    ip->i_vnode = vp;
    ip->i_mstate = ump;
    ip->i_fs = fs;
    ip->i_dev = ump->ms_dev;
    ip->i_number = ino;
    ufsquota_init(ip);
    genfs_node_init(vp, &ffs_genfsops);
    if (ump->ms_fstype == UFS1)
        ip->i_din.ffs1_din = static_cast<struct ufs1_dinode*>(pool_cache_get(ffs_dinode1_cache, PR_SLEEPOK));
    else
        ip->i_din.ffs2_din = static_cast<struct ufs2_dinode*>(pool_cache_get(ffs_dinode2_cache, PR_SLEEPOK));
    ffs_load_inode(bp, ip, fs, ino);
    brelse(bp, 0);

    (void)ufs_vinit(mp, ffs_specop_p, ffs_fifoop_p, &vp);
    ip->i_devvp = ump->ms_devvp;
    // The inode holds its own reference to the device vnode, in addition to the one held by the
    // mount.
    vref(ip->i_devvp);
    // Inodes in the format before FS_44INODEFMT keep the owner and group in separate old fields,
    // so the values set by the load are replaced.
    if (fs->fs_magic == FS_UFS1_MAGIC && fs->fs_old_inodefmt < FS_44INODEFMT) {
        ip->i_uid = ip->i_din.ffs1_din->di_ouid;
        ip->i_gid = ip->i_din.ffs1_din->di_ogid;
    }
    // The memory system has to know the file size before pages of this vnode are used. The key
    // handed back points into the inode, so it stays valid as long as the inode does.
    uvm_vnp_setsize(vp, ip->i_size);
    *new_key = &ip->i_number;
    return 0;
}

// ---- File handles.

int ffs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    // If the buffer is too small, the size needed is reported with E2BIG, so a caller can ask with
    // size 0 first and then allocate.
    if (*fh_size < sizeof(struct ufid)) {
        *fh_size = sizeof(struct ufid);
        return E2BIG;
    }
    struct inode* ip = VTOI(vp);
    struct ufid ufh;
    // Clears padding too, so that two handles for the same file are equal byte for byte and carry
    // no stale stack contents.
    memset(&ufh, 0, sizeof ufh);
    ufh.ufid_len = sizeof(struct ufid);
    ufh.ufid_gen = ip->i_gen;
    ufh.ufid_ino = ip->i_number;
    memcpy(fhp, &ufh, sizeof ufh);
    *fh_size = sizeof(struct ufid);
    return 0;
}

int ffs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct ufid ufh;
    // Only the two length bytes are read at first, since a handle that is not ours may be shorter
    // than a ufid. The numbers are checked after the length matches; one outside the inode tables,
    // or below the root, gives ESTALE.
    memcpy(&ufh, fhp, 2);
    if (ufh.ufid_len != sizeof(struct ufid)) return EINVAL;
    memcpy(&ufh, fhp, sizeof ufh);
    struct fs* fs = VFSTOUFS(mp)->ms_fs;
    if (ufh.ufid_ino < UFS_ROOTINO ||
        ufh.ufid_ino >= static_cast<uint64_t>(fs->fs_ncg) * static_cast<uint64_t>(fs->fs_ipg))
        return ESTALE;
    return ufs_fhtovp(mp, fhp, vpp);
}

// ---- Superblock and summary writers.

int ffs_sbupdate(struct ufs_mount_state* ump, int waitfor) {
    struct fs* fs = ump->ms_fs;
    struct buf* bp = getblk(ump->ms_devvp, fs->fs_sblockloc / DEV_BSIZE, fs->fs_sbsize, 0, 0);
    if (bp == nullptr) return ENOMEM;
    // The bits that belong to memory are taken out just for the copy and put back at once, so the
    // written image lacks them while the mount keeps them.
    const uint32_t saveflag = fs->fs_flags & FS_INTERNAL;
    fs->fs_flags &= ~FS_INTERNAL;
    memcpy(bp->b_data, fs, static_cast<size_t>(fs->fs_sbsize));
    fs->fs_flags |= saveflag;
    auto* out = static_cast<struct fs*>(bp->b_data);
    // Works on the image in the buffer, so it has to follow the copy. It writes the current
    // totals, flags and time in the old form and restores the saved original fields, while the
    // in-core superblock keeps its converted values.
    if (fs_is_old_ufs1(fs)) ffs_oldfscompat_write(out, fs, ump->ms_oldfscompat);
    // In-core words are written as zero: they are addresses of this
    // machine, not of the file system.
    out->fs_csp = nullptr;
    out->fs_maxcluster = nullptr;
    out->fs_contigdirs = nullptr;
    out->fs_active = nullptr;
    // With MNT_WAIT the result of the write is returned. Otherwise the write is only started, and
    // 0 says nothing about how it ends.
    if (waitfor == MNT_WAIT) return bwrite(bp);
    bawrite(bp);
    return 0;
}

int ffs_cgupdate(struct ufs_mount_state* ump, int waitfor) {
    struct fs* fs = ump->ms_fs;
    // A failed superblock write does not keep the summaries from being written, but its error
    // takes precedence in the result. The area is split into pieces exactly as in read_summary.
    const int allerror = ffs_sbupdate(ump, waitfor);
    int error = 0;
    const int32_t blks = static_cast<int32_t>((fs->fs_cssize + fs->fs_fsize - 1) / fs->fs_fsize);
    const uint8_t* space = reinterpret_cast<const uint8_t*>(fs->fs_csp.get());
    for (int32_t i = 0; i < blks; i += fs->fs_frag) {
        int32_t size = fs->fs_bsize;
        if (i + fs->fs_frag > blks) size = (blks - i) * fs->fs_fsize;
        struct buf* bp = getblk(ump->ms_devvp, fsbtodb(fs, fs->fs_csaddr + i), size, 0, 0);
        if (bp == nullptr) {
            error = ENOMEM;
            break;
        }
        const size_t done = static_cast<size_t>(i) * static_cast<size_t>(fs->fs_fsize);
        const size_t left = static_cast<size_t>(fs->fs_cssize) - done;
        const size_t n = static_cast<size_t>(size) < left ? static_cast<size_t>(size) : left;
        // getblk does not read the old contents, so the buffer is cleared first. With fs_cssize
        // 9000 and a piece of 10240 bytes, the last 1240 bytes are written as zero and not as
        // leftovers from memory.
        memset(bp->b_data, 0, static_cast<size_t>(size));
        memcpy(bp->b_data, space + done, n);
        if (waitfor == MNT_WAIT) error = bwrite(bp);
        else bawrite(bp);
    }
    return allerror != 0 ? allerror : error;
}

// ---- Root mount.

int ffs_mountroot(void) {
    struct lwp* l = curlwp;
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_DISK) return ENODEV;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc("ffs", "root_device", &mp);
    if (error != 0) {
        vrele(rootvp);
        return error;
    }
    // Lets the root mount go on despite unknown superblock flags or a journal that cannot be
    // opened, as the system could not start otherwise. The flag is needed only during the call and
    // is removed right after, whatever the result.
    mp->mnt_flag |= MNT_FORCE;
    error = ffs_mountfs(rootvp, mp, l);
    mp->mnt_flag &= ~MNT_FORCE;
    if (error != 0) {
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    // Only a complete mount enters the list; the failure path above can therefore destroy it
    // without unlinking it.
    mountlist_append(mp);
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    memset(fs->fs_fsmnt, 0, sizeof fs->fs_fsmnt);
    static_assert(kRootMntNameLen <= sizeof fs->fs_fsmnt);
    strlcpy(fs->fs_fsmnt, mp->mnt_stat.f_mntonname, kRootMntNameLen);
    (void)ffs_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    // Offers the time of the last superblock update as a starting point for the system clock.
    setrootfstime(static_cast<uint64_t>(fs->fs_time));
    return 0;
}

// ---- Suspension and device fsync.

int ffs_suspendctl(struct mount* mp, int cmd) {
    struct lwp* l = curlwp;
    switch (cmd) {
    case SUSPEND_SUSPEND: {
        // In the suspending state ffs_sync leaves out block device vnodes. Full suspension follows
        // only after a successful sync, and the log is flushed after that, when no new transaction
        // can add to it. Any failure returns to the normal state, so that waiting threads can go
        // on.
        int error = fstrans_setstate(mp, FSTRANS_SUSPENDING);
        if (error != 0) return error;
        error = ffs_sync(mp, MNT_WAIT, l->l_proc != nullptr ? l->l_cred : NOCRED);
        if (error == 0) error = fstrans_setstate(mp, FSTRANS_SUSPENDED);
        if (error == 0 && mp->mnt_wapbl != nullptr) error = wapbl_flush(mp->mnt_wapbl, 1);
        if (error != 0) {
            (void)fstrans_setstate(mp, FSTRANS_NORMAL);
            return error;
        }
        return 0;
    }
    case SUSPEND_RESUME:
        return fstrans_setstate(mp, FSTRANS_NORMAL);
    default:
        return EINVAL;
    }
}

int ffs_vfs_fsync(struct vnode* vp, int flags) {
    // VOP_PUTPAGES expects the interlock held and releases it itself, so there is no matching exit
    // here.
    mutex_enter(vp->v_interlock);
    int error = VOP_PUTPAGES(vp, 0, 0, PGO_ALLPAGES | PGO_CLEANIT | ((flags & FSYNC_WAIT) ? PGO_SYNCIO : 0));
    if (error != 0) return error;
    struct mount* mp = spec_node_getmountedfs(vp);
    // If the device carries a mounted journaled file system, its dirty buffers belong to the
    // journal: the log is flushed and the buffers are not written directly, which would break the
    // order the journal relies on. Callers that asked for data only, a lazy write or no log stop
    // after the pages.
    if (mp != nullptr && mp->mnt_wapbl != nullptr) {
        if (flags & (FSYNC_DATAONLY | FSYNC_LAZY | FSYNC_NOLOG)) return 0;
        if (vp->v_dirtyblkhd.lh_first != nullptr) error = wapbl_flush(mp->mnt_wapbl, 0);
        if (flags & FSYNC_WAIT) {
            mutex_enter(vp->v_interlock);
            while (vp->v_numoutput > 0) cv_wait(&vp->v_cv, vp->v_interlock);
            mutex_exit(vp->v_interlock);
        }
        return error;
    }
    error = vflushbuf(vp, flags);
    // The result is ignored, so a disk without this request does not make the fsync fail.
    if (error == 0 && (flags & FSYNC_CACHE)) {
        int one = 1;
        (void)VOP_IOCTL(vp, kCacheSync, &one, FWRITE, kauth_cred_get());
    }
    return error;
}

// ---- Extended attributes: only UFS1 has them.

int ffs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) {
    if (VFSTOUFS(mp)->ms_fstype == UFS1) return ufs_extattrctl(mp, cmd, vp, attrnamespace, attrname);
    return vfs_stdextattrctl(mp, cmd, vp, attrnamespace, attrname);
}


int ffs_openextattr(void*) { return EOPNOTSUPP; }
int ffs_closeextattr(void*) { return EOPNOTSUPP; }
// This and the next three pass the vnode layer's argument block to the shared UFS code through
// ufs1_extattr_op, naming the matching argument type.
int ffs_getextattr(void* v) { return ufs1_extattr_op<struct vop_getextattr_args>(v, ufs_getextattr); }
int ffs_setextattr(void* v) { return ufs1_extattr_op<struct vop_setextattr_args>(v, ufs_setextattr); }
int ffs_listextattr(void* v) { return ufs1_extattr_op<struct vop_listextattr_args>(v, ufs_listextattr); }
int ffs_deleteextattr(void* v) { return ufs1_extattr_op<struct vop_deleteextattr_args>(v, ufs_deleteextattr); }

// ---- Initialisation.

void ffs_init(void) {
    // Only the first call sets anything up. The caches are made before ufs_init, and ffs_done
    // takes things down in the opposite order.
    if (ffs_initcount++ > 0) return;
    ffs_inode_cache =
        pool_cache_init(sizeof(struct inode), 0, 0, 0, "ffsino", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
    ffs_dinode1_cache = pool_cache_init(sizeof(struct ufs1_dinode), 0, 0, 0, "ffsdino1", nullptr, SPL_NONE,
                                        nullptr, nullptr, nullptr);
    ffs_dinode2_cache = pool_cache_init(sizeof(struct ufs2_dinode), 0, 0, 0, "ffsdino2", nullptr, SPL_NONE,
                                        nullptr, nullptr, nullptr);
    ufs_init();
}

void ffs_reinit(void) { ufs_reinit(); }

void ffs_done(void) {
    if (--ffs_initcount > 0) return;
    ufs_done();
    pool_cache_destroy(ffs_dinode2_cache);
    pool_cache_destroy(ffs_dinode1_cache);
    pool_cache_destroy(ffs_inode_cache);
}

// Snapshots are taken only when the security model grants them: a file
// owner alone could otherwise freeze the whole file system.
int ffs_snapshot_cb(kauth_cred_t, kauth_action_t, void*, void*, void*, void*, void*) { return KA_DEFER; }

// The table ffs_modcmd attaches and detaches. Its name also goes through makefstype into the
// second word of the file system id, so renaming it would change the ids of mounted file systems.
struct vfsops ffs_vfsops = {
    .vfs_name = "ffs",
    .vfs_min_mount_data = sizeof(struct ufs_args),
    .vfs_mount = ffs_mount,
    .vfs_start = ufs_start,
    .vfs_unmount = ffs_unmount,
    .vfs_root = ufs_root,
    .vfs_quotactl = ufs_quotactl,
    .vfs_statvfs = ffs_statvfs,
    .vfs_sync = ffs_sync,
    .vfs_vget = ufs_vget,
    .vfs_loadvnode = ffs_loadvnode,
    .vfs_fhtovp = ffs_fhtovp,
    .vfs_vptofh = ffs_vptofh,
    .vfs_init = ffs_init,
    .vfs_reinit = ffs_reinit,
    .vfs_done = ffs_done,
    .vfs_mountroot = ffs_mountroot,
    .vfs_snapshot = ffs_snapshot,
    .vfs_extattrctl = ffs_extattrctl,
    .vfs_suspendctl = ffs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = ffs_vfs_fsync,
    .vfs_opv_descs = ffs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

static void ffs_sysctl_setup(struct sysctllog** clog) {
    // The parent node is created first, since the others lie below its path. The three entries
    // with sysctl_notavail have no variable behind them; the last two are bound directly to the
    // variables above.
    const struct sysctlnode* node = nullptr;
    (void)sysctl_createv(clog, 0, nullptr, &node, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ffs",
                         "Velkor Fast File System", nullptr, 0, nullptr, 0, 3, 1, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "doclusterread", nullptr, sysctl_notavail, 0, nullptr, 0, 3, 1, 1, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "doclusterwrite", nullptr, sysctl_notavail, 0, nullptr, 0, 3, 1, 2, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "doreallocblks", nullptr, sysctl_notavail, 0, nullptr, 0, 3, 1, 3, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "log_changeopt", "Log changes in optimization strategy", nullptr, 0,
                         &ffs_log_changeopt, 0, 3, 1, 5, SYSCTL_PATH_END);
    (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "extattr_autocreate", "Size of attribute for backing file autocreation", nullptr, 0,
                         &ufs_extattr_autocreate, 0, 3, 1, 6, SYSCTL_PATH_END);
}

int ffs_modcmd(int cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        // Attached first, so that a failure leaves nothing to undo. A listener that cannot be
        // registered gives only a message, and the module still loads.
        const int error = vfs_attach(&ffs_vfsops);
        if (error != 0) return error;
        ffs_sysctl_setup(&ffs_sysctl_log);
        ffs_snapshot_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, ffs_snapshot_cb, nullptr);
        if (ffs_snapshot_listener == nullptr) kern::printf("ffs_modcmd: can't listen on system scope.\n");
        return 0;
    }
    case MODULE_CMD_FINI: {
        // Detaching comes first because it can be refused; the control nodes and the listener then
        // stay in place for the module that goes on running.
        const int error = vfs_detach(&ffs_vfsops);
        if (error != 0) return error;
        sysctl_teardown(&ffs_sysctl_log);
        if (ffs_snapshot_listener != nullptr) kauth_unlisten_scope(ffs_snapshot_listener);
        ffs_snapshot_listener = nullptr;
        return 0;
    }
    default:
        return ENOTTY;
    }
}

}  // extern "C"

// Adapts the module framework's command type to the plain int that ffs_modcmd takes.
static int ffs_modcmd_entry(modcmd_t cmd, void* arg) { return ffs_modcmd(static_cast<int>(cmd), arg); }

extern const modinfo_t modinfo_ffs = {MODULE_API_VERSION, MODULE_CLASS_VFS, ffs_modcmd_entry, "ffs", nullptr};
