// The generic rename engine (vfs/miscfs/genfs/genfs_rename.cpp): the
// callbacks a file system supplies, the adapter its VOP_RENAME calls, the
// engine, and the helpers for the callbacks.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"
#include "sys/vnode.h"

struct mount;
struct componentname;

// What a file system tells the engine.  Entries (fde, tde, de) are the file
// system's own records, opaque here: filled by gro_lookup and handed back
// to gro_rename and gro_remove.
struct genfs_rename_ops {
    bool (*gro_directory_empty_p)(struct mount* mp, kauth_cred_t cred, struct vnode* vp, struct vnode* dvp);
    int (*gro_rename_check_possible)(struct mount* mp, struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp,
                                     struct vnode* tvp);
    int (*gro_rename_check_permitted)(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* fvp,
                                      struct vnode* tdvp, struct vnode* tvp);
    int (*gro_remove_check_possible)(struct mount* mp, struct vnode* dvp, struct vnode* vp);
    int (*gro_remove_check_permitted)(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct vnode* vp);
    int (*gro_rename)(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* fvp, struct vnode* tdvp, struct componentname* tcnp, void* tde,
                      struct vnode* tvp);
    int (*gro_remove)(struct mount* mp, kauth_cred_t cred, struct vnode* dvp, struct componentname* cnp, void* de,
                      struct vnode* vp);
    int (*gro_lookup)(struct mount* mp, struct vnode* dvp, struct componentname* cnp, void* de_ret,
                      struct vnode** vp_ret);
    int (*gro_genealogy)(struct mount* mp, kauth_cred_t cred, struct vnode* fdvp, struct vnode* tdvp,
                         struct vnode** intermediate_node_ret);
    int (*gro_lock_directory)(struct mount* mp, struct vnode* vp);
};

extern "C" {
// genfs_insane_rename takes VOP_RENAME's record (target directory and
// target locked, all four referenced; all consumed) and calls sane_rename
// with both directories referenced, unlocked.  genfs_sane_rename is the
// engine: it locks, looks both names up again, checks and moves; the
// directories' references stay with the caller.  Thread context, sleeps.
int genfs_insane_rename(void* v, int (*sane_rename)(struct vnode* fdvp, struct componentname* fcnp,
                                                     struct vnode* tdvp, struct componentname* tcnp,
                                                     kauth_cred_t cred, bool posixly_correct));
int genfs_sane_rename(const struct genfs_rename_ops* ops, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* tdvp, struct componentname* tcnp, void* tde, kauth_cred_t cred,
                      bool posixly_correct);
// After a successful rename, from the file system's gro_rename.
void genfs_rename_knote(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp,
                        bool tvp_new_nlink_zero);
void genfs_rename_cache_purge(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp);
// The UNIX rules for the check callbacks: 0, EPERM or EACCES.
int genfs_ufslike_rename_check_possible(uint32_t fdflags, uint32_t fflags, uint32_t tdflags, uint32_t tflags,
                                        bool clobber, uint32_t immutable, uint32_t append);
int genfs_ufslike_rename_check_permitted(kauth_cred_t cred, struct vnode* fdvp, uint32_t fdmode, uid_t fduid,
                                         struct vnode* fvp, uid_t fuid, struct vnode* tdvp, uint32_t tdmode,
                                         uid_t tduid, struct vnode* tvp, uid_t tuid);
int genfs_ufslike_remove_check_possible(uint32_t dflags, uint32_t flags, uint32_t immutable, uint32_t append);
int genfs_ufslike_remove_check_permitted(kauth_cred_t cred, struct vnode* dvp, uint32_t dmode, uid_t duid,
                                         struct vnode* vp, uid_t uid);
}
