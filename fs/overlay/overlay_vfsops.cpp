// The overlay file system: a layer over the very directory it is mounted
// on (the covered vnode is the lower root), through the layer framework
// (fs/layerfs/layer.h).

#include "fs/layerfs/layer.h"

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/sysctl.h"

namespace {

struct sysctllog* overlay_sysctl_log;

}  // namespace

extern "C" {

int (**overlay_vnodeop_p)(void*);
const struct vnodeopv_desc overlay_vnodeop_opv_desc = {&overlay_vnodeop_p, layer_vnodeop_entries};
const struct vnodeopv_desc* const ov_vnodeopv_descs[] = {&overlay_vnodeop_opv_desc, nullptr};

int ov_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct layer_args*>(data);
    if (int done = layerfs_mount_args(mp, args, data_len); done != EJUSTRETURN) return done;

    // The mount call holds the covered vnode locked already: locking it
    // again would wait for ourselves.
    struct vnode* lowerrootvp = mp->mnt_vnodecovered;
    vref(lowerrootvp);

    auto* lmp = static_cast<struct layer_mount*>(kmem_zalloc(sizeof(struct layer_mount), KM_SLEEPOK));
    mp->mnt_data = lmp;
    const int error = layerfs_mount_root(mp, lmp, lowerrootvp, overlay_vnodeop_p, layer_bypass, VT_OVERLAY, true);
    if (error != 0) {
        kmem_free(lmp, sizeof *lmp);
        mp->mnt_data = nullptr;
        return error;
    }
    return layerfs_mount_names(mp, path, args->la_target);
}

int ov_unmount(struct mount* mp, int mntflags) {
    return layerfs_unmount_common(mp, mntflags, sizeof(struct layer_mount));
}

struct vfsops overlay_vfsops = layerfs_make_vfsops("overlay", sizeof(struct layer_args), ov_mount, ov_unmount,
                                                   ov_vnodeopv_descs);

}  // extern "C"

namespace {

int overlay_modcmd(modcmd_t cmd, void*) {
    return layerfs_modcmd_common(cmd, &overlay_vfsops, &overlay_sysctl_log, SYSCTL_OP_CREATE, "overlay",
                                 "Overlay file system");
}

}  // namespace

extern const modinfo_t modinfo_overlay = {MODULE_API_VERSION, MODULE_CLASS_VFS, overlay_modcmd, "overlay", "layerfs"};
