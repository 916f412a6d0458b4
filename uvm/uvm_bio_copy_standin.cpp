// Stand-ins for the page-cache windows' copies, until the windows exist:
// one page at a time through the object's pager and a pager mapping; weak.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/uio.h"
#include "uvm/uvm_bio_copy_standin.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"

namespace {

// One page of the object, busy, fetched (or made zero-filled) by its
// pager; NULL with *errorp set when the pager fails.
struct vm_page* standin_page(struct uvm_object* uobj, voff_t pgoff, bool write, int advice, int* errorp) {
    struct vm_page* pg = nullptr;
    int npages = 1;
    mutex_enter(uobj->vmobjlock);
    *errorp = uobj->pgops->pgo_get(uobj, pgoff, &pg, &npages, 0, write ? VM_PROT_READ | VM_PROT_WRITE : VM_PROT_READ,
                                   advice, PGO_SYNCIO);
    return *errorp == 0 ? pg : nullptr;
}

void standin_release(struct uvm_object* uobj, struct vm_page* pg, bool dirty) {
    mutex_enter(uobj->vmobjlock);
    if (dirty) pg->flags &= ~PG_CLEAN;
    uvm_page_unbusy(&pg, 1);
    mutex_exit(uobj->vmobjlock);
}

}  // namespace

extern "C" {
// stand-in: VM system (page-cache windows: a page's kernel address)
__attribute__((weak)) void* ubc_standin_mapin(struct vm_page* pg, bool) {
    // Mapped as for a device filling the page, either way: such a mapping
    // is entered referenced, so the first access does not fault on a
    // window the fault handler cannot resolve.
    return reinterpret_cast<void*>(uvm_pagermapin(&pg, 1, UVMPAGER_MAPIN_WAITOK | UVMPAGER_MAPIN_READ));
}
// stand-in: VM system (page-cache windows)
__attribute__((weak)) void ubc_standin_mapout(void* kva) { uvm_pagermapout(reinterpret_cast<vaddr_t>(kva), 1); }

// stand-in: VM system (page-cache windows: copies page by page)
__attribute__((weak)) int ubc_uiomove(struct uvm_object* uobj, struct uio* uio, vsize_t todo, int advice, int flags) {
    const bool write = uio->uio_rw == UIO_WRITE;
    int first_error = 0;
    while (todo > 0) {
        const voff_t off = uio->uio_offset;
        const voff_t pgoff = off & ~static_cast<voff_t>(PAGE_MASK);
        const vsize_t inpage = static_cast<vsize_t>(off - pgoff);
        vsize_t len = PAGE_SIZE - inpage;
        if (len > todo) len = todo;
        int error = 0;
        struct vm_page* pg = standin_page(uobj, pgoff, write, advice, &error);
        if (pg != nullptr) {
            char* kva = static_cast<char*>(ubc_standin_mapin(pg, write));
            if (first_error == 0) error = uiomove(kva + inpage, len, uio);
            ubc_standin_mapout(kva);
            standin_release(uobj, pg, write && error == 0);
        }
        if (error != 0 && first_error == 0) first_error = error;
        if (first_error != 0 && (flags & UBC_PARTIALOK)) break;
        todo -= len;
    }
    return first_error;
}

// stand-in: VM system (page-cache windows: zeroes page by page)
__attribute__((weak)) void ubc_zerorange(struct uvm_object* uobj, int64_t off, size_t len, int) {
    while (len > 0) {
        const voff_t pgoff = off & ~static_cast<int64_t>(PAGE_MASK);
        const size_t inpage = static_cast<size_t>(off - pgoff);
        size_t n = PAGE_SIZE - inpage;
        if (n > len) n = len;
        int error = 0;
        struct vm_page* pg = standin_page(uobj, pgoff, true, 0, &error);
        // A page its pager cannot bring back (a lost swap slot) has no
        // bytes left to zero.
        if (pg != nullptr) {
            char* kva = static_cast<char*>(ubc_standin_mapin(pg, true));
            memset(kva + inpage, 0, n);
            ubc_standin_mapout(kva);
            standin_release(uobj, pg, true);
        }
        off += static_cast<int64_t>(n);
        len -= n;
    }
}
}
