// The vnode pager: references are vnode references, paging is the file
// system's VOP_GETPAGES / VOP_PUTPAGES; the page finder those use; the
// size calls that keep the page cache's idea of a file's size in step.

#include "uvm/uvm_vnode.h"

#include <machine/param.h>

#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pdpolicy.h"
#include "uvm/uvm_pmap_ops.h"
#include "uvm/uvm_readahead.h"

namespace {

// The object is a vnode's first member.
struct vnode* uvn_vnode(struct uvm_object* uobj) { return reinterpret_cast<struct vnode*>(uobj); }

void uvn_reference(struct uvm_object* uobj) { vref(uvn_vnode(uobj)); }

void uvn_detach(struct uvm_object* uobj) { vrele(uvn_vnode(uobj)); }

// VOP_GETPAGES lets go the object lock unless PGO_LOCKED: a release on a
// run-time flag, which the analysis cannot follow.
int uvn_get(struct uvm_object* uobj, voff_t offset, struct vm_page** pps, int* npagesp, int centeridx,
            vm_prot_t access_type, int advice, int flags) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = uvn_vnode(uobj);
    // Only reads that may do I/O feed the window; a locked lookup is the
    // fault handler's resident-page pass and must not sleep.
    if (vp->v_type == VREG && (access_type & VM_PROT_WRITE) == 0 && (flags & PGO_LOCKED) == 0) {
        vn_ra_allocctx(vp);
        uvm_ra_request(vp->v_ractx, advice, uobj, static_cast<off_t>(offset),
                       static_cast<size_t>(*npagesp) << PAGE_SHIFT);
    }
    return VOP_GETPAGES(vp, static_cast<uint64_t>(offset), pps, npagesp, centeridx, access_type, advice, flags);
}

// Not analysed: VOP_PUTPAGES releases the vnode's interlock, which is
// uobj->vmobjlock under another name.
int uvn_put(struct uvm_object* uobj, voff_t start, voff_t end, int flags) NO_THREAD_SAFETY_ANALYSIS {
    return VOP_PUTPAGES(uvn_vnode(uobj), static_cast<uint64_t>(start), static_cast<uint64_t>(end), flags);
}

// One slot of uvn_findpages; object lock held (released while sleeping).
// mtsleep (PNORELOCK) lets go the object lock; the analysis cannot see it.
bool uvn_findpage(struct uvm_object* uobj, voff_t offset, struct vm_page** pgp, int flags)
    REQUIRES(*uobj->vmobjlock) NO_THREAD_SAFETY_ANALYSIS {
    if (*pgp != nullptr) return false;
    for (;;) {
        struct vm_page* pg = uvm_pagelookup(uobj, offset);
        if (pg == nullptr) {
            if (flags & UFP_NOALLOC) return false;
            pg = uvm_pagealloc_strat(uobj, offset, nullptr, UVM_FLAG_COLORMATCH, UVM_PGA_STRAT_NORMAL, 0);
            if (pg == nullptr) {
                if (flags & UFP_NOWAIT) return false;
                mutex_exit(uobj->vmobjlock);
                uvm_wait("uvn_fp1");
                mutex_enter(uobj->vmobjlock);
                continue;
            }
            *pgp = pg;  // BUSY, FAKE, CLEAN from the allocator
            return true;
        }
        if (flags & UFP_NOCACHE) return false;
        if (pg->flags & PG_BUSY) {
            if (flags & UFP_NOWAIT) return false;
            pg->flags |= PG_WANTED;
            (void)mtsleep(pg, PNORELOCK, "uvn_fp2", 0, uobj->vmobjlock);
            mutex_enter(uobj->vmobjlock);
            continue;
        }
        if ((flags & UFP_NORDONLY) && (pg->flags & PG_RDONLY)) return false;
        if (flags & UFP_DIRTYONLY) {
            // Both tests run: clearing the modified bit is part of taking
            // the page as dirty.
            const bool modified = uvm_pmap_ops.clear_modify(pg);
            const bool dirty = modified || (pg->flags & PG_CLEAN) == 0;
            pg->flags |= PG_CLEAN;
            if (!dirty) return false;
        }
        pg->flags |= PG_BUSY;
        *pgp = pg;
        return true;
    }
}

}  // namespace

const struct uvm_pagerops uvm_vnodeops = {
    nullptr, uvn_reference, uvn_detach, nullptr, uvn_get, uvn_put,
};

extern "C" {

int uvn_findpages(struct uvm_object* uobj, voff_t offset, int* npagesp, struct vm_page** pgs, int flags)
    REQUIRES(*uobj->vmobjlock) {
    const int n = *npagesp;
    int found = 0;
    int processed = 0;
    for (int k = 0; k < n; k++) {
        const int i = (flags & UFP_BACKWARD) ? n - 1 - k : k;
        const voff_t off = (flags & UFP_BACKWARD) ? offset - static_cast<voff_t>(k) * PAGE_SIZE
                                                  : offset + static_cast<voff_t>(k) * PAGE_SIZE;
        const bool ok = uvn_findpage(uobj, off, &pgs[i], flags);
        if (!ok && (flags & UFP_DIRTYONLY)) break;
        processed++;
        if (ok) found++;
    }
    *npagesp = processed;
    return found;
}

// The flag reads are not analysed: the vnode's interlock guarding v_iflag
// is uobj->vmobjlock under another name.
bool uvn_text_p(struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS { return (uvn_vnode(uobj)->v_iflag & VI_EXECMAP) != 0; }

bool uvn_clean_p(struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS { return (uvn_vnode(uobj)->v_iflag & VI_ONWORKLST) == 0; }

bool uvn_needs_writefault_p(struct uvm_object* uobj) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = uvn_vnode(uobj);
    return uvn_clean_p(uobj) || (vp->v_iflag & (VI_WRMAP | VI_WRMAPDIRTY)) == VI_WRMAP;
}

bool uvn_mount_noexec(struct uvm_object* uobj) {
    struct vnode* vp = uvn_vnode(uobj);
    return vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOEXEC) != 0;
}

void uvm_vnp_setsize(struct vnode* vp, int64_t newsize) {
    const int64_t pgend = (newsize + PAGE_MASK) & ~static_cast<int64_t>(PAGE_MASK);
    mutex_enter(vp->v_interlock);
    // Signed: a size never set (-1) has no pages to free.
    if (pgend < vp->v_writesize) {
        (void)VOP_PUTPAGES(vp, static_cast<uint64_t>(pgend), 0, PGO_FREE | PGO_SYNCIO);
        mutex_enter(vp->v_interlock);
    }
    vp->v_size = vp->v_writesize = newsize;
    mutex_exit(vp->v_interlock);
}

void uvm_vnp_setwritesize(struct vnode* vp, int64_t newsize) {
    mutex_enter(vp->v_uobj.vmobjlock);
    vp->v_writesize = newsize;
    mutex_exit(vp->v_uobj.vmobjlock);
}

}  // extern "C"
