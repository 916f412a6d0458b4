// Mounting ISO 9660 volumes: recognition of the descriptor set of a
// session, the choice between plain, Joliet and Rock Ridge names, the
// per-mount state, unmount, root mount, statistics, and the module with
// its one tunable.  Nothing is ever written to the medium.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "fs/cd9660/cd9660_mount.h"
#include "fs/cd9660/cd9660_node.h"
#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "kern/kern_module_standin.h"
#include "sys/buf.h"
#include "sys/cdio.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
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
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

// Created by cd9660_init and destroyed by cd9660_done, so it is valid only between the two.
struct pool_cache* cd9660_node_pool;

namespace {

constexpr int kSysctlVfs = 3;
constexpr int kSysctlCd9660 = 14;
constexpr int kSysctlUtf8Joliet = 1;

struct sysctllog* cd9660_sysctl_log;

kauth_cred_t caller_cred() { return curlwp != nullptr ? curlwp->l_cred : NOCRED; }

// The descriptors kept while the sectors of a session are scanned.
struct iso_descs {
    // A null pointer means not found or already released. Whatever is set here is still held and
    // must go through release_descs.
    struct buf* pri = nullptr;
    struct buf* sup = nullptr;
};

void release_descs(struct iso_descs* d) {
    if (d->pri != nullptr)
        brelse(d->pri, 0);
    if (d->sup != nullptr)
        brelse(d->sup, 0);
    // Cleared so that a second call releases nothing.
    d->pri = d->sup = nullptr;
}

// The first sector of the session: the label's entry for this partition,
// else the drive's last session, else 0.
int64_t session_start(struct vnode* devvp) {
    struct disklabel label;
    if (VOP_IOCTL(devvp, DIOCGDINFO, &label, FREAD, FSCRED) == 0) {
        const uint32_t part = DISKPART(devvp->v_specnode->sp_rdev);
        // For this file system the label's p_frag_size member carries the session's first sector.
        if (part < label.d_partition_count && part < MAXPARTITIONS)
            return label.d_partitions[part].p_frag_size;
        // A readable label that lacks the partition settles on 0; the drive is asked only when
        // there is no label.
        return 0;
    }
    int addr = 0;
    if (VOP_IOCTL(devvp, CDCTL_READ_MS_ADDR, &addr, FREAD, FSCRED) == 0)
        return addr;
    return 0;
}

// Keeps the first primary and the first supplementary descriptor and releases all others. On an
// error, those already kept stay in d for the caller to release.
int scan_descriptors(struct vnode* devvp, int64_t sess, struct iso_descs* d) {
    for (int sector = ISO_VD_FIRST; sector < ISO_VD_END; sector++) {
        struct buf* bp = nullptr;
        int error = bread(devvp, (sess + sector) * ISO_SECTOR_TO_DEVBLK, ISO_SECSIZE, nullptr, 0, &bp);
        if (error != 0)
            return error;
        const uint8_t* vd = static_cast<const uint8_t*>(bp->b_data);
        // A sector without the standard identifier ends the mount attempt, even after valid
        // descriptors.
        if (memcmp(vd + ISO_VD_ID, ISO_STANDARD_ID, ISO_VD_ID_LEN) != 0) {
            brelse(bp, 0);
            return EINVAL;
        }
        const int type = vd[ISO_VD_TYPE];
        if (type == ISO_VD_PRIMARY && d->pri == nullptr) {
            d->pri = bp;
        } else if (type == ISO_VD_SUPPLEMENTARY && d->sup == nullptr) {
            d->sup = bp;
        } else {
            brelse(bp, 0);
            if (type == ISO_VD_END_TYPE)
                return 0;
        }
    }
    return 0;
}

// Adopts a primary or supplementary descriptor; -1 for a block size that
// is not a power of two of at least 512, else the root's EA length.
int iso_makemp(struct cd9660_mnt* imp, const uint8_t* vd) {
    const uint32_t size = isonum_723(vd + ISO_VD_LOGICAL_BLOCK);
    // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 1536 & 1535 is
    // 1024. Rejecting here, before any store, leaves imp unchanged.
    if (size < 512 || (size & (size - 1)) != 0)
        return -1;
    int shift = 0;
    // 2048 gives a shift of 11.
    while ((1u << shift) < size)
        shift++;
    imp->logical_block_size = static_cast<int32_t>(size);
    imp->im_bmask = static_cast<int32_t>(size - 1);
    imp->im_bshift = shift;
    imp->volume_space_size = static_cast<int32_t>(isonum_733(vd + ISO_VD_VOLUME_SPACE));
    // The root record is copied because the descriptor's buffer is released before the mount is
    // finished.
    memcpy(imp->root, vd + ISO_VD_ROOT_RECORD, ISO_ROOT_RECORD_LEN);
    imp->root_extent = isonum_733(imp->root + ISO_DR_EXTENT);
    imp->root_size = isonum_733(imp->root + ISO_DR_SIZE);
    // Back to plain names; adopt_joliet sets its level after this call for that reason.
    imp->im_joliet_level = 0;
    return static_cast<int>(isonum_711(imp->root + ISO_DR_EXT_ATTR_LEN));
}

// Returns the Joliet level from 1 to 3 named by the escape sequence, or 0 for a supplementary
// descriptor that is not Joliet.
int joliet_level(const uint8_t* vd) {
    if (vd[ISO_VD_FLAGS] & 0x01)
        return 0;
    const uint8_t* esc = vd + ISO_VD_ESCAPE;
    if (esc[0] != '%' || esc[1] != '/')
        return 0;
    switch (esc[2]) {
        case '@': return 1;
        case 'C': return 2;
        case 'E': return 3;
        default: return 0;
    }
}

// Must run before probe_rockridge, which reads through im_devvp. If the mount fails later,
// iso_mountfs takes mnt_data back.
void fill_mount(struct mount* mp, struct vnode* devvp, struct cd9660_mnt* imp) {
    const dev_t dev = devvp->v_specnode->sp_rdev;
    mp->mnt_data = imp;
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(dev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(cd9660_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    mp->mnt_stat.f_namemax = ISO_MAXNAMLEN;
    mp->mnt_flag |= MNT_LOCAL;
    mp->mnt_iflag |= IMNT_MPSAFE;
    mp->mnt_dev_bshift = ISO_DEVBSHIFT;
    mp->mnt_fs_bshift = imp->im_bshift;
    imp->im_mountp = mp;
    imp->im_dev = dev;
    imp->im_devvp = devvp;
}

// Looks for Rock Ridge in the root's "." record; clears or sets the
// argument flags as found.
int probe_rockridge(struct cd9660_mnt* imp, int ealen, int* argflags) {
    struct buf* bp = nullptr;
    // An extended attribute record precedes the directory's data, so its length in blocks is added
    // to the extent.
    const int64_t lbn = static_cast<int64_t>(imp->root_extent) + ealen;
    int error = bread(imp->im_devvp, lbn << (imp->im_bshift - ISO_DEVBSHIFT), imp->logical_block_size, nullptr,
                      0, &bp);
    if (error != 0)
        return error;
    const uint8_t* rec = static_cast<const uint8_t*>(bp->b_data);
    // The length is checked first, so that cd9660_rrip_offset is not handed a record below the
    // minimum size.
    const int skip = rec[ISO_DR_LENGTH] >= ISO_DR_MINLEN ? cd9660_rrip_offset(rec, imp) : -1;
    brelse(bp, 0);
    if (skip < 0) {
        *argflags |= CDMNT_NO_ROCKRIDGE;
    } else {
        // From here on susp_start can find the entries of ordinary records. VERSIONS is dropped
        // because it would make settle_names choose plain ISO names over Rock Ridge.
        imp->rr_skip = skip;
        *argflags &= ~CDMNT_VERSIONS;
    }
    return 0;
}

// Needs the flags as probe_rockridge left them. VERSIONS is tested first and wins over
// NO_ROCKRIDGE; the Rock Ridge style is what remains when neither is set.
void settle_names(struct cd9660_mnt* imp, int argflags) {
    imp->im_flags = argflags & CDMNT_ARGMASK;
    if (argflags & CDMNT_VERSIONS) {
        imp->iso_ftype = CDNAMES_ISO9660;
    } else if (argflags & CDMNT_NO_ROCKRIDGE) {
        imp->iso_ftype = CDNAMES_DEFAULT;
        if (argflags & CDMNT_NO_CASETRANS)
            imp->im_flags |= CDMNT_NO_CASETRANS;
    } else {
        imp->iso_ftype = CDNAMES_ROCKRIDGE;
    }
}

// Joliet replaces the primary descriptor only without Rock Ridge.
int adopt_joliet(struct cd9660_mnt* imp, const uint8_t* sup, int argflags) {
    // The comparison holds only if NO_ROCKRIDGE is set, by the user or by the probe, and NO_JOLIET
    // is not.
    if ((argflags & (CDMNT_NO_ROCKRIDGE | CDMNT_NO_JOLIET)) != CDMNT_NO_ROCKRIDGE)
        return 0;
    const int level = joliet_level(sup);
    if (level == 0)
        return 0;
    // Replaces the block size, volume size and root directory taken from the primary descriptor.
    if (iso_makemp(imp, sup) < 0)
        return EINVAL;
    imp->im_joliet_level = level;
    return 0;
}

// Order matters here: the primary descriptor sets the geometry, fill_mount the device, and the
// probe then decides the flags that settle_names and adopt_joliet work from. argflags is a local
// copy, so the caller's arguments stay as given.
int recognise(struct vnode* devvp, struct mount* mp, struct cd9660_mnt* imp, int argflags, struct iso_descs* d) {
    const int64_t sess = session_start(devvp);
    int error = scan_descriptors(devvp, sess, d);
    if (error != 0)
        return error;
    if (d->pri == nullptr)
        return EINVAL;
    const int ealen = iso_makemp(imp, static_cast<const uint8_t*>(d->pri->b_data));
    if (ealen < 0)
        return EINVAL;
    // Block numbers count from the start of the medium, so the limit that next_area checks must
    // take in the sectors ahead of the session.
    imp->volume_space_size += static_cast<int32_t>(sess);
    brelse(d->pri, 0);
    // Keeps release_descs from releasing the buffer a second time.
    d->pri = nullptr;
    fill_mount(mp, devvp, imp);
    if (!(argflags & CDMNT_NO_ROCKRIDGE)) {
        error = probe_rockridge(imp, ealen, &argflags);
        if (error != 0)
            return error;
    }
    settle_names(imp, argflags);
    if (d->sup != nullptr)
        return adopt_joliet(imp, static_cast<const uint8_t*>(d->sup->b_data), argflags);
    return 0;
}

}  // namespace

// Builds the per-mount state for an open device. On failure nothing stays attached to mp; on
// success cd9660_unmount frees the state.
int iso_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l, struct cd9660_args* argp) {
    if (!(mp->mnt_flag & MNT_RDONLY))
        return EROFS;
    // Cached blocks of the device are written back and discarded first, so that the descriptors
    // are read anew.
    int error = vinvalbuf(devvp, V_SAVE, l != nullptr ? l->l_cred : NOCRED, l, false, 0);
    if (error != 0)
        return error;
    // Zeroed memory matters: rr_skip and the Joliet level are read before, or without, being set.
    auto* imp = static_cast<struct cd9660_mnt*>(kmem_zalloc(sizeof(struct cd9660_mnt), KM_SLEEPOK));
    struct iso_descs d;
    error = recognise(devvp, mp, imp, argp->flags, &d);
    // Done on both paths, since a supplementary descriptor may be held even after success.
    release_descs(&d);
    if (error != 0) {
        kmem_free(imp, sizeof *imp);
        // fill_mount may already have stored the pointer that was just freed.
        mp->mnt_data = nullptr;
        return error;
    }
    // Left until last, so a failed attempt never marks the device as mounted.
    spec_node_setmountedfs(devvp, mp);
    return 0;
}

namespace {

int report_args(struct mount* mp, struct cd9660_args* args, size_t* data_len) {
    const struct cd9660_mnt* imp = VFSTOISOFS(mp);
    if (imp == nullptr)
        return EIO;
    args->fspec = nullptr;
    // These are the flags as settled by settle_names, which can differ from those passed to mount.
    args->flags = imp->im_flags;
    *data_len = CD9660_ARGS_SIZE;
    return 0;
}

// With the device vnode locked.
int update_mount(struct mount* mp, struct vnode* devvp) {
    const struct cd9660_mnt* imp = VFSTOISOFS(mp);
    if (imp == nullptr)
        return EIO;
    // A different vnode is accepted if it stands for the same device number. An update changes
    // nothing in the per-mount state.
    if (devvp != imp->im_devvp && devvp->v_specnode->sp_rdev != imp->im_dev)
        return EINVAL;
    return 0;
}

// With the device vnode locked; on success the reference is the mount's.
int new_mount(struct mount* mp, struct vnode* devvp, struct cd9660_args* args) {
    int error = VOP_OPEN(devvp, FREAD, FSCRED);
    if (error != 0)
        return error;
    (void)VOP_UNLOCK(devvp);
    error = iso_mountfs(devvp, mp, curlwp, args);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0)
        (void)VOP_CLOSE(devvp, FREAD, NOCRED);
    return error;
}

}  // namespace

