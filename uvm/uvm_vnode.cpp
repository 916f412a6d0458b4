// The vnode pager's size calls: the page cache's idea of a file's size,
// kept in step with the file system's.

#include <machine/param.h>

#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"

extern "C" {

void uvm_vnp_setsize(struct vnode* vp, int64_t newsize) {
    struct uvm_object* uobj = &vp->v_uobj;
    const int64_t pgend = (newsize + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK);
    mutex_enter(uobj->vmobjlock);
    // Signed: a size never set (-1) has no pages to free.
    if (pgend < vp->v_writesize) {
        (void)VOP_PUTPAGES(vp, static_cast<uint64_t>(pgend), 0, PGO_FREE | PGO_SYNCIO);
        mutex_enter(uobj->vmobjlock);
    }
    vp->v_size = vp->v_writesize = newsize;
    mutex_exit(uobj->vmobjlock);
}

void uvm_vnp_setwritesize(struct vnode* vp, int64_t newsize) {
    mutex_enter(vp->v_uobj.vmobjlock);
    vp->v_writesize = newsize;
    mutex_exit(vp->v_uobj.vmobjlock);
}

}  // extern "C"
