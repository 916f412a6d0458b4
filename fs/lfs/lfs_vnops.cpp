// The operation vectors of the log-structured file system and its
// directory operations.
//
// A create, remove, link or the like changes a directory block and one or
// more inodes that must reach the log in the same stretch of partial
// segments.  Each such operation runs between lfs_set_dirop and
// lfs_unset_dirop: while any is open the segment writers that need a
// consistent directory state wait at the writer gate, and every inode the
// operation touches is marked and kept on the file system's dirop_chain
// (with a reference) until the segment writer has written it.
//
// lfs_lock guards the counters, marks and chains; it is dropped around
// lfs_check and lfs_vref, which sleep or need the vnode interlock first.
// The name operations run with the directory locked exclusively; the new
// vnode of a create is taken before the accounting so that nobody waits
// for a vnode while holding a directory operation open.

#include <machine/cpu.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/sched.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_mode.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

int (**lfs_vnodeop_p)(void*);
int (**lfs_specop_p)(void*);
int (**lfs_fifoop_p)(void*);

namespace {

const struct vnodeopv_entry_desc lfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, ulfs_lookup},
    {&vop_create_desc, lfs_create},
    {&vop_whiteout_desc, ulfs_whiteout},
    {&vop_mknod_desc, lfs_mknod},
    {&vop_open_desc, ulfs_open},
    {&vop_close_desc, lfs_close},
    {&vop_access_desc, ulfs_access},
    {&vop_getattr_desc, lfs_getattr},
    {&vop_setattr_desc, lfs_setattr},
    {&vop_read_desc, lfs_read},
    {&vop_write_desc, lfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, lfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, lfs_mmap},
    {&vop_fsync_desc, lfs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, lfs_remove},
    {&vop_link_desc, lfs_link},
    {&vop_rename_desc, lfs_rename},
    {&vop_mkdir_desc, lfs_mkdir},
    {&vop_rmdir_desc, lfs_rmdir},
    {&vop_symlink_desc, lfs_symlink},
    {&vop_readdir_desc, ulfs_readdir},
    {&vop_readlink_desc, ulfs_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, lfs_inactive},
    {&vop_reclaim_desc, lfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, ulfs_bmap},
    {&vop_strategy_desc, lfs_strategy},
    {&vop_print_desc, ulfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, ulfs_pathconf},
    {&vop_advlock_desc, ulfs_advlock},
    {&vop_bwrite_desc, lfs_bwrite},
    {&vop_getpages_desc, lfs_getpages},
    {&vop_putpages_desc, lfs_putpages},
    {&vop_openextattr_desc, lfs_openextattr},
    {&vop_closeextattr_desc, lfs_closeextattr},
    {&vop_getextattr_desc, lfs_getextattr},
    {&vop_setextattr_desc, lfs_setextattr},
    {&vop_listextattr_desc, lfs_listextattr},
    {&vop_deleteextattr_desc, lfs_deleteextattr},
    {nullptr, nullptr},
};

const struct vnodeopv_entry_desc lfs_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, lfsspec_close},
    {&vop_access_desc, ulfs_access},
    {&vop_getattr_desc, lfs_getattr},
    {&vop_setattr_desc, lfs_setattr},
    {&vop_read_desc, ulfsspec_read},
    {&vop_write_desc, ulfsspec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, lfs_inactive},
    {&vop_reclaim_desc, lfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, ulfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {&vop_openextattr_desc, lfs_openextattr},
    {&vop_closeextattr_desc, lfs_closeextattr},
    {&vop_getextattr_desc, lfs_getextattr},
    {&vop_setextattr_desc, lfs_setextattr},
    {&vop_listextattr_desc, lfs_listextattr},
    {&vop_deleteextattr_desc, lfs_deleteextattr},
    {nullptr, nullptr},
};

