// ext2 as a mountable type: mounting and updating, reload of a read-only
// mount, unmounting, sync, the superblock and descriptor writers,
// statistics, the root mount, and the module with its control node.
//
// The on-disk s_state says whether the volume was left consistent: 0
// while it is mounted read-write, E2FS_STATE_CLEAN once a read-write mount
// has written everything back, E2FS_STATE_ERRORS (kept until a check
// clears it) when damage was seen or the volume came in not clean.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"
#include "fs/ext2fs/ext2fs.h"
#include "fs/ext2fs/ext2fs_dinode.h"
#include "fs/ext2fs/ext2fs_dir.h"
#include "fs/ext2fs/ext2fs_extern.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"
#include "ufs/ufs/ufsmount.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

namespace {

constexpr int kMinMountData = 4;
constexpr int kSysctlVfs = 3;
constexpr int kSysctlExt2fs = 17;
constexpr uint32_t kMaxLogFrag = 21;  // 1024 << 21 is the largest that fits 32 bits

// Falls back to NOCRED when no lwp is current, so the mount paths can run without a calling
// process.
kauth_cred_t caller_cred() { return curlwp != nullptr ? curlwp->l_cred : NOCRED; }

// Both the allocation and the kmem_free of e2s_gd take their size from here, so e2s_ngdb and
// e2s_bsize must not change while the array lives. With 3 descriptor blocks of 4096 bytes the
// result is 12288.
size_t gd_bytes(const struct ext2fs_state* fs) {
    return static_cast<size_t>(fs->e2s_ngdb) * static_cast<size_t>(fs->e2s_bsize);
}

// Reads every descriptor block into fs->e2s_gd (sized at mount).
int read_descriptors(struct vnode* devvp, struct ext2fs_state* fs) {
    // The array is addressed in bytes so that descriptor block i lands at i * e2s_bsize, the same
    // layout ext2fs_cgupdate writes back.
    auto* gd = reinterpret_cast<uint8_t*>(fs->e2s_gd);
    for (int i = 0; i < fs->e2s_ngdb; i++) {
        struct buf* bp = nullptr;
        const int error = bread(devvp, EXT2_FSBTODB(fs, ext2_gdblock(fs, i)), fs->e2s_bsize, NOCRED, 0, &bp);
        if (error != 0) return error;
        memcpy(gd + static_cast<size_t>(i) * static_cast<size_t>(fs->e2s_bsize), bp->b_data,
               static_cast<size_t>(fs->e2s_bsize));
        brelse(bp, 0);
    }
    return 0;
}

// Reads the superblock at sector 2 and checks it; *bpp holds it on success.
int read_superblock(struct vnode* devvp, kauth_cred_t cred, bool ronly, uint64_t devsize, struct buf** bpp) {
    // A devsize of 0 means the caller could not establish the size in DEV_BSIZE sectors. On each
    // error path the buffer is released and *bpp is null, so callers release it only after
    // success.
    int error = bread(devvp, E2FS_SBSECTOR, E2FS_SBSIZE, cred, 0, bpp);
    if (error != 0) {
        if (*bpp != nullptr) brelse(*bpp, 0);
        *bpp = nullptr;
        return error;
    }
    const auto* sb = static_cast<const struct ext2fs_superblock*>((*bpp)->b_data);
    error = ext2fs_checksb(sb, ronly);
    // The geometry is examined only once ext2fs_checksb has accepted the superblock.
    if (error == 0) error = ext2fs_checkgeom(sb, devsize);
    if (error != 0) {
        brelse(*bpp, 0);
        *bpp = nullptr;
    }
    return error;
}

// A read-write mount leaves the volume not clean on disk until it is
// written back; a volume that was not clean stays marked for a check.
void mark_writable(struct ext2fs_state* fs) {
    fs->e2s_read_only = 0;
    // Only exactly E2FS_STATE_CLEAN becomes 0. A volume that comes in with 0, as after a crash
    // during a read-write mount, gets E2FS_STATE_ERRORS, and write_back_clean then never marks it
    // clean.
    fs->e2s_sb.s_state = fs->e2s_sb.s_state == E2FS_STATE_CLEAN ? 0 : E2FS_STATE_ERRORS;
    // Nothing reaches the disk here. The flag makes the end of ext2fs_mount, or the next
    // ext2fs_sync, write the new state out.
    fs->e2s_modified = 1;
}

// Writes superblock and descriptors synchronously, and then marks the
// volume clean unless it has seen damage.
void write_back_clean(struct ufs_mount_state* ump) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    // The superblock goes out twice on purpose: first with its not-clean state alongside the
    // descriptors, then again with the clean mark. A crash between the two, or an error reported
    // by the first write, leaves the volume marked not clean.
    if (ext2fs_cgupdate(ump, MNT_WAIT) == 0 && (fs->e2s_sb.s_state & E2FS_STATE_ERRORS) == 0) {
        fs->e2s_sb.s_state = E2FS_STATE_CLEAN;
        (void)ext2fs_sbupdate(ump, MNT_WAIT);
    }
}

