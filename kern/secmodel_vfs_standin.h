// Declarations of the socket services the security models ask before
// their owner exists (kern/secmodel_vfs_standin.cpp).  The mount and vnode
// ones are the file-system layer's: vfs/vfs_secmodel.h.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"

struct socket;

extern "C" {
// The socket's credential.
kauth_cred_t secmodel_socket_cred(struct socket* so);
}
