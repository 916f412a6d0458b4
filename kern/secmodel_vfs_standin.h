// The socket service the security models ask, declared without the socket
// records (the socket layer defines it, net/uipc_socket.cpp).  The mount
// and vnode ones are the file-system layer's: vfs/vfs_secmodel.h.
#pragma once

#include <stdint.h>

#include "sys/kauth.h"

struct socket;

extern "C" {
// The socket's credential.
kauth_cred_t secmodel_socket_cred(struct socket* so);
}
