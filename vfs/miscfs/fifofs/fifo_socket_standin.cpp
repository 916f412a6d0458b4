// Stand-ins of the services FIFO vnodes use from the layers above the
// socket layer (vfs/miscfs/fifofs/fifo_socket_standin.h).  Weak, so their
// owners' definitions replace them.

#include "vfs/miscfs/fifofs/fifo_socket_standin.h"

#include "sys/errno.h"

extern "C" {

// stand-in: local-domain sockets.  No local-domain socket can be made,
// so a FIFO's first open fails before it connects a pair.
__attribute__((weak)) int unp_connect2(struct socket*, struct socket*) { return EOPNOTSUPP; }

}  // extern "C"