const struct vnodeopv_entry_desc lfs_fifoop_entries[] = {
    {&vop_default_desc, vn_fifo_bypass},
    {&vop_close_desc, lfsfifo_close},
    {&vop_access_desc, ulfs_access},
    {&vop_getattr_desc, lfs_getattr},
    {&vop_setattr_desc, lfs_setattr},
    {&vop_read_desc, ulfsfifo_read},
    {&vop_write_desc, ulfsfifo_write},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_inactive_desc, lfs_inactive},
    {&vop_reclaim_desc, lfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_print_desc, ulfs_print},
    {&vop_bwrite_desc, lfs_bwrite},
    {&vop_openextattr_desc, lfs_openextattr},
    {&vop_closeextattr_desc, lfs_closeextattr},
    {&vop_getextattr_desc, lfs_getextattr},
    {&vop_setextattr_desc, lfs_setextattr},
    {&vop_listextattr_desc, lfs_listextattr},
    {&vop_deleteextattr_desc, lfs_deleteextattr},
    {nullptr, nullptr},
};

// Entries besides the default and the terminator.
template <size_t N>
constexpr size_t ops_in(const struct vnodeopv_entry_desc (&)[N]) {
    return N - 2;
}
static_assert(ops_in(lfs_vnodeop_entries) == 49, "file vector");
static_assert(ops_in(lfs_specop_entries) == 48, "device vector: no whiteout");
static_assert(ops_in(lfs_fifoop_entries) == 20, "named-pipe vector: the rest is the pipe layer's");

}  // namespace

extern const struct vnodeopv_desc lfs_vnodeop_opv_desc = {&lfs_vnodeop_p, lfs_vnodeop_entries};
extern const struct vnodeopv_desc lfs_specop_opv_desc = {&lfs_specop_p, lfs_specop_entries};
extern const struct vnodeopv_desc lfs_fifoop_opv_desc = {&lfs_fifoop_p, lfs_fifoop_entries};
extern const struct vnodeopv_desc* const lfs_vnodeopv_descs[] = {
    &lfs_vnodeop_opv_desc,
    &lfs_specop_opv_desc,
    &lfs_fifoop_opv_desc,
    nullptr,
};

// ---- Directory-operation accounting.

namespace {

constexpr int kPribio1 = 17;
constexpr int kPuser = 50;
constexpr int64_t kNoBlock = -1;
constexpr int kLinkMax = 32767;

// Nine blocks: a directory block and the inode blocks, indirect blocks
// and ifile blocks one operation may dirty.
int dirop_frags(const struct lfs_fs* fs) { return (9 << fs->sb.block_shift) >> fs->sb.frag_shift; }

uint32_t dirvnode_limit() { return uint32_t((desiredvnodes >> 2) + (desiredvnodes >> 3)); }

bool interrupted(int error) { return error != 0 && error != EWOULDBLOCK; }

// mtsleep (PNORELOCK) lets go lfs_lock; the analysis cannot see it.
int sleep_unlocking(const void* chan, int pri, const char* wmesg, int timo) RELEASE(lfs_lock) NO_THREAD_SAFETY_ANALYSIS {
    return mtsleep(chan, pri | PNORELOCK, wmesg, timo, &lfs_lock);
}


struct lfs_fs* fs_of_vp(struct vnode* vp) { return LFS_VTOI(vp)->i_lfs; }

// Waits until a directory operation may start; lfs_lock held throughout
// except while asleep.  0, or the error of an interrupted wait.
int dirop_wait(struct lfs_fs* fs, struct vnode* dvp) REQUIRES(lfs_lock) {
    for (;;) {
        if (fs->dirop_count == 0) {
            mutex_exit(&lfs_lock);
            (void)lfs_check(dvp, kNoBlock, 0);
            mutex_enter(&lfs_lock);
        }
        while (fs->writer_count != 0) {
            const int error = mtsleep(&fs->dirop_count, kPribio1 | PCATCH, "lfs_sdirop", 0, &lfs_lock);
            if (interrupted(error)) return EINTR;
        }
        if (lfs_dirvcount <= dirvnode_limit()) return 0;
        if (fs->dirop_count == 0) {
            // Nobody else will end an operation: the writer daemon must
            // write the chains down before the count can fall.
            wakeup(&lfs_writer_daemon);
            mutex_exit(&lfs_lock);
            preempt();
            mutex_enter(&lfs_lock);
            continue;
        }
        const int error = sleep_unlocking(&lfs_dirvcount, kPuser | PCATCH, "lfs_maxdirop", 0);
        mutex_enter(&lfs_lock);
        if (interrupted(error)) return error;
    }
}

}  // namespace

