// The FAT file system as a mountable type: mounting and updating, the
// name policy, the root mount, unmounting, the root node, statistics,
// sync, suspension, file handles and the module with its control node.
//
// The volume record is built from the boot sector once per mount; only
// the argument fields (owner, masks, GMT offset, name flags) change on an
// update.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"
#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

namespace {

constexpr int kSysctlVfs = 3;
constexpr int kSysctlMsdosfs = 4;
// Eight characters, a dot and three more make the 12 of a short name.
constexpr uint32_t kShortNameMax = 12;
constexpr uint32_t kLongNameMax = 255;

struct sysctllog* msdosfs_sysctl_log;

// Code that runs without a current lwp gets NOCRED, so no caller has to test curlwp itself.
kauth_cred_t caller_cred() { return curlwp != nullptr ? curlwp->l_cred : NOCRED; }

struct msdosfs_volume* VFSTOMSDOSFS(const struct mount* mp) {
    return static_cast<struct msdosfs_volume*>(mp->mnt_data);
}

uint32_t name_max(const struct msdosfs_volume* vol) {
    return (vol->flags & FATMNT_LONGNAME) ? kLongNameMax : kShortNameMax;
}

// Reports the settings in force, not the arguments of the last mount call. The device path is not
// kept in the volume, so fspec goes out null, and the flags go out whole, with state bits such as
// FATMNT_RONLY among the mount options.
void get_args(const struct msdosfs_volume* vol, struct msdosfs_args* args, size_t* data_len) {
    args->fspec = nullptr;
    args->uid = vol->uid;
    args->gid = vol->gid;
    args->mask = vol->file_mask;
    args->flags = vol->flags;
    args->version = MSDOSFSMNT_VERSION;
    args->dirmask = vol->dir_mask;
    args->gmtoff = vol->gmt_offset;
    *data_len = sizeof *args;
}

// Records older than the directory mask and the GMT offset.
void normalise_args(struct msdosfs_args* args) {
    // A record without FATMNT_VERSIONED has no usable version field, so it is treated as version
    // 1: a mask of 0755 becomes the directory mask as well. A version 2 record keeps its own
    // dirmask and loses only gmtoff. This must run before update_mp copies these fields into the
    // volume.
    if ((args->flags & FATMNT_VERSIONED) == 0) {
        args->version = 1;
        args->dirmask = args->mask;
        args->gmtoff = 0;
    } else if (args->version < 3) {
        args->gmtoff = 0;
    }
}

// Takes and drops the vnode lock itself, so the caller must hold a reference to devvp but not its
// lock. The access mode travels through a pointer argument of kauth, hence the double cast.
int authorize_device(struct vnode* devvp, struct mount* mp, int accessmode) {
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    const int error = kauth_authorize_system(caller_cred(), KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp,
                                             devvp, reinterpret_cast<void*>(static_cast<intptr_t>(accessmode)));
    (void)VOP_UNLOCK(devvp);
    return error;
}

// The changes an update makes before the device is looked at.  An
// update without a device path ends here with EINVAL, after the switch to
// read-write: that is how an export request rides on an update (the VFS
// layer's hooks may take it and make the update succeed), so the volume
// must already be as the mount flags will say.
int update_volume(struct mount* mp, struct msdosfs_volume* vol, const struct msdosfs_args* args) {
    // Applies when a writable volume is asked to become read-only. Files open for writing are
    // closed by force only if the caller passed MNT_FORCE and doforce permits it; otherwise an
    // open writer makes the flush fail and the update stops here.
    if ((vol->flags & FATMNT_RONLY) == 0 && (mp->mnt_flag & MNT_RDONLY)) {
        const int error = vflush_writers(mp, (mp->mnt_flag & MNT_FORCE) && doforce ? FORCECLOSE : 0);
        if (error != 0) return error;
    }
    if (mp->mnt_flag & MNT_RELOAD) return EOPNOTSUPP;
    // The right to write to the device is checked before FATMNT_RONLY is cleared, so a refused
    // caller leaves the volume read-only.
    if ((vol->flags & FATMNT_RONLY) && (mp->mnt_iflag & IMNT_WANTRDWR)) {
        const int error = authorize_device(vol->devvp, mp, VREAD | VWRITE);
        if (error != 0) return error;
        vol->flags &= ~FATMNT_RONLY;
    }
    return args->fspec == nullptr ? EINVAL : 0;
}

// On success the caller owns the reference to *devvpp and must release it or hand it to the
// volume. On failure nothing is held and *devvpp is not written.
int lookup_device(struct mount* mp, const struct msdosfs_args* args, struct vnode** devvpp) {
    struct vnode* devvp = nullptr;
    int error = vfs_mount_blkdev(args->fspec, &devvp);
    if (error != 0) return error;
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    int accessmode = VREAD;
    // Write access is asked for by a new mount that is not read-only, or by an update that wants
    // to go read-write. An update that only changes masks or owner needs no more than VREAD.
    if ((!update && (mp->mnt_flag & MNT_RDONLY) == 0) || (update && (mp->mnt_iflag & IMNT_WANTRDWR)))
        accessmode |= VWRITE;
    error = authorize_device(devvp, mp, accessmode);
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    *devvpp = devvp;
    return 0;
}

int open_flags(const struct mount* mp) { return FREAD | ((mp->mnt_flag & MNT_RDONLY) ? 0 : FWRITE); }

// Opens the device and builds the volume on it. If the build fails the device is closed again with
// the same flags it was opened with, but the reference to devvp stays with the caller, who drops
// it.
int new_mount(struct mount* mp, struct vnode* devvp, struct msdosfs_args* args) {
    const int xflags = open_flags(mp);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    int error = VOP_OPEN(devvp, xflags, FSCRED);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    error = msdosfs_mountfs(devvp, mp, curlwp, args);
    if (error != 0) {
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(devvp, xflags, NOCRED);
        (void)VOP_UNLOCK(devvp);
    }
    return error;
}

// Serves both the unmount and a mount that failed half way. The volume comes from zeroed memory,
// so a null inuse_map means that the boot sector was refused before build_map ran. The size given
// to kmem_free has to match the one computed in build_map, so the two expressions must change
// together, and max_cluster must not change in between.
void free_volume(struct msdosfs_volume* vol) NO_THREAD_SAFETY_ANALYSIS {
    if (vol->inuse_map != nullptr)
        kmem_free(vol->inuse_map, static_cast<size_t>((vol->max_cluster + 32) / 32) * sizeof(uint32_t));
    mutex_destroy(&vol->alloc_lock);
    kmem_free(vol, sizeof *vol);
}

// The in-use map of the geometry just read, built from the FAT.
int build_map(struct msdosfs_volume* vol) NO_THREAD_SAFETY_ANALYSIS {
    // One bit for each cluster number from 0 to max_cluster, rounded up to whole words. With
    // max_cluster 31 this is 63 / 32 = 1 word, with 32 it is 64 / 32 = 2 words. An error from
    // fillinusemap leaves the map allocated for free_volume to release.
    const size_t words = static_cast<size_t>((vol->max_cluster + 32) / 32);
    vol->inuse_map = static_cast<uint32_t*>(kmem_zalloc(words * sizeof(uint32_t), KM_SLEEPOK));
    return fillinusemap(vol);
}

void fill_mount(struct mount* mp, struct msdosfs_volume* vol, const struct msdosfs_args* args) {
    mp->mnt_data = vol;
    vol->mount = mp;
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(vol->dev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(msdosfs_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    // Provisional: the arguments may name neither long nor short names. update_mp settles the
    // policy and writes this field again.
    mp->mnt_stat.f_namemax = (args->flags & FATMNT_LONGNAME) ? kLongNameMax : kShortNameMax;
    mp->mnt_flag |= MNT_LOCAL;
    // Writers are flushed on the way to read-only (update_volume).
    mp->mnt_iflag |= IMNT_CAN_RWTORO;
    mp->mnt_dev_bshift = static_cast<int>(vol->sector_shift);
    mp->mnt_fs_bshift = static_cast<int>(vol->cluster_shift);
}

// Chooses the vnodes that msdosfs_sync flushes one by one; cl points to its lazy flag. A lazy sync
// selects none, which leaves only the device flush. A vnode without a denode or type has nothing
// to write yet, and the others qualify by pending times or changes, dirty buffers or a place on
// the syncer's work list.
bool msdosfs_sync_selector(void* cl, struct vnode* vp) REQUIRES(*vp->v_interlock) {
    if (*static_cast<const bool*>(cl)) return false;
    const struct denode* dep = VTODE(vp);
    if (dep == nullptr || vp->v_type == VNON) return false;
    return (dep->flags & (DN_ACCESS | DN_CREATE | DN_UPDATE | DN_MODIFIED)) != 0 ||
           vp->v_dirtyblkhd.lh_first != nullptr || (vp->v_iflag & VI_ONWORKLST) != 0;
}

int fsync_flags(int waitfor) { return waitfor == MNT_WAIT ? FSYNC_WAIT : 0; }

}  // namespace

extern "C" {

// ---- Building the volume.

int msdosfs_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l, struct msdosfs_args* argp) {
    // Without an lwp the buffers are flushed under NOCRED.
    kauth_cred_t cred = l != nullptr ? l->l_cred : NOCRED;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // V_SAVE writes dirty buffers out before they are dropped, so the boot sector and the FAT are
    // then read from the device and not from blocks cached through an earlier use of it.
    int error = vinvalbuf(devvp, V_SAVE, cred, l, false, 0);
    (void)VOP_UNLOCK(devvp);
    if (error != 0) return error;
    error = fstrans_mount(mp);
    if (error != 0) return error;

    auto* vol = static_cast<struct msdosfs_volume*>(kmem_zalloc(sizeof(struct msdosfs_volume), KM_SLEEPOK));
    mutex_init(&vol->alloc_lock, MUTEX_DEFAULT, SPL_NONE);
    vol->devvp = devvp;
    vol->dev = devvp->v_specnode->sp_rdev;
    // The order matters: the boot sector supplies max_cluster, which build_map needs to size the
    // map and to walk the FAT.
    error = msdosfs_read_bootsector(vol, (argp->flags & FATMNT_GEMDOSFS) != 0);
    if (error == 0) error = build_map(vol);
    // Undoes what this function did, the transaction state last. The device is still open and
    // referenced at this point; both belong to the caller.
    if (error != 0) {
        free_volume(vol);
        mp->mnt_data = nullptr;
        fstrans_unmount(mp);
        return error;
    }
    if (mp->mnt_flag & MNT_SYNCHRONOUS) vol->flags |= FATMNT_WAITONFAT;
    // A writable volume starts out as modified. msdosfs_sync panics if it finds modified set on a
    // read-only volume, so the two must not be set together.
    if (mp->mnt_flag & MNT_RDONLY)
        vol->flags |= FATMNT_RONLY;
    else
        vol->modified = 1;
    // Nothing below can fail, so the mount and the device point to the volume only once it is
    // complete.
    fill_mount(mp, vol, argp);
    spec_node_setmountedfs(devvp, mp);
    return 0;
}

// Copies the changeable arguments into the volume and settles the name policy. It runs after
// msdosfs_mountfs on a new mount and alone on an update, and needs mnt_data set because it may
// look up the root directory.
int update_mp(struct mount* mp, struct msdosfs_args* argp) {
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    vol->uid = argp->uid;
    vol->gid = argp->gid;
    // 0xFFF is octal 07777: the permission bits with set-id and sticky, and no file type bits.
    vol->file_mask = argp->mask & 0xFFF;
    vol->dir_mask = argp->dirmask & 0xFFF;
    vol->gmt_offset = argp->gmtoff;
    vol->flags |= argp->flags & FATMNT_MNTOPT;
    // The two tests form a chain and depend on their order: GEMDOS implies no Win95 entries, and
    // no Win95 entries implies short names.
    if (vol->flags & FATMNT_GEMDOSFS) vol->flags |= FATMNT_NOWIN95;
    if (vol->flags & FATMNT_NOWIN95) vol->flags |= FATMNT_SHORTNAME;
    // Reached when neither name style was asked for or settled earlier. FAT32 gets long names at
    // once; on a smaller FAT the root directory is searched for Win95 entries, and short names are
    // used if there are none. The result is stored in the flags, so a later update skips the
    // search.
    if ((vol->flags & (FATMNT_SHORTNAME | FATMNT_LONGNAME)) == 0) {
        if (FAT32(vol)) {
            vol->flags |= FATMNT_LONGNAME;
        } else {
            struct vnode* rvp = nullptr;
            const int error = msdosfs_root(mp, &rvp);
            if (error != 0) return error;
            vol->flags |= findwin95(VTODE(rvp)) ? FATMNT_LONGNAME : FATMNT_SHORTNAME;
            // msdosfs_root returned the vnode locked and referenced; vput gives up both.
            vput(rvp);
        }
    }
    mp->mnt_stat.f_namemax = name_max(vol);
    return 0;
}

// ---- Mount and update.

int msdosfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct msdosfs_args*>(data);
    if (args == nullptr || *data_len < sizeof(struct msdosfs_args)) return EINVAL;
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    // A query for the arguments ends here, before normalise_args could alter the record or a
    // device is looked up.
    if (mp->mnt_flag & MNT_GETARGS) {
        if (vol == nullptr) return EIO;
        get_args(vol, args, data_len);
        return 0;
    }
    normalise_args(args);
    const bool update = (mp->mnt_flag & MNT_UPDATE) != 0;
    int error;
    if (update) {
        if (vol == nullptr) return EIO;
        error = update_volume(mp, vol, args);
        if (error != 0) return error;
    } else if (args->fspec == nullptr) {
        return EINVAL;
    }
    struct vnode* devvp = nullptr;
    error = lookup_device(mp, args, &devvp);
    if (error != 0) return error;
    if (!update) {
        error = new_mount(mp, devvp, args);
        if (error != 0) {
            // new_mount has already closed the device, so only the reference from lookup_device is
            // left to drop.
            vrele(devvp);
            return error;
        }
        // The volume keeps the reference until it is unmounted.
    } else {
        // The volume has held its own reference since it was mounted, so the one from this lookup
        // is surplus. Only the pointers are compared afterwards: an update must name the device
        // the volume is already on.
        vrele(devvp);
        if (devvp != vol->devvp) return EINVAL;
    }
    error = update_mp(mp, args);
    if (error != 0) {
        (void)msdosfs_unmount(mp, MNT_FORCE);
        return error;
    }
    return set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
}

int msdosfs_start(struct mount*, int) { return 0; }

// ---- Root mount.

int msdosfs_mountroot(void) {
    if (root_device == nullptr || device_class(root_device) != DEVCLASS_DISK) return ENODEV;
    struct mount* mp = nullptr;
    int error = vfs_rootmountalloc(msdosfs_vfsops.vfs_name, "root_device", &mp);
    if (error != 0) {
        // No volume has taken over the root device's reference yet, so it is dropped here.
        vrele(rootvp);
        return error;
    }
    struct msdosfs_args args{};
    // There is no mount command to supply masks, so the root volume leaves every permission bit
    // open and takes owner and group 0 from the zeroed record. FATMNT_VERSIONED marks dirmask as
    // valid.
    args.mask = 0777;
    args.dirmask = 0777;
    args.flags = FATMNT_VERSIONED;
    args.version = MSDOSFSMNT_VERSION;
    error = msdosfs_mountfs(rootvp, mp, curlwp, &args);
    if (error != 0) {
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    error = update_mp(mp, &args);
    if (error != 0) {
        // The unmount closes the root device and drops the reference the
        // volume held: nothing is left to release.
        (void)msdosfs_unmount(mp, 0);
        vfs_unbusy(mp, false, nullptr);
        vfs_destroy(mp);
        return error;
    }
    // The mount joins the list only when volume and name policy are complete. It is still busy
    // from vfs_rootmountalloc, which ends after the statistics are filled in.
    mountlist_append(mp);
    (void)msdosfs_statvfs(mp, &mp->mnt_stat);
    vfs_unbusy(mp, false, nullptr);
    return 0;
}

// ---- Unmount.

int msdosfs_unmount(struct mount* mp, int mntflags) {
    int flags = 0;
    if ((mntflags & MNT_FORCE) && doforce) flags |= FORCECLOSE;
    // While vnodes are still in use and not forced this fails, and the mount is left as it was.
    // Past this point the teardown runs to its end.
    int error = vflush(mp, nullptr, flags);
    if (error != 0) return error;
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    struct vnode* devvp = vol->devvp;
    // A device vnode that has been revoked is VBAD, and its mounted-on mark is then left alone.
    if (devvp->v_type != VBAD) spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // A failed close does not stop the teardown; the error is kept and returned after everything
    // has been freed. vput then drops the lock and the reference held since the mount, and the
    // file handle records must go before the volume they hang from.
    error = VOP_CLOSE(devvp, (vol->flags & FATMNT_RONLY) ? FREAD : FREAD | FWRITE, NOCRED);
    vput(devvp);
    msdosfs_fh_destroy(vol);
    free_volume(vol);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    fstrans_unmount(mp);
    return error;
}

// The root has no entry in a parent directory, so it is found by the fixed key of cluster 0 and
// MSDOSFSROOT_OFS. On success the vnode is returned locked and referenced; if the lock fails the
// reference is dropped and *vpp becomes null.
int msdosfs_root(struct mount* mp, struct vnode** vpp) {
    struct vnode* vp = nullptr;
    int error = deget(VFSTOMSDOSFS(mp), 0, MSDOSFSROOT_OFS, &vp);
    if (error == 0) {
        error = vn_lock(vp, LK_EXCLUSIVE);
        if (error != 0) {
            vrele(vp);
            vp = nullptr;
        }
    }
    *vpp = vp;
    return error;
}

int msdosfs_statvfs(struct mount* mp, struct statvfs* sbp) NO_THREAD_SAFETY_ANALYSIS {
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    // Sizes and counts are all in clusters, so block and fragment size are the same.
    sbp->f_bsize = vol->cluster_bytes;
    sbp->f_frsize = vol->cluster_bytes;
    sbp->f_iosize = vol->cluster_bytes;
    sbp->f_blocks = vol->cluster_count;
    // One word, read without the allocation lock: a report, not a decision.
    sbp->f_bfree = vol->free_clusters;
    sbp->f_bavail = vol->free_clusters;
    sbp->f_bresvd = 0;
    // FAT has no inode table to count; the number of root directory entries from the boot sector
    // stands in, with none reported free.
    sbp->f_files = vol->bpb_root_entries;
    sbp->f_ffree = 0;
    sbp->f_favail = 0;
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// ---- Sync and suspension.

int msdosfs_sync(struct mount* mp, int waitfor, kauth_cred_t cred) {
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    if (vol->modified && (vol->flags & FATMNT_RONLY)) panic("msdosfs_sync: rofs mod");
    (void)fstrans_start(mp, FSTRANS_SHARED);
    bool lazy = waitfor == MNT_LAZY;
    int allerror = 0;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    // The iterator returns each vnode with a reference, which either the vrele or the vput below
    // gives back.
    while ((vp = vfs_vnode_iterator_next(marker, msdosfs_sync_selector, &lazy)) != nullptr) {
        // LK_NOWAIT passes over a vnode somebody else has locked, so one busy file cannot stall
        // the whole sync.
        if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT) != 0) {
            vrele(vp);
            continue;
        }
        const int error = VOP_FSYNC(vp, cred, fsync_flags(waitfor), 0, 0);
        // An error does not end the loop: the other files are still written, and the caller gets
        // the last error seen.
        if (error != 0) allerror = error;
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    (void)vn_lock(vol->devvp, LK_EXCLUSIVE | LK_RETRY);
    // The device comes after the files, because writing them leaves changed FAT and directory
    // blocks in its buffers.
    const int error = VOP_FSYNC(vol->devvp, cred, fsync_flags(waitfor), 0, 0);
    (void)VOP_UNLOCK(vol->devvp);
    if (error != 0) allerror = error;
    fstrans_done(mp);
    return allerror;
}

int msdosfs_suspendctl(struct mount* mp, int cmd) {
    switch (cmd) {
    case SUSPEND_SUSPEND: {
        // New work is held off first, then everything is written and waited for, and only then is
        // the mount declared suspended. A failure at either later step puts it back to normal, so
        // operations do not stay blocked.
        int error = fstrans_setstate(mp, FSTRANS_SUSPENDING);
        if (error == 0) error = msdosfs_sync(mp, MNT_WAIT, caller_cred());
        if (error == 0) error = fstrans_setstate(mp, FSTRANS_SUSPENDED);
        if (error != 0) (void)fstrans_setstate(mp, FSTRANS_NORMAL);
        return error;
    }
    case SUSPEND_RESUME:
        return fstrans_setstate(mp, FSTRANS_NORMAL);
    default:
        return EINVAL;
    }
}

// ---- File handles.

int msdosfs_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }

int msdosfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    // A buffer that is too small is answered with the size needed, so the caller can allocate and
    // ask again.
    if (*fh_size < sizeof(struct defid)) {
        *fh_size = sizeof(struct defid);
        return E2BIG;
    }
    const struct denode* dep = VTODE(vp);
    struct defid fh;
    // Clears padding too, so that no stack bytes leave in the handle and equal files give equal
    // bytes.
    memset(&fh, 0, sizeof fh);
    fh.defid_len = sizeof(struct defid);
    fh.defid_dirclust = dep->key.dk_dirclust;
    fh.defid_dirofs = dep->key.dk_diroffset;
    (void)msdosfs_fh_enter(dep->volume, fh.defid_dirclust, fh.defid_dirofs, &fh.defid_gen);
    memcpy(fhp, &fh, sizeof fh);
    *fh_size = sizeof fh;
    return 0;
}

int msdosfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    *vpp = nullptr;
    struct defid fh;
    // Only the length is read at first; the whole handle is copied once that length is known to be
    // right. memcpy is used because a struct fid need not be aligned like a struct defid.
    memcpy(&fh, fhp, sizeof fh.defid_len);
    if (fh.defid_len != sizeof(struct defid)) return EINVAL;
    memcpy(&fh, fhp, sizeof fh);
    struct msdosfs_volume* vol = VFSTOMSDOSFS(mp);
    uint32_t gen = 0;
    // The generation is compared before any vnode is made: a handle whose number differs from the
    // recorded one gets ESTALE without touching the directory.
    int error = msdosfs_fh_lookup(vol, fh.defid_dirclust, fh.defid_dirofs, &gen);
    if (error == 0 && gen != fh.defid_gen) error = ESTALE;
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = deget(vol, fh.defid_dirclust, fh.defid_dirofs, &vp);
    if (error != 0) return error;
    error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(vp);
        return error;
    }
    // The slot a handle names may have been freed since (a rename moves
    // the file away), or hold a directory's entry in its parent, which is
    // not that directory's key: neither is the file the handle was for.
    const struct denode* dep = VTODE(vp);
    const uint8_t first = dep->name[0];
    // A directory's key is its own start cluster with offset 0. One that starts at cluster 9 is
    // keyed (9, 0); a handle naming its entry at (5, 96) in the parent gives a denode whose key
    // does not match its start cluster, and is refused.
    const bool dir_elsewhere = (dep->attributes & ATTR_DIRECTORY) &&
                               (dep->key.dk_diroffset != 0 || dep->key.dk_dirclust != dep->start_cluster);
    // The root is exempt because no directory slot holds its name or attributes.
    if (!de_isroot(dep) && (first == SLOT_DELETED || first == SLOT_EMPTY || dir_elsewhere)) {
        vput(vp);
        return ESTALE;
    }
    *vpp = vp;
    return 0;
}

