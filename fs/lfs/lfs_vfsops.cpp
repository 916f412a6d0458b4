// The log-structured file system as a mountable type: mount and update,
// the root mount, unmount, statistics, sync, the pools, the sysctl tree
// and the module, which also brings the cleaner's system calls.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

// Connects the log-structured file system to the kernel's mount layer through lfs_vfsops, which
// the module command handler attaches together with three system calls and a sysctl tree. A mount
// checks the caller's right to the device, opens it and lets lfs_mountfs build the in-core state,
// which other entry points reach through mnt_data. Unmount runs the other way: checkpoint, flush,
// mark the superblocks clean, wait for I/O, close the device, free the state. The global lfs_lock
// guards the counters these steps wait on, so lfs_init must have run before a mount is used.
kmutex_t lfs_lock;
kcondvar_t locked_queue_cv;
kcondvar_t lfs_writing_cv;
struct lfs_stats_counters lfs_stats;
// This and the next three are tunables that lfs_sysctl_setup publishes as writable integers, so
// their values can change while file systems are mounted.
int lfs_dostats = 1;
int lfs_writeindir = 1;
int lfs_clean_vnhead = 0;
int lfs_ignore_lazy_sync = 1;
struct pool lfs_inode_pool;
struct pool lfs_dinode_pool;
struct pool lfs_inoext_pool;
struct pool lfs_lbnpool;

namespace {

constexpr size_t kMinMountData = 4;
// Fixed numbers of the sysctl path. A statistics counter sits at 3.5.6.i, with i its index in
// kStatNodes, so segsused is 3.5.6.0.
constexpr int kSysctlVfs = 3;
constexpr int kSysctlLfs = 5;
constexpr int kSysctlStats = 6;
// Registered-block nodes: two links and a logical block number.
constexpr size_t kLbnNodeSize = 2 * sizeof(void*) + sizeof(int64_t);

// Filled by lfs_sysctl_setup when the module loads and handed to sysctl_teardown at unload, which
// removes the nodes recorded in it.
struct sysctllog* lfs_sysctl_log;

// Falls back to NOCRED when there is no current thread to take a credential from.
kauth_cred_t caller_cred() { return curlwp != nullptr ? curlwp->l_cred : NOCRED; }

struct ulfs_mount* mount_of(struct mount* mp) { return static_cast<struct ulfs_mount*>(mp->mnt_data); }

// The mount path lives in the superblock too, cut to its 90 bytes.
void record_mount_path(struct lfs_fs* fs, const char* path, size_t keep) {
    // Clearing the whole field first keeps the tail of a longer, earlier path out of the
    // superblock.
    memset(fs->sb.mount_path, 0, sizeof fs->sb.mount_path);
    // The size given to strlcpy counts the terminator, hence keep + 1, and it is capped at the
    // field. With a 90-byte field, keep 89 and keep 90 both give size 90, which is 89 characters
    // and the NUL.
    strlcpy(fs->sb.mount_path, path, keep + 1 < sizeof fs->sb.mount_path ? keep + 1 : sizeof fs->sb.mount_path);
}

// A new mount writes unless it is read-only. An update counts as writing only when it asks for the
// change to read-write, so other updates need no write access to the device.
bool wants_write(const struct mount* mp) {
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    return (!update && (mp->mnt_flag & MNT_RDONLY) == 0) || (update && (mp->mnt_iflag & IMNT_WANTRDWR));
}

int authorize_device(struct mount* mp, struct vnode* devvp) {
    // Reading is required in either case, since even a read-only mount has to load the superblock
    // and the inodes.
    const int accessmode = VREAD | (wants_write(mp) ? VWRITE : 0);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = kauth_authorize_system(caller_cred(), KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp,
                                             devvp, reinterpret_cast<void*>(static_cast<intptr_t>(accessmode)));
    (void)VOP_UNLOCK(devvp);
    return error;
}

// Opens the device and builds the mount on it. The caller's reference to devvp stays with the
// mount on success, where close_device drops it at unmount; on failure the caller still has to
// release it.
int new_mount(struct mount* mp, struct vnode* devvp) {
    const int xflags = FREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : FWRITE);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_OPEN(devvp, xflags, FSCRED);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    error = lfs_mountfs(devvp, mp, curlwp);
    // The open is undone with the same flags it was made with. Only the open is undone here, not
    // the reference.
    if (error != 0) {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(devvp, xflags, NOCRED);
        (void)VOP_UNLOCK(devvp);
    }
    return error;
}