int lfs_set_dirop(struct vnode* dvp, struct vnode* vp) {
    struct lfs_fs* fs = fs_of_vp(dvp);
    const int frags = dirop_frags(fs);
    int error = lfs_reserve(fs, dvp, vp, frags);
    if (error != 0) return error;
    mutex_enter(&lfs_lock);
    error = dirop_wait(fs, dvp);
    if (error != 0) {
        mutex_exit(&lfs_lock);
        (void)lfs_reserve(fs, dvp, vp, -frags);
        return error;
    }
    fs->dirop_count++;
    mutex_exit(&lfs_lock);
    vref(dvp);
    if (vp != nullptr) {
        vref(vp);
        lfs_mark_vnode(vp);
    }
    lfs_mark_vnode(dvp);
    return 0;
}

void lfs_unset_dirop(struct lfs_fs* fs, struct vnode* dvp, const char* str) {
    mutex_enter(&lfs_lock);
    fs->dirop_count--;
    if (fs->dirop_count == 0) {
        if (fs->active_dirop_vnodes != 0)
            panic("lfs_unset_dirop: %s: no dirops but  nadirop=%d", str, int(fs->active_dirop_vnodes));
        wakeup(&fs->writer_count);
        mutex_exit(&lfs_lock);
        (void)lfs_check(dvp, kNoBlock, 0);
    } else {
        mutex_exit(&lfs_lock);
    }
    (void)lfs_reserve(fs, dvp, nullptr, -dirop_frags(fs));
}

void lfs_mark_vnode(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_fs* fs = ip->i_lfs;
    mutex_enter(&lfs_lock);
    if (ip->i_state & IN_ADIROP) {
        mutex_exit(&lfs_lock);
        return;
    }
    if ((vp->v_uflag & VU_DIROP) == 0) {
        mutex_exit(&lfs_lock);
        mutex_enter(vp->v_interlock);
        if (lfs_vref(vp) != 0) panic("lfs_mark_vnode: could not vref");
        mutex_enter(&lfs_lock);
        lfs_dirvcount++;
        fs->dirop_vnodes++;
        lfs_dirop_queue(fs->dirop_chain).insert_tail(ip);
        vp->v_uflag |= VU_DIROP;
    }
    fs->active_dirop_vnodes++;
    ip->i_state &= ~IN_CDIROP;
    ip->i_state |= IN_ADIROP;
    mutex_exit(&lfs_lock);
}

void lfs_unmark_vnode(struct vnode* vp) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (ip == nullptr) return;
    mutex_enter(&lfs_lock);
    if (ip->i_state & IN_ADIROP) {
        ip->i_lfs->active_dirop_vnodes--;
        ip->i_state &= ~IN_ADIROP;
    }
    mutex_exit(&lfs_lock);
}

// ---- Name operations.