// ---- The type and the module.

struct vfsops msdosfs_vfsops = {
    .vfs_name = "msdos",
    .vfs_min_mount_data = sizeof(struct msdosfs_args),
    .vfs_mount = msdosfs_mount,
    .vfs_start = msdosfs_start,
    .vfs_unmount = msdosfs_unmount,
    .vfs_root = msdosfs_root,
    .vfs_quotactl = eopnotsupp<int, struct mount*, struct quotactl_args*>,
    .vfs_statvfs = msdosfs_statvfs,
    .vfs_sync = msdosfs_sync,
    .vfs_vget = msdosfs_vget,
    .vfs_loadvnode = msdosfs_loadvnode,
    .vfs_fhtovp = msdosfs_fhtovp,
    .vfs_vptofh = msdosfs_vptofh,
    .vfs_init = msdosfs_init,
    .vfs_reinit = msdosfs_reinit,
    .vfs_done = msdosfs_done,
    .vfs_mountroot = msdosfs_mountroot,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = msdosfs_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = msdosfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

static void msdosfs_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "msdosfs", "MS-DOS file system",
                         nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlMsdosfs, SYSCTL_PATH_END);
}

// vfs_modcmd attaches or detaches the type according to cmd; the log records the sysctl nodes made
// by the setup function so they can be removed again.
int msdos_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &msdosfs_vfsops, &msdosfs_sysctl_log, msdosfs_sysctl_setup);
}

}  // extern "C"

static int msdos_modcmd_entry(modcmd_t cmd, void* arg) { return msdos_modcmd(static_cast<int>(cmd), arg); }

// extern is needed because a const object at namespace scope would otherwise be private to its
// source file.
extern const modinfo_t modinfo_msdos = {MODULE_API_VERSION, MODULE_CLASS_VFS, msdos_modcmd_entry, "msdos", nullptr};
