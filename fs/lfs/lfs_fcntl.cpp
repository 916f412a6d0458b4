// Flushing the directory-operation and paging chains, and the file-system
// control commands the cleaner and the administrative tools issue on the
// ifile or the root directory.
//
// The flushes hold the segment lock for their whole walk and drop
// lfs_lock around every write; the chain's next element is read before
// the lock goes, and only the segment-lock holder takes inodes off the
// dirop chain, so it stays valid.  Log wrap is stopped by one LWP at a
// time (wrap_stopper); no_wrap counts the stops.

#include <machine/cpu.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

constexpr uint32_t kAllMod = IN_ACCESS | IN_CHANGE | IN_UPDATE | IN_MODIFIED | IN_ACCESSED | IN_CLEANING | IN_MODIFY;
static_assert(kAllMod == 0x211f);
constexpr int kPuser = 50;

bool interrupted(int error) { return error != 0 && error != EWOULDBLOCK; }

void set_uino(struct lfs_fs* fs, struct lfs_inode* ip) REQUIRES(lfs_lock) {
    if ((ip->i_state & IN_MODIFIED) == 0) fs->sb.uncommitted_inodes++;
    ip->i_state |= IN_MODIFIED;
}

bool vnode_dead(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    const bool dead = vdead_check(vp, VDEAD_NOWAIT) != 0;
    mutex_exit(vp->v_interlock);
    return dead;
}

// No dirty buffers, no registered blocks and, for a regular file, not
// waiting for the syncer.
bool vnode_empty(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    const bool onwork = vp->v_type == VREG && (vp->v_iflag & VI_ONWORKLST) != 0;
    mutex_exit(vp->v_interlock);
    return vp->v_dirtyblkhd.lh_first == nullptr && LFS_VTOI(vp)->inode_ext->lfs_nbtree == 0 && !onwork;
}

// After writing a file's blocks: what is still dirty is written again
// later, unless a write is still in flight or the inode is already due.
void mark_if_dirty(struct lfs_fs* fs, struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const bool empty = vnode_empty(vp);
    mutex_enter(&lfs_lock);
    if (!empty && vp->v_numoutput == 0 && (ip->i_state & kAllMod) == 0) set_uino(fs, ip);
    mutex_exit(&lfs_lock);
}

int flush_one_dirop(struct lfs_fs* fs, struct lfs_segment_state* sp, struct vnode* vp, bool ckp_follows) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const bool single = (sp->seg_flags & SEGW_SINGLE) != 0;
    if (vp->v_type != VREG && ((ip->i_state & kAllMod) != 0 || !vnode_empty(vp))) {
        const int error = lfs_writefile(fs, sp, vp);
        mark_if_dirty(fs, vp);
        if (error != 0 && single) return EAGAIN;
    }
    const int error = lfs_writeinode(fs, sp, ip);
    if (ckp_follows) return error != 0 && single ? EAGAIN : 0;
    mutex_enter(&lfs_lock);
    set_uino(fs, ip);
    mutex_exit(&lfs_lock);
    return error != 0 && single ? EAGAIN : 0;
}

void count_flush() {
    if (!lfs_dostats) return;
    mutex_enter(&lfs_lock);
    lfs_stats.flush_invoked++;
    mutex_exit(&lfs_lock);
}

bool chain_empty(struct lfs_inode_chain* chain) {
    mutex_enter(&lfs_lock);
    const bool empty = chain->tqh_first == nullptr;
    mutex_exit(&lfs_lock);
    return empty;
}

}  // namespace

int lfs_flush_dirops(struct lfs_fs* fs) {
    if (fs->read_only) return EROFS;
    if (chain_empty(&fs->dirop_chain)) return 0;
    count_flush();
    lfs_imtime(fs);
    (void)lfs_seglock(fs, 0);
    struct lfs_segment_state* sp = fs->seg_state;
    int error = 0;
    mutex_enter(&lfs_lock);
    // Inside a checkpoint the ifile write that follows under this lock
    // closes the partial segment and covers the inodes: no second write.
    const bool ckp_follows = fs->seglock_depth > 1 && (sp->seg_flags & SEGW_CHECKPOINT) != 0;
    for (struct lfs_inode* ip = fs->dirop_chain.tqh_first; ip != nullptr && error == 0;) {
        struct lfs_inode* nip = lfs_dchain_link::next(ip);
        mutex_exit(&lfs_lock);
        struct vnode* vp = LFS_ITOV(ip);
        if (!vnode_dead(vp)) error = flush_one_dirop(fs, sp, vp, ckp_follows);
        mutex_enter(&lfs_lock);
        ip = nip;
    }
    mutex_exit(&lfs_lock);
    static_cast<struct lfs_summary*>(sp->segsum)->sum_flags &= uint16_t(~SUM_CONT);
    lfs_finalize_fs_seguse(fs);
    if (!ckp_follows) (void)lfs_writeseg(fs, sp);
    lfs_segunlock(fs);
    return error;
}