// The null tests let this take a state that has no ext2fs_state or descriptor array yet. The array
// must go before fs, because gd_bytes reads its size from fs.
void free_state(struct ufs_mount_state* ump) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    if (fs != nullptr) {
        if (fs->e2s_gd != nullptr) kmem_free(fs->e2s_gd, gd_bytes(fs));
        kmem_free(fs, sizeof *fs);
    }
    mutex_destroy(&ump->ms_lock);
    kmem_free(ump, sizeof *ump);
}

// Needs the geometry already computed, since the shifts and limits below derive from e2s_bsize,
// e2s_bshift and e2s_fsbtodb. It cannot fail, so ext2fs_mountfs calls it after the last step that
// can.
void fill_mount(struct mount* mp, struct vnode* devvp, struct ufs_mount_state* ump) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    mp->mnt_data = ump;
    // The file system id pairs the device number with the type number; f_fsid carries the device
    // part alone.
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(devvp->v_specnode->sp_rdev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(ext2fs_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    mp->mnt_stat.f_namemax = EXT2FS_MAXNAMLEN;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_dev_bshift = 9;
    mp->mnt_fs_bshift = fs->e2s_bshift;
    // Entries carry a type byte; downgrades to read-only go through the
    // update path.
    mp->mnt_iflag |= IMNT_DTYPE | IMNT_CAN_RWTORO;
    ump->ms_mount = mp;
    ump->ms_dev = devvp->v_specnode->sp_rdev;
    ump->ms_devvp = devvp;
    // Block pointers are 4 bytes wide, so a 4096-byte block holds 1024 of them. The logarithm on
    // the next line is then ffs(1024) - 1 = 10, which is exact because the block size is a power
    // of two.
    ump->ms_nindir = static_cast<unsigned long>(fs->e2s_bsize / 4);
    ump->ms_lognindir = static_cast<unsigned long>(__builtin_ffs(fs->e2s_bsize / 4) - 1);
    ump->ms_fsbtodb = static_cast<unsigned long>(fs->e2s_fsbtodb);
    ump->ms_seqinc = 1;
    // ext2fs_truncate compares a link's size with this limit to decide whether its text lies in
    // the inode's pointer array instead of in blocks.
    ump->ms_maxsymlinklen = EXT2_MAXSYMLINKLEN;
    // A directory block is a whole file system block here, and the rename code uses this size to
    // keep its entry walk inside one block.
    ump->ms_dirblksiz = fs->e2s_bsize;
    // This is the last byte offset within 2^31 blocks: with 4096-byte blocks, 2^43 - 1 =
    // 8796093022207. ext2fs_truncate answers EFBIG for a length above it.
    ump->ms_maxfilesize = (static_cast<uint64_t>(1) << 31) * static_cast<uint64_t>(fs->e2s_bsize) - 1;
}

// Copies the mounted-on name into the state and, on revision 1, into the
// superblock's last-mounted field.
void record_mnt_path(struct mount* mp, struct ext2fs_state* fs) {
    // Reads f_mntonname, so that name must be set before the call. The change stays in memory
    // until the superblock is next written.
    memset(fs->e2s_mnt_path, 0, sizeof fs->e2s_mnt_path);
    strlcpy(fs->e2s_mnt_path, mp->mnt_stat.f_mntonname, sizeof fs->e2s_mnt_path);
    if (fs->e2s_sb.s_rev_level > E2FS_REV0) {
        // strlcpy does not pad, and the whole field goes to the disk, so it is cleared first;
        // otherwise the tail of a longer earlier name would remain behind the new one.
        memset(fs->e2s_sb.s_last_mounted, 0, sizeof fs->e2s_sb.s_last_mounted);
        strlcpy(fs->e2s_sb.s_last_mounted, mp->mnt_stat.f_mntonname, sizeof fs->e2s_sb.s_last_mounted);
    }
}

// Read-write to read-only: everything written back, then the volume
// marked clean.  The mount already carries MNT_RDONLY here, so the state's
// own flag is what lets the files' last writes through.
int downgrade(struct mount* mp, struct ufs_mount_state* ump) {
    // WRITECLOSE limits the flush to files open for writing; readers may keep theirs open across
    // the downgrade.
    int flags = WRITECLOSE;
    if (mp->mnt_flag & MNT_FORCE) flags |= FORCECLOSE;
    int error = ext2fs_flushfiles(mp, flags);
    // Up to the end of the sync an error leaves e2s_read_only at 0, so the state goes on accepting
    // writes.
    if (error != 0) return error;
    // Inodes and blocks still dirty would be left behind a clean mark.
    error = ext2fs_sync(mp, MNT_WAIT, caller_cred());
    if (error != 0) return error;
    write_back_clean(ump);
    // Cleared before the state turns read-only, because ext2fs_sync panics when it finds a
    // modified superblock on a read-only state.
    ump->ms_e2fs->e2s_modified = 0;
    ump->ms_e2fs->e2s_read_only = 1;
    return 0;
}

// The order matters: a downgrade comes first so that a reload sees a read-only state with nothing
// left to write, and an upgrade comes last so that mark_writable works on the superblock just
// reloaded.
int update_mount(struct mount* mp, struct ufs_mount_state* ump, const struct ufs_args* args) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    int error;
    // The state's flag tells how the volume is mounted now and the mount's flag what is asked for;
    // a downgrade is needed only when the two differ in this direction.
    if (fs->e2s_read_only == 0 && (mp->mnt_flag & MNT_RDONLY)) {
        error = downgrade(mp, ump);
        if (error != 0) return error;
    }
    if (mp->mnt_flag & MNT_RELOAD) {
        error = ext2fs_reload(mp, caller_cred(), curlwp);
        if (error != 0) return error;
    }
    if (fs->e2s_read_only && (mp->mnt_iflag & IMNT_WANTRDWR)) mark_writable(fs);
    // Without a device name there are no names to record: ext2fs_mount turns EJUSTRETURN into
    // success and skips its remaining steps.
    return args->fspec == nullptr ? EJUSTRETURN : 0;
}

