// Services tmpfs calls before their owners exist (weak definitions in
// fs/tmpfs/tmpfs_standin.cpp) whose owners' headers do not declare them
// yet.
#pragma once

#include <stdint.h>

#include "sys/vnode.h"

struct mount;
struct componentname;
typedef uint64_t dev_t;

extern "C" {
// Mounts: extended-attribute control of a file system without any.
int vfs_stdextattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname);
// Advisory locks on a node's lock list.
int lf_advlock(void* ap, struct lockf** head, off_t size);
}

// The generic rename engine: what a file system tells it.  Entries are
// opaque to it.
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
// The rename engine's entry points: the insane one takes VOP_RENAME's
// record (and consumes its references), the sane one gets locked-down
// arguments.
int genfs_insane_rename(void* v, int (*sane_rename)(struct vnode* fdvp, struct componentname* fcnp,
                                                     struct vnode* tdvp, struct componentname* tcnp,
                                                     kauth_cred_t cred, bool posixly_correct));
int genfs_sane_rename(const struct genfs_rename_ops* ops, struct vnode* fdvp, struct componentname* fcnp,
                      void* fde, struct vnode* tdvp, struct componentname* tcnp, void* tde, kauth_cred_t cred,
                      bool posixly_correct);
void genfs_rename_cache_purge(struct vnode* fdvp, struct vnode* fvp, struct vnode* tdvp, struct vnode* tvp);
int genfs_ufslike_rename_check_possible(uint32_t fdflags, uint32_t fflags, uint32_t tdflags, uint32_t tflags,
                                        bool clobber, uint32_t immutable, uint32_t append);
int genfs_ufslike_rename_check_permitted(kauth_cred_t cred, struct vnode* fdvp, uint32_t fdmode, uid_t fduid,
                                         struct vnode* fvp, uid_t fuid, struct vnode* tdvp, uint32_t tdmode,
                                         uid_t tduid, struct vnode* tvp, uid_t tuid);
int genfs_ufslike_remove_check_possible(uint32_t dflags, uint32_t flags, uint32_t immutable, uint32_t append);
int genfs_ufslike_remove_check_permitted(kauth_cred_t cred, struct vnode* dvp, uint32_t dmode, uid_t duid,
                                         struct vnode* vp, uid_t uid);
}