namespace {

// One file of the paging chain; true when the partial segment filled up
// and the walk should stop.  Entered and left with lfs_lock held.
bool flush_one_paging(struct lfs_fs* fs, struct lfs_segment_state* sp, struct lfs_inode* ip) REQUIRES(lfs_lock) {
    struct vnode* vp = LFS_ITOV(ip);
    if ((vp->v_uflag & VU_DIROP) != 0 || vp->v_type != VREG) return false;
    mutex_exit(&lfs_lock);
    mutex_enter(vp->v_interlock);
    if (vdead_check(vp, VDEAD_NOWAIT) != 0) {
        mutex_exit(vp->v_interlock);
        mutex_enter(&lfs_lock);
        return false;
    }
    if (lfs_vref(vp) != 0) {
        mutex_enter(&lfs_lock);
        return false;
    }
    if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
        lfs_vunref(vp);
        mutex_enter(&lfs_lock);
        return false;
    }
    const int error = lfs_writefile(fs, sp, vp);
    mark_if_dirty(fs, vp);
    const int error2 = lfs_writeinode(fs, sp, ip);
    const bool full = error == EAGAIN || error2 == EAGAIN;
    // Under the segment lock the page writer leaves the file queued; once
    // its pages are written it waits for nothing, and left on the chain
    // the writer daemon would flush it again on every round.
    if (error == 0 && !full) {
        mutex_enter(&lfs_lock);
        if (ip->i_state & IN_PAGING) {
            ip->i_state &= ~IN_PAGING;
            lfs_paging_queue(fs->paging_chain).remove(ip);
        }
        mutex_exit(&lfs_lock);
    }
    (void)VOP_UNLOCK(vp);
    lfs_vunref(vp);
    if (full) (void)lfs_writeseg(fs, sp);
    mutex_enter(&lfs_lock);
    return full;
}

}  // namespace

int lfs_flush_pchain(struct lfs_fs* fs) {
    if (fs->read_only) return EROFS;
    if (chain_empty(&fs->paging_chain)) return 0;
    int error = lfs_flush_dirops(fs);
    if (error != 0) return error;
    count_flush();
    lfs_imtime(fs);
    (void)lfs_seglock(fs, 0);
    struct lfs_segment_state* sp = fs->seg_state;
    mutex_enter(&lfs_lock);
    // Each file is written with the lock let go, and the chain may change
    // meanwhile: the walk starts again from the head, past the files it
    // has taken.
    for (struct lfs_inode* ip = fs->paging_chain.tqh_first; ip != nullptr; ip = lfs_pchain_link::next(ip))
        ip->i_state &= ~IN_PCHAIN_SEEN;
    for (;;) {
        struct lfs_inode* ip = fs->paging_chain.tqh_first;
        while (ip != nullptr && (ip->i_state & IN_PCHAIN_SEEN)) ip = lfs_pchain_link::next(ip);
        if (ip == nullptr) break;
        ip->i_state |= IN_PCHAIN_SEEN;
        if (flush_one_paging(fs, sp, ip)) break;
    }
    mutex_exit(&lfs_lock);
    (void)lfs_writeseg(fs, sp);
    lfs_segunlock(fs);
    return 0;
}

// ---- Control commands.

