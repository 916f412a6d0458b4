// Until the service call lands, the server's start is done here so that the
// data-path tests can gather writes under nfsd_lock; the real definition
// replaces this one as soon as it is in the build.

#include "nfs/nfsrv_socket.h"

extern "C" __attribute__((weak)) void nfsrv_init(int terminating) {
    if (!terminating) mutex_init(&nfsd_lock, MUTEX_DEFAULT, SPL_NET);
}
