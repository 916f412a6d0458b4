// The socket layer's calls into the layers built on it, until they exist.

#include "sys/errno.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

extern "C" {

// stand-in: local-domain sockets.  No local-domain socket exists to list.
__attribute__((weak)) int sysctl_unpcblist(SYSCTLFN_ARGS) { return EOPNOTSUPP; }

}  // extern "C"
