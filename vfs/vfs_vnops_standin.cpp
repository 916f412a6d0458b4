// Stand-ins for the services the generic vnode operations and the vnode
// file operations call before their owners exist
// (vfs/vfs_vnops_standin.h, sys/namei.h, sys/mount.h, sys/file.h).  Weak, so each owner's code
// replaces them.

#include "vfs/vfs_vnops_standin.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

extern "C" {

// stand-in: descriptors (the restart slot's do-nothing routine).
__attribute__((weak)) void fnullop_restart(struct file*) {}

// stand-in: devices (the zero device's number).
__attribute__((weak)) dev_t zerodev = 12;

// stand-in: VM system (vnode pager read-ahead; no context is made yet).
__attribute__((weak)) struct uvm_ractx* uvm_ra_allocctx(void) { return nullptr; }

// stand-in: path-name lookup (path buffers: one kmem copy of the path;
// the string copy is the buffer itself).
__attribute__((weak)) struct pathbuf* pathbuf_create(const char* path) {
    const size_t len = strlen(path) + 1;
    if (len > PNBUF_SIZE) return nullptr;
    auto* pb = static_cast<struct pathbuf*>(kmem_zalloc(sizeof(struct pathbuf), KM_SLEEPOK));
    pb->buffer = static_cast<char*>(kmem_alloc(PNBUF_SIZE, KM_SLEEPOK));
    memcpy(pb->buffer, path, len);
    return pb;
}
__attribute__((weak)) void pathbuf_destroy(struct pathbuf* pb) {
    kmem_free(pb->buffer, PNBUF_SIZE);
    kmem_free(pb, sizeof *pb);
}
__attribute__((weak)) const char* pathbuf_stringcopy_get(struct pathbuf* pb) { return pb->buffer; }
__attribute__((weak)) void pathbuf_stringcopy_put(struct pathbuf*, const char*) {}

// stand-in: path-name lookup (relative paths from start_dir only, no
// symbolic links followed, no mount crossing).  Each component is looked
// up with VOP_LOOKUP in its locked directory; the result is referenced,
// the leaf and parent locked as the request asks.
__attribute__((weak)) int namei(struct namei_request* ndp) {
    struct componentname* cnp = &ndp->comp;
    const uint32_t op = cnp->op;
    const uint32_t flags = cnp->flags;
    ndp->result_vp = nullptr;
    ndp->parent_vp = nullptr;
    ndp->path = ndp->pathbuf->buffer;
    struct vnode* dvp = ndp->start_dir;
    if (dvp == nullptr || ndp->path[0] == '/' || ndp->path[0] == '\0') return ENOENT;
    cnp->cred = kauth_cred_get();

    vref(dvp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    const char* cp = ndp->path;
    for (;;) {
        const char* end = cp;
        while (*end != '\0' && *end != '/') end++;
        const bool last = *end == '\0';
        cnp->name = cp;
        cnp->namelen = static_cast<size_t>(end - cp);
        cnp->op = last ? op : NL_OP_LOOKUP;
        cnp->flags = flags | (last ? NL_LAST : 0);
        struct vnode* vp = nullptr;
        int error = VOP_LOOKUP(dvp, &vp, cnp);
        if (last && (error == ENOENT || error == EJUSTRETURN) && op == NL_OP_CREATE) {
            ndp->parent_vp = dvp;  // locked: the caller creates the name in it
            return 0;
        }
        if (error != 0) {
            vput(dvp);
            return error;
        }
        if (!last) {
            if (vp == dvp) {
                vrele(vp);
            } else {
                vput(dvp);
                (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
                dvp = vp;
            }
            cp = end + 1;
            continue;
        }
        if (vp != dvp) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        if (flags & NL_LOCK_PARENT) {
            ndp->parent_vp = dvp;
        } else if (vp == dvp) {
            vrele(dvp);
        } else {
            vput(dvp);
        }
        if ((flags & NL_LOCK_LEAF) == 0 && !(vp == dvp && (flags & NL_LOCK_PARENT))) (void)VOP_UNLOCK(vp);
        ndp->result_vp = vp;
        return 0;
    }
}

}  // extern "C"
