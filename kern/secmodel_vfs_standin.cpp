// Stand-ins of the socket services the security models ask: see
// kern/secmodel_vfs_standin.h.

#include "kern/secmodel_vfs_standin.h"

extern "C" {

// stand-in: sockets.  No socket carries a credential yet.
__attribute__((weak)) kauth_cred_t secmodel_socket_cred(struct socket*) { return nullptr; }

}  // extern "C"