// Only read-only to read-write changes anything; version 1 stays read-only.
int update_mount(struct mount* mp, struct ulfs_mount* ump, bool* changed) {
    struct lfs_fs* fs = ump->um_lfs;
    *changed = false;
    // Already writable, or no wish to become so: success with changed left false, which lets
    // lfs_mount tell a plain no-op from a real upgrade.
    if (!fs->read_only || (mp->mnt_iflag & IMNT_WANTRDWR) == 0) return 0;
    if (fs->sb.version == 1) return EROFS;
    // The checks that can refuse come before read_only is cleared, so a refused update leaves the
    // file system exactly as it was.
    const int error = lfs_bufmem_check(&fs->sb, bufmem_lowater);
    if (error != 0) return error;
    fs->read_only = 0;
    *changed = true;
    // The clean mark must leave the disk once writing is possible; otherwise a crash would leave a
    // superblock claiming an orderly unmount. Both superblock copies are rewritten so that they
    // agree. lfs_unmount sets the mark again.
    if (fs->sb.persistent_flags & LFS_PF_CLEAN) {
        fs->sb.persistent_flags &= static_cast<uint16_t>(~LFS_PF_CLEAN);
        lfs_writesuper(fs, fs->sb.sb_addrs[0]);
        lfs_writesuper(fs, fs->sb.sb_addrs[1]);
    }
    return 0;
}