// The device vnode named by the mount arguments (referenced), checked as
// the kind of mount asks.
int authorize_device(struct mount* mp, struct vnode* devvp) {
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    int accessmode = VREAD;
    // Write access is asked for a new mount that is not read-only and for an update that wants
    // read-write. A reload or a downgrade needs only VREAD.
    if ((!update && (mp->mnt_flag & MNT_RDONLY) == 0) || (update && (mp->mnt_iflag & IMNT_WANTRDWR)))
        accessmode |= VWRITE;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = kauth_authorize_system(caller_cred(), KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp,
                                             devvp, reinterpret_cast<void*>(static_cast<intptr_t>(accessmode)));
    (void)VOP_UNLOCK(devvp);
    return error;
}

// The device has to be open before ext2fs_mountfs reads from it. If mounting fails, it is closed
// with the same flags it was opened with, while the reference stays with the caller to drop.
int new_mount(struct mount* mp, struct vnode* devvp) {
    const int xflags = FREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : FWRITE);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_OPEN(devvp, xflags, FSCRED);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    error = ext2fs_mountfs(devvp, mp);
    if (error != 0) {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(devvp, xflags, NOCRED);
        (void)VOP_UNLOCK(devvp);
    }
    return error;
}

// Passes over vnodes that have no inode attached, since reload_inodes dereferences VTOI(vp).
bool reload_selector(void*, struct vnode* vp) { return vp->v_data != nullptr && vp->v_type != VNON; }