namespace {

// The fresh vnode a create hands to inode allocation, taken before the
// accounting; on failure nothing is held.
int create_begin(struct vnode* dvp, struct vnode** vpp) {
    *vpp = nullptr;
    if (fs_of_vp(dvp)->read_only) return EROFS;
    int error = getnewvnode(VT_LFS, dvp->v_mount, lfs_vnodeop_p, nullptr, vpp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    error = lfs_set_dirop(dvp, nullptr);
    if (error != 0) {
        ungetnewvnode(*vpp);
        *vpp = nullptr;
    }
    return error;
}

// Ends a create-like operation.  A fresh vnode that never became an inode
// is given back; one that did but failed stays on the chain (its release
// frees the inode) and is not the caller's.
void create_end(struct vnode* dvp, struct vnode** vpp, int error, const char* str) {
    struct lfs_fs* fs = fs_of_vp(dvp);
    lfs_unmark_vnode(dvp);
    struct vnode* vp = *vpp;
    if (vp != nullptr) {
        if ((vp->v_uflag & VU_DIROP) == 0) {
            ungetnewvnode(vp);
            *vpp = nullptr;
        } else {
            lfs_unmark_vnode(vp);
            if (error != 0) *vpp = nullptr;
        }
    }
    lfs_unset_dirop(fs, dvp, str);
    vrele(dvp);
}

int make_mode(const struct vattr* vap) { return int(ufs_type_to_mode(vap->va_type) | (vap->va_mode & ALLPERMS)); }

void set_nlink(struct lfs_inode* ip, int n) {
    ip->i_nlink = int16_t(n);
    ip->i_din->di_nlink = int16_t(n);
    ip->i_state |= IN_CHANGE;
}

void set_size(struct vnode* vp, uint64_t size) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    ip->i_size = size;
    ip->i_din->di_size = size;
    uvm_vnp_setsize(vp, int64_t(size));
}

// Short targets live in the block-pointer area, which ends after 60
// bytes whatever the superblock claims.
int symlink_target(struct vnode* vp, const char* target, kauth_cred_t cred) {
    struct lfs_inode* ip = LFS_VTOI(vp);
    const size_t len = strlen(target);
    const int32_t max = ip->i_lfs->sb.max_symlink_len;
    if (max > 0 && len < size_t(max) && len < LFS_MAXSYMLINKLEN) {
        memcpy(ip->i_din->di_db, target, len);
        set_size(vp, len);
        ip->i_state |= IN_CHANGE | IN_UPDATE;
        if (vp->v_mount->mnt_flag & MNT_RELATIME) ip->i_state |= IN_ACCESS;
        return 0;
    }
    return vn_rdwr(UIO_WRITE, vp, const_cast<char*>(target), int(len), 0, UIO_SYSSPACE,
                   IO_NODELOCKED | IO_JOURNALLOCKED, cred, nullptr, curlwp);
}

}  // namespace

int lfs_create(void* v) {
    auto* ap = static_cast<struct vop_create_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    int error = create_begin(dvp, ap->a_vpp);
    if (error != 0) return error;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    error = ulfs_makeinode(make_mode(ap->a_vap), dvp, &LFS_VTOI(dvp)->i_lookup, ap->a_vpp, ap->a_cnp);
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE);
        (void)VOP_UNLOCK(*ap->a_vpp);
    }
    fstrans_done(mp);
    create_end(dvp, ap->a_vpp, error, "create");
    return error;
}

int lfs_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    int error = create_begin(dvp, ap->a_vpp);
    if (error != 0) return error;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    error = ulfs_makeinode(int(S_IFLNK | (ap->a_vap->va_mode & ALLPERMS)), dvp, &LFS_VTOI(dvp)->i_lookup,
                           ap->a_vpp, ap->a_cnp);
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE);
        struct vnode* vp = *ap->a_vpp;
        error = symlink_target(vp, ap->a_target, ap->a_cnp->cred);
        (void)VOP_UNLOCK(vp);
        if (error != 0) vrele(vp);
    }
    fstrans_done(mp);
    create_end(dvp, ap->a_vpp, error, "symlink");
    return error;
}

