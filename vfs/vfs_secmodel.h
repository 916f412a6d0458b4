// The mount and vnode facts the security models ask (vfs/vfs_secmodel.cpp).
// Calls rather than field reads, so that the models' host tests can answer
// them with doubles of their own records.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"

struct mount;
struct vnode;

extern "C" {
// 0 when an unprivileged user may mount with flags on mp, else EPERM.
int usermount_common_policy(struct mount* mp, u_long flags);
// The mount's flags word and the user who mounted it.
u_long secmodel_mount_flags(struct mount* mp);
uid_t secmodel_mount_owner(struct mount* mp);
// The owner of vp, its attributes read under a shared vnode lock with cred
// (or under the caller's own exclusive lock); 0 or an error.
int secmodel_vnode_owner(struct vnode* vp, kauth_cred_t cred, uid_t* uidp);
// The mount vp lives on.
struct mount* secmodel_vnode_mount(struct vnode* vp);
}
