// Stand-ins of the generic page operations in the special-file vector,
// until generic page I/O exists.  Weak, so its own replace them.

#include "sys/errno.h"
#include "sys/vnode.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {

// stand-in: generic page I/O.  A device vnode caches no pages: there is
// nothing to write or free, and nothing can be paged in.
__attribute__((weak)) int genfs_getpages(void* v) {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    if ((ap->a_flags & PGO_LOCKED) == 0) mutex_exit(ap->a_vp->v_interlock);
    return EIO;
}
__attribute__((weak)) int genfs_putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

}  // extern "C"