extern "C" {

int cd9660_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct cd9660_args*>(data);
    if (args == nullptr || *data_len < CD9660_ARGS_SIZE)
        return EINVAL;
    // Answered before the read-only and device checks, because a query needs neither.
    if (mp->mnt_flag & MNT_GETARGS)
        return report_args(mp, args, data_len);
    if (!(mp->mnt_flag & MNT_RDONLY))
        return EROFS;
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    // An update must name its device too, for update_mount to compare.
    if (update && args->fspec == nullptr)
        return EINVAL;
    struct vnode* devvp = nullptr;
    int error = vfs_mount_blkdev(args->fspec, &devvp);
    if (error != 0)
        return error;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // Read access is all that is asked for, as the device is opened with FREAD alone.
    error = kauth_authorize_system(caller_cred(), KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp, devvp,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(VREAD)));
    if (error == 0)
        error = update ? update_mount(mp, devvp) : new_mount(mp, devvp, args);
    // A new mount keeps the vnode reference in im_devvp until cd9660_unmount drops it. A failure
    // or an update has no use for its reference and gives it back here.
    if (error != 0 || update) {
        vput(devvp);
        if (error != 0)
            return error;
    } else {
        (void)VOP_UNLOCK(devvp);
    }
    return set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
}

int cd9660_start(struct mount*, int) { return 0; }

