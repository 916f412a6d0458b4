// Stand-ins of the diskless boot: see nfs/nfsdiskless.h.

#include "nfs/nfsdiskless.h"
#include "sys/errno.h"

extern "C" {

// stand-in: diskless boot (no configuration method is built in, so no
// interface is configured and no root handle is fetched)
__attribute__((weak)) int nfs_boot_init(struct nfs_bootinfo*, struct lwp*) { return EADDRNOTAVAIL; }
__attribute__((weak)) void nfs_boot_cleanup(struct nfs_bootinfo*, struct lwp*) {}

}  // extern "C"
