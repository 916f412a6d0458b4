// ext2 in-core inodes: loading an inode into its vnode, its time stamps,
// writing it back, the last release of an unlinked file, reclaim, and the
// file handles given out for export.
//
// The in-core inode keeps a 128-byte copy of the on-disk inode
// (i_din.e2fs_din); the shared inode's own mode, size and link fields stay
// zero.  Inode fields change under the vnode lock, except while loading
// (the vnode is not yet visible) and at reclaim (it is being destroyed).

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"
#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

// Vnode type of each value of the mode's type nibble.
constexpr enum vtype mode_vtype[16] = {
    VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON, VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD,
};

struct ext2fs_dinode* din(const struct inode* ip) { return ip->i_din.e2fs_din; }

// The inode-table block holding inode ino, as a device sector.
int64_t inode_sector(const struct ext2fs_state* fs, uint64_t ino) {
    return EXT2_FSBTODB(fs, ext2_ino_to_fsba(fs, ino));
}

// A deleted inode reads as an empty one (in memory only) until it is reused.
void present_empty(struct inode* ip) {
    struct ext2fs_dinode* dp = din(ip);
    dp->i_mode = 0;
    (void)ext2fs_setsize(ip, 0);
    (void)ext2fs_setnblock(ip, 0);
    memset(dp->i_block, 0, sizeof dp->i_block);
}

// A file loaded without a generation gets one now, at least the current
// second, so that handles of earlier lives of the number go stale.
void give_generation(struct inode* ip) {
    ext2gennumber++;
    const uint32_t now = static_cast<uint32_t>(time_second);
    if (ext2gennumber < now) ext2gennumber = now;
    din(ip)->i_generation = ext2gennumber;
    if (!ip->i_e2fs->e2s_read_only) ip->i_flag |= IN_MODIFIED;
}

// A size past the largest file is damage: the page arithmetic on it
// would overflow.  Deleted inodes load empty whatever they hold.
bool size_sound(const struct ufs_mount_state* ump, const uint8_t* slot) {
    struct ext2fs_dinode dp;
    memcpy(&dp, slot, sizeof dp);
    if (dp.i_dtime != 0) return true;
    uint64_t size = dp.i_size;
    if ((dp.i_mode & EXT2_IFMT) == EXT2_IFREG) size |= static_cast<uint64_t>(dp.i_size_high) << 32;
    return size <= ump->ms_maxfilesize;
}

// Writes the inode-table block now.  A failed write drops the buffer,
// and with it any other inode's change still waiting in the block: those
// are put back as a delayed write, and this inode stays marked to be
// written again.
int write_inode_block(struct inode* ip, struct buf* bp) {
    const struct ext2fs_state* fs = ip->i_e2fs;
    const size_t bsize = static_cast<size_t>(fs->e2s_bsize);
    uint8_t* pending = nullptr;
    if (bp->b_oflags & BO_DELWRI) {
        pending = static_cast<uint8_t*>(kmem_alloc(bsize, KM_SLEEPOK));
        memcpy(pending, bp->b_data, bsize);
    }
    const int error = bwrite(bp);
    if (error != 0) {
        ip->i_flag |= IN_MODIFIED;
        if (pending != nullptr) {
            struct buf* nbp = getblk(ip->i_devvp, inode_sector(fs, ip->i_number), fs->e2s_bsize, 0, 0);
            if (nbp != nullptr) {
                memcpy(nbp->b_data, pending, bsize);
                bdwrite(nbp);
            }
        }
    }
    if (pending != nullptr) kmem_free(pending, bsize);
    return error;
}

struct inode* new_inode(struct mount* mp, struct vnode* vp, uint64_t ino) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    auto* ip = static_cast<struct inode*>(pool_cache_get(ext2fs_inode_pool, PR_SLEEPOK));
    memset(ip, 0, sizeof *ip);
    vp->v_tag = VT_EXT2FS;
    vp->v_op = ext2fs_vnodeop_p;
    vp->v_vflag |= VV_LOCKSWORK;
    vp->v_data = ip;
    ip->i_ext.e2fs_last_lblk = 0;
    ip->i_ext.e2fs_last_blk = 0;
    ip->i_dev = ump->ms_dev;
    ip->i_vnode = vp;
    ip->i_number = ino;
    ip->i_mstate = ump;
    ip->i_e2fs = ump->ms_e2fs;
    genfs_node_init(vp, &ext2fs_genfsops);
    return ip;
}

}  // namespace