// Tears down in the reverse order of mounting; it must be the last user of the per-mount state.
int cd9660_unmount(struct mount* mp, int mntflags) {
    int error = vflush(mp, nullptr, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    // Files still in use stop an unforced unmount here, with the mount untouched.
    if (error != 0)
        return error;
    struct cd9660_mnt* imp = VFSTOISOFS(mp);
    struct vnode* devvp = imp->im_devvp;
    // A vnode already revoked is of type VBAD, and its mount pointer is left alone.
    if (devvp->v_type != VBAD)
        spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // A close error is reported, but the state is released all the same.
    error = VOP_CLOSE(devvp, FREAD, NOCRED);
    vput(devvp);
    kmem_free(imp, sizeof *imp);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int cd9660_statvfs(struct mount* mp, struct statvfs* sbp) {
    const struct cd9660_mnt* imp = VFSTOISOFS(mp);
    // One size serves all three fields, so f_blocks is counted in logical blocks.
    sbp->f_bsize = static_cast<uint32_t>(imp->logical_block_size);
    sbp->f_frsize = sbp->f_bsize;
    sbp->f_iosize = sbp->f_bsize;
    sbp->f_blocks = static_cast<uint32_t>(imp->volume_space_size);
    // A read-only medium has no free space; the file counts are reported as zero as well.
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_bresvd = 0;
    sbp->f_files = 0;
    sbp->f_ffree = 0;
    sbp->f_favail = 0;
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    sbp->f_spare[0] = static_cast<uint32_t>(imp->im_flags);
    return 0;
}

// Nothing is ever dirty on a read-only mount, so there is nothing to write.
int cd9660_sync(struct mount*, int, kauth_cred_t) { return 0; }

int cd9660_mountroot(void) {
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_DISK)
        return ENODEV;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc("cd9660", "root_device", &mp);
    if (error != 0) {
        vrele(rootvp);
        return error;
    }
    // Zero flags ask for Rock Ridge first and Joliet as the fallback.
    struct cd9660_args args = {};
    error = iso_mountfs(rootvp, mp, curlwp, &args);
    if (error != 0) {
        // The mount is not on the list yet, so it can be destroyed as soon as it is no longer
        // busy.
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    // Added to the list only after the volume was recognised, so others do not find a half-built
    // mount.
    mountlist_append(mp);
    (void)cd9660_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    return 0;
}

void cd9660_init(void) {
    cd9660_node_pool = pool_cache_init(sizeof(struct cd9660_inode), 0, 0, 0, "cd9660nopl", &pool_allocator_nointr,
                                       SPL_NONE, nullptr, nullptr, nullptr);
}

void cd9660_reinit(void) {}

void cd9660_done(void) { pool_cache_destroy(cd9660_node_pool); }

// The table through which the kernel reaches this file system. Quotas, snapshots, suspension and
// per-file-system fsync are answered as unsupported.
struct vfsops cd9660_vfsops = {
    .vfs_name = "cd9660",
    .vfs_min_mount_data = CD9660_ARGS_SIZE,
    .vfs_mount = cd9660_mount,
    .vfs_start = cd9660_start,
    .vfs_unmount = cd9660_unmount,
    .vfs_root = cd9660_root,
    .vfs_quotactl = eopnotsupp<int, struct mount*, struct quotactl_args*>,
    .vfs_statvfs = cd9660_statvfs,
    .vfs_sync = cd9660_sync,
    .vfs_vget = cd9660_vget,
    .vfs_loadvnode = cd9660_loadvnode,
    .vfs_fhtovp = cd9660_fhtovp,
    .vfs_vptofh = cd9660_vptofh,
    .vfs_init = cd9660_init,
    .vfs_reinit = cd9660_reinit,
    .vfs_done = cd9660_done,
    .vfs_mountroot = cd9660_mountroot,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = cd9660_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

// The cd9660 node is created first, since utf8_joliet hangs below it. That entry points straight
// at the variable isochar reads, so a write needs no handler.
static void cd9660_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "cd9660",
                         "ISO-9660 file system", nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlCd9660, SYSCTL_PATH_END);
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT,
                         "utf8_joliet", "Encode Joliet filenames to UTF-8", nullptr, 0, &cd9660_utf8_joliet, 0,
                         kSysctlVfs, kSysctlCd9660, kSysctlUtf8Joliet, SYSCTL_PATH_END);
}

// vfs_modcmd gets the operations table together with the sysctl setup routine and its log.
int cd9660_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &cd9660_vfsops, &cd9660_sysctl_log, cd9660_sysctl_setup);
}

}  // extern "C"

// Adapts the module framework's command type to the int that cd9660_modcmd takes.
static int cd9660_modcmd_entry(modcmd_t cmd, void* arg) { return cd9660_modcmd(static_cast<int>(cmd), arg); }

extern const modinfo_t modinfo_cd9660 = {MODULE_API_VERSION, MODULE_CLASS_VFS, cd9660_modcmd_entry, "cd9660",
                                         nullptr};
