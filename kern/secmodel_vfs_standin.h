// Declarations of the file-system and socket services the security models
// ask before their owners exist (kern/secmodel_vfs_standin.cpp).  The
// accessors stand for fields of records not defined yet: the models read
// the fields directly once the records exist.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"

struct mount;
struct vnode;
struct socket;

extern "C" {
// 0 when an unprivileged user may mount with flags on mp, else an error.
int usermount_common_policy(struct mount* mp, u_long flags);
// The mount's flags word and its recorded owner.
u_long secmodel_mount_flags(struct mount* mp);
uid_t secmodel_mount_owner(struct mount* mp);
// The owner of vp, read under a shared vnode lock with cred; 0 or an error.
int secmodel_vnode_owner(struct vnode* vp, kauth_cred_t cred, uid_t* uidp);
// The mount vp lives on.
struct mount* secmodel_vnode_mount(struct vnode* vp);
// The socket's credential.
kauth_cred_t secmodel_socket_cred(struct socket* so);
}