extern "C" {

uint32_t ext2gennumber;

const struct ufs_ops ext2fs_ufsops = {
    .uo_itimes = ext2fs_itimes,
    .uo_update = ext2fs_update,
    .uo_truncate = nullptr,
    .uo_valloc = nullptr,
    .uo_vfree = ext2fs_vfree,
    .uo_balloc = nullptr,
    .uo_snapgone = nullptr,
};

int ext2fs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(ino_t)) return EINVAL;
    ino_t ino;
    memcpy(&ino, key, sizeof ino);
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ext2fs_state* fs = ump->ms_e2fs;
    // Numbers come from directories and handles, outside input both.
    if (ino < 1 || ino > fs->e2s_sb.s_inodes_count) return EIO;

    struct buf* bp = nullptr;
    int error = bread(ump->ms_devvp, inode_sector(fs, ino), fs->e2s_bsize, NOCRED, 0, &bp);
    if (error != 0) return error;
    const auto* slot = static_cast<const uint8_t*>(bp->b_data) + ext2_ino_to_fsbo(fs, ino);
    if (!size_sound(ump, slot)) {
        brelse(bp, 0);
        return EIO;
    }

    struct inode* ip = new_inode(mp, vp, ino);
    ip->i_din.e2fs_din = static_cast<struct ext2fs_dinode*>(pool_cache_get(ext2fs_dinode_pool, PR_SLEEPOK));
    memcpy(ip->i_din.e2fs_din, slot, EXT2_DINODE_SIZE);
    ext2fs_set_inode_guid(ip);
    brelse(bp, 0);

    if (din(ip)->i_dtime != 0) present_empty(ip);
    (void)ext2fs_vinit(mp, ext2fs_specop_p, ext2fs_fifoop_p, &vp);
    ip->i_devvp = ump->ms_devvp;
    vref(ip->i_devvp);
    if (din(ip)->i_generation == 0) give_generation(ip);
    uvm_vnp_setsize(vp, static_cast<int64_t>(ext2fs_size(ip)));
    *new_key = &ip->i_number;
    return 0;
}

int ext2fs_vinit(struct mount* mp, int (**specops)(void*), int (**fifoops)(void*), struct vnode** vpp) {
    (void)mp;
    struct vnode* vp = *vpp;
    struct inode* ip = VTOI(vp);
    vp->v_type = mode_vtype[(din(ip)->i_mode & EXT2_IFMT) >> 12];
    switch (vp->v_type) {
    case VCHR:
    case VBLK:
        vp->v_op = specops;
        spec_node_init(vp, static_cast<dev_t>(din(ip)->i_block[0]));
        break;
    case VFIFO:
        vp->v_op = fifoops;
        break;
    default:
        break;
    }
    if (ip->i_number == EXT2_ROOTINO) vp->v_vflag |= VV_ROOT;
    // A revision that differs from any earlier life of this inode number.
    struct timeval tv;
    getmicrouptime(&tv);
    ip->i_modrev = (static_cast<uint64_t>(static_cast<uint32_t>(tv.tv_sec)) << 32) |
                   static_cast<uint32_t>(static_cast<uint32_t>(tv.tv_usec) * 4294u);
    *vpp = vp;
    return 0;
}

void ext2fs_set_inode_guid(struct inode* ip) {
    const struct ext2fs_dinode* dp = din(ip);
    ip->i_uid = dp->i_uid;
    ip->i_gid = dp->i_gid;
    if (ext2fs_rev1(ip->i_e2fs)) {
        ip->i_uid |= static_cast<uint32_t>(dp->l_i_uid_high) << 16;
        ip->i_gid |= static_cast<uint32_t>(dp->l_i_gid_high) << 16;
    }
}

void ext2fs_itimes(struct inode* ip, const struct timespec* acc, const struct timespec* mod,
                   const struct timespec* cre) {
    if ((ip->i_flag & IN_TIMES_PENDING) == 0) return;
    struct timespec now;
    vfs_timestamp(&now);
    struct ext2fs_dinode* dp = din(ip);
    if (ip->i_flag & IN_ACCESS) dp->i_atime = static_cast<uint32_t>((acc != nullptr ? acc : &now)->tv_sec);
    if (ip->i_flag & (IN_UPDATE | IN_MODIFY)) {
        dp->i_mtime = static_cast<uint32_t>((mod != nullptr ? mod : &now)->tv_sec);
        ip->i_modrev++;
    }
    if (ip->i_flag & (IN_CHANGE | IN_MODIFY)) dp->i_ctime = static_cast<uint32_t>((cre != nullptr ? cre : &now)->tv_sec);
    if (ip->i_flag & (IN_ACCESS | IN_MODIFY)) ip->i_flag |= IN_ACCESSED;
    if (ip->i_flag & (IN_CHANGE | IN_UPDATE)) ip->i_flag |= IN_MODIFIED;
    ip->i_flag &= ~IN_TIMES_PENDING;
}