// Rereads each loaded inode after a reload; unused vnodes are recycled.
int reload_inodes(struct mount* mp, struct ext2fs_state* fs, struct vnode* devvp, kauth_cred_t cred,
                  struct lwp* l) {
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    int error = 0;
    struct vnode* vp;
    // The iterator hands out each vnode with a reference, so every way through the loop must give
    // it up: vrecycle consumes it on success, vrele drops it when the lock fails, and vput drops
    // lock and reference together.
    while ((vp = vfs_vnode_iterator_next(marker, reload_selector, nullptr)) != nullptr) {
        if (vrecycle(vp)) continue;
        if (vn_lock(vp, LK_EXCLUSIVE) != 0) {
            vrele(vp);
            continue;
        }
        // Without V_SAVE the cached blocks are thrown away, not written. A read-only mount has no
        // dirty ones to lose, so a failure here is treated as a broken invariant.
        if (vinvalbuf(vp, 0, cred, l, false, 0) != 0) panic("ext2fs_reload: dirty2");
        struct inode* ip = VTOI(vp);
        struct buf* bp = nullptr;
        error = bread(devvp, EXT2_FSBTODB(fs, ext2_ino_to_fsba(fs, ip->i_number)), fs->e2s_bsize, NOCRED, 0, &bp);
        if (error != 0) {
            vput(vp);
            break;
        }
        // One block holds many inodes, so the inode number gives first the block to read and then
        // the byte offset inside it. Only the dinode is replaced; the in-core inode and its vnode
        // stay in use.
        memcpy(ip->i_din.e2fs_din, static_cast<const uint8_t*>(bp->b_data) + ext2_ino_to_fsbo(fs, ip->i_number),
               EXT2_DINODE_SIZE);
        ext2fs_set_inode_guid(ip);
        brelse(bp, 0);
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    return error;
}

// Carries the kind of sync. A lazy one writes only the inode of a regular file and leaves the
// device's own buffers alone.
struct sync_ctx {
    bool lazy;
};

}  // namespace