namespace {

enum : uint32_t {
    kSegwaitAllOld = 0x9008cc00,
    kSegwaitAllOld2 = 0xa008cc00,
    kSegwaitOld = 0x9008cc01,
    kSegwaitOld2 = 0xa008cc01,
    kSegwaitAll = 0x9010cc0e,
    kSegwait = 0x9010cc0f,
    kBmapv = 0xb008cc02,
    kMarkv = 0xb008cc03,
    kRecPtrs = 0xc000cc04,
    kIfileFhOld = 0xa01ccc05,
    kRewind = 0x9004cc06,
    kInvalidate = 0x9004cc07,
    kResize = 0x9004cc08,
    kStopWrap = 0x9004cc09,
    kStopWrapWait = 0xc000cc09,
    kResumeWrap = 0x9004cc0a,
    kResumeWrapWait = 0xc000cc0a,
    kIfileFh28 = 0xa01ccc0b,
    kIfileFh32 = 0xa020cc0b,
    kPassWrap = 0x9004cc0c,
    kWrapStatus = 0xa004cc0d,
};

// The cleaner's two-word time value, and the newer 16-byte one.
struct old_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct new_timeval {
    int64_t tv_sec;
    int32_t tv_usec;
    int32_t pad;
};
static_assert(sizeof(struct new_timeval) == 16);

struct block_list {
    uint32_t blkiov;  // user address of lfs_block_info_wide records
    int32_t blkcnt;
};
static_assert(sizeof(struct block_list) == 8);

struct lfs_fsid fsid_of(struct vnode* vp) {
    struct lfs_fsid fsid;
    fsid.val[0] = int32_t(vp->v_mount->mnt_stat.f_fsidx[0]);
    fsid.val[1] = int32_t(vp->v_mount->mnt_stat.f_fsidx[1]);
    return fsid;
}

void sleepers_inc(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    fs->sleepers++;
    mutex_exit(&lfs_lock);
}

void sleepers_dec(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    if (--fs->sleepers == 0) wakeup(&fs->sleepers);
    mutex_exit(&lfs_lock);
}

int cmd_segwait(struct lfs_fs* fs, struct vnode* vp, unsigned cmd, const void* data) {
    struct timeval tv = {};
    if (cmd == kSegwaitAll || cmd == kSegwait) {
        const auto* t = static_cast<const struct new_timeval*>(data);
        tv.tv_sec = t->tv_sec;
        tv.tv_usec = t->tv_usec;
    } else {
        const auto* t = static_cast<const struct old_timeval*>(data);
        tv.tv_sec = t->tv_sec;
        tv.tv_usec = t->tv_usec;
    }
    const bool this_fs = cmd == kSegwaitOld || cmd == kSegwaitOld2 || cmd == kSegwait;
    const struct lfs_fsid fsid = fsid_of(vp);
    sleepers_inc(fs);
    const int error = lfs_segwait(this_fs ? &fsid : nullptr, &tv);
    sleepers_dec(fs);
    return error;
}

int cmd_blocks(struct lfs_fs* fs, struct vnode* vp, unsigned cmd, const void* data) {
    const auto* bl = static_cast<const struct block_list*>(data);
    const auto cnt = uint32_t(bl->blkcnt);
    if (cnt > LFS_BMAPV_MAX) return EINVAL;
    void* uaddr = reinterpret_cast<void*>(uintptr_t(bl->blkiov));
    const size_t bytes = cnt * sizeof(struct lfs_block_info_wide);
    struct lfs_block_info_wide* blkiov = nullptr;
    if (cnt != 0) {
        blkiov = static_cast<struct lfs_block_info_wide*>(lfs_malloc(fs, bytes, LFS_BUF_BLKIOV));
        const int error = copyin(uaddr, blkiov, bytes);
        if (error != 0) {
            lfs_free(fs, blkiov, LFS_BUF_BLKIOV);
            return error;
        }
    }
    const struct lfs_fsid fsid = fsid_of(vp);
    sleepers_inc(fs);
    int error = cmd == kBmapv ? lfs_bmapv(curlwp, &fsid, blkiov, int(cnt)) : lfs_markv(curlwp, &fsid, blkiov, int(cnt));
    if (error == 0) error = copyout(blkiov, uaddr, bytes);
    sleepers_dec(fs);
    if (blkiov != nullptr) lfs_free(fs, blkiov, LFS_BUF_BLKIOV);
    return error;
}

// Writes the directory operations and a checkpoint that the cleaner may
// rely on; the checkpoint's segments stay protected until the next one.
int cmd_checkpoint(struct lfs_fs* fs, struct vnode* vp) {
    (void)lfs_writer_enter(fs, "pndirop");
    (void)lfs_seglock(fs, SEGW_CHECKPOINT | SEGW_FORCE_CHECKPOINT);
    (void)lfs_flush_dirops(fs);
    mutex_enter(&lfs_lock);
    LFS_VTOI(fs->ifile_vnode)->i_state |= IN_ACCESS;
    mutex_exit(&lfs_lock);
    lfs_sync_cleaner_info(fs, true);
    (void)lfs_segwrite(vp->v_mount, SEGW_FORCE_CHECKPOINT);
    fs->seg_state->seg_flags |= SEGW_PROTECT;
    lfs_segunlock(fs);
    lfs_writer_leave(fs);
    return 0;
}

int cmd_filehandle(struct lfs_fs* fs, struct vnode* vp, size_t fid_area, void* data) {
    auto* fh = static_cast<struct fhandle*>(data);
    fh->fh_fsid[0] = vp->v_mount->mnt_stat.f_fsidx[0];
    fh->fh_fsid[1] = vp->v_mount->mnt_stat.f_fsidx[1];
    size_t size = fid_area;
    return lfs_vptofh(fs->ifile_vnode, &fh->fh_fid, &size);
}

// A segment number past the table would change an ifile record that is
// not a segment's.
int cmd_invalidate(struct lfs_fs* fs, int segnum) {
    const auto sn = uint32_t(segnum);
    if (sn >= fs->sb.seg_count) return EINVAL;
    mutex_enter(&lfs_lock);
    LFS_VTOI(fs->ifile_vnode)->i_state |= IN_ACCESS;
    mutex_exit(&lfs_lock);
    struct buf* bp = nullptr;
    struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
    if (su->su_nbytes > 0) {
        brelse(bp, 0);
        lfs_unset_inval_all(fs);
        return EBUSY;
    }
    su->su_flags |= SEGUSE_INVAL;
    lfs_seguse_put(fs, sn, su, bp);
    return 0;
}

int cmd_stopwrap(struct lfs_fs* fs, bool wait) {
    struct lwp* l = curlwp;
    mutex_enter(&lfs_lock);
    if (fs->wrap_stopper == l) {
        mutex_exit(&lfs_lock);
        return EALREADY;
    }
    while (fs->wrap_stopper != nullptr) cv_wait(&fs->stop_cv, &lfs_lock);
    fs->wrap_stopper = l;
    if (fs->no_wrap == 0) log(LOG_NOTICE, "%s: disabled log wrap\n", fs->sb.mount_path);
    fs->no_wrap++;
    if (wait) {
        log(LOG_NOTICE, "LFCNSTOPWRAP waiting for log wrap\n");
        const int error = mtsleep(&fs->no_wrap, kPuser | PCATCH, "segwrap", 0, &lfs_lock);
        log(LOG_NOTICE, "LFCNSTOPWRAP done waiting\n");
        if (interrupted(error)) (void)lfs_wrap_resume(fs, false);
    }
    mutex_exit(&lfs_lock);
    return 0;
}

int cmd_passwrap(struct lfs_fs* fs, struct vnode* vp, int wait) {
    struct lfs_inode_ext* ext = LFS_VTOI(vp)->inode_ext;
    if (ext->lfs_iflags & LFSI_WRAPWAIT) return EALREADY;
    mutex_enter(&lfs_lock);
    if (fs->wrap_stopper != curlwp) {
        mutex_exit(&lfs_lock);
        return EALREADY;
    }
    if (fs->no_wrap == 0) {
        mutex_exit(&lfs_lock);
        return EBUSY;
    }
    fs->wrap_pass = 1;
    wakeup(&fs->wrap_pass);
    if (wait == 0) {
        mutex_exit(&lfs_lock);
        return 0;
    }
    // The interlock comes before lfs_lock.
    mutex_exit(&lfs_lock);
    mutex_enter(vp->v_interlock);
    if (lfs_vref(vp) != 0) panic("LFCNWRAPPASS: lfs_vref failed");
    mutex_enter(&lfs_lock);
    ext->lfs_iflags |= LFSI_WRAPWAIT;
    log(LOG_NOTICE, "LFCNPASS waiting for log wrap\n");
    const int error = mtsleep(&fs->no_wrap, kPuser | PCATCH, "segwrap", 0, &lfs_lock);
    log(LOG_NOTICE, "LFCNPASS done waiting\n");
    ext->lfs_iflags &= ~LFSI_WRAPWAIT;
    mutex_exit(&lfs_lock);
    lfs_vunref(vp);
    return error;
}

bool is_lfs_command(unsigned cmd) {
    switch (cmd) {
    case kSegwaitAllOld: case kSegwaitAllOld2: case kSegwaitOld: case kSegwaitOld2: case kSegwaitAll:
    case kSegwait: case kBmapv: case kMarkv: case kRecPtrs: case kIfileFhOld: case kRewind: case kInvalidate:
    case kResize: case kStopWrap: case kStopWrapWait: case kResumeWrap: case kResumeWrapWait: case kIfileFh28:
    case kIfileFh32: case kPassWrap: case kWrapStatus:
        return true;
    default:
        return false;
    }
}

int wrap_resume_locked(struct lfs_fs* fs, bool wait) {
    mutex_enter(&lfs_lock);
    const int error = lfs_wrap_resume(fs, wait);
    mutex_exit(&lfs_lock);
    return error;
}

int dispatch(struct lfs_fs* fs, struct vnode* vp, unsigned cmd, void* data, kauth_cred_t cred) {
    const int arg = data != nullptr ? *static_cast<const int*>(data) : 0;
    switch (cmd) {
    case kBmapv:
    case kMarkv: return cmd_blocks(fs, vp, cmd, data);
    case kRecPtrs: return cmd_checkpoint(fs, vp);
    case kIfileFhOld: {
        const int error = kauth_authorize_system(cred, KAUTH_SYSTEM_FILEHANDLE, 0, nullptr, nullptr, nullptr);
        return error != 0 ? error : cmd_filehandle(fs, vp, 16, data);
    }
    case kIfileFh28:
    case kIfileFh32: return cmd_filehandle(fs, vp, 20, data);
    case kRewind: return lfs_rewind(fs, arg);
    case kInvalidate: return cmd_invalidate(fs, arg);
    case kResize: return lfs_resize_fs(fs, arg);
    case kStopWrap: return cmd_stopwrap(fs, arg == 1);
    case kStopWrapWait: return cmd_stopwrap(fs, true);
    case kResumeWrap: return wrap_resume_locked(fs, arg != 0);
    case kResumeWrapWait: return wrap_resume_locked(fs, true);
    case kPassWrap: return cmd_passwrap(fs, vp, arg);
    case kWrapStatus:
        mutex_enter(&lfs_lock);
        *static_cast<int*>(data) = fs->wrap_status;
        mutex_exit(&lfs_lock);
        return 0;
    default: return cmd_segwait(fs, vp, cmd, data);
    }
}

}  // namespace