namespace {

// Writes the new node whole, then loads it again so that it gets the
// device or pipe vector its type asks for.  A node whose write failed is
// not loaded again: the load would read the old dinode.
int mknod_reload(struct vnode* vp, struct vnode** vpp) {
    struct mount* mp = vp->v_mount;
    const uint64_t ino = LFS_VTOI(vp)->i_number;
    int error = VOP_FSYNC(vp, nullptr, 1, 0, 0);
    if (error != 0) {
        vput(vp);
        *vpp = nullptr;
        return error;
    }
    vp->v_type = VNON;
    (void)VOP_UNLOCK(vp);
    vgone(vp);
    *vpp = nullptr;
    error = mp->mnt_op->vfs_vget(mp, ino, vpp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    (void)VOP_UNLOCK(*vpp);
    return 0;
}

}  // namespace

int lfs_mknod(void* v) {
    auto* ap = static_cast<struct vop_mknod_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct vnode** vpp = ap->a_vpp;
    int error = create_begin(dvp, vpp);
    if (error != 0) return error;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    error = ulfs_makeinode(make_mode(ap->a_vap), dvp, &LFS_VTOI(dvp)->i_lookup, vpp, ap->a_cnp);
    create_end(dvp, vpp, error, "mknod");
    if (error != 0) {
        fstrans_done(mp);
        return error;
    }
    VN_KNOTE(dvp, NOTE_WRITE);
    struct vnode* vp = *vpp;
    struct lfs_inode* ip = LFS_VTOI(vp);
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    if (ap->a_vap->va_rdev != uint64_t(VNOVAL)) ip->i_din->di_db[0] = int32_t(uint32_t(ap->a_vap->va_rdev));
    error = mknod_reload(vp, vpp);
    fstrans_done(mp);
    return error;
}

namespace {

// The first block of a new directory: "." and "..".
void dir_template(struct lfs_inode* dp, struct lfs_inode* ip, uint8_t* blk, int dirblksiz) {
    memset(blk, 0, 24);
    const bool typed = ip->i_lfs->sb.max_symlink_len > 0;
    auto entry = [&](uint8_t* e, uint32_t ino, uint16_t reclen, uint8_t namlen) {
        memcpy(e, &ino, 4);
        memcpy(e + 4, &reclen, 2);
        e[6] = typed ? uint8_t(LFS_DT_DIR) : namlen;
        e[7] = typed ? namlen : 0;
        memset(e + 8, '.', namlen);
    };
    entry(blk, uint32_t(ip->i_number), 12, 1);
    entry(blk + 12, uint32_t(dp->i_number), uint16_t(dirblksiz - 12), 2);
}

// Allocates the first block, writes it, the inode, and the entry in dvp.
int mkdir_fill(struct vnode* dvp, struct vnode* tvp, struct componentname* cnp) {
    struct lfs_inode* dp = LFS_VTOI(dvp);
    struct lfs_inode* ip = LFS_VTOI(tvp);
    const int dirblksiz = ULFS_DIRBLKSIZ;
    struct buf* bp = nullptr;
    int error = lfs_balloc(tvp, 0, dirblksiz, cnp->cred, LFS_B_CLRBUF, &bp);
    if (error != 0) return error;
    set_size(tvp, uint64_t(dirblksiz));
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    dir_template(dp, ip, static_cast<uint8_t*>(bp->b_data), dirblksiz);
    error = VOP_BWRITE(bp->b_vp, bp);
    if (error != 0) return error;
    error = lfs_update(tvp, nullptr, nullptr, UPDATE_DIROP);
    if (error != 0) return error;
    auto* newdir = static_cast<struct lfs_direct*>(pool_cache_get(ulfs_direct_cache, PR_SLEEPOK));
    ulfs_makedirentry(ip, cnp, newdir);
    error = ulfs_direnter(dvp, &dp->i_lookup, tvp, newdir, cnp, nullptr);
    pool_cache_put(ulfs_direct_cache, newdir);
    return error;
}

// The new directory's inode and links; the fresh vnode becomes it.
int mkdir_inode(struct vnode* dvp, struct vnode** vpp, struct componentname* cnp, const struct vattr* vap) {
    struct lfs_inode* dp = LFS_VTOI(dvp);
    if (dp->i_nlink >= kLinkMax) return EMLINK;
    const int mode = int(S_IFDIR | (vap->va_mode & 0777u));
    int error = lfs_valloc(dvp, mode, cnp->cred, vpp);
    if (error != 0) return error;
    struct vnode* tvp = *vpp;
    struct lfs_inode* ip = LFS_VTOI(tvp);
    ip->i_uid = kauth_cred_geteuid(cnp->cred);
    ip->i_din->di_uid = ip->i_uid;
    ip->i_gid = dp->i_gid;
    ip->i_din->di_gid = ip->i_gid;
    ip->i_state |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ip->i_mode = uint16_t(mode);
    ip->i_din->di_mode = uint16_t(mode);
    tvp->v_type = VDIR;
    set_nlink(ip, 2);
    if (cnp->flags & NL_WHITEOUT_FOUND) {
        ip->i_flags |= UF_OPAQUE;
        ip->i_din->di_flags = ip->i_flags;
    }
    set_nlink(dp, dp->i_nlink + 1);
    error = lfs_update(dvp, nullptr, nullptr, UPDATE_DIROP);
    if (error == 0) error = mkdir_fill(dvp, tvp, cnp);
    if (error != 0) {
        set_nlink(dp, dp->i_nlink - 1);
        set_nlink(ip, 0);
        lfs_unmark_vnode(tvp);
        vput(tvp);
    }
    return error;
}

}  // namespace

int lfs_mkdir(void* v) {
    auto* ap = static_cast<struct vop_mkdir_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    int error = create_begin(dvp, ap->a_vpp);
    if (error != 0) return error;
    struct mount* mp = dvp->v_mount;
    fstrans_start(mp, FSTRANS_SHARED);
    error = mkdir_inode(dvp, ap->a_vpp, ap->a_cnp, ap->a_vap);
    if (error == 0) {
        VN_KNOTE(dvp, NOTE_WRITE | NOTE_LINK);
        (void)VOP_UNLOCK(*ap->a_vpp);
    }
    fstrans_done(mp);
    create_end(dvp, ap->a_vpp, error, "mkdir");
    return error;
}

namespace {

using remove_fn = int (*)(void*);

// Remove and rmdir: the inode layer releases both vnodes as the contract
// says; the references the accounting took keep them alive to the end.
int remove_common(void* v, struct vnode* dvp, struct vnode* vp, remove_fn fn, const char* str) {
    int error = lfs_set_dirop(dvp, vp);
    if (error != 0) {
        if (vp == dvp)
            vrele(vp);
        else
            vput(vp);
        vput(dvp);
        return error;
    }
    error = fn(v);
    struct lfs_inode* ip = LFS_VTOI(vp);
    if (ip->i_nlink == 0) lfs_orphan(ip->i_lfs, ip->i_number);
    lfs_unmark_vnode(dvp);
    lfs_unmark_vnode(vp);
    lfs_unset_dirop(fs_of_vp(dvp), dvp, str);
    vrele(dvp);
    vrele(vp);
    return error;
}

}  // namespace

int lfs_remove(void* v) {
    auto* ap = static_cast<struct vop_remove_args*>(v);
    return remove_common(v, ap->a_dvp, ap->a_vp, ulfs_remove, "remove");
}

int lfs_rmdir(void* v) {
    auto* ap = static_cast<struct vop_rmdir_args*>(v);
    return remove_common(v, ap->a_dvp, ap->a_vp, ulfs_rmdir, "rmdir");
}

int lfs_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    struct vnode* dvp = ap->a_dvp;
    struct lfs_fs* fs = fs_of_vp(dvp);
    if (fs->read_only) {
        vput(dvp);
        return EROFS;
    }
    int error = lfs_set_dirop(dvp, nullptr);
    if (error != 0) {
        vput(dvp);
        return error;
    }
    error = ulfs_link(v);
    lfs_unmark_vnode(dvp);
    lfs_unset_dirop(fs, dvp, "link");
    vrele(dvp);
    return error;
}