void wait_sleepers(struct lfs_fs* fs) {
    // mtsleep gives up lfs_lock while asleep and takes it again before returning, so the count is
    // tested under the lock each time. The timeout is 0, so the wait ends only if someone wakes
    // this address after the count drops.
    mutex_enter(&lfs_lock);
    while (fs->sleepers != 0) (void)mtsleep(&fs->sleepers, LFS_PRIBIO + 1, "lfs_sleepers", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
}

void wait_io(struct lfs_fs* fs) {
    // Same pattern for writes in flight. The device and the fs structure may not go away while a
    // completion can still touch them.
    mutex_enter(&lfs_lock);
    while (fs->io_count != 0) (void)mtsleep(&fs->io_count, LFS_PRIBIO + 1, "lfs_umount", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
}

// Last step of unmount: after it neither fs nor ump may be used. The seg_flags arrays are freed
// before fs because their size is computed from seg_count in its superblock.
void free_state(struct mount* mp, struct ulfs_mount* ump) {
    struct lfs_fs* fs = ump->um_lfs;
    // Sized and resized by the inode allocator, which keeps it in malloc'd memory.
    if (fs->free_bitmap != nullptr) kern_free(fs->free_bitmap);
    for (int i = 0; i < 2; i++) {
        if (fs->seg_flags[i] != nullptr) kmem_free(fs->seg_flags[i], fs->sb.seg_count * sizeof(uint32_t));
    }
    lfs_free_resblks(fs);
    cv_destroy(&fs->stop_cv);
    rw_destroy(&fs->frag_lock);
    rw_destroy(&fs->ifile_lock);
    kmem_free(fs, sizeof *fs);
    kmem_free(ump, sizeof *ump);
    // Clearing mnt_data drops the mount's pointer to memory that has just been freed.
    mp->mnt_flag &= ~MNT_LOCAL;
    mp->mnt_data = nullptr;
}

int close_device(struct vnode* devvp, bool ronly) {
    // A vnode that was revoked has type VBAD and no longer carries the device node that records
    // the mounted file system.
    if (devvp->v_type != VBAD) spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_CLOSE(devvp, ronly ? FREAD : FREAD | FWRITE, NOCRED);
    // Drops the lock and the reference that the mount has held since it was made.
    vput(devvp);
    return error;
}

}  // namespace

// ---- Mount and update.

int lfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* argp = static_cast<const char**>(data);
    if (argp == nullptr || *data_len < kMinMountData) return EINVAL;
    // Null on a first mount; an update finds the state that the earlier mount left in mnt_data.
    struct ulfs_mount* ump = mount_of(mp);
    if (mp->mnt_flag & MNT_GETARGS) {
        if (ump == nullptr) return EIO;
        *argp = nullptr;
        *data_len = kMinMountData;
        return 0;
    }
    const char* fspec = *argp;
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    struct vnode* devvp = nullptr;
    // For an update the current device goes along too, so that the request can be matched with
    // what is already mounted.
    int error = vfs_mount_device(mp, fspec, ump != nullptr ? ump->um_devvp : nullptr, &devvp);
    if (error != 0) return error;
    error = authorize_device(mp, devvp);
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    if (update) {
        // The mount already holds its own reference from the first time, so the one just obtained
        // is surplus on an update.
        vrele(devvp);
        bool changed = false;
        error = update_mount(mp, ump, &changed);
        if (error != 0) return error;
        // A failed update puts the mount's flags back: one that made the
        // file system writable must not fail, or the mount would stay
        // read-only above a writable file system.
        if (fspec == nullptr) return changed ? 0 : EINVAL;
    } else {
        error = new_mount(mp, devvp);
        if (error != 0) {
            vrele(devvp);
            return error;
        }
        // lfs_mountfs has filled mnt_data in the meantime, so the null value read at the top must
        // be replaced before um_lfs is used below.
        ump = mount_of(mp);
    }
    error = set_statvfs_info(path, UIO_USERSPACE, fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
    // Has to follow set_statvfs_info, which puts the mount point's name into f_mntonname.
    record_mount_path(ump->um_lfs, mp->mnt_stat.f_mntonname, sizeof ump->um_lfs->sb.mount_path);
    return error;
}

// ---- Root mount.

int lfs_mountroot(void) {
    // A root device that is absent or no disk, such as a network interface, is refused before
    // anything is allocated.
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_DISK) return ENODEV;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc(lfs_vfsops.vfs_name, "root_device", &mp);
    if (error != 0) {
        vrele(rootvp);
        return error;
    }
    error = lfs_mountfs(rootvp, mp, nullptr);
    if (error != 0) {
        // The mount structure comes back busy from vfs_rootmountalloc, so it must be unbusied
        // before it can be destroyed.
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    // The mount joins the global list only once lfs_mountfs has succeeded, so nobody can find a
    // half-built root there.
    mountlist_append(mp);
    struct lfs_fs* fs = mount_of(mp)->um_lfs;
    record_mount_path(fs, mp->mnt_stat.f_mntonname, 89);
    (void)lfs_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    // The superblock's time stamp gives the kernel a time to start from or to check its clock
    // against.
    setrootfstime(fs->sb.tstamp);
    return 0;
}

// ---- Unmount.

int lfs_unmount(struct mount* mp, int mntflags) {
    struct ulfs_mount* ump = mount_of(mp);
    struct lfs_fs* fs = ump->um_lfs;
    // Taken once at the start, so that the checkpoint, the clean mark and the device close all
    // follow the same answer.
    const bool ronly = fs->read_only != 0;
    // A read-only mount has nothing to write and no checkpoint to finish.
    if (!ronly) {
        (void)lfs_segwrite(mp, SEGW_CHECKPOINT | SEGW_SYNC);
        (void)lfs_segwrite(mp, SEGW_CHECKPOINT | SEGW_SYNC);
    }
    // Waking comes before waiting: wait_sleepers has no timeout, and a sleeper that nobody wakes
    // would hang the unmount.
    lfs_wakeup_cleaner(fs);
    wait_sleepers(fs);
    // The ifile's vnode is spared because the sync below still needs the inode map to record where
    // inodes went. Without MNT_FORCE a vnode in use makes this fail, and the mount stays in place.
    int error = vflush(mp, fs->ifile_vnode, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    // Writes out whatever vflush pushed into the inodes and the ifile, while the ifile is still
    // there.
    error = lfs_sync(mp, MNT_WAIT, caller_cred());
    if (error != 0) return error;
    struct vnode* ivp = fs->ifile_vnode;
    // Dirty blocks here would be map entries that never reached the log, and vgone would discard
    // them.
    if (ivp->v_dirtyblkhd.lh_first != nullptr) panic("lfs_unmount: still dirty blocks on ifile vnode");
    if (!ronly) {
        // The clean mark goes out only after the last data has been synced; set earlier, a crash
        // in between would pass for a clean unmount.
        fs->sb.persistent_flags |= LFS_PF_CLEAN;
        lfs_writesuper(fs, fs->sb.sb_addrs[0]);
        lfs_writesuper(fs, fs->sb.sb_addrs[1]);
    }
    // Superblock and segment writes must have completed before the ifile vnode and the device are
    // given up.
    wait_io(fs);
    vgone(ivp);
    // lfs_statvfs tests this pointer and counts the ifile as 0 fragments when it is null.
    fs->ifile_vnode = nullptr;
    // From here there is no way back: an error from the close is kept and returned, but the state
    // is freed all the same.
    error = close_device(ump->um_devvp, ronly);
    int pages;
    {
        mutex_enter(&lfs_lock);
        // Copied under the lock so that the message can be printed without holding it.
        pages = fs->pages;
        mutex_exit(&lfs_lock);
    }
    if (pages > 0) kern::printf("lfs_unmount: still claim %d pages (%d in subsystem)\n", pages, lfs_subsys_pages);
    free_state(mp, ump);
    return error;
}

// ---- Statistics and sync.

int lfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct lfs_fs* fs = mount_of(mp)->um_lfs;
    const struct lfs_superblock* sb = &fs->sb;
    // A wrong magic means the in-core superblock is damaged or is not a superblock at all, so no
    // figure below could be believed.
    if (sb->magic != LFS_MAGIC) panic("lfs_statvfs: magic");
    const int64_t meta = sb->dirty_meta;
    // Metadata still to be expected in the clean segments, scaled from what exists now. With
    // dirty_meta 1000, 40 clean segments of 100 give 400. Multiplying in 64 bits before dividing
    // keeps the fraction from vanishing, and zero segments give 0.
    const int64_t expect = sb->seg_count != 0 ? meta * static_cast<int64_t>(sb->clean_segs) / sb->seg_count : 0;
    // With disk_size 100000 and the figures above, room is 100000 - 1000 - 400 = 98600 fragments.
    const int64_t room = static_cast<int64_t>(sb->disk_size) - meta - expect;
    const int64_t ifile_frags = fs->ifile_vnode != nullptr ? LFS_VTOI(fs->ifile_vnode)->inode_ext->lfs_effnblocks : 0;
    // Clamped at 0, since the result is stored unsigned and a negative count would turn into a
    // huge one. 50000 free fragments less 400 leave 49600.
    const int64_t free = sb->free_frags - expect > 0 ? sb->free_frags - expect : 0;
    // At 10 percent of 98600 the reserve is 9860, so f_bavail becomes 49600 - 9860 = 39740.
    const int64_t reserved = static_cast<int64_t>(sb->min_free_pct) * room / 100;
    sbp->f_bsize = sb->block_size;
    sbp->f_iosize = sb->block_size;
    sbp->f_frsize = sb->frag_size;
    sbp->f_blocks = static_cast<uint64_t>(room - ifile_frags);
    sbp->f_bfree = static_cast<uint64_t>(free);
    sbp->f_bresvd = static_cast<uint64_t>(reserved);
    sbp->f_bavail = static_cast<uint64_t>(free > reserved ? free - reserved : 0);
    // Fragments per inode block: 8192 bytes with a shift of 10 make 8. The guard below covers an
    // inode block smaller than a fragment, which would otherwise divide by zero.
    const uint32_t per_iblock = sb->inode_block_size >> sb->frag_shift;
    // Inodes have no fixed table, so their number is estimated from free space. 50000 fragments at
    // 8 per block are 6250 blocks, and at 64 inodes each that makes 400000.
    const int64_t files = per_iblock != 0 ? static_cast<int64_t>(sb->free_frags) / per_iblock * sb->inodes_per_block : 0;
    sbp->f_files = static_cast<uint64_t>(files);
    sbp->f_ffree = static_cast<uint64_t>(files - static_cast<int64_t>(sb->file_count));
    sbp->f_favail = sbp->f_ffree;
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// Writes a checkpoint of the whole file system; the credential is not used. Does nothing on a
// read-only mount.
int lfs_sync(struct mount* mp, int waitfor, kauth_cred_t) {
    struct lfs_fs* fs = mount_of(mp)->um_lfs;
    if (fs->read_only) return 0;
    bool held;
    {
        mutex_enter(&lfs_lock);
        // A next segment below the current one means the log is about to wrap to its start. While
        // no_wrap is set that must not happen, so the sync returns 0 without writing.
        held = fs->no_wrap != 0 && fs->sb.next_seg < fs->sb.cur_seg;
        mutex_exit(&lfs_lock);
    }
    if (held) return 0;
    (void)lfs_writer_enter(fs, "lfs_dirops");
    // MNT_NOWAIT and MNT_LAZY are non-zero here too: only MNT_WAIT waits.
    const int error = lfs_segwrite(mp, SEGW_CHECKPOINT | (waitfor == MNT_WAIT ? SEGW_SYNC : 0));
    // Pairs with lfs_writer_enter on success and failure alike; without it the file system would
    // stay reserved for this writer.
    lfs_writer_leave(fs);
    return error;
}

// ---- Initialisation.

void lfs_init(void) {
    // These pools use the allocator that must not be called from interrupt context, so inodes may
    // be allocated and freed in thread context only.
    pool_init(&lfs_inode_pool, sizeof(struct lfs_inode), 0, 0, 0, "lfsinopl", &pool_allocator_nointr, SPL_NONE);
    pool_init(&lfs_dinode_pool, sizeof(struct lfs_dinode), 0, 0, 0, "lfsdinopl", &pool_allocator_nointr, SPL_NONE);
    pool_init(&lfs_inoext_pool, sizeof(struct lfs_inode_ext), 8, 0, 0, "lfsinoextpl", &pool_allocator_nointr,
              SPL_NONE);
    pool_init(&lfs_lbnpool, kLbnNodeSize, 0, 0, 0, "lfslbnpool", &pool_allocator_nointr, SPL_NONE);
    ulfs_init();
    mutex_init(&lfs_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&locked_queue_cv, "lfsbuf");
    cv_init(&lfs_writing_cv, "lfsflush");
}

void lfs_reinit(void) { ulfs_reinit(); }

// Undoes lfs_init. The upper layer is shut down first, while the lock and the pools it may still
// use exist.
void lfs_done(void) {
    ulfs_done();
    mutex_destroy(&lfs_lock);
    cv_destroy(&locked_queue_cv);
    cv_destroy(&lfs_writing_cv);
    pool_destroy(&lfs_lbnpool);
    pool_destroy(&lfs_inoext_pool);
    pool_destroy(&lfs_dinode_pool);
    pool_destroy(&lfs_inode_pool);
}

// The table the kernel calls this file system through. Operations without support here go to
// eopnotsupp, and the generic ones to the shared ulfs and genfs code.
struct vfsops lfs_vfsops = {
    .vfs_name = "lfs",
    .vfs_min_mount_data = kMinMountData,
    .vfs_mount = lfs_mount,
    .vfs_start = ulfs_start,
    .vfs_unmount = lfs_unmount,
    .vfs_root = ulfs_root,
    .vfs_quotactl = ulfs_quotactl,
    .vfs_statvfs = lfs_statvfs,
    .vfs_sync = lfs_sync,
    .vfs_vget = lfs_vget,
    .vfs_loadvnode = nullptr,
    .vfs_fhtovp = lfs_fhtovp,
    .vfs_vptofh = lfs_vptofh,
    .vfs_init = lfs_init,
    .vfs_reinit = lfs_reinit,
    .vfs_done = lfs_done,
    .vfs_mountroot = lfs_mountroot,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = lfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

// ---- Sysctl and the module.

namespace {

// The lookup copies the old value out and a new one in. A plain read has no newp and stops there;
// after a write that leaves the switch at 0 the counters are zeroed, under lfs_lock so that
// updates made under it do not mix with the reset.
int sysctl_lfs_dostats(SYSCTLFN_ARGS) {
    const int error = sysctl_lookup(SYSCTLFN_CALL(rnode));
    if (error != 0 || newp == nullptr) return error;
    mutex_enter(&lfs_lock);
    if (lfs_dostats == 0) memset(&lfs_stats, 0, sizeof lfs_stats);
    mutex_exit(&lfs_lock);
    return 0;
}

struct stat_node {
    const char* name;
    const char* descr;
};

// Entry i names the i-th 32-bit counter of lfs_stats, so the order must follow the members of
// lfs_stats_counters.
const stat_node kStatNodes[] = {
    {"segsused", "Number of new segments allocated"},
    {"psegwrites", "Number of partial-segment writes"},
    {"psyncwrites", "Number of synchronous partial-segment writes"},
    {"pcleanwrites", "Number of partial-segment writes by the cleaner"},
    {"blocktot", "Number of blocks written"},
    {"cleanblocks", "Number of blocks written by the cleaner"},
    {"ncheckpoints", "Number of checkpoints made"},
    {"nwrites", "Number of whole writes"},
    {"nsync_writes", "Number of synchronous writes"},
    {"wait_exceeded", "Number of times writer waited for cleaner"},
    {"write_exceeded", "Number of times writer invoked flush"},
    {"flush_invoked", "Number of times flush was invoked"},
    {"vflush_invoked", "Number of time vflush was called"},
    {"clean_inlocked", "Number of vnodes skipped for being dead"},
    {"clean_vnlocked", "Number of vnodes skipped for vget failure"},
    {"segs_reclaimed", "Number of segments reclaimed"},
};
// Stops the build when a counter is added or removed without its name here. It compares sizes
// only, so a swapped order goes unnoticed.
static_assert(sizeof kStatNodes / sizeof kStatNodes[0] * sizeof(uint32_t) == sizeof(struct lfs_stats_counters));

void int_node(struct sysctllog** log, int num, const char* name, const char* descr, sysctlfn fn, int* var) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, name, descr,
                         fn, 0, var, 0, kSysctlVfs, kSysctlLfs, num, SYSCTL_PATH_END);
}

// Parents are created before their children: first the lfs node, then its integers, then stats and
// the counters below it.
void lfs_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "lfs",
                         "Log-structured file system", nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlLfs,
                         SYSCTL_PATH_END);
    int_node(log, 1, "flushindir", nullptr, nullptr, &lfs_writeindir);
    int_node(log, 2, "clean_vnhead", nullptr, nullptr, &lfs_clean_vnhead);
    int_node(log, 3, "dostats", "Maintain statistics on LFS operations", sysctl_lfs_dostats, &lfs_dostats);
    int_node(log, 5, "pagetrip", "How many dirty pages in fs triggers a flush", nullptr, &lfs_fs_pagetrip);
    int_node(log, 9, "ignore_lazy_sync", "Lazy Sync is ignored entirely", nullptr, &lfs_ignore_lazy_sync);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "stats", "Debugging options",
                         nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlLfs, kSysctlStats, SYSCTL_PATH_END);
    // Views the structure as an array of 32-bit counters, which the size check on kStatNodes
    // supports. Each node points straight at the live counter.
    auto* counters = reinterpret_cast<uint32_t*>(&lfs_stats);
    for (int i = 0; i < static_cast<int>(sizeof kStatNodes / sizeof kStatNodes[0]); i++) {
        (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READONLY, SYSCTL_T_INT,
                             kStatNodes[i].name, kStatNodes[i].descr, nullptr, 0, &counters[i], 0, kSysctlVfs,
                             kSysctlLfs, kSysctlStats, i, SYSCTL_PATH_END);
    }
}

