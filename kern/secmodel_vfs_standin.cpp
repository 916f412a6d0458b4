// Stand-ins of the file-system and socket services the security models
// ask: see kern/secmodel_vfs_standin.h.

#include "kern/secmodel_vfs_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: file systems (mounts).  Without mounts no unprivileged mount
// is acceptable and none has an owner or flags.
__attribute__((weak)) int usermount_common_policy(struct mount*, u_long) { return EPERM; }
__attribute__((weak)) u_long secmodel_mount_flags(struct mount*) { return 0; }
__attribute__((weak)) uid_t secmodel_mount_owner(struct mount*) { return UINT32_MAX; }

// stand-in: file systems (vnodes).  No attributes can be read.
__attribute__((weak)) int secmodel_vnode_owner(struct vnode*, kauth_cred_t, uid_t*) { return EOPNOTSUPP; }
__attribute__((weak)) struct mount* secmodel_vnode_mount(struct vnode*) { return nullptr; }

// stand-in: sockets.  No socket carries a credential yet.
__attribute__((weak)) kauth_cred_t secmodel_socket_cred(struct socket*) { return nullptr; }

}  // extern "C"