extern "C" {

struct sysctllog* ext2fs_sysctl_log;
// Both pools exist from ext2fs_init until ext2fs_done.
struct pool_cache* ext2fs_inode_pool;
struct pool_cache* ext2fs_dinode_pool;

// ---- Building the mount.

int ext2fs_mountfs(struct vnode* devvp, struct mount* mp) {
    kauth_cred_t cred = caller_cred();
    const bool ronly = (mp->mnt_flag & MNT_RDONLY) != 0;

    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // V_SAVE writes out what others left dirty in the device's buffers before dropping them, so
    // the reads below see the current disk contents and not stale buffers.
    int error = vinvalbuf(devvp, V_SAVE, cred, curlwp, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    uint64_t devsize = 0;
    unsigned int secsize = 0;
    // The size is trusted only when it was measured in DEV_BSIZE sectors; otherwise 0 is passed on
    // as unknown.
    if (getdisksize(devvp, &devsize, &secsize) != 0 || secsize != DEV_BSIZE) devsize = 0;

    struct buf* bp = nullptr;
    error = read_superblock(devvp, cred, ronly, devsize, &bp);
    if (error != 0) return error;

    auto* ump = static_cast<struct ufs_mount_state*>(kmem_zalloc(sizeof(struct ufs_mount_state), KM_SLEEPOK));
    mutex_init(&ump->ms_lock, MUTEX_DEFAULT, SPL_NONE);
    ump->ms_ops = &ext2fs_ufsops;
    ump->ms_fstype = EXT2FS;
    auto* fs = static_cast<struct ext2fs_state*>(kmem_zalloc(sizeof(struct ext2fs_state), KM_SLEEPOK));
    ump->ms_e2fs = fs;
    // From here on the copy in fs is the working superblock: changes are made to it, and
    // ext2fs_sbupdate writes it back.
    memcpy(&fs->e2s_sb, bp->b_data, sizeof fs->e2s_sb);
    brelse(bp, 0);

    fs->e2s_read_only = ronly ? 1 : 0;
    if (!ronly) mark_writable(fs);
    ext2fs_compute_geometry(fs);
    // The size comes from the geometry just computed, so this cannot move above
    // ext2fs_compute_geometry. The memory need not be cleared, since read_descriptors fills whole
    // blocks and a failed read discards the array.
    fs->e2s_gd = static_cast<struct ext2fs_group_desc*>(kmem_alloc(gd_bytes(fs), KM_SLEEPOK));
    error = read_descriptors(devvp, fs);
    if (error != 0) {
        // The mount does not point at this state yet, so releasing it is all the undoing needed.
        // Closing the device is left to the caller that opened it.
        free_state(ump);
        mp->mnt_data = nullptr;
        return error;
    }
    fill_mount(mp, devvp, ump);
    spec_node_setmountedfs(devvp, mp);
    return 0;
}

// ---- Mount and update.

int ext2fs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct ufs_args*>(data);
    if (args == nullptr || *data_len < static_cast<size_t>(kMinMountData)) return EINVAL;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    // A query for the arguments returns before the device is looked up and changes nothing in the
    // mount. With no state attached there is nothing to report, hence EIO.
    if (mp->mnt_flag & MNT_GETARGS) {
        if (ump == nullptr) return EIO;
        args->fspec = nullptr;
        *data_len = kMinMountData;
        return 0;
    }
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    if (update && ump == nullptr) return EIO;

    struct vnode* devvp = nullptr;
    int error = vfs_mount_device(mp, args->fspec, ump != nullptr ? ump->ms_devvp : nullptr, &devvp);
    if (error != 0) return error;
    error = authorize_device(mp, devvp);
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    if (!update) {
        error = new_mount(mp, devvp);
        if (error != 0) {
            vrele(devvp);
            return error;
        }
        // The mount keeps the reference until it is unmounted.
        ump = VFSTOUFS(mp);
    } else {
        // An update can drop its reference at once, because the mount still holds the one kept by
        // the first mount.
        vrele(devvp);
        error = update_mount(mp, ump, args);
        if (error == EJUSTRETURN) return 0;
        if (error != 0) return error;
    }

    struct ext2fs_state* fs = ump->ms_e2fs;
    error = set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    // Must follow set_statvfs_info, which fills in the mounted-on name copied here.
    record_mnt_path(mp, fs);
    // After mark_writable this is the write that puts the not-clean state on the disk. State 0
    // means the volume came in clean and only gets a new write time; any other state earns the
    // warning on the console.
    if (fs->e2s_modified) {
        fs->e2s_modified = 0;
        if (fs->e2s_sb.s_state == 0)
            fs->e2s_sb.s_wtime = static_cast<uint32_t>(time_second);
        else
            kern::printf("%s: file system not clean; please fsck(8)\n", mp->mnt_stat.f_mntfromname);
        (void)ext2fs_cgupdate(ump, MNT_WAIT);
    }
    return error;
}

// ---- Reload of a read-only mount.

int ext2fs_reload(struct mount* mp, kauth_cred_t cred, struct lwp* l) {
    // Rereading replaces the in-memory superblock, descriptors and inodes, which would lose
    // unwritten changes on a writable mount.
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EINVAL;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ext2fs_state* fs = ump->ms_e2fs;
    struct vnode* devvp = ump->ms_devvp;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // No V_SAVE here: the cached device blocks are discarded so that the reads below come from the
    // disk.
    int error = vinvalbuf(devvp, 0, cred, l, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) panic("ext2fs_reload: dirty1");

    uint64_t devsize = 0;
    unsigned int secsize = 0;
    if (getdisksize(devvp, &devsize, &secsize) != 0 || secsize != DEV_BSIZE) devsize = 0;
    struct buf* bp = nullptr;
    error = read_superblock(devvp, NOCRED, true, devsize, &bp);
    if (error != 0) return error;
    // The descriptor array was sized by the mounted geometry: a superblock
    // that would need another one is refused, not read past its end.
    auto* probe = static_cast<struct ext2fs_state*>(kmem_zalloc(sizeof(struct ext2fs_state), KM_SLEEPOK));
    memcpy(&probe->e2s_sb, bp->b_data, sizeof probe->e2s_sb);
    ext2fs_compute_geometry(probe);
    // Block size and descriptor block count fix the size of the array, and the group count how
    // many entries are used. Growing from 8 to 9 groups is refused even if both fit in one
    // descriptor block.
    const bool same = probe->e2s_bsize == fs->e2s_bsize && probe->e2s_ncg == fs->e2s_ncg &&
                      probe->e2s_ngdb == fs->e2s_ngdb;
    // The probe never gets a descriptor array, so freeing the structure itself is enough.
    kmem_free(probe, sizeof *probe);
    if (!same) {
        brelse(bp, 0);
        return EINVAL;
    }
    memcpy(&fs->e2s_sb, bp->b_data, sizeof fs->e2s_sb);
    ext2fs_compute_geometry(fs);
    brelse(bp, 0);

    error = read_descriptors(devvp, fs);
    if (error != 0) return error;
    // Inodes come last because finding them on the disk relies on the superblock and descriptors
    // just reread.
    return reload_inodes(mp, fs, devvp, cred, l);
}

// ---- Unmount and flush.

int ext2fs_unmount(struct mount* mp, int mntflags) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ext2fs_state* fs = ump->ms_e2fs;
    int flags = 0;
    if (mntflags & MNT_FORCE) flags |= FORCECLOSE;
    // Flushing comes first because it is the step that can refuse: on an error the mount is still
    // whole and stays in use.
    int error = ext2fs_flushfiles(mp, flags);
    if (error != 0) return error;
    const bool ronly = fs->e2s_read_only != 0;
    // Must come after the flush, whose writes still change the counts, and before the device is
    // closed.
    if (!ronly) write_back_clean(ump);

    struct vnode* devvp = ump->ms_devvp;
    if (devvp->v_type != VBAD) spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_CLOSE(devvp, ronly ? FREAD : FREAD | FWRITE, NOCRED);
    // Drops the lock together with the reference the mount has held on the device since
    // ext2fs_mount.
    vput(devvp);
    free_state(ump);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int ext2fs_flushfiles(struct mount* mp, int flags) {
    // The global doforce switch can forbid forced closing, in which case a forced request becomes
    // an ordinary one and may fail on busy files.
    if (!doforce) flags &= ~FORCECLOSE;
    if (flags & WRITECLOSE) return vflush_writers(mp, flags);
    // The mount's syncer vnode is passed as the one to skip.
    return vflush(mp, mp->mnt_syncer, flags);
}

// ---- Sync.

bool ext2fs_sync_selector(void* cl, struct vnode* vp) REQUIRES(*vp->v_interlock) {
    (void)cl;
    // Runs under the vnode's interlock, so it may only look at fields and must not sleep.
    struct inode* ip = VTOI(vp);
    if (ip == nullptr || vp->v_type == VNON) return false;
    // A vnode is worth visiting if its inode has changes pending, if it has dirty buffers, or if
    // it is queued on the syncer's work list.
    return (ip->i_flag & (IN_CHANGE | IN_UPDATE | IN_MODIFIED)) != 0 || vp->v_dirtyblkhd.lh_first != nullptr ||
           (vp->v_iflag & VI_ONWORKLST) != 0;
}

int ext2fs_sync(struct mount* mp, int waitfor, kauth_cred_t cred) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct ext2fs_state* fs = ump->ms_e2fs;
    // Writing the superblock would touch a volume mounted read-only, so this combination stops the
    // system.
    if (fs->e2s_modified && fs->e2s_read_only) {
        kern::printf("fs = %s\n", fs->e2s_mnt_path);
        panic("update: rofs mod");
    }
    int allerror = 0;
    sync_ctx ctx{waitfor == MNT_LAZY};
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, ext2fs_sync_selector, &ctx)) != nullptr) {
        // LK_NOWAIT passes over a vnode that is locked elsewhere instead of waiting for it; the
        // iterator's reference still has to be dropped.
        if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(vp);
            continue;
        }
        int error;
        if (ctx.lazy && vp->v_type == VREG)
            error = ext2fs_update(vp, nullptr, nullptr, 0);
        else
            error = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
        // An error does not end the walk: the remaining files are still written, and the last
        // error seen is returned.
        if (error != 0) allerror = error;
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);

    // The device is flushed after the files, because writing those can leave inode and indirect
    // blocks dirty in its buffers.
    if (!ctx.lazy) {
        struct vnode* devvp = ump->ms_devvp;
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        const int error = VOP_FSYNC(devvp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
        (void)VOP_UNLOCK(devvp);
        if (error != 0) allerror = error;
    }
    if (fs->e2s_modified) {
        // Cleared before the write, so that a change made while it is under way sets the flag
        // again and is picked up by the next sync.
        fs->e2s_modified = 0;
        fs->e2s_sb.s_wtime = static_cast<uint32_t>(time_second);
        const int error = ext2fs_cgupdate(ump, waitfor);
        if (error != 0) allerror = error;
    }
    return allerror;
}

