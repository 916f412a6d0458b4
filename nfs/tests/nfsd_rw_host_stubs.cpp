// Until the service threads land, the server's lock is set up here so that
// the data-path tests can gather writes; the real definitions replace these
// as soon as they are in the build.

#include "nfs/nfsrv_socket.h"

__attribute__((weak)) kmutex_t nfsd_lock;

extern "C" __attribute__((weak)) void nfsrv_init(int terminating) {
    if (!terminating) mutex_init(&nfsd_lock, MUTEX_DEFAULT, SPL_NET);
}