// This and the next two adapt the untyped argument pointer of the system call table to the typed
// arguments of the real handler.
int bmapv_entry(struct lwp* l, const void* v, register_t* rv) {
    return sys_lfs_bmapv(l, static_cast<const struct sys_lfs_bmapv_args*>(v), rv);
}
int markv_entry(struct lwp* l, const void* v, register_t* rv) {
    return sys_lfs_markv(l, static_cast<const struct sys_lfs_markv_args*>(v), rv);
}
int segwait_entry(struct lwp* l, const void* v, register_t* rv) {
    return sys___lfs_segwait50(l, static_cast<const struct sys___lfs_segwait50_args*>(v), rv);
}

// The entry with a null handler ends the list. The same table serves to install and to remove the
// calls, so both cover the same numbers.
const struct syscall_package lfs_syscalls[] = {
    {184, 0, bmapv_entry},
    {185, 0, markv_entry},
    {186, 0, segwait_entry},
    {0, 0, nullptr},
};

}  // namespace

int lfs_modcmd(int cmd, void*) {
    int error;
    switch (cmd) {
    case MODULE_CMD_INIT:
        // The system calls go in first because they can be taken out again easily; if the attach
        // then fails, they are removed and the load leaves nothing behind.
        error = syscall_establish(nullptr, lfs_syscalls);
        if (error != 0) return error;
        error = vfs_attach(&lfs_vfsops);
        if (error != 0) {
            (void)syscall_disestablish(nullptr, lfs_syscalls);
            return error;
        }
        lfs_sysctl_setup(&lfs_sysctl_log);
        return 0;
    case MODULE_CMD_FINI:
        // Detaching comes first because it can refuse, for instance while a file system is still
        // mounted. The module then stays fully working with its calls and sysctl nodes.
        error = vfs_detach(&lfs_vfsops);
        if (error != 0) return error;
        (void)syscall_disestablish(nullptr, lfs_syscalls);
        sysctl_teardown(&lfs_sysctl_log);
        return 0;
    default:
        return ENOTTY;
    }
}

// Gives lfs_modcmd the signature the module framework expects, with the command as modcmd_t
// instead of int.
static int lfs_modcmd_entry(modcmd_t cmd, void* arg) { return lfs_modcmd(static_cast<int>(cmd), arg); }

// A const object at namespace scope is local to its file in C++; extern makes it visible to the
// linker.
extern const modinfo_t modinfo_lfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, lfs_modcmd_entry, "lfs", nullptr};