int lfs_wrap_resume(struct lfs_fs* fs, bool wait) {
    if (fs->wrap_stopper != curlwp) return EBUSY;
    fs->wrap_stopper = nullptr;
    cv_signal(&fs->stop_cv);
    if (fs->no_wrap > 0 && --fs->no_wrap == 0) {
        log(LOG_NOTICE, "%s: re-enabled log wrap\n", fs->sb.mount_path);
        wakeup(&fs->wrap_pass);
        // What the cleaner waits for in segwait.
        wakeup(&fs->sb.next_seg);
        wakeup(&lfs_allclean_wakeup);
    }
    if (wait) (void)mtsleep(&fs->sb.next_seg, kPuser | PCATCH, "segment", 0, &lfs_lock);
    return 0;
}

int lfs_fcntl(void* v) {
    auto* ap = static_cast<struct vop_fcntl_args*>(v);
    struct vnode* vp = ap->a_vp;
    const uint64_t ino = LFS_VTOI(vp)->i_number;
    if ((ino != LFS_IFILE_INUM && ino != ULFS_ROOTINO) || !is_lfs_command(ap->a_command)) return genfs_fcntl(v);
    if (vp->v_mount->mnt_iflag & IMNT_UNMOUNT) return ESHUTDOWN;
    const int error =
        kauth_authorize_system(ap->a_cred, KAUTH_SYSTEM_LFS, KAUTH_REQ_SYSTEM_LFS_FCNTL, nullptr, nullptr, nullptr);
    if (error != 0) return error;
    return dispatch(LFS_VTOI(vp)->i_lfs, vp, ap->a_command, ap->a_data, ap->a_cred);
}
