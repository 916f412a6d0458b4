// Stand-in of the lock the server's write gathering takes, until the
// service threads that own it land: see nfs/nfsrv_socket.h.

#include "nfs/nfsrv_socket.h"

// stand-in: NFS service call and server threads (no thread gathers writes)
__attribute__((weak)) kmutex_t nfsd_lock;
