// Stand-ins for the services tmpfs uses before their owners exist; weak,
// so the real ones replace them.  Declarations: the owners' headers where
// they exist, else fs/tmpfs/tmpfs_standin.h.

#include "fs/tmpfs/tmpfs_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_standin.h"

extern "C" {

// stand-in: mounts (no extended attributes)
__attribute__((weak)) int vfs_stdextattrctl(struct mount*, int, struct vnode*, int, const char*) {
    return EOPNOTSUPP;
}

// stand-in: generic rename (the engine: renames are refused)
__attribute__((weak)) int genfs_insane_rename(void* v, int (*)(struct vnode*, struct componentname*, struct vnode*,
                                                               struct componentname*, kauth_cred_t, bool)) {
    auto* ap = static_cast<struct vop_rename_args*>(v);
    vrele(ap->a_fdvp);
    vrele(ap->a_fvp);
    if (ap->a_tvp != nullptr) {
        if (ap->a_tvp == ap->a_tdvp) vrele(ap->a_tvp);
        else vput(ap->a_tvp);
    }
    vput(ap->a_tdvp);
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_sane_rename(const struct genfs_rename_ops*, struct vnode*, struct componentname*,
                                            void*, struct vnode*, struct componentname*, void*, kauth_cred_t, bool) {
    return EOPNOTSUPP;
}
__attribute__((weak)) void genfs_rename_cache_purge(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                                    struct vnode* tvp) {
    cache_purge1(fdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    cache_purge1(fvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    cache_purge1(tdvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
    if (tvp != nullptr) cache_purge1(tvp, nullptr, 0, PURGE_PARENTS | PURGE_CHILDREN);
}
__attribute__((weak)) int genfs_ufslike_rename_check_possible(uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t,
                                                              uint32_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_rename_check_permitted(kauth_cred_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_remove_check_possible(uint32_t, uint32_t, uint32_t, uint32_t) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int genfs_ufslike_remove_check_permitted(kauth_cred_t, struct vnode*, uint32_t, uid_t,
                                                               struct vnode*, uid_t) {
    return EOPNOTSUPP;
}

}  // extern "C"
