// Mounting and unmounting umap, and its module (fs/umapfs/umap.h).

#include "fs/umapfs/umap.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Sets up a umap mount on top of the shared layer code and registers the file system as a module.
// umapfs_mount authorizes the caller, resolves the target directory, copies both id maps into a
// new record and only then lets the layer code build the root. Failures before that last step go
// through release_root once the target is held. The vector description, vfsops and module record
// tie these entry points to the kernel.
struct sysctllog* umapfs_sysctl_log;

// A null ump means no record was allocated yet, so mnt_data is left alone; otherwise it is cleared
// along with the free, leaving no stale pointer.
void release_root(struct vnode* vp, struct mount* mp, struct umap_mount* ump) {
    vrele(vp);
    if (ump != nullptr) {
        kmem_free(ump, sizeof *ump);
        mp->mnt_data = nullptr;
    }
}

}  // namespace

extern "C" {

const struct vnodeopv_desc umapfs_vnodeop_opv_desc = {&umap_vnodeop_p, umap_vnodeop_entries};
const struct vnodeopv_desc* const umapfs_vnodeopv_descs[] = {&umapfs_vnodeop_opv_desc, nullptr};

int umapfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct umap_args*>(data);
    if (args == nullptr || *data_len < sizeof *args) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) {
        const struct umap_mount* ump = MOUNTTOUMAPMOUNT(mp);
        if (ump == nullptr) return EIO;
        // Only the entry counts are reported; the map pointers stay as the caller passed them.
        args->umap_target = nullptr;
        args->umap_nentries = static_cast<uint32_t>(ump->info_nentries);
        args->umap_gnentries = static_cast<uint32_t>(ump->info_gnentries);
        *data_len = sizeof *args;
        return 0;
    }
    int error = kauth_authorize_system(curlwp->l_cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_UMAP, nullptr,
                                       nullptr, nullptr);
    if (error != 0) return error;
    // Refusing updates keeps the maps fixed once mounted, which their lockless readers rely on.
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;

    struct vnode* lowerrootvp;
    error = layerfs_lookup_target(mp, args->umap_target, &lowerrootvp);
    if (error != 0) return error;
    if (lowerrootvp->v_type != VDIR) {
        release_root(lowerrootvp, mp, nullptr);
        return EINVAL;
    }

    auto* ump = static_cast<struct umap_mount*>(kmem_zalloc(sizeof(struct umap_mount), KM_SLEEPOK));
    mp->mnt_data = ump;
    // The counts are checked before they size the copies below: 64 user entries of 8 bytes exactly
    // fill the 512-byte table, and 65 give EINVAL.
    if (args->umap_nentries > UMAPFILEENTRIES || args->umap_gnentries > GMAPFILEENTRIES) {
        release_root(lowerrootvp, mp, ump);
        return EINVAL;
    }
    ump->info_nentries = static_cast<int32_t>(args->umap_nentries);
    ump->info_gnentries = static_cast<int32_t>(args->umap_gnentries);
    error = copyin(args->umap_mapdata, ump->info_mapdata, args->umap_nentries * sizeof ump->info_mapdata[0]);
    if (error == 0)
        error = copyin(args->umap_gmapdata, ump->info_gmapdata, args->umap_gnentries * sizeof ump->info_gmapdata[0]);
    if (error != 0) {
        release_root(lowerrootvp, mp, ump);
        return error;
    }

    // The maps must be complete by now, since umap_bypass reads them for the calls it forwards.
    error = layerfs_mount_root(mp, &ump->umapm_l, lowerrootvp, umap_vnodeop_p, umap_bypass, VT_UMAP,
                               layerfs_target_is_covered(mp, lowerrootvp));
    if (error != 0) {
        kmem_free(ump, sizeof *ump);
        mp->mnt_data = nullptr;
        return error;
    }
    return layerfs_mount_names(mp, path, args->umap_target);
}

int umapfs_unmount(struct mount* mp, int mntflags) {
    // The size covers the whole umap_mount, as allocated at mount, not just the layer_mount at its
    // head.
    return layerfs_unmount_common(mp, mntflags, sizeof(struct umap_mount));
}

struct vfsops umapfs_vfsops = layerfs_make_vfsops("umap", sizeof(struct umap_args), umapfs_mount, umapfs_unmount,
                                                  umapfs_vnodeopv_descs);

}  // extern "C"

namespace {

int umap_modcmd(modcmd_t cmd, void*) {
    return layerfs_modcmd_common(cmd, &umapfs_vfsops, &umapfs_sysctl_log, 10, "umap",
                                 "UID/GID remapping file system");
}

}  // namespace

extern const modinfo_t modinfo_umap = {MODULE_API_VERSION, MODULE_CLASS_VFS, umap_modcmd, "umap", "layerfs"};
