// Stand-ins for the file-system services the kern nodes use
// (kern/vfs_subr_standin.h).  Weak, so the file-system layer's
// definitions replace them.

#include "kern/vfs_subr_standin.h"

#include "sys/errno.h"
#include "sys/pool.h"
#include "sys/spl.h"

extern "C" {

// stand-in: file systems (the vnode limit and its re-sizing).  Nothing
// is cached, so any target can be reached unless a test says otherwise.
__attribute__((weak)) int desiredvnodes;
__attribute__((weak)) int vfs_standin_drain_error;
__attribute__((weak)) int vfs_standin_reinits;
__attribute__((weak)) int nch_standin_reinits;
__attribute__((weak)) int vfs_drainvnodes(int) { return vfs_standin_drain_error; }
__attribute__((weak)) void vfs_reinit(void) { vfs_standin_reinits++; }
__attribute__((weak)) void nchreinit(void) { nch_standin_reinits++; }

// stand-in: file systems (the vnode layer's set-up): only the path-name
// buffer cache.
__attribute__((weak)) struct pool_cache* pnbuf_cache;
__attribute__((weak)) void vfsinit(void) {
    if (pnbuf_cache == nullptr)
        pnbuf_cache = pool_cache_init(PNBUF_SIZE, 0, 0, 0, "pnbufpl", nullptr, SPL_NONE, nullptr, nullptr, nullptr);
}

// stand-in: file systems (the vnode table listing): there is no table yet.
__attribute__((weak)) int sysctl_kern_vnode(SYSCTLFN_ARGS) { return EOPNOTSUPP; }

}  // extern "C"