int ext2fs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int updflags) {
    struct inode* ip = VTOI(vp);
    struct ext2fs_state* fs = ip->i_e2fs;
    // The state's flag, not the mount's: a downgrade sets MNT_RDONLY before
    // the files it flushes have been written.
    if (fs->e2s_read_only) return 0;
    if (ip->i_flag & IN_TIMES_PENDING) ext2fs_itimes(ip, acc, mod, nullptr);
    const uint32_t flags = ip->i_flag & (IN_MODIFIED | ((updflags & UPDATE_CLOSE) ? IN_ACCESSED : 0));
    if (flags == 0) return 0;
    struct buf* bp = nullptr;
    const int error = bread(ip->i_devvp, inode_sector(fs, ip->i_number), fs->e2s_bsize, NOCRED, B_MODIFY, &bp);
    if (error != 0) return error;
    ip->i_flag &= ~(IN_MODIFIED | IN_ACCESSED);
    memcpy(static_cast<uint8_t*>(bp->b_data) + ext2_ino_to_fsbo(fs, ip->i_number), din(ip), EXT2_DINODE_SIZE);
    if ((updflags & (UPDATE_WAIT | UPDATE_DIROP)) && (flags & IN_MODIFIED) &&
        (vp->v_mount->mnt_flag & MNT_ASYNC) == 0)
        return write_inode_block(ip, bp);
    bdwrite(bp);
    return 0;
}

int ext2fs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct inode* ip = VTOI(vp);
    struct ext2fs_dinode* dp = din(ip);
    int error = 0;
    if (prtactive && vp->v_usecount > 1) vprint("ext2fs_inactive: pushing active", vp);
    if (dp->i_mode != 0 && dp->i_dtime == 0) {
        if (dp->i_links_count == 0 && !ip->i_e2fs->e2s_read_only) {
            if (ext2fs_size(ip) != 0) error = ext2fs_truncate(vp, 0, 0, NOCRED);
            dp->i_dtime = static_cast<uint32_t>(time_second);
            ip->i_ext.e2fs_free_on_reclaim = 1;
            ip->i_flag |= IN_CHANGE | IN_UPDATE;
        }
        if (ip->i_flag & (IN_CHANGE | IN_UPDATE | IN_MODIFIED)) (void)ext2fs_update(vp, nullptr, nullptr, 0);
    }
    *ap->a_recycle = dp->i_dtime != 0;
    (void)VOP_UNLOCK(vp);
    return error;
}

int ext2fs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct inode* ip = VTOI(vp);
    if (ip->i_ext.e2fs_free_on_reclaim == 1 && !ip->i_e2fs->e2s_read_only)
        (void)ext2fs_vfree(vp, ip->i_number, din(ip)->i_mode);
    const int error = ufs_reclaim(vp);
    if (error != 0) return error;
    if (ip->i_din.e2fs_din != nullptr) pool_cache_put(ext2fs_dinode_pool, ip->i_din.e2fs_din);
    ip->i_din.e2fs_din = nullptr;
    genfs_node_destroy(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    pool_cache_put(ext2fs_inode_pool, ip);
    return 0;
}

int ext2fs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    if (*fh_size < sizeof(struct ext2fs_fid)) {
        *fh_size = sizeof(struct ext2fs_fid);
        return E2BIG;
    }
    struct inode* ip = VTOI(vp);
    struct ext2fs_fid efh;
    memset(&efh, 0, sizeof efh);
    efh.e2fid_len = sizeof(struct ext2fs_fid);
    efh.e2fid_gen = din(ip)->i_generation;
    efh.e2fid_ino = ip->i_number;
    memcpy(fhp, &efh, sizeof efh);
    *fh_size = sizeof(struct ext2fs_fid);
    return 0;
}

int ext2fs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct ext2fs_fid efh;
    memcpy(&efh, fhp, sizeof efh.e2fid_len);
    if (efh.e2fid_len != sizeof(struct ext2fs_fid)) return EINVAL;
    memcpy(&efh, fhp, sizeof efh);
    const struct ext2fs_state* fs = VFSTOUFS(mp)->ms_e2fs;
    const uint64_t ino = efh.e2fid_ino;
    const uint64_t ninodes = static_cast<uint64_t>(fs->e2s_ncg) * fs->e2s_sb.s_inodes_per_group;
    // Reserved numbers (all below the first ordinary inode but the root)
    // and numbers past the inode tables name no exported file.  Numbers
    // count from 1: the last slot of the tables is inode ninodes itself.
    if ((ino < EXT2_FIRSTINO && ino != EXT2_ROOTINO) || ino > ninodes || ino > fs->e2s_sb.s_inodes_count)
        return ESTALE;
    struct vnode* nvp = nullptr;
    const int error = mp->mnt_op->vfs_vget(mp, ino, &nvp);
    if (error != 0) {
        *vpp = nullptr;
        return error;
    }
    const struct ext2fs_dinode* dp = din(VTOI(nvp));
    if (dp->i_mode == 0 || dp->i_dtime != 0 || dp->i_generation != efh.e2fid_gen) {
        vput(nvp);
        *vpp = nullptr;
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

}  // extern "C"
