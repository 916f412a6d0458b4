// Layer mounts for board tests, made through the mount call as a program's
// would be: the call copies its strings and umap's maps in from user
// space, so they are put in a page lent to user mode for the call.
#pragma once

#include <stdint.h>

#include "arch/arm/tests/user_window.h"
#include "fs/layerfs/layer.h"
#include "fs/umapfs/umap.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"

namespace layer_board {

struct alignas(4096) user_page {
    char type[16];
    char path[64];
    char target[64];
    uint32_t umap[UMAPFILEENTRIES][2];
    uint32_t gmap[GMAPFILEENTRIES][2];
};

inline user_page& page() {
    static user_page p;
    return p;
}

// The maps of a umap mount: entries of (upper id, lower id).
struct id_maps {
    const uint32_t (*users)[2] = nullptr;
    int nusers = 0;
    const uint32_t (*groups)[2] = nullptr;
    int ngroups = 0;
};

inline struct mount* mount_on(const char* path) {
    struct mount* found = nullptr;
    mutex_enter(&mountlist_lock);
    for (struct mount* m = mountlist.tqh_first; m != nullptr; m = m->mnt_list.tqe_next)
        if (strcmp(m->mnt_stat.f_mntonname, path) == 0) found = m;
    mutex_exit(&mountlist_lock);
    return found;
}

// Mounts type ("null", "overlay" or "umap") of target on path with flags;
// *mpp is the new mount.  ENOENT when the call passed but no mount shows.
inline int mount_layer(const char* type, const char* target, const char* path, int flags, struct mount** mpp,
                       const id_maps& maps = {}) {
    *mpp = nullptr;
    user_page& up = page();
    struct umap_args ua{};  // a layer's record is its first 112 bytes
    const bool umap = strcmp(type, "umap") == 0;
    if (maps.nusers > UMAPFILEENTRIES || maps.ngroups > GMAPFILEENTRIES) return EINVAL;
    {
        ktest_user::user_window w(&up);
        strlcpy(up.type, type, sizeof up.type);
        strlcpy(up.path, path, sizeof up.path);
        strlcpy(up.target, target, sizeof up.target);
        ua.umap_target = up.target;
        if (umap) {
            if (maps.nusers > 0) memcpy(up.umap, maps.users, static_cast<size_t>(maps.nusers) * sizeof up.umap[0]);
            if (maps.ngroups > 0) memcpy(up.gmap, maps.groups, static_cast<size_t>(maps.ngroups) * sizeof up.gmap[0]);
            ua.umap_nentries = static_cast<uint32_t>(maps.nusers);
            ua.umap_gnentries = static_cast<uint32_t>(maps.ngroups);
            ua.umap_mapdata = up.umap;
            ua.umap_gmapdata = up.gmap;
        }
        const size_t len = umap ? sizeof(struct umap_args) : sizeof(struct layer_args);
        register_t retval = 0;
        const int error = do_sys_mount(curlwp, nullptr, up.type, up.path, flags, &ua, UIO_SYSSPACE, len, &retval);
        if (error != 0) return error;
    }
    *mpp = mount_on(path);
    return *mpp != nullptr ? 0 : ENOENT;
}

// dounmount with flags; the caller's reference it consumes is taken here.
inline int unmount(struct mount* mp, int flags) {
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    const int error = dounmount(mp, flags, curlwp);
    if (error != 0) vfs_destroy(mp);
    return error;
}

// The test image attaches no file-system modules by itself.
inline int load(const char* name, const modinfo_t& mi) {
    struct vfsops* ops = vfs_getopsbyname(name);
    if (ops != nullptr) {
        vfs_delref(ops);
        return 0;
    }
    return mi.mi_modcmd(MODULE_CMD_INIT, nullptr);
}

}  // namespace layer_board
