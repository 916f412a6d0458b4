// The null (loopback) file system: the tree at a target path shown again
// at the mount point, through the layer framework (fs/layerfs/layer.h).

#include "fs/layerfs/layer.h"

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/sysctl.h"

namespace {

// Shows an existing directory tree at a second place by handing nearly every step to the layerfs
// helpers. The module command passes nullfs_vfsops to the framework, and that table leads to
// nullfs_mount and nullfs_unmount. Mounting looks up the target, hangs a zeroed layer_mount on
// mnt_data and has the root built over the target; unmounting passes the size of that same record.
struct sysctllog* nullfs_sysctl_log;

}  // namespace

extern "C" {

int (**null_vnodeop_p)(void*);
const struct vnodeopv_desc null_vnodeop_opv_desc = {&null_vnodeop_p, layer_vnodeop_entries};
const struct vnodeopv_desc* const nullfs_vnodeopv_descs[] = {&null_vnodeop_opv_desc, nullptr};

int nullfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct layer_args*>(data);
    // EJUSTRETURN is the go-ahead. Any other value, 0 included, ends the call before this function
    // looks up or allocates anything.
    if (int done = layerfs_mount_args(mp, args, data_len); done != EJUSTRETURN) return done;

    struct vnode* lowerrootvp;
    int error = layerfs_lookup_target(mp, args->la_target, &lowerrootvp);
    if (error != 0) return error;

    auto* lmp = static_cast<struct layer_mount*>(kmem_zalloc(sizeof(struct layer_mount), KM_SLEEPOK));
    mp->mnt_data = lmp;
    error = layerfs_mount_root(mp, lmp, lowerrootvp, null_vnodeop_p, layer_bypass, VT_NULL,
                               layerfs_target_is_covered(mp, lowerrootvp));
    if (error != 0) {
        kmem_free(lmp, sizeof *lmp);
        // Cleared together with the free, so that mp keeps no pointer to released memory.
        mp->mnt_data = nullptr;
        return error;
    }
    mp->mnt_iflag |= IMNT_MPSAFE;
    return layerfs_mount_names(mp, path, args->la_target);
}

int nullfs_unmount(struct mount* mp, int mntflags) {
    return layerfs_unmount_common(mp, mntflags, sizeof(struct layer_mount));
}

struct vfsops nullfs_vfsops = layerfs_make_vfsops("null", sizeof(struct layer_args), nullfs_mount, nullfs_unmount,
                                                  nullfs_vnodeopv_descs);

}  // extern "C"

namespace {

int null_modcmd(modcmd_t cmd, void*) {
    return layerfs_modcmd_common(cmd, &nullfs_vfsops, &nullfs_sysctl_log, 9, "null", "Loopback file system");
}

}  // namespace

extern const modinfo_t modinfo_null = {MODULE_API_VERSION, MODULE_CLASS_VFS, null_modcmd, "null", "layerfs"};