// ---- Superblock and descriptor writers.

int ext2fs_sbupdate(struct ufs_mount_state* ump, int waitfor) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    // getblk without a read is enough, since the whole buffer is overwritten. bwrite and bawrite
    // both take the buffer over, so it is not released here.
    struct buf* bp = getblk(ump->ms_devvp, E2FS_SBSECTOR, E2FS_SBSIZE, 0, 0);
    if (bp == nullptr) return ENOMEM;
    memcpy(bp->b_data, &fs->e2s_sb, E2FS_SBSIZE);
    if (waitfor == MNT_WAIT) return bwrite(bp);
    // The asynchronous write is only started: the 0 returned says nothing about whether it
    // succeeds.
    bawrite(bp);
    return 0;
}

int ext2fs_cgupdate(struct ufs_mount_state* ump, int waitfor) {
    struct ext2fs_state* fs = ump->ms_e2fs;
    // The descriptors are written even when the superblock write fails, and its error then takes
    // precedence in the result.
    const int allerror = ext2fs_sbupdate(ump, waitfor);
    int error = 0;
    const auto* gd = reinterpret_cast<const uint8_t*>(fs->e2s_gd);
    for (int i = 0; i < fs->e2s_ngdb; i++) {
        struct buf* bp = getblk(ump->ms_devvp, EXT2_FSBTODB(fs, ext2_gdblock(fs, i)), fs->e2s_bsize, 0, 0);
        if (bp == nullptr) {
            error = ENOMEM;
            break;
        }
        memcpy(bp->b_data, gd + static_cast<size_t>(i) * static_cast<size_t>(fs->e2s_bsize),
               static_cast<size_t>(fs->e2s_bsize));
        if (waitfor == MNT_WAIT)
            error = bwrite(bp);
        else
            bawrite(bp);
    }
    return allerror != 0 ? allerror : error;
}

