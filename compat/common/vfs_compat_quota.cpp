// The old quota call: the version-1 commands over the current quota
// requests, with the 32-bit record of the UFS quota files.

#include <machine/cpu.h>

#include "compat/common/vfs_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/quotactl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ufs/quota.h"

namespace {

// The old record holds block and file values together, while the current interface keeps them per
// object type. So the same key is looked up twice with only qk_objtype changed, and the two
// results are merged into one dqblk. The user's buffer is written only after both lookups succeed.
int quota_get(struct mount* mp, int idtype, uint32_t id, void* uarg) {
    struct quotakey key = {idtype, id, QUOTA_OBJTYPE_BLOCKS};
    struct quotaval blocks{}, files{};
    int error = vfs_quotactl_get(mp, &key, &blocks);
    if (error != 0) return error;
    key.qk_objtype = QUOTA_OBJTYPE_FILES;
    error = vfs_quotactl_get(mp, &key, &files);
    if (error != 0) return error;
    struct dqblk dq{};
    quotavals_to_dqblk(&blocks, &files, &dq);
    return copyout(&dq, uarg, sizeof dq);
}

// The whole record is copied in before the first put, so a bad user address changes no quota.
// Block values go first; an error there returns before the file values are touched.
int quota_set(struct mount* mp, int idtype, uint32_t id, const void* uarg) {
    struct dqblk dq{};
    int error = copyin(uarg, &dq, sizeof dq);
    if (error != 0) return error;
    struct quotaval blocks{}, files{};
    dqblk_to_quotavals(&dq, &blocks, &files);
    struct quotakey key = {idtype, id, QUOTA_OBJTYPE_BLOCKS};
    error = vfs_quotactl_put(mp, &key, &blocks);
    if (error != 0) return error;
    key.qk_objtype = QUOTA_OBJTYPE_FILES;
    return vfs_quotactl_put(mp, &key, &files);
}

}  // namespace

extern "C" {

int compat_50_sys_quotactl(struct lwp*, const struct compat_50_sys_quotactl_args* uap, register_t*) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(SCARG(uap, path), NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) return error;
    struct mount* mp = vp->v_mount;
    const int cmd = SCARG(uap, cmd);
    // The masked bits of the command carry the id type, 0 for users and 1 for groups; the
    // remaining bits select the operation in the switch.
    const int t = cmd & COMPAT_Q_IDTYPE_MASK;
    const int idtype = t == 0 ? QUOTA_IDTYPE_USER : t == 1 ? QUOTA_IDTYPE_GROUP : -1;
    const auto id = static_cast<uint32_t>(SCARG(uap, uid));
    void* arg = SCARG(uap, arg);

    switch (cmd & ~COMPAT_Q_IDTYPE_MASK) {
    case COMPAT_Q_QUOTAON: {
        char* path = static_cast<char*>(kmem_alloc(MAXPATHLEN, KM_SLEEPOK));
        if (path == nullptr) {
            error = ENOMEM;
            break;
        }
        // A failed path copy skips quotaon but still reaches kmem_free, which must be given the
        // size that was allocated.
        error = copyinstr(arg, path, MAXPATHLEN, nullptr);
        if (error == 0) error = vfs_quotactl_quotaon(mp, idtype, path);
        kmem_free(path, MAXPATHLEN);
        break;
    }
    case COMPAT_Q_QUOTAOFF:
        error = vfs_quotactl_quotaoff(mp, idtype);
        break;
    case COMPAT_Q_GETQUOTA:
        error = quota_get(mp, idtype, id, arg);
        break;
    case COMPAT_Q_SETQUOTA:
        error = quota_set(mp, idtype, id, arg);
        break;
    case COMPAT_Q_SYNC: {
        // Only whether quotas are there: the file systems write them back.
        struct quotastat qs{};
        error = vfs_quotactl_stat(mp, &qs);
        break;
    }
    default:
        error = EOPNOTSUPP;
        break;
    }
    // Each case leaves by break, not return, so that the vnode reference from the lookup is
    // dropped here, after the last use of mp.
    vrele(vp);
    return error;
}

}  // extern "C"