// ---- Statistics.

int ext2fs_statvfs(struct mount* mp, struct statvfs* sbp) {
    const struct ext2fs_state* fs = VFSTOUFS(mp)->ms_e2fs;
    const struct ext2fs_superblock* sb = &fs->e2s_sb;
    if (sb->s_magic != E2FS_MAGIC) panic("ext2fs_statvfs");
    const uint32_t ncg = static_cast<uint32_t>(fs->e2s_ncg);
    // Each group spends its inode table plus two bitmap blocks. With a first data block of 1, 4
    // groups and 128 table blocks per group this gives 1 + 4 * 130 = 521.
    const uint32_t overhead = sb->s_first_data_block + ncg * (static_cast<uint32_t>(fs->e2s_itpg) + 2);
    uint32_t ngdb = static_cast<uint32_t>(fs->e2s_ngdb);
    // Blocks reserved for growing the descriptor table accompany each copy of it, so they count as
    // descriptor blocks.
    if (EXT2F_HAS_COMPAT(fs, EXT2F_COMPAT_RESIZE_INODE)) ngdb += sb->s_reserved_gdt_blocks;
    const uint32_t copies = ext2fs_sb_copies(fs, ncg);
    sbp->f_bsize = static_cast<uint32_t>(fs->e2s_bsize);
    // Only reported: an exponent whose size the field cannot hold gives
    // the block size instead of an undefined shift.
    sbp->f_frsize = sb->s_log_frag_size <= kMaxLogFrag ? 1024u << sb->s_log_frag_size
                                                       : static_cast<uint32_t>(fs->e2s_bsize);
    sbp->f_iosize = static_cast<uint32_t>(fs->e2s_bsize);
    // Each copy costs one superblock block plus its descriptor blocks. With 32768 blocks, an
    // overhead of 521, 2 copies and ngdb 1, the result is 32768 - 521 - 4 = 32243.
    sbp->f_blocks = static_cast<uint32_t>(sb->s_blocks_count - overhead - copies * (1 + ngdb));
    sbp->f_bfree = sb->s_free_blocks_count;
    sbp->f_bresvd = sb->s_r_blocks_count;
    // The values are unsigned, so the comparison keeps the difference from wrapping: 100 free with
    // 150 reserved reports 0 available.
    sbp->f_bavail = sbp->f_bfree > sbp->f_bresvd ? sbp->f_bfree - sbp->f_bresvd : 0;
    sbp->f_files = sb->s_inodes_count;
    sbp->f_ffree = sb->s_free_inodes_count;
    sbp->f_favail = sb->s_free_inodes_count;
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// ---- Root mount.

int ext2fs_mountroot(void) {
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_DISK) return ENODEV;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc("ext2fs", "root_device", &mp);
    if (error != 0) {
        vrele(rootvp);
        return error;
    }
    error = ext2fs_mountfs(rootvp, mp);
    if (error != 0) {
        // The new mount comes back busy, so it is released before being destroyed. It has not been
        // put on the mount list yet.
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    mountlist_append(mp);
    struct ext2fs_state* fs = VFSTOUFS(mp)->ms_e2fs;
    record_mnt_path(mp, fs);
    (void)ext2fs_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    // The superblock's last write time is handed to the kernel as a reference for setting the
    // clock at boot.
    setrootfstime(fs->e2s_sb.s_wtime);
    return 0;
}

// ---- Initialisation and the module.

void ext2fs_init(void) {
    ext2fs_inode_pool = pool_cache_init(sizeof(struct inode), 0, 0, 0, "ext2fsinopl", &pool_allocator_nointr,
                                        SPL_NONE, nullptr, nullptr, nullptr);
    // Dinodes have a pool of their own, sized to the EXT2_DINODE_SIZE bytes that reload_inodes
    // copies.
    ext2fs_dinode_pool = pool_cache_init(EXT2_DINODE_SIZE, 0, 0, 0, "ext2dinopl", &pool_allocator_nointr,
                                         SPL_NONE, nullptr, nullptr, nullptr);
    ufs_init();
}

void ext2fs_reinit(void) { ufs_reinit(); }

void ext2fs_done(void) {
    // Teardown runs in the reverse order of ext2fs_init: the shared ufs layer goes first, then the
    // pools.
    ufs_done();
    pool_cache_destroy(ext2fs_dinode_pool);
    pool_cache_destroy(ext2fs_inode_pool);
}

// Root lookup, start, quota and vget go to the shared ufs code, which gets back to ext2 through
// the ms_ops set in ext2fs_mountfs. Operations filled with eopnotsupp are refused.
struct vfsops ext2fs_vfsops = {
    .vfs_name = "ext2fs",
    .vfs_min_mount_data = kMinMountData,
    .vfs_mount = ext2fs_mount,
    .vfs_start = ufs_start,
    .vfs_unmount = ext2fs_unmount,
    .vfs_root = ufs_root,
    .vfs_quotactl = ufs_quotactl,
    .vfs_statvfs = ext2fs_statvfs,
    .vfs_sync = ext2fs_sync,
    .vfs_vget = ufs_vget,
    .vfs_loadvnode = ext2fs_loadvnode,
    .vfs_fhtovp = ext2fs_fhtovp,
    .vfs_vptofh = ext2fs_vptofh,
    .vfs_init = ext2fs_init,
    .vfs_reinit = ext2fs_reinit,
    .vfs_done = ext2fs_done,
    .vfs_mountroot = ext2fs_mountroot,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = ext2fs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

static void ext2fs_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "ext2fs",
                         "Linux EXT2FS file system", nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlExt2fs,
                         SYSCTL_PATH_END);
}

int ext2fs_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &ext2fs_vfsops, &ext2fs_sysctl_log, ext2fs_sysctl_setup);
}

}  // extern "C"

// Adapts the module framework's modcmd_t signature to ext2fs_modcmd, which takes a plain int.
static int ext2fs_modcmd_entry(modcmd_t cmd, void* arg) { return ext2fs_modcmd(static_cast<int>(cmd), arg); }

// A const object has internal linkage in C++ by default; extern makes the symbol visible outside.
// The last field names the module this one requires.
extern const modinfo_t modinfo_ext2fs = {MODULE_API_VERSION, MODULE_CLASS_VFS, ext2fs_modcmd_entry, "ext2fs", "ffs"};
